// CAmazonS3Drive: one S3 bucket as a read-only drive "\\AWS\<name>", and CAmazonS3FileSystem,
// the file layer's file system that serves up to 50 such drives, so that the engine lists, stats,
// reads and deletes a bucket's objects like files (for example to restore from a storage that
// another machine filled).
//
// A drive keeps the bucket's key tree in memory, rebuilt at most every 15 minutes on the engine's
// clock, and serves reads from local copies in its cache folder. Copies of catalog and text files
// stay there; copies of archives are deleted some minutes after their last close.
//
// Safety: the cache deletes only copies that the drive itself wrote (kept in a record file in
// the cache folder), a copy is reused only while the object's ETag is the one it was copied at,
// and keys that could reach outside the cache folder ("..", '\', NUL, a leading '/', drive
// colons) are left out of the tree. A description file holds the account's secret key: the
// drive refuses one that anyone but its owner may read or write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "net/amazons3.h"

class CFileHandle;

class CUSTREL_API CAmazonS3Drive {
 public:
  // "\\AWS\": the beginning of every drive's root.
  static const char16_t *const ROOT_PREFIX;
  static constexpr int kClientCount = 255;
  // Seconds between two listings of the whole bucket.
  static constexpr int64_t kTreeLifetime = 900;
  // The record of the copies the drive made, in the cache folder.
  static const char16_t *const COPY_RECORD_NAME;

  // One node of the key tree: a folder (empty key) or an object.
  class CUSTREL_API CFileObject {
   public:
    CFileObject();
    CFileObject(const CFileObject &) = delete;
    CFileObject &operator=(const CFileObject &) = delete;
    ~CFileObject();

    // The child of that name (without regard to case), made as a folder when create is set.
    CFileObject *FindChildItem(const char16_t *name, int create);

    KString Name;  // one path component as shown
    // Name holds the object's full key (empty for a folder); the mode 0x4000 marks a folder.
    CFileSearcher::CFileInfo Info;
    KString ETag;
    std::vector<std::unique_ptr<CFileObject>> Children;
  };

  CAmazonS3Drive();
  // A drive owns its client slots, locks and cache record: it is not copied.
  CAmazonS3Drive(const CAmazonS3Drive &) = delete;
  CAmazonS3Drive &operator=(const CAmazonS3Drive &) = delete;
  virtual ~CAmazonS3Drive();

  // Reads the description file; 1 when the drive is ready, 0 otherwise (GetInitError says why).
  int Init(const char16_t *descriptionFile);
  const KString &GetInitError() const { return m_InitError; }
  const KString &GetRoot() const { return m_Root; }
  // 1 for the root itself and the paths below it ("\\AWS\A" does not claim "\\AWS\AB").
  int IsOurPath(const char16_t *path) const;
  // A read handle on the local copy of the object (downloaded when needed) and its path.
  CFileHandle Open(const char16_t *path, KString &localPath);
  void Close(CFileHandle &handle, const char16_t *localPath);
  // 0 with the record of the one entry that lists at path, else -1.
  int Stat(const char16_t *path, _stat64 *record);
  int FindFiles(const char16_t *path, int all, const KStringArray &masks,
                ClassLinkList2<CFileSearcher::CFileInfo> &entries);
  // Deletes the object (only with ALLOW_DELETE set); 0 on success, -1 otherwise.
  int remove_file(const char16_t *path);
  // Minutes after its close that a local copy of that name is deleted; 0 when it stays.
  unsigned IsRemoveOnClose(const char16_t *path) const;

  // Whether a listed name matches a mask of a search ('*' at the start: the extension; '*' at
  // the end: the beginning; '?' any one character; otherwise the whole name, without case).
  static int MatchMask(const char16_t *name, const char16_t *mask);

 protected:
  struct CRemoveOnClose_Item {
    int64_t Expiry = 0;
    KString LocalPath;
    DWORD ID = 0;
  };
  // What the record file keeps of one copy: the ETag it was copied at and when it expires (0:
  // it stays).
  struct CCopyRecord {
    std::string ETag;
    int64_t Expiry = 0;
  };

  KString GetPrefixName(const char16_t *path) const;
  void ConstructFileCache(CAmazonS3API *client);
  void ConstructChildItem(const CAmazonS3API::CObjectInfo &object);
  CFileObject *FindCacheItem(const char16_t *relativePath, CAmazonS3API *client);
  int ListFiles(CAmazonS3API *client, const char16_t *relativePath, int all,
                const KStringArray &masks, ClassLinkList2<CFileSearcher::CFileInfo> &entries);
  static void AddFileInfo(const CFileObject &node, int all, const KStringArray &masks,
                          ClassLinkList2<CFileSearcher::CFileInfo> &entries);
  CFileHandle OpenLocalFile(CAmazonS3API *client, const char16_t *path, KString &localPath);
  void RemoveOnClose_Add(const char16_t *localPath, unsigned minutes);
  void RemoveOnClose_Check(int all, int scanFolder);
  // A free client slot (taken without waiting), or -1 when all are busy.
  int TakeClient();
  void ReleaseClient(int slot);
  // The record file of the cache folder, read and written whole.
  std::map<std::string, CCopyRecord> LoadCopyRecord() const;
  void SaveCopyRecord(const std::map<std::string, CCopyRecord> &record) const;
  // The path relative to the cache folder, as the record keeps it (UTF-8, '\' separators).
  std::string RecordName(const char16_t *localPath) const;

  CLockSemaphore m_RemoveLock;
  std::vector<CRemoveOnClose_Item> m_RemoveList;
  KString m_Name;
  KString m_Bucket;
  KString m_Root;
  KString m_LocalPath;
  KString m_UserName;
  KString m_Password;
  KString m_Host;
  int m_Port = 0;
  int m_bAllowDelete = 0;
  int m_KeepTimeout = 30;
  struct CClientSlot {
    CAmazonS3API Client;
    CLockSemaphore Lock;
  };
  std::vector<std::unique_ptr<CClientSlot>> m_Clients;
  CLockSemaphore m_CacheLock;
  // Guards the record file between the threads of this drive.
  CLockSemaphore m_RecordLock;
  CFileObject m_Tree;
  int64_t m_TreeBuildTime = 0;
  KString m_InitError;
};

class CUSTREL_API CAmazonS3FileSystem : public CFileAPI::CFileSystem {
 public:
  static constexpr int kMaxDrives = 50;
  // The file name masks of drive descriptions that AddDrives takes.
  static const char16_t *const DRIVE_FILE_MASK;
  // The debug log in the program folder: written only when it existed at the first line.
  static const char16_t *const LOG_FILE_NAME;

  CAmazonS3FileSystem();
  CAmazonS3FileSystem(const CAmazonS3FileSystem &) = delete;
  CAmazonS3FileSystem &operator=(const CAmazonS3FileSystem &) = delete;
  ~CAmazonS3FileSystem() override;

  int AddDrive(const char16_t *descriptionFile);
  unsigned AddDrives(const char16_t *folder);
  unsigned GetDrives() const;
  // Stats every file of every drive (and, with readCatalogs, downloads the files whose copies
  // stay in the cache); gives the count of errors met.
  unsigned PreLoad(int readCatalogs);

  // A line of the debug log (printf-style, the engine's conventions).
  template <typename... Args>
  static void Log(const char16_t *format, const Args &...args) {
    if (!LogEnabled()) return;
    KString line;
    line.Format(format, args...);
    WriteLog(line);
  }

  int IsThis(const char16_t *path) override;
  int GetDrives(CFileAPI::CDriveArray &drives) override;
  int open(const char16_t *path, int oflag, int shflag, DWORD attributes) override;
  int close(CHandleInfo *handle) override;
  int read(CHandleInfo *handle, void *buffer, unsigned int size) override;
  int write(CHandleInfo *handle, const void *bytes, unsigned int size) override;
  int64_t seek(CHandleInfo *handle, int64_t offset, int origin) override;
  int chsize(CHandleInfo *handle, int64_t size) override;
  int preallocate(CHandleInfo *handle, int64_t size) override;
  int set_file_end(CHandleInfo *handle) override;
  int stat(const char16_t *path, _stat64 *st) override;
  int remove_file(const char16_t *path) override;
  int rename_file(const char16_t *from, CFileSystem *target, const char16_t *to) override;
  int find_next_file_object(CFileAPI::CFindObject *find, const char16_t *folder, int flags,
                            const KStringArray &masks, int &maskIndex,
                            CFileAPI::CFindFileInfo &info, const char16_t *&name, int &isFolder,
                            int &extra, int &noMore) override;
  void close_find_object(CFileAPI::CFindObject *find) override;
  int set_file_attributes(const char16_t *path, DWORD attributes) override;
  DWORD get_file_attributes(const char16_t *path) override;
  int set_file_time(const char16_t *path, int64_t accessTime, int64_t modificationTime) override;
  int read_security(const char16_t *path, const _stat64 &st, CDynamicMemoryBlock &block) override;
  int write_security(const char16_t *path, const CDynamicMemoryBlock &block) override;

 protected:
  struct CFindInfo {
    CFileAPI::CFindObject *Find = nullptr;
    std::vector<CFileSearcher::CFileInfo> Entries;
    size_t Cursor = 0;
  };
  struct COpenFile;

  CAmazonS3Drive *GetDrive(const char16_t *path) const;
  static bool LogEnabled();
  static void WriteLog(const KString &line);

  CAmazonS3Drive *m_Drives[kMaxDrives] = {};
  CLockSemaphore m_Lock;
  std::vector<std::unique_ptr<CFindInfo>> m_Searches;
};
