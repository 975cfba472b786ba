// The SCSI unit manager over the simulated bus: the scan over two adapters, the selections, the
// preparation of command blocks, readiness, MODE SENSE and the time-outs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "media/aspimanager.h"
#include "tests/media/scsi_support.h"

namespace {

namespace pf = custrel::platform;
using scsi_test::SenseOf;
using scsi_test::SimulatedBus;

// The copy ends at the first null character, so text behind an embedded one would not be compared.
std::u16string Text(const KString &s) { return static_cast<const char16_t *>(s); }

// Found and wanted units are both written by position in this order; all four fields are BYTE, so
// the compiler would not notice two swapped values.
struct Address {
  BYTE adapter, target, lun, type;
};

TEST(AspiManager, ScansTheAdaptersInAddressOrder) {
  SimulatedBus sim;
  CASPIManager manager;
  // The result is not the number of units: it is 2 here while GetUnitCount gives 3. After a scan
  // no unit is active until one is selected or walked to.
  EXPECT_EQ(2, manager.Init());
  EXPECT_EQ(nullptr, manager.GetActiveUnit());
  std::vector<Address> found;
  // The walk moves the selection: each unit returned becomes the active one, and the step past the
  // last leaves none active. A caller that had selected a unit must select it again afterwards.
  for (auto *unit = manager.GetFirstUnit(); unit != nullptr; unit = manager.GetNextUnit()) {
    EXPECT_EQ(unit, manager.GetActiveUnit());
    found.push_back({unit->m_nAdapter, unit->m_nTarget, unit->m_nLun, unit->m_nDeviceType});
    EXPECT_EQ(u"SIM BUS 1       ", Text(unit->m_AdapterIdentifier));
  }
  EXPECT_EQ(nullptr, manager.GetActiveUnit());
  ASSERT_EQ(3u, found.size());
  // Target 3 has its only unit at LUN 2, so the scan may not give up on a target whose LUN 0
  // yields nothing. Types 1 and 5 are the SCSI codes for tape and CD/DVD.
  const Address want[] = {{1, 1, 0, 1}, {1, 3, 2, 1}, {1, 4, 0, 5}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(want[i].target, found[i].target) << i;
    EXPECT_EQ(want[i].lun, found[i].lun) << i;
    EXPECT_EQ(want[i].type, found[i].type) << i;
    EXPECT_EQ(want[i].adapter, found[i].adapter) << i;
  }
  // A second scan replaces the list.
  EXPECT_EQ(2, manager.Init());
  EXPECT_EQ(3u, manager.GetUnitCount());

  pf::SetScsiTransportAbsent(true);
  CASPIManager without;
  // A missing transport gives -1, which sets it apart from a scan that ran, and the list stays
  // empty.
  EXPECT_EQ(-1, without.Init());
  EXPECT_EQ(0u, without.GetUnitCount());
}

TEST(AspiManager, SelectsByTitleExactlyAndByAddress) {
  SimulatedBus sim;
  CASPIManager manager;
  ASSERT_EQ(2, manager.Init());
  // A title is 28 characters: vendor padded to 8, product to 16, revision 4. The blanks count in
  // the comparison, as does the case of the letters.
  auto *dvd = manager.SelectUnitByTitle(u"CUSTREL SIM DVD-RW      0100");
  ASSERT_NE(nullptr, dvd);
  EXPECT_EQ(4, dvd->m_nTarget);
  EXPECT_EQ(nullptr, manager.SelectUnitByTitle(u"custrel SIM DVD-RW      0100"));
  // A failed selection does not keep the DVD unit selected before; it leaves no active unit.
  EXPECT_EQ(nullptr, manager.GetActiveUnit());
  auto *tape = manager.SelectUnitBySCSI(1, 3, 2);
  ASSERT_NE(nullptr, tape);
  EXPECT_EQ(u"CUSTREL SIM TAPE        0100", Text(tape->m_Title));
  EXPECT_EQ(nullptr, manager.SelectUnitBySCSI(0, 3, 2));
  EXPECT_EQ(dvd, manager.SelectUnit(dvd));
  // This unit has the DVD's address but is not an entry of the manager's list, so SelectUnit turns
  // it down: the address alone does not qualify a pointer.
  CASPIManager::CUnit stranger(1, 4, 0);
  EXPECT_EQ(nullptr, manager.SelectUnit(&stranger));
  // Without an active unit every command fails at once and the request stays as it was.
  manager.SelectUnitBySCSI(1, 1, 0);
  // This successful command leaves SS_COMP in the request, the value that the last check of the
  // test expects to find unchanged.
  ASSERT_TRUE(manager.TestActiveUnitReady());
  manager.SelectUnit(&stranger);
  EXPECT_FALSE(manager.TestActiveUnitReady());
  EXPECT_FALSE(manager.ReZeroUnit());
  // With no active unit the time-out reads as all ones, which callers must tell from a real number
  // of seconds.
  EXPECT_EQ(0xFFFFFFFFu, manager.GetTimeout());
  EXPECT_EQ(SS_COMP, manager.GetExecuteStatusCode());
}

TEST(AspiManager, PreparesCommandBlocksForTheActiveUnit) {
  SimulatedBus sim;
  CASPIManager manager;
  ASSERT_EQ(2, manager.Init());
  SRB_ExecSCSICmd srb{};
  // One byte more than the longest transfer of 300, so that the byte behind the data can be
  // checked in each case.
  BYTE buffer[301];
  // Scanning selects nothing, so there is no address to put into the block and the preparation is
  // refused.
  EXPECT_FALSE(manager.InitExecSCSICmd(srb, 6, 0x12, buffer, 36, 1, 1));
  ASSERT_NE(nullptr, manager.SelectUnitBySCSI(1, 3, 2));
  struct Case {
    BYTE cdbLength;
    DWORD length;
    BYTE byte4, byte7, byte8;
  };
  // The command length decides where the transfer length goes: byte 4 for 6-byte commands, bytes 7
  // and 8 with the high byte first for 10-byte ones (300 = 0x012C). For 12 bytes none of these is
  // filled, so the caller has to enter the length.
  const Case cases[] = {{6, 36, 36, 0, 0}, {10, 300, 0, 0x01, 0x2C}, {12, 300, 0, 0, 0}};
  for (const Case &c : cases) {
    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_TRUE(manager.InitExecSCSICmd(srb, c.cdbLength, 0x5A, buffer, c.length, 1, 1));
    EXPECT_EQ(SC_EXEC_SCSI_CMD, srb.SRB_Cmd);
    EXPECT_EQ(1, srb.SRB_HaId);
    EXPECT_EQ(3, srb.SRB_Target);
    EXPECT_EQ(2, srb.SRB_Lun);
    EXPECT_EQ(SENSE_LEN, srb.SRB_SenseLen);
    EXPECT_EQ(c.cdbLength, srb.SRB_CDBLen);
    EXPECT_EQ(0x5A, srb.CDBByte[0]);
    EXPECT_EQ(c.byte4, srb.CDBByte[4]);
    EXPECT_EQ(c.byte7, srb.CDBByte[7]);
    EXPECT_EQ(c.byte8, srb.CDBByte[8]);
    // The preparation zeroes exactly the length given: the last byte of the transfer has lost its
    // 0xAA and the one behind it still has it.
    EXPECT_EQ(0, buffer[c.length - 1]);
    EXPECT_EQ(0xAA, buffer[c.length]);
  }
  ASSERT_TRUE(manager.InitExecSCSICmd(srb, 6, 0x00, nullptr, 0, 1, 1));
  EXPECT_EQ(nullptr, srb.SRB_BufPointer);
  EXPECT_EQ(0u, DWORD{srb.SRB_BufLen});
}

TEST(AspiManager, ReadinessByTheSenseOfTestUnitReady) {
  SimulatedBus sim;
  CASPIManager manager;
  ASSERT_EQ(2, manager.Init());
  ASSERT_NE(nullptr, manager.SelectUnitBySCSI(1, 1, 0));
  struct Case {
    BYTE key, asc, ascq;
    int ready;
  };
  // Recovered errors and the power-on unit attention (29h) count as ready. A possible medium
  // change (28h) has the same sense key 6 but does not, so the key alone cannot decide.
  const Case cases[] = {{0x01, 0x17, 0x01, 1},
                        {0x06, 0x29, 0x00, 1},
                        {0x06, 0x28, 0x00, 0},
                        {0x02, 0x04, 0x01, 0},
                        {0x02, 0x3A, 0x00, 0}};
  EXPECT_EQ(1, manager.TestActiveUnitReady());
  for (const Case &c : cases) {
    sim.tape->FailNext(SenseOf(c.key, c.asc, c.ascq));
    EXPECT_EQ(c.ready, manager.TestActiveUnitReady()) << int(c.key) << "/" << int(c.asc);
  }
}

TEST(AspiManager, WaitsForReadinessInStepsOf200Ms) {
  SimulatedBus sim;
  CASPIManager manager;
  ASSERT_EQ(2, manager.Init());
  ASSERT_NE(nullptr, manager.SelectUnitBySCSI(1, 4, 0));
  sim.dvd->ClearReceived();  // the scan's INQUIRY
  // 150 ms hold no whole step of 200, so the unit is not asked at all and the call still answers
  // true. Such a short wait proves nothing about readiness.
  EXPECT_TRUE(manager.WaitActiveUnitReady(150));
  EXPECT_TRUE(sim.dvd->Received().empty());

  sim.dvd->SetMedium(false);
  // A missing medium ends the wait at the first command instead of using up the 15 seconds; 1112
  // is the Windows error for no media in drive.
  EXPECT_FALSE(manager.WaitActiveUnitReady(15000));
  EXPECT_EQ(1u, sim.dvd->Received().size());
  EXPECT_EQ(1112u, manager.ConvertASPItoWinError());
  EXPECT_EQ(1112u, pf::GetLastError());

  sim.dvd->SetMedium(true);
  sim.dvd->ClearReceived();
  sim.dvd->SetNotReady(SenseOf(0x02, 0x04, 0x01));
  // The clock adds up all sleeps of the test, so the wait is measured as a difference.
  const uint64_t slept = sim.clock.SleptMs();
  // The unit stays in the state of becoming ready throughout: 15000 / 200 = 75 commands, a sleep
  // for each, and then true. Running out of time is not reported as a failure.
  EXPECT_TRUE(manager.WaitActiveUnitReady(15000));
  EXPECT_EQ(75u, sim.dvd->Received().size());
  EXPECT_EQ(75u * 200, sim.clock.SleptMs() - slept);
  pf::SetLastError(5);
  // This sense converts to 1 and the last error keeps the 5 set just before, unlike the missing
  // medium above, which showed 1112 in both.
  EXPECT_EQ(1u, manager.ConvertASPItoWinError());
  EXPECT_EQ(5u, pf::GetLastError());
}

TEST(AspiManager, ModeSenseFindsThePageBehindTheBlockDescriptor) {
  SimulatedBus sim;
  CASPIManager manager;
  ASSERT_EQ(2, manager.Init());
  BYTE answer[64];
  // The tape unit answers with a block descriptor: its page stands at byte 12, not 8.
  ASSERT_NE(nullptr, manager.SelectUnitBySCSI(1, 1, 0));
  EXPECT_TRUE(manager.ModeSense6(0x10, answer, 28));
  EXPECT_EQ(0x10, answer[12]);
  // Byte 3 of the 6-byte answer is the length of the block descriptor: a header of 4 plus 8 puts
  // the page at 12.
  EXPECT_EQ(8, answer[3]);
  EXPECT_EQ(0x1A, manager.GetExecuteCmdInfo().CDBByte[0]);
  EXPECT_EQ(0x10, manager.GetExecuteCmdInfo().CDBByte[2]);
  EXPECT_EQ(28, manager.GetExecuteCmdInfo().CDBByte[4]);
  EXPECT_TRUE(manager.ModeSense6(0x0F, answer, 28));
  // The call fails for a page the unit does not offer, so its result also tells whether the page
  // is there.
  EXPECT_FALSE(manager.ModeSense6(0x2A, answer, 28));
  // The CD/DVD unit answers MODE SENSE (10) without block descriptor: the page at byte 8.
  ASSERT_NE(nullptr, manager.SelectUnitBySCSI(1, 4, 0));
  EXPECT_TRUE(manager.ModeSense10(0x2A, answer, 36));
  EXPECT_EQ(36, manager.GetExecuteCmdInfo().CDBByte[8]);
  // An answer too short for its own descriptors holds no page.
  const BYTE cut[6] = {5, 0, 0, 8, 0, 0};
  // Byte 3 announces 8 descriptor bytes, so the page would start at 4 + 8 = 12, beyond the 6 bytes
  // given. The result is -1 rather than an offset outside the buffer.
  EXPECT_EQ(-1, CASPIManager::ModePageOffset(cut, sizeof cut, false));
}

TEST(AspiManager, TimeoutsInHalfSecondsCapped) {
  SimulatedBus sim;
  CASPIManager manager;
  ASSERT_EQ(2, manager.Init());
  ASSERT_NE(nullptr, manager.SelectUnitBySCSI(1, 1, 0));
  EXPECT_EQ(pf::kScsiDefaultTimeoutSeconds, manager.GetTimeout());
  // A value above the limit is accepted and cut to 54000 seconds, which is 108000 half seconds.
  // The call still returns true, so only GetTimeout shows the value in force.
  EXPECT_TRUE(manager.SetTimeout(60000));
  EXPECT_EQ(54000u, manager.GetTimeout());
  EXPECT_TRUE(manager.SetTimeout(45));
  EXPECT_EQ(45u, manager.GetTimeout());
  BYTE b[4];
  // SCSI numbers have their high byte first, whatever the byte order of the machine.
  CASPIManager::SET_SCSI_DWORD(b, 0x01020304);
  EXPECT_EQ(0x01, b[0]);
  EXPECT_EQ(0x01020304u, CASPIManager::MAKE_SCSI_DWORD(b));
}

TEST(AspiManager, TheTransportCountsAsInstalled) {
  KStringArray files;
  EXPECT_EQ(1, CASPIManager::IsASPISystemInstalled(files));
  EXPECT_EQ(0, CASPIManager::InstallASPISystem());
  // Just the tail is checked: the file name is kept and its folder is aspi, while the path before
  // that is left open.
  EXPECT_TRUE(Text(CASPIManager::GetInstallFile(u"C:\\Windows\\System32\\WNASPI32.DLL"))
                  .ends_with(u"\\aspi\\WNASPI32.DLL"));
}

}  // namespace
