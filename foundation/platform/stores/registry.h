// The registry store: a tree of keys and typed values per predefined root key, kept in memory and
// in one file per root, with the Win32 registry calls over it.
//
// Keys are found without regard to case (names keep the case they were created with) and are
// enumerated in the order of their case-folded names; values keep the order in which they were
// first written. Every change is written at once: the whole root goes to a new file (created
// exclusively, mode 0600) that is renamed over the old one while the root's lock file is held
// (an exclusive flock, so other processes' writers wait and a dead writer holds nothing).
// Every write also steps a change counter that the root's lock file holds in shared memory. A call
// compares the file's identity (device, inode, size, times) with the one it read when that counter
// moved, and always when it opens a key; it reads the file again when another process replaced
// it. Handles stay on their keys, and a key that is gone gives ERROR_KEY_DELETED.
//
// A file that fails its checks gives ERROR_REGISTRY_CORRUPT to the call that found it; it is
// renamed aside to "<file>.corrupt" (or "<file>.corrupt.N" when that exists) and the root starts
// empty. A damaged file that cannot be moved aside keeps failing and is never overwritten.
//
// The folder is CUSTREL_REGISTRY_DIR when set and non-empty, else "$XDG_CONFIG_HOME/custrel/
// registry" (or "~/.config/custrel/registry"); missing folders are made with mode 0700.
// The store has a single registry view: the WOW64 view flags are accepted and change nothing.
#pragma once

#include <string>

#include "foundation/regtypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

LONG RegOpenKeyExW(HKEY key, const char16_t *subKey, DWORD options, REGSAM access, HKEY *result);
LONG RegCreateKeyExW(HKEY key, const char16_t *subKey, DWORD reserved, const char16_t *keyClass,
                     DWORD options, REGSAM access, const void *security, HKEY *result,
                     DWORD *disposition);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);

// size: in, the bytes that data holds; out, the bytes of the value (also with ERROR_MORE_DATA).
// A null data asks only the size and the type.
LONG RegQueryValueExW(HKEY key, const char16_t *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size);
LONG RegSetValueExW(HKEY key, const char16_t *valueName, DWORD reserved, DWORD type,
                    const BYTE *data, DWORD size);
LONG RegDeleteValueW(HKEY key, const char16_t *valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKeyW(HKEY key, const char16_t *subKey);

// nameSize is in characters and includes the terminating zero.
LONG RegEnumKeyW(HKEY key, DWORD index, char16_t *name, DWORD nameSize);
// nameSize: in, the characters that name holds; out, the length without the zero. Keys have no
// class and no write time here: a class buffer gets an empty text, a time is zeroed.
LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t *name, DWORD *nameSize, DWORD *reserved,
                   char16_t *keyClass, DWORD *classSize, FILETIME *lastWriteTime);
// nameSize as for RegEnumKeyExW; size as for RegQueryValueExW.
LONG RegEnumValueW(HKEY key, DWORD index, char16_t *name, DWORD *nameSize, DWORD *reserved,
                   DWORD *type, BYTE *data, DWORD *size);

// Loads a user's hive (a registry store file, given by its Windows-form path) as the key subKey
// of HKEY_USERS, read once and with read rights only: it is never written, locked or moved, also
// when damaged (ERROR_REGISTRY_CORRUPT). RegUnLoadKeyW takes it away again; open handles on it
// then give ERROR_KEY_DELETED.
LONG RegLoadKeyW(HKEY key, const char16_t *subKey, const char16_t *file);
LONG RegUnLoadKeyW(HKEY key, const char16_t *subKey);

// The process always sees the store's only view, never a WOW64 one.
bool RegistryProcessUnderWow64();

// Test controls.
// Forgets everything held in memory and takes the folder from the environment again. Handles
// stay valid; those on keys below a root give ERROR_KEY_DELETED.
void RegistryStoreReset();
// The host path of the file that holds a root ("" for a root that has no file).
std::string RegistryStoreFilePath(HKEY root);

}  // namespace custrel::platform
