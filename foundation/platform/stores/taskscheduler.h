// The Task Scheduler: a task store with the interfaces, numbers and call order of Task Scheduler
// 1.0 (ITaskScheduler, ITask, ITaskTrigger, IEnumWorkItems, IPersistFile), kept as systemd
// units.
//
// The store:
//   - each task is a pair of units in the unit folder: "custrel-<name>-<hash>.service", which
//     runs the task's program with its arguments as an argument vector (ExecStart=) and holds the
//     task's whole record in its section "[X-Custrel-Task]" (which systemd ignores), and, when
//     a trigger of the task can fire, "custrel-<name>-<hash>.timer" with one OnCalendar= line per
//     time pattern (OnStartupSec= for the start of the user's manager, standing for a log-on). The
//     file name carries the letters and digits of the task's name and a hash of the name without
//     regard to case, so names are found without regard to case, as in the scheduler's folder;
//   - the unit folder is the one SetTaskStoreOptions names, else "$XDG_CONFIG_HOME/systemd/user"
//     (or "~/.config/systemd/user") for a user, "/etc/systemd/system" for root. Units are written
//     beside and renamed into place (mode 0600: they name an account); only files whose name
//     has the store's form and whose record names the task are ever replaced or removed;
//   - where a systemd instance runs (systemctl answers "is-system-running" with a running
//     state), a saved task's timer is enabled (and started while the "Schedule" service runs),
//     a deleted one disabled, Run starts the service unit, and the next and most recent run
//     times come from systemd. Without one the store alone answers: the next run time is
//     computed from the triggers, a task has never run, and Run fails with
//     SCHED_E_SERVICE_NOT_RUNNING;
//   - the units' runs feed the run log (SetTaskStoreOptions: the log file and the program that
//     appends to it) in the scheduler's log form: the service's ExecStartPre= and ExecStopPost=
//     hand the task's name, the program's file name and the run's result to that program;
//   - an account is the calling user ("name" or "computer\name") or, for root, any account of
//     this system, which the service runs as (User=); no password is kept. The local system
//     account ("") is root's only;
//   - a task with TASK_FLAG_DELETE_WHEN_DONE goes once it has no more run times (five minutes
//     after the last, so that the run itself is never cut short);
//   - the service "Schedule" of the platform's service table stands for the scheduling service:
//     the store makes it (automatic start) when the table lacks it.
// Not expressible as systemd calendar events, and refused by SetTrigger (E_INVALIDARG): day and
// week intervals other than 1 and day bit 31. A trigger's begin and end dates are kept and
// respected by the store's own run times, but systemd's timer fires from the first matching day.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/tasktypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// ---- COM results and identifiers ----

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_NO_MORE_RUNS = 0x00041304;
constexpr HRESULT SCHED_S_TASK_NOT_SCHEDULED = 0x00041305;
constexpr HRESULT SCHED_S_TASK_NO_VALID_TRIGGERS = 0x00041307;
constexpr HRESULT SCHED_S_EVENT_TRIGGER = 0x00041308;
constexpr HRESULT SCHED_E_TRIGGER_NOT_FOUND = static_cast<HRESULT>(0x80041309u);
constexpr HRESULT SCHED_E_TASK_NOT_READY = static_cast<HRESULT>(0x8004130Au);
constexpr HRESULT SCHED_E_TASK_NOT_RUNNING = static_cast<HRESULT>(0x8004130Bu);
constexpr HRESULT SCHED_E_ACCOUNT_INFORMATION_NOT_SET = static_cast<HRESULT>(0x8004130Fu);
constexpr HRESULT SCHED_E_NO_SECURITY_SERVICES = static_cast<HRESULT>(0x80041312u);
constexpr HRESULT SCHED_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x80041315u);

inline HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

bool IsEqualGUID(const GUID &a, const GUID &b);

// The published identifiers.
extern const GUID CLSID_CTaskScheduler;  // {148BD52A-A2AB-11CE-B11F-00AA00530503}
extern const GUID IID_ITaskScheduler;    // {148BD527-A2AB-11CE-B11F-00AA00530503}
extern const GUID CLSID_CTask;           // {148BD520-A2AB-11CE-B11F-00AA00530503}
extern const GUID IID_ITask;             // {148BD524-A2AB-11CE-B11F-00AA00530503}
extern const GUID IID_ITaskTrigger;      // {148BD52B-A2AB-11CE-B11F-00AA00530503}
extern const GUID IID_IEnumWorkItems;    // {148BD528-A2AB-11CE-B11F-00AA00530503}
extern const GUID IID_IPersistFile;      // {0000010B-0000-0000-C000-000000000046}
extern const GUID IID_IUnknown;          // {00000000-0000-0000-C000-000000000046}

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// ---- the interfaces ----

struct IUnknown {
  virtual HRESULT QueryInterface(const GUID &iid, void **object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

struct ITaskTrigger : IUnknown {
  virtual HRESULT SetTrigger(const TASK_TRIGGER *trigger) = 0;
  virtual HRESULT GetTrigger(TASK_TRIGGER *trigger) = 0;
};

struct IPersistFile : IUnknown {
  // Writes the task's units; name null and remember FALSE as the scheduler's callers use it.
  virtual HRESULT Save(const char16_t *fileName, BOOL remember) = 0;
  // S_OK when the task has changes that are not saved, S_FALSE otherwise.
  virtual HRESULT IsDirty() = 0;
};

// Texts handed out are allocated with CoTaskMemAlloc; the caller frees them with CoTaskMemFree.
struct ITask : IUnknown {
  virtual HRESULT CreateTrigger(WORD *newIndex, ITaskTrigger **trigger) = 0;
  virtual HRESULT DeleteTrigger(WORD index) = 0;
  virtual HRESULT GetTriggerCount(WORD *count) = 0;
  virtual HRESULT GetTrigger(WORD index, ITaskTrigger **trigger) = 0;
  virtual HRESULT GetNextRunTime(SYSTEMTIME *time) = 0;
  virtual HRESULT GetMostRecentRunTime(SYSTEMTIME *time) = 0;
  virtual HRESULT GetStatus(HRESULT *status) = 0;
  virtual HRESULT GetExitCode(DWORD *exitCode) = 0;
  virtual HRESULT Run() = 0;
  virtual HRESULT SetComment(const char16_t *comment) = 0;
  virtual HRESULT GetComment(char16_t **comment) = 0;
  virtual HRESULT SetFlags(DWORD flags) = 0;
  virtual HRESULT GetFlags(DWORD *flags) = 0;
  virtual HRESULT SetAccountInformation(const char16_t *account, const char16_t *password) = 0;
  virtual HRESULT GetAccountInformation(char16_t **account) = 0;
  virtual HRESULT SetApplicationName(const char16_t *application) = 0;
  virtual HRESULT GetApplicationName(char16_t **application) = 0;
  virtual HRESULT SetParameters(const char16_t *parameters) = 0;
  virtual HRESULT GetParameters(char16_t **parameters) = 0;
  virtual HRESULT SetWorkingDirectory(const char16_t *folder) = 0;
  virtual HRESULT GetWorkingDirectory(char16_t **folder) = 0;
  virtual HRESULT SetMaxRunTime(DWORD milliseconds) = 0;
  virtual HRESULT GetMaxRunTime(DWORD *milliseconds) = 0;
};

struct IEnumWorkItems : IUnknown {
  // Up to count names ("<task>.job"), in an array (CoTaskMemAlloc) of texts (each
  // CoTaskMemAlloc): S_OK when count were given, S_FALSE when fewer (none at the end).
  virtual HRESULT Next(ULONG count, char16_t ***names, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
};

// Names may carry the extension ".job" (either case) or not.
struct ITaskScheduler : IUnknown {
  virtual HRESULT Enum(IEnumWorkItems **items) = 0;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a task that does not exist.
  virtual HRESULT Activate(const char16_t *name, const GUID &iid, IUnknown **task) = 0;
  virtual HRESULT Delete(const char16_t *name) = 0;
  // A new task, saved only by its IPersistFile; HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when a task
  // of that name exists.
  virtual HRESULT NewWorkItem(const char16_t *name, const GUID &clsid, const GUID &iid,
                              IUnknown **task) = 0;
};

HRESULT CoInitialize(void *reserved);
void CoUninitialize();
// Makes the scheduler (CLSID_CTaskScheduler with IID_ITaskScheduler); REGDB_E_CLASSNOTREG for any
// other class, E_NOINTERFACE for another interface, and the Win32 error of the unit folder when it
// cannot be made.
HRESULT CoCreateInstance(const GUID &clsid, IUnknown *outer, DWORD context, const GUID &iid,
                         void **object);
void *CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void *memory);

// ---- the store's options ----

struct TaskStoreOptions {
  std::u16string unitFolder;  // Windows form or a host path; empty: the default above
  std::u16string logFile;     // the run log (Windows form); empty: runs are not logged
  std::u16string logProgram;  // the program that appends a run to it; empty: none
};
// Taken by the schedulers made from now on.
void SetTaskStoreOptions(const TaskStoreOptions &options);
// The unit folder (host path) that the schedulers made now use.
std::string TaskUnitFolder();

// The service that stands for the scheduling service, made (own process, automatic start,
// stopped) in the local service table when it is missing. TRUE when it exists.
constexpr const char16_t *kSchedulerServiceName = u"Schedule";
BOOL EnsureSchedulerService();
// Starts (active TRUE) or stops the timers of the store's enabled tasks where systemd runs,
// following the state of the scheduling service. TRUE where nothing needed to be done.
BOOL SetTaskTimersActive(BOOL active);

// One argument in the form of an ExecStart= line.
std::string QuoteUnitArgument(const std::string &argument);

// ---- test controls ----

// The systemctl program (null: "/usr/bin/systemctl"). Nothing outside the tests calls it.
void SetTaskSchedulerTools(const char *systemctl);

}  // namespace custrel::platform
