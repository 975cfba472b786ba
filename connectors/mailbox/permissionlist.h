// The permission list of a folder, as the mailbox dump stores it beside the folder:
//   4 bytes   N, the number of entries
//   N entries of: 4 bytes rights, 4 bytes L (the name's bytes with its terminator), L bytes of
//             the member's name in UTF-16LE with its terminating zero
// and behind them, so that a reader of the entries alone still reads the list, the members'
// identities: the 4 bytes "MIDS", then per entry 4 bytes M and M bytes of the member's entry ID
// (M = 0 for a member without one); a list without entries is its count alone. The import can
// thus tell two members of one name apart.
// All numbers little-endian.
#pragma once

#include <string>
#include <vector>

#include "foundation/kstring.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

struct CPermissionEntry {
  DWORD rights = 0;
  KString name;
  std::vector<BYTE> entryId;
};

// Appends the list (count, entries, identities) to the block; 0 when memory is short.
int AppendPermissionList(CDynamicMemoryBlock &block, const std::vector<CPermissionEntry> &entries);

// Reads a list with every length bounded by the bytes that remain. false with the reason for a
// list that is cut short or damaged (a count or length past the end, a name without its
// terminator or of odd length); the identities are optional.
bool ParsePermissionList(const BYTE *bytes, size_t size, std::vector<CPermissionEntry> &entries,
                         std::string *reason);
