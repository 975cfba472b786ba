// The messaging layer: the MAPI functions that the mailbox connector calls, under their
// published names and with their published results, over a provider module of our own.
//
// Nothing on this system offers MAPI, so the layer is "absent" until a provider is selected: the
// provider functions then answer E_NOTIMPL (the engine's own failure path) and the profile wizard
// is missing. The allocator and the row and property helpers are the layer's own and work with
// or without a provider; a provider allocates through them (CustrelMAPIServices), so every
// buffer is freed by MAPIFreeBuffer whichever side made it.
#pragma once

#include <string>

#include "foundation/mapitypes.h"

namespace custrel::platform {

// Loads the provider module at the Windows-form path and makes it the provider; an empty path
// makes the layer absent again. A module stays loaded once loaded. false (and the loader's reason)
// when the module or its entry point cannot be had; the layer is absent then.
bool SelectMAPIProvider(const char16_t *path, std::string *reason = nullptr);
// Whether a provider is selected.
bool IsMAPIProviderSelected();
// An exported symbol of the selected provider module (a test's control functions), or null.
void *MAPIProviderSymbol(const char *name);

HRESULT MAPIInitialize(void *init);
void MAPIUninitialize();
// Logs on to a profile (none: the default profile, with MAPI_USE_DEFAULT).
HRESULT MAPILogonEx(ULONG uiParam, const char16_t *profile, const char16_t *password, ULONG flags,
                    IMAPISession **session);
HRESULT MAPIAdminProfiles(ULONG flags, IProfAdmin **admin);
using LaunchWizardFunction = HRESULT (*)(void *window, ULONG flags, const char16_t **services,
                                         ULONG bufferSize, char16_t *profileName);
// The profile wizard of the provider, or null when there is none.
LaunchWizardFunction MAPIGetLaunchWizard();

// The allocator as the table that provider modules and the row helpers (mapirows.h) take.
const CustrelMAPIServices &MAPIServices();

// A buffer whose later parts (MAPIAllocateMore) go with it when it is freed.
SCODE MAPIAllocateBuffer(ULONG size, void **buffer);
SCODE MAPIAllocateMore(ULONG size, void *parent, void **buffer);
// Frees a buffer of MAPIAllocateBuffer and everything allocated onto it; null is fine.
ULONG MAPIFreeBuffer(void *buffer);
// The allocator handed to message sessions.
IMalloc *MAPIGetDefaultMalloc();

// Every row of a table (columns, restriction and sort order set first when given), read page by
// page; rowsMax above 0 limits the count.
HRESULT HrQueryAllRows(IMAPITable *table, SPropTagArray *columns, SRestriction *restriction,
                       SSortOrderSet *sortOrder, LONG rowsMax, SRowSet **rows);
// Releases an interface that may be null; its remaining reference count, or 0.
ULONG UlRelease(void *object);
// One property; a property the object cannot give is its error (MAPI_E_NOT_FOUND and the like).
HRESULT HrGetOneProp(IMAPIProp *object, ULONG tag, SPropValue **value);
HRESULT HrSetOneProp(IMAPIProp *object, SPropValue *value);
// The value with the tag (with a type of PT_UNSPECIFIED: with the property id), or null.
SPropValue *PpropFindProp(SPropValue *values, ULONG count, ULONG tag);
// Frees a row set and every row's values.
void FreeProws(SRowSet *rows);

}  // namespace custrel::platform
