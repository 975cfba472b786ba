// Rewrites of one file by two processes side by side: each one's temporary file is its own, a
// rewrite clears only what writers that died left behind, and never the file of one at work.
#include "foundation/replacementfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/replacefile.h"
#include "support/helper_process.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

const BYTE *Bytes(const std::string &s) { return reinterpret_cast<const BYTE *>(s.data()); }

// Waits (without a time that counts for the test) until the file exists; false after a minute.
bool AwaitFile(const std::string &path) {
  for (int i = 0; i < 60000; ++i) {
    if (fs::exists(path)) return true;
    usleep(1000);
  }
  return false;
}

// The temporary files in the folder: the names that start with '~'.
std::vector<std::string> Temporaries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '~') names.push_back(name);
  }
  return names;
}

// Rewrites "<folder>/target" in two halves: after the first it makes "<folder>/ready" and waits
// for "<folder>/go".
CUSTREL_TEST_HELPER(rewrite_in_two_halves) {
  if (argc < 1) return 2;
  const std::string folder = argv[0];
  CReplacementFile file;
  if (!file.Open(Wide(folder + "/target").c_str())) return 3;
  const std::string first = "written by the helper, ", second = "finished later";
  if (!file.Write(Bytes(first), static_cast<unsigned>(first.size()))) return 4;
  WriteBytes(folder + "/ready", "");
  if (!AwaitFile(folder + "/go")) return 5;
  if (!file.Write(Bytes(second), static_cast<unsigned>(second.size()))) return 6;
  return file.Commit() ? 0 : 7;
}

TEST(ReplacementFile, TwoProcessesClearOnlyWhatDeadWritersLeft) {
  TextTempFolder dir("replacement");
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.File("target");
  ASSERT_TRUE(WriteBytes(target, "old"));
  const pid_t helper = custrel_test::StartHelper("rewrite_in_two_halves", {dir.path()});
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(AwaitFile(dir.File("ready")));
  ASSERT_EQ(Temporaries(dir.path()).size(), 1u);
  const std::string live = dir.File(Temporaries(dir.path())[0]);
  // What a writer that died leaves: its temporary file, no longer locked by anyone.
  std::u16string dead;
  const int fd = pf::CreateReplacementTemp(Wide(target).c_str(), dead);
  ASSERT_GE(fd, 0);
  pf::CloseReplacementTemp(fd);
  std::vector<std::string> names = Temporaries(dir.path());
  ASSERT_EQ(names.size(), 2u);
  names.erase(std::find(names.begin(), names.end(), fs::path(live).filename().string()));
  const std::string deadName = names[0];
  struct stat st {};
  ASSERT_EQ(stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only from its first byte";
  EXPECT_EQ(ReadBytes(live), "written by the helper, ");

  // This process rewrites the same file meanwhile: the dead writer's file goes, the live one's
  // stays.
  CReplacementFile mine;
  ASSERT_EQ(mine.Open(Wide(target).c_str()), 1);
  EXPECT_FALSE(fs::exists(dir.File(deadName)));
  EXPECT_TRUE(fs::exists(live));
  ASSERT_EQ(mine.Write(Bytes(std::string("mine")), 4), 1);
  ASSERT_EQ(mine.Commit(), 1);
  EXPECT_EQ(ReadBytes(target), "mine");
  EXPECT_TRUE(fs::exists(live));

  WriteBytes(dir.File("go"), "");
  EXPECT_EQ(custrel_test::WaitHelper(helper), 0);
  EXPECT_EQ(ReadBytes(target), "written by the helper, finished later");
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// The temporary name is short whatever the target's: a name of 255 bytes is rewritten, and an
// abandoned rewrite leaves the old file and nothing else.
TEST(ReplacementFile, LongNamesAndAbandonedRewrites) {
  TextTempFolder dir("replacement");
  ASSERT_TRUE(dir.ok());
  for (const size_t length : {size_t(1), size_t(242), size_t(243), size_t(255)}) {
    SCOPED_TRACE(length);
    const std::string target = dir.File(std::string(length, 'a'));
    ASSERT_TRUE(WriteBytes(target, "old"));
    {
      CReplacementFile abandoned;
      ASSERT_EQ(abandoned.Open(Wide(target).c_str()), 1);
      ASSERT_EQ(abandoned.Write(Bytes(std::string("lost")), 4), 1);
    }
    EXPECT_EQ(ReadBytes(target), "old");
    CReplacementFile file;
    ASSERT_EQ(file.Open(Wide(target).c_str()), 1);
    ASSERT_EQ(file.Write(Bytes(std::string("new")), 3), 1);
    ASSERT_EQ(file.Commit(), 1);
    EXPECT_EQ(ReadBytes(target), "new");
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

// A finished file from another file system (here a link leads the target to /dev/shm) is copied
// over the file in place: the content arrives, the link stays, nothing is left on either side.
TEST(ReplacementFile, MoveAcrossFileSystemsCopiesInPlace) {
  TextTempFolder dir("replacement");
  ASSERT_TRUE(dir.ok());
  struct stat a {
  }, b{};
  if (stat("/dev/shm", &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  char pattern[] = "/dev/shm/custrel_replace_XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string real = pattern;
  ASSERT_TRUE(WriteBytes(real, std::string(100000, 'o')));
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, dir.File("link"));
  ASSERT_TRUE(WriteBytes(dir.File("new"), "new content"));
  EXPECT_EQ(pf::MoveFileOverTarget(Wide(dir.File("new")).c_str(), Wide(dir.File("link")).c_str()),
            0);
  EXPECT_EQ(ReadBytes(real), "new content");
  EXPECT_TRUE(fs::is_symlink(dir.File("link")));
  EXPECT_FALSE(fs::exists(dir.File("new")));
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  unlink(real.c_str());
}

// The finished file takes the target's place through a hard link and keeps its own name: a new
// target gets a new file's mode, an old one's mode stays, a target that already is the file stays
// as it is, and across file systems nothing happens at all.
TEST(ReplacementFile, ALinkTakesTheTargetsPlaceAndTheFileKeepsItsName) {
  TextTempFolder dir("replacement");
  ASSERT_TRUE(dir.ok());
  const mode_t mask = umask(022);
  umask(mask);
  const auto identity = [](const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                        : std::make_pair(dev_t{0}, ino_t{0});
  };
  const auto mode = [](const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };

  ASSERT_TRUE(WriteBytes(dir.File("volume"), std::string(70000, 'v')));
  ASSERT_EQ(chmod(dir.File("volume").c_str(), 0600), 0);
  ASSERT_EQ(pf::LinkFileOverTarget(Wide(dir.File("volume")).c_str(), Wide(dir.File("new")).c_str(),
                                   pf::REPLACE_NEW_FILE_MODE),
            0);
  EXPECT_EQ(identity(dir.File("new")), identity(dir.File("volume")));
  EXPECT_EQ(ReadBytes(dir.File("new")), std::string(70000, 'v'));
  EXPECT_EQ(mode(dir.File("new")), 0666u & ~mask);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
  // The same file again: nothing to do.
  EXPECT_EQ(pf::LinkFileOverTarget(Wide(dir.File("volume")).c_str(), Wide(dir.File("new")).c_str(),
                                   pf::REPLACE_NEW_FILE_MODE),
            0);
  EXPECT_TRUE(Temporaries(dir.path()).empty());

  // An old target: replaced whole, its mode kept.
  ASSERT_TRUE(WriteBytes(dir.File("second"), "second volume"));
  ASSERT_TRUE(WriteBytes(dir.File("old"), "old content"));
  ASSERT_EQ(chmod(dir.File("old").c_str(), 0640), 0);
  ASSERT_EQ(pf::LinkFileOverTarget(Wide(dir.File("second")).c_str(), Wide(dir.File("old")).c_str(),
                                   pf::REPLACE_NEW_FILE_MODE),
            0);
  EXPECT_EQ(ReadBytes(dir.File("old")), "second volume");
  EXPECT_EQ(ReadBytes(dir.File("second")), "second volume");
  EXPECT_EQ(mode(dir.File("old")), 0640u);
  EXPECT_TRUE(Temporaries(dir.path()).empty());

  // Another file system: refused, nothing made on either side.
  struct stat a {};
  struct stat b {};
  if (stat("/dev/shm", &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  char pattern[] = "/dev/shm/custrel_link_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  struct Remove {
    std::string folder;
    ~Remove() { fs::remove_all(folder); }
  } removal{other};
  EXPECT_EQ(pf::LinkFileOverTarget(Wide(dir.File("volume")).c_str(),
                                   Wide(other + "/target").c_str(), pf::REPLACE_NEW_FILE_MODE),
            -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_EQ(ReadBytes(dir.File("volume")), std::string(70000, 'v'));
}

}  // namespace
