// The disk-image base: the tree that AddFile and AddDirectory build, the directory and cluster
// sizes, and the image file, plain or block-compressed (read back by a python3 reader with zlib).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/coding.h"
#include "media/diskimage.h"
#include "media/diskimage_internal.h"
#include "tests/media/fat_support.h"

namespace {

using namespace fat_test;
using custrel::Get16;
using custrel::Get32;

// The base with its protected image-file steps opened for the tests.
class TestImage : public CFileSystemImageGenerator {
 public:
  using CFileSystemImageGenerator::CloseDiscImageFile;
  using CFileSystemImageGenerator::GetWrittenBytesCount;
  using CFileSystemImageGenerator::OpenDiscImageFile;
  using CFileSystemImageGenerator::WriteData;
  using CFileSystemImageGenerator::WriteZeroData;
  int GenerateImage(const char16_t *, const char16_t *, const char16_t *, uint64_t,
                    DWORD) override {
    return 0;
  }
  DWORD GetImageSize() override { return 0; }
  CObject &Root() { return m_Root; }
};

class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_Dir.ok()); }
  std::string File(const std::string &name, const std::string &bytes) {
    const std::string path = m_Dir.File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    custrel_test::WriteBytes(path, bytes);
    return path;
  }
  TextTempFolder m_Dir{"custrel_diskimage"};
};

std::string Names(CFileSystemImageGenerator::CObject &folder) {
  std::string out;
  for (auto *child = folder.GetFirstChild(); child != nullptr; child = folder.GetNextChild())
    out += custrel_test::AsciiText(child->GetName()) + (child->IsFolder() ? "/ " : " ");
  return out;
}

// Without a path in the image the source's own path places the file (its drive dropped); the
// same name again, in another case, adds nothing and succeeds.
TEST_F(DiskImageTest, AddFilePlacesTheSourcePath) {
  const std::string source = File("data/a.txt", "abc");
  TestImage image;
  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), nullptr, nullptr, 0), 1);
  CFileSystemImageGenerator::CObject *at = &image.Root();
  std::filesystem::path walk;
  for (const auto &part : std::filesystem::path(source).relative_path()) {
    at = at->FindChild(U16(part.string()).c_str());
    ASSERT_NE(at, nullptr) << part;
  }
  EXPECT_FALSE(at->IsFolder());
  EXPECT_EQ(at->m_Info.Stat.st_size, 3);
  EXPECT_TRUE(at->m_SourcePath == WinPath(source).c_str());

  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), u"data\\a.txt", nullptr, 0), 1);
  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), u"C:\\DATA\\A.TXT", nullptr, 0), 1);
  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), u"/data/b.txt", nullptr, 0), 1);
  CFileSystemImageGenerator::CObject *data = image.Root().FindChild(u"DATA");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Names(*data), "a.txt b.txt ");
}

// Paths that no FAT directory can hold, a missing source, a folder as the source and a file
// where the path needs a folder are refused.
TEST_F(DiskImageTest, AddFileRefusesWhatAnImageCannotHold) {
  const std::string source = File("f.txt", "x");
  TestImage image;
  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), u"taken", nullptr, 0), 1);
  const char16_t *const refused[] = {u"a\\..\\b",   u"a\\.\\b", u"a\\b?c", u"a\\b*",
                                     u"a\\<b>",     u"a|b",     u"",       u"\\",
                                     u"taken\\sub", u"x\\b\x01"};
  for (const char16_t *path : refused) {
    SCOPED_TRACE(custrel_test::AsciiText(path));
    EXPECT_EQ(image.AddFile(WinPath(source).c_str(), path, nullptr, 0), 0);
  }
  EXPECT_EQ(image.AddFile(WinPath(m_Dir.File("missing")).c_str(), u"m", nullptr, 0), 0);
  EXPECT_EQ(image.AddFile(WinPath(m_Dir.path()).c_str(), u"folder", nullptr, 0), 0);
  EXPECT_EQ(Names(image.Root()), "taken ");
}

// A folder with an empty sub-folder and a file adds the file only; a link object gets the
// length of its target as its size; a folder object the current time.
TEST_F(DiskImageTest, AddDirectoryAddsFilesOnly) {
  File("tree/file.bin", "12345");
  std::filesystem::create_directories(m_Dir.File("tree/empty"));
  File("tree/sub/inner.txt", "i");
  TestImage image;
  ASSERT_EQ(image.AddDirectory(WinPath(m_Dir.File("tree")).c_str(), u"in"), 1);
  CFileSystemImageGenerator::CObject *in = image.Root().FindChild(u"in");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(Names(*in), "file.bin sub/ ");
  EXPECT_GT(in->m_Info.Stat.st_mtime, 1600000000);
  EXPECT_EQ(image.AddDirectory(WinPath(m_Dir.File("nothing")).c_str(), u""), 0);
  std::filesystem::create_directories(m_Dir.File("bare"));
  EXPECT_EQ(image.AddDirectory(WinPath(m_Dir.File("bare")).c_str(), u""), 1);

  ASSERT_EQ(image.AddFile(WinPath(m_Dir.File("tree/file.bin")).c_str(), u"link", u"in\\sub", 0), 1);
  CFileSystemImageGenerator::CObject *link = image.Root().FindChild(u"link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->IsLink());
  EXPECT_EQ(link->m_Info.Stat.st_size, 6);
}

// Directory sizes: names of 1, 13 and 14 characters need (2 + 2 + 3 + 2) * 32 = 288 bytes,
// 512 with 512-byte clusters; cluster counts add the children's.
TEST_F(DiskImageTest, FolderDataSizeAndClusterCount) {
  const std::string source = File("s", std::string(1500, 'x'));
  const std::string empty = File("e", "");
  TestImage image;
  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), u"d\\a", nullptr, 0), 1);
  ASSERT_EQ(image.AddFile(WinPath(source).c_str(), u"d\\abcdefghijklm", nullptr, 0), 1);
  ASSERT_EQ(image.AddFile(WinPath(empty).c_str(), u"d\\abcdefghijklmn", nullptr, 0), 1);
  CFileSystemImageGenerator::CObject *d = image.Root().FindChild(u"d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetFolderDataSize(0), 288u);
  EXPECT_EQ(d->GetFolderDataSize(512), 512u);
  EXPECT_EQ(d->GetFolderDataSize(4096), 4096u);
  // 1 (folder) + 3 + 3 + 0 clusters of 512 bytes; the root's own directory takes one more.
  EXPECT_EQ(d->GetClusterCount(512), 7u);
  EXPECT_EQ(image.Root().GetClusterCount(512), 8u);
  EXPECT_EQ(d->GetClusterCount(2048), 3u);
}

// Level 0 writes the sectors as they are; byte counts that are not whole sectors are refused.
TEST_F(DiskImageTest, PlainImageIsTheSectors) {
  const std::string path = m_Dir.File("plain.img");
  const std::string data = RandomBytes(8192, 7);
  TestImage image;
  ASSERT_EQ(image.OpenDiscImageFile(WinPath(path).c_str(), 0, u"FAT16   ", 3 << 20), 1);
  EXPECT_EQ(image.WriteData(data.data(), 1000), 0);
  ASSERT_EQ(image.WriteData(data.data(), 8192), 1);
  ASSERT_EQ(image.WriteZeroData(3 << 20), 1);  // a hole for the most part
  EXPECT_EQ(image.GetWrittenBytesCount(), 3u << 20);
  ASSERT_EQ(image.CloseDiscImageFile(), 1);
  EXPECT_EQ(std::filesystem::file_size(path), 3u << 20);
  EXPECT_EQ(ReadRange(path, 0, 8192), data);
  EXPECT_EQ(ReadRange(path, 8192, 1 << 20), std::string(1 << 20, '\0'));
}

// The container's blocks: at most 15 sectors, compressed when that saves more than 64 bytes,
// else stored with bit 80h; a floppy-sized image is small (no index, blocks from offset 17).
TEST_F(DiskImageTest, ContainerBlocks) {
  const std::string path = m_Dir.File("floppy.cimg");
  const std::string random = RandomBytes(7680, 8);
  TestImage image;
  ASSERT_EQ(image.OpenDiscImageFile(WinPath(path).c_str(), 6, u"FAT12   ", 1474560), 1);
  ASSERT_EQ(image.WriteData(std::string(7680, '\0').data(), 7680), 1);
  ASSERT_EQ(image.WriteData(random.data(), 7680), 1);
  ASSERT_EQ(image.WriteData(std::string(8192, 'a').data(), 8192), 1);
  EXPECT_EQ(image.WriteData(random.data(), 1000), 0);
  ASSERT_EQ(image.WriteZeroData(1474560), 1);
  ASSERT_EQ(image.CloseDiscImageFile(), 1);

  const std::string head = ReadRange(path, 0, 17);
  const auto *b = reinterpret_cast<const unsigned char *>(head.data());
  EXPECT_EQ(Get32(b), 0x5A83B120u);
  EXPECT_EQ(head.substr(4, 8), std::string("F\0A\0T\0001\0", 8));
  EXPECT_EQ(b[12], 1);
  EXPECT_EQ(Get32(b + 13), 0x98F15C6Cu);
  // Zeros: compressed, 15 sectors.
  const std::string first = ReadRange(path, 17, 3);
  const uint16_t zeroLength = Get16(reinterpret_cast<const unsigned char *>(first.data()));
  EXPECT_LT(zeroLength + 64u, 7680u);
  EXPECT_EQ(static_cast<unsigned char>(first[2]), 15);
  // Random bytes: stored, 8Fh and 7,680 bytes.
  const size_t second = 17 + 3 + zeroLength;
  const std::string stored = ReadRange(path, second, 3 + 7680);
  EXPECT_EQ(Get16(reinterpret_cast<const unsigned char *>(stored.data())), 7680);
  EXPECT_EQ(static_cast<unsigned char>(stored[2]), 0x8F);
  EXPECT_EQ(stored.substr(3), random);
  // 8,192 bytes: blocks of 15 sectors and of 1 sector.
  size_t at = second + 3 + 7680;
  const std::string third = ReadRange(path, at, 3);
  EXPECT_EQ(static_cast<unsigned char>(third[2]), 15);
  at += 3 + Get16(reinterpret_cast<const unsigned char *>(third.data()));
  EXPECT_EQ(static_cast<unsigned char>(ReadRange(path, at, 3)[2]), 1);

  int rc = -1;
  const std::string out = custrel_test::RunPythonScript(
      m_Dir, kContainerReader, {path, m_Dir.File("floppy.out"), "1474560"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  const std::string inflated = custrel_test::ReadBytes(m_Dir.File("floppy.out"));
  EXPECT_EQ(inflated.substr(0, 7680), std::string(7680, '\0'));
  EXPECT_EQ(inflated.substr(7680, 7680), random);
  EXPECT_EQ(inflated.substr(15360, 8192), std::string(8192, 'a'));
}

// From 32 MiB on the container is large: its index takes 131,072 bytes behind the header, so
// the first block header is at 131,089; entries that no block took point behind the image.
TEST_F(DiskImageTest, LargeContainerIndex) {
  const std::string path = m_Dir.File("large.cimg");
  const uint64_t size = 32u << 20;
  TestImage image;
  ASSERT_EQ(image.OpenDiscImageFile(WinPath(path).c_str(), 1, u"FAT32   ", size), 1);
  ASSERT_EQ(image.WriteData(RandomBytes(512, 3).data(), 512), 1);
  ASSERT_EQ(image.WriteZeroData(size), 1);
  ASSERT_EQ(image.CloseDiscImageFile(), 1);
  const std::string head = ReadRange(path, 0, 17 + 16);
  const auto *b = reinterpret_cast<const unsigned char *>(head.data());
  EXPECT_EQ(Get32(b), 0x1963AFC6u);
  EXPECT_EQ(Get32(b + 13), 0x8EA4B391u);
  EXPECT_EQ(Get32(b + 17), 0u);       // the first block: sector 0,
  EXPECT_EQ(Get32(b + 21), 131089u);  // its header behind the index
  const std::string last = ReadRange(path, 17 + 16383 * 8, 8);
  EXPECT_EQ(Get32(reinterpret_cast<const unsigned char *>(last.data())), size / 512);
  EXPECT_EQ(Get32(reinterpret_cast<const unsigned char *>(last.data()) + 4), 0u);
  int rc = -1;
  const std::string out = custrel_test::RunPythonScript(
      m_Dir, kContainerReader, {path, m_Dir.File("large.out"), std::to_string(size)}, &rc);
  EXPECT_EQ(rc, 0) << out;
}

// The index holds 32-bit offsets: a container that would pass its limit (4 GiB; smaller here
// through the test seam) is refused with a text, and nothing more is written.
TEST_F(DiskImageTest, ContainerLimitIsRefused) {
  custrel::media::SetImageContainerLimit(200000);
  const std::string path = m_Dir.File("limit.cimg");
  TestImage image;
  ASSERT_EQ(image.OpenDiscImageFile(WinPath(path).c_str(), 6, u"FAT32   ", 64u << 20), 1);
  const std::string random = RandomBytes(7680 * 4, 11);
  int refused = 0;
  for (int i = 0; i < 20 && refused == 0; ++i)
    if (!image.WriteData(random.data(), static_cast<DWORD>(random.size()))) refused = i + 1;
  custrel::media::SetImageContainerLimit(0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(image.WriteData(std::string(512, '\0').data(), 512), 0);
  image.CloseDiscImageFile();
  EXPECT_LE(std::filesystem::file_size(path), 200000u);
  KStringArray &texts = image.GetGenerateErrorMessages();
  ASSERT_EQ(texts.GetSize(), 1);
  EXPECT_EQ(custrel_test::AsciiText(texts[0]),
            "The compressed image would pass 200000 bytes, which its index cannot address");
  EXPECT_EQ(custrel::media::GetImageContainerLimit(), uint64_t{1} << 32);
}

}  // namespace
