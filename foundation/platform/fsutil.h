// Folder, volume and system services of the file utilities that the file layer does not offer:
// making and removing folders, file identity, volume space and facts, the current and program
// folders, the temporary folder, the user's name and the system's error texts.
//
// Windows-only services without a meaning here get an in-process stand-in that records what was
// asked of it, so that tests can see it:
//   - moves and deletions scheduled for the next restart (nothing happens at a restart here);
//   - token privileges: the process token is a pseudo handle; a privilege counts as held when
//     the calling thread has the capabilities that stand for it (CAP_DAC_READ_SEARCH for
//     backup, CAP_DAC_OVERRIDE and CAP_FOWNER for restore, CAP_CHOWN for taking ownership...),
//     whoever the user is; else it is not held and adjusting it reports ERROR_NOT_ALL_ASSIGNED,
//     as for a user without it;
//   - the thread's window-message queue, which is always empty.
//
// Paths are Windows-form UTF-16 and go through the path map (hostpath.h); results in Windows
// form come back through it as well. Failures set the last error with Win32 numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// ---- folders ----

// Creates one folder (mode 0777 before the umask). False with ERROR_ALREADY_EXISTS when the name
// is taken (by a folder or anything else), ERROR_PATH_NOT_FOUND when the parent is missing.
bool CreateDirectoryW(const char16_t *path);
// Removes an empty folder (a link is never followed). False with ERROR_DIR_NOT_EMPTY and the like.
bool RemoveDirectoryW(const char16_t *path);
// True when the path names an existing folder (links followed).
bool IsExistingFolder(const char16_t *path);

// Renames from to to, replacing an existing file at to in one step (never a folder: a folder at
// to gives ERROR_ACCESS_DENIED). ERROR_NOT_SAME_DEVICE (17) when the two are on different
// file systems.
bool ReplaceFileAtomically(const char16_t *from, const char16_t *to);

// ---- identity ----

// The device and inode of the entry (links followed). False when it cannot be read.
bool GetFileIdentity(const char16_t *path, uint64_t &device, uint64_t &inode);
// True when path names folder itself or lies inside it, after resolving links and "." and ".."
// on the host; the part of path that does not exist yet is taken as written.
bool IsSameOrInsideFolder(const char16_t *folder, const char16_t *path);

// ---- volumes ----

// The space of the file system that holds the path (the nearest existing folder above it when
// the path does not exist): bytes free to the caller and total bytes.
bool GetVolumeSpace(const char16_t *path, uint64_t &freeBytes, uint64_t &totalBytes);

// Windows file-system flags reported for volumes.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

struct VolumeFacts {
  std::u16string label;           // empty: this system keeps no label at the mount
  std::u16string fileSystemName;  // the mount's file-system type, as the mount table names it
  DWORD serialNumber = 0;         // from the file-system identifier
  DWORD flags = 0;
};
// The facts of the file system that holds the path (as GetVolumeSpace finds it).
bool GetVolumeFacts(const char16_t *path, VolumeFacts &facts);

// ---- process folders ----

// The full path of the loaded module that holds this library, in Windows form.
std::u16string GetModuleFilePath();
// The full path of the process's program file (the host's executable), in Windows form; empty
// when it cannot be read.
std::u16string GetProcessExecutablePath();
// The current directory in Windows form (no trailing separator unless it is a root).
std::u16string GetCurrentDirectoryPath();
bool SetCurrentDirectoryPath(const char16_t *path);
// The system's temporary folder ($TMPDIR, else /tmp) in Windows form with a trailing '\'.
std::u16string GetTempFolderPath();

// ---- system ----

// The system's text for a Win32 error number, empty when it has none.
std::u16string GetErrorText(DWORD code);
// The logon name of the effective user; empty when it cannot be had.
std::u16string GetLogonUserName();

// Token privileges (stand-in, see above).
HANDLE OpenProcessTokenForPrivileges();
void CloseTokenHandle(HANDLE token);
// Enables or disables one privilege of the token: false with ERROR_INVALID_HANDLE for a token
// that is not the process token, ERROR_NO_SUCH_PRIVILEGE for an unknown name,
// ERROR_NOT_ALL_ASSIGNED when the privilege is not held.
bool AdjustTokenPrivilege(HANDLE token, const char16_t *name, bool enable);
struct PrivilegeRequest {
  std::u16string name;
  bool enable = false;
  bool granted = false;
};
std::vector<PrivilegeRequest> RecordedPrivilegeRequests();
void ClearRecordedPrivilegeRequests();

// The thread's message queue (stand-in): never holds a message. Each look is counted.
bool PeekThreadMessage(UINT &message);
uint64_t MessageQueueLooks();

}  // namespace custrel::platform
