// Helpers that the storage accounts and their checks share: the hooks' formatting, control
// characters and paths that must stay below a folder.
#pragma once

#include <cstdint>

#include "engine/backupsetstorage.h"
#include "foundation/kstring.h"
#include "services/storageuser.h"

namespace custrel::storageuser {

template <class... Args>
void Log(const char16_t *format, Args... args) {
  CBackupSetStorageInfo::Format(CBackupStorageUser::WriteLog, format, args...);
}

template <class... Args>
void Error(const char16_t *format, Args... args) {
  CBackupSetStorageInfo::Format(CBackupStorageUser::WriteError, format, args...);
}

// a * b, held at the largest value where it would overflow.
inline uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// A unit below U+0020, or U+007F.
bool HasControlCharacter(const char16_t *text);

// The canonical form of path (absolute, without "." and ".." parts, '\' separators) when it lies
// strictly below the canonical form of folder; empty otherwise. This system's names differ by
// case, so only the drive letter is compared without regard to it.
KString CanonicalPathBelow(const char16_t *folder, const char16_t *path);

}  // namespace custrel::storageuser
