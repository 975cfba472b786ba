// The session-log readers against logs written here byte by byte in the log's line form
// ("type\t[stamp] text\r\n", sessions opened by "BEGIN\ttitle - start"), zipped logs made by
// python3's zipfile and hostile archives built by hand.
#include "engine/logreader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/sessionlog.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/settings.h"
#include "support/text_tools.h"

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

std::u16string W(const std::string &s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);  // the paths and texts here are ASCII
  return out;
}

std::string A(const KString &s) { return custrel_test::AsciiText(s); }

// One line of the log.
std::string Line(const std::string &type, const std::string &text,
                 const std::string &stamp = std::string()) {
  return type + "\t" + stamp + text + "\r\n";
}

KString Messages(int id) {
  switch (id) {
    case 1100: return KString(u"Duration - %d:%02d:%02d");
    case 1101: return KString(u"Files processed - %s");
    case 1102: return KString(u"Bytes processed - %s");
    case 2460: return KString(u"Backup");
    case 2461: return KString(u"Restore");
    case 3287: return KString(u"Incremental backup");
    case 3288: return KString(u"Full backup");
    case -25: return KString(u"1");  // stamps of hour, minute and second
    case -2: return KString(u"Custrel");
    case -4: return KString(u"5.1");
    default: return KString(u"?");
  }
}

// A whole backup session with the given result line (none when empty).
std::string BackupSession(const std::string &title, const std::string &start,
                          const std::string &result) {
  std::string s = Line("BEGIN", title + " - " + start);
  s += Line("BACKUP_STAT", "VERSION: Custrel 5.1", "[10.00.01] ");
  s += Line("SET_INFO", "KEY_NAME=", "[10.00.01] ");
  s += Line("SENT FILE", "C:\\data (old) archive.zip ( 1,048,576 )", "[26.12.2026 10.00.02] ");
  s += Line("SENT FILE", "C:\\data\\second.zip ( 524,288 )");
  s += Line("BACKUP_STAT", "Files processed - 1,234", "[10.00.03] ");
  s += Line("BACKUP_STAT", "Bytes processed - 5,678,901");
  s += Line("BACKUP_STAT", "Duration - 1:02:05", "[10.00.03] ");
  s += Line("BACKUP_STAT", "Unknown label - 7");
  s += Line("BACKUP_STAT", "no dash here");
  if (!result.empty()) s += Line("RESULT", result, "[10.00.04] ");
  return s;
}

struct OpenFile {
  explicit OpenFile(const std::string &path) : handle(CFileAPI::open_rb(W(path).c_str())) {}
  CAutoCloseFileHandle handle;
};

TEST(LogSessionSearch, FindsLineStartSessionsBackwards) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string s1 = BackupSession("Full backup", "26.12.2026 10:00:00", "2906");
  // Neither a "BEGIN" inside a line nor one without a blank or tab behind it starts a session.
  const std::string s2 = Line("BEGIN", "Restore - 26.12.2026 11:00:00") +
                         Line("SQL_OUPUT", "> BEGIN TRANSACTION") +
                         Line("RESTORE_MESSAGE", "BEGIN\tnot at the start") + "BEGINNING\r\n" +
                         "BEGIN";  // a pattern at the very end has no blank behind it
  const std::string s3 = "\r\n" + Line("BEGIN", "Backup - 26.12.2026 12:00:00");
  const std::string log = s1 + s2 + s3;
  const uint64_t starts[] = {uint64_t(s1.size() + s2.size() + 2), uint64_t(s1.size()), 0};
  const std::string path = dir.File("set.log");
  ASSERT_TRUE(WriteBytes(path, log));

  OpenFile f(path);
  ASSERT_TRUE(f.handle.IsOK());
  for (int count = 1; count <= 3; ++count) {
    SCOPED_TRACE(count);
    EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, count), starts[count - 1]);
    EXPECT_EQ(uint64_t(CFileAPI::tell(f.handle)), starts[count - 1]);
  }
  // More sessions than the log holds: the start of the file.
  EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 4), 0u);
  EXPECT_EQ(CFileAPI::tell(f.handle), 0);
  // None asked for: the end of the file.
  EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 0), log.size());
  EXPECT_EQ(uint64_t(CFileAPI::tell(f.handle)), log.size());

  CFileHandle closed;
  EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(closed, 1), ~uint64_t(0));
}

// Lines of filler that together take exactly n bytes (n >= 4).
std::string Filler(size_t n) {
  std::string out;
  const std::string line = Line("FILE NOT FOUND", std::string(90, 'x'));
  while (n - out.size() >= line.size() + 20) out += line;
  const size_t rest = n - out.size();
  out += "OFB\t" + std::string(rest - 6, 'y') + "\r\n";
  return out;
}

TEST(LogSessionSearch, SessionStartAcrossTwoWindowsIsFound) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const size_t window = CCustrelLogFileParser::SEARCH_WINDOW;
  const std::string first = Line("BEGIN", "Backup - 1") + Filler(3000);
  // shift: where the second session's "BEGIN" lies relative to the boundary between the last
  // window and the one before it; -5 puts only the tab behind it into the last window, 0 puts
  // only the line feed before it into the earlier window.
  for (int shift = -6; shift <= 1; ++shift) {
    SCOPED_TRACE(shift);
    const std::string head = Line("BEGIN", "Backup - 2");
    const std::string second = head + Filler(size_t(int64_t(window) - shift) - head.size());
    const std::string path = dir.File("w" + std::to_string(shift + 10) + ".log");
    ASSERT_TRUE(WriteBytes(path, first + second));
    OpenFile f(path);
    EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 1), first.size());
    EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 2), 0u);
    EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 3), 0u);
  }
}

TEST(LogSessionSearch, SavesTheLastSessions) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string s1 = BackupSession("Backup", "1", "2907");
  const std::string s2 = BackupSession("Full backup", "2", "2906");
  const std::string s3 = BackupSession("Backup", "3", "");
  const std::string source = dir.File("set.log");
  ASSERT_TRUE(WriteBytes(source, s1 + s2 + s3));
  const std::string out = dir.File("out.log");

  EXPECT_EQ(CCustrelLogFileParser::SaveLastLogSessions(W(out).c_str(), W(source).c_str(), 2), 1);
  EXPECT_EQ(ReadBytes(out), s2 + s3);
  EXPECT_EQ(CCustrelLogFileParser::SaveLastLogSessions(W(out).c_str(), W(source).c_str(), 9), 1);
  EXPECT_EQ(ReadBytes(out), s1 + s2 + s3);
  EXPECT_EQ(CCustrelLogFileParser::SaveLastLogSessions(W(out).c_str(), W(source).c_str(), 0), 1);
  EXPECT_EQ(ReadBytes(out), "");

  const std::string missing = dir.File("none.log");
  const std::string notMade = dir.File("not-made.log");
  EXPECT_EQ(CCustrelLogFileParser::SaveLastLogSessions(W(notMade).c_str(), W(missing).c_str(), 1),
            0);
  EXPECT_FALSE(std::filesystem::exists(notMade));
}

// The round trip: sessions written in the log's form, found backwards, summarised one by one.
TEST(LogSessionSummary, SummarisesSessionsFoundBackwards) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string title, result;
    int success, parsed;
  };
  const Case cases[] = {
      {"Full backup", "2906", 1, 1},         // no errors or warnings
      {"Incremental backup", "2907", 0, 1},  // errors
      {"Backup", "357", 0, 0},               // stopped by the host
      {"Backup", "", 1, 0},                  // no result line
  };
  std::string log;
  for (const Case &c : cases)
    log += BackupSession(c.title, "26.12.2026 10:00:0" + c.title.substr(0, 1), c.result);
  // A restore session last: it is found but not summarised.
  log += Line("BEGIN", "Restore - 26.12.2026 11:00:00") + Line("RESULT", "2906");
  const std::string path = dir.File("set.log");
  ASSERT_TRUE(WriteBytes(path, log));
  OpenFile f(path);
  ASSERT_TRUE(f.handle.IsOK());

  CLogSessionInformation info;
  // The restore session: the fields stay as Init leaves them.
  ASSERT_NE(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 1), ~uint64_t(0));
  info.HostValue = 7;
  EXPECT_EQ(info.ParseLogFile(f.handle, Messages), 0);
  EXPECT_EQ(info.Success, 1);
  EXPECT_EQ(info.HostValue, 0);
  EXPECT_EQ(A(info.StartText), "");
  EXPECT_EQ(A(info.FirstStatistic), "0");
  EXPECT_EQ(A(info.SecondStatistic), "0");
  EXPECT_EQ(info.ArchivesSent, 0);
  EXPECT_EQ(info.MegabytesSent, 0.0);
  EXPECT_EQ(A(info.Duration), "");

  const int n = int(sizeof cases / sizeof cases[0]);
  for (int i = 0; i < n; ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.title + " " + c.result);
    // Session i is the (n - i + 1)-th last, the restore session being the last.
    ASSERT_NE(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, n - i + 1), ~uint64_t(0));
    EXPECT_EQ(info.ParseLogFile(f.handle, Messages), c.parsed);
    EXPECT_EQ(info.Success, c.success);
    EXPECT_EQ(A(info.StartText), "26.12.2026 10:00:0" + c.title.substr(0, 1));
    EXPECT_EQ(info.ArchivesSent, 2);
    EXPECT_DOUBLE_EQ(info.MegabytesSent, 1.5);
    EXPECT_EQ(A(info.FirstStatistic), "1,234");
    EXPECT_EQ(A(info.SecondStatistic), "5,678,901");
    EXPECT_EQ(A(info.Duration), "1:02:05");
  }

  // A copy carries every field.
  info.HostText1 = u"host";
  const CLogSessionInformation copy(info);
  EXPECT_EQ(A(copy.HostText1), "host");
  EXPECT_EQ(A(copy.Duration), "1:02:05");
  EXPECT_EQ(copy.ArchivesSent, 2);
}

// The engine's own writer and the readers: sessions written by a set, found backwards at the
// positions where the writer began them, and summarised.
class WritingSet : public CDirInfo {
 public:
  using CDirInfo::WriteSessionStat;
};

TEST(LogSessionSummary, ReadsWhatTheSetWrote) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  CCustrelSettingStorage::lpGetByID = Messages;
  pConfDB = new CCustrelSettingStorage;
  custrel::engine::ResetSessionLogSettings();

  uint64_t starts[3] = {};
  {
    WritingSet set;
    set.Description = KString(W("LogReaderRoundTrip" + std::to_string(getpid())).c_str());
    set.StorageInfo.ArchiveFileName = KString(W(dir.File("set.zip")).c_str());

    set.OpenLog(u"Full backup");
    starts[0] = set.GetLogStartPosition();
    set.WriteToLog(u"SENT FILE", u"C:\\out\\a (1).zip ( 3,145,728 )");
    set.WriteToLog(CDirInfo::BACKUP_STAT_TYPE, u"Files processed - 12");
    set.WriteSessionStat(0);
    set.WriteToLog(u"RESULT", set.GetProcessResultTitle());
    set.CloseLog();

    set.OpenLog(u"Incremental backup");
    starts[1] = set.GetLogStartPosition();
    set.WriteToLog(CDirInfo::ERR_TYPE, u"BEGIN of nothing");
    set.WriteToLog(u"RESULT", set.GetProcessResultTitle());
    set.CloseLog();

    set.OpenLog(u"Restore");
    starts[2] = set.GetLogStartPosition();
    set.WriteToLog(u"RESULT", u"2906");
    set.CloseLog();
  }
  delete pConfDB;
  pConfDB = nullptr;
  CCustrelSettingStorage::lpGetByID = nullptr;
  custrel::engine::ResetSessionLogSettings();

  // The lines carry time stamps, which the summary steps over.
  ASSERT_NE(ReadBytes(dir.File("set.log")).find("\nRESULT\t["), std::string::npos);
  OpenFile f(dir.File("set.log"));
  ASSERT_TRUE(f.handle.IsOK());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 3 - i), starts[i]);

  CLogSessionInformation info;
  CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 3);
  EXPECT_EQ(info.ParseLogFile(f.handle, Messages), 1);
  EXPECT_EQ(info.Success, 1);
  EXPECT_EQ(info.ArchivesSent, 1);
  EXPECT_DOUBLE_EQ(info.MegabytesSent, 3.0);
  EXPECT_EQ(A(info.FirstStatistic), "12");
  EXPECT_EQ(A(info.Duration).substr(0, 6), "0:00:0");
  EXPECT_FALSE(info.StartText.IsEmpty());

  CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 2);
  EXPECT_EQ(info.ParseLogFile(f.handle, Messages), 1);
  EXPECT_EQ(info.Success, 0);  // "2907": the session logged an error
  EXPECT_EQ(info.ArchivesSent, 0);

  CCustrelLogFileParser::GetBeginOfLastLogSessions(f.handle, 1);
  EXPECT_EQ(info.ParseLogFile(f.handle, Messages), 0);  // a restore session
}

TEST(LogFileReader, ReadsPlainLogsLineByLine) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("set.log");
  // "grün" in UTF-8; the last line has no line feed.
  ASSERT_TRUE(WriteBytes(path, "ERROR\tgr\xC3\xBCn\r\n\nlast"));
  CLogFileReader reader;
  KString line;
  EXPECT_EQ(reader.ReadLine(line), 0);  // closed
  ASSERT_EQ(reader.Open(W(path).c_str()), 1);
  ASSERT_EQ(reader.ReadLine(line), 1);
  EXPECT_EQ(std::u16string(line), u"ERROR\tgr\u00FCn\r");
  ASSERT_EQ(reader.ReadLine(line), 1);
  EXPECT_EQ(A(line), "");
  CLogFileReader copy(reader);  // at the third line, on its own content
  ASSERT_EQ(reader.ReadLine(line), 1);
  EXPECT_EQ(A(line), "last");
  EXPECT_EQ(reader.ReadLine(line), 0);
  reader.Reset();
  ASSERT_EQ(reader.ReadLine(line), 1);
  EXPECT_EQ(std::u16string(line), u"ERROR\tgr\u00FCn\r");
  reader.Close();
  EXPECT_EQ(reader.ReadLine(line), 0);
  ASSERT_EQ(copy.ReadLine(line), 1);
  EXPECT_EQ(A(line), "last");
  EXPECT_EQ(copy.ReadLine(line), 0);

  EXPECT_EQ(reader.Open(W(dir.File("missing.log")).c_str()), 0);
  EXPECT_EQ(reader.ReadLine(line), 0);
}

TEST(LogFileReader, ReadsTheLogMemberOfAZip) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = BackupSession("Backup", "1", "2906") + "tail";
  ASSERT_TRUE(WriteBytes(dir.File("log-source.txt"), log));
  int rc = -1;
  custrel_test::RunPythonScript(dir, R"PY(
import sys, zipfile
src, folder = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
with zipfile.ZipFile(folder + '/x.ZIP', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('other.txt', b'other')
    z.writestr('LOG.TXT', data)
with zipfile.ZipFile(folder + '/nolog.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('log.txt.bak', data)
)PY",
                                {dir.File("log-source.txt"), dir.path()}, &rc);
  ASSERT_EQ(rc, 0);

  CLogFileReader reader;
  ASSERT_EQ(reader.Open(W(dir.File("x.ZIP")).c_str()), 1);
  std::string back;
  KString line;
  int lines = 0;
  while (reader.ReadLine(line) == 1) {
    if (lines++ > 0) back += "\n";
    back += A(line);
  }
  EXPECT_EQ(back, log);
  EXPECT_EQ(reader.Open(W(dir.File("nolog.zip")).c_str()), 0);
  EXPECT_EQ(reader.ReadLine(line), 0);
}

// A one-entry stored archive "log.txt" whose size fields say what the case says.
struct HostileZip {
  bool wideSizes = false;  // version 30: 8-byte sizes
  uint64_t declared = 0;   // both sizes in both headers; 0: the real size
  bool badCrc = false;
  size_t cutTo = 0;  // keep only this many bytes; 0: all
};

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}

std::string BuildZip(const std::string &data, const HostileZip &z) {
  const std::string name = "log.txt";
  const uint64_t size = z.declared != 0 ? z.declared : data.size();
  uint32_t crc =
      uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size())));
  if (z.badCrc) crc ^= 1;
  const int version = z.wideSizes ? 30 : 20;
  const int w = z.wideSizes ? 8 : 4;
  const std::string dosTime = Le(0x21000000u, 4);
  std::string local = Le(0x04034b50, 4) + Le(version, 2) + Le(0, 2) + Le(0, 2) + dosTime +
                      Le(crc, 4) + Le(size, w) + Le(size, w) + Le(name.size(), 2) + Le(0, 2) + name;
  std::string central = Le(0x02014b50, 4) + Le(20, 2) + Le(version, 2) + Le(0, 2) + Le(0, 2) +
                        dosTime + Le(crc, 4) + Le(size, w) + Le(size, w) + Le(name.size(), 2) +
                        Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(0, 4) + name;
  const std::string body = local + data;
  std::string out = body + central + Le(0x06054b50, 4) + Le(0, 2) + Le(0, 2) + Le(1, 2) + Le(1, 2) +
                    Le(central.size(), 4) + Le(body.size(), 4) + Le(0, 2);
  if (z.cutTo != 0) out.resize(z.cutTo);
  return out;
}

TEST(LogFileReader, RejectsDamagedOrHostileZippedLogs) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  // More bytes than a size cut to 32 bits would make room for.
  const std::string data = Line("BEGIN", "Backup - 1") + Line("RESULT", "2906") + Filler(200000);
  const uint64_t cap = CLogFileReader::MAX_ZIPPED_LOG_SIZE;
  struct Case {
    const char *what;
    HostileZip zip;
    int opened;
  } cases[] = {
      {"sound, 4-byte sizes", {}, 1},
      {"sound, 8-byte sizes", {true, 0, false, 0}, 1},
      {"size that wraps to 16 in 32 bits", {true, 0x100000010ull, false, 0}, 0},
      {"size that wraps when room is added", {false, 0xFFFFFFF0u, false, 0}, 0},
      {"size above the cap", {true, cap + 1, false, 0}, 0},
      {"larger than the data", {false, data.size() + 4000, false, 0}, 0},
      {"wrong CRC", {false, 0, true, 0}, 0},
      {"archive cut short", {false, 0, false, 40}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("log.zip");
    ASSERT_TRUE(WriteBytes(path, BuildZip(data, c.zip)));
    CLogFileReader reader;
    ASSERT_EQ(reader.Open(W(path).c_str()), c.opened);
    KString line;
    std::string back;
    while (reader.ReadLine(line) == 1) back += A(line) + "\n";
    EXPECT_EQ(back, c.opened == 1 ? data : std::string());
  }
}

}  // namespace
