// The set record and the set database file, judged also by python3 (zlib and UTF-16LE) as an
// independent reader of the stored file.
#include "engine/dirinfodb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "engine/dirinfo.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "support/helper_process.h"
#include "support/memory_fs.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

namespace fs = std::filesystem;
using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::Utf16LeBytes;
using custrel_test::WriteBytes;

// Makes a standard string that the test macros can compare and print; the copy ends at the first
// zero unit.
std::u16string U(const KString &s) { return std::u16string(static_cast<const char16_t *>(s)); }

std::u16string g_dataFolder;

// Answers the data folder alone, so sets built here get the built-in schedule and no other host
// texts.
KString HostText(int id) { return id == -29 ? KString(g_dataFolder.c_str()) : KString(); }

// Points the engine at a folder: its data folder and its set database.
void UseFolder(const std::string &folder) {
  g_dataFolder = Wide(folder);
  CCustrelSettingStorage::lpGetByID = HostText;
  // A second call in the same test keeps the storage made by the first, so that TearDown() has
  // just one to delete. A helper process starts without one and gets its own here.
  if (pConfDB == nullptr) pConfDB = new CCustrelSettingStorage;
  CCustrelState::SetFileNames(Wide(folder + "/hotcopy.dat").c_str(), u"");
}

// Prints every record of a set database: "name|Desc|key count", then the file's text form.
const char kReader[] = R"PY(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
text = zlib.decompressobj().decompress(data).decode('utf-16-le')
records = []
for part in text.split('\n'):
    if part.endswith('\r'):
        part = part[:-1]
    if not part:
        continue
    if part.startswith('[') and part.endswith(']'):
        records.append([part[1:-1], {}, 0])
    elif records and '=' in part:
        key, value = part.split('=', 1)
        records[-1][1].setdefault(key, value)
        records[-1][2] += 1
for name, keys, count in records:
    print('%s|%s|%d|%s' % (name, keys.get('Desc', ''), count, keys.get('oraPassword', '')))
print('START=' + repr(text[:39]))
)PY";

// Points the engine at a temporary folder and puts it on a fake clock. Stamps then have exact
// expected values, and the pauses between save attempts are counted instead of waited for.
class SetDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    UseFolder(dir.path());
    custrel::platform::SetClock(&clock);
  }
  // Takes the clock out first, since it is a member that dies with the fixture while the platform
  // layer holds its address.
  void TearDown() override {
    custrel::platform::SetClock(nullptr);
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    CCustrelState::SetFileNames(u"", u"");
  }
  std::u16string Path(const std::string &name) const { return Wide(dir.File(name)); }
  // The host's form of the database path, for stat and raw bytes; Path() gives the form that the
  // engine's calls take.
  std::string DbFile() const { return dir.File("hotcopy.dat"); }

  // The names of the sets in the database, in file order.
  static std::vector<std::string> Names(const char16_t *file) {
    // Opens the file afresh, so the answer comes from the disk and not from an object that a test
    // still holds. Each name is copied out before the next GetNext(). The sets are not deleted
    // here because the database was opened with 1; RecordWalk passes 0 and deletes its set itself.
    std::vector<std::string> names;
    CDirInfoDatabase db(file, 1);
    for (CDirInfo *set = db.GetNext(); set != nullptr; set = db.GetNext())
      names.push_back(AsciiText(set->Description));
    return names;
  }

  TextTempFolder dir;
  // 2026-01-01 00:00:00 UTC.
  custrel::platform::FakeClock clock{int64_t{1767225600} * 10000000};
};

// Gives every stored field of a set a value of its own.
void FillEveryField(CDirInfo &s) {
  // The values are kept away from the defaults, such as 9 for CompressLevel instead of 6 and 5371
  // for the tape port instead of 5370. A key that is written but not read back would then show as
  // a difference.
  CBackupStorageInfo &d = s.StorageInfo;
  d.StorageType = CBackupStorageInfo::STORAGE_NONE;  // keeps the archive name as written
  d.ArchiveFileName = u"D:\\arx\\main.zip";
  d.DiskDevice.Folder = u"E:\\folder";
  d.DiskDevice.EraseBeforeBackup = 3;
  d.DiskDevice.FullSyncOnCopy = 4;
  s.Description = u"Every Key";
  // The value contains an equals sign, so reading back works only if a line is split at its first
  // one.
  s.VisualGroup = u"Group=1";
  s.RemoteSyncEnabled = 0;
  // Two entries, because a list is stored as the same key repeated, in order.
  s.AfterCommands.Add(u"after one");
  s.AfterCommands.Add(u"after two");
  s.StartCommands.Add(u"start one");
  d.Security.KeyName = u"key id";
  d.Security.Password = u"sec pw";
  d.HardwareCompression = 0;
  d.Mail.SMTPServer = u"smtp.example.org";
  d.Mail.SMTPPort = 2525;
  d.Mail.POPServer = u"pop.example.org";
  d.Mail.POPPort = 1110;
  d.Mail.POPUser = u"pop user";
  d.Mail.POPPassword = u"pop pw";
  d.Mail.Recipients = u"a@x;b@x";
  d.FTPLogon.Host = u"ftp.example.org(ctrl)";
  d.FTPLogon.Port = 2121;
  d.FTPLogon.User = u"ftp user";
  d.FTPLogon.Password = u"ftp pw";
  d.SystemMail.Recipients = u"c@x";
  d.SystemMail.Flags = 5;
  d.Tape.DeviceName = u"Tape0";
  d.Tape.EraseBeforeBackup = 6;
  d.Tape.Host = u"tapehost";
  d.Tape.Port = 5371;
  d.Tape.Password = u"tape pw";
  s.ContinueCommandFail = 0;
  s.CompressLevel = 9;
  auto &p = s.Scheduler;
  p.Type = 1;
  p.MaxBackupSessionTime = 120;
  // Stored under perMonthDay although the type is weekly; perNum is still written, as 0.
  p.MonthDay = 14;
  // The two patterns differ, so that mixing up the day string and the full backup string would be
  // noticed.
  const int days[7] = {0, 1, 1, 0, 0, 1, 1}, full[7] = {1, 0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 7; ++i) {
    p.DayFlags[i] = days[i];
    p.FullBackupFlags[i] = full[i];
  }
  p.Hour = 23;
  p.Minute = 59;
  p.RepeatHours = 2;
  p.RepeatMinutes = 30;
  p.RepeatFullDays = 7;
  // Above 4294967295, so the stamp has to pass through text and back as a 64-bit number.
  s.LastBackupStamp = int64_t{5000000000};
  s.Database.InstanceName = u"ORCL";
  s.Database.DatabaseType = u"MSSQL";
  s.UserName = u"sa";
  s.Password = u"db pw";
  s.TablespacesToBackup = u"USERS;SYSTEM";
  s.OracleBackupMode = 2;
  s.FullBackupCopyToFolder = u"F:\\copy";
  s.MaxActiveBackupThreads = 3;
  s.KeepOldBackupSessionDays = 30;
  s.RedoOperation = 1;
  s.RedoWaitBeforeBackup = 15;
}

TEST_F(SetDatabaseTest, RecordRoundTripOfEveryKey) {
  CDirInfo set;
  FillEveryField(set);
  KStringArray lines;
  set.GetStringsFromItem(lines, 0);
  // The exact lines in their stored order. Each one carries its own line feed, and the header has
  // another in front, which sets the records apart.
  const char16_t *const expected[] = {
      u"\n[Every Key]\n",
      u"storageType=0\n",
      u"ArxFileName=D:\\arx\\main.zip\n",
      u"cdFileName=E:\\folder\n",
      u"cdEraseBeforeBackup=3\n",
      u"cdFullSyncOnCopy=4\n",
      u"Desc=Every Key\n",
      u"VisualGroup=Group=1\n",
      u"isRemoteSyncEnabled=0\n",
      u"aAfterCommand=after one\n",
      u"aAfterCommand=after two\n",
      u"aStartCommand=start one\n",
      u"IncArchiveMI_secSernderName=key id\n",
      u"IncArchiveMI_secSenderPassword=sec pw\n",
      u"IncArchiveMI_isHardwareCompression=0\n",
      u"IncArchiveMI_SMTPServer=smtp.example.org\n",
      u"IncArchiveMI_SMTPPort=2525\n",
      u"IncArchiveMI_POPServer=pop.example.org\n",
      u"IncArchiveMI_POPPort=1110\n",
      u"IncArchiveMI_POPName=pop user\n",
      u"IncArchiveMI_POPPswd=pop pw\n",
      u"IncArchiveMI_eMailTo=a@x;b@x\n",
      u"IncArchiveMI_ftp_sServerName=ftp.example.org(ctrl)\n",
      u"IncArchiveMI_ftp_iPort=2121\n",
      u"IncArchiveMI_ftp_UserName=ftp user\n",
      u"IncArchiveMI_ftp_Password=ftp pw\n",
      u"IncArchiveMI_eMailSBTo=c@x\n",
      u"IncArchiveMI_flagsBT=5\n",
      u"IncArchiveMI_TapeDeviceName=Tape0\n",
      u"IncArchiveMI_TapeDeviceEraseBeforeBackup=6\n",
      u"IncArchiveMI_TapeDeviceHost=tapehost\n",
      u"IncArchiveMI_TapeDevicePort=5371\n",
      u"IncArchiveMI_TapeDevicePswd=tape pw\n",
      u"fContinueCommandFail=0\n",
      u"CompressLevel=9\n",
      u"perType=1\n",
      u"perMaxBackupSessionTime=120\n",
      u"perNum=0\n",
      u"perMonthDay=14\n",
      u"perWeekDay=0110011\n",
      u"perWeekDaysBackupType=1000001\n",
      u"perHours=23\n",
      u"perMinutes=59\n",
      u"perRepeatHour=2\n",
      u"perRepeatMinute=30\n",
      u"perRepeatFullDays=7\n",
      u"dLastCustrel=5000000000\n",
      u"oraSID=ORCL\n",
      u"oraType=MSSQL\n",
      u"oraUsername=sa\n",
      u"oraPassword=db pw\n",
      u"oraTablespacesToBackup=USERS;SYSTEM\n",
      u"oraBackupMode=2\n",
      u"oraFullBackupCopyToFolder=F:\\copy\n",
      u"oraMaxActiveBackupThreads=3\n",
      u"keepOldBackupSessionDays=30\n",
      u"oraRedoOper=1\n",
      u"oraRedoWaitBeforeBackup=15\n",
  };
  // 58 lines: the header, the 54 single keys of a set and the three commands. The size is asserted
  // before the loop so that lines[i] stays within the array.
  const int count = static_cast<int>(sizeof(expected) / sizeof(expected[0]));
  ASSERT_EQ(lines.GetSize(), count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(U(lines[i]), std::u16string(expected[i])) << i;

  // Reading back (lines as a reader sees them: without header and line ends) gives every field.
  KStringArray read;
  // Starts at 1 to leave out the header, since the constructor expects the lines of a record
  // without it.
  for (int i = 1; i < count; ++i) {
    KString line = lines[i];
    line.TrimRight(u'\n');
    read.Add(line);
  }
  CDirInfo back(read);
  // Writing the set that was read and comparing the text checks all the stored fields at once,
  // including those without an expectation of their own below.
  KStringArray again;
  back.GetStringsFromItem(again, 0);
  EXPECT_TRUE(again == lines);
  // A set built from lines must also bind its destination to itself.
  EXPECT_EQ(back.StorageInfo.GetBackupSet(), &back);
  EXPECT_EQ(U(back.UserName), u"sa");
  EXPECT_EQ(U(back.StorageInfo.Tape.Password), u"tape pw");
  // perNum=0 stands before perMonthDay=14 in the record, and the later, more specific key decides.
  EXPECT_EQ(back.Scheduler.MonthDay, 14);
  EXPECT_EQ(back.LastBackupStamp, int64_t{5000000000});
}

TEST_F(SetDatabaseTest, ReadingRules) {
  // The checks are lambdas without captures, which is why a plain function pointer can hold them.
  struct Case {
    const char *name;
    std::vector<const char16_t *> lines;
    void (*check)(const CDirInfo &set);
  };
  const Case cases[] = {
      {"first key wins",
       {u"Desc=one", u"Desc=two", u"oraSID=A", u"oraSID=B"},
       [](const CDirInfo &s) {
         EXPECT_EQ(U(s.Description), u"one");
         EXPECT_EQ(U(s.Database.InstanceName), u"A");
       }},
      {"repeated command keys, empty ones dropped",
       {u"aStartCommand=a", u"aStartCommand=", u"aStartCommand=b", u"aStartCommand=c",
        u"aAfterCommand=z", u"aBeforeCommand=x", u"aBeforeCommandFile=y", u"aAfterCommandFile=w"},
       [](const CDirInfo &s) {
         // Four lines carry the key, and the empty one adds no entry.
         ASSERT_EQ(s.StartCommands.GetSize(), 3);
         EXPECT_EQ(U(s.StartCommands[0]), u"a");
         EXPECT_EQ(U(s.StartCommands[2]), u"c");
         // Keys that merely begin like a known one, such as aAfterCommandFile, must not add to the
         // list, so whole keys are compared.
         ASSERT_EQ(s.AfterCommands.GetSize(), 1);
         EXPECT_EQ(U(s.AfterCommands[0]), u"z");
       }},
      {"case of keys counts; unknown keys and lines without '=' are skipped",
       {u"desc=lower", u"Unknown=1", u"no equals sign", u"Desc=upper"},
       [](const CDirInfo &s) { EXPECT_EQ(U(s.Description), u"upper"); }},
      {"a value keeps every '=' after the first",
       {u"oraSID=host=1;port=2"},
       [](const CDirInfo &s) { EXPECT_EQ(U(s.Database.InstanceName), u"host=1;port=2"); }},
      {"monthly record of the older form",
       {u"perType=2", u"perNum=14"},
       [](const CDirInfo &s) { EXPECT_EQ(s.Scheduler.MonthDay, 14); }},
      {"monthly record without any day",
       {u"perType=2"},
       [](const CDirInfo &s) { EXPECT_EQ(s.Scheduler.MonthDay, 0); }},
      {"perMonthDay wins over perNum",
       {u"perNum=14", u"perType=2", u"perMonthDay=3"},
       [](const CDirInfo &s) { EXPECT_EQ(s.Scheduler.MonthDay, 3); }},
      {"weekly record without a month day",
       {u"perType=1", u"perNum=14"},
       [](const CDirInfo &s) { EXPECT_EQ(s.Scheduler.MonthDay, -1); }},
      {"absent flag strings clear the days",
       {u"Desc=x"},
       [](const CDirInfo &s) {
         // These two keys differ from the rest: when they are absent the days become 0, although a
         // new set has three days on. The last case shows the other keys keeping the values of a
         // new set.
         for (int i = 0; i < 7; ++i) {
           EXPECT_EQ(s.Scheduler.DayFlags[i], 0);
           EXPECT_EQ(s.Scheduler.FullBackupFlags[i], 0);
         }
       }},
      {"short and odd flag strings",
       {u"perWeekDay=01", u"perWeekDaysBackupType=1x2345678"},
       [](const CDirInfo &s) {
         // Each character gives its code less that of '0', without a check for digits: 'x' is 120
         // - 48 = 72. Missing positions are 0, and anything after the seventh is ignored, here the
         // 7 and the 8.
         const int days[7] = {0, 1, 0, 0, 0, 0, 0};
         const int full[7] = {1, 'x' - '0', 2, 3, 4, 5, 6};
         for (int i = 0; i < 7; ++i) {
           EXPECT_EQ(s.Scheduler.DayFlags[i], days[i]) << i;
           EXPECT_EQ(s.Scheduler.FullBackupFlags[i], full[i]) << i;
         }
       }},
      {"numbers: leading digits, sign, none",
       {u"CompressLevel=7abc", u"oraBackupMode=-1", u"perHours=x", u"dLastCustrel=-1",
        u"oraMaxActiveBackupThreads=99999999999"},
       [](const CDirInfo &s) {
         // Reading stops at the first character that is no digit, so "7abc" is 7 and "x" is 0. A
         // number too large for an int is held at the largest one instead of wrapping round.
         EXPECT_EQ(s.CompressLevel, 7);
         EXPECT_EQ(s.OracleBackupMode, -1);
         EXPECT_EQ(s.Scheduler.Hour, 0);
         EXPECT_EQ(s.LastBackupStamp, -1);
         EXPECT_EQ(s.MaxActiveBackupThreads, 2147483647);
       }},
      {"absent keys keep the values of a new set",
       {u"Desc=x"},
       [](const CDirInfo &s) {
         EXPECT_EQ(s.CompressLevel, 6);
         EXPECT_EQ(U(s.Database.DatabaseType), u"ORACLE");
         EXPECT_EQ(s.StorageInfo.Tape.Port, 5370);
         EXPECT_EQ(s.RedoWaitBeforeBackup, 10);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KStringArray lines;
    for (const char16_t *l : c.lines) lines.Add(l);
    // The constructor starts from a new set and lays the lines over it, so each case shows the
    // effect of its own lines alone.
    CDirInfo set(lines);
    c.check(set);
  }
}

TEST_F(SetDatabaseTest, StoredFileSeenByAnIndependentReader) {
  CDirInfo a;
  a.Description = u"Alpha";
  a.Password = u"secret";
  CDirInfo b;
  b.Description = u"Beta";
  ASSERT_EQ(a.Save(), CDirInfo::SAVE_OK);
  ASSERT_EQ(b.Save(), CDirInfo::SAVE_OK);
  // The stamp of a first save is the current time minus 960,000,000.
  EXPECT_EQ(a.LastBackupStamp, int64_t{1767225600} - 960000000);

  int rc = 0;
  const std::string out = RunPythonScript(dir, kReader, {DbFile()}, &rc);
  ASSERT_EQ(rc, 0) << out;
  // The 54 keys are those of a set without commands. The first 39 characters show the layout: a
  // record line ends in its own line feed and the file adds a carriage return and line feed,
  // giving 11 characters for the header, 16 for storageType and 12 for the start of the next line.
  // The script skips the blank parts that this leaves.
  EXPECT_EQ(out,
            "Alpha|Alpha|54|secret\n"
            "Beta|Beta|54|\n"
            "START='\\n[Alpha]\\n\\r\\nstorageType=1\\n\\r\\nArxFileName='\n");

  // Saved again, a set moves to the end; the others keep their order.
  a.CompressLevel = 1;
  // The first save gave the set a stamp, so it is no longer new and replaces its own record
  // instead of being refused for a taken name.
  ASSERT_EQ(a.Save(), CDirInfo::SAVE_OK);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"Beta", "Alpha"}));

  // Only the owner can reach the file and its folder.
  struct stat st;
  ASSERT_EQ(stat(DbFile().c_str(), &st), 0);
  // The exact mode is compared, so neither group nor others have access, and the owner has no
  // execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(IsFileExist(Path("hotcopy.dat.tmp").c_str()), 0);
}

TEST_F(SetDatabaseTest, NewSetWithATakenNameAndDeletion) {
  CDirInfo a;
  a.Description = u"Sales";
  ASSERT_EQ(a.Save(), CDirInfo::SAVE_OK);
  const std::string before = ReadBytes(DbFile());
  // Still without a stamp and therefore new, which is why a name that differs just in case counts
  // as taken. After the refusal the stamp must still be 0 and the file unchanged to the byte, or
  // the next attempt would overwrite the other set.
  CDirInfo b;
  b.Description = u"SALES";
  EXPECT_EQ(b.Save(), CDirInfo::SAVE_NAME_EXISTS);
  EXPECT_EQ(b.LastBackupStamp, 0);
  EXPECT_EQ(ReadBytes(DbFile()), before);
  try {
    // The same refusal, this time delivered as an exception that carries a message number.
    b.SaveOrThrow();
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, 50);
  }

  // A second record that must survive the deletion of the first.
  CDirInfo c;
  c.Description = u"Other";
  ASSERT_EQ(c.Save(), CDirInfo::SAVE_OK);
  // Deleting removes the record and the catalog folder.
  const KString catalog = a.GetCatalogFolder();
  // The folder exists because GetCatalogFolder() made it. A file inside makes sure that a folder
  // with contents is removed too.
  ASSERT_TRUE(WriteBytes(dir.File("Catalogs/Sales/x.ocf"), "x"));
  EXPECT_EQ(a.DeleteFromDiskDatabase(), 1);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"Other"}));
  struct stat st;
  EXPECT_NE(stat(dir.File("Catalogs/Sales").c_str(), &st), 0);
  // A set whose name would leave the catalog root deletes no folder.
  CDirInfo up;
  // "Catalogs\.." is the data folder itself, which holds the set database. Deleting that as a
  // catalog would take the other sets along, so just the record may go.
  up.Description = u"..";
  ASSERT_EQ(up.Save(), CDirInfo::SAVE_OK);
  EXPECT_EQ(up.DeleteFromDiskDatabase(), 1);
  EXPECT_EQ(stat(dir.File("Catalogs").c_str(), &st), 0);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"Other"}));
  // Deleting the last set leaves an empty database, which a new save starts from.
  EXPECT_EQ(c.DeleteFromDiskDatabase(), 1);
  // The file holds no record now, yet it must count as a valid empty database and not as a damaged
  // one, or the save that follows would be refused.
  EXPECT_TRUE(Names(Path("hotcopy.dat").c_str()).empty());
  CDirInfo d;
  d.Description = u"Fresh";
  EXPECT_EQ(d.Save(), CDirInfo::SAVE_OK);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"Fresh"}));
}

TEST_F(SetDatabaseTest, AnsiAndUncompressedInput) {
  // 0xE9 is an e with an acute accent in the ANSI text. The lines end as in a stored database,
  // with a line feed and then a carriage return and line feed.
  const std::string record =
      "\n[Caf\xE9]\n\r\nDesc=Caf\xE9\n\r\noraSID=S1\n\r\n\n[Two]\n\r\nDesc=Two\n\r\n";
  std::u16string wide;
  // The loop variable is unsigned: as a negative plain char, 0xE9 would widen to 0xFFE9 instead of
  // U+00E9.
  for (unsigned char c : record) wide.push_back(c == 0xE9 ? u'\u00E9' : char16_t(c));
  const std::string compressedSource = dir.File("src.txt");
  // Each combination of encoding and compression must be recognised from the bytes alone, since
  // nothing tells the database which form it is given.
  struct Form {
    const char *name;
    std::string bytes;
    bool compress;
  } forms[] = {{"UTF-16, plain", Utf16LeBytes(wide), false},
               {"ANSI, plain", record, false},
               {"ANSI, compressed", record, true},
               {"UTF-16, compressed", Utf16LeBytes(wide), true}};
  for (const Form &f : forms) {
    SCOPED_TRACE(f.name);
    const std::string file = dir.File("input.dat");
    if (f.compress) {
      ASSERT_TRUE(WriteBytes(compressedSource, f.bytes));
      ASSERT_EQ(CompressFile(Wide(compressedSource).c_str(), Wide(file).c_str(), nullptr), 1);
    } else {
      ASSERT_TRUE(WriteBytes(file, f.bytes));
    }
    CDirInfoDatabase db(Wide(file).c_str(), 1);
    // Called before the first GetNext() on purpose: the check must not use up a record, so Alpha's
    // counterpart here, the accented name, still comes first.
    EXPECT_EQ(db.IsCorrectDatabase(), 1);
    CDirInfo *first = db.GetNext();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(U(first->Description), u"Caf\u00E9");
    EXPECT_EQ(U(first->Database.InstanceName), u"S1");
    CDirInfo *second = db.GetNext();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(U(second->Description), u"Two");
    EXPECT_EQ(db.GetNext(), nullptr);
  }
}

TEST_F(SetDatabaseTest, RecordWalk) {
  // Lines before the first header are dropped; a header without lines is passed over.
  const std::u16string text = u"junk\n[Empty]\n[B]\nDesc=B\n\n\n[C]\r\nDesc=C\r\n";
  ASSERT_TRUE(WriteBytes(dir.File("walk.dat"), Utf16LeBytes(text)));
  CDirInfoDatabase db(Path("walk.dat").c_str(), 0);
  KStringArray lines;
  // This overload gives the raw lines of a record without its header. "junk" and the empty record
  // are skipped, and the blank lines after B are not part of it, so one line remains.
  ASSERT_EQ(db.GetNext(lines), 1);
  ASSERT_EQ(lines.GetSize(), 1);
  EXPECT_EQ(U(lines[0]), u"Desc=B");
  // Both overloads share one position in the file, so this call goes on with the record after B.
  // The carriage returns of C do not end up in its value.
  CDirInfo *c = db.GetNext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(U(c->Description), u"C");
  EXPECT_EQ(db.GetNext(), nullptr);
  // The database was opened with 0, so the set belongs to the caller. Delete() takes the pointer
  // by reference and sets it to null.
  CDirInfoDatabase::Delete(c);
  EXPECT_EQ(c, nullptr);

  // Opening a missing file does not throw; the object reports that there is no database, and a
  // walk ends at once.
  CDirInfoDatabase missing(Path("none.dat").c_str(), 1);
  EXPECT_EQ(missing.IsDatabaseExist(), 0);
  EXPECT_EQ(missing.IsCorrectDatabase(), 0);
  EXPECT_EQ(missing.GetNext(), nullptr);
}

TEST_F(SetDatabaseTest, AnExistingFileThatCannotBeReadIsNotReplaced) {
  CDirInfo set;
  set.Description = u"New";
  // Damaged: bytes that hold no record at all.
  const std::string damaged("\x78\xDA\x01\x02garbage-bytes", 17);
  ASSERT_TRUE(WriteBytes(DbFile(), damaged));
  CDirInfoDatabase db(Path("hotcopy.dat").c_str(), 1);
  // The database's own Save() makes one attempt. It must fail here, because treating an unreadable
  // file as empty would replace it with a database of one set.
  EXPECT_EQ(db.Save(&set), CDirInfo::SAVE_FAILED);
  EXPECT_EQ(set.LastBackupStamp, 0);
  EXPECT_EQ(ReadBytes(DbFile()), damaged);
  // The set's own save tries ten times, half a second apart, then gives up.
  const uint64_t slept = clock.SleptMs();
  EXPECT_EQ(set.Save(), CDirInfo::SAVE_FAILED);
  // Ten attempts have nine pauses between them, 9 * 500 = 4500 milliseconds, all of them on the
  // fake clock.
  EXPECT_EQ(clock.SleptMs() - slept, 9u * 500u);
  EXPECT_EQ(ReadBytes(DbFile()), damaged);

  // Locked: another open that refuses readers.
  std::remove(DbFile().c_str());
  CDirInfo first;
  first.Description = u"First";
  ASSERT_EQ(first.Save(), CDirInfo::SAVE_OK);
  const std::string good = ReadBytes(DbFile());
  // Held open with reading and writing denied to others, so the save cannot load the existing sets
  // and must not go on without them.
  CFileHandle holder =
      CFileAPI::open(Path("hotcopy.dat").c_str(), CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYRW, 0);
  ASSERT_TRUE(holder.IsOK());
  EXPECT_EQ(db.Save(&set), CDirInfo::SAVE_FAILED);
  // Released before the bytes are compared, and so that the saves below can open the file again.
  CFileAPI::close(holder);
  EXPECT_EQ(ReadBytes(DbFile()), good);
  // A write that fails leaves a new set new (so a later attempt still sees a taken name).
  // (The write fails past a file-size limit of a few bytes.)
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlim_t allowed = limit.rlim_cur;
  // Going past the file size limit raises SIGXFSZ, which would end the test process. With the
  // signal ignored, the write fails with an error instead.
  void (*const oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The result is kept and checked after the limit is back, because a failure message written to a
  // file would run into the limit as well.
  const int saved = db.Save(&set);
  limit.rlim_cur = allowed;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(saved, CDirInfo::SAVE_FAILED);
  // A stamp left behind by the failed write would make the set look saved, and its next save would
  // no longer be refused for a taken name.
  EXPECT_EQ(set.LastBackupStamp, 0);
  EXPECT_EQ(ReadBytes(DbFile()), good);
  // The same objects succeed once the limit is gone, so the earlier failures left nothing in them
  // that blocks a later save.
  EXPECT_EQ(db.Save(&set), CDirInfo::SAVE_OK);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"First", "New"}));
}

TEST_F(SetDatabaseTest, ValuesWithLineBreaksAreRefused) {
  // A record has one key to a line, so a line break inside a value would start a line of its own:
  // the first password would be read back as a password "pw" and a separate Desc key. The key
  // column is the stored key that FindValueWithLineBreak() must name.
  const struct {
    void (*spoil)(CDirInfo &);
    const char16_t *key;
  } cases[] = {
      {[](CDirInfo &s) { s.Password = u"pw\nDesc=Injected"; }, u"oraPassword"},
      {[](CDirInfo &s) { s.Description = u"Name\r"; }, u"Desc"},
      {[](CDirInfo &s) { s.StartCommands.Add(u"a\nb"); }, u"aStartCommand"},
      {[](CDirInfo &s) { s.StorageInfo.FTPLogon.Password = u"x\r\ny"; },
       u"IncArchiveMI_ftp_Password"},
  };
  for (const auto &c : cases) {
    CDirInfo set;
    set.Description = u"Victim";
    c.spoil(set);
    EXPECT_EQ(U(set.FindValueWithLineBreak()), std::u16string(c.key));
    // Taken anew in each round, since the clock adds up the pauses over the whole test.
    const uint64_t slept = clock.SleptMs();
    EXPECT_EQ(set.Save(), CDirInfo::SAVE_FAILED);
    EXPECT_EQ(clock.SleptMs(), slept);  // refused at once, not retried
    KStringArray none;
    // The export writes the same lines and so must refuse the same values, here returning 0.
    EXPECT_EQ(set.SaveToFile(Path("export.txt").c_str(), none), 0);
  }
  // Refused before anything is opened for writing: not even an empty file may appear.
  EXPECT_EQ(IsFileExist(Path("hotcopy.dat").c_str()), 0);
  EXPECT_EQ(IsFileExist(Path("export.txt").c_str()), 0);
}

TEST_F(SetDatabaseTest, ExportWithoutPasswordsAndImport) {
  CDirInfo set;
  FillEveryField(set);
  // The name starts with "Pass" and holds an equals sign. The password filter must go by the key,
  // so the Desc line stays, and the import must split it at the first equals sign.
  set.Description = u"Pass=Set";
  KStringArray extra;
  // Extra lines pass through the same filter as the set's own: the first is kept and the second is
  // dropped for its key.
  extra.Add(u"Extra=1");
  extra.Add(u"PassPhrase=hidden");
  ASSERT_EQ(set.SaveToFile(Path("export.txt").c_str(), extra), 1);
  const std::u16string text = custrel_test::FromUtf16LeBytes(ReadBytes(dir.File("export.txt")));
  // rfind() with position 0 looks at the very beginning alone, so this asks whether the text
  // starts with the header.
  EXPECT_EQ(text.rfind(u"\n[Pass=Set]\n\r\n", 0), 0u);
  EXPECT_NE(text.find(u"\nDesc=Pass=Set\n"), std::u16string::npos);
  // An extra line has no line feed of its own, so just the carriage return and line feed of the
  // file end it.
  EXPECT_NE(text.find(u"\nExtra=1\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"IncArchiveMI_secSernderName=key id"), std::u16string::npos);
  // The keys are looked for and, with " pw", the values too: each password that FillEveryField()
  // sets ends that way, so one that slipped out under another key would be found.
  for (const char16_t *gone :
       {u"oraPassword", u"IncArchiveMI_secSenderPassword", u"IncArchiveMI_POPPswd",
        u"IncArchiveMI_ftp_Password", u"IncArchiveMI_TapeDevicePswd", u"PassPhrase", u" pw"})
    EXPECT_EQ(text.find(gone), std::u16string::npos) << AsciiText(gone);

  CDirInfo imported;
  // Here 0 means success; the empty file at the end gives a message number instead.
  EXPECT_EQ(imported.Import(Path("export.txt").c_str()), 0);
  EXPECT_EQ(U(imported.Description), u"Pass=Set");
  EXPECT_EQ(U(imported.Database.InstanceName), u"ORCL");
  EXPECT_TRUE(imported.Password.IsEmpty());
  // The exported set had an archive name, but the import leaves it empty, so the new set does not
  // point at the other one's archive.
  EXPECT_TRUE(imported.StorageInfo.ArchiveFileName.IsEmpty());
  EXPECT_EQ(imported.StorageInfo.GetBackupSet(), &imported);
  ASSERT_TRUE(WriteBytes(dir.File("empty.txt"), ""));
  EXPECT_EQ(imported.Import(Path("empty.txt").c_str()), 49);
}

TEST_F(SetDatabaseTest, ReplaceDatabaseFile) {
  for (const char16_t *name : {u"A", u"B"}) {
    CDirInfo s;
    s.Description = name;
    ASSERT_EQ(s.Save(), CDirInfo::SAVE_OK);
  }
  // Kept to compare with the ".bak" file, which must hold the database as it was before the
  // replacement.
  const std::string original = ReadBytes(DbFile());
  // A replacement: C saved before, D never saved, C again: D then C remain, each once.
  const std::u16string replacement =
      u"\n[C]\nDesc=C\ndLastCustrel=100\noraSID=old\n[D]\nDesc=D\n[c]\nDesc=c\ndLastCustrel=200\n"
      u"oraSID=new\n[Gone]\nDesc=Gone\ndLastCustrel=-1\n";
  // The records are taken in order. C comes with stamp 100 and is stored; D has none and is saved
  // as new; c with stamp 200 replaces C and moves to the end; the record with stamp -1 is left
  // out. D and c remain.
  ASSERT_TRUE(WriteBytes(dir.File("new.dat"), Utf16LeBytes(replacement)));
  // Built without a file name, the object works on the set database named in the engine's state.
  CDirInfoDatabase db(1);
  ASSERT_EQ(db.ReplaceDatabaseFile(Path("new.dat").c_str()), 1);
  CDirInfoDatabase check(Path("hotcopy.dat").c_str(), 1);
  CDirInfo *first = check.GetNext();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(U(first->Description), u"D");
  // D was saved as a new set, so it gets the stamp of a first save, 807225600 on the fake clock.
  EXPECT_EQ(first->LastBackupStamp, int64_t{1767225600} - 960000000);
  CDirInfo *second = check.GetNext();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(U(second->Description), u"c");
  EXPECT_EQ(U(second->Database.InstanceName), u"new");
  // A set that came with a stamp keeps it.
  EXPECT_EQ(second->LastBackupStamp, 200);
  EXPECT_EQ(check.GetNext(), nullptr);
  EXPECT_EQ(ReadBytes(DbFile() + ".bak"), original);

  // Failures leave the database as it was: a missing file, two never-saved sets of one name.
  const std::string replaced = ReadBytes(DbFile());
  EXPECT_EQ(db.ReplaceDatabaseFile(Path("missing.dat").c_str()), 0);
  EXPECT_EQ(ReadBytes(DbFile()), replaced);
  // Neither record has a stamp, so both are saved as new. The first takes the name X and the
  // second is refused for it, and by then the first must not have reached the real database.
  ASSERT_TRUE(WriteBytes(dir.File("twice.dat"), Utf16LeBytes(u"\n[X]\nDesc=X\n[x]\nDesc=x\n")));
  EXPECT_EQ(db.ReplaceDatabaseFile(Path("twice.dat").c_str()), 0);
  EXPECT_EQ(ReadBytes(DbFile()), replaced);
  // Naming the set database itself keeps its sets.
  EXPECT_EQ(db.ReplaceDatabaseFile(Path("hotcopy.dat").c_str()), 1);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"D", "c"}));

  // Backup and Restore copy the file to ".bak" and back.
  ASSERT_EQ(db.Backup(), 1);
  // Saved after the backup, so it must be gone once Restore() has put the copy back.
  CDirInfo e;
  e.Description = u"E";
  ASSERT_EQ(e.Save(), CDirInfo::SAVE_OK);
  ASSERT_EQ(db.Restore(), 1);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"D", "c"}));
}

// The replacement's sets are read through the file layer, so they may come from any of its file
// systems; an empty file there is refused and changes nothing.
TEST_F(SetDatabaseTest, ReplacementFromAVirtualFileSystem) {
  auto &mem = custrel_test::RegisteredFileSystem<custrel_test::MemoryFileSystem>();
  // The file system is a registered object that outlives this test, so it is emptied here and
  // again at the end.
  mem.Clear();
  CDirInfo kept;
  kept.Description = u"Kept";
  ASSERT_EQ(kept.Save(), CDirInfo::SAVE_OK);
  const std::string original = ReadBytes(DbFile());

  // The replacement as the library itself stores it: compressed, written by a save.
  custrel_test::TextTempFolder other;
  ASSERT_TRUE(other.ok());
  // Redirects the engine for a while: the saves below build a second database in the other folder.
  // UseFolder(dir.path()) switches back before the replacement, or the wrong database would be
  // replaced.
  UseFolder(other.path());
  for (const char16_t *name : {u"North", u"South"}) {
    CDirInfo s;
    s.Description = name;
    ASSERT_EQ(s.Save(), CDirInfo::SAVE_OK);
  }
  const std::string stored = ReadBytes(other.File("hotcopy.dat"));
  UseFolder(dir.path());

  struct Case {
    const char *name;
    size_t length;  // bytes of the stored database on the virtual file system
    int replaced;
  } cases[] = {
      {"nothing", 0, 0},
      {"the whole", stored.size(), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A length of 0 gives an empty file, and the full length gives the stored database unchanged.
    mem.files[mem.Path(u"sets.dat")] = stored.substr(0, c.length);
    // A new object in each round, so that the second case does not depend on what the refused one
    // left behind.
    CDirInfoDatabase db(1);
    EXPECT_EQ(db.ReplaceDatabaseFile(mem.Path(u"sets.dat").c_str()), c.replaced);
    if (c.replaced == 0) {
      EXPECT_TRUE(ReadBytes(DbFile()) == original);
    }
  }
  // Kept is no longer listed: a replacement takes the place of the old sets and is not merged with
  // them.
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), (std::vector<std::string>{"North", "South"}));
  mem.Clear();
}

// A set database cut short while it was written or copied (or followed by other bytes) is
// damaged: it neither replaces the sets nor, as the database itself, is replaced by a save. Where
// marked, what python's zlib gets from the cut holds fewer sets than the whole: the list that a
// replacement would otherwise be left with.
TEST_F(SetDatabaseTest, DamagedCompressedDatabaseKeepsTheSets) {
  for (const char16_t *name : {u"Kept", u"Also kept"}) {
    CDirInfo s;
    s.Description = name;
    ASSERT_EQ(s.Save(), CDirInfo::SAVE_OK);
  }
  // Both the bytes and the names are remembered; each damaged input below must leave the two as
  // they are.
  const std::string original = ReadBytes(DbFile());
  const std::vector<std::string> originalNames = Names(Path("hotcopy.dat").c_str());

  // The replacement as the library stores it: many sets, written by saves.
  custrel_test::TextTempFolder other;
  ASSERT_TRUE(other.ok());
  UseFolder(other.path());
  for (int i = 0; i < 30; ++i) {
    CDirInfo s;
    s.Description = KString().Format(u"Set %d", i);
    // Numbers that change from set to set, for i = 2 USERS15838 and SYSTEM209458, limit what
    // compression can fold away, so that a cut in the middle loses sets.
    s.TablespacesToBackup = KString().Format(u"USERS%d;SYSTEM%d", i * 7919, i * 104729);
    ASSERT_EQ(s.Save(), CDirInfo::SAVE_OK);
  }
  const std::string stored = ReadBytes(other.File("hotcopy.dat"));
  UseFolder(dir.path());
  // Makes sure that the cuts below, from one byte to all but one, are different lengths.
  ASSERT_GT(stored.size(), 100u);

  // The rows with false skip the count by python and must be refused all the same. Getting
  // readable records out of a file is thus not enough; its compressed data must also end where it
  // should.
  const struct {
    const char *name;
    std::string bytes;
    bool fewerSets;
  } cases[] = {
      {"one byte", stored.substr(0, 1), true},
      {"the header only", stored.substr(0, 2), true},
      {"a third", stored.substr(0, stored.size() / 3), true},
      {"halfway", stored.substr(0, stored.size() / 2), true},
      {"before the flush marker", stored.substr(0, stored.size() - 4), false},
      {"without its last byte", stored.substr(0, stored.size() - 1), false},
      {"followed by garbage", stored + "garbage", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = dir.File("cut.dat");
    ASSERT_TRUE(WriteBytes(cut, c.bytes));
    if (c.fewerSets) {
      int rc = 0;
      // A decompression object returns what it can from a stream cut short, without an error. The
      // result is trimmed to an even length because the cut may split a UTF-16 unit, 5 bytes
      // becoming 4, and then the headers are counted.
      const std::string out = RunPythonScript(
          dir,
          "import sys, zlib\n"
          "t = zlib.decompressobj().decompress(open(sys.argv[1], 'rb').read())\n"
          "print(t[:len(t) // 2 * 2].decode('utf-16-le', 'replace').count('\\n['))\n",
          {cut}, &rc);
      ASSERT_EQ(rc, 0);
      EXPECT_LT(std::stoi(out), 30);
    }
    CDirInfoDatabase db(1);
    EXPECT_EQ(db.ReplaceDatabaseFile(Wide(cut).c_str()), 0);
    EXPECT_TRUE(ReadBytes(DbFile()) == original);
    EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), originalNames);

    // As the set database itself, the damaged file stays for repair rather than being replaced
    // by a database of the one set saved.
    ASSERT_TRUE(WriteBytes(dir.File("damaged.dat"), c.bytes));
    // Opens the same bytes in the other role. Here the file is the database to be saved into, and
    // it must still be there unchanged after the failed save.
    CDirInfoDatabase damaged(Path("damaged.dat").c_str(), 1);
    CDirInfo set;
    set.Description = u"New";
    EXPECT_EQ(damaged.Save(&set), CDirInfo::SAVE_FAILED);
    EXPECT_TRUE(ReadBytes(dir.File("damaged.dat")) == c.bytes);
  }
  CDirInfoDatabase db(1);
  // cut.dat holds the last case of the loop, the whole database followed by other bytes. It is
  // refused, while the same database without them is accepted next, so the refusals above are due
  // to the damage.
  ASSERT_EQ(db.ReplaceDatabaseFile(Path("cut.dat").c_str()), 0);
  ASSERT_TRUE(WriteBytes(dir.File("whole.dat"), stored));
  ASSERT_EQ(db.ReplaceDatabaseFile(Path("whole.dat").c_str()), 1);
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()).size(), 30u);
}

// Saves sets named with the given prefix into the set database of the given folder.
CUSTREL_TEST_HELPER(save_sets) {
  // The arguments are the folder, the name prefix and the count; argv[0] is already the first of
  // them. Exit code 2 means missing arguments and 1 a save that failed.
  if (argc < 3) return 2;
  UseFolder(argv[0]);
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    CDirInfo set;
    KString name;
    // %hs takes a narrow string inside the UTF-16 format: "left" and 0 give "left-0".
    name.Format(u"%hs-%d", argv[1], i);
    set.Description = name;
    if (set.Save() != CDirInfo::SAVE_OK) return 1;
  }
  return 0;
}

// Saves a set of the given name with a password into the set database of the given folder for
// ever, its private temporary folder below "<folder>/private"; "<folder>/started" tells that the
// set was saved once.
CUSTREL_TEST_HELPER(save_for_ever) {
  if (argc < 2) return 2;
  const std::string folder = argv[0];
  // Set before the first save, so that the temporary files of a killed process lie below the
  // test's folder, where the test can find them.
  custrel::platform::SetPrivateTempBase((folder + "/private").c_str());
  UseFolder(folder);
  CDirInfo set;
  set.Description = Wide(argv[1]).c_str();
  set.Password = u"secret-pw";
  for (int i = 0;; ++i) {
    // The level runs from 0 to 8 and starts again, so the record changes from one save to the
    // next. The set has a stamp after its first save and therefore keeps replacing its own record.
    set.CompressLevel = i % 9;
    if (set.Save() != CDirInfo::SAVE_OK) return 1;
    // Written after the first save has succeeded: whoever sees the marker knows that the set is in
    // the database.
    if (i == 0) WriteBytes(folder + "/started", "");
  }
}

// Saves killed at every stage leave no plain copy of the database anywhere, no file that others
// can read, and the database whole; the next save removes what the killed ones left.
TEST_F(SetDatabaseTest, KilledSavesLeaveNothingForGood) {
  // Back to the real clock; TearDown() can clear it a second time without harm.
  custrel::platform::SetClock(nullptr);
  namespace fs = std::filesystem;
  fs::create_directory(dir.File("private"));
  std::vector<std::string> sets;
  for (int round = 0; round < 12; ++round) {
    sets.push_back("Looping-" + std::to_string(round));
    const pid_t saver = custrel_test::StartHelper("save_for_ever", {dir.path(), sets.back()});
    ASSERT_GT(saver, 0);
    // Waits for the marker for at most 20000 steps of one millisecond, about 20 seconds, so a
    // helper that never gets going cannot hang the test.
    for (int wait = 0; wait < 20000 && !fs::exists(dir.File("started")); ++wait) usleep(1000);
    // Shifts the moment of the kill from round to round, 0, 997, 1994 and so on up to 10967
    // microseconds, so that the saves are hit at different stages.
    usleep(static_cast<useconds_t>(round * 997 % 20000));
    kill(saver, SIGKILL);
    // A helper ended by a signal is reported as 128 plus the signal number, here 137.
    EXPECT_EQ(custrel_test::WaitHelper(saver), 128 + SIGKILL);
    // Otherwise the next round would find the old marker and kill its helper before the set was
    // saved.
    fs::remove(dir.File("started"));
  }
  std::vector<std::string> left;
  for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "hotcopy.dat") continue;
    left.push_back(entry.path().string());
    // lstat() does not follow a symbolic link, so the mode is that of the entry itself.
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(name.front(), '~') << "only the temporary file of the save that was killed";
  }
  // At most one temporary file for each of the twelve killed saves.
  EXPECT_LE(left.size(), 12u);
  // Each set was in the database before its process was killed, and each was added behind the
  // earlier ones, so the list must be complete and in the order of the rounds.
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), sets);

  CDirInfo next;
  next.Description = u"Next";
  ASSERT_EQ(next.Save(), CDirInfo::SAVE_OK);
  // The paths were collected before this save, so each of them is checked by name.
  for (const std::string &name : left) EXPECT_FALSE(fs::exists(name)) << name;
  sets.push_back("Next");
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()), sets);
}

TEST_F(SetDatabaseTest, SavesOfTwoProcessesDoNotLoseSets) {
  custrel::platform::SetClock(nullptr);
  // The two prefixes keep the names apart, so a helper that fails cannot have been refused for a
  // taken name.
  const pid_t a = custrel_test::StartHelper("save_sets", {dir.path(), "left", "15"});
  const pid_t b = custrel_test::StartHelper("save_sets", {dir.path(), "right", "15"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(custrel_test::WaitHelper(a), 0);
  EXPECT_EQ(custrel_test::WaitHelper(b), 0);
  // A save reads the whole database and writes it back with one set more. Unless both steps lie
  // under one lock, the slower process would write back a list without the other's latest set, and
  // fewer than 2 * 15 sets would remain.
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()).size(), 30u);
}

// The set database's lock lives only while a save holds it: neither a process that saved sets
// and ended nor this one after its save leaves the lock's file behind.
TEST_F(SetDatabaseTest, SavesLeaveNoLockFileBehind) {
  const char *old = std::getenv("CUSTREL_LOCK_PREFIX");
  // Copied at once, because the pointer from getenv() may no longer be valid after the variable is
  // changed. Further down, old is just compared with null.
  const std::string saved = old != nullptr ? old : "";
  // The process number makes the prefix this run's own, so a test running at the same time does
  // not put its lock file at the path checked here.
  const std::string prefix = "custrel-setdb-" + std::to_string(getpid()) + "-";
  ::setenv("CUSTREL_LOCK_PREFIX", prefix.c_str(), 1);
  // Asked for after the variable is set, so that the path is the one that the saves below use.
  const std::string lockFile =
      custrel::platform::NamedMutexPath(u"Global\\OrvantaBackupSetDatabaseLock");
  // The helper inherits the environment and so uses the same prefix. It has ended when this call
  // returns, which covers the lock of a finished process; the save below covers a process that
  // goes on running.
  EXPECT_EQ(custrel_test::RunHelper("save_sets", {dir.path(), "ended", "2"}), 0);
  EXPECT_FALSE(fs::exists(lockFile)) << lockFile;
  CDirInfo set;
  set.Description = u"here";
  EXPECT_EQ(set.Save(), CDirInfo::SAVE_OK);
  EXPECT_FALSE(fs::exists(lockFile)) << lockFile;
  // An unset variable and an empty one are not the same, so the variable is removed again if it
  // was not there before.
  if (old != nullptr) {
    ::setenv("CUSTREL_LOCK_PREFIX", saved.c_str(), 1);
  } else {
    ::unsetenv("CUSTREL_LOCK_PREFIX");
  }
  // Two sets from the helper and one from this process.
  EXPECT_EQ(Names(Path("hotcopy.dat").c_str()).size(), 3u);
}

}  // namespace
