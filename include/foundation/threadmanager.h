// CThreadManager: every thread that the library starts goes through it. It keeps the list of the
// threads it started, wraps every thread procedure in the host's hooks, and waits for, tests and
// stops threads by their handles.
//
// Thread handles are waitable handles of the platform layer. CThreadManager never closes one:
// the caller that no longer needs a handle gives it up with custrel::platform::CloseHandle
// (declared in foundation/platform/waitable.h); until then it can be waited on and tested, also
// after the thread ended.
#pragma once

#include <cstddef>

#include "custrel_export.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"

// A thread procedure: one untyped pointer in, a 32-bit exit code out.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

class CUSTREL_API CThreadManager {
 public:
  // One started thread.
  class CUSTREL_API CThreadInfo {
   public:
    LPTHREAD_START_ROUTINE lpThreadProc;
    LPVOID lpParameter;
    HANDLE hThread;
    DWORD dwThreadID;
    DWORD bAttached;  // non-zero for a thread created with flag value 2
  };

  // Flag bits of Create.
  static constexpr DWORD kCreateSuspended = 1;  // the thread waits for ResumeThread
  static constexpr DWORD kCreateAttached = 2;   // counted by GetNumberOfAttachedThreads

  // Starts proc(argument) on a new thread with the stack size (0: 1,000,000 bytes). Returns the
  // thread's handle, or null when the thread could not be started.
  static HANDLE Create(LPTHREAD_START_ROUTINE proc, LPVOID argument, DWORD flags, size_t stackSize);
  // Waits without limit for the thread to end; returns at once for a null handle.
  static void WaitForThread(HANDLE thread);
  // 1 while the thread runs; 0 once it ended and for a null handle.
  static int IsThreadWorking(HANDLE thread);
  // Stops caring for the thread: removes its record, and the thread runs neither the end hook
  // nor anything else of the manager's afterwards (see the implementation for why it is not
  // terminated).
  static void Kill(HANDLE thread);
  // The number of attached threads still running their procedure or end hook.
  static DWORD GetNumberOfAttachedThreads();
  // Returns when no attached thread runs any more (asks every 10 ms).
  static void WaitForAllAttachedThreads();
  // The identifier of the thread with that handle; 0 when it is not in the list.
  static DWORD GetThreadID(HANDLE thread);

  // The threads started and not yet ended, in the order of creation, and their lock.
  static ClassLinkList2<CThreadInfo> ProgramThreads;
  static CLockSemaphore ProgramThreadsLock;
  // The host's hooks: the start hook runs on every new thread before its procedure; the end hook
  // runs on it afterwards with the start hook's result (null without a start hook).
  static LPVOID (*lpCustomStartFunc)();
  static void (*lpCustomEndFunc)(LPVOID);

  CThreadManager(const CThreadManager &) {}
  CThreadManager &operator=(const CThreadManager &) { return *this; }
  virtual ~CThreadManager();

 protected:
  // The record with that handle, or null; valid only while the caller holds ProgramThreadsLock.
  static CThreadInfo *GetThreadInfo(HANDLE thread);
  // The entry of every started thread; its argument is the thread's record.
  static DWORD local_thread_func(LPVOID record);

  // Never defined or called: the class is not instantiated.
  virtual void Reserved() = 0;

 private:
  CThreadManager();
};
