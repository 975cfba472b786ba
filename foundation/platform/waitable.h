// Waitable kernel-style objects behind HANDLE values: mutexes, threads and (later) child
// processes. A HANDLE is the address of a WaitableObject; each object counts its references and
// frees itself when the last one goes. CloseHandle gives up the reference that the handle stands
// for; an object may hold further references of its own (a running thread holds one on itself).
//
// A handle must not be closed while another thread still uses it, nor used after it was closed.
// Null and INVALID_HANDLE_VALUE are refused with WAIT_FAILED or FALSE, and so (as a last guard,
// not a promise) is an address whose live tag does not match.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

class WaitableObject {
 public:
  enum class Kind : uint32_t { Mutex = 1, Thread = 2, Process = 3, Event = 4 };

  explicit WaitableObject(Kind kind) : m_Kind(kind) {}
  WaitableObject(const WaitableObject &) = delete;
  WaitableObject &operator=(const WaitableObject &) = delete;

  Kind kind() const { return m_Kind; }

  // Waits up to ms milliseconds (INFINITE: no limit; 0: only tests) for the object to become
  // signalled: WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner died), WAIT_TIMEOUT or
  // WAIT_FAILED.
  virtual DWORD Wait(DWORD ms) = 0;

  void AddRef() { m_Refs.fetch_add(1, std::memory_order_relaxed); }
  // Frees the object with the last reference.
  void Release();

  // The handle that stands for this object, and back (null for a value that is no live object's).
  HANDLE AsHandle() { return this; }
  static WaitableObject *FromHandle(HANDLE handle);

 protected:
  virtual ~WaitableObject();

 private:
  static constexpr uint32_t kLiveTag = 0x57414954;  // "WAIT"
  std::atomic<uint32_t> m_Tag{kLiveTag};
  const Kind m_Kind;
  std::atomic<int32_t> m_Refs{1};
};

// An object that becomes signalled once, for good, with a 32-bit exit code: the base of
// threads and child processes.
class CompletionObject : public WaitableObject {
 public:
  explicit CompletionObject(Kind kind) : WaitableObject(kind) {}

  DWORD Wait(DWORD ms) override;
  // Signals the object and wakes every waiter; later calls change nothing.
  void Complete(DWORD exitCode);
  bool IsComplete();
  // STILL_ACTIVE until the object completed.
  DWORD ExitCode();

 protected:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_Complete = false;
  DWORD m_ExitCode = STILL_ACTIVE;
};

// Unnamed events (a name gives null with ERROR_INVALID_PARAMETER). A manual-reset event stays
// signalled until ResetEvent; an auto-reset one lets one wait through and clears itself. A
// timed wait on an event reads and sleeps on the engine's clock, so a fake clock runs it at
// once.
HANDLE CreateEventW(void *attributes, BOOL manualReset, BOOL initialState, const char16_t *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits for the object behind the handle; WAIT_FAILED for a null or unknown handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);

// Gives up the handle's reference; FALSE for a null or unknown handle.
BOOL CloseHandle(HANDLE handle);

}  // namespace custrel::platform
