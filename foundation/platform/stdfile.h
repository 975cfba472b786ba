// Small file calls of the run-time library kind on Windows-form paths, for the string arrays.
#pragma once

namespace custrel::platform {

// Deletes the file a Windows-form path names (never a folder). False with errno set on failure.
bool RemoveHostFile(const char16_t *windowsPath);

}  // namespace custrel::platform
