// Scheduled tasks of the sets: names, command lines, triggers of every period type (their units
// judged by systemd-analyze verify), the tasks that DeleteAllTasks spares, the stub, the rebuild
// from the set database, the account loop, the run log's errors in UTF-16 and ANSI fixtures made
// with iconv and written by the log program, the saved account blob, and log-on checks through
// PAM (pam_wrapper with pam_matrix in a helper process).
#include "services/scheduleapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/crypto/dataprotection.h"
#include "engine/dirinfodb.h"
#include "foundation/encoders.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/stores/taskscheduler.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "support/helper_process.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

class HashStore : public CDirInfoScheduleManagerAPI::CLogHashStorage {
 public:
  int GetLogHash(CDirInfo *set, DWORD &hash) override {
    auto found = m_Hashes.find(Key(set));
    if (found == m_Hashes.end()) return 0;
    hash = found->second;
    return 1;
  }
  void SetLogHash(CDirInfo *set, DWORD hash) override { m_Hashes[Key(set)] = hash; }

 private:
  static std::u16string Key(CDirInfo *set) {
    return set != nullptr ? std::u16string(set->Description) : std::u16string();
  }
  std::map<std::u16string, DWORD> m_Hashes;
};

// The host: an account dialog that gives the calling user (or nothing), and counters.
class Host : public CDirInfoScheduleManagerAPI {
 public:
  Host(const char16_t *name, CLogHashStorage &store) : CDirInfoScheduleManagerAPI(name, store) {}
  void AksForAuthInfomation() override {
    ++asked;
    if (givesAccount) SetAuthInfo(GetUserNameW(), u"secret");
  }
  int IsRunOnlyIfLoggedOn() override { return loggedOnOnly; }
  void OnBeginUpdateDatabase() override { ++begun; }
  void OnEndUpdateDatabase() override { ++ended; }

  const KString &Prefix() const { return m_Prefix; }

  int asked = 0;
  bool givesAccount = true;
  int loggedOnOnly = 0;
  int begun = 0;
  int ended = 0;
};

class BlobStore : public CDirInfoScheduleManagerAPI::CPasswordStorage {
 public:
  void StoreBlob(const BYTE *data, DWORD size) override {
    blob.assign(data, data + size);
    ++stored;
  }
  int LoadBlob(BYTE *buffer, DWORD &size) override {
    if (blob.empty() || blob.size() > size) return 0;
    std::copy(blob.begin(), blob.end(), buffer);
    size = DWORD(blob.size());
    return 1;
  }
  void OnLoadBlobFailed() override { ++failed; }
  std::vector<BYTE> blob;
  int stored = 0;
  int failed = 0;
};

CDirInfo *MakeSet(const char16_t *description, const char16_t *group, const char16_t *archive,
                  int type) {
  auto *set = new CDirInfo;
  set->Description = description;
  set->VisualGroup = group;
  set->StorageInfo.ArchiveFileName = archive;
  set->Scheduler = CBackupSetProperties::CSchedulerInfo();
  set->Scheduler.Type = type;
  set->Scheduler.Hour = 21;
  set->Scheduler.Minute = 15;
  return set;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    for (const char *name : kOwnFolders)
      if (const char *value = std::getenv(name)) m_Saved[name] = value;
    UseOwnStores("schedule", m_Dir.File("registry"));
    setenv("CUSTREL_SERVICES_DIR", m_Dir.File("services").c_str(), 1);
    setenv("CUSTREL_DATA_DIR", m_Dir.File("data").c_str(), 1);
    setenv("CUSTREL_DATAPROTECTION_DIR", m_Dir.File("dataprotection").c_str(), 1);
    std::filesystem::create_directories(m_Dir.File("data"));
    pf::ResetServiceControls();
    pf::SetTaskSchedulerTools(m_Dir.File("no-systemctl").c_str());
    MakeSettings();
    pConfDB->SetValue(u"ScheduledTaskUnitFolder", WideText(m_Dir.File("units")));
    CCustrelState::SetFileNames(WideText(m_Dir.File("hotcopy.dat")), u"");
    CDirInfoScheduleManagerAPI::isDisableSavedPasswords = 0;
  }
  void TearDown() override {
    m_Host.reset();
    CCustrelState::SetFileNames(u"", u"");
    DeleteSettings();
    pf::SetTaskSchedulerTools(nullptr);
    pf::SetTaskStoreOptions(pf::TaskStoreOptions());
    pf::ResetServiceControls();
    for (const char *name : kOwnFolders) {
      auto saved = m_Saved.find(name);
      if (saved != m_Saved.end())
        setenv(name, saved->second.c_str(), 1);
      else
        unsetenv(name);
    }
    ReleaseOwnStores();
  }

  static constexpr const char *kOwnFolders[] = {"CUSTREL_SERVICES_DIR", "CUSTREL_DATA_DIR",
                                                "CUSTREL_DATAPROTECTION_DIR"};
  std::map<std::string, std::string> m_Saved;

  Host &Manager() {
    if (!m_Host) m_Host = std::make_unique<Host>(u"Brunvik Backup", m_Hashes);
    return *m_Host;
  }

  std::vector<KString> Tasks() {
    std::vector<KString> names;
    Manager().Enumerate(
        [](CWindowsScheduleAPI *, const char16_t *name, void *context) {
          static_cast<std::vector<KString> *>(context)->push_back(KString(name));
        },
        &names);
    return names;
  }

  bool HasTask(const KString &name) {
    for (const KString &task : Tasks())
      if (task == name) return true;
    return false;
  }

  // The store's task of that name, opened directly.
  pf::ITask *OpenTask(const KString &name) {
    void *object = nullptr;
    if (pf::FAILED(pf::CoCreateInstance(pf::CLSID_CTaskScheduler, nullptr, pf::CLSCTX_INPROC_SERVER,
                                        pf::IID_ITaskScheduler, &object)))
      return nullptr;
    auto *scheduler = static_cast<pf::ITaskScheduler *>(object);
    pf::IUnknown *task = nullptr;
    scheduler->Activate(name, pf::IID_ITask, &task);
    scheduler->Release();
    return static_cast<pf::ITask *>(task);
  }

  std::u16string Text(HRESULT (pf::ITask::*get)(char16_t **), const KString &name) {
    pf::ITask *task = OpenTask(name);
    if (task == nullptr) return u"<none>";
    char16_t *text = nullptr;
    (task->*get)(&text);
    std::u16string out = text != nullptr ? text : u"";
    pf::CoTaskMemFree(text);
    task->Release();
    return out;
  }

  DWORD Flags(const KString &name) {
    pf::ITask *task = OpenTask(name);
    DWORD flags = 0xFFFFFFFF;
    if (task != nullptr) {
      task->GetFlags(&flags);
      task->Release();
    }
    return flags;
  }

  std::vector<std::string> UnitFiles() {
    std::vector<std::string> files;
    if (!std::filesystem::exists(m_Dir.File("units"))) return files;
    for (const auto &entry : std::filesystem::directory_iterator(m_Dir.File("units"))) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.') files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  void ExpectUnitsVerify() {
    std::string list;
    for (const std::string &file : UnitFiles()) list += " ./" + file;
    ASSERT_FALSE(list.empty());
    int rc = -1;
    const std::string out = RunCommand(
        "cd " + Quoted(m_Dir.File("units")) + " && systemd-analyze verify" + list + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
  }

  std::string LogPath() const { return m_Dir.File("data") + "/SchedLgU.Txt"; }

  TextTempFolder m_Dir{"custrel_schedule"};
  HashStore m_Hashes;
  std::unique_ptr<Host> m_Host;
};

}  // namespace

TEST_F(ScheduleTest, TaskNamesReplaceDotsAndSeparatorsInTheSetsPart) {
  Host &host = Manager();
  ASSERT_TRUE(host.IsAvailable());
  const KString prefix = KString(u"Brunvik Backup (") + GetUserNameW() + u") - ";
  EXPECT_EQ(host.Prefix(), prefix);
  EXPECT_EQ(CDirInfoScheduleManagerAPI::stubTaskName, prefix + u"DO NOT EDIT OR DELETE ME");
  std::unique_ptr<CDirInfo> set(MakeSet(u"Daily.db - main", u"", u"x.zip", 0));
  EXPECT_EQ(host.GetTaskName(set.get(), nullptr), prefix + u"Daily_db _ main");
  EXPECT_EQ(host.GetTaskName(set.get(), u"123"), prefix + u"Daily_db _ main - 123");
  std::unique_ptr<CDirInfo> group(MakeSet(u"", u"Night.sets", u"", 0));
  EXPECT_EQ(host.GetTaskName(group.get(), nullptr), prefix + u"BSGROUP_Night_sets");
  EXPECT_EQ(KString(host.IsOurTask(prefix + u"Rest")), u"Rest");
  EXPECT_EQ(host.IsOurTask(u"brunvik backup (x) - Rest"), nullptr);
}

TEST_F(ScheduleTest, EveryPeriodTypeMakesItsTriggerAndVerifiedUnits) {
  struct Case {
    int type;
    TASK_TRIGGER_TYPE trigger;
  };
  Host &host = Manager();
  const Case cases[] = {{0, TASK_TIME_TRIGGER_DAILY},
                        {1, TASK_TIME_TRIGGER_WEEKLY},
                        {2, TASK_TIME_TRIGGER_MONTHLYDATE},
                        {3, TASK_TIME_TRIGGER_ONCE},
                        {4, TASK_TIME_TRIGGER_DAILY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<CDirInfo> set(MakeSet(WideText("Type " + std::to_string(c.type)), u"",
                                          u"C:\\Backups\\my set.zip", c.type));
    set->Scheduler.DayFlags[6] = 1;  // Sunday only
    set->Scheduler.MonthDay = 0;
    set->Scheduler.RepeatHours = 2;
    set->Scheduler.RepeatMinutes = 30;
    ASSERT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
    const KString job = host.GetTaskName(set.get(), nullptr) + u".job";
    TASK_TRIGGER t{};
    ASSERT_EQ(host.CWindowsScheduleAPI::GetTriggerInfo(job, 0, t), 1);
    EXPECT_EQ(t.TriggerType, c.trigger);
    EXPECT_EQ(t.wStartHour, 21);
    EXPECT_EQ(t.wStartMinute, 15);
    CBackupSetProperties::CSchedulerInfo back;
    ASSERT_EQ(host.GetTriggerInfo(set.get(), back), 1);
    EXPECT_EQ(back.Type, c.type == 3 ? 3 : c.type);
    if (c.type == 1) {
      EXPECT_EQ(t.Type.Weekly.rgfDaysOfTheWeek, TASK_SUNDAY);
      EXPECT_EQ(back.DayFlags[6], 1);
      EXPECT_EQ(back.DayFlags[0], 0);
    }
    if (c.type == 2) {
      EXPECT_EQ(t.Type.MonthlyDate.rgfDays, 1u);
      EXPECT_EQ(t.Type.MonthlyDate.rgfMonths, TASK_ALL_MONTHS);
    }
    if (c.type == 3) {
      EXPECT_EQ(t.wBeginYear, 3999);
      EXPECT_EQ(Flags(job), TASK_FLAG_DISABLED);
    } else {
      EXPECT_EQ(Flags(job), TASK_FLAG_DONT_START_IF_ON_BATTERIES);
    }
    if (c.type == 4) {
      EXPECT_EQ(t.MinutesInterval, 150u);
      EXPECT_EQ(t.MinutesDuration, 1440u);
      EXPECT_EQ(back.RepeatHours, 2);
      EXPECT_EQ(back.RepeatMinutes, 30);
    }
    // The archive name is one argument of the host's executable.
    EXPECT_EQ(Text(&pf::ITask::GetParameters, job), u"\"/GS:C:\\Backups\\my set.zip\"");
    EXPECT_EQ(Text(&pf::ITask::GetApplicationName, job), pf::GetProcessExecutablePath());
  }
  ExpectUnitsVerify();
}

TEST_F(ScheduleTest, AGroupWithoutArchiveRunsByItsGroupName) {
  Host &host = Manager();
  host.loggedOnOnly = 1;
  std::unique_ptr<CDirInfo> group(MakeSet(u"", u"Night sets", u"", 0));
  ASSERT_EQ(host.CreateNewTask(group.get(), CDirInfoScheduleManagerAPI::RUN_FULL, nullptr), 1);
  const KString job = host.GetTaskName(group.get(), nullptr) + u".job";
  EXPECT_EQ(Text(&pf::ITask::GetParameters, job), u"\"/GSF:GROUP:Night sets\"");
  EXPECT_EQ(Flags(job), TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
  EXPECT_EQ(host.CreateNewTask(group.get(), CDirInfoScheduleManagerAPI::CRunType(3), nullptr), 0);
}

TEST_F(ScheduleTest, AWeekWithoutDaysHasNoTaskAndTheOldOneGoes) {
  Host &host = Manager();
  std::unique_ptr<CDirInfo> set(MakeSet(u"Weekly", u"", u"w.zip", 1));
  set->Scheduler.DayFlags[2] = 1;
  ASSERT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  ASSERT_TRUE(HasTask(host.GetTaskName(set.get(), nullptr)));
  set->Scheduler.DayFlags[2] = 0;
  EXPECT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  EXPECT_FALSE(HasTask(host.GetTaskName(set.get(), nullptr)));
}

TEST_F(ScheduleTest, TheLongestRunDefaultsToFourDays) {
  Host &host = Manager();
  SYSTEMTIME start{2027, 1, 0, 5, 10, 0, 0, 0};
  TRIGGER_TYPE_UNION data{};
  data.Daily.DaysInterval = 1;
  const KString name = host.Prefix() + u"Limits";
  ASSERT_EQ(host.CreateTask(name, u"/usr/bin/true", u"", u"", 0, TASK_TIME_TRIGGER_DAILY, data,
                            start, 0, 0),
            1);
  pf::ITask *task = OpenTask(name);
  ASSERT_NE(task, nullptr);
  DWORD ms = 0;
  task->GetMaxRunTime(&ms);
  EXPECT_EQ(ms, 345600000u);
  task->Release();
  ASSERT_EQ(host.CreateTask(name, u"/usr/bin/true", u"", u"", 0, TASK_TIME_TRIGGER_DAILY, data,
                            start, 0, 200000),
            1);
  task = OpenTask(name);
  task->GetMaxRunTime(&ms);
  // 200,000 minutes do not fit into the milliseconds of the record: the longest limit it holds.
  EXPECT_EQ(ms, 0xFFFFFFFEu);
  task->Release();
}

TEST_F(ScheduleTest, AnAccountIsAskedForOnceAndAHostThatGivesNothingKeepsTheOldTask) {
  Host &host = Manager();
  std::unique_ptr<CDirInfo> set(MakeSet(u"Asked", u"", u"first.zip", 0));
  ASSERT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  EXPECT_EQ(host.asked, 1);
  const KString job = host.GetTaskName(set.get(), nullptr);
  // A refused account, and a host that has nothing else to give: the attempt ends, and the set's
  // task stays as it was.
  host.SetAuthInfo(u"no-such-account-of-this-test", u"x");
  host.givesAccount = false;
  set->StorageInfo.ArchiveFileName = u"second.zip";
  EXPECT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 0);
  EXPECT_EQ(host.asked, 2);
  EXPECT_EQ(Text(&pf::ITask::GetParameters, job), u"\"/GS:first.zip\"");
}

TEST_F(ScheduleTest, DeleteAllTasksSparesTheStubGroupsAndOneTimeTasks) {
  Host &host = Manager();
  ASSERT_EQ(host.Start(), 1);
  EXPECT_EQ(host.IsActivated(), 1);
  std::unique_ptr<CDirInfo> set(MakeSet(u"Plain", u"", u"p.zip", 0));
  std::unique_ptr<CDirInfo> group(MakeSet(u"", u"Group", u"", 0));
  ASSERT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  ASSERT_EQ(host.CreateNewTask(group.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  SYSTEMTIME at{2199, 1, 0, 1, 10, 30, 0, 0};
  ASSERT_EQ(host.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_INCREMENTAL, &at), 1);
  const KString once =
      host.GetTaskName(set.get(), WideText(std::to_string(KDateUtil::SystemTimeToTime(at))));
  ASSERT_TRUE(HasTask(once));
  EXPECT_EQ(Flags(once), TASK_FLAG_DONT_START_IF_ON_BATTERIES | TASK_FLAG_DELETE_WHEN_DONE);
  const KString stub = CDirInfoScheduleManagerAPI::stubTaskName;
  // Another host's task is never ours, nor its stub (the name of the latest made).
  HashStore otherHashes;
  Host other(u"Other product", otherHashes);
  ASSERT_EQ(other.CreateNewTask(set.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);

  host.DeleteAllTasks(0);
  EXPECT_FALSE(HasTask(host.GetTaskName(set.get(), nullptr)));
  EXPECT_TRUE(HasTask(host.GetTaskName(group.get(), nullptr)));
  EXPECT_TRUE(HasTask(once));
  EXPECT_TRUE(HasTask(stub));
  host.DeleteAllTasks(1);
  EXPECT_FALSE(HasTask(host.GetTaskName(group.get(), nullptr)));
  EXPECT_TRUE(HasTask(stub));
  host.Stop();
  EXPECT_FALSE(HasTask(stub));
  EXPECT_EQ(host.IsActivated(), 0);
  EXPECT_TRUE(HasTask(other.GetTaskName(set.get(), nullptr)));
}

TEST_F(ScheduleTest, UpdateDatabaseMakesTheScheduledSetsTasksAndDropsStaleOnes) {
  {
    CDirInfoDatabase database(0);
    std::unique_ptr<CDirInfo> daily(MakeSet(u"Daily", u"", u"d.zip", 0));
    std::unique_ptr<CDirInfo> off(MakeSet(u"Off", u"", u"o.zip", 3));
    ASSERT_EQ(database.Save(daily.get()), CDirInfo::SAVE_OK);
    ASSERT_EQ(database.Save(off.get()), CDirInfo::SAVE_OK);
  }
  Host &host = Manager();
  std::unique_ptr<CDirInfo> stale(MakeSet(u"Gone", u"", u"g.zip", 0));
  std::unique_ptr<CDirInfo> off(MakeSet(u"Off", u"", u"o.zip", 0));
  ASSERT_EQ(host.CreateNewTask(stale.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  ASSERT_EQ(host.CreateNewTask(off.get(), CDirInfoScheduleManagerAPI::RUN_SCHEDULED, nullptr), 1);
  EXPECT_EQ(host.UpdateDatabase(), 1);
  EXPECT_EQ(host.begun, 1);
  EXPECT_EQ(host.ended, 1);
  EXPECT_TRUE(HasTask(host.Prefix() + u"Daily"));
  EXPECT_FALSE(HasTask(host.Prefix() + u"Gone"));
  EXPECT_FALSE(HasTask(host.Prefix() + u"Off"));
  CWindowsScheduleAPI::CTaskInfo info;
  std::unique_ptr<CDirInfo> daily(MakeSet(u"Daily", u"", u"d.zip", 0));
  EXPECT_EQ(host.GetTaskInfo(daily.get(), info), 1);
  EXPECT_EQ(info.MostRecentRunTime.wYear, 0);  // it has never run
  EXPECT_NE(info.NextRunTime.wYear, 0);
  EXPECT_EQ(info.NextRunTime.wHour, 21);
  ExpectUnitsVerify();
}

namespace {

// A run log in the scheduler's form: two failed runs of our sets, one failure of another
// program, a run that went well, and another host's failure.
std::string LogText(const std::string &prefix, const std::string &program) {
  return "\"Task Scheduler Service\"\r\n"
         "\tStarted 1/5/2027 9:00:00 AM\r\n"
         "\"" +
         prefix + "Caf\xc3\xa9 set.job\" (" + program +
         ") 1/5/2027 10:00:00 AM ** ERROR **\r\n"
         "\tThe attempt to log on to the account associated with the task failed.\r\n"
         "\tThe specific error is: 0x8007052e.\r\n"
         "\"" +
         prefix + "Caf\xc3\xa9 set.job\" (" + program +
         ")\r\n"
         "\tFinished 1/5/2027 11:00:00 AM\r\n"
         "\tResult: The task completed with an exit code of (0).\r\n"
         "\"" +
         prefix +
         "Caf\xc3\xa9 set - 1800000000.job\" (other.exe) 1/5/2027 ** ERROR **\r\n"
         "\tNot our program.\r\n"
         "\"" +
         prefix + "Other.job\" (" + program +
         ") 1/6/2027 10:00:00 AM ** ERROR **\r\n"
         "\tThe task could not be started: its program cannot be run.\r\n"
         "\"Another host - X.job\" (" +
         program +
         ") 1/6/2027 ** ERROR **\r\n"
         "\tNot ours.\r\n";
}

}  // namespace

TEST_F(ScheduleTest, GetLogErrorsReadsUtf16AndAnsiLogs) {
  Host &host = Manager();
  const std::string prefix = CImmutableANSIString(host.Prefix(), 65001).GetData();
  const std::string program =
      AsciiText(GetShortFileName(KString(pf::GetProcessExecutablePath().c_str())));
  ASSERT_TRUE(WriteBytes(m_Dir.File("log.txt"), LogText(prefix, program)));
  std::unique_ptr<CDirInfo> cafe(MakeSet(u"Caf\u00e9 set", u"", u"c.zip", 0));
  for (const char *encoding : {"UTF-16LE", "WINDOWS-1252"}) {
    SCOPED_TRACE(encoding);
    int rc = -1;
    RunCommand(std::string("iconv -f UTF-8 -t ") + encoding + " " + Quoted(m_Dir.File("log.txt")) +
                   " > " + Quoted(m_Dir.File("converted")),
               &rc);
    ASSERT_EQ(rc, 0);
    const std::string bom = encoding[0] == 'U' ? "\xFF\xFE" : "";
    ASSERT_TRUE(WriteBytes(LogPath(), bom + ReadBytes(m_Dir.File("converted"))));

    CDirInfoScheduleManagerAPI::CLogErrors errors;
    int changed = -1;
    EXPECT_EQ(host.GetLogErrors(cafe.get(), errors, changed), 1);
    ASSERT_EQ(errors.GetSize(), 1);
    KStringArray *entry = errors.GetFirst();
    ASSERT_EQ(entry->GetSize(), 3);
    EXPECT_EQ(entry->GetAt(0), WideText("\"" + prefix + "Caf\xc3\xa9 set.job\" (" + program +
                                        ") 1/5/2027 10:00:00 AM ** ERROR **"));
    EXPECT_EQ(entry->GetAt(2), u"\tThe specific error is: 0x8007052e.");
    EXPECT_EQ(errors.GetNext(), nullptr);

    CDirInfoScheduleManagerAPI::CLogErrors all;
    EXPECT_EQ(host.GetLogErrors(nullptr, all, changed), 1);
    EXPECT_EQ(all.GetSize(), 2);
    // The same log again: nothing changed since the last look.
    CDirInfoScheduleManagerAPI::CLogErrors again;
    host.GetLogErrors(cafe.get(), again, changed);
    EXPECT_EQ(changed, 0);
  }
  // A new failure changes the set's hash.
  ASSERT_TRUE(WriteBytes(m_Dir.File("log.txt"), LogText(prefix, program) + "\"" + prefix +
                                                    "Caf\xc3\xa9 set.job\" (" + program +
                                                    ") 1/7/2027 ** ERROR **\r\n\tAgain.\r\n"));
  int rc = -1;
  RunCommand(
      "iconv -f UTF-8 -t WINDOWS-1252 " + Quoted(m_Dir.File("log.txt")) + " > " + Quoted(LogPath()),
      &rc);
  CDirInfoScheduleManagerAPI::CLogErrors errors;
  int changed = 0;
  EXPECT_EQ(host.GetLogErrors(cafe.get(), errors, changed), 1);
  EXPECT_EQ(errors.GetSize(), 2);
  EXPECT_EQ(changed, 1);
}

TEST_F(ScheduleTest, TheLogProgramWritesRunsThatGetLogErrorsReads) {
  Host &host = Manager();
  const std::string prefix = CImmutableANSIString(host.Prefix(), 65001).GetData();
  const std::string program =
      AsciiText(GetShortFileName(KString(pf::GetProcessExecutablePath().c_str())));
  const std::string task = prefix + "Ran set";
  const std::string tool = std::string(CUSTREL_TASKLOG_FILE) + " ";
  const std::string args = Quoted(LogPath()) + " " + Quoted(task) + " " + Quoted(program);
  int rc = -1;
  RunCommand(tool + "started " + args, &rc);
  EXPECT_EQ(rc, 0);
  RunCommand("SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 " + tool + "finished " + args,
             &rc);
  EXPECT_EQ(rc, 0);
  RunCommand(
      "SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=217 " + tool + "finished " + args,
      &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadBytes(LogPath()).substr(0, 2), "\xFF\xFE");
  std::unique_ptr<CDirInfo> set(MakeSet(u"Ran set", u"", u"r.zip", 0));
  CDirInfoScheduleManagerAPI::CLogErrors errors;
  int changed = 0;
  EXPECT_EQ(host.GetLogErrors(set.get(), errors, changed), 1);
  // An exit code of its own is the program's answer; an account that does not exist is a failure.
  ASSERT_EQ(errors.GetSize(), 1);
  KStringArray *entry = errors.GetFirst();
  ASSERT_EQ(entry->GetSize(), 2);
  EXPECT_EQ(entry->GetAt(1), u"\tThe task could not be started: its account does not exist here.");
}

TEST_F(ScheduleTest, TheAccountBlobKeepsAPasswordWithSeparators) {
  BlobStore store;
  KString password = u"pa|ss|w\u00f6rd \u043f\u0430\u0440\u043e\u043b\u044c";
  ASSERT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(1, u"HOST\\ann", password, store), 1);
  EXPECT_EQ(store.stored, 1);
  // Protected: neither the password nor its Base64 stands in the blob.
  const std::string blob(store.blob.begin(), store.blob.end());
  EXPECT_EQ(blob.find("pa|ss"), std::string::npos);
  KString back;
  ASSERT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(0, u"", back, store), 1);
  EXPECT_EQ(back, password);
}

namespace {

// A blob as the earlier form keeps it: "|user|password|" in ANSI, Base64, protected.
void StoreOldBlob(BlobStore &store, const std::string &text) {
  KString encoded;
  ASSERT_TRUE(CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(text.data()),
                                 DWORD(text.size()), encoded));
  const CImmutableANSIString ascii(encoded);
  CWinCryptAPI protection;
  CWinCryptAPI::DATA_BLOB blob;
  ASSERT_TRUE(protection.Encrypt(reinterpret_cast<const unsigned char *>(ascii.GetData()),
                                 static_cast<unsigned long>(ascii.GetLength()), blob, nullptr));
  store.blob.assign(blob.pbData, blob.pbData + blob.cbData);
  protection.Free(blob);
}

}  // namespace

TEST_F(ScheduleTest, BlobsOfTheEarlierFormStillRead) {
  BlobStore store;
  StoreOldBlob(store, "|HOST\\ann|s\xe9same|");
  KString password;
  ASSERT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(0, u"", password, store), 1);
  EXPECT_EQ(password, u"s\u00e9same");
  StoreOldBlob(store, "|ann|three parts");
  password = u"unchanged";
  EXPECT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(0, u"", password, store), 0);
  EXPECT_EQ(password, u"unchanged");
  BlobStore empty;
  EXPECT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(0, u"", password, empty), 0);
  EXPECT_EQ(empty.failed, 1);
}

TEST_F(ScheduleTest, DisabledSavedPasswordsTouchNothing) {
  CDirInfoScheduleManagerAPI::isDisableSavedPasswords = 1;
  BlobStore store;
  KString password = u"kept";
  EXPECT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(1, u"ann", password, store), 0);
  EXPECT_EQ(CDirInfoScheduleManagerAPI::AuthInformationEx(0, u"ann", password, store), 0);
  EXPECT_EQ(store.stored, 0);
  EXPECT_EQ(store.failed, 0);
  EXPECT_EQ(password, u"kept");
}

TEST_F(ScheduleTest, TheSchedulingServiceStartsAndStops) {
  EXPECT_EQ(CWindowsScheduleAPI::IsStarted(), 0);
  EXPECT_EQ(CWindowsScheduleAPI::Start(), 1);
  EXPECT_EQ(CWindowsScheduleAPI::IsStarted(), 1);
  EXPECT_EQ(CWindowsScheduleAPI::Stop(), 1);
  EXPECT_EQ(CWindowsScheduleAPI::IsStarted(), 0);
  // A service that does not start is no started scheduler.
  pf::SetServiceBehavior(nullptr, pf::kSchedulerServiceName, [](const pf::ServiceRequest &request) {
    pf::ServiceAnswer answer;
    answer.state = request.state;
    if (request.kind == pf::ServiceRequest::Start) answer.error = pf::ERROR_SERVICE_DISABLED;
    return answer;
  });
  EXPECT_EQ(CWindowsScheduleAPI::Start(), 0);
  EXPECT_EQ(CWindowsScheduleAPI::IsStarted(), 0);
  EXPECT_EQ(Manager().Start(), 0);
  const KString account = CWindowsScheduleAPI::GetAccountName();
  EXPECT_GT(account.Find(u'\\'), 0);
  EXPECT_EQ(account.Mid(account.Find(u'\\') + 1), GetUserNameW());
}

// ---- log-on checks through PAM ----

CUSTREL_TEST_HELPER(check_account) {
  if (argc < 2) return 2;
  const KString text = CWindowsScheduleAPI::CheckAccountInfo(WideText(argv[0]), WideText(argv[1]));
  std::printf("%s", std::string(CImmutableANSIString(text, 65001).GetData()).c_str());
  return 0;
}

namespace {

const char *kPamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
const char *kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// Runs the check in a helper process whose PAM is pam_wrapper's, with the service "custrel" of
// the test's folder; the helper's answer.
std::string CheckThroughPam(const TextTempFolder &dir, const std::string &service,
                            const std::string &user, const std::string &password) {
  std::filesystem::create_directories(dir.File("pam.d"));
  std::filesystem::create_directories(dir.File("pam-run"));
  WriteBytes(dir.File("pam.d/custrel"), service);
  WriteBytes(dir.File("pam.d/other"), service);
  const std::string out = dir.File("answer.txt");
  std::string environment =
      "PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=" + Quoted(dir.File("pam.d")) +
      " PAM_WRAPPER_RUNTIME_DIR=" + Quoted(dir.File("pam-run")) +
      // pam_wrapper 1.1.4 reads the name of its sibling uid_wrapper here.
      " UID_WRAPPER_DISABLE_DEEPBIND=1 PAM_WRAPPER_DISABLE_DEEPBIND=1 LD_PRELOAD=" + kPamWrapper +
      " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
  int rc = -1;
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "<no program>";
  const std::string answer =
      RunCommand(environment + " " + Quoted(self) + " --custrel-helper=check_account " +
                     Quoted(user) + " " + Quoted(password),
                 &rc);
  return rc == 0 ? answer : "<helper failed " + std::to_string(rc) + ">";
}

}  // namespace

TEST_F(ScheduleTest, AccountChecksAnswerThroughPam) {
  if (access(kPamWrapper, R_OK) != 0 || access(kPamMatrix, R_OK) != 0)
    GTEST_SKIP() << "pam_wrapper (libpam-wrapper) is not installed";
  // Only root may check another account's password; a user's own check is the system's.
  if (geteuid() != 0) GTEST_SKIP() << "checks of other accounts need root";
  const std::string passdb = m_Dir.File("passdb");
  ASSERT_TRUE(WriteBytes(passdb, "ann:right:custrel\n"));
  const std::string matrix = std::string(kPamMatrix) + " passdb=" + passdb + "\n";
  const std::string service = "auth required " + matrix + "account required " + matrix;
  EXPECT_EQ(CheckThroughPam(m_Dir, service, "ann", "right"), "");
  EXPECT_EQ(CheckThroughPam(m_Dir, service, "ann", "wrong"),
            "The user name or password is incorrect.");
  EXPECT_EQ(CheckThroughPam(m_Dir, service, "OTHERDOMAIN\\ann", "right"),
            "The specified domain either does not exist or could not be contacted.");
  // A stack that cannot answer is no good answer: the account is not verified.
  const std::string broken = "auth required /nonexistent/pam_nothing.so\n";
  const std::string answer = CheckThroughPam(m_Dir, broken, "ann", "right");
  EXPECT_EQ(answer.rfind("Not verified: ", 0), 0u) << answer;
}
