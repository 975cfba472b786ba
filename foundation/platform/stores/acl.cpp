// Access-control lists from explicit entries, and a file's discretionary list kept in an
// extended attribute of the file.
#include "foundation/platform/stores/acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/files.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

constexpr DWORD kInheritanceMask = 0xF;
constexpr DWORD kFileExecute = 0x0020;  // a folder: traverse
// The list's size is a 16-bit field; this is the largest multiple of four that it can hold.
constexpr DWORD kMaxAclBytes = 0xFFFC;
// Allowing and denying entries share one layout, so this offset serves for both.
constexpr DWORD kAceSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
constexpr BYTE kWorldSid[] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// One access entry before it is packed into the list. The sid is a copy, so the caller's trustee
// is not needed once it has been read.
struct Entry {
  BYTE type;
  BYTE flags;
  DWORD mask;
  std::vector<BYTE> sid;
};

// A text shorter than word stops at its own terminator, which differs from the letter there; the
// last test refuses a longer one, such as "Everyones".
bool EqualsIgnoreAsciiCase(const char16_t *text, const char *word) {
  for (; *word != 0; ++text, ++word) {
    char16_t c = *text;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    char w = *word;
    if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
    if (c != static_cast<char16_t>(w)) return false;
  }
  return *text == 0;
}

// Puts the trustee's SID in binary form into sid, which is left unchanged on failure.
DWORD TrusteeSid(const TRUSTEE_W &trustee, std::vector<BYTE> &sid) {
  if (trustee.pMultipleTrustee != nullptr ||
      trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE || trustee.ptstrName == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
    // In this form ptstrName does not point to text but to a SID. It is checked before its length
    // is used for the copy.
    const SID *given = reinterpret_cast<const SID *>(trustee.ptstrName);
    if (!IsValidSid(given)) return ERROR_INVALID_SID;
    const BYTE *bytes = reinterpret_cast<const BYTE *>(given);
    sid.assign(bytes, bytes + GetLengthSid(given));
    return ERROR_SUCCESS;
  }
  if (trustee.TrusteeForm == TRUSTEE_IS_NAME) {
    // Accounts have no database here; the one well-known group that the engine names is known.
    if (!EqualsIgnoreAsciiCase(trustee.ptstrName, "Everyone")) return ERROR_NONE_MAPPED;
    sid.assign(kWorldSid, kWorldSid + sizeof(kWorldSid));
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

// Joins rights only where type, flags and SID all agree: granting 0x1 and then 0x2 gives one entry
// with 0x3. Entries with other inheritance flags stay apart, because they apply to other objects.
// sid is moved from when a new entry is added.
void Merge(std::vector<Entry> &list, BYTE type, BYTE flags, DWORD mask, std::vector<BYTE> &sid) {
  for (Entry &e : list) {
    if (e.type == type && e.flags == flags && e.sid == sid) {
      e.mask |= mask;
      return;
    }
  }
  list.push_back(Entry{type, flags, mask, std::move(sid)});
}

// Drops the SID's entries and keeps the others in order. With allowedOnly its denying entries
// stay, as REVOKE_ACCESS needs; SET_ACCESS drops both kinds. sid must not refer to an entry of the
// list, since entries are moved during the pass.
void RemoveFor(std::vector<Entry> &list, const std::vector<BYTE> &sid, bool allowedOnly) {
  std::vector<Entry> kept;
  for (Entry &e : list) {
    if (e.sid == sid && (!allowedOnly || e.type == ACCESS_ALLOWED_ACE_TYPE)) continue;
    kept.push_back(std::move(e));
  }
  list.swap(kept);
}

// The specific rights of a file that a mask stands for (generic rights mapped as for files).
DWORD FileRights(DWORD mask) {
  constexpr DWORD readRights = 0x00120089;     // read data, attributes, EA; read control, sync
  constexpr DWORD writeRights = 0x00120116;    // write and append data, attributes, EA
  constexpr DWORD executeRights = 0x001200A0;  // execute, read attributes
  constexpr DWORD allRights = 0x001F01FF;
  // Clears the generic bits, which are then replaced by the rights they stand for: GENERIC_READ
  // alone becomes 0x00120089.
  DWORD rights = mask & 0x00FFFFFF;
  if ((mask & ::GENERIC_READ) != 0) rights |= readRights;
  if ((mask & ::GENERIC_WRITE) != 0) rights |= writeRights;
  if ((mask & ::GENERIC_EXECUTE) != 0) rights |= executeRights;
  if ((mask & ::GENERIC_ALL) != 0) rights |= allRights;
  return rights;
}

// The rights that a valid list gives Everyone on the object itself: its allowing and denying
// entries for S-1-1-0 that are not inherit-only, taken in order.
DWORD WorldAccessOnObject(const ACL *acl) {
  // The list must have passed IsValidAcl, as the walk follows AceCount and each AceSize without
  // limits of its own.
  const BYTE *base = reinterpret_cast<const BYTE *>(acl);
  DWORD granted = 0;
  DWORD denied = 0;
  DWORD offset = sizeof(ACL);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof(header));
    const BYTE *ace = base + offset;
    // Moved on before the tests below, so that each continue goes to the next entry.
    offset += header.AceSize;
    if (header.AceType != ACCESS_ALLOWED_ACE_TYPE && header.AceType != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    // An inherit-only entry concerns the children of a folder and not the folder itself.
    if ((header.AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    // The size is tested first so that the comparison stays within the entry.
    if (header.AceSize < kAceSidOffset + sizeof(kWorldSid) ||
        std::memcmp(ace + kAceSidOffset, kWorldSid, sizeof(kWorldSid)) != 0) {
      continue;
    }
    const DWORD rights = FileRights(Get32(ace + offsetof(ACCESS_ALLOWED_ACE, Mask)));
    if (header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      // The first entry to name a right decides it: after a denial of 0x01, an allowance of 0x21
      // grants only 0x20.
      granted |= rights & ~denied;
    } else {
      denied |= rights & ~granted;
    }
  }
  return granted;
}

// The mode bits of others for the rights Everyone has: read and execute (traverse), never write.
mode_t OtherBits(DWORD rights) {
  // Full access, 0x001F01FF, gives read and execute (05), while the rights of GENERIC_READ lack
  // 0x0020 and give read alone (04).
  mode_t bits = 0;
  if ((rights & FILE_READ_DATA) != 0) bits |= S_IROTH;
  if ((rights & kFileExecute) != 0) bits |= S_IXOTH;
  return bits;
}

}  // namespace

// Builds a new list in two steps: the requests are first folded in order into a vector of Entry,
// then packed into one block. *newAcl stays null on failure after its own check, and on success
// the caller owns the list. With no entries the result is a valid list with AceCount 0, which
// grants nothing.
DWORD SetEntriesInAclW(ULONG count, const EXPLICIT_ACCESS_W *entries, const ACL *oldAcl,
                       ACL **newAcl) {
  if (newAcl == nullptr) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  if (count > 0 && entries == nullptr) return ERROR_INVALID_PARAMETER;
  // Entries can't be merged into an existing list; the result always starts empty.
  if (oldAcl != nullptr) return ERROR_NOT_SUPPORTED;

  std::vector<Entry> list;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W &e = entries[i];
    // Skipped before the other checks, so an unused entry may hold anything in its remaining
    // fields.
    if (e.grfAccessMode == NOT_USED_ACCESS) continue;
    if (e.grfAccessMode != GRANT_ACCESS && e.grfAccessMode != SET_ACCESS &&
        e.grfAccessMode != DENY_ACCESS && e.grfAccessMode != REVOKE_ACCESS) {
      return ERROR_INVALID_PARAMETER;
    }
    if ((e.grfInheritance & ~kInheritanceMask) != 0) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> sid;
    DWORD error = TrusteeSid(e.Trustee, sid);
    if (error != ERROR_SUCCESS) return error;
    const BYTE flags = static_cast<BYTE>(e.grfInheritance);
    switch (e.grfAccessMode) {
      case GRANT_ACCESS:
        Merge(list, ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid);
        break;
      case SET_ACCESS:
        // Replaces what earlier requests gave this SID, denials included: DENY 0x2 followed by SET
        // 0x1 leaves one entry that allows 0x1. Later requests may still add to it.
        RemoveFor(list, sid, false);
        list.push_back(Entry{ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case DENY_ACCESS:
        Merge(list, ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid);
        break;
      default:  // REVOKE_ACCESS
        RemoveFor(list, sid, true);
        break;
    }
  }

  // The size is known before the allocation. One entry for Everyone takes 8 bytes for the list
  // header, 8 up to the SID and 12 for the SID, 28 in all. The limit is tested after each entry,
  // so the sum can't wrap.
  DWORD size = sizeof(ACL);
  for (const Entry &e : list) {
    size += kAceSidOffset + static_cast<DWORD>(e.sid.size());
    if (size > kMaxAclBytes) return ERROR_INVALID_PARAMETER;
  }
  ACL *acl = AllocateAcl(size);
  if (acl == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (!InitializeAcl(acl, size, ACL_REVISION)) {
    FreeAcl(acl);
    return ERROR_INVALID_PARAMETER;
  }
  BYTE *at = reinterpret_cast<BYTE *>(acl) + sizeof(ACL);
  // Canonical order: every denying entry before the allowing ones.
  for (BYTE type : {ACCESS_DENIED_ACE_TYPE, ACCESS_ALLOWED_ACE_TYPE}) {
    // Each pass keeps the order of the requests within its type.
    for (const Entry &e : list) {
      if (e.type != type) continue;
      // Fits 16 bits because the whole list was held to kMaxAclBytes above.
      const WORD aceSize = static_cast<WORD>(kAceSidOffset + e.sid.size());
      ACE_HEADER header{e.type, e.flags, aceSize};
      std::memcpy(at, &header, sizeof(header));
      std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, Mask), &e.mask, sizeof(e.mask));
      std::memcpy(at + kAceSidOffset, e.sid.data(), e.sid.size());
      at += aceSize;
      acl->AceCount = static_cast<WORD>(acl->AceCount + 1);
    }
  }
  *newAcl = acl;
  return ERROR_SUCCESS;
}

// Stores the list in an extended attribute and mirrors Everyone's rights in the file's mode bits
// for others, so that the host's own checks follow them. The bits of the owner and group stay as
// they are. Only the discretionary list can be set; asking for another part gives
// ERROR_NOT_SUPPORTED.
DWORD SetNamedSecurityInfoW(const char16_t *name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            const SID *owner, const SID *group, const ACL *dacl, const ACL *sacl) {
  (void)owner;
  (void)group;
  (void)sacl;
  if (name == nullptr || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if ((info & ~DACL_SECURITY_INFORMATION) != 0) return ERROR_NOT_SUPPORTED;
  if (info == 0) return ERROR_SUCCESS;
  // A null list means unrestricted access on Windows; here it is refused and not stored.
  if (dacl == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsValidAcl(dacl)) return ERROR_INVALID_ACL;

  // FILE_FLAG_BACKUP_SEMANTICS lets the call open a folder as well as a file.
  int fd = CreateFileW(name, READ_CONTROL | WRITE_DAC,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS);
  if (fd < 0) {
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED;
  }
  DWORD result = ERROR_SUCCESS;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    result = Win32ErrorFromErrno(errno);
  } else {
    // The earlier list, put back when the mode cannot follow the new one.
    std::vector<BYTE> previous;
    // With no buffer the call returns only the size, or -1 when there is no attribute. The second
    // call reads the value.
    ssize_t had = fgetxattr(fd, kDaclAttributeName, nullptr, 0);
    if (had > 0) {
      previous.resize(static_cast<size_t>(had));
      had = fgetxattr(fd, kDaclAttributeName, previous.data(), previous.size());
      if (had >= 0) previous.resize(static_cast<size_t>(had));
    }
    if (fsetxattr(fd, kDaclAttributeName, dacl, dacl->AclSize, 0) != 0) {
      result = errno == ENOTSUP || errno == EOPNOTSUPP ? ERROR_NOT_SUPPORTED
                                                       : Win32ErrorFromErrno(errno);
    } else {
      // Clears the old bits of others before adding the new: mode 0647 becomes 0644 when Everyone
      // may read and 0640 when Everyone has no rights.
      const mode_t mode =
          (st.st_mode & 07777 & ~mode_t(S_IRWXO)) | OtherBits(WorldAccessOnObject(dacl));
      if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) {
        result = Win32ErrorFromErrno(errno);
        // Attribute and mode must agree, so a failed fchmod undoes the attribute: the old value is
        // written back, or the attribute is removed when there was none. The error of fchmod is
        // already in result.
        if (had >= 0 && !previous.empty()) {
          fsetxattr(fd, kDaclAttributeName, previous.data(), previous.size(), 0);
        } else {
          fremovexattr(fd, kDaclAttributeName);
        }
      }
    }
  }
  CloseFile(fd);
  return result;
}

// The memory must come from malloc or its relatives, as it goes to std::free; null is allowed. The
// result is always null, which on Windows means success.
void *LocalFree(void *memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace custrel::platform
