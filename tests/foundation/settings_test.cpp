/*
 * Tests how settings are read from the registry store and the host's texts, and how both decide
 * where the data files go. The fixture points the environment variables, the registry store, the
 * program path and the host callback at a temporary folder or a stub; these are process-wide, so
 * later tests depend on the teardown. File names come from the host's numbered texts, then from a
 * custom cache path, then from the account's default data folder. The custom path is remembered
 * after its first use, so a test that changes it has to reset it before asking again. The last
 * tests cover file kinds and configuration defaults and need no fixture.
 */
#include "foundation/settings.h"
#include "engine/configuration.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encoders.h"
#include "foundation/fileutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/xdg.h"
#include "foundation/registry.h"
#include "foundation/settings_internal.h"
#include "tests/support/host_texts.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

// A reference to the shared map from which the stub answers; an entry set here is what the code
// under test receives from its host.
std::map<int, std::u16string> &g_hostTexts = custrel_test::HostTexts();
using custrel_test::HostTextStub;

// Turns a host path into the form in which the tested functions return paths, so that both can be
// compared as text.
std::u16string Win(const std::string &host) { return pf::FromHostPath(host); }

bool IsFolder(const std::string &host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The assertion needs a function that returns void, and a failure leaves this helper only, not the
// test that called it.
void Touch(const std::string &host) { ASSERT_TRUE(custrel_test::WriteBytes(host, "x")); }

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    setenv("CUSTREL_REGISTRY_DIR", tmp_.File("registry").c_str(), 1);
    // None of these folders is made here. Tests that check which folders get created rely on their
    // being absent at the start.
    setenv("HOME", tmp_.File("home").c_str(), 1);
    setenv("XDG_DATA_HOME", tmp_.File("xdgdata").c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("CUSTREL_DATA_DIR");
    // The user's default data folder, also when the tests run as root.
    pf::SetDataFolderAccount(pf::DataFolderAccount::User);
    pf::RegistryStoreReset();
    // Without this, the path remembered by an earlier test would still decide where this test's
    // files go.
    custrel::settings::ResetCustomLocalCachePath();
    g_hostTexts.clear();
    CCustrelSettingStorage::lpGetByID = HostTextStub;
    pConfDB = new CCustrelSettingStorage;
    // A program folder of our own: <tmp>/prog/bin/app.
    ASSERT_EQ(MakeDirectory(Win(tmp_.File("prog/bin")).c_str()), 1);
    Touch(tmp_.File("prog/bin/app"));
    // The program path belongs to the whole process, so it is kept here and put back in TearDown.
    savedModule_ = GetCurrentModuleFileName();
    ASSERT_EQ(SetCurrentModuleFileName(Win(tmp_.File("prog/bin/app")).c_str()), 1);
  }
  void TearDown() override {
    SetCurrentModuleFileName(savedModule_);
    pf::SetDataFolderAccount(pf::DataFolderAccount::Actual);
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    custrel::settings::ResetCustomLocalCachePath();
    pf::RegistryStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
  }

  // Writes raw value data below the settings key of a root.
  void PutRaw(HKEY root, const char16_t *name, const std::string &bytes, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(ruOpenKey(root, u"SOFTWARE\\Brunvik\\Dravonel", &key, 3, KEY_ALL_ACCESS), 1);
    ASSERT_EQ(ruSetDataValue(key, name, bytes.data(), type, DWORD(bytes.size())), 1);
    pf::RegCloseKey(key);
  }

  custrel_test::TextTempFolder tmp_;
  KString savedModule_;
};

TEST_F(Settings, ValuesReadBackInEveryStoredForm) {
  CCustrelSettingStorage settings;
  // Reading before the settings key exists gives an empty text, the same as a missing value
  // further down.
  EXPECT_TRUE(settings.GetValue(u"Missing").IsEmpty());  // no key at all
  settings.SetValue(u"Plain", u"value 1");
  EXPECT_EQ(std::u16string(settings.GetValue(u"Plain")), u"value 1");
  EXPECT_EQ(std::u16string(settings.GetValue(u"plain")), u"value 1");  // names without case
  EXPECT_TRUE(settings.GetValue(u"Missing").IsEmpty());

  // Text that begins with a character above U+00FF stays 16-bit text.
  const std::u16string greek = u"\u03A9mega \u4E2D";
  // As raw 16-bit units, single-byte "ab" would start with 0x6261, which is also above U+00FF, so
  // the first unit alone cannot tell the two forms apart.
  settings.SetValue(u"Greek", greek.c_str());
  EXPECT_EQ(std::u16string(settings.GetValue(u"Greek")), greek);

  // Single-byte (Windows-1252) text in a string value, with even and odd sizes.
  struct {
    const char16_t *name;
    // Built with an explicit length, because a plain literal would end at its first zero byte. In
    // the Latin row, 0x80 must become the euro sign, which tells Windows-1252 from Latin-1.
    std::string bytes;
    std::u16string expected;
  } const rows[] = {
      {u"Ansi4", std::string("abc\0", 4), u"abc"},
      {u"Ansi3", std::string("ab\0", 3), u"ab"},
      {u"Ansi2", std::string("a\0", 2), u"a"},
      {u"AnsiLatin", std::string("caf\xE9\x80\0", 6), u"caf\u00E9\u20AC"},
      {u"Empty", std::string("\0\0", 2), u""},
  };
  for (const auto &row : rows) {
    PutRaw(HKEY_CURRENT_USER, row.name, row.bytes);
    EXPECT_EQ(std::u16string(settings.GetValue(row.name)), row.expected)
        << std::string(row.bytes.c_str());
  }

  // A number reads as its decimal text.
  const DWORD number = 4000000000u;
  // The number lies above 2147483647, so signed formatting would show -294967296 instead.
  PutRaw(HKEY_CURRENT_USER, u"Number", std::string(reinterpret_cast<const char *>(&number), 4),
         REG_DWORD);
  EXPECT_EQ(std::u16string(settings.GetValue(u"Number")), u"4000000000");

  // The buffer of 4,096 characters keeps its last one zero: a value of 4,094 characters and its
  // stored zero fit, a longer one is not read.
  std::u16string fits(4094, u'x'), tooLong(4095, u'y');
  settings.SetValue(u"Fits", fits.c_str());
  settings.SetValue(u"TooLong", tooLong.c_str());
  // Compared outside the macro, so that a failure does not print thousands of characters.
  EXPECT_TRUE(std::u16string(settings.GetValue(u"Fits")) == fits);
  EXPECT_TRUE(settings.GetValue(u"TooLong").IsEmpty());
}

TEST_F(Settings, HostTextsAndRoots) {
  CCustrelSettingStorage settings;
  g_hostTexts[3287] = u"message 3287";
  g_hostTexts[-25] = u"2";
  EXPECT_EQ(std::u16string(settings.GetValue(3287)), u"message 3287");
  EXPECT_EQ(std::u16string(settings.GetValue(-25)), u"2");
  EXPECT_TRUE(settings.GetValue(-4).IsEmpty());
  // Without a host callback each numbered text is empty, even one that the map still holds.
  CCustrelSettingStorage::lpGetByID = nullptr;
  EXPECT_TRUE(settings.GetValue(3287).IsEmpty());

  // The settings key lies below the root; the local machine has its own values.
  settings.SetValue(u"Where", u"user");
  CCustrelSettingStorage machine;
  machine.SetRootKey(HKEY_LOCAL_MACHINE);
  machine.SetValue(u"Where", u"machine");
  EXPECT_EQ(std::u16string(settings.GetLocalMachineValue(u"Where")), u"machine");
  // Reading a machine value must leave the object's own root alone, or the next GetValue would
  // look in the wrong place.
  EXPECT_EQ(settings.GetRootKey(), HKEY_CURRENT_USER);
  EXPECT_EQ(std::u16string(settings.GetValue(u"Where")), u"user");
  CCustrelSettingStorage copy;
  // Assignment carries the root along, so the copy reads and writes where its source does.
  copy = machine;
  EXPECT_EQ(copy.GetRootKey(), HKEY_LOCAL_MACHINE);

  HKEY key = settings.OpenSettingsKey(1);
  ASSERT_NE(key, nullptr);
  char16_t buffer[32] = {};
  // The size is given in bytes, here 64 for 32 characters.
  EXPECT_EQ(ruGetValue(key, u"Where", buffer, sizeof buffer), 1);
  EXPECT_EQ(std::u16string(buffer), u"user");
  pf::RegCloseKey(key);
  CCustrelSettingStorage users;
  users.SetRootKey(HKEY_USERS);
  EXPECT_EQ(users.OpenSettingsKey(1), nullptr);  // read-only never creates
  key = users.OpenSettingsKey(0);
  EXPECT_NE(key, nullptr);
  pf::RegCloseKey(key);
}

// Both threads use the one shared object. If a machine read switched the root for a moment and
// then restored it, the other thread would now and then read "machine".
TEST_F(Settings, LocalMachineReadsDoNotDisturbOtherReaders) {
  CCustrelSettingStorage machine;
  machine.SetRootKey(HKEY_LOCAL_MACHINE);
  machine.SetValue(u"Where", u"machine");
  pConfDB->SetValue(u"Where", u"user");
  // Both threads count into this, so it is atomic; the result is read after the join.
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i)
      if (std::u16string(pConfDB->GetValue(u"Where")) != u"user") ++wrong;
  });
  for (int i = 0; i < 300; ++i)
    if (std::u16string(pConfDB->GetLocalMachineValue(u"Where")) != u"machine") ++wrong;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Where the set database goes, from the host's constants, the custom cache path and the
// presence of a front end next to the program folder.
TEST_F(Settings, DataFolderResolution) {
  const std::u16string dataFolder = Win(tmp_.File("xdgdata"));
  const std::u16string own = dataFolder + u"\\custrel\\";
  // One host setup and the path it must lead to. The members c29, c2, c11 and c1 are the texts for
  // the constants -29, -2, -11 and -1.
  struct Row {
    const char *what;
    bool host;
    std::u16string c29, c2, c11, c1, custom;
    bool frontEnd;
    int config;
    std::u16string expected;
    std::string madeFolder;  // host folder that must exist afterwards ("" none)
  };
  const std::u16string fixed = Win(tmp_.File("fixed"));
  const std::u16string custom = Win(tmp_.File("custom"));
  // The text for -29 wins outright. Otherwise the path is a base folder, then -2 or, for the
  // configuration, -11, then -1: for example xdgdata, C, B. A custom path replaces only the base.
  // An empty -1 drops this scheme, and the rows fall back to the product's own data folder even
  // though -2 is set.
  const Row rows[] = {
      {"-29 without separator", true, fixed, u"A", u"C", u"B", u"", false, 0,
       fixed + u"\\hotcopy.dat", ""},
      {"-29 with separator", true, fixed + u"\\", u"A", u"C", u"B", u"", false, 0,
       fixed + u"\\hotcopy.dat", ""},
      {"local application data", true, u"", u"A", u"C", u"B", u"", false, 0,
       dataFolder + u"\\A\\B\\hotcopy.dat", "xdgdata/A/B"},
      {"configuration folder", true, u"", u"A", u"C", u"B", u"", false, 1,
       dataFolder + u"\\C\\B\\hotcopy.dat", "xdgdata/C/B"},
      {"custom cache path", true, u"", u"A", u"C", u"B", custom, false, 0,
       custom + u"\\A\\B\\hotcopy.dat", "custom/A/B"},
      // Never beside the shared object, whether or not a front end lies there.
      {"-1 empty", true, u"", u"A", u"C", u"", u"", false, 0, own + u"hotcopy.dat",
       "xdgdata/custrel"},
      {"-1 empty, front end in the parent", true, u"", u"A", u"C", u"", u"", true, 0,
       own + u"hotcopy.dat", "xdgdata/custrel"},
      {"-1 empty, configuration file", true, u"", u"A", u"C", u"", u"", false, 1,
       own + u"hotcopy.dat", "xdgdata/custrel"},
      {"no host", false, u"", u"", u"", u"", u"", false, 0, own + u"hotcopy.dat",
       "xdgdata/custrel"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    g_hostTexts = {{-29, row.c29}, {-2, row.c2}, {-11, row.c11}, {-1, row.c1}};
    CCustrelSettingStorage::lpGetByID = row.host ? HostTextStub : nullptr;
    HKEY key = nullptr;
    ASSERT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"SOFTWARE\\Brunvik", &key, 3, KEY_ALL_ACCESS), 1);
    // Rows without a custom path store an empty value, which has to act as if none were set.
    ruSetValue(key, u"CustomLocalCachePath", row.custom.c_str());
    pf::RegCloseKey(key);
    // Must follow the write: the path kept from the previous row would otherwise be used again.
    custrel::settings::ResetCustomLocalCachePath();
    // Adds or removes the file for each row, so a row does not depend on the one before it.
    if (row.frontEnd)
      Touch(tmp_.File("prog/Quorvel.exe"));
    else
      std::remove(tmp_.File("prog/Quorvel.exe").c_str());

    const KString path = row.config != 0 ? GetFNFromSessionBackupHome(u"hotcopy.dat", 1)
                                         : CBackupFileNames::GetSetDB();
    EXPECT_EQ(std::u16string(path), row.expected);
    // Asking for the path also makes its folders, so callers can open the file straight away.
    if (!row.madeFolder.empty()) {
      EXPECT_TRUE(IsFolder(tmp_.File(row.madeFolder)));
    }
  }
  // The folder of constant -29 is taken as it is: it is not made.
  EXPECT_FALSE(IsFolder(tmp_.File("fixed")));
  // The data folder is the user's alone; nothing went to the program folder.
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.File("xdgdata/custrel").c_str(), &st), 0);
  // The wider mask also checks that no set-id or sticky bit is present.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("prog/hotcopy.dat")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("prog/bin/hotcopy.dat")));
}

// Which folder is the data folder, for a user and for root; nothing is made by asking.
TEST_F(Settings, DataFolderOfEachAccount) {
  using Account = pf::DataFolderAccount;
  const std::string home = tmp_.File("home");
  const std::string xdg = tmp_.File("xdgdata");
  const std::string chosen = tmp_.File("chosen");
  // The trailing slash must not appear in the result, which is expected without it.
  const std::string chosenWithSlash = chosen + "/";
  struct Row {
    const char *what;
    Account account;
    const char *dataDir;  // CUSTREL_DATA_DIR, null: not set
    const char *xdgData;  // XDG_DATA_HOME, null: not set
    std::string expected;
  };
  const Row rows[] = {
      {"user with XDG_DATA_HOME", Account::User, nullptr, xdg.c_str(), xdg + "/custrel"},
      {"user without XDG_DATA_HOME", Account::User, nullptr, nullptr,
       home + "/.local/share/custrel"},
      {"relative XDG_DATA_HOME counts for nothing", Account::User, nullptr, "rel/data",
       home + "/.local/share/custrel"},
      {"root", Account::Superuser, nullptr, xdg.c_str(), "/var/lib/custrel"},
      {"root without XDG_DATA_HOME", Account::Superuser, nullptr, nullptr, "/var/lib/custrel"},
      {"chosen folder for a user", Account::User, chosen.c_str(), xdg.c_str(), chosen},
      {"chosen folder for root", Account::Superuser, chosenWithSlash.c_str(), nullptr, chosen},
      {"relative chosen folder counts for nothing", Account::User, "data", xdg.c_str(),
       xdg + "/custrel"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Chooses the account by hand, so the root rows can be checked by an ordinary user and the
    // user rows by root.
    pf::SetDataFolderAccount(row.account);
    if (row.dataDir != nullptr)
      setenv("CUSTREL_DATA_DIR", row.dataDir, 1);
    else
      unsetenv("CUSTREL_DATA_DIR");
    if (row.xdgData != nullptr)
      setenv("XDG_DATA_HOME", row.xdgData, 1);
    else
      unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(pf::DataFolderHostPath(), row.expected);
  }
  unsetenv("CUSTREL_DATA_DIR");
  // The rows above only computed paths; a folder found here would mean that asking had created it.
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_FALSE(std::filesystem::exists(xdg));
  EXPECT_FALSE(std::filesystem::exists(chosen));
}

// A chosen data folder takes every default file, and a folder that is there keeps its mode.
TEST_F(Settings, ChosenDataFolderTakesTheDefaults) {
  const std::string chosen = tmp_.File("shared-data");
  ASSERT_EQ(::mkdir(chosen.c_str(), 0750), 0);
  // mkdir narrows the mode by the umask, so 077 would leave 0700; chmod makes it 0750 regardless.
  ASSERT_EQ(::chmod(chosen.c_str(), 0750), 0);
  setenv("CUSTREL_DATA_DIR", chosen.c_str(), 1);
  // With no host texts, the file names fall through to the default data folder.
  CCustrelSettingStorage::lpGetByID = nullptr;
  const std::u16string folder = Win(chosen) + u"\\";
  EXPECT_EQ(std::u16string(CBackupFileNames::GetSetDB()), folder + u"hotcopy.dat");
  EXPECT_EQ(std::u16string(CBackupFileNames::GetConfigDB()), folder + u"conf.dat");
  EXPECT_EQ(std::u16string(CBackupFileNames::GetKeyHintDB()), folder + u"hints.dat");
  struct stat st {};
  ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
  // A folder made by the layer gets 0700; this one was there before and must not be tightened, or
  // others who share it would be locked out.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  unsetenv("CUSTREL_DATA_DIR");
}

// The common program folder still names the front end's folder when one lies above.
TEST_F(Settings, CommonFolderOfAFrontEnd) {
  const std::u16string program = Win(tmp_.File("prog/bin")) + u"\\";
  EXPECT_EQ(std::u16string(GetCommonFolderFileName(u"x.dat")), program + u"x.dat");
  Touch(tmp_.File("prog/Quorvel.exe"));
  // The same call now answers differently, so the presence of the front end is looked up anew and
  // not remembered. The parent step stays in the path as written.
  EXPECT_EQ(std::u16string(GetCommonFolderFileName(u"x.dat")), program + u"..\\x.dat");
}

TEST_F(Settings, CustomCachePathIsReadOncePerProcess) {
  g_hostTexts = {{-2, u"A"}, {-1, u"B"}};
  const std::u16string first = Win(tmp_.File("first"));
  HKEY key = nullptr;
  ASSERT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"SOFTWARE\\Brunvik", &key, 3, KEY_ALL_ACCESS), 1);
  ruSetValue(key, u"CustomLocalCachePath", first.c_str());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own element and the vector does not
  // move.
  std::vector<std::u16string> results(8);
  // The eight threads compete for the first read of the path; each must get the finished value and
  // none an empty or partial one.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = std::u16string(CBackupFileNames::GetSetDB()); });
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, first + u"\\A\\B\\hotcopy.dat");
  ruSetValue(key, u"CustomLocalCachePath", Win(tmp_.File("second")).c_str());
  pf::RegCloseKey(key);
  // The registry now names another folder, but the remembered one stays in force until it is
  // reset.
  EXPECT_EQ(std::u16string(CBackupFileNames::GetSetDB()), first + u"\\A\\B\\hotcopy.dat");
}

TEST_F(Settings, DataFileNamesAndNetworkConsole) {
  const std::u16string folder = Win(tmp_.File("fixed")) + u"\\";
  // With -29 set, the files share one known folder, so only their names are under test.
  g_hostTexts = {{-29, folder}};
  EXPECT_EQ(std::u16string(CBackupFileNames::GetFileTypesDB()), folder + u"filetype.dat");
  EXPECT_EQ(std::u16string(CBackupFileNames::GetKeyHintDB()), folder + u"hints.dat");
  EXPECT_EQ(std::u16string(CBackupFileNames::GetSetGroupDB()), folder + u"bsgroups.dat");
  EXPECT_EQ(std::u16string(CBackupFileNames::GetHotKeyDB()), folder + u"hotkeys.dat");
  EXPECT_EQ(std::u16string(CBackupFileNames::GetConfigDB()), folder + u"conf.dat");

  EXPECT_EQ(std::u16string(GetNetworkConsoleDatabasePath()), folder + u"NACDB\\");
  pConfDB->SetValue(u"NetworkAdminConsoleDatabasePath", u"D:\\console");
  EXPECT_EQ(std::u16string(GetCustomNetworkConsoleDatabasePath()), u"D:\\console");
  // The custom path is stored without a final separator; this call adds it, while the one above
  // returns the text as stored.
  EXPECT_EQ(std::u16string(GetNetworkConsoleDatabasePath()), u"D:\\console\\");

  CCustrelState::SetFileNames(CBackupFileNames::GetSetDB(), u"X:\\conf.dat");
  EXPECT_EQ(std::u16string(CCustrelState::GetConfigFile()), u"X:\\conf.dat");
  EXPECT_EQ(CCustrelState::IsNetworkAdminMode(), 0);
  // The mode follows from comparing the given set file with the default one. Same folder, but a
  // name in capitals, so it counts as a different file.
  CCustrelState::SetFileNames((folder + u"HOTCOPY.DAT").c_str(), u"");
  EXPECT_EQ(CCustrelState::IsNetworkAdminMode(), 1);  // case counts
  // These names are static, so they are emptied to keep them out of later tests.
  CCustrelState::SetFileNames(u"", u"");
}

TEST(BackupFileNames, KindsOfFiles) {
  struct {
    const char16_t *name;
    // The expected answers of the four tests for one name. The rows probe the edges: an extension
    // with one letter too many, an extension with no name before it, a folder in front, and
    // letters in the other case.
    int service, catalog, info, reg;
  } const rows[] = {
      {u"ovinfo.dsc", 1, 0, 0, 0},      {u"C:\\a\\ovinfo.SEC", 1, 0, 0, 0},
      {u"OVINFO.DSC", 0, 0, 0, 0},  // the quick test counts the case of the first character
      {u"ovinfo.dscx", 0, 0, 0, 0},     {u".ocf", 0, 0, 0, 0},
      {u"x.OCF", 0, 1, 0, 0},           {u"C:\\cat\\2024.ocf", 0, 1, 0, 0},
      {u"hotcopy.dat.old", 0, 0, 1, 0}, {u"REPAIR.REP", 0, 0, 1, 0},
      {u"hotcopy.da", 0, 0, 0, 0},      {u"HKEY_LOCAL_MACHINE\\x", 0, 0, 0, 1},
      {u"hkey_users", 0, 0, 0, 0},
  };
  for (const auto &row : rows) {
    // The name is 16-bit text and the trace is not, so the trace shows a dot for each character.
    SCOPED_TRACE(std::string(KString(row.name).GetLength(), '.'));
    EXPECT_EQ(CBackupFileNames::IsServiceFile(row.name), row.service);
    EXPECT_EQ(CBackupFileNames::IsCatalogFile(row.name), row.catalog);
    EXPECT_EQ(CBackupFileNames::IsBackupInformationFile(row.name), row.info);
    EXPECT_EQ(CBackupFileNames::IsRegPath(row.name), row.reg);
  }
  EXPECT_EQ(std::u16string(CBackupFileNames::PATCH_FILE_EXT), u".bvpatch");
}

}  // namespace

// Reads the shared object as its construction left it, so the values hold only while no earlier
// test in the process changes them.
TEST(CustrelState, GlobalConfigurationStartsWithItsDefaults) {
  // Made at load, before the host names the configuration file.
  EXPECT_EQ(CCustrelState::confInfo.DialUp.RedialAttempts, 10);
  EXPECT_EQ(CCustrelState::confInfo.HTTPProxy.Port, 8080);
  EXPECT_EQ(CCustrelState::confInfo.LogDelivery.Mail.SMTPPort, 25);
}
