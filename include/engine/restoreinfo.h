// CRestoreInfo: a restore request. The host loads the set's session catalogs into it, picks a
// restore point, lets it list the files that point needs with their versions, chooses among
// them and hands the request to CDirInfo::RunRestore. The database type's restore function then
// turns the chosen files into restore queues, one per file, and runs them: every volume of every
// version is found in a local folder, in the destination's download folder, downloaded, or met
// on a tape, decoded when encrypted and applied to its target on a background restore thread
// while the next volume is fetched. PRE and POST operations bracket each file and each version.
// Over a random-access destination the volumes of independent files are applied on several
// restore threads at once (the setting "RestoreThreads"); one file's volumes always go one after
// the other.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "custrel_export.h"
#include "engine/dravonelvolume.h"
#include "engine/patchdb.h"
#include "engine/setrecords.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CDirInfo;
class CBackupStorage;
class COracleCatalogFile;
class COracleBackedUpFileInfo;

// A file that was locked during a restore; the engine only copies it.
class CUSTREL_API CRestoreLockedFileInfo {
 public:
  KString Name;
  DWORD Values[3] = {0, 0, 0};
  KString Text;
};

// An archive name kept for the host: the caller's pointer, unchanged, and a copy of the name.
class CUSTREL_API CBackupArchiveInfo {
 public:
  explicit CBackupArchiveInfo(const char16_t *name = nullptr)
      : m_Pointer(name), m_Name(name != nullptr ? name : u"") {}
  const char16_t *GetPointer() const { return m_Pointer; }
  const KString &GetFilename() const { return m_Name; }

 private:
  const char16_t *m_Pointer;
  KString m_Name;
};

class CUSTREL_API CRestoreInfo {
 public:
  // An archive-log destination of an Oracle database: as read from the parameter file, and in
  // the form the restore uses.
  class CUSTREL_API CLogDestinationInfo {
   public:
    KString Original;
    KString Current;
  };

  // Four values the engine copies as a whole.
  class CUSTREL_API CFileLinkInfo {
   public:
    DWORD Values[4] = {0, 0, 0, 0};
  };

  // One backup of a file: the archive's base name, the session's tag, whether it is a
  // differential copy (as its catalog records it) and its number of volumes.
  class CUSTREL_API CVersionInfo {
   public:
    KString ArchiveName;
    KString Tag;
    int Differential = 0;
    int VolumeCount = 0;
  };

  // One file chosen for restore, with its versions, the newest first.
  class CUSTREL_API CFileInfo {
   public:
    CFileInfo() = default;
    // A copy takes the names, the file type and the selected flag; its versions are its own
    // (a constructed copy starts with none, an assigned one keeps those it had).
    CFileInfo(const CFileInfo &other);
    CFileInfo &operator=(const CFileInfo &other);
    virtual ~CFileInfo() = default;

    // Appends a version and returns it.
    CVersionInfo *AddNewVersion(const char16_t *archiveName, const char16_t *tag, int differential,
                                int volumeCount);
    // The new name when it is not empty, else the source name.
    KString GetRealFilename() const;
    // The new name is not empty and differs from the source name (without regard to case).
    int IsNeedMoveFile() const;
    // The source name is "master" (without regard to case).
    int IsMasterDatabase() const;

    KString SourceName;
    KString NewName;
    KString ItemName;
    int FileType = 0;
    int Selected = 0;
    ClassLinkList2<CVersionInfo> Versions;
  };

  // One file being restored: its volumes in the order they are applied, those applied so far,
  // and the state of the version being applied.
  class CUSTREL_API CRestoreFileQueue {
   public:
    CRestoreFileQueue() = default;
    CRestoreFileQueue(const CRestoreFileQueue &) = delete;
    CRestoreFileQueue &operator=(const CRestoreFileQueue &) = delete;
    // Closes the target when it is still open, and lets a SQL Server reader that still waits
    // for a volume end.
    virtual ~CRestoreFileQueue();

    // The number of volumes restored so far (read under the queue's lock).
    int GetRestoredCount() const;
    // The volume is among the restored ones (without regard to case).
    int IsRestored(const char16_t *volume) const;
    // Appends a restored volume (under the queue's lock).
    void AddRestored(const char16_t *volume);
    // A copy of the restored volumes, taken under the queue's lock.
    KStringArray GetRestored() const;
    // The version a volume of this queue belongs to, by its index in Volumes (null outside).
    CVersionInfo *GetVersionOfVolume(int index) const;
    // Appends the volumes "%s.%d" of a version (the version stays the file's own).
    void AddVersionVolumes(CVersionInfo *version);
    // Every volume was applied, the last one with success.
    int IsComplete() const;
    // The applier of this file's copies, made at first use with the set as its host: it keeps
    // what a differential copy's header recorded while the copy's volumes come, whatever other
    // files are applied meanwhile.
    CDBVolumeApplier &GetApplier(CDirInfo &set);

    KStringArray Volumes;          // "%s.%d": archive name and volume number, oldest version first
    KStringArray RestoredVolumes;  // guarded by RestoredLock: host thread and restore thread
    mutable std::mutex RestoredLock;
    int InOrder = 1;   // the volumes must be applied in list order
    int Result = 1;    // 1 when the last volume handed over was applied
    int Prepared = 0;  // the file's PRE operation has run
    CFileInfo *File = nullptr;
    CFileHandle Target;          // open while a version is applied
    int Differential = 0;        // the current version is differential
    long long VerifyLimit = -1;  // the target's length when the version was opened
    KString Status;              // an Oracle data file's status before it was taken offline
    KString Copy;                // the copy of the current file, empty when none
    CDirInfo *Set = nullptr;
    HANDLE RestoreThread = nullptr;   // the SQL Server reader of the current version
    CDravonelVolume Volume;           // the volume that reader reads
    std::atomic<int> EndOfVolume{0};  // set by the reader at a volume's end
    std::atomic<int> VolumeIndex{0};  // the number of the volume being applied
    // What the SQL Server reader reports of the volume it read last: 1 applied, 0 failed. The
    // reader sets it before it sets EndOfVolume; once EndOfVolume is cleared while Volume is
    // closed, there is no further volume and the reader ends.
    std::atomic<int> ReaderResult{0};
    // The version behind each entry of Volumes (not owned: the file's own versions).
    std::vector<CVersionInfo *> VolumeVersions;
    // The entry of Volumes being applied (-1 when none): its version decides how it is applied.
    int CurrentEntry = -1;
    // A volume of this file that was in turn was not applied in the current pass over the
    // destination (set by the restore thread): the file gets no further pass.
    std::atomic<int> VolumeFailed{0};
    // A volume of this file was met on a tape before its turn in the current pass.
    int MetOutOfOrder = 0;

   private:
    std::unique_ptr<IDBVolumeApplyHost> m_ApplyHost;
    std::unique_ptr<CDBVolumeApplier> m_Applier;
  };

  // What handing over a volume came to.
  enum CRestoreArchiveCode {
    RAC_NOT_FOUND = 1,     // no volume of a queue, or nothing found for it
    RAC_TAPE_FAILED = 2,   // a volume met on a tape failed to download
    RAC_HANDED_OVER = 3,   // given to the restore thread
    RAC_OUT_OF_ORDER = 4,  // met on a tape before its turn; met again on the next pass
  };
  // What running the queues came to.
  enum CRestoreFileQueueResult {
    RFQ_DONE = 1,        // every volume was applied
    RFQ_CANCELLED = 2,   // cancelled, or the host gave up on missing archives
    RFQ_INCOMPLETE = 3,  // the host chose to go on without missing archives
  };

  // Length of the new instance name's buffer, terminator included.
  static constexpr int kInstanceNameLength = 200;

  // Use destination 1, every other option 0, the restore point the local time of now.
  CRestoreInfo();
  // Copies and assignments take the set, the settings and the options; the lists stay each
  // request's own (a copy starts with empty ones).
  CRestoreInfo(const CRestoreInfo &other);
  CRestoreInfo &operator=(const CRestoreInfo &other);
  // Empties the queues and log destinations, deletes the catalogs and the file records.
  virtual ~CRestoreInfo();

  // ---- the run ----
  // Binds the request to the set whose run uses it.
  void SetCommonInternalVariables(CDirInfo *set);
  // Forgets the session's data: the restore queues (waiting for the restore thread first) and
  // the log destinations.
  void DeleteAllInternalInfo();
  // The set's host answer; 1 when the request has no set.
  unsigned SendProcessMessage(unsigned code, long parameter);
  // A remembered yes/no: 1 gives 1; -1 asks the host (process message 5 with the parameter)
  // and remembers its answer; anything else gives 0 and becomes 0.
  int IsCanRestore(int &answer, int parameter);

  CDirInfo *GetBackupSet() const { return m_pBackupSet; }
  CBackupStorage *GetStorage() const { return m_pStorage; }
  void SetStorage(CBackupStorage *storage) { m_pStorage = storage; }
  ClassLinkList2<CLogDestinationInfo> &GetLogDestinations() { return m_LogDestinations; }
  ClassLinkList2<COracleCatalogFile> &GetCatalogs() { return m_Catalogs; }
  ClassLinkList2<CFileInfo> &GetFiles() { return m_Files; }
  ClassLinkList2<CRestoreFileQueue> &GetQueues() { return m_Queues; }

  // ---- archive names kept for the host ----
  CBackupArchiveInfo *AddBackupArchive(const char16_t *name);
  void FreeBackupArchiveArray();
  ClassLinkList2<CBackupArchiveInfo> &GetBackupArchives() { return m_Archives; }

  // ---- the files of a restore point ----
  // Loads the set's catalogs, the newest first (those that fail to load are left out).
  void LoadCatalogFileInfoArray(CDirInfo *set);
  // Rebuilds the list of files that the restore point needs, each with its versions;
  // characterSet receives the Oracle database's character set from a control-file script.
  void ConstructListOfFilesToRestore(COracleCatalogFile *restorePoint, KString &characterSet,
                                     int latestOnly);
  CFileInfo *AddNewFileInfo();
  CFileInfo *AddDBFileToRestore(COracleCatalogFile *catalog, COracleBackedUpFileInfo *entry);
  void AddFoundFileByType(COracleCatalogFile *catalog, int fileType);
  int IsFileTypeExists(int fileType);
  // A parameter file whose name begins with "spfile".
  int IsBinaryParameterFile();
  // Not for an Oracle set in restore mode 2 with a server parameter file.
  int IsCanDuplicate();
  // Every file's new name: its source name after the first '|' with the set's instance
  // replaced by the new instance name.
  void SetDuplicateFileNames();
  void DeleteFilesInfo();

  // ---- the queues ----
  // Readies a queue (result 1, not prepared, target closed, not differential, verify limit -1,
  // the request's set, no thread) and appends it; the request owns it from then on.
  void AddFileQueue(CRestoreFileQueue *queue);
  // Runs every queue to its end (see CRestoreFileQueueResult).
  CRestoreFileQueueResult ProcessQueue();
  // Opens the set's destination when it needs one and the request allows it; 0 on failure.
  int OpenStorageConnections();
  // One pass over the open destination (or the local folders only).
  void ProcessCurrentBackupStorage();
  // Downloads every file of the destination whose name is the volume's name, or begins with
  // it and a '.', into the run's download folder; the number of files in the list.
  unsigned DownloadBackupArchive(const char16_t *name, KStringArray &files);
  // Adds folder + name, or else folder + name + ".pgp", when it exists.
  void GetLocalBackupArchivesList(const char16_t *folder, const char16_t *name,
                                  KStringArray &files);
  // Drops duplicates and catalog files; true when exactly one file remains.
  int IsAllBackupArchivePartsExist(const char16_t *name, KStringArray &files,
                                   KStringArray &missing);
  // 0 for a list of one file, -1 otherwise; both outputs (when given) become 0.
  int GetIndexOfPrimaryBackupArchive(KStringArray &files, int *first, int *second);
  CRestoreArchiveCode DownLoadAndRestoreArchiveFromDisk(CRestoreFileQueue *queue, int index);
  CRestoreArchiveCode FindQueueItemAndRestoreArchiveFromTape(const char16_t *name);
  // Hands the volume to a restore thread once fewer volumes than the pass allows are still
  // being applied (one over a tape and for files whose operations run database statements);
  // it is applied after every volume of the same target handed over before it. The thread owns
  // the temporary files from then on.
  void RestoreBackupArchiveInLoop(KStringArray &files, CRestoreFileQueue *queue, int index,
                                  KStringArray &temporary);
  // Waits until every volume handed over was applied and the restore threads ended, polling the
  // host every 500 ms.
  void WaitForRestoreThread();

  // ---- one volume and the operations around it ----
  // Applies one volume file (its number is read from its name); 1 on success.
  int RestoreBackupArchive(const char16_t *file, CRestoreFileQueue *queue, int unused);
  int PerformPREOperationForQueueItem(CRestoreFileQueue *queue);
  int PerformPREVersionOperations(const char16_t *firstVolume, CRestoreFileQueue *queue);
  int PerformPOSTVersionOperations(CRestoreFileQueue *queue);
  int PerformPOSTOperationForQueueItem(CRestoreFileQueue *queue);

  // ---- Oracle ----
  // Reads the archive-log destinations from the chosen parameter files; the first, without
  // "LOCATION=".
  KString GetOracleLogDestinations();
  // Recovers the database (or one data file) through the tool runner.
  int RecoveryOracleDatabase(int untilRestorePoint, const char16_t *dataFile);
  // Edits restored text files of a type: paths of files of another type, a text, the
  // log destinations.
  int UpdateFilePaths(int fileType, int inFileType);
  int UpdateFileBodies(int fileType, const char16_t *oldText, const char16_t *newText);
  int UpdateLogDestinations(int fileType);

  // The settings that decode encrypted archives (the host may change them when asked to try a
  // decoding again).
  CSecurityInfo Security;
  // Where archives are looked for first, and the folders searched after it. Their files are the
  // user's: they are read, never written or deleted (downloads go to a folder of the run's own).
  KString LocalFolder;
  KStringArray LocalFolders;
  int UseStorage;    // 0: the destination is never opened
  int RestoreMode;   // the kind of an Oracle restore (0, 1 or 2)
  int SkipRecovery;  // nonzero: no recovery after an online data file
  SYSTEMTIME RestorePoint;
  int CompressCopies;  // copies of current files are stored compressed
  KString CopyFolder;  // not empty: current files are copied there before they are replaced
  char16_t NewInstanceName[kInstanceNameLength];
  int DatabaseOpen;
  int LastAnnouncedFileType;  // -1 at the start of each pass over a destination

 private:
  void CopySettings(const CRestoreInfo &other);
  // One volume handed over: applied by the thread of its target, after the volumes of that
  // target handed over before it.
  class CHandOver {
   public:
    CRestoreInfo *Request = nullptr;
    CRestoreFileQueue *Queue = nullptr;
    int Index = -1;
    KStringArray Files;
    KStringArray Temporary;
    KString Target;
    bool Started = false;  // a thread took it
    bool Applied = false;  // done with, applied or not
  };
  // A restore thread: applies its hand-over, then the next one of the same target, until none
  // is waiting.
  static DWORD RestoreThreadProc(LPVOID handOver);
  // Applies one hand-over on the calling thread.
  void ApplyHandOver(CHandOver &handOver);
  // Waits, polling the host every 500 ms, until fewer than limit volumes handed over are still
  // waiting or being applied, and gives up the handles of the threads that ended.
  void WaitForHandOvers(int limit);
  // The volume of the queue is handed over and not yet applied.
  int IsBeingApplied(const CRestoreFileQueue *queue, int index);
  // How many volumes of independent files the restore threads apply at once over a
  // random-access destination: 1 when a file's operations run statements against the database
  // (they depend on the other files), else the setting "RestoreThreads" (by default the
  // processors, at most 8).
  int GetParallelVolumes();
  // Asks the host one question of a restore thread at a time (process message code with the
  // parameter).
  unsigned AskFromRestoreThread(unsigned code, long parameter);
  // The host's answer to "go on?" is no.
  int IsCancelled();
  // The folder that downloads go to, with a final separator: a private folder of the run (removed
  // at the run's end), never a folder of the host's.
  KString GetDownloadFolder();
  void RemoveRunFolder();
  // Closes the set's destination and forgets it.
  void CloseStorage();
  // Every volume of every queue that is not among its restored ones.
  KStringArray GetMissingVolumes();
  // The POST operation of every queue, once the restore thread is done.
  void PostEveryQueue();
  // The stop test of a tape's listing: nothing is missing any more, or the host cancelled.
  static int TapeListingStop(void *context);
  // One version of a SQL Server file: the reader thread of the database type.
  int StartSQLReader(CRestoreFileQueue *queue);
  // The volume, opened for the reader, applied once the reader reports its end.
  int ApplySQLVolume(const char16_t *file, CRestoreFileQueue *queue, int number);

  CDirInfo *m_pBackupSet;
  CBackupStorage *m_pStorage;  // not owned
  ClassLinkList2<CBackupArchiveInfo> m_Archives;
  ClassLinkList2<COracleCatalogFile> m_Catalogs;
  ClassLinkList2<CFileInfo> m_Files;
  ClassLinkList2<CLogDestinationInfo> m_LogDestinations;
  ClassLinkList2<CRestoreFileQueue> m_Queues;

  // The restore threads' context: the volumes handed over and not yet applied, in the order they
  // were handed over, and the threads that apply them (their handles, until they ended and were
  // given up); under m_HandOverLock.
  std::mutex m_HandOverLock;
  std::vector<std::unique_ptr<CHandOver>> m_HandOvers;
  std::vector<HANDLE> m_RestoreThreads;
  int m_ParallelVolumes;      // what the current pass allows at once (host thread only)
  std::mutex m_QuestionLock;  // one question of the restore threads at a time
  std::mutex m_AnnounceLock;  // the last announced file type
  KString m_RunFolder;        // the run's own download folder
};
