// The FAT image generator, judged by the independent FAT tools: fsck.fat finds the images
// clean, mcopy copies the tree back out unchanged, mdir shows the long names and minfo the
// geometry. The bytes of boot sectors and entries are checked where the layout fixes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/coding.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "media/fatimage.h"
#include "tests/media/fat_support.h"

namespace {

namespace pf = custrel::platform;
using namespace fat_test;
using custrel::Get16;
using custrel::Get32;

const unsigned char *Bytes(const std::string &s, size_t at = 0) {
  return reinterpret_cast<const unsigned char *>(s.data()) + at;
}

class FatImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFatTools()) GTEST_SKIP() << "dosfstools and mtools are not installed";
    ASSERT_TRUE(m_Dir.ok());
  }

  const std::string &Boot(DWORD type) {
    std::string &boot = m_Boot[type];
    if (boot.empty()) boot = MakeBootTemplate(m_Dir, type);
    EXPECT_FALSE(boot.empty()) << "mkfs.fat made no template";
    return boot;
  }

  std::string Tree(int scale = 1) {
    const std::string tree = m_Dir.File("tree" + std::to_string(scale));
    if (!std::filesystem::exists(tree)) MakeTree(tree, scale);
    return tree;
  }

  int Generate(CFATImageGenerator &gen, const std::string &image, DWORD type, uint64_t bytes,
               const char16_t *label = u"TESTVOL", DWORD level = 0) {
    return gen.GenerateImage(WinPath(image).c_str(), WinPath(Boot(type)).c_str(), label, bytes,
                             level);
  }

  static std::string Errors(CFATImageGenerator &gen) {
    std::string out;
    KStringArray &texts = gen.GetGenerateErrorMessages();
    for (int i = 0; i < texts.GetSize(); ++i) out += custrel_test::AsciiText(texts[i]) + "\n";
    return out;
  }

  TextTempFolder m_Dir{"custrel_fat"};
  std::string m_Boot[4];
};

// Each FAT type: a test tree in an image that fsck.fat finds clean, that mcopy copies back out
// unchanged, whose long names mdir shows and whose geometry minfo reports.
TEST_F(FatImageTest, ToolsFindTheImagesCleanAndTheTreeWhole) {
  struct Case {
    DWORD type;
    uint64_t sectors;  // 0: the generator's own suggestion
    const char *fatBits;
    const char *sectorsPerCluster;
  };
  const Case cases[] = {
      {CFATImageGenerator::FAT12, 2880, "12", "cluster size: 1 sectors"},
      {CFATImageGenerator::FAT16, 0, "16", nullptr},
      {CFATImageGenerator::FAT16, 600000, "16", "cluster size: 16 sectors"},
      {CFATImageGenerator::FAT32, 140000, "32", "cluster size: 1 sectors"},
      {CFATImageGenerator::FAT32, 0, "32", nullptr},
  };
  const std::string tree = Tree();
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("FAT" + std::string(c.fatBits) + " of " + std::to_string(c.sectors));
    CFATImageGenerator gen(c.type);
    ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
    const uint64_t sectors = c.sectors != 0 ? c.sectors : gen.GetImageSize();
    ASSERT_NE(sectors, 0xFFFFFFFFu);
    const std::string image = m_Dir.File("image" + std::to_string(++n) + ".img");
    ASSERT_EQ(Generate(gen, image, c.type, sectors * 512), 0) << Errors(gen);
    EXPECT_EQ(std::filesystem::file_size(image), sectors * 512);

    const ToolResult fsck = Fsck(image);
    EXPECT_EQ(fsck.rc, 0) << fsck.out;
    EXPECT_EQ(fsck.out.find("arning"), std::string::npos) << fsck.out;
    EXPECT_NE(fsck.out.find(std::string(c.fatBits) + " bit entries"), std::string::npos)
        << fsck.out;

    const ToolResult diff = CopyOutAndCompare(image, tree, m_Dir.File("out" + std::to_string(n)));
    EXPECT_EQ(diff.rc, 0) << diff.out;

    const ToolResult dir = RunTool("mdir -/ -i " + Quote(image) + " ::");
    EXPECT_EQ(dir.rc, 0) << dir.out;
    for (const char *name : {"Long File Name With Spaces.document", "twenty_six_characters_long",
                             "Config Settings.ini", "longfilename7.txt", "readme.txt"})
      EXPECT_NE(dir.out.find(name), std::string::npos) << name << "\n" << dir.out;
    EXPECT_NE(dir.out.find("TESTVOL"), std::string::npos) << dir.out;

    const ToolResult info = RunTool("minfo -i " + Quote(image) + " ::");
    EXPECT_EQ(info.rc, 0) << info.out;
    EXPECT_NE(info.out.find("sector size: 512 bytes"), std::string::npos) << info.out;
    if (c.sectorsPerCluster != nullptr) {
      EXPECT_NE(info.out.find(c.sectorsPerCluster), std::string::npos) << info.out;
    }
  }
}

// A 1.44 MB floppy: 224 root entries, 18 sectors per track, 2 heads, one sector per cluster, 9
// sectors per FAT; the label stands in the boot sector and as the root's label entry.
TEST_F(FatImageTest, FloppyGeometry) {
  CFATImageGenerator gen(CFATImageGenerator::FAT12);
  const std::string image = m_Dir.File("floppy.img");
  ASSERT_EQ(Generate(gen, image, CFATImageGenerator::FAT12, 2880 * 512, u"my floppy"), 0)
      << Errors(gen);
  const std::string bytes = custrel_test::ReadBytes(image);
  ASSERT_EQ(bytes.size(), 2880u * 512);
  const unsigned char *b = Bytes(bytes);
  EXPECT_EQ(Get16(b + 17), 224);
  EXPECT_EQ(Get16(b + 24), 18);
  EXPECT_EQ(Get16(b + 26), 2);
  EXPECT_EQ(b[13], 1);
  EXPECT_EQ(Get16(b + 22), 9);
  EXPECT_EQ(Get16(b + 19), 2880);
  EXPECT_EQ(std::string(bytes, 3, 8), "MSDOS5.0");
  EXPECT_EQ(std::string(bytes, 54, 8), "FAT12   ");
  EXPECT_EQ(std::string(bytes, 43, 11), "MY FLOPPY  ");
  const size_t root = (1 + 2 * 9) * 512;
  EXPECT_EQ(std::string(bytes, root, 11), "MY FLOPPY  ");
  EXPECT_EQ(b[root + 11], 0x08);
  const ToolResult info = RunTool("minfo -i " + Quote(image) + " ::");
  EXPECT_NE(info.out.find("heads: 2\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("sectors per track: 18\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("max available root directory slots: 224\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(Fsck(image).rc, 0);
}

// FAT16 of 2,097,152 sectors: 64 sectors per cluster; the fixed root takes exactly its 32
// sectors and cluster 2 begins right behind it.
TEST_F(FatImageTest, LargeFat16ClustersBeginBehindTheRoot) {
  const std::string tree = m_Dir.File("one");
  std::filesystem::create_directories(tree);
  const std::string data = RandomBytes(40000, 9);
  custrel_test::WriteBytes(tree + "/first.bin", data);
  CFATImageGenerator gen(CFATImageGenerator::FAT16);
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  const std::string image = m_Dir.File("big16.img");
  ASSERT_EQ(Generate(gen, image, CFATImageGenerator::FAT16, 2097152ull * 512), 0) << Errors(gen);
  CAutoCloseFileHandle file(CFileAPI::open_rb(WinPath(image).c_str()));
  ASSERT_TRUE(file.IsOK());
  unsigned char boot[512];
  ASSERT_EQ(CFileAPI::read_full(file, boot, 512), 512);
  EXPECT_EQ(boot[13], 64);
  EXPECT_EQ(Get16(boot + 22), 128);
  EXPECT_EQ(Get16(boot + 19), 0);
  EXPECT_EQ(Get32(boot + 32), 2097152u);
  const int64_t cluster2 = (1 + 2 * 128 + 32) * 512;
  ASSERT_EQ(CFileAPI::seek(file, cluster2, 0), cluster2);
  std::string read(data.size(), '\0');
  ASSERT_EQ(CFileAPI::read_full(file, read.data(), static_cast<unsigned>(read.size())),
            static_cast<int>(read.size()));
  EXPECT_EQ(read, data);
  EXPECT_EQ(Fsck(image).rc, 0);
}

// The root's entries: short names and long-name entries as the names need them, the empty
// file without a cluster, a link's target as its short path.
TEST_F(FatImageTest, RootEntries) {
  const std::string tree = m_Dir.File("names");
  std::filesystem::create_directories(tree + "/Some Folder");
  custrel_test::WriteBytes(tree + "/readme.txt", "a");
  custrel_test::WriteBytes(tree + "/README.TXT", "b");  // the same name: only the first is taken
  custrel_test::WriteBytes(tree + "/NOTES.TXT", "c");
  custrel_test::WriteBytes(tree + "/empty", "");
  custrel_test::WriteBytes(tree + "/Some Folder/Target File.txt", "target");
  CFATImageGenerator gen(CFATImageGenerator::FAT12);
  for (const char *name : {"readme.txt", "README.TXT", "NOTES.TXT", "empty"})
    ASSERT_EQ(gen.AddFile(WinPath(tree + "/" + name).c_str(), U16(name).c_str(), nullptr, 0), 1);
  ASSERT_EQ(gen.AddFile(WinPath(tree + "/Some Folder/Target File.txt").c_str(),
                        u"Some Folder\\Target File.txt", nullptr, 0),
            1);
  ASSERT_EQ(gen.AddFile(WinPath(tree + "/NOTES.TXT").c_str(), u"link.lnk",
                        u"Some Folder\\Target File.txt", 2),
            1);
  const std::string image = m_Dir.File("names.img");
  ASSERT_EQ(Generate(gen, image, CFATImageGenerator::FAT12, 2880 * 512, nullptr), 0) << Errors(gen);
  const std::string bytes = custrel_test::ReadBytes(image);
  const size_t root = (1 + 2 * 9) * 512;
  const auto entry = [&](int i) { return bytes.substr(root + 32 * i, 32); };
  // readme.txt: one long-name entry, then README.TXT.
  EXPECT_EQ(static_cast<unsigned char>(entry(0)[0]), 0x41);
  EXPECT_EQ(static_cast<unsigned char>(entry(0)[11]), 0x0F);
  EXPECT_EQ(entry(1).substr(0, 11), "README  TXT");
  // NOTES.TXT is its own short name.
  EXPECT_EQ(entry(2).substr(0, 11), "NOTES   TXT");
  // empty: a long name (lower case), then EMPTY without cluster or size.
  EXPECT_EQ(entry(4).substr(0, 11), "EMPTY      ");
  EXPECT_EQ(Get16(Bytes(entry(4), 26)), 0);
  EXPECT_EQ(Get32(Bytes(entry(4), 28)), 0u);
  // "Some Folder" (two entries), then link.lnk (two entries) with the link bits in byte 12.
  EXPECT_EQ(entry(6).substr(0, 11), "SOMEFO~1   ");
  EXPECT_EQ(static_cast<unsigned char>(entry(6)[11]), 0x10);
  EXPECT_EQ(entry(8).substr(0, 11), "LINK    LNK");
  EXPECT_EQ(static_cast<unsigned char>(entry(8)[12]), 0x03);
  const std::string shortPath = "SOMEFO~1\\TARGET~1.TXT";
  EXPECT_EQ(Get32(Bytes(entry(8), 28)), shortPath.size());
  const size_t data = root + 224 * 32;
  const size_t linkData = data + (Get16(Bytes(entry(8), 26)) - 2) * 512;
  EXPECT_EQ(bytes.substr(linkData, shortPath.size()), shortPath);
  EXPECT_EQ(entry(9)[0], 0);
  EXPECT_EQ(Fsck(image).rc, 0) << Fsck(image).out;
}

// Dates: a file of 1975 gets 1 January 1980 (FAT has no earlier date), a file of 1980 keeps its
// own date, and one of 2015 its own.
TEST_F(FatImageTest, DatesBefore1980AreTheFirstFatDate) {
  const std::string tree = m_Dir.File("dates");
  std::filesystem::create_directories(tree);
  struct Case {
    const char *name;
    int64_t time;   // UTC
    uint16_t date;  // in the image (the test runs in UTC)
  };
  const Case cases[] = {
      {"OLD.TXT", 173404800, (0 << 9) | (1 << 5) | 1},     // 1975-07-01
      {"Y1980.TXT", 330048000, (0 << 9) | (6 << 5) | 17},  // 1980-06-17
      {"NEW.TXT", 1431475200, (35 << 9) | (5 << 5) | 13},  // 2015-05-13
  };
  std::string tz;
  const bool hadTz = pf::GetTimeZone(tz);
  pf::SetTimeZone("UTC");
  CFATImageGenerator gen(CFATImageGenerator::FAT12);
  for (const Case &c : cases) {
    const std::string path = tree + "/" + c.name;
    custrel_test::WriteBytes(path, c.name);
    SetTime(path, c.time);
    ASSERT_EQ(gen.AddFile(WinPath(path).c_str(), U16(c.name).c_str(), nullptr, 0), 1);
  }
  const std::string image = m_Dir.File("dates.img");
  const int result = Generate(gen, image, CFATImageGenerator::FAT12, 2880 * 512, nullptr);
  pf::SetTimeZone(hadTz ? tz.c_str() : nullptr);
  ASSERT_EQ(result, 0) << Errors(gen);
  const std::string bytes = custrel_test::ReadBytes(image);
  const size_t root = (1 + 2 * 9) * 512;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Get16(Bytes(bytes, root + 32 * i + 24)), cases[i].date);
    EXPECT_EQ(Get16(Bytes(bytes, root + 32 * i + 16)), cases[i].date);
  }
  const ToolResult dir = RunTool("mdir -i " + Quote(image) + " ::");
  EXPECT_NE(dir.out.find("1980-01-01"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("2015-05-13"), std::string::npos) << dir.out;
  EXPECT_EQ(Fsck(image).rc, 0);
}

// A fixed root that would need more entries than it holds fails with a text and leaves no
// image; names counted with their long-name entries.
TEST_F(FatImageTest, RootThatWouldOverflowFails) {
  const std::string tree = m_Dir.File("many");
  std::filesystem::create_directories(tree);
  struct Case {
    DWORD type;
    uint64_t sectors;
    int files;
    const char *pattern;  // short names need 1 entry, these long names 2 more
  };
  const Case cases[] = {
      {CFATImageGenerator::FAT12, 2880, 224, "F%03d.TXT"},            // 224 entries + the label
      {CFATImageGenerator::FAT12, 2880, 75, "file name %03d.txt"},    // 75 * 3 = 225
      {CFATImageGenerator::FAT16, 20000, 171, "long name %03d.txt"},  // 171 * 3 = 513
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    CFATImageGenerator gen(c.type);
    for (int i = 0; i < c.files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, c.pattern, i);
      const std::string path = tree + "/" + name;
      custrel_test::WriteBytes(path, "x");
      ASSERT_EQ(gen.AddFile(WinPath(path).c_str(), U16(name).c_str(), nullptr, 0), 1);
    }
    const std::string image = m_Dir.File("overflow.img");
    const char16_t *label = c.files == 224 ? u"LABEL" : nullptr;
    EXPECT_EQ(Generate(gen, image, c.type, c.sectors * 512, label), 5);
    EXPECT_NE(Errors(gen).find("The root folder needs"), std::string::npos) << Errors(gen);
    EXPECT_FALSE(std::filesystem::exists(image));
    std::filesystem::remove_all(tree);
    std::filesystem::create_directories(tree);
  }
  // One entry fewer fits.
  CFATImageGenerator gen(CFATImageGenerator::FAT12);
  for (int i = 0; i < 224; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d.TXT", i);
    custrel_test::WriteBytes(tree + "/" + name, "x");
  }
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  const std::string image = m_Dir.File("full.img");
  ASSERT_EQ(Generate(gen, image, CFATImageGenerator::FAT12, 2880 * 512, nullptr), 0) << Errors(gen);
  EXPECT_EQ(Fsck(image).rc, 0);
}

// A child whose path, as a reader names it ("X:\" and the path), reaches 255 characters is left
// out with a text naming it; the generation still succeeds and the rest is there.
TEST_F(FatImageTest, PathsTooLongAreReported) {
  const std::string tree = m_Dir.File("deep");
  const std::string folder(120, 'd');
  const std::string fits(251 - 121, 'f');     // "X:\" + 120 + "\" + 130 = 254
  const std::string tooLong(252 - 121, 'g');  // 255
  std::filesystem::create_directories(tree + "/" + folder);
  custrel_test::WriteBytes(tree + "/" + folder + "/" + fits, "fits");
  custrel_test::WriteBytes(tree + "/" + folder + "/" + tooLong, "too long");
  CFATImageGenerator gen(CFATImageGenerator::FAT16);
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  const std::string image = m_Dir.File("deep.img");
  ASSERT_EQ(Generate(gen, image, CFATImageGenerator::FAT16, 20000 * 512), 0) << Errors(gen);
  EXPECT_EQ(gen.GetGenerateErrorMessages().GetSize(), 1);
  EXPECT_NE(
      Errors(gen).find("Left out of the image, its path is too long: " + folder + "\\" + tooLong),
      std::string::npos)
      << Errors(gen);
  const ToolResult dir = RunTool("mdir -/ -b -i " + Quote(image) + " ::");
  EXPECT_NE(dir.out.find(fits), std::string::npos) << dir.out;
  EXPECT_EQ(dir.out.find(tooLong), std::string::npos) << dir.out;
  EXPECT_EQ(Fsck(image).rc, 0);
}

// Every FAT32 generation leaves one note, also when it succeeds; FAT12 and FAT16 none.
TEST_F(FatImageTest, Fat32LeavesItsNote) {
  const std::string tree = Tree();
  for (DWORD type : {CFATImageGenerator::FAT16, CFATImageGenerator::FAT32}) {
    CFATImageGenerator gen(type);
    ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
    const std::string image = m_Dir.File("note.img");
    ASSERT_EQ(Generate(gen, image, type, 140000 * 512), 0) << Errors(gen);
    if (type == CFATImageGenerator::FAT32) {
      EXPECT_EQ(Errors(gen), "ConvertFAT32BootSector: 140000, 71680000\n");
      // The copy of the boot sector and the FSInfo sector's count of free clusters.
      EXPECT_EQ(ReadRange(image, 0, 512), ReadRange(image, 6 * 512, 512));
      const ToolResult fsck = Fsck(image);
      EXPECT_EQ(fsck.rc, 0) << fsck.out;
      EXPECT_NE(fsck.out.find("Checking free cluster summary"), std::string::npos) << fsck.out;
    } else {
      EXPECT_EQ(Errors(gen), "");
    }
  }
}

// Boot-sector files: missing (1), short or without the signature (2), for each size of boot
// area; nothing is made then.
TEST_F(FatImageTest, BadBootSectorFiles) {
  struct Case {
    DWORD type;
    size_t size;
    bool signature;
    int result;
  };
  const Case cases[] = {
      {CFATImageGenerator::FAT12, 511, true, 2},    {CFATImageGenerator::FAT12, 512, false, 2},
      {CFATImageGenerator::FAT32, 512, true, 2},    {CFATImageGenerator::FAT32, 16383, true, 2},
      {CFATImageGenerator::FAT32, 16384, false, 2}, {CFATImageGenerator::FAT16, 0, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.size));
    const std::string boot = m_Dir.File("bad_boot.bin");
    std::filesystem::remove(boot);
    if (c.size > 0) {
      std::string bytes(c.size, '\0');
      if (c.signature && c.size >= 512) {
        bytes[510] = '\x55';
        bytes[511] = '\xAA';
      }
      custrel_test::WriteBytes(boot, bytes);
    }
    CFATImageGenerator gen(c.type);
    const std::string image = m_Dir.File("never.img");
    EXPECT_EQ(
        gen.GenerateImage(WinPath(image).c_str(), WinPath(boot).c_str(), nullptr, 2880 * 512, 0),
        c.result);
    EXPECT_FALSE(std::filesystem::exists(image));
  }
}

// A tree larger than the image fails with a text instead of writing clusters the image does not
// have; a FAT16 size that a reader would take for FAT12 is refused.
TEST_F(FatImageTest, SizesThatCannotHoldTheTree) {
  const std::string tree = m_Dir.File("big");
  std::filesystem::create_directories(tree);
  custrel_test::WriteBytes(tree + "/big.bin", RandomBytes(1600 * 1024, 5));
  CFATImageGenerator gen(CFATImageGenerator::FAT12);
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  const std::string image = m_Dir.File("small.img");
  EXPECT_EQ(Generate(gen, image, CFATImageGenerator::FAT12, 2880 * 512), 5);
  EXPECT_NE(Errors(gen).find("The files do not fit into the image"), std::string::npos)
      << Errors(gen);
  EXPECT_FALSE(std::filesystem::exists(image));

  // Too small to hold even the boot area, the FATs and the root.
  CFATImageGenerator tiny(CFATImageGenerator::FAT12);
  EXPECT_EQ(Generate(tiny, image, CFATImageGenerator::FAT12, 20 * 512), 5);
  EXPECT_NE(Errors(tiny).find("cannot be made a FAT12 disk"), std::string::npos) << Errors(tiny);
  EXPECT_FALSE(std::filesystem::exists(image));

  // Readers that count clusters would take these for FAT12 and FAT16.
  for (DWORD type : {CFATImageGenerator::FAT16, CFATImageGenerator::FAT32}) {
    CFATImageGenerator small(type);
    const uint64_t sectors = type == CFATImageGenerator::FAT16 ? 4000 : 20000;
    EXPECT_EQ(Generate(small, image, type, sectors * 512), 5);
    const std::string expected =
        type == CFATImageGenerator::FAT16 ? "too small for FAT16" : "too small for FAT32";
    EXPECT_NE(Errors(small).find(expected), std::string::npos) << Errors(small);
    EXPECT_FALSE(std::filesystem::exists(image));
  }
}

// The suggested size holds a tree of many small files although its clusters double: each file
// still takes a whole cluster.
TEST_F(FatImageTest, SuggestedSizeHoldsManySmallFiles) {
  const std::string tree = m_Dir.File("small_files");
  std::filesystem::create_directories(tree + "/d");
  for (int i = 0; i < 3500; ++i) custrel_test::WriteBytes(tree + "/d/f" + std::to_string(i), "x");
  CFATImageGenerator gen(CFATImageGenerator::FAT12);
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  const DWORD sectors = gen.GetImageSize();
  ASSERT_NE(sectors, 0xFFFFFFFFu);
  const std::string image = m_Dir.File("small_files.img");
  ASSERT_EQ(Generate(gen, image, CFATImageGenerator::FAT12, uint64_t{sectors} * 512), 0)
      << Errors(gen);
  EXPECT_EQ(Fsck(image).rc, 0);
}

// A second generation of the same tree makes the same image again; the container of a
// generation inflates (python3's zlib) to the plain image of the same tree.
TEST_F(FatImageTest, ContainerInflatesToThePlainImage) {
  pf::FakeClock clock(1714564800LL * 10000000);  // 2024-05-01, the same for every step
  pf::SetClock(&clock);
  const std::string tree = Tree();
  CFATImageGenerator gen(CFATImageGenerator::FAT16);
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  struct Case {
    uint64_t sectors;
    DWORD level;
  };
  int n = 0;
  for (const Case &c : {Case{20000, 6}, Case{80000, 1}, Case{80000, 9}}) {
    SCOPED_TRACE(std::to_string(c.sectors) + " sectors, level " + std::to_string(c.level));
    const std::string plain = m_Dir.File("plain" + std::to_string(++n) + ".img");
    const std::string packed = m_Dir.File("packed" + std::to_string(n) + ".cimg");
    ASSERT_EQ(Generate(gen, plain, CFATImageGenerator::FAT16, c.sectors * 512, u"PACKED", 0), 0);
    ASSERT_EQ(Generate(gen, packed, CFATImageGenerator::FAT16, c.sectors * 512, u"PACKED", c.level),
              0);
    EXPECT_LT(std::filesystem::file_size(packed), std::filesystem::file_size(plain) / 4);
    const std::string inflated = m_Dir.File("inflated.img");
    int rc = -1;
    const std::string out = custrel_test::RunPythonScript(
        m_Dir, kContainerReader, {packed, inflated, std::to_string(c.sectors * 512)}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(SameFiles(inflated, plain));
  }
  pf::SetClock(nullptr);
}

}  // namespace
