// Putting a finished file in the place of another in one step, for files that the engine
// rewrites through a temporary file beside them.
#pragma once

namespace custrel::platform {

// Flushes the file at `from` to the disk and renames it over `to` (an existing file at `to` is
// replaced atomically; its permission bits pass to the new file). Both are Windows-form paths
// of the same folder. 0, or -1 with errno set to the run-time library's number.
int MoveFileOverTarget(const char16_t *from, const char16_t *to);

}  // namespace custrel::platform
