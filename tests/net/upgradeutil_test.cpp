// The names of the automatic update's files in the data folder: the dated folder, the logs and
// the ".dat" files that wait to be sent, the pending folders (files and ".partial" folders do not
// count), and the start of an update program with an argument vector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutil.h"
#include "net/upgradeutil.h"
#include "support/drive_path.h"
#include "support/net_tools.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/update_archives.h"

using namespace custrel_test;

namespace {

// The array's order is kept, so comparing the result with a list checks the sorting as well as the
// contents.
std::vector<std::string> Names(const KStringArray &paths) {
  std::vector<std::string> names;
  for (int i = 0; i < paths.GetSize(); ++i) names.push_back(NarrowText(paths.GetAt(i)));
  return names;
}

// Waits up to ten seconds for a file that a started program writes.
bool WaitForFile(const std::string &path) {
  // The limit comes from 1000 tries with a pause of 10 ms each; a file that is already there costs
  // no pause.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class UpgradeUtilTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, so TearDown has to cope
  // with an m_Data that was never set.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("upgradeutil", m_Dir.File("registry"));
    MakeSettings();
    m_Data = std::make_unique<ScopedDataFolder>(m_Dir.File("data"));
  }
  void TearDown() override {
    // Undoes SetUp in reverse order; resetting an empty pointer does nothing.
    m_Data.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // Gives the path as std::filesystem takes it, while WinData gives the same file in the Windows
  // form that CUpgradeUtil returns.
  std::string Data(const std::string &name) const { return m_Dir.File("data/" + name); }
  std::string WinData(const std::string &name) const {
    return NarrowText(Win(m_Dir.File("data"))) + "\\" + name;
  }

  TextTempFolder m_Dir{"custrel_upgradeutil"};
  std::unique_ptr<ScopedDataFolder> m_Data;
};

TEST(UpgradeUtilNames, LogNamesAreTheUpdatePrefixAndTheLogExtension) {
  // The prefix has 16 characters and the extension 4, so a name of 20 has nothing between them and
  // is refused, while "x" makes 21 and passes. Case is ignored, and what stands in between need
  // not be a date.
  const struct {
    const char16_t *name;
    int expected;
  } cases[] = {
      {u"AutomaticUpdate_.log", 0},  // 20 characters
      {u"AutomaticUpdate_x.LOG", 1},
      {u"automaticupdate_20240101_101010.log", 1},
      {u"AutomaticUpdate_20240101_101010.log.sent", 0},
      {u"AutomaticUpdate_20240101_101010.dat", 0},
      {u"Automatic_Update_20240101.log", 0},
      {u"", 0},
      {nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? NarrowText(c.name) : std::string("null"));
    EXPECT_EQ(c.expected, CUpgradeUtil::IsLogFileName(c.name));
  }
}

TEST_F(UpgradeUtilTest, TheUpdateFilesLieInTheDataFolder) {
  // Every field but the year has a single digit, so the expected 20240305_070809 shows that each
  // is padded to two.
  SYSTEMTIME time{};
  time.wYear = 2024;
  time.wMonth = 3;
  time.wDay = 5;
  time.wHour = 7;
  time.wMinute = 8;
  time.wSecond = 9;
  // WinData("") ends in a backslash, so the folder is expected with its trailing separator.
  EXPECT_EQ(WinData(""), NarrowText(CUpgradeUtil::GetFilesFolder()));
  EXPECT_EQ(WinData("AutomaticUpdate_20240305_070809"),
            NarrowText(CUpgradeUtil::GetFolderName(time)));
  EXPECT_EQ(WinData("upgrade.cfg"), NarrowText(CUpgradeUtil::GetConfigFileName()));
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir.File("data")));
}

TEST_F(UpgradeUtilTest, WaitingLogsAndPendingFoldersAreFoundByTheirPatterns) {
  std::filesystem::create_directories(m_Dir.File("data"));
  // The names are written out of order, so that the sorted results below cannot come from the
  // order of creation.
  for (const char *file :
       {"AutomaticUpdate_20240102_000000.log", "AutomaticUpdate_20240101_000000.dat",
        "AutomaticUpdate_20240101_000000.log", "AutomaticUpdate_20231231_235959.log.sent",
        "AutomaticUpdate_2024010_000000.log",  // one digit short
        "AutomaticUpdate_20240103_000000",     // a file named like a folder
        "upgrade.cfg"})
    WriteBytes(Data(file), "x");
  for (const char *folder : {"AutomaticUpdate_20240105_000000", "AutomaticUpdate_20240104_000000",
                             "AutomaticUpdate_20240106_000000.partial",
                             "AutomaticUpdate_20240107_000000.log"})  // a folder named like a log
    std::filesystem::create_directories(Data(folder));

  KStringArray logs;
  // GetLogFiles adds to what the array holds and returns the array's new size: one earlier element
  // and three files make 4. The short date is left out here, although IsLogFileName asks for no
  // date.
  logs.Add(u"A earlier element");
  EXPECT_EQ(4u, CUpgradeUtil::GetLogFiles(logs));
  EXPECT_EQ(
      (std::vector<std::string>{"A earlier element", WinData("AutomaticUpdate_20240101_000000.dat"),
                                WinData("AutomaticUpdate_20240101_000000.log"),
                                WinData("AutomaticUpdate_20240102_000000.log")}),
      Names(logs));

  KStringArray folders;
  EXPECT_EQ(2u, CUpgradeUtil::GetPendingFolders(folders));
  EXPECT_EQ((std::vector<std::string>{WinData("AutomaticUpdate_20240104_000000"),
                                      WinData("AutomaticUpdate_20240105_000000")}),
            Names(folders));
}

TEST_F(UpgradeUtilTest, AnApplicationGetsItsArgumentsAsWordsWithoutAShell) {
  // A folder with a blank and a quote-free name: the program is never split at the blank.
  const std::string folder = m_Dir.File("update program");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/installer";
  // The script writes its arguments, one per line, to args.tmp and then renames it, so WaitForFile
  // cannot see args.txt half written.
  WriteBytes(program,
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
             "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.txt\"\n");
  chmod(program.c_str(), 0700);
  EXPECT_EQ(0, CUpgradeUtil::RunApplication(Win(folder + "/missing"), u"/x"));
  ASSERT_EQ(1, CUpgradeUtil::RunApplication(Win(program),
                                            u"/UPDATE \"C:\\a b\" $HOME;touch\\ x `id` say\\\"so"));
  ASSERT_TRUE(WaitForFile(folder + "/args.txt"));
  EXPECT_EQ("/UPDATE\nC:\\a b\n$HOME;touch\\\nx\n`id`\nsay\"so\n", ReadBytes(folder + "/args.txt"));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("x")));
}

}  // namespace
