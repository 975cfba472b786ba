// CFileAPI: the single file layer of the engine. Its functions carry the names and conventions of
// the run-time library's low-level file functions, with 64-bit sizes and offsets, and every file
// access of the engine goes through it. A path is served by the local file system or by a
// virtual file system (a CFileAPI::CFileSystem that registered itself and claims the path).
//
// Numbers at this interface are the Windows ones: open flags (CFileAPI::OPEN_*), share flags
// (CFileAPI::SHARE_*), attribute bits (FILE_ATTRIBUTE_*), and error numbers of the run-time
// library as Windows has them (2 no such file, 13 access denied, 17 file exists, 22 invalid
// argument), left in errno. Paths are Windows-form; the file layer alone maps them to the host.
//
// Handle values: below 10,000,000 a local descriptor; 10,000,000 to 10,008,191 a virtual file
// system's handle; -1 none.
//
// Local files behave as on Windows where the engine depends on it: share flags are enforced
// between the opens of this process; attributes (read-only, hidden, system, archive, compressed)
// are kept with the file, and a read-only file refuses writing and deletion; rename never
// replaces an existing target; symbolic links are reported as reparse points and never as
// folders to walk into; descriptors are close-on-exec.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"

class CDynamicMemoryBlock;
class CFileHandle;

// Win32 file attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;

// The run-time library's 64-bit status record, in its Windows layout. Times are seconds since
// 1970 (UTC); st_ctime is the creation time.
//
// The host's <sys/stat.h> turns the names st_atime, st_mtime and st_ctime into macros for
// st_atim.tv_sec and the like. Each time field is therefore also reachable under that second
// name (a union over the same 64 bits), so that code reads the same with or without the macros.
struct _stat64_time {
  int64_t tv_sec;
};

#pragma push_macro("st_atime")
#pragma push_macro("st_mtime")
#pragma push_macro("st_ctime")
#undef st_atime
#undef st_mtime
#undef st_ctime
struct _stat64 {
  uint32_t st_dev;
  uint16_t st_ino;
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  int64_t st_size;
  union {
    int64_t st_atime;
    _stat64_time st_atim;
  };
  union {
    int64_t st_mtime;
    _stat64_time st_mtim;
  };
  union {
    int64_t st_ctime;
    _stat64_time st_ctim;
  };
};
#pragma pop_macro("st_ctime")
#pragma pop_macro("st_mtime")
#pragma pop_macro("st_atime")
static_assert(sizeof(_stat64) == 56, "the Windows layout of the record");

class CUSTREL_API CFileAPI {
 public:
  enum { IOERROR = -1 };
  static constexpr DWORD BAD_FILE_ATTR = 0xFFFFFFFF;

  // Open flags (the run-time library's values).
  enum {
    OPEN_RDONLY = 0x0000,
    OPEN_WRONLY = 0x0001,
    OPEN_RDWR = 0x0002,
    OPEN_APPEND = 0x0008,
    OPEN_NOINHERIT = 0x0080,
    OPEN_CREAT = 0x0100,
    OPEN_TRUNC = 0x0200,
    OPEN_EXCL = 0x0400,
    OPEN_TEXT = 0x4000,
    OPEN_BINARY = 0x8000,
  };
  // Share flags.
  enum {
    SHARE_DENYRW = 0x10,  // others may neither read nor write
    SHARE_DENYWR = 0x20,  // others may read
    SHARE_DENYRD = 0x30,  // others may write
    SHARE_DENYNO = 0x40,  // others may read and write
  };

  // The file-name encode mode (setting "FileNameEncodeMode"). Its one effect: with mode 1 every
  // local name goes through the long-name copy of GetLongWin32FileName.
  enum CAnsiCharEncode { ANSI_ENCODE_DEFAULT = 0, ANSI_ENCODE_SPECIAL_CHAR1 = 1 };
  static CAnsiCharEncode AnsiCharEncodeMode;

  // An identifier of a file's content, supplied by the host; stored and copied whole.
  struct CFileBodyID {
    DWORD Words[6];
  };

  class CUSTREL_API CDriveInfo {
   public:
    CDriveInfo();
    CDriveInfo(const char16_t *root, const char16_t *name, DWORD type);
    CDriveInfo(const CDriveInfo &other);
    CDriveInfo &operator=(const CDriveInfo &other);
    virtual ~CDriveInfo();

    KString RootPath;
    KString Name;
    DWORD Type;  // the Windows drive type; 0 for a drive of a virtual file system
  };

  // A list of drives that owns its entries. Drive arrays are not copied; assigning one to another
  // copies nothing.
  class CUSTREL_API CDriveArray : public ClassLinkList2<CDriveInfo> {
   public:
    CDriveArray();
    CDriveArray(const CDriveArray &) = delete;
    CDriveArray &operator=(const CDriveArray &) { return *this; }
    ~CDriveArray() override;

    CDriveInfo *Add(const char16_t *root, const char16_t *name, DWORD type);
    int GetSize() const;
    // Deletes every entry.
    void Release();
  };

  // What a search gives of one entry. (The folder searcher's entry record is built on it.)
  class CUSTREL_API CFindFileInfo {
   public:
    CFindFileInfo();
    CFindFileInfo(const CFindFileInfo &other);
    CFindFileInfo &operator=(const CFindFileInfo &other);
    virtual ~CFindFileInfo();

    KString Name;
    DWORD Attributes;  // BAD_FILE_ATTR when they cannot be read
    _stat64 Stat;
  };

  class CFileSystem;

  // The state of one search (made by alloc_find_object, zero-filled). Callers treat it as
  // opaque; a virtual file system may keep its own search state in FileSystemData.
  class CUSTREL_API CFindObject {
   public:
    CFindObject();
    CFindObject(const CFindObject &) = delete;
    CFindObject &operator=(const CFindObject &) = delete;
    virtual ~CFindObject();

    void *SearchHandle;       // the system's search, null when none is open
    KString CurrentName;      // the current entry's name
    CFileSystem *FileSystem;  // the virtual file system of the listed folder, or null
    int FileSystemLooked;     // 1 once the folder's file system was looked up
    void *FileSystemData;     // free for the virtual file system
  };

  // A virtual file system. Slots 1 to 20 are its operations.
  class CUSTREL_API CFileSystem {
   public:
    // One slot of the handle table: free when FileSystem is null.
    class CUSTREL_API CHandleInfo {
     public:
      CFileSystem *FileSystem;
      void *Handle;  // the file system's own handle
    };

    // The one handle table: 8,192 slots for the handle values 10,000,000 + slot.
    class CUSTREL_API CHandleStorage {
     public:
      CHandleStorage();
      CHandleStorage(const CHandleStorage &) = delete;
      CHandleStorage &operator=(const CHandleStorage &) { return *this; }
      virtual ~CHandleStorage();

      CHandleInfo *Slots;
      int SlotCount;
      CLockSemaphore Lock;
    };

    static constexpr int FIRST_HANDLE = 10000000;
    static constexpr int HANDLE_COUNT = 8192;
    static CHandleStorage Handles;

    CFileSystem();
    CFileSystem(const CFileSystem &other);
    CFileSystem &operator=(const CFileSystem &other);
    virtual ~CFileSystem();

    virtual int IsThis(const char16_t *path) = 0;
    virtual int GetDrives(CDriveArray &drives) = 0;
    // A handle value from alloc_handle, or -1.
    virtual int open(const char16_t *path, int oflag, int shflag, DWORD attributes) = 0;
    // Closes and gives the handle value back with free_handle.
    virtual int close(CHandleInfo *handle) = 0;
    virtual int read(CHandleInfo *handle, void *buffer, unsigned int size) = 0;
    virtual int write(CHandleInfo *handle, const void *bytes, unsigned int size) = 0;
    virtual int64_t seek(CHandleInfo *handle, int64_t offset, int origin) = 0;
    virtual int chsize(CHandleInfo *handle, int64_t size) = 0;
    virtual int preallocate(CHandleInfo *handle, int64_t size) = 0;
    virtual int set_file_end(CHandleInfo *handle) = 0;
    virtual int stat(const char16_t *path, _stat64 *st) = 0;
    virtual int remove_file(const char16_t *path) = 0;
    // target: the file system of the second path (null for a local path).
    virtual int rename_file(const char16_t *from, CFileSystem *target, const char16_t *to) = 0;
    virtual int find_next_file_object(CFindObject *find, const char16_t *folder, int flags,
                                      const KStringArray &masks, int &maskIndex,
                                      CFindFileInfo &info, const char16_t *&name, int &isFolder,
                                      int &extra, int &noMore) = 0;
    virtual void close_find_object(CFindObject *find) = 0;
    virtual int set_file_attributes(const char16_t *path, DWORD attributes) = 0;
    virtual DWORD get_file_attributes(const char16_t *path) = 0;
    virtual int set_file_time(const char16_t *path, int64_t accessTime,
                              int64_t modificationTime) = 0;
    virtual int read_security(const char16_t *path, const _stat64 &st,
                              CDynamicMemoryBlock &block) = 0;
    virtual int write_security(const char16_t *path, const CDynamicMemoryBlock &block) = 0;

    // A new handle value for the file system's own handle, or -1 when every slot is taken.
    static int alloc_handle(CFileSystem *fileSystem, void *ownHandle);
    // The slot of a virtual handle; null for a local or free one.
    static CHandleInfo *get_handle_info(const CFileHandle &handle);
    static void free_handle(int value);
  };

  static constexpr int MAX_FILE_SYSTEMS = 256;
  // The registered virtual file systems, in order of registration.
  static CFileSystem *FileSystemObjects[MAX_FILE_SYSTEMS];

  // 1 when registered; 0 for null or when every entry is taken.
  static int add_file_system(CFileSystem *fileSystem);
  static CFileSystem *find_file_system_by_path(const char16_t *path);

  // ---- handles ----
  static CFileHandle open(const char16_t *path, int oflag, int shflag, DWORD attributes);
  static CFileHandle openforce(const char16_t *path, int oflag, int shflag, DWORD attributes);
  static CFileHandle open_rb(const char16_t *path);
  static CFileHandle open_wb(const char16_t *path, int shflag, DWORD attributes);
  // Nothing for a failed handle; closes it and sets it to -1. 0, or -1 with errno.
  static int close(CFileHandle &handle);
  static int read(const CFileHandle &handle, void *buffer, unsigned int size);
  // Reads until size bytes arrived or the file ends (a short count only at the end); -1 on a
  // read error.
  static int read_full(const CFileHandle &handle, void *buffer, unsigned int size);
  static int write(const CFileHandle &handle, const void *bytes, unsigned int size);
  // 1 when every byte of the text (ANSI, UTF-8 or UTF-16 units, no terminator) was written.
  static int write_string(const CFileHandle &handle, const KString &text, CStringCharSetMode mode);
  static int write_string(const CFileHandle &handle, const KString &text);
  // One line of bytes, its line feed kept, zero-terminated.
  static int get_string(const CFileHandle &handle, char *buffer, int size);
  static int64_t seek(const CFileHandle &handle, int64_t offset, int origin);
  static int64_t tell(const CFileHandle &handle);
  static int64_t length(const CFileHandle &handle);
  static int set_file_end(const CFileHandle &handle);
  static int chsize(const CFileHandle &handle, int64_t size);
  // 1 when the file now reaches size (its space reserved) and the position is unchanged.
  static int preallocate(const CFileHandle &handle, int64_t size);
  static intptr_t get_oshandle(const CFileHandle &handle);

  // ---- paths ----
  static int stat(const char16_t *path, _stat64 *st);
  static int remove_file(const char16_t *path);
  static int rename_file(const char16_t *from, const char16_t *to);
  static DWORD RetrieveFileAttributes(const char16_t *path);
  static int ApplyFileAttributes(const char16_t *path, DWORD attributes);
  static int SetArchiveFileAttribute(const char16_t *path);
  static int CopyFileAttributes(const char16_t *from, const char16_t *to);
  // The old attributes (their mask bits cleared when any was set); BAD_FILE_ATTR (-1) when the
  // file is missing or clearing fails.
  static DWORD RemoveFileAttributes(const char16_t *path, DWORD mask);
  static DWORD RemoveReadOnlyAttributes(const char16_t *path);
  // Seconds since 1970; 0 stands for the current time. 1 on success.
  static int SetFileTime(const char16_t *path, int64_t accessTime, int64_t modificationTime);
  static int CopyFileTime(const char16_t *from, const char16_t *to);
  static int read_security(const char16_t *path, const _stat64 &st, CDynamicMemoryBlock &block);
  static int write_security(const char16_t *path, const CDynamicMemoryBlock &block);
  static int CopyFileSecurity(const char16_t *from, const char16_t *to);

  static CFindObject *alloc_find_object();
  // flags: nonzero when the masks stand for every file. maskIndex starts at -1.
  static int find_next_file_object(CFindObject *find, const char16_t *folder, int flags,
                                   const KStringArray &masks, int &maskIndex, CFindFileInfo &info,
                                   const char16_t *&name, int &isFolder, int &extra, int &noMore);
  static void close_find_object(CFindObject *find);
  static void free_find_object(CFindObject *find);

  static void format_full_filename(const char16_t *folder, const char16_t *name, KString &out);
  // Heap copies (freed with FreeUNICODEFileName); length -1: the text's own length.
  static char16_t *GetLongWin32FileName(const char16_t *name, int length);
  static char16_t *GetUNICODEFileName(const char16_t *name, int length);
  static void FreeUNICODEFileName(char16_t *name);

  static int get_drive_list(CDriveArray &drives);

 protected:
  // A descriptor of an existing file or folder for the security functions, or -1.
  static int open_file_for_security(const char16_t *path, DWORD access);
};
