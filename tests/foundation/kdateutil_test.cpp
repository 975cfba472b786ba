/*
 * Checks KDateUtil and the platform's date functions against values computed by Python and against
 * hand-written cases for pictures, limits and errors. A Python script runs once and prints records
 * that begin with a letter; the tests that use them pick the lines with their own letters and
 * replay them through the conversions. The time zone and the clock are shared by the whole
 * process, so a test sets the ones it depends on before converting, and the fixture puts both back
 * afterwards. Many error checks clear the last error first, so that a stale code cannot pass for
 * the expected one.
 */
#include "foundation/kdateutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/stores/datefmt.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

// Reference values from python3's datetime and zoneinfo, one record a line:
//   U zone t  Y M D h m s wday       local time of the instant t
//   L zone Y M D h m s  t0 t1        the instants of a local wall time (fold 0 and 1; they
//                                    differ in the repeated hour and in the skipped one)
//   F ticks t                        FILETIME ticks and the whole seconds since 1970
//   S ticks Y M wday D h m s ms      FILETIME ticks as a UTC date
//   D Y M D text                     the long date in English
const char kReferenceScript[] = R"PY(
import random
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
UTC = timezone.utc
E1601 = datetime(1601, 1, 1, tzinfo=UTC)
def ticks(dt):
    return (dt - E1601) // timedelta(microseconds=1) * 10
changes = {
    'Europe/Berlin': ['2024-03-31 01:00', '2024-10-27 01:00'],
    'America/New_York': ['2024-03-10 07:00', '2024-11-03 06:00'],
    'Australia/Sydney': ['2024-04-06 16:00', '2024-10-05 16:00'],
}
extra = [0, 43200, 2**31, 4102444800, 32503679999]
for name, cs in changes.items():
    z = ZoneInfo(name)
    instants = []
    for c in cs:
        c = datetime.fromisoformat(c).replace(tzinfo=UTC)
        instants += [c + timedelta(minutes=30 * k) for k in range(-8, 9)]
        w0 = c.astimezone(z).replace(tzinfo=None, minute=0) - timedelta(hours=3)
        for k in range(13):
            w = w0 + timedelta(minutes=30 * k)
            t0 = int(w.replace(tzinfo=z, fold=0).timestamp())
            t1 = int(w.replace(tzinfo=z, fold=1).timestamp())
            print('L', name, w.year, w.month, w.day, w.hour, w.minute, w.second, t0, t1)
    instants += [datetime.fromtimestamp(t, UTC) for t in extra]
    for i in instants:
        l = i.astimezone(z)
        print('U', name, int(i.timestamp()), l.year, l.month, l.day, l.hour, l.minute, l.second,
              l.isoweekday() % 7)
    for w in [datetime(2999, 7, 1, 12, 0, 0), datetime(1970, 1, 2, 12, 0, 0)]:
        t = int(w.replace(tzinfo=z).timestamp())
        print('L', name, w.year, w.month, w.day, w.hour, w.minute, w.second, t, t)
rnd = random.Random(1134)
for c in changes['Europe/Berlin'] + ['1970-01-01 00:00', '3000-12-31 23:59']:
    c = datetime.fromisoformat(c).replace(tzinfo=UTC)
    for k in range(-4, 5):
        i = c + timedelta(minutes=15 * k, microseconds=rnd.randrange(10**6))
        if i.year < 3001:
            print('F', ticks(i), int(i.timestamp()) if i.timestamp() >= 0 else 0)
dates = [datetime(1601, 1, 1, tzinfo=UTC), datetime(1900, 2, 28, 23, 59, 59, 999000, tzinfo=UTC),
         datetime(1900, 3, 1, tzinfo=UTC), datetime(2000, 2, 29, 12, tzinfo=UTC),
         datetime(2024, 12, 31, 23, 59, 59, 500000, tzinfo=UTC),
         datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)]
dates += [E1601 + timedelta(milliseconds=rnd.randrange(260000 * 86400 * 1000)) for _ in range(40)]
for d in dates:
    print('S', ticks(d), d.year, d.month, d.isoweekday() % 7, d.day, d.hour, d.minute, d.second,
          d.microsecond // 1000)
    print('D', d.year, d.month, d.day, f"{d:%A}, {d:%B} {d.day}, {d.year}")
)PY";

// Output of the reference script, one record per line. The lines may be used only when ok is set;
// after a failure they can be empty or incomplete.
struct Reference {
  std::vector<std::string> lines;
  bool ok = false;
};

// Runs the script on the first call and keeps the result in a static, so later tests share one
// run. A failure is kept too, and each test that needs the records therefore asserts ok itself.
const Reference &GetReference() {
  static const Reference ref = [] {
    Reference r;
    custrel_test::TextTempFolder tmp;
    if (!tmp.ok() || !custrel_test::WriteBytes(tmp.File("ref.py"), kReferenceScript)) return r;
    int rc = -1;
    std::string out = custrel_test::RunWithInput("LC_ALL=C python3 '" + tmp.File("ref.py") + "'",
                                                 "/dev/null", &rc);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) r.lines.push_back(line);
    // The exit status alone would accept a script that printed little or nothing, so a minimum
    // number of lines is asked for as well.
    r.ok = rc == 0 && r.lines.size() > 100;
    return r;
  }();
  return ref;
}

// Values are narrowed to WORD without a check, so tests can build invalid dates such as month 13
// or hour 24. The day of the week stays 0 whatever the date is.
SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(mo);
  st.wDay = WORD(d);
  st.wHour = WORD(h);
  st.wMinute = WORD(mi);
  st.wSecond = WORD(s);
  st.wMilliseconds = WORD(ms);
  return st;
}

// FILETIME stores the low half first, so the order of the two initializers matters. Ticks does the
// reverse.
FILETIME FromTicks(uint64_t ticks) {
  return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

uint64_t Ticks(const FILETIME &ft) {
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::string Utf8(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(char(*s));  // ASCII only in these tests
  return out;
}

// The 11644473600 seconds from 1601 to 1970, in units of 100 ns. Adding seconds times 10000000
// gives the FILETIME of a C time.
constexpr int64_t kTicks1970 = 116444736000000000;

// Restores the process's time zone and the real clock after each test.
class KDateUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { hadZone_ = pf::GetTimeZone(zone_); }
  void TearDown() override {
    // A null clock brings back the real one, and a null zone removes the setting when there was
    // none before the test.
    pf::SetClock(nullptr);
    pf::SetTimeZone(hadZone_ ? zone_.c_str() : nullptr);
  }
  // Tells a zone that was not set from one that was, which zone_ alone cannot do when it is empty.
  bool hadZone_ = false;
  std::string zone_;
};

TEST_F(KDateUtilTest, LocalTimeConversionsMatchZoneinfo) {
  const Reference &ref = GetReference();
  ASSERT_TRUE(ref.ok) << "python3 with zoneinfo is needed";
  int checkedU = 0, checkedL = 0, ambiguous = 0;
  for (const std::string &line : ref.lines) {
    std::istringstream in(line);
    std::string kind, zone;
    in >> kind;
    if (kind != "U" && kind != "L") continue;
    in >> zone;
    // Set for each record, because the script prints the zones one after another and both
    // directions read the current one.
    pf::SetTimeZone(zone.c_str());
    if (kind == "U") {
      int64_t t;
      int y, mo, d, h, mi, s, wd;
      in >> t >> y >> mo >> d >> h >> mi >> s >> wd;
      SYSTEMTIME st{};
      ASSERT_EQ(KDateUtil::TimeToSystemTime(t, st), 1) << line;
      EXPECT_EQ(std::vector<int>({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                                  st.wDayOfWeek, st.wMilliseconds}),
                std::vector<int>({y, mo, d, h, mi, s, wd, 0}))
          << line;
      ++checkedU;
    } else {
      int y, mo, d, h, mi, s;
      int64_t t0, t1;
      in >> y >> mo >> d >> h >> mi >> s >> t0 >> t1;
      // The milliseconds and the weekday are filled with values that do not fit the record: the
      // result must be the whole second that the other fields name.
      SYSTEMTIME st = Make(y, mo, d, h, mi, s, 999);
      st.wDayOfWeek = 6;
      const int64_t t = KDateUtil::SystemTimeToTime(st);
      // The two instants differ only around a change of the clocks. Berlin's 02:30 on 27 October
      // 2024, for example, is both 00:30 and 01:30 UTC, and the fields alone cannot say which one
      // is meant.
      if (t0 == t1) {
        EXPECT_EQ(t, t0) << line;
      } else {
        // A skipped or repeated wall time: either reading is one the zone allows.
        EXPECT_TRUE(t == t0 || t == t1) << line << " gave " << t;
        ++ambiguous;
      }
      ++checkedL;
    }
  }
  EXPECT_GT(checkedU, 0);
  EXPECT_GT(checkedL, 0);
  EXPECT_GT(ambiguous, 0);  // the table does cover the hours around each change
}

TEST_F(KDateUtilTest, SystemTimeToTimeEdgeCases) {
  pf::SetTimeZone("Europe/Berlin");
  // A year before 1970 counts as 1980, month, day and time kept.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(1960, 1, 1, 10)),
            KDateUtil::SystemTimeToTime(Make(1980, 1, 1, 10)));
  // Berlin is at UTC+1 in January, so 10:00 is 09:00 UTC: 315532800 for the start of 1980 plus
  // 32400.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(1980, 1, 1, 10)), 315565200);
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(1969, 7, 4, 12)),
            KDateUtil::SystemTimeToTime(Make(1980, 7, 4, 12)));
  // A zero year, month or day gives 0.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(2024, 5, 0, 10)), 0);
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(2024, 0, 5, 10)), 0);
  // Year 0 is below 1970 too, but the rule for zero fields comes first and the date does not turn
  // into 1980.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(0, 5, 5, 10)), 0);
  // Fields beyond their range carry over as mktime does.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(2024, 1, 31, 24, 0, 0)),
            KDateUtil::SystemTimeToTime(Make(2024, 2, 1, 0, 0, 0)));
  // Times the C time cannot hold: before 1970 UTC and after the year 3000.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(1970, 1, 1, 0, 30)), -1);
  // The case above is half past midnight in Berlin, which is 23:30 UTC on the last day of 1969, so
  // the year 1970 in the fields does not save it.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(3001, 1, 1, 12)), -1);
  pf::SetTimeZone("UTC");
  // In UTC the wall time equals the instant, so both ends of the range can be hit exactly. At the
  // lower end 0 is a real result, not the answer for a zero field.
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(3000, 12, 31, 23, 59, 59)), pf::kMaxTime64);
  EXPECT_EQ(KDateUtil::SystemTimeToTime(Make(1970, 1, 1, 0, 0, 0)), 0);

  SYSTEMTIME st = Make(1999, 9, 9, 9, 9, 9, 9);
  const SYSTEMTIME before = st;
  // A refused time must leave the output as it was. CompareDates ignores milliseconds, so that
  // field gets its own check.
  EXPECT_EQ(KDateUtil::TimeToSystemTime(-1, st), 0);
  EXPECT_EQ(KDateUtil::TimeToSystemTime(pf::kMaxTime64 + 1, st), 0);
  EXPECT_EQ(KDateUtil::CompareDates(st, before, 0), 0);
  EXPECT_EQ(st.wMilliseconds, 9);
  ASSERT_EQ(KDateUtil::TimeToSystemTime(pf::kMaxTime64, st), 1);
  EXPECT_EQ(KDateUtil::CompareDates(st, Make(3000, 12, 31, 23, 59, 59), 0), 0);
}

TEST_F(KDateUtilTest, FileTimeAndUnixTimeArePlainArithmetic) {
  const Reference &ref = GetReference();
  ASSERT_TRUE(ref.ok) << "python3 is needed";
  // The results must not depend on the zone, not even next to a change of daylight saving.
  int checked = 0;
  for (const char *zone : {"Europe/Berlin", "America/New_York"}) {
    pf::SetTimeZone(zone);
    for (const std::string &line : ref.lines) {
      std::istringstream in(line);
      std::string kind;
      uint64_t ticks;
      int64_t t;
      if (!(in >> kind) || kind != "F") continue;
      in >> ticks >> t;
      EXPECT_EQ(KDateUtil::FileTimeToUnixTime(FromTicks(ticks)), t) << zone << ' ' << line;
      // The script prints 0 for instants before 1970, whose ticks cannot come back, so only
      // positive times make the round trip.
      if (t > 0) {
        FILETIME back{};
        ASSERT_EQ(KDateUtil::UnixTimeToFileTime(t, back), 1);
        // The C time holds whole seconds, so the fraction below 10000000 ticks is expected to be
        // lost.
        EXPECT_EQ(Ticks(back), ticks - ticks % 10000000) << zone << ' ' << line;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);

  // Every instant of the hour that Berlin's clocks repeat comes back unchanged.
  pf::SetTimeZone("Europe/Berlin");
  // Steps by minutes from 00:00 to 03:00 UTC on 27 October 2024. The clocks go back at 01:00 UTC,
  // so a conversion that went through local time would mix up the two passes of the repeated hour.
  for (int64_t t = 1729987200; t <= 1729998000; t += 60) {
    FILETIME ft{};
    ASSERT_EQ(KDateUtil::UnixTimeToFileTime(t, ft), 1);
    EXPECT_EQ(KDateUtil::FileTimeToUnixTime(ft), t);
  }

  // Out of the C time's range: 0, and the FILETIME untouched.
  EXPECT_EQ(KDateUtil::FileTimeToUnixTime(FromTicks(0)), 0);
  EXPECT_EQ(KDateUtil::FileTimeToUnixTime(FromTicks(kTicks1970 - 1)), 0);
  EXPECT_EQ(KDateUtil::FileTimeToUnixTime(FromTicks(kTicks1970 + (pf::kMaxTime64 + 1) * 10000000)),
            0);
  EXPECT_EQ(KDateUtil::FileTimeToUnixTime(FromTicks(~uint64_t(0))), 0);
  // An arbitrary value that must still be there after both refused calls.
  FILETIME ft = FromTicks(12345);
  EXPECT_EQ(KDateUtil::UnixTimeToFileTime(-1, ft), 0);
  EXPECT_EQ(KDateUtil::UnixTimeToFileTime(pf::kMaxTime64 + 1, ft), 0);
  EXPECT_EQ(Ticks(ft), 12345u);
}

TEST_F(KDateUtilTest, WindowsFileTimeConversionsMatchPython) {
  const Reference &ref = GetReference();
  ASSERT_TRUE(ref.ok) << "python3 is needed";
  int checked = 0;
  for (const std::string &line : ref.lines) {
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind) || kind != "S") continue;
    uint64_t ticks;
    int y, mo, wd, d, h, mi, s, ms;
    in >> ticks >> y >> mo >> wd >> d >> h >> mi >> s >> ms;
    SYSTEMTIME st{};
    const FILETIME ft = FromTicks(ticks);
    ASSERT_TRUE(pf::FileTimeToSystemTime(&ft, &st)) << line;
    EXPECT_EQ(std::vector<int>({st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute,
                                st.wSecond, st.wMilliseconds}),
              std::vector<int>({y, mo, wd, d, h, mi, s, ms}))
        << line;
    st.wDayOfWeek = 3;  // ignored on the way back
    FILETIME back{};
    ASSERT_TRUE(pf::SystemTimeToFileTime(&st, &back)) << line;
    // SYSTEMTIME holds milliseconds, and 10000 ticks make one, so the remainder below that is lost
    // on the way.
    EXPECT_EQ(Ticks(back), ticks - ticks % 10000) << line;
    ++checked;
  }
  EXPECT_GT(checked, 0);

  // The last valid FILETIME, and the first invalid one.
  SYSTEMTIME st{};
  // A FILETIME with its top bit set is refused, so these two neighbours mark the limit.
  const FILETIME last = FromTicks(0x7FFFFFFFFFFFFFFFULL), beyond = FromTicks(0x8000000000000000ULL);
  ASSERT_TRUE(pf::FileTimeToSystemTime(&last, &st));
  EXPECT_EQ(std::vector<int>(
                {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds}),
            std::vector<int>({30828, 9, 14, 2, 48, 5, 477}));
  pf::SetLastError(0);
  EXPECT_FALSE(pf::FileTimeToSystemTime(&beyond, &st));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);

  // Each entry has one field out of range. 1900 is not a leap year, 1600 lies before the first
  // FILETIME, and the whole year 30828 is refused here even though the last valid FILETIME falls
  // into it.
  for (const SYSTEMTIME &bad :
       {Make(1900, 2, 29), Make(2023, 4, 31), Make(2024, 13, 1), Make(2024, 1, 0),
        Make(1600, 12, 31), Make(30828, 1, 1), Make(2024, 1, 1, 24), Make(2024, 1, 1, 0, 60),
        Make(2024, 1, 1, 0, 0, 60), Make(2024, 1, 1, 0, 0, 0, 1000)}) {
    FILETIME ft{};
    pf::SetLastError(0);
    EXPECT_FALSE(pf::SystemTimeToFileTime(&bad, &ft))
        << bad.wYear << '-' << bad.wMonth << '-' << bad.wDay << ' ' << bad.wHour;
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  }
}

TEST_F(KDateUtilTest, LocalFileTimeUsesTheOffsetInForceNow) {
  pf::SetTimeZone("Europe/Berlin");
  const int64_t summer = 1720000000;  // July 2024: UTC+2
  const int64_t winter = 1705000000;  // January 2024: UTC+1
  const uint64_t winterTicks = kTicks1970 + uint64_t(winter) * 10000000;
  for (auto [now, hours] : {std::pair<int64_t, int64_t>{summer, 2}, {winter, 1}}) {
    // The clock counts units of 100 ns since 1970, hence the factor for seconds.
    pf::FakeClock clock(now * 10000000);
    pf::SetClock(&clock);
    // The same January instant is converted under both clocks. With the clock in July it has to
    // shift by two hours, although Berlin was one hour ahead of UTC at that instant: the offset
    // comes from now, not from the time converted.
    const FILETIME in = FromTicks(winterTicks);
    FILETIME local{}, utc{};
    ASSERT_TRUE(pf::FileTimeToLocalFileTime(&in, &local));
    EXPECT_EQ(Ticks(local), winterTicks + uint64_t(hours) * 36000000000);
    ASSERT_TRUE(pf::LocalFileTimeToFileTime(&local, &utc));
    EXPECT_EQ(Ticks(utc), winterTicks);
    // The clock object ends with this pass of the loop, so it has to be taken out of use first.
    pf::SetClock(nullptr);
  }
  // A result before 1601 is refused.
  pf::SetTimeZone("America/New_York");
  // New York is behind UTC, so the local time of tick 0 would be negative. The 7 in the output
  // shows that a refused call writes nothing.
  const FILETIME zero = FromTicks(0);
  FILETIME out = FromTicks(7);
  pf::SetLastError(0);
  EXPECT_FALSE(pf::FileTimeToLocalFileTime(&zero, &out));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Ticks(out), 7u);
}

// Calls the formatter with a buffer large enough for these tests. The count it returns includes
// the terminator, so 0 can only mean failure and an empty picture still gives an empty text.
std::string DateText(DWORD flags, const SYSTEMTIME &st, const char16_t *picture) {
  char16_t buf[256];
  if (pf::GetDateFormatW(pf::LOCALE_USER_DEFAULT, flags, &st, picture, buf, 256) == 0)
    return "<fail>";
  return Utf8(buf);
}

std::string TimeText(DWORD flags, const SYSTEMTIME &st, const char16_t *picture) {
  char16_t buf[256];
  if (pf::GetTimeFormatW(pf::LOCALE_USER_DEFAULT, flags, &st, picture, buf, 256) == 0)
    return "<fail>";
  return Utf8(buf);
}

TEST_F(KDateUtilTest, DatePicturesMatchWindowsEnglishUnitedStates) {
  const Reference &ref = GetReference();
  ASSERT_TRUE(ref.ok) << "python3 is needed";
  // The long date's names against python's English day and month names.
  int checked = 0;
  for (const std::string &line : ref.lines) {
    std::istringstream in(line);
    std::string kind;
    int y, mo, d;
    if (!(in >> kind) || kind != "D") continue;
    in >> y >> mo >> d;
    std::string text;
    // The text contains spaces, so the rest of the line is taken after skipping the blank in front
    // of it.
    std::getline(in >> std::ws, text);
    SYSTEMTIME st = Make(y, mo, d);
    st.wDayOfWeek = 0;  // the day name comes from the date, not from this field
    EXPECT_EQ(DateText(pf::DATE_LONGDATE, st, nullptr), text) << line;
    ++checked;
  }
  EXPECT_GT(checked, 0);

  const SYSTEMTIME may = Make(2009, 5, 3, 7, 4, 9);
  const SYSTEMTIME dec = Make(2024, 12, 25, 13, 45, 30);
  // Runs of more than four letters act like four, and a single y drops the leading zero of 09.
  // Quoted text is copied, a doubled quote gives one apostrophe inside or outside quotes, and a
  // missing closing quote is accepted: 'd''M' d''y yields d'M, a space, 3, an apostrophe and 9.
  // Time letters are plain text in a date picture.
  struct Case {
    const char16_t *picture;
    SYSTEMTIME st;
    const char *expected;
  } cases[] = {
      {u"d dd ddd dddd ddddd", may, "3 03 Sun Sunday Sunday"},
      {u"M MM MMM MMMM MMMMM", may, "5 05 May May May"},
      {u"M MM MMM MMMM", dec, "12 12 Dec December"},
      {u"y yy yyyy yyyyy", may, "9 09 2009 2009"},
      {u"y yy yyyy", dec, "24 24 2024"},
      {u"'Day' d 'of' MMMM", may, "Day 3 of May"},
      {u"'d''M' d''y", may, "d'M 3'9"},
      {u"yyyy-MM-dd hh:mm:ss", dec, "2024-12-25 hh:mm:ss"},
      {u"'open", may, "open"},
      {u"", may, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(DateText(0, c.st, c.picture), c.expected) << Utf8(c.picture);

  EXPECT_EQ(DateText(pf::DATE_SHORTDATE, dec, nullptr), "12/25/2024");
  // No flags and no picture give the short date, the same as asking for it.
  EXPECT_EQ(DateText(0, may, nullptr), "5/3/2009");
  EXPECT_EQ(DateText(pf::DATE_YEARMONTH, dec, nullptr), "December 2024");
  EXPECT_EQ(DateText(pf::DATE_LONGDATE | pf::LOCALE_NOUSEROVERRIDE, dec, nullptr),
            "Wednesday, December 25, 2024");

  // Errors: flags with a picture, two styles, an invalid date.
  pf::SetLastError(0);
  // A flag conflict reports 1004, while a date with fields out of range reports
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(DateText(pf::DATE_LONGDATE, dec, u"d"), "<fail>");
  EXPECT_EQ(pf::GetLastError(), 1004u);
  EXPECT_EQ(DateText(pf::DATE_LONGDATE | pf::DATE_SHORTDATE, dec, nullptr), "<fail>");
  EXPECT_EQ(pf::GetLastError(), 1004u);
  for (const SYSTEMTIME &bad :
       {Make(2023, 2, 29), Make(2024, 13, 1), Make(2024, 4, 31), Make(2024, 1, 0), Make(0, 1, 1)}) {
    pf::SetLastError(0);
    EXPECT_EQ(DateText(0, bad, u"d"), "<fail>");
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  }
}

TEST_F(KDateUtilTest, TimePicturesAndFlags) {
  const SYSTEMTIME morning = Make(2024, 1, 1, 0, 5, 7);
  const SYSTEMTIME afternoon = Make(2024, 1, 1, 13, 45, 30);
  // Hour 0 is 12 on the 12-hour clock, and runs of more than two letters act like two. A flag that
  // drops a part also drops the separator next to it: HH:mm:ss without seconds becomes 13:45, and
  // tt hh:mm without the marker becomes 01:45. Date letters are plain text in a time picture.
  struct Case {
    DWORD flags;
    const char16_t *picture;
    SYSTEMTIME st;
    const char *expected;
  } cases[] = {
      {0, nullptr, morning, "12:05:07 AM"},
      {0, nullptr, afternoon, "1:45:30 PM"},
      {0, u"h hh H HH m mm s ss t tt", morning, "12 12 0 00 5 05 7 07 A AM"},
      {0, u"hhh:mmm:sss ttt", afternoon, "01:45:30 PM"},
      {0, u"HH'h'mm 'at' d/M/y", afternoon, "13h45 at d/M/y"},
      {pf::TIME_FORCE24HOURFORMAT, nullptr, afternoon, "13:45:30"},
      {pf::TIME_FORCE24HOURFORMAT, nullptr, morning, "0:05:07"},
      {pf::TIME_NOSECONDS, nullptr, afternoon, "1:45 PM"},
      {pf::TIME_NOMINUTESORSECONDS, nullptr, afternoon, "1 PM"},
      {pf::TIME_NOTIMEMARKER, nullptr, afternoon, "1:45:30"},
      {pf::TIME_NOTIMEMARKER, u"tt hh:mm", afternoon, "01:45"},
      {pf::TIME_NOSECONDS | pf::TIME_FORCE24HOURFORMAT, u"HH:mm:ss", afternoon, "13:45"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(TimeText(c.flags, c.st, c.picture), c.expected) << c.flags << ' ' << Utf8(c.picture);

  for (const SYSTEMTIME &bad : {Make(2024, 1, 1, 24), Make(2024, 1, 1, 0, 60),
                                Make(2024, 1, 1, 0, 0, 60), Make(2024, 1, 1, 0, 0, 0, 1000)}) {
    pf::SetLastError(0);
    EXPECT_EQ(TimeText(0, bad, nullptr), "<fail>");
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  }
  pf::SetLastError(0);
  EXPECT_EQ(TimeText(0x100, afternoon, nullptr), "<fail>");
  EXPECT_EQ(pf::GetLastError(), 1004u);
  // The time picture does not look at the date.
  EXPECT_EQ(TimeText(0, Make(0, 0, 0, 9, 0, 0), nullptr), "9:00:00 AM");

  // The buffer protocol: a size query, a buffer one short, one that fits.
  char16_t buf[11];
  // The size includes the terminator: 1:45:30 PM has 10 characters and needs 11, so the buffer of
  // 10 fails by one.
  EXPECT_EQ(pf::GetTimeFormatW(pf::LOCALE_USER_DEFAULT, 0, &afternoon, nullptr, nullptr, 0), 11);
  pf::SetLastError(0);
  EXPECT_EQ(pf::GetTimeFormatW(pf::LOCALE_USER_DEFAULT, 0, &afternoon, nullptr, buf, 10), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(pf::GetTimeFormatW(pf::LOCALE_USER_DEFAULT, 0, &afternoon, nullptr, buf, 11), 11);
  EXPECT_EQ(Utf8(buf), "1:45:30 PM");
  EXPECT_EQ(pf::GetDateFormatW(pf::LOCALE_USER_DEFAULT, 0, &afternoon, nullptr, buf, -1), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);

  // A null time is now, in local time.
  pf::SetTimeZone("America/New_York");
  // The 250 ms beyond the full second must not change the text, as the time is not rounded up. New
  // York is four hours behind UTC in July.
  pf::FakeClock clock((int64_t(1720000000) * 1000 + 250) * 10000);  // 2024-07-03 09:46:40 UTC
  pf::SetClock(&clock);
  char16_t now[64];
  ASSERT_GT(pf::GetTimeFormatW(pf::LOCALE_USER_DEFAULT, 0, nullptr, u"HH:mm:ss", now, 64), 0);
  EXPECT_EQ(Utf8(now), "05:46:40");
  ASSERT_GT(
      pf::GetDateFormatW(pf::LOCALE_USER_DEFAULT, pf::DATE_LONGDATE, nullptr, nullptr, now, 64), 0);
  EXPECT_EQ(Utf8(now), "Wednesday, July 3, 2024");
}

TEST_F(KDateUtilTest, TextForms) {
  KString text(u"old");
  // Without pictures the text is the long date, a space and the time on the 24-hour clock. The
  // hour is not padded, as the 5:46:40 further down shows.
  ASSERT_EQ(KDateUtil::SystemTimeToString(Make(2024, 3, 29, 13, 5, 9), text), 1);
  EXPECT_EQ(Utf8(text), "Friday, March 29, 2024 13:05:09");
  ASSERT_EQ(
      KDateUtil::SystemTimeToString(Make(2024, 3, 29, 8, 5, 9), text, u"yyyy-MM-dd", u"hh:mm tt"),
      1);
  EXPECT_EQ(Utf8(text), "2024-03-29 08:05 AM");
  // On failure the old text must not survive: the string still holds the previous result here and
  // has to come back empty.
  EXPECT_EQ(KDateUtil::SystemTimeToString(Make(2024, 13, 1), text), 0);
  EXPECT_EQ(text.GetLength(), 0);
  EXPECT_EQ(KDateUtil::SystemTimeToString(Make(2024, 1, 1, 25), text), 0);
  // Each part takes at most 255 characters.
  std::u16string picture(255, u'x');
  // The letter x has no meaning in a picture and is copied, so the date part is exactly 255 long.
  // With the space and the single digit of hour 0 the text has 257 characters; one more x exceeds
  // the limit.
  EXPECT_EQ(KDateUtil::SystemTimeToString(Make(2024, 1, 1), text, picture.c_str(), u"H"), 1);
  EXPECT_EQ(text.GetLength(), 257);
  picture += u'x';
  EXPECT_EQ(KDateUtil::SystemTimeToString(Make(2024, 1, 1), text, picture.c_str(), u"H"), 0);
  EXPECT_EQ(KDateUtil::SystemTimeToString(Make(2024, 1, 1), text, u"d", picture.c_str()), 0);

  pf::SetTimeZone("America/New_York");
  ASSERT_EQ(KDateUtil::TimeToString(1720000000, text), 1);
  EXPECT_EQ(Utf8(text), "Wednesday, July 3, 2024 5:46:40");
  EXPECT_EQ(KDateUtil::TimeToString(-1, text), 0);
  EXPECT_EQ(text.GetLength(), 0);

  // Hours are not split into days and have at least two digits: 90061 is 25 times 3600 plus 60
  // plus 1, and from 100 hours on a third digit appears.
  struct Duration {
    int64_t seconds;
    const char *text;
  } durations[] = {{90061, "25:01:01"},
                   {59, "00:00:59"},
                   {0, "00:00:00"},
                   {3600, "01:00:00"},
                   {360000 + 61, "100:01:01"}};
  for (const Duration &d : durations)
    EXPECT_EQ(Utf8(KDateUtil::GetStringTime(d.seconds)), d.text) << d.seconds;
}

TEST_F(KDateUtilTest, CompareAndValidate) {
  // The expected results are for the third argument 0, which compares down to the second, and 1,
  // which compares the date only. Milliseconds do not count in either, so 1 ms and 999 ms are
  // equal.
  struct Cmp {
    SYSTEMTIME a, b;
    int full, dateOnly;
  } cmps[] = {
      {Make(2010, 5, 5, 10), Make(2010, 5, 5, 9), 1, 0},
      {Make(2010, 5, 5, 9, 59, 59), Make(2010, 5, 5, 10), -1, 0},
      {Make(2010, 5, 5, 10, 0, 1), Make(2010, 5, 5, 10, 0, 0), 1, 0},
      {Make(2010, 5, 5, 10, 0, 0, 1), Make(2010, 5, 5, 10, 0, 0, 999), 0, 0},
      {Make(2010, 5, 4, 23), Make(2010, 5, 5, 0), -1, -1},
      {Make(2011, 1, 1), Make(2010, 12, 31, 23), 1, 1},
      {Make(2010, 6, 1), Make(2010, 5, 31), 1, 1},
      {Make(0x8000, 1, 1), Make(1, 1, 1), 1, 1},  // fields compare unsigned
  };
  for (const Cmp &c : cmps) {
    EXPECT_EQ(KDateUtil::CompareDates(c.a, c.b, 0), c.full) << c.a.wYear << '/' << c.a.wDay;
    // Swapping the two dates has to flip the sign, so each row also covers the opposite order.
    EXPECT_EQ(KDateUtil::CompareDates(c.b, c.a, 0), -c.full);
    EXPECT_EQ(KDateUtil::CompareDates(c.a, c.b, 1), c.dateOnly);
  }

  // With the third argument 1 the time is not looked at, so an hour of 24 passes there and fails
  // in the full check.
  struct Valid {
    SYSTEMTIME st;
    int full, dateOnly;
  } valids[] = {
      {Make(2023, 2, 29), 1, 1},  // the table allows 29 February in every year
      {Make(2024, 2, 29), 1, 1},
      {Make(2024, 2, 30), 0, 0},
      {Make(2024, 4, 31), 0, 0},
      {Make(2024, 4, 30, 23, 59, 59), 1, 1},
      {Make(2024, 13, 1), 0, 0},
      {Make(2024, 0, 1), 0, 0},
      {Make(2024, 12, 31), 1, 1},
      {Make(0, 5, 0), 1, 1},  // year and a day of 0 are not checked
      {Make(2024, 1, 1, 24), 0, 1},
      {Make(2024, 1, 1, 0, 60), 0, 1},
      {Make(2024, 1, 1, 0, 0, 60), 0, 1},
  };
  for (const Valid &v : valids) {
    EXPECT_EQ(KDateUtil::IsValidDate(v.st, 0), v.full) << v.st.wMonth << '/' << v.st.wDay;
    EXPECT_EQ(KDateUtil::IsValidDate(v.st, 1), v.dateOnly) << v.st.wMonth << '/' << v.st.wDay;
  }
}

TEST_F(KDateUtilTest, ClockTimeoutCountsElapsedMonotonicTime) {
  // The second origin is 256 ms below 2 to the power of 32, and the third has the same low 32 bits
  // with higher bits set. The count thus crosses a 32-bit boundary during the wait, and the
  // elapsed time has to come out right all the same.
  for (uint64_t origin : {uint64_t(5000), uint64_t(0xFFFFFF00u), uint64_t(0x7FFFFFFF00ULL)}) {
    pf::FakeClock clock(0, origin);
    pf::SetClock(&clock);
    const LONG start = KDateUtil::GetClockMs();
    EXPECT_EQ(KDateUtil::CheckClockTimeoutExpired(start, 1000), 0);
    clock.Advance(1000);
    // Exactly the timeout has passed, which is not yet expired; it takes one millisecond more.
    EXPECT_EQ(KDateUtil::CheckClockTimeoutExpired(start, 1000), 0);
    clock.Advance(1);
    EXPECT_EQ(KDateUtil::CheckClockTimeoutExpired(start, 1000), 1) << origin;
    // Waiting through the engine's clock counts too.
    pf::SleepMs(5000);
    // The clock has now moved by 1000, 1 and 5000 ms, together 6001. A timeout of 5000 is over,
    // while one of 6001 is just reached and not exceeded.
    EXPECT_EQ(KDateUtil::CheckClockTimeoutExpired(start, 5000), 1);
    EXPECT_EQ(KDateUtil::CheckClockTimeoutExpired(start, 6001), 0);
    pf::SetClock(nullptr);
  }
}

}  // namespace
