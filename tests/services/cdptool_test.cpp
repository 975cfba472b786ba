// The continuous-data-protection program's settings with a stub program in a program folder
// whose path holds a blank: its paths, the start at log-on (the Run value in quotes and the XDG
// autostart entry, which desktop-file-validate checks and gio launch starts), the run-lock test
// against a second process that holds the lock, and the start with its arguments as words.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/registry.h"
#include "services/cdptool.h"
#include "support/drive_path.h"
#include "support/helper_process.h"
#include "support/net_tools.h"
#include "support/test_stores.h"
#include "support/update_archives.h"

using namespace custrel_test;

namespace {

constexpr const char16_t *kRunValue = u"Custrel CDP";

bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Holds the program's run lock, as the program does, until the file argv[1] appears; writes
// argv[0] once it holds it.
CUSTREL_TEST_HELPER(cdp_lock_holder) {
  if (argc < 2) return 2;
  CLockSemaphore lock(CCDPToolAPI::GetRunLockName(), 0);
  if (lock.TryLock() == 0) return 3;
  WriteBytes(argv[0], "held");
  if (!WaitForFile(argv[1]) && !WaitForFile(argv[1])) return 4;
  lock.UnLock();
  return 0;
}

// A value of the Run key, or "absent".
std::string RunValue() {
  KRegistryKey key;
  if (ruOpenKey(HKEY_CURRENT_USER, CCDPToolAPI::RUN_KEY, &key.hKey, 2, KEY_READ) == 0)
    return "absent";
  char16_t value[1024] = {};
  if (ruGetValue(key, kRunValue, value, sizeof value) == 0) return "absent";
  return NarrowText(value);
}

void SetRunValue(const std::string &text) {
  KRegistryKey key;
  ASSERT_EQ(1, ruOpenKey(HKEY_CURRENT_USER, CCDPToolAPI::RUN_KEY, &key.hKey, 1, KEY_ALL_ACCESS));
  ASSERT_EQ(1, ruSetValue(key, kRunValue, KString::GetStringFromANSI(text.c_str(), 65001)));
}

class CDPToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("cdptool", m_Dir.File("registry"));
    HostTexts() = {{-22, kRunValue}};
    MakeSettings();
    m_Data = std::make_unique<ScopedDataFolder>(m_Dir.File("data"));
    const char *config = std::getenv("XDG_CONFIG_HOME");
    m_HadConfig = config != nullptr;
    if (m_HadConfig) m_SavedConfig = config;
    setenv("XDG_CONFIG_HOME", m_Dir.File("config").c_str(), 1);
    // The program folder is the test's own, with a blank in its path.
    std::filesystem::create_directories(Prog(""));
    WriteBytes(Prog("libcustrel.so"), "stand-in");
    m_SavedModule = GetCurrentModuleFileName();
    ASSERT_EQ(1, SetCurrentModuleFileName(Win(Prog("libcustrel.so"))));
  }
  void TearDown() override {
    SetCurrentModuleFileName(m_SavedModule);
    if (m_HadConfig)
      setenv("XDG_CONFIG_HOME", m_SavedConfig.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    m_Data.reset();
    DeleteSettings();
    HostTexts().clear();
    ReleaseOwnStores();
  }
  std::string Prog(const std::string &name) const { return m_Dir.File("my programs/" + name); }
  std::string Entry() const { return m_Dir.File("config/autostart/custrel-cdp.desktop"); }
  // The stub program: writes "<run>.txt" of the test's folder with its arguments, one a line,
  // for the run number it finds in the file "run" there.
  void MakeStub() const {
    const std::string text = "#!/bin/sh\nn=$(cat " + Quoted(m_Dir.File("run")) +
                             ")\nprintf '%s\\n' \"$@\" > " + Quoted(m_Dir.File("out.tmp")) +
                             "\nmv " + Quoted(m_Dir.File("out.tmp")) + " " +
                             Quoted(m_Dir.File("")) + "\"$n.txt\"\n";
    WriteBytes(Prog("custrel-cdp"), text);
    chmod(Prog("custrel-cdp").c_str(), 0700);
  }
  // What the stub recorded for a run, once it ran.
  std::string Started(const std::string &run) const {
    return WaitForFile(m_Dir.File(run + ".txt")) ? ReadBytes(m_Dir.File(run + ".txt"))
                                                 : "not started";
  }
  void NextRun(const std::string &run) const { WriteBytes(m_Dir.File("run"), run); }
  std::string Quoted16(const std::string &path) const {
    return "\"" + NarrowText(Win(path)) + "\"";
  }

  TextTempFolder m_Dir{"custrel_cdptool"};
  std::unique_ptr<ScopedDataFolder> m_Data;
  KString m_SavedModule;
  bool m_HadConfig = false;
  std::string m_SavedConfig;
};

TEST_F(CDPToolTest, ThePathsAreTheProgramFoldersAndTheDataFolders) {
  EXPECT_EQ(NarrowText(Win(Prog("custrel-cdp"))), NarrowText(CCDPToolAPI::GetPath()));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("data")));
  EXPECT_EQ(NarrowText(Win(m_Dir.File("data/cdp.ini"))), NarrowText(CCDPToolAPI::GetIniFileName()));
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir.File("data")));
  EXPECT_EQ(NarrowText(Win(m_Dir.File("data/cdp.log"))), NarrowText(CCDPToolAPI::GetLogFileName()));
  EXPECT_EQ("OrvantaCDPToolRunLock", NarrowText(CCDPToolAPI::GetRunLockName()));
  EXPECT_EQ(NarrowText(Win(Entry())), NarrowText(CCDPToolAPI::GetAutostartEntryName()));
}

TEST_F(CDPToolTest, WithoutTheProgramNothingChanges) {
  int on = 7;
  EXPECT_EQ(0, CCDPToolAPI::UpdateAutoStartupKey(0, on));
  EXPECT_EQ(0, CCDPToolAPI::UpdateAutoStartupKey(1, on));
  EXPECT_EQ(7, on);
  EXPECT_EQ("absent", RunValue());
  EXPECT_FALSE(std::filesystem::exists(Entry()));
  EXPECT_EQ(0, CCDPToolAPI::Run(0, nullptr));
}

TEST_F(CDPToolTest, TheStartAtLogOnIsTheQuotedRunValueAndAnAutostartEntryThatStartsTheProgram) {
  MakeStub();
  int on = 1;
  ASSERT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(1, on));
  EXPECT_EQ(Quoted16(Prog("custrel-cdp")), RunValue());
  ASSERT_TRUE(std::filesystem::exists(Entry()));
  int rc = -1;
  const std::string problems =
      RunCommand("desktop-file-validate " + Quoted(Entry()) + " 2>&1", &rc);
  EXPECT_EQ(0, rc) << problems;
  EXPECT_EQ("", problems);
  EXPECT_NE(std::string::npos, ReadBytes(Entry()).find("\nName=Custrel CDP\n"));
  // The desktop's own launcher starts the program from the entry, blank and all.
  NextRun("gio");
  const std::string launched =
      RunCommand("timeout 20 gio launch " + Quoted(Entry()) + " 2>&1", &rc);
  ASSERT_EQ(0, rc) << launched;
  EXPECT_EQ("\n", Started("gio"));  // no arguments

  on = 0;
  ASSERT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(0, on));
  EXPECT_EQ(1, on);
  // A missing entry is written again while the start is on.
  std::filesystem::remove(Entry());
  ASSERT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(0, on));
  EXPECT_TRUE(std::filesystem::exists(Entry()));

  on = 0;
  ASSERT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(1, on));
  EXPECT_EQ("absent", RunValue());
  EXPECT_FALSE(std::filesystem::exists(Entry()));
  // Switching off what is off is no failure.
  EXPECT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(1, on));
  on = 1;
  ASSERT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(0, on));
  EXPECT_EQ(0, on);
}

// What a Run value means: the path in quotes, in any letter case, is on; the bare path of
// earlier releases is on and is written in quotes; anything else is off and left as it is.
TEST_F(CDPToolTest, TheRunValuesThatCountAsOn) {
  MakeStub();
  const std::string path = NarrowText(Win(Prog("custrel-cdp")));
  std::string upper = path;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string value;
    int on;
    std::string after;
  } cases[] = {
      {"\"" + path + "\"", 1, "\"" + path + "\""},
      {"\"" + upper + "\"", 1, "\"" + upper + "\""},
      {path, 1, "\"" + path + "\""},
      {"\"" + path + "\" /tray", 0, "\"" + path + "\" /tray"},
      {"C:\\other\\program.exe", 0, "C:\\other\\program.exe"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    SetRunValue(c.value);
    int on = 5;
    ASSERT_EQ(1, CCDPToolAPI::UpdateAutoStartupKey(0, on));
    EXPECT_EQ(c.on, on);
    EXPECT_EQ(c.after, RunValue());
  }
}

TEST_F(CDPToolTest, TheProgramStartsOnlyWhenItDoesNotHoldItsLock) {
  MakeStub();
  EXPECT_EQ(0, CCDPToolAPI::IsRunning());
  const pid_t holder = StartHelper("cdp_lock_holder", {m_Dir.File("held"), m_Dir.File("release")});
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(WaitForFile(m_Dir.File("held")));
  EXPECT_EQ(1, CCDPToolAPI::IsRunning());
  NextRun("while-held");
  EXPECT_EQ(1, CCDPToolAPI::Run(0, u"/x"));
  WriteBytes(m_Dir.File("release"), "go");
  EXPECT_EQ(0, WaitHelper(holder));
  EXPECT_EQ(0, CCDPToolAPI::IsRunning());
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("while-held.txt")));

  NextRun("mode");
  EXPECT_EQ(1, CCDPToolAPI::Run(1, u"/x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("mode.txt")));
  NextRun("args");
  ASSERT_EQ(1, CCDPToolAPI::Run(0, u"/start \"C:\\a b\" $HOME;id"));
  EXPECT_EQ("/start\nC:\\a b\n$HOME;id\n", Started("args"));
  NextRun("none");
  ASSERT_EQ(1, CCDPToolAPI::Run(0, nullptr));
  EXPECT_EQ("\n", Started("none"));
}

}  // namespace
