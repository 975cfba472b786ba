/*
 * Runs directory listings, step-by-step searches, entry records and recursive scans against a
 * small temporary tree built afresh for each test. Paths go in Windows form, while the tree itself
 * is ordinary files. Name lists are sorted before comparison because a file system promises no
 * order, and recursive results are held against the find command's output.
 */
#include "foundation/filesearcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "support/text_tools.h"

using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::RunWithInput;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// Byte order puts B.TXT before a.txt. Duplicates are kept, so an entry listed twice shows up as a
// mismatch.
std::vector<std::string> Sorted(const KStringArray &names) {
  std::vector<std::string> out;
  for (int i = 0; i < names.GetSize(); ++i) out.push_back(AsciiText(names.GetData()[i]));
  std::sort(out.begin(), out.end());
  return out;
}

class FileSearcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    ASSERT_EQ(MakeDirectory(DefaultDrivePath(tmp.File("sub")).c_str()), 1);
    ASSERT_TRUE(WriteBytes(tmp.File("a.txt"), "aaa"));
    ASSERT_TRUE(WriteBytes(tmp.File("B.TXT"), "b"));
    ASSERT_TRUE(WriteBytes(tmp.File("c.log"), "cc"));
    ASSERT_TRUE(WriteBytes(tmp.File("sub/d.txt"), "d"));
    folder = DefaultDrivePath(tmp.path());
  }
  std::vector<std::string> List(const KStringArray &masks, DWORD options) {
    KStringArray out;
    EXPECT_EQ(GetDirectoryListing(folder.c_str(), masks, out, options), 1);
    return Sorted(out);
  }
  std::vector<std::string> List(const char16_t *mask, DWORD options) {
    KStringArray masks;
    masks.Add(mask);
    return List(masks, options);
  }
  TextTempFolder tmp;
  std::u16string folder;
};

using V = std::vector<std::string>;

TEST_F(FileSearcherTest, OptionsChooseTheKindsOfEntry) {
  // Option bits add up: 1 lists files, 2 folders, 4 adds . and .. (6 = 2 + 4), 8 gives full paths
  // (9 = 1 + 8). Masks ignore case, and *.* also matches sub, which has no dot.
  EXPECT_EQ(List(u"*.*", 1), (V{"B.TXT", "a.txt", "c.log"}));
  EXPECT_EQ(List(u"*", 2), (V{"sub"}));
  EXPECT_EQ(List(u"*.*", 6), (V{".", "..", "sub"}));
  EXPECT_EQ(List(u"*.TXT", 9), (V{AsciiText(DefaultDrivePath(tmp.File("B.TXT")).c_str()),
                                  AsciiText(DefaultDrivePath(tmp.File("a.txt")).c_str())}));
  KStringArray masks;
  masks.Add(u"*.txt");
  masks.Add(u"*.txt");  // an exact duplicate is used once
  masks.Add(u"c.*");
  EXPECT_EQ(List(masks, 1), (V{"B.TXT", "a.txt", "c.log"}));
}

TEST_F(FileSearcherTest, EndOfListingAndErrors) {
  CFileSearcher searcher;
  CFileSearcher::CFileInfo info;
  int n = 0;
  // Open already fills info with the first match, so the body must run before FindNextFileW is
  // called.
  for (int found = searcher.Open((folder + u"\\").c_str(), u"*.log", 1, info); found;
       found = searcher.FindNextFileW(info)) {
    ++n;
    EXPECT_EQ(info.Name, u"c.log");
    EXPECT_EQ(info.Stat.st_size, 2);
    EXPECT_FALSE(info.IsFolder());
  }
  EXPECT_EQ(n, 1);
  // The end of a listing and a failed Open both return 0; IsNoMoreFiles tells them apart, 1 for
  // the former and 0 for the latter.
  EXPECT_EQ(searcher.IsNoMoreFiles(), 1);
  EXPECT_EQ(searcher.Open((folder + u"\\missing").c_str(), nullptr, 3, info), 0);
  EXPECT_EQ(searcher.IsNoMoreFiles(), 0);
  EXPECT_EQ(searcher.Close(), 1);

  KStringArray out;
  out.Add(u"kept");
  // Finding nothing is still success and leaves earlier contents in the array. Bit 16, used next,
  // empties it first, so kept disappears.
  EXPECT_EQ(GetDirectoryListing((folder + u"\\sub").c_str(), u"*.none", out, 1), 1);
  EXPECT_EQ(out.GetSize(), 1);
  EXPECT_EQ(GetDirectoryListing((folder + u"\\sub").c_str(), nullptr, out, 1 | 16), 1);
  EXPECT_EQ(Sorted(out), (V{"d.txt"}));
  EXPECT_EQ(GetDirectoryListing((folder + u"\\missing").c_str(), nullptr, out, 1), 0);
}

TEST_F(FileSearcherTest, EntryRecords) {
  CFileSearcher::CFileInfo info;
  EXPECT_EQ(info.Init((folder + u"\\a.txt").c_str()), 1);
  EXPECT_EQ(info.Stat.st_size, 3);
  EXPECT_NE(info.Attributes, CFileAPI::BAD_FILE_ATTR);
  // Reusing the filled record shows that a failed Init resets the size from 3 to 0 but still sets
  // Name.
  EXPECT_EQ(info.Init((folder + u"\\none").c_str()), 0);
  EXPECT_EQ(info.Attributes, CFileAPI::BAD_FILE_ATTR);
  EXPECT_EQ(info.Stat.st_size, 0);
  EXPECT_EQ(info.Name, (folder + u"\\none").c_str());

  _stat64 st{};
  CDiskFileInfo x(u"Alpha", st), y(u"alpha", st), z(u"beta", st);
  EXPECT_EQ(x.Compare(y), 0);
  EXPECT_LT(x.Compare(z), 0);
  EXPECT_GT(z.Compare(x), 0);
}

struct Collected {
  std::vector<std::string> names;
  size_t stopAfter = 0;
};
// The context must point to a Collected. With stopAfter 2, the first entry returns 1 to continue
// and the second 0 to stop.
int Collect(const CFileSearcher::CFileInfo &info, void *context) {
  auto *c = static_cast<Collected *>(context);
  c->names.push_back(AsciiText(info.Name));
  return c->stopAfter == 0 || c->names.size() < c->stopAfter ? 1 : 0;
}

// The Windows-form names that find reports below the folder.
std::vector<std::string> Find(const std::string &root, const std::string &tests) {
  // -mindepth 1 leaves out the root, which ScanDirectory does not report either.
  std::string out = RunWithInput("(find '" + root + "' -mindepth 1 " + tests + ")", "/dev/null");
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    names.push_back(AsciiText(DefaultDrivePath(line).c_str()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileSearcherTest, ScanMatchesFindAndNeverEntersLinks) {
  ASSERT_EQ(MakeDirectory(DefaultDrivePath(tmp.File("sub/deep/er")).c_str()), 1);
  ASSERT_TRUE(WriteBytes(tmp.File("sub/deep/er/e.txt"), "e"));
  TextTempFolder outside;
  ASSERT_TRUE(WriteBytes(outside.File("hidden.txt"), "h"));
  // The link itself is an expected entry; hidden.txt would appear if the scan entered it.
  ASSERT_EQ(symlink(outside.path().c_str(), tmp.File("sub/link").c_str()), 0);

  Collected all;
  EXPECT_EQ(ScanDirectory(folder.c_str(), nullptr, 1, Collect, &all), 1);
  std::sort(all.names.begin(), all.names.end());
  EXPECT_EQ(all.names, Find(tmp.path(), ""));  // find does not follow links either

  Collected texts;
  // The mask filters what is reported, not where the scan goes: sub does not match, yet d.txt and
  // e.txt below it are found.
  EXPECT_EQ(ScanDirectory(folder.c_str(), u"*.txt", 1, Collect, &texts), 1);
  std::sort(texts.names.begin(), texts.names.end());
  EXPECT_EQ(texts.names, Find(tmp.path(), "-iname '*.txt'"));

  Collected top;
  // Without recursion there are 4 entries: a.txt, B.TXT, c.log and sub.
  EXPECT_EQ(ScanDirectory(folder.c_str(), u"*.*", 0, Collect, &top), 1);
  EXPECT_EQ(top.names.size(), 4u);

  Collected stopped;
  stopped.stopAfter = 2;
  EXPECT_EQ(ScanDirectory(folder.c_str(), u"*.*", 1, Collect, &stopped), 0);
  EXPECT_EQ(stopped.names.size(), 2u);
}

}  // namespace
