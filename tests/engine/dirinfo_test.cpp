// The backup set: defaults, type words, names, predicates, file names and destination checks.
#include "engine/dirinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <thread>

#include "engine/dirinfodb.h"
#include "foundation/fileutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/xdg.h"
#include "foundation/settings.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII texts it puts into failure
// messages; a null pointer gives an empty string.
std::string Narrow(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// A global, because HostText() is a free function and cannot reach the fixture; SetUp() fills it
// before a test builds its first set.
std::u16string g_dataFolder;
std::u16string g_startTime;  // product constant -14
std::u16string g_weekDays;   // product constant -13

// Plays the host's text table: three ids are answered from the globals above and any other id gets
// an empty text. While g_startTime and g_weekDays are empty, a set falls back to its built-in
// schedule, 0:00 on Monday, Wednesday and Friday.
KString HostText(int id) {
  if (id == -29) return KString(g_dataFolder.c_str());
  if (id == -14) return KString(g_startTime.c_str());
  if (id == -13) return KString(g_weekDays.c_str());
  return KString();
}

// Gives each test a temporary folder that is both the data folder and the home of the set
// database. The engine finds them through process-wide pointers and names, so SetUp() installs
// these and TearDown() has to take them out again before the next test.
class SetTest : public ::testing::Test {
 protected:
  // Clears the schedule texts because HostDefaultsOfTheSchedule leaves its last case in them; a
  // set built later in the same process would otherwise start at 23:05 with no day chosen.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_dataFolder = Wide(dir.path());
    g_startTime.clear();
    g_weekDays.clear();
    CCustrelSettingStorage::lpGetByID = HostText;
    pConfDB = new CCustrelSettingStorage;
    CCustrelState::SetFileNames(Wide(dir.File("hotcopy.dat")).c_str(),
                                Wide(dir.File("conf.dat")).c_str());
  }
  // Sets pConfDB to null after the delete, so that a check for null does not take the dead pointer
  // for a live storage.
  void TearDown() override {
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    CCustrelState::SetFileNames(u"", u"");
  }
  std::u16string Path(const std::string &name) const { return Wide(dir.File(name)); }

  TextTempFolder dir;
};

TEST_F(SetTest, NewSetDefaults) {
  CDirInfo set;
  EXPECT_EQ(std::u16string(set.Database.DatabaseType), u"ORACLE");
  EXPECT_EQ(set.GetDBType(), CDirInfo::DB_ORACLE);
  // hardware_concurrency() may return 0 when the count is unknown; a new set is then expected to
  // have one thread.
  const unsigned cpus = std::thread::hardware_concurrency();
  EXPECT_EQ(set.MaxActiveBackupThreads, cpus > 0 ? static_cast<int>(cpus) : 1);
  EXPECT_EQ(set.RemoteSyncEnabled, 1);
  EXPECT_EQ(set.ContinueCommandFail, 1);
  EXPECT_EQ(set.CompressLevel, 6);
  EXPECT_EQ(set.LastBackupStamp, 0);
  EXPECT_EQ(set.OracleBackupMode, 0);
  EXPECT_EQ(set.RedoWaitBeforeBackup, 10);
  const auto &s = set.Scheduler;
  EXPECT_EQ(s.Type, 0);
  EXPECT_EQ(s.Hour, 0);
  EXPECT_EQ(s.Minute, 0);
  // Index 0 is Monday and index 6 is Sunday, so the default days are Monday, Wednesday and Friday.
  const int days[7] = {1, 0, 1, 0, 1, 0, 0};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(s.DayFlags[i], days[i]) << i;
    EXPECT_EQ(s.FullBackupFlags[i], 0) << i;
  }
  EXPECT_EQ(s.RepeatHours, 1);
  EXPECT_EQ(s.RepeatMinutes, 0);
  EXPECT_EQ(s.RepeatFullDays, 0);
  EXPECT_EQ(s.MaxBackupSessionTime, 0);
  // The destination description, bound to its set.
  EXPECT_EQ(set.StorageInfo.StorageType, CBackupStorageInfo::STORAGE_DISK);
  EXPECT_EQ(set.StorageInfo.HardwareCompression, 1);
  EXPECT_EQ(set.StorageInfo.Mail.SMTPPort, 25);
  EXPECT_EQ(set.StorageInfo.Mail.POPPort, 110);
  EXPECT_EQ(set.StorageInfo.FTPLogon.Port, 21);
  EXPECT_EQ(set.StorageInfo.Tape.Port, 5370);
  // StorageInfo points back to the set that contains it, so the address itself is compared;
  // CopiesKeepTheirOwnBinding follows the same link through copies.
  EXPECT_EQ(set.StorageInfo.GetBackupSet(), &set);
  EXPECT_EQ(set.StorageInfo.GetStorage(), nullptr);
  // All 64 bits set, which cannot be confused with a total of zero bytes.
  EXPECT_EQ(set.GetTotalSizeOfDataToBackup(), ~uint64_t{0});
}

TEST_F(SetTest, HostDefaultsOfTheSchedule) {
  // The start text must have five characters and the day text seven, or the built-in value stays:
  // "8:30" has four and gives 0:00. The separator is free, so "23.05" is 23:05. In "MxWfFsS" a
  // capital letter turns its day on and a small one leaves it off, while f in either case marks a
  // full backup: position 3 (f) is full but off, position 4 (F) is full and on.
  struct Case {
    const char16_t *start;
    const char16_t *days;
    int hour, minute;
    int dayFlags[7];
    int fullFlags[7];
  } cases[] = {
      {u"08:30", u"MxWfFsS", 8, 30, {1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 1, 1, 0, 0}},
      {u"8:30", u"MTWTF", 0, 0, {1, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},  // wrong lengths
      {u"23.05", u"sssssss", 23, 5, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    g_startTime = c.start;
    g_weekDays = c.days;
    // The host's constants are read while the set is constructed, so both globals have to be
    // filled before this line.
    CDirInfo set;
    EXPECT_EQ(set.Scheduler.Hour, c.hour) << Narrow(c.start);
    EXPECT_EQ(set.Scheduler.Minute, c.minute) << Narrow(c.start);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(set.Scheduler.DayFlags[i], c.dayFlags[i]) << Narrow(c.days) << " " << i;
      EXPECT_EQ(set.Scheduler.FullBackupFlags[i], c.fullFlags[i]) << Narrow(c.days) << " " << i;
    }
  }
}

TEST_F(SetTest, TypeWordsNamesAndDescriptions) {
  // The words are matched without regard to case, and an unknown or empty word counts as ORACLE,
  // which is also the type of a new set.
  const struct {
    const char16_t *word;
    CDirInfo::CDatabaseType type;
  } types[] = {{u"ORACLE", CDirInfo::DB_ORACLE},
               {u"mssql", CDirInfo::DB_MSSQL},
               {u"MSExchange", CDirInfo::DB_MSEXCHANGE},
               {u"Mailbox", CDirInfo::DB_MAILBOX},
               {u"MYSQL", CDirInfo::DB_MYSQL},
               {u"SHAREPOINT", CDirInfo::DB_SHAREPOINT},
               {u"SharePoint_Item", CDirInfo::DB_SHAREPOINT_ITEM},
               {u"sharepoint_crash", CDirInfo::DB_SHAREPOINT_CRASH},
               {u"DB2", CDirInfo::DB_ORACLE},
               {u"", CDirInfo::DB_ORACLE}};
  for (const auto &t : types) {
    CDirInfo set;
    set.Database.DatabaseType = t.word;
    EXPECT_EQ(set.GetDBType(), t.type) << Narrow(t.word);
  }

  // A name needs 2 to 50 characters. Ampersand, tab, colon and both slashes are refused, while a
  // space and digits are fine.
  const struct {
    std::u16string name;
    bool correct;
  } names[] = {{u"a", false},
               {u"ab", true},
               {std::u16string(50, u'x'), true},
               {std::u16string(51, u'x'), false},
               {u"Sales & more", false},
               {u"tab\there", false},
               {u"a:b", false},
               {u"a\\b", false},
               {u"a/b", false},
               {u"Sales 2024", true}};
  for (const auto &n : names) {
    CDirInfo set;
    set.Description = n.name.c_str();
    EXPECT_EQ(set.IsCorrectDescription(), n.correct) << Narrow(n.name.c_str());
  }

  CDirInfo set;
  set.Description = u"Sales";
  EXPECT_TRUE(set.IsThisBackupSet(u"sALES"));
  // Of a path just the last component counts: "C:\Catalogs\sales" is compared as "sales" and
  // matches, whereas "Sales\x" is compared as "x" and does not.
  EXPECT_TRUE(set.IsThisBackupSet(u"C:\\Catalogs\\sales"));
  EXPECT_FALSE(set.IsThisBackupSet(u"Sales2"));
  EXPECT_FALSE(set.IsThisBackupSet(u"Sales\\x"));
  CDirInfo other;
  other.Description = u"SALES";
  EXPECT_TRUE(set.IsThisBackupSet(&other));
  // The cast picks the overload that takes a set, since a bare nullptr would fit the text overload
  // too. A null set matches nothing.
  EXPECT_FALSE(set.IsThisBackupSet(static_cast<const CDirInfo *>(nullptr)));
  EXPECT_EQ(std::u16string(set.GetDisplayDescription()), u"Sales");
}

TEST_F(SetTest, ScheduleDaysAndEquality) {
  CDirInfo set;
  set.Scheduler.Type = 1;
  // A new set already has three days on, so they are cleared to leave Sunday as the one that can
  // match.
  for (int &f : set.Scheduler.DayFlags) f = 0;
  set.Scheduler.DayFlags[6] = 1;  // Sunday only
  // tm_wday counts from Sunday as 0, while DayFlags counts from Monday as 0. Sunday's 0 must
  // therefore reach index 6, and the other six weekdays must find their flags cleared.
  for (int wday = 0; wday < 7; ++wday) {
    std::tm day{};
    day.tm_wday = wday;
    EXPECT_EQ(set.IsNeedPeriodicalBackup(day), wday == 0) << wday;
  }
  set.Scheduler.Type = 2;
  // MonthDay counts from 0 but tm_mday from 1, so MonthDay 0 means the first of the month: day 1
  // matches and day 2 does not.
  set.Scheduler.MonthDay = 0;
  std::tm day{};
  day.tm_mday = 1;
  EXPECT_TRUE(set.IsNeedPeriodicalBackup(day));
  day.tm_mday = 2;
  EXPECT_FALSE(set.IsNeedPeriodicalBackup(day));
  // Of the remaining types, 3 refuses the day, while 0 and 4 accept it whatever the day settings
  // say.
  set.Scheduler.Type = 3;
  EXPECT_FALSE(set.IsNeedPeriodicalBackup(day));
  set.Scheduler.Type = 0;
  EXPECT_TRUE(set.IsNeedPeriodicalBackup(day));
  set.Scheduler.Type = 4;
  EXPECT_TRUE(set.IsNeedPeriodicalBackup(day));

  CBackupSetProperties::CSchedulerInfo a, b;
  b.MaxBackupSessionTime = 99;  // not compared
  EXPECT_TRUE(a == b);
  b.RepeatMinutes = 5;
  EXPECT_FALSE(a == b);
  b = a;
  // After b = a the two are equal again, so this single flag is the whole difference that
  // operator!= has to notice.
  b.FullBackupFlags[3] = 1;
  EXPECT_TRUE(a != b);
}

TEST_F(SetTest, ZipNames) {
  // The extension is recognised in any case and left as typed; anything else gets ".zip" appended,
  // even an empty name.
  const struct {
    const char16_t *in, *out;
  } cases[] = {{u"a.ZIP", u"a.ZIP"}, {u"a.zi", u"a.zi.zip"}, {u"b", u"b.zip"}, {u"", u".zip"}};
  for (const auto &c : cases) {
    KString name(c.in);
    CDirInfo::CheckZIPExtension(name);
    EXPECT_EQ(std::u16string(name), std::u16string(c.out));
  }

  // Turns the int that TestZipFileName() throws into a return value, with 0 for no exception. The
  // name is taken by value because the call may change its argument.
  auto thrown = [](KString name) {
    try {
      CDirInfo::TestZipFileName(name);
    } catch (int code) {
      return code;
    }
    return 0;
  };
  // A drive letter without a backslash after it is refused with its own code.
  EXPECT_EQ(thrown(u"D:archive.zip"), 2540);
  // A file name that is nothing but its extension is refused as well.
  EXPECT_EQ(thrown(KString(Path("sub\\.zip").c_str())), 1469);
  // A new file in a missing folder: the folder is made, the probe file removed again.
  const std::u16string fresh = Path("new\\deeper\\sales.zip");
  EXPECT_EQ(thrown(KString(fresh.c_str())), 0);
  EXPECT_EQ(IsFileExist(fresh.c_str()), 0);
  // Looks with the host's slashes, which shows that the backslashes of the name became real nested
  // folders and that they stay after the probe file is gone.
  struct stat st;
  EXPECT_EQ(stat(dir.File("new/deeper").c_str(), &st), 0);
  // An existing file is accepted as it is; the extension is added when missing.
  ASSERT_TRUE(WriteBytes(dir.File("kept.zip"), "data"));
  // The name lacks its extension, so the call must find kept.zip, write the completed name back
  // into the variable, and leave the four bytes of the file untouched.
  KString existing(Path("kept").c_str());
  CDirInfo::TestZipFileName(existing);
  EXPECT_EQ(std::u16string(existing), Path("kept.zip"));
  EXPECT_EQ(custrel_test::ReadBytes(dir.File("kept.zip")), "data");
  // A name below a plain file cannot be created.
  ASSERT_TRUE(WriteBytes(dir.File("plain"), "x"));
  EXPECT_EQ(thrown(KString(Path("plain\\sales.zip").c_str())), 1469);
}

TEST_F(SetTest, CopiesKeepTheirOwnBinding) {
  CDirInfo a;
  a.Description = u"Alpha";
  a.StartCommands.Add(u"echo 1");
  // A plain member-by-member copy would leave b.StorageInfo pointing at a. The copy constructor,
  // the assignment and Copy() must each bind the destination to the new owner.
  CDirInfo b(a);
  EXPECT_EQ(b.StorageInfo.GetBackupSet(), &b);
  EXPECT_EQ(std::u16string(b.Description), u"Alpha");
  EXPECT_EQ(b.StartCommands.GetSize(), 1);
  CDirInfo c;
  c = a;
  EXPECT_EQ(c.StorageInfo.GetBackupSet(), &c);
  EXPECT_EQ(std::u16string(c.Description), u"Alpha");
  CDirInfo d;
  d.Copy(a);
  EXPECT_EQ(d.StorageInfo.GetBackupSet(), &d);

  // Temporary files live until the set goes.
  KString first, second;
  {
    // The names are kept outside this block so that the files can be looked for after the set's
    // destructor has run.
    CDirInfo set;
    first = set.GetTempFileNameW();
    second = set.GetTempFileNameW(u".sql");
    EXPECT_FALSE(first.IsEmpty());
    EXPECT_NE(std::u16string(first), std::u16string(second));
    // The file exists as soon as the name is given out, not just the name.
    EXPECT_EQ(IsFileExist(first), 1);
  }
  EXPECT_EQ(IsFileExist(first), 0);
  EXPECT_EQ(IsFileExist(second), 0);
}

TEST_F(SetTest, FileNamesOfASet) {
  CDirInfo set;
  set.Description = u"Payroll";
  const std::u16string root = Wide(dir.path()) + u"\\Catalogs";
  EXPECT_EQ(std::u16string(CDirInfo::GetRootCatalogFolder()), root);
  const std::u16string folder = root + u"\\Payroll\\";
  EXPECT_EQ(std::u16string(set.GetCatalogFolder()), folder);
  // The stat shows that asking for the catalog folder also creates it on disk. Its name ends in a
  // backslash, unlike the root's.
  struct stat st;
  EXPECT_EQ(stat(dir.File("Catalogs/Payroll").c_str(), &st), 0);
  EXPECT_EQ(std::u16string(set.GetDiskLabelsDBFileName()), folder + u"labels.dsk");
  EXPECT_EQ(std::u16string(set.GetBackupStorageStatusFileName()), folder + u"storage_stat.dat");

  // A set with a destination keeps its archive in its catalog folder.
  set.SetMainCatalogFileName();
  EXPECT_EQ(std::u16string(set.StorageInfo.ArchiveFileName), folder + u"Payroll.zip");
  // The suffix replaces the archive's extension: Payroll.zip with ".cat" becomes Payroll.cat.
  EXPECT_EQ(std::u16string(set.GetChildFileName(u".cat")), folder + u"Payroll.cat");
  // A local set keeps a name it has, or takes its own name.
  set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  set.StorageInfo.ArchiveFileName = u"D:\\keep\\x.zip";
  set.SetMainCatalogFileName();
  EXPECT_EQ(std::u16string(set.StorageInfo.ArchiveFileName), u"D:\\keep\\x.zip");
  set.StorageInfo.ArchiveFileName.Empty();
  set.SetMainCatalogFileName();
  EXPECT_EQ(std::u16string(set.StorageInfo.ArchiveFileName), folder + u"Payroll.zip");
  // The extension is looked for in the file name only.
  set.StorageInfo.ArchiveFileName = u"D:\\my.dir\\archive";
  // The dot in "my.dir" belongs to a folder, so nothing is cut off and "_1" is appended to
  // "archive".
  EXPECT_EQ(std::u16string(set.GetChildFileName(u"_1")), u"D:\\my.dir\\archive_1");

  // The position in the host's list differs from the stored type number from position 2 on: 2 is
  // type 3, 3 is type 2, 4 is type 7 and 5 is type 8.
  const int types[] = {0, 1, 3, 2, 7, 8};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(CDirInfo::GetStorageTypeByGUIIndex(i), types[i]);
    EXPECT_EQ(CDirInfo::GetGUIIndexByStorageType(types[i]), i);
  }
  // Positions outside the list, and type 5, which has no position, fall back to 1, the disk
  // destination.
  EXPECT_EQ(CDirInfo::GetStorageTypeByGUIIndex(6), 1);
  EXPECT_EQ(CDirInfo::GetStorageTypeByGUIIndex(-1), 1);
  EXPECT_EQ(CDirInfo::GetGUIIndexByStorageType(5), 1);

  // The time of the last full backup comes from its file.
  EXPECT_EQ(set.GetLastFullSuccessBackupTime(), 0);
  ASSERT_TRUE(WriteBytes(dir.File("Catalogs/Payroll/last_full_success_backup.txt"), ""));
  // The file is empty, so its modification time carries the information. The result is that time
  // less one minute: 1700000000 gives 1699999940.
  struct utimbuf times = {1700000000, 1700000000};
  ASSERT_EQ(utime(dir.File("Catalogs/Payroll/last_full_success_backup.txt").c_str(), &times), 0);
  EXPECT_EQ(set.GetLastFullSuccessBackupTime(), 1700000000 - 60);
}

// A host that names no files and no folders: the set database, the catalogs, a local set's
// archive and its log all go to the data folder, never beside the program or into the current
// folder.
TEST(SetDefaults, EveryDefaultFileLandsInTheDataFolder) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  custrel_test::UseOwnStores("dirinfo-defaults", dir.File("registry"));
  // The working folder is moved into an empty folder of its own, so that a file created under a
  // relative name shows up there at the end. The old one is remembered because it belongs to the
  // whole process.
  ASSERT_EQ(mkdir(dir.File("cwd").c_str(), 0700), 0);
  const std::filesystem::path savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.File("cwd"));
  setenv("HOME", dir.File("home").c_str(), 1);
  setenv("XDG_DATA_HOME", dir.File("xdg").c_str(), 1);
  // Removed so that a value from the caller's environment cannot take part; the paths expected
  // below come from XDG_DATA_HOME.
  unsetenv("CUSTREL_DATA_DIR");
  custrel::platform::SetDataFolderAccount(custrel::platform::DataFolderAccount::User);
  pConfDB = new CCustrelSettingStorage;  // no host function: no texts, no constants
  CCustrelState::SetFileNames(u"", u"");

  // Results come back in Windows form.
  const std::u16string data = custrel::platform::FromHostPath(dir.File("xdg/custrel/"));
  EXPECT_EQ(std::u16string(CBackupFileNames::GetSetDB()), data + u"hotcopy.dat");
  EXPECT_EQ(std::u16string(CDirInfo::GetRootCatalogFolder()), data + u"Catalogs");
  {
    // The block ends the set before the folders are examined, so that whatever its destructor does
    // is covered by the checks too.
    CDirInfo set;
    set.Description = u"Ledger";
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
    set.SetMainCatalogFileName();
    EXPECT_EQ(std::u16string(set.StorageInfo.ArchiveFileName),
              data + u"Catalogs\\Ledger\\Ledger.zip");
    EXPECT_EQ(std::u16string(set.GetLogFileName()), data + u"Catalogs\\Ledger\\Ledger.log");
    set.OpenLog(u"First");
    EXPECT_EQ(set.WriteToLog(CDirInfo::DEBUG_TYPE, u"written"), 1);
    set.CloseLog();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("xdg/custrel/Catalogs/Ledger/Ledger.log")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("cwd")));

  // Undoes the process-wide changes. The working folder lies inside dir, so it has to be left
  // before dir goes out of scope.
  custrel::platform::SetDataFolderAccount(custrel::platform::DataFolderAccount::Actual);
  delete pConfDB;
  pConfDB = nullptr;
  std::filesystem::current_path(savedCwd);
  custrel_test::ReleaseOwnStores();
}

TEST_F(SetTest, PredicatesOfTheDestination) {
  // Versions need type 1 with a full drive path or a share; a recorder path and a bare "D:" do not
  // qualify, nor does a folder given with type 0 or 7. Being a zip copy depends on the type alone:
  // 0, 7 and 8.
  const struct {
    int type;
    const char16_t *folder;
    bool versions;
    bool zipCopy;
  } cases[] = {
      {1, u"D:\\backup", true, false}, {1, u"\\\\srv\\share", true, false},
      {1, u"CD:\\", false, false},     {1, u"D:", false, false},
      {3, u"", false, false},          {7, u"D:\\copy", false, true},
      {0, u"D:\\x", false, true},      {8, u"", false, true},
  };
  for (const auto &c : cases) {
    CDirInfo set;
    set.StorageInfo.StorageType = static_cast<CBackupStorageInfo::CStorageType>(c.type);
    set.StorageInfo.DiskDevice.Folder = c.folder;
    EXPECT_EQ(set.IsVersionControlAvailable(), c.versions) << c.type << Narrow(c.folder);
    EXPECT_EQ(set.IsZipCopyStorage(), c.zipCopy) << c.type;
    EXPECT_EQ(set.IsLocalArchive(), c.type == 0);
  }
  // The type 3 row above has no logon and no versions; with host, user and password filled in, the
  // same type has them.
  CDirInfo ftp;
  ftp.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_FTP;
  ftp.StorageInfo.FTPLogon.Host = u"ftp.example.org";
  ftp.StorageInfo.FTPLogon.User = u"u";
  ftp.StorageInfo.FTPLogon.Password = u"p";
  EXPECT_TRUE(ftp.IsVersionControlAvailable());
}

TEST_F(SetTest, StorageChecksThrowTheirMessages) {
  auto thrown = [](CDirInfo &set) {
    try {
      set.CheckStoragePropertiesAndThrow();
    } catch (int code) {
      return code;
    }
    return 0;
  };
  // New sets with nothing but a type: each destination reports its own missing setting by message
  // number, and type 5 has no check that throws.
  const struct {
    int type;
    int code;
  } unconfigured[] = {{1, 2575}, {7, 2575}, {3, 2775}, {8, 2775}, {2, 2901}, {5, 0}};
  for (const auto &c : unconfigured) {
    CDirInfo set;
    set.Description = u"Check";
    set.StorageInfo.StorageType = static_cast<CBackupStorageInfo::CStorageType>(c.type);
    EXPECT_EQ(thrown(set), c.code) << c.type;
  }
  // Two sets may not share a disk folder (compared without regard to case)...
  const std::u16string target = Path("target");
  CDirInfo first;
  first.Description = u"First";
  first.StorageInfo.DiskDevice.Folder = target.c_str();
  // The folder check compares against the sets in the database, so the first set has to be saved
  // before the second can clash with it.
  ASSERT_EQ(first.Save(), CDirInfo::SAVE_OK);
  CDirInfo second;
  second.Description = u"Second";
  std::u16string upper = target;
  // Raises ASCII letters by subtracting 32, for instance a (97) to A (65), and leaves the
  // separators and digits alone.
  for (char16_t &ch : upper) ch = (ch >= u'a' && ch <= u'z') ? ch - 32 : ch;
  second.StorageInfo.DiskDevice.Folder = upper.c_str();
  EXPECT_EQ(thrown(second), 27167);
  // ...but the set itself may, and a recorder path is exempt.
  EXPECT_EQ(thrown(first), 0);
  CDirInfo burner;
  burner.Description = u"Burner";
  burner.StorageInfo.DiskDevice.Folder = u"CD:\\0";
  // The copy has the same recorder path, and the new name makes it a different set, so the
  // exemption is what lets it pass.
  CDirInfo burner2(burner);
  burner2.Description = u"Burner2";
  ASSERT_EQ(burner.Save(), CDirInfo::SAVE_OK);
  EXPECT_EQ(thrown(burner2), 0);
  // The position of the host's list sets the type before the checks.
  CDirInfo viaList;
  viaList.Description = u"ViaList";
  try {
    // Position 2 is type 3, FTP. Its logon is still empty, so the check throws 2775, but the type
    // has been stored by then and stays.
    viaList.SetGUIStoragePropertiesAndThrow(2);
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, 2775);
  }
  EXPECT_EQ(viaList.StorageInfo.StorageType, CBackupStorageInfo::STORAGE_FTP);
}

}  // namespace
