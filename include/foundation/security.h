// Security identifiers, access-control lists and security descriptors as bytes in their
// published Windows layout (little-endian), with the small set of helpers that build and read
// them, and BuildRestrictedSD, the descriptor of the engine's named locks.
//
// Layouts:
//   SID                 revision (1), sub-authority count, 6-byte identifier authority (big-endian
//                       value), then count 32-bit sub-authorities: 8 + 4 * count bytes.
//   ACL                 8-byte header (revision, 0, total size, entry count, 0), then the entries.
//   ACCESS_ALLOWED_ACE  4-byte header (type 0, flags, size), 32-bit access mask, then the SID.
//   SECURITY_DESCRIPTOR the absolute form: revision (1), 0, control word, then pointers to the
//                       owner, group, system list and discretionary list.
#pragma once

#include <cstddef>

#include "custrel_export.h"
#include "foundation/wintypes.h"

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];  // SubAuthorityCount entries
};

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;  // first word of the SID, which runs on to the end of the entry
};

using SECURITY_DESCRIPTOR_CONTROL = WORD;

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  SID *Owner;
  SID *Group;
  ACL *Sacl;
  ACL *Dacl;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void *lpSecurityDescriptor;
  BOOL bInheritHandle;
};

static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);
static_assert(sizeof(SID) == 12);
static_assert(sizeof(ACL) == 8);
static_assert(sizeof(ACE_HEADER) == 4);
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD ACL_REVISION = 2;
constexpr DWORD ACL_REVISION_DS = 4;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};

// Access rights.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;

// Fills the descriptor so that its discretionary list gives the access mask to Everyone
// (S-1-1-0). Returns the list the descriptor points to; the caller keeps it as long as the
// descriptor is used and then frees it with custrel::platform::FreeAcl. Null on failure.
CUSTREL_C_API ACL *BuildRestrictedSD(SECURITY_DESCRIPTOR *descriptor, DWORD accessMask);

namespace custrel::platform {

// Each returns TRUE (nonzero) on success and FALSE with the last-error value set otherwise.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR *descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *descriptor, BOOL present, ACL *acl,
                               BOOL defaulted);
BOOL GetSecurityDescriptorDacl(const SECURITY_DESCRIPTOR *descriptor, BOOL *present, ACL **acl,
                               BOOL *defaulted);

// Allocates a SID of count (1 to 8) sub-authorities; free it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, SID **sid);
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
