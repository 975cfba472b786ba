// The session log: the bytes of its lines in each time-stamp form, the first lines of a session,
// rotation by "MaxLogSize", blocks of lines, restore texts, statistics, the error and warning
// state (also without a log file), debug lines, the log lock's time-out and writers on several
// threads.
#include "engine/dirinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/sessionlog.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"
#include "support/helper_process.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

constexpr int64_t kStart = 1772600767;  // 2026-03-04 05:06:07 UTC

// Keeps only the low byte of each UTF-16 unit and stops at the first zero, so it is right for the
// plain ASCII texts passed here and not for others.
std::string Narrow(const KString &s) {
  std::string out;
  for (const char16_t *p = s; *p != 0; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// Texts by id that HostText hands to the settings. Tests change entries between sessions, above
// all -25, which selects the form of the time stamp.
std::map<int, std::u16string> g_texts;

// An id without an entry gives an empty text. The ids 2906, 2907, 2908 and 357 have none, and the
// tests expect the bare number as the title for them.
KString HostText(int id) {
  auto it = g_texts.find(id);
  return it != g_texts.end() ? KString(it->second.c_str()) : KString();
}

// The output of a shell command, without its last line feed.
std::string Shell(const std::string &command) {
  // A command that cannot be started gives an empty string, and the exit status is dropped, so
  // callers see a failure only through missing output.
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Host that records what the set reports and gives the same answer to every code. Setting answer
// to 0 makes it stop the run.
class Recorder : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    codes.push_back(code);
    // For codes other than 1 the parameter is taken as a pointer to a zero-terminated text, which
    // is copied at once. A code that carries a plain number must not reach this line.
    if (code != 1) texts.push_back(reinterpret_cast<const char16_t *>(parameter));
    return answer;
  }
  std::vector<int> codes;
  std::vector<std::u16string> texts;
  unsigned answer = 1;
};

// A set whose statistics line the test can write.
class TestSet : public CDirInfo {
 public:
  using CDirInfo::WriteSessionStat;
};

// Each test gets its own stores, the UTC zone and a clock that moves only when the test advances
// it, so stamps can be compared as literals. Zone, clock, settings and lock time-out lie outside
// the fixture, hence TearDown puts them back.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("sessionlog-test", dir.File("registry"));
    // Remembers whether a zone was set at all, so that TearDown can tell restoring a value from
    // clearing it.
    hadZone = pf::GetTimeZone(savedZone);
    pf::SetTimeZone("UTC");
    pf::SetClock(&clock);
    g_texts = {{-2, u"Orvanta"},
               {-4, u"5.1"},
               {-25, u"1"},
               {3288, u"Full backup"},
               {1100, u"Duration %d h %02d min %02d s"},
               {2980, u"Cannot open"}};
    custrel_test::MakeSettings(HostText);
    // The time-stamp form is read once and then kept, so without this reset a form used by an
    // earlier test would still be in force.
    custrel::engine::ResetSessionLogSettings();
    custrel::engine::SetLogLockTimeoutMs(custrel::engine::kDefaultLogLockTimeoutMs);
    set.Description = u"Accounts";
    set.StorageInfo.ArchiveFileName = Wide(dir.File("accounts.zip")).c_str();
    set.StorageInfo.Security.KeyName = u"key-7";
    // The log lies beside the archive under the same name with the extension .log: accounts.zip
    // gives accounts.log.
    logPath = dir.File("accounts.log");
  }
  void TearDown() override {
    // Closes a log that a failed ASSERT left open, while the settings and stores still exist.
    set.CloseLog();
    custrel_test::DeleteSettings();
    custrel::engine::ResetSessionLogSettings();
    custrel::engine::SetLogLockTimeoutMs(custrel::engine::kDefaultLogLockTimeoutMs);
    // The clock is a member of the fixture, so the platform must let go of its address before the
    // fixture is destroyed.
    pf::SetClock(nullptr);
    pf::SetTimeZone(hadZone ? savedZone.c_str() : nullptr);
    custrel_test::ReleaseOwnStores();
  }

  // The first lines of a session opened now with the title, each later one behind the stamp.
  std::string SessionHead(const std::string &title, const std::string &stamp) {
    // Takes the time at the moment of the call, so it matches only while the clock still stands
    // where it stood when the session was opened.
    KString when;
    KDateUtil::TimeToString(pf::WallSeconds(), when);
    // The real system: the kernel as uname names it and the distribution as os-release does.
    const std::string distribution = Shell(
        "python3 -c \"import platform; print(platform.freedesktop_os_release().get('PRETTY_NAME', "
        "''))\" "
        "2>/dev/null");
    // A missing Python or os-release file gives an empty distribution, and then the brackets are
    // left out as well.
    const std::string os =
        Shell("uname -srm") + (distribution.empty() ? "" : " (" + distribution + ")");
    // Five lines, the number BodyLines skips. BEGIN carries the full time instead of a stamp. The
    // EXCFG line matches only if the test has set FileNameEncodeMode to SPECIAL_CHAR1 and
    // FTPStorageWarningQuota to 250; the key name comes from SetUp.
    return "BEGIN\t" + title + " - " + Narrow(when) + "\r\n" +  //
           "BACKUP_STAT\t" + stamp + "VERSION: Orvanta 5.1\r\n" + "SET_INFO\t" + stamp +
           "KEY_NAME=key-7\r\n" + "SET_INFO\t" + stamp + "EXCFG=SPECIAL_CHAR1,,250,\r\n" +
           "SET_INFO\t" + stamp + "OS: " + os + "\r\n";
  }

  TextTempFolder dir{"sessionlog"};
  // The clock starts in units of 100 ns, hence seconds times 10,000,000, whereas Advance takes
  // milliseconds.
  pf::FakeClock clock{kStart * 10000000};
  std::string savedZone;
  bool hadZone = false;
  TestSet set;
  std::string logPath;
};

TEST_F(SessionLogTest, LinesInEachTimeStampForm) {
  pConfDB->SetValue(u"FileNameEncodeMode", u"SPECIAL_CHAR1");
  pConfDB->SetValue(u"FTPStorageWarningQuota", u"250");
  // Also judged against GNU date: the stamp is local time.
  EXPECT_EQ(Shell("TZ=UTC date -d @" + std::to_string(kStart) + " '+[%d.%m.%Y %H.%M.%S] '"),
            "[04.03.2026 05.06.07] ");
  // Form 1 stamps the time, form 2 the date and time, and the other values tried, 0 and the
  // unknown 7, give no stamp.
  const struct {
    const char16_t *form;
    std::string stamp;
  } cases[] = {{u"1", "[05.06.07] "}, {u"2", "[04.03.2026 05.06.07] "}, {u"0", ""}, {u"7", ""}};
  for (const auto &c : cases) {
    g_texts[-25] = c.form;
    custrel::engine::ResetSessionLogSettings();
    // Each form starts without a log, which is why the start position below is 0 and the whole
    // file can be compared.
    unlink(logPath.c_str());
    set.OpenLog(3288);
    EXPECT_EQ(set.GetLogStartPosition(), 0u);
    EXPECT_EQ(set.WriteToLog(CDirInfo::PATCH_TYPE, u"Gr\u00f6\u00dfe \u20ac"), 1);
    set.CloseLog();
    // The text must arrive as UTF-8. The literal is split after \x9f because a hex escape would
    // otherwise take the following letter e as another digit.
    EXPECT_EQ(ReadBytes(logPath), SessionHead("Full backup", c.stamp) + "PATCH_INFO\t" + c.stamp +
                                      "Gr\xc3\xb6\xc3\x9f"
                                      "e \xe2\x82\xac\r\n")
        << Narrow(KString(c.form));
  }
  // The form is read once: a changed constant does not change the next session's lines.
  g_texts[-25] = u"2";
  const std::string before = ReadBytes(logPath);
  // There is no reset before this session, so the form 7 of the last case still holds and the
  // lines have no stamp in spite of the new constant 2. The start position is the size of the log
  // before the session's first line.
  set.OpenLog(u"Second");
  EXPECT_EQ(set.GetLogStartPosition(), before.size());
  EXPECT_EQ(set.GetLogStartSessionTime(), kStart);
  set.CloseLog();
  EXPECT_EQ(ReadBytes(logPath), before + SessionHead("Second", ""));
  // Lines after CloseLog are dropped.
  EXPECT_EQ(set.WriteToLog(CDirInfo::DEBUG_TYPE, u"late"), 0);
  EXPECT_EQ(ReadBytes(logPath), before + SessionHead("Second", ""));
}

TEST_F(SessionLogTest, RotationByMaxLogSize) {
  pConfDB->SetValue(u"MaxLogSize", u"1");
  const std::string first(1025, 'a');
  ASSERT_TRUE(WriteBytes(logPath, first));
  // The limit counts in units of 1,024 bytes and is checked when the log is opened: 1,025 bytes
  // are over the limit of 1, so the log moves to .old and a new one begins.
  set.OpenLog(u"One");
  set.CloseLog();
  EXPECT_EQ(ReadBytes(logPath + ".old"), first);
  const std::string fresh = ReadBytes(logPath);
  EXPECT_EQ(fresh.rfind("BEGIN\tOne - ", 0), 0u);

  // A log of exactly 1,024 bytes is kept; a longer one replaces the older copy.
  const std::string exact(1024, 'b');
  ASSERT_TRUE(WriteBytes(logPath, exact));
  set.OpenLog(u"Two");
  set.CloseLog();
  EXPECT_EQ(ReadBytes(logPath + ".old"), first);
  EXPECT_EQ(ReadBytes(logPath).substr(0, 1024), exact);
  // Session Two has been added to the 1,024 bytes, so the log is now over the limit and this
  // opening rotates it.
  set.OpenLog(u"Three");
  set.CloseLog();
  EXPECT_EQ(ReadBytes(logPath + ".old").substr(0, 1024), exact);
  EXPECT_EQ(ReadBytes(logPath).rfind("BEGIN\tThree - ", 0), 0u);

  // No limit for 0 or less.
  for (const char16_t *limit : {u"0", u"-5"}) {
    // Taken literally, a limit of 0 would move every log that is not empty, so the kept beginning
    // shows that the limit is off.
    pConfDB->SetValue(u"MaxLogSize", limit);
    const std::string current = ReadBytes(logPath);
    set.OpenLog(u"Kept");
    set.CloseLog();
    EXPECT_EQ(ReadBytes(logPath).substr(0, current.size()), current);
  }
}

// The lines of the log after the session's first five.
std::vector<std::string> BodyLines(const std::string &log) {
  // Meant for a log with a single session: with a second one, its head lines would appear among
  // the body lines. A log of five lines or fewer gives an empty list.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find("\r\n", pos);
    // A last piece without a line end still counts as a line; pos then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines.size() > 5 ? std::vector<std::string>(lines.begin() + 5, lines.end())
                          : std::vector<std::string>();
}

TEST_F(SessionLogTest, BlocksRestoreTextsAndStatistics) {
  Recorder host;
  ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set.OpenLog(u"Blocks");
  KStringArray lines;
  // One array element may hold several lines. The empty one in the middle is dropped, and the
  // block ends with a line whose text is a single space.
  lines.Add(KString(u"first\n\nthird"));
  set.WriteStringsToLog(CDirInfo::EXT_COMMAND_REPORT, u"> ", lines);
  KStringArray output;
  output.Add(KString(u"out 1\nout 2\n"));
  // The text of the id comes first, then the output lines behind "> ", then the closing line. The
  // line feed at the end of the output adds no further line.
  set.WriteMessageWithOutput(CDirInfo::ERR_TYPE, 2980, output);
  // Code 203 is indented by four spaces, both in the log and in the text the host gets; 201 and
  // 150 are not.
  set.WriteRestoreLog(203, u"volume");
  set.WriteRestoreLog(201, u"top");
  set.WriteRestoreLog(150, u"low");
  // 3,725 s are 3,600 + 120 + 5, so the stamp of the statistics line moves from 05.06.07 to
  // 06.08.12.
  clock.Advance(3725 * 1000);  // 1 h 2 min 5 s
  set.WriteSessionStat(0);
  set.CloseLog();
  const std::vector<std::string> expected = {
      "EXT_COMMAND_REPORT\t[05.06.07] > first",
      "EXT_COMMAND_REPORT\t[05.06.07] > third",
      "EXT_COMMAND_REPORT\t[05.06.07]  ",
      "ERROR\t[05.06.07] Cannot open",
      "ERROR\t[05.06.07] > out 1",
      "ERROR\t[05.06.07] > out 2",
      "ERROR\t[05.06.07]  ",
      "RESTORE_MESSAGE\t[05.06.07]     volume",
      "RESTORE_MESSAGE\t[05.06.07] top",
      "RESTORE_MESSAGE\t[05.06.07] low",
      "BACKUP_STAT\t[06.08.12] Duration 1 h 02 min 05 s",
  };
  EXPECT_EQ(BodyLines(ReadBytes(logPath)), expected);
  EXPECT_EQ(host.texts, (std::vector<std::u16string>{u"    volume", u"top", u"low"}));
  EXPECT_EQ(host.codes, (std::vector<int>{203, 201, 150}));
  // No line was written with WriteToLog directly; the error type given to WriteMessageWithOutput
  // is what sets the state.
  EXPECT_EQ(set.IsProcessHasErrors(), 1);
  EXPECT_EQ(std::u16string(set.GetProcessResultTitle()), u"2907");
  set.UnLockBackupSet();
}

TEST_F(SessionLogTest, ErrorStateWithoutALogFile) {
  // The log's folder cannot be made: a file stands where it would be.
  ASSERT_TRUE(WriteBytes(dir.File("blocker"), "x"));
  set.StorageInfo.ArchiveFileName = Wide(dir.File("blocker/sub/accounts.zip")).c_str();
  Recorder host;
  ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set.OpenLog(u"No file");
  // All bits set stands for no position, since 0 is a valid start in an empty log.
  EXPECT_EQ(set.GetLogStartPosition(), ~uint64_t{0});
  EXPECT_EQ(std::u16string(set.GetProcessResultTitle()), u"2906");
  // Another copy of the word counts as well as the exported one.
  const char16_t warning[] = u"WARNING";
  // The result 0 says that nothing was written, yet the warning is counted. The local array has
  // its own address, so the type must be compared by its characters.
  EXPECT_EQ(set.WriteToLog(warning, u"not written"), 0);
  EXPECT_EQ(set.IsProcessHasWarnings(), 1);
  EXPECT_EQ(std::u16string(set.GetProcessResultTitle()), u"2908");
  const char16_t error[] = u"ERROR";
  EXPECT_EQ(set.WriteToLog(error, u"not written"), 0);
  EXPECT_EQ(set.IsProcessHasErrors(), 1);
  // An error outranks the warning noted before: the title goes from 2908 to 2907.
  EXPECT_EQ(std::u16string(set.GetProcessResultTitle()), u"2907");
  // Other words leave the state alone; a word is matched exactly.
  CDirInfo other;
  other.WriteToLog(u"error", u"x");
  other.WriteToLog(u"ERRORS", u"x");
  other.WriteToLog(CDirInfo::NOTFOUND_TYPE, u"x");
  EXPECT_EQ(other.IsProcessHasErrors(), 0);
  EXPECT_EQ(other.IsProcessHasWarnings(), 0);
  // A set without a name has no log at all, and still keeps the state.
  CDirInfo unnamed;
  unnamed.OpenLog(u"Nothing");
  EXPECT_EQ(unnamed.GetLogStartSessionTime(), 0);
  unnamed.WriteToLog(CDirInfo::ERR_TYPE, u"x");
  EXPECT_EQ(unnamed.IsProcessHasErrors(), 1);

  host.answer = 0;  // the host stops the run
  // The stop by the host outranks the error too, as the same set gave 2907 a moment ago.
  EXPECT_EQ(std::u16string(set.GetProcessResultTitle()), u"357");
  EXPECT_EQ(set.IsProcessWasCanceled(), 1);
  set.CloseLog();
  set.UnLockBackupSet();
  EXPECT_NE(access(dir.File("blocker/sub").c_str(), F_OK), 0);
}

TEST_F(SessionLogTest, DebugLinesOnlyWhenEnabled) {
  // The value is matched with its case: only "yes" turns debug lines on.
  const struct {
    const char16_t *value;
    bool written;
  } cases[] = {{u"yes", true}, {u"Yes", false}, {u"", false}};
  for (const auto &c : cases) {
    pConfDB->SetValue(u"EnableDebugLogging", c.value);
    custrel::engine::ResetSessionLogSettings();
    unlink(logPath.c_str());
    set.OpenLog(u"Debug");
    // 2 to the power of 40 does not fit into 32 bits, so a number cut short on its way through the
    // format would show.
    set.WriteToDebug(u"%s=%d %I64u", KString(u"items"), 42, uint64_t{1} << 40);
    set.CloseLog();
    const std::vector<std::string> body = BodyLines(ReadBytes(logPath));
    if (c.written) {
      EXPECT_EQ(body, (std::vector<std::string>{"DEBUG\t[05.06.07] items=42 1099511627776"}));
    } else {
      EXPECT_TRUE(body.empty()) << Narrow(KString(c.value));
    }
  }
}

TEST_F(SessionLogTest, LogLockTimeOutIsReported) {
  // Short, because the first write below has to wait the time-out out. TearDown sets the default
  // again.
  custrel::engine::SetLogLockTimeoutMs(50);
  set.OpenLog(u"Locked");
  // Steps of the two threads: 0 not started, 1 lock held, 2 release asked for, 3 released, -1 lock
  // not obtained.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    // The lock's name ends in the set's Description, so it is the very lock that WriteToLog of
    // this set waits for.
    CLockSemaphore lock(u"OrvantaWriteLogLock_Accounts", 1);
    if (lock.Lock(0xFFFFFFFF) == 0) {
      stage = -1;
      return;
    }
    stage = 1;
    while (stage.load() == 1) std::this_thread::yield();
    lock.UnLock();
    stage = 3;
  });
  while (stage.load() == 0) std::this_thread::yield();
  ASSERT_EQ(stage.load(), 1);
  // 2 means written without the lock. The first time-out also adds the warning line behind "one";
  // the second adds none.
  EXPECT_EQ(set.WriteToLog(CDirInfo::OFB_TYPE, u"one"), 2);
  EXPECT_EQ(set.WriteToLog(CDirInfo::OFB_TYPE, u"two"), 2);
  stage = 2;
  while (stage.load() != 3) std::this_thread::yield();
  holder.join();
  // Once the holder has let go, a write gets the lock again and returns 1.
  EXPECT_EQ(set.WriteToLog(CDirInfo::OFB_TYPE, u"three"), 1);
  set.CloseLog();
  const std::vector<std::string> expected = {
      "OFB\t[05.06.07] one",
      "WARNING\t[05.06.07] The log lock \"OrvantaWriteLogLock_Accounts\" was not released "
      "within 50 ms; lines of this session are written without waiting for it.",
      "OFB\t[05.06.07] two",
      "OFB\t[05.06.07] three",
  };
  EXPECT_EQ(BodyLines(ReadBytes(logPath)), expected);
  // The warning that the log wrote about its own lock counts in the set's state like any other.
  EXPECT_EQ(set.IsProcessHasWarnings(), 1);
}

TEST_F(SessionLogTest, ThreadsWriteWholeLines) {
  set.OpenLog(u"Threads");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        KString text;
        // The tail has a different length for each writer, 40 to 43 characters, so a line that is
        // cut or mixed with another does not pass the comparison below.
        text.Format(u"writer %d line %03d %s", t, i, KString(u'x', 40 + t));
        set.WriteToLog(CDirInfo::BACKUP_STAT_TYPE, text);
      }
    });
  }
  for (auto &w : writers) w.join();
  set.CloseLog();
  const std::vector<std::string> body = BodyLines(ReadBytes(logPath));
  ASSERT_EQ(body.size(), 400u);
  // The next line number expected from each writer, starting at 0. Lines of different threads may
  // interleave freely, but those of one thread must keep their order.
  std::map<int, int> next;
  for (const std::string &line : body) {
    int t = -1, i = -1;
    char tail[64] = {};
    ASSERT_EQ(sscanf(line.c_str(), "BACKUP_STAT\t[05.06.07] writer %d line %d %63s", &t, &i, tail),
              3)
        << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(std::string(tail), std::string(40 + t, 'x')) << line;
  }
}

// Writes 200 lines "writer 9 line N" to the log of the set "Accounts" whose archive is argv[0].
CUSTREL_TEST_HELPER(write_log_lines) {
  // Exit code 10 means a missing argument and 11 a line not written under the lock; the parent
  // expects 0.
  if (argc < 1) return 10;
  CDirInfo other;
  // Must be the parent's Description, because the name of the log lock is built from it and both
  // processes have to wait for the same lock.
  other.Description = u"Accounts";
  other.StorageInfo.ArchiveFileName = Wide(argv[0]).c_str();
  other.OpenLog(u"Helper");
  for (int i = 0; i < 200; ++i) {
    KString text;
    text.Format(u"writer 9 line %03d %s", i, KString(u'y', 300));
    // A result of 2, written after a time-out, fails as well: the lines must have been written
    // with the lock held.
    if (other.WriteToLog(CDirInfo::BACKUP_STAT_TYPE, text) != 1) return 11;
  }
  other.CloseLog();
  return 0;
}

TEST_F(SessionLogTest, TwoProcessesShareTheLog) {
  set.OpenLog(u"Parent");
  const pid_t child = custrel_test::StartHelper("write_log_lines", {dir.File("accounts.zip")});
  ASSERT_GT(child, 0);
  for (int i = 0; i < 200; ++i) {
    KString text;
    text.Format(u"writer 0 line %03d %s", i, KString(u'x', 300));
    set.WriteToLog(CDirInfo::BACKUP_STAT_TYPE, text);
  }
  // Waits for the child before reading, so that its 200 lines are complete in the file.
  EXPECT_EQ(custrel_test::WaitHelper(child), 0);
  set.CloseLog();
  const std::string log = ReadBytes(logPath);
  std::map<int, int> next;
  int begins = 0;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find("\r\n", pos);
    // Every line must be ended, the last one too; a half-written line at the end of the file fails
    // here.
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(pos, end - pos);
    pos = end + 2;
    if (line.rfind("BEGIN\t", 0) == 0) ++begins;
    // Looks for the word anywhere in the line, because the helper sets neither the fake clock nor
    // a time-stamp form and its stamps may differ from the parent's.
    const size_t at = line.find("writer ");
    if (at == std::string::npos) continue;
    int t = -1, i = -1;
    char tail[512] = {};
    ASSERT_EQ(sscanf(line.c_str() + at, "writer %d line %d %511s", &t, &i, tail), 3) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(std::string(tail), std::string(300, t == 0 ? 'x' : 'y')) << line;
  }
  // One BEGIN line from each process: the second to open the log added to it instead of starting
  // it anew.
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(next[0], 200);
  EXPECT_EQ(next[9], 200);
}

}  // namespace
