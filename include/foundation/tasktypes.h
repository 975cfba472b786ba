// The records and numbers of the Task Scheduler 1.0 interface in their published layout: the
// trigger record TASK_TRIGGER (48 bytes) with its type data, the trigger types, the trigger and
// task flags, and the day, week and month bits. A leaf header that the platform layer's task
// store and the scheduling services share.
#pragma once

#include <cstdint>

#include "foundation/wintypes.h"

// A COM result: negative for a failure.
using HRESULT = int32_t;

enum TASK_TRIGGER_TYPE : int32_t {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
  TASK_TIME_TRIGGER_MONTHLYDOW = 4,
  TASK_EVENT_TRIGGER_ON_IDLE = 5,
  TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
  TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

struct DAILY {
  WORD DaysInterval;
};

struct WEEKLY {
  WORD WeeksInterval;
  WORD rgfDaysOfTheWeek;
};

struct MONTHLYDATE {
  DWORD rgfDays;  // bit 0 is the 1st of the month, bit 30 the 31st
  WORD rgfMonths;
};

struct MONTHLYDOW {
  WORD wWhichWeek;  // TASK_FIRST_WEEK .. TASK_LAST_WEEK
  WORD rgfDaysOfTheWeek;
  WORD rgfMonths;
};

union TRIGGER_TYPE_UNION {
  DAILY Daily;
  WEEKLY Weekly;
  MONTHLYDATE MonthlyDate;
  MONTHLYDOW MonthlyDOW;
};

struct TASK_TRIGGER {
  WORD cbTriggerSize;  // sizeof(TASK_TRIGGER)
  WORD Reserved1;
  WORD wBeginYear;
  WORD wBeginMonth;
  WORD wBeginDay;
  WORD wEndYear;
  WORD wEndMonth;
  WORD wEndDay;
  WORD wStartHour;
  WORD wStartMinute;
  DWORD MinutesDuration;
  DWORD MinutesInterval;
  DWORD rgFlags;
  TASK_TRIGGER_TYPE TriggerType;
  TRIGGER_TYPE_UNION Type;
  WORD Reserved2;
  WORD wRandomMinutesInterval;
};

static_assert(sizeof(TRIGGER_TYPE_UNION) == 8);
static_assert(sizeof(TASK_TRIGGER) == 48);

// Trigger flags.
constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
constexpr DWORD TASK_TRIGGER_FLAG_KILL_AT_DURATION_END = 0x2;
constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

// Task flags.
constexpr DWORD TASK_FLAG_INTERACTIVE = 0x1;
constexpr DWORD TASK_FLAG_DELETE_WHEN_DONE = 0x2;
constexpr DWORD TASK_FLAG_DISABLED = 0x4;
constexpr DWORD TASK_FLAG_START_ONLY_IF_IDLE = 0x10;
constexpr DWORD TASK_FLAG_KILL_ON_IDLE_END = 0x20;
constexpr DWORD TASK_FLAG_DONT_START_IF_ON_BATTERIES = 0x40;
constexpr DWORD TASK_FLAG_KILL_IF_GOING_ON_BATTERIES = 0x80;
constexpr DWORD TASK_FLAG_RUN_ONLY_IF_DOCKED = 0x100;
constexpr DWORD TASK_FLAG_HIDDEN = 0x200;
constexpr DWORD TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET = 0x400;
constexpr DWORD TASK_FLAG_RESTART_ON_IDLE_RESUME = 0x800;
constexpr DWORD TASK_FLAG_SYSTEM_REQUIRED = 0x1000;
constexpr DWORD TASK_FLAG_RUN_ONLY_IF_LOGGED_ON = 0x2000;

// Days of the week.
constexpr WORD TASK_SUNDAY = 0x1;
constexpr WORD TASK_MONDAY = 0x2;
constexpr WORD TASK_TUESDAY = 0x4;
constexpr WORD TASK_WEDNESDAY = 0x8;
constexpr WORD TASK_THURSDAY = 0x10;
constexpr WORD TASK_FRIDAY = 0x20;
constexpr WORD TASK_SATURDAY = 0x40;

// Weeks of a month.
constexpr WORD TASK_FIRST_WEEK = 1;
constexpr WORD TASK_SECOND_WEEK = 2;
constexpr WORD TASK_THIRD_WEEK = 3;
constexpr WORD TASK_FOURTH_WEEK = 4;
constexpr WORD TASK_LAST_WEEK = 5;

// Months: bit 0 January .. bit 11 December.
constexpr WORD TASK_ALL_MONTHS = 0x0FFF;

// A task's maximum run time without limit (milliseconds).
constexpr DWORD TASK_NO_RUN_TIME_LIMIT = 0xFFFFFFFF;
