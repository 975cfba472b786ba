// Raw sector input and output over the disk map: file-backed disks stand for physical ones. A
// FAT image laid onto such a disk is judged again by fsck.fat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/platform/physicaldisk.h"
#include "media/fatimage.h"
#include "media/rawdisk.h"
#include "tests/media/fat_support.h"
#include "tests/support/helper_process.h"

namespace {

namespace pf = custrel::platform;
using namespace fat_test;

// A disk file of the given number of sectors (sparse), mapped as disk number.
std::string MakeDisk(const TextTempFolder &dir, DWORD number, uint64_t sectors) {
  const std::string path = dir.File("disk" + std::to_string(number) + ".img");
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, sectors * 512);
  pf::SetPhysicalDiskPath(number, path.c_str());
  return path;
}

class RawDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    pf::ResetPhysicalDiskMap();
  }
  void TearDown() override { pf::ResetPhysicalDiskMap(); }
  TextTempFolder m_Dir{"custrel_rawdisk"};
};

// A closed object transfers nothing and leaves the buffer alone; Close is always fine; a disk
// number that is not mapped does not exist.
TEST_F(RawDiskTest, ClosedAndMissingDisks) {
  CDiskIO disk;
  char buffer[1024];
  std::memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(disk.ReadSectors(0, 1, buffer), -1);
  EXPECT_EQ(disk.WriteSectors(0, 1, buffer), -1);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(disk.Close(), 1);
  EXPECT_EQ(disk.IsOpened(), 0);
  EXPECT_EQ(disk.OpenDisk(3, 0), 0);
  EXPECT_EQ(disk.IsOpened(), 0);

  MakeDisk(m_Dir, 0, 16);
  ASSERT_NE(disk.OpenDisk(0, 1), 0);
  EXPECT_EQ(disk.Close(), 1);
  EXPECT_EQ(disk.ReadSectors(0, 1, buffer), -1);
  EXPECT_EQ(buffer[0], 0x5A);
}

// Sectors go where their numbers say and come back; a transfer that reaches the end of the disk
// moves the sectors before it, and the disk never grows. A read-only disk refuses writes and
// stays open; opening again first closes what is open.
TEST_F(RawDiskTest, SectorsAtTheirPlaces) {
  const std::string path = MakeDisk(m_Dir, 1, 100);
  MakeDisk(m_Dir, 2, 10);
  CDiskIO disk;
  ASSERT_NE(disk.OpenDisk(1, 0), 0);
  const std::string data = RandomBytes(3 * 512, 21);
  EXPECT_EQ(disk.WriteSectors(10, 3, data.data()), 3);
  EXPECT_EQ(ReadRange(path, 10 * 512, data.size()), data);
  std::string back(3 * 512, '\0');
  EXPECT_EQ(disk.ReadSectors(10, 3, back.data()), 3);
  EXPECT_EQ(back, data);
  EXPECT_EQ(disk.ReadSectors(98, 3, back.data()), 2);
  EXPECT_EQ(disk.WriteSectors(99, 3, data.data()), 1);
  EXPECT_EQ(disk.WriteSectors(100, 1, data.data()), 0);
  EXPECT_EQ(disk.ReadSectors(150, 1, back.data()), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 100u * 512);

  ASSERT_NE(disk.OpenDisk(2, 1), 0);
  EXPECT_EQ(disk.WriteSectors(0, 1, data.data()), -1);
  EXPECT_NE(disk.IsOpened(), 0);
  EXPECT_EQ(disk.ReadSectors(9, 2, back.data()), 1);
}

// A sector number of 8,388,608 or more lies at 4 GiB or beyond.
TEST_F(RawDiskTest, SectorsBeyondFourGiB) {
  const uint64_t sectors = 8388608ull + 16;
  const std::string path = MakeDisk(m_Dir, 4, sectors);
  CDiskIO disk;
  ASSERT_NE(disk.OpenDisk(4, 0), 0);
  const std::string data = RandomBytes(2 * 512, 22);
  ASSERT_EQ(disk.WriteSectors(8388609, 2, data.data()), 2);
  EXPECT_EQ(ReadRange(path, 8388609ull * 512, data.size()), data);
  EXPECT_EQ(ReadRange(path, 512, data.size()), std::string(data.size(), '\0'));
  std::string back(data.size(), '\0');
  EXPECT_EQ(disk.ReadSectors(8388609, 2, back.data()), 2);
  EXPECT_EQ(back, data);
  EXPECT_EQ(disk.ReadSectors(static_cast<DWORD>(sectors - 1), 2, back.data()), 1);
}

CUSTREL_TEST_HELPER(rawdisk_from_environment) {
  CDiskIO disk;
  if (disk.OpenDisk(5, 1) == 0) return 1;
  char sector[512];
  if (disk.ReadSectors(0, 1, sector) != 1 || std::memcmp(sector, "mapped", 6) != 0) return 2;
  return disk.OpenDisk(6, 1) == 0 ? 0 : 3;  // not in the map
}

// The map comes from CUSTREL_DISK_MAP when the process first uses it.
TEST_F(RawDiskTest, MapFromTheEnvironment) {
  const std::string path = m_Dir.File("env.img");
  custrel_test::WriteBytes(path, "mapped" + std::string(1024 - 6, '\0'));
  setenv("CUSTREL_DISK_MAP", ("x=/nothing;5=" + path + ";7").c_str(), 1);
  const int rc = custrel_test::RunHelper("rawdisk_from_environment");
  unsetenv("CUSTREL_DISK_MAP");
  EXPECT_EQ(rc, 0);
}

// A FAT16 image laid onto a file-backed disk through the raw sectors, read back whole, and
// clean for fsck.fat on the disk itself.
TEST_F(RawDiskTest, FatImageOntoADisk) {
  if (!HaveFatTools()) GTEST_SKIP() << "dosfstools and mtools are not installed";
  const std::string tree = m_Dir.File("tree");
  MakeTree(tree);
  const std::string boot = MakeBootTemplate(m_Dir, CFATImageGenerator::FAT16);
  ASSERT_FALSE(boot.empty());
  const uint64_t sectors = 24000;
  const std::string image = m_Dir.File("fat16.img");
  CFATImageGenerator gen(CFATImageGenerator::FAT16);
  ASSERT_EQ(gen.AddDirectory(WinPath(tree).c_str(), u""), 1);
  ASSERT_EQ(
      gen.GenerateImage(WinPath(image).c_str(), WinPath(boot).c_str(), u"RAW", sectors * 512, 0),
      0);

  const std::string diskPath = MakeDisk(m_Dir, 9, sectors + 100);
  CDiskIO disk;
  ASSERT_NE(disk.OpenDisk(9, 0), 0);
  std::ifstream in(image, std::ios::binary);
  std::string chunk(64 * 512, '\0');
  for (DWORD at = 0; at < sectors; at += 64) {
    const DWORD count = static_cast<DWORD>(sectors - at < 64 ? sectors - at : 64);
    in.read(chunk.data(), count * 512);
    ASSERT_EQ(disk.WriteSectors(at, count, chunk.data()), static_cast<int>(count));
  }
  std::string first(64 * 512, '\0');
  ASSERT_EQ(disk.ReadSectors(0, 64, first.data()), 64);
  EXPECT_EQ(first, ReadRange(image, 0, first.size()));
  disk.Close();

  const ToolResult fsck = Fsck(diskPath);
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const ToolResult diff = CopyOutAndCompare(diskPath, tree, m_Dir.File("out"));
  EXPECT_EQ(diff.rc, 0) << diff.out;
}

}  // namespace
