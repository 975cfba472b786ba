// Mutexes with Windows semantics: owned by a thread, re-entrant for it (each wait that
// acquires needs its ReleaseMutex), released only by it, waited on with time-outs through
// WaitForSingleObject. A mutex whose owning thread or process died while holding it is handed to
// the next waiter with WAIT_ABANDONED.
//
// Unnamed mutexes are private to the process. Named mutexes are shared by every process that
// uses the same name: "Global\X" machine-wide, "Local\X" (and a name without a namespace) among
// the processes of one user. When the environment variable CUSTREL_LOCK_PREFIX is set, its value
// is put in front of the system name of every named mutex, so that separate runs of the test
// suite never share one.
//
// Each named mutex is a small shared-memory file below /dev/shm holding a robust, process-shared,
// recursive mutex. Its file lives while some process has it open and is removed by the last one
// that closes it. A "Local" file carries the user id in its name and is private to the user (mode
// 0600); it is refused when it belongs to another user or others can open it. A "Global" file is
// created by its first user. It is open to the accounts that may use the engine's data and to no
// others: owner-only (0600) by default; root making it for a data folder of another account
// hands it to that account; with CUSTREL_SHARED_DATA=1, and when the creator's descriptor allows
// Everyone to wait on the mutex and release it, it is also open for reading and writing to the
// data folder's group (0660) or everyone (0666) where the folder lets them write. An existing
// Global file that accounts outside those could have made or could write is refused.
//
// Whoever can write the file can change the mutex's state. A wait therefore never rests on that
// state alone: an owning process also holds a kernel lock on the file, and a waiter that finds
// the mutex locked with no such lock held for a second fails with ERROR_INVALID_DATA instead of
// waiting for ever.
#pragma once

#include <string>

#include "foundation/platform/security.h"
#include "foundation/securitytypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// Creates the mutex, or opens it when a mutex of that name exists (the last error is then
// ERROR_ALREADY_EXISTS). A null or empty name makes an unnamed mutex. The descriptor of the
// attributes decides who else may use a new "Global" mutex (see above); handles are never
// inherited by child processes. With initialOwner set the calling thread owns a newly created
// mutex. Null on failure, with the last error set.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES *attributes, BOOL initialOwner, const char16_t *name);

// Opens an existing named mutex; null (ERROR_FILE_NOT_FOUND) when there is none. Any access
// that is granted at all allows waiting and releasing.
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, const char16_t *name);

// Releases one level of the calling thread's ownership. FALSE (ERROR_NOT_OWNER) when the calling
// thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// The path of the shared-memory file that stands for a named mutex (for tests and diagnostics).
std::string NamedMutexPath(const char16_t *name);

}  // namespace custrel::platform
