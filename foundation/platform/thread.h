// Threads behind waitable handles. Every thread runs detached; its handle is a reference-counted
// object that becomes signalled, with the routine's exit code, when the routine has returned.
// The handle can be waited on as often as callers like, also long after the thread ended, until
// CloseHandle gives it up; the running thread holds a reference of its own, so closing the
// handle early frees nothing that the thread still needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/platform/waitable.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

using ThreadRoutine = DWORD (*)(void *);

constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// Starts routine(argument) on a new thread with the given stack size (0: the system default).
// With CREATE_SUSPENDED the routine waits for ResumeThread. The thread's identifier goes to
// *threadId when it is not null. Null on failure, with the last error set.
HANDLE CreateThread(size_t stackSize, ThreadRoutine routine, void *argument, DWORD creationFlags,
                    DWORD *threadId);

// Lowers the suspend count of a thread created suspended; the routine starts when it reaches 0.
// Returns the previous count, or 0xFFFFFFFF for a handle that is no thread's.
DWORD ResumeThread(HANDLE thread);

// The exit code, or STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD *exitCode);

// The calling thread's identifier (the kernel's thread id), the same value CreateThread reports.
DWORD GetCurrentThreadId();
// The process id, read once (and again in a forked child).
uint32_t CachedProcessId();

// A thread cannot be stopped safely from outside on this system: it may hold locks or be inside
// the allocator. Instead the thread is marked as stopped: a thread that has not yet entered its
// routine never runs it (also when it is still suspended), a running one goes on to its end,
// after which its handle is signalled with the given exit code. The code running on the thread
// can ask IsCurrentThreadStopped to skip what a stopped thread must not do.
BOOL MarkThreadStopped(HANDLE thread, DWORD exitCode);
bool IsCurrentThreadStopped();

// The usable stack size of the calling thread in bytes (0 when unknown).
size_t CurrentThreadStackSize();

}  // namespace custrel::platform
