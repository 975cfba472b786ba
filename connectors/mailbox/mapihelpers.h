// Store and folder helpers of the mailbox connector: well-known folders, folder paths, the
// administrator's opening of a mailbox store and the Exchange global address list. Out-parameters
// are set to 0 and null first; entry IDs handed out are freed with MAPIFreeBuffer.
#pragma once

#include "foundation/mapitypes.h"

// The entry ID of a well-known folder ("@PR_IPM_SUBTREE_ENTRYID" and its siblings; the inbox
// through the store's receive folder).
HRESULT GetWellKnownFolderEntryIDW(IMsgStore *store, const char16_t *name, ULONG *size,
                                   ENTRYID **entryId);
// The entry ID of the direct subfolder with that display name (the first in table order, names
// compared with only A to Z folded).
HRESULT FindSubfolderEntryIDW(IMAPIFolder *folder, const char16_t *name, ULONG *size,
                              ENTRYID **entryId);
HRESULT GetSubfolderEntryIDByPathW(IMAPIFolder *folder, char16_t separator, const char16_t *path,
                                   ULONG *size, ENTRYID **entryId);
// A null entry ID with size 0 stands for the store's root folder.
HRESULT GetFolderEntryIDByPathW(IMsgStore *store, char16_t separator, const char16_t *path,
                                ULONG *size, ENTRYID **entryId);
HRESULT OpenFolderByPath(IMsgStore *store, char16_t separator, const char16_t *path,
                         IMAPIFolder **folder);
// The mailbox of that distinguished name on the information store (the public folders for a null
// or empty mailbox name), opened with administrator rights.
HRESULT OpenMailboxStore(IMAPISession *session, IMsgStore *serverStore, const char *storeDN,
                         const char *mailboxDN, IMsgStore **mailboxStore);
HRESULT LogoffMailboxStore(IMsgStore **store);
HRESULT GetGlobalAddressListEntryID(IAddrBook *book, ULONG *size, ENTRYID **entryId);

// The providers (PR_MDB_PROVIDER) of the private information store and of the public folders.
extern const BYTE kPrivateStoreProvider[16];
extern const BYTE kPublicFoldersProvider[16];
