/*
 * Runs real threads through the static functions of CThreadManager and checks hooks, waiting,
 * identifiers, the count of attached threads, suspended creation, stack sizes and Kill. The
 * procedures near the top either leave a mark or wait at a Gate, so a test decides when a thread
 * may end and then inspects what it left. Hooks are plain functions without an argument for the
 * test, so they reach the running test's trace through g_trace. Gates, flags and probes mostly
 * live on the test's stack, which is why a test waits for its threads before it returns.
 */
#include "foundation/threadmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/thread.h"
#include "foundation/platform/waitable.h"

namespace pf = custrel::platform;

namespace {

// A gate that thread procedures wait at until the test opens it.
class Gate {
 public:
  // The gate never closes again: a second Open changes nothing, and a thread that arrives later
  // walks straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a thread that arrives after Open, which would otherwise miss the
    // notification and sleep forever, as well as spurious wake-ups.
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the hooks and procedures saw, in order.
struct Trace {
  // Guards the vectors while threads write them. The tests read them without the lock, but only
  // after waiting for the writing thread.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<DWORD> threads;
  std::vector<void *> endArguments;
  // Event and thread id are pushed under one lock, so entry i of both vectors belongs to the same
  // call.
  void Add(const std::string &event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    threads.push_back(pf::GetCurrentThreadId());
  }
};

Trace *g_trace = nullptr;
// Only the address counts: a non-null value that the end hook can be seen to receive.
int g_context = 0;

void *StartHook() {
  g_trace->Add("start");
  return &g_context;
}

void EndHook(void *context) {
  {
    // The inner block releases the mutex before Add takes it again; std::mutex is not recursive,
    // so holding it across the call would deadlock.
    std::lock_guard<std::mutex> lock(g_trace->mutex);
    g_trace->endArguments.push_back(context);
  }
  g_trace->Add("end");
}

// The argument is a number dressed as a pointer and is never dereferenced: 42 passed in comes back
// as exit code 42.
DWORD TracedProc(void *argument) {
  g_trace->Add("proc");
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(argument));
}

// The result 7 is nonzero, so the Kill test can tell a dropped result, exit code 0, from a
// delivered one.
DWORD GatedProc(void *argument) {
  static_cast<Gate *>(argument)->Pass();
  return 7;
}

struct IdProbe {
  // Zero means that the thread has not yet reported.
  std::atomic<DWORD> seen{0};
  Gate gate;
};

// Publishes the id first and then stays at the gate, so the test can compare ids while the thread
// is still alive.
DWORD IdProc(void *argument) {
  auto *probe = static_cast<IdProbe *>(argument);
  probe->seen = pf::GetCurrentThreadId();
  probe->gate.Pass();
  return 0;
}

DWORD StackProc(void *argument) {
  *static_cast<size_t *>(argument) = pf::CurrentThreadStackSize();
  return 0;
}

class HookFixture : public ::testing::Test {
 protected:
  void SetUp() override { g_trace = &trace_; }
  void TearDown() override {
    // The hook pointers are static and outlive the test. Left set, they would be called by threads
    // of later tests, where g_trace is null.
    CThreadManager::lpCustomStartFunc = nullptr;
    CThreadManager::lpCustomEndFunc = nullptr;
    g_trace = nullptr;
  }
  Trace trace_;
};

// The wait comes first because the handle must still be open for it. A test that needs the exit
// code waits and closes separately.
void Finish(HANDLE thread) {
  CThreadManager::WaitForThread(thread);
  pf::CloseHandle(thread);
}

TEST_F(HookFixture, HooksWrapTheProcedureOnTheNewThread) {
  CThreadManager::lpCustomStartFunc = &StartHook;
  CThreadManager::lpCustomEndFunc = &EndHook;
  // In the third argument of Create these tests use 0 for a plain thread, 1 for a suspended one
  // and 2 for one counted as attached; the fourth is the stack size, 0 for the default.
  HANDLE thread =
      CThreadManager::Create(&TracedProc, reinterpret_cast<void *>(uintptr_t{42}), 0, 0);
  ASSERT_NE(thread, nullptr);
  CThreadManager::WaitForThread(thread);
  DWORD exitCode = 0;
  ASSERT_TRUE(pf::GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, 42u);  // the procedure's result is the exit code only
  EXPECT_EQ(trace_.events, (std::vector<std::string>{"start", "proc", "end"}));
  ASSERT_EQ(trace_.endArguments.size(), 1u);
  EXPECT_EQ(trace_.endArguments[0], &g_context);
  ASSERT_EQ(trace_.threads.size(), 3u);
  // Both hooks and the procedure run on one thread, and that is not the creating one.
  EXPECT_NE(trace_.threads[0], pf::GetCurrentThreadId());
  EXPECT_EQ(trace_.threads[0], trace_.threads[1]);
  EXPECT_EQ(trace_.threads[1], trace_.threads[2]);
  pf::CloseHandle(thread);
}

TEST_F(HookFixture, EndHookWithoutStartHookGetsNull) {
  CThreadManager::lpCustomEndFunc = &EndHook;
  HANDLE thread = CThreadManager::Create(&TracedProc, nullptr, 0, 0);
  ASSERT_NE(thread, nullptr);
  Finish(thread);
  EXPECT_EQ(trace_.events, (std::vector<std::string>{"proc", "end"}));
  // The size separates a hook called with null from a hook that was not called at all.
  ASSERT_EQ(trace_.endArguments.size(), 1u);
  EXPECT_EQ(trace_.endArguments[0], nullptr);
}

TEST(ThreadManager, WaitingTestingAndIdentifiers) {
  EXPECT_EQ(CThreadManager::IsThreadWorking(nullptr), 0);
  CThreadManager::WaitForThread(nullptr);
  EXPECT_EQ(CThreadManager::GetThreadID(nullptr), 0u);

  IdProbe probe;
  HANDLE thread = CThreadManager::Create(&IdProc, &probe, 0, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(CThreadManager::IsThreadWorking(thread), 1);
  while (probe.seen == 0) std::this_thread::yield();
  // The loop above has seen a nonzero id, so the thread is known to be running and held at the
  // gate here.
  EXPECT_EQ(CThreadManager::GetThreadID(thread), probe.seen.load());
  probe.gate.Open();
  CThreadManager::WaitForThread(thread);
  // Waits and tests after the end return at once, as often as asked.
  CThreadManager::WaitForThread(thread);
  EXPECT_EQ(CThreadManager::IsThreadWorking(thread), 0);
  EXPECT_EQ(CThreadManager::IsThreadWorking(thread), 0);
  EXPECT_EQ(CThreadManager::GetThreadID(thread), 0u);  // the record went with the thread
  pf::CloseHandle(thread);
}

TEST(ThreadManager, AttachedThreadsAreCountedAndWaitedFor) {
  // A clock that opens the gate on the first poll and notes every sleep.
  class PollClock : public pf::Clock {
   public:
    explicit PollClock(Gate &gate) : gate_(gate) {}
    int64_t WallTicks() override { return 0; }
    uint64_t MonotonicMs() override { return 0; }
    // The gate opens from inside the wait, so the attached threads are still alive when polling
    // starts. The real sleep of 1 ms lets them finish, since this clock's own time stands still.
    void SleepMs(uint32_t ms) override {
      sleeps.push_back(ms);
      gate_.Open();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint32_t> sleeps;

   private:
    Gate &gate_;
  };

  Gate gate;
  const DWORD before = CThreadManager::GetNumberOfAttachedThreads();
  HANDLE attached1 = CThreadManager::Create(&GatedProc, &gate, 2, 0);
  HANDLE attached2 = CThreadManager::Create(&GatedProc, &gate, 2, 0);
  HANDLE plain = CThreadManager::Create(&GatedProc, &gate, 0, 0);
  ASSERT_NE(attached1, nullptr);
  ASSERT_NE(attached2, nullptr);
  ASSERT_NE(plain, nullptr);
  // Three threads were made but the count rises by two: the one created with 0 is not counted.
  EXPECT_EQ(CThreadManager::GetNumberOfAttachedThreads(), before + 2);

  PollClock clock(gate);
  pf::SetClock(&clock);
  CThreadManager::WaitForAllAttachedThreads();
  // Taken out again before the local clock is destroyed.
  pf::SetClock(nullptr);
  EXPECT_EQ(CThreadManager::GetNumberOfAttachedThreads(), 0u);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(clock.sleeps.empty());
  for (uint32_t ms : clock.sleeps) EXPECT_EQ(ms, 10u);
  Finish(attached1);
  Finish(attached2);
  // The wait for attached threads does not cover this one, and it still uses the local gate.
  Finish(plain);
}

TEST(ThreadManager, SuspendedThreadRunsOnlyWhenResumed) {
  std::atomic<bool> ran{false};
  HANDLE thread = CThreadManager::Create(
      [](void *flag) -> DWORD {
        static_cast<std::atomic<bool> *>(flag)->store(true);
        return 3;
      },
      &ran, 1, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(CThreadManager::IsThreadWorking(thread), 1);
  // Gives a thread that wrongly started the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  // ResumeThread returns the suspend count from before the call: 1 here, 0 once the thread has
  // ended.
  EXPECT_EQ(pf::ResumeThread(thread), 1u);
  CThreadManager::WaitForThread(thread);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pf::ResumeThread(thread), 0u);
  Finish(thread);
}

TEST(ThreadManager, StackSizes) {
  size_t defaultSize = 0;
  size_t chosenSize = 0;
  Finish(CThreadManager::Create(&StackProc, &defaultSize, 0, 0));
  Finish(CThreadManager::Create(&StackProc, &chosenSize, 0, 4 * 1024 * 1024));
  EXPECT_GE(defaultSize, 1000000u);
  EXPECT_LT(defaultSize, 1100000u);
  // 4 * 1024 * 1024 is 4,194,304 bytes. The stack may not be smaller than asked, and less than
  // 100,000 bytes of surplus are accepted.
  EXPECT_GE(chosenSize, 4u * 1024 * 1024);
  EXPECT_LT(chosenSize, 4u * 1024 * 1024 + 100000);
}

TEST_F(HookFixture, KillForgetsTheThreadWhichSkipsItsEndHook) {
  CThreadManager::lpCustomEndFunc = &EndHook;
  Gate gate;
  HANDLE thread = CThreadManager::Create(&GatedProc, &gate, 2, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(CThreadManager::GetThreadID(thread), 0u);
  CThreadManager::Kill(thread);
  EXPECT_EQ(CThreadManager::GetThreadID(thread), 0u);
  EXPECT_EQ(CThreadManager::GetNumberOfAttachedThreads(), 0u);
  // Returns although the thread still waits at the closed gate; if Kill had left it in the count,
  // this call would hang.
  CThreadManager::WaitForAllAttachedThreads();
  // The thread is not cut off: it runs to the end of its procedure, then stops.
  gate.Open();
  CThreadManager::WaitForThread(thread);
  // Starts at neither 0 nor 7, so a 0 below was really written by the call.
  DWORD exitCode = 99;
  ASSERT_TRUE(pf::GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(trace_.events.empty());
  // Kill of a handle that is no longer in the list changes nothing.
  CThreadManager::Kill(thread);
  CThreadManager::Kill(nullptr);
  pf::CloseHandle(thread);

  // A suspended thread that is killed never runs its procedure.
  std::atomic<bool> ran{false};
  HANDLE suspended = CThreadManager::Create(
      [](void *flag) -> DWORD {
        static_cast<std::atomic<bool> *>(flag)->store(true);
        return 1;
      },
      &ran, 1, 0);
  ASSERT_NE(suspended, nullptr);
  CThreadManager::Kill(suspended);
  // Nothing resumes this thread; the wait returns because Kill alone brings it to its end.
  CThreadManager::WaitForThread(suspended);
  EXPECT_FALSE(ran.load());
  pf::CloseHandle(suspended);
}

TEST(ThreadManager, HandleClosedBeforeTheThreadEnds) {
  Gate gate;
  HANDLE thread = CThreadManager::Create(&GatedProc, &gate, 2, 0);
  ASSERT_NE(thread, nullptr);
  // Closing the handle neither stops the thread nor takes it off the attached count, so the wait
  // below still covers it and the gate outlives it.
  EXPECT_TRUE(pf::CloseHandle(thread));
  gate.Open();
  CThreadManager::WaitForAllAttachedThreads();
  EXPECT_EQ(CThreadManager::GetNumberOfAttachedThreads(), 0u);
}

TEST(ThreadManager, ManyThreadsAtOnce) {
  std::atomic<int> done{0};
  std::vector<HANDLE> threads;
  for (int i = 0; i < 32; ++i) {
    threads.push_back(CThreadManager::Create(
        [](void *counter) -> DWORD {
          static_cast<std::atomic<int> *>(counter)->fetch_add(1);
          return 0;
        },
        &done, 2, 0));
    ASSERT_NE(threads.back(), nullptr);
  }
  CThreadManager::WaitForAllAttachedThreads();
  // The threads have ended by now; Finish waits on them once more and closes their handles.
  for (HANDLE thread : threads) Finish(thread);
  EXPECT_EQ(done.load(), 32);
  EXPECT_EQ(CThreadManager::GetNumberOfAttachedThreads(), 0u);
}

}  // namespace
