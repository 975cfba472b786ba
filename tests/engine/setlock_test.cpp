// Set locks and the process list: locking within a process, across threads and across
// processes, the names of the set locks, and the entries of the process list.
#include "engine/dirinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/helper_process.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::TextTempFolder;

class CountingController : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int, long) override {
    ++calls;
    return 1;
  }
  int calls = 0;
};

// Every lock of this test run gets a prefix of its own, so that parallel runs never meet.
void UseOwnLockNames() {
  static const std::string prefix = "setlock-test-" + std::to_string(getpid()) + "-";
  setenv("CUSTREL_LOCK_PREFIX", prefix.c_str(), 1);
}

// The result of a lock attempt on a set of that name made on another thread (the lock is given
// up again when it was taken).
int LockOnOtherThread(const char16_t *name) {
  int result = -1;
  std::thread other([&] {
    CDirInfo set;
    set.Description = name;
    CountingController controller;
    result = set.LockBackupSet(&controller, nullptr);
    if (result == CDirInfo::LOCK_DONE) set.UnLockBackupSet();
  });
  other.join();
  return result;
}

class SetLockTest : public ::testing::Test {
 protected:
  void SetUp() override { UseOwnLockNames(); }
};

TEST_F(SetLockTest, LockFillsAndUnlockEmptiesTheProcessList) {
  const unsigned before = CDirInfo::GetActiveProcessesNumber();
  CDirInfo set;
  set.Description = u"Payroll";
  CountingController controller;
  auto *request = reinterpret_cast<CRestoreInfo *>(&controller);  // only kept, never used
  EXPECT_EQ(set.IsGlobalLocked(), 0);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), before);  // the trial left no entry

  ASSERT_EQ(set.LockBackupSet(&controller, request), CDirInfo::LOCK_DONE);
  EXPECT_EQ(set.IsThisLocked(), 1);
  EXPECT_EQ(set.IsGlobalLocked(), 1);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), before + 1);
  CBackupSetProcessInfo *info = CDirInfo::GetProcessInfo(&controller);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Controller, &controller);
  EXPECT_EQ(info->BackupSet, &set);
  EXPECT_EQ(info->RestoreRequest, request);
  EXPECT_EQ(info->Reserved, 0);
  EXPECT_EQ(LockOnOtherThread(u"Payroll"), CDirInfo::LOCK_BUSY);

  EXPECT_EQ(set.UnLockBackupSet(), CDirInfo::LOCK_DONE);
  EXPECT_EQ(set.IsThisLocked(), 0);
  EXPECT_EQ(CDirInfo::GetProcessInfo(&controller), nullptr);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), before);
  EXPECT_EQ(LockOnOtherThread(u"Payroll"), CDirInfo::LOCK_DONE);
  // Unlocking an unlocked set is harmless.
  EXPECT_EQ(set.UnLockBackupSet(), CDirInfo::LOCK_DONE);
  EXPECT_EQ(controller.calls, 0);
}

TEST_F(SetLockTest, NullControllerFailsAndChangesNothing) {
  const unsigned before = CDirInfo::GetActiveProcessesNumber();
  CDirInfo set;
  set.Description = u"NoController";
  EXPECT_EQ(set.LockBackupSet(nullptr, nullptr), CDirInfo::LOCK_FAILED);
  EXPECT_EQ(set.IsThisLocked(), 0);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), before);
  EXPECT_EQ(LockOnOtherThread(u"NoController"), CDirInfo::LOCK_DONE);
}

TEST_F(SetLockTest, LockNamesFoldBackslashesButKeepCase) {
  CDirInfo set;
  set.Description = u"Dept\\Sales";
  CountingController controller;
  ASSERT_EQ(set.LockBackupSet(&controller, nullptr), CDirInfo::LOCK_DONE);
  EXPECT_EQ(LockOnOtherThread(u"Dept_Sales"), CDirInfo::LOCK_BUSY);  // one lock for both names
  EXPECT_EQ(LockOnOtherThread(u"Dept\\Sales"), CDirInfo::LOCK_BUSY);
  EXPECT_EQ(LockOnOtherThread(u"dept\\sales"), CDirInfo::LOCK_DONE);  // case matters
  EXPECT_EQ(LockOnOtherThread(u"DEPT_SALES"), CDirInfo::LOCK_DONE);
  set.UnLockBackupSet();
}

TEST_F(SetLockTest, UnlockRemovesOnlyItsOwnEntry) {
  // Two sets run under one controller; unlocking the second keeps the first one's entry.
  CountingController controller;
  CDirInfo first, second;
  first.Description = u"First";
  second.Description = u"Second";
  ASSERT_EQ(first.LockBackupSet(&controller, nullptr), CDirInfo::LOCK_DONE);
  ASSERT_EQ(second.LockBackupSet(&controller, nullptr), CDirInfo::LOCK_DONE);
  EXPECT_EQ(second.UnLockBackupSet(), CDirInfo::LOCK_DONE);
  CBackupSetProcessInfo *info = CDirInfo::GetProcessInfo(&controller);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->BackupSet, &first);
  EXPECT_EQ(LockOnOtherThread(u"First"), CDirInfo::LOCK_BUSY);
  EXPECT_EQ(LockOnOtherThread(u"Second"), CDirInfo::LOCK_DONE);
  first.UnLockBackupSet();
  EXPECT_EQ(CDirInfo::GetProcessInfo(&controller), nullptr);
}

TEST_F(SetLockTest, OnlyTheLockingObjectGivesTheLockUp) {
  const unsigned before = CDirInfo::GetActiveProcessesNumber();
  CountingController controller;
  {
    CDirInfo running;
    running.Description = u"Running";
    ASSERT_EQ(running.LockBackupSet(&controller, nullptr), CDirInfo::LOCK_DONE);
    {
      // A copy reaches the host through the same controller but does not own the lock.
      CDirInfo copy(running);
      EXPECT_EQ(copy.IsThisLocked(), 1);
      EXPECT_EQ(copy.SendProcessMessage(0, 5), 1u);
      EXPECT_EQ(copy.UnLockBackupSet(), CDirInfo::LOCK_DONE);
      CDirInfo assigned;
      assigned.Copy(running);  // Copy leaves the controller behind
      EXPECT_EQ(assigned.IsThisLocked(), 0);
    }
    EXPECT_EQ(controller.calls, 1);
    EXPECT_EQ(running.IsThisLocked(), 1);
    EXPECT_EQ(LockOnOtherThread(u"Running"), CDirInfo::LOCK_BUSY);
    EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), before + 1);
    // A second object of the same set, idle, cannot release the running one's lock.
    CDirInfo idle;
    idle.Description = u"Running";
    EXPECT_EQ(idle.UnLockBackupSet(), CDirInfo::LOCK_DONE);
    EXPECT_EQ(LockOnOtherThread(u"Running"), CDirInfo::LOCK_BUSY);
  }
  // The destructor of the locked set unlocked it.
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), before);
  EXPECT_EQ(CDirInfo::GetProcessInfo(&controller), nullptr);
  EXPECT_EQ(LockOnOtherThread(u"Running"), CDirInfo::LOCK_DONE);
}

TEST_F(SetLockTest, LockingClearsTheSessionState) {
  CDirInfo set;
  set.Description = u"State";
  set.WriteToLog(CDirInfo::ERR_TYPE, u"before the run");
  set.WriteToLog(CDirInfo::WAR_TYPE, u"before the run");
  class Stop : public IProcessMessageController {
   public:
    unsigned ProcessMessage(int, long) override { return 0; }
  } stop;
  ASSERT_EQ(set.LockBackupSet(&stop, nullptr), CDirInfo::LOCK_DONE);
  EXPECT_EQ(set.IsProcessHasErrors(), 0);
  EXPECT_EQ(set.IsProcessHasWarnings(), 0);
  EXPECT_EQ(set.SendProcessMessage(1, 0), 0u);
  EXPECT_EQ(set.IsProcessWasCanceled(), 1);
  set.UnLockBackupSet();
  CountingController go;
  ASSERT_EQ(set.LockBackupSet(&go, nullptr), CDirInfo::LOCK_DONE);
  EXPECT_EQ(set.IsProcessWasCanceled(), 0);
  EXPECT_EQ(set.GetLogStartPosition(), ~uint64_t{0});
  EXPECT_EQ(set.GetLogStartSessionTime(), 0);
  set.UnLockBackupSet();
}

// ---- two processes ----

// Locks the set argv[0], creates the file argv[1], then waits to be killed.
CUSTREL_TEST_HELPER(hold_set_lock) {
  if (argc < 2) return 10;
  CDirInfo set;
  set.Description = KString(Wide(argv[0]).c_str());
  CountingController controller;
  if (set.LockBackupSet(&controller, nullptr) != CDirInfo::LOCK_DONE) return 11;
  if (!custrel_test::WriteBytes(argv[1], "locked")) return 12;
  for (;;) pause();
}

// Tries the set argv[0] once; the exit code is the lock's result.
CUSTREL_TEST_HELPER(try_set_lock) {
  if (argc < 1) return 10;
  CDirInfo set;
  set.Description = KString(Wide(argv[0]).c_str());
  CountingController controller;
  const int result = set.LockBackupSet(&controller, nullptr);
  if (result == CDirInfo::LOCK_DONE) set.UnLockBackupSet();
  return result;
}

bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 2000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(SetLockTest, AnotherProcessFindsTheSetBusyUntilTheHolderDies) {
  TextTempFolder dir("setlock");
  ASSERT_TRUE(dir.ok());
  const std::string marker = dir.File("locked");
  const pid_t holder = custrel_test::StartHelper("hold_set_lock", {"Shared Set", marker});
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(WaitForFile(marker));

  CDirInfo set;
  set.Description = u"Shared Set";
  CountingController controller;
  EXPECT_EQ(set.LockBackupSet(&controller, nullptr), CDirInfo::LOCK_BUSY);
  EXPECT_EQ(set.IsThisLocked(), 0);
  EXPECT_EQ(set.IsGlobalLocked(), 1);
  EXPECT_EQ(CDirInfo::GetProcessInfo(&controller), nullptr);

  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(custrel_test::WaitHelper(holder), 128 + SIGKILL);
  // The dead holder's lock counts as free.
  EXPECT_EQ(set.LockBackupSet(&controller, nullptr), CDirInfo::LOCK_DONE);
  // While this process holds it, another process is turned away.
  EXPECT_EQ(custrel_test::RunHelper("try_set_lock", {"Shared Set"}), CDirInfo::LOCK_BUSY);
  EXPECT_EQ(custrel_test::RunHelper("try_set_lock", {"Other Set"}), CDirInfo::LOCK_DONE);
  set.UnLockBackupSet();
  EXPECT_EQ(custrel_test::RunHelper("try_set_lock", {"Shared Set"}), CDirInfo::LOCK_DONE);
}

}  // namespace
