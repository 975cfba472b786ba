// MySQL sets: the databases of the server as items, a backup of one item archive per database
// through the MySQL backup library, and the table restore that the host calls.
//
// The library is a module of our own, found through the settings "MySQLBackupModuleFolder" and
// "MySQLBackupModuleFile" (by default libcustrelmysql.so in the library's module folder). Text goes
// to it as UTF-8, so that names beyond the ANSI code page stay whole; paths go in host form.
#include "connectors/mysql/mysql.h"
#include "connectors/restoredarchives.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connectors/mysqlbackup.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/itemarchive.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/locks.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/dynlib.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "foundation/strconv.h"

namespace {

namespace pf = custrel::platform;
using custrel::settings::HostValue;

constexpr unsigned kUtf8 = 65001;
constexpr int kItemArchiveType = 3;

KString Setting(const char16_t *name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
}

KString ModulePath() {
  KString folder = Setting(u"MySQLBackupModuleFolder");
  if (folder.IsEmpty()) folder = GetModuleFolder();
  KString file = Setting(u"MySQLBackupModuleFile");
  if (file.IsEmpty()) file = u"libcustrelmysql.so";
  if (!folder.IsEmpty()) folder.CheckCorrectPath();
  return folder + file;
}

std::once_flag g_ModuleOnce;
CreateMySQLBackupAPIFunction g_Create = nullptr;
std::string g_ModuleError;

std::unique_ptr<CMySQLBackupAPI> MakeLibrary(std::string &reason) {
  std::call_once(g_ModuleOnce, [] {
    void *module = pf::LoadModule(ModulePath(), &g_ModuleError);
    void *symbol = pf::ModuleSymbol(module, CUSTREL_MYSQL_BACKUP_ENTRY);
    if (symbol != nullptr)
      std::memcpy(&g_Create, &symbol, sizeof symbol);
    else if (g_ModuleError.empty())
      g_ModuleError = "The MySQL backup library has no entry point";
  });
  if (g_Create == nullptr) {
    reason = g_ModuleError.empty() ? "The MySQL backup library cannot be loaded" : g_ModuleError;
    return nullptr;
  }
  std::unique_ptr<CMySQLBackupAPI> api(g_Create());
  if (api == nullptr) reason = "The MySQL backup library gave no object";
  return api;
}

KString Wide(const char *utf8) { return KString(CImmutableUNICODEString(utf8, kUtf8)); }

// The three "ERROR" lines of a failure: the message, "> " and the reason, a single blank.
void LogFailure(CDirInfo &set, const KString &message, const char *reason) {
  set.WriteToLog(CDirInfo::ERR_TYPE, message);
  KString detail(u"> ");
  detail += Wide(reason);
  set.WriteToLog(CDirInfo::ERR_TYPE, detail);
  set.WriteToLog(CDirInfo::ERR_TYPE, u" ");
}

// The library logged on with the set's account; null (and the failure logged) when it cannot.
// The password goes to the connector's own call only.
std::unique_ptr<CMySQLBackupAPI> LogOn(CDirInfo &set) {
  std::string reason;
  std::unique_ptr<CMySQLBackupAPI> api = MakeLibrary(reason);
  if (api != nullptr) {
    const CImmutableANSIString user(set.UserName, kUtf8), password(set.Password, kUtf8);
    if (api->Logon(user, password, 0, nullptr, 0, nullptr, nullptr) != 0) return api;
    reason = api->GetLastError() != nullptr ? api->GetLastError() : "";
  }
  LogFailure(set, HostValue(HT_MYSQL_LOGON_FAILED), reason.c_str());
  return nullptr;
}

// The log-ons that the backup runs of sets keep: from the run's BeginBackupRun to its
// EndBackupRun the compatibility check, the listing and the backup share one (made by the first
// of them that needs it), so that a run logs on once. The library's backup makes its connection
// again when the one it has was lost. A table restore always logs on by itself: the connection
// that loads is one of its own.
std::mutex g_RunsLock;
std::map<const CDirInfo *, std::unique_ptr<CMySQLBackupAPI>> g_Runs;

void BeginBackupRun(CDirInfo &set) {
  std::lock_guard<std::mutex> guard(g_RunsLock);
  g_Runs[&set].reset();
}

void EndBackupRun(CDirInfo &set) {
  std::unique_ptr<CMySQLBackupAPI> kept;  // logged off once the lock is left
  std::lock_guard<std::mutex> guard(g_RunsLock);
  const auto run = g_Runs.find(&set);
  if (run == g_Runs.end()) return;
  kept = std::move(run->second);
  g_Runs.erase(run);
}

// The library logged on for a step of the set: the log-on its backup run keeps, or outside a run
// one of the step's own. Empty (and the failure logged) when it cannot log on.
class CStepLogOn {
 public:
  explicit CStepLogOn(CDirInfo &set) {
    bool inRun = false;
    {
      std::lock_guard<std::mutex> guard(g_RunsLock);
      const auto run = g_Runs.find(&set);
      inRun = run != g_Runs.end();
      if (inRun && run->second != nullptr) {
        m_pApi = run->second.get();
        return;
      }
    }
    // Logged on without the lock: the runs of other sets do not wait for this one's server.
    m_Own = LogOn(set);
    m_pApi = m_Own.get();
    if (!inRun || m_Own == nullptr) return;
    std::lock_guard<std::mutex> guard(g_RunsLock);
    const auto run = g_Runs.find(&set);
    if (run != g_Runs.end() && run->second == nullptr) run->second = std::move(m_Own);
  }
  CStepLogOn(const CStepLogOn &) = delete;
  CStepLogOn &operator=(const CStepLogOn &) = delete;

  explicit operator bool() const { return m_pApi != nullptr; }
  CMySQLBackupAPI *operator->() const { return m_pApi; }

 private:
  std::unique_ptr<CMySQLBackupAPI> m_Own;
  CMySQLBackupAPI *m_pApi = nullptr;
};

// The folder into which a backup run dumps its tables. Table rows are plain text, so they stay in
// the user's private temporary folder, below a folder of the MySQL dumps: each run's folder is
// held by a named lock of its own for as long as the run lasts, and every run first removes the
// folders whose lock nobody holds, the leftovers of runs that died.
class CDumpFolder {
 public:
  CDumpFolder() {
    const KString temp(pf::GetPrivateTempFolder().c_str());
    if (temp.IsEmpty()) return;
    const KString parent = temp + u"mysql-dumps";
    m_Parent = parent + u"\\";
    MakeDirectory(parent);
    RemoveDeadRuns();
    // A name of the run's own that no other file takes; the folder is made in its place once
    // the lock holds it. The folder of the dumps is made again when the last run of another
    // process took it away meanwhile.
    KString name;
    for (int attempt = 0; attempt < 2 && name.IsEmpty(); ++attempt) {
      MakeDirectory(parent);
      name = GenerateTempFileName(m_Parent + u"dump");
    }
    if (name.IsEmpty()) return;
    m_Lock = std::make_unique<CLockSemaphore>(LockName(GetShortFileName(name)), 0);
    if (m_Lock->TryLock() == 0) {
      RemoveFile(name);
      return;
    }
    m_Locked = true;
    RemoveFile(name);
    if (MakeDirectory(name) != 0) m_Path = name;
  }
  ~CDumpFolder() {
    if (!m_Path.IsEmpty()) DeleteDirectory(m_Path, nullptr);
    if (m_Locked) m_Lock->UnLock();
    // The folder of the dumps goes with the last of them.
    if (!m_Parent.IsEmpty()) pf::RemoveDirectoryW(m_Parent.Left(m_Parent.GetLength() - 1));
  }
  CDumpFolder(const CDumpFolder &) = delete;
  CDumpFolder &operator=(const CDumpFolder &) = delete;

  const KString &Path() const { return m_Path; }

 private:
  static KString LockName(const KString &folder) {
    return KString(u"custrel-mysql-dump-") + folder;
  }

  void RemoveDeadRuns() {
    KStringArray folders;
    GetDirectoryListing(m_Parent, u"*", folders,
                        CFileSearcher::SEARCH_FOLDERS | CFileSearcher::LISTING_CLEAR);
    for (int i = 0; i < folders.GetSize(); ++i) {
      const KString name = GetShortFileName(folders[i]);
      CLockSemaphore lock(LockName(name), 0);
      if (lock.TryLock() == 0) continue;  // a run that is still at work
      DeleteDirectory(m_Parent + name, nullptr);
      lock.UnLock();
    }
  }

  KString m_Parent, m_Path;
  std::unique_ptr<CLockSemaphore> m_Lock;
  bool m_Locked = false;
};

bool CopyName(char (&target)[CMySQLBackupAPI::kNameSize], const std::string &text) {
  if (text.size() >= sizeof target) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

// ---- the entry of database type 5 ----

int ListItems(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  KStringArray names;
  if (set.GetMySQLDatabaseList(names) == 0) return 0;
  for (int i = 0; i < names.GetSize(); ++i)
    items.Add(new COracleTableSpaceInfo(names[i], u"ONLINE"));
  return items.GetCount() > 0 ? 1 : 0;
}

int IsCompatible(CDirInfo &set, KStringArray &) {
  ClassLinkList2<COracleTableSpaceInfo> items;
  const int listed = ListItems(set, items);
  CDirInfo::FreeListOfTablespaces(items);
  return listed != 0 ? CDirInfo::DB_COMPATIBLE : CDirInfo::DB_NOT_ANSWERING;
}

int Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  return set.RunMySQLBackup(type, items, option);
}

int Restore(CDirInfo &set, CRestoreInfo &request) { return set.RunMySQLRestore(request); }

}  // namespace

namespace custrel::connectors {

void InstallMySQL() {
  engine::CDatabaseTypeFunctions functions;
  functions.IsCompatible = IsCompatible;
  functions.ListItems = ListItems;
  functions.Backup = Backup;
  functions.Restore = Restore;
  functions.BeginBackupRun = BeginBackupRun;
  functions.EndBackupRun = EndBackupRun;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_MYSQL, functions);
}

}  // namespace custrel::connectors

int CDirInfo::GetMySQLDatabaseList(KStringArray &names) {
  const CStepLogOn api(*this);
  if (!api) return 0;
  CMySQLBackupAPI::CStrings list;
  if (api->GetDatabaseList(list) != 0)
    for (int i = 0; i < list.GetSize(); ++i) names.Add(Wide(list.GetAt(static_cast<unsigned>(i))));
  return names.GetSize() > 0 ? 1 : 0;
}

int CDirInfo::RunMySQLBackup(int, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  CExchangeDumpData data;
  data.Set = this;
  data.Differential = 0;
  data.ArchiveCounter = 0;
  const CStepLogOn api(*this);
  if (!api) return 0;  // no dump folder was made
  // A database that the set names but the server does not have is not backed up: that fails
  // the session rather than leave it out without a word.
  if (!TablespacesToBackup.IsEmpty()) {
    KStringArray selected;
    TablespacesToBackup.DivideOnParts(selected, u';');
    for (int i = 0; i < selected.GetSize(); ++i) {
      bool found = selected[i].IsEmpty();
      for (auto *node = items.GetHeadNode(); node != nullptr && !found; node = node->next)
        found = CompareStringsNoCase(node->item->GetName(), selected[i]) == 0;
      if (!found)
        WriteExchangeErrorLog(this, selected[i], u"The server has no database of this name");
    }
  }
  const CDumpFolder dump;
  const KString &dumpFolder = dump.Path();
  std::string hostFolder;
  if (dumpFolder.IsEmpty() ||
      !pf::ToHostPath(static_cast<const char16_t *>(dumpFolder), hostFolder) ||
      hostFolder.size() >= CMySQLBackupAPI::kNameSize) {
    LogFailure(*this, HostValue(HT_BEGIN_ARCHIVE_FAILED), "No dump folder can be made");
    return 0;
  }
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next) {
    const KString database = node->item->GetName();
    CMySQLBackupAPI::CBackupInfo info;
    info.Callback = [](int success, const char *table, const char *folder,
                       CMySQLBackupAPI::CStrings *details, void *context) {
      return MySQLBackupCallback(success, table, folder, details, context);
    };
    info.Context = &data;
    CopyName(info.Folder, hostFolder);
    if (!CopyName(info.Database, std::string(CImmutableANSIString(database, kUtf8)))) {
      WriteExchangeErrorLog(this, database, u"The database name is longer than 255 bytes");
      continue;
    }
    MakeDirectory(dumpFolder);
    if (OpenExchangeBackupArchive(&data, database, u"", 0) == 0) {
      WriteExchangeErrorLog(this, database, HostValue(HT_BEGIN_ARCHIVE_FAILED));
    } else if (api->Backup(info) == 0) {
      WriteExchangeErrorLog(this, database, Wide(api->GetLastError()));
    } else if (CloseExchangeBackupArchive(&data) == 0) {
      WriteExchangeErrorLog(this, database, HostValue(HT_CLOSE_ARCHIVE_FAILED));
    } else {
      KString text;
      text.Format(HostValue(HT_DATABASE_STAT), database, static_cast<int>(data.ItemCount),
                  KString::FormatSize(data.TotalSize));
      WriteToLog(BACKUP_STAT_TYPE, text);
    }
    data.Item.SendTransferMessage(PM_TRANSFER_END);
    DeleteDirectory(dumpFolder, nullptr);
    data.Item.CloseAndRemove();
  }
  BackupAndSendBackupCatalogFile();
  return data.ArchiveCounter;
}

int CDirInfo::MySQLBackupCallback(int success, const char *table, const char *folder, void *details,
                                  void *context) {
  auto *data = static_cast<CExchangeDumpData *>(context);
  if (data == nullptr || data->Set == nullptr) return 0;
  CDirInfo &set = *data->Set;
  const KString tableName = Wide(table);
  const KString name = data->SourceName + u"\\" + tableName;
  if (success == 0) {
    auto *list = static_cast<CMySQLBackupAPI::CStrings *>(details);
    const KString reason =
        list != nullptr && list->GetSize() == 4 ? Wide(list->GetAt(3)) : KString(u"Unknown error");
    WriteExchangeErrorLog(&set, name, reason);
    return 1;
  }
  const KString windowsFolder(pf::FromHostPath(folder != nullptr ? folder : "").c_str());
  KStringArray files;
  GetDirectoryListing(
      windowsFolder, u"*", files,
      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH | CFileSearcher::LISTING_CLEAR);
  if (files.GetSize() == 0) {
    WriteExchangeErrorLog(&set, name, HostValue(HT_NO_DUMP_FILES));
    return 1;
  }
  // The database's own options and objects come in folders without a name (no table has an
  // empty name): they are written like a table's, but they are not a table of the database.
  const bool isTable = !tableName.IsEmpty();
  CDynamicMemoryBlock none;
  if (WriteExchangeBackupArchiveFolder(data, tableName, none) == 0) {
    WriteExchangeErrorLog(&set, name, HostValue(HT_RECORD_FAILED));
    return 0;
  }
  uint64_t size = 0;
  for (int i = 0; i < files.GetSize(); ++i) {
    const KString path = files[i];
    const int slash = path.ReverseFind(u'\\');
    const KString file = slash >= 0 ? path.Mid(slash + 1) : path;
    int started = 0;
    if (WriteExchangeBackupArchiveFile(data, path, file, nullptr, started) == 0) {
      WriteExchangeErrorLog(&set, name, HostValue(HT_RECORD_FAILED));
      return 0;
    }
    const int64_t length = GetFileLength(path);
    if (length > 0) size += static_cast<uint64_t>(length);
  }
  data->TotalSize += size;
  if (!isTable) return 1;
  ++data->ItemCount;
  KString text;
  text.Format(HostValue(HT_TABLE_STAT), name, KString::FormatSize(size));
  set.WriteToLog(BACKUP_STAT_TYPE, text);
  return 1;
}

int CDirInfo::RunMySQLRestore(CRestoreInfo &request) {
  const KString folder = GetTemporaryRestoreFolder();
  if (folder.IsEmpty()) {
    WriteToLog(ERR_TYPE, u"No temporary restore folder can be made");
    return 1;
  }
  Database.InstanceName = request.NewInstanceName;
  MakeDirectory(folder);
  unsigned number = 0;
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
    node->item->NewName.Format(u"%s%c%u.dat", folder, u'\\', number++);
  int result = 0;
  try {
    DBPrepareRestoreFileQueueByCertainFileType(request, kItemArchiveType);
    const CRestoreInfo::CRestoreFileQueueResult run = request.ProcessQueue();
    // Only archives restored whole go to the host, and none after a cancelled run: a database
    // whose volumes were not all applied (cancelled, missing or damaged) is named as not
    // restored, and the run fails.
    const KStringArray restored = custrel::connectors::WholeRestoredArchives(
        *this, request, run, u"The archive of the database %s was not restored", result);
    if (restored.GetSize() > 0)
      SendProcessMessage(PM_RESTORED_ARCHIVES,
                         static_cast<long>(reinterpret_cast<intptr_t>(&restored)));
    // A table that the host failed to restore left an "ERROR" line: the run fails with it.
    if (IsProcessHasErrors() != 0) result = 1;
  } catch (int id) {
    if (id != -1) WriteToLog(ERR_TYPE, id);
    result = 1;
  } catch (...) {
    // The run's caller reports it; the restored archives go first all the same.
    request.DeleteAllInternalInfo();
    DeleteDirectory(folder, nullptr);
    throw;
  }
  // The restore thread is done with the folder before it goes.
  request.DeleteAllInternalInfo();
  DeleteDirectory(folder, nullptr);
  return result;
}

int CDirInfo::RestoreMySQLTable(const char16_t *database, const char16_t *table,
                                const char16_t *folder) {
  std::unique_ptr<CMySQLBackupAPI> api = LogOn(*this);
  if (api == nullptr) return 0;
  std::string hostFolder;
  const CImmutableANSIString db(database, kUtf8), name(table, kUtf8);
  if (folder == nullptr || !pf::ToHostPath(folder, hostFolder)) hostFolder.clear();
  if (api->RestoreTable(db, name, hostFolder.c_str()) != 0) return 1;
  KString text;
  text.Format(HostValue(HT_TABLE_RESTORE_FAILED), database != nullptr ? database : u"",
              table != nullptr ? table : u"");
  LogFailure(*this, text, api->GetLastError());
  return 0;
}
