#include "foundation/threadmanager.h"

#include <new>

#include "foundation/platform/clock.h"
#include "foundation/platform/thread.h"
#include "foundation/platform/waitable.h"

namespace pf = custrel::platform;

namespace {
constexpr size_t kDefaultStackSize = 1000000;
constexpr DWORD kAttachedPollMs = 10;
}  // namespace

ClassLinkList2<CThreadManager::CThreadInfo> CThreadManager::ProgramThreads;
CLockSemaphore CThreadManager::ProgramThreadsLock;
LPVOID (*CThreadManager::lpCustomStartFunc)() = nullptr;
void (*CThreadManager::lpCustomEndFunc)(LPVOID) = nullptr;

CThreadManager::CThreadManager() = default;
CThreadManager::~CThreadManager() = default;

HANDLE CThreadManager::Create(LPTHREAD_START_ROUTINE proc, LPVOID argument, DWORD flags,
                              size_t stackSize) {
  auto *record = new (std::nothrow) CThreadInfo{};
  if (record == nullptr) return nullptr;
  // Held from before the thread starts until its record is in the list, so that the thread's
  // own removal of the record cannot come first.
  CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
  record->lpThreadProc = proc;
  record->lpParameter = argument;
  record->bAttached = flags & kCreateAttached;
  record->dwThreadID = 0;
  HANDLE thread = pf::CreateThread(
      stackSize != 0 ? stackSize : kDefaultStackSize, &CThreadManager::local_thread_func, record,
      (flags & kCreateSuspended) != 0 ? pf::CREATE_SUSPENDED : 0, &record->dwThreadID);
  if (thread == nullptr) {
    delete record;
    return nullptr;
  }
  record->hThread = thread;
  ProgramThreads.Add(record);
  return thread;
}

DWORD CThreadManager::local_thread_func(LPVOID argument) {
  auto *record = static_cast<CThreadInfo *>(argument);
  LPTHREAD_START_ROUTINE proc = nullptr;
  LPVOID parameter = nullptr;
  {
    // Kill frees the record under this lock after marking the thread; a thread marked before it
    // got here must not touch the record.
    CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
    if (pf::IsCurrentThreadStopped()) return 0;
    proc = record->lpThreadProc;
    parameter = record->lpParameter;
  }
  LPVOID context = lpCustomStartFunc != nullptr ? lpCustomStartFunc() : nullptr;
  DWORD exitCode = proc != nullptr ? proc(parameter) : 0;
  if (pf::IsCurrentThreadStopped()) return exitCode;
  if (lpCustomEndFunc != nullptr) lpCustomEndFunc(context);
  CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
  // A Kill during the end hook has already removed and freed the record; its memory may even
  // hold a newer thread's record by now.
  if (!pf::IsCurrentThreadStopped()) {
    ProgramThreads.RemoveNode(ProgramThreads.FindNode(record), 1);
  }
  return exitCode;
}

void CThreadManager::WaitForThread(HANDLE thread) {
  if (thread == nullptr) return;
  pf::WaitForSingleObject(thread, pf::INFINITE);
}

int CThreadManager::IsThreadWorking(HANDLE thread) {
  if (thread == nullptr) return 0;
  return pf::WaitForSingleObject(thread, 1) == pf::WAIT_TIMEOUT ? 1 : 0;
}

// Terminating a thread from outside is not safe on this system (nor really on Windows): the
// thread may hold a lock, be inside the allocator or own half-changed data, and killing it would
// leave the whole process in that state. Kill therefore does what its callers need and no more:
// the record goes at once (so the thread no longer counts as attached), the thread is marked so
// that it never starts its procedure if it has not yet, and runs neither the end hook nor the
// removal of its record when its procedure returns. A thread already inside its procedure runs
// on to its end, detached; its handle is signalled then, with exit code 0.
void CThreadManager::Kill(HANDLE thread) {
  if (thread == nullptr) return;
  CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
  pf::MarkThreadStopped(thread, 0);
  for (CThreadInfo *record = ProgramThreads.GetFirst(); record != nullptr;
       record = ProgramThreads.GetNext()) {
    if (record->hThread == thread) {
      ProgramThreads.RemoveNode(ProgramThreads.GetCursorNode(), 1);
      break;
    }
  }
}

DWORD CThreadManager::GetNumberOfAttachedThreads() {
  CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
  DWORD count = 0;
  for (CThreadInfo *record = ProgramThreads.GetFirst(); record != nullptr;
       record = ProgramThreads.GetNext()) {
    if (record->bAttached != 0) ++count;
  }
  return count;
}

void CThreadManager::WaitForAllAttachedThreads() {
  while (GetNumberOfAttachedThreads() != 0) pf::SleepMs(kAttachedPollMs);
}

CThreadManager::CThreadInfo *CThreadManager::GetThreadInfo(HANDLE thread) {
  CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
  for (CThreadInfo *record = ProgramThreads.GetFirst(); record != nullptr;
       record = ProgramThreads.GetNext()) {
    if (record->hThread == thread) return record;
  }
  return nullptr;
}

DWORD CThreadManager::GetThreadID(HANDLE thread) {
  // The record is read under the lock: the thread may end and free it at any moment.
  CLockGuard<CLockSemaphore> guard(ProgramThreadsLock);
  CThreadInfo *record = GetThreadInfo(thread);
  return record != nullptr ? record->dwThreadID : 0;
}
