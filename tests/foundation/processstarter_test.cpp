/*
 * Runs real child programs through CProcessStarter and the process layer below it, then checks the
 * return value, the last error, the captured lines and the temporary files left behind. The
 * fixture points the private temporary folder at a fresh base before each test body, so
 * PrivateFiles lists just what that test's runs left. A typical test builds a command line, often
 * for a script made with WriteFile, passes it to Execute and compares the two string arrays.
 * Execute returns 1 for success and 0 for failure; after a 0, GetLastError holds the reason until
 * another call replaces it.
 */
#include "foundation/processstarter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"
#include "foundation/platform/waitable.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;

namespace {

std::u16string U16(const std::string &s) { return pf::NameFromHost(s); }
std::string U8(const char16_t *s) { return pf::NameToHost(s != nullptr ? s : u""); }

std::vector<std::string> Lines(const KStringArray &array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetSize(); ++i) out.push_back(U8(array.GetAt(i)));
  return out;
}

std::string HostOf(const std::u16string &windowsPath) {
  std::string host;
  EXPECT_TRUE(pf::ToHostPath(windowsPath, host));
  return host;
}

// Every run of a test keeps its private temporary folder below a folder of its own.
class ProcessStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    base_ = temp_.File("base");
    fs::create_directory(base_);
    pf::SetPrivateTempBase(base_.c_str());
  }
  void TearDown() override { pf::SetPrivateTempBase(nullptr); }

  // The trailing slashes go because callers append text such as "/bv_" to the result, and because
  // lstat on a path that ends in a slash follows a symbolic link instead of describing it. The
  // size check keeps a bare "/" whole.
  std::string PrivateFolder() {
    std::string host = HostOf(pf::GetPrivateTempFolder());
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host;
  }
  std::vector<std::string> PrivateFiles() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(PrivateFolder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The permissions are set after the bytes are written, because a mode such as owner_read could
  // keep the text from being written. fs::permissions replaces the whole mode, so the umask has no
  // say in it.
  std::string WriteFile(const std::string &name, const std::string &text, fs::perms perms) {
    std::string path = temp_.File(name);
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(custrel_test::WriteBytes(path, text));
    fs::permissions(path, perms);
    return path;
  }

  custrel_test::TextTempFolder temp_;
  std::string base_;
};

// After the program word, backslashes are special just in front of a quote: each pair gives one
// backslash, and an odd one left over makes the quote plain text. So a\\"b c" gives a\b c, two
// backslashes making one and the quote opening a quoted part, while a\\\"b gives a\"b. Inside
// quotes a doubled quote gives one quote and the quoted part goes on. A blank line gives no words,
// but "" gives an empty one.
TEST(CommandLineSplit, FollowsTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const std::vector<Case> cases = {
      {u"", {}},
      {u"   ", {}},
      {u"prog", {u"prog"}},
      {u"  prog  a\tb ", {u"prog", u"a", u"b"}},
      // The program: up to the next quote, backslashes as they are.
      {u"\"C:\\Program Files\\x.exe\" a", {u"C:\\Program Files\\x.exe", u"a"}},
      {u"C:\\dir\\x.exe\\\" a", {u"C:\\dir\\x.exe\\\"", u"a"}},
      {u"p \"b c\" d", {u"p", u"b c", u"d"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"x\"\"y\"", {u"p", u"x\"y"}},
      {u"p \"a\"\"b c\"", {u"p", u"a\"b c"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"h\\\\\"", {u"p", u"h\\"}},
      {u"p \"open to the end", {u"p", u"open to the end"}},
      {u"p trailing\\", {u"p", u"trailing\\"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pf::SplitCommandLine(c.line), c.words) << U8(c.line.c_str());
  }
}

TEST_F(ProcessStarterTest, ExitCodeChecks) {
  struct Case {
    const char16_t *line;
    int expected;
    int result;
    DWORD lastError;  // checked when the result is 0
  };
  // A wrong exit code is reported as 1000000 plus the code: exit 2 with 0 expected gives result 0
  // and last error 1000002. An expected code of -1 takes any exit code. In the last case $$ is the
  // shell's own process number, so the shell kills itself with signal 9, and 128 + 9 gives
  // 1000137.
  const Case cases[] = {
      {u"sh -c \"exit 2\"", 0, 0, 1000002},
      {u"sh -c \"exit 2\"", 2, 1, 0},
      {u"sh -c \"exit 2\"", -1, 1, 0},
      {u"sh -c \"exit 0\"", 0, 1, 0},
      {u"sh -c \"exit 255\"", 0, 0, 1000255},
      // Ended by a signal: 128 + the signal's number.
      {u"sh -c \"kill -9 $$\"", 0, 0, 1000137},
  };
  for (const Case &c : cases) {
    KStringArray out;
    KStringArray err;
    // Both arrays start with an entry so that the size checks below show that Execute empties
    // them, also on a run that it reports as failed.
    out.Add(u"stale");
    err.Add(u"stale");
    int result = CProcessStarter::Execute(c.line, out, err, 1, c.expected);
    EXPECT_EQ(result, c.result) << U8(c.line);
    if (c.result == 0) {
      EXPECT_EQ(pf::GetLastError(), c.lastError) << U8(c.line);
    }
    EXPECT_EQ(out.GetSize(), 0) << U8(c.line);
    EXPECT_EQ(err.GetSize(), 0) << U8(c.line);
  }
  // The short form ignores the exit code.
  EXPECT_EQ(CProcessStarter::Execute(u"sh -c \"exit 3\"", 1), 1);
  // No temporary file stays behind.
  EXPECT_TRUE(PrivateFiles().empty());
}

// cat copies its input until the input ends. Were standard input left open without an end, cat
// would go on waiting and the call would return 0 after 20,000 ms.
TEST_F(ProcessStarterTest, ReaderSeesEndOfInputAtOnce) {
  KStringArray out;
  KStringArray err;
  // The time-out only guards against a hang.
  EXPECT_EQ(CProcessStarter::Execute(u"cat", out, err, 1, 0, 20000), 1);
  EXPECT_EQ(out.GetSize(), 0);
  EXPECT_EQ(err.GetSize(), 0);
}

// Each stream carries well over 100 KB, more than a Linux pipe holds by default. A runner that
// emptied one pipe before it looked at the other could stall here.
TEST_F(ProcessStarterTest, LongOutputOnBothStreamsIsCapturedWhole) {
  const char16_t *line =
      u"python3 -c \"import sys\n"
      u"for i in range(20000):\n"
      u"    sys.stdout.write('out %d\\n' % i); sys.stderr.write('err %d\\n' % i)\n"
      u"sys.stdout.write('x' * 25000 + '\\n')\"";
  KStringArray out;
  KStringArray err;
  ASSERT_EQ(CProcessStarter::Execute(line, out, err, 1, 0, 60000), 1);
  std::vector<std::string> outLines = Lines(out);
  std::vector<std::string> errLines = Lines(err);
  ASSERT_EQ(errLines.size(), 20000u);
  ASSERT_GE(outLines.size(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(outLines[i], "out " + std::to_string(i));
    ASSERT_EQ(errLines[i], "err " + std::to_string(i));
  }
  // The long line comes in lines of at most 10,239 characters.
  size_t total = 0;
  for (size_t i = 20000; i < outLines.size(); ++i) {
    EXPECT_LE(outLines[i].size(), 10239u);
    EXPECT_EQ(outLines[i].find_first_not_of('x'), std::string::npos);
    total += outLines[i].size();
  }
  // 25,000 characters come as 10,239 + 10,239 + 4,522, so three lines follow the 20,000 short
  // ones.
  EXPECT_EQ(outLines.size(), 20003u);
  EXPECT_EQ(total, 25000u);
}

TEST_F(ProcessStarterTest, ProgramsThatCannotStartFailClearly) {
  // Mode 0400 has no execute bit for anyone, so starting this file is refused even when the tests
  // run as root. The garbage file does have the bit, which gets it past that check to the one on
  // its contents.
  const std::string noExec = WriteFile("noexec.sh", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
  const std::string garbage = WriteFile("garbage", "this is no program\n", fs::perms::owner_all);
  fs::create_directory(temp_.File("folder"));
  struct Case {
    std::u16string line;
    DWORD lastError;
  };
  const std::vector<Case> cases = {
      {u"", pf::ERROR_FILE_NOT_FOUND},
      {u"custrel-no-such-program-at-all -x", pf::ERROR_FILE_NOT_FOUND},
      {U16(temp_.File("missing")), pf::ERROR_FILE_NOT_FOUND},
      {u"Q:\\tools\\tool.exe", pf::ERROR_PATH_NOT_FOUND},
      {U16(noExec), pf::ERROR_ACCESS_DENIED},
      {U16(temp_.File("folder")), pf::ERROR_ACCESS_DENIED},
      // No shell steps in for a file that is no program.
      {U16(garbage), pf::ERROR_BAD_EXE_FORMAT},
  };
  for (const Case &c : cases) {
    KStringArray out;
    KStringArray err;
    pf::SetLastError(0);
    // With -1 as the expected exit code no exit code could turn the result into 0, so a 0 means
    // that the program did not start.
    EXPECT_EQ(CProcessStarter::Execute(c.line.c_str(), out, err, 1, -1), 0) << U8(c.line.c_str());
    EXPECT_EQ(pf::GetLastError(), c.lastError) << U8(c.line.c_str());
    pf::SetLastError(0);
    EXPECT_EQ(CProcessStarter::Start(c.line.c_str(), 0), 0) << U8(c.line.c_str());
    EXPECT_EQ(pf::GetLastError(), c.lastError) << U8(c.line.c_str());
  }
  EXPECT_EQ(CProcessStarter::Execute(u"custrel-no-such-program-at-all", 1), 0);
  EXPECT_TRUE(PrivateFiles().empty());
}

TEST_F(ProcessStarterTest, ArgumentsArriveIntact) {
  const std::string script = WriteFile(
      "printargs.py", "import json, sys\nprint(json.dumps(sys.argv[1:]))\n", fs::perms::owner_all);
  // The script's path goes in without quotes, so it must hold no blanks. The last word would
  // change if a shell saw the line: $HOME would be expanded, and the semicolon and the bar would
  // split it.
  const std::u16string line = u"python3 " + U16(script) +
                              u" plain \"with space\" \"quote\\\"inside\" back\\\\slash"
                              u" \"ends\\\\\" \"\" \"dou\"\"bled\" \u00e9t\u00e9 $HOME;`x`|*";
  KStringArray out;
  KStringArray err;
  ASSERT_EQ(CProcessStarter::Execute(line.c_str(), out, err, 1, 0), 1);
  ASSERT_EQ(out.GetSize(), 1);
  EXPECT_EQ(U8(out.GetAt(0)),
            R"(["plain", "with space", "quote\"inside", "back\\\\slash", "ends\\", "", )"
            R"("dou\"bled", "\u00e9t\u00e9", "$HOME;`x`|*"])");
}

// An argument vector reaches the child word for word, whatever quotes and backslashes it holds;
// the overrides replace variables of the environment; the input pipe feeds its bytes and its end.
TEST_F(ProcessStarterTest, ArgumentVectorEnvironmentAndInputPipe) {
  const std::string script =
      WriteFile("show.py",
                "import json, os, sys\nprint(json.dumps([sys.argv[1:], os.environ.get('LC_ALL'),"
                " os.environ.get('CUSTREL_TEST_KEPT'), sys.stdin.read()]))\n",
                fs::perms::owner_all);
  // LC_ALL gets a value in the parent that differs from the override, so a C seen by the child
  // must come from the override. The second variable shows that the rest of the environment is
  // still inherited.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("CUSTREL_TEST_KEPT", "kept", 1);
  const std::vector<std::u16string> arguments = {
      u"python3", U16(script), u"quote\" --extra", u"trailing\\", u"", u"two words", u"-x"};
  int out = pf::CreateExclusiveFile(pf::FromHostPath(temp_.File("out")).c_str());
  ASSERT_GE(out, 0);
  const int in = pf::CreateInputPipe("line one\nline two\n");
  ASSERT_GE(in, 0);
  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESTDHANDLES;
  startup.stdInput = in;
  startup.stdOutput = out;
  HANDLE process = pf::CreateProcessWithArguments(arguments, startup, nullptr, {"LC_ALL=C"});
  pf::CloseExclusiveFile(in);
  pf::CloseExclusiveFile(out);
  // The variables go before the next ASSERT, which leaves the function when it fails and would
  // otherwise leave them set for later tests.
  unsetenv("LC_ALL");
  unsetenv("CUSTREL_TEST_KEPT");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(pf::WaitForSingleObject(process, pf::INFINITE), pf::WAIT_OBJECT_0);
  pf::CloseHandle(process);
  EXPECT_EQ(custrel_test::ReadBytes(temp_.File("out")),
            R"([["quote\" --extra", "trailing\\", "", "two words", "-x"], "C", "kept", )"
            R"("line one\nline two\n"]
)");
  // Bytes that the pipe cannot hold before the child runs are refused, not half delivered.
  EXPECT_EQ(pf::CreateInputPipe(std::string(size_t{1} << 24, 'x')), -1);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(ProcessStarterTest, StartQuotesAProgramPathWithBlanks) {
  // The script writes to started.tmp and renames it when it is complete. A rename within one
  // folder is a single step, so the poll below cannot see started.txt half written.
  const std::string script = WriteFile(
      "dir with space/print args",
      "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$0\" \"$@\" > \"$d/started.tmp\"\n"
      "mv \"$d/started.tmp\" \"$d/started.txt\"\n",
      fs::perms::owner_all);
  pf::SetDriveMapping(u'T', U16(temp_.path()).c_str());
  int result = CProcessStarter::Start(u"T:\\dir with space\\print args", u"one \"two three\"", 1);
  pf::SetDriveMapping(u'T', nullptr);
  ASSERT_EQ(result, 1);
  const std::string done = temp_.File("dir with space/started.txt");
  for (int i = 0; i < 1000 && !fs::exists(done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(custrel_test::ReadBytes(done),
            temp_.File("dir with space/print args") + "\none\ntwo three\n");
}

TEST_F(ProcessStarterTest, ChildGetsOnlyPrivateStandardFiles) {
  // A descriptor that the host left inheritable must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const std::string script = WriteFile(
      "probe.py",
      "import os, stat\n"
      "print(sorted(int(n) for n in os.listdir('/proc/self/fd')))\n"
      "for fd in (0, 1, 2):\n"
      "    st = os.fstat(fd)\n"
      "    print(fd, oct(st.st_mode & 0o777), st.st_size, os.readlink('/proc/self/fd/%d' % fd))\n"
      "print(os.getpgid(0) == os.getpid())\n",
      fs::perms::owner_all);
  KStringArray out;
  KStringArray err;
  int result = CProcessStarter::Execute((u"python3 " + U16(script)).c_str(), out, err, 1, 0);
  ::close(leaked);
  ASSERT_EQ(result, 1);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 5u);
  // The listing's own descriptor is the fourth.
  EXPECT_EQ(lines[0], "[0, 1, 2, 3]");
  const std::string folder = PrivateFolder();
  for (int fd = 0; fd < 3; ++fd) {
    const std::string &l = lines[1 + fd];
    std::string prefix = std::to_string(fd) + " 0o600 ";
    EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
    // Standard input is empty.
    if (fd == 0) {
      EXPECT_EQ(l.rfind(prefix + "0 ", 0), 0u) << l;
    }
    // The path is taken as the last word, so the temporary path must hold no blanks. Linux adds "
    // (deleted)" to the link of an open file whose name is gone, so a match also shows that the
    // file still had its name while the child ran.
    std::string path = l.substr(l.rfind(' ') + 1);
    EXPECT_EQ(path.rfind(folder + "/bv_", 0), 0u) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // A process group of its own is what lets a time-out end the child and its descendants without
  // touching the test program.
  EXPECT_EQ(lines[4], "True");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ProcessStarterTest, PrivateFolderIsNeverSomeoneElses) {
  const std::string name = "custrel-" + std::to_string(::geteuid());
  const std::string elsewhere = temp_.File("elsewhere");
  fs::create_directory(elsewhere);
  struct Planted {
    const char *what;
    std::function<void(const std::string &)> plant;
  };
  const std::vector<Planted> planted = {
      {"link", [&](const std::string &p) { fs::create_directory_symlink(elsewhere, p); }},
      {"open folder",
       [&](const std::string &p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
       }},
      {"file", [&](const std::string &p) { custrel_test::WriteBytes(p, "x"); }},
  };
  for (const Planted &p : planted) {
    const std::string base = temp_.File(std::string("planted-") + p.what);
    fs::create_directory(base);
    p.plant(base + "/" + name);
    pf::SetPrivateTempBase(base.c_str());
    const std::string folder = PrivateFolder();
    EXPECT_NE(folder, base + "/" + name) << p.what;
    // The usual name is taken by something unfit, so the folder gets that name with a dash and
    // more text behind it: custrel-1000- and a suffix for user 1000.
    EXPECT_EQ(folder.rfind(base + "/" + name + "-", 0), 0u) << p.what;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << p.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p.what;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p.what;
    KStringArray out;
    KStringArray err;
    EXPECT_EQ(CProcessStarter::Execute(u"sh -c \"echo hi\"", out, err, 1, 0), 1) << p.what;
    EXPECT_EQ(Lines(out), std::vector<std::string>{"hi"}) << p.what;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ProcessStarterTest, TimeOutKillsTheWholeGroup) {
  KStringArray out;
  KStringArray err;
  pf::SetLastError(0);
  // The shell starts a sleep in the background, prints its process number and waits. After 300 ms
  // both are still running, and since -1 accepts any exit code, the 0 comes from the time-out.
  EXPECT_EQ(CProcessStarter::Execute(u"sh -c \"sleep 30 & echo $!; wait\"", out, err, 1, -1, 300),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_TIMEOUT);
  // What the child wrote before is still read.
  ASSERT_EQ(out.GetSize(), 1);
  const std::string grandchild = U8(out.GetAt(0));
  // The grandchild went with it: gone, or a zombie waiting for its new parent.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    std::ifstream stat("/proc/" + grandchild + "/stat");
    std::string text;
    std::getline(stat, text);
    // The line looks like "123 (sleep) Z 1", and the name in brackets may itself hold blanks or
    // brackets. So the last closing bracket is looked for, here at index 10, and the state letter
    // stands two places on, at index 12.
    size_t close = text.rfind(')');
    ended = !stat.is_open() || text.empty() ||
            (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << grandchild;
}

TEST_F(ProcessStarterTest, TimeOutRunsOnTheEngineClock) {
  pf::FakeClock clock;
  pf::SetClock(&clock);
  KStringArray out;
  KStringArray err;
  auto started = std::chrono::steady_clock::now();
  // The fake clock has to pass 120,000 ms for the time-out, while the real time must stay below 20
  // seconds. That is less than the 30 seconds the child would sleep, so the child's own end cannot
  // have finished the wait.
  int result = CProcessStarter::Execute(u"sleep 30", out, err, 1, 0, 120000);
  DWORD error = pf::GetLastError();
  // The clock lives on this function's stack, so it must be taken out of use before the function
  // ends.
  pf::SetClock(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, pf::ERROR_TIMEOUT);
  EXPECT_GE(clock.SleptMs(), 120000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ProcessStarterTest, UndeletableTemporaryFileIsTriedAgain) {
  // The child puts a folder in the place of its output file, so that it cannot be deleted.
  auto runLeavingAFolder = [] {
    // The script reads /proc/$$/fd/1 and not /proc/self/fd/1: inside $(...) the standard output of
    // readlink is a pipe, while $$ still names the outer shell, whose output is the temporary
    // file. The file's name comes back through standard error, which is left alone.
    KStringArray out;
    KStringArray err;
    EXPECT_EQ(
        CProcessStarter::Execute(
            u"sh -c \"f=$(readlink /proc/$$/fd/1); rm $f; mkdir $f; echo $f >&2\"", out, err, 1, 0),
        1);
    EXPECT_EQ(err.GetSize(), 1);
    return err.GetSize() == 1 ? U8(err.GetAt(0)) : std::string();
  };
  const std::string first = runLeavingAFolder();
  ASSERT_TRUE(fs::is_directory(first));
  // Once it is a plain file again, the next clean-up deletes it.
  fs::remove(first);
  ASSERT_TRUE(custrel_test::WriteBytes(first, "left over"));
  CProcessStarter::CleanTemporaryFiles();
  EXPECT_FALSE(fs::exists(first));

  // A name whose file has gone by other means leaves the list: a later file of that name is
  // not the run's and stays.
  const std::string second = runLeavingAFolder();
  ASSERT_TRUE(fs::is_directory(second));
  fs::remove(second);
  CProcessStarter::CleanTemporaryFiles();
  ASSERT_TRUE(custrel_test::WriteBytes(second, "someone else's"));
  // This run comes after the name was dropped from the list, and whatever it tidies up must not
  // include the new file.
  EXPECT_EQ(CProcessStarter::Execute(u"true", 1), 1);
  EXPECT_TRUE(fs::exists(second));
  fs::remove(second);
  EXPECT_TRUE(PrivateFiles().empty());
}

// The clean-up deletes through the file layer: a left-over file with the read-only attribute
// stays (and stays on the list) until the attribute is gone.
TEST_F(ProcessStarterTest, CleanUpKeepsAReadOnlyFile) {
  KStringArray out;
  KStringArray err;
  ASSERT_EQ(
      CProcessStarter::Execute(
          u"sh -c \"f=$(readlink /proc/$$/fd/1); rm $f; mkdir $f; echo $f >&2\"", out, err, 1, 0),
      1);
  ASSERT_EQ(err.GetSize(), 1);
  const std::string left = U8(err.GetAt(0));
  ASSERT_TRUE(fs::is_directory(left));
  fs::remove(left);
  ASSERT_TRUE(custrel_test::WriteBytes(left, "left over"));
  const std::u16string name = pf::NameFromHost(left);
  // Plain POSIX unlink does not look at the file's own mode, since the folder's permissions
  // decide. A file that stays is thus the work of the file layer's attribute check.
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(name.c_str(), FILE_ATTRIBUTE_READONLY), 1);
  CProcessStarter::CleanTemporaryFiles();
  EXPECT_TRUE(fs::exists(left));
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(name.c_str(), FILE_ATTRIBUTE_NORMAL), 1);
  CProcessStarter::CleanTemporaryFiles();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(PrivateFiles().empty());
}

TEST_F(ProcessStarterTest, RunsOnSeveralThreadsKeepTheirOwnOutput) {
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [t] {
      for (int k = 0; k < 3; ++k) {
        // Each of the 12 runs has a word of its own, such as run2-1. Temporary files mixed up
        // between threads would bring back another word, a missing line or an extra one.
        const std::string word = "run" + std::to_string(t) + "-" + std::to_string(k);
        KStringArray out;
        KStringArray err;
        const std::u16string line =
            u"sh -c \"echo " + U16(word) + u"; echo " + U16(word) + u" >&2\"";
        if (CProcessStarter::Execute(line.c_str(), out, err, 1, 0) != 1) return false;
        if (Lines(out) != std::vector<std::string>{word}) return false;
        if (Lines(err) != std::vector<std::string>{word}) return false;
      }
      return true;
    }));
  }
  // Each get waits for its thread, so the folder is looked at after the last run has ended and
  // removed its files.
  for (auto &run : runs) EXPECT_TRUE(run.get());
  EXPECT_TRUE(PrivateFiles().empty());
}

TEST(ProcessHandle, IsWaitableLikeAThread) {
  pf::ProcessStartup startup;
  DWORD pid = 0;
  HANDLE process = pf::CreateProcessW(u"sleep 30", startup, &pid);
  ASSERT_NE(process, nullptr);
  EXPECT_GT(pid, 0u);
  EXPECT_EQ(pf::WaitForSingleObject(process, 0), pf::WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(pf::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, pf::STILL_ACTIVE);
  // Two threads wait on one handle, one without limit and one for 60 seconds. The host lets a
  // child be reaped once only, so that single end has to be passed on to both waiters.
  auto waiter1 = std::async(std::launch::async,
                            [process] { return pf::WaitForSingleObject(process, pf::INFINITE); });
  auto waiter2 =
      std::async(std::launch::async, [process] { return pf::WaitForSingleObject(process, 60000); });
  // The pause gives both threads time to start waiting. Should one be late, it finds the process
  // ended and gets the same result.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pf::KillProcessGroup(process));
  EXPECT_EQ(waiter1.get(), pf::WAIT_OBJECT_0);
  EXPECT_EQ(waiter2.get(), pf::WAIT_OBJECT_0);
  EXPECT_EQ(pf::WaitForSingleObject(process, 0), pf::WAIT_OBJECT_0);
  ASSERT_TRUE(pf::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, pf::kSignalExitBase + 9);
  EXPECT_TRUE(pf::KillProcessGroup(process));
  EXPECT_TRUE(pf::CloseHandle(process));
}

}  // namespace
