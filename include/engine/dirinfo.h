// CDirInfo: one backup set. Its stored properties live in its base CBackupSetProperties and are
// kept, one record per set, in the set database (CDirInfoDatabase); the record is written and
// read by CDirInfo::GetStringsFromItem.
#pragma once

#include <cstdint>
#include <ctime>

#include "custrel_export.h"
#include "engine/setrecords.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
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
    int MonthDay = 0;            // day of a monthly schedule, from 0 (0 is the 1st)
    int DayFlags[7] = {};        // Monday first: 1 when the set runs on that weekday
    int FullBackupFlags[7] = {}; // Monday first: 1 when that day's run is a full backup
    int RepeatFullDays = 0;      // a full backup every N days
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

  // The stamp offset: stored stamps are seconds since 1970 minus this.
  static constexpr int64_t kStampOffset = 960000000;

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
  // ".zip"); a set with a destination takes the local archive name.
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

 private:
  KString GetLocalArchiveName() const;
  KString GetLastFullSuccessBackupFileName() const;
  void SetNewSetDefaults();

  // Run state.
  KStringArray m_TempFiles;
  CLockSemaphore m_TempFilesLock;
};
