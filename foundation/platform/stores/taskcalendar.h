// The triggers of the task store as time: checks, the [Timer] lines of systemd that fire them,
// and the next run time that the store computes itself. Times are local wall-clock seconds:
// days since 1 January 1970 times 86,400 plus the time of the day.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tasktypes.h"

namespace custrel::platform {

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
int64_t DaysFromCivil(int year, unsigned month, unsigned day);
CivilDate CivilFromDays(int64_t days);
unsigned WeekdayOfDays(int64_t days);  // 0 Sunday .. 6 Saturday
unsigned DaysInMonth(int year, unsigned month);

// A trigger the store keeps: its size, dates, times and type data are valid, and its pattern is
// one that systemd's calendar can say (day and week intervals of 1, no day bit 31, a repetition
// shorter than its duration).
bool IsValidTrigger(const TASK_TRIGGER &trigger);
bool IsTimeTrigger(const TASK_TRIGGER &trigger);

// The lines of a timer's [Timer] section that fire the trigger ("OnCalendar=..." per pattern,
// "OnStartupSec=0" for the start of the user's manager, which stands for the log-on, or of the
// system's); empty for a trigger that systemd cannot fire (disabled, idle, a date beyond
// systemd's calendar). A trigger's begin and end dates are not part of them.
std::vector<std::string> TriggerTimerLines(const TASK_TRIGGER &trigger, bool userManager);
// The first time at or after now at which the time trigger fires, within its begin and end
// dates; -1 when it fires no more (and for event triggers).
int64_t NextTriggerTime(const TASK_TRIGGER &trigger, int64_t now);

}  // namespace custrel::platform
