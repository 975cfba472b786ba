// The Oracle control-file re-creation block, the list of archived logs already backed up, the
// collection of archived logs and whether the database runs in archive-log mode.
#include "connectors/oracle.h"

#include <algorithm>

#include "connectors/oraclehome.h"
#include "connectors/toolentry.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "foundation/coding.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/kstringarray.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"

namespace custrel::connectors {

namespace {

// Runs the archived-log step of an Oracle session and supplies the control-file script that the
// backup step executes. BackupOracleRedoLogs forces a log switch, waits, works out the archive
// folder by SQL, lists its files and hands over those that the saved list does not show as
// unchanged. Rows enter that list by another path: RecordArchivedLog, installed as a hook, adds
// one for an archived-log item. Both sides go through LockAndLoad and SaveAndUnlock on one shared
// lock, so each works on the list as the other left it.
constexpr int kArchivedLogType = 5;
// With oraRedoOper 0 only logs modified this long before the session started are taken.
constexpr int64_t kSessionLogWindow = 600;

// The printed script's lines are built from PL/SQL string literals; nothing here comes from
// outside. A line that is exactly "/" would end the block early in SQL*Plus, so none is one.
const char16_t *const kControlFileBlock[] = {
    u"set serveroutput on size 100000",
    u"DECLARE",
    u"\tmaxLogMembers integer := 5;",
    u"\tlogGroupSize integer := 0;",
    u"\tlogItemSize integer := 0;",
    u"\tisFirst integer := 1;",
    u"\tisFirstLF integer := 1;",
    u"BEGIN",
    u"SELECT RECORD_SIZE INTO logGroupSize FROM v$controlfile_record_section WHERE type='REDO "
    u"LOG';",
    u"SELECT RECORD_SIZE INTO logItemSize FROM v$controlfile_record_section WHERE type='LOG "
    u"HISTORY';",
    u"dbms_output.put_line('## LANG_27227');",
    u"FOR r IN (SELECT 'CREATE CONTROLFILE $(type) DATABASE \"$(database)\" RESETLOGS' AS line "
    u"FROM dual",
    u"  UNION ALL SELECT LOG_MODE FROM v$database",
    u"  UNION ALL SELECT 'MAXLOGFILES '||RECORDS_TOTAL FROM V$CONTROLFILE_RECORD_SECTION WHERE "
    u"type='REDO LOG'",
    u"  UNION ALL SELECT 'MAXLOGMEMBERS '||(logGroupSize/logItemSize) FROM dual",
    u"  UNION ALL SELECT 'MAXDATAFILES '||RECORDS_TOTAL FROM V$CONTROLFILE_RECORD_SECTION WHERE "
    u"type='DATAFILE'",
    u"  UNION ALL SELECT 'MAXINSTANCES '||RECORDS_TOTAL FROM V$CONTROLFILE_RECORD_SECTION WHERE "
    u"type='REDO THREAD'",
    u"  UNION ALL SELECT 'MAXLOGHISTORY '||RECORDS_TOTAL FROM V$CONTROLFILE_RECORD_SECTION WHERE "
    u"type='LOG HISTORY') LOOP",
    u"  dbms_output.put_line(r.line);",
    u"END LOOP;",
    u"dbms_output.put_line('LOGFILE');",
    u"isFirst := 1;",
    u"FOR g IN (SELECT GROUP#, BYTES FROM v$log ORDER BY GROUP#) LOOP",
    u"  IF isFirst = 0 THEN dbms_output.put(','); END IF;",
    u"  isFirst := 0;",
    u"  dbms_output.put_line(' GROUP '||g.GROUP#||' ( ');",
    u"  isFirstLF := 1;",
    u"  FOR m IN (SELECT MEMBER FROM v$logfile WHERE GROUP#=g.GROUP# ORDER BY MEMBER) LOOP",
    u"    IF isFirstLF = 0 THEN dbms_output.put(','); END IF;",
    u"    isFirstLF := 0;",
    u"    dbms_output.put_line(''''||REPLACE(m.MEMBER, '''', '''''')||'''');",
    u"  END LOOP;",
    u"  dbms_output.put_line(' ) SIZE '||(g.BYTES/1024)||'K');",
    u"END LOOP;",
    u"dbms_output.put_line('DATAFILE');",
    u"isFirst := 1;",
    u"FOR f IN (SELECT NAME FROM v$datafile WHERE ENABLED='READ WRITE' ORDER BY FILE#) LOOP",
    u"  IF isFirst = 0 THEN dbms_output.put(','); END IF;",
    u"  isFirst := 0;",
    u"  dbms_output.put_line(' '''||REPLACE(f.NAME, '''', '''''')||'''');",
    u"END LOOP;",
    u"FOR c IN (SELECT '-- CHARACTER SET '||VALUE AS line FROM V$NLS_PARAMETERS WHERE "
    u"PARAMETER='NLS_CHARACTERSET') LOOP",
    u"  dbms_output.put_line(c.line);",
    u"END LOOP;",
    u"dbms_output.put_line(';');",
    u"dbms_output.put_line(' ');",
    u"dbms_output.put_line('## LANG_27206');",
    u"dbms_output.put_line('ALTER DATABASE RECOVER AUTOMATIC UNTIL CANCEL USING BACKUP "
    u"CONTROLFILE');",
    u"dbms_output.put_line('/');",
    u"dbms_output.put_line('ALTER DATABASE RECOVER CANCEL');",
    u"dbms_output.put_line('; ');",
    u"dbms_output.put_line('## LANG_27212');",
    u"dbms_output.put_line('ALTER DATABASE OPEN RESETLOGS');",
    u"dbms_output.put_line(';');",
    u"dbms_output.put_line('## LANG_27228');",
    u"isFirst := 1;",
    u"FOR f IN (SELECT LTRIM(TO_CHAR(FILE#, '00000')) AS num, NAME FROM v$datafile WHERE "
    u"ENABLED<>'READ WRITE' ORDER BY FILE#) LOOP",
    u"  isFirst := 0;",
    u"  dbms_output.put_line('ALTER DATABASE RENAME FILE ''MISSING'||f.num||''' TO "
    u"'''||REPLACE(f.NAME, '''', '''''')||'''');",
    u"  dbms_output.put_line('/');",
    u"END LOOP;",
    u"IF isFirst = 0 THEN dbms_output.put_line('select sysdate from dual'); "
    u"dbms_output.put_line(';'); END IF;",
    u"isFirst := 1;",
    u"FOR t IN (SELECT TABLESPACE_NAME FROM dba_tablespaces WHERE STATUS='READ ONLY') LOOP",
    u"  isFirst := 0;",
    u"  dbms_output.put_line('ALTER TABLESPACE \"'||REPLACE(t.TABLESPACE_NAME, '\"', '\"\"')||'\" "
    u"ONLINE');",
    u"  dbms_output.put_line('/');",
    u"END LOOP;",
    u"IF isFirst = 0 THEN dbms_output.put_line('select sysdate from dual'); "
    u"dbms_output.put_line(';'); END IF;",
    u"END;",
};

// Writes the size and time columns of the list; ParseDecimal reads them back, so the two must stay
// in step.
KString Decimal(uint64_t value) {
  KString text;
  text.Format(u"%I64u", value);
  return text;
}

// The text is passed as a begin and end pointer with the largest 64-bit value as the limit.
// IsFileUnchanged treats false as a row that does not match.
bool ParseDecimal(const KString &text, uint64_t &value) {
  const char16_t *digits = text;
  return custrel::WholeDecimal(digits, digits + text.GetLength(), UINT64_MAX, value);
}

// The first line of the query, or empty when it fails or gives nothing.
KString FirstLine(CDirInfo &set, const char16_t *statement, bool &ok) {
  // Empty text alone does not tell a failed query from one without lines, so ok reports the
  // failure separately. ArchiveFolder depends on this: it asks its second query only when the
  // first one failed.
  KStringArray output;
  ok = set.ExecSQLExpression(statement, output, 1) != 0;
  if (!ok || output.GetSize() == 0) return KString();
  return output[0];
}

// The sub-folder of the folder with that name: the name as it stands when it is there, else one
// that differs only in letter case (the recovery area's names follow the host: "ARCHIVELOG" on
// Windows, "archivelog" on Linux); empty when there is neither.
struct CChildSearch {
  KString Name;
  KString Found;
};

// Returning 1 continues the scan and 0 ends it, so the first folder that matches is the one kept.
int MatchChildFolder(const CFileSearcher::CFileInfo &info, void *context) {
  auto *search = static_cast<CChildSearch *>(context);
  const KString path = info.Name;
  // The later of the two separators starts the last name, whichever style the path uses. In
  // "/fra/ORCL/archivelog" that is index 9, so Mid(10) gives "archivelog".
  const int cut = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
  if (!info.IsFolder() || CompareStringsNoCase(path.Mid(cut + 1), search->Name) != 0) return 1;
  search->Found = path;
  return 0;
}

KString ChildFolder(const KString &folder, const KString &name) {
  const KString exact = JoinOraclePath(folder, name);
  CFileSearcher::CFileInfo info;
  // The exact name is tried before the scan, so on a case-sensitive file system that holds both
  // "ORCL" and "orcl" the requested spelling wins.
  if (info.Init(exact) != 0 && info.IsFolder()) return exact;
  CChildSearch search{name, KString()};
  ScanDirectory(folder, u"*", 0, MatchChildFolder, &search);
  return search.Found;
}

// A recovery area keeps the archived logs of a database in
// "<area>/<DB_UNIQUE_NAME>/archivelog/<date>/" (upper case names on Windows); the date folders
// are found by the recursive listing.
KString RecoveryAreaArchiveFolder(CDirInfo &set, const KString &area) {
  bool ok = false;
  KString unique =
      FirstLine(set, u"SELECT value FROM sys.v$parameter WHERE LOWER(name)='db_unique_name'", ok);
  unique.TrimLeft();
  unique.TrimRight();
  // A failed query and a blank value both fall back to the instance name.
  if (!ok || unique.IsEmpty()) unique = set.Database.InstanceName;
  // A leading slash marks a Linux path. ArchiveFolder has already turned away an empty area, so
  // there is a first character to look at.
  const bool host = area[0] == u'/';
  KString database = ChildFolder(area, unique);
  if (database.IsEmpty()) {
    // Not there (yet): the name the database would give it, for the log line of an empty area.
    KString upper = unique;
    upper.MakeUpper();
    database = JoinOraclePath(area, upper);
  }
  // The database folder may be a name that was only put together above and does not exist; the
  // search then finds nothing and the path is built by hand. For the area "/fra" and the name
  // "orcl" with no folders present, the parts are "/fra", "ORCL" and "archivelog". The caller thus
  // gets a path it can show in the log instead of an empty string.
  const KString archive = ChildFolder(database, u"ARCHIVELOG");
  if (!archive.IsEmpty()) return archive;
  return JoinOraclePath(database, host ? u"archivelog" : u"ARCHIVELOG");
}

// Gives an empty string when no destination can be found, which BackupOracleRedoLogs logs as an
// error and fails on. When several destinations are valid, the first line of the query decides.
KString ArchiveFolder(CDirInfo &set) {
  bool ok = false;
  KString folder = FirstLine(
      set, u"SELECT DESTINATION FROM sys.v$archive_dest WHERE STATUS IN('VALID', 'NORMAL')", ok);
  if (!ok) {
    folder = FirstLine(set,
                       u"SELECT value FROM sys.v$parameter WHERE LOWER(name)='log_archive_dest' "
                       u"AND value IS NOT NULL",
                       ok);
  }
  // This value is Oracle's marker for the recovery area, not a path, so the real folder has to be
  // looked up through db_recovery_file_dest.
  if (folder != u"USE_DB_RECOVERY_FILE_DEST") return folder;
  KStringArray output;
  if (set.ExecSQLExpression(
          u"SELECT value FROM sys.v$parameter WHERE LOWER(name)='db_recovery_file_dest'", output,
          1) == 0 ||
      output.GetSize() != 1 || output[0].IsEmpty())
    return KString();
  return RecoveryAreaArchiveFolder(set, output[0]);
}

void RecordArchivedLog(COracleBackupFileInfo &item) {
  if (item.FileType != kArchivedLogType || item.Set == nullptr) return;
  // The list is loaded afresh under the lock for one row and saved at once. Keeping a loaded copy
  // between calls would overwrite rows that other threads had saved in the meantime.
  COracleBackedFilesListDatabase list(*item.Set);
  list.LockAndLoad();
  list.AddFile(item.Source);
  list.SaveAndUnlock();
}

}  // namespace

namespace {

// Folders are passed over but the scan continues, so a recursive listing yields only files.
int CollectFile(const CFileSearcher::CFileInfo &info, void *context) {
  if (!info.IsFolder()) static_cast<KStringArray *>(context)->Add(info.Name);
  return 1;
}

}  // namespace

// Appends to files without clearing it; GetOracleParamAndPswdFileNames counts on that, since its
// array already holds entries when it calls this.
void ListFiles(const char16_t *folder, int recursive, KStringArray &files) {
  ScanDirectory(folder, u"*.*", recursive, CollectFile, &files);
}

// Joins the block into one text, each line ended by a line feed, because the caller runs it as a
// single statement.
KString GetCreateControlFileScript() {
  KString script;
  for (const char16_t *line : kControlFileBlock) {
    script += line;
    script += u"\n";
  }
  return script;
}

// Missing paths, null and folders give false and leave size and time untouched. AddFile and
// IsFileUnchanged both take their stamps here, so a saved stamp and a fresh one are cut to the
// same width.
bool GetArchivedLogStamp(const char16_t *path, int64_t &size, uint32_t &time) {
  CFileSearcher::CFileInfo info;
  if (path == nullptr || info.Init(path) == 0 || info.IsFolder()) return false;
  size = info.Stat.st_size;
  // Keeps the low 32 bits: 4294967297 becomes 1. The step through an unsigned type gives a time
  // before 1970 a defined value too.
  time = static_cast<uint32_t>(static_cast<uint64_t>(info.Stat.st_mtime) & 0xFFFFFFFFu);
  return true;
}

// The file name is derived from the set, so RecordArchivedLog and BackupOracleRedoLogs reach the
// same list when they work on the same set.
COracleBackedFilesListDatabase::COracleBackedFilesListDatabase(const CDirInfo &set)
    : CStructuredDatabase(set.GetChildFileName(u".obfl"), PARSE_LINES, 3, 0, CHARSET_UTF8) {}

COracleBackedFilesListDatabase::COracleBackedFilesListDatabase(const char16_t *path)
    : CStructuredDatabase(path, PARSE_LINES, 3, 0, CHARSET_UTF8) {}

// SaveAndUnlock clears m_bLocked, so the lock is not released a second time here.
COracleBackedFilesListDatabase::~COracleBackedFilesListDatabase() {
  // A list dropped while locked (an exception, an early return) must not keep others waiting.
  if (m_bLocked != 0) Lock().UnLock();
}

// One lock serves all instances of the class in the process, whatever set they belong to. Being a
// local static, it is created on first use.
CLockSemaphore &COracleBackedFilesListDatabase::Lock() {
  static CLockSemaphore lock;
  return lock;
}

int COracleBackedFilesListDatabase::LockAndLoad() {
  // An object that already holds the lock does not ask for it again, so a second LockAndLoad on it
  // cannot wait for itself.
  if (m_bLocked == 0) m_bLocked = Lock().Lock(0xFFFFFFFF);
  Release();
  // A set whose list has not been saved yet has no file; that counts as success, not as a failed
  // load.
  if (!IsFileExist(m_FileName)) return 1;
  return Load();
}

int COracleBackedFilesListDatabase::SaveAndUnlock() {
  // Saves while the lock is still held, so the next holder loads the finished file. The lock is
  // given up even when saving fails; the result is that of Save.
  const int saved = Save();
  if (m_bLocked != 0) {
    Lock().UnLock();
    m_bLocked = 0;
  }
  return saved;
}

int COracleBackedFilesListDatabase::AddFile(const char16_t *path) {
  int64_t size = 0;
  uint32_t time = 0;
  if (!GetArchivedLogStamp(path, size, time)) return 0;
  // The row belongs to the list once Add succeeds; when Add returns 0 it is still owned here and
  // must be deleted. Its columns are path, size and time, the order in which IsFileUnchanged reads
  // them.
  auto *row = new KStringArray;
  row->Add(path);
  row->Add(Decimal(static_cast<uint64_t>(size)));
  row->Add(Decimal(time));
  if (Add(row) == 0) {
    delete row;
    return 0;
  }
  return 1;
}

// True only when one row agrees in path, size and time. AddFile does not replace older rows, so a
// path may occur more than once and the search goes on past a row that differs. A log recorded
// with 1048576 bytes that now has 2097152 does not match and is taken again.
int COracleBackedFilesListDatabase::IsFileUnchanged(const char16_t *path) {
  int64_t size = 0;
  uint32_t time = 0;
  if (!GetArchivedLogStamp(path, size, time)) return 0;
  for (KStringArray *row = GetFirst(); row != nullptr; row = GetNext()) {
    uint64_t rowSize = 0;
    uint64_t rowTime = 0;
    if (CompareStringsNoCase((*row)[0], path) == 0 && ParseDecimal((*row)[1], rowSize) &&
        ParseDecimal((*row)[2], rowTime) && rowSize == static_cast<uint64_t>(size) &&
        rowTime == time)
      return 1;
  }
  return 0;
}

void COracleBackedFilesListDatabase::RemoveMissingFiles() {
  // Runs from the end down, so deleting a row does not shift those still to be visited.
  for (int i = GetSize() - 1; i >= 0; --i) {
    KStringArray *row = GetAt(i);
    if (row != nullptr && !IsFileExist((*row)[0])) Delete(*row);
  }
}

int BackupOracleRedoLogs(CDirInfo &set) {
  // Without archive-log mode there are no archived logs to take, so this is success and the
  // session goes on.
  if (set.IsArchiveLogModeEnabled() == 0) return 1;
  set.SendProcessMessage(PM_PROGRESS_TEXT, HT_REDO_PROGRESS);
  set.SendProcessMessage(PM_STATUS_TEXT, HT_REDO_STATUS);
  KStringArray output;
  // Both statements make Oracle close the current redo log and archive it, so that changes made up
  // to now are in files that can be copied. The second is not tried when the first fails.
  if (set.ExecSQLExpression(u"ALTER SYSTEM SWITCH LOGFILE", output, u"ORA-", 0) == 0 ||
      set.ExecSQLExpression(u"ALTER SYSTEM ARCHIVE LOG CURRENT", output, u"ORA-", 0) == 0) {
    set.WriteToLog(u"ERROR", HT_LOG_SWITCH_FAILED);
    return 0;
  }
  // Counts down to 0 inclusive, with ten pauses of 100 ms each round: a setting of 5 gives six
  // rounds, about six seconds. A negative setting skips the wait. The archiver needs this time to
  // write its files before the folder is listed.
  for (int n = set.RedoWaitBeforeBackup; n >= 0; --n) {
    set.SendProcessMessage(PM_COUNTDOWN, n);
    for (int i = 0; i < 10; ++i) {
      custrel::platform::SleepMs(100);
      set.SendProcessMessage(PM_GO_ON, 0);
    }
  }
  set.SendProcessMessage(PM_STATUS_TEXT, HT_BACKING_UP);
  const KString folder = ArchiveFolder(set);
  if (folder.IsEmpty()) {
    set.WriteToLog(u"ERROR", HT_NO_ARCHIVE_FOLDER);
    return 0;
  }
  KStringArray files;
  ListFiles(folder, 1, files);
  COracleBackedFilesListDatabase list(set);
  // The lock is held until SaveAndUnlock below. A RecordArchivedLog on another thread waits for
  // it, then loads the pruned list and adds its row to that.
  list.LockAndLoad();
  // An empty folder is logged as an error, yet the step still returns 1 and the session continues.
  if (files.GetSize() == 0) {
    set.WriteToLog(u"ERROR", HT_NO_ARCHIVED_LOG);
    set.WriteToLog(u"ERROR", KString(u"> ") + folder);
    set.WriteToLog(u"ERROR", u" ");
  }
  const int64_t start = set.GetLogStartSessionTime();
  for (int i = 0; i < files.GetSize(); ++i) {
    int64_t size = 0;
    uint32_t time = 0;
    // A file that vanished since the listing has no stamp and is passed over like an unchanged
    // one.
    if (!GetArchivedLogStamp(files[i], size, time) || list.IsFileUnchanged(files[i]) != 0) continue;
    // With a session start of 10000 the limit is 9400: a log stamped 9399 is skipped, one stamped
    // 9400 is taken.
    if (set.RedoOperation == 0 && static_cast<int64_t>(time) < start - kSessionLogWindow) continue;
    set.BackupAndSendFile(files[i], files[i], 0, 0, kArchivedLogType);
  }
  // Pruning comes before saving, so rows of logs that no longer exist leave the file as well.
  list.RemoveMissingFiles();
  list.SaveAndUnlock();
  return 1;
}

// The hook is a static member shared by the backup threads, so RecordArchivedLog itself filters
// out items that are not archived logs.
void InstallArchivedLogRecorder() { COracleBackupThread::ArchivedLogWritten = RecordArchivedLog; }

}  // namespace custrel::connectors

// A failed query or an unexpected number of lines counts as not enabled. The mode is compared as a
// whole, so "NOARCHIVELOG" does not match.
int CDirInfo::IsArchiveLogModeEnabled() {
  KStringArray output;
  if (ExecSQLExpression(u"SELECT log_mode FROM sys.v$database", output, 1) == 0 ||
      output.GetSize() != 1)
    return 0;
  KString mode = output[0];
  mode.TrimLeft();
  mode.TrimRight();
  return CompareStringsNoCase(mode, u"ARCHIVELOG") == 0 ? 1 : 0;
}
