// One SQL Server virtual-device session: the device set that SQL Server connects to, the
// BACKUP or RESTORE statement that runs on a thread of its own through the tool runner, and the
// device loop on the item's worker thread (the backup writes the stream into the item's volumes,
// the restore feeds it from the restore queue's volumes).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/catalog.h"
#include "engine/restoreinfo.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/vdi.h"
#include "foundation/wintypes.h"

class CDirInfo;

// Statement kinds.
enum CMSSQLStatementKind : int {
  MSSQL_FULL_BACKUP = 0,
  MSSQL_DIFFERENTIAL_BACKUP = 1,
  MSSQL_RESTORE_RECOVERY = 2,
  MSSQL_RESTORE_NORECOVERY = 3,
};

class CMSSQLStatement {
 public:
  CMSSQLStatement(const char16_t *database, int kind, CDirInfo *set);
  CMSSQLStatement(const CMSSQLStatement &) = delete;
  CMSSQLStatement &operator=(const CMSSQLStatement &) = delete;
  ~CMSSQLStatement();

  // Device-set name, kind and expected size; the output cleared.
  void Prepare(const char16_t *deviceSetName, int kind, uint64_t expectedSize);
  // Starts Run on the statement thread (attached); 0 when no thread starts.
  int Start();
  int IsRunning();
  void Wait();
  // Execute; a refused differential backup runs once more as a full one.
  void Run();
  // The statement of the current kind through the tool runner: 0 when it failed.
  int Execute();
  // "RESTORE DATABASE master FROM DISK = '<file>' WITH REPLACE", judged as Execute.
  int RestoreMasterFromDisk(const char16_t *file);
  KString GetErrorText();

  KString m_DatabaseName;
  KString m_DeviceSetName;
  std::atomic<int> m_Kind;
  CDirInfo *m_pSet;
  uint64_t m_ExpectedSize = 0;
  uint64_t m_Transferred = 0;
  std::atomic<int> m_Result{1};
  KStringArray m_Output;
  HANDLE m_Thread = nullptr;

 private:
  int RunText(const KString &text);
  static DWORD ThreadProc(LPVOID statement);
};

class CMSSQLVirtualDevice {
 public:
  // instance: empty for the default instance.
  explicit CMSSQLVirtualDevice(const char16_t *instance);
  CMSSQLVirtualDevice(const CMSSQLVirtualDevice &) = delete;
  CMSSQLVirtualDevice &operator=(const CMSSQLVirtualDevice &) = delete;
  ~CMSSQLVirtualDevice() { Close(); }

  // Creates the set, starts the statement on it and waits for SQL Server to connect; 1 when the
  // device is open. lastResult receives the HRESULT of the step that decided. Throws 27245 when
  // the set cannot be created and 27246 when the statement thread does not start.
  int Open(CMSSQLStatement &statement, HRESULT &lastResult, int kind, uint64_t expectedSize);
  void Close();
  HRESULT Create();

  custrel::platform::IClientVirtualDeviceSet *m_pSet = nullptr;
  custrel::platform::IClientVirtualDeviceSet2 *m_pSet2 = nullptr;
  custrel::platform::IClientVirtualDevice *m_pDevice = nullptr;
  custrel::platform::VDConfig m_Config{};
  KString m_DeviceSetName;
  char16_t m_DeviceSetNameBuffer[4096] = {};
  KString m_InstanceName;
  char16_t m_InstanceNameBuffer[4096] = {};
};

// The backup side of the device: the stream into the item's volumes. Throws a message number.
void WriteMSSQLBackupStream(CMSSQLVirtualDevice &device, CMSSQLStatement &statement,
                            COracleBackupFileInfo &item, uint64_t expectedSize);
// The restore side: serves one version's stream from the queue (or copies it into a file).
int FeedMSSQLRestoreStream(CMSSQLVirtualDevice *device, CMSSQLStatement &statement,
                           COracleBackupFileInfo &item, CRestoreInfo::CRestoreFileQueue &queue,
                           int &retry, CFileHandle &file);
// The size of the database by sp_spaceused; 0 when it cannot be found.
uint64_t GetMSSQLDatabaseSize(CDirInfo &set, const char16_t *database);
// The database is "master" (without regard to case).
bool IsMSSQLMaster(const KString &database);
// The instance name of the session: empty for "DEFAULT SERVER" (exactly so), else the set's.
KString MSSQLSessionInstance(CDirInfo &set);
// The "ERROR" line of a failed session.
void LogMSSQLSessionError(CDirInfo &set, int message, HRESULT lastResult, const KString &database,
                          const KString &deviceSet);
// One session for one database; queue is null for a backup.
void RunMSSQLVirtualDeviceSession(COracleBackupFileInfo *item, int kind,
                                  CRestoreInfo::CRestoreFileQueue *queue);
// The restore side of a session (mssqlrestore.cpp).
void RunMSSQLRestoreSession(COracleBackupFileInfo &item, int kind,
                            CRestoreInfo::CRestoreFileQueue &queue);
// The reader of one version of a restore queue (the database type's RestoreThreadProc).
DWORD MSSQLRestoreThreadProc(LPVOID queue);
// Restarts the instance's service with the start parameters (the database type's RestartServer).
int RestartMSSQLServer(CDirInfo &set, const char16_t *parameters);
