// The update starter with a stub installer that records its arguments: no pending update folder
// starts nothing, one folder starts the installer once with the host's command line as words,
// the blind-setup prefix starts nothing, and the "_new" copy takes the installer's place only
// when a pending update folder holds the same file and the swap worked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "services/upgradestarter.h"
#include "support/drive_path.h"
#include "support/net_tools.h"
#include "support/test_stores.h"
#include "support/update_archives.h"

using namespace custrel_test;

namespace {

// Waits up to ten seconds for a file that a started program writes.
bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class UpgradeStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("upgradestarter", m_Dir.File("registry"));
    MakeSettings();
    m_Data = std::make_unique<ScopedDataFolder>(m_Dir.File("data"));
    std::filesystem::create_directories(m_Dir.File("data"));
    // The program folder is the test's own.
    std::filesystem::create_directories(m_Dir.File("prog"));
    WriteBytes(Prog("libcustrel.so"), "stand-in");
    m_SavedModule = GetCurrentModuleFileName();
    ASSERT_EQ(1, SetCurrentModuleFileName(DefaultDrivePath(Prog("libcustrel.so")).c_str()));
  }
  void TearDown() override {
    SetCurrentModuleFileName(m_SavedModule);
    m_Data.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  std::string Prog(const std::string &name) const { return m_Dir.File("prog/" + name); }
  std::string Data(const std::string &name) const { return m_Dir.File("data/" + name); }
  // A stub installer that writes its mark and then its arguments, one a line, into
  // "<mark>.txt" of the test's folder (through a file of its own, so that a reader sees it whole).
  std::string Stub(const std::string &mark) const {
    const std::string out = m_Dir.File(mark);
    return "#!/bin/sh\n{ echo " + mark + "; printf '%s\\n' \"$@\"; } > " + Quoted(out + ".tmp") +
           "\nmv " + Quoted(out + ".tmp") + " " + Quoted(out + ".txt") + "\n";
  }
  void WriteProgram(const std::string &path, const std::string &text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, text);
    chmod(path.c_str(), 0700);
  }
  // What the installer with the mark recorded, once it ran.
  std::string Recorded(const std::string &mark) const {
    return WaitForFile(m_Dir.File(mark + ".txt")) ? ReadBytes(m_Dir.File(mark + ".txt"))
                                                  : "not started";
  }

  TextTempFolder m_Dir{"custrel_upgradestarter"};
  std::unique_ptr<ScopedDataFolder> m_Data;
  KString m_SavedModule;
};

TEST_F(UpgradeStarterTest, NoPendingFolderStartsNothing) {
  WriteProgram(Prog("custrel-upgrade"), Stub("old"));
  // A file named like an update folder is no pending update.
  WriteBytes(Data("AutomaticUpdate_20240101_000000"), "a file");
  EXPECT_EQ(0, CUpgradeStarter::Start(u"/UPDATE"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("old.txt")));
}

TEST_F(UpgradeStarterTest, APendingFolderStartsTheInstallerOnceWithTheCommandLine) {
  WriteProgram(Prog("custrel-upgrade"), Stub("old"));
  std::filesystem::create_directories(Data("AutomaticUpdate_20240101_000000"));
  std::filesystem::create_directories(Data("AutomaticUpdate_20240102_000000"));
  ASSERT_EQ(1, CUpgradeStarter::Start(u"/UPDATE \"C:\\Program Files\\x\" $HOME;id"));
  EXPECT_EQ("old\n/UPDATE\nC:\\Program Files\\x\n$HOME;id\n", Recorded("old"));
  // The starter leaves the update folders to the installer.
  EXPECT_TRUE(std::filesystem::is_directory(Data("AutomaticUpdate_20240101_000000")));
  EXPECT_TRUE(std::filesystem::is_directory(Data("AutomaticUpdate_20240102_000000")));
}

TEST_F(UpgradeStarterTest, TheBlindSetupPrefixOrAMissingInstallerStartsNothing) {
  std::filesystem::create_directories(Data("AutomaticUpdate_20240101_000000"));
  EXPECT_EQ(0, CUpgradeStarter::Start(u"/UPDATE"));  // no installer
  WriteProgram(Prog("custrel-upgrade"), Stub("old"));
  EXPECT_EQ(0, CUpgradeStarter::Start(u"/blind_setup:quiet"));
  EXPECT_EQ(0, CUpgradeStarter::Start(u"/BLIND_SETUP:"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("old.txt")));
}

TEST_F(UpgradeStarterTest, TheNewInstallerTakesThePlaceOnlyWhenAnUpdateFolderHoldsIt) {
  const std::string fresh = Stub("new");
  WriteProgram(Prog("custrel-upgrade"), Stub("old"));
  WriteProgram(Prog("custrel-upgrade_new"), fresh);

  // No pending folder: the copy is of unknown origin and stays where it is.
  EXPECT_EQ(0, CUpgradeStarter::Start(u""));
  EXPECT_EQ(fresh, ReadBytes(Prog("custrel-upgrade_new")));
  EXPECT_EQ(Stub("old"), ReadBytes(Prog("custrel-upgrade")));

  // A pending folder with another file of that name: still of unknown origin; the old one runs.
  WriteProgram(Data("AutomaticUpdate_20240101_000000/custrel-upgrade_new"), fresh + "# other\n");
  ASSERT_EQ(1, CUpgradeStarter::Start(u"/a"));
  EXPECT_EQ("old\n/a\n", Recorded("old"));
  EXPECT_TRUE(std::filesystem::exists(Prog("custrel-upgrade_new")));

  // The folder holds the same file: the swap, and the new installer runs.
  WriteProgram(Data("AutomaticUpdate_20240102_000000/custrel-upgrade_new"), fresh);
  ASSERT_EQ(1, CUpgradeStarter::Start(u"/b"));
  EXPECT_EQ("new\n/b\n", Recorded("new"));
  EXPECT_FALSE(std::filesystem::exists(Prog("custrel-upgrade_new")));
  EXPECT_EQ(fresh, ReadBytes(Prog("custrel-upgrade")));
}

TEST_F(UpgradeStarterTest, AFailedSwapStartsNothing) {
  // A read-only installer cannot be replaced: the old installer must not run the new update.
  WriteProgram(Prog("custrel-upgrade"), Stub("old"));
  ASSERT_NE(
      0, CFileAPI::ApplyFileAttributes(KString(DefaultDrivePath(Prog("custrel-upgrade")).c_str()),
                                       FILE_ATTRIBUTE_READONLY));
  const std::string fresh = Stub("new");
  WriteProgram(Prog("custrel-upgrade_new"), fresh);
  WriteProgram(Data("AutomaticUpdate_20240101_000000/custrel-upgrade_new"), fresh);
  EXPECT_EQ(0, CUpgradeStarter::Start(u"/a"));
  EXPECT_EQ(fresh, ReadBytes(Prog("custrel-upgrade_new")));
  EXPECT_EQ(Stub("old"), ReadBytes(Prog("custrel-upgrade")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("old.txt")));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("new.txt")));
}

}  // namespace
