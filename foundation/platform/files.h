// Files on the host: a small layer with the behaviour and the numbers of the Win32 and run-time
// library file calls that the file layer is written against. Paths are Windows-form UTF-16 and
// go through the path map (hostpath.h).
//
// Conventions of the two families below:
//   - Win32 family (CreateFileW, attributes, searching, security streams): failure through the
//     result and SetLastError with Win32 numbers;
//   - run-time library family (descriptor I/O, remove, rename, times, stat): -1 with errno set to
//     the run-time library's numbers as Windows has them (2 not found, 13 access denied, 17 exists,
//     22 invalid argument, 28 disk full, 41 folder not empty, ...).
//
// Windows behaviour kept here:
//   - every descriptor is close-on-exec, and none is 10,000,000 or more (a kernel descriptor that
//     high is closed and refused), so that local descriptors never meet virtual handles;
//   - share modes are enforced between the opens of this process, by device and inode;
//   - the attributes read-only, hidden, system, archive, compressed (and the other settable bits)
//     live in the extended attribute "user.custrel.attributes" (text "0x%08X"); a file without it
//     has the archive attribute, a folder none; a read-only file refuses writing, truncation
//     and deletion, also for root (its times may still be set). Where the file system refuses user
//     extended attributes, read-only is kept in the mode's write bits and the other bits are not
//     kept;
//   - symbolic links are reported as reparse points (attribute 0x400) and never as folders by
//     searching, so recursive walks do not follow them;
//   - a file is deleted with unlink (never a folder), and rename never replaces an existing
//     target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD DELETE_ACCESS = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;

// Sharing.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags.
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

// Attributes.
constexpr DWORD ATTR_READONLY = 0x1;
constexpr DWORD ATTR_HIDDEN = 0x2;
constexpr DWORD ATTR_SYSTEM = 0x4;
constexpr DWORD ATTR_DIRECTORY = 0x10;
constexpr DWORD ATTR_ARCHIVE = 0x20;
constexpr DWORD ATTR_NORMAL = 0x80;
constexpr DWORD ATTR_TEMPORARY = 0x100;
constexpr DWORD ATTR_REPARSE_POINT = 0x400;
constexpr DWORD ATTR_COMPRESSED = 0x800;
constexpr DWORD ATTR_OFFLINE = 0x1000;
constexpr DWORD ATTR_NOT_CONTENT_INDEXED = 0x2000;
constexpr DWORD INVALID_ATTRIBUTES = 0xFFFFFFFF;

// Drive types.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

// The first value that is not a local descriptor.
constexpr int kFirstNonLocalDescriptor = 10000000;

// The run-time library's error numbers as Windows has them.
constexpr int kCrtEPERM = 1, kCrtENOENT = 2, kCrtEIO = 5, kCrtEBADF = 9, kCrtENOMEM = 12,
              kCrtEACCES = 13, kCrtEEXIST = 17, kCrtEXDEV = 18, kCrtENOTDIR = 20, kCrtEISDIR = 21,
              kCrtEINVAL = 22, kCrtEMFILE = 24, kCrtEFBIG = 27, kCrtENOSPC = 28, kCrtESPIPE = 29,
              kCrtEROFS = 30, kCrtENAMETOOLONG = 38, kCrtENOTEMPTY = 41;
// The run-time library's number for a Linux errno value.
int CrtErrnoFromHost(int hostErrno);

// ---- Win32 family ----

// CreateFileW: a descriptor, or -1 with the last error. flagsAndAttributes: attributes of a new
// (or overwritten) file; FILE_FLAG_BACKUP_SEMANTICS also opens folders.
int CreateFileW(const char16_t *path, DWORD access, DWORD share, DWORD creation,
                DWORD flagsAndAttributes);

// SetEndOfFile at the descriptor's position. Growing reserves the space (the new bytes read as
// zero); false with ERROR_DISK_FULL when it cannot be had.
bool SetEndOfFile(int fd);

// Marks an open file as compressed (the compressed attribute).
bool SetFileCompression(int fd);

DWORD GetFileAttributesW(const char16_t *path);
// Sets the settable bits (read-only, hidden, system, archive, temporary, offline, not indexed);
// 0x80 (normal) alone clears them.
bool SetFileAttributesW(const char16_t *path, DWORD attributes);

// One entry of a search: times in seconds since 1970.
struct FindData {
  DWORD attributes = 0;
  int64_t creationTime = 0;
  int64_t accessTime = 0;
  int64_t writeTime = 0;
  uint64_t size = 0;
  std::u16string name;
};

// FindFirstFileW over "folder\mask" (the mask may hold '*' and '?', matched without regard to
// case; "*.*" matches every name). Entries come sorted, "." and ".." first. A search handle or
// null with the last error (ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND for a
// missing folder).
void *FindFirstFileW(const char16_t *pattern, FindData &data);
bool FindNextFileW(void *search, FindData &data);  // false with ERROR_NO_MORE_FILES at the end
void FindClose(void *search);

// The Windows drive type of a root such as "C:\": fixed for a mapped drive whose host folder
// exists, "no root folder" otherwise.
UINT GetDriveTypeW(const char16_t *root);

// Security streams: the non-data backup streams of an open file (WIN32_STREAM_ID layout: stream
// id, attributes, 64-bit size, name size in bytes, name, contents). Stream 3 (security) carries the
// POSIX owner, group and mode; stream 2 (extended attributes) carries the file's extended
// attributes other than the one that holds the Windows attributes.
constexpr DWORD BACKUP_DATA = 1;
constexpr DWORD BACKUP_EA_DATA = 2;
constexpr DWORD BACKUP_SECURITY_DATA = 3;
constexpr size_t kStreamHeaderSize = 20;
bool ReadBackupStreams(int fd, std::vector<BYTE> &streams);
// Applies one stream record (header, name, contents); other stream ids are skipped.
bool WriteBackupStream(int fd, const BYTE *record, size_t length);

// ---- run-time library family ----

int CloseFile(int fd);
int ReadFile(int fd, void *buffer, unsigned size);
// Writes all bytes unless an error stops it: the bytes written, or -1 when none could be.
int WriteFile(int fd, const void *buffer, unsigned size);
int64_t SeekFile(int fd, int64_t offset, int origin);

// Removes a file (never a folder: 13 for a folder, as on Windows).
int RemoveFile(const char16_t *path);
// Renames or moves a file or folder; fails (13) when the target exists. A file moves between
// devices by copying; a folder does not (18).
int RenameFile(const char16_t *from, const char16_t *to);
// Sets access and modification times (seconds since 1970), also of a read-only file.
int SetFileTimes(const char16_t *path, int64_t accessTime, int64_t modificationTime);

struct FileInfo {
  bool isDirectory = false;
  bool isLink = false;
  DWORD attributes = 0;
  uint64_t size = 0;
  int64_t accessTime = 0;
  int64_t writeTime = 0;
  int64_t creationTime = 0;
};
// The entry at a path (links followed).
int StatFile(const char16_t *path, FileInfo &info);

}  // namespace custrel::platform
