// One session found in a destination: dates from names, the log summary and its flags, and the
// checks of catalogs and volumes, on files that python3 writes.
#include "engine/backupinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_tools.h"

using custrel_test::DefaultDrivePath;
using custrel_test::TextTempFolder;

namespace {

// Stands in for the log function: it returns the text that the format and its arguments give, so a
// test can compare whole messages instead of the fixed answer of the default hook.
KString Formatted(const char16_t *format, const KFormatArg *args, int count) {
  KString text;
  text.FormatV(format, args, static_cast<size_t>(count));
  return text;
}

// WriteError is a static member, so a hook set in one test would stay in force for later ones. The
// destructor puts the saved function back even when a failed ASSERT leaves the test early.
struct HookGuard {
  explicit HookGuard(CBackupInfo::LogFunc hook) : saved(CBackupInfo::WriteError) {
    CBackupInfo::WriteError = hook;
  }
  ~HookGuard() { CBackupInfo::WriteError = saved; }
  CBackupInfo::LogFunc saved;
};

TEST(BackupInfo, DatesFromNames) {
  struct Case {
    const char16_t *name;
    // Passed on as the second argument of GetBackupDate. The table has the same .arc.002 name
    // under both values: with 1 it yields a date, with 0 it is refused.
    int archiveNames;
    int ok, isLog;
    WORD year, month, day, hour, minute;
  };
  const Case cases[] = {
      {u"C:\\s\\log_20110305_2107_x.txt", 0, 1, 1, 2011, 3, 5, 21, 7},
      {u"C:\\s\\LOG_20110305_2107.txt", 1, 1, 1, 2011, 3, 5, 21, 7},
      {u"C:\\s\\log_20110305_2107.tx", 0, 0, 0, 0, 0, 0, 0, 0},  // 20 characters
      {u"C:\\s\\full_backup_20101231_2359.txt", 0, 1, 0, 2010, 12, 31, 23, 59},
      {u"C:\\s\\Orders_20110305_2107.zip.z01", 0, 1, 0, 2011, 3, 5, 21, 7},
      {u"C:\\s\\Orders_20110305_2107.zip.z", 0, 1, 0, 2011, 3, 5, 21, 7},
      {u"C:\\s\\Orders_20110305_2107.zip", 0, 0, 0, 0, 0, 0, 0, 0},
      {u"C:\\s\\20110305_210700_00001.arc.002", 1, 1, 0, 2011, 3, 5, 21, 7},
      {u"C:\\s\\20110305_210700_00001.arc.002", 0, 0, 0, 0, 0, 0, 0, 0},
      {u"C:\\s\\2011x305_210700_00001.arc", 1, 0, 0, 0, 0, 0, 0, 0},
      {u"C:\\s\\noextension", 1, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(custrel_test::AsciiText(c.name));
    // The date starts zeroed for each row, so the rows that expect zeros also check that a refused
    // name leaves no half-read date behind.
    SYSTEMTIME date{};
    int isLog = 0, isCatalog = 0;
    EXPECT_EQ(CBackupInfo::GetBackupDate(c.name, c.archiveNames, date, isLog, isCatalog), c.ok);
    EXPECT_EQ(isLog, c.isLog);
    EXPECT_EQ(date.wYear, c.year);
    EXPECT_EQ(date.wMonth, c.month);
    EXPECT_EQ(date.wDay, c.day);
    EXPECT_EQ(date.wHour, c.hour);
    EXPECT_EQ(date.wMinute, c.minute);
  }
}

TEST(BackupInfo, LogSummaryAndFlags) {
  TextTempFolder dir("custrel_binfo");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char *what;
    std::string log;  // empty: no log file
    bool onlyList;    // the session holds only a full-backup list
    int flags;
  };
  // The rows differ in small ways that matter. A full backup with no sign of processed files gets
  // LOG_ERROR, while "Processed files - 3" gives LOG_PROCESSED instead. An OFB line sets LOG_OFB
  // for the incremental backup but not for the full one, and a line type in lower case sets
  // nothing.
  const Case cases[] = {
      {"full backup that processed nothing", "BEGIN\t[x] Full backup - a\r\n", true,
       CBackupInfo::LOG_FULL | CBackupInfo::LOG_ERROR},
      {"full backup with files",
       "BEGIN\tFull backup - a\r\nBACKUP_STAT\tProcessed files - 3\r\nOFB\t[00000001]\r\n", true,
       CBackupInfo::LOG_FULL | CBackupInfo::LOG_PROCESSED},
      {"incremental with warning and OFB",
       "BEGIN\tIncremental backup - a\r\nWARNING\tw\r\nOFB\t[00000002]\r\nSENT FILE\tx\r\n", false,
       CBackupInfo::LOG_INCREMENTAL | CBackupInfo::LOG_WARNING | CBackupInfo::LOG_OFB |
           CBackupInfo::LOG_PROCESSED},
      {"version history", "VH_DELETE_ARCHIVE_OK\tx\r\nerror\tlower case is no type\r\n", false,
       CBackupInfo::LOG_VERSION_HISTORY | CBackupInfo::LOG_PROCESSED},
      {"no log", "", false, CBackupInfo::LOG_PROCESSED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CBackupInfo session(SYSTEMTIME{});
    // Without a log file the session still has to read as a success, with a summary that is not
    // null; its LOG_PROCESSED then goes with the archive volume added below.
    if (!c.log.empty()) {
      ASSERT_TRUE(custrel_test::WriteBytes(dir.File("log_20110305_2107.txt"), c.log));
      session.AddFile(DefaultDrivePath(dir.File("log_20110305_2107.txt")).c_str(), 1, 0, 10);
    }
    session.AddFile(u"C:\\s\\full_backup_20110305_2107.txt", 0, 0, 5);
    if (!c.onlyList) session.AddFile(u"C:\\s\\Orders_20110305_2107.zip.z01", 0, 0, 7);
    ASSERT_EQ(session.ReadLogFile(), 1);
    EXPECT_EQ(session.GetLogInfo().Flags, c.flags);
    ASSERT_NE(session.GetLogData(), nullptr);
  }
  // The kept lines of a summary, and a copy that owns its own.
  CBackupInfo session(SYSTEMTIME{});
  // Of these four lines only BEGIN and BACKUP_STAT are expected in the summary; SENT FILE and the
  // noise line are dropped.
  ASSERT_TRUE(custrel_test::WriteBytes(
      dir.File("log_20110305_2107.txt"),
      "BEGIN\tFull backup - a\r\nSENT FILE\tx\r\nnoise\r\nBACKUP_STAT\tVERSION: 7.1\r\n"));
  session.AddFile(DefaultDrivePath(dir.File("log_20110305_2107.txt")).c_str(), 1, 0, 10);
  session.ReadLogFile();
  // The copy is taken before the original clears its log data. If both shared one buffer, the text
  // compared below would be gone.
  CBackupInfo copy = session;
  session.ClearLogData();
  // The summary's heading names the log by its last folder and file name only, so the expected
  // text is built from the part after the last slash.
  const std::string folder = dir.path().substr(dir.path().rfind('/') + 1);
  EXPECT_EQ(std::string(copy.GetLogData()),
            "PARSING LOG FILE: " + folder +
                "\\log_20110305_2107.txt\n| BEGIN\tFull backup - a\n| BACKUP_STAT\tVERSION: 7.1\n");
  EXPECT_EQ(custrel_test::AsciiText(copy.GetLogInfo().Version), "VERSION: 7.1");
}

TEST(BackupInfo, CatalogsAndVolumes) {
  TextTempFolder dir("custrel_binfo");
  ASSERT_TRUE(dir.ok());
  // The last field of an entry is its number of volumes: a.dbf has three in archive 00001 and
  // b.dbf one in archive 00002. The checks further down depend on these counts.
  const char script[] = R"PY(
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('files.dat', 'C:\\db\\a.dbf&20110305_210700_00001.arc&0&2&3\r\n'
                            'C:\\db\\b.dbf&20110305_210700_00002.arc&0&2&1\r\n')
)PY";
  const std::string ocf = dir.File("backup.ocf");
  int rc = -1;
  custrel_test::RunPythonScript(dir, script, {ocf}, &rc);
  ASSERT_EQ(rc, 0);
  const std::u16string catalog = DefaultDrivePath(ocf);

  SYSTEMTIME date{};
  int isLog = 0, isCatalog = 0;
  // The name backup.ocf holds no digits, so the date can only come from the archive names inside
  // the catalog, here 20110305.
  ASSERT_EQ(CBackupInfo::GetBackupDate(catalog.c_str(), 0, date, isLog, isCatalog), 1);
  EXPECT_EQ(isCatalog, 1);
  EXPECT_EQ(date.wDay, 5);

  {
    // With the default hook every problem reads the same.
    CBackupInfo session(date);
    session.AddFile(u"C:\\s\\a.ocf", 0, 1, 1);
    session.AddFile(u"C:\\s\\b.ocf", 0, 1, 1);
    ASSERT_EQ(session.GetErrors().GetSize(), 1);
    EXPECT_EQ(custrel_test::AsciiText(session.GetErrors()[0]), "NO LOG FUNCTION DEFINED");
  }
  // Installed only after the block above, which needs the default hook in place to see its fixed
  // text.
  HookGuard hook(Formatted);
  CBackupInfo session(date);
  session.AddFile(u"C:\\s\\old.ocf", 0, 1, 1);
  // The second catalog is reported as a duplicate at once but still replaces the first: the check
  // below reads its entries, and the message names it before old.ocf.
  session.AddFile(catalog.c_str(), 0, 1, 100);
  // Volume .001 of the first archive is left out on purpose, so two of its three volumes are
  // found, which the message reports as (3, 2). The second archive has one volume and may go
  // without a number.
  for (const char16_t *volume :
       {u"C:\\s\\20110305_210700_00001.arc.000", u"C:\\s\\20110305_210700_00001.arc.002",
        u"C:\\s\\20110305_210700_00002.arc"})
    session.AddFile(volume, 0, 0, 10);
  // The two catalogs count 1 and 100, the three volumes 10 each: 1 + 100 + 30 = 131.
  EXPECT_EQ(session.GetUsedSize(), 131u);
  EXPECT_EQ(session.CheckStorage(1), 1u);
  unsigned untimed = 0, timed = 0, missing = 0, other = 0;
  CDynamicMemoryBlock text;
  session.GetErrorData(&untimed, &timed, &missing, &other, &text);
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(other, 2u);  // the duplicate catalog and the missing log
  // The block's size is in bytes, so it is halved to count char16_t units.
  const std::u16string all(reinterpret_cast<const char16_t *>(text.GetData()), text.GetSize() / 2);
  const std::u16string expected =
      u"BACKUP ARCHIVES NOT FOUND for 20110305_210700_00001.arc (3, 2) at " + catalog + u"\r\n";
  EXPECT_NE(all.find(expected), std::u16string::npos) << custrel_test::AsciiText(all.c_str());
  EXPECT_NE(all.find(u"Duplicate OFC file " + catalog + u", C:\\s\\old.ocf"), std::u16string::npos);

  // A file session's catalog without its archives.
  CBackupInfo files(date);
  // Only Orders lacks an archive; Other has its first volume, so one problem is left. The Orders
  // folder carries a date and time in its name, and the problem is expected in the timed count.
  files.AddFile(u"C:\\s 05.03.2011 21.07\\Orders_20110305_2107.cat", 0, 0, 1);
  files.AddFile(u"C:\\s\\Other_20110305_2107.cat", 0, 0, 1);
  files.AddFile(u"C:\\s\\Other_20110305_2107.zip.z01", 0, 0, 1);
  EXPECT_EQ(files.CheckStorage(0), 1u);
  untimed = timed = 0;
  files.GetErrorData(&untimed, &timed, nullptr, nullptr, nullptr);
  EXPECT_EQ(timed, 1u);
  EXPECT_EQ(untimed, 0u);
}

}  // namespace
