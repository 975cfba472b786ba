// The FTP listing parser: Unix and DOS lines, names with blanks, symbolic links, the year of
// "month day time" entries on the injected clock, the listing flags, and names that no caller
// may make a local path of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "net/ftpclient.h"
#include "support/net_tools.h"

namespace pf = custrel::platform;

namespace {

// 15 June 2024, 12:00 UTC, in 100-ns ticks since 1970.
constexpr int64_t kNow = 1718452800LL * 10000000LL;

struct LineCase {
  const char *line;
  int taken;
  const char *name;
  uint64_t size;
  int folder;
  int year, month, day, hour, minute;
  CFTPclient::CListingType type;
};

class FtpListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    pf::SetClock(&m_Clock);
  }
  void TearDown() override { pf::SetClock(nullptr); }

  pf::FakeClock m_Clock{kNow};
};

int Parse(const char *line, CFTPclient::CFileInfo &entry, CFTPclient::CListingType &type) {
  KString text = KString::GetStringFromANSI(line, 0);
  char16_t *buffer = text.GetBuffer(text.GetLength());
  const int r = CFTPclient::ParseFileInfo(buffer, entry, &type);
  text.ReleaseBuffer(0);
  return r;
}

TEST_F(FtpListingTest, ReadsUnixAndDosLines) {
  using L = CFTPclient::CListingType;
  const std::vector<LineCase> cases = {
      // A folder whose name has two blanks between its words: joined by one.
      {"drwxr-xr-x 2 peer peer 4096 Mar 5 12:30 my  folder", 1, "my folder", 4096, 1, 2024, 3, 5,
       12, 30, L::UNIX_LISTING},
      {"-rw-r--r--   1 peer  peer  1234567890123 Mar  5  2019 old file.zip", 1, "old file.zip",
       1234567890123ull, 0, 2019, 3, 5, 0, 0, L::UNIX_LISTING},
      // "month day time" ahead of today belongs to the year before; today and tomorrow (a zone
      // ahead) to this one.
      {"-rw-r--r-- 1 peer peer 10 Dec 24 10:00 christmas.txt", 1, "christmas.txt", 10, 0, 2023, 12,
       24, 10, 0, L::UNIX_LISTING},
      {"-rw-r--r-- 1 peer peer 10 jun 15 11:59 today.txt", 1, "today.txt", 10, 0, 2024, 6, 15, 11,
       59, L::UNIX_LISTING},
      {"-rw-r--r-- 1 peer peer 10 Jun 16 01:00 tomorrow.txt", 1, "tomorrow.txt", 10, 0, 2024, 6, 16,
       1, 0, L::UNIX_LISTING},
      // A symbolic link: its own name, before the arrow.
      {"lrwxrwxrwx 1 peer peer 11 Jun 1 09:15 current -> releases/1", 1, "current", 11, 0, 2024, 6,
       1, 9, 15, L::UNIX_LISTING},
      {"-rw-r--r-- 1 peer peer 3 Jan 2 2020 a -> b.txt", 1, "a -> b.txt", 3, 0, 2020, 1, 2, 0, 0,
       L::UNIX_LISTING},
      // DOS lines: "<DIR>", the 12-hour clock, two-digit years.
      {"03-05-99  01:30PM       <DIR>          Folder", 1, "Folder", 0, 1, 1999, 3, 5, 13, 30,
       L::DOS_LISTING},
      {"03-05-49  12:15AM             1024 file name.txt", 1, "file name.txt", 1024, 0, 2049, 3, 5,
       0, 15, L::DOS_LISTING},
      {"12-01-20  12:45PM                5 noon.txt", 1, "noon.txt", 5, 0, 2020, 12, 1, 12, 45,
       L::DOS_LISTING},
      {"11-30-2021  09:05             77 plain.log", 1, "plain.log", 77, 0, 2021, 11, 30, 9, 5,
       L::DOS_LISTING},
      // A Unix-like line with an 11-character first token is read in the DOS form.
      {"-rw-r--r--+ 1 peer peer 5 Mar 5 2020 x", 1, "peer 5 Mar 5 2020 x", 0, 0, 0, 0, 0, 0, 0,
       L::DOS_LISTING},
      // No entries: the block total, an empty line.
      {"total 12", 0, "", 0, 0, 0, 0, 0, 0, 0, L::NO_LISTING},
      {"", 0, "", 0, 0, 0, 0, 0, 0, 0, L::NO_LISTING},
      // Names that would leave a folder or name a drive are dropped.
      {"-rw-r--r-- 1 peer peer 5 Mar 5 12:30 ../../etc/passwd", 0, "", 0, 0, 0, 0, 0, 0, 0,
       L::UNIX_LISTING},
      {"-rw-r--r-- 1 peer peer 5 Mar 5 12:30 /etc/passwd", 0, "", 0, 0, 0, 0, 0, 0, 0,
       L::UNIX_LISTING},
      {"-rw-r--r-- 1 peer peer 5 Mar 5 12:30 a\\b", 0, "", 0, 0, 0, 0, 0, 0, 0, L::UNIX_LISTING},
      {"03-05-99  01:30PM  5 C:autoexec.bat", 0, "", 0, 0, 0, 0, 0, 0, 0, L::DOS_LISTING},
      {"-rw-r--r-- 1 peer peer 5 Mar 5 12:30 ..", 0, "", 0, 0, 0, 0, 0, 0, 0, L::UNIX_LISTING},
      {"-rw-r--r-- 1 peer peer 5 Mar 5 12:30 backup..old", 1, "backup..old", 5, 0, 2024, 3, 5, 12,
       30, L::UNIX_LISTING},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    CFTPclient::CFileInfo entry;
    CFTPclient::CListingType type = CFTPclient::NO_LISTING;
    ASSERT_EQ(c.taken, Parse(c.line, entry, type));
    EXPECT_EQ(c.type, type);
    if (c.taken == 0) continue;
    EXPECT_EQ(c.name, custrel_test::NarrowText(entry.Name));
    EXPECT_EQ(c.size, entry.Size);
    EXPECT_EQ(c.folder, entry.IsFolder);
    EXPECT_EQ(c.year, entry.DateTime.wYear);
    EXPECT_EQ(c.month, entry.DateTime.wMonth);
    EXPECT_EQ(c.day, entry.DateTime.wDay);
    EXPECT_EQ(c.hour, entry.DateTime.wHour);
    EXPECT_EQ(c.minute, entry.DateTime.wMinute);
    EXPECT_EQ(0, entry.DateTime.wSecond);
  }
}

// The listing flags through a listing of a folder, its dot folders and a file (the protected
// parser behind ListCurrentDirectory).
class FlagParser : public CFTPclient {
 public:
  static int Take(const char *line, unsigned long flags, KString *prefix, KString &name) {
    KString text = KString::GetStringFromANSI(line, 0);
    CFileInfo entry;
    const int r = ParseFileInfo(text.GetBuffer(text.GetLength()), entry, nullptr, flags, prefix);
    text.ReleaseBuffer(0);
    name = entry.Name;
    return r;
  }
};

TEST_F(FtpListingTest, FlagsChooseFilesFoldersAndDotFolders) {
  const char *folder = "drwxr-xr-x 2 peer peer 4096 Mar 5 12:30 sub";
  const char *dot = "drwxr-xr-x 2 peer peer 4096 Mar 5 12:30 .";
  const char *dotdot = "drwxr-xr-x 2 peer peer 4096 Mar 5 12:30 ..";
  const char *file = "-rw-r--r-- 1 peer peer 5 Mar 5 12:30 f.txt";
  struct FlagCase {
    unsigned long flags;
    int folder, dot, dotdot, file;
  };
  for (const FlagCase &c : std::vector<FlagCase>{
           {1, 0, 0, 0, 1}, {2, 1, 0, 0, 0}, {4, 1, 1, 1, 0}, {3, 1, 0, 0, 1}, {7, 1, 1, 1, 1}}) {
    SCOPED_TRACE(c.flags);
    KString name;
    EXPECT_EQ(c.folder, FlagParser::Take(folder, c.flags, nullptr, name));
    EXPECT_EQ(c.dot, FlagParser::Take(dot, c.flags, nullptr, name));
    EXPECT_EQ(c.dotdot, FlagParser::Take(dotdot, c.flags, nullptr, name));
    EXPECT_EQ(c.file, FlagParser::Take(file, c.flags, nullptr, name));
  }
  KString prefix(u"/home/peer/");
  KString name;
  ASSERT_EQ(1, FlagParser::Take(file, 1, &prefix, name));
  EXPECT_EQ("/home/peer/f.txt", custrel_test::NarrowText(name));
}

TEST_F(FtpListingTest, EntriesSortFoldersFirstThenByNameWithoutCase) {
  CFTPclient::CFileInfo a, b;
  a.Name = u"zeta";
  a.IsFolder = 1;
  b.Name = u"Alpha";
  EXPECT_EQ(-1, a.Compare(b));
  EXPECT_EQ(1, b.Compare(a));
  a.IsFolder = 0;
  EXPECT_EQ(1, a.Compare(b));
  b.Name = u"ZETA";
  EXPECT_EQ(0, a.Compare(b));
}

}  // namespace
