// The SCSI transport over the simulated bus: the adapters' answers, the time-outs it keeps per
// unit, the sense data it hands up in fixed form, and the simulated tape unit's answers at file
// marks and at the end of the data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/platform/scsi.h"
#include "foundation/platform/scsisim.h"
#include "foundation/platform/waitable.h"
#include "tests/media/scsi_support.h"

namespace {

namespace pf = custrel::platform;
using scsi_test::SimulatedBus;

// Builds a request block with status and sense area zeroed. The block holds only the pointer to
// data, so that buffer must live until the request ends. The command bytes are copied without a
// bound and must fit into CDBByte.
SRB_ExecSCSICmd Command(BYTE ha, BYTE target, BYTE lun, std::vector<BYTE> cdb, BYTE *data = nullptr,
                        DWORD length = 0, BYTE direction = SRB_DIR_IN) {
  SRB_ExecSCSICmd srb{};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = ha;
  srb.SRB_Target = target;
  srb.SRB_Lun = lun;
  srb.SRB_Flags = direction;
  srb.SRB_BufPointer = data;
  srb.SRB_BufLen = length;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
  std::memcpy(srb.CDBByte, cdb.data(), cdb.size());
  return srb;
}

// Reads the information field of fixed-form sense data, bytes 3 to 6 with the highest first: 01 02
// 03 04 gives 0x01020304. The casts come before the shifts because a BYTE would be promoted to a
// signed int, which a high byte shifted by 24 could overflow.
DWORD Information(const SRB_ExecSCSICmd &srb) {
  const BYTE *s = srb.SenseArea;
  return DWORD(s[3]) << 24 | DWORD(s[4]) << 16 | DWORD(s[5]) << 8 | s[6];
}

TEST(ScsiTransport, AnswersForAdaptersAndAddresses) {
  SimulatedBus sim;
  // The low byte counts the adapters, the same 2 that HA_Count reports below; the high byte is the
  // status.
  EXPECT_EQ(0x0102u, pf::GetASPI32SupportInfo());

  SRB_HAInquiry ha{};
  ha.SRB_Cmd = SC_HA_INQUIRY;
  ha.SRB_HaId = 1;
  EXPECT_EQ(SS_COMP, pf::SendASPI32Command(&ha));
  EXPECT_EQ(2, ha.HA_Count);
  // The identifier fills its 16 bytes with spaces and need not end in a null, hence the comparison
  // by length.
  EXPECT_EQ(0, std::memcmp(ha.HA_Identifier, "SIM BUS 1       ", 16));
  // Adapters count from 0, so with two of them 1 is the last valid number.
  ha.SRB_HaId = 2;
  EXPECT_EQ(SS_INVALID_HA, pf::SendASPI32Command(&ha));

  SRB_GDEVBlock device{};
  device.SRB_Cmd = SC_GET_DEV_TYPE;
  device.SRB_HaId = 1;
  device.SRB_Target = 4;
  EXPECT_EQ(SS_COMP, pf::SendASPI32Command(&device));
  EXPECT_EQ(5, device.SRB_DeviceType);
  device.SRB_Target = 2;
  EXPECT_EQ(SS_NO_DEVICE, pf::SendASPI32Command(&device));

  BYTE big[16];
  // The length is 65537, one byte above the 128 blocks of 512 that the tape test below sends in
  // one request. The refusal must come before any data moves, since the buffer really holds 16
  // bytes.
  SRB_ExecSCSICmd srb = Command(1, 1, 0, {0x08, 0x01, 0, 0, 1, 0}, big, 0x10001);
  EXPECT_EQ(SS_BUFFER_TOO_BIG, pf::SendASPI32Command(&srb));
  srb = Command(1, 2, 0, {0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(SS_NO_DEVICE, pf::SendASPI32Command(&srb));
  EXPECT_EQ(HASTAT_SEL_TO, srb.SRB_HaStat);

  pf::SetScsiTransportAbsent(true);
  EXPECT_EQ(nullptr, pf::GetScsiTransport());
  EXPECT_EQ(0xE400u, pf::GetASPI32SupportInfo());
}

TEST(ScsiTransport, KeepsATimeoutPerUnit) {
  SimulatedBus sim;
  SRB_GetSetTimeouts t{};
  t.SRB_Cmd = SC_GETSET_TIMEOUTS;
  t.SRB_HaId = 1;
  t.SRB_Target = 1;
  t.SRB_Flags = SRB_DIR_IN;
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&t));
  // The block counts time in half seconds, hence twice the default; the 40 set below means 20
  // seconds.
  EXPECT_EQ(pf::kScsiDefaultTimeoutSeconds * 2, DWORD{t.SRB_Timeout});
  t.SRB_Flags = SRB_DIR_OUT;
  t.SRB_Timeout = 40;
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&t));
  t.SRB_Flags = SRB_DIR_IN;
  // Cleared so that the 40 read back must come from the transport and not from the value left in
  // the block.
  t.SRB_Timeout = 0;
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&t));
  EXPECT_EQ(40u, DWORD{t.SRB_Timeout});
  t.SRB_Target = 4;  // another unit keeps the default
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&t));
  EXPECT_EQ(pf::kScsiDefaultTimeoutSeconds * 2, DWORD{t.SRB_Timeout});
}

TEST(ScsiTransport, SenseComesUpInFixedForm) {
  SRB_ExecSCSICmd srb{};
  // Descriptor form: key 3, 11h/00h, an information descriptor of 0x01020304.
  const BYTE descriptor[] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0,    12,   0x00, 0x0A,
                             0x80, 0,    0,    0,    0, 0, 0x01, 0x02, 0x03, 0x04};
  pf::StoreSense(srb, descriptor, sizeof descriptor);
  // 0x70 marks the fixed form, and the added 0x80 says that the information field is valid. The
  // key moves from byte 1 to byte 2, and the codes from bytes 2 and 3 to bytes 12 and 13.
  EXPECT_EQ(0xF0, srb.SenseArea[0]);
  EXPECT_EQ(0x03, srb.SenseArea[2]);
  EXPECT_EQ(0x11, srb.SenseArea[12]);
  EXPECT_EQ(0x01020304u, Information(srb));
  // Fixed form is taken as it is, at most 14 bytes.
  BYTE fixed[18] = {0x70, 0, 0x88, 0, 0, 0, 1, 10, 0, 0, 0, 0, 0x00, 0x01, 0xEE, 0xEE, 0xEE, 0xEE};
  pf::StoreSense(srb, fixed, sizeof fixed);
  EXPECT_EQ(0x88, srb.SenseArea[2]);
  EXPECT_EQ(0x01, srb.SenseArea[13]);
  // The source holds 0xEE from byte 14 on, so a zero here shows that the copy stopped in time.
  EXPECT_EQ(0, srb.SenseArea[14]);
}

TEST(ScsiTransport, SimulatedTapeStopsAtTheFileMarkAndAtTheEndOfData) {
  SimulatedBus sim;
  std::vector<BYTE> data(200 * 512);
  // i * 7 alone repeats every 256 bytes and would make all blocks equal. Adding the block number
  // makes each of the 200 blocks differ, so a lost or swapped block shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + i / 512);
  // 128 blocks, then 72, then a file mark.
  SRB_ExecSCSICmd srb =
      Command(1, 1, 0, {0x0A, 0x01, 0, 0, 128, 0}, data.data(), 128 * 512, SRB_DIR_OUT);
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&srb));
  srb = Command(1, 1, 0, {0x0A, 0x01, 0, 0, 72, 0}, data.data() + 128 * 512, 72 * 512, SRB_DIR_OUT);
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&srb));
  srb = Command(1, 1, 0, {0x10, 0, 0, 0, 1, 0});
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&srb));
  srb = Command(1, 1, 0, {0x01, 0, 0, 0, 0, 0});
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&srb));

  // One block more than was written, as room for the 73rd block that the second read asks for.
  std::vector<BYTE> back(201 * 512);
  srb = Command(1, 1, 0, {0x08, 0x01, 0, 0, 128, 0}, back.data(), 128 * 512);
  ASSERT_EQ(SS_COMP, pf::SendASPI32Command(&srb));
  // 73 asked, 72 there: the file mark, with the one block missing as the information field.
  srb = Command(1, 1, 0, {0x08, 0x01, 0, 0, 73, 0}, back.data() + 128 * 512, 73 * 512);
  EXPECT_EQ(SS_ERR, pf::SendASPI32Command(&srb));
  EXPECT_EQ(STATUS_CHKCOND, srb.SRB_TargStat);
  // The file mark bit with sense key 0: the mark is reported as a condition, not as a fault of the
  // medium.
  EXPECT_EQ(0x80, srb.SenseArea[2]);
  EXPECT_EQ(0x80, srb.SenseArea[0] & 0x80);
  EXPECT_EQ(0x01, srb.SenseArea[13]);
  EXPECT_EQ(1u, Information(srb));
  // The 72 blocks before the mark must have arrived although the request ended with an error.
  EXPECT_EQ(0, std::memcmp(data.data(), back.data(), data.size()));
  // Behind the mark the data end: BLANK CHECK, end of data.
  srb = Command(1, 1, 0, {0x08, 0x01, 0, 0, 1, 0}, back.data(), 512);
  // The read before stopped behind the mark, not in front of it, so this one meets the end of the
  // data. It gets none of the one block it asked for, which makes the information field 1 again.
  EXPECT_EQ(SS_ERR, pf::SendASPI32Command(&srb));
  EXPECT_EQ(0x08, srb.SenseArea[2]);
  EXPECT_EQ(0x00, srb.SenseArea[12]);
  EXPECT_EQ(0x05, srb.SenseArea[13]);
  EXPECT_EQ(1u, Information(srb));
}

TEST(ScsiTransport, PendingRequestsAreAnsweredOrTakenBack) {
  SimulatedBus sim(false);
  sim.dvd->SetPending(pf::SimulatedScsiUnit::Pending::OnRequest);
  // A manual-reset event that starts unsignalled. It stays signalled after a successful wait, so
  // it has to be reset before the block is sent a second time.
  HANDLE event = pf::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SRB_ExecSCSICmd srb = Command(1, 4, 0, {0x00, 0, 0, 0, 0, 0});
  srb.SRB_Flags |= SRB_EVENT_NOTIFY;
  srb.SRB_PostProc = event;
  ASSERT_EQ(SS_PENDING, pf::SendASPI32Command(&srb));
  // A wait of 0 only polls: the event must not be signalled while the request is pending.
  EXPECT_EQ(pf::WAIT_TIMEOUT, pf::WaitForSingleObject(event, 0));
  EXPECT_EQ(1, sim.bus->CompletePending());
  EXPECT_EQ(pf::WAIT_OBJECT_0, pf::WaitForSingleObject(event, 0));
  EXPECT_EQ(SS_COMP, srb.SRB_Status);

  sim.dvd->SetPending(pf::SimulatedScsiUnit::Pending::Never);
  pf::ResetEvent(event);
  srb.SRB_Status = 0;
  ASSERT_EQ(SS_PENDING, pf::SendASPI32Command(&srb));
  SRB_Abort abort{};
  abort.SRB_Cmd = SC_ABORT_SRB;
  abort.SRB_HaId = 1;
  // The request to take back is named by the address of its block, so the block must neither move
  // nor go out of scope while it is pending.
  abort.SRB_ToAbort = &srb;
  EXPECT_EQ(SS_COMP, pf::SendASPI32Command(&abort));
  EXPECT_EQ(SS_ABORTED, srb.SRB_Status);
  EXPECT_EQ(0u, sim.bus->PendingCount());
  // The first abort already ended the request, so there is nothing left to take back.
  EXPECT_EQ(SS_ABORT_FAIL, pf::SendASPI32Command(&abort));
  pf::CloseHandle(event);
}

}  // namespace
