// The task store: triggers judged by systemd-analyze calendar against the store's own run times,
// the units judged by systemd-analyze verify, the record read back, the names, the files it may
// touch, the account rules, and the calls to systemctl (through a stand-in) where systemd runs.
#include "foundation/platform/stores/taskscheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/stores/taskcalendar.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

// 2027-01-05 10:07:30 UTC, a Tuesday.
constexpr int64_t kBase = 1799489250;

// Makes a trigger that is valid as it stands for daily and one-time use. The begin date lies
// before kBase and so holds back no run. The intervals are set to 1 because the other intervals
// tried in these tests are refused; day and month masks stay 0 for the helpers below to fill.
TASK_TRIGGER Trigger(TASK_TRIGGER_TYPE type, int hour, int minute) {
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof(TASK_TRIGGER);
  t.wBeginYear = 2027;
  t.wBeginMonth = 1;
  t.wBeginDay = 1;
  t.wStartHour = WORD(hour);
  t.wStartMinute = WORD(minute);
  t.TriggerType = type;
  if (type == TASK_TIME_TRIGGER_DAILY) t.Type.Daily.DaysInterval = 1;
  if (type == TASK_TIME_TRIGGER_WEEKLY) t.Type.Weekly.WeeksInterval = 1;
  return t;
}

// The days are a bit mask and may be combined with |. A mask of 0 makes a trigger that never has a
// day, which one test uses as a bad case.
TASK_TRIGGER Weekly(WORD days, int hour, int minute) {
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_WEEKLY, hour, minute);
  t.Type.Weekly.rgfDaysOfTheWeek = days;
  return t;
}

// Bit n-1 stands for day n and for month n: 1u << 14 is the 15th, and the month mask 0x9 has bits
// 0 and 3, January and April.
TASK_TRIGGER MonthlyDate(DWORD days, WORD months, int hour, int minute) {
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_MONTHLYDATE, hour, minute);
  t.Type.MonthlyDate.rgfDays = days;
  t.Type.MonthlyDate.rgfMonths = months;
  return t;
}

// The week picks which occurrence of the weekday in the month is meant, so the second week with
// Tuesday is the second Tuesday.
TASK_TRIGGER MonthlyDow(WORD week, WORD days, int hour, int minute) {
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_MONTHLYDOW, hour, minute);
  t.Type.MonthlyDOW.wWhichWeek = week;
  t.Type.MonthlyDOW.rgfDaysOfTheWeek = days;
  t.Type.MonthlyDOW.rgfMonths = TASK_ALL_MONTHS;
  return t;
}

// Works on its own copy of the trigger, so it can wrap any of the helpers above. Both numbers are
// minutes; 90 and 1440 repeat every hour and a half for a day.
TASK_TRIGGER Repeated(TASK_TRIGGER t, DWORD interval, DWORD duration) {
  t.MinutesInterval = interval;
  t.MinutesDuration = duration;
  return t;
}

// For a one-time trigger the begin date is the date of the run itself, so it replaces the default
// one.
TASK_TRIGGER Once(int year, int month, int day, int hour, int minute) {
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_ONCE, hour, minute);
  t.wBeginYear = WORD(year);
  t.wBeginMonth = WORD(month);
  t.wBeginDay = WORD(day);
  return t;
}

// The first count run times that systemd-analyze gives for the expressions after the base time.
std::vector<int64_t> SystemdTimes(const std::vector<std::string> &lines, size_t count) {
  // A trigger may need several expressions. The set merges their times in order and drops a time
  // that two of them share.
  std::set<int64_t> times;
  for (const std::string &line : lines) {
    const std::string prefix = "OnCalendar=";
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string expression = line.substr(prefix.size());
    int rc = -1;
    // Asking each expression for count times is enough, since the first count of the merged times
    // must be among the first count of their own expression. UTC and the fixed base time make the
    // answer independent of the machine.
    const std::string out =
        RunCommand("TZ=UTC systemd-analyze calendar --iterations=" + std::to_string(count) +
                       " --base-time=@" + std::to_string(kBase) + " " + Quoted(expression),
                   &rc);
    EXPECT_EQ(rc, 0) << expression << "\n" << out;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
      const size_t at = text.find_first_of("0123456789");
      // Times stand on the "Next elapse:" line and the "Iter." lines; the rest of the output, such
      // as the normalized form, is passed over.
      if (text.find("elapse:") == std::string::npos && text.find("Iter.") == std::string::npos)
        continue;
      // Starts behind the colon and its space, at the weekday, and finds the space after it. In
      // "Next elapse: Sun 2027-01-10 10:00:00 UTC" the date begins one character further on.
      const size_t date = text.find(' ', text.find(':') + 2);
      if (at == std::string::npos || date == std::string::npos) continue;
      std::tm tm{};
      if (strptime(text.c_str() + date + 1, "%Y-%m-%d %H:%M:%S", &tm) == nullptr) continue;
      // The text is in UTC because of the TZ given above, so timegm is used and not mktime, which
      // would apply the local zone.
      times.insert(int64_t(timegm(&tm)));
    }
  }
  std::vector<int64_t> first(times.begin(), times.end());
  // Several expressions together can give more than count times; the surplus is cut to match the
  // store's list.
  if (first.size() > count) first.resize(count);
  return first;
}

// Walks from run to run, as a scheduler would. The list is shorter than count when the trigger
// runs out, as after its end date.
std::vector<int64_t> StoreTimes(const TASK_TRIGGER &t, size_t count) {
  std::vector<int64_t> times;
  int64_t at = kBase;
  while (times.size() < count) {
    const int64_t next = pf::NextTriggerTime(t, at);
    if (next < 0) break;
    times.push_back(next);
    // One second past the run just found, so that the same run is not found again.
    at = next + 1;
  }
  return times;
}

// One row of the table below; the text names the row in a failure message.
struct TriggerCase {
  const char *what;
  TASK_TRIGGER trigger;
  size_t runs;  // run times to compare (fewer for a one-time trigger)
};

}  // namespace

TEST(TaskCalendar, TriggersFireWhenSystemdSaysAndTheStoreComputes) {
  // The run counts are chosen to pass a boundary. Every 90 minutes makes 16 starts a day, so 20
  // runs reach into the next day; every two hours makes 12 starts for a Saturday, so 14 reach the
  // following week. January 15, January 31 and April 15 are three runs a year, as April has no
  // 31st, so six cover two years.
  const TriggerCase cases[] = {
      {"every day", Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0), 5},
      {"Sunday only", Weekly(TASK_SUNDAY, 23, 45), 5},
      {"Monday, Wednesday, Saturday", Weekly(TASK_MONDAY | TASK_WEDNESDAY | TASK_SATURDAY, 6, 5),
       6},
      {"the 1st of every month", MonthlyDate(0x1, TASK_ALL_MONTHS, 9, 0), 5},
      {"the 15th and 31st of January and April", MonthlyDate((1u << 14) | (1u << 30), 0x9, 18, 30),
       6},
      {"every 90 minutes from 22:30", Repeated(Trigger(TASK_TIME_TRIGGER_DAILY, 22, 30), 90, 1440),
       20},
      {"every 15 minutes for an hour", Repeated(Trigger(TASK_TIME_TRIGGER_DAILY, 8, 0), 15, 60), 9},
      {"Saturdays every two hours from 23:00", Repeated(Weekly(TASK_SATURDAY, 23, 0), 120, 1440),
       14},
      {"the second Tuesday", MonthlyDow(TASK_SECOND_WEEK, TASK_TUESDAY, 12, 0), 4},
      {"the last Friday", MonthlyDow(TASK_LAST_WEEK, TASK_FRIDAY, 17, 0), 4},
      {"once", Once(2027, 3, 14, 15, 9), 1},
  };
  for (const TriggerCase &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pf::IsValidTrigger(c.trigger));
    // The true asks for the lines of a user's manager; it makes a difference for log-on triggers,
    // tested below.
    const std::vector<std::string> lines = pf::TriggerTimerLines(c.trigger, true);
    ASSERT_FALSE(lines.empty());
    const std::vector<int64_t> ours = StoreTimes(c.trigger, c.runs);
    // Checked before the comparison, so that two lists that are both too short cannot pass as
    // equal.
    ASSERT_EQ(ours.size(), c.runs);
    EXPECT_EQ(SystemdTimes(lines, c.runs), ours);
  }
}

TEST(TaskCalendar, WhatSystemdCannotFireHasNoTimerLine) {
  // The disabled stub of a set that is not scheduled is dated 3999, beyond systemd's calendar.
  EXPECT_TRUE(pf::TriggerTimerLines(Once(3999, 1, 5, 10, 0), true).empty());
  // The date lies before the base time, so no run is left, and -1 says so.
  EXPECT_EQ(pf::NextTriggerTime(Once(2026, 1, 5, 10, 0), kBase), -1);
  TASK_TRIGGER disabled = Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0);
  // The trigger would be valid otherwise; the flag alone takes away both the timer lines and the
  // next run.
  disabled.rgFlags = TASK_TRIGGER_FLAG_DISABLED;
  EXPECT_TRUE(pf::TriggerTimerLines(disabled, true).empty());
  EXPECT_EQ(pf::NextTriggerTime(disabled, kBase), -1);
  // A log-on is the start of the user's manager; the system's manager has none.
  const TASK_TRIGGER logon = Trigger(TASK_EVENT_TRIGGER_AT_LOGON, 0, 0);
  EXPECT_EQ(pf::TriggerTimerLines(logon, true), std::vector<std::string>{"OnStartupSec=0"});
  EXPECT_TRUE(pf::TriggerTimerLines(logon, false).empty());
}

TEST(TaskCalendar, TheStoreKeepsTheBeginAndEndDates) {
  // The begin date lies after kBase, so the first run must wait for it even though 10:00 comes
  // round earlier.
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0);
  t.wBeginYear = 2027;
  t.wBeginMonth = 2;
  t.wBeginDay = 1;
  t.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
  t.wEndYear = 2027;
  t.wEndMonth = 2;
  t.wEndDay = 2;
  // std::tm counts years from 1900 and months from 0: 127 and 1 are February 2027.
  std::tm feb1{};
  feb1.tm_year = 127;
  feb1.tm_mon = 1;
  feb1.tm_mday = 1;
  feb1.tm_hour = 10;
  const int64_t first = int64_t(timegm(&feb1));
  // Five runs are asked for and two come back. The end date still counts as a day to run on, so
  // February 2 at 10:00 is included.
  EXPECT_EQ(StoreTimes(t, 5), (std::vector<int64_t>{first, first + 86400}));
}

TEST(TaskCalendar, PatternsSystemdCannotSayAreRefused) {
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0);
  // "Every second day" has no fixed place in a calendar expression, which starts afresh with each
  // month. Every third week, below, has the same problem.
  t.Type.Daily.DaysInterval = 2;
  EXPECT_FALSE(pf::IsValidTrigger(t));
  t = Weekly(TASK_MONDAY, 10, 0);
  t.Type.Weekly.WeeksInterval = 3;
  EXPECT_FALSE(pf::IsValidTrigger(t));
  // Bit 31 would be day 32, which no month has.
  EXPECT_FALSE(pf::IsValidTrigger(MonthlyDate(0x80000000u, TASK_ALL_MONTHS, 1, 0)));
  EXPECT_FALSE(pf::IsValidTrigger(Weekly(0, 10, 0)));
  // The repeat interval must be shorter than the duration; 60 minutes within 60 minutes is
  // refused.
  EXPECT_FALSE(pf::IsValidTrigger(Repeated(Trigger(TASK_TIME_TRIGGER_DAILY, 1, 0), 60, 60)));
  TASK_TRIGGER small = Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0);
  // The size field must fit the structure; 40 replaces the sizeof(TASK_TRIGGER) that the helper
  // filled in.
  small.cbTriggerSize = 40;
  EXPECT_FALSE(pf::IsValidTrigger(small));
}

namespace {

// A scheduler over a unit folder of the test's own, with its own service table and a systemctl
// that is either missing (no systemd) or the stand-in.
class TaskStoreTest : public ::testing::Test {
 protected:
  // Everything global is pointed at this test's folder and the old settings are remembered, so
  // that no test reads or changes the units and services of the machine.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    // Copied into a string before setenv below, which may make the pointer from getenv invalid.
    if (const char *services = std::getenv("CUSTREL_SERVICES_DIR")) m_Services = services;
    m_Units = m_Dir.File("units");
    setenv("CUSTREL_SERVICES_DIR", m_Dir.File("services").c_str(), 1);
    pf::ResetServiceControls();
    pf::TaskStoreOptions options;
    // Widened character by character, which holds for an ASCII path.
    options.unitFolder = std::u16string(m_Units.begin(), m_Units.end());
    pf::SetTaskStoreOptions(options);
    // No such file is ever made, so the store finds no systemctl and works as on a machine without
    // systemd.
    pf::SetTaskSchedulerTools(m_Dir.File("no-systemctl").c_str());
    // The trigger times are local times; with UTC they can be compared with fixed values on any
    // machine.
    m_HadZone = pf::GetTimeZone(m_Zone);
    pf::SetTimeZone("UTC");
  }
  // The scheduler is released first, while the options it worked with are still in place. After
  // that the global settings return to what they were.
  void TearDown() override {
    if (m_Scheduler != nullptr) m_Scheduler->Release();
    pf::SetTaskSchedulerTools(nullptr);
    pf::SetTaskStoreOptions(pf::TaskStoreOptions());
    pf::ResetServiceControls();
    if (m_Services.empty())
      unsetenv("CUSTREL_SERVICES_DIR");
    else
      setenv("CUSTREL_SERVICES_DIR", m_Services.c_str(), 1);
    unsetenv("FAKE_SYSTEMCTL_LOG");
    unsetenv("FAKE_SYSTEMCTL_STATE");
    unsetenv("FAKE_SYSTEMCTL_SHOW");
    // Null undoes the override when no zone was set before the test.
    pf::SetTimeZone(m_HadZone ? m_Zone.c_str() : nullptr);
  }

  // The stand-in answers that systemd runs.
  void UseFakeSystemd() {
    // Must be called before the first save, since saving is where the store links and enables the
    // units.
    pf::SetTaskSchedulerTools(ToolPath("fake_systemctl").c_str());
    setenv("FAKE_SYSTEMCTL_LOG", m_Dir.File("systemctl.log").c_str(), 1);
    setenv("FAKE_SYSTEMCTL_STATE", "running", 1);
    // The test writes show.txt itself, and so decides what systemd seems to know about past runs.
    setenv("FAKE_SYSTEMCTL_SHOW", m_Dir.File("show.txt").c_str(), 1);
  }

  // Made on first use and shared by the whole test. The fixture keeps the reference and releases
  // it in TearDown, so callers do not release it.
  pf::ITaskScheduler *Scheduler() {
    if (m_Scheduler == nullptr) {
      void *object = nullptr;
      EXPECT_EQ(pf::CoCreateInstance(pf::CLSID_CTaskScheduler, nullptr, pf::CLSCTX_INPROC_SERVER,
                                     pf::IID_ITaskScheduler, &object),
                pf::S_OK);
      m_Scheduler = static_cast<pf::ITaskScheduler *>(object);
    }
    return m_Scheduler;
  }

  // The new task exists in memory until Save writes it. The caller owns the reference and releases
  // it.
  pf::ITask *NewTask(const char16_t *name) {
    pf::IUnknown *unknown = nullptr;
    EXPECT_EQ(Scheduler()->NewWorkItem(name, pf::CLSID_CTask, pf::IID_ITask, &unknown), pf::S_OK);
    return static_cast<pf::ITask *>(unknown);
  }

  // Gives null when the task cannot be opened, so that a test can check for it; otherwise the
  // caller releases the task.
  pf::ITask *OpenTask(const char16_t *name) {
    pf::IUnknown *unknown = nullptr;
    if (pf::FAILED(Scheduler()->Activate(name, pf::IID_ITask, &unknown))) return nullptr;
    return static_cast<pf::ITask *>(unknown);
  }

  // A trigger is first added empty and then filled. The reference to it is given back at once,
  // whatever SetTrigger says, and the result tells whether the pattern was accepted.
  static HRESULT AddTrigger(pf::ITask *task, const TASK_TRIGGER &t) {
    WORD index = 0;
    pf::ITaskTrigger *trigger = nullptr;
    HRESULT hr = task->CreateTrigger(&index, &trigger);
    if (pf::FAILED(hr)) return hr;
    hr = trigger->SetTrigger(&t);
    trigger->Release();
    return hr;
  }

  // Saving goes through the task's IPersistFile interface. A null file name means the task's own
  // place in the store. The Release gives back just the reference from QueryInterface; the task
  // still belongs to the caller.
  static HRESULT Save(pf::ITask *task) {
    void *object = nullptr;
    HRESULT hr = task->QueryInterface(pf::IID_IPersistFile, &object);
    if (pf::FAILED(hr)) return hr;
    auto *file = static_cast<pf::IPersistFile *>(object);
    hr = file->Save(nullptr, FALSE);
    file->Release();
    return hr;
  }

  // A task with a program, arguments that need quoting, and a daily trigger.
  HRESULT MakeTask(const char16_t *name, DWORD flags = 0) {
    pf::ITask *task = NewTask(name);
    if (task == nullptr) return pf::E_FAIL;
    task->SetApplicationName(u"/usr/bin/printf");
    // Chosen for the characters that mean something in a unit file: the backslash, the percent
    // sign, the dollar sign and a semicolon standing alone, besides a quoted path with spaces.
    task->SetParameters(u"\"/GS:C:\\My Backups\\a b.zip\" 100% $HOME ;");
    task->SetComment(u"the set");
    task->SetFlags(flags);
    // In milliseconds: 345600 seconds, which is four days.
    task->SetMaxRunTime(345600000);
    // The order counts: the daily trigger gets index 0 and the weekly one index 1, and the timer's
    // lines follow it.
    AddTrigger(task, Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0));
    AddTrigger(task, Weekly(TASK_SUNDAY, 6, 30));
    // The setters' results are not looked at; what counts for the callers is whether the save went
    // through.
    const HRESULT hr = Save(task);
    task->Release();
    return hr;
  }

  // Sorted, so that of a pair with one stem the ".service" comes at index 0 and the ".timer" at
  // index 1. The iterator throws if the folder does not exist, so this is called after a save has
  // made it.
  std::vector<std::string> UnitFiles() const {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(m_Units)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.') files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    pf::IEnumWorkItems *items = nullptr;
    EXPECT_EQ(Scheduler()->Enum(&items), pf::S_OK);
    for (;;) {
      char16_t **got = nullptr;
      ULONG fetched = 0;
      // Five names are asked for at a time. A shorter last batch is still a success and is used;
      // the loop ends with a batch of none.
      if (pf::FAILED(items->Next(5, &got, &fetched)) || fetched == 0) break;
      for (ULONG i = 0; i < fetched; ++i) {
        names.push_back(got[i]);
        // Every string and then the array that held them are separate allocations for the caller
        // to free. The name has been copied by then.
        pf::CoTaskMemFree(got[i]);
      }
      pf::CoTaskMemFree(got);
    }
    items->Release();
    return names;
  }

  // The log has one line for each call, with the arguments separated by tabs. Each use reads the
  // file anew, so an earlier result does not grow.
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadBytes(m_Dir.File("systemctl.log")));
    std::string line;
    while (std::getline(in, line)) calls.push_back(line);
    return calls;
  }

  TextTempFolder m_Dir{"custrel_tasks"};
  std::string m_Units;
  std::string m_Services;  // the service table's folder before the test
  pf::ITaskScheduler *m_Scheduler = nullptr;
  bool m_HadZone = false;
  std::string m_Zone;
};

// Compares whole lines, so a call with an extra argument such as --now does not count as the one
// without it.
bool Has(const std::vector<std::string> &calls, const std::string &call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

}  // namespace

TEST_F(TaskStoreTest, ASavedTaskIsAVerifiedUnitPairOfMode0600) {
  ASSERT_EQ(MakeTask(u"Host (root) - My set_1"), pf::S_OK);
  const std::vector<std::string> files = UnitFiles();
  ASSERT_EQ(files.size(), 2u);
  // Letters become lower case, and runs such as " (" and ") - " become one underscore. The 23
  // characters stop within "set", so the rest of the stem is left open.
  EXPECT_EQ(files[0].substr(0, 23), "custrel-host_root_my_se");
  for (const std::string &file : files) {
    struct stat st {};
    ASSERT_EQ(stat((m_Units + "/" + file).c_str(), &st), 0);
    // The command line of a task may hold private data, so neither unit may be readable by others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  int rc = -1;
  // Both units are given to the verifier together, so that the timer's reference to its service
  // can be resolved. Error output is joined in to show up in a failure message.
  const std::string out = RunCommand("cd " + Quoted(m_Units) + " && systemd-analyze verify ./" +
                                         files[0] + " ./" + files[1] + " 2>&1",
                                     &rc);
  EXPECT_EQ(rc, 0) << out;
  const std::string service = ReadBytes(m_Units + "/" + files[0]);
  // The arguments stay the words that the Windows rules give, one by one.
  EXPECT_NE(service.find("ExecStart=\"/usr/bin/printf\" \"/GS:C:\\\\My Backups\\\\a b.zip\" "
                         "\"100%%\" \"$$HOME\" \\;\n"),
            std::string::npos)
      << service;
  // The 345600000 milliseconds of the task, turned into the seconds that systemd expects.
  EXPECT_NE(service.find("RuntimeMaxSec=345600\n"), std::string::npos);
  const std::string timer = ReadBytes(m_Units + "/" + files[1]);
  // Both triggers end up in one timer, as two lines in the order in which they were added.
  EXPECT_NE(timer.find("OnCalendar=*-*-* 10:00:00\nOnCalendar=Sun *-*-* 06:30:00\n"),
            std::string::npos)
      << timer;
}

TEST_F(TaskStoreTest, ATaskReadsBackAsItWasSaved) {
  ASSERT_EQ(MakeTask(u"Host (root) - Set", TASK_FLAG_DONT_START_IF_ON_BATTERIES), pf::S_OK);
  // Another case and a ".JOB" ending must still lead to the same task.
  pf::ITask *task = OpenTask(u"host (ROOT) - set.JOB");
  ASSERT_NE(task, nullptr);
  char16_t *text = nullptr;
  ASSERT_EQ(task->GetParameters(&text), pf::S_OK);
  // The text comes back in its original form, not in the escaped form that the unit file holds.
  // The caller frees it.
  EXPECT_EQ(std::u16string(text), u"\"/GS:C:\\My Backups\\a b.zip\" 100% $HOME ;");
  pf::CoTaskMemFree(text);
  ASSERT_EQ(task->GetComment(&text), pf::S_OK);
  EXPECT_EQ(std::u16string(text), u"the set");
  pf::CoTaskMemFree(text);
  DWORD value = 0;
  task->GetFlags(&value);
  EXPECT_EQ(value, TASK_FLAG_DONT_START_IF_ON_BATTERIES);
  task->GetMaxRunTime(&value);
  EXPECT_EQ(value, 345600000u);
  WORD count = 0;
  task->GetTriggerCount(&count);
  ASSERT_EQ(count, 2);
  pf::ITaskTrigger *trigger = nullptr;
  // Index 1 is the second trigger, the weekly one.
  ASSERT_EQ(task->GetTrigger(1, &trigger), pf::S_OK);
  TASK_TRIGGER t{};
  trigger->GetTrigger(&t);
  trigger->Release();
  EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(t.Type.Weekly.rgfDaysOfTheWeek, TASK_SUNDAY);
  EXPECT_EQ(t.wStartHour, 6);
  SYSTEMTIME next{};
  EXPECT_EQ(task->GetNextRunTime(&next), pf::S_OK);
  // Only checked for being filled in, since the next run of a daily trigger moves on with the
  // calendar.
  EXPECT_NE(next.wYear, 0);
  SYSTEMTIME last{};
  EXPECT_EQ(task->GetMostRecentRunTime(&last), pf::SCHED_S_TASK_HAS_NOT_RUN);
  // Without systemd nothing can run it now.
  EXPECT_EQ(task->Run(), pf::SCHED_E_SERVICE_NOT_RUNNING);
  task->Release();
  // The listing keeps the case that the task was made with and adds ".job".
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"Host (root) - Set.job"});
}

TEST_F(TaskStoreTest, NamesAreFoundWithoutRegardToCaseAndNewItemsDoNotReplace) {
  ASSERT_EQ(MakeTask(u"A task"), pf::S_OK);
  pf::IUnknown *unknown = nullptr;
  // The clash is reported when the item is made, before anything is saved.
  EXPECT_EQ(Scheduler()->NewWorkItem(u"a TASK", pf::CLSID_CTask, pf::IID_ITask, &unknown),
            pf::HRESULT_FROM_WIN32(pf::ERROR_FILE_EXISTS));
  EXPECT_EQ(Scheduler()->Activate(u"No task", pf::IID_ITask, &unknown),
            pf::HRESULT_FROM_WIN32(pf::ERROR_FILE_NOT_FOUND));
  // A task that is not saved is not in the store.
  pf::ITask *fresh = NewTask(u"Fresh");
  fresh->Release();
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"A task.job"});
}

TEST_F(TaskStoreTest, OnlyTheStoresOwnUnitsAreChangedOrRemoved) {
  ASSERT_EQ(MakeTask(u"Mine"), pf::S_OK);
  const std::string mineService = UnitFiles()[0];
  // Another program's unit, and a file of the store's form whose record names another task.
  ASSERT_TRUE(WriteBytes(m_Units + "/backup.service", "[Service]\nExecStart=/bin/true\n"));
  // Changing the name in the record leaves a file at the place of "Mine" that says it belongs to
  // "Theirs".
  std::string other = ReadBytes(m_Units + "/" + mineService);
  const std::string name = "Name=Mine\n";
  other.replace(other.find(name), name.size(), "Name=Theirs\n");
  ASSERT_TRUE(WriteBytes(m_Units + "/" + mineService, other));
  // The file name alone does not make it the store's task: Delete does not find it, and the save
  // below will not overwrite it.
  EXPECT_EQ(Scheduler()->Delete(u"Mine"), pf::HRESULT_FROM_WIN32(pf::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(MakeTask(u"Mine"), pf::HRESULT_FROM_WIN32(pf::ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadBytes(m_Units + "/" + mineService), other);
  // Neither name is listed, as the record and the file name disagree.
  EXPECT_TRUE(Names().empty());
  // Its own task goes with both of its units.
  ASSERT_EQ(MakeTask(u"Second"), pf::S_OK);
  // Two units at the place of "Mine", backup.service, and the new pair make five; deleting the
  // pair leaves three.
  ASSERT_EQ(UnitFiles().size(), 5u);
  EXPECT_EQ(Scheduler()->Delete(u"Second.job"), pf::S_OK);
  EXPECT_EQ(UnitFiles().size(), 3u);
  EXPECT_EQ(ReadBytes(m_Units + "/backup.service"), "[Service]\nExecStart=/bin/true\n");
}

TEST_F(TaskStoreTest, TriggersSystemdCannotSayAreRefused) {
  pf::ITask *task = NewTask(u"Every other day");
  TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_DAILY, 10, 0);
  t.Type.Daily.DaysInterval = 2;
  // The refusal comes while the trigger is being set, so such a pattern cannot reach a saved unit.
  EXPECT_EQ(AddTrigger(task, t), pf::E_INVALIDARG);
  task->Release();
}

TEST_F(TaskStoreTest, ATaskWithNothingToFireHasNoTimer) {
  pf::ITask *task = NewTask(u"Stub");
  task->SetApplicationName(u"/usr/bin/true");
  task->SetFlags(TASK_FLAG_DISABLED);
  // Beyond the years that systemd's calendar knows, so the trigger gives no timer line, and a
  // timer without one would be of no use.
  AddTrigger(task, Once(3999, 1, 1, 10, 0));
  ASSERT_EQ(Save(task), pf::S_OK);
  SYSTEMTIME next{};
  // The disabled state is reported in place of a date.
  EXPECT_EQ(task->GetNextRunTime(&next), pf::SCHED_S_TASK_DISABLED);
  task->Release();
  const std::vector<std::string> files = UnitFiles();
  ASSERT_EQ(files.size(), 1u);
  // The last 8 characters are ".service"; the program can still be started by hand through it.
  EXPECT_EQ(files[0].substr(files[0].size() - 8), ".service");
  int rc = -1;
  const std::string out = RunCommand(
      "cd " + Quoted(m_Units) + " && systemd-analyze verify ./" + files[0] + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(TaskStoreTest, AOneTimeTaskDeletedWhenDoneGoesOnceItsTimeHasPassed) {
  pf::ITask *task = NewTask(u"Once - 1");
  task->SetApplicationName(u"/usr/bin/true");
  task->SetFlags(TASK_FLAG_DELETE_WHEN_DONE);
  // Already past when it is saved, so the task is due for removal at once. The second task, dated
  // 2199, keeps its place.
  AddTrigger(task, Once(2020, 1, 1, 10, 0));
  ASSERT_EQ(Save(task), pf::S_OK);
  task->Release();
  pf::ITask *later = NewTask(u"Once - 2");
  later->SetApplicationName(u"/usr/bin/true");
  later->SetFlags(TASK_FLAG_DELETE_WHEN_DONE);
  AddTrigger(later, Once(2199, 1, 1, 10, 0));
  ASSERT_EQ(Save(later), pf::S_OK);
  later->Release();
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"Once - 2.job"});
}

TEST_F(TaskStoreTest, AccountsAreTheCallersOrForRootAnyOfTheSystem) {
  pf::ITask *task = NewTask(u"Accounts");
  EXPECT_EQ(task->SetAccountInformation(u"no-such-account-of-this-test", u"x"),
            pf::HRESULT_FROM_WIN32(pf::ERROR_NONE_MAPPED));
  // The part before the backslash names a machine that is not this one, so even an existing
  // account name does not match.
  EXPECT_EQ(task->SetAccountInformation(u"ELSEWHERE\\root", u"x"),
            pf::HRESULT_FROM_WIN32(pf::ERROR_NONE_MAPPED));
  // What is allowed depends on who runs the tests: root may name any account of the system, others
  // are refused the empty name and root.
  if (geteuid() == 0) {
    EXPECT_EQ(task->SetAccountInformation(u"", nullptr), pf::S_OK);
    EXPECT_EQ(task->SetAccountInformation(u"nobody", nullptr), pf::S_OK);
    task->SetApplicationName(u"/usr/bin/true");
    AddTrigger(task, Trigger(TASK_TIME_TRIGGER_DAILY, 3, 0));
    ASSERT_EQ(Save(task), pf::S_OK);
    // The system's manager runs it as that account; the password is kept nowhere.
    const std::string service = ReadBytes(m_Units + "/" + UnitFiles()[0]);
    EXPECT_NE(service.find("User=nobody\n"), std::string::npos) << service;
  } else {
    EXPECT_EQ(task->SetAccountInformation(u"", nullptr), pf::E_ACCESSDENIED);
    EXPECT_EQ(task->SetAccountInformation(u"root", u"x"), pf::E_ACCESSDENIED);
  }
  task->Release();
}

TEST_F(TaskStoreTest, WhereSystemdRunsTheTimersAreLinkedEnabledRunAndRemoved) {
  UseFakeSystemd();
  ASSERT_TRUE(pf::EnsureSchedulerService());
  ASSERT_EQ(MakeTask(u"Run me"), pf::S_OK);
  const std::vector<std::string> files = UnitFiles();
  ASSERT_EQ(files.size(), 2u);
  // Takes off ".service", 8 characters, to get the stem that both units share.
  const std::string stem = files[0].substr(0, files[0].size() - 8);
  // Root speaks to the system's manager and other users to their own, which needs the extra
  // argument in front.
  const std::string user = geteuid() == 0 ? "" : "--user\t";
  std::vector<std::string> calls = SystemctlCalls();
  EXPECT_TRUE(Has(calls, user + "daemon-reload"));
  EXPECT_TRUE(Has(calls, user + "link\t" + m_Units + "/" + stem + ".service"));
  EXPECT_TRUE(Has(calls, user + "link\t" + m_Units + "/" + stem + ".timer"));
  // The scheduling service is stopped: the timer is enabled but not started.
  EXPECT_TRUE(Has(calls, user + "enable\t" + stem + ".timer"));

  // Written after the save, because the stem is known only then. It claims a run at kBase that
  // ended with status 3, and both come back through the task below.
  ASSERT_TRUE(WriteBytes(m_Dir.File("show.txt"), stem + ".service ExecMainStartTimestamp=@" +
                                                     std::to_string(kBase) + "\n" + stem +
                                                     ".service ExecMainStatus=3\n"));
  pf::ITask *task = OpenTask(u"Run me");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Run(), pf::S_OK);
  SYSTEMTIME last{};
  EXPECT_EQ(task->GetMostRecentRunTime(&last), pf::S_OK);
  EXPECT_EQ(last.wYear, 2027);
  // kBase falls at 10:07:30 in UTC, the zone that SetUp chose.
  EXPECT_EQ(last.wHour, 10);
  EXPECT_EQ(last.wMinute, 7);
  DWORD code = 0;
  EXPECT_EQ(task->GetExitCode(&code), pf::S_OK);
  EXPECT_EQ(code, 3u);
  task->Release();
  EXPECT_EQ(Scheduler()->Delete(u"Run me"), pf::S_OK);
  // Read again, since the earlier list was taken before the run and the removal.
  calls = SystemctlCalls();
  // With --no-block systemctl returns once the start is queued, so Run does not wait for the
  // program to end.
  EXPECT_TRUE(Has(calls, user + "start\t--no-block\t" + stem + ".service"));
  EXPECT_TRUE(Has(calls, user + "disable\t--now\t" + stem + ".timer"));
  EXPECT_TRUE(UnitFiles().empty());
}

TEST_F(TaskStoreTest, ATaskThatSystemdRefusesToEnableIsAFailedSave) {
  UseFakeSystemd();
  setenv("FAKE_SYSTEMCTL_FAIL", "enable", 1);
  EXPECT_EQ(MakeTask(u"Refused"), pf::E_FAIL);
  unsetenv("FAKE_SYSTEMCTL_FAIL");
}

// Where systemd runs as init, a task of the store runs through it; this machine may have none.
TEST_F(TaskStoreTest, ATaskRunsThroughARunningSystemd) {
  int rc = -1;
  // The state is one word at the start of the output. "degraded" is good enough too: some unit has
  // failed, but the manager still starts others.
  const std::string state = RunCommand("systemctl is-system-running 2>/dev/null", &rc);
  if (state.rfind("running", 0) != 0 && state.rfind("degraded", 0) != 0)
    GTEST_SKIP() << "no systemd runs as init on this machine";
  pf::SetTaskSchedulerTools("/usr/bin/systemctl");
  pf::TaskStoreOptions options;  // the manager's own folder, so that it loads the units
  pf::SetTaskStoreOptions(options);
  const std::string record = m_Dir.File("arguments.txt");
  // The last digit of the process number makes it less likely that two runs at the same time use
  // one name, as the units now go into a folder that they share.
  const std::u16string name = u"custrel test " + std::u16string(1, char16_t(u'0' + getpid() % 10));
  pf::ITask *task = NewTask(name.c_str());
  task->SetApplicationName(u"/bin/sh");
  // Splits into -c, the script, sh, a and "b c". The shell takes sh as its own name and the rest
  // as arguments, so the record reads "a|b c|" if the space in the last one survived.
  const std::string parameters = "-c \"printf '%s|' \\\"$@\\\" > " + record + "\" sh a \"b c\"";
  task->SetParameters(std::u16string(parameters.begin(), parameters.end()).c_str());
  // Far in the future, so that the start seen below comes from Run and not from the timer.
  AddTrigger(task, Once(2199, 1, 1, 0, 0));
  ASSERT_EQ(Save(task), pf::S_OK);
  EXPECT_EQ(task->Run(), pf::S_OK);
  // Run does not wait for the program, so the record is looked for every tenth of a second, for
  // about ten seconds at most.
  for (int i = 0; i < 100 && ReadBytes(record).empty(); ++i) usleep(100000);
  EXPECT_EQ(ReadBytes(record), "a|b c|");
  task->Release();
  // These units lie outside the test's own folder, so removing that folder would not remove them.
  EXPECT_EQ(Scheduler()->Delete(name.c_str()), pf::S_OK);
}
