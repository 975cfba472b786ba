// Access-control lists from explicit entries, and the discretionary list kept with a file.
//
// SetEntriesInAclW builds a list in the published byte layout (foundation/securitytypes.h):
// denying entries first, then allowing ones, each with its inheritance flags, revision 2.
//
// SetNamedSecurityInfoW keeps a file's or folder's discretionary list in the extended attribute
// "user.custrel.dacl" (the list's bytes). The file layer's security streams carry every extended
// attribute of a file, so the list goes along wherever a file's security is copied or backed up.
// The POSIX mode follows the list as far as it safely can: the owner's and the group's bits stay,
// and the bits of others are the read and execute rights that the list gives Everyone on the
// object itself. A list never makes a file or folder writable by others.
#pragma once

#include "foundation/platform/security.h"
#include "foundation/securitytypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
};

using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

// The extended attribute that holds a file's discretionary list.
constexpr char kDaclAttributeName[] = "user.custrel.dacl";

// Builds a new list from count entries: 0 (ERROR_SUCCESS) and the list in *newAcl (free it with
// LocalFree), or a Win32 error. Trustees are SIDs or the name "Everyone"; other names give
// ERROR_NONE_MAPPED. Audit modes belong to a system list and are refused
// (ERROR_INVALID_PARAMETER); merging into an old list is not offered (ERROR_NOT_SUPPORTED).
DWORD SetEntriesInAclW(ULONG count, const EXPLICIT_ACCESS_W *entries, const ACL *oldAcl,
                       ACL **newAcl);

// Sets the discretionary list of a file or folder (SE_FILE_OBJECT, DACL_SECURITY_INFORMATION;
// owner, group and system lists are not set here: ERROR_NOT_SUPPORTED). 0 or a Win32 error. A
// null list, which would allow everybody everything, is refused with ERROR_INVALID_PARAMETER; a
// file system without user extended attributes gives ERROR_NOT_SUPPORTED and nothing changes.
DWORD SetNamedSecurityInfoW(const char16_t *name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            const SID *owner, const SID *group, const ACL *dacl, const ACL *sacl);

// Frees memory that the calls above hand out for LocalFree. Returns null.
void *LocalFree(void *memory);

}  // namespace custrel::platform
