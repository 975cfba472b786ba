// Scheduled tasks: CWindowsScheduleAPI over the Task Scheduler (the platform's task store, which
// keeps every task as a systemd service and timer unit pair) and the scheduling service, and
// CDirInfoScheduleManagerAPI, which keeps one task per backup set and per set group, the stub
// task that marks the scheduler as the product's, and the password checker's two tasks.
//
// Settings: "ScheduledTaskUnitFolder" names the folder of the units (by default
// "~/.config/systemd/user", "/etc/systemd/system" for root). The scheduler's run log,
// "SchedLgU.Txt", lies in the library's data folder; the program "custrel-tasklog" of the
// library's module folder appends each run of a unit to it.
#pragma once

#include "custrel_export.h"
#include "engine/dirinfo.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/tasktypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {
struct ITaskScheduler;
}

class CUSTREL_API CWindowsScheduleAPI {
 public:
  // A task's next and most recent run times (all zero when there is none).
  class CUSTREL_API CTaskInfo {
   public:
    SYSTEMTIME NextRunTime{};
    SYSTEMTIME MostRecentRunTime{};
  };

  CWindowsScheduleAPI();
  CWindowsScheduleAPI(const CWindowsScheduleAPI &other);
  CWindowsScheduleAPI &operator=(const CWindowsScheduleAPI &other);
  virtual ~CWindowsScheduleAPI();

  // Called when the scheduler refuses a task's account: the host asks for one and calls
  // SetAuthInfo or SetAuthLocalSystem. A host that supplies nothing new ends the attempt.
  virtual void AksForAuthInfomation();

  int IsAvailable();
  long GetSchedulingAgentStatus();
  void SetAuthInfo(const char16_t *user, const char16_t *password);
  void SetAuthLocalSystem();

  // Makes the task (replacing one of that name only once the new one is complete, so that a
  // failure leaves the old task as it was). maxRunMinutes 0 means 5,760 minutes, 0xFFFFFFFF no
  // limit. 1 when the task was saved.
  int CreateTask(const char16_t *name, const char16_t *application, const char16_t *parameters,
                 const char16_t *comment, DWORD flags, TASK_TRIGGER_TYPE type,
                 TRIGGER_TYPE_UNION typeData, SYSTEMTIME &start, DWORD minutesInterval,
                 DWORD maxRunMinutes);
  int DeleteTask(const char16_t *name);
  int RunTask(const char16_t *name);
  // Calls the callback once per task, with its name without extension.
  void Enumerate(void (*callback)(CWindowsScheduleAPI *api, const char16_t *name, void *context),
                 void *context);
  int GetTaskInfo(const char16_t *name, CTaskInfo &info);
  int GetTriggerInfo(const char16_t *name, WORD index, TASK_TRIGGER &trigger);

  // The scheduling service ("Schedule" of the service table), whose state the units' timers
  // follow where systemd runs.
  static int IsStarted();
  static int Start();
  static int Stop();
  // The calling user behind this computer's name ("COMPUTER\user").
  static KString GetAccountName();
  // Empty when the account may log on with the password; otherwise the system's text of the
  // failure. An account that cannot be checked here ("access denied", or another user's password
  // asked by a process that may not check it) is not taken as good: its text begins with
  // "Not verified: ".
  static KString CheckAccountInfo(const char16_t *user, const char16_t *password);

 protected:
  custrel::platform::ITaskScheduler *m_pScheduler;
  long m_hrCreate;
  int m_bNoAccount;
  int m_bLocalSystem;
  KString m_UserName;
  KString m_Password;
};

class CUSTREL_API CDirInfoScheduleManagerAPI : public CWindowsScheduleAPI {
 public:
  // The host's store of one hash per set of the run-log lines last seen.
  class CUSTREL_API CLogHashStorage {
   public:
    CLogHashStorage() = default;
    CLogHashStorage(const CLogHashStorage &) = default;
    CLogHashStorage &operator=(const CLogHashStorage &) = default;
    virtual ~CLogHashStorage() = default;
    virtual int GetLogHash(CDirInfo *set, DWORD &hash) = 0;
    virtual void SetLogHash(CDirInfo *set, DWORD hash) = 0;
  };

  // The host's store of the protected account blob.
  class CUSTREL_API CPasswordStorage {
   public:
    CPasswordStorage() = default;
    CPasswordStorage(const CPasswordStorage &) = default;
    CPasswordStorage &operator=(const CPasswordStorage &) = default;
    virtual ~CPasswordStorage() = default;
    virtual void StoreBlob(const BYTE *data, DWORD size) = 0;
    // size: the buffer's capacity on entry, the blob's size on return.
    virtual int LoadBlob(BYTE *buffer, DWORD &size) = 0;
    virtual void OnLoadBlobFailed() = 0;
  };

  // One string array per failed run found in the run log.
  class CUSTREL_API CLogErrors {
   public:
    CLogErrors();
    CLogErrors(const CLogErrors &other);
    CLogErrors &operator=(const CLogErrors &other);
    ~CLogErrors();
    int GetSize() const;
    KStringArray *GetFirst();
    KStringArray *GetNext();
    KStringArray *Add();

   private:
    struct CEntries;
    CEntries *m_pEntries;
    int m_nCurrent;
  };

  enum CRunType : int {
    RUN_INCREMENTAL = 0,  // "GSI"
    RUN_FULL = 1,         // "GSF"
    RUN_SCHEDULED = 2,    // "GS"
  };

  CDirInfoScheduleManagerAPI(const char16_t *name, CLogHashStorage &store);
  CDirInfoScheduleManagerAPI(const CDirInfoScheduleManagerAPI &other);
  ~CDirInfoScheduleManagerAPI() override;

  void AksForAuthInfomation() override = 0;
  virtual int IsRunOnlyIfLoggedOn() = 0;
  virtual void OnBeginUpdateDatabase() = 0;
  virtual void OnEndUpdateDatabase() = 0;

  KString GetTaskName(CDirInfo *set, const char16_t *suffix);
  // The rest of the name behind the prefix, or null when the task is not ours.
  const char16_t *IsOurTask(const char16_t *name);
  // Makes the set's task; with a time, a one-time task of that time (deleted after its run).
  int CreateNewTask(CDirInfo *set, CRunType runType, SYSTEMTIME *at);
  using CWindowsScheduleAPI::DeleteTask;
  int DeleteTask(CDirInfo *set, const char16_t *suffix);
  void DeleteAllTasks(int withGroups);
  int CreatePasswordCheckerTasks();
  int Start();
  void Stop();
  int Restart();
  int IsActivated();
  // Makes every scheduled set's task anew; a set whose task cannot be made keeps its old one.
  int UpdateDatabase();
  using CWindowsScheduleAPI::GetTaskInfo;
  int GetTaskInfo(CDirInfo *set, CTaskInfo &info);
  using CWindowsScheduleAPI::GetTriggerInfo;
  int GetTriggerInfo(CDirInfo *set, CBackupSetProperties::CSchedulerInfo &schedule);
  int GetLogErrors(CDirInfo *set, CLogErrors &errors, int &changed);

  // Saves (save nonzero) the account under the user's data protection, or reads its password
  // back. 0 when saved passwords are disabled.
  static int AuthInformationEx(int save, const char16_t *user, KString &password,
                               CPasswordStorage &store);

  static KString stubTaskName;
  static int isDisableSavedPasswords;

 protected:
  KString m_Prefix;
  CLogHashStorage &m_LogHashStore;

 private:
  static void IsStubTask(CWindowsScheduleAPI *api, const char16_t *name, void *context);
};
