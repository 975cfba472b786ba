// Files that hold secrets (passwords of backup sets, of accounts and of proxies) are kept where
// only their owner can reach them: the file has mode 0600 and its folder mode 0700.
#pragma once

#include <cstdint>

namespace custrel::platform {

// Prepares the folder of the file at the Windows-form path: missing folders on the way are made
// with mode 0700; folders that exist already keep their modes.
// 0, or -1 with errno set to the run-time library's number.
int PreparePrivateFolderOf(const char16_t *filePath);

// Gives the file mode 0600 (the owner reads and writes, nobody else). 0, or -1 with errno.
int SetOwnerOnlyMode(const char16_t *filePath);

// Gives an open plain file the mode 0600, as SetOwnerOnlyMode does by path. Other kinds of files
// are left as they are. True when the file has that mode afterwards.
bool RestrictFileToOwner(intptr_t descriptor);

}  // namespace custrel::platform
