/*
 * Checks the translation between Windows paths and host paths in both directions, over one table
 * of drive and share mappings that the whole process shares. Tests change that table through the
 * mapping setters, and the fixture resets it around each of them. Reading the table from the
 * environment needs a process that has not used it yet, so that test starts a helper and judges it
 * by its exit code. The remaining tests cover file names that are not valid UTF-8 and the flags of
 * an opened file.
 */
#include "foundation/platform/hostpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/helper_process.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

// Runs in a fresh process, where the map reads CUSTREL_PATH_MAP at its first use.
CUSTREL_TEST_HELPER(path_map_from_environment) {
  std::string a, b, c;
  // The drive and the share are asked for in another case than the variable gives them, and C:
  // must still lead to the root although the variable does not mention it.
  bool ok = pf::ToHostPath(u"d:\\x\\y", a) && a == "/mnt/d/x/y" &&
            pf::ToHostPath(u"\\\\Srv\\Share\\f", b) && b == "/srv/share/f" &&
            pf::ToHostPath(u"C:\\etc", c) && c == "/etc";
  return ok ? 0 : 1;
}

class HostPathTest : public ::testing::Test {
 protected:
  // The mappings outlive a test object, so they are reset on both sides: a drive set in one test
  // would otherwise change the answers in the next.
  void SetUp() override { pf::ResetPathMappings(); }
  void TearDown() override { pf::ResetPathMappings(); }
};

TEST_F(HostPathTest, WindowsFormToHostForm) {
  // The slash at the end of the root must not be doubled or kept: d: gives /srv/data, and
  // D:\set\db.dat gives /srv/data/set/db.dat.
  pf::SetDriveMapping(u'd', u"/srv/data/");
  pf::SetShareMapping(u"\\\\FileSrv\\Public", u"/mnt/public");
  struct Case {
    const char16_t *in;
    const char *out;
  } cases[] = {
      {u"C:\\Users\\a b\\x.txt", "/Users/a b/x.txt"},
      {u"c:/etc/hosts", "/etc/hosts"},
      {u"C:", "/"},
      {u"C:\\", "/"},
      {u"\\\\?\\C:\\long\\name", "/long/name"},
      {u"D:\\set\\db.dat", "/srv/data/set/db.dat"},
      {u"d:", "/srv/data"},
      {u"\\\\fileSRV\\public\\docs\\r.doc", "/mnt/public/docs/r.doc"},
      {u"//FileSrv/Public", "//FileSrv/Public"},  // starts with '/': a host path
      {u"\\\\?\\UNC\\FileSrv\\Public\\q", "/mnt/public/q"},
      {u"/var/tmp\\mixed/seps", "/var/tmp/mixed/seps"},
      {u"\\rooted\\path", "/rooted/path"},
      {u"relative\\sub\\f", "relative/sub/f"},
      {u"..\\up", "../up"},
      {u"C:\\\u00e9t\u00e9\\\U0001F600", "/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) {
    std::string host;
    EXPECT_TRUE(pf::ToHostPath(c.in, host)) << std::string(c.out);
    EXPECT_EQ(host, c.out);
  }
}

TEST_F(HostPathTest, UnmappedDrivesAndSharesFailWithPathNotFound) {
  const char16_t *bad[] = {u"E:\\x", u"\\\\nobody\\share\\x", u"\\\\server", u"\\\\?\\UNC\\s\\t"};
  for (const char16_t *p : bad) {
    std::string host = "unchanged";
    // Cleared in each round, so that ENOENT can only come from this call and not from the round
    // before.
    errno = 0;
    EXPECT_FALSE(pf::ToHostPath(p, host));
    EXPECT_EQ(errno, ENOENT);
  }
  pf::SetDriveMapping(u'C', nullptr);  // even the default can be removed
  std::string host;
  EXPECT_FALSE(pf::ToHostPath(u"C:\\x", host));
  EXPECT_FALSE(pf::IsDriveMapped(u'C'));
  pf::ResetPathMappings();
  EXPECT_TRUE(pf::IsDriveMapped(u'c'));
}

TEST_F(HostPathTest, MappingsComeFromTheEnvironment) {
  // The entry without an equals sign must not spoil the ones before it. The variable has to be set
  // before the helper starts, as the child takes its environment from this process.
  setenv("CUSTREL_PATH_MAP", "D:=/mnt/d/;\\\\srv\\share=/srv/share;bogus;Q=/q", 1);
  int rc = custrel_test::RunHelper("path_map_from_environment");
  unsetenv("CUSTREL_PATH_MAP");
  EXPECT_EQ(rc, 0);
}

TEST_F(HostPathTest, HostFormToWindowsFormUsesTheLongestRoot) {
  pf::SetShareMapping(u"\\\\FileSrv\\Public", u"/mnt/public");
  pf::SetDriveMapping(u'M', u"/mnt");
  EXPECT_EQ(pf::FromHostPath("/home/u/x"), u"C:\\home\\u\\x");
  EXPECT_EQ(pf::FromHostPath("/"), u"C:\\");
  EXPECT_EQ(pf::FromHostPath("/mnt/other"), u"M:\\other");
  EXPECT_EQ(pf::FromHostPath("/mnt/public/a/b"), u"\\\\FileSrv\\Public\\a\\b");
  // /mnt/publicity begins with the same characters as /mnt/public, but a root counts only up to a
  // whole path component, so the shorter root /mnt wins.
  EXPECT_EQ(pf::FromHostPath("/mnt/publicity"), u"M:\\publicity");
  EXPECT_EQ(pf::FromHostPath("rel/a"), u"rel\\a");
  // C: stands for the host root and so covers every absolute path; only without it can a path lie
  // under no root.
  pf::SetDriveMapping(u'C', nullptr);
  // Under no root: host form with '\', which maps back to the same host path.
  std::u16string w = pf::FromHostPath("/srv/x");
  EXPECT_EQ(w, u"\\srv\\x");
  std::string back;
  ASSERT_TRUE(pf::ToHostPath(w.c_str(), back));
  EXPECT_EQ(back, "/srv/x");
}

TEST_F(HostPathTest, HostNamesThatAreNotUtf8ComeBackToTheSameBytes) {
  const std::string names[] = {
      "plain",        "caf\xc3\xa9", "bad\xff\xfe", "\xed\xa0\x80lone", "\xf0\x9f\x98\x80",
      "trunc\xe2\x82"};
  for (const std::string &n : names) {
    std::u16string w = pf::NameFromHost(n);
    EXPECT_EQ(pf::NameToHost(w), n);
  }
  EXPECT_EQ(pf::NameFromHost("caf\xc3\xa9"), u"caf\u00e9");
  // A byte that is no UTF-8 becomes a lone low surrogate, 0xDC00 plus the byte: 0xFF gives 0xDCFF.
  // Valid text never holds one, so the way back is unambiguous.
  EXPECT_EQ(pf::NameFromHost("x\xff"), std::u16string(u"x\xdcff"));
}

TEST_F(HostPathTest, OpenHostFileIsCloseOnExec) {
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  std::u16string w = pf::FromHostPath(tmp.File("f.txt"));
  std::FILE *f = pf::OpenHostFile(w.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fileno(f)));
  std::string key, flags;
  while (info >> key && key != "flags:") {
  }
  info >> flags;
  std::fclose(f);
  // O_CLOEXEC is 02000000 in the octal flags the kernel reports.
  ASSERT_GE(flags.size(), 7u);
  // Counts digits from the right, as leading ones vary: in 02100001 the size 8 less 7 gives index
  // 1, the digit 2, whose bit 2 is the flag.
  EXPECT_TRUE((flags[flags.size() - 7] - '0') & 2) << flags;
  errno = 0;
  EXPECT_EQ(pf::OpenHostFile(u"Z:\\nothing", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
