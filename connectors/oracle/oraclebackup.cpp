// The Oracle backup of one session. A step that fails throws CStepFailed with a message number
// (0: the step logged its error itself, or the host cancelled); CDirInfo::RunOracleBackup logs the
// number and ends the run.
#include "connectors/oraclebackup.h"

#include <vector>

#include "connectors/oracle.h"
#include "connectors/oraclehome.h"
#include "connectors/toolentry.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/settings.h"

namespace custrel::connectors {

namespace {

// Carries out one Oracle backup session from the first check to the sending of the catalog.
// RunOracleBackup stops if a tablespace is still in backup mode, makes a checkpoint, backs up the
// tablespaces one after another, then takes the control file, archived logs, parameter files and
// finally the session catalog. In hot mode a tablespace's files are handed over between BEGIN
// BACKUP and END BACKUP, with a guard for early exits; in offline mode the queue is run between a
// shutdown and a startup. InstallOracleBackup enters the whole into the engine's table as database
// type 1.
constexpr int PM_SET_TEXT = 101;
constexpr int PM_TABLESPACE = 102;

constexpr int kMsgStillInBackupMode = 27222;
constexpr int kMsgCheckpoint = 27069;
constexpr int kMsgCheckpointFailed = 27065;
constexpr int kMsgCopying = 27070;
constexpr int kMsgCopyFailed = 27071;
constexpr int kMsgBeginBackup = 27030;
constexpr int kMsgEndBackup = 27031;
constexpr int kMsgNoStatus = 27055;
constexpr int kMsgAlterFailed = 27057;
constexpr int kMsgShutdown = 27211;
constexpr int kMsgShutdownFailed = 27210;
constexpr int kMsgStartup = 27212;
constexpr int kMsgStartupFailed = 27213;
constexpr int kMsgControlFile = 27032;
constexpr int kMsgControlScriptFailed = 27059;
constexpr int kMsgControlFilesQuery = 27075;
constexpr int kMsgNoParameterFile = 27252;
constexpr int kMsgDriverWait = 2447;

// Only the hot mode puts tablespaces into backup mode. The offline mode shuts the database down
// while the queue runs, and the driver mode waits for the backup threads before the control file
// is taken.
constexpr int kModeHot = 0;
constexpr int kModeOffline = 1;
constexpr int kModeDriver = 2;

// These values go with the catalog entries. 5 is left out here because oracle.cpp uses it for
// archived logs.
constexpr int kTypeParameterFile = 1;
constexpr int kTypeControlFile = 2;
constexpr int kTypeDataFile = 3;
constexpr int kTypeLogMember = 4;
constexpr int kTypeControlScript = 6;
constexpr int kTypePasswordFile = 7;

const char16_t *const kError = u"ERROR";

struct CStepFailed {
  int id;
};

// Without a message database the text is empty.
KString Text(int id) { return pConfDB != nullptr ? pConfDB->GetValue(id) : KString(); }

// An answer of 0 means stop. The exception carries number 0, so the run ends without an error
// line.
void Poll(CDirInfo &set) {
  if (set.SendProcessMessage(PM_GO_ON, 0) == 0) throw CStepFailed{0};
}

// The name as an identifier in double quotes: whatever a name holds, it cannot change the
// statement around it.
KString QuotedIdentifier(const KString &name) {
  KString quoted = name;
  // A quote inside the name is doubled: A"B becomes "A""B".
  quoted.Replace(u"\"", u"\"\"");
  return KString(u"\"") + quoted + u"\"";
}

KString GetTablespaceStatus(CDirInfo &set, const KString &name) {
  KString literal = name;
  // Here the name is a string literal, not an identifier, so it is the single quote that is
  // doubled: O'X becomes O''X.
  literal.Replace(u"'", u"''");
  KString statement;
  statement.Format(u"SELECT STATUS FROM sys.dba_tablespaces WHERE TABLESPACE_NAME='%s'",
                   static_cast<const char16_t *>(literal));
  KStringArray output;
  // The result is not checked because a failure is read from the output. ORA-01219 means the
  // database is not open; reporting OFFLINE for it keeps the caller from sending BEGIN BACKUP.
  set.ExecSQLExpression(statement, output, nullptr, 1);
  for (int i = 0; i < output.GetSize(); ++i)
    if (output[i].Find(u"ORA-01219") >= 0) return KString(u"OFFLINE");
  // No line, or more than one, gives an empty status, which the caller turns into kMsgNoStatus.
  return output.GetSize() == 1 ? output[0] : KString();
}

// The clause goes into the statement as it stands, so it must be fixed text; only the name is
// quoted.
int AlterTablespace(CDirInfo &set, const KString &name, const char16_t *clause) {
  KString statement;
  statement.Format(u"ALTER TABLESPACE %s %s", static_cast<const char16_t *>(QuotedIdentifier(name)),
                   clause);
  KStringArray output;
  return set.ExecSQLExpression(statement, output, 0);
}

// The status is filled in on begin and read on end, so the caller must pass the same variable to
// both calls. Only an ONLINE tablespace is altered; an offline or read-only one gets neither
// statement. Outside hot mode nothing happens and the status stays as it was.
void AlterTablespaceBackupMode(CDirInfo &set, const KString &name, int begin, KString &status) {
  if (set.OracleBackupMode != kModeHot) return;
  if (begin != 0) {
    set.SendTextMessage(PM_TABLESPACE, name);
  } else {
    // No file of the tablespace may still be read when it leaves backup mode.
    set.GetCatalog().WaitForAllBackupThreads();
  }
  set.SendProcessMessage(PM_STATUS_TEXT, begin != 0 ? kMsgBeginBackup : kMsgEndBackup);
  if (begin != 0) {
    status = GetTablespaceStatus(set, name);
    if (status.IsEmpty()) throw CStepFailed{kMsgNoStatus};
  }
  if (status == u"ONLINE" &&
      AlterTablespace(set, name, begin != 0 ? u"BEGIN BACKUP" : u"END BACKUP") == 0)
    throw CStepFailed{kMsgAlterFailed};
}

// Takes a tablespace out of backup mode when it is left early by a failure or a cancel.
class CBackupModeGuard {
 public:
  // Holds a reference to the set, so it must not outlive it. It does nothing until m_bActive is
  // set, which happens after BEGIN BACKUP has succeeded.
  CBackupModeGuard(CDirInfo &set, const KString &name) : m_Set(set), m_Name(name) {}
  CBackupModeGuard(const CBackupModeGuard &) = delete;
  CBackupModeGuard &operator=(const CBackupModeGuard &) = delete;
  ~CBackupModeGuard() {
    if (!m_bActive) return;
    // The exception must not leave the destructor: it may be running while another exception is on
    // its way, and that would end the program.
    try {
      // The guard is only active for a tablespace that was ONLINE at the start, so the status can
      // be fixed here.
      KString status(u"ONLINE");
      AlterTablespaceBackupMode(m_Set, m_Name, 0, status);
    } catch (const CStepFailed &failed) {
      m_Set.WriteToLog(kError, failed.id);
    }
  }
  bool m_bActive = false;

 private:
  CDirInfo &m_Set;
  KString m_Name;
};

KString FileNamePart(const KString &path) {
  // Starting at -1 makes a path without a separator come back whole, since Mid(0) is the full
  // text. Both separators count because the paths come from the database's host, which may be
  // Windows or Linux.
  int cut = -1;
  for (int i = 0; i < path.GetLength(); ++i)
    if (path[i] == u'\\' || path[i] == u'/') cut = i;
  return path.Mid(cut + 1);
}

// The staging copy's name: the folder, a separator and the data file's own name, made unique
// among this session's copies by a number when two data files share a name.
KString StagingName(const KString &folder, const KString &file, KStringArray &taken) {
  KString base = folder;
  base.TrimRight(u"\\/");
  base += u"\\";
  base += FileNamePart(file);
  KString target = base;
  for (int n = 1; taken.FindNoCase(target) >= 0; ++n) target.Format(u"%s.%d", base, n);
  taken.Add(target);
  return target;
}

void BackupOracleTablespace(CDirInfo &set, int runType, COracleTableSpaceInfo &item,
                            KStringArray &taken) {
  const KString name = item.GetName();
  const KStringArray &files = item.GetDataFiles();
  CBackupModeGuard guard(set, name);
  KString status;
  AlterTablespaceBackupMode(set, name, 1, status);
  // Set after the begin call, because that call throws if BEGIN BACKUP fails and there is then
  // nothing to end.
  guard.m_bActive = set.OracleBackupMode == kModeHot && status == u"ONLINE";

  KStringArray sources;
  std::vector<int> removeSource;
  // Staging copies are made only for run type 0 in hot mode with a staging folder set and the
  // tablespace ONLINE. They shorten the time in backup mode to that of the copying.
  if (runType == 0 && set.OracleBackupMode == kModeHot && !set.FullBackupCopyToFolder.IsEmpty() &&
      status == u"ONLINE") {
    set.SendProcessMessage(PM_STATUS_TEXT, kMsgCopying);
    bool all = true;
    for (int i = 0; i < files.GetSize(); ++i) {
      const KString target = StagingName(set.FullBackupCopyToFolder, files[i], taken);
      // An existing file at the target belongs to someone else: it is never overwritten.
      if (CopyFileWithCallback(files[i], target, 1, nullptr, nullptr, 0) == 0) {
        KString text;
        text.Format(Text(kMsgCopyFailed), static_cast<const char16_t *>(files[i]),
                    static_cast<const char16_t *>(target));
        set.WriteToLog(u"WARNING", text);
        // A file that could not be copied is read from its original place, so the tablespace has
        // to stay in backup mode until the end. The 0 keeps the data file itself from being
        // removed after the backup.
        sources.Add(files[i]);
        removeSource.push_back(0);
        all = false;
      } else {
        sources.Add(target);
        removeSource.push_back(1);
      }
    }
    // With every file copied, nothing more is read from the tablespace and it can leave backup
    // mode at once. Setting the status to OFFLINE keeps the closing call below from sending END
    // BACKUP a second time.
    if (all) {
      AlterTablespaceBackupMode(set, name, 0, status);
      guard.m_bActive = false;
      status = u"OFFLINE";
    }
  } else {
    for (int i = 0; i < files.GetSize(); ++i) {
      sources.Add(files[i]);
      removeSource.push_back(0);
    }
  }

  set.SendProcessMessage(PM_STATUS_TEXT, kMsgSearchingFiles);
  // The branches above added one source and one removal flag per data file, so the same index fits
  // all three lists.
  for (int i = 0; i < files.GetSize(); ++i) {
    // The name keeps the tablespace and the original path even when a copy is read, for example
    // "USERS|/u01/users01.dbf".
    KString catalogName;
    catalogName.Format(u"%s|%s", static_cast<const char16_t *>(name),
                       static_cast<const char16_t *>(files[i]));
    set.BackupAndSendFile(catalogName, sources[i], runType, removeSource[static_cast<size_t>(i)],
                          kTypeDataFile);
  }
  // In hot mode this waits for the backup threads before END BACKUP. The guard is switched off
  // only afterwards, so if this call throws, the guard tries once more.
  AlterTablespaceBackupMode(set, name, 0, status);
  guard.m_bActive = false;
}

int BackupOracleControlFile(CDirInfo &set) {
  set.SendProcessMessage(PM_PROGRESS_TEXT, kMsgControlFile);
  set.SendProcessMessage(PM_STATUS_TEXT, kMsgSearchingFiles);
  const KString script = GetCreateControlFileScript();
  KString path = set.GetTempFileNameW();
  KStringArray output;
  int last = -1;
  if (set.ExecSQLExpression(script, output, 0) != 0) {
    for (int i = 0; i < output.GetSize(); ++i) {
      output[i].TrimRight();
      // The script prints a lone semicolon after its statements, one of them with a trailing
      // blank, hence the trim. The last such line marks the end of the usable text; without one
      // the script counts as failed.
      if (output[i] == u";") last = i;
    }
  }
  if (last >= 0) {
    // Cuts off whatever follows the last semicolon: with 40 lines and last at 37, two lines are
    // removed from index 38.
    output.RemoveAt(last + 1, output.GetSize() - last - 1);
    set.WriteStringsToLog(u"CONTROLFILE_DUMP", u"", output);
    // Only the extension changes: a ".tmp" inside a folder name stays as it is.
    const int length = path.GetLength();
    // For example "C:\t.tmp\ab12.tmp" becomes "C:\t.tmp\ab12.cfs". A name without that ending
    // simply gets ".cfs" added.
    if (length >= 4 && CompareStringsNoCase(path.Right(4), u".tmp") == 0)
      path = path.Left(length - 4);
    if (!path.IsEmpty()) path += u".cfs";
  }
  // The order matters: the file must be saved before it is entered in the catalog.
  if (last < 0 || path.IsEmpty() || output.SaveToFile(path, 0, CHARSET_ANSI) == 0 ||
      set.GetCatalog().AddBackedFile(path, path, 0, kTypeControlScript) == nullptr) {
    set.WriteToLog(kError, kMsgControlScriptFailed);
    return 0;
  }

  KStringArray names;
  // The first line holds the control files, separated by commas, and the others a log member each
  // as "group|path". Fewer than two lines means that one of the halves is missing.
  if (set.ExecSQLExpression(u"SELECT value FROM sys.v$parameter WHERE name='control_files' "
                            u"UNION ALL SELECT group#||'|'||member FROM sys.v$logfile",
                            names, 1) == 0 ||
      names.GetSize() < 2) {
    set.WriteToLog(kError, kMsgControlFilesQuery);
    return 0;
  }
  KStringArray controlFiles;
  names[0].DivideOnParts(controlFiles, u',');
  for (int i = 0; i < controlFiles.GetSize(); ++i) {
    KString file = controlFiles[i];
    file.TrimLeft();
    file.TrimRight();
    if (!file.IsEmpty()) set.BackupAndSendFile(file, nullptr, 0, 0, kTypeControlFile);
  }
  for (int i = 1; i < names.GetSize(); ++i)
    set.BackupAndSendFile(names[i], nullptr, 0, 0, kTypeLogMember);
  return 1;
}

// The queue is started after the shutdown and must be empty before the startup, so the files are
// read while the database is closed and cannot change. A failed shutdown ends the session before
// anything is read. A failed startup is only logged, because the files have been taken by then.
void StartOfflineOracleBackup(CDirInfo &set) {
  KStringArray output;
  set.SendProcessMessage(PM_PROGRESS_TEXT, kMsgShutdown);
  if (set.ExecOracleSRVMGRLExpression(u"shutdown immediate", output) == 0)
    throw CStepFailed{kMsgShutdownFailed};
  set.SendProcessMessage(PM_PROGRESS_TEXT, kMsgSearchingFiles);
  COracleCatalogFile &catalog = set.GetCatalog();
  catalog.StartBackupQueue();
  catalog.WaitForAllBackupThreads();
  set.SendProcessMessage(PM_PROGRESS_TEXT, kMsgStartup);
  output.RemoveAll();
  if (set.ExecOracleSRVMGRLExpression(u"startup", output) == 0)
    set.WriteToLog(kError, kMsgStartupFailed);
}

// Returns 1 even when no parameter file is found: that is logged together with the last path
// tried, and the session goes on.
int BackupParameterFiles(CDirInfo &set) {
  KString parameterFile;
  KString passwordFile;
  KStringArray files;
  const KString sid = set.Database.InstanceName;
  COracleCatalogFile &catalog = set.GetCatalog();
  if (GetOracleParamAndPswdFileNames(sid, parameterFile, passwordFile, files) != 0) {
    for (int i = 0; i < files.GetSize(); ++i)
      catalog.AddBackedFile(files[i], files[i], 0, kTypeParameterFile);
    if (IsFileExist(passwordFile))
      catalog.AddBackedFile(passwordFile, passwordFile, 0, kTypePasswordFile);
  } else {
    set.WriteToLog(kError, kMsgNoParameterFile);
    set.WriteToLog(kError, KString(u"> ") + parameterFile);
  }
  return 1;
}

int BackupEntry(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  return set.RunOracleBackup(type, items, option);
}

}  // namespace

// The base is optional; pass null when only the folder is wanted.
KString GetOracleParamAndPswdFolder(const char16_t *sid, KString *oracleBase) {
  const COracleHome home = FindOracleHome(sid);
  if (oracleBase != nullptr) *oracleBase = home.Base;
  return home.ControlFolder;
}

int GetOracleParamAndPswdFileNames(const char16_t *sid, KString &parameterFile,
                                   KString &passwordFile, KStringArray &files) {
  const COracleHome home = FindOracleHome(sid);
  const KString &folder = home.ControlFolder;
  // Without a control folder the result is 0 and the output arguments are left as they were.
  if (folder.IsEmpty()) return 0;
  // The folder is joined without a separator, so it must end in one: "/ora/dbs/" and ORCL give
  // "/ora/dbs/initORCL.ora".
  parameterFile.Format(u"%sinit%s.ora", static_cast<const char16_t *>(folder), sid);
  // The password file's name follows the platform of the installation; a file of the other
  // form that is there instead is taken.
  KString linuxPassword;
  KString windowsPassword;
  linuxPassword.Format(u"%sorapw%s", static_cast<const char16_t *>(folder), sid);
  windowsPassword.Format(u"%spwd%s.ora", static_cast<const char16_t *>(folder), sid);
  passwordFile = home.IsLinux() ? linuxPassword : windowsPassword;
  if (!IsFileExist(passwordFile)) {
    const KString &other = home.IsLinux() ? windowsPassword : linuxPassword;
    if (IsFileExist(other)) passwordFile = other;
  }
  KStringArray found;
  if (IsFileExist(parameterFile)) {
    KStringArray lines;
    lines.ReadFromFile(parameterFile, 2000, 1, CHARSET_ANSI);
    for (int i = 0; i < lines.GetSize(); ++i) {
      const KString &line = lines[i];
      // In ifile='/a/b.ora' the path starts at index 7 and the closing quote is at 15, so Left(8)
      // gives /a/b.ora. Requiring the quote beyond 7 rules out an empty path and a line with only
      // the opening quote.
      const int quote = line.ReverseFind(u'\'');
      if (line.GetLength() > 7 && CompareStringsNoCaseLen(line, u"ifile='", 7) == 0 && quote > 7)
        found.Add(line.Mid(7).Left(quote - 7));
    }
  } else {
    // Without an init file the server parameter file is tried; the return value then tells whether
    // that one exists.
    parameterFile.Format(u"%sspfile%s.ora", static_cast<const char16_t *>(folder), sid);
  }
  found.Add(parameterFile);
  // The copies of the parameter file below ORACLE_BASE; without a base there is no such folder
  // (and never one below the current folder).
  if (!home.Base.IsEmpty()) {
    const KString pfile =
        JoinOraclePath(JoinOraclePath(JoinOraclePath(home.Base, u"admin"), sid), u"pfile");
    ListFiles(pfile, 0, found);
  }
  // The same file can be reached by an ifile line and by the pfile folder; comparing without case
  // keeps it from being listed twice.
  for (int i = 0; i < found.GetSize(); ++i)
    if (files.FindNoCase(found[i]) < 0) files.Add(found[i]);
  return IsFileExist(parameterFile);
}

void InstallOracleBackup() {
  // Changes two entries in a copy of the existing functions and writes it back, so the others
  // registered for type 1 survive.
  engine::CDatabaseTypeFunctions functions = engine::GetDatabaseTypeFunctions(1);
  functions.Backup = BackupEntry;
  functions.CreateBackupWorker = [](COracleBackupFileInfo *item) {
    return static_cast<COracleBackupFileInfo::CBackupThread *>(new COracleBackupThread(item));
  };
  engine::SetDatabaseTypeFunctions(1, functions);
}

}  // namespace custrel::connectors

// Returns -1 on every path, after success as well as failure, so the outcome has to be read from
// the log.
int CDirInfo::RunOracleBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  using namespace custrel::connectors;
  CDirInfo &set = *this;
  try {
    KStringArray output;
    // Looks for tablespaces that an earlier run or someone else left in backup mode. Any line of
    // output stops the session, be it a tablespace name or an error text.
    const int asked = set.ExecSQLExpression(
        u"SELECT DISTINCT c.name FROM sys.v$backup a, sys.v$datafile b, sys.v$tablespace c "
        u"WHERE a.status='ACTIVE' AND a.file#=b.file# AND c.ts#=b.ts#",
        output, 1);
    // A failed query without output still fails the session.
    if (asked == 0 && output.GetSize() == 0) output.Add(u"");
    if (output.GetSize() != 0) {
      for (int i = 0; i < output.GetSize(); ++i) {
        KString text;
        text.Format(Text(kMsgStillInBackupMode), static_cast<const char16_t *>(output[i]));
        set.WriteToLog(kError, text);
      }
      return -1;
    }
    set.SendProcessMessage(PM_PROGRESS_TEXT, kMsgCheckpoint);
    // The checkpoint makes Oracle write changed blocks to the data files before they are read.
    if (set.ExecSQLExpression(u"ALTER SYSTEM CHECKPOINT", output, 0) == 0)
      throw CStepFailed{kMsgCheckpointFailed};
    Poll(set);
    KStringArray taken;
    for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next) {
      BackupOracleTablespace(set, runType, *node->item, taken);
      // Asked between tablespaces, where a cancel finds none of them in backup mode.
      Poll(set);
    }
    if (set.OracleBackupMode == kModeDriver) {
      set.SendProcessMessage(PM_SET_TEXT, kMsgDriverWait);
      set.SendProcessMessage(PM_PROGRESS_TEXT, kMsgDriverWait);
      set.GetCatalog().WaitForAllBackupThreads();
    }
    Poll(set);
    if (BackupOracleControlFile(set) == 0) throw CStepFailed{0};
    // Must come before the archived logs: their step sends SQL, which needs the database open
    // again.
    if (set.OracleBackupMode == kModeOffline) StartOfflineOracleBackup(set);
    Poll(set);
    // The logs come after the data files because recovering a hot backup needs the redo written
    // while the files were being copied.
    if (BackupOracleRedoLogs(set) == 0 || BackupParameterFiles(set) == 0) throw CStepFailed{0};
    // Sent last, so that it can hold the entries added by the steps before it.
    if (set.BackupAndSendBackupCatalogFile() == 0) {
      set.WriteToLog(kError, u"The session catalog could not be sent");
      throw CStepFailed{0};
    }
  } catch (const CStepFailed &failed) {
    if (failed.id != 0) set.WriteToLog(kError, failed.id);
  }
  return -1;
}
