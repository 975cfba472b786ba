// Security identifiers, access-control lists and security descriptors in their published
// byte layout. Everything here is plain byte work on little-endian memory; nothing asks the
// operating system.
#include "foundation/platform/security.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/coding.h"
#include "foundation/platform/lasterror.h"

static_assert(std::endian::native == std::endian::little,
              "the stored layouts are little-endian and are written as they lie in memory");

namespace custrel::platform {

namespace {

constexpr DWORD kAclHeaderSize = sizeof(ACL);
constexpr DWORD kAceHeaderSize = sizeof(ACE_HEADER);
constexpr DWORD kMaxAclSize = 0xFFFC;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

ACE_HEADER ReadAceHeader(const BYTE *at) {
  ACE_HEADER header;
  std::memcpy(&header, at, sizeof(header));
  return header;
}

// Walks the entries of a list whose header was checked: the offset behind the last entry, or 0
// when an entry does not fit within the list's size.
DWORD UsedBytes(const ACL *acl) {
  const BYTE *base = reinterpret_cast<const BYTE *>(acl);
  DWORD offset = kAclHeaderSize;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    if (offset + kAceHeaderSize > acl->AclSize) return 0;
    ACE_HEADER header = ReadAceHeader(base + offset);
    if (header.AceSize < kAceHeaderSize || (header.AceSize & 3) != 0 ||
        offset + header.AceSize > acl->AclSize) {
      return 0;
    }
    offset += header.AceSize;
  }
  return offset;
}

bool HeaderValid(const ACL *acl) {
  return acl != nullptr &&
         (acl->AclRevision == ACL_REVISION || acl->AclRevision == ACL_REVISION_DS) &&
         acl->AclSize >= kAclHeaderSize && (acl->AclSize & 3) == 0;
}

// The SID inside an allowed or denied entry, when the entry is long enough to hold a valid one.
const SID *AceSid(const BYTE *ace, WORD aceSize) {
  constexpr DWORD sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
  if (aceSize < sidOffset + 8) return nullptr;
  const SID *sid = reinterpret_cast<const SID *>(ace + sidOffset);
  if (!IsValidSid(sid) || sidOffset + GetLengthSid(sid) > aceSize) return nullptr;
  return sid;
}

bool IsWorldSid(const SID *sid) {
  static const BYTE world[] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  return GetLengthSid(sid) == sizeof(world) && std::memcmp(sid, world, sizeof(world)) == 0;
}

}  // namespace

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR *descriptor, DWORD revision) {
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_REVISION_MISMATCH);
  *descriptor = SECURITY_DESCRIPTOR{};
  descriptor->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *descriptor, BOOL present, ACL *acl,
                               BOOL defaulted) {
  if (descriptor == nullptr || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION ||
      (descriptor->Control & SE_SELF_RELATIVE) != 0) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  descriptor->Control &=
      static_cast<SECURITY_DESCRIPTOR_CONTROL>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    descriptor->Control |= SE_DACL_PRESENT;
    if (defaulted) descriptor->Control |= SE_DACL_DEFAULTED;
    descriptor->Dacl = acl;
  } else {
    descriptor->Dacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(const SECURITY_DESCRIPTOR *descriptor, BOOL *present, ACL **acl,
                               BOOL *defaulted) {
  if (descriptor == nullptr || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION ||
      (descriptor->Control & SE_SELF_RELATIVE) != 0 || present == nullptr || acl == nullptr ||
      defaulted == nullptr) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *present = (descriptor->Control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
  *acl = *present ? descriptor->Dacl : nullptr;
  *defaulted = (descriptor->Control & SE_DACL_DEFAULTED) != 0 ? TRUE : FALSE;
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, SID **sid) {
  if (sid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *sid = nullptr;
  if (authority == nullptr || count == 0 || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  const DWORD length = 8 + 4 * DWORD{count};
  BYTE *bytes = static_cast<BYTE *>(::operator new(length, std::nothrow));
  if (bytes == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  std::memcpy(bytes + 8, subs, 4 * DWORD{count});
  *sid = reinterpret_cast<SID *>(bytes);
  return TRUE;
}

void *FreeSid(SID *sid) {
  ::operator delete(static_cast<void *>(sid));
  return nullptr;
}

BOOL IsValidSid(const SID *sid) {
  return sid != nullptr && sid->Revision == SID_REVISION &&
                 sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES
             ? TRUE
             : FALSE;
}

DWORD GetLengthSid(const SID *sid) {
  if (!IsValidSid(sid)) return 0;
  return 8 + 4 * DWORD{sid->SubAuthorityCount};
}

BOOL EqualSid(const SID *a, const SID *b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return Fail(ERROR_INVALID_SID);
  DWORD length = GetLengthSid(a);
  SetLastError(ERROR_SUCCESS);
  return length == GetLengthSid(b) && std::memcmp(a, b, length) == 0 ? TRUE : FALSE;
}

ACL *AllocateAcl(DWORD bytes) {
  if (bytes == 0 || bytes > kMaxAclSize) return nullptr;
  return static_cast<ACL *>(std::calloc(1, (bytes + 3) & ~DWORD{3}));
}

void FreeAcl(ACL *acl) { std::free(acl); }

BOOL InitializeAcl(ACL *acl, DWORD bytes, DWORD revision) {
  if (acl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
  if (bytes < kAclHeaderSize || bytes > kMaxAclSize || (bytes & 3) != 0) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<WORD>(bytes);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL AddAccessAllowedAce(ACL *acl, DWORD revision, DWORD mask, const SID *sid) {
  if (!HeaderValid(acl)) return Fail(ERROR_INVALID_ACL);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  DWORD used = UsedBytes(acl);
  if (used == 0) return Fail(ERROR_INVALID_ACL);
  const DWORD sidLength = GetLengthSid(sid);
  const DWORD aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
  if (used + aceSize > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE *at = reinterpret_cast<BYTE *>(acl) + used;
  ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
  std::memcpy(at, &header, sizeof(header));
  std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof(mask));
  std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLength);
  acl->AceCount = static_cast<WORD>(acl->AceCount + 1);
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL GetAce(const ACL *acl, DWORD index, void **ace) {
  if (ace == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *ace = nullptr;
  if (!HeaderValid(acl) || UsedBytes(acl) == 0) return Fail(ERROR_INVALID_ACL);
  if (index >= acl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE *base = reinterpret_cast<const BYTE *>(acl);
  DWORD offset = kAclHeaderSize;
  for (DWORD i = 0; i < index; ++i) offset += ReadAceHeader(base + offset).AceSize;
  *ace = const_cast<BYTE *>(base + offset);
  return TRUE;
}

BOOL IsValidAcl(const ACL *acl) { return HeaderValid(acl) && UsedBytes(acl) != 0 ? TRUE : FALSE; }

DWORD AccessAllowedToWorld(const SECURITY_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr || (descriptor->Control & SE_DACL_PRESENT) == 0) return 0;
  const ACL *acl = descriptor->Dacl;
  if (acl == nullptr) return 0xFFFFFFFF;
  if (!IsValidAcl(acl)) return 0;
  const BYTE *base = reinterpret_cast<const BYTE *>(acl);
  DWORD granted = 0;
  DWORD denied = 0;
  DWORD offset = kAclHeaderSize;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    const BYTE *ace = base + offset;
    ACE_HEADER header = ReadAceHeader(ace);
    offset += header.AceSize;
    if (header.AceType != ACCESS_ALLOWED_ACE_TYPE && header.AceType != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    const SID *sid = AceSid(ace, header.AceSize);
    if (sid == nullptr || !IsWorldSid(sid)) continue;
    DWORD mask = Get32(ace + offsetof(ACCESS_ALLOWED_ACE, Mask));
    if (header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  return granted;
}

}  // namespace custrel::platform
