// Folder helpers of the file layer: the least that opening by force needs (making the folder of a
// file). They carry the names and results of the folder utilities they stand in for, so that
// the full utilities can take their place.
#pragma once

#include "foundation/kstring.h"

namespace custrel::fileutil {

// The text up to and including the last separator; empty when there is none.
KString GetFileFolder(const char16_t *path);
// Makes a folder and the folders above it that are missing; 1 when it exists afterwards
// (or already did), 0 otherwise.
int MakeDirectory(const char16_t *path);
// MakeDirectory(GetFileFolder(path)); 0 when the path has no folder part.
int MakeDirectoryForFile(const char16_t *path);

}  // namespace custrel::fileutil
