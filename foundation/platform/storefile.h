// The files of the platform layer's own stores (the registry, the service table, the event
// logs): each store keeps its files in a folder of its own that only the user can reach, takes
// turns with other processes through an exclusive lock on a lock file, and replaces a file by
// writing a new one beside it that is then renamed over the old one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

// Makes the host folder and its missing parents with mode 0700. ERROR_SUCCESS;
// ERROR_PATH_NOT_FOUND when the path names something other than a folder; else the Win32 error
// of the call that failed.
DWORD MakePrivateFolders(const std::string &folder);

// Opens the lock file, making it with mode 0600 when it is missing: its descriptor, or -1 with
// *error set to the Win32 error.
int OpenLockFile(const std::string &path, DWORD *error);
// Waits for the exclusive lock of an open lock file (released by LOCK_UN or the last close of
// the descriptor). ERROR_SUCCESS or the Win32 error.
DWORD LockExclusive(int fd);

// Reads the descriptor from its position to the end, appending to bytes after clearing them.
// 0, or the errno value of the read that failed.
int ReadToEnd(int fd, std::string &bytes);
// Writes every byte at the descriptor's position. 0, or the errno value of the write that
// failed (EIO for a write that took nothing).
int WriteFully(int fd, const void *data, size_t size);

// Creates a new file beside path, named "<path>.tmp.<process id>.<n>", exclusively and with mode
// 0600, open for writing: its descriptor with its name in tmp, or -1 with *error set to the
// Win32 error (ERROR_CANTWRITE when no free name turns up).
int CreateTempBeside(const std::string &path, std::string &tmp, DWORD *error);

// Flushes the folder's entries (a rename made in it) to the disk. A folder that cannot be
// opened is left as it is.
void SyncFolder(const std::string &folder);

// Replaces the file at path by one that holds bytes: writes a new file beside it
// (CreateTempBeside), flushes it, calls beforeRename (when given) with the new file's descriptor,
// renames it over path, calls afterRename (when given) with the descriptor, and flushes the
// folder's entries. ERROR_SUCCESS; or, with the new file removed and path as it was, the Win32
// error (ERROR_CANTWRITE for an I/O error or a write that took nothing). beforeRename returns 0
// or an errno value that fails the replacement.
DWORD ReplaceFileWith(const std::string &path, const std::string &folder, const std::string &bytes,
                      const std::function<int(int fd)> &beforeRename = {},
                      const std::function<void(int fd)> &afterRename = {});

}  // namespace custrel::platform
