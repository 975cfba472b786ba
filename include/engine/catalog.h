// The session catalog of a backup set and its backup queue.
//
// COracleCatalogFile records what one backup session backed up (it becomes the catalog file
// "backup.ocf" at the end of the session), names the session's archives and runs the queue of
// items that a queue thread hands to worker threads, a limited number at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "custrel_export.h"
#include "engine/dravonelvolume.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"

class CDirInfo;
class COracleCatalogFile;

// One entry of a catalog.
class CUSTREL_API COracleBackedUpFileInfo {
 public:
  COracleBackedUpFileInfo() = default;
  COracleBackedUpFileInfo(const char16_t *source, const char16_t *archive, int differential,
                          int fileType)
      : SourceName(source), ArchiveName(archive), Differential(differential), FileType(fileType) {}

  KString SourceName;   // the name under which the file was backed up
  KString ArchiveName;  // base name of the archive; after a load the unpacked copy of a stored type
  int Differential = 0;
  int FileType = 0;
  int VolumeCount = 0;
};

// One item of the backup queue. The queue needs only the fields below and the worker's state;
// the workers themselves are made by the worker factory (see COracleCatalogFile).
class CUSTREL_API COracleBackupFileInfo {
 public:
  // The worker of one item: Run is called on the worker's own thread; the finished flag is set
  // once Run has returned.
  class CUSTREL_API CBackupThread {
   public:
    explicit CBackupThread(COracleBackupFileInfo *item) : Item(item) {}
    CBackupThread(const CBackupThread &) = delete;
    CBackupThread &operator=(const CBackupThread &) = delete;
    virtual DWORD Run() = 0;
    virtual ~CBackupThread() = default;

    COracleBackupFileInfo *Item;
    std::atomic<int> Finished{0};
    HANDLE Thread = nullptr;
  };

  COracleBackupFileInfo() = default;
  // A copy takes the names, flags, set, new patch database, percent, volume type and volume
  // count; it has no worker, no linked catalog entries and no open volume.
  COracleBackupFileInfo(const COracleBackupFileInfo &other);
  // Takes the same fields and keeps this item's own worker, links and volume.
  COracleBackupFileInfo &operator=(const COracleBackupFileInfo &other);
  // Frees the links (not the entries), the worker and the volume (closing an open volume file).
  virtual ~COracleBackupFileInfo();

  // Binds the item to its set; percent 0; the source when one is given.
  void Init(CDirInfo *set, const char16_t *source);

  // ---- volumes ----
  // Starts a new local volume in the send queue's folder at the set's compression level, and
  // reads the opened destination's volume size for it.
  int OpenStorageFile(CDravonelVolume::Type type);
  // Appends a block to the current volume (opening one when none is open); the volume is closed
  // and queued when asked, or once it is larger than the volume size read when it was opened.
  // 0 without an opened destination.
  int WriteStorageFile(const void *data, unsigned int length, int compress, int closeAfter);
  // Closes the current volume and queues it for sending; 1 also when none is open.
  int CloseStorageFile();
  // Closes the current volume and deletes its local file without sending it.
  void CloseAndRemove();
  int GetVolumeCount() const { return VolumeCount; }
  void InitVolumeCount() { VolumeCount = 0; }

  // ---- progress ----
  int GetPercent() const { return Percent.load(); }
  void SetPercent(int percent) { Percent = percent; }
  // Stores the value and, when it changed, sends transfer message 107.
  void UpdatePercent(int percent);
  // Process message code with the item's address as parameter.
  void SendTransferMessage(int code);

  // ---- catalog entries ----
  void AddBackedUpFileInfoPointer(COracleBackedUpFileInfo *entry);
  // Writes the differential flag and the volume count into every linked entry and unlinks them.
  void UpdateBackedFilesStat(int differential);

  // Takes the worker over and starts its thread. Nonzero when the thread runs; on failure the
  // worker is deleted and the item stays unstarted.
  int StartThread(CBackupThread *worker);
  // The item has a worker object.
  int IsThreadStarted() const { return Worker.load() != nullptr ? 1 : 0; }
  // A worker was started and has not finished yet.
  int IsThreadRunning() const;
  // A worker was started and has finished.
  int IsThreadFinished() const;

  KString ArchiveName;
  KString Source;
  KString StoredName;
  int DifferentialRequested = 0;
  int RemoveSource = 0;  // nonzero: the source is a temporary file of the session
  int FileType = 0;
  CDirInfo *Set = nullptr;
  KString NewPatchDatabase;
  // Set once by the queue thread when the worker starts; read by the host's and the queue's
  // threads.
  std::atomic<CBackupThread *> Worker{nullptr};
  ClassLinkList2<COracleBackedUpFileInfo> BackedFiles;  // not owning the entries
  std::atomic<int> Percent{0};
  int VolumeType = 0;
  int VolumeCount = 0;
  KString LocalVolume;
  CDravonelVolume *Volume = nullptr;
  // The destination's volume size, read when the volume was opened (0: no splitting).
  uint64_t VolumeLimit = 0;

 private:
  static DWORD WorkerThreadProc(LPVOID worker);
};

class CUSTREL_API COracleCatalogFile {
 public:
  // Makes the worker object of an item for the set's database type, or null when none can be
  // made (the item is then tried again in the next pass). The engine's worker classes install
  // it; without a factory no item is started.
  using WorkerFactory = COracleBackupFileInfo::CBackupThread *(*)(COracleBackupFileInfo *item,
                                                                  int databaseType);
  static WorkerFactory CreateWorker;

  COracleCatalogFile();
  // Takes the archive counter, tag, description, stop flag and set; nothing else is shared.
  COracleCatalogFile(const COracleCatalogFile &other);
  // Does not copy: empties the list of backed-up files, counter 0, stop flag, set and queue
  // thread cleared.
  COracleCatalogFile &operator=(const COracleCatalogFile &other);
  virtual ~COracleCatalogFile();

  // ---- the session ----
  // Starts a session: counter 0, the set kept, the queue's items and the earlier sessions'
  // entries deleted.
  void MarkStartProcessPoint(CDirInfo *set);
  // Names the next archive of the session; 0 when no session was started.
  int ConstructArchiveFileNames(const char16_t *source, KString &archiveName, KString &storedName);

  // ---- entries ----
  COracleBackedUpFileInfo *AddBackedFile(const char16_t *source, const char16_t *archiveName,
                                         int differential, int fileType);
  COracleBackedUpFileInfo *GetFirstBackedFile() { return m_BackedFiles.GetFirst(); }
  COracleBackedUpFileInfo *GetNextBackedFile() { return m_BackedFiles.GetNext(); }
  DWORD GetBackedFilesCount() const { return m_BackedFiles.GetCount(); }
  // Removes the entries whose file never reached its volumes whole: a worker marks them with the
  // volume count kNotStored. Only while no worker runs. The number removed.
  static constexpr int kNotStored = -1;
  int RemoveNotStoredFiles();
  static bool IsStoredFileType(int type) { return type == 1 || type == 6 || type == 7; }

  // ---- the backup queue ----
  void AddFileToBackupQueue(COracleBackupFileInfo *item);
  int StartBackupQueue();
  int StopBackupQueue();
  int IsStopBackupQueue() const { return m_Stop.load(); }
  void ProcessBackupQueue();
  void StartBackup(COracleBackupFileInfo *item);
  // Waits until every queued item's worker has finished, asking the host (code 1) meanwhile.
  // Once the host has stopped the run, items whose workers still cannot be started after some
  // seconds are given up, so that the wait ends.
  void WaitForAllBackupThreads();
  int UpdateLocalPatchArchive();
  void DeleteNewPatchDBFile();

  // ---- the catalog file ----
  int Save(const char16_t *path, const char16_t *comment);
  int Load(const char16_t *path);
  KString GetTag() const { return m_Tag; }
  KString GetBackupSetDescription() const { return m_Description; }
  SYSTEMTIME GetCreationTime() const;

 protected:
  void StartQueueThreads(int removeClass, unsigned int &running);
  static DWORD BackupQueueThreadProc(LPVOID catalog);

  int m_ArchiveCounter = 0;
  CLockSemaphore m_NameLock;
  KString m_Tag;
  KString m_Description;
  ClassLinkList2<COracleBackedUpFileInfo> m_BackedFiles;
  KStringArray m_ExtractedFiles;
  std::atomic<int> m_Stop{0};
  CDirInfo *m_pSet = nullptr;
  HANDLE m_QueueThread = nullptr;
  ClassLinkList2<COracleBackupFileInfo> m_Queue;
  CLockSemaphore m_QueueLock;
};

// Reads the time stamps of archive and catalog names.
class CUSTREL_API CCatalogFileNameParser {
 public:
  // YYYYMMDDhhmm x 10,000,000 + counter; 0 when the name is not time-stamped.
  static uint64_t GetID(const char16_t *name);
  // Seconds since 1970 of the name's minute read as local time; 0 without an ID.
  static int64_t GetBackupTime(const char16_t *name);
  // For KStringArray::SortCustom over names: by ID.
  static int SortCustomFunc(const void *a, const void *b);
};
