// The output image storages: whole sectors in pieces of at most 16, the progress of an image
// file, the image file read as a previous session, and the errors that end a run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::DefaultDrivePath;
using custrel_test::LastText;
using custrel_test::MemoryImageStorage;
using custrel_test::ReadBytes;
using custrel_test::TestISOWriter;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The sector's bytes: every byte the sector's number.
std::string SectorsFrom(unsigned first, unsigned count) {
  // The number is cut to one byte, so sector 256 looks like sector 0 again. Below that each sector
  // has its own content, and a swapped or misplaced one is noticed.
  std::string bytes;
  for (unsigned s = first; s < first + count; ++s) bytes.append(2048, char(s & 0xFF));
  return bytes;
}

TEST(ISOImageStorage, WritesWholeSectorsSixteenAtATime) {
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  // The last extent is the total that the progress is measured against, so it has to be set before
  // the first write.
  out.SetLastExtent(40);
  std::string bytes = SectorsFrom(0, 40);
  // A write of no bytes is allowed and does not reach DoWrite, so no empty piece is recorded.
  out.Write(bytes.data(), 0);
  EXPECT_TRUE(out.m_Writes.empty());
  out.Write(bytes.data(), int(bytes.size()));
  EXPECT_EQ(out.m_Writes, (std::vector<int>{16, 16, 8}));
  EXPECT_EQ(out.m_Bytes, bytes);
  // Progress after each piece: 16, 32 and 40 of 40 sectors.
  EXPECT_EQ(out.m_Progress, (std::vector<int>{40, 80, 100}));
}

TEST(ISOImageStorage, SizeThatIsNoWholeSectorEndsTheRun) {
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  std::string bytes(2047, 'x');
  // The size is checked before the first piece goes out: one byte short of a sector throws, and
  // nothing is written.
  EXPECT_THROW(out.Write(bytes.data(), 2047), int);
  EXPECT_EQ(LastText(iso.errorTexts), "Wrong write size");
  EXPECT_TRUE(out.m_Writes.empty());
}

TEST(ISOImageStorage, ImageFileReportsEachPercentageOnce) {
  TextTempFolder dir("custrel_isostore");
  TestISOWriter iso;
  std::vector<uint64_t> done;
  // The lambda captures nothing, so it can be passed as a plain function pointer. The vector that
  // collects the values comes in through the context pointer.
  auto callback = [](void *context, const char16_t *a, const char16_t *b, uint64_t total,
                     uint64_t value) {
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(total, 100u);
    static_cast<std::vector<uint64_t> *>(context)->push_back(value);
    return 1;
  };
  const std::string path = dir.File("image.iso");
  {
    // The inner block ends the write object's life before the file's size is read below.
    CImageWriteObject out(&iso, DefaultDrivePath(path).c_str(), callback, &done);
    ASSERT_TRUE(out.IsOpen());
    // 1000 sectors written one by one are ten writes for each percent. Reporting after every write
    // would repeat values, which the strictly rising order below forbids.
    out.SetLastExtent(1000);
    std::string sector(2048, 's');
    for (int i = 0; i < 1000; ++i) out.Write(sector.data(), 2048);
    EXPECT_EQ(out.GetWrittenExtentsCount(), 1000u);
  }
  ASSERT_FALSE(done.empty());
  for (size_t i = 1; i < done.size(); ++i) EXPECT_LT(done[i - 1], done[i]);
  EXPECT_EQ(done.back(), 100u);
  EXPECT_EQ(ReadBytes(path).size(), 1000u * 2048);
}

TEST(ISOImageStorage, LaterSessionKeepsTheEarlierSectorsOfTheFile) {
  TextTempFolder dir("custrel_isostore");
  TestISOWriter iso;
  const std::string path = dir.File("image.iso");
  // The file has 12 sectors but the new session starts at 10, so sectors 10 and 11 are old data
  // that has to give way to the new.
  ASSERT_TRUE(WriteBytes(path, SectorsFrom(0, 12)));
  {
    CImageWriteObject out(&iso, DefaultDrivePath(path).c_str(), nullptr, nullptr, 10);
    ASSERT_TRUE(out.IsOpen());
    EXPECT_EQ(out.GetSessionStart(), 10u);
    // The count starts at the session's start, not at 0, so three more sectors make it 13.
    EXPECT_EQ(out.GetWrittenExtentsCount(), 10u);
    std::string bytes = SectorsFrom(100, 3);
    out.Write(bytes.data(), int(bytes.size()));
    EXPECT_EQ(out.GetWrittenExtentsCount(), 13u);
  }
  EXPECT_EQ(ReadBytes(path), SectorsFrom(0, 10) + SectorsFrom(100, 3));
}

TEST(ISOImageStorage, WriteObjectWhoseFileDidNotOpenFailsAtItsFirstWrite) {
  // Below a file no folder can be made for the image.
  TextTempFolder dir("custrel_isostore");
  ASSERT_TRUE(WriteBytes(dir.File("file"), "x"));
  TestISOWriter iso;
  // The constructor does not throw when the file cannot be opened. The caller learns of it from
  // IsOpen, or from the first write, which ends the run.
  CImageWriteObject out(&iso, DefaultDrivePath(dir.File("file/image.iso")).c_str(), nullptr,
                        nullptr);
  EXPECT_FALSE(out.IsOpen());
  std::string sector(2048, 0);
  EXPECT_THROW(out.Write(sector.data(), 2048), int);
  EXPECT_EQ(LastText(iso.errorTexts), "cannot write to output file");
}

TEST(ISOImageStorage, ReadObjectReadsSectorsAndRefusesToBeAnOutput) {
  TextTempFolder dir("custrel_isostore");
  const std::string path = dir.File("old.iso");
  ASSERT_TRUE(WriteBytes(path, SectorsFrom(0, 4)));
  TestISOWriter iso;
  CImageReadObject in(&iso, DefaultDrivePath(path).c_str());
  ASSERT_TRUE(in.IsOpen());
  std::string buffer(2 * 2048, 0);
  // The arguments are the first sector and a number of sectors, but the result is in bytes: 2 *
  // 2048 = 4096.
  EXPECT_EQ(in.Read(1, buffer.data(), 2), 4096);
  EXPECT_EQ(buffer, SectorsFrom(1, 2));
  // Sector 3 exists and sector 4 does not. A read that gets only part of what was asked for counts
  // as failed and returns -1, not 2048.
  EXPECT_EQ(in.Read(3, buffer.data(), 2), -1);  // beyond the end
  EXPECT_EQ(in.Read(9, buffer.data(), 1), -1);
  EXPECT_EQ(in.GetSessionStart(), 0u);

  // Calls that only make sense for an output. Each must throw and leave its own text as the last
  // error.
  const struct {
    void (*call)(CImageReadObject &);
    const char *text;
  } refused[] = {
      {[](CImageReadObject &r) { r.GetWrittenExtentsCount(); },
       "GetWrittenExtentsCount() not implemented."},
      {[](CImageReadObject &r) { r.SetLastExtent(1); }, "SetLastExtent() not implemented."},
      {[](CImageReadObject &r) {
         unsigned char sector[2048] = {};
         r.DoWrite(sector, 2048);
       },
       "DoWrite() not implemented."},
  };
  for (const auto &r : refused) {
    EXPECT_THROW(r.call(in), int);
    EXPECT_EQ(LastText(iso.errorTexts), r.text);
  }

  CImageReadObject missing(&iso, DefaultDrivePath(dir.File("missing.iso")).c_str());
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.Read(0, buffer.data(), 1), -1);
}

TEST(ISOImageStorage, ReadObjectReadsAboveFourGibibytes) {
  TextTempFolder dir("custrel_isostore");
  const std::string path = dir.File("big.iso");
  // 4 GiB are 2097152 sectors, so this is sector 2097157 at byte 4294977536. An offset cut to 32
  // bits would be 10240 and would read zeros instead of the marker.
  const uint64_t sector = (uint64_t(4) << 30) / 2048 + 5;  // byte offset above 4 GiB
  {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seeking beyond the end of the empty file leaves a gap that reads as zeros, so only the
    // marker itself has to be written.
    ASSERT_EQ(fseeko(f, off_t(sector * 2048), SEEK_SET), 0);
    const std::string marker = SectorsFrom(7, 1);
    ASSERT_EQ(std::fwrite(marker.data(), 1, marker.size(), f), marker.size());
    std::fclose(f);
  }
  TestISOWriter iso;
  CImageReadObject in(&iso, DefaultDrivePath(path).c_str());
  std::string buffer(2048, 0);
  ASSERT_EQ(in.Read(DWORD(sector), buffer.data(), 1), 2048);
  EXPECT_EQ(buffer, SectorsFrom(7, 1));
}

TEST(ISOImageStorage, MoveLastExtentGoesThroughSetLastExtent) {
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  out.SetLastExtent(16);
  out.MoveLastExtent(3);
  EXPECT_EQ(out.GetLastExtent(), 19u);
  // The qualified calls go past the overrides of MemoryImageStorage to the base class, whose
  // defaults are a failed read and a session that starts at sector 0.
  COutputImageStorage &base = out;
  char buffer[2048];
  EXPECT_EQ(base.COutputImageStorage::Read(0, buffer, 1), -1);
  EXPECT_EQ(base.COutputImageStorage::GetSessionStart(), 0u);
}

}  // namespace
