// Dial-up lines over a fake connection manager (tests/tools/fake_nmcli, fake_pon, fake_poff):
// the phone book, dialling, sharing and hanging up, the error paths, and the line count that
// processes share.
#include "net/dialup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/remoteaccess.h"
#include "foundation/platform/sharedcount.h"
#include "foundation/registry.h"
#include "tests/support/fake_dialup.h"
#include "tests/support/helper_process.h"
#include "tests/support/test_stores.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Only the entry, the user and the password are set; the other fields keep what the config's
// constructor gives them. Tests in which the credentials play no part leave both out, as in
// Line(u"Mobile").
CDialUpConfig Line(const char16_t *entry, const char16_t *user = u"",
                   const char16_t *password = u"") {
  CDialUpConfig config;
  config.EntryName = entry;
  config.UserName = user;
  config.Password = password;
  return config;
}

// Cuts the text at each '\n' and drops the break. A final '\n' adds no empty entry, so "a\nb\n"
// gives {"a", "b"}, while a blank line in the middle stays as an empty string. An empty text gives
// an empty vector, which is how Active() shows that no line is up.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a closing '\n' the rest of the text is the last line. start then becomes size() + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Gives each test a folder of its own, which holds the registry store and the files shared with
// the fake tools: "calls" and "active" are read back, and the "exit-..." files set the status a
// tool ends with.
class DialUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The fake tools run as child processes and get this variable when they start, so it has to be
    // set before the first of them runs.
    setenv("CUSTREL_FAKE_RAS_DIR", dir.path().c_str(), 1);
    custrel_test::UseOwnStores("dialup", dir.File("registry"));
  }
  // PhoneBooks also calls this by hand in the middle of a test and then SetUp again, so it must
  // leave a state from which SetUp can start over, and it must stand being run a second time at
  // the end.
  void TearDown() override {
    pf::SetRemoteAccessTools(nullptr);
    custrel_test::ReleaseOwnStores();
    unsetenv("CUSTREL_FAKE_RAS_DIR");
  }
  // The book has one entry per line: the name, a tab, the kind. A failed ASSERT in here leaves
  // only this helper; the calling test goes on.
  void UseNetworkManager(const std::string &book) {
    ASSERT_TRUE(custrel_test::UseFakeNetworkManager(dir.path(), book));
  }
  void UsePpp(const std::vector<std::string> &peers) {
    ASSERT_TRUE(custrel_test::UseFakePpp(dir.path(), peers));
  }
  // One element per run of a tool, oldest first, with the arguments joined by '|'. Tests compare
  // these strings to see what was run, how often and in which order.
  std::vector<std::string> Calls() const { return Lines(ReadBytes(dir.File("calls"))); }
  std::vector<std::string> Active() const { return Lines(ReadBytes(dir.File("active"))); }
  static std::vector<std::string> Names(const KStringArray &lines) {
    std::vector<std::string> out;
    for (int i = 0; i < lines.GetSize(); ++i) out.push_back(AsciiText(lines[i]));
    return out;
  }

  // A member of the fixture, so it outlives a TearDown called by hand: files written before that
  // call are still there after the next SetUp.
  TextTempFolder dir{"custrel_dialup"};
};

TEST_F(DialUpTest, NoConnectionManager) {
  custrel_test::UseNoConnectionManager();
  KStringArray lines;
  EXPECT_EQ(CDialUpConnection::GetConnectionLines(lines), 0);
  EXPECT_EQ(CDialUpConnection::EnumerateConnectionLines(lines), 0);
  CDialUpConnection connection;
  CDialUpConfig config;
  config.EntryName = u"Mobile";
  int fatal = 0;
  // With no tools to dial with, the answer is a fixed text and the fatal flag is 1, since dialling
  // again cannot help. Closing the connection that never opened still answers 1.
  EXPECT_EQ(AsciiText(connection.OpenConnection(config, fatal)),
            "Can't init remote access server API. Can't find rasapi32.dll!");
  EXPECT_EQ(fatal, 1);
  EXPECT_EQ(connection.IsConnected(), 0);
  EXPECT_EQ(connection.CloseConnection(), 1);
}

// The phone book holds the dial-up kinds only; names keep the characters nmcli escapes.
TEST_F(DialUpTest, PhoneBooks) {
  // Of the five entries gsm, vpn and pppoe are kept, in the order of the book, and the wired and
  // wireless ones are dropped. The colon and the backslash in the names are the two characters
  // that nmcli escapes in its terse output, so they show that the escapes are undone.
  UseNetworkManager(
      "Mobile: work\tgsm\nOffice\\VPN\tvpn\nWired connection 1\t802-3-ethernet\n"
      "DSL\tpppoe\nHome Wi-Fi\t802-11-wireless\n");
  KStringArray lines;
  EXPECT_EQ(CDialUpConnection::GetConnectionLines(lines), 1);
  EXPECT_EQ(Names(lines), (std::vector<std::string>{"Mobile: work", "Office\\VPN", "DSL"}));

  // A listing that fails: GetConnectionLines still answers 1, the enumeration says it failed.
  ASSERT_TRUE(WriteBytes(dir.File("exit-list"), "8"));
  KStringArray none;
  EXPECT_EQ(CDialUpConnection::GetConnectionLines(none), 1);
  EXPECT_EQ(none.GetSize(), 0);
  EXPECT_EQ(CDialUpConnection::EnumerateConnectionLines(none), 0);

  pf::SetRemoteAccessTools(nullptr);
  // Starts the fixture afresh inside the same test, so that the second half works with pppd's
  // peers instead of nmcli's phone book.
  TearDown();
  SetUp();
  // Five files but two real peers: the hidden file, the editor's backup ending in '~' and the
  // package manager's leftover must not show up as lines.
  UsePpp({"provider", "isp", ".hidden", "isp~", "isp.dpkg-old"});
  KStringArray peers;
  EXPECT_EQ(CDialUpConnection::EnumerateConnectionLines(peers), 1);
  std::vector<std::string> names = Names(peers);
  // The peers are files in a folder, which is read in no fixed order, so the names are sorted
  // before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"isp", "provider"}));
}

// Two users of one connection: the first close keeps the line, the second hangs it up. The
// password reaches nmcli in a private file, never on its command line.
TEST_F(DialUpTest, SharedOpenAndCloseWithNetworkManager) {
  UseNetworkManager("Mobile\tgsm\n");
  CDialUpConfig config = Line(u"Mobile", u"ann", u"s3cret pass");
  CDialUpConnection connection;
  // Starts at 7, so that the 0 checked below must have been written by OpenConnection.
  int fatal = 7;
  EXPECT_TRUE(connection.OpenConnection(config, fatal).IsEmpty());
  EXPECT_EQ(fatal, 0);
  EXPECT_EQ(connection.IsConnected(), 1);
  // Opening again only raises the count from 1 to 2. The line is up already, so no tool is run for
  // it.
  EXPECT_TRUE(connection.OpenConnection(config, fatal).IsEmpty());
  EXPECT_EQ(connection.GetOpenCount(), 2u);
  EXPECT_EQ(Active(), std::vector<std::string>{"Mobile"});

  EXPECT_EQ(connection.CloseConnection(), 1);
  EXPECT_EQ(connection.IsConnected(), 1);
  EXPECT_EQ(Active(), std::vector<std::string>{"Mobile"});
  EXPECT_EQ(connection.CloseConnection(), 1);
  EXPECT_EQ(connection.IsConnected(), 0);
  EXPECT_TRUE(Active().empty());

  const std::vector<std::string> calls = Calls();
  // Two opens and two closes give just four runs: the second open and the first close change
  // nothing but the count.
  ASSERT_EQ(calls.size(), 4u);  // list, list the active ones, up, down
  // rfind with position 0 tests for a prefix. The name of the password file differs from run to
  // run, so only the '/' that starts its absolute path is compared.
  EXPECT_EQ(calls[2].rfind("--wait|120|connection|up|id|Mobile|passwd-file|/", 0), 0u) << calls[2];
  EXPECT_EQ(calls[3], "connection|down|id|Mobile");
  for (const std::string &call : calls) EXPECT_EQ(call.find("s3cret"), std::string::npos);
  // The fake writes down what it read from the password file. This shows that the password did
  // arrive, although the loop above found it in none of the command lines.
  EXPECT_EQ(ReadBytes(dir.File("secrets")), "gsm.password:s3cret pass\n");
  // The path is the last argument, so it is what follows the last '|'.
  const std::string secretFile = calls[2].substr(calls[2].rfind('|') + 1);
  struct stat st {};
  EXPECT_NE(stat(secretFile.c_str(), &st), 0);  // removed after the call
}

// What a failed dial gives: the text with its number, the fatal flag, no line.
TEST_F(DialUpTest, DialFailures) {
  struct Case {
    const char *entry;
    const char *exitCode;  // nmcli's
    const char *number;
    int fatal;
  };
  // Row 1 has no exit code and fails because the name is missing from the book. The other rows use
  // an entry that exists and overwrite the same exit file in turn. Only the unknown entry is
  // fatal; the other three failures are ones that a later attempt may not meet.
  const Case cases[] = {
      {"Unknown", nullptr, "(623)", 1},  // not in the phone book
      {"Mobile", "4", "(629)", 0},       // activation failed
      {"Mobile", "3", "(718)", 0},       // timed out
      {"Mobile", "8", "(711)", 0},       // NetworkManager not running
  };
  UseNetworkManager("Mobile\tgsm\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + (c.exitCode != nullptr ? c.exitCode : "-"));
    if (c.exitCode != nullptr) {
      ASSERT_TRUE(WriteBytes(dir.File("exit-up-Mobile"), c.exitCode));
    }
    CDialUpConfig config;
    // Widens the name char by char, which is right for plain ASCII names only.
    config.EntryName = KString(std::u16string(c.entry, c.entry + strlen(c.entry)).c_str());
    CDialUpConnection connection;
    int fatal = 0;
    const std::string text = AsciiText(connection.OpenConnection(config, fatal));
    EXPECT_NE(text.find(c.number), std::string::npos) << text;
    // There must be words beside the number: "(623)" has 5 characters, so the text needs at least
    // 7.
    EXPECT_GT(text.size(), std::string(c.number).size() + 1);
    EXPECT_EQ(fatal, c.fatal);
    EXPECT_EQ(connection.IsConnected(), 0);
    EXPECT_EQ(connection.GetOpenCount(), 0u);
  }
  EXPECT_TRUE(Active().empty());

  // An entry name that nmcli would take as an option is no entry.
  CDialUpConfig option = Line(u"--help");
  CDialUpConnection connection;
  int fatal = 0;
  EXPECT_NE(AsciiText(connection.OpenConnection(option, fatal)).find("(623)"), std::string::npos);
  EXPECT_EQ(fatal, 1);
}

// A line that another program brought up is used but never hung up by us.
TEST_F(DialUpTest, LineUpAlreadyIsNotOurs) {
  UseNetworkManager("Mobile\tgsm\n");
  // Marks the line as up before the test dials, as if another program had done it.
  ASSERT_TRUE(WriteBytes(dir.File("active"), "Mobile\n"));
  CDialUpConfig config = Line(u"Mobile");
  CDialUpConnection connection;
  int fatal = 0;
  EXPECT_TRUE(connection.OpenConnection(config, fatal).IsEmpty());
  // The open succeeds, yet IsConnected stays 0, because it tells of lines that this object
  // dialled. The close then has nothing to hang up, and the line is still active after it.
  EXPECT_EQ(connection.IsConnected(), 0);
  EXPECT_EQ(connection.CloseConnection(), 1);
  EXPECT_EQ(Active(), std::vector<std::string>{"Mobile"});
  for (const std::string &call : Calls()) EXPECT_EQ(call.find("up|id"), std::string::npos);
}

TEST_F(DialUpTest, PppPeers) {
  UsePpp({"isp"});
  CDialUpConfig config = Line(u"isp", u"bob", u"hidden");
  {
    // The inner block destroys the connection before the calls are compared. They hold one
    // fake_poff, so the destructor does not hang up a second time after an explicit close.
    CDialUpConnection connection;
    int fatal = 0;
    EXPECT_TRUE(connection.OpenConnection(config, fatal).IsEmpty());
    EXPECT_EQ(connection.IsConnected(), 1);
    EXPECT_EQ(connection.CloseConnection(), 1);
    EXPECT_EQ(connection.IsConnected(), 0);
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"fake_pon|isp|updetach|user|bob", "fake_poff|isp"}));

  // pppd's "we failed to authenticate" is the log-on failure, which redialling cannot mend.
  ASSERT_TRUE(WriteBytes(dir.File("exit-up-isp"), "19"));
  CDialUpConnection connection;
  int fatal = 0;
  const std::string text = AsciiText(connection.OpenConnection(config, fatal));
  EXPECT_EQ(text.substr(text.size() - 6), " (691)");
  EXPECT_EQ(fatal, 1);
  // A line the destructor still holds is hung up with it.
  ASSERT_TRUE(WriteBytes(dir.File("exit-up-isp"), "0"));
  // Empties the record, so that the last comparison sees only what the held connection runs.
  ASSERT_TRUE(WriteBytes(dir.File("calls"), ""));
  {
    CDialUpConnection held;
    EXPECT_TRUE(held.OpenConnection(config, fatal).IsEmpty());
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"fake_pon|isp|updetach|user|bob", "fake_poff|isp"}));
}

TEST_F(DialUpTest, RedialSettings) {
  struct Case {
    int attempts;  // -1: no value written
    int wait;
    int wantAttempts;
    int wantWait;
  };
  // A stored 0 counts like a missing value and gives the default, 10 attempts and a wait of 5.
  // Each value falls back by itself: {7, 0} keeps the 7 and takes 5 for the wait.
  const Case cases[] = {{3, 2, 3, 2}, {0, 0, 10, 5}, {-1, -1, 10, 5}, {7, 0, 7, 5}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    CDialUpConfig config;
    // Every case gets an entry of its own, "Line0", "Line1" and so on, so that values stored for
    // one case cannot be read by the next.
    const std::u16string entry = u"Line" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
    config.EntryName = entry.c_str();
    if (c.attempts >= 0) {
      KString path;
      path.Format(u"RemoteAccess\\Profile\\%s", config.EntryName);
      KRegistryKey key;
      ASSERT_EQ(ruOpenKey(HKEY_CURRENT_USER, path, &key.hKey, 1, KEY_ALL_ACCESS), 1);
      ASSERT_EQ(ruSetIntValue(key, u"RedialAttempts", static_cast<DWORD>(c.attempts)), 1);
      ASSERT_EQ(ruSetIntValue(key, u"RedialWait", static_cast<DWORD>(c.wait)), 1);
    }
    CDialUpConnection::LoadRetlyValuesFromRegistry(config);
    EXPECT_EQ(config.RedialAttempts, c.wantAttempts);
    EXPECT_EQ(config.RedialWait, c.wantWait);
  }
}

TEST_F(DialUpTest, OneConnectionPerEntry) {
  // The same name gives the same object again, so its users share one open count. The test does
  // not delete the pointers, and asking for a connection does not dial.
  CDialUpConnection *a = CDialUpConnectionArray::GetConnection(u"One");
  CDialUpConnection *b = CDialUpConnectionArray::GetConnection(u"one");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);  // names are compared exactly
  EXPECT_EQ(CDialUpConnectionArray::GetConnection(u"One"), a);
  EXPECT_EQ(a->IsConnected(), 0);
}

// argv[0] is the name of the counter and argv[1] the amount, which may be negative. The new count
// goes back to the test as the exit status; 255 reports missing arguments.
CUSTREL_TEST_HELPER(add_to_shared_count) {
  if (argc < 2) return 255;
  pf::SharedCounter counter(argv[0]);
  const uint32_t value = counter.Add(std::atoi(argv[1]));
  return static_cast<int>(value);
}

// The count is one for all processes of the user; it never goes below 0, and its file goes
// with the last process that holds it.
TEST(SharedLineCount, SharedBetweenProcesses) {
  // The process id keeps test runs that happen at the same time from sharing a counter.
  const std::string name = "test-" + std::to_string(getpid());
  std::string path;
  {
    pf::SharedCounter counter(name.c_str());
    path = counter.Path();
    // The count goes 1, then 3 and 2 through the helpers, and Add(-5) stops at 0 where an unsigned
    // 2 - 5 would wrap to a huge number. This process holds the counter throughout, so the count
    // outlives each helper.
    EXPECT_EQ(counter.Add(1), 1u);
    EXPECT_EQ(custrel_test::RunHelper("add_to_shared_count", {name, "2"}), 3);
    EXPECT_EQ(counter.Get(), 3u);
    EXPECT_EQ(custrel_test::RunHelper("add_to_shared_count", {name, "-1"}), 2);
    EXPECT_EQ(counter.Add(-5), 0u);
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
  // A new holder starts from 0 again.
  EXPECT_EQ(custrel_test::RunHelper("add_to_shared_count", {name, "4"}), 4);
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(SharedLineCount, ManyThreadsAndProcessesAtOnce) {
  const std::string name = "race-" + std::to_string(getpid());
  pf::SharedCounter counter(name.c_str());
  // This process has to hold the counter before a helper starts: a helper that was the only holder
  // would take its count along when it ended, and the total would come out short.
  counter.Get();
  std::vector<pid_t> helpers;
  for (int i = 0; i < 4; ++i)
    helpers.push_back(custrel_test::StartHelper("add_to_shared_count", {name, "1"}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) counter.Add(1);
    });
  for (auto &t : threads) t.join();
  for (pid_t pid : helpers) EXPECT_GT(custrel_test::WaitHelper(pid), 0);
  // 4 threads times 1000 plus 4 helpers times 1 is 4004. A single update lost between threads or
  // processes makes the sum smaller.
  EXPECT_EQ(counter.Get(), 4004u);
  // Adding 0 changes nothing and so reads the count; both ways of asking must agree.
  EXPECT_EQ(CDialUpConnectionArray::AddSharedLineCount(0),
            CDialUpConnectionArray::GetSharedLineCount());
}

}  // namespace
