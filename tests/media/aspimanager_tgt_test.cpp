// The unit manager against a real SCSI target: tgt's iSCSI target on loopback, reached through
// the transport's iSCSI adapter. The scan's titles are checked against iscsi-inq (libiscsi's
// own INQUIRY), the tape LUN takes fixed blocks and a file mark and gives them back, MODE SENSE
// finds the page behind tgt's block descriptor, and a target that stops answering fails the
// command at its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/scsi.h"
#include "media/aspimanager.h"
#include "media/aspitape.h"
#include "tests/support/text_tools.h"
#include "tests/support/tgt_server.h"

namespace {

namespace pf = custrel::platform;
using namespace custrel_test;

std::string Narrow(const KString &s) {
  std::string out;
  for (const char16_t *p = s; *p != 0; ++p) out += static_cast<char>(*p);
  return out;
}

// Vendor, product and revision as iscsi-inq prints them, in the 28 characters of a title.
std::string InquiryTitle(const std::string &lunUrl) {
  const std::string out = RunCommand("iscsi-inq " + lunUrl + " 2>&1");
  auto field = [&](const std::string &name, size_t width) {
    const size_t at = out.find("\n" + name + ":");
    if (at == std::string::npos) return std::string();
    std::string value = out.substr(at + name.size() + 2, width);
    value.resize(width, ' ');
    return value;
  };
  return field("Vendor", 8) + field("Product", 16) + field("Revision", 4);
}

class TgtUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_Tgt.ready()) GTEST_SKIP() << "no tgt target: " << m_Tgt.reason();
    pf::SetIscsiTargets({m_Tgt.url()});
    ASSERT_EQ(1, m_Manager.Init());
  }
  void TearDown() override { pf::SetIscsiTargets({}); }

  // Sends one command to the active unit; the status byte.
  BYTE Send(std::vector<BYTE> cdb, BYTE *data = nullptr, DWORD length = 0, BYTE direction = 0) {
    SRB_ExecSCSICmd &srb = m_Manager.GetExecuteCmdInfo();
    if (!m_Manager.InitExecSCSICmd(srb, static_cast<BYTE>(cdb.size()), cdb[0], data, length, 0, 0))
      return SS_ERR;
    std::memcpy(srb.CDBByte, cdb.data(), cdb.size());
    srb.SRB_Flags = direction;
    return m_Manager.Execute();
  }
  const BYTE *Sense() { return m_Manager.GetExecuteCmdInfo().SenseArea; }

  TextTempFolder m_Dir;
  TgtServer m_Tgt{m_Dir};
  CASPIManager m_Manager;
};

TEST_F(TgtUnits, TheScanListsWhatIscsiInqSees) {
  struct Want {
    BYTE lun, type;
  };
  const Want want[] = {{0, 0x0C}, {1, 0x01}, {2, 0x05}};
  ASSERT_EQ(3u, m_Manager.GetUnitCount());
  int i = 0;
  for (auto *unit = m_Manager.GetFirstUnit(); unit != nullptr;
       unit = m_Manager.GetNextUnit(), ++i) {
    EXPECT_EQ(0, unit->m_nAdapter);
    EXPECT_EQ(0, unit->m_nTarget);
    EXPECT_EQ(want[i].lun, unit->m_nLun);
    EXPECT_EQ(want[i].type, unit->m_nDeviceType);
    EXPECT_EQ(InquiryTitle(m_Tgt.lunUrl(unit->m_nLun)), Narrow(unit->m_Title));
    EXPECT_EQ(28, unit->m_Title.GetLength());
  }
  EXPECT_EQ("IET     VIRTUAL-TAPE    0001", Narrow(m_Manager.SelectUnitBySCSI(0, 0, 1)->m_Title));
}

TEST_F(TgtUnits, TheTapeTakesFixedBlocksAndAFileMark) {
  ASSERT_NE(nullptr, m_Manager.SelectUnitBySCSI(0, 0, 1));
  // A first command may report the power-on as a unit attention; readiness counts it as ready.
  ASSERT_TRUE(m_Manager.WaitActiveUnitReady(5000));
  // tgt answers MODE SENSE (6) with a block descriptor: the page stands behind it.
  BYTE mode[64];
  EXPECT_TRUE(m_Manager.ModeSense6(0x10, mode, sizeof mode));
  EXPECT_EQ(8, mode[3]);
  // Fixed blocks of 512 bytes.
  BYTE select[12] = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 0x02, 0x00};
  ASSERT_EQ(SS_COMP, Send({0x15, 0x10, 0, 0, 12, 0}, select, sizeof select, SRB_DIR_OUT));
  std::vector<BYTE> data(200 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 131 + i / 512);
  ASSERT_EQ(SS_COMP, Send({0x0A, 0x01, 0, 0, 128, 0}, data.data(), 128 * 512, SRB_DIR_OUT));
  ASSERT_EQ(SS_COMP,
            Send({0x0A, 0x01, 0, 0, 72, 0}, data.data() + 128 * 512, 72 * 512, SRB_DIR_OUT));
  ASSERT_EQ(SS_COMP, Send({0x10, 0, 0, 0, 1, 0}));
  ASSERT_EQ(SS_COMP, Send({0x01, 0, 0, 0, 0, 0}));

  std::vector<BYTE> back(201 * 512);
  ASSERT_EQ(SS_COMP, Send({0x08, 0x01, 0, 0, 128, 0}, back.data(), 128 * 512, SRB_DIR_IN));
  ASSERT_EQ(SS_COMP,
            Send({0x08, 0x01, 0, 0, 72, 0}, back.data() + 128 * 512, 72 * 512, SRB_DIR_IN));
  EXPECT_EQ(0, std::memcmp(data.data(), back.data(), data.size()));
  // The file mark: NO SENSE with the FILEMARK bit, ASCQ 01h, one block missing.
  EXPECT_EQ(SS_ERR, Send({0x08, 0x01, 0, 0, 1, 0}, back.data(), 512, SRB_DIR_IN));
  EXPECT_EQ(0x80, Sense()[2] & 0xF0 & 0x80);
  EXPECT_EQ(0x00, Sense()[2] & 0x0F);
  EXPECT_EQ(0x01, Sense()[13]);
  EXPECT_EQ(1u, CASPIManager::MAKE_SCSI_DWORD(Sense() + 3));
  // At the end of the data tgt answers MEDIUM ERROR 31h/00h where the standard has BLANK CHECK;
  // either way the read fails and the status lines name the sense.
  EXPECT_EQ(SS_ERR, Send({0x08, 0x01, 0, 0, 1, 0}, back.data(), 512, SRB_DIR_IN));
  EXPECT_EQ(0x03, Sense()[2] & 0x0F);
  KStringArray lines;
  m_Manager.GetStatusInformationAsStrings(lines);
  ASSERT_EQ(4, lines.GetSize());
  EXPECT_EQ("Sense error: MEDIUM FORMAT CORRUPTED", Narrow(lines[3]));
}

TEST_F(TgtUnits, TheTapeDeviceWritesAndReadsFilesOfBlocks) {
  CASPITapeDevice tape;
  ASSERT_EQ(1, tape.Init());
  ASSERT_NE(nullptr, tape.SelectUnitByTitle(u"IET     VIRTUAL-TAPE    0001"));
  tape.WaitActiveUnitReady(1000);
  CASPITapeDevice::CDeviceParameters p;
  ASSERT_TRUE(tape.ReadDeviceParameters(p));
  p.NumberOfBlocks = 0;
  p.BlockLength = CASPITapeDevice::BLOCK_SIZE;
  ASSERT_TRUE(tape.SetDeviceParameters(p));
  ASSERT_TRUE(tape.ReadDeviceParameters(p));
  EXPECT_EQ(512u, p.BlockLength);
  unsigned long maximum = 0, minimum = 0;
  ASSERT_TRUE(tape.ReadBlockLimits(maximum, minimum));
  EXPECT_GE(maximum, 0x10000ul);

  std::vector<BYTE> first(200 * 512), second(3 * 512);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<BYTE>(i * 7 + i / 512);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<BYTE>(255 - i % 251);
  ASSERT_TRUE(tape.WriteData(first.data(), 200));
  ASSERT_TRUE(tape.WriteFileMarks(1));
  ASSERT_TRUE(tape.WriteData(second.data(), 3));
  ASSERT_TRUE(tape.WriteFileMarks(1));
  ASSERT_TRUE(tape.MoveToBeginOfTape());

  std::vector<BYTE> back(256 * 512);
  int fileMark = 0, endOfData = 0;
  EXPECT_EQ(200 * 512, tape.ReadData(back.data(), 256, fileMark, endOfData));
  EXPECT_EQ(1, fileMark);
  EXPECT_EQ(0, std::memcmp(first.data(), back.data(), first.size()));
  EXPECT_EQ(3 * 512, tape.ReadData(back.data(), 4, fileMark, endOfData));
  EXPECT_EQ(1, fileMark);
  EXPECT_EQ(0, std::memcmp(second.data(), back.data(), second.size()));
  // tgt ends the data with MEDIUM ERROR, which is neither a mark nor the end: the read fails.
  EXPECT_EQ(-1, tape.ReadData(back.data(), 1, fileMark, endOfData));
  // Positioning: back to the start, over one file, to the end of the data.
  ASSERT_TRUE(tape.MoveToBeginOfTape());
  ASSERT_TRUE(tape.MoveForwardOnFiles(1));
  EXPECT_EQ(3 * 512, tape.ReadData(back.data(), 4, fileMark, endOfData));
  EXPECT_TRUE(tape.MoveToEndOfData());
  // tgt refuses ERASE and FORMAT MEDIUM with ILLEGAL REQUEST.
  EXPECT_FALSE(tape.Format(0, 1));
  EXPECT_EQ(1u, pf::GetLastError());
}

TEST_F(TgtUnits, TheDvdAnswersItsCapabilitiesPage) {
  ASSERT_NE(nullptr, m_Manager.SelectUnitBySCSI(0, 0, 2));
  ASSERT_TRUE(m_Manager.WaitActiveUnitReady(5000));
  BYTE page[64];
  EXPECT_TRUE(m_Manager.ModeSense10(0x2A, page, sizeof page));
  EXPECT_FALSE(m_Manager.ModeSense6(0x2A, page, 36));  // tgt refuses MODE SENSE (6) on MMC
  EXPECT_EQ(0x05, Sense()[2] & 0x0F);
}

TEST_F(TgtUnits, ATargetThatStopsAnsweringFailsTheCommand) {
  ASSERT_NE(nullptr, m_Manager.SelectUnitBySCSI(0, 0, 1));
  ASSERT_TRUE(m_Manager.TestActiveUnitReady() || m_Manager.TestActiveUnitReady());
  ASSERT_TRUE(m_Manager.SetTimeout(2));
  m_Tgt.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_Manager.TestActiveUnitReady());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(HASTAT_COMMAND_TIMEOUT, m_Manager.GetExecuteCmdInfo().SRB_HaStat);
  EXPECT_LT(waited, std::chrono::seconds(10));
  m_Tgt.Resume();
  // The next command logs in again.
  EXPECT_TRUE(m_Manager.TestActiveUnitReady() || m_Manager.TestActiveUnitReady());
}

}  // namespace
