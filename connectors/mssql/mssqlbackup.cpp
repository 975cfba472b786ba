// The backup of a SQL Server set: "master" alone and first, then every chosen database, each
// through a virtual device whose stream the item's worker writes into its volumes while the
// BACKUP statement runs on a thread of its own.
#include <cstdlib>
#include <memory>

#include "connectors/mssql/mssqlsession.h"
#include "connectors/mssql/mssqlwriter.h"
#include "connectors/statements.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/thread.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace pf = custrel::platform;
namespace eng = custrel::engine;
using custrel::connectors::InBrackets;
using custrel::connectors::InQuotes;
using custrel::connectors::NameFitsStatement;

namespace {

// Together these bound the wait for SQL Server in Open: 600 calls of 1000 ms, about ten minutes.
constexpr DWORD kConfigurationWaitMs = 1000;
constexpr int kConfigurationCalls = 600;
// Below this size a database is always backed up in full.
constexpr uint64_t kSmallDatabase = 5000000;

// Completion codes handed back to SQL Server with a device command; 0 means the command succeeded.
constexpr DWORD ERROR_NOT_SUPPORTED_CODE = 50;
constexpr DWORD ERROR_DISK_FULL_CODE = 112;

}  // namespace

// ---- the statement ----

CMSSQLStatement::CMSSQLStatement(const char16_t *database, int kind, CDirInfo *set)
    : m_DatabaseName(database != nullptr ? database : u""), m_Kind(kind), m_pSet(set) {}

// The thread works on this object, so the object must outlive it.
CMSSQLStatement::~CMSSQLStatement() { Wait(); }

// Resets what the previous run left behind. It must be called while no statement runs, because the
// thread reads and writes the same fields; the restore calls it again through Open for each new
// attempt.
void CMSSQLStatement::Prepare(const char16_t *deviceSetName, int kind, uint64_t expectedSize) {
  m_DeviceSetName = deviceSetName != nullptr ? deviceSetName : u"";
  m_Kind = kind;
  m_ExpectedSize = expectedSize;
  m_Transferred = 0;
  m_Result = 1;
  m_Output.RemoveAll();
}

DWORD CMSSQLStatement::ThreadProc(LPVOID statement) {
  static_cast<CMSSQLStatement *>(statement)->Run();
  return 0;
}

// Joins an earlier run first, so one object never has two statements at work and no thread handle
// is lost.
int CMSSQLStatement::Start() {
  Wait();
  m_Thread = CThreadManager::Create(&CMSSQLStatement::ThreadProc, this,
                                    CThreadManager::kCreateAttached, 0);
  return m_Thread != nullptr ? 1 : 0;
}

int CMSSQLStatement::IsRunning() { return CThreadManager::IsThreadWorking(m_Thread); }

// Can be called repeatedly: once the handle is closed and cleared, further calls return at once.
// Results and output are complete only after it returns.
void CMSSQLStatement::Wait() {
  if (m_Thread == nullptr) return;
  CThreadManager::WaitForThread(m_Thread);
  pf::CloseHandle(m_Thread);
  m_Thread = nullptr;
}

void CMSSQLStatement::Run() {
  int result = Execute();
  // A differential backup that SQL Server refuses (no full one to build on) becomes a full
  // backup on the same device.
  if (result == 0 && m_Kind.load() == MSSQL_DIFFERENTIAL_BACKUP) {
    // The new kind is kept in the member because the session reads it afterwards to record what
    // was really made. Open goes on waiting meanwhile, since the thread is still running, so the
    // second statement can reach the same device.
    m_Kind = MSSQL_FULL_BACKUP;
    result = Execute();
  }
  m_Result = result;
}

// Runs the text and keeps every output line for GetErrorText. The call's own result is not enough:
// a line saying that exclusive access could not be obtained turns it into a failure, whatever the
// letter case.
int CMSSQLStatement::RunText(const KString &text) {
  KStringArray output;
  int result = m_pSet->ExecSQLExpression(text, output, 0);
  for (int i = 0; i < output.GetSize(); ++i) {
    m_Output.Add(output[i]);
    KString upper = output[i];
    upper.MakeUpper();
    if (upper.Find(u"EXCLUSIVE ACCESS COULD NOT BE OBTAINED") >= 0) result = 0;
  }
  return result != 0 ? 1 : 0;
}

// Builds the statement for the current kind and runs it. Both the database name and the set's
// description must pass NameFitsStatement before they are put into the text; otherwise nothing is
// sent and the result is 0.
int CMSSQLStatement::Execute() {
  if (m_pSet == nullptr) return 0;
  const KString description = m_pSet->Description;
  if (!NameFitsStatement(*m_pSet, m_DatabaseName) || !NameFitsStatement(*m_pSet, description))
    return 0;
  const KString database = InBrackets(m_DatabaseName);
  const KString device = InQuotes(m_DeviceSetName);
  KString text;
  switch (m_Kind.load()) {
    case MSSQL_FULL_BACKUP:
      text.Format(u"BACKUP DATABASE %s TO VIRTUAL_DEVICE=%s WITH DESCRIPTION=%s", database, device,
                  InQuotes(description));
      break;
    case MSSQL_DIFFERENTIAL_BACKUP:
      text.Format(u"BACKUP DATABASE %s TO VIRTUAL_DEVICE=%s WITH DIFFERENTIAL, DESCRIPTION=%s",
                  database, device, InQuotes(description));
      break;
    case MSSQL_RESTORE_RECOVERY:
      text.Format(u"RESTORE DATABASE %s FROM VIRTUAL_DEVICE=%s WITH RECOVERY, REPLACE", database,
                  device);
      break;
    // Any other kind restores without recovery, which leaves the database able to take the next
    // differential version. FinishFile recovers it after the last one.
    default:
      text.Format(u"RESTORE DATABASE %s FROM VIRTUAL_DEVICE=%s WITH NORECOVERY, REPLACE", database,
                  device);
      break;
  }
  return RunText(text);
}

// Needs neither device nor thread: it runs on the caller's thread and returns when the server has
// answered. The caller has already written the whole stream into the file and closed it.
int CMSSQLStatement::RestoreMasterFromDisk(const char16_t *file) {
  const KString path = file != nullptr ? file : u"";
  if (m_pSet == nullptr || !NameFitsStatement(*m_pSet, path)) return 0;
  KString text;
  text.Format(u"RESTORE DATABASE master FROM DISK = %s WITH REPLACE", InQuotes(path));
  return RunText(text);
}

KString CMSSQLStatement::GetErrorText() {
  KString text = eng::HostMessage(HT_MSSQL_STATEMENT_FAILED, m_DatabaseName);
  text += u"\r\n\r\n";
  for (int i = 0; i < m_Output.GetSize(); ++i) text += u"> " + m_Output[i] + u"\r\n";
  return text;
}

// ---- the device ----

CMSSQLVirtualDevice::CMSSQLVirtualDevice(const char16_t *instance)
    : m_InstanceName(instance != nullptr ? instance : u"") {
  const int n = std::min(m_InstanceName.GetLength(), 4095);
  for (int i = 0; i < n; ++i) m_InstanceNameBuffer[i] = m_InstanceName[i];
}

// Prefers the newer interface and falls back to the older one, so at most one of the two pointers
// is set; the other methods choose by testing m_pSet2. A negative result means that there is no
// usable device set.
HRESULT CMSSQLVirtualDevice::Create() {
  void *object = nullptr;
  HRESULT result = pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                              pf::IID_IClientVirtualDeviceSet2, &object);
  if (result >= 0) {
    m_pSet2 = static_cast<pf::IClientVirtualDeviceSet2 *>(object);
  } else {
    result = pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                        pf::IID_IClientVirtualDeviceSet, &object);
    if (result < 0) return result;
    m_pSet = static_cast<pf::IClientVirtualDeviceSet *>(object);
  }
  m_Config = pf::VDConfig{};
  m_Config.deviceCount = 1;
  // Random number, thread and clock together keep the names of sessions running side by side
  // apart. The statement must name exactly this device set, so Open passes the same string to
  // Prepare.
  m_DeviceSetName.Format(u"bv_sqlback_%u%u%u", static_cast<unsigned>(std::rand()),
                         static_cast<unsigned>(pf::GetCurrentThreadId()),
                         static_cast<unsigned>(pf::MonotonicMs()));
  const int n = std::min(m_DeviceSetName.GetLength(), 4095);
  for (int i = 0; i < n; ++i) m_DeviceSetNameBuffer[i] = m_DeviceSetName[i];
  m_DeviceSetNameBuffer[n] = 0;
  // Only the newer interface takes the instance name.
  if (m_pSet2 != nullptr)
    return m_pSet2->CreateEx(m_InstanceNameBuffer, m_DeviceSetNameBuffer, &m_Config);
  return m_pSet->Create(m_DeviceSetNameBuffer, &m_Config);
}

// Creates the device set, starts the statement and waits for SQL Server to connect, in that order,
// because the statement refers to a set that must already exist. Throws a host text number when
// the set or the thread cannot be created, and returns 0 when the server does not connect: the
// backup treats that as an error, while the restore can still offer to save the stream. lastResult
// carries the last code out for the log.
int CMSSQLVirtualDevice::Open(CMSSQLStatement &statement, HRESULT &lastResult, int kind,
                              uint64_t expectedSize) {
  lastResult = Create();
  if (lastResult < 0) throw HT_MSSQL_NO_DEVICE;
  statement.Prepare(m_DeviceSetName, kind, expectedSize);
  if (statement.Start() == 0) throw HT_MSSQL_NO_STATEMENT_THREAD;
  pf::IClientVirtualDeviceSet *set =
      m_pSet2 != nullptr ? static_cast<pf::IClientVirtualDeviceSet *>(m_pSet2) : m_pSet;
  // SQL Server connects once its statement reaches the device; a statement that fails before
  // ends the wait.
  for (int call = 0; call < kConfigurationCalls; ++call) {
    // Each call waits at most a second, so a statement that has already ended is noticed soon.
    // Only a timeout with the statement still running leads to another round.
    lastResult = set->GetConfiguration(kConfigurationWaitMs, &m_Config);
    if (lastResult != pf::VD_E_TIMEOUT || statement.IsRunning() == 0) break;
  }
  if (lastResult < 0) return 0;
  // With a single device in the set, the device goes by the set's own name.
  lastResult = set->OpenDevice(m_DeviceSetNameBuffer, &m_pDevice);
  return lastResult >= 0 ? 1 : 0;
}

// Releases the device before its set, then clears the pointers, so a second call does nothing. The
// restore relies on this, closing after each attempt and once more at the end.
void CMSSQLVirtualDevice::Close() {
  if (m_pDevice != nullptr) m_pDevice->Release();
  m_pDevice = nullptr;
  pf::IClientVirtualDeviceSet *set =
      m_pSet2 != nullptr ? static_cast<pf::IClientVirtualDeviceSet *>(m_pSet2) : m_pSet;
  if (set != nullptr) {
    set->Close();
    set->Release();
  }
  m_pSet = nullptr;
  m_pSet2 = nullptr;
}

// ---- the backup side ----

void WriteMSSQLBackupStream(CMSSQLVirtualDevice &device, CMSSQLStatement &statement,
                            COracleBackupFileInfo &item, uint64_t expectedSize) {
  // The writer puts the blocks into the item's volumes, and each command is answered only after
  // its block was handed to it. The loop ends when GetCommand fails, which is also how a normal
  // close arrives: VD_E_CLOSE.
  CMSSQLMultiThreadBackupWriter writer(&item, expectedSize);
  item.SetPercent(0);
  if (item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM) == 0) throw HT_VOLUME_NOT_CREATED;
  HRESULT result;
  for (;;) {
    pf::VDC_Command *command = nullptr;
    result = device.m_pDevice->GetCommand(pf::VD_INFINITE, &command);
    if (result < 0) break;
    DWORD code = 0;
    DWORD bytes = 0;
    switch (command->commandCode) {
      case pf::VDC_Write:
        code = writer.Write(command->buffer, command->size) != 0 ? 0 : ERROR_DISK_FULL_CODE;
        bytes = command->size;
        break;
      case pf::VDC_ClearError:
      case pf::VDC_Flush: break;
      default: code = ERROR_NOT_SUPPORTED_CODE; break;
    }
    // Asked after every command, not just after a write, so a failure the writer reports reaches
    // SQL Server with whichever command is at hand.
    if (writer.IsOK() == 0) code = ERROR_DISK_FULL_CODE;
    // The command is completed before the writer is tested, so SQL Server receives the error code
    // even when the loop is about to be left.
    if (device.m_pDevice->CompleteCommand(command, code, bytes, 0) < 0 || writer.IsOK() == 0) {
      item.CloseStorageFile();
      throw HT_MSSQL_DEVICE_FAILED;
    }
    statement.m_Transferred += bytes;
    // An expected size of 0 means unknown and would divide by zero. With 200000000 expected,
    // 50000000 transferred bytes give 25 percent.
    if (expectedSize > 0)
      item.UpdatePercent(static_cast<int>(statement.m_Transferred * 100 / expectedSize));
  }
  // The writer must finish before the storage file it writes into is closed.
  writer.Finish();
  if (item.CloseStorageFile() == 0) throw HT_VOLUME_NOT_WRITTEN;
  // The stream counts only when SQL Server finished and closed the device, every block written.
  if (result != pf::VD_E_CLOSE || writer.IsOK() == 0) throw HT_MSSQL_STREAM_FAILED;
}

bool IsMSSQLMaster(const KString &database) {
  return CompareStringsNoCase(database, u"master") == 0;
}

// The default instance is addressed by an empty name.
KString MSSQLSessionInstance(CDirInfo &set) {
  const KString &instance = set.Database.InstanceName;
  return instance == u"DEFAULT SERVER" ? KString() : instance;
}

void LogMSSQLSessionError(CDirInfo &set, int message, HRESULT lastResult, const KString &database,
                          const KString &deviceSet) {
  KString line;
  line.Format(u"%s: %X -->  [ %s, %s ]", eng::HostValue(message), static_cast<unsigned>(lastResult),
              database, deviceSet);
  set.WriteToLog(CDirInfo::ERR_TYPE, line);
}

// Reads the reserved space from the text output of sp_spaceused and returns it in bytes, or 0 when
// it cannot be determined. A value line starting with "2048 KB" gives 2048 * 1024 = 2097152.
uint64_t GetMSSQLDatabaseSize(CDirInfo &set, const char16_t *database) {
  KStringArray output;
  if (custrel::connectors::RunStatement(set, output, 0,
                                        u"USE %s\nEXEC [dbo].[sp_spaceused] NULL, DEFAULT",
                                        InBrackets(database != nullptr ? database : u"")) == 0)
    return 0;
  for (int i = 0; i < output.GetSize(); ++i) {
    if (CompareStringsNoCase(output[i].Left(8), u"reserved") != 0) continue;
    // The values stand below the column underline.
    if (i + 2 >= output.GetSize()) return 0;
    KString values = output[i + 2];
    values.TrimLeft();
    const int blank = values.Find(u' ');
    if (blank < 0) continue;
    const uint64_t number = static_cast<uint64_t>(eng::LeadingNumber64(values));
    const char16_t unit = blank + 1 < values.GetLength() ? values[blank + 1] : u'\0';
    if (unit == u'K') return number * 1024;
    if (unit == u'M') return number * 1048576;
    return 0;
  }
  return 0;
}

// Answers 0 only for a database the server lists that has no full backup under this set's
// description in the last three months. A failed query or an unlisted name gives 1, which leaves
// the requested kind alone; a differential backup refused later still becomes a full one in Run.
int CDirInfo::HasRecentMSSQLFullBackup(const char16_t *database) {
  KStringArray recent;
  KStringArray all;
  if (custrel::connectors::RunStatement(
          *this, recent, 0,
          u"USE msdb\nSELECT 'DB_NAME='+database_name FROM backupset WHERE type='D' AND "
          u"description=%s  AND backup_finish_date > DATEADD(Month, -3, GETDATE()) GROUP BY "
          u"database_name",
          InQuotes(Description)) == 0)
    return 1;
  if (ExecSQLExpression(u"SELECT 'DB_NAME='+name from sysdatabases", all, 0) == 0) return 1;
  auto names = [](const KStringArray &output) {
    KStringArray out;
    for (int i = 0; i < output.GetSize(); ++i) {
      // The marker separates names from headings, underlines and row counts in the output; 8 is
      // its length.
      const int at = output[i].Find(u"DB_NAME=");
      if (at >= 0) out.Add(output[i].Mid(at + 8));
    }
    return out;
  };
  const KStringArray backedUp = names(recent);
  const KStringArray every = names(all);
  const KString wanted = database != nullptr ? database : u"";
  for (int i = 0; i < every.GetSize(); ++i) {
    bool found = false;
    for (int j = 0; j < backedUp.GetSize() && !found; ++j) found = every[i] == backedUp[j];
    if (!found && CompareStringsNoCase(every[i], wanted) == 0) return 0;
  }
  return 1;
}

// ---- the session ----

void RunMSSQLVirtualDeviceSession(COracleBackupFileInfo *item, int kind,
                                  CRestoreInfo::CRestoreFileQueue *queue) {
  if (item == nullptr || item->Set == nullptr) return;
  // Backup and restore share this entry; a queue means restore.
  if (queue != nullptr) {
    RunMSSQLRestoreSession(*item, kind, *queue);
    return;
  }
  CDirInfo &set = *item->Set;
  CMSSQLVirtualDevice device(MSSQLSessionInstance(set));
  CMSSQLStatement statement(item->Source, kind, &set);
  const uint64_t expectedSize = GetMSSQLDatabaseSize(set, item->Source);
  // A differential backup is kept only for a database that is not master, is not known to be small
  // and has a recent full one. A size of 3000000 bytes forces a full backup, while 0, an unknown
  // size, does not.
  if (IsMSSQLMaster(item->Source) || (expectedSize != 0 && expectedSize < kSmallDatabase) ||
      set.HasRecentMSSQLFullBackup(item->Source) == 0)
    kind = MSSQL_FULL_BACKUP;
  HRESULT lastResult = 0;
  int streamed = 0;
  try {
    if (device.Open(statement, lastResult, kind, expectedSize) == 0) throw HT_MSSQL_NO_DEVICE;
    WriteMSSQLBackupStream(device, statement, *item, expectedSize);
    streamed = 1;
  } catch (int message) {
    LogMSSQLSessionError(set, message, lastResult, item->Source, statement.m_DeviceSetName);
  }
  // The device goes first: after a broken stream the statement may still be waiting for it, and
  // joining the thread before closing could then block forever.
  device.Close();
  statement.Wait();
  if (streamed == 0) return;
  // A statement that failed after the stream ended leaves no backup behind.
  if (statement.m_Result.load() == 0) {
    LogMSSQLSessionError(set, HT_MSSQL_STREAM_FAILED, lastResult, item->Source,
                         statement.m_DeviceSetName);
    return;
  }
  // Read from the statement, not from the local kind, so a refused differential backup that was
  // repeated as a full one is recorded as full.
  item->UpdateBackedFilesStat(statement.m_Kind.load() != MSSQL_FULL_BACKUP ? 1 : 0);
}

// Does nothing, not even announce the transfer, when the host answers that the run should not go
// on. Otherwise start and end are both reported, whether or not the backup succeeded; failures are
// logged by the session.
DWORD CMSSQLBackupThread::Run() {
  COracleBackupFileInfo &item = *Item;
  if (item.Set != nullptr && item.Set->SendProcessMessage(PM_GO_ON, 0) == 0) return 0;
  item.SendTransferMessage(PM_TRANSFER_START);
  item.SetPercent(0);
  // An item of this type is queued for sending as the file it already is; the others are streamed
  // from the server.
  if (item.FileType == 1) {
    AddToSetSendQueue(item.Set, item.Source, item.ArchiveName, item.RemoveSource);
  } else {
    RunMSSQLVirtualDeviceSession(
        &item, item.DifferentialRequested != 0 ? MSSQL_DIFFERENTIAL_BACKUP : MSSQL_FULL_BACKUP,
        nullptr);
  }
  item.SendTransferMessage(PM_TRANSFER_END);
  return 0;
}

int CDirInfo::RunMSSQLBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  if (pf::CoInitializeEx(nullptr, 0) < 0) {
    WriteToLog(ERR_TYPE, eng::HostValue(HT_MSSQL_COM_FAILED));
    return -1;
  }
  // master first and alone.
  BackupAndSendFile(u"master", u"master", runType, 0, 3);
  // Without this wait the other databases would start while master is still being backed up.
  GetCatalog().WaitForAllBackupThreads();
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next) {
    const KString name = node->item->GetName();
    // The chosen items may include master, which has been handled above.
    if (IsMSSQLMaster(name)) continue;
    BackupAndSendFile(name, name, runType, 0, 3);
  }
  BackupAndSendBackupCatalogFile();
  return -1;
}
