// Images judged by independent ISO-9660 readers: isoinfo (genisoimage) for the descriptor,
// xorriso for the names, osirrox and diff for the whole tree, bsdtar and 7z for the listing,
// and the largest file an image takes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::DefaultDrivePath;
using custrel_test::LastText;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::SourceTree;
using custrel_test::TestISOWriter;
using custrel_test::WriteImageFile;

// Single quotes keep spaces and the shell's special characters in a path literal, so the path
// itself must hold no single quote.
std::string Q(const std::string &s) { return "'" + s + "'"; }

// The shell's own lookup decides: "command -v" exits with 0 just when it finds the name, and its
// output is thrown away.
bool Have(const char *tool) {
  int rc = 0;
  RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the work; in a helper it would leave only the helper. The first missing tool ends the
// test as skipped.
#define NEED_TOOLS(...)                  \
  for (const char *tool : {__VA_ARGS__}) \
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";

// The paths and sizes that "xorriso -find / -exec lsdl" lists (the root left out).
std::map<std::string, std::string> XorrisoListing(const std::string &image, int *rc) {
  const std::string out =
      RunCommand("xorriso -indev " + Q(image) + " -find / -exec lsdl 2>/dev/null", rc);
  std::map<std::string, std::string> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The search includes the space and the opening quote, so the path starts two characters on.
    // Three characters are not part of it: space, opening and closing quote. For "5 '/A'" the
    // match is at 1 and substr(3, 2) gives "/A".
    const size_t open = line.find(" '/");
    // An empty line has no match, so the first condition ends the test before back() is called on
    // it.
    if (open == std::string::npos || line.back() != '\'') continue;
    const std::string path = line.substr(open + 2, line.size() - open - 3);
    if (path == "/") continue;
    std::istringstream fields(line);
    std::string mode, links, user, group, size;
    fields >> mode >> links >> user >> group >> size;
    // The leading slash goes, so that the keys compare equal to the paths of the other two
    // listings. Folders get the word "dir" in place of a size.
    entries[path.substr(1)] = mode[0] == 'd' ? "dir" : size;
  }
  return entries;
}

// The paths that bsdtar lists.
std::set<std::string> BsdtarListing(const std::string &image, int *rc) {
  std::set<std::string> paths;
  std::istringstream lines(RunCommand("bsdtar -tf " + Q(image) + " 2>/dev/null", rc));
  std::string line;
  while (std::getline(lines, line)) {
    // Prefix and trailing slashes are stripped to match the keys of XorrisoListing; the root,
    // listed as "." or "./", ends up as "." or empty and is dropped below.
    if (line.rfind("./", 0) == 0) line.erase(0, 2);
    while (!line.empty() && line.back() == '/') line.pop_back();
    if (!line.empty() && line != ".") paths.insert(line);
  }
  return paths;
}

// The paths that "7z l -slt" lists.
std::set<std::string> SevenZipListing(const std::string &image, int *rc) {
  std::set<std::string> paths;
  std::istringstream lines(RunCommand("7z l -slt " + Q(image) + " 2>/dev/null", rc));
  std::string line;
  bool inEntries = false;
  while (std::getline(lines, line)) {
    // The archive's own properties come first and include a "Path = " line naming the image.
    // Entries count only after the dashed line, or the image would appear among its own files.
    if (line.rfind("----------", 0) == 0) inEntries = true;
    if (inEntries && line.rfind("Path = ", 0) == 0) paths.insert(line.substr(7));
  }
  return paths;
}

// The same seed gives the same bytes in every run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(rng());
  return out;
}

// Removes the extracted copy, whose files and folders the extraction made read-only.
void RemoveExtracted(const std::string &dir) {
  // Entries cannot normally be deleted from a folder without write permission, so this has to come
  // before the temporary tree is cleaned up, and after any comparison of the copy.
  RunCommand("chmod -R u+w " + Q(dir) + " 2>/dev/null");
}

TEST(ISOTools, TreeComesBackWhole) {
  NEED_TOOLS("isoinfo", "xorriso", "osirrox", "bsdtar", "7z", "diff");
  SourceTree tree;
  // Names that ISO-9660 holds as they are, so that the extracted copy carries them again.
  tree.File("README.TXT", "read me\n");
  // The sizes sit on the edges of a 2048-byte sector: nothing, one byte, exactly one sector, and
  // one byte more, which takes a second sector.
  tree.File("EMPTY.DAT", "");
  tree.File("ONE.BIN", "1");
  tree.File("SECTOR.BIN", std::string(2048, 's'));
  tree.File("OVER.BIN", std::string(2049, 'o'));
  tree.File("RANDOM.BIN", RandomBytes(300000, 7));
  tree.File("NOEXT", "no extension");
  // Sizes run from 0 to 119 * 37 = 4403 bytes, so these files take from no sector to three.
  for (int i = 0; i < 120; ++i)  // a folder of several directory sectors
    tree.File("MANY/FILE" + std::to_string(i) + ".TXT", std::string(size_t(i * 37), 'a' + i % 26));
  // The loop builds "D1/D2/.../D12" and keeps the path as it stood after D8. ISO-9660 proper
  // allows eight directory levels, so one file lies about at that limit and the other well past
  // it.
  std::string eight, twelve;
  for (int level = 1; level <= 12; ++level) {
    twelve += (level == 1 ? "D" : "/D") + std::to_string(level);
    if (level == 8) eight = twelve;
  }
  tree.File(eight + "/AT_EIGHT.TXT", "eight levels");
  tree.File(twelve + "/AT_TWELVE.TXT", "twelve levels");
  tree.Folder("EMPTYDIR");

  TestISOWriter iso;
  const std::string image = tree.Temp("tree.iso");
  ASSERT_TRUE(WriteImageFile(iso, tree.WinRoot(), image)) << LastText(iso.errorTexts);
  EXPECT_EQ(iso.errorTexts.GetSize(), 0);
  EXPECT_EQ(iso.messageTexts.GetSize(), 0);

  // The descriptor as isoinfo reads it.
  int rc = -1;
  const std::string info = RunCommand("isoinfo -d -i " + Q(image) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << info;
  // The descriptor counts the volume in 2048-byte sectors, so the length of the file must agree
  // with the size that isoinfo prints.
  const size_t sectors = ReadBytes(image).size() / 2048;
  for (const std::string &line :
       {std::string("CD-ROM is in ISO 9660 format"), std::string("Volume id: TESTVOL"),
        std::string("Publisher id: CUSTREL TESTS"), std::string("Data preparer id: CUSTREL TESTS"),
        std::string("Application id: CUSTREL TESTS"), std::string("Volume set size is: 1"),
        std::string("Volume set sequence number is: 1"), std::string("Logical block size is: 2048"),
        "Volume size is: " + std::to_string(sectors), std::string("NO Joliet present"),
        std::string("NO Rock Ridge present")}) {
    // The added line end makes the whole value count: without it "Volume set size is: 1" would
    // also match a size of 10.
    EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << "\n" << info;
  }
  // The image is expected to end on a multiple of 16 sectors, which is 32 KiB.
  EXPECT_EQ(sectors % 16, 0u);

  // Extracted by osirrox, the copy equals the source.
  const std::string copy = tree.Temp("copy");
  const std::string extract =
      RunCommand("osirrox -indev " + Q(image) + " -extract / " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << extract;
  // diff -r also reports names found on one side only, so a lost empty folder fails here as much
  // as changed data.
  const std::string diff = RunCommand("diff -r " + Q(tree.Root()) + " " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << diff;
  RemoveExtracted(copy);

  // xorriso, bsdtar and 7z list the same paths.
  const std::map<std::string, std::string> xorriso = XorrisoListing(image, &rc);
  EXPECT_EQ(rc, 0);
  std::set<std::string> paths;
  for (const auto &entry : xorriso) paths.insert(entry.first);
  EXPECT_EQ(xorriso.at("RANDOM.BIN"), "300000");
  EXPECT_EQ(xorriso.at(twelve + "/AT_TWELVE.TXT"), "13");
  // Seven files in the root, the folder MANY and its 120 files, twelve nested folders, the two
  // files inside them, and EMPTYDIR: 143 paths.
  EXPECT_EQ(paths.size(), 7u + 1 + 120 + 12 + 2 + 1);
  EXPECT_EQ(BsdtarListing(image, &rc), paths);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(SevenZipListing(image, &rc), paths);
  EXPECT_EQ(rc, 0);
}

TEST(ISOTools, NamesFollowTheRules) {
  NEED_TOOLS("xorriso", "osirrox");
  SourceTree tree;
  // Source name to the name expected in the image. The cases cover case folding, spaces, several
  // dots, a leading dot, a long extension, a cut from 40 to 30 characters, and a folder with a
  // dot.
  const std::map<std::string, std::string> files = {
      {"readme", "README"},  // xorriso shows identifiers without ";1" and a lone "."
      {"My File.txt", "MY_FILE.TXT"},
      {"archive.tar.gz", "ARCHIVE.TGZ"},
      {".profile", "_PROFILE"},
      {"a.verylongextensionname", "A.VERYLONGEXTENSIONNAME"},
      {std::string(40, 'x'), std::string(30, 'X')},
      {"setup.files/inner.txt", "SETUP.FILES/INNER.TXT"},
  };
  // Each file's content carries its source name, so data attached to the wrong identifier shows up
  // after extraction.
  for (const auto &f : files) tree.File(f.first, "content of " + f.first);
  // Two names that both become DATA_FILE.TXT: one of them is numbered.
  tree.File("data file.txt", "spaced");
  tree.File("data_file.txt", "underlined");

  TestISOWriter iso;
  const std::string image = tree.Temp("names.iso");
  ASSERT_TRUE(WriteImageFile(iso, tree.WinRoot(), image)) << LastText(iso.errorTexts);
  int rc = -1;
  const std::map<std::string, std::string> listing = XorrisoListing(image, &rc);
  EXPECT_EQ(rc, 0);
  for (const auto &f : files) EXPECT_EQ(listing.count(f.second), 1u) << f.second;
  // The number replaces the last character instead of lengthening the name: DATA_FILE and
  // DATA_FIL1 both have nine characters.
  ASSERT_EQ(listing.count("DATA_FIL1.TXT"), 1u);
  ASSERT_EQ(listing.count("DATA_FILE.TXT"), 1u);
  // The seven mapped files, the folder SETUP.FILES and the two clashing names: ten entries, with
  // nothing extra.
  EXPECT_EQ(listing.size(), files.size() + 1 + 2);

  const std::string copy = tree.Temp("copy");
  RunCommand("osirrox -indev " + Q(image) + " -extract / " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  for (const auto &f : files)
    EXPECT_EQ(ReadBytes(copy + "/" + f.second), "content of " + f.first) << f.second;
  // Comparing sets leaves open which file gets the number, yet fails if both names lead to the
  // same data.
  EXPECT_EQ((std::set<std::string>{ReadBytes(copy + "/DATA_FIL1.TXT"),
                                   ReadBytes(copy + "/DATA_FILE.TXT")}),
            (std::set<std::string>{"spaced", "underlined"}));
  RemoveExtracted(copy);
}

// Both names shrink to the same identifier, so only the contents can show that each file was found
// and read by its real name.
TEST(ISOTools, FilesWhoseNamesTheCodePageCannotHoldKeepTheirData) {
  NEED_TOOLS("osirrox");
  SourceTree tree;
  tree.File("\xd0\x96.txt", "zhe");       // Cyrillic: no character of the ANSI code page
  tree.File("\xe2\x82\xac.txt", "euro");  // in the code page
  TestISOWriter iso;
  const std::string image = tree.Temp("names.iso");
  ASSERT_TRUE(WriteImageFile(iso, tree.WinRoot(), image)) << LastText(iso.errorTexts);
  EXPECT_EQ(iso.messageTexts.GetSize(), 0) << LastText(iso.messageTexts);
  int rc = -1;
  const std::string copy = tree.Temp("copy");
  RunCommand("osirrox -indev " + Q(image) + " -extract / " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  // Both become "_.TXT;1"; one is numbered.
  EXPECT_EQ((std::set<std::string>{ReadBytes(copy + "/1.TXT"), ReadBytes(copy + "/_.TXT")}),
            (std::set<std::string>{"zhe", "euro"}));
  RemoveExtracted(copy);
}

// Writes the image into a sparse file: zero pieces are skipped over.
class SparseImageFile : public COutputImageStorage {
 public:
  SparseImageFile(CISOFileAPI *owner, const std::string &path)
      : COutputImageStorage(owner), m_File(std::fopen(path.c_str(), "wb")) {}
  // Seeking past the end does not lengthen a file, so zeros skipped last would be missing;
  // ftruncate sets the full length. The flush comes first because ftruncate works on the
  // descriptor, beneath the stream's buffer. Widening to off_t before multiplying matters:
  // 2,097,152 * 2048 is 2^32, which wraps to 0 in 32 bits.
  ~SparseImageFile() override {
    if (m_File != nullptr) {
      std::fflush(m_File);
      if (ftruncate(fileno(m_File), off_t(m_Written) * 2048) != 0) m_Failed = true;
      std::fclose(m_File);
    }
  }
  unsigned int GetWrittenExtentsCount() override { return m_Written; }
  void SetLastExtent(DWORD extent) override { m_nLastExtent = extent; }
  // Sizes are expected in whole sectors, since the count below drops any remainder. A zero piece
  // of up to 32768 bytes becomes a seek, leaving a hole that reads back as zeros; a larger one is
  // written out even if it is all zero.
  void DoWrite(unsigned char *data, int size) override {
    static const unsigned char kZeros[32768] = {};
    const bool zero = size_t(size) <= sizeof kZeros && std::memcmp(data, kZeros, size_t(size)) == 0;
    if (zero) {
      if (fseeko(m_File, off_t(size), SEEK_CUR) != 0) m_Failed = true;
    } else if (std::fwrite(data, 1, size_t(size), m_File) != size_t(size)) {
      m_Failed = true;
    }
    // Skipped pieces count too: the destructor derives the final length from this number.
    m_Written += unsigned(size / 2048);
  }
  bool Failed() const { return m_File == nullptr || m_Failed; }

 private:
  FILE *m_File;
  unsigned m_Written = 0;
  bool m_Failed = false;
};

TEST(ISOTools, LargestFileTheImageTakes) {
  NEED_TOOLS("isoinfo", "xorriso");
  SourceTree tree;
  // That is 4,294,967,280 bytes, which round up to 2,097,152 sectors. The size still fits an
  // unsigned 32-bit field, and the sparse source keeps the test from filling the disk.
  const uint64_t largest = CISOFileAPI::MAX_FILE_SIZE;  // 4 GiB - 16 bytes
  ASSERT_TRUE(tree.Sparse("LARGEST.BIN", largest));
  tree.File("AFTER.TXT", "after");
  TestISOWriter iso;
  const std::string image = tree.Temp("largest.iso");
  {
    // The inner block ends the object's life before the readers run, because its destructor sets
    // the length and closes the file.
    SparseImageFile out(&iso, image);
    try {
      iso.GenerateISOImage(tree.WinRoot().c_str(), &out, nullptr);
    } catch (int) {
      FAIL() << LastText(iso.errorTexts);
    }
    ASSERT_FALSE(out.Failed());
  }
  int rc = -1;
  const std::map<std::string, std::string> listing = XorrisoListing(image, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(listing.at("LARGEST.BIN"), "4294967280");
  EXPECT_EQ(listing.at("AFTER.TXT"), "5");
  const std::string list = RunCommand("isoinfo -l -i " + Q(image) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(list.find("4294967280"), std::string::npos) << list;
  // The file after it lies 2,097,152 sectors further on.
  const std::string after = RunCommand("isoinfo -i " + Q(image) + " -x '/AFTER.TXT;1'", &rc);
  // Reading the content, not just the listing, proves that the sector number recorded past the
  // large file is right.
  EXPECT_EQ(after, "after");
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // st_size is the logical length, holes included. The large file alone fills 2,097,152 sectors,
  // so the descriptors, folders and second file must take the image beyond that.
  EXPECT_GT(uint64_t(st.st_size) / 2048, 2097152u);
}

}  // namespace
