// The Win32 version calls over a file, in the platform's namespace with the other Win32 names.
// They read the file through the file layer (so every path form and file system it serves
// works), so they live here; the parser beneath them is the platform's.
#pragma once

#include "foundation/platform/versionres.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// The size of a file's version block, or 0 with the last-error value set: the file's own
// error (2 not found, ...), ERROR_BAD_EXE_FORMAT for a file that is no sound image,
// ERROR_RESOURCE_DATA_NOT_FOUND without resources, ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND without a version resource, ERROR_INVALID_DATA for a damaged
// block. *handle (may be null) is set to 0.
DWORD GetFileVersionInfoSizeW(const char16_t *path, DWORD *handle);
// Copies the version block into data (at most size bytes). A shorter buffer takes the first
// size bytes, and the block's own length is cut to them so that it stays consistent.
BOOL GetFileVersionInfoW(const char16_t *path, DWORD handle, DWORD size, void *data);

}  // namespace custrel::platform
