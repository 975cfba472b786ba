// What kind of entry a path names on the host.
#pragma once

namespace custrel::platform {

// True when the Windows-form path names a plain file (links followed), not a folder, a device,
// a pipe or a socket.
bool IsPlainHostFile(const char16_t *windowsPath);

}  // namespace custrel::platform
