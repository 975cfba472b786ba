// The items of a database set and the worker threads that back up the queued items.
//
// COracleTableSpaceInfo is one selectable item of a database set (a tablespace, database,
// storage group, mailbox, site or farm component). The worker classes below back up one
// COracleBackupFileInfo of the session catalog's backup queue each, on their own thread.
#pragma once

#include "custrel_export.h"
#include "engine/catalog.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CDirInfo;
class CSetSendQueue;

class CUSTREL_API COracleTableSpaceInfo {
 public:
  COracleTableSpaceInfo(const char16_t *name, const char16_t *status)
      : m_Name(name), m_Status(status) {}
  COracleTableSpaceInfo(const COracleTableSpaceInfo &other) = default;
  COracleTableSpaceInfo &operator=(const COracleTableSpaceInfo &other) = default;
  ~COracleTableSpaceInfo() = default;

  void AddFileName(const char16_t *file) { m_DataFiles.Add(file); }
  KString GetName() const { return m_Name; }
  // The status word ("ONLINE", "OFFLINE", "READ ONLY" ...).
  KString GetType() const { return m_Status; }
  const KStringArray &GetDataFiles() const { return m_DataFiles; }
  KStringArray &GetDataFiles() { return m_DataFiles; }

 private:
  KString m_Name;
  KString m_Status;
  KStringArray m_DataFiles;
};

// The item lists own their items.
using COracleTableSpaceList = ClassLinkList2<COracleTableSpaceInfo>;

// Full or differential copy of a data file or archived redo log into volumes.
class CUSTREL_API COracleBackupThread : public COracleBackupFileInfo::CBackupThread {
 public:
  using CBackupThread::CBackupThread;
  DWORD Run() override;

  // The copy of an open data file through the kernel driver (item, stored name, whether the copy
  // came out differential): 0 on success, else a message number. Null while no driver copy is
  // available; an item that needs it then fails with an "ERROR" line.
  using DriverCopy = int (*)(COracleBackupFileInfo *item, const char16_t *storedName,
                             int *differential);
  static DriverCopy CopyDataFileThroughDriver;

  // Called after an archived redo log (file type 5) was written whole, so that the set's list of
  // logs already backed up gets it. Null: nothing is recorded.
  using ArchivedLogHook = void (*)(COracleBackupFileInfo &item);
  static ArchivedLogHook ArchivedLogWritten;
};

// Hands the source file to the send queue unchanged.
class CUSTREL_API CSendAsIsBackupThread : public COracleBackupFileInfo::CBackupThread {
 public:
  using CBackupThread::CBackupThread;
  DWORD Run() override;
};

// SQL Server: a file-type-1 item goes to the send queue as it is; a database's stream comes
// through a virtual device into the item's volumes (defined in connectors/mssql/).
class CUSTREL_API CMSSQLBackupThread : public COracleBackupFileInfo::CBackupThread {
 public:
  using CBackupThread::CBackupThread;
  DWORD Run() override;
};

// SharePoint farm: copies a farm backup file into volumes.
class CUSTREL_API CSharePointCrashBackupThread : public COracleBackupFileInfo::CBackupThread {
 public:
  using CBackupThread::CBackupThread;
  DWORD Run() override;
};

// The worker of an item for a database type: the one that the type's entry of the database-type
// table makes (the Oracle, SQL Server and SharePoint farm workers above); without one the file
// is sent as it is. The backup queue's default worker factory.
CUSTREL_API COracleBackupFileInfo::CBackupThread *CreateBackupItemWorker(
    COracleBackupFileInfo *item, int databaseType);

// The send queue of a set that its items hand their volumes and files to (null forgets it).
// The run of a backup binds it for the session.
CUSTREL_API void BindSetSendQueue(CDirInfo *set, CSetSendQueue *queue);
// The queue bound for the set, or null.
CUSTREL_API CSetSendQueue *GetBoundSetSendQueue(CDirInfo *set);
// Queues a file of the set for upload: 1 when queued. Without a bound queue 0 (the file is then
// deleted when removeAfterSending is set, as the send queue does with a file it refuses).
CUSTREL_API int AddToSetSendQueue(CDirInfo *set, const char16_t *file, const char16_t *uploadName,
                                  int removeAfterSending);

// Registers the names in the set's catalog and queues the source as one item; a null source
// only records the names (volume count 0); file type 1 records no entry. 1 on success, 0 when
// no archive name could be made.
CUSTREL_API int BackupAndSendFile(COracleCatalogFile &catalog, CDirInfo *set, KStringArray &names,
                                  const char16_t *source, int differential, int removeSource,
                                  int fileType);
CUSTREL_API int BackupAndSendFile(COracleCatalogFile &catalog, CDirInfo *set, const char16_t *name,
                                  const char16_t *source, int differential, int removeSource,
                                  int fileType);
// Waits for the workers, saves the catalog to a temporary file and queues it as "backup.ocf".
// 1 on success, 0 (and "ERROR" line 27073) when the catalog cannot be saved.
CUSTREL_API int BackupAndSendBackupCatalogFile(COracleCatalogFile &catalog, CDirInfo *set);
