// What kind of entry a path names on the host.
#pragma once

#include <cstdint>

namespace custrel::platform {

// True when the Windows-form path names a plain file (links followed), not a folder, a device,
// a pipe or a socket.
bool IsPlainHostFile(const char16_t *windowsPath);

// Gives an open plain file the mode 0600 (read and write for its owner only), as files that may
// hold credentials have. Other kinds of files are left as they are. True when the file has that
// mode afterwards.
bool RestrictFileToOwner(intptr_t descriptor);

}  // namespace custrel::platform
