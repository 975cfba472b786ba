/*
 * Runs the event log from two sides: through the manager and reader classes and through the
 * platform calls beneath them. The fixture points the registry and event stores at folders inside
 * a temporary directory, resets both stores and installs a fixed clock, so time stamps can be
 * compared exactly. Events go in through CEventLogManager, which must be opened first, and end up
 * in a file for the log. They come back through CEventReader, through raw ReadEventLogW buffers or
 * through a Python parser that works on the bytes alone.
 */
#include "foundation/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/eventlog.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

constexpr int64_t kWallSeconds = 1767225600;  // 2026-01-01 00:00:00 UTC

std::u16string Str(const KString &s) { return std::u16string(static_cast<const char16_t *>(s)); }

std::vector<std::u16string> Strings(const CEventReader::CRecord &r) {
  std::vector<std::u16string> out;
  for (int i = 0; i < r.Strings.GetSize(); ++i) out.push_back(Str(r.Strings[i]));
  return out;
}

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // The variables are set before the resets, so what the stores look up afterwards lies under
    // this test's folder and owes nothing to an earlier test.
    setenv("CUSTREL_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    setenv("CUSTREL_EVENTLOG_DIR", (dir_ + "/events").c_str(), 1);
    pf::RegistryStoreReset();
    pf::EventLogStoreReset();
    pf::SetClock(&clock_);
  }
  void TearDown() override {
    // The clock is a member of the fixture, so it is unhooked before the fixture goes; the pointer
    // would dangle otherwise.
    pf::SetClock(nullptr);
    pf::RegistryStoreReset();
    pf::EventLogStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
    unsetenv("CUSTREL_EVENTLOG_DIR");
  }

  // Reads the log with a fresh reader, oldest record first for 1 and newest first for 0. The cap
  // of 100 stops a reader that finds no end; the extra read after the loop then fails the test.
  std::vector<CEventReader::CRecord> ReadAll(int forwards) {
    CEventReader reader;
    std::vector<CEventReader::CRecord> out;
    EXPECT_EQ(reader.Open(nullptr, u"Application", forwards), 1);
    CEventReader::CRecord r;
    while (out.size() < 100 && reader.Read(r)) out.push_back(r);
    EXPECT_EQ(reader.Read(r), 0);  // still at the end
    return out;
  }

  custrel_test::TextTempFolder tmp_{"custrel_evt"};
  std::string dir_;
  // The clock counts 10,000,000 units to the second, hence the factor on the seconds.
  pf::FakeClock clock_{kWallSeconds * 10000000};
};

TEST_F(EventLog, WritesEventsAndReadsThemBothWays) {
  CEventLogManager log;
  EXPECT_EQ(log.Write(1, EVENTLOG_INFORMATION_TYPE, u"before open"), 0);
  ASSERT_EQ(log.Open(u"Custrel", u"C:\\Program Files\\Custrel\\messages.dll"), 1);

  HKEY key = nullptr;
  ASSERT_EQ(
      pf::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                        u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Custrel", 0,
                        KEY_READ, &key),
      pf::ERROR_SUCCESS);
  char16_t text[128] = {};
  ASSERT_EQ(ruGetValue(key, u"EventMessageFile", text, sizeof text), 1);
  EXPECT_EQ(std::u16string(text), u"C:\\Program Files\\Custrel\\messages.dll");
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(pf::RegQueryValueExW(key, u"TypesSupported", nullptr, &type,
                                 reinterpret_cast<BYTE *>(&value), &size),
            pf::ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // 7 is 1 + 2 + 4, the error, warning and information types together.
  EXPECT_EQ(value, 7u);
  pf::RegCloseKey(key);

  struct Case {
    const char16_t *text;
    std::vector<std::u16string> strings;
  };
  // Text is split at each line feed and empty pieces are dropped, so "a\n\nb" gives two strings. A
  // carriage return is not a separator and stays on its string. Empty and null texts still make a
  // record, one with no strings.
  const std::vector<Case> cases = {
      {u"a\nb\n", {u"a", u"b"}},
      {u"a\n\nb", {u"a", u"b"}},
      {u"a\r\nb\r\n", {u"a\r", u"b\r"}},
      {u"", {}},
      {nullptr, {}},
      {u"\n\none line", {u"one line"}},
  };
  WORD id = 100;
  for (const Case &c : cases) ASSERT_EQ(log.Write(id++, EVENTLOG_WARNING_TYPE, c.text), 1);

  auto forwards = ReadAll(1);
  ASSERT_EQ(forwards.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Strings(forwards[i]), cases[i].strings) << i;
    EXPECT_EQ(Str(forwards[i].SourceName), u"Custrel");
    EXPECT_FALSE(forwards[i].ComputerName.IsEmpty());
  }
  auto backwards = ReadAll(0);
  ASSERT_EQ(backwards.size(), cases.size());
  EXPECT_EQ(Strings(backwards[0]), cases.back().strings);
  EXPECT_EQ(Strings(backwards.back()), cases.front().strings);

  EXPECT_EQ(log.Close(), 1);
  // Closing a closed manager reports success again, unlike the reader, whose second Close gives 0
  // in HandlesAndBadInput.
  EXPECT_EQ(log.Close(), 1);
  EXPECT_EQ(log.Write(1, EVENTLOG_ERROR_TYPE, u"closed"), 0);
}

// An independent parser reads the file, so a layout mistake shared by the C++ writer and reader
// cannot cancel itself out.
TEST_F(EventLog, RecordLayoutCheckedByPython) {
  CEventLogManager log;
  ASSERT_EQ(log.Open(u"Src", u"msg.dll"), 1);
  ASSERT_EQ(log.Write(4242, EVENTLOG_ERROR_TYPE, u"first\nzweite \u00e4\n"), 1);
  // Advance counts milliseconds: 5000 is the five seconds by which t1 exceeds t0.
  clock_.Advance(5000);
  ASSERT_EQ(log.Write(7, EVENTLOG_INFORMATION_TYPE, u""), 1);
  std::string file = pf::EventLogFilePath(u"Application");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string script = dir_ + "/parse.py";
  // The stream is a temporary, so the script is flushed and closed before python3 starts. Its
  // format string covers six 32-bit, four 16-bit and six 32-bit fields, 24 + 8 + 24 = 56 bytes,
  // which is why the names start at byte 56.
  std::ofstream(script) << R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
while pos < len(data):
    (length, sig, num, tgen, twr, eid, etype, nstr, cat, rflags, closing, stroff, sidlen, sidoff,
     datalen, dataoff) = struct.unpack_from('<6I4H6I', data, pos)
    rec = data[pos:pos + length]
    assert sig == 0x654C664C and length % 4 == 0
    assert struct.unpack_from('<I', rec, length - 4)[0] == length
    names = rec[56:].decode('utf-16-le').split('\0')
    strings = rec[stroff:].decode('utf-16-le', 'replace').split('\0')[:nstr]
    assert sidlen == 0 and datalen == 0 and sidoff % 4 == 0
    print(num, tgen, twr, eid, etype, nstr, cat, names[0], '|'.join(strings), sep=';')
    pos += length
)PY";
  FILE *p = popen(("python3 '" + script + "' '" + file + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // A failed assert in the script ends python3 with a non-zero status, which shows up here.
  ASSERT_EQ(pclose(p), 0) << out;
  std::string t0 = std::to_string(kWallSeconds), t1 = std::to_string(kWallSeconds + 5);
  EXPECT_EQ(out, "1;" + t0 + ";" + t0 + ";4242;1;2;0;Src;first|zweite \xc3\xa4\n" + "2;" + t1 +
                     ";" + t1 + ";7;4;0;0;Src;\n");
}

TEST_F(EventLog, TwoCallSizeRuleAndBatches) {
  CEventLogManager log;
  ASSERT_EQ(log.Open(u"Src", u"msg.dll"), 1);
  ASSERT_EQ(log.Write(1, EVENTLOG_ERROR_TYPE, u"x"), 1);
  ASSERT_EQ(log.Write(2, EVENTLOG_ERROR_TYPE, u"yy"), 1);
  ASSERT_EQ(log.Write(3, EVENTLOG_ERROR_TYPE, u"zzz"), 1);

  HANDLE h = pf::OpenEventLogW(nullptr, u"Application");
  ASSERT_NE(h, nullptr);
  const DWORD fwd = pf::EVENTLOG_SEQUENTIAL_READ | pf::EVENTLOG_FORWARDS_READ;
  // read starts at 9 so that the later check for 0 proves the failing call wrote to it.
  DWORD read = 9, needed = 0;
  EXPECT_FALSE(pf::ReadEventLogW(h, fwd, 0, nullptr, 0, &read, &needed));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(read, 0u);
  ASSERT_GE(needed, sizeof(pf::EVENTLOGRECORD) + 4);
  // A buffer for two records gets the first two whole.
  std::vector<uint64_t> buf(needed * 2 / 8 + 8);
  ASSERT_TRUE(pf::ReadEventLogW(h, fwd, 0, buf.data(), DWORD(buf.size() * 8), &read, &needed));
  pf::EVENTLOGRECORD rec;
  std::memcpy(&rec, buf.data(), sizeof rec);
  EXPECT_EQ(rec.RecordNumber, 1u);
  EXPECT_EQ(rec.EventID, 1u);
  size_t second = rec.Length;
  std::memcpy(&rec, reinterpret_cast<char *>(buf.data()) + second, sizeof rec);
  EXPECT_EQ(rec.RecordNumber, 2u);
  // The count covers the whole records delivered, not the size of the buffer.
  EXPECT_EQ(read, second + rec.Length);
  ASSERT_TRUE(pf::ReadEventLogW(h, fwd, 0, buf.data(), DWORD(buf.size() * 8), &read, &needed));
  std::memcpy(&rec, buf.data(), sizeof rec);
  EXPECT_EQ(rec.EventID, 3u);
  EXPECT_FALSE(pf::ReadEventLogW(h, fwd, 0, buf.data(), DWORD(buf.size() * 8), &read, &needed));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_HANDLE_EOF);
  // A record written later is read next.
  ASSERT_EQ(log.Write(4, EVENTLOG_ERROR_TYPE, u"w"), 1);
  ASSERT_TRUE(pf::ReadEventLogW(h, fwd, 0, buf.data(), DWORD(buf.size() * 8), &read, &needed));
  std::memcpy(&rec, buf.data(), sizeof rec);
  EXPECT_EQ(rec.EventID, 4u);
  EXPECT_TRUE(pf::CloseEventLog(h));
  EXPECT_FALSE(pf::CloseEventLog(h));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_HANDLE);
}

TEST_F(EventLog, SourceOpensWhenTheMachineKeyCannotBeWritten) {
  // The registry folder lies below a plain file: no key can be created, also not for root.
  std::ofstream(dir_ + "/plain") << "x";
  setenv("CUSTREL_REGISTRY_DIR", (dir_ + "/plain/registry").c_str(), 1);
  pf::RegistryStoreReset();
  HKEY probe = nullptr;
  // Proves that key creation really fails here; without it the test could pass with a working
  // registry.
  ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\Probe", &probe, 3, KEY_ALL_ACCESS), 0);

  CEventLogManager log;
  ASSERT_EQ(log.Open(u"Custrel", u"msg.dll"), 1);
  ASSERT_EQ(log.Write(9, EVENTLOG_ERROR_TYPE, u"still logged"), 1);
  auto records = ReadAll(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Strings(records[0]), std::vector<std::u16string>{u"still logged"});
}

TEST_F(EventLog, HandlesAndBadInput) {
  CEventLogManager log;
  EXPECT_EQ(log.Open(nullptr, u"msg.dll"), 0);
  // The refused Open left the manager closed, so writing is refused too.
  EXPECT_EQ(log.Write(1, EVENTLOG_ERROR_TYPE, u"x"), 0);

  CEventReader reader;
  CEventReader::CRecord r;
  EXPECT_EQ(reader.Close(), 0);
  EXPECT_EQ(reader.Read(r), 0);
  EXPECT_EQ(reader.Open(u"\\\\elsewhere", u"Application", 1), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_RPC_S_SERVER_UNAVAILABLE);
  ASSERT_EQ(reader.Open(nullptr, u"Application", 1), 1);
  EXPECT_EQ(reader.Read(r), 0);  // an empty log
  EXPECT_EQ(reader.Close(), 1);
  EXPECT_EQ(reader.Close(), 0);

  // A record cut short by a crash is never read, and the next record replaces it.
  ASSERT_EQ(log.Open(u"Src", u"msg.dll"), 1);
  ASSERT_EQ(log.Write(1, EVENTLOG_ERROR_TYPE, u"whole"), 1);
  std::string file = pf::EventLogFilePath(u"Application");
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // The copy lacks its last 8 bytes, so its header is complete but announces more bytes than the
    // file still holds.
    out.write(bytes.data(), std::streamsize(bytes.size() - 8));
  }
  // Reading backwards starts at the damaged end and has to get past it to the whole record.
  auto records = ReadAll(0);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(log.Write(2, EVENTLOG_ERROR_TYPE, u"next"), 1);
  records = ReadAll(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Strings(records[1]), std::vector<std::u16string>{u"next"});
  // Nothing of the cut record is left between or behind the two.
  std::ifstream in(file, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), {});
  // Guards the copy below, which takes the four length bytes at the start of the second record.
  ASSERT_GT(after.size(), bytes.size() + 4);
  uint32_t secondLength;
  std::memcpy(&secondLength, after.data() + bytes.size(), 4);
  EXPECT_EQ(after.size(), bytes.size() + secondLength);
}

}  // namespace
