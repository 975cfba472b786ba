// The run of a backup session: lock, log, commands, destination, the database type's work, and
// the close of the session. Also the pre- and post-backup commands and the mailing of the log.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "archive/zipfile.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/sendqueue.h"
#include "engine/sessionlog.h"
#include "engine/settingnames.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/kdateutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/power.h"
#include "foundation/processstarter.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "storage/backupstorage.h"

namespace {

namespace eng = custrel::engine;
namespace pf = custrel::platform;

// The archives of a session are named by the second the session began and a counter of the
// session, so two sessions of one set that began in the same second would give their archives
// the same names, and the later would overwrite the earlier's in the destination. A session
// therefore begins only once the second in which the set's last session began has passed. That
// second is kept in the process and, for the runs of other processes, in a file beside the
// set's catalogs, which the run reads and writes while it holds the set's lock (a lock of every
// process).
std::mutex g_sessionStartsLock;
std::map<std::u16string, int64_t> g_sessionStarts;  // by the set's log file

KString LastSessionStartFile(const CDirInfo &set) {
  return set.GetCatalogFolder() + u"last_session_start.txt";
}

int64_t LastSessionStart(const CDirInfo &set, const KString &logFile) {
  int64_t last = 0;
  {
    std::lock_guard<std::mutex> guard(g_sessionStartsLock);
    const auto found = g_sessionStarts.find(std::u16string(logFile, logFile.GetLength()));
    if (found != g_sessionStarts.end()) last = found->second;
  }
  KStringArray lines;
  lines.ReadFromFile(LastSessionStartFile(set), 64, 1, CHARSET_ANSI);
  if (lines.GetSize() > 0) last = std::max(last, eng::LeadingNumber64(lines[0]));
  return last;
}

void WaitForOwnSessionSecond(const CDirInfo &set, const KString &logFile) {
  const int64_t last = LastSessionStart(set, logFile);
  // A clock set back by more than that (or a test's clock) is not waited for.
  for (int64_t now = pf::WallSeconds(); now <= last && last - now <= 1; now = pf::WallSeconds())
    pf::SleepMs(20);
}

void NoteSessionStart(const CDirInfo &set, const KString &logFile, int64_t start) {
  {
    std::lock_guard<std::mutex> guard(g_sessionStartsLock);
    g_sessionStarts[std::u16string(logFile, logFile.GetLength())] = start;
  }
  const std::string text = std::to_string(start) + "\r\n";
  CReplacementFile file;
  if (file.Open(LastSessionStartFile(set)) != 0 &&
      file.Write(reinterpret_cast<const BYTE *>(text.data()), static_cast<unsigned>(text.size())) !=
          0)
    file.Commit();
}
using eng::HostValue;

// The database work of a run (the check, the listing and the backup) between the type's
// BeginBackupRun and EndBackupRun, so that what its connector keeps for them (a log-on) is made
// once and let go when the backup is done, however the run leaves.
class CDatabaseRun {
 public:
  CDatabaseRun(CDirInfo &set, const eng::CDatabaseTypeFunctions &functions)
      : m_Set(set), m_End(functions.EndBackupRun) {
    if (functions.BeginBackupRun != nullptr) functions.BeginBackupRun(set);
  }
  ~CDatabaseRun() { End(); }
  CDatabaseRun(const CDatabaseRun &) = delete;
  CDatabaseRun &operator=(const CDatabaseRun &) = delete;

  void End() {
    if (m_End != nullptr) m_End(m_Set);
    m_End = nullptr;
  }

 private:
  CDirInfo &m_Set;
  void (*m_End)(CDirInfo &set);
};

// Process-message parameters and answers.
constexpr unsigned kAnswerYes = 2;

constexpr DWORD kErrorWriteProtect = 19;

// A recently changed main archive: the run waits until it is this old.
constexpr int64_t kArchiveQuietSeconds = 62;
constexpr int64_t kArchiveWaitUntilSeconds = 65;

constexpr DWORD kKeepAwake = pf::ES_CONTINUOUS | pf::ES_SYSTEM_REQUIRED | pf::ES_AWAYMODE_REQUIRED;

constexpr int kLogLineLimit = 2000;
constexpr int64_t kLongLogBytes = 70000;
constexpr unsigned kLogCopyBlock = 4096;

const char16_t kDefaultMailSubject[] = u"$(STATUS) $(SET) on $(HOST) [$(TITLE)]";

bool StartsWith(const KString &text, const KString &prefix) {
  const int length = prefix.GetLength();
  return text.GetLength() >= length && text.Left(length) == prefix;
}

// The text after the tag and the one character that separates it from the argument.
KString ArgumentAfter(const KString &command, const KString &tag) {
  const int from = tag.GetLength() + 1;
  return command.GetLength() > from ? command.Mid(from) : KString();
}

// The line between the parts of a command's report.
KString DashLine() { return KString(u'-', 47); }

// The session part of an archive's or catalog's name ("YYYYMMDD_hhmmss" of
// "YYYYMMDD_hhmmss_NNNNN.<extension>..."); empty for a name of another form.
KString SessionOfName(const KString &name) {
  constexpr int kStampLength = 15;
  constexpr int kCounterEnd = 21;
  if (name.GetLength() <= kCounterEnd || name[kCounterEnd] != u'.') return KString();
  for (int i = 0; i < kCounterEnd; ++i) {
    const bool separator = i == 8 || i == kStampLength;
    if (separator ? name[i] != u'_' : (name[i] < u'0' || name[i] > u'9')) return KString();
  }
  return name.Left(kStampLength);
}

// The sessions of the set that began and have not come to their end, one stamp
// ("YYYYMMDD_hhmmss", as the session's archive names begin) a line, in a file beside the set's
// catalogs: a run that is killed leaves its stamp there.
KString BegunSessionsFile(const CDirInfo &set) {
  return set.GetCatalogFolder() + u"sessions_begun.txt";
}

KString SessionStamp(const std::tm &start) {
  KString stamp;
  stamp.Format(u"%04d%02d%02d_%02d%02d%02d", start.tm_year + 1900, start.tm_mon + 1, start.tm_mday,
               start.tm_hour, start.tm_min, start.tm_sec);
  return stamp;
}

KStringArray ReadBegunSessions(const CDirInfo &set) {
  constexpr int kMaxLines = 1000;
  KStringArray lines, stamps;
  lines.ReadFromFile(BegunSessionsFile(set), kMaxLines, 1, CHARSET_ANSI);
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString stamp = SessionOfName(lines[i] + u"_00000.");
    if (!stamp.IsEmpty() && stamps.FindNoCase(stamp) < 0) stamps.Add(stamp);
  }
  return stamps;
}

void WriteBegunSessions(const CDirInfo &set, const KStringArray &stamps) {
  const KString path = BegunSessionsFile(set);
  if (stamps.GetSize() == 0) {
    CFileAPI::remove_file(path);
    return;
  }
  std::string text;
  for (int i = 0; i < stamps.GetSize(); ++i)
    text += std::string(CImmutableANSIString(stamps[i])) + "\r\n";
  CReplacementFile file;
  if (file.Open(path) != 0 && file.Write(reinterpret_cast<const BYTE *>(text.data()),
                                         static_cast<unsigned>(text.size())) != 0)
    file.Commit();
}

// Removes from the destination the archives of the set's sessions that wrote no catalog there
// (a run that was killed, or one that stopped before its catalog): without a catalog no restore
// ever finds them, and they hold the databases' data all the same. Only once the send queue is
// empty, so that no catalog is still on its way. The stamps of the sessions done with are taken
// out of the list.
void RemoveArchivesWithoutCatalog(CDirInfo &set, CBackupStorage &storage, KStringArray &stamps) {
  if (stamps.GetSize() == 0 || set.GetSendQueue().GetFailedBackupArchivesCount() != 0) return;
  if (storage.IsSequentialAccess() != 0 || storage.RestartFileListPosition(1) == 0) return;
  KStringArray catalogued;
  CDiskFileInfo file;
  while (storage.GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    const KString session = SessionOfName(file.Name);
    if (!session.IsEmpty() && CBackupFileNames::IsCatalogFile(file.Name) != 0)
      catalogued.Add(session);
  }
  if (storage.RestartFileListPosition(0) == 0) return;
  while (storage.GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    const KString session = SessionOfName(file.Name);
    if (session.IsEmpty() || stamps.FindNoCase(session) < 0 || catalogued.FindNoCase(session) >= 0)
      continue;
    KString text;
    text.Format(storage.DeleteCurrentFile() != 0
                    ? u"%s: an archive of a session that wrote no catalog, removed"
                    : u"%s: an archive of a session that wrote no catalog, which cannot be removed",
                file.Name);
    set.WriteToLog(CDirInfo::REMOVED_TYPE, text);
  }
  stamps.RemoveAll();
}

// The path as the programs of this machine name it; the path itself when it cannot be mapped.
KString HostPathText(const KString &path) {
  std::string host;
  if (path.IsEmpty() || !pf::ToHostPath(static_cast<const char16_t *>(path), host)) return path;
  return KString(pf::NameFromHost(host).c_str());
}

}  // namespace

// ---- messages ----

void CDirInfo::SendBackupMessage() { SendProcessMessage(PM_STATUS_TEXT, HT_BACKING_UP); }

unsigned CDirInfo::SendUploadTextMessage(int id) {
  return GetSendQueue().SendUploadTextMessage(id);
}

// ---- stamps ----

void CDirInfo::MarkSuccessfulBackup() {
  if (IsProcessHasErrors() == 0) LastBackupStamp = pf::WallSeconds() - kStampOffset;
  Save();
}

void CDirInfo::SetLastFullSuccessBackupTime() {
  const KString path = GetLastFullSuccessBackupFileName();
  CFileHandle file =
      CFileAPI::open(path,
                     CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC |
                         CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return;
  CFileAPI::close(file);
  const int64_t when = m_SessionStartTime > 0 ? m_SessionStartTime : pf::WallSeconds();
  CFileAPI::SetFileTime(path, when, when);
}

// ---- preparation ----

void CDirInfo::InitTemporaryVariables() { GetSendQueue().SetStatusTextMode(1); }

void CDirInfo::InitPreBackupValues() {
  CCustrelState::confInfo.Load(nullptr);
  CSetSendQueue &queue = GetSendQueue();
  if (StorageInfo.IsRemoteStorage() != 0) {
    queue.SetBackgroundSend(1);
  } else {
    queue.SetBackgroundSend(0);
    queue.WaitForSendThreadFinish(0);
  }
}

// ---- commands ----

void CDirInfo::WriteCommandReport(const KString &command, const KStringArray &output,
                                  const KStringArray &errors, const KString &file, int done,
                                  DWORD error) {
  KStringArray block;
  block.Append(output);
  block.Add(DashLine());
  block.Append(errors);
  block.Add(DashLine());
  KStringArray listed;
  if (!file.IsEmpty()) listed.ReadFromFile(file, kLogLineLimit + 1, 1, CHARSET_ANSI);
  block.Append(listed);
  const char16_t *type = EXT_COMMAND_REPORT;
  if (done != 0) {
    WriteToLog(EXT_COMMAND_REPORT, command);
  } else {
    KString text;
    text.Format(HostValue(HT_COMMAND_FAILED), command, error);
    WriteToLog(WAR_TYPE, text);
    type = WAR_TYPE;
  }
  WriteStringsToLog(type, u"> ", block);
}

int CDirInfo::ExecCommands(KStringArray &commands, int statusId, const char16_t *currentFile) {
  if (commands.GetSize() == 0) return 1;
  if (statusId != 0) SendProcessMessage(PM_STATUS_TEXT, statusId);
  for (int i = 0; i < commands.GetSize(); ++i) {
    const KString listFile = GetTempFileNameW();
    KString command = commands[i];
    command.ReplaceNoCase(u"$(CurFile)", currentFile != nullptr ? currentFile : u"");
    command.ReplaceNoCase(u"$(FilesList)", u"");
    // The command is a program of this machine: it is given the list file's own path.
    command.ReplaceNoCase(u"$(LF)", HostPathText(listFile));

    int done = 1;
    // The script tag begins with the statement tag: it is looked for first.
    const bool script = StartsWith(command, CBackupExternalCommandTags::EXEC_SQL_SCRIPT);
    if (script || StartsWith(command, CBackupExternalCommandTags::EXEC_SQL)) {
      KString statement;
      if (script) {
        statement = u"@";
        statement += ArgumentAfter(command, CBackupExternalCommandTags::EXEC_SQL_SCRIPT);
      } else {
        statement = ArgumentAfter(command, CBackupExternalCommandTags::EXEC_SQL);
      }
      SendProcessMessage(PM_STATUS_TEXT, HT_RUNNING_SQL);
      KStringArray output;
      ExecSQLExpression(statement, output, 0);
      SendProcessMessage(PM_STATUS_TEXT, PM_CLEAR_TEXT);
    } else if (StartsWith(command, CBackupExternalCommandTags::READ_FILE_IN_LOG)) {
      // No process: the named file's lines are the report.
      WriteCommandReport(command, KStringArray(), KStringArray(),
                         ArgumentAfter(command, CBackupExternalCommandTags::READ_FILE_IN_LOG), 1,
                         0);
    } else {
      KStringArray output;
      KStringArray errors;
      done = CProcessStarter::Execute(command, output, errors, 0, 0) != 0 ? 1 : 0;
      // A failed command carries the system's last error (for a wrong exit code, 1,000,000 plus
      // the exit code).
      WriteCommandReport(command, output, errors, listFile, done,
                         done != 0 ? 0 : pf::GetLastError());
    }
    if (!listFile.IsEmpty()) CFileAPI::remove_file(listFile);
    if (done == 0 && ContinueCommandFail == 0) return 0;
  }
  return 1;
}

// ---- the run ----

int CDirInfo::RunBackup(int type, IProcessMessageController *controller, int option) {
  if (controller == nullptr) return 2;
  if (LockBackupSet(controller, nullptr) != LOCK_DONE) return 2;
  int storageOpened = 0;
  // Nothing reaches the host's thread: the session ends as failed, with the reason in the log.
  auto failed = [this](const char *what) {
    m_bHasErrors = 1;
    try {
      KString text;
      text.Format(u"The backup session stopped on an unexpected error: %hs", what);
      WriteToLog(ERR_TYPE, text);
    } catch (...) {
    }
    if (m_pCatalog != nullptr) m_pCatalog->StopBackupQueue();
  };
  try {
    RunBackupSteps(type, option, storageOpened);
  } catch (const std::exception &error) {
    failed(error.what());
  } catch (...) {
    failed("unknown exception");
  }
  try {
    return EndBackupSession(type, storageOpened);
  } catch (...) {
    UnLockBackupSet();
    pf::SetThreadExecutionState(pf::ES_CONTINUOUS);
    return 0;
  }
}

void CDirInfo::RunBackupSteps(int &type, int option, int &storageOpened) {
  const int remote = StorageInfo.IsRemoteStorage();
  SendProcessMessage(PM_STATUS_TEXT, PM_CLEAR_TEXT);
  SendProcessMessage(PM_PROGRESS_TEXT, PM_CLEAR_TEXT);
  InitTemporaryVariables();  // status-text mode 1
  CSetSendQueue &queue = GetSendQueue();
  InitPreBackupValues();
  SetMainCatalogFileName();

  // An archive written moments ago may still be in use by the session that wrote it.
  _stat64 st{};
  if (!StorageInfo.ArchiveFileName.IsEmpty() &&
      CFileAPI::stat(StorageInfo.ArchiveFileName, &st) == 0) {
    const int64_t modified = st.st_mtim.tv_sec;
    if (modified > pf::WallSeconds() - kArchiveQuietSeconds) {
      SendProcessMessage(PM_STATUS_TEXT, HT_WAIT_FOR_ARCHIVE);
      while (pf::WallSeconds() < modified + kArchiveWaitUntilSeconds) {
        pf::SleepMs(1000);
        if (SendProcessMessage(PM_GO_ON, 0) == 0) return;
      }
    }
  }

  const KString logFile = GetLogFileName();
  WaitForOwnSessionSecond(*this, logFile);
  OpenLog(type == 0 ? HT_FULL_BACKUP_TITLE : HT_DIFFERENTIAL_TITLE);
  NoteSessionStart(*this, logFile, GetLogStartSessionTime());
  KStringArray begun = ReadBegunSessions(*this);
  begun.Add(SessionStamp(GetLogStartSessionTm()));
  WriteBegunSessions(*this, begun);

  if (ExecCommands(StartCommands, HT_PRE_COMMANDS, nullptr) == 0) {
    m_bHasErrors = 1;
    return;
  }
  if (SendProcessMessage(PM_GO_ON, 0) == 0) return;

  if (remote != 0 && OpenStorageForBackup(type, storageOpened) == 0) return;

  queue.SetStatusTextMode(remote == 0 ? 1 : 0);
  EnableBackupRestorePrivileges(1);

  if (type == 0) {
    CFileAPI::remove_file(StorageInfo.ArchiveFileName);
    DeleteCatalogFiles();
  }

  pf::SetThreadExecutionState(kKeepAwake);
  if (Database.DatabaseType.IsEmpty()) Database.DatabaseType = u"ORACLE";

  COracleCatalogFile &catalog = GetCatalog();
  catalog.MarkStartProcessPoint(this);
  if (OracleBackupMode != 1) catalog.StartBackupQueue();
  const eng::CVersionHistoryFunctions history = eng::GetVersionHistoryFunctions();
  if (history.Construct != nullptr) history.Construct(*this, KeepOldBackupSessionDays);

  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(GetDBType());
  CDatabaseRun run(*this, functions);

  COracleTableSpaceList items;
  SendProcessMessage(PM_PROGRESS_TEXT, HT_CHECKING_DATABASE);
  KStringArray output;
  const CDatabaseCompatibleError compatible = IsDatabaseCompatible(output);
  if (compatible != DB_COMPATIBLE) {
    const int id = compatible == DB_FILE_SIZE_OUT_OF_RANGE   ? HT_FILE_SIZE_OUT_OF_RANGE
                   : compatible == DB_BLOCK_SIZE_UNSUPPORTED ? HT_BLOCK_SIZE_UNSUPPORTED
                                                             : HT_DATABASE_NOT_ANSWERING;
    WriteMessageWithOutput(ERR_TYPE, id, output);
    m_bHasErrors = 1;
    catalog.StopBackupQueue();
    return;
  }
  if (GetListOfTablespaces(items) == 0) {
    WriteMessageWithOutput(ERR_TYPE, HT_CANNOT_LIST_ITEMS, KStringArray());
    m_bHasErrors = 1;
    catalog.StopBackupQueue();
    return;
  }
  if (!TablespacesToBackup.IsEmpty()) {
    KStringArray selected;
    TablespacesToBackup.DivideOnParts(selected, u';');
    for (auto *node = items.GetHeadNode(); node != nullptr;) {
      auto *next = node->next;
      if (selected.FindNoCase(node->item->GetName()) < 0) items.RemoveNode(node, 1);
      node = next;
    }
  }

  SendProcessMessage(PM_PROGRESS_TEXT, HT_BACKING_UP);
  SendBackupMessage();
  int result = 0;
  if (functions.Backup != nullptr) {
    result = functions.Backup(*this, type, items, option);
  } else {
    // A type that cannot back anything up fails the session rather than report an empty success.
    KString text;
    text.Format(u"The database type \"%s\" has no backup function: nothing was backed up",
                Database.DatabaseType);
    WriteToLog(ERR_TYPE, text);
  }
  run.End();
  CloseBackupSession(result);
}

int CDirInfo::OpenStorageForBackup(int &type, int &storageOpened) {
  KStringArray errors;
  CBackupStorage *storage = StorageInfo.OpenStorage(errors);
  if (storage == nullptr) {
    WriteStorageErrors(HT_STORAGE_OPEN_FAILED, errors);
    return 0;
  }
  storageOpened = 1;
  errors.RemoveAll();
  if (storage->IsReadOnly(errors) != 0) {
    if (errors.GetSize() == 0) errors.Add(GetSystemErrorText(kErrorWriteProtect));
    WriteStorageErrors(HT_STORAGE_OPEN_FAILED, errors);
    return 0;
  }
  errors.RemoveAll();
  if (storage->PrepareStorageForBackup(type, errors) == 0) {
    WriteStorageErrors(HT_STORAGE_OPEN_FAILED, errors);
    return 0;
  }
  CSetSendQueue &queue = GetSendQueue();
  queue.SetStatusTextMode(0);
  const int sent = queue.SendQueuedBackupArchives(type);
  queue.SetStatusTextMode(1);
  if (sent == 0) return 0;
  SendProcessMessage(PM_QUEUE_HANDLED, 0);
  storage->SetLogUploadErrorsFlag(0);
  return 1;
}

void CDirInfo::WriteStorageErrors(int id, const KStringArray &errors) {
  WriteMessageWithOutput(ERR_TYPE, id, errors);
  m_bHasErrors = 1;
}

void CDirInfo::CloseBackupSession(int backupResult) {
  COracleCatalogFile &catalog = GetCatalog();
  catalog.WaitForAllBackupThreads();
  catalog.StopBackupQueue();
  if (catalog.UpdateLocalPatchArchive() == 0) WriteToLog(ERR_TYPE, HT_PATCH_ARCHIVE_FAILED);
  catalog.DeleteNewPatchDBFile();

  CSetSendQueue &queue = GetSendQueue();
  queue.WaitForSendThreadFinish(1);

  const eng::CVersionHistoryFunctions history = eng::GetVersionHistoryFunctions();
  if (history.DeleteOutOfHistory != nullptr) history.DeleteOutOfHistory(*this);

  if (backupResult != 0 && StorageInfo.IsRemoteStorage() != 0 &&
      SendProcessMessage(PM_GO_ON, 0) != 0)
    queue.AddToSendQueue(CBackupFileNames::GetSetDB(), CBackupFileNames::SHORT_MAIN_INFO_FILE, 0);

  WriteSessionStat(0);
  ExecCommands(AfterCommands, HT_POST_COMMANDS, nullptr);
}

int CDirInfo::EndBackupSession(int type, int storageOpened) {
  CSetSendQueue &queue = GetSendQueue();
  queue.WaitForSendThreadFinish(1);
  CBackupStorage *storage = StorageInfo.GetStorage();
  if (storageOpened != 0 && storage != nullptr && SendProcessMessage(PM_GO_ON, 0) != 0) {
    storage->SetLogUploadErrorsFlag(1);
    queue.SendFailedBackupArchives(1);
    queue.WaitForSendThreadFinish(1);
    storage->VerifyWrittenFiles();
  }
  // The sessions begun and not ended, this one among them: their archives without a catalog go
  // once the destination can be listed; the others wait for the next session.
  if (m_SessionStartTime > 0) {
    KStringArray begun = ReadBegunSessions(*this);
    const KString own = SessionStamp(GetLogStartSessionTm());
    if (begun.FindNoCase(own) < 0) begun.Add(own);
    if (storageOpened != 0 && storage != nullptr && SendProcessMessage(PM_GO_ON, 0) != 0)
      RemoveArchivesWithoutCatalog(*this, *storage, begun);
    const int index = begun.FindNoCase(own);
    if (index >= 0) begun.RemoveAt(index);
    WriteBegunSessions(*this, begun);
  }
  if (SendProcessMessage(PM_GO_ON, 0) != 0) {
    if (IsProcessHasErrors() == 0) MarkSuccessfulBackup();
    SendBackupProtocol();
  }
  queue.WaitForSendThreadFinish(1);
  queue.SetStatusTextMode(1);
  StorageInfo.CloseStorage();

  WriteToLog(eng::kLogResultType, GetProcessResultTitle());
  CloseLog();

  const int hasErrors = IsProcessHasErrors();
  if (SendProcessMessage(PM_GO_ON, 0) != 0 && hasErrors == 0 && type == 0)
    SetLastFullSuccessBackupTime();

  SendProcessMessage(PM_STATUS_TEXT, PM_CLEAR_TEXT);
  InitTemporaryVariables();
  DeleteTempFiles();
  EnableBackupRestorePrivileges(0);
  UnLockBackupSet();
  pf::SetThreadExecutionState(pf::ES_CONTINUOUS);
  return hasErrors == 0 ? 1 : 0;
}

// ---- the log by mail ----

int CDirInfo::CopySessionLog(const char16_t *target) {
  if (!m_LogFile.IsOK() || m_LogStartPosition == ~uint64_t{0}) return 0;
  CFileHandle out =
      CFileAPI::open(target,
                     CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC |
                         CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (!out.IsOK()) return 0;
  int copied = 1;
  {
    CLockSemaphore *lock = m_pLogLock;
    if (lock != nullptr) lock->Lock(0xFFFFFFFF);
    if (CFileAPI::seek(m_LogFile, static_cast<int64_t>(m_LogStartPosition), SEEK_SET) < 0) {
      copied = 0;
    } else {
      char block[kLogCopyBlock];
      for (;;) {
        const int n = CFileAPI::read(m_LogFile, block, kLogCopyBlock);
        if (n < 0) copied = 0;
        if (n <= 0) break;
        if (CFileAPI::write(out, block, static_cast<unsigned>(n)) != n) {
          copied = 0;
          break;
        }
      }
    }
    CFileAPI::seek(m_LogFile, 0, SEEK_END);
    if (lock != nullptr) lock->UnLock();
  }
  if (CFileAPI::close(out) != 0) copied = 0;
  return copied;
}

int CDirInfo::SendBackupProtocol() {
  CCustrelState::confInfo.Load(nullptr);
  const CLogDeliveryMethodInfo &delivery = CCustrelState::confInfo.LogDelivery;
  CBackupStorageInfo mailInfo;
  mailInfo.AssociateBackupSet(this);
  mailInfo.StorageType = static_cast<CBackupStorageInfo::CStorageType>(delivery.StorageType);
  mailInfo.Mail = delivery.Mail;
  mailInfo.SystemMail.Recipients = delivery.SystemMailRecipients;
  mailInfo.SystemMail.Flags = delivery.SystemMailFlags;
  KStringArray errors;
  CBackupStorage *mail = mailInfo.OpenStorage(errors);

  const bool sendMail =
      mail != nullptr && (delivery.MailOnlyOnErrorsOrWarnings == 0 || IsProcessHasErrors() != 0 ||
                          IsProcessHasWarnings() != 0);
  const bool keepCopy = SendProcessMessage(PM_KEEP_LOG_COPY, 0) == kAnswerYes;
  if (!sendMail && !keepCopy) return 1;

  KString subject = pConfDB != nullptr ? pConfDB->GetValue(u"CustomMailSubject") : KString();
  if (subject.IsEmpty()) subject = HostValue(HT_MAIL_SUBJECT);
  if (subject.IsEmpty()) subject = kDefaultMailSubject;
  KString when;
  KDateUtil::TimeToString(m_SessionStartTime, when);
  KString title;
  title.Format(u"%s - %s", m_SessionTitle, when);
  subject.Replace(u"$(TITLE)", title);
  subject.Replace(u"$(SET)", Description);
  subject.Replace(u"$(HOST)", GetNetworkComputerName(ComputerNameNetBIOS));
  subject.Replace(u"$(STATUS)", HostValue(eng::LeadingNumber(GetProcessResultTitle())));
  subject.Replace(u"$(VERSION)", HostValue(HT_PRODUCT_VERSION));

  KString folder = GenerateTempFolder();
  if (folder.IsEmpty()) return 0;
  folder += u'\\';
  KString plain = folder;
  plain += u"log.txt";

  int result = 0;
  if (CopySessionLog(plain) != 0) {
    _stat64 st{};
    CFileAPI::stat(plain, &st);
    KString text;
    KString attachment;
    KString copy = plain;
    bool zipped = false;
    int made = 1;
    if (st.st_size > kLongLogBytes) {
      text = u"See attached archive";
      attachment = plain;
      attachment += u".zip";
      KStringArray files;
      files.Add(plain);
      made = CZipFile::CreateZIPArchive(attachment, 1, files, subject);
      if (made != 0 && SendProcessMessage(PM_KEEP_ZIPPED_LOG, 0) == kAnswerYes) {
        copy = attachment;
        zipped = true;
      }
    } else {
      CDynamicMemoryBlock bytes;
      if (bytes.AppendFile(plain) != 0 && bytes.Append("", 1) != 0)
        text = KString::GetStringFromANSI(reinterpret_cast<const char *>(bytes.GetData()), 65001);
    }
    if (made != 0) {
      result = 1;
      if (sendMail &&
          mail->UploadFile(
              attachment.IsEmpty() ? nullptr : static_cast<const char16_t *>(attachment), subject,
              text, 0) == 0)
        result = 0;
      if (keepCopy && StorageInfo.GetStorage() != nullptr) {
        const std::tm start = GetLogStartSessionTm();
        KString name;
        name.Format(u"log_%04d%02d%02d_%02d%02d.txt", start.tm_year + 1900, start.tm_mon + 1,
                    start.tm_mday, start.tm_hour, start.tm_min);
        if (zipped) name += u".zip";
        // The queued copy lives outside the folder removed below, so that a copy that cannot be
        // sent now stays queued for the next session.
        const KString queued = GenerateTempFileName();
        if (queued.IsEmpty() || CopyFileWithCallback(copy, queued, 0, nullptr, nullptr, 0) == 0 ||
            GetSendQueue().AddToSendQueue(queued, name, 1) == 0) {
          if (!queued.IsEmpty()) CFileAPI::remove_file(queued);
          result = 0;
        }
      }
    }
  }
  GetSendQueue().WaitForSendThreadFinish(1);
  DeleteDirectory(folder, nullptr);
  return result;
}
