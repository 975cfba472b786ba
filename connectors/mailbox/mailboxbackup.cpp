// Mailbox sets (database type 4): the mailboxes of the Exchange server behind a MAPI profile
// (the set's instance) as items, one item archive per mailbox with the dumped-message database
// kept in the set's main archive file, and the restore of the chosen mailbox archives into a
// folder from which the host imports them (CExchangeImportAPI).
#include "connectors/mailbox/mailboxbackup.h"
#include "connectors/restoredarchives.h"

#include <atomic>
#include <cstdint>

#include "connectors/exchangelog.h"
#include "connectors/mapimessagedb.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/mapi.h"
#include "foundation/settings_internal.h"
#include "foundation/sysutil.h"

namespace {

namespace pf = custrel::platform;
using custrel::settings::HostValue;

constexpr int kItemArchiveType = 3;

// The mailbox-store lock: the run's archive counter, the opening and closing of archives (and
// with them the catalog's entries) and every call into the message database.
CLockSemaphore &MailboxStoreLock() {
  static CLockSemaphore lock;
  return lock;
}

int Load(const int &value) { return std::atomic_ref<int>{const_cast<int &>(value)}.load(); }

// The dump's log function: the session log's "SQL_OUPUT" lines of the Exchange connectors.
void MailboxLog(long result, const char16_t *where, const char16_t *text, void *set) {
  WriteExchangeBackupLog(static_cast<LONG>(result), where, text, set);
}

}  // namespace

// ---- the callback ----

ExchangeDumpCallbackInfo::ExchangeDumpCallbackInfo(CMAPIMessageDatabase *database,
                                                   CExchangeDumpData *run, KStringArray *names,
                                                   unsigned minutes)
    : CCallbackInfo(database, run, names),
      m_Deadline(minutes != 0 ? pf::WallSeconds() + static_cast<int64_t>(minutes) * 60 : 0) {}

ExchangeDumpCallbackInfo::ExchangeDumpCallbackInfo(KStringArray &names)
    : CCallbackInfo(names), m_Deadline(0) {}

IExchangeMailboxStorage *ExchangeDumpCallbackInfo::OpenMailBox(const char16_t *name,
                                                               const char16_t *dn) {
  if (Run() == nullptr) return nullptr;
  auto *storage = new ExchangeDumpMailboxStore(Run(), m_pDatabase, name, dn);
  if (storage->Open() == 0) {
    storage->m_Stream.Item.CloseAndRemove();
    delete storage;
    return nullptr;
  }
  return storage;
}

int ExchangeDumpCallbackInfo::ReportError(int kind, long result, const char16_t *text) {
  CExchangeDumpData *run = Run();
  if (run == nullptr || run->Set == nullptr) return 1;
  CDirInfo &set = *run->Set;
  const KString error = ExchangeBackupGetErrorText(result);
  const DWORD code = static_cast<DWORD>(result);
  if (kind == CExchangeDumpAPI::MAILBOX_NOT_DUMPED) {
    // A mailbox left out fails the session, named, so that it is never lost without a word.
    std::atomic_ref<int>{m_FailedMailboxes}.store(1);
    KString line;
    line.Format(u"The mailbox %s was not backed up: %s (0x%08X)", text != nullptr ? text : u"",
                error, code);
    set.WriteToLog(CDirInfo::ERR_TYPE, line);
    set.WriteToLog(CDirInfo::ERR_TYPE, u"");
    return 1;
  }
  static const int kMessages[] = {HT_MAILBOX_OPEN_FAILED, HT_MAILBOX_FOLDER_FAILED,
                                  HT_MAILBOX_CONTENTS_FAILED, HT_MAILBOX_HIERARCHY_FAILED,
                                  HT_MAILBOX_MESSAGE_FAILED};
  if (kind < 1 || kind > 5) return 1;
  KString subject = text != nullptr ? text : u"";
  if (kind == 2 || kind == 5) subject.Format(u"%s%c%s", run->SourceName, u'\\', text);
  KString line;
  line.Format(HostValue(kMessages[kind - 1]), subject, error, code);
  set.WriteToLog(CDirInfo::WAR_TYPE, line);
  set.WriteToLog(CDirInfo::WAR_TYPE, u"");
  return 1;
}

int ExchangeDumpCallbackInfo::IsTimeLimitReached() {
  if (m_bListing != 0 || m_Deadline == 0) return 0;
  return pf::WallSeconds() > m_Deadline ? 1 : 0;
}

int ExchangeDumpCallbackInfo::HasFailedMailboxes() const { return Load(m_FailedMailboxes); }

// ---- the storage object of a mailbox ----

ExchangeDumpMailboxStore::ExchangeDumpMailboxStore(CExchangeDumpData *run,
                                                   CMAPIMessageDatabase *database,
                                                   const char16_t *name, const char16_t *dn)
    : IExchangeMailboxStorage(run, database),
      m_Name(name != nullptr ? name : u""),
      m_DN(dn != nullptr ? dn : u""),
      m_StoreId(0, 1024) {}

int ExchangeDumpMailboxStore::Open() {
  CLockGuard<CLockSemaphore> hold(MailboxStoreLock());
  CExchangeDumpData *run = Run();
  m_Stream.Set = run->Set;
  m_Stream.Differential = run->Differential;
  m_Stream.ArchiveCounter = run->ArchiveCounter;
  ++run->ArchiveCounter;
  return OpenExchangeBackupArchive(&m_Stream, m_Name, m_DN, 0);
}

int ExchangeDumpMailboxStore::WriteFolder(IMAPIFolder *, const char16_t *path,
                                          CDynamicMemoryBlock &permissions) {
  return WriteExchangeBackupArchiveFolder(&m_Stream, path, permissions);
}

int ExchangeDumpMailboxStore::WriteMessage(ILockBytes *message, const char16_t *subject,
                                           SBinary *recordKey, int &started) {
  STATSTG statistics;
  if (message != nullptr && FAILED(message->Stat(&statistics, STATFLAG_NONAME))) {
    m_WriteFailed = 1;
    return 0;
  }
  if (WriteExchangeBackupArchiveFile(&m_Stream, message, statistics, subject, recordKey, started) ==
      0) {
    m_WriteFailed = 1;
    return 0;
  }
  // The message is recorded as saved only once its file is in the archive.
  if (message != nullptr && m_pDatabase != nullptr && recordKey != nullptr) {
    CLockGuard<CLockSemaphore> hold(MailboxStoreLock());
    m_pDatabase->MessageWritten(m_StoreId, *recordKey);
  }
  ++m_Stream.ItemCount;
  m_Stream.TotalSize += statistics.cbSize.QuadPart;
  return 1;
}

int ExchangeDumpMailboxStore::CloseMailbox() {
  int closed = 0;
  {
    CLockGuard<CLockSemaphore> hold(MailboxStoreLock());
    closed = CloseExchangeBackupArchive(&m_Stream);
    if (closed != 0 && m_Stream.Set != nullptr) {
      KString text;
      text.Format(HostValue(HT_MAILBOX_STAT), m_Stream.SourceName,
                  static_cast<int>(m_Stream.ItemCount), KString::FormatSize(m_Stream.TotalSize));
      m_Stream.Set->WriteToLog(CDirInfo::BACKUP_STAT_TYPE, text);
    }
  }
  // An archive that was not closed leaves nothing half-written behind to be sent.
  if (closed == 0) m_Stream.Item.CloseAndRemove();
  delete this;
  return closed;
}

int ExchangeDumpMailboxStore::SetStoreId(const BYTE *bytes, ULONG count) {
  m_StoreId.SetFilledSize(0);
  return m_StoreId.Append(bytes, count);
}

int ExchangeDumpMailboxStore::CheckMessage(SPropValue *&properties, int timeLimitReached) {
  if (m_pDatabase == nullptr) return 1;
  CLockGuard<CLockSemaphore> hold(MailboxStoreLock());
  return m_pDatabase->CheckMessage(m_StoreId, properties, timeLimitReached);
}

int ExchangeDumpMailboxStore::FindStore(void (*callback)(const BYTE *, ULONG, void *),
                                        void *context) {
  if (m_pDatabase == nullptr) return 1;
  const int before = m_WriteFailed;
  int found = 0;
  {
    CLockGuard<CLockSemaphore> hold(MailboxStoreLock());
    found = m_pDatabase->FindStore(m_StoreId, callback, context);
  }
  return found != 0 && m_WriteFailed == before ? 1 : 0;
}

// ---- the runs ----

namespace {

// The end of every mailbox backup: the session closed, the dump folder and the new database's
// file gone.
void CleanUpDumpRun(IMAPISession *session, const KString &dumpFolder,
                    CMAPIMessageDatabase *database, const KString &newDatabase) {
  CExchangeDumpAPI::CloseMAPISessionProfile(session);
  if (!dumpFolder.IsEmpty()) DeleteDirectory(dumpFolder, nullptr);
  delete database;
  RemoveFile(newDatabase);
}

}  // namespace

int CDirInfo::RunMSExchangeDumpBackup(int type, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  const KString dumpFolder = GenerateTempFolder();
  const KString newDatabase = GenerateTempFileName(StorageInfo.ArchiveFileName);
  KStringArray names;
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next)
    names.Add(node->item->GetName());
  CExchangeDumpData run;
  auto *database = new CMAPIMessageDatabase(type, StorageInfo.ArchiveFileName, newDatabase);
  ExchangeDumpCallbackInfo callback(database, &run,
                                    TablespacesToBackup.IsEmpty() ? nullptr : &names,
                                    static_cast<unsigned>(Scheduler.MaxBackupSessionTime));
  IMAPISession *session = nullptr;
  try {
    const long logon =
        CExchangeDumpAPI::OpenMAPISessionProfileWithInit(Database.InstanceName, session);
    if (FAILED(logon) || session == nullptr) throw logon != 0 ? logon : E_FAIL;
    run.Set = this;
    run.ArchiveCounter = 0;
    run.Differential = type;
    if (type != 0 && database->IsOK() == 0) {
      database->Reset();
      WriteToLog(WAR_TYPE, HT_MAILBOX_NO_PREVIOUS_DATABASE);
      WriteToLog(WAR_TYPE, u"");
      run.Differential = 0;
    }
    auto *dump = new CExchangeDumpAPI(session, dumpFolder, &callback, MailboxLog, this);
    const long result = dump->DumpStockStore(1);
    delete dump;
    if (result != 0) throw result;
    BackupAndSendBackupCatalogFile();
    // The new database replaces the previous one only when every mailbox was dumped whole: one
    // that failed may have recorded messages that no catalogued archive holds.
    const int closed = database->Close();
    if (closed == 0 || callback.HasFailedMailboxes() != 0 ||
        DoMoveFile(newDatabase, StorageInfo.ArchiveFileName) == 0) {
      WriteToLog(WAR_TYPE, HT_MAILBOX_DATABASE_NOT_STORED);
      WriteToLog(WAR_TYPE, u"");
    }
  } catch (long failure) {
    KString line;
    line.Format(HostValue(HT_MAILBOX_BACKUP_FAILED), static_cast<DWORD>(failure));
    WriteToLog(ERR_TYPE, line);
    WriteToLog(ERR_TYPE, u"");
  } catch (...) {
    // What the engine's own steps throw goes to the run's caller, after the same clean-up.
    CleanUpDumpRun(session, dumpFolder, database, newDatabase);
    throw;
  }
  CleanUpDumpRun(session, dumpFolder, database, newDatabase);
  return run.ArchiveCounter;
}

int CDirInfo::RunMSExchangeDumpRestore(CRestoreInfo &request) {
  KString folder = GetTemporaryRestoreFolder();
  if (SendProcessMessage(PM_RESTORE_FOLDER,
                         static_cast<long>(reinterpret_cast<intptr_t>(&folder))) == 0)
    return 0;
  folder.CheckCorrectPath();
  Database.InstanceName = request.NewInstanceName;
  MakeDirectory(folder);
  int result = 0;
  try {
    unsigned number = 0;
    for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
      node->item->NewName.Format(u"%s%u.dat", folder, number++);
    DBPrepareRestoreFileQueueByCertainFileType(request, kItemArchiveType);
    const CRestoreInfo::CRestoreFileQueueResult processed = request.ProcessQueue();
    WriteRestoreLog(PM_RESTORE_TEXT + 1, HT_MAILBOX_ARCHIVES_RESTORED);
    // Only archives restored whole go to the host: a mailbox whose volumes did not all come
    // back (cancelled, missing or damaged) is named as not restored, and the run fails.
    const KStringArray restored = custrel::connectors::WholeRestoredArchives(
        *this, request, processed, u"The archive of the mailbox %s was not restored", result);
    if (restored.GetSize() > 0)
      SendProcessMessage(PM_RESTORED_ARCHIVES,
                         static_cast<long>(reinterpret_cast<intptr_t>(&restored)));
  } catch (int id) {
    if (id != -1) WriteToLog(ERR_TYPE, id);
    result = 1;
  } catch (...) {
    request.DeleteAllInternalInfo();
    throw;
  }
  // The restore threads are done with the folder before it may go.
  request.DeleteAllInternalInfo();
  if (SendProcessMessage(PM_RESTORE_FOLDER_DONE,
                         static_cast<long>(reinterpret_cast<intptr_t>(&folder))) == 1)
    DeleteDirectory(folder, nullptr);
  return result;
}

// ---- the entry of database type 4 ----

namespace {

// One listing of the profile's mailboxes; 0 when the logon or the dump failed.
int ListOnce(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  IMAPISession *session = nullptr;
  const long logon =
      CExchangeDumpAPI::OpenMAPISessionProfileWithInit(set.Database.InstanceName, session);
  long result = FAILED(logon) || session == nullptr ? E_FAIL : 0;
  KStringArray names;
  if (result == 0) {
    ExchangeDumpCallbackInfo callback(names);
    CExchangeDumpAPI dump(session, nullptr, &callback, MailboxLog, &set);
    result = dump.DumpStockStore(1);
  }
  CExchangeDumpAPI::CloseMAPISessionProfile(session);
  if (result != 0) return 0;
  for (int i = 0; i < names.GetSize(); ++i)
    items.Add(new COracleTableSpaceInfo(names[i], u"ONLINE"));
  return 1;
}

// The profile of the local computer's name is the engine's to keep: made when it is missing.
void MakeLocalProfile(const KString &profile) {
  KStringArray profiles;
  if (FAILED(CExchangeDumpAPI::GetMAPIProfiles(profiles)) || profiles.FindNoCase(profile) < 0)
    CExchangeDumpAPI::CreateMAPIProfile(profile, nullptr, nullptr);
}

int ListItems(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  const KString profile = set.Database.InstanceName;
  const bool local = CompareStringsNoCase(profile, GetHostName()) == 0;
  if (local && SUCCEEDED(CExchangeDumpAPI::MAPIInit())) {
    MakeLocalProfile(profile);
    pf::MAPIUninitialize();
  }
  if (ListOnce(set, items) != 0) return 1;
  if (!local) return 0;
  CDirInfo::FreeListOfTablespaces(items);
  CExchangeDumpAPI::DeleteMAPIProfile(profile);
  CExchangeDumpAPI::CreateMAPIProfile(profile, nullptr, nullptr);
  return ListOnce(set, items);
}

int IsCompatible(CDirInfo &, KStringArray &) { return CDirInfo::DB_COMPATIBLE; }

int Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  return set.RunMSExchangeDumpBackup(type, items, option);
}

int Restore(CDirInfo &set, CRestoreInfo &request) { return set.RunMSExchangeDumpRestore(request); }

}  // namespace

namespace custrel::connectors {

void InstallMailbox() {
  engine::CDatabaseTypeFunctions functions = engine::GetDatabaseTypeFunctions(CDirInfo::DB_MAILBOX);
  functions.IsCompatible = IsCompatible;
  functions.ListItems = ListItems;
  functions.Backup = Backup;
  functions.Restore = Restore;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_MAILBOX, functions);
}

}  // namespace custrel::connectors
