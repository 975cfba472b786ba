// The Windows tape interface over the in-memory cartridge: records, file marks, positioning,
// the parameter records and the codes a tape destination relies on.
#include "foundation/platform/tape.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pf = custrel::platform;

namespace {

// A cartridge registered under a name of its own for the test, removed again at the end.
class TapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by all tests of the process, so they take the letters in turn:
    // "VirtualTapeA", "VirtualTapeB" and so on. After Z the names start over at A, which works
    // because TearDown gives each name back.
    static std::atomic<int> counter{0};
    m_Name = u"VirtualTape" + std::u16string(1, static_cast<char16_t>(u'A' + counter++ % 26));
    // The capacity is 1,048,576 bytes. The tests of the media record and of the full cartridge
    // calculate with this number, so it must change together with them.
    m_Cartridge = std::make_shared<pf::VirtualTapeCartridge>(1u << 20);
    pf::RegisterVirtualTape(m_Name, m_Cartridge);
    m_hTape = pf::OpenTapeDevice(m_Name.c_str());
    ASSERT_NE(m_hTape, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so the handle may
    // never have been opened.
    if (m_hTape != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(pf::CloseTapeDevice(m_hTape));
    }
    // Registering null under the name takes the cartridge out again. It comes after the close, so
    // the handle never outlives its registration.
    pf::RegisterVirtualTape(m_Name, nullptr);
  }

  // The assertions leave only this helper when they fail. The calling test is marked as failed but
  // goes on with its next line.
  void WriteRecord(const std::vector<uint8_t> &bytes) {
    DWORD done = 0;
    ASSERT_TRUE(pf::WriteTape(m_hTape, bytes.data(), static_cast<DWORD>(bytes.size()), done));
    ASSERT_EQ(done, bytes.size());
  }
  // Reads one record: the code (0 on success) and the bytes.
  DWORD Read(std::vector<uint8_t> &bytes, DWORD size = 4096) {
    // The filler makes a read that reports more bytes than it delivered visible, since 0xEE is
    // used in no record here.
    bytes.assign(size, 0xEE);
    DWORD done = 0;
    const DWORD error = pf::ReadTape(m_hTape, bytes.data(), size, done) ? 0 : pf::GetLastError();
    // The count is applied after a failure too. A record cut short still delivers its first bytes
    // together with ERROR_MORE_DATA, while a file mark delivers none and leaves the vector empty.
    bytes.resize(done);
    return error;
  }

  std::u16string m_Name;
  std::shared_ptr<pf::VirtualTapeCartridge> m_Cartridge;
  HANDLE m_hTape = INVALID_HANDLE_VALUE;
};

TEST_F(TapeTest, RecordsAndMarksReadBackWithTheWindowsCodes) {
  WriteRecord(std::vector<uint8_t>(1024, 0x41));
  // This call returns the error code itself, 0 for success, unlike WriteTape and ReadTape, which
  // return a truth value and leave the code to GetLastError.
  ASSERT_EQ(pf::WriteTapemark(m_hTape, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
  WriteRecord(std::vector<uint8_t>(1536, 0x42));
  WriteRecord(std::vector<uint8_t>(512, 0x43));
  ASSERT_EQ(pf::WriteTapemark(m_hTape, pf::TAPE_FILEMARKS, 1, FALSE), 0u);

  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(Read(bytes), 0u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(1024, 0x41));
  // The read that reports the mark also moves past it. The next read therefore starts at the
  // 1536-byte record and does not meet the mark again.
  EXPECT_EQ(Read(bytes), pf::ERROR_FILEMARK_DETECTED);
  EXPECT_TRUE(bytes.empty());
  // A buffer smaller than the record takes its start; the rest of the record is passed over.
  EXPECT_EQ(Read(bytes, 1000), pf::ERROR_MORE_DATA);
  EXPECT_EQ(bytes, std::vector<uint8_t>(1000, 0x42));
  // These bytes belong to the 512-byte record of 0x43. Had the tape stopped inside the record
  // before, the remaining 536 bytes of 0x42 would come here.
  EXPECT_EQ(Read(bytes), 0u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(512, 0x43));
  EXPECT_EQ(Read(bytes), pf::ERROR_FILEMARK_DETECTED);
  // The end of the recorded data answers the same way every time.
  EXPECT_EQ(Read(bytes), pf::ERROR_NO_DATA_DETECTED);
  EXPECT_EQ(Read(bytes), pf::ERROR_NO_DATA_DETECTED);
}

TEST_F(TapeTest, SpacingOverFileMarksAndToTheEndOfData) {
  // The tape now holds six blocks: record 1, mark, record 2, mark, record 3, mark.
  for (uint8_t file = 1; file <= 3; ++file) {
    WriteRecord(std::vector<uint8_t>(512, file));
    ASSERT_EQ(pf::WriteTapemark(m_hTape, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
  }
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // Spacing forward stops behind the last mark counted. Two marks from the start lead to the front
  // of record 3, whose bytes are all 3.
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_SPACE_FILEMARKS, 0, 2, 0, FALSE), 0u);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Read(bytes), 0u);
  EXPECT_EQ(bytes[0], 3);
  // Past the last mark there is no further one.
  EXPECT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_SPACE_FILEMARKS, 0, 2, 0, FALSE),
            pf::ERROR_NO_DATA_DETECTED);
  // Backwards by one mark stands in front of it: the next read meets the mark.
  ASSERT_EQ(
      pf::SetTapePosition(m_hTape, pf::TAPE_SPACE_FILEMARKS, 0, 0xFFFFFFFF, 0xFFFFFFFF, FALSE), 0u);
  EXPECT_EQ(Read(bytes), pf::ERROR_FILEMARK_DETECTED);
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // The count is passed as two 32-bit halves, low then high, so 0xFFFFFFFF twice is -1 in 64 bits.
  // Right after a rewind no mark lies behind the position, and the answer names the beginning of
  // the media.
  EXPECT_EQ(
      pf::SetTapePosition(m_hTape, pf::TAPE_SPACE_FILEMARKS, 0, 0xFFFFFFFF, 0xFFFFFFFF, FALSE),
      pf::ERROR_BEGINNING_OF_MEDIA);
  // Appending at the end of the data keeps everything before it.
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_SPACE_END_OF_DATA, 0, 0, 0, FALSE), 0u);
  WriteRecord(std::vector<uint8_t>(512, 4));
  // A mark counts as a block like a record does: three records, three marks and the appended
  // record make seven.
  EXPECT_EQ(m_Cartridge->Blocks().size(), 7u);
  // The block methods are not offered.
  EXPECT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_ABSOLUTE_BLOCK, 0, 0, 0, FALSE),
            pf::ERROR_INVALID_PARAMETER);
}

TEST_F(TapeTest, WritingInTheMiddleEndsTheRecordedDataThere) {
  for (uint8_t file = 1; file <= 3; ++file) {
    WriteRecord(std::vector<uint8_t>(512, file));
    ASSERT_EQ(pf::WriteTapemark(m_hTape, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
  }
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // One mark forward from the start stands in front of record 2, with two of the six blocks behind
  // the position and four ahead.
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_SPACE_FILEMARKS, 0, 1, 0, FALSE), 0u);
  WriteRecord(std::vector<uint8_t>(512, 9));
  // The write replaced everything from its position on: record 1, its mark and the new record are
  // left, and records 2 and 3 are gone with their marks.
  ASSERT_EQ(m_Cartridge->Blocks().size(), 3u);
  std::vector<uint8_t> bytes;
  // The position is right behind the record just written, which is now the end of the data.
  EXPECT_EQ(Read(bytes), pf::ERROR_NO_DATA_DETECTED);
  // A long erase from the start leaves an empty tape.
  ASSERT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // An erase works from the current position onward, so without the rewind the blocks in front of
  // it would stay.
  ASSERT_EQ(pf::EraseTape(m_hTape, pf::TAPE_ERASE_LONG, FALSE), 0u);
  EXPECT_TRUE(m_Cartridge->Blocks().empty());
}

TEST_F(TapeTest, ParameterRecordsAndCompression) {
  pf::TAPE_GET_DRIVE_PARAMETERS drive{};
  // The size goes both ways: the caller passes the room in its buffer and gets back the length of
  // the record.
  DWORD size = 32;
  ASSERT_EQ(pf::GetTapeParameters(m_hTape, pf::GET_TAPE_DRIVE_INFORMATION, size, &drive), 0u);
  EXPECT_EQ(size, 32u);
  EXPECT_NE(drive.FeaturesLow & pf::TAPE_DRIVE_TAPE_REMAINING, 0u);
  EXPECT_NE(drive.FeaturesHigh & pf::TAPE_DRIVE_SET_COMPRESSION, 0u);
  EXPECT_EQ(drive.Compression, 0);

  // Setting replaces all five values at once. The other four are copied from what the drive just
  // reported, so that only compression changes, from 0 to 1.
  pf::TAPE_SET_DRIVE_PARAMETERS set{drive.ECC, 1, drive.DataPadding, drive.ReportSetmarks,
                                    drive.EOTWarningZoneSize};
  ASSERT_EQ(pf::SetTapeParameters(m_hTape, pf::SET_TAPE_DRIVE_INFORMATION, &set), 0u);
  ASSERT_EQ(pf::GetTapeParameters(m_hTape, pf::GET_TAPE_DRIVE_INFORMATION, size, &drive), 0u);
  EXPECT_EQ(drive.Compression, 1);

  WriteRecord(std::vector<uint8_t>(4096, 1));
  pf::TAPE_GET_MEDIA_PARAMETERS media{};
  size = 32;
  ASSERT_EQ(pf::GetTapeParameters(m_hTape, pf::GET_TAPE_MEDIA_INFORMATION, size, &media), 0u);
  EXPECT_EQ(media.Capacity, 1 << 20);
  // The record counts with its full 4096 bytes although compression is on: 1,048,576 - 4,096 =
  // 1,044,480 bytes remain.
  EXPECT_EQ(media.Remaining, (1 << 20) - 4096);
  EXPECT_EQ(media.WriteProtected, 0);

  // A buffer too small for the record is refused with the size needed.
  size = 16;
  EXPECT_EQ(pf::GetTapeParameters(m_hTape, pf::GET_TAPE_MEDIA_INFORMATION, size, &media),
            pf::ERROR_MORE_DATA);
  // The refused call raised the size from 16 to 32, so a caller can get a larger buffer and ask
  // again.
  EXPECT_EQ(size, 32u);
}

TEST_F(TapeTest, FullWriteProtectedAndUnloadedCartridges) {
  DWORD done = 0;
  // One byte more than the whole cartridge holds, so the record cannot fit even on an empty tape.
  std::vector<uint8_t> big((1u << 20) + 1, 0);
  EXPECT_FALSE(pf::WriteTape(m_hTape, big.data(), static_cast<DWORD>(big.size()), done));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_END_OF_MEDIA);
  // A record that does not fit is refused as a whole; no part of it is reported as written.
  EXPECT_EQ(done, 0u);

  // The test and the open handle share the cartridge object, so the switch takes effect at once,
  // without opening the tape again.
  m_Cartridge->SetWriteProtected(true);
  EXPECT_FALSE(pf::WriteTape(m_hTape, big.data(), 512, done));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_WRITE_PROTECT);
  EXPECT_EQ(pf::WriteTapemark(m_hTape, pf::TAPE_FILEMARKS, 1, FALSE), pf::ERROR_WRITE_PROTECT);
  m_Cartridge->SetWriteProtected(false);

  EXPECT_EQ(pf::GetTapeStatus(m_hTape), 0u);
  // Unloading leaves the handle open. Calls on it answer that no media is there until the load
  // below brings the cartridge back.
  ASSERT_EQ(pf::PrepareTape(m_hTape, pf::TAPE_UNLOAD, FALSE), 0u);
  EXPECT_EQ(pf::GetTapeStatus(m_hTape), pf::ERROR_NO_MEDIA_IN_DRIVE);
  EXPECT_EQ(pf::SetTapePosition(m_hTape, pf::TAPE_REWIND, 0, 0, 0, FALSE),
            pf::ERROR_NO_MEDIA_IN_DRIVE);
  ASSERT_EQ(pf::PrepareTape(m_hTape, pf::TAPE_LOAD, FALSE), 0u);
  EXPECT_EQ(pf::GetTapeStatus(m_hTape), 0u);
}

TEST_F(TapeTest, InjectedLoadAndWriteFailuresAnswerOnce) {
  m_Cartridge->FailNextLoads(pf::ERROR_MEDIA_CHANGED);
  EXPECT_EQ(pf::PrepareTape(m_hTape, pf::TAPE_LOAD, FALSE), pf::ERROR_MEDIA_CHANGED);
  EXPECT_EQ(pf::PrepareTape(m_hTape, pf::TAPE_LOAD, FALSE), 0u);
  // The count includes the load that failed, so it shows how often a caller tried, not how often
  // it succeeded.
  EXPECT_EQ(m_Cartridge->PrepareCount(pf::TAPE_LOAD), 2);

  // The second argument is the number of writes let through first: with 1, the next record is
  // stored, the one after it fails, and the third goes through again.
  m_Cartridge->FailWrite(pf::ERROR_WRITE_FAULT, 1);
  WriteRecord(std::vector<uint8_t>(512, 1));
  DWORD done = 0;
  std::vector<uint8_t> record(512, 2);
  EXPECT_FALSE(pf::WriteTape(m_hTape, record.data(), 512, done));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_WRITE_FAULT);
  WriteRecord(record);
  // Three writes were tried and two blocks exist, so the failed one left nothing on the tape.
  EXPECT_EQ(m_Cartridge->Blocks().size(), 2u);
}

TEST_F(TapeTest, NamesAndHandles) {
  EXPECT_EQ(pf::OpenTapeDevice(u"NoSuchTape"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
  // A second handle on the name reaches the same cartridge.
  HANDLE second = pf::OpenTapeDevice(m_Name.c_str());
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  WriteRecord(std::vector<uint8_t>(512, 7));
  // The rewind puts the second handle in front of the record that was written through the first
  // one.
  ASSERT_EQ(pf::SetTapePosition(second, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  std::vector<uint8_t> bytes(512);
  DWORD done = 0;
  ASSERT_TRUE(pf::ReadTape(second, bytes.data(), 512, done));
  EXPECT_EQ(bytes[0], 7);
  // Only the second handle is closed here. The fixture's own handle must stay open, because
  // TearDown expects to close it successfully.
  EXPECT_TRUE(pf::CloseTapeDevice(second));
  // A closed handle is no longer a tape.
  EXPECT_FALSE(pf::CloseTapeDevice(second));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_HANDLE);
  EXPECT_EQ(pf::GetTapeStatus(second), pf::ERROR_INVALID_HANDLE);
}

TEST_F(TapeTest, DumpListsRecordsAndMarks) {
  WriteRecord({1, 2, 3});
  ASSERT_EQ(pf::WriteTapemark(m_hTape, pf::TAPE_FILEMARKS, 2, FALSE), 0u);
  // A record is dumped as its length in four bytes, lowest first, followed by its data; a mark is
  // four bytes of 0xFF. Here that gives 4 + 3 + 2 * 4 = 15 bytes.
  const std::vector<uint8_t> expected = {3,    0,    0,    0,    1,    2,    3,   0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(m_Cartridge->Dump(), expected);
}

TEST(TapeDriver, NamesOfTheSystemsTapeDevices) {
  for (const char16_t *name : {u"Tape", u"Tapes", u"Tape1x", u"tape0", u"Tape123456", u""}) {
    EXPECT_EQ(pf::OpenTapeDevice(name), INVALID_HANDLE_VALUE);
    // These names fail on their form. The test asks only for some error code and leaves open which
    // one.
    EXPECT_NE(pf::GetLastError(), 0u);
  }
  // "Tape9" is a well-formed name that leads to /dev/nst9. The missing drive can only be tested on
  // a machine without that device, so the check is left out elsewhere.
  if (access("/dev/nst9", F_OK) != 0) {
    EXPECT_EQ(pf::OpenTapeDevice(u"Tape9"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
  }
}

// A real drive is written only when the tester names a scratch tape for it: the test erases it.
TEST(TapeDriver, ScratchTapeOfTheSystemsDriver) {
  const char *name = std::getenv("CUSTREL_TEST_SCRATCH_TAPE");
  if (name == nullptr || *name == 0) {
    GTEST_SKIP() << "no tape device here: set CUSTREL_TEST_SCRATCH_TAPE=Tape0 to let this test "
                    "erase and use the tape in /dev/nst0";
  }
  // Each char is widened on its own, which is correct for plain ASCII names such as "Tape0".
  const std::u16string device(name, name + std::strlen(name));
  HANDLE tape = pf::OpenTapeDevice(device.c_str());
  ASSERT_NE(tape, INVALID_HANDLE_VALUE) << pf::GetLastError();
  EXPECT_EQ(pf::PrepareTape(tape, pf::TAPE_LOAD, FALSE), 0u);
  ASSERT_EQ(pf::SetTapePosition(tape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  ASSERT_EQ(pf::EraseTape(tape, pf::TAPE_ERASE_SHORT, FALSE), 0u);
  std::vector<uint8_t> record(1536, 0x5A);
  DWORD done = 0;
  ASSERT_TRUE(pf::WriteTape(tape, record.data(), 1536, done));
  ASSERT_EQ(pf::WriteTapemark(tape, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
  ASSERT_EQ(pf::SetTapePosition(tape, pf::TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  // The buffer is far larger than the record on purpose: one read returns one record, so 1536
  // bytes come back and the rest of the buffer stays unused.
  std::vector<uint8_t> back(102400);
  ASSERT_TRUE(pf::ReadTape(tape, back.data(), 102400, done));
  EXPECT_EQ(done, 1536u);
  EXPECT_FALSE(pf::ReadTape(tape, back.data(), 102400, done));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILEMARK_DETECTED);
  // The read before went past the mark, and nothing was written behind it, so this one meets the
  // end of the data.
  EXPECT_FALSE(pf::ReadTape(tape, back.data(), 102400, done));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_NO_DATA_DETECTED);
  EXPECT_TRUE(pf::CloseTapeDevice(tape));
}

}  // namespace
