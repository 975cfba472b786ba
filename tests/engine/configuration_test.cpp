// The configuration file: its fixed order of lines, defaults and reading rules, judged also by
// python3 (zlib and the Windows-1252 code page) as an independent reader; a write waits for the
// change that another process makes under the configuration's lock.
#include "engine/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "archive/compress.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/settings.h"
#include "support/helper_process.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

std::u16string U(const KString &s) { return std::u16string(static_cast<const char16_t *>(s)); }

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    CCustrelState::SetFileNames(u"", Wide(dir.File("private/conf.dat")).c_str());
  }
  void TearDown() override { CCustrelState::SetFileNames(u"", u""); }

  // Compresses an ANSI text into a file as the configuration file is stored.
  std::u16string Compressed(const std::string &name, const std::string &text) {
    WriteBytes(dir.File(name + ".txt"), text);
    const std::u16string target = Wide(dir.File(name));
    EXPECT_EQ(CompressFile(Wide(dir.File(name + ".txt")).c_str(), target.c_str(), nullptr), 1);
    return target;
  }

  TextTempFolder dir;
};

// Gives every value that the file keeps a value of its own.
void FillEveryValue(CConfigurationInfo &c) {
  c.DialUp.EntryName = u"Office line";
  c.DialUp.UserName = u"dialer";
  c.DialUp.Password = u"dial pw";
  c.DialUp.RedialAttempts = 3;  // not kept in the file
  c.DialUp.RedialWait = 7;
  c.HTTPProxy.Address = u"proxy.example.org";
  c.HTTPProxy.Port = 3128;
  c.HTTPProxy.User = u"http user";
  c.HTTPProxy.Password = u"http pw";
  c.FTPProxy.ProxyHost = u"ftpproxy";
  c.FTPProxy.ProxyPort = 2121;
  c.FTPProxy.ProxyType = u"4";
  c.FTPProxy.ProxyUser = u"proxy user";
  c.FTPProxy.ProxyPassword = u"proxy pw";
  c.ServiceProvider.Value1 = 11;
  c.ServiceProvider.Text2 = u"sp two";
  c.ServiceProvider.Text3 = u"sp three";
  c.ServiceProvider.Text4 = u"sp four";
  c.ServiceProvider.Text5 = u"sp five";
  c.ServiceProvider.Value2 = 22;
  c.ServiceProvider.Value3 = 33;
  c.LogDelivery.Mail.Recipients = u"ops@example.org";
  c.LogDelivery.Mail.SMTPServer = u"smtp.example.org";
  c.LogDelivery.Mail.SMTPPort = 587;
  c.LogDelivery.Mail.POPServer = u"pop.example.org";
  c.LogDelivery.Mail.POPPort = 995;
  c.LogDelivery.Mail.POPUser = u"mailer";
  c.LogDelivery.Mail.POPPassword = u"mail pw \u00E9";
  c.LogDelivery.SystemMailRecipients = u"me@example.org";
  c.LogDelivery.SystemMailFlags = 9;  // not kept in the file
  c.LogDelivery.StorageType = 5;
  c.LogDelivery.MailOnlyOnErrorsOrWarnings = 1;
  c.ServiceProvider.Text1 = u"sp one";
  c.FTPLogonOption = 0;
  c.LastValue = 44;
}

TEST_F(ConfigurationTest, DefaultsWithoutAFile) {
  CConfigurationInfo c;
  EXPECT_TRUE(c.DialUp.EntryName.IsEmpty());
  EXPECT_EQ(c.DialUp.RedialAttempts, 10);
  EXPECT_EQ(c.DialUp.RedialWait, 5);
  EXPECT_EQ(c.FTPProxy.ProxyPort, 21);
  EXPECT_TRUE(c.FTPProxy.ProxyType.IsEmpty());
  EXPECT_EQ(c.FTPLogonOption, 1);
  EXPECT_EQ(c.HTTPProxy.Port, 8080);
  EXPECT_EQ(c.ServiceProvider.Value1, 2);
  EXPECT_EQ(c.ServiceProvider.Value2, 21);
  EXPECT_EQ(c.ServiceProvider.Value3, 0);
  EXPECT_EQ(c.LogDelivery.SystemMailFlags, 0);
  EXPECT_EQ(c.LogDelivery.Mail.SMTPPort, 25);
  EXPECT_EQ(c.LogDelivery.Mail.POPPort, 110);
  EXPECT_EQ(c.LogDelivery.StorageType, -1);
  EXPECT_EQ(c.LogDelivery.MailOnlyOnErrorsOrWarnings, 0);
  EXPECT_EQ(c.LastValue, 0);
  EXPECT_EQ(c.Load(nullptr), 0);  // the file does not exist
  EXPECT_EQ(c.Load(u""), 0);
}

TEST_F(ConfigurationTest, FileOrderSeenByAnIndependentReader) {
  CConfigurationInfo c;
  FillEveryValue(c);
  ASSERT_EQ(c.Save(nullptr), 1);
  const std::string file = dir.File("private/conf.dat");
  int rc = 0;
  const std::string out = custrel_test::RunPythonScript(
      dir,
      "import sys, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "text = zlib.decompressobj().decompress(data).decode('cp1252')\n"
      "sys.stdout.buffer.write(text.encode('latin-1'))\n",
      {file}, &rc);
  ASSERT_EQ(rc, 0);
  const std::string expected =
      "[DefaultConfiguration]\n"
      "=\n=\n=\n=0\n=\n=\n=0\n=0\n=0\n"                          // 2-10
      "=Office line\n=dialer\n=dial pw\n"                        // 11-13
      "=proxy.example.org\n=3128\n=http user\n=http pw\n"        // 14-17
      "=ftpproxy\n=2121\n=4\n=proxy user\n=proxy pw\n"           // 18-22
      "=11\n=sp two\n=sp three\n=sp four\n=sp five\n=22\n=33\n"  // 23-29
      "=0\n=\n"                                                  // 30-31
      "=ops@example.org\n=smtp.example.org\n=587\n=pop.example.org\n=995\n=mailer\n"
      "=mail pw \xE9\n"                                     // 32-38
      "=\n=me@example.org\n=5\n=1\n=sp one\n=0\n=\n=44\n";  // 39-46
  EXPECT_EQ(out, expected);
  EXPECT_EQ(U(c.GetFileContext()), U(KString::GetStringFromANSI(expected.c_str(), 0)));

  // Everything the file keeps comes back; the redial values and system-mail flags do not.
  CConfigurationInfo back;
  ASSERT_EQ(back.Load(nullptr), 1);
  EXPECT_EQ(U(back.GetFileContext()), U(c.GetFileContext()));
  EXPECT_EQ(U(back.LogDelivery.Mail.POPPassword), u"mail pw \u00E9");
  EXPECT_EQ(back.DialUp.RedialAttempts, 10);
  EXPECT_EQ(back.DialUp.RedialWait, 5);
  EXPECT_EQ(back.LogDelivery.SystemMailFlags, 0);
  EXPECT_EQ(back.HTTPProxy.Port, 3128);
  EXPECT_EQ(back.LastValue, 44);

  // The file holds passwords: only its owner can reach it and its folder.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.File("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that exists already keeps its mode; the file in it is private all the same.
  ASSERT_EQ(mkdir(dir.File("open").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.File("open").c_str(), 0755), 0);
  ASSERT_EQ(c.Save(Wide(dir.File("open/conf.dat")).c_str()), 1);
  ASSERT_EQ(stat(dir.File("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir.File("open/conf.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigurationTest, ReadingRules) {
  const std::string header = "[DefaultConfiguration]\n";
  auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
      text += '=';
      text += std::to_string(i);
      text += '\n';
    }
    return text;
  };
  CConfigurationInfo base;
  const KString defaults = base.GetFileContext();

  // 28 parts (header counted): nothing changes.
  {
    CConfigurationInfo c;
    std::string text = header + lines(2, 28);
    text.pop_back();  // no final line feed: exactly 28 parts
    EXPECT_EQ(c.Load(Compressed("short.dat", text).c_str()), 1);
    EXPECT_EQ(U(c.GetFileContext()), U(defaults));
  }
  // A header in another case: nothing changes.
  {
    CConfigurationInfo c;
    EXPECT_EQ(c.Load(Compressed("header.dat", "[defaultconfiguration]\n" + lines(2, 46)).c_str()),
              1);
    EXPECT_EQ(U(c.GetFileContext()), U(defaults));
  }
  // 32 parts after the header: the recipients (32) and SMTP server (33) are taken, the SMTP
  // port (34) is not; a line without '=' leaves its value.
  {
    CConfigurationInfo c;
    std::string text = header + lines(2, 14) + "3128\n" + lines(16, 33);
    text.pop_back();
    EXPECT_EQ(c.Load(Compressed("partial.dat", text).c_str()), 1);
    EXPECT_EQ(U(c.HTTPProxy.Address), u"14");
    EXPECT_EQ(c.HTTPProxy.Port, 8080);
    EXPECT_EQ(U(c.HTTPProxy.User), u"16");
    EXPECT_EQ(U(c.FTPProxy.ProxyType), u"20");
    EXPECT_EQ(c.ServiceProvider.Value1, 23);
    EXPECT_EQ(c.ServiceProvider.Value3, 29);
    EXPECT_EQ(U(c.LogDelivery.Mail.Recipients), u"32");
    EXPECT_EQ(U(c.LogDelivery.Mail.SMTPServer), u"33");
    EXPECT_EQ(c.LogDelivery.Mail.SMTPPort, 25);
    EXPECT_TRUE(c.ServiceProvider.Text1.IsEmpty());
    EXPECT_EQ(c.LastValue, 0);
  }
  // An uncompressed file is not read.
  {
    CConfigurationInfo c;
    WriteBytes(dir.File("plain.dat"), header + lines(2, 46));
    EXPECT_EQ(c.Load(Wide(dir.File("plain.dat")).c_str()), 0);
    EXPECT_EQ(U(c.GetFileContext()), U(defaults));
  }
}

// A configuration file that was cut short (or has bytes after its stream) is not read: the
// values stay as they were, even where the part that inflates holds every line.
TEST_F(ConfigurationTest, DamagedFileChangesNothing) {
  CConfigurationInfo written;
  FillEveryValue(written);
  ASSERT_EQ(written.Save(nullptr), 1);
  const std::string whole = ReadBytes(dir.File("private/conf.dat"));
  ASSERT_GT(whole.size(), 8u);
  CConfigurationInfo base;
  const KString defaults = base.GetFileContext();
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"one byte", whole.substr(0, 1)},
      {"the header only", whole.substr(0, 2)},
      {"halfway", whole.substr(0, whole.size() / 2)},
      {"before the flush marker", whole.substr(0, whole.size() - 4)},
      {"without its last byte", whole.substr(0, whole.size() - 1)},
      {"followed by a byte", whole + "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(dir.File("cut.dat"), c.bytes));
    CConfigurationInfo loaded;
    EXPECT_EQ(loaded.Load(Wide(dir.File("cut.dat")).c_str()), 0);
    EXPECT_EQ(U(loaded.GetFileContext()), U(defaults));
  }
  CConfigurationInfo loaded;
  ASSERT_EQ(loaded.Load(nullptr), 1);
  EXPECT_EQ(U(loaded.GetFileContext()), U(written.GetFileContext()));
}

TEST_F(ConfigurationTest, ValuesWithLineBreaksAreRefused) {
  CConfigurationInfo c;
  c.HTTPProxy.Password = u"pw\n=injected";
  EXPECT_EQ(U(c.FindValueWithLineBreak()), u"HTTP proxy password");
  EXPECT_EQ(c.Save(nullptr), 0);
  EXPECT_EQ(IsFileExist(Wide(dir.File("private/conf.dat")).c_str()), 0);
  c.HTTPProxy.Password = u"pw";
  c.LogDelivery.Mail.POPUser = u"user\r";
  EXPECT_EQ(c.Save(nullptr), 0);
  c.LogDelivery.Mail.POPUser = u"user";
  EXPECT_TRUE(c.FindValueWithLineBreak().IsEmpty());
  EXPECT_EQ(c.Save(nullptr), 1);
}

bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 2000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Another process's change of the configuration file argv[0], made as the dial-up use of the
// destinations makes one: under the configuration's lock it reads the file, says so (the file
// argv[1]), waits for the file argv[2], and writes the file with its own HTTP proxy.
CUSTREL_TEST_HELPER(change_configuration) {
  if (argc < 3) return 10;
  CCustrelState::SetFileNames(u"", Wide(argv[0]).c_str());
  CLockSemaphore lock(u"OrvantaConfigurationLock", 0);
  if (lock.Lock(0xFFFFFFFFu) == 0) return 11;
  CConfigurationInfo stored;
  if (stored.Load(nullptr) == 0) return 12;
  if (!WriteBytes(argv[1], "read")) return 13;
  if (!WaitForFile(argv[2])) return 14;
  stored.HTTPProxy.Address = u"helper.example.test";
  const int saved = stored.Save(nullptr);
  lock.UnLock();
  return saved == 1 ? 0 : 15;
}

// Two writers of the configuration: while another process changes the file under the
// configuration's lock, a save of this process waits, so that it comes after the other's change
// rather than being lost under the other's older copy.
TEST_F(ConfigurationTest, ASaveWaitsForTheChangeThatAnotherProcessMakesUnderTheLock) {
  // Locks of this test alone, shared with its helper.
  setenv("CUSTREL_LOCK_PREFIX", ("configuration-test-" + std::to_string(getpid()) + "-").c_str(),
         1);
  const std::string file = dir.File("private/conf.dat");
  {
    CConfigurationInfo first;
    first.HTTPProxy.Address = u"first.example.test";
    ASSERT_EQ(first.Save(nullptr), 1);
  }
  CConfigurationInfo mine;  // read before the other process's change
  mine.HTTPProxy.Address = u"mine.example.test";
  const pid_t helper = custrel_test::StartHelper("change_configuration",
                                                 {file, dir.File("helper-read"), dir.File("go")});
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(WaitForFile(dir.File("helper-read")));
  std::atomic<bool> saved{false};
  std::thread writer([&] { saved = mine.Save(nullptr) == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved.load());
  ASSERT_TRUE(WriteBytes(dir.File("go"), "go"));
  EXPECT_EQ(custrel_test::WaitHelper(helper), 0);
  writer.join();
  EXPECT_TRUE(saved.load());
  CConfigurationInfo loaded;
  ASSERT_EQ(loaded.Load(nullptr), 1);
  EXPECT_EQ(U(loaded.HTTPProxy.Address), u"mine.example.test");
}

}  // namespace
