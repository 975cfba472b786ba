// CLockSemaphore: the lock of the engine, a mutex that is unnamed (private to the process) or
// named (shared by every process that uses the name). It is owned by the thread that locked it:
// only that thread can unlock it, and it may lock it again without blocking (each Lock needs its
// UnLock). A lock whose owner died while holding it counts as acquired by the next Lock.
//
// CLockGuard<CLockSemaphore> holds a lock for the length of a scope.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

class CUSTREL_API CLockSemaphore {
 public:
  // An unnamed lock; its mutex is made at once.
  CLockSemaphore();
  // A named lock: "Global\name" when global is non-zero, else "Local\name" (the user's own
  // namespace). Its mutex is made or opened at once. Safe to use in initialisers of globals: it
  // depends on no other global object.
  CLockSemaphore(const char16_t *name, int global);
  virtual ~CLockSemaphore();

  // A lock is never copied; assigning one leaves the target unchanged.
  CLockSemaphore(const CLockSemaphore &) = delete;
  CLockSemaphore &operator=(const CLockSemaphore &) { return *this; }

  // Waits up to timeout milliseconds (0xFFFFFFFF: no limit). 1 when the lock was acquired (also
  // when its previous owner died holding it); 0 when it timed out, the wait failed or the mutex
  // cannot be made.
  int Lock(DWORD timeout);
  // Lock without waiting.
  int TryLock();
  // 1 when the calling thread owned the lock and released one level of it; 0 otherwise.
  int UnLock();
  // The name without its namespace: the text behind the first '\', or the whole name.
  KString GetName() const;

 protected:
  struct CHandleRecord;

  // Makes sure the mutex exists: 1 when it does (now or already), 0 when it cannot be made.
  int OpenSemaphoreW();

  KString m_Name;
  CHandleRecord *m_pHandle;
};

// Holds a lock from construction to destruction. It unlocks only what it locked: when its Lock
// failed, the destructor leaves the lock alone, and a copy (which takes no lock) unlocks nothing.
template <class T>
class CUSTREL_API CLockGuard {
 public:
  CLockGuard(T &lock) : m_Lock(lock), m_bLocked(lock.Lock(0xFFFFFFFF)) {}
  CLockGuard(const CLockGuard &other) : m_Lock(other.m_Lock), m_bLocked(0) {}
  CLockGuard &operator=(const CLockGuard &) = delete;
  virtual ~CLockGuard() {
    if (m_bLocked != 0) m_Lock.UnLock();
  }

 protected:
  T &m_Lock;
  int m_bLocked;
};

extern template class CLockGuard<CLockSemaphore>;
