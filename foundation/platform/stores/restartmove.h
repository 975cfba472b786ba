// Moves and deletions of files that wait for the library's next load: there is no restart of the
// system that could carry them out here. The requests are kept, in order, in the library's
// registry store (the value "PendingFileRenameOperations" of
// "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager", pairs of Windows-form
// paths in one multi-string, an empty target for a deletion), and the next load of the library
// carries them out before anything else opens a file.
#pragma once

#include <string>
#include <vector>

namespace custrel::platform {

struct RestartMove {
  std::u16string from;
  std::u16string to;  // empty: from is deleted
};

// Adds a request after those already kept. false with the last error of the store when it cannot
// be kept.
bool ScheduleMoveAtRestart(const char16_t *from, const char16_t *to);
// The requests kept now, in order.
std::vector<RestartMove> PendingRestartMoves();
// Carries out every request kept, in order (a request that cannot be carried out is dropped, as
// at a restart), and forgets them.
void RunPendingRestartMoves();

}  // namespace custrel::platform
