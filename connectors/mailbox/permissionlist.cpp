/*
 * Writes a folder's members into a memory block and reads them back from raw bytes. The writer
 * makes two passes over the same entries, first rights and names, then identities, so an identity
 * belongs to its member by position alone. The parser moves one offset through the bytes and
 * compares every length with what remains before it reads, which keeps the offset within the list.
 * It must end exactly on the last byte.
 */
#include "connectors/mailbox/permissionlist.h"

#include <cstring>

#include "foundation/coding.h"

namespace {

const BYTE kIdentities[4] = {'M', 'I', 'D', 'S'};

int Append32(CDynamicMemoryBlock &block, uint32_t value) {
  BYTE bytes[4];
  custrel::Put32(bytes, value);
  return block.Append(bytes, 4);
}

}  // namespace

// On 0 the block may already hold part of the list, so its content is then unusable.
int AppendPermissionList(CDynamicMemoryBlock &block, const std::vector<CPermissionEntry> &entries) {
  if (!Append32(block, static_cast<uint32_t>(entries.size()))) return 0;
  for (const CPermissionEntry &entry : entries) {
    // The length counts bytes and includes the terminator: a name of 4 units gives 2 * (4 + 1) =
    // 10, an empty name gives 2.
    const DWORD size = static_cast<DWORD>(2 * (entry.name.GetLength() + 1));
    if (!Append32(block, entry.rights) || !Append32(block, size)) return 0;
    // The loop runs one step past the last unit, and that step writes the terminating zero.
    for (int i = 0; i <= entry.name.GetLength(); ++i) {
      BYTE unit[2];
      custrel::Put16(unit, i < entry.name.GetLength() ? entry.name[i] : 0);
      if (!block.Append(unit, 2)) return 0;
    }
  }
  // A list without entries stays the bare count.
  if (entries.empty()) return 1;
  if (!block.Append(kIdentities, 4)) return 0;
  for (const CPermissionEntry &entry : entries) {
    if (!Append32(block, static_cast<uint32_t>(entry.entryId.size()))) return 0;
    if (!entry.entryId.empty() &&
        !block.Append(entry.entryId.data(), static_cast<DWORD>(entry.entryId.size())))
      return 0;
  }
  return 1;
}

bool ParsePermissionList(const BYTE *bytes, size_t size, std::vector<CPermissionEntry> &entries,
                         std::string *reason) {
  entries.clear();
  // Empties the entries as well, so a caller never sees the first half of a damaged list.
  auto fail = [&](const char *why) {
    if (reason != nullptr) *reason = why;
    entries.clear();
    return false;
  };
  if (bytes == nullptr || size < 4) return fail("the permission list is shorter than its count");
  const uint32_t count = custrel::Get32(bytes);
  size_t at = 4;
  // Each entry takes at least 10 bytes: a count beyond what remains is damage, not a reason to
  // reserve memory for it.
  if (count > (size - at) / 10)
    return fail("the permission list counts more entries than it holds");
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 8) return fail("a permission entry is cut short");
    CPermissionEntry entry;
    entry.rights = custrel::Get32(bytes + at);
    const uint32_t length = custrel::Get32(bytes + at + 4);
    at += 8;
    // Compared with the remainder rather than added to the offset, so a huge length cannot wrap
    // around.
    if (length > size - at) return fail("a member's name runs past the end of the list");
    // The minimum of 2 also keeps the terminator's position, length - 2, from going below zero.
    if (length < 2 || length % 2 != 0) return fail("a member's name has a bad length");
    if (custrel::Get16(bytes + at + length - 2) != 0)
      return fail("a member's name has no terminator");
    // Stops before the terminator: a length of 10 reads the units at 0, 2, 4 and 6.
    for (uint32_t k = 0; k + 2 < length; k += 2) {
      const char16_t unit = custrel::Get16(bytes + at + k);
      if (unit == 0) return fail("a member's name holds a zero");
      entry.name += unit;
    }
    at += length;
    entries.push_back(std::move(entry));
  }
  // The identities, when the list has them.
  if (size - at >= 4 && std::memcmp(bytes + at, kIdentities, 4) == 0) {
    at += 4;
    for (CPermissionEntry &entry : entries) {
      if (size - at < 4) return fail("a member's identity is cut short");
      const uint32_t length = custrel::Get32(bytes + at);
      at += 4;
      if (length > size - at) return fail("a member's identity runs past the end of the list");
      entry.entryId.assign(bytes + at, bytes + at + length);
      at += length;
    }
  }
  if (at != size) return fail("the permission list has bytes behind its entries");
  return true;
}
