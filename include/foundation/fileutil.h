// Folder, path, file and system utilities of the engine. Files and folders are reached through
// the file layer (CFileAPI), so that virtual file systems are served as well, except where only
// the local system can answer (making and removing folders, volumes, the current folder).
//
// Paths are Windows-form; '/' is taken as a separator as well as '\'. Functions that fail leave
// the reason as the thread's last error (Win32 numbers) where they say so.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

// ---- folders ----

// Appends the names of the accepted entries (CFileSearcher options; LISTING_CLEAR empties out
// first). 1 when at least one entry was found, else 1 for an empty folder and 0 on error. A null
// mask means "*.*".
CUSTREL_API int GetDirectoryListing(const char16_t *folder, const KStringArray &masks,
                                    KStringArray &out, DWORD options);
CUSTREL_API int GetDirectoryListing(const char16_t *folder, const char16_t *mask, KStringArray &out,
                                    DWORD options);
// The listing of the program folder.
CUSTREL_API int GetProgramDirectoryListing(const char16_t *mask, KStringArray &out, DWORD options);

// Called for each entry of a scan (full name); 0 stops the scan.
using ScanDirectoryCallback = int (*)(const CFileSearcher::CFileInfo &info, void *context);
// Calls back for every file and folder that matches the masks, then, when recursive, does the
// same in every subfolder. Links are reported but never entered. 0 when the callback stopped the
// scan, else 1.
CUSTREL_API int ScanDirectory(const char16_t *folder, const KStringArray &masks, int recursive,
                              ScanDirectoryCallback callback, void *context);
CUSTREL_API int ScanDirectory(const char16_t *folder, const char16_t *mask, int recursive,
                              ScanDirectoryCallback callback, void *context);

// Deletes the folder with everything below it (read-only, hidden and system cleared first; a
// link is removed, never entered). 1 when the folder is gone, or when the cancel flag (may be
// null) was found set; 0 when an entry or the folder itself could not be removed.
CUSTREL_API int DeleteDirectory(const char16_t *folder, int *cancel);
// Makes the folder and the missing folders above it. A leading ".\" is taken from the current
// folder. 1 when the folder exists afterwards, else 0 with the last error of the failed step.
CUSTREL_API int MakeDirectory(const char16_t *path);
// MakeDirectory of the path's folder part; 0 when it has none.
CUSTREL_API int MakeDirectoryForFile(const char16_t *path);
// Copies a folder tree with attributes and times. Links to folders are not entered; a target
// that is the source or inside it is refused (ERROR_INVALID_PARAMETER). 1 on success.
CUSTREL_API int CopyDirectory(const char16_t *from, const char16_t *to);
// The sum of the sizes of the folder's files (links count with their own size), with recursive
// those of the subfolders' trees as well; 0 when the folder cannot be listed.
CUSTREL_API uint64_t GetDirectorySize(const char16_t *folder, int recursive);
// Bytes free to the caller and total bytes (either pointer may be null) of the volume that holds
// the path. 1 on success.
CUSTREL_API int GetDiscFreeSpace(const char16_t *path, uint64_t *freeBytes, uint64_t *totalBytes);

// ---- paths ----

// The text up to and including the last separator; empty when there is none.
CUSTREL_API KString GetFileFolder(const char16_t *path);
// The text after the last separator (the whole text when there is none).
CUSTREL_API KString GetShortFileName(const char16_t *path);
// Whether a name (from a listing, a catalog or a container) can only name an entry of one folder
// itself: not empty, not "." or "..", without separators, drive colons or control characters.
CUSTREL_API int IsPlainFileName(const char16_t *name);
// The short file name without its last '.' and what follows.
CUSTREL_API KString GetFileTitle(const char16_t *path);
// 1 when path lies inside folder: longer, beginning with it (without regard to case), and with a
// separator where the folder ends.
CUSTREL_API int IsSubFolder(const char16_t *folder, const char16_t *path);
// The absolute form without "." and ".." parts; a relative path is taken from the current folder.
CUSTREL_API KString GetPureAbsoluteFileName(const char16_t *path);
// The long form of a path: this system has no short names, so the path itself.
CUSTREL_API KString ConvertShortToLongPathName(const char16_t *path);
// The file of the loaded module that holds the library, remembered after the first call.
CUSTREL_API KString GetCurrentModuleFileName();
// Replaces the remembered module file: a relative path becomes the current folder, '\' and its
// short name. Taken (1) only when that file exists, else nothing changes (0).
CUSTREL_API int SetCurrentModuleFileName(const char16_t *path);
// The folder of the module file with its trailing '\', and that folder followed by name.
CUSTREL_API KString GetProgramFolder();
CUSTREL_API KString GetProgramFolderFileName(const char16_t *name);
CUSTREL_API int SetCurrentDirectoryToProgram();
CUSTREL_API KString GetCurrentDirectoryW();
// The system's temporary folder with a trailing '\'.
CUSTREL_API KString GetTempDirectory();
// A new temporary file "bv_<random>_<thread>_<sequence>.tmp", created empty and exclusively
// (mode 0600, no link followed): without a hint (or for a hint on a removable drive) in the
// user's private temporary folder (mode 0700), for a hint with a folder in that folder, for a
// bare name in the current folder. Empty with the last error when no file can be made.
CUSTREL_API KString GenerateTempFileName(const char16_t *hint = nullptr);
// A new empty folder in the user's private temporary folder, named as a new temporary file; empty
// when none can be made.
CUSTREL_API KString GenerateTempFolder();
// The path with ".yyyymmdd.hhmmss" (local time) before its extension, such that no entry of that
// name exists.
CUSTREL_API KString AddTimeStampToFileName(const char16_t *path);

// ---- files ----

// 1 when GetFileLength is not -1 (a folder does not count).
CUSTREL_API int IsFileExist(const char16_t *path);
// The size; -1 when the status cannot be read or the path is a folder.
CUSTREL_API int64_t GetFileLength(const char16_t *path);
// 0 for a null path; else 1 when the file layer removed the file.
CUSTREL_API int RemoveFile(const char16_t *path);
// Moves a file over to (an existing file at to is replaced only once the move or copy worked).
// 0 when from does not exist or the move fails.
CUSTREL_API int DoMoveFile(const char16_t *from, const char16_t *to);
// Schedules the deletion of from (no target) or the replacement of to by from. With no restart of
// the system to wait for, the request is kept in the library's registry store and carried out
// when the library is next loaded, before anything else opens a file. 0 with the last error when
// it cannot be kept.
CUSTREL_API int MoveFileAtRestart(const char16_t *from, const char16_t *to);
// 1 when both files open, have the same length and the same content; quick compares samples of
// 1,024 bytes only.
CUSTREL_API int CompareFiles(const char16_t *a, const char16_t *b, int quick);

// Progress of a copy: total length and bytes copied so far; 0 cancels.
using CopyProgressCallback = int (*)(void *context, const char16_t *source, const char16_t *target,
                                     uint64_t total, uint64_t done);
// Copies a file in pieces of 32,768 bytes. Refuses (ERROR_FILE_EXISTS) a target that is the
// source, under the same or another name, and an existing target with failIfExists;
// ERROR_DISK_FULL when the target's volume has too little room; ERROR_CANCELLED when the callback
// answered 0. A failed copy leaves no target. 1 on success; the last error is set either way.
CUSTREL_API int CopyFileWithCallback(const char16_t *from, const char16_t *to, int failIfExists,
                                     CopyProgressCallback callback, void *context,
                                     int writeThrough);

// ---- system ----

// The system's text for an error number without its line end; empty for 0 or an unknown number.
CUSTREL_API KString GetSystemErrorText(DWORD code);
// The user's logon name (at most 256 characters); empty on failure.
CUSTREL_API KString GetUserNameW();
// Enables or disables one privilege of a token: 0 for a null token, an unknown name or a
// privilege that is not held.
CUSTREL_API int SetTokenPrivilege(HANDLE token, const char16_t *name, int enable);
// Sets "SeBackupPrivilege", "SeRestorePrivilege" and "SeTakeOwnershipPrivilege" of the process;
// 1 only when all three succeed.
CUSTREL_API int EnableBackupRestorePrivileges(int enable);
// The device that the drive of the path stands for; this system has no DOS device names, so the
// result is empty.
CUSTREL_API KString GetDiskDeviceName(const char16_t *path, int strip);
// 1 when the drive is fixed and its device name is empty or names a hard disk.
CUSTREL_API int IsHardDiskVolume(const char16_t *root);
// 1 when the file-system flags of the volume that holds the path contain flag.
CUSTREL_API int IsVolumeSupportFeature(const char16_t *path, DWORD flag);
// Takes the thread's queued window messages until the queue is empty (0) or the message with the
// given number is taken (its number). This system has no window messages: the queue is empty.
CUSTREL_API int ProcessAllGUIMessage(UINT message);
// Splits a single-byte text in place into argv (max entries, zeroed first) from index first on:
// blanks separate, a leading '"' runs to the next '"'. Returns the index after the last
// argument, or -1 when max would be passed.
CUSTREL_API int ParseCommandLineToArgumentList(char *text, int first, char **argv, int max);

// ---- small text helpers ----

// Cuts a trailing "\n" and then a trailing "\r" in place.
CUSTREL_API void RemoveLastLineEnd(char *text);
CUSTREL_API void RemoveLastLineEnd(char16_t *text);
// Replaces every occurrence of one character by another in place.
CUSTREL_API void ReplaceCharacter(char16_t *text, char16_t from, char16_t to);
// The path behind its drive prefix ("X:" and the character after it) when the second character
// is ':', else the path itself.
CUSTREL_API const char16_t *SkipDrivePrefix(const char16_t *path);

// ---- volumes ----

class CUSTREL_API CVolumeInfo {
 public:
  CVolumeInfo();
  CVolumeInfo(const CVolumeInfo &other);
  CVolumeInfo &operator=(const CVolumeInfo &other);
  virtual ~CVolumeInfo();

  // Reads label, file-system name, serial number and flags of the volume that holds the path.
  // 1 on success; 0 for a network path without a share part or a volume that cannot be read.
  int GetInfo(const char16_t *path);
  const KString &GetLabel() const { return m_Label; }
  const KString &GetFileSystemName() const { return m_FileSystemName; }
  DWORD GetFileSystemFlags() const { return m_nFileSystemFlags; }
  DWORD GetSerialNumber() const { return m_nSerialNumber; }
  // Equal labels (case counting) and equal serial numbers.
  bool operator==(const CVolumeInfo &other) const;

 protected:
  KString m_Label;
  KString m_FileSystemName;
  DWORD m_nFileSystemFlags;
  DWORD m_nSerialNumber;
};
