// The triggers of the task store as time: the timer lines that systemd fires them by, and the
// next run time that the store computes itself.
//
// Times here are local wall-clock seconds: days since 1 January 1970 times 86,400 plus the time of
// the day, so that walking the days never trips over a change of the clock's offset.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/stores/taskcalendar.h"
#include "foundation/platform/stores/taskscheduler.h"

namespace custrel::platform {

namespace {

constexpr int64_t kDay = 86400;
constexpr int kMinutesPerDay = 1440;
// systemd's calendar events end with this year.
constexpr int kLastCalendarYear = 2199;
// The days a recurring trigger is looked at ahead: eight years hold every pattern of months,
// week days and leap days.
constexpr int64_t kDaysAhead = 366 * 8;

const char *const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string TwoDigits(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u", value % 100);
  return text;
}

std::string Join(const std::vector<std::string> &parts, const char *separator) {
  std::string out;
  for (const std::string &part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The week days of a day-bit word shifted by carry days, as systemd names them.
std::string DayNames(WORD bits, int carry) {
  std::vector<std::string> names;
  for (int day = 0; day < 7; ++day) {
    const int from = ((day - carry) % 7 + 7) % 7;
    if ((bits & (1u << from)) != 0) names.push_back(kDayNames[day]);
  }
  return Join(names, ",");
}

// The months of a month-bit word: "*" for all twelve.
std::string MonthList(WORD bits) {
  if ((bits & TASK_ALL_MONTHS) == TASK_ALL_MONTHS) return "*";
  std::vector<std::string> months;
  for (unsigned month = 0; month < 12; ++month)
    if ((bits & (1u << month)) != 0) months.push_back(TwoDigits(month + 1));
  return Join(months, ",");
}

// The minutes after the start of the trigger's day at which it fires: the start, then every
// interval while the duration lasts.
std::vector<int64_t> RunMinutes(const TASK_TRIGGER &t) {
  std::vector<int64_t> minutes;
  const int64_t start = int64_t(t.wStartHour) * 60 + t.wStartMinute;
  if (t.MinutesInterval == 0) return {start};
  for (int64_t k = 0; k * t.MinutesInterval < t.MinutesDuration; ++k)
    minutes.push_back(start + k * t.MinutesInterval);
  return minutes;
}

bool FiresOn(const TASK_TRIGGER &t, int64_t day) {
  const CivilDate date = CivilFromDays(day);
  const unsigned weekday = WeekdayOfDays(day);
  switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_DAILY: return true;
    case TASK_TIME_TRIGGER_WEEKLY: return (t.Type.Weekly.rgfDaysOfTheWeek & (1u << weekday)) != 0;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      return (t.Type.MonthlyDate.rgfMonths & (1u << (date.month - 1))) != 0 &&
             (t.Type.MonthlyDate.rgfDays & (1u << (date.day - 1))) != 0;
    case TASK_TIME_TRIGGER_MONTHLYDOW: {
      const MONTHLYDOW &dow = t.Type.MonthlyDOW;
      if ((dow.rgfMonths & (1u << (date.month - 1))) == 0) return false;
      if ((dow.rgfDaysOfTheWeek & (1u << weekday)) == 0) return false;
      if (dow.wWhichWeek == TASK_LAST_WEEK)
        return date.day + 7 > DaysInMonth(date.year, date.month);
      return unsigned(date.day - 1) / 7 + 1 == dow.wWhichWeek;
    }
    default: return false;
  }
}

}  // namespace

int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = unsigned(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = int(int64_t(yoe) + era * 400 + (date.month <= 2 ? 1 : 0));
  return date;
}

unsigned WeekdayOfDays(int64_t days) { return unsigned(((days + 4) % 7 + 7) % 7); }

unsigned DaysInMonth(int year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[(month - 1) % 12];
}

bool IsValidTrigger(const TASK_TRIGGER &t) {
  if (t.cbTriggerSize != sizeof(TASK_TRIGGER)) return false;
  if (t.wStartHour > 23 || t.wStartMinute > 59) return false;
  if (t.wBeginMonth < 1 || t.wBeginMonth > 12 || t.wBeginDay < 1 ||
      t.wBeginDay > DaysInMonth(t.wBeginYear, t.wBeginMonth))
    return false;
  if ((t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) != 0 &&
      (t.wEndMonth < 1 || t.wEndMonth > 12 || t.wEndDay < 1 ||
       t.wEndDay > DaysInMonth(t.wEndYear, t.wEndMonth)))
    return false;
  if (t.MinutesInterval != 0 && t.MinutesDuration <= t.MinutesInterval) return false;
  if (t.MinutesDuration > 0 && t.MinutesInterval == 0) return false;
  switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE:
    case TASK_EVENT_TRIGGER_ON_IDLE:
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
    case TASK_EVENT_TRIGGER_AT_LOGON: return true;
    case TASK_TIME_TRIGGER_DAILY: return t.Type.Daily.DaysInterval == 1;
    case TASK_TIME_TRIGGER_WEEKLY:
      return t.Type.Weekly.WeeksInterval == 1 && (t.Type.Weekly.rgfDaysOfTheWeek & 0x7F) != 0 &&
             (t.Type.Weekly.rgfDaysOfTheWeek & ~0x7F) == 0;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      return t.Type.MonthlyDate.rgfDays != 0 && (t.Type.MonthlyDate.rgfDays & 0x80000000u) == 0 &&
             (t.Type.MonthlyDate.rgfMonths & TASK_ALL_MONTHS) != 0 &&
             (t.Type.MonthlyDate.rgfMonths & ~TASK_ALL_MONTHS) == 0;
    case TASK_TIME_TRIGGER_MONTHLYDOW:
      return t.Type.MonthlyDOW.wWhichWeek >= TASK_FIRST_WEEK &&
             t.Type.MonthlyDOW.wWhichWeek <= TASK_LAST_WEEK &&
             (t.Type.MonthlyDOW.rgfDaysOfTheWeek & 0x7F) != 0 &&
             (t.Type.MonthlyDOW.rgfMonths & TASK_ALL_MONTHS) != 0;
  }
  return false;
}

bool IsTimeTrigger(const TASK_TRIGGER &t) {
  return t.TriggerType >= TASK_TIME_TRIGGER_ONCE && t.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW;
}

std::vector<std::string> TriggerTimerLines(const TASK_TRIGGER &t, bool userManager) {
  std::vector<std::string> lines;
  if ((t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) != 0) return lines;
  if (t.TriggerType == TASK_EVENT_TRIGGER_AT_LOGON) {
    // The user's manager starts with the user's first log-on.
    if (userManager) lines.push_back("OnStartupSec=0");
    return lines;
  }
  if (t.TriggerType == TASK_EVENT_TRIGGER_AT_SYSTEMSTART) {
    if (!userManager) lines.push_back("OnStartupSec=0");
    return lines;
  }
  if (!IsTimeTrigger(t)) return lines;
  // The hours of each minute of the hour, for each day that the runs carry over into.
  std::map<std::pair<int64_t, int64_t>, std::set<int64_t>> hours;
  for (int64_t minute : RunMinutes(t))
    hours[{minute / kMinutesPerDay, minute % 60}].insert(minute % kMinutesPerDay / 60);
  for (const auto &[key, hourSet] : hours) {
    const int64_t carry = key.first;
    std::string date;
    switch (t.TriggerType) {
      case TASK_TIME_TRIGGER_ONCE: {
        const CivilDate d =
            CivilFromDays(DaysFromCivil(t.wBeginYear, t.wBeginMonth, t.wBeginDay) + carry);
        if (d.year > kLastCalendarYear) continue;  // beyond systemd's calendar: it never fires
        date = std::to_string(d.year) + "-" + TwoDigits(d.month) + "-" + TwoDigits(d.day);
        break;
      }
      case TASK_TIME_TRIGGER_DAILY: date = "*-*-*"; break;
      case TASK_TIME_TRIGGER_WEEKLY:
        date = DayNames(t.Type.Weekly.rgfDaysOfTheWeek, int(carry % 7)) + " *-*-*";
        break;
      case TASK_TIME_TRIGGER_MONTHLYDATE: {
        // A run carried past midnight of the 31st would fall on the next month's first day,
        // which the month list cannot say; it is left out.
        std::vector<std::string> days;
        for (unsigned bit = 0; bit < 31; ++bit)
          if ((t.Type.MonthlyDate.rgfDays & (1u << bit)) != 0 && bit + 1 + carry <= 31)
            days.push_back(TwoDigits(unsigned(bit + 1 + carry)));
        if (days.empty()) continue;
        date = "*-" + MonthList(t.Type.MonthlyDate.rgfMonths) + "-" + Join(days, ",");
        break;
      }
      case TASK_TIME_TRIGGER_MONTHLYDOW: {
        const MONTHLYDOW &dow = t.Type.MonthlyDOW;
        const std::string months = MonthList(dow.rgfMonths);
        const std::string names = DayNames(dow.rgfDaysOfTheWeek, int(carry % 7));
        if (dow.wWhichWeek == TASK_LAST_WEEK) {
          if (carry != 0) continue;  // the day after a month's last week day may be in the next
          date = names + " *-" + months + "~07/1";
        } else {
          const unsigned first = (dow.wWhichWeek - 1) * 7 + 1 + unsigned(carry);
          date = names + " *-" + months + "-" + TwoDigits(first) + ".." + TwoDigits(first + 6);
        }
        break;
      }
      default: continue;
    }
    std::vector<std::string> hourTexts;
    for (int64_t hour : hourSet) hourTexts.push_back(TwoDigits(unsigned(hour)));
    lines.push_back("OnCalendar=" + date + " " + Join(hourTexts, ",") + ":" +
                    TwoDigits(unsigned(key.second)) + ":00");
  }
  return lines;
}

int64_t NextTriggerTime(const TASK_TRIGGER &t, int64_t now) {
  if ((t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) != 0 || !IsTimeTrigger(t)) return -1;
  const int64_t begin = DaysFromCivil(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
  const bool hasEnd = (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) != 0;
  const int64_t end = hasEnd ? DaysFromCivil(t.wEndYear, t.wEndMonth, t.wEndDay) : INT64_MAX;
  const std::vector<int64_t> minutes = RunMinutes(t);
  int64_t best = -1;
  auto consider = [&](int64_t day) {
    for (int64_t minute : minutes) {
      const int64_t at = day * kDay + minute * 60;
      if (at >= now && (best < 0 || at < best)) best = at;
    }
  };
  if (t.TriggerType == TASK_TIME_TRIGGER_ONCE) {
    consider(begin);
    return best;
  }
  const int64_t today = now >= 0 ? now / kDay : (now - kDay + 1) / kDay;
  // Runs repeated from one day into the next begin on an earlier day.
  const int64_t carryDays = minutes.empty() ? 0 : minutes.back() / kMinutesPerDay;
  int64_t day = std::max(begin, today - carryDays);
  for (int64_t last = today + kDaysAhead; day <= last && day <= end; ++day) {
    if (best >= 0 && day * kDay > best) break;
    if (FiresOn(t, day)) consider(day);
  }
  return best;
}

}  // namespace custrel::platform
