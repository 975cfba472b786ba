// CDirInfo: one backup set. Its stored properties live in its base CBackupSetProperties and are
// kept, one record per set, in the set database (CDirInfoDatabase); the record is written and
// read by CDirInfo::GetStringsFromItem.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "custrel_export.h"
#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "engine/setrecords.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"
#include "storage/storageinfo.h"

// The stored properties of a backup set.
class CUSTREL_API CBackupSetProperties {
 public:
  // When a set runs.
  class CUSTREL_API CSchedulerInfo {
   public:
    // 0 daily, 1 weekly, 2 monthly, 3 not scheduled, 4 repeated every interval.
    int Type = 0;
    int MonthDay = 0;             // day of a monthly schedule, from 0 (0 is the 1st)
    int DayFlags[7] = {};         // Monday first: 1 when the set runs on that weekday
    int FullBackupFlags[7] = {};  // Monday first: 1 when that day's run is a full backup
    int RepeatFullDays = 0;       // a full backup every N days
    int Hour = 0;
    int Minute = 0;
    int MaxBackupSessionTime = 0;
    int RepeatHours = 0;
    int RepeatMinutes = 0;

    // Equal in everything but the maximum session time.
    bool operator==(const CSchedulerInfo &other) const;
    bool operator!=(const CSchedulerInfo &other) const { return !(*this == other); }
  };

  CBackupSetProperties();
  CBackupSetProperties(const CBackupSetProperties &other) = default;
  CBackupSetProperties &operator=(const CBackupSetProperties &other) = default;
  ~CBackupSetProperties() = default;

  CBackupStorageInfo StorageInfo;  // the set's destination
  KString Description;             // the set's name; it identifies the set (without regard to case)
  KString VisualGroup;
  int RemoteSyncEnabled;
  int ContinueCommandFail;
  KStringArray StartCommands;  // run before the backup
  KStringArray AfterCommands;  // run after the backup
  int CompressLevel;           // 0 to 9
  CSchedulerInfo Scheduler;
  // The last successful backup (or the first save) in seconds since 1970 minus 960,000,000;
  // 0 for a set never saved, -1 for a set to be deleted.
  int64_t LastBackupStamp;
  CDatabaseDescriptionInfo Database;
  KString UserName;
  KString Password;
  KString TablespacesToBackup;  // items separated by ';'; empty: all
  int OracleBackupMode;         // 0 online, 1 offline, 2 copy of open data files
  KString FullBackupCopyToFolder;
  int MaxActiveBackupThreads;
  int KeepOldBackupSessionDays;
  int RedoOperation;
  int RedoWaitBeforeBackup;
};

class CDirInfo;
class CRestoreInfo;
class CDynamicMemoryBlock;
class COracleCatalogFile;
class COracleTableSpaceInfo;
class CSetSendQueue;
class CDravonelVolume;
class CDBVolumeApplier;
class IDBVolumeApplyHost;
class IBackupStorageHost;

// One set that this process has locked: the host's controller, the set, the restore request
// (null for a backup) and a word that is 0.
struct CUSTREL_API CBackupSetProcessInfo {
  IProcessMessageController *Controller;
  CDirInfo *BackupSet;
  CRestoreInfo *RestoreRequest;
  int Reserved;
};

class CUSTREL_API CDirInfo : public CBackupSetProperties {
 public:
  // The database type of a set, from its type word.
  enum CDatabaseType : int {
    DB_ORACLE = 1,
    DB_MSSQL = 2,
    DB_MSEXCHANGE = 3,
    DB_MAILBOX = 4,
    DB_MYSQL = 5,
    DB_SHAREPOINT = 6,
    DB_SHAREPOINT_ITEM = 7,
    DB_SHAREPOINT_CRASH = 8,
  };
  // The result of saving a set.
  enum CSaveError : int {
    SAVE_FAILED = 0,
    SAVE_OK = 1,
    SAVE_NAME_EXISTS = 2,  // a new set of that name already exists
  };

  // The result of locking or unlocking a set.
  enum CLockError : int {
    LOCK_FAILED = 0,  // no lock could be made, or no controller was given
    LOCK_DONE = 1,
    LOCK_BUSY = 2,  // the set runs in another run (another process or thread)
  };

  // Whether the set's database can be backed up.
  enum CDatabaseCompatibleError : int {
    DB_COMPATIBLE = 0,
    DB_FILE_SIZE_OUT_OF_RANGE = 1,  // an Oracle data file lies outside the size range
    DB_BLOCK_SIZE_UNSUPPORTED = 2,  // the Oracle block size is not supported
    DB_NOT_ANSWERING = 3,           // no answer, or nothing to back up
  };

  // The stamp offset: stored stamps are seconds since 1970 minus this.
  static constexpr int64_t kStampOffset = 960000000;

  // Type words of the session log.
  static const char16_t *const ERR_TYPE;             // "ERROR"
  static const char16_t *const WAR_TYPE;             // "WARNING"
  static const char16_t *const NOTFOUND_TYPE;        // "FILE NOT FOUND"
  static const char16_t *const SKIP_WAIT_FILE_TYPE;  // "SKIP WAIT"
  static const char16_t *const OFB_TYPE;             // "OFB"
  static const char16_t *const BACKUP_STAT_TYPE;     // "BACKUP_STAT"
  static const char16_t *const REMOVED_TYPE;         // "REMOVED_FILE"
  static const char16_t *const SET_INFO_TYPE;        // "SET_INFO"
  static const char16_t *const EXT_COMMAND_REPORT;   // "EXT_COMMAND_REPORT"
  static const char16_t *const PATCH_TYPE;           // "PATCH_INFO"
  static const char16_t *const DEBUG_TYPE;           // "DEBUG"

  // The sets this process has locked, in locking order (guarded by the sets' table lock).
  static ClassLinkList2<CBackupSetProcessInfo> LockedProcesses;

  // A new set: type word "ORACLE", as many parallel items as the machine has processors, the
  // default schedule (with the host's default start time and weekdays).
  CDirInfo();
  // A new set filled from the lines of a set record (without its header).
  explicit CDirInfo(KStringArray &lines);
  CDirInfo(const CDirInfo &other);
  // Copies the properties and the run state; the target stays the owner of its destination
  // description and keeps its own lock.
  CDirInfo &operator=(const CDirInfo &other);
  virtual ~CDirInfo();
  // operator=, then binds the destination description to this set.
  void Copy(CDirInfo &other);

  // ---- type and names ----
  CDatabaseType GetDBType() const;
  KString GetDisplayDescription() const { return Description; }
  // True when the name (its last path component when it holds a '\') is this set's name,
  // without regard to case.
  bool IsThisBackupSet(const char16_t *name) const;
  bool IsThisBackupSet(const CDirInfo *other) const;
  // 2 to 50 characters, none of line feed, carriage return, tab, \ / : * ? " < > | &.
  bool IsCorrectDescription() const;

  // The folder of all catalog folders (the data file "Catalogs").
  static KString GetRootCatalogFolder();
  // The set's catalog folder with a final '\'; made when missing.
  KString GetCatalogFolder() const;
  KString GetCatalogFN(const char16_t *name) const;
  KString GetDiskLabelsDBFileName() const;
  KString GetBackupStorageStatusFileName() const;
  // The main archive name before its last '.', followed by the suffix.
  KString GetChildFileName(const char16_t *suffix) const;
  // Sets the main archive name: a local set keeps a non-empty name (else the set's name with
  // ".zip" in its catalog folder); a set with a destination takes the local archive name.
  void SetMainCatalogFileName();

  // A new temporary file, remembered until DeleteTempFiles.
  KString GetTempFileNameW(const char16_t *extension = nullptr);
  // Removes the remembered files; forgets those that were removed.
  void DeleteTempFiles();

  // Appends ".zip" unless the name ends with it (without regard to case).
  static void CheckZIPExtension(KString &name);

  // ---- predicates ----
  bool IsLocalArchive() const { return StorageInfo.IsRemoteStorage() == 0; }
  // Storage type 0, 7 or 8.
  bool IsZipCopyStorage() const;
  // All ones: unknown.
  uint64_t GetTotalSizeOfDataToBackup() const { return ~uint64_t{0}; }
  bool IsVersionControlAvailable() const;
  // Whether the schedule runs on that day.
  bool IsNeedPeriodicalBackup(const std::tm &day) const;
  // Seconds since 1970.
  int64_t GetLastBackupTime() const { return LastBackupStamp + kStampOffset; }
  // The modification time of the set's last-full-backup file minus 60 seconds; 0 without it.
  int64_t GetLastFullSuccessBackupTime() const;
  // Creates the last-full-backup file empty and gives it the session's start time.
  void SetLastFullSuccessBackupTime();

  // The storage type of a position in the host's list of destinations, and back.
  static int GetStorageTypeByGUIIndex(int position);
  static int GetGUIIndexByStorageType(int type);

  // ---- checks of the destination settings; each throws a message number (int) ----
  void CheckStoragePropertiesAndThrow();
  void SetGUIStoragePropertiesAndThrow(int position);
  static void TestZipFileName(KString &name);

  // ---- the set record and the set database ----
  // read 0: appends the set's record (header first) to lines; otherwise fills the set from the
  // lines of one record (without header).
  void GetStringsFromItem(KStringArray &lines, int read);
  // The key of the first stored text value that holds a line feed or a carriage return (such a
  // value cannot be kept in a record of key=value lines); empty when there is none. A set with
  // such a value is not saved.
  KString FindValueWithLineBreak() const;
  CSaveError Save();
  // Save(); throws 50 when the name exists, 51 when the set was not saved.
  void SaveOrThrow();
  // Writes the set's record, then the given lines, without passwords, as UTF-16 text. 1 when
  // the file was written.
  int SaveToFile(const char16_t *file, KStringArray &lines);
  // Takes the first set of the file (its main archive name emptied). 0, or 49 without a set.
  int Import(const char16_t *file);
  // Removes the set from the set database and deletes its catalog folder. 1 on success.
  int DeleteFromDiskDatabase();

  // ---- catalog files ----
  // "*" and the catalog extension.
  KString GetCatalogFilesMask() const;
  // Appends the catalog files of the folder, sorted by name.
  void GetListingOfCatalogFiles(const char16_t *folder, KStringArray &files) const;
  static void SortArchiveFilesByName(KStringArray &files);
  // The custom catalog files when there are any, else the listing of the catalog folder.
  void GetCatalogFiles(KStringArray &files) const;
  // Replaces the custom catalog files (an empty list switches back to the folder's listing).
  void SetCustomCatalogFilesList(KStringArray &files) { m_CustomCatalogFiles = files; }
  // Deletes the catalog files and the disk-labels file.
  void DeleteCatalogFiles();
  // At least one catalog file lies in the catalog folder.
  int IsCatalogFilesExist() const;
  // The backup time that a catalog file's name encodes (seconds since 1970); 0 without one.
  static int64_t GetBackupTimeOfCatalogFile(KString name);
  // Fills the list with the restore points as 8-byte values: the current time for a set without
  // a destination, else the distinct backup times of the catalog files in their order. Their
  // number.
  int GetListOfRestorePoints(CDynamicMemoryBlock &list);
  // Brings the catalog files from the destination (what is handed to the destination), locking
  // the set and opening the destination unless this run already holds them. 0 on success, 1345
  // when the set is busy, 1286 when the destination cannot be opened, else the destination's
  // number.
  int DownloadCatalogFiles(int what, IProcessMessageController *controller);

  // ---- the database ----
  // Empties the list and fills it with the database's items; nonzero on success.
  int GetListOfTablespaces(ClassLinkList2<COracleTableSpaceInfo> &items);
  // Whether the database can be backed up; output receives the lines of the last query.
  CDatabaseCompatibleError IsDatabaseCompatible(KStringArray &output);
  // Empties the list and deletes its items.
  static void FreeListOfTablespaces(ClassLinkList2<COracleTableSpaceInfo> &items);
  // Nonzero when the Oracle database runs in archive-log mode (connectors/dbitems.cpp).
  int IsArchiveLogModeEnabled();

  // ---- MySQL, through the MySQL backup library (connectors/mysql.cpp) ----
  // The server's databases; nonzero when at least one name was found.
  int GetMySQLDatabaseList(KStringArray &names);
  // One item archive per selected database (each named by its first field); type and option are
  // not used. The number of database archives begun.
  int RunMySQLBackup(int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option);
  // The library's table callback (details: its CMySQLBackupAPI::CStrings, context: the
  // CExchangeDumpData of the database); 0 after a failure to write into the archive.
  static int MySQLBackupCallback(int success, const char *table, const char *folder, void *details,
                                 void *context);
  // Called by the host: re-creates the table of the database from the folder of its dump files.
  int RestoreMySQLTable(const char16_t *database, const char16_t *table, const char16_t *folder);
  // The restore function of MySQL: the item archives of the chosen databases are restored into
  // the request's local folder for the host, which hands each table to RestoreMySQLTable.
  // 0 on success, 1 on failure.
  int RunMySQLRestore(CRestoreInfo &request);

  // ---- mailboxes, through MAPI (connectors/mailbox/mailboxbackup.cpp) ----
  // The backup of the profile's mailboxes (the instance), one item archive each, with the
  // dumped-message database kept in the main archive file; runType 0 is a full backup, any other
  // a differential one; the option is not used. The number of mailbox archives opened.
  int RunMSExchangeDumpBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items,
                              int option);
  // The chosen mailbox archives restored into the temporary restore folder and handed to the
  // host (process message 211), which imports them. 0 when the restore ran (or the host declined
  // the folder), 1 on failure.
  int RunMSExchangeDumpRestore(CRestoreInfo &request);

  // ---- Exchange storage groups, through the ESE backup client (connectors/exchange/) ----
  // The backup of the set's storage group (its instance "server.storage group"): the streams of
  // the listed databases (runType 0) and the log and patch files, each into volumes of its own;
  // the option is not used. -1 when the storage group's backup failed, else the number of files
  // written.
  int RunMSExchangeBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int option);
  // The restore of the chosen files into a temporary restore folder through the restore queues,
  // then into the storage group through the ESE restore. 0 on success (also when the host
  // declined the folder), 1 on failure.
  int RunMSExchangeRestore(CRestoreInfo &request);

  // ---- SharePoint, through its tools' driver (connectors/sharepoint/) ----
  // The farm's address: "http://<host>/" from the text after the first '@' of the set's name
  // (each blank standing for ':'), the local machine's own web server without '@', empty when
  // nothing follows the '@' or the host holds a quote or a control character.
  KString GetSharePointServerURL();
  // The site backups (type 6) and web backups (type 7) of the listed items, one item archive
  // each; the number of archives started. The last argument is not used.
  int RunSharePointBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int option);
  int RunSharePointItemBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items,
                              int option);
  // The farm backup (type 8) of the parts that the selection names; the number of parts.
  int RunSharePointCrashBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items,
                               int option);
  // The restores bring the stored files back into a temporary restore folder and hand them to
  // the host (process messages 212, 211 and 216), which runs the tools' restores. 0 on success,
  // 1 on failure.
  int RunSharePointRestore(CRestoreInfo &request);
  int RunSharePointItemRestore(CRestoreInfo &request);
  int RunSharePointCrashRestore(CRestoreInfo &request);

  // ---- Oracle backup (connectors/oraclebackup.cpp) ----
  // The backup of the selected tablespaces' data files, the control-file names and script, the
  // archived logs and the parameter and password files; runType 0 is a full backup, option is not
  // used. Always -1: failures are "ERROR" lines of the session log.
  int RunOracleBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int option);

  // ---- Oracle restore (connectors/oraclerestore.cpp) ----
  // 0 on success, 1 when the restore failed or was cancelled.
  int RunOracleRestore(CRestoreInfo &request);
  int IsDataBaseMustBeClosedBeforeRestore(CRestoreInfo &request);
  // 1 on success.
  int PrepareDatabaseAfterRestore(CRestoreInfo &request);
  int RecoverOracleDatabase(CRestoreInfo &request, int untilRestorePoint);

  // ---- SQL Server, through the database type's entry ----
  // Restarts the instance with the start parameters; 1 when it runs again and answers.
  int RestartMSSQLServer(const char16_t *parameters);
  // The backup of "master" (alone, first) and then every listed database, each through a
  // virtual device (connectors/mssql/); option is not used. Always -1: failures are "ERROR"
  // lines of the session log.
  int RunMSSQLBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int option);
  // 0 when the database has no full backup by this set within the last three months.
  int HasRecentMSSQLFullBackup(const char16_t *database);
  // The restore function of SQL Server: 0 when the queues ran, 1 when it stopped before them.
  int RunMSSQLRestore(CRestoreInfo &request);

  // ---- restore queues ----
  // Builds the restore queues of the request's chosen files of one catalog file type; the
  // number of queues added.
  int DBPrepareRestoreFileQueueByCertainFileType(CRestoreInfo &request, int fileType);
  // Statements of the set's database through its command-line tool (see CSQLToolRunner; the
  // tool's output goes to the session log). 1 on success.
  int ExecSQLExpression(const char16_t *statement, KStringArray &output, int rowsOnly = 0);
  int ExecSQLExpression(const char16_t *statement, KStringArray &output, const char16_t *pattern,
                        int rowsOnly);
  int ExecOracleSRVMGRLExpression(const char16_t *statement, KStringArray &output);
  int ExecSQLUtilWithCode(const char16_t *script, const char16_t *commandLine, KStringArray &output,
                          const KStringArray &patterns, int rowsOnly, int scriptIsFile,
                          const char16_t *statementForLog);
  static int IsSharePointAPIAvailable();
  KString GetTemporaryRestoreFolder();

  // ---- the session's items ----
  // Register the names in the set's catalog and queue the source as one item (see the free
  // functions of the same names).
  int BackupAndSendFile(KStringArray &names, const char16_t *source, int differential,
                        int removeSource, int fileType);
  int BackupAndSendFile(const char16_t *name, const char16_t *source, int differential,
                        int removeSource, int fileType);
  int BackupAndSendBackupCatalogFile();
  // Exports a registry key of the set into a temporary ".reg" file of the run (status text 2074);
  // the file's name, or empty when the host cancels, the key cannot be exported, or the export
  // fails (a "WARNING" line with message 385).
  KString BackupRegistryKey(const char16_t *key);
  // Saves the repair information as the setting "AutoSaveRepairInformationFolder" asks: two
  // copies "repair0.rep" and "repair1.rep" in the folder it names, or, for "storage", through
  // the send queue into a remote destination, encrypted with the set's key (without a key, with
  // no passwords and no secret key ring, as the log says).
  void SendRepairInformationFile();
  // 0 when the opened destination compresses by itself, else the set's compression level.
  int GetCompressionLevel() const;

  // ---- copies of database files at restore ----
  // Applies one volume of a full or differential copy to the open target (see CDBVolumeApplier);
  // a failure is logged as an "ERROR" line and a restore message. 1 on success.
  int ApplyDBVolumeToSourceFile(CDatabaseType type, const CFileHandle &target,
                                const char16_t *volume, int differential, int volumeIndex,
                                long long verifyLimit);
  // Reads and checks the header of a differential copy: 0, or a message number.
  int IsCorrectOraclePatchHeader(CDravonelVolume &volume, const CFileHandle &target);
  // After the last volume of a copy: checks the restored file against what the copy records
  // (CDBVolumeApplier::CompleteCopy); a failure is logged like a failed volume. 1 when whole.
  int CompleteDBCopy(const CFileHandle &target);

  // ---- the run of a backup ----
  // One backup session: type 0 full, anything else differential; option goes to the database
  // type's backup. 1 when the session logged no error (also when the host stopped it), 0 when it
  // did, 2 when the set could not be locked (busy, or no controller).
  int RunBackup(int type, IProcessMessageController *controller, int option);
  // ---- the run of a restore ----
  // Restores the request through the restore function of the set's database type: its result
  // (0 success, 1 failure), or 1345 when the set could not be locked.
  int RunRestore(CRestoreInfo &request, IProcessMessageController *controller);
  // The path of a file of that name in the folder; 0 (and an empty path) when the name would
  // leave the folder: "." or "..", a separator, a drive colon or a control character.
  static int GetRestoreTargetPath(const char16_t *folder, const char16_t *name, KString &path);

  // What the set's destinations see of it (IBackupStorageHost); the set's destination
  // description is bound to it. It lives as long as the set.
  IBackupStorageHost *GetStorageHost() const { return m_pStorageHost; }
  // The session catalog and the send queue of the set, made at first use.
  COracleCatalogFile &GetCatalog();
  CSetSendQueue &GetSendQueue();
  // Mails the session's log and keeps a copy of it in the destination when the host asks for
  // one. 1 when nothing failed (also when there was nothing to do).
  int SendBackupProtocol();
  // The set's send queue (see CSetSendQueue).
  int AddToSendQueue(const char16_t *file, const char16_t *uploadName, int removeAfterSending);
  void SendFailedBackupArchives(int all);
  int SendQueuedBackupArchives(int &type);
  void WaitForSendThreadFinish(int unused);
  unsigned GetFailedBackupArchivesCount();

  // ---- version history and the files of the destination ----
  // At the start of a session: the archives of earlier sessions that fall out of a history of
  // that many days; 1 when the destination gave a list.
  int ConstructSessionVersionManagementData(int days);
  // 1 when the noted archives are to be deleted now (the session fully replaced them).
  int PrepareDeleteOutOfVersionHistoryBackupArchives();
  // Deletes the noted archives (and their volumes and encrypted copies) and forgets them.
  void PerformDeleteOutOfVersionHistoryBackupArchives();
  const KStringArray &GetVersionHistoryArchives() const { return m_VersionHistoryArchives; }
  // Short sessions of their own with a log: deletes, or downloads into the folder, the
  // destination's files that the list holds. 1 when the session had no errors.
  int DeleteFilesFromStorage(CFilesToBackupArray &files);
  int DownloadFilesFromStorage(CFilesToBackupArray &files, KString folder);

  // ---- locks and the process list ----
  // Takes the set's lock without waiting and binds the controller to the set; the session state
  // is reset. LOCK_BUSY at once when another run holds the set.
  CLockError LockBackupSet(IProcessMessageController *controller, CRestoreInfo *request);
  // Gives up the lock this set took (harmless when it took none). LOCK_FAILED only when the
  // set's lock cannot be made.
  CLockError UnLockBackupSet();
  // This process has locked this set (its controller is bound).
  int IsThisLocked() const { return m_pController != nullptr ? 1 : 0; }
  // This process or any other run has the set locked.
  int IsGlobalLocked();
  static unsigned GetActiveProcessesNumber();
  // The first entry of the process list with that controller, or null.
  static CBackupSetProcessInfo *GetProcessInfo(IProcessMessageController *controller);
  IProcessMessageController *GetProcessController() const { return m_pController; }

  // ---- messages to the host ----
  // The controller's answer; 1 without a controller. For code 1 an answer of 0 sets the
  // cancelled flag.
  unsigned SendProcessMessage(int code, long parameter);
  // The code with the text's address as parameter.
  unsigned SendTextMessage(int code, const char16_t *text);
  // Status text 703.
  void SendBackupMessage();
  // An upload status text: code 0 when the status-text mode is above 0, else code 27.
  unsigned SendUploadTextMessage(int id);

  // ---- session state ----
  int IsProcessHasErrors() const { return m_bHasErrors.load(); }
  int IsProcessHasWarnings() const { return m_bHasWarnings.load(); }
  int IsProcessWasCanceled() const { return m_bCanceled.load(); }
  // The log's length when the session opened it; all ones when unknown.
  uint64_t GetLogStartPosition() const { return m_LogStartPosition; }
  int64_t GetLogStartSessionTime() const { return m_SessionStartTime; }
  std::tm GetLogStartSessionTm() const;

  // ---- the session log ----
  void OpenLog(const char16_t *title);
  void OpenLog(int id);
  void CloseLog();
  // Writes one line "type\tstamp text\r\n" at the end of the open log, under the log lock. An
  // "ERROR" or "WARNING" line (by its text) sets the session's error or warning state also when
  // no log is open. 1 when the line was written under the lock; 2 when it was written after the
  // wait for the log lock timed out (reported once per session by a "WARNING" line); 0 when no
  // log is open or the write failed.
  int WriteToLog(const char16_t *type, const char16_t *text);
  int WriteToLog(const char16_t *type, int id);
  // Every non-empty piece (split at line feeds) of every line as prefix + piece, then a line
  // holding a single blank.
  void WriteStringsToLog(const char16_t *type, const char16_t *prefix, const KStringArray &lines);
  // The message's text, then the output lines behind "> ".
  void WriteMessageWithOutput(const char16_t *type, int id, const KStringArray &output);
  // The text indented by 2 x (code - 201) blanks, to the host (SendTextMessage) and to the log as
  // a "RESTORE_MESSAGE" line.
  void WriteRestoreLog(int code, const char16_t *text);
  void WriteRestoreLog(int code, int id);
  // A "DEBUG" line, when the setting "EnableDebugLogging" is "yes".
  template <typename... Args>
  void WriteToDebug(const char16_t *format, const Args &...args) {
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    WriteToDebugV(format, list, sizeof...(Args));
  }
  void WriteToDebugV(const char16_t *format, const KFormatArg *args, size_t count);
  KString GetLogFileName() const { return GetChildFileName(u".log"); }
  // The number of the result message: "357" when the host stops, else "2907" with errors,
  // "2908" with warnings, "2906" otherwise.
  const char16_t *GetProcessResultTitle();

 protected:
  // The restore queue decodes the archives of a request.
  friend class CRestoreInfo;

  // Decodes an encrypted archive into a new temporary file named in decoded: 1 on success. A
  // failure is offered to the host for another try (code 14); when the host declines, it is
  // logged and the result is 0. Nothing of a failed decoding is left behind.
  int DecryptFileW(const char16_t *file, KString &decoded, const CSecurityInfo &security);

  // Runs the commands in order (status text statusId when not 0); 0 when one failed and the set
  // does not continue after failed commands, else 1.
  int ExecCommands(KStringArray &commands, int statusId, const char16_t *currentFile);
  // Loads the configuration file; background sending for a remote destination, else the wait
  // for a send thread of an earlier run.
  void InitPreBackupValues();
  void InitTemporaryVariables();
  // Stamps the set as successfully backed up (when the session logged no error) and saves it.
  void MarkSuccessfulBackup();

  CLockError SetBusy(int busy, IProcessMessageController *controller, CRestoreInfo *request);
  void WriteSessionStat(int unused);
  // Moves a log above "MaxLogSize" KB to its name with ".old"; always 1.
  int CheckLOGSize();
  // Clears the session state and closes a log left open.
  void ResetSessionState();
  // Copies the session state that a copy may carry (not the open log, its lock, or the set
  // lock).
  void CopyRunState(const CDirInfo &other);

  // Run state.
  IProcessMessageController *m_pController = nullptr;
  int m_bOwnsSetLock = 0;  // this object took the set lock
  std::atomic<int> m_bHasErrors{0};
  std::atomic<int> m_bHasWarnings{0};
  std::atomic<int> m_bCanceled{0};
  KString m_SessionTitle;
  int64_t m_SessionStartTime = 0;
  uint64_t m_LogStartPosition = ~uint64_t{0};
  CFileHandle m_LogFile;
  std::atomic<int> m_LogLockTimedOut{0};  // the log lock timed out in this session
  CLockSemaphore *m_pLogLock = nullptr;
  KStringArray m_VersionHistoryArchives;  // short names out of the version history

 private:
  // The steps of a run between the set lock and its end; storageOpened tells the end whether
  // the destination was opened.
  void RunBackupSteps(int &type, int option, int &storageOpened);
  // Opens and prepares the destination and sends what earlier sessions left queued: 1 to go on.
  int OpenStorageForBackup(int &type, int &storageOpened);
  // After the database type's backup: workers, patch archive, version history, the set
  // database's upload, statistics, post-backup commands.
  void CloseBackupSession(int backupResult);
  // The end of every run that locked the set: the result of RunBackup.
  int EndBackupSession(int type, int storageOpened);
  // Copies the session's part of the log into the file, under the log lock. 1 on success.
  int CopySessionLog(const char16_t *target);
  // Deletes the catalog, the send queue (their threads are waited for) and the volume applier.
  void ReleaseRunParts();
  CDBVolumeApplier &GetApplier();
  // Logs the report of a command: an "EXT_COMMAND_REPORT" line when it was done, else a
  // "WARNING" line with the error, then its output, its error output and the lines of the file,
  // behind "> ".
  void WriteCommandReport(const KString &command, const KStringArray &output,
                          const KStringArray &errors, const KString &file, int done, DWORD error);
  void WriteStorageErrors(int id, const KStringArray &errors);
  KString GetLocalArchiveName() const;
  KString GetLastFullSuccessBackupFileName() const;
  void SetNewSetDefaults();

  // Run state.
  KStringArray m_TempFiles;
  CLockSemaphore m_TempFilesLock;
  KStringArray m_CustomCatalogFiles;
  // Made at first use, owned; a copy of the set has its own.
  COracleCatalogFile *m_pCatalog = nullptr;
  CSetSendQueue *m_pSendQueue = nullptr;
  IDBVolumeApplyHost *m_pApplyHost = nullptr;
  CDBVolumeApplier *m_pApplier = nullptr;
  CLockSemaphore m_PartsLock;
  // Made with the set, owned; each copy of a set has its own.
  IBackupStorageHost *m_pStorageHost = nullptr;
};
