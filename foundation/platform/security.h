// The security-descriptor calls of the platform layer: plain byte work on the published layouts
// of foundation/securitytypes.h; nothing asks the operating system.
#pragma once

#include "foundation/securitytypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// Each returns TRUE (nonzero) on success and FALSE with the last-error value set otherwise.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR *descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *descriptor, BOOL present, ACL *acl,
                               BOOL defaulted);
BOOL GetSecurityDescriptorDacl(const SECURITY_DESCRIPTOR *descriptor, BOOL *present, ACL **acl,
                               BOOL *defaulted);

// Allocates a SID of count (1 to 8) sub-authorities; free it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, SID **sid);
// Returns null.
void *FreeSid(SID *sid);
BOOL IsValidSid(const SID *sid);
// The SID's length in bytes (0 for an invalid SID).
DWORD GetLengthSid(const SID *sid);
BOOL EqualSid(const SID *a, const SID *b);

// Zeroed, 4-byte aligned memory for an ACL of the given size; free it with FreeAcl.
ACL *AllocateAcl(DWORD bytes);
void FreeAcl(ACL *acl);
// Writes an empty list header: the size (8 to 65,532, a multiple of 4) covers the whole buffer.
BOOL InitializeAcl(ACL *acl, DWORD bytes, DWORD revision);
// Appends an access-allowed entry; fails when it does not fit in the list's size.
BOOL AddAccessAllowedAce(ACL *acl, DWORD revision, DWORD mask, const SID *sid);
// The entry at index (its header first).
BOOL GetAce(const ACL *acl, DWORD index, void **ace);
// The header is sound and every entry lies within the list's size.
BOOL IsValidAcl(const ACL *acl);

// The access that a descriptor's discretionary list allows to Everyone (S-1-1-0): its allowed
// and denied entries for that SID taken in order. A list marked present but null allows
// everything (0xFFFFFFFF); a null descriptor, or one without a list, stands for the default
// descriptor, which allows Everyone nothing.
DWORD AccessAllowedToWorld(const SECURITY_DESCRIPTOR *descriptor);

}  // namespace custrel::platform
