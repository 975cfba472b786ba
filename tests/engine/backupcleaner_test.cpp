// Sets and sessions read from destination folders that a python3 script lays out, and the
// removal of old sessions by days and by count of full backups; python3 and du judge what is
// left in the folders.
#include "engine/backupcleaner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/usedspace.h"
#include "foundation/platform/clock.h"
#include "foundation/xmlreader.h"
#include "storage/diskstorage.h"
#include "storage/storageinfo.h"
#include "support/text_tools.h"

using custrel_test::DefaultDrivePath;
using custrel_test::TextTempFolder;

namespace {

// Lays out a set folder: argv[1] the folder, then sessions "KIND STAMP" with KIND F (successful
// full), E (full with an error), I (incremental) or D (a database session: a catalog and its
// volumes) and STAMP YYYYMMDD_hhmm.
const char kLayout[] = R"PY(
import os, sys, zipfile
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for n, item in enumerate(sys.argv[2:]):
    kind, stamp = item.split()
    begin = 'Incremental backup - x' if kind == 'I' else 'Full backup - x'
    lines = ['BEGIN\t[01.01.2011 10.00.00] ' + begin, 'BACKUP_STAT\tProcessed files - 2']
    if kind == 'E':
        lines.append('ERROR\tdisk full')
    with open(os.path.join(folder, 'log_%s_%02d.txt' % (stamp, n)), 'wb') as f:
        f.write(('\r\n'.join(lines) + '\r\n').encode('utf-8'))
    if kind == 'D':
        archive = '%s00_%05d.arc' % (stamp, n)
        with zipfile.ZipFile(os.path.join(folder, 'backup_%s.ocf' % stamp), 'w') as z:
            z.writestr('files.dat', 'C:\\db\\a.dbf&%s&0&2&3\r\n' % archive)
        for v in range(3):
            with open(os.path.join(folder, '%s.%03d' % (archive, v)), 'wb') as f:
                f.write(os.urandom(1000 + v))
    else:
        with open(os.path.join(folder, 'Orders_%s.zip.z01' % stamp), 'wb') as f:
            f.write(os.urandom(3000 + n))
        with open(os.path.join(folder, 'full_backup_%s.txt' % stamp), 'wb') as f:
            f.write(b'list')
)PY";

// The sorted names left in a folder, one a line, as python3 lists them.
const char kList[] = R"PY(
import os, sys
print('\n'.join(sorted(os.listdir(sys.argv[1]))))
)PY";

// Formatted text of the calls to Collect, in order. It is a global because Collect is a plain
// function with no object to write to; the fixture empties it before a test, and a test that
// compares whole logs must clear it between its own runs.
std::vector<std::string> g_log;

// Serves as both the log hook and the error hook, so the two kinds of message land in g_log side
// by side. The text is stored as narrow ASCII, which lets the tests compare it with plain string
// literals.
KString Collect(const char16_t *format, const KFormatArg *args, int count) {
  KString text;
  text.FormatV(format, args, static_cast<size_t>(count));
  g_log.push_back(custrel_test::AsciiText(text));
  return text;
}

// YYYYMMDD_hhmm of the local time days ago at 10:00.
std::string DaysAgo(int days) {
  // Steps back in whole days of 86400 seconds from the current clock and takes only the date from
  // the result. The hour is the literal 1000 in the format below, so sessions of different days
  // differ only in their date.
  std::time_t t = static_cast<std::time_t>(custrel::platform::WallSeconds()) - days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. 5 March 2011 is held as
  // 111, 2 and 5 and comes out as 20110305_1000.
  std::snprintf(text, sizeof text, "%04d%02d%02d_1000", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return text;
}

// Keeps the set folder and the scripts in two separate temporary folders, so that nothing
// belonging to the scripts can turn up in the listings or sizes that the tests compare.
class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_log.clear();
  }

  // The set folder in the host's own form, for python3, du and std::filesystem. SetPath gives the
  // same folder in the drive-letter form that the engine classes take; the two must not be mixed
  // up.
  std::string SetFolder() const { return dir.File("dest/Orders"); }
  std::u16string SetPath() const { return DefaultDrivePath(SetFolder()); }

  // Adds sessions to the set folder without emptying it, so a test that lays out several times has
  // to remove the folder first. The position of a session in the list becomes the number in its
  // log name: the first is log_STAMP_00.txt, the seventh log_STAMP_06.txt.
  void Layout(const std::vector<std::string> &sessions) {
    std::vector<std::string> args{SetFolder()};
    args.insert(args.end(), sessions.begin(), sessions.end());
    int rc = -1;
    custrel_test::RunPythonScript(scripts, kLayout, args, &rc);
    ASSERT_EQ(rc, 0);
  }

  // The names come joined by line breaks with one more at the end from print, so an expected text
  // needs that final break as well. A missing set folder makes the script fail and shows up as a
  // nonzero rc.
  std::string Left() {
    int rc = -1;
    std::string out = custrel_test::RunPythonScript(scripts, kList, {SetFolder()}, &rc);
    EXPECT_EQ(rc, 0);
    return out;
  }

  TextTempFolder dir{"custrel_clean"};
  TextTempFolder scripts{"custrel_clean_py"};
};

// The sessions F1 I I F2 I F3 I: which survive each rule.
TEST_F(CleanerTest, RemovesOnlySessionsBeforeTheFullBackupThatStays) {
  // Both arrays run from the oldest session to the newest and share one index, which is also what
  // firstKept refers to. The full backups are at 0, 3 and 5.
  const int ago[] = {30, 29, 28, 20, 15, 5, 1};
  const char kinds[] = {'F', 'I', 'I', 'F', 'I', 'F', 'I'};
  struct Case {
    const char *what;
    int days;   // CleanDays when >= 0
    int count;  // else CleanFullBackups
    int firstKept;
  };
  // A rule keeps everything from one full backup onwards. With 10 days, the sessions of 5 and 1
  // days ago lie in the window, and the newest full backup before it is F2 of 20 days ago, so 0 to
  // 2 go. With 25 days, F2 is itself inside the window and F1 has to stay, so nothing goes. By
  // count, two full backups are F3 and F2, which again gives 3.
  const Case cases[] = {
      {"10 days: the window needs F2", 10, 0, 3},
      {"20 days: the limit's own day keeps F2", 20, 0, 3},
      {"25 days: the window needs F1", 25, 0, 0},
      {"0 days: F3 made before today", 0, 0, 5},
      {"40 days: no full before the limit, the oldest after it stays", 40, 0, 0},
      {"two full backups", -1, 2, 3},
      {"three full backups", -1, 3, 0},
      {"four full backups: fewer there", -1, 4, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The cases share one folder, and the files left by the previous case would spoil both the
    // count and the listing. The error_code form does not throw when the folder is not there yet,
    // as in the first case.
    std::filesystem::remove_all(SetFolder(), ec);
    std::vector<std::string> sessions, kept;
    for (int i = 0; i < 7; ++i) {
      const std::string stamp = DaysAgo(ago[i]);
      sessions.push_back(std::string(1, kinds[i]) + " " + stamp);
      if (i >= c.firstKept) kept.push_back(stamp);
    }
    Layout(sessions);
    {
      // The inner scope ends the cleaner before the folder is listed. The first argument 0 makes
      // it remove files; the list-only test below passes 1.
      CBackupCleaner cleaner(0, Collect, Collect);
      cleaner.AddFolder(SetPath().c_str());
      if (c.days >= 0)
        cleaner.CleanDays(static_cast<unsigned>(c.days), 0);
      else
        cleaner.CleanFullBackups(static_cast<unsigned>(c.count));
      // A session of these kinds has two removable files, the zip volume and the full_backup list;
      // its log is not counted. With firstKept 3 that makes 6 names, with 5 it makes 10.
      EXPECT_EQ(cleaner.GetRemovalArchives().GetSize(), 2 * c.firstKept);
    }
    // What stays: the logs of every session and the files of the kept ones, and the command
    // for the client once anything went.
    std::string expected;
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) {
      const std::string stamp = DaysAgo(ago[i]);
      char log[64];
      // Must match the name pattern in kLayout, where the number is the session's place in the
      // argument list, here i.
      std::snprintf(log, sizeof log, "log_%s_%02d.txt", stamp.c_str(), i);
      names.push_back(log);
      if (i >= c.firstKept) {
        names.push_back("Orders_" + stamp + ".zip.z01");
        names.push_back("full_backup_" + stamp + ".txt");
      }
    }
    if (c.firstKept > 0) names.push_back("custom_pre_backup_commands.txt");
    // The script sorts by code point, which for these ASCII names is the order of std::sort too:
    // capitals come first, so the Orders_ files precede custom_, full_ and log_.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) expected += (expected.empty() ? "" : "\n") + n;
    EXPECT_EQ(Left(), expected + "\n");
    if (c.firstKept > 0) {
      EXPECT_EQ(custrel_test::ReadBytes(SetFolder() + "/custom_pre_backup_commands.txt"),
                "REMOVE_LOCAL_CATALOG_FILES\n");
    }
  }
}

// Covers a run that only lists, the handing back of the static log hooks when a cleaner ends, and
// the refusal of counts below two.
TEST_F(CleanerTest, ListOnlyTouchesNothingAndHooksComeBack) {
  Layout({"F 20110301_1000", "I 20110302_1000", "F 20110310_1000", "I 20110311_1000",
          "F 20110320_1000"});
  const std::string before = Left();
  // The hooks are static members shared by the whole process. Giving them a known value first is
  // what makes the check after the cleaner's scope meaningful.
  CBackupInfo::LogFunc hostLog = CBackupInfo::NullLog;
  CBackupSetStorageInfo::WriteLog = hostLog;
  CBackupSetStorageInfo::WriteError = hostLog;
  {
    CBackupCleaner cleaner(1, Collect, Collect);
    EXPECT_EQ(CBackupSetStorageInfo::WriteLog, &Collect);
    cleaner.AddFolder(SetPath().c_str());
    cleaner.CleanFullBackups(2);
    const KStringArray &listed = cleaner.GetRemovalArchives();
    // Two full backups to keep are those of 20 and 10 March, so the sessions of 1 and 2 March are
    // named with two files each, and their logs are not.
    ASSERT_EQ(listed.GetSize(), 4);
    for (int i = 0; i < listed.GetSize(); ++i) {
      const std::string name = custrel_test::AsciiText(listed[i]);
      EXPECT_EQ(name.find("log_"), std::string::npos) << name;
      EXPECT_TRUE(name.find("20110301") != std::string::npos ||
                  name.find("20110302") != std::string::npos)
          << name;
    }
  }
  // The cleaner put Collect into the hooks when it was constructed; leaving its scope has brought
  // the earlier functions back.
  EXPECT_EQ(CBackupSetStorageInfo::WriteLog, hostLog);
  EXPECT_EQ(CBackupSetStorageInfo::WriteError, hostLog);
  EXPECT_EQ(Left(), before);
  EXPECT_TRUE(g_log.empty());

  // These cleaners are in removing mode, yet a count of 0 or 1 only produces the message and
  // deletes nothing. Two folders were added, so the line is expected twice, although dest/Other
  // was never created on disk.
  for (unsigned count : {0u, 1u}) {
    g_log.clear();
    CBackupCleaner cleaner(0, Collect, Collect);
    cleaner.AddFolder(SetPath().c_str());
    cleaner.AddFolder(DefaultDrivePath(dir.File("dest/Other")).c_str());
    cleaner.CleanFullBackups(count);
    EXPECT_EQ(cleaner.GetRemovalArchives().GetSize(), 0);
    const std::string line = "Number of backups too small: " + std::to_string(count) + "\n";
    EXPECT_EQ(g_log, std::vector<std::string>(2, line));
  }
  EXPECT_EQ(Left(), before);
}

// A database set: by count as by days, the volumes go with their catalog.
TEST_F(CleanerTest, DatabaseVolumesGoWithTheirCatalog) {
  // Both rules must come to the same result. For 10 days, the session of 2 days ago is in the
  // window and the one of 30 days ago is the full backup it needs; for a count of 2, those same
  // two are the newest. Either way only the session of 40 days ago goes.
  for (int byDays : {0, 1}) {
    SCOPED_TRACE(byDays);
    std::error_code ec;
    std::filesystem::remove_all(SetFolder(), ec);
    const std::string old = DaysAgo(40), middle = DaysAgo(30), last = DaysAgo(2);
    Layout({"D " + old, "D " + middle, "D " + last});
    CBackupCleaner cleaner(0, Collect, Collect);
    cleaner.AddFolder(SetPath().c_str());
    if (byDays != 0)
      cleaner.CleanDays(10, 1);
    else
      cleaner.CleanFullBackups(2, 1);
    EXPECT_EQ(cleaner.GetRemovalArchives().GetSize(), 4);  // the catalog and three volumes
    const std::string left = Left();
    EXPECT_EQ(left.find(old + "00_"), std::string::npos) << left;
    EXPECT_EQ(left.find("backup_" + old), std::string::npos) << left;
    // The middle session is number 1 in the layout, hence 00001, and .002 is the last of its three
    // volumes.
    EXPECT_NE(left.find(middle + "00_00001.arc.002"), std::string::npos) << left;
    EXPECT_NE(left.find("log_" + old), std::string::npos) << left;
  }
}

// Folders named with a set name and a time stamp are gathered under the bare set name, so two
// Orders folders and Empty make two sets. The lookup by "orders" also shows that case does not
// matter.
TEST_F(CleanerTest, FoldersGroupIntoSetsWithSizesThatDuAgrees) {
  const std::string root = dir.File("dest");
  for (const char *name : {"Orders 05.03.2011 21.07", "Orders 06.03.2011 21.05"}) {
    std::vector<std::string> args{root + "/" + name, "F 20110305_2107"};
    int rc = -1;
    custrel_test::RunPythonScript(scripts, kLayout, args, &rc);
    ASSERT_EQ(rc, 0);
  }
  std::filesystem::create_directories(root + "/Empty");
  CBackupSetStorageAttay sets;
  sets.ReadBackupSetList(DefaultDrivePath(root).c_str(), u"", 0);
  ASSERT_EQ(sets.GetSize(), 2u);
  CBackupSetStorageInfo *orders = sets.Find(u"orders");
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->GetSessionCount(), 2u);
  EXPECT_EQ(orders->GetBackupCount(), 1u);  // the same minute in both folders
  int rc = -1;
  // With -b du counts the bytes of the files rather than disk blocks. The star stands outside the
  // quotes so that the shell expands it, and listing the files instead of the folder keeps the
  // folder's own size out of the total.
  const std::string du = custrel_test::RunCommand(
      "du -cb '" + root + "/Orders 05.03.2011 21.07'/* '" + root + "/Orders 06.03.2011 21.05'/*",
      &rc);
  EXPECT_EQ(rc, 0);
  // The last line is the total.
  const size_t total = du.rfind('\n', du.size() - 2) + 1;
  EXPECT_EQ(std::to_string(orders->GetUsedSpace()) + "\ttotal\n", du.substr(total));
  CBackupSetStorageInfo *empty = sets.Find(u"Empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSessionCount(), 0u);
  EXPECT_EQ(custrel_test::AsciiText(empty->GetDisplayFolderName()), "???");
  // Only time-stamped folders: no command file can be written.
  EXPECT_EQ(orders->SavePreBackupCommands(1, nullptr), 0);
}

// With a used-space document the folders of a set take their size from the set's entry and its
// files from the entries of their names; a set without an entry, or with the figure -1, is
// measured by the folder listing, as du measures it.
TEST_F(CleanerTest, SizesComeFromTheUsedSpaceDocument) {
  const std::string root = dir.File("dest");
  for (const char *name : {"Orders", "Other", "Absent"}) {
    int rc = -1;
    custrel_test::RunPythonScript(scripts, kLayout, {root + "/" + name, "F 20110305_2107"}, &rc);
    ASSERT_EQ(rc, 0);
  }
  const std::string xml = dir.File("space.xml");
  // The entry ORDERS has to match the folder Orders regardless of case. The log's figure is -1 and
  // the full_backup list has no entry, so both of those fall back to their size on disk.
  ASSERT_TRUE(custrel_test::WriteBytes(
      xml,
      "<Root><Users>"
      "<User><Name>ORDERS</Name><Used>777000</Used><Children>"
      "<File><Name>Orders_20110305_2107.zip.z01</Name><Used>5000</Used></File>"
      "<File><Name>log_20110305_2107_00.txt</Name><Used>-1</Used></File></Children></User>"
      "<User><Name>Other</Name><Used>-1</Used></User>"
      "</Users></Root>"));
  CXMLReader reader;
  ASSERT_EQ(reader.Load(DefaultDrivePath(xml).c_str()), 1);
  // The lists are given the address of this object, so it is declared before them and outlives
  // them.
  const CUsedSpaceInformation document(reader.GetChildByPath(u"Root"));
  CBackupSetStorageAttay sets;
  sets.SetUsedSpaceInformation(&document);
  CBackupSetStorageAttay copy(sets);  // a copy takes the document
  CBackupSetStorageAttay assigned;
  assigned = sets;
  // Each list reads the folders for itself after the copying, so the figure 777000 can only appear
  // in copy and assigned if the document came across with them.
  for (CBackupSetStorageAttay *list : {&sets, &copy, &assigned}) {
    list->ReadBackupSetList(DefaultDrivePath(root).c_str(), u"", 0);
    ASSERT_EQ(list->GetSize(), 3u);
    CBackupSetStorageInfo *orders = list->Find(u"Orders");
    ASSERT_NE(orders, nullptr);
    EXPECT_EQ(orders->GetUsedSpace(), 777000u);
    ASSERT_EQ(orders->GetBackupCount(), 1u);
    // The archive's figure from the document, the log's and the list's own sizes.
    const uint64_t log = std::filesystem::file_size(root + "/Orders/log_20110305_2107_00.txt");
    // The archive on disk has 3000 bytes, so 5000 proves that the document's figure was used. The
    // 4 is the length of the word "list" in the full_backup file.
    EXPECT_EQ(orders->GetFirstBackup()->GetUsedSize(), 5000u + log + 4u);
    for (const char *name : {"Other", "Absent"}) {
      int rc = -1;
      const std::string du = custrel_test::RunCommand("du -cb '" + root + "/" + name + "'/*", &rc);
      EXPECT_EQ(rc, 0);
      const std::string total = du.substr(du.rfind('\n', du.size() - 2) + 1);
      CBackupSetStorageInfo *set =
          list->Find(std::u16string(name, name + std::strlen(name)).c_str());
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(std::to_string(set->GetUsedSpace()) + "\ttotal\n", total) << name;
    }
  }
}

// The check is on the pattern, not on the calendar: month 13 passes, while a one-digit day, a
// colon in the time or a missing set name before the stamp does not.
TEST(BackupSetStorage, TimeStampedFolderNames) {
  struct {
    const char16_t *name;
    int stamped;
  } cases[] = {{u"Orders 05.03.2011 21.07", 1}, {u"Orders 5.03.2011 21.07", 0},
               {u" 05.03.2011 21.07", 0},       {u"x 05.13.2011 21.07", 1},
               {u"Orders 05.03.2011 21:07", 0}, {u"Orders", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(CBackupSetStorageInfo::IsTimeStampedFolderName(c.name), c.stamped)
        << custrel_test::AsciiText(c.name);
  EXPECT_EQ(CBackupSetStorageInfo::IsTimeStampedFileName(u"D:\\x\\Orders 05.03.2011 21.07\\a.zip"),
            1);
  KStringArray out;
  out.Add(u"C:\\kept");
  CBackupSetStorageInfo set(u"S");
  set.AddSession(u"C:\\one", 5, 0);
  // Appends to what the array already holds and ends the entries with a backslash, including the
  // one that was there before.
  set.GetStorageFolders(out);
  ASSERT_EQ(out.GetSize(), 2);
  EXPECT_EQ(custrel_test::AsciiText(out[0]), "C:\\kept\\");
  EXPECT_EQ(custrel_test::AsciiText(out[1]), "C:\\one\\");
  // Listing names never reach outside the set.
  EXPECT_EQ(set.IsInsideSet(u"C:\\one\\a.zip"), 1);
  // The prefix alone is not enough: a path with a parent step is refused, and C:\onex does not
  // count as lying in C:\one.
  EXPECT_EQ(set.IsInsideSet(u"C:\\one\\..\\etc\\a.zip"), 0);
  EXPECT_EQ(set.IsInsideSet(u"C:\\onex\\a.zip"), 0);
  EXPECT_EQ(set.IsInsideSet(u"C:\\other\\a.zip"), 0);
}

TEST(BackupSetStorage, CommandFileIsUtf8AndRefusesLineBreaks) {
  TextTempFolder dir("custrel_cmd");
  ASSERT_TRUE(dir.ok());
  CBackupSetStorageInfo set(u"S");
  // Of the two folders, only the plain one receives the command file; the time-stamped one is
  // passed over, even though it was added first.
  set.AddSession(DefaultDrivePath(dir.File("s 05.03.2011 21.07")).c_str(), 5, 1);
  set.AddSession(DefaultDrivePath(dir.path()).c_str(), 5, 0);
  KStringArray files;
  files.Add(u"C:\\Bücher\\Übersicht.doc");
  ASSERT_EQ(set.SavePreBackupCommands(1, &files), 1);
  const std::string path = dir.File("custom_pre_backup_commands.txt");
  int rc = -1;
  // Converting UTF-8 to UTF-8 changes nothing but makes iconv fail on an invalid sequence, so rc 0
  // shows that the file is well encoded.
  const std::string decoded =
      custrel_test::RunCommand("iconv -f UTF-8 -t UTF-8 '" + path + "'", &rc);
  EXPECT_EQ(rc, 0);
  // The literal is split after \xbc and \x9c because a hex escape takes in all hex digits that
  // follow, and the c of "cher" and the b of "bersicht" would be read as part of it.
  EXPECT_EQ(decoded,
            "REMOVE_LOCAL_CATALOG_FILES\nDO_BACKUP_FILE=C:\\B\xc3\xbc"
            "cher\\\xc3\x9c"
            "bersicht.doc\n");
  // The file holds one command a line, so the first name, if written as it is, would add a
  // REMOVE_LOCAL_CATALOG_FILES command of its own. A refused call must also leave the earlier file
  // as it was, which the last check compares.
  for (const char16_t *bad : {u"C:\\a\nREMOVE_LOCAL_CATALOG_FILES", u"C:\\a\rb", u"C:\\a\tb"}) {
    KStringArray hostile;
    hostile.Add(bad);
    EXPECT_EQ(set.SavePreBackupCommands(0, &hostile), 0);
  }
  EXPECT_EQ(custrel_test::ReadBytes(path), decoded);
}

TEST_F(CleanerTest, FullBackupOfALimitKeepsTheWindow) {
  // Successful full backups on 1, 10 and 20 March; the one of 15 March logged an error.
  Layout({"F 20110301_1000", "F 20110310_1000", "E 20110315_1000", "F 20110320_1000",
          "I 20110321_1000"});
  CBackupSetStorageAttay sets;
  CBackupSetStorageInfo *set = sets.AddFolder(SetPath().c_str());
  sets.ReadBackups(0);
  set->ReadLogFile();
  // The hour 23 sets the limit late in the day, so a backup made at 10:00 on that same day still
  // counts as before it.
  auto day = [](int d, int month) {
    SYSTEMTIME t{};
    t.wYear = 2011;
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(d);
    t.wHour = 23;
    return t;
  };
  struct {
    int day, month, expectedDay;
  } cases[] = {{10, 3, 10}, {25, 3, 20}, {28, 2, 1}, {16, 3, 10}, {9, 3, 1}, {15, 3, 10}};
  // The newest successful full backup up to the limit is wanted. For 15 and 16 March that is the
  // 10th, since the one of the 15th logged an error; for 28 February nothing is early enough and
  // the oldest, 1 March, is returned.
  for (const auto &c : cases) {
    CBackupInfo *full = set->GetFullBackup(day(c.day, c.month));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->GetDate().wDay, c.expectedDay) << c.day << "." << c.month;
  }
  // Counts back from the newest and passes over the failed backup of 15 March. Zero, or a number
  // beyond the three successful ones, gives null.
  EXPECT_EQ(set->GetFullBackup(1u)->GetDate().wDay, 20);
  EXPECT_EQ(set->GetFullBackup(2u)->GetDate().wDay, 10);
  EXPECT_EQ(set->GetFullBackup(3u)->GetDate().wDay, 1);
  EXPECT_EQ(set->GetFullBackup(4u), nullptr);
  EXPECT_EQ(set->GetFullBackup(0u), nullptr);
  EXPECT_EQ(set->GetBackupType(day(21, 3)), 0u);
  EXPECT_EQ(set->GetBackupType(day(22, 3)), 8u);
}

}  // namespace

// The disk destination names what a history of so many days no longer needs (a database set's
// catalog with its volumes), removes nothing, and leaves the host's log hooks as they were.
TEST_F(CleanerTest, DiskDestinationNamesWhatAHistoryNoLongerNeeds) {
  const std::string old = DaysAgo(40), middle = DaysAgo(30), last = DaysAgo(2);
  Layout({"D " + old, "D " + middle, "D " + last});
  const std::string before = Left();
  // Installing Collect serves two checks at the end: the call must write nothing through the hooks
  // and must leave these same functions in place.
  CBackupSetStorageInfo::WriteLog = Collect;
  CBackupSetStorageInfo::WriteError = Collect;
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_DISK;
  info.DiskDevice.Folder = (SetPath() + u"\\").c_str();
  CBackupStorageDisk disk(info);
  KStringArray archives;
  // Returns 1 when there is something to name and 0 when there is not. With 10 days, the session
  // of 30 days ago is still needed as the full backup before the window, so only the one of 40
  // days ago is named.
  EXPECT_EQ(disk.GetPreviousBackupSessionRemovalInformation(archives, 10), 1);
  ASSERT_EQ(archives.GetSize(), 4);  // the catalog and three volumes of the oldest session
  for (int i = 0; i < archives.GetSize(); ++i)
    EXPECT_NE(custrel_test::AsciiText(archives[i]).find(old), std::string::npos)
        << custrel_test::AsciiText(archives[i]);
  // A history longer than every session keeps them all.
  EXPECT_EQ(disk.GetPreviousBackupSessionRemovalInformation(archives, 100), 0);
  // The same array still held four names before the second call, so a size of 0 shows that the
  // call empties it first.
  EXPECT_EQ(archives.GetSize(), 0);
  EXPECT_EQ(Left(), before);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(CBackupSetStorageInfo::WriteLog, &Collect);
  EXPECT_EQ(CBackupSetStorageInfo::WriteError, &Collect);
  // The hooks outlive the test, and without this reset later code in the process would go on
  // writing into g_log.
  CBackupSetStorageInfo::WriteLog = CBackupInfo::NullLog;
  CBackupSetStorageInfo::WriteError = CBackupInfo::NullLog;
}
