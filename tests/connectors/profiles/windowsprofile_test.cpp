/*
 * Runs the Windows profile API against a made-up password file, home folders and registry stores
 * that all live in one temporary folder. The fixture points process-wide settings at that folder
 * before each test and takes them back afterwards, so a test that calls the API sees only what was
 * seeded. Registry data goes either into the test's own store or into the store folder inside a
 * user's home, where the API looks for that user's hive. Lists are compared as one joined string,
 * so the order of the entries counts as well as their content.
 */
#include "connectors/windowsprofile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/platform/accounts.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"
#include "support/drive_path.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// Each element is followed by ';' instead of being parted by it, so an empty element still shows:
// {a, b} gives "a;b;" and an empty array gives "".
std::string Joined(const KStringArray &a) {
  std::string out;
  for (int i = 0; i < a.GetSize(); ++i) out += AsciiText(a[i]) + ";";
  return out;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    home_ = tmp_.File("home");
    for (const char *user : {"alice", "bob", "me"})
      fs::create_directories(home_ + "/" + user + "/.config");
    // The entry for "me" carries the uid of the running process, which is how a test gets an
    // account that is the current user.
    me_ = std::to_string(getuid());
    // carol and the broken line must be skipped by the list. bob's nologin shell must not exclude
    // him: a home folder on disk is what counts.
    ASSERT_TRUE(WriteBytes(tmp_.File("passwd"),
                           "alice:x:5001:5001:Alice:" + home_ +
                               "/alice:/bin/sh\n"
                               "carol:x:5003:5003::" +
                               home_ +
                               "/carol:/bin/sh\n"  // no home folder
                               "broken line\n"
                               "bob:x:5002:5002::" +
                               home_ +
                               "/bob:/usr/sbin/nologin\n"
                               "me:x:" +
                               me_ + ":100::" + home_ + "/me:/bin/sh\n"));
    pf::SetAccountsFile(tmp_.File("passwd").c_str());
    custrel_test::UseOwnStores("profiles", tmp_.File("registry"));
  }
  // Both settings outlive the fixture object, so without this the next test in the process would
  // start with this one's stores and accounts.
  void TearDown() override {
    custrel_test::ReleaseOwnStores();
    pf::SetAccountsFile(nullptr);
  }
  // With an empty user the result keeps its trailing separator, which makes it the prefix for
  // folders such as "All Users".
  std::string WinHome(const std::string &user) {
    return AsciiText(DefaultDrivePath(home_ + "/" + user).c_str());
  }
  // Writes keys into a store of its own in folder, then returns to the test's store.
  void WriteHive(const std::string &folder, void (*fill)()) {
    custrel_test::UseOwnStores("profiles", folder);
    fill();
    // fill has to run between the two switches, since its HKEY_CURRENT_USER means whichever store
    // is current. Without the switch back, later keys would land in the other user's hive.
    custrel_test::UseOwnStores("profiles", tmp_.File("registry"));
  }
  // Static, so that the captureless lambdas given to WriteHive as plain function pointers can call
  // it. A failed ASSERT leaves only this helper; the calling test goes on.
  static void Put(HKEY root, const char16_t *path, const char16_t *name, const char16_t *text) {
    HKEY key = nullptr;
    ASSERT_EQ(
        pf::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    const std::u16string value(text);
    // The size is in bytes and includes the closing zero: for "x" it is (1 + 1) * 2 = 4.
    ASSERT_EQ(
        pf::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
        0);
    pf::RegCloseKey(key);
  }

  TextTempFolder tmp_{"custrel_profiles"};
  std::string home_, me_;
};

TEST_F(ProfileTest, ListsAccountsWithAHomeFolder) {
  KStringArray names, paths;
  // Three accounts have a home (5001, 5002 and the process's uid). All Users and Default User are
  // added after them although the fixture makes no such folders: 3 + 2 = 5.
  EXPECT_EQ(CWindowsProfileAPI::GetList(names, paths), 5);
  EXPECT_EQ(Joined(names),
            "S-1-22-1-5001;S-1-22-1-5002;S-1-22-1-" + me_ + ";All Users;Default User;");
  const std::string homes = WinHome("");
  EXPECT_EQ(Joined(paths), WinHome("alice") + ";" + WinHome("bob") + ";" + WinHome("me") + ";" +
                               homes + "All Users;" + homes + "Default User;");
  // This path ends in a separator, unlike the listed ones, and is not part of the list.
  EXPECT_EQ(AsciiText(CWindowsProfileAPI::GetLocalServiceFolderPath()), homes + "LocalService\\");
}

// The password file is the system's in the shipped library: no environment variable leads the
// profile list to another one (only the tests' own control does).
TEST_F(ProfileTest, TheEnvironmentNamesNoOtherPasswordFile) {
  pf::SetAccountsFile(nullptr);
  setenv("CUSTREL_PASSWD_FILE", tmp_.File("passwd").c_str(), 1);
  KStringArray names, paths;
  CWindowsProfileAPI::GetList(names, paths);
  // Cleared before the checks, so that a failing one cannot leave the variable set for later
  // tests.
  unsetenv("CUSTREL_PASSWD_FILE");
  // The ';' in the search text keeps a longer id such as 50010 from matching.
  EXPECT_EQ(Joined(names).find("S-1-22-1-5001;"), std::string::npos) << Joined(names);
  EXPECT_EQ(Joined(paths).find(WinHome("alice")), std::string::npos) << Joined(paths);
}

TEST_F(ProfileTest, UserFoldersComeFromTheXdgFile) {
  // The blank in "Desk top" shows that the quoted value is taken whole. $HOME has to become
  // alice's home, not that of the process.
  ASSERT_TRUE(WriteBytes(home_ + "/alice/.config/user-dirs.dirs",
                         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk top\"\n"
                         "XDG_MUSIC_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"relative\"\n"));
  ASSERT_TRUE(
      WriteBytes(home_ + "/bob/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"));
  struct Case {
    const char *user;
    const char16_t *name;
    std::string expected;
  };
  // Folder names match without regard to case, and an entry that cannot be used gives an empty
  // string, not a default folder.
  const Case cases[] = {
      {"alice", u"Desktop", WinHome("alice") + "\\Desk top"},
      {"alice", u"DESKTOP", WinHome("alice") + "\\Desk top"},
      {"alice", u"My Music", ""},   // the home itself: turned off
      {"alice", u"Personal", ""},   // not an absolute path
      {"alice", u"Favorites", ""},  // no such user folder here
      {"bob", u"Personal", "C:\\srv\\docs"},
      {"me", u"Desktop", ""},  // no file
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + AsciiText(c.name));
    const std::u16string profile = DefaultDrivePath(home_ + "/" + c.user);
    // The same id is passed for each user, so the profile path alone decides which user-dirs.dirs
    // is read.
    EXPECT_EQ(
        AsciiText(CWindowsProfileAPI::GetShellFolderPath(u"S-1-22-1-0", profile.c_str(), c.name)),
        c.expected);
  }
  // Only alice's file has a desktop entry; bob's names documents only and "me" has no file.
  // Profiles without an answer add no empty element, so the count is 1.
  KStringArray desktops;
  EXPECT_EQ(CWindowsProfileAPI::GetShellFolderPaths(u"Desktop", desktops), 1);
}

// Another user's hive is loaded for the read and unloaded again, read only: its file and folder
// stay as they were. The process's own user is read from HKEY_CURRENT_USER.
TEST_F(ProfileTest, MailStoresComeFromEachUsersHive) {
  const std::string aliceStore = home_ + "/alice/.config/custrel/registry";
  WriteHive(aliceStore, [] {
    // %UserProfile% must expand to the home of the hive's owner, alice, and not to that of the
    // running user.
    Put(HKEY_CURRENT_USER, u"Identities\\{1}\\Software\\Microsoft\\Outlook Express\\5.0",
        u"Store Root", u"%UserProfile%\\Mail");
    const char16_t *profiles =
        u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
    const std::u16string base(profiles);
    // An account marked "MSPST MS" gives the folder of its 001e6700 file. a3, marked "MSEMS" and
    // without a file value, adds nothing.
    Put(HKEY_CURRENT_USER, (base + u"\\Outlook\\a1").c_str(), u"001e3d09", u"MSPST MS");
    Put(HKEY_CURRENT_USER, (base + u"\\Outlook\\a1").c_str(), u"001e6700", u"D:\\pst\\a.pst");
    Put(HKEY_CURRENT_USER, (base + u"\\Outlook\\a2").c_str(), u"001e3d09", u"MSPST MS");
    Put(HKEY_CURRENT_USER, (base + u"\\Outlook\\a2").c_str(), u"001e6700", u"D:\\pst2\\b.pst");
    Put(HKEY_CURRENT_USER, (base + u"\\Outlook\\a3").c_str(), u"001e3d09", u"MSEMS");
    Put(HKEY_CURRENT_USER, (base + u"\\Second\\b1").c_str(), u"001e3d09", u"MSPST MS");
    Put(HKEY_CURRENT_USER, (base + u"\\Second\\b1").c_str(), u"001e6700", u"E:\\c.pst");
  });
  // Written to the test's own store, so it belongs to the current user, who comes last in the
  // password file and so last in the result.
  Put(HKEY_CURRENT_USER, u"Identities\\{2}\\Software\\Microsoft\\Outlook Express\\6.0",
      u"Store Root", u"C:\\own\\store");
  // Writing the hive may leave a lock file. With it gone from the snapshot, a lock made by the
  // later read would show up as a difference.
  fs::remove(aliceStore + "/HKEY_CURRENT_USER.lock");
  // Joins names and contents, so a new, missing or changed file alters the string. The comparison
  // relies on the folder being walked in the same order both times.
  const auto before = [&] {
    std::string all;
    for (const auto &e : fs::directory_iterator(aliceStore))
      all += e.path().filename().string() + ":" + ReadBytes(e.path()) + ";";
    return all;
  };
  const std::string files = before();
  // bob's hive file is damaged: his results are empty and his file stays.
  fs::create_directories(home_ + "/bob/.config/custrel/registry");
  ASSERT_TRUE(
      WriteBytes(home_ + "/bob/.config/custrel/registry/HKEY_CURRENT_USER.store", "garbage"));

  KStringArray paths;
  CWindowsProfileAPI::GetMailStorePaths(paths);
  // The file name is cut from a pst path and the separator kept, so E:\c.pst gives "E:\". Store
  // Root values come through without a separator added.
  EXPECT_EQ(Joined(paths), WinHome("alice") + "\\Mail;D:\\pst\\;D:\\pst2\\;E:\\;C:\\own\\store;");
  EXPECT_EQ(before(), files);
  EXPECT_EQ(ReadBytes(home_ + "/bob/.config/custrel/registry/HKEY_CURRENT_USER.store"), "garbage");
  EXPECT_EQ(fs::directory_iterator(home_ + "/bob/.config/custrel/registry")->path().filename(),
            "HKEY_CURRENT_USER.store");
  HKEY key = nullptr;
  EXPECT_NE(pf::RegOpenKeyExW(HKEY_USERS, u"S-1-22-1-5001", 0, KEY_READ, &key), 0);  // unloaded
}

// A loaded hive gives read rights only; its keys are gone once it is unloaded.
TEST_F(ProfileTest, LoadedHivesAreReadOnly) {
  const std::string store = tmp_.File("hive");
  WriteHive(store, [] { Put(HKEY_CURRENT_USER, u"Soft", u"v", u"x"); });
  const std::u16string file = DefaultDrivePath(store + "/HKEY_CURRENT_USER.store");
  ASSERT_EQ(pf::RegLoadKeyW(HKEY_USERS, u"S-1-22-1-7", file.c_str()), 0);
  // Key names ignore case, so the lowercase id meets the hive that is already loaded.
  EXPECT_EQ(pf::RegLoadKeyW(HKEY_USERS, u"s-1-22-1-7", file.c_str()),
            LONG(pf::ERROR_ALREADY_EXISTS));
  HKEY key = nullptr;
  // Asking for write rights fails at the open itself. Creating a key fails even when only KEY_READ
  // is asked for.
  EXPECT_EQ(pf::RegOpenKeyExW(HKEY_USERS, u"S-1-22-1-7\\Soft", 0, KEY_ALL_ACCESS, &key),
            LONG(pf::ERROR_ACCESS_DENIED));
  EXPECT_EQ(pf::RegCreateKeyExW(HKEY_USERS, u"S-1-22-1-7\\New", 0, nullptr, 0, KEY_READ, nullptr,
                                &key, nullptr),
            LONG(pf::ERROR_ACCESS_DENIED));
  ASSERT_EQ(pf::RegOpenKeyExW(HKEY_USERS, u"S-1-22-1-7\\Soft", 0, KEY_READ, &key), 0);
  const BYTE data[4] = {1, 2, 3, 4};
  EXPECT_EQ(pf::RegSetValueExW(key, u"w", 0, REG_BINARY, data, 4), LONG(pf::ERROR_ACCESS_DENIED));
  DWORD size = 0;
  EXPECT_EQ(pf::RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), 0);
  // The unload succeeds although a key of the hive is still open. That handle then answers
  // ERROR_KEY_DELETED and must still be closed.
  ASSERT_EQ(pf::RegUnLoadKeyW(HKEY_USERS, u"S-1-22-1-7"), 0);
  EXPECT_EQ(pf::RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size),
            LONG(pf::ERROR_KEY_DELETED));
  pf::RegCloseKey(key);
  EXPECT_EQ(pf::RegUnLoadKeyW(HKEY_USERS, u"S-1-22-1-7"), LONG(pf::ERROR_FILE_NOT_FOUND));
  // A missing file is an error; it is not loaded as an empty hive.
  EXPECT_EQ(pf::RegLoadKeyW(HKEY_USERS, u"S-1-22-1-8", DefaultDrivePath(tmp_.File("none")).c_str()),
            LONG(pf::ERROR_FILE_NOT_FOUND));
}

TEST_F(ProfileTest, CopierMovesFilesFromOneRootToTheOther) {
  fs::create_directories(tmp_.File("Profiles/A"));
  fs::create_directories(tmp_.File("Copy/A"));
  ASSERT_TRUE(WriteBytes(tmp_.File("Profiles/A/x.txt"), "profile file"));
  const std::u16string source = DefaultDrivePath(tmp_.File("Profiles/A")),
                       target = DefaultDrivePath(tmp_.File("Copy/A"));
  // The copier swaps the source root for the target root and keeps the rest of the path, so
  // Profiles/A/x.txt maps to Copy/A/x.txt.
  CWindowsProfileFileCopier copier(source.c_str(), target.c_str());
  const std::u16string file = DefaultDrivePath(tmp_.File("Profiles/A/x.txt"));
  EXPECT_EQ(AsciiText(copier.GetTargetFileName(file.c_str())),
            AsciiText(DefaultDrivePath(tmp_.File("Copy/A/x.txt")).c_str()));
  // Returns 1 on success. With 1 as the second argument a target that exists makes the copy fail,
  // and a missing source fails with 0 as well.
  EXPECT_EQ(copier.Copy(file.c_str(), 0), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("Copy/A/x.txt")), "profile file");
  EXPECT_EQ(copier.Copy(file.c_str(), 1), 0);  // the target exists
  EXPECT_EQ(copier.Copy(DefaultDrivePath(tmp_.File("Profiles/A/missing.txt")).c_str(), 0), 0);
}

}  // namespace
