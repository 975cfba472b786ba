/*
 * Checks the helpers for paths, folders, copying, comparing, temporary names and system services,
 * where possible against an outside judge such as diff, du, df, cmp or id run through Shell. The
 * fixture gives a test its own temporary folder: F names a file in it for the host calls that
 * prepare and inspect, WF names the same file as a drive path for the functions under test.
 * Several tests change state of the whole process (current folder, clock, time zone, TMPDIR,
 * module file name) and must put it back, since later tests run in the same process.
 */
#include "foundation/fileutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/filehandle.h"
#include "foundation/memblock.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "support/helper_process.h"
#include "support/memory_fs.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::RunWithInput;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// The effective capabilities of this process as the kernel reports them.
uint64_t EffectiveCapabilities() {
  const std::string status = custrel_test::ReadBytes("/proc/self/status");
  // The leading line break ties the match to the start of a line. The searched text is 8
  // characters long, so the number is read from right behind the colon, as hexadecimal; without
  // such a line the answer is 0.
  const size_t at = status.find("\nCapEff:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 8, nullptr, 16);
}

// Widens unit by unit without decoding, which is right for ASCII paths.
std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }
// The parentheses make a pipeline such as "df ... | tail" one command. The exit code that comes
// back for a pipeline is that of its last part.
std::string Shell(const std::string &command, int *rc = nullptr) {
  return RunWithInput("(" + command + ")", "/dev/null", rc);
}
// Repeatable test data whose 512-byte stretches differ, so a piece copied to the wrong place
// shows. With seed 1, byte 0 is 7 and byte 1 is 138; at byte 512 the product is a multiple of 256,
// and i >> 9 adds 1, which gives 8 instead of 7.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}
// "bv_<digits>_<digits>_<digits>.tmp"
bool IsTempName(const std::string &name) {
  // The shortest fitting name is "bv_1_2_3.tmp" with 12 characters. The length test comes first,
  // so the comparison of the last four characters and the cut below stay inside the text.
  if (name.size() < 12 || name.compare(0, 3, "bv_") != 0 ||
      name.compare(name.size() - 4, 4, ".tmp") != 0) {
    return false;
  }
  std::string middle = name.substr(3, name.size() - 7);
  int groups = 1;
  bool digit = false;
  for (char c : middle) {
    // An underscore closes a group and needs a digit before it, so "1__2" fails at the second one.
    // The flag starts again at false for the next group.
    if (c == '_') {
      if (!digit) return false;
      ++groups;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  // The last group has no underscore to close it, so its digit is checked here: "1_2_" counts
  // three groups but ends without one.
  return digit && groups == 3;
}
// lstat looks at the name itself, so a link counts as present even when its target is gone, and a
// removed link is told apart from a removed target.
bool HostExists(const std::string &p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.ok()); }
  std::string F(const std::string &name) const { return tmp.File(name); }
  // Takes names with either slash, as the tests write both "a\\b" and "src/one.bin".
  std::u16string WF(const std::string &name) const { return DefaultDrivePath(F(name)); }
  TextTempFolder tmp;
};

// ---- path texts ----

TEST(FileUtilPaths, NameParts) {
  // A name without a separator has an empty folder part; otherwise the folder keeps its closing
  // separator, so folder plus short name gives the whole path again.
  EXPECT_EQ(GetFileFolder(u"name.txt"), u"");
  EXPECT_EQ(GetFileFolder(u"C:\\a\\b.txt"), u"C:\\a\\");
  EXPECT_EQ(GetFileFolder(u"/srv/x/y"), u"/srv/x/");
  EXPECT_EQ(GetShortFileName(u"C:\\a\\b.txt"), u"b.txt");
  EXPECT_EQ(GetShortFileName(u"plain"), u"plain");
  EXPECT_EQ(GetFileTitle(u"c:\\a\\b.tar.gz"), u"b.tar");
  // The dot in the folder name "a.d" is not taken for the start of an extension.
  EXPECT_EQ(GetFileTitle(u"c:\\a.d\\noext"), u"noext");
}

// A common beginning is not enough: behind "C:\Data" the path "C:\Data2\x" goes on with "2", not
// with a separator, so it lies outside. Case is ignored, either slash parts the names, a folder is
// not below itself, and an empty folder contains nothing.
TEST(FileUtilPaths, IsSubFolderNeedsSeparator) {
  struct Case {
    const char16_t *folder, *path;
    int expected;
  } cases[] = {
      {u"C:\\Data", u"C:\\Data2\\x", 0},
      {u"C:\\Data", u"c:\\data\\x", 1},
      {u"C:\\Data", u"C:\\Data\\", 1},
      {u"C:\\Data", u"C:\\Data", 0},
      {u"C:\\Data\\", u"C:\\Data\\x", 1},
      {u"C:\\Data", u"C:\\Dat", 0},
      {u"/srv", u"/srv/a", 1},
      {u"", u"C:\\x", 0},
      {u"C:\\a", u"C:\\ab", 0},
      {u"C:\\a", u"C:\\a/b", 1},
  };
  // The string's member answers as the free function does.
  for (const Case &c : cases) {
    EXPECT_EQ(IsSubFolder(c.folder, c.path), c.expected)
        << AsciiText(c.folder) << " " << AsciiText(c.path);
    EXPECT_EQ(KString(c.folder).IsSubFolder(c.path), c.expected)
        << "member: " << AsciiText(c.folder) << " " << AsciiText(c.path);
  }
}

TEST(FileUtilPaths, PureAbsoluteName) {
  EXPECT_EQ(GetPureAbsoluteFileName(u"C:\\a\\.\\b\\..\\c"), u"C:\\a\\c");
  // Surplus ".." steps stop at the root. For a network path the root is the share, so
  // "\\srv\share" survives two steps up from "a".
  EXPECT_EQ(GetPureAbsoluteFileName(u"C:\\a\\..\\..\\x"), u"C:\\x");
  EXPECT_EQ(GetPureAbsoluteFileName(u"\\\\srv\\share\\a\\..\\..\\b"), u"\\\\srv\\share\\b");
  EXPECT_EQ(GetPureAbsoluteFileName(u""), u"");
  KString cwd = GetCurrentDirectoryW();
  KString expected = cwd;
  // The current folder ends in a backslash when it is a drive's root; adding another would spoil
  // the expected text.
  if (expected[expected.GetLength() - 1] != u'\\') expected += u'\\';
  expected += u"q";
  EXPECT_EQ(GetPureAbsoluteFileName(u"sub\\..\\.\\q"), static_cast<const char16_t *>(expected));
}

TEST(FileUtilPaths, SmallTextHelpers) {
  char a[] = "line\r\n";
  RemoveLastLineEnd(a);
  EXPECT_STREQ(a, "line");
  char16_t w[] = u"x\n\r";  // a trailing "\n" first, then a trailing "\r"
  RemoveLastLineEnd(w);
  EXPECT_EQ(std::u16string(w), u"x\n");
  char16_t r[] = u"a/b/c";
  ReplaceCharacter(r, u'/', u'\\');
  EXPECT_EQ(std::u16string(r), u"a\\b\\c");
  // Drive letter, colon and the separator behind them go together; a path without a drive comes
  // back unchanged.
  EXPECT_EQ(std::u16string(SkipDrivePrefix(u"C:\\dir\\f")), u"dir\\f");
  EXPECT_EQ(std::u16string(SkipDrivePrefix(u"C:")), u"");
  EXPECT_EQ(std::u16string(SkipDrivePrefix(u"\\x")), u"\\x");
}

TEST(FileUtilPaths, CommandLineArguments) {
  char text[] = "a \"b c\" d";
  char *argv[8];
  EXPECT_EQ(ParseCommandLineToArgumentList(text, 0, argv, 8), 3);  // the last one counts too
  EXPECT_STREQ(argv[0], "a");
  EXPECT_STREQ(argv[1], "b c");
  EXPECT_STREQ(argv[2], "d");
  EXPECT_EQ(argv[3], nullptr);

  char open[] = "x \"runs to the end";
  // A second argument of 1 leaves slot 0 empty and stores from slot 1. The count includes that
  // slot: two arguments give 3. A quote that is never closed takes the rest of the text.
  EXPECT_EQ(ParseCommandLineToArgumentList(open, 1, argv, 8), 3);
  EXPECT_EQ(argv[0], nullptr);
  EXPECT_STREQ(argv[2], "runs to the end");

  char many[] = "a b c";
  // Three arguments do not fit two slots, which is reported as -1 rather than as a shortened list.
  EXPECT_EQ(ParseCommandLineToArgumentList(many, 0, argv, 2), -1);
  char blank[] = "   ";
  EXPECT_EQ(ParseCommandLineToArgumentList(blank, 0, argv, 2), 0);
}

// ---- folders ----

TEST_F(FileUtilTest, MakeDirectoryMakesEveryLevelWithoutChangingCurrentFolder) {
  // Kept to compare with after the calls, and to return to at the end of the test.
  KString before = GetCurrentDirectoryW();
  std::u16string deep = WF("a\\b\\c\\");
  EXPECT_EQ(MakeDirectory(deep.c_str()), 1);
  EXPECT_TRUE(pf::IsExistingFolder(WF("a\\b\\c").c_str()));
  EXPECT_EQ(MakeDirectory(deep.c_str()), 1);  // already there
  EXPECT_EQ(GetCurrentDirectoryW(), static_cast<const char16_t *>(before));

  ASSERT_TRUE(WriteBytes(F("file"), "x"));
  EXPECT_EQ(MakeDirectory(WF("file").c_str()), 0);  // a file is no folder
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_ALREADY_EXISTS);
  // No folder can be made below a plain file either.
  EXPECT_EQ(MakeDirectory(WF("file\\below").c_str()), 0);

  // A server without a share names no place where a folder could be made.
  EXPECT_EQ(MakeDirectory(u"\\\\server"), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_PATH_NOT_FOUND);
  // A bare file name has no folder part to make, which counts as failure; the next call makes
  // "m\n" but not the file.
  EXPECT_EQ(MakeDirectoryForFile(u"bare.txt"), 0);
  EXPECT_EQ(MakeDirectoryForFile(WF("m\\n\\f.txt").c_str()), 1);
  EXPECT_TRUE(pf::IsExistingFolder(WF("m\\n").c_str()));

  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_EQ(MakeDirectory(u".\\rel\\x"), 1);
  EXPECT_TRUE(HostExists(F("rel/x")));
  // Must come before the temporary folder goes, or later tests would run in a folder that no
  // longer exists.
  ASSERT_TRUE(pf::SetCurrentDirectoryPath(before));
}

TEST_F(FileUtilTest, CopyDirectoryMatchesDiffAndKeepsAttributesAndTimes) {
  ASSERT_EQ(MakeDirectory(WF("src\\sub\\deeper").c_str()), 1);
  ASSERT_EQ(MakeDirectory(WF("src\\empty").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("src/one.bin"), Pattern(100000, 1)));
  ASSERT_TRUE(WriteBytes(F("src/sub/two.txt"), "two"));
  ASSERT_TRUE(WriteBytes(F("src/sub/deeper/zero"), ""));
  ASSERT_TRUE(WriteBytes(F("src/ro.txt"), "read only"));
  // Two different times, so that a mix-up of the two would show when the copy's modification time
  // is read below.
  ASSERT_EQ(CFileAPI::SetFileTime(WF("src/one.bin").c_str(), 1000000000, 1100000000), 1);
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(WF("src/ro.txt").c_str(), FILE_ATTRIBUTE_READONLY), 1);
  // A link to a folder outside the tree is not entered.
  ASSERT_EQ(MakeDirectory(WF("outside").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("outside/secret"), "s"));
  ASSERT_EQ(symlink(F("outside").c_str(), F("src/link").c_str()), 0);

  ASSERT_EQ(CopyDirectory(WF("src").c_str(), WF("dst").c_str()), 1);
  int rc = -1;
  // --no-dereference makes diff compare links as links; otherwise it would walk through src/link
  // into the outside folder.
  std::string diff = Shell("diff -r --no-dereference '" + F("src") + "' '" + F("dst") + "'", &rc);
  // The only difference diff sees is the link that was not followed.
  EXPECT_EQ(diff, "Only in " + F("src") + ": link\n");
  EXPECT_FALSE(HostExists(F("dst/link")));
  EXPECT_TRUE(HostExists(F("dst/empty")));
  _stat64 st;
  ASSERT_EQ(CFileAPI::stat(WF("dst/one.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1100000000);
  EXPECT_NE(CFileAPI::RetrieveFileAttributes(WF("dst/ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
            0u);
  // Copying again over the read-only copy works.
  EXPECT_EQ(CopyDirectory(WF("src").c_str(), WF("dst").c_str()), 1);
}

TEST_F(FileUtilTest, CopyDirectoryRefusesTargetInsideSource) {
  ASSERT_EQ(MakeDirectory(WF("src\\a").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("src/a/f"), "f"));
  // A copy into its own source would keep meeting its own output. The refusal comes before
  // anything is made, as the missing src/a/copy shows.
  EXPECT_EQ(CopyDirectory(WF("src").c_str(), WF("src\\a\\copy").c_str()), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(HostExists(F("src/a/copy")));
  EXPECT_EQ(CopyDirectory(WF("src").c_str(), U(F("src") + "/").c_str()), 0);
  // The same folder through a link.
  ASSERT_EQ(symlink(F("src").c_str(), F("alias").c_str()), 0);
  // The text of "alias\new" does not begin with that of "src", so the check has to see where the
  // link leads.
  EXPECT_EQ(CopyDirectory(WF("src").c_str(), WF("alias\\new").c_str()), 0);
  EXPECT_FALSE(HostExists(F("src/new")));
  // A missing source is no success.
  EXPECT_EQ(CopyDirectory(WF("missing").c_str(), WF("out").c_str()), 0);
  EXPECT_FALSE(HostExists(F("out")));
}

TEST_F(FileUtilTest, DirectorySizeMatchesDu) {
  ASSERT_EQ(MakeDirectory(WF("t\\s1\\s2").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("t/a"), Pattern(12345, 2)));
  ASSERT_TRUE(WriteBytes(F("t/s1/b"), Pattern(70000, 3)));
  ASSERT_TRUE(WriteBytes(F("t/s1/s2/c"), "c"));
  // The link targets are large and lie outside "t": following either link would push the sum far
  // beyond what du reports.
  ASSERT_TRUE(WriteBytes(F("big"), Pattern(500000, 4)));
  ASSERT_EQ(MakeDirectory(WF("bigdir").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("bigdir/x"), Pattern(300000, 5)));
  ASSERT_EQ(symlink(F("big").c_str(), F("t/linkfile").c_str()), 0);
  ASSERT_EQ(symlink(F("bigdir").c_str(), F("t/s1/linkdir").c_str()), 0);

  // Sums everything that is no folder, by length in bytes (-b), with a link counted as itself.
  // Names travel with null ends, so odd characters do no harm; the last line holds the total, and
  // stoull reads the number at its start. Depth 1 is the counterpart of the flag 0 below, which
  // leaves subfolders out.
  auto du = [&](const std::string &depth) {
    std::string out = Shell("find '" + F("t") + "' " + depth +
                            " ! -type d -print0 | du -b -c --files0-from=- | tail -n 1");
    return std::stoull(out);
  };
  EXPECT_EQ(GetDirectorySize(WF("t").c_str(), 1), du(""));
  EXPECT_EQ(GetDirectorySize(WF("t").c_str(), 0), du("-maxdepth 1"));
  EXPECT_EQ(GetDirectorySize(WF("missing").c_str(), 1), 0u);
}

TEST_F(FileUtilTest, DeleteDirectoryRemovesTreeButNotWhatLinksPointTo) {
  ASSERT_EQ(MakeDirectory(WF("d\\x\\y").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("d/x/y/ro"), "r"));
  // Neither attribute may stop the removal below.
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(WF("d/x/y/ro").c_str(),
                                          FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            1);
  ASSERT_EQ(MakeDirectory(WF("keep").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("keep/k"), "k"));
  ASSERT_EQ(symlink(F("keep").c_str(), F("d/x/link").c_str()), 0);

  int cancel = 1;
  // A cancelled run also returns 1, here with the tree untouched. A caller that needs to know
  // whether the folder is gone has to look at its own flag as well.
  EXPECT_EQ(DeleteDirectory(WF("d").c_str(), &cancel), 1);
  EXPECT_TRUE(HostExists(F("d/x/y/ro")));

  cancel = 0;
  // The link inside the tree goes with the tree, while the folder it points to keeps its file.
  EXPECT_EQ(DeleteDirectory(WF("d").c_str(), &cancel), 1);
  EXPECT_FALSE(HostExists(F("d")));
  EXPECT_TRUE(HostExists(F("keep/k")));

  // A link given as the folder is removed itself.
  ASSERT_EQ(symlink(F("keep").c_str(), F("l2").c_str()), 0);
  EXPECT_EQ(DeleteDirectory(WF("l2").c_str(), nullptr), 1);
  EXPECT_FALSE(HostExists(F("l2")));
  EXPECT_TRUE(HostExists(F("keep/k")));
}

TEST_F(FileUtilTest, DeleteDirectoryReportsWhatItCouldNotRemove) {
  ASSERT_EQ(MakeDirectory(WF("busy").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("busy/open"), "o"));
  // A file that is open without the right to delete it stays, and so does its folder.
  CAutoCloseFileHandle held(CFileAPI::open_rb(WF("busy/open").c_str()));
  ASSERT_TRUE(held.IsOK());
  EXPECT_EQ(DeleteDirectory(WF("busy").c_str(), nullptr), 0);
  EXPECT_TRUE(HostExists(F("busy/open")));
  // Once the handle is closed the same call succeeds, which shows that the open file was the one
  // obstacle.
  held.close();
  EXPECT_EQ(DeleteDirectory(WF("busy").c_str(), nullptr), 1);
  EXPECT_FALSE(HostExists(F("busy")));
}

TEST_F(FileUtilTest, FreeSpaceMatchesDf) {
  uint64_t freeBytes = 0, total = 0;
  // The path need not exist: the answer is for the volume on which it would lie.
  ASSERT_EQ(GetDiscFreeSpace(WF("not\\yet\\there.txt").c_str(), &freeBytes, &total), 1);
  std::string out = Shell("df -B1 --output=size,avail '" + tmp.path() + "' | tail -n 1");
  unsigned long long dfSize = 0, dfAvail = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%llu %llu", &dfSize, &dfAvail), 2);
  EXPECT_EQ(total, dfSize);
  // Other programs write meanwhile: the free space agrees within 64 MB.
  EXPECT_LT(freeBytes > dfAvail ? freeBytes - dfAvail : dfAvail - freeBytes, 64ull << 20);
  // The total may be left out with a null pointer, but a null path fails.
  EXPECT_EQ(GetDiscFreeSpace(WF("x").c_str(), &freeBytes, nullptr), 1);
  EXPECT_EQ(GetDiscFreeSpace(nullptr, &freeBytes, &total), 0);
}

TEST_F(FileUtilTest, VolumeInformation) {
  CVolumeInfo a, b;
  ASSERT_EQ(a.GetInfo(WF("").c_str()), 1);
  // A file that does not exist still yields the volume's data, equal to that of the folder above
  // it.
  ASSERT_EQ(b.GetInfo(WF("missing\\file").c_str()), 1);
  EXPECT_TRUE(a == b);
  std::string type = Shell("df --output=fstype '" + tmp.path() + "' | tail -n 1");
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  EXPECT_EQ(AsciiText(a.GetFileSystemName()), type);
  EXPECT_EQ(IsVolumeSupportFeature(WF("").c_str(), pf::FILE_CASE_SENSITIVE_SEARCH), 1);
  EXPECT_EQ(a.GetInfo(u"\\\\server"), 0);
  // The root folder is on a fixed disk here: a block device's name, or none for a mount without
  // one.
  EXPECT_EQ(IsHardDiskVolume(u"C:\\"), 1);
  const std::u16string device = static_cast<const char16_t *>(GetDiskDeviceName(u"C:\\", 1));
  EXPECT_TRUE(device.empty() || device.rfind(u"Harddisk\\", 0) == 0) << AsciiText(device.c_str());
}

// ---- temporary names ----

TEST_F(FileUtilTest, TemporaryFilesAreCreatedExclusivelyInAPrivateFolder) {
  // Starts at the present time and then stands still, so three names are asked for at one and the
  // same moment.
  pf::FakeClock clock(pf::WallTicks(), 0);
  pf::SetClock(&clock);
  KString first = GenerateTempFileName();
  KString second = GenerateTempFileName();
  KString beside = GenerateTempFileName(WF("target.dat").c_str());
  // Taken out before the first ASSERT: that could leave the test early, and the clock in use would
  // then be a local object that is gone.
  pf::SetClock(nullptr);
  // Names come without waiting for the clock to move on, and differ though it stands still.
  EXPECT_EQ(clock.SleptMs(), 0u);
  ASSERT_FALSE(first.IsEmpty());
  EXPECT_NE(first, static_cast<const char16_t *>(second));
  for (const KString &name : {first, second, beside}) {
    std::string host;
    ASSERT_TRUE(pf::ToHostPath(name, host));
    EXPECT_TRUE(IsTempName(AsciiText(GetShortFileName(name)))) << host;
    struct stat st {};
    ASSERT_EQ(lstat(host.c_str(), &st), 0) << host;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Readable and writable for the owner alone, from the moment the name is handed out.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first two files do not lie in the fixture's folder, so they are removed by hand.
    unlink(host.c_str());
  }
  std::string folder;
  ASSERT_TRUE(pf::ToHostPath(GetFileFolder(first), folder));
  struct stat fs {};
  ASSERT_EQ(stat(folder.c_str(), &fs), 0);
  EXPECT_EQ(fs.st_mode & 0777, 0700u);
  EXPECT_EQ(fs.st_uid, geteuid());
  // With a target given, the temporary file lies in the target's own folder; where that folder is
  // missing, the name comes back empty.
  EXPECT_EQ(GetFileFolder(beside), DefaultDrivePath(tmp.path() + "/").c_str());
  EXPECT_EQ(GenerateTempFileName(WF("missing\\x").c_str()), u"");
}

TEST_F(FileUtilTest, TimeStampedNames) {
  std::string tz;
  // Remembers whether TZ was set at all, so that the end of the test can tell an unset zone from
  // an empty one.
  const bool hadTz = pf::GetTimeZone(tz);
  pf::SetTimeZone("UTC");
  // 2026-01-02 03:04:05 UTC.
  pf::FakeClock clock(int64_t(1767323045) * 10000000, 0);
  pf::SetClock(&clock);
  KString stamped = AddTimeStampToFileName(WF("d.x\\a.txt").c_str());
  // The stamp goes before the last extension, and the dot in the folder name "d.x" is left alone.
  // The folder does not exist yet, so the name is built without it.
  EXPECT_EQ(stamped, DefaultDrivePath(F("d.x\\a.20260102.030405.txt")).c_str());
  ASSERT_EQ(MakeDirectory(WF("d.x").c_str()), 1);
  ASSERT_TRUE(WriteBytes(F("d.x/a.20260102.030405.txt"), ""));
  // Taken: the next second gives the name.
  EXPECT_EQ(AddTimeStampToFileName(WF("d.x\\a.txt").c_str()),
            DefaultDrivePath(F("d.x\\a.20260102.030406.txt")).c_str());
  // The wait for a free name has moved the fake clock on to 03:04:06, so this file takes the next
  // stamped name. Without an extension, a second stamp is then put behind the first.
  ASSERT_TRUE(WriteBytes(F("d.x/noext.20260102.030406"), ""));
  EXPECT_EQ(AddTimeStampToFileName(WF("d.x\\noext").c_str()),
            DefaultDrivePath(F("d.x\\noext.20260102.030406.20260102.030406")).c_str());
  pf::SetClock(nullptr);
  pf::SetTimeZone(hadTz ? tz.c_str() : nullptr);
}

// ---- files ----

TEST_F(FileUtilTest, LengthsAndExistence) {
  ASSERT_TRUE(WriteBytes(F("f"), "12345"));
  EXPECT_EQ(GetFileLength(WF("f").c_str()), 5);
  EXPECT_EQ(GetFileLength(WF("").c_str()), -1);  // a folder
  EXPECT_EQ(IsFileExist(WF("f").c_str()), 1);
  EXPECT_EQ(IsFileExist(WF("nothing").c_str()), 0);
  EXPECT_EQ(RemoveFile(nullptr), 0);
  EXPECT_EQ(RemoveFile(WF("f").c_str()), 1);
  EXPECT_EQ(IsFileExist(WF("f").c_str()), 0);
}

// Collects the pair (total, done) of each call in the vector passed as context. Returning 1 lets
// the copy go on; StopAtOnce returns 0, which cancels it.
int CountingProgress(void *context, const char16_t *, const char16_t *, uint64_t total,
                     uint64_t done) {
  auto *seen = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(context);
  seen->emplace_back(total, done);
  return 1;
}
int StopAtOnce(void *, const char16_t *, const char16_t *, uint64_t, uint64_t) { return 0; }

TEST_F(FileUtilTest, CopyWithProgressMatchesCmp) {
  const std::string data = Pattern(100000, 6);
  ASSERT_TRUE(WriteBytes(F("in"), data));
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // The folder "new" does not exist beforehand; the copy makes it.
  ASSERT_EQ(
      CopyFileWithCallback(WF("in").c_str(), WF("new\\out").c_str(), 0, CountingProgress, &seen, 0),
      1);
  EXPECT_EQ(pf::GetLastError(), 0u);
  int rc = -1;
  Shell("cmp '" + F("in") + "' '" + F("new/out") + "'", &rc);
  EXPECT_EQ(rc, 0);
  // 100,000 bytes make three full pieces and a rest, so the calls report 32,768, 65,536, 98,304
  // and 100,000 bytes done.
  ASSERT_EQ(seen.size(), 4u);  // 32,768-byte pieces
  EXPECT_EQ(seen.front(), std::make_pair(uint64_t(100000), uint64_t(32768)));
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t(100000), uint64_t(100000)));

  // Write-through copies the same bytes; failIfExists refuses an existing target.
  ASSERT_EQ(CopyFileWithCallback(WF("in").c_str(), WF("wt").c_str(), 1, nullptr, nullptr, 1), 1);
  EXPECT_EQ(ReadBytes(F("wt")), data);
  // The third argument is failIfExists and the last one write-through: "wt" exists by now, so the
  // same copy that worked above is refused.
  EXPECT_EQ(CopyFileWithCallback(WF("in").c_str(), WF("wt").c_str(), 1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_EXISTS);

  EXPECT_EQ(CopyFileWithCallback(WF("in").c_str(), WF("gone").c_str(), 0, StopAtOnce, nullptr, 0),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_CANCELLED);
  // A cancelled copy takes its unfinished target away again.
  EXPECT_FALSE(HostExists(F("gone")));

  EXPECT_EQ(CopyFileWithCallback(WF("absent").c_str(), WF("x").c_str(), 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(HostExists(F("x")));
}

TEST_F(FileUtilTest, CopyOntoTheSameFileNeverTruncatesIt) {
  const std::string data = Pattern(70000, 7);
  ASSERT_TRUE(WriteBytes(F("src"), data));
  ASSERT_EQ(link(F("src").c_str(), F("hard").c_str()), 0);
  ASSERT_EQ(symlink(F("src").c_str(), F("soft").c_str()), 0);
  // Five names for one file: drive path, host path, hard link, symbolic link and a path with a "."
  // step. Comparing texts would miss most of them, and a hard link does not even resolve to
  // another path, so the files themselves have to be compared.
  const std::u16string spellings[] = {WF("src"), U(F("src")), WF("hard"), WF("soft"), WF(".\\src")};
  for (const std::u16string &to : spellings) {
    // Existing targets are allowed here, yet the copy is refused: opening the target for writing
    // would empty the source before it was read.
    EXPECT_EQ(CopyFileWithCallback(WF("src").c_str(), to.c_str(), 0, nullptr, nullptr, 0), 0)
        << AsciiText(to.c_str());
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadBytes(F("src")), data);
  }
}

TEST_F(FileUtilTest, CompareFilesAgreesWithCmp) {
  const std::string base = Pattern(300 * 1024, 8);
  std::string lastByte = base;
  // Flipping one bit keeps the length equal, so only the contents can give the difference away.
  lastByte.back() ^= 1;
  std::string middle = base;
  middle[151 * 1024 + 500] ^= 1;  // between the quick samples (every third block)
  ASSERT_TRUE(WriteBytes(F("a"), base));
  ASSERT_TRUE(WriteBytes(F("same"), base));
  ASSERT_TRUE(WriteBytes(F("last"), lastByte));
  ASSERT_TRUE(WriteBytes(F("middle"), middle));
  // One byte shorter, so the lengths alone tell it apart, in quick mode as well.
  ASSERT_TRUE(WriteBytes(F("short"), base.substr(1)));
  ASSERT_TRUE(WriteBytes(F("e1"), ""));
  ASSERT_TRUE(WriteBytes(F("e2"), ""));
  struct Case {
    const char *a, *b;
    int quick;
  } cases[] = {
      {"a", "same", 0}, {"a", "last", 0}, {"a", "middle", 0}, {"a", "short", 0}, {"e1", "e2", 0}};
  for (const Case &c : cases) {
    int rc = -1;
    Shell("cmp -s '" + F(c.a) + "' '" + F(c.b) + "'", &rc);
    // cmp ends with 0 for equal files while CompareFiles returns 1, hence the turned value.
    EXPECT_EQ(CompareFiles(WF(c.a).c_str(), WF(c.b).c_str(), 0), rc == 0 ? 1 : 0) << c.b;
  }
  EXPECT_EQ(CompareFiles(WF("a").c_str(), WF("same").c_str(), 1), 1);
  // Quick mode does look at the end of the file, so a changed last byte is found.
  EXPECT_EQ(CompareFiles(WF("a").c_str(), WF("last").c_str(), 1), 0);
  // A quick result of 1 therefore means "no difference in the samples", not proof of equality;
  // where that matters, the last argument must be 0.
  EXPECT_EQ(CompareFiles(WF("a").c_str(), WF("middle").c_str(), 1), 1);  // not sampled
  EXPECT_EQ(CompareFiles(WF("a").c_str(), WF("short").c_str(), 1), 0);
  EXPECT_EQ(CompareFiles(WF("a").c_str(), WF("missing").c_str(), 1), 0);
}

TEST_F(FileUtilTest, MoveReplacesTheTargetOnlyWhenItWorked) {
  ASSERT_TRUE(WriteBytes(F("new"), "new"));
  ASSERT_TRUE(WriteBytes(F("old"), "old"));
  EXPECT_EQ(DoMoveFile(WF("new").c_str(), WF("old").c_str()), 1);
  EXPECT_EQ(ReadBytes(F("old")), "new");
  EXPECT_FALSE(HostExists(F("new")));
  EXPECT_EQ(DoMoveFile(WF("new").c_str(), WF("old").c_str()), 0);  // nothing to move

  // A move that cannot work (a folder onto a file) leaves the old target as it was.
  ASSERT_EQ(MakeDirectory(WF("folder").c_str()), 1);
  // Whatever is done to the old target before the move has to be undone when the move fails.
  EXPECT_EQ(DoMoveFile(WF("folder").c_str(), WF("old").c_str()), 0);
  EXPECT_EQ(ReadBytes(F("old")), "new");
  // So does a read-only target.
  ASSERT_TRUE(WriteBytes(F("third"), "third"));
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(WF("old").c_str(), FILE_ATTRIBUTE_READONLY), 1);
  EXPECT_EQ(DoMoveFile(WF("third").c_str(), WF("old").c_str()), 0);
  EXPECT_EQ(ReadBytes(F("old")), "new");
  // The source also has to survive the failed move, or its contents would be lost.
  EXPECT_EQ(ReadBytes(F("third")), "third");
}

TEST_F(FileUtilTest, MoveAcrossFileSystems) {
  struct stat a {
  }, b{};
  // The two folders must lie on different devices; on one device a plain rename would do and the
  // test would show nothing.
  if (stat("/dev/shm", &a) != 0 || stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  // An array, because mkdtemp writes the chosen name over the six X characters.
  char pattern[] = "/dev/shm/custrel_move_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  ASSERT_TRUE(WriteBytes(other + "/from", "across"));
  ASSERT_TRUE(WriteBytes(F("to"), "old"));
  // A rename cannot cross file systems, so the contents have to be copied and the source removed
  // afterwards.
  EXPECT_EQ(DoMoveFile(DefaultDrivePath(other + "/from").c_str(), WF("to").c_str()), 1);
  EXPECT_EQ(ReadBytes(F("to")), "across");
  EXPECT_FALSE(HostExists(other + "/from"));
  // This folder lies outside the fixture's, which does not clean it up.
  Shell("rm -rf '" + other + "'");
}

// ---- a virtual file system: paths "mem:\..." held in memory ----

// The in-memory file system with its folder "mem:\d".
custrel_test::MemoryFileSystem &Memory() {
  // The registered object is shared by the whole process, so it is emptied before use; a test then
  // starts with one empty folder.
  auto &mem = custrel_test::RegisteredFileSystem<custrel_test::MemoryFileSystem>();
  mem.Clear();
  mem.folders.insert(u"mem:\\d");
  return mem;
}

TEST_F(FileUtilTest, VirtualFileSystemsAreServedThroughTheFileLayer) {
  auto &mem = Memory();
  const std::string data = Pattern(80000, 9);
  ASSERT_TRUE(WriteBytes(F("local"), data));
  ASSERT_EQ(CopyFileWithCallback(WF("local").c_str(), u"mem:\\d\\copy", 0, nullptr, nullptr, 0), 1);
  EXPECT_EQ(mem.files[u"mem:\\d\\copy"], data);
  EXPECT_EQ(CompareFiles(WF("local").c_str(), u"mem:\\d\\copy", 0), 1);
  EXPECT_EQ(GetFileLength(u"mem:\\d\\copy"), 80000);

  KString temp = GenerateTempFileName(u"mem:\\d\\x");
  ASSERT_FALSE(temp.IsEmpty());
  EXPECT_EQ(mem.files.count(static_cast<const char16_t *>(temp)), 1u);
  // Removed so that the count of files after the move speaks for the move alone.
  mem.files.erase(static_cast<const char16_t *>(temp));

  mem.files[u"mem:\\d\\old"] = "old";
  EXPECT_EQ(DoMoveFile(u"mem:\\d\\copy", u"mem:\\d\\old"), 1);
  EXPECT_EQ(mem.files[u"mem:\\d\\old"], data);
  EXPECT_EQ(mem.files.count(u"mem:\\d\\copy"), 0u);
  EXPECT_EQ(mem.files.size(), 1u);  // the old target stepped aside and is gone

  KStringArray names;
  EXPECT_EQ(GetDirectoryListing(u"mem:\\d", nullptr, names, 1 | 8), 1);
  ASSERT_EQ(names.GetSize(), 1);
  EXPECT_EQ(names[0], u"mem:\\d\\old");
  // The one file left holds the 80,000 bytes that were moved onto it.
  EXPECT_EQ(GetDirectorySize(u"mem:\\d", 1), 80000u);
  mem.files.clear();
}

// ---- program folder, temporary folder, system ----

TEST_F(FileUtilTest, ProgramFolder) {
  char exe[4096] = {};
  // readlink adds no closing null: the zeroed buffer and the spare byte supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  KString module = GetCurrentModuleFileName();
  EXPECT_EQ(module, DefaultDrivePath(exe).c_str());
  KString folder = GetProgramFolder();
  EXPECT_EQ(folder[folder.GetLength() - 1], u'\\');
  EXPECT_EQ(GetProgramFolderFileName(u"x.dat"), static_cast<const char16_t *>(folder + u"x.dat"));
  KStringArray listing;
  // Looking for the program's own name in its own folder must give exactly one hit.
  EXPECT_EQ(GetProgramDirectoryListing(GetShortFileName(module), listing, 1), 1);
  ASSERT_EQ(listing.GetSize(), 1);

  // A file that does not exist is refused, and the name set before stays in force.
  EXPECT_EQ(SetCurrentModuleFileName(WF("nothing.exe").c_str()), 0);
  EXPECT_EQ(GetCurrentModuleFileName(), static_cast<const char16_t *>(module));
  ASSERT_TRUE(WriteBytes(F("other.exe"), ""));
  EXPECT_EQ(SetCurrentModuleFileName(WF("other.exe").c_str()), 1);
  // The program folder follows the new module name, and so does the change of current folder
  // below.
  EXPECT_EQ(GetProgramFolder(), DefaultDrivePath(tmp.path() + "/").c_str());
  KString cwd = GetCurrentDirectoryW();
  EXPECT_EQ(SetCurrentDirectoryToProgram(), 1);
  char here[4096] = {};
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(std::string(here), tmp.path());
  ASSERT_TRUE(pf::SetCurrentDirectoryPath(cwd));
  // A relative name is taken in the current folder.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_EQ(SetCurrentModuleFileName(u"sub\\other.exe"), 1);
  EXPECT_EQ(GetCurrentModuleFileName(), WF("other.exe").c_str());
  ASSERT_TRUE(pf::SetCurrentDirectoryPath(cwd));
  // Puts the real program back, since the name is kept for the whole process.
  EXPECT_EQ(SetCurrentModuleFileName(module), 1);
}

// Installed, the modules lie in "custrel" beside the library; in a build tree, beside it.
TEST_F(FileUtilTest, ModuleFolderIsCustrelBesideTheLibraryWhereThereIsOne) {
  const KString module = GetCurrentModuleFileName();
  std::filesystem::create_directories(F("lib"));
  ASSERT_TRUE(WriteBytes(F("lib/libcustrel.so.0"), ""));
  ASSERT_EQ(SetCurrentModuleFileName(WF("lib/libcustrel.so.0").c_str()), 1);
  const std::string lib = AsciiText(DefaultDrivePath(F("lib")).c_str());
  // With no "custrel" beside the library, the library's own folder serves as module folder.
  EXPECT_EQ(AsciiText(GetModuleFolder()), lib + "\\");
  // A file of that name is no module folder.
  ASSERT_TRUE(WriteBytes(F("lib/custrel"), ""));
  EXPECT_EQ(AsciiText(GetModuleFolder()), lib + "\\");
  // The plain file has to go first: a folder of the same name cannot be made while it is there.
  std::filesystem::remove(F("lib/custrel"));
  std::filesystem::create_directories(F("lib/custrel"));
  EXPECT_EQ(AsciiText(GetModuleFolder()), lib + "\\custrel\\");
  EXPECT_EQ(AsciiText(GetModuleFolderFileName(u"custrel-regedit")),
            lib + "\\custrel\\custrel-regedit");
  EXPECT_EQ(SetCurrentModuleFileName(module), 1);
}

TEST_F(FileUtilTest, TempDirectoryFollowsTmpdir) {
  const char *old = std::getenv("TMPDIR");
  // Copied before setenv runs, as the pointer from getenv may not stay valid after a change of the
  // environment.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_EQ(GetTempDirectory(), DefaultDrivePath(tmp.path() + "/").c_str());
  // The pointer, not the text, decides: a variable that was unset is unset again instead of being
  // left empty.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(FileUtilSystem, TextsAndNames) {
  EXPECT_EQ(GetSystemErrorText(0), u"");
  // An unknown code gives an empty text, just as 0 does, so a caller cannot tell the two apart by
  // the text.
  EXPECT_EQ(GetSystemErrorText(123456789), u"");
  KString text = GetSystemErrorText(2);
  ASSERT_FALSE(text.IsEmpty());
  // The system's message comes without a line end, ready to be put into a sentence.
  EXPECT_NE(text[text.GetLength() - 1], u'\n');
  std::string user = Shell("id -un");
  while (!user.empty() && user.back() == '\n') user.pop_back();
  EXPECT_EQ(AsciiText(GetUserNameW()), user);
}

// Reports "backup restore ownership" as 0 or 1 each: whether the process may enable them.
CUSTREL_TEST_HELPER(privilege_probe) {
  HANDLE token = pf::OpenProcessTokenForPrivileges();
  std::printf("%d %d %d\n", SetTokenPrivilege(token, u"SeBackupPrivilege", 1),
              SetTokenPrivilege(token, u"SeRestorePrivilege", 1),
              SetTokenPrivilege(token, u"SeTakeOwnershipPrivilege", 1));
  return 0;
}

// Privileges follow the process's capabilities, not whether it runs as root.
TEST(FileUtilSystem, PrivilegesFollowTheCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start processes with chosen capabilities";
  struct Row {
    const char *what;
    std::string setpriv;  // options of setpriv
    std::string expected;
  };
  const std::string user = "--reuid=65534 --regid=65534 --clear-groups ";
  // Root without capabilities gets nothing, so the user id does not decide. Backup needs
  // dac_read_search, taking ownership needs chown, and restore needs dac_override together with
  // fowner: the row with dac_override alone gives "0 0 0". An ordinary user keeps capabilities
  // across the program start only as ambient ones, and these must be inheritable too, hence both
  // options.
  const Row rows[] = {
      {"root with every capability", "", "1 1 1\n"},
      {"root without capabilities", "--bounding-set=-all --inh-caps=-all ", "0 0 0\n"},
      {"user without capabilities", user, "0 0 0\n"},
      {"user that may read every file",
       user + "--inh-caps=+dac_read_search --ambient-caps=+dac_read_search ", "1 0 0\n"},
      {"user that may write every file and change it",
       user + "--inh-caps=+dac_override,+fowner --ambient-caps=+dac_override,+fowner ", "0 1 0\n"},
      {"user that may only write every file",
       user + "--inh-caps=+dac_override --ambient-caps=+dac_override ", "0 0 0\n"},
      {"user that may give files away", user + "--inh-caps=+chown --ambient-caps=+chown ",
       "0 0 1\n"},
  };
  // Resolved here, because "/proc/self/exe" used inside the started command would name setpriv and
  // not this program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string got =
        custrel_test::RunCommand("setpriv " + row.setpriv + "-- '" + self +
                                 "' --custrel-helper=privilege_probe 2>/dev/null");
    // Error output is thrown away, so a missing or refused setpriv shows as no output at all; that
    // says nothing about privileges and skips the test.
    if (got.empty()) GTEST_SKIP() << "cannot start a process with chosen capabilities here";
    EXPECT_EQ(got, row.expected);
  }
}

TEST(FileUtilSystem, WindowsOnlyServicesAreRecorded) {
  pf::ClearRecordedPrivilegeRequests();
  // Backup, restore and taking ownership stand for these capabilities (as the kernel reports them).
  const int root = (EffectiveCapabilities() & 0xF) == 0xF ? 1 : 0;
  EXPECT_EQ(EnableBackupRestorePrivileges(1), root);
  auto asked = pf::RecordedPrivilegeRequests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].name, u"SeBackupPrivilege");
  EXPECT_EQ(asked[1].name, u"SeRestorePrivilege");
  EXPECT_EQ(asked[2].name, u"SeTakeOwnershipPrivilege");
  EXPECT_TRUE(asked[2].enable);
  // Without a token the request fails, whatever the process may do.
  EXPECT_EQ(SetTokenPrivilege(nullptr, u"SeBackupPrivilege", 1), 0);
  HANDLE token = pf::OpenProcessTokenForPrivileges();
  EXPECT_EQ(SetTokenPrivilege(token, u"SeNoSuchPrivilege", 1), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_NO_SUCH_PRIVILEGE);
  // Names are matched without regard to case, and switching a privilege off gives the same answer
  // as switching it on.
  EXPECT_EQ(SetTokenPrivilege(token, u"sebackupprivilege", 0), root);
  // A host that runs for long keeps only the latest requests.
  for (int i = 0; i < 1000; ++i) SetTokenPrivilege(token, u"SeBackupPrivilege", i % 2);
  SetTokenPrivilege(token, u"SeShutdownPrivilege", 1);
  asked = pf::RecordedPrivilegeRequests();
  // After more than 1,000 requests fewer are kept, and the newest must be among them, at the end.
  EXPECT_LT(asked.size(), 1000u);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().name, u"SeShutdownPrivilege");

  // The counter runs for the whole process, so the check uses the difference: one call looks at
  // the queue once and, with no message waiting, returns 0.
  uint64_t looks = pf::MessageQueueLooks();
  EXPECT_EQ(ProcessAllGUIMessage(18), 0);
  EXPECT_EQ(pf::MessageQueueLooks(), looks + 1);
}

}  // namespace
