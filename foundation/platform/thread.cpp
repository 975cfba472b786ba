/*
 * Starts routines on detached pthreads and ties each one to a reference-counted waitable object.
 * CreateThread passes the object to Entry and returns once the thread has published its
 * identifier. Entry holds until the suspend count is 0 or a stop is marked, runs the routine
 * unless stopped, and completes the object with the exit code. Creator, resumer, stopper and
 * thread meet on the object's mutex and condition variable. Thread and process identifiers are
 * cached, and a fork handler clears them in the child.
 */
#include "foundation/platform/thread.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

class ThreadObject final : public CompletionObject {
 public:
  ThreadObject(ThreadRoutine routine, void *argument, bool suspended)
      : CompletionObject(Kind::Thread),
        m_Routine(routine),
        m_Argument(argument),
        m_SuspendCount(suspended ? 1 : 0) {}

  static void *Entry(void *self);

  // The creator waits until the new thread has published its identifier.
  DWORD WaitForId() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [this] { return m_IdKnown; });
    return m_Id;
  }

  // The count starts at 0 or 1 and nothing raises it. For a suspended thread the first call
  // returns 1 and wakes Entry; later calls return 0 and change nothing.
  DWORD Resume() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    DWORD previous = m_SuspendCount;
    if (m_SuspendCount > 0 && --m_SuspendCount == 0) m_Changed.notify_all();
    return previous;
  }

  void Stop(DWORD exitCode) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StopCode = exitCode;
    // The flag is atomic so that Stopped can be asked without the mutex; the code beside it is
    // read only under the mutex.
    m_Stopped.store(true, std::memory_order_release);
    m_Changed.notify_all();
  }

  bool Stopped() const { return m_Stopped.load(std::memory_order_acquire); }

 private:
  ~ThreadObject() override = default;

  ThreadRoutine m_Routine;
  void *m_Argument;
  DWORD m_SuspendCount;
  bool m_IdKnown = false;
  DWORD m_Id = 0;
  std::atomic<bool> m_Stopped{false};
  DWORD m_StopCode = 0;
};

// Stays null on threads that did not come through Entry, so IsCurrentThreadStopped answers false
// there.
thread_local ThreadObject *t_current = nullptr;

void *ThreadObject::Entry(void *self) {
  auto *thread = static_cast<ThreadObject *>(self);
  t_current = thread;
  bool run = false;
  {
    std::unique_lock<std::mutex> lock(thread->m_Mutex);
    // The identifier goes out before the wait for the suspend count; the other way round,
    // CreateThread with CREATE_SUSPENDED would block in WaitForId with no handle to resume.
    thread->m_Id = GetCurrentThreadId();
    thread->m_IdKnown = true;
    thread->m_Changed.notify_all();
    thread->m_Changed.wait(lock,
                           [thread] { return thread->m_SuspendCount == 0 || thread->Stopped(); });
    run = !thread->Stopped();
  }
  DWORD exitCode = run ? thread->m_Routine(thread->m_Argument) : 0;
  {
    std::lock_guard<std::mutex> lock(thread->m_Mutex);
    // A stop marked while the routine ran replaces its return value: a routine that returns 0
    // after Stop(5) ends with 5.
    if (thread->Stopped()) exitCode = thread->m_StopCode;
  }
  t_current = nullptr;
  thread->Complete(exitCode);
  // This may be the last reference when the handle was closed early, so the object must not be
  // touched afterwards.
  thread->Release();
  return nullptr;
}

ThreadObject *ThreadFromHandle(HANDLE handle) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr || object->kind() != WaitableObject::Kind::Thread) return nullptr;
  return static_cast<ThreadObject *>(object);
}

}  // namespace

HANDLE CreateThread(size_t stackSize, ThreadRoutine routine, void *argument, DWORD creationFlags,
                    DWORD *threadId) {
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto *thread =
      new (std::nothrow) ThreadObject(routine, argument, (creationFlags & CREATE_SUSPENDED) != 0);
  if (thread == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && stackSize != 0) {
      // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so a small request is
      // raised to it instead of failing the call.
      rc = pthread_attr_setstacksize(&attributes, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    }
    // The new thread holds a reference of its own, given up when it ends.
    thread->AddRef();
    pthread_t id;
    if (rc == 0) rc = pthread_create(&id, &attributes, &ThreadObject::Entry, thread);
    // Entry never ran, so the reference meant for it is given back here; the creator's own goes in
    // the failure branch below.
    if (rc != 0) thread->Release();
    pthread_attr_destroy(&attributes);
  }
  if (rc != 0) {
    thread->Release();
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(rc));
    return nullptr;
  }
  // The creator's reference is still held, so the object outlives even a routine that has already
  // returned.
  DWORD id = thread->WaitForId();
  if (threadId != nullptr) *threadId = id;
  return thread->AsHandle();
}

DWORD ResumeThread(HANDLE handle) {
  ThreadObject *thread = ThreadFromHandle(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0xFFFFFFFF;
  }
  return thread->Resume();
}

BOOL GetExitCodeThread(HANDLE handle, DWORD *exitCode) {
  ThreadObject *thread = ThreadFromHandle(handle);
  if (thread == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = thread->ExitCode();
  return TRUE;
}

namespace {

// Ids are read often (every mutex acquisition notes its owner), so they are kept; a forked child
// starts with fresh ones.
thread_local DWORD t_threadId = 0;
std::atomic<uint32_t> g_processId{0};

void ForgetIdsInChild() {
  // The handler runs on the thread that called fork, the only one the child has, so clearing this
  // one thread-local copy is enough.
  t_threadId = 0;
  g_processId.store(0, std::memory_order_relaxed);
}

void WatchForks() {
  // The static initializer registers the handler once, however many threads ask for their
  // identifiers.
  static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetIdsInChild) == 0;
  (void)registered;
}

}  // namespace

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) {
    WatchForks();
    t_threadId = static_cast<DWORD>(gettid());
  }
  return t_threadId;
}

uint32_t CachedProcessId() {
  // Relaxed order suffices: threads that race here all store the same process id.
  uint32_t id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    WatchForks();
    id = static_cast<uint32_t>(getpid());
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

BOOL MarkThreadStopped(HANDLE handle, DWORD exitCode) {
  ThreadObject *thread = ThreadFromHandle(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  thread->Stop(exitCode);
  return TRUE;
}

bool IsCurrentThreadStopped() { return t_current != nullptr && t_current->Stopped(); }

size_t CurrentThreadStackSize() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size) != 0) size = 0;
  pthread_attr_destroy(&attributes);
  return size;
}

}  // namespace custrel::platform
