/*
 * Maps handles to reference-counted objects and runs the waits on them. The functions that take a
 * handle first pass it through FromHandle, which gives an object or null, and then call that
 * object. A completion object goes one way, from pending to complete, while an event can be set
 * and reset again; both keep their state under a mutex of their own. CloseHandle comes last,
 * because it may free the object.
 */
#include "foundation/platform/waitable.h"

#include <algorithm>
#include <chrono>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

WaitableObject::~WaitableObject() { m_Tag.store(0, std::memory_order_relaxed); }

void WaitableObject::Release() {
  // fetch_sub gives the count before the subtraction, so 1 means that this call dropped the last
  // reference; with two references the first call sees 2 and leaves the object alone. acq_rel
  // makes the other threads' earlier writes visible before the destructor runs.
  if (m_Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

WaitableObject *WaitableObject::FromHandle(HANDLE handle) {
  // Sorted out before the cast, because the tag check below reads memory at the address.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  auto *object = static_cast<WaitableObject *>(handle);
  if (object->m_Tag.load(std::memory_order_relaxed) != kLiveTag) return nullptr;
  return object;
}

DWORD CompletionObject::Wait(DWORD ms) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  if (ms == INFINITE) {
    // The predicate is tested under the lock before and after sleeping: an earlier completion
    // returns at once, and a spurious wake-up does not end the wait.
    m_Changed.wait(lock, [this] { return m_Complete; });
    return WAIT_OBJECT_0;
  }
  if (!m_Changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Complete; })) {
    return WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

void CompletionObject::Complete(DWORD exitCode) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The first exit code wins: Complete(0) followed by Complete(5) leaves 0.
  if (m_Complete) return;
  m_Complete = true;
  m_ExitCode = exitCode;
  m_Changed.notify_all();
}

bool CompletionObject::IsComplete() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Complete;
}

DWORD CompletionObject::ExitCode() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // A child or thread that really ends with 259 looks the same as a running one here; IsComplete
  // tells them apart.
  return m_Complete ? m_ExitCode : STILL_ACTIVE;
}

namespace {

class EventObject final : public WaitableObject {
 public:
  EventObject(bool manualReset, bool signalled)
      : WaitableObject(Kind::Event), m_Manual(manualReset), m_Signalled(signalled) {}

  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (ms == INFINITE) {
      m_Changed.wait(lock, [this] { return m_Signalled; });
      return Take();
    }
    // A timed wait looks again in short steps of the engine's clock: a fake clock then lets
    // the whole time pass at once, and a completion that comes meanwhile ends the wait.
    const uint64_t start = MonotonicMs();
    for (;;) {
      // The signal is tested before the clock, so a wait of 0 ms still takes a signalled event and
      // never sleeps.
      if (m_Signalled) return Take();
      const uint64_t elapsed = MonotonicMs() - start;
      if (elapsed >= ms) return WAIT_TIMEOUT;
      // Steps are 1 ms for the first 20 ms, then 10 ms, cut to the time left: with ms = 25 and 20
      // ms elapsed, the step is min(10, 5) = 5.
      const uint64_t step = std::min<uint64_t>(elapsed < 20 ? 1 : 10, ms - elapsed);
      // The mutex is free during the sleep, or Set could not get in. Set's notification does not
      // shorten this sleep; the next pass sees the flag.
      lock.unlock();
      SleepMs(static_cast<uint32_t>(step));
      lock.lock();
    }
  }

  void Set() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Signalled = true;
    // Wakes all waiters even for an auto-reset event: the first to get the mutex clears the flag
    // in Take, and the others find it false and wait on.
    m_Changed.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Signalled = false;
  }

 private:
  // Needs m_Mutex held since the flag was tested, so that test and clear are one step and two
  // waiters cannot both take one auto-reset signal.
  DWORD Take() {
    if (!m_Manual) m_Signalled = false;
    return WAIT_OBJECT_0;
  }

  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  const bool m_Manual;
  bool m_Signalled;
};

EventObject *EventFromHandle(HANDLE handle) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  // The kind check is what makes the downcast valid, since threads and mutexes share the same
  // handle type.
  if (object == nullptr || object->kind() != WaitableObject::Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<EventObject *>(object);
}

}  // namespace

HANDLE CreateEventW(void *, BOOL manualReset, BOOL initialState, const char16_t *name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The object starts with one reference, the one the handle stands for, so nothing else here has
  // to keep the pointer.
  return (new EventObject(manualReset != FALSE, initialState != FALSE))->AsHandle();
}

BOOL SetEvent(HANDLE event) {
  EventObject *object = EventFromHandle(event);
  if (object == nullptr) return FALSE;
  object->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  EventObject *object = EventFromHandle(event);
  if (object == nullptr) return FALSE;
  object->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(ms);
}

BOOL CloseHandle(HANDLE handle) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Release();
  return TRUE;
}

}  // namespace custrel::platform
