// The CD/DVD recorder on a simulated writer whose disc is an image file: the split rule of
// long transfers, the retries, the write parameters page, the format and blank choices, the
// blank test, the format capacities and the copy of a track.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "media/cdrecorder.h"
#include "tests/media/disc_support.h"
#include "tests/support/drive_path.h"

namespace {

using disc_test::DiscBus;
using disc_test::Medium;
using disc_test::SenseOf;

// Init looks for units on the adapters in place at that moment, so each test builds its DiscBus
// before its Recorder. The walk stops at the first unit of device type 5, the SCSI type of CD/DVD
// units, and the tests send their commands without any further selection.
struct Recorder : CCDRecorder {
  explicit Recorder() {
    Init();
    for (CUnit *u = GetFirstUnit(); u != nullptr; u = GetNextUnit())
      if (u->m_nDeviceType == 5) break;
  }
};

std::vector<BYTE> Pattern(DWORD sectors, BYTE seed) {
  std::vector<BYTE> data(size_t(sectors) * 2048);
  // The sector number and a period that does not divide 2048 both enter the sum, so neighbouring
  // sectors differ and a misplaced one shows. With seed 1, sector 0 starts with 1 and sector 1
  // with 1 + 1 + 2048 % 251 = 42.
  for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(seed + i / 2048 + i % 251);
  return data;
}

// The sector counts of the writes that reached the unit.
std::vector<uint32_t> WriteCounts(DiscBus &sim) {
  std::vector<uint32_t> counts;
  // WRITE(10) holds its sector count big-endian in bytes 7 and 8. Verified writes (2Eh) are not
  // counted.
  for (const auto &cdb : sim.Commands(0x2A)) counts.push_back(DiscBus::Be16(cdb, 7));
  return counts;
}

TEST(CDRecorder, SplitsLongTransfersOnceAndFromThenOnAtOnce) {
  DiscBus sim(Medium::CdR);
  Recorder rec;
  ASSERT_NE(nullptr, rec.GetActiveUnit());
  auto data = Pattern(140, 1);
  sim.disc->ClearReceived();
  // 100 sectors are beyond one transfer: the command fails, then goes out in pieces.
  ASSERT_TRUE(rec.WriteData(0, data.data(), 100));
  // 100 = 3 * 32 + 4. The refused 100-sector command is not in the list, so it failed before the
  // unit recorded it.
  EXPECT_EQ((std::vector<uint32_t>{32, 32, 32, 4}), WriteCounts(sim));
  EXPECT_TRUE(rec.IsSplitTransfers());
  sim.disc->ClearReceived();
  ASSERT_TRUE(rec.WriteData(100, data.data() + 100 * 2048, 40));
  EXPECT_EQ((std::vector<uint32_t>{32, 8}), WriteCounts(sim));
  // No command at all for nothing, once transfers are split.
  sim.disc->ClearReceived();
  EXPECT_TRUE(rec.WriteData(140, data.data(), 0));
  EXPECT_TRUE(rec.ReadData(0, data.data(), 0));
  EXPECT_TRUE(sim.disc->Received().empty());
  // A long read comes back whole.
  std::vector<BYTE> back(140 * 2048);
  // The 140 sectors span both writes above, so a piece put at a wrong disc address or buffer
  // offset would show in the comparison.
  ASSERT_TRUE(rec.ReadData(0, back.data(), 140));
  EXPECT_EQ(data, back);
}

TEST(CDRecorder, ResendsWhileNotReadyForTwoMinutesOfTheClock) {
  DiscBus sim(Medium::CdR);
  Recorder rec;
  auto data = Pattern(4, 2);
  // Sense 02/04/08 is "not ready, long write in progress". 30 refusals and the write that succeeds
  // make the 31 commands expected below.
  sim.disc->FailNext(SenseOf(0x02, 0x04, 0x08), 30);
  EXPECT_TRUE(rec.WriteData(0, data.data(), 4));
  EXPECT_EQ(31u, WriteCounts(sim).size());

  const uint64_t start = sim.clock.MonotonicMs();
  // Far more refusals than the wait can use up, so the time limit ends the retries and not a
  // success. The time is read from the simulated clock.
  sim.disc->FailNext(SenseOf(0x02, 0x04, 0x08), 100000);
  EXPECT_FALSE(rec.WriteData(4, data.data(), 4));
  const uint64_t waited = sim.clock.MonotonicMs() - start;
  EXPECT_GT(waited, CCDRecorder::NOT_READY_RETRY_MS);
  EXPECT_LT(waited, CCDRecorder::NOT_READY_RETRY_MS + 1000);
}

TEST(CDRecorder, AFailedVerifiedWriteGoesOutUnverifiedAndStaysSo) {
  DiscBus sim(Medium::CdR);
  Recorder rec;
  rec.VerifyOnWrite(1);
  auto data = Pattern(2, 3);
  sim.disc->FailNext(SenseOf(0x03, 0x0C, 0x00));
  sim.disc->ClearReceived();
  ASSERT_TRUE(rec.WriteData(0, data.data(), 2));
  // The write-and-verify command (2Eh) fails once, then the same sectors go out as a plain write
  // (2Ah).
  EXPECT_EQ((std::vector<BYTE>{0x2E, 0x2A}), sim.Opcodes());
  EXPECT_FALSE(rec.IsVerifyOnWrite());
  EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 2048), sim.disc->Sector(0));
  // Any other failure of a plain write is the end.
  sim.disc->FailNext(SenseOf(0x03, 0x0C, 0x00));
  EXPECT_FALSE(rec.WriteData(2, data.data(), 2));
}

// The page starts behind an 8-byte mode header, so page[10] is its byte 2, and 8 + 2 + 32h (its
// length byte) gives the 60 bytes. Byte 2 joins the write type to the underrun protection bit 40h:
// type 1 gives 41h, or 01h when the drive refuses protection. In byte 3, multi-session sets the
// top two bits: C0h + 5 = C5h.
TEST(CDRecorder, WritesTheParametersPage) {
  struct Case {
    BYTE type;
    int multi;
    bool refuseUnderrun;
    BYTE byte2, byte3;
  } cases[] = {
      {0, 1, false, 0x40, 0xC5},
      {1, 0, false, 0x41, 0x04},
      {0, 1, true, 0x00, 0xC5},
      {1, 0, true, 0x01, 0x04},
  };
  for (const Case &c : cases) {
    // A new bus for each case keeps the count of mode selects (55h) at this case's own commands.
    DiscBus sim(Medium::CdR);
    sim.disc->RefuseUnderrunProtection(c.refuseUnderrun);
    Recorder rec;
    ASSERT_TRUE(rec.SetWriteMode(c.type, c.multi, 0)) << int(c.type);
    const auto page = sim.disc->WriteParameters();
    ASSERT_EQ(60u, page.size());
    EXPECT_EQ(c.byte2, page[10]) << int(c.type) << c.refuseUnderrun;
    EXPECT_EQ(c.byte3, page[11]);
    EXPECT_EQ(0x08, page[12]);
    EXPECT_EQ(0x00, page[13]);
    EXPECT_EQ(0x32, page[9]);
    // A drive that refuses underrun protection gets the page a second time, with bit 40h cleared.
    EXPECT_EQ((c.refuseUnderrun ? 2u : 1u), sim.Commands(0x55).size());
  }
}

TEST(CDRecorder, ChoosesTheFormatByTheMedium) {
  struct Case {
    Medium medium;
    bool sent;
    BYTE type;
    uint32_t blocks, parameter;
  } cases[] = {
      {Medium::DvdPlusRw, true, 0x26, 0xFFFFFFFF, 16},
      {Medium::CdRw, true, 0x10, 0, 32},
      {Medium::DvdRw, true, 0x15, 0, 16},
      {Medium::CdR, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    DiscBus sim(c.medium);
    Recorder rec;
    EXPECT_EQ(c.sent, rec.FormatMedia(1, 0, 0, 0) != 0) << int(c.medium);
    const auto format = sim.disc->LastFormat();
    EXPECT_EQ(c.sent ? 1 : 0, format.count) << int(c.medium);
    // For a CD-R no format command reaches the unit, so there are no format fields to compare.
    if (!c.sent) continue;
    EXPECT_EQ(c.type, format.type);
    EXPECT_EQ(c.blocks, format.blocks);
    EXPECT_EQ(c.parameter, format.parameter);
  }
  // The MRW format is for a DVD+RW alone.
  DiscBus sim(Medium::DvdRw);
  Recorder rec;
  EXPECT_FALSE(rec.FormatMedia(1, 1, 0, 0));
  EXPECT_EQ(0, sim.disc->LastFormat().count);
}

TEST(CDRecorder, ABlankRewritableDvdIsOneWithoutAFileSystem) {
  DiscBus sim(Medium::DvdPlusRw);
  Recorder rec;
  EXPECT_TRUE(rec.IsBlankMedium());
  ASSERT_TRUE(rec.FormatMedia(1, 0, 0, 0));
  EXPECT_TRUE(rec.IsBlankMedium());
  std::vector<BYTE> descriptor(2048, 0);
  // Type 1 and "CD001" are the start of an ISO 9660 primary volume descriptor, which belongs in
  // sector 16. Until it is written there, the formatted disc still counts as blank.
  descriptor[0] = 1;
  std::memcpy(descriptor.data() + 1, "CD001", 5);
  ASSERT_TRUE(rec.WriteData(16, descriptor.data(), 1));
  // The disc holds a session now: it is not blank, whatever its type.
  EXPECT_FALSE(rec.IsBlankMedium());

  DiscBus cd(Medium::CdR);
  Recorder onCd;
  EXPECT_TRUE(onCd.IsBlankMedium());
  // The descriptor goes to sector 0 here, where it marks no file system: on a CD-R the written
  // data alone ends the blank state.
  ASSERT_TRUE(onCd.WriteData(0, descriptor.data(), 1));
  EXPECT_FALSE(onCd.IsBlankMedium());
}

TEST(CDRecorder, BlanksADvdPlusRwByFormattingAndZeroing) {
  DiscBus sim(Medium::DvdPlusRw, 40000);
  Recorder rec;
  ASSERT_TRUE(rec.FormatMedia(1, 0, 0, 0));
  auto data = Pattern(1, 9);
  ASSERT_TRUE(rec.WriteData(16, data.data(), 1));
  // Drops the write of sector 16 above, which would otherwise make the count of writes below 1025.
  sim.disc->ClearReceived();
  ASSERT_TRUE(rec.BlankMedium(1));
  EXPECT_EQ(std::vector<BYTE>(2048, 0), sim.disc->Sector(16));
  EXPECT_EQ(1024u, sim.Commands(0x2A).size());
  EXPECT_EQ(0u, sim.Commands(0xA1).size());

  DiscBus cd(Medium::CdRw);
  Recorder onCd;
  ASSERT_TRUE(onCd.BlankMedium(1));
  ASSERT_EQ(1u, cd.Commands(0xA1).size());
  // Byte 1 of the BLANK command (A1h) carries the blanking type, 1 as passed to BlankMedium.
  EXPECT_EQ(1, cd.Commands(0xA1)[0][1]);
}

TEST(CDRecorder, ReadsTheFormatCapacities) {
  DiscBus sim(Medium::DvdPlusRw, 50000);
  Recorder rec;
  CCDRecorder::CReadFormatDescriptor list[32] = {};
  DWORD count = 32;
  EXPECT_FALSE(rec.ReadFormatCapacities(count, list));
  // The count goes in as 2 and comes back as 3, the number of descriptors, so the list needs more
  // room than the value passed in.
  count = 2;
  ASSERT_TRUE(rec.ReadFormatCapacities(count, list));
  EXPECT_EQ(3u, count);
  // The unary plus hands the macro a plain number instead of a reference to the structure's field.
  EXPECT_EQ(50000u, +list[0].NumberOfBlocks);
  EXPECT_EQ(1, +list[0].Type);
  EXPECT_EQ(0x26, +list[1].Type);
  EXPECT_EQ(16u, +list[1].Parameter);
  EXPECT_EQ(0u, +list[2].NumberOfBlocks);
}

TEST(CDRecorder, RecognisesAWriterAndLocksItsTray) {
  DiscBus sim(Medium::CdR);
  Recorder rec;
  EXPECT_TRUE(rec.IsRecordableCDDrive());
  EXPECT_TRUE(rec.LoadLockAndWaitMedium());
  EXPECT_TRUE(sim.disc->Locked());
  CCDRecorder::CDiskInformation disc{};
  ASSERT_TRUE(rec.ReadDiskInformation(disc));
  // Status 0 is an empty disc, which still reports a track 1, the one that the first write will
  // fill.
  EXPECT_EQ(0, +disc.DiskStatus);
  EXPECT_EQ(1, +disc.LastTrackInLastSession);
  EXPECT_TRUE(rec.UnLoadMedium());
  EXPECT_FALSE(sim.disc->Present());
  EXPECT_FALSE(sim.disc->Locked());
}

struct CopyProgress {
  int calls = 0;
  int stopAfter = 0;
  static int Callback(void *context, void *, const char16_t *, uint64_t, uint64_t done) {
    auto *self = static_cast<CopyProgress *>(context);
    ++self->calls;
    // Returning 0 cancels the copy. A call with nothing done yet never cancels; with stopAfter 1
    // the first call goes on and the second cancels once done is above 0.
    return done > 0 && self->calls > self->stopAfter ? 0 : 1;
  }
};

TEST(CDRecorder, CopiesATrackAndRemovesACancelledCopy) {
  DiscBus sim(Medium::CdR);
  Recorder rec;
  ASSERT_TRUE(rec.SetWriteMode(1, 1, 0));
  auto data = Pattern(2500, 5);
  // 2500 sectors are beyond one transfer, so this write also relies on the splitting tested above.
  ASSERT_TRUE(rec.WriteData(0, data.data(), 2500));
  ASSERT_TRUE(rec.CloseTrackSession(1, 1));
  const std::string file = sim.temp.File("track.bin");
  const std::u16string path = custrel_test::DefaultDrivePath(file);
  CopyProgress all;
  // Well above the 3 calls expected, so this copy is never cancelled.
  all.stopAfter = 100;
  ASSERT_TRUE(rec.SaveTrackToFile(0, path.c_str(), CopyProgress::Callback, &all));
  EXPECT_EQ(3, all.calls);
  EXPECT_EQ(std::string(data.begin(), data.end()), custrel_test::ReadBytes(file));

  // A cancel after the first piece: no partial file is left, and the caller is told.
  CopyProgress cancel;
  cancel.stopAfter = 1;
  // The path still holds the complete file of the first copy, so its absence afterwards shows that
  // the cancelled copy removed it.
  EXPECT_FALSE(rec.SaveTrackToFile(0, path.c_str(), CopyProgress::Callback, &cancel));
  EXPECT_EQ(CCDRecorder::ERROR_CANCELLED_CODE, custrel::platform::GetLastError());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
