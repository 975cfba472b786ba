// A network destination's dial-up line, over the stand-in connection managers of tests/tools:
// which setting is kept, redialling, fatal errors, sharing the line and waiting for the users
// of other processes before hanging up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "archive/compress.h"
#include "engine/configuration.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/remoteaccess.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "net/dialup.h"
#include "storage/backupstorage.h"
#include "tests/support/fake_dialup.h"
#include "tests/support/folder_storage.h"
#include "tests/support/test_stores.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

class NetworkStorage : public custrel_test::TestStorageBase {
 public:
  explicit NetworkStorage(CBackupStorageInfo *info) : TestStorageBase(info, u"Network") {}
  int SendFile(const char16_t *, const char16_t *, const char16_t *, KStringArray &) override {
    return 1;
  }
  int IsNetworkConnectedStorage() override { return 1; }
  int IsDialUpOpened() const { return m_bDialUpOpened; }
};

// Time that moves only by the engine's sleeps; after a number of them it lets another process's
// user of the line go (takes one from the shared count).
class StepClock : public pf::Clock {
 public:
  int64_t WallTicks() override { return 0; }
  uint64_t MonotonicMs() override { return slept; }
  void SleepMs(uint32_t ms) override {
    slept += ms;
    if (++sleeps == releaseAfter) CDialUpConnectionArray::AddSharedLineCount(-1);
  }
  uint64_t slept = 0;
  int sleeps = 0;
  int releaseAfter = -1;
};

class DialUpUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    NewCase();
    custrel_test::UseOwnStores("dialupuse", dir.File("registry"));
    custrel_test::MakeSettings();
    CCustrelState::SetFileNames(pf::FromHostPath(dir.File("sets.dat")).c_str(),
                                pf::FromHostPath(dir.File("conf.dat")).c_str());
    CCustrelState::confInfo = CConfigurationInfo();
    pf::SetClock(&clock);
  }
  void TearDown() override {
    storage.reset();
    pf::SetClock(nullptr);
    pf::SetRemoteAccessTools(nullptr);
    CCustrelState::confInfo.DialUp = CDialUpConfig();
    CCustrelState::SetFileNames(u"", u"");
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
    unsetenv("CUSTREL_FAKE_RAS_DIR");
  }
  // A fresh folder for the stand-in's state, a fresh clock and destination, no line configured.
  void NewCase() {
    state = dir.File("case" + std::to_string(cases++));
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    setenv("CUSTREL_FAKE_RAS_DIR", state.c_str(), 1);
    clock.slept = 0;
    clock.sleeps = 0;
    clock.releaseAfter = -1;
    CCustrelState::confInfo.DialUp = CDialUpConfig();
    storage = std::make_unique<NetworkStorage>(&info);
  }
  std::string File(const std::string &name) const { return state + "/" + name; }

  // The configured line, with its redial settings in the user's profile.
  void Configure(const char16_t *entry, int attempts, int wait) {
    CCustrelState::confInfo.DialUp.EntryName = entry;
    CCustrelState::confInfo.DialUp.Password = u"pw";
    KString path;
    path.Format(u"RemoteAccess\\Profile\\%s", entry);
    KRegistryKey key;
    ASSERT_EQ(ruOpenKey(HKEY_CURRENT_USER, path, &key.hKey, 1, KEY_ALL_ACCESS), 1);
    ASSERT_EQ(ruSetIntValue(key, u"RedialAttempts", static_cast<DWORD>(attempts)), 1);
    ASSERT_EQ(ruSetIntValue(key, u"RedialWait", static_cast<DWORD>(wait)), 1);
  }
  void UseNetworkManager(const std::string &book) {
    ASSERT_TRUE(custrel_test::UseFakeNetworkManager(state, book));
  }
  void UsePpp(const std::string &peer) { ASSERT_TRUE(custrel_test::UseFakePpp(state, {peer})); }
  // The calls of the stand-in that contain the text.
  int CallsWith(const std::string &text) const {
    const std::string calls = ReadBytes(File("calls"));
    int n = 0;
    for (size_t at = calls.find(text); at != std::string::npos; at = calls.find(text, at + 1)) ++n;
    return n;
  }
  // The entry name that the configuration file holds now.
  // The dial-up entry that the file holds (its line 11, "=<entry>"), read without the
  // configuration's lock, which a test may hold meanwhile.
  std::string SavedEntry() {
    CDynamicMemoryBlock block;
    if (UnCompressData(pf::FromHostPath(dir.File("conf.dat")).c_str(), block) == 0) return "";
    std::string text(reinterpret_cast<const char *>(block.GetData()), block.GetSize());
    size_t at = 0;
    for (int line = 1; line < 11 && at != std::string::npos; ++line) {
      at = text.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= text.size() || text[at] != '=') return "";
    return text.substr(at + 1, text.find('\n', at) - at - 1);
  }

  TextTempFolder dir{"custrel_dialupuse"};
  std::string state;
  int cases = 0;
  StepClock clock;
  CBackupStorageInfo info;
  std::unique_ptr<NetworkStorage> storage;
};

TEST_F(DialUpUseTest, NoLineConfiguredMakesNoCall) {
  UseNetworkManager("Mobile\tgsm\n");
  EXPECT_TRUE(storage->OpenDialUpConnection().IsEmpty());
  EXPECT_EQ(storage->IsDialUpOpened(), 0);
  storage->CloseDialUpConnection();
  struct stat st {};
  EXPECT_NE(stat(File("calls").c_str(), &st), 0);
}

// The setting is forgotten only when a phone book that was read does not list it.
TEST_F(DialUpUseTest, ConfiguredEntryIsClearedOnlyWhenTheBookLacksIt) {
  struct Case {
    const char *label;
    bool listingFails;
    bool manager;
    const char *wantEntry;  // in memory and in the saved file
    bool wantError;
  };
  const Case cases[] = {
      {"listed without regard to case", false, true, "mobile", false},
      {"absent from a book that was read", false, true, "", false},
      {"the book could not be read", true, true, "mobile", true},
      {"no connection manager", false, false, "mobile", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    NewCase();
    const bool listed = std::string(c.label).find("listed") == 0;
    UseNetworkManager(listed ? "Mobile\tgsm\n" : "Other\tgsm\n");
    if (c.listingFails) {
      ASSERT_TRUE(WriteBytes(File("exit-list"), "8"));
    }
    if (!c.manager) {
      custrel_test::UseNoConnectionManager();
    }
    Configure(u"mobile", 1, 0);
    ASSERT_EQ(CCustrelState::confInfo.Save(nullptr), 1);
    const KString error = storage->OpenDialUpConnection();
    EXPECT_EQ(!error.IsEmpty(), c.wantError) << AsciiText(error);
    if (c.wantError) {
      EXPECT_EQ(AsciiText(error).rfind("RAS ERROR : ", 0), 0u);
    }
    EXPECT_EQ(AsciiText(CCustrelState::confInfo.DialUp.EntryName), c.wantEntry);
    EXPECT_EQ(SavedEntry(), c.wantEntry);
    storage->CloseDialUpConnection();
  }
}

// The entry is forgotten under the configuration's lock, in the file as it stands: a setting that
// another writer saved after this process read the file stays.
TEST_F(DialUpUseTest, ForgettingTheEntryKeepsWhatAnotherWriterSavedAndWaitsForTheLock) {
  UseNetworkManager("Other\tgsm\n");
  Configure(u"mobile", 1, 0);
  ASSERT_EQ(CCustrelState::confInfo.Save(nullptr), 1);
  {
    CConfigurationInfo other;  // another process's change, made after this one read the file
    other.HTTPProxy.Address = u"proxy.example.test";
    ASSERT_EQ(other.Save(nullptr), 1);
  }
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    CLockSemaphore lock(u"OrvantaConfigurationLock", 0);
    held = lock.Lock(0xFFFFFFFFu) != 0;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (held) lock.UnLock();
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> done{false};
  std::thread opener([&] {
    storage->OpenDialUpConnection();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(SavedEntry(), "mobile");
  release = true;
  holder.join();
  opener.join();
  EXPECT_EQ(SavedEntry(), "");
  EXPECT_EQ(AsciiText(CCustrelState::confInfo.DialUp.EntryName), "");
  CConfigurationInfo saved;
  saved.Load(pf::FromHostPath(dir.File("conf.dat")).c_str());
  EXPECT_EQ(AsciiText(saved.HTTPProxy.Address), "proxy.example.test");
}

// Failed attempts are redialled after the wait; a fatal error or the last attempt ends it.
TEST_F(DialUpUseTest, RedialsUntilFatalOrLast) {
  struct Case {
    const char *label;
    bool ppp;
    const char *exitCode;
    int attempts;
    int dials;
    uint64_t slept;
  };
  const Case cases[] = {
      {"activation keeps failing", false, "4", 3, 3, 2 * 7000},
      {"log-on refused (fatal)", true, "19", 3, 1, 0},
      {"a single attempt", false, "4", 1, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    NewCase();
    if (c.ppp) {
      UsePpp("Mobile");
    } else {
      UseNetworkManager("Mobile\tgsm\n");
    }
    ASSERT_TRUE(WriteBytes(File("exit-up-Mobile"), c.exitCode));
    Configure(u"Mobile", c.attempts, 7);
    const std::string error = AsciiText(storage->OpenDialUpConnection());
    EXPECT_EQ(error.rfind("RAS ERROR : ", 0), 0u) << error;
    EXPECT_GT(error.size(), 20u);
    EXPECT_EQ(CallsWith(c.ppp ? "fake_pon|Mobile" : "up|id|Mobile"), c.dials);
    EXPECT_EQ(clock.slept, c.slept);
    EXPECT_EQ(storage->IsDialUpOpened(), 0);
  }
}

// Two destinations share the entry's line; the second open of one destination does nothing;
// the line count follows the destinations, and the last closer waits for the users of other
// processes before hanging up.
TEST_F(DialUpUseTest, SharedLineAndTheWaitForOtherProcesses) {
  UseNetworkManager("Mobile\tgsm\n");
  Configure(u"Mobile", 2, 1);
  NetworkStorage second(&info);
  const unsigned int before = CDialUpConnectionArray::GetSharedLineCount();
  EXPECT_TRUE(storage->OpenDialUpConnection().IsEmpty());
  EXPECT_TRUE(storage->OpenDialUpConnection().IsEmpty());
  EXPECT_TRUE(second.OpenDialUpConnection().IsEmpty());
  EXPECT_EQ(CallsWith("up|id|Mobile"), 1);
  EXPECT_EQ(CDialUpConnectionArray::GetSharedLineCount(), before + 2);

  second.CloseDialUpConnection();
  EXPECT_EQ(CallsWith("down|id|Mobile"), 0);
  EXPECT_EQ(clock.sleeps, 0);

  // The configuration names no line any more: the line dialled is still the one let go.
  CCustrelState::confInfo.DialUp.EntryName.Empty();

  // Another process still uses the line: the close waits until it lets go.
  CDialUpConnectionArray::AddSharedLineCount(1);
  clock.releaseAfter = 3;
  storage->CloseDialUpConnection();
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(CallsWith("down|id|Mobile"), 1);
  EXPECT_EQ(CDialUpConnectionArray::GetSharedLineCount(), before);
  EXPECT_EQ(storage->IsDialUpOpened(), 0);
}

}  // namespace
