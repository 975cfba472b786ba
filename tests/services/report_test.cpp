// Reports and report mail: the report page judged by xmllint, the walk of days, the settings
// line, and mails through aiosmtpd with STARTTLS and AUTH LOGIN, python's email parser and
// zipfile judging the attachments.
#include "services/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/backupsetstorage.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/process.h"
#include "net/networksocket.h"
#include "services/usedspace.h"
#include "support/mail_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

// A host's report: a heading and one line per day of the walk.
class DayReport : public CReportObject {
 public:
  using CReportObject::CReportObject;
  using CReportObject::GetNextDay;
  using CReportObject::SetFirstDay;
  void PrintBody() override {}
  // Writes the whole content of the page, as PrintBody adds nothing. The heading holds '&' and '<'
  // on purpose: unescaped they would be read as markup and not as text.
  int PrintHeader() override {
    Out(u"<h1>%s</h1>\n", EscapeHTML(u"Sets & <sessions>"));
    // The walk has to be set to its first day before GetNextDay is called. With Days = 3 and an
    // opening on 15 January the loop prints the 15th, 14th and 13th, then gets 0 and stops.
    SetFirstDay();
    SYSTEMTIME day{};
    while (GetNextDay(day) != 0) Out(u"<p>%04u-%02u-%02u</p>\n", day.wYear, day.wMonth, day.wDay);
    return 1;
  }
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    // Remembers whether a zone was set at all, so that TearDown can tell "restore this zone" from
    // "there was none", for which it passes nullptr.
    m_HadZone = pf::GetTimeZone(m_Zone);
    pf::SetTimeZone("UTC");
    pf::SetClock(&m_Clock);
    // The opening time differs from the fake clock's 12:00:00, so the page's name,
    // 20260115.102030.html, shows that it comes from StartTime and not from the clock. The third
    // value is the day of the week, 4 for Thursday.
    CBackupStorageUser::StartTime = SYSTEMTIME{2026, 1, 4, 15, 10, 20, 30, 0};
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer to it must be cleared before the
    // fixture is destroyed.
    pf::SetClock(nullptr);
    pf::SetTimeZone(m_HadZone ? m_Zone.c_str() : nullptr);
  }

  TextTempFolder m_Dir{"custrel_report"};
  // 15 January 2026 12:00:00 UTC.
  pf::FakeClock m_Clock{1768478400LL * 10000000};
  std::string m_Zone;
  bool m_HadZone = false;
};

TEST_F(ReportTest, PageIsHTMLWithTheTitleAsText) {
  CReportInfo info;
  info.Name = u"Q&A <Ledger>";
  info.CharSet = u"windows-1252";
  info.Days = 3;
  DayReport report(info);
  // The path given ends in "Report", but the page is created in a folder called "Reports" and
  // named by date and time.
  ASSERT_EQ(1, report.OpenReport(WideText(m_Dir.File("Report"))));
  EXPECT_EQ(1, report.CloseReport());
  const std::string file = m_Dir.File("Reports/20260115.102030.html");
  // The reported name joins the folder and the file with a backslash, while the same file is
  // opened on disk with '/'.
  EXPECT_EQ(WideText(m_Dir.File("Reports") + "\\20260115.102030.html"), report.GetFileName());
  const std::string page = ReadBytes(file);
  ASSERT_FALSE(page.empty());
  // PrintHeader hands Out bare '\n' endings, so the CR checked here is added on the way to the
  // file.
  for (size_t at = page.find('\n'); at != std::string::npos; at = page.find('\n', at + 1))
    ASSERT_EQ('\r', page[at - 1]) << "every line ends in CR LF";

  // rc starts at -1 so that a command that never ran cannot pass for a success. The redirection
  // puts xmllint's messages into the output, so even a warning that leaves the exit code at 0
  // fails the empty-text check.
  int rc = -1;
  const std::string errors = RunShellLine("xmllint --html --noout " + Quoted(file) + " 2>&1", &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("", errors);
  // The names are text: xmllint reads them back as they were given.
  EXPECT_EQ("Q&A <Ledger> Report\n",
            RunCommand("xmllint --html --xpath 'string(//title)' " + Quoted(file)));
  EXPECT_EQ("Sets & <sessions>\n",
            RunCommand("xmllint --html --xpath 'string(//h1)' " + Quoted(file)));
  // Three days, today first.
  EXPECT_EQ(
      "2026-01-15 2026-01-14 2026-01-13 3\n",
      RunCommand("xmllint --html --xpath 'concat(//p[1], \" \", //p[2], \" \", //p[3], \" \", "
                 "count(//p))' " +
                 Quoted(file)));
}

TEST_F(ReportTest, WalkOfDaysAndAReportThatNeverOpened) {
  CReportInfo info;
  info.Days = 2;
  DayReport report(info);
  EXPECT_EQ(1, report.CloseReport());  // never opened: nothing to write
  EXPECT_TRUE(report.GetFileName().IsEmpty());
  // A plain file stands where the path needs a folder, so the report's folder cannot be created
  // below it.
  ASSERT_TRUE(WriteBytes(m_Dir.File("file"), "x"));
  // A folder that cannot be made: 0, the name kept.
  EXPECT_EQ(0, report.OpenReport(WideText(m_Dir.File("file/Report"))));
  EXPECT_FALSE(report.GetFileName().IsEmpty());

  report.SetFirstDay();  // from the opening time, even of a failed open
  SYSTEMTIME day{};
  EXPECT_NE(0, report.GetNextDay(day));
  EXPECT_EQ(15, day.wDay);
  EXPECT_NE(0, report.GetNextDay(day));
  EXPECT_EQ(14, day.wDay);
  // With Days = 2 the third call returns 0 but still writes the 13th into day. Callers must
  // therefore test the result before they use the date.
  EXPECT_EQ(0, report.GetNextDay(day));
  EXPECT_EQ(13, day.wDay);  // the day after the last is still filled in
}

// A line has six fields parted by ':', namely server, port, sender, recipients, user and password,
// with ';' between recipients. Parse answers whether the line splits into these fields, and
// IsValid whether the values will do: an empty user or the port "port", which becomes 0, is parsed
// but not valid. A ';' at the end adds an empty recipient and the line stays valid.
TEST(EmailInfoParse, SettingsLine) {
  struct Case {
    const char *line;
    int parsed;
    int valid;
    unsigned port;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {
      {"smtp.example.test:587:backup@example.test:ops@example.test;audit@example.test:ann:pw",
       1,
       1,
       587,
       {"ops@example.test", "audit@example.test"}},
      {"smtp.example.test:587:backup@example.test:ops@example.test::pw",
       1,
       0,
       587,
       {"ops@example.test"}},
      {"smtp.example.test:25:b@example.test:ops@example.test;:ann:pw",
       1,
       1,
       25,
       {"ops@example.test", ""}},
      {"smtp.example.test:port:b@example.test:ops@example.test:ann:pw",
       1,
       0,
       0,
       {"ops@example.test"}},
      // A ':' in the password makes seven fields: nothing is taken.
      {"smtp.example.test:25:b@example.test:ops@example.test:ann:p:w", 0, 0, 0, {}},
      {"smtp.example.test:25", 0, 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Each case needs a fresh object, because Parse adds to the recipients already there.
    CEmailInfo mail;
    EXPECT_EQ(c.parsed, mail.Parse(WideText(c.line)));
    EXPECT_EQ(c.valid, mail.IsValid());
    EXPECT_EQ(c.port, mail.Port);
    std::vector<std::string> recipients;
    for (int i = 0; i < mail.Recipients.GetSize(); ++i)
      recipients.push_back(NarrowText(mail.Recipients[i]));
    EXPECT_EQ(c.recipients, recipients);
  }
  // The recipients of a second line join those of the first.
  CEmailInfo mail;
  mail.Parse(u"s:25:b@x:one@x:u:p");
  mail.Parse(u"s:25:b@x:two@x:u:p");
  EXPECT_EQ(2, mail.Recipients.GetSize());
}

// RecordHook is a free function with no fixture to write to, so its lines are kept in this static
// list. It outlives each test, which is why SetUp clears it.
std::vector<std::string> &HookLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Serves as both the log hook and the error hook, so the two kinds of line land in one list in the
// order they were written.
KString RecordHook(const char16_t *format, const KFormatArg *args, int count) {
  KString text;
  text.FormatV(format, args, static_cast<size_t>(count));
  HookLines().push_back(NarrowText(text));
  return text;
}

class EmailInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("reportmail", m_Dir.File("registry"));
    MakeSettings();
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    // The certificates have to be made first, since ca.pem is one of the files they leave in the
    // folder. It becomes the trust for the test server's TLS.
    CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
    HookLines().clear();
    std::filesystem::create_directories(m_Dir.File("tmp"));
    // Puts private temporary folders under the test's own folder, where a test can look for
    // leftovers.
    pf::SetPrivateTempBase(m_Dir.File("tmp").c_str());
    CBackupSetStorageInfo::WriteLog = RecordHook;
    CBackupSetStorageInfo::WriteError = RecordHook;
  }
  // The temp base, the hooks and the trust are global, so they are put back here; otherwise they
  // would go on pointing at this test's folder and list.
  void TearDown() override {
    pf::SetPrivateTempBase(nullptr);
    CBackupSetStorageInfo::WriteLog = CBackupInfo::NullLog;
    CBackupSetStorageInfo::WriteError = CBackupInfo::NullLog;
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  // The default password matches the "ann:s3cret" that TLSOptions gives the server, so the two
  // must change together. EXPECT is used because gtest's ASSERT macros cannot stand in a function
  // that returns a value.
  CEmailInfo Settings(unsigned port, const char *password = "s3cret") {
    CEmailInfo mail;
    const std::string line =
        "localhost:" + std::to_string(port) +
        ":backup@example.test:ops@example.test;audit@example.test:ann:" + password;
    EXPECT_EQ(1, mail.Parse(WideText(line)));
    return mail;
  }
  std::string TLSOptions() const {
    return "--starttls " + Quoted(m_Dir.File("server.pem")) + " " +
           Quoted(m_Dir.File("server.key")) + " --auth ann:s3cret --require-tls";
  }

  TextTempFolder m_Dir{"custrel_reportmail"};
};

TEST_F(EmailInfoTest, LargeAttachmentsGoZipped) {
  SmtpServer server(m_Dir, "mail", TLSOptions());
  ASSERT_TRUE(server.ready());
  CEmailInfo mail = Settings(server.port());
  struct Case {
    size_t size;
    const char *attached;
  };
  // The two sizes sit on either side of the limit: 30000 bytes still go as they are, and one byte
  // more makes the attachment a zip.
  const Case cases[] = {{30000, "report.txt"}, {30001, "report.txt.zip"}};
  const std::string report = m_Dir.File("report.txt");
  // A file of the archive's name beside the report stays as it is.
  ASSERT_TRUE(WriteBytes(report + ".zip", "kept"));
  // Counts the mails sent so far. The server's count runs on through the loop, and the same number
  // picks the record, the .eml file and the folder for the parsed parts.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes;
    // The letters a to z repeat, so byte 26 is 'a' again; lost or shifted bytes would show in the
    // comparison.
    for (size_t i = 0; i < c.size; ++i) bytes += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(WriteBytes(report, bytes));
    CDynamicMemoryBlock body;
    // With an attachment the mail's text is "See attached file", and this body must not appear in
    // it.
    body.AppendANSIString("not used");
    ASSERT_EQ(1, mail.SendEmail(u"Storage report", &body, WideText(report)));
    // The attachment is also called report.txt.zip, so this shows that the archive is built
    // somewhere else and does not overwrite its neighbour.
    EXPECT_EQ("kept", ReadBytes(report + ".zip"));
    // The archive went with its private folder after sending.
    const std::string temp = m_Dir.File("tmp/custrel-" + std::to_string(getuid()));
    // The per-user folder may remain as long as nothing is left in it.
    EXPECT_TRUE(!std::filesystem::exists(temp) || std::filesystem::is_empty(temp));
    ++n;
    ASSERT_EQ(n, server.Count());
    EXPECT_NE(std::string::npos, server.Record(n).find("\"tls\": true"));
    const std::string folder = m_Dir.File("parsed" + std::to_string(n));
    const ParsedMail parsed = ParseMail(server.File(n, ".eml"), folder);
    EXPECT_EQ("See attached file\n", parsed.Text());
    EXPECT_EQ(std::vector<std::string>{c.attached}, parsed.All("attachment"));
    if (c.size == 30000) {
      EXPECT_EQ(bytes, parsed.Attachment("report.txt"));
    } else {
      int rc = -1;
      // Python's zipfile reads the archive independently: testzip checks the stored checksums,
      // then the first entry's name and bytes are compared with the report on disk.
      const std::string inside = RunPythonScript(
          m_Dir,
          "import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "assert z.testzip() is None\n"
          "print(z.namelist()[0], z.read(z.namelist()[0]) == open(sys.argv[2], 'rb').read())\n",
          {folder + "/report.txt.zip", report}, &rc);
      EXPECT_EQ(0, rc);
      EXPECT_EQ("report.txt True\n", inside);
    }
  }
  // Each mail leaves one line, and that line names only the first of the two recipients.
  EXPECT_EQ((std::vector<std::string>{"Email 'Storage report' was sent to ops@example.test\n",
                                      "Email 'Storage report' was sent to ops@example.test\n"}),
            HookLines());
}

TEST_F(EmailInfoTest, TextMailAndEveryFailure) {
  SmtpServer server(m_Dir, "mail", TLSOptions());
  ASSERT_TRUE(server.ready());
  CDynamicMemoryBlock body;
  body.AppendANSIString("All sets were checked.\nNothing is missing.");
  CEmailInfo good = Settings(server.port());
  ASSERT_EQ(1, good.SendEmail(u"Check", &body, nullptr));
  ASSERT_EQ(1, server.Count());
  const ParsedMail parsed = ParseMail(server.File(1, ".eml"), m_Dir.File("parsed"));
  // Position 0 means that the text starts with the body; anything that follows it is left open.
  EXPECT_EQ(0u, parsed.Text().find("All sets were checked.\nNothing is missing.\n"));
  EXPECT_EQ((std::vector<std::string>{"ops@example.test", "audit@example.test"}), parsed.All("to"));

  // A wrong password, no recipients, no text and settings that are not complete send nothing.
  CEmailInfo wrong = Settings(server.port(), "guess");
  EXPECT_EQ(0, wrong.SendEmail(u"Check", &body, nullptr));
  // The remaining cases start from the settings that have just worked and spoil one thing each, so
  // a refusal can only come from that one change.
  CEmailInfo nobody = good;
  nobody.Recipients.RemoveAll();
  EXPECT_EQ(0, nobody.SendEmail(u"Check", &body, nullptr));
  EXPECT_EQ(0, good.SendEmail(u"Check", nullptr, nullptr));
  CEmailInfo incomplete = good;
  incomplete.User.Empty();
  EXPECT_EQ(0, incomplete.SendEmail(u"Check", &body, nullptr));
  // Still the one mail from the start, so none of the four refused calls got a message through to
  // the server.
  EXPECT_EQ(1, server.Count());
  // Four calls fail but only two error lines appear, so a result of 0 does not promise a log line.
  EXPECT_EQ((std::vector<std::string>{"Email 'Check' was sent to ops@example.test\n",
                                      "Cannot send 'Check' to ops@example.test",
                                      "Cannot send 'Check' to ops@example.test"}),
            HookLines());
  // A refused log-on is logged, but the password that was tried must not show up in any line.
  for (const std::string &line : HookLines()) EXPECT_EQ(std::string::npos, line.find("guess"));
}

}  // namespace
