// CWindowsScheduleAPI: tasks of the Task Scheduler through the platform's task store, and the
// scheduling service through the service table.
#include "services/scheduleapi.h"

#include <algorithm>

#include "foundation/fileutil.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/logon.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/stores/taskscheduler.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/xdg.h"
#include "foundation/services.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;

namespace {

constexpr DWORD kDefaultMaxRunMinutes = 5760;  // four days
constexpr DWORD kMinutesToMs = 60000;
// The longest limit a task's record can hold short of "no limit".
constexpr uint64_t kLongestRunMs = 0xFFFFFFFEu;

// The store's folders and programs, from the settings, before a scheduler is made.
void ConfigureStore() {
  // Options not set here keep the values they were constructed with. The data folder path must end
  // in a separator, as the file name is appended directly, and the log program is named only if it
  // exists.
  pf::TaskStoreOptions options;
  if (pConfDB != nullptr) {
    const KString folder = pConfDB->GetValue(u"ScheduledTaskUnitFolder");
    options.unitFolder = static_cast<const char16_t *>(folder);
  }
  const std::u16string data = pf::GetDataFolderPath();
  if (!data.empty()) options.logFile = data + u"SchedLgU.Txt";
  const KString logProgram = GetModuleFolderFileName(u"custrel-tasklog");
  if (IsFileExist(logProgram)) options.logProgram = static_cast<const char16_t *>(logProgram);
  pf::SetTaskStoreOptions(options);
}

pf::ITask *OpenTask(pf::ITaskScheduler *scheduler, const char16_t *name) {
  pf::IUnknown *unknown = nullptr;
  // Null is returned for a missing scheduler, a missing name or a task that cannot be opened, so
  // callers test one thing. A task that is returned carries a reference which the caller must
  // release.
  if (scheduler == nullptr || name == nullptr ||
      pf::FAILED(scheduler->Activate(name, pf::IID_ITask, &unknown)))
    return nullptr;
  return static_cast<pf::ITask *>(unknown);
}

// The account a new task is given, as this object was told.
struct AccountState {
  KString user;
  KString password;
  int localSystem;
  bool operator==(const AccountState &other) const {
    return user == other.user && password == other.password && localSystem == other.localSystem;
  }
};

}  // namespace

CWindowsScheduleAPI::CWindowsScheduleAPI()
    : m_pScheduler(nullptr), m_hrCreate(0), m_bNoAccount(1), m_bLocalSystem(0) {
  pf::CoInitialize(nullptr);
  // The options must be in place before the scheduler object is created. If creation fails,
  // m_pScheduler stays null and m_hrCreate keeps the code for GetSchedulingAgentStatus.
  ConfigureStore();
  void *object = nullptr;
  m_hrCreate = pf::CoCreateInstance(pf::CLSID_CTaskScheduler, nullptr, pf::CLSCTX_INPROC_SERVER,
                                    pf::IID_ITaskScheduler, &object);
  if (pf::SUCCEEDED(m_hrCreate)) m_pScheduler = static_cast<pf::ITaskScheduler *>(object);
}

CWindowsScheduleAPI::CWindowsScheduleAPI(const CWindowsScheduleAPI &other)
    : m_pScheduler(other.m_pScheduler),
      m_hrCreate(other.m_hrCreate),
      m_bNoAccount(other.m_bNoAccount),
      m_bLocalSystem(other.m_bLocalSystem),
      m_UserName(other.m_UserName),
      m_Password(other.m_Password) {
  // Each object pairs its own CoInitialize with the CoUninitialize in its destructor, and holds
  // its own reference to the shared scheduler.
  pf::CoInitialize(nullptr);
  if (m_pScheduler != nullptr) m_pScheduler->AddRef();
}

CWindowsScheduleAPI &CWindowsScheduleAPI::operator=(const CWindowsScheduleAPI &other) {
  if (this == &other) return *this;
  // AddRef comes before Release: when both objects share one scheduler, the count cannot fall to
  // zero in between.
  if (other.m_pScheduler != nullptr) other.m_pScheduler->AddRef();
  if (m_pScheduler != nullptr) m_pScheduler->Release();
  m_pScheduler = other.m_pScheduler;
  m_hrCreate = other.m_hrCreate;
  m_bNoAccount = other.m_bNoAccount;
  m_bLocalSystem = other.m_bLocalSystem;
  m_UserName = other.m_UserName;
  m_Password = other.m_Password;
  return *this;
}

CWindowsScheduleAPI::~CWindowsScheduleAPI() {
  if (m_pScheduler != nullptr) m_pScheduler->Release();
  m_pScheduler = nullptr;
  pf::CoUninitialize();
}

// CreateTask calls this when an account is refused and then looks for a change in the account
// fields; this body makes none.
void CWindowsScheduleAPI::AksForAuthInfomation() {}

int CWindowsScheduleAPI::IsAvailable() { return m_pScheduler != nullptr ? 1 : 0; }

long CWindowsScheduleAPI::GetSchedulingAgentStatus() { return m_hrCreate; }

void CWindowsScheduleAPI::SetAuthInfo(const char16_t *user, const char16_t *password) {
  m_UserName = user != nullptr ? user : u"";
  m_Password = password != nullptr ? password : u"";
  m_bNoAccount = m_UserName.IsEmpty() ? 1 : 0;
}

// Local system wins over a user name in CreateTask, and SetAuthInfo does not clear it.
void CWindowsScheduleAPI::SetAuthLocalSystem() { m_bLocalSystem = 1; }

// Puts settings, account and trigger on the task object, in that order, and then saves it. The
// result is 1 only when the save reports S_OK.
int CWindowsScheduleAPI::CreateTask(const char16_t *name, const char16_t *application,
                                    const char16_t *parameters, const char16_t *comment,
                                    DWORD flags, TASK_TRIGGER_TYPE type,
                                    TRIGGER_TYPE_UNION typeData, SYSTEMTIME &start,
                                    DWORD minutesInterval, DWORD maxRunMinutes) {
  if (m_pScheduler == nullptr || name == nullptr) return 0;
  DWORD maxRunMs = TASK_NO_RUN_TIME_LIMIT;
  if (maxRunMinutes != TASK_NO_RUN_TIME_LIMIT) {
    const uint64_t minutes = maxRunMinutes == 0 ? kDefaultMaxRunMinutes : maxRunMinutes;
    // Multiplied in 64 bits and then capped: 71582 minutes are 4294920000 ms and fit, while 71583
    // would be 4294980000 and become 4294967294. A 32-bit product would wrap to a short limit. 0
    // minutes means the default, 345600000 ms.
    maxRunMs = DWORD(std::min<uint64_t>(minutes * kMinutesToMs, kLongestRunMs));
  }
  // The old task of the name is changed in place and saved whole at the end, so a failure on
  // the way leaves it as it was; without one, a new task is made.
  pf::ITask *task = OpenTask(m_pScheduler, name);
  if (task != nullptr) {
    WORD count = 0;
    // The remaining triggers move down after a deletion, so index 0 is removed count times;
    // counting upwards would skip some.
    task->GetTriggerCount(&count);
    while (count-- > 0) task->DeleteTrigger(0);
  } else {
    pf::IUnknown *unknown = nullptr;
    if (pf::FAILED(m_pScheduler->NewWorkItem(name, pf::CLSID_CTask, pf::IID_ITask, &unknown)))
      return 0;
    task = static_cast<pf::ITask *>(unknown);
  }
  auto fail = [&task]() {
    task->Release();
    return 0;
  };
  if (pf::FAILED(task->SetApplicationName(application != nullptr ? application : u"")) ||
      pf::FAILED(task->SetParameters(parameters != nullptr ? parameters : u"")) ||
      pf::FAILED(task->SetComment(comment != nullptr ? comment : u"")) ||
      pf::FAILED(task->SetWorkingDirectory(u"")) || pf::FAILED(task->SetFlags(flags)) ||
      pf::FAILED(task->SetMaxRunTime(maxRunMs)))
    return fail();

  // The account: asked for again while the scheduler refuses it; a host that gives nothing new
  // ends the attempt.
  for (;;) {
    // Starting as refused sends a call without any account straight to the question below.
    HRESULT hr = pf::E_ACCESSDENIED;
    if (m_bLocalSystem != 0) {
      hr = task->SetAccountInformation(u"", nullptr);
    } else if (m_bNoAccount == 0) {
      const bool loggedOn = (flags & TASK_FLAG_RUN_ONLY_IF_LOGGED_ON) != 0;
      hr = task->SetAccountInformation(
          m_UserName, loggedOn ? nullptr : static_cast<const char16_t *>(m_Password));
    }
    if (hr == pf::S_OK || hr == pf::SCHED_E_NO_SECURITY_SERVICES) break;
    const AccountState before{m_UserName, m_Password, m_bLocalSystem};
    const int hadNoAccount = m_bNoAccount;
    AksForAuthInfomation();
    m_bNoAccount = 0;
    const AccountState after{m_UserName, m_Password, m_bLocalSystem};
    // Trying again with the same data could loop forever, so an unchanged account ends the
    // attempt. The one exception is a user name that was present while m_bNoAccount still said
    // there was none: the flag is now 0 and the name gets its first try.
    if (after == before && (hadNoAccount == 0 || m_UserName.IsEmpty())) return fail();
  }

  WORD index = 0;
  pf::ITaskTrigger *trigger = nullptr;
  if (pf::FAILED(task->CreateTrigger(&index, &trigger))) return fail();
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof(TASK_TRIGGER);
  t.wBeginYear = start.wYear;
  t.wBeginMonth = start.wMonth;
  t.wBeginDay = start.wDay;
  t.wStartHour = start.wHour;
  t.wStartMinute = start.wMinute;
  // 1440 minutes are one day: an interval of 60 repeats the run hourly for a day from its start.
  // Without an interval both values are 0 and nothing repeats.
  t.MinutesDuration = minutesInterval != 0 ? 1440 : 0;
  t.MinutesInterval = minutesInterval;
  t.TriggerType = type;
  t.Type = typeData;
  const HRESULT set = trigger->SetTrigger(&t);
  trigger->Release();
  if (pf::FAILED(set)) return fail();

  void *object = nullptr;
  if (pf::FAILED(task->QueryInterface(pf::IID_IPersistFile, &object))) return fail();
  auto *file = static_cast<pf::IPersistFile *>(object);
  // A null name saves to the task's own file. The result is kept so that both interfaces are
  // released before it is judged.
  const HRESULT saved = file->Save(nullptr, FALSE);
  file->Release();
  task->Release();
  return saved == pf::S_OK ? 1 : 0;
}

int CWindowsScheduleAPI::DeleteTask(const char16_t *name) {
  if (m_pScheduler == nullptr || name == nullptr) return 0;
  return m_pScheduler->Delete(name) == pf::S_OK ? 1 : 0;
}

int CWindowsScheduleAPI::RunTask(const char16_t *name) {
  pf::ITask *task = OpenTask(m_pScheduler, name);
  if (task == nullptr) return 0;
  const HRESULT hr = task->Run();
  task->Release();
  return pf::SUCCEEDED(hr) ? 1 : 0;
}

// The name given to the callback lives only for that call, so a callback that needs it later must
// copy it.
void CWindowsScheduleAPI::Enumerate(void (*callback)(CWindowsScheduleAPI *api, const char16_t *name,
                                                     void *context),
                                    void *context) {
  pf::IEnumWorkItems *items = nullptr;
  if (m_pScheduler == nullptr || callback == nullptr || pf::FAILED(m_pScheduler->Enum(&items)))
    return;
  for (;;) {
    char16_t **names = nullptr;
    ULONG fetched = 0;
    // Names come in batches of up to five, and an empty batch ends the loop: twelve tasks can
    // arrive as 5, 5, 2 and 0.
    if (pf::FAILED(items->Next(5, &names, &fetched)) || fetched == 0) break;
    for (ULONG i = 0; i < fetched; ++i) {
      KString name = names[i];
      // Cuts the extension at the last dot: "Daily.full.job" becomes "Daily.full".
      const int dot = name.ReverseFind(u'.');
      if (dot >= 0) name = name.Left(dot);
      callback(this, name, context);
      pf::CoTaskMemFree(names[i]);
    }
    pf::CoTaskMemFree(names);
  }
  items->Release();
}

int CWindowsScheduleAPI::GetTaskInfo(const char16_t *name, CTaskInfo &info) {
  info = CTaskInfo();
  pf::ITask *task = OpenTask(m_pScheduler, name);
  if (task == nullptr) return 0;
  task->GetNextRunTime(&info.NextRunTime);
  const HRESULT hr = task->GetMostRecentRunTime(&info.MostRecentRunTime);
  task->Release();
  return pf::SUCCEEDED(hr) ? 1 : 0;
}

// The index counts from 0, where a task saved by CreateTask has its single trigger. If the task
// cannot be opened, the caller's structure is left as it was.
int CWindowsScheduleAPI::GetTriggerInfo(const char16_t *name, WORD index, TASK_TRIGGER &trigger) {
  pf::ITask *task = OpenTask(m_pScheduler, name);
  if (task == nullptr) return 0;
  pf::ITaskTrigger *found = nullptr;
  HRESULT hr = task->GetTrigger(index, &found);
  if (pf::SUCCEEDED(hr)) {
    hr = found->GetTrigger(&trigger);
    found->Release();
  }
  task->Release();
  return pf::SUCCEEDED(hr) ? 1 : 0;
}

int CWindowsScheduleAPI::IsStarted() {
  pf::EnsureSchedulerService();
  CServiceManager manager(SC_MANAGER_CONNECT);
  return manager.IsConnected() && manager.IsDriverRunning(pf::kSchedulerServiceName) ? 1 : 0;
}

int CWindowsScheduleAPI::Start() {
  if (IsStarted()) return 1;
  CServiceManager manager(SC_MANAGER_CONNECT);
  if (!manager.IsConnected()) return 0;
  // The results of starting, reconfiguring and continuing are ignored; the running test further
  // down decides. The reconfiguring changes just the start type, to automatic.
  manager.StartDriver(pf::kSchedulerServiceName);
  manager.ChangeServiceConfigW(pf::kSchedulerServiceName, SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                               SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  // In case it was paused.
  if (SC_HANDLE service = manager.OpenServiceW(pf::kSchedulerServiceName, SERVICE_PAUSE_CONTINUE)) {
    SERVICE_STATUS status{};
    pf::ControlService(service, SERVICE_CONTROL_CONTINUE, &status);
    manager.CloseServiceHandle(service);
  }
  // A start that did not take is not reported as one.
  if (!manager.IsDriverRunning(pf::kSchedulerServiceName)) return 0;
  pf::SetTaskTimersActive(TRUE);
  return 1;
}

int CWindowsScheduleAPI::Stop() {
  pf::EnsureSchedulerService();
  CServiceManager manager(SC_MANAGER_CONNECT);
  const int stopped = manager.IsConnected() && manager.StopDriver(pf::kSchedulerServiceName);
  // The timers follow the service: they go off only after a stop that worked, as Start puts them
  // on only once the service runs. The automatic start type set by Start is left in place.
  if (stopped) pf::SetTaskTimersActive(FALSE);
  return stopped ? 1 : 0;
}

KString CWindowsScheduleAPI::GetAccountName() {
  const KString user = GetUserNameW();
  char16_t computer[64];
  DWORD size = 64;
  // "PC" and "ann" give "PC\ann"; without a computer name the bare user name is returned, and
  // without a user an empty text.
  if (user.IsEmpty() || !pf::GetComputerNameW(computer, &size)) return user;
  KString name;
  name.Format(u"%s\\%s", computer, user);
  return name;
}

KString CWindowsScheduleAPI::CheckAccountInfo(const char16_t *user, const char16_t *password) {
  KString account = user != nullptr ? user : u"";
  KString domain;
  // "PC\ann" has its backslash at 2, so Left(2) gives the domain and Mid(3) the account. Without a
  // backslash the domain is empty.
  const int slash = account.Find(u'\\');
  if (slash >= 0) {
    domain = account.Left(slash);
    account = account.Mid(slash + 1);
  }
  const DWORD error = pf::CheckLogon(account, domain, password != nullptr ? password : u"");
  if (error == pf::ERROR_SUCCESS) return KString();
  KString text = GetSystemErrorText(error);
  // These two codes mean that the check itself was not permitted, so they say nothing about the
  // password. An empty result means that the logon was accepted.
  if (error == pf::ERROR_ACCESS_DENIED || error == pf::ERROR_PRIVILEGE_NOT_HELD)
    text = KString(u"Not verified: ") + text;
  return text;
}
