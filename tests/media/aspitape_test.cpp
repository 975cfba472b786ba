// The ASPI tape device over the simulated bus's tape unit: transfers split into chunks of 128
// blocks, reads that stop at a file mark or at the end of the data, positioning at BLANK CHECK,
// the refused format and the mode parameters.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/platform/lasterror.h"
#include "media/aspitape.h"
#include "tests/media/scsi_support.h"

namespace {

namespace pf = custrel::platform;
using scsi_test::SenseOf;
using scsi_test::SimulatedBus;

class AspiTape : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(2, m_Device.Init());
    ASSERT_NE(nullptr, m_Device.SelectUnitBySCSI(1, 1, 0));
    m_Sim.tape->ClearReceived();
  }
  std::vector<BYTE> Pattern(size_t blocks) {
    std::vector<BYTE> data(blocks * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + i / 512);
    return data;
  }

  SimulatedBus m_Sim;
  CASPITapeDevice m_Device;
};

TEST_F(AspiTape, WritesOfMoreThan128BlocksGoOutInChunks) {
  std::vector<BYTE> data = Pattern(200);
  ASSERT_TRUE(m_Device.WriteData(data.data(), 200));
  const auto sent = m_Sim.tape->Received();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ((std::vector<BYTE>{0x0A, 0x01, 0, 0, 128, 0}), sent[0]);
  EXPECT_EQ((std::vector<BYTE>{0x0A, 0x01, 0, 0, 72, 0}), sent[1]);
  const auto records = m_Sim.tape->Records();
  ASSERT_EQ(200u, records.size());
  EXPECT_TRUE(
      std::equal(records[199].bytes.begin(), records[199].bytes.end(), data.begin() + 199 * 512));
  // A chunk that fails fails the whole write.
  m_Sim.tape->FailNext(SenseOf(0x03, 0x0C, 0x00));
  EXPECT_FALSE(m_Device.WriteData(data.data(), 200));
}

TEST_F(AspiTape, AReadStopsAtTheFileMarkAndAtTheEndOfData) {
  std::vector<BYTE> data = Pattern(202);
  ASSERT_TRUE(m_Device.WriteData(data.data(), 200));
  ASSERT_TRUE(m_Device.WriteFileMarks(1));
  ASSERT_TRUE(m_Device.WriteData(data.data() + 200 * 512, 2));
  ASSERT_TRUE(m_Device.WriteFileMarks(1));
  ASSERT_TRUE(m_Device.MoveToBeginOfTape());

  std::vector<BYTE> back(300 * 512);
  int fileMark = -1, endOfData = -1;
  // 300 asked in chunks: 128, then 72 of 128 before the mark.
  EXPECT_EQ(200 * 512, m_Device.ReadData(back.data(), 300, fileMark, endOfData));
  EXPECT_EQ(1, fileMark);
  EXPECT_EQ(0, endOfData);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 200 * 512, back.begin()));
  // 1,536 bytes asked at a file of 1,024: the mark with one block missing.
  EXPECT_EQ(1024, m_Device.ReadData(back.data(), 3, fileMark, endOfData));
  EXPECT_EQ(1, fileMark);
  EXPECT_EQ(1u, CASPIManager::MAKE_SCSI_DWORD(m_Device.GetExecuteCmdInfo().SenseArea + 3));
  // Behind the last mark: BLANK CHECK, the end of the data, nothing read.
  EXPECT_EQ(0, m_Device.ReadData(back.data(), 1, fileMark, endOfData));
  EXPECT_EQ(0, fileMark);
  EXPECT_EQ(1, endOfData);
  // Another failure is no mark and no end: -1.
  m_Sim.tape->FailNext(SenseOf(0x03, 0x11, 0x00));
  EXPECT_EQ(-1, m_Device.ReadData(back.data(), 1, fileMark, endOfData));
  EXPECT_EQ(0, fileMark + endOfData);
}

TEST_F(AspiTape, PositioningSucceedsAtBlankCheck) {
  pf::SimulatedScsiUnit::Sense blank = SenseOf(0x08, 0x00, 0x05);
  blank.valid = true;
  m_Sim.tape->FailNext(blank);
  EXPECT_TRUE(m_Device.MoveToEndOfData());
  m_Sim.tape->FailNext(blank);
  EXPECT_TRUE(m_Device.MoveToBeginOfTape());
  blank.flags = 0x40;  // with EOM it is no plain BLANK CHECK
  m_Sim.tape->FailNext(blank);
  EXPECT_FALSE(m_Device.MoveToEndOfData());
  EXPECT_TRUE(m_Device.MoveForwardOnFiles(0));
}

TEST_F(AspiTape, ARefusedFormatSaysInvalidFunction) {
  EXPECT_FALSE(m_Device.Format(0, 1));  // the unit knows no FORMAT MEDIUM
  EXPECT_EQ(1u, pf::GetLastError());
  EXPECT_EQ((std::vector<BYTE>{0x04, 0x02, 0, 0, 0, 0}), m_Sim.tape->Received().back());
  m_Sim.tape->FailNext(SenseOf(0x02, 0x3A, 0x00));
  EXPECT_FALSE(m_Device.Format(0, 0));
  EXPECT_EQ(1112u, pf::GetLastError());
}

TEST_F(AspiTape, ModeParametersAndBlockLimits) {
  CASPITapeDevice::CDeviceParameters p;
  ASSERT_TRUE(m_Device.ReadDeviceParameters(p));
  EXPECT_EQ(8, p.BlockDescriptorLength);
  EXPECT_EQ(512u, p.BlockLength);
  EXPECT_EQ(0, p.WriteProtected);
  p.BlockLength = 1024;
  ASSERT_TRUE(m_Device.SetDeviceParameters(p));
  EXPECT_EQ(1024u, m_Sim.tape->BlockLength());
  EXPECT_EQ(0x10, m_Sim.tape->Received().back()[1]);
  m_Sim.tape->SetWriteProtected(true);
  ASSERT_TRUE(m_Device.ReadDeviceParameters(p));
  EXPECT_EQ(1, p.WriteProtected);
  unsigned long maximum = 0, minimum = 0;
  ASSERT_TRUE(m_Device.ReadBlockLimits(maximum, minimum));
  EXPECT_EQ(0x100000ul, maximum);
  EXPECT_EQ(4ul, minimum);
}

}  // namespace
