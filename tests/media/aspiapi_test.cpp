// The ASPI layer over the simulated bus: the waiting execution (BUSY re-sent for 120 s of the
// engine's clock, a request that never ends aborted at its time-out), the debug log's records,
// the status lines and the name tables.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutil.h"
#include "media/aspiapi.h"
#include "media/scsi/aspilog.h"
#include "tests/media/scsi_support.h"
#include "tests/support/drive_path.h"
#include "tests/support/text_tools.h"

namespace {

namespace pf = custrel::platform;
using namespace custrel_test;
using scsi_test::SenseOf;
using scsi_test::SimulatedBus;

// Builds a request for adapter 1 with the remaining fields zeroed. The command bytes must fit into
// CDBByte, since their whole length is copied, and the data buffer stays the caller's and has to
// outlive the execution.
SRB_ExecSCSICmd Command(BYTE target, std::vector<BYTE> cdb, BYTE *data = nullptr, DWORD length = 0,
                        BYTE direction = SRB_DIR_IN) {
  SRB_ExecSCSICmd srb{};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = 1;
  srb.SRB_Target = target;
  srb.SRB_Flags = direction;
  srb.SRB_BufPointer = data;
  srb.SRB_BufLen = length;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
  std::memcpy(srb.CDBByte, cdb.data(), cdb.size());
  return srb;
}

const std::vector<BYTE> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};

TEST(AspiApi, WithoutTransportEveryCommandFails) {
  SimulatedBus sim;
  pf::SetScsiTransportAbsent(true);
  CASPIAPI aspi;
  // The high byte carries a status and the low byte the number of adapters, which is 0 here.
  EXPECT_EQ(0xE400u, aspi.GetASPI32SupportInfo());
  SRB_ExecSCSICmd srb = Command(1, kTestUnitReady);
  EXPECT_EQ(SS_ERR, aspi.Execute(&srb));
  SRB_HAInquiry ha{};
  // The cast picks the overload for request blocks other than SRB_ExecSCSICmd.
  EXPECT_EQ(SS_ERR, aspi.Execute(static_cast<void *>(&ha)));
  // The simulated tape exists, yet no command may reach it.
  EXPECT_TRUE(sim.tape->Received().empty());
}

TEST(AspiApi, AnAnswerAtOnceIsNotWaitedFor) {
  SimulatedBus sim;
  CASPIAPI aspi;
  // High byte 01 is SS_COMP, low byte 02 the number of adapters.
  EXPECT_EQ(0x0102u, aspi.GetASPI32SupportInfo());
  SRB_ExecSCSICmd srb = Command(1, kTestUnitReady);
  EXPECT_EQ(SS_COMP, aspi.Execute(&srb));
  // A command answered at once must not cost even one pause of the clock.
  EXPECT_EQ(0u, sim.clock.SleptMs());
  EXPECT_EQ(1u, sim.tape->Received().size());
  EXPECT_EQ(nullptr, srb.SRB_PostProc);
}

TEST(AspiApi, BusyIsSentAgainForTwoMinutesOfTheClock) {
  SimulatedBus sim;
  CASPIAPI aspi;
  const uint64_t start = sim.clock.MonotonicMs();
  sim.tape->BusyFor(5000);
  SRB_ExecSCSICmd srb = Command(1, kTestUnitReady);
  EXPECT_EQ(SS_COMP, aspi.Execute(&srb));
  EXPECT_GE(sim.clock.MonotonicMs() - start, 5000u);
  // The tape is busy for 5,000 ms; the 200 ms on top leave room for the pause that runs past the
  // end of the busy time.
  EXPECT_LT(sim.clock.MonotonicMs() - start, 5200u);

  // Forgets the sends of the first command, so that the count at the end covers the second one
  // alone.
  sim.tape->ClearReceived();
  // Busy for 200 s, longer than the two minutes of retries, so the layer has to give up.
  sim.tape->BusyFor(200000);
  const uint64_t busy = sim.clock.MonotonicMs();
  // Built anew, because the execution wrote its results into the request.
  srb = Command(1, kTestUnitReady);
  EXPECT_EQ(SS_ERR, aspi.Execute(&srb));
  EXPECT_EQ(STATUS_BUSY, srb.SRB_TargStat);
  const uint64_t waited = sim.clock.MonotonicMs() - busy;
  EXPECT_GT(waited, uint64_t(CASPIAPI::BUSY_RETRY_MS));
  // The time is checked between pauses, so the wait can overrun the limit by one pause at most.
  EXPECT_LE(waited, uint64_t(CASPIAPI::BUSY_RETRY_MS + CASPIAPI::BUSY_PAUSE_MS));
  // One send at the start and one more after each pause: n pauses make n + 1 sends.
  EXPECT_EQ(waited / CASPIAPI::BUSY_PAUSE_MS + 1, sim.tape->Received().size());
}

TEST(AspiApi, ARequestThatNeverEndsIsAbortedAtItsTimeout) {
  SimulatedBus sim;
  CASPIAPI aspi;
  sim.dvd->SetPending(pf::SimulatedScsiUnit::Pending::Never);
  BYTE answer[36] = {};
  SRB_ExecSCSICmd srb = Command(4, {0x12, 0, 0, 0, 36, 0}, answer, sizeof answer);
  const uint64_t start = sim.clock.MonotonicMs();
  EXPECT_EQ(SS_ABORTED, aspi.Execute(&srb));
  EXPECT_EQ(HASTAT_COMMAND_TIMEOUT, srb.SRB_HaStat);
  // The abort also takes the request off the bus, so none is left that refers to the local answer
  // buffer.
  EXPECT_EQ(0u, sim.bus->PendingCount());
  // The unit's time-out in seconds, turned into milliseconds, plus the grace period that the
  // waiting side adds.
  const uint64_t limit = pf::kScsiDefaultTimeoutSeconds * 1000 + CASPIAPI::TIMEOUT_GRACE_MS;
  EXPECT_GE(sim.clock.MonotonicMs() - start, limit);
  EXPECT_LT(sim.clock.MonotonicMs() - start, limit + 100);

  // A unit's own time-out shortens the wait.
  SRB_GetSetTimeouts t{};
  t.SRB_Cmd = SC_GETSET_TIMEOUTS;
  t.SRB_HaId = 1;
  t.SRB_Target = 4;
  // The direction decides what the request does: out sets the time-out, in would read it.
  t.SRB_Flags = SRB_DIR_OUT;
  // Counted in half seconds: 20 means 10 s, the 10,000 ms in the check below.
  t.SRB_Timeout = 20;
  ASSERT_EQ(SS_COMP, aspi.Execute(static_cast<void *>(&t)));
  const uint64_t again = sim.clock.MonotonicMs();
  srb = Command(4, {0x12, 0, 0, 0, 36, 0}, answer, sizeof answer);
  EXPECT_EQ(SS_ABORTED, aspi.Execute(&srb));
  EXPECT_LT(sim.clock.MonotonicMs() - again, 10000u + CASPIAPI::TIMEOUT_GRACE_MS + 100);
}

TEST(AspiApi, ALateAnswerEndsTheWait) {
  SimulatedBus sim(false);
  CASPIAPI aspi;
  sim.dvd->SetPending(pf::SimulatedScsiUnit::Pending::OnRequest);
  // Execute blocks this thread, so the answer has to come from another one. It keeps trying until
  // something was completed, because the request may not have been sent yet.
  std::thread answerer([&] {
    while (sim.bus->CompletePending() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  BYTE answer[36] = {};
  SRB_ExecSCSICmd srb = Command(4, {0x12, 0, 0, 0, 36, 0}, answer, sizeof answer);
  EXPECT_EQ(SS_COMP, aspi.Execute(&srb));
  answerer.join();
  // In a standard inquiry answer, bytes 8 to 35 hold the vendor (8 bytes), the product (16) and
  // the revision (4), which makes 28, each padded with blanks.
  EXPECT_EQ(0, std::memcmp(answer + 8, "CUSTREL SIM DVD-RW      0100", 28));
}

TEST(AspiApi, StatusLinesNameTheCommandAndItsSense) {
  SimulatedBus sim;
  CASPIAPI aspi;
  sim.dvd->SetMedium(false);
  SRB_ExecSCSICmd srb = Command(4, kTestUnitReady);
  EXPECT_EQ(SS_ERR, aspi.Execute(&srb));
  KStringArray lines;
  CASPIAPI::DecodeExecSCSICmdInfo(srb, lines);
  // Asserted, since the lines are indexed below.
  ASSERT_EQ(4, lines.GetSize());
  EXPECT_EQ(u"Status - 04, HaStat - 00, TargStat - 02, CDBLen - 06",
            std::u16string(static_cast<const char16_t *>(lines[0])));
  // The line shows 16 bytes although the command has 6; the rest are the zeros of the request
  // block.
  EXPECT_EQ(u"CDBBytes - 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
            std::u16string(static_cast<const char16_t *>(lines[1])));
  // Byte 2 holds the sense key 02 and byte 12 the additional code 3a, from which the text in the
  // next line is looked up.
  EXPECT_EQ(u"SenseArea - 70 00 02 00 00 00 00 06 00 00 00 00 3a 00 00 00",
            std::u16string(static_cast<const char16_t *>(lines[2])));
  EXPECT_EQ(u"Sense error: MEDIUM NOT PRESENT",
            std::u16string(static_cast<const char16_t *>(lines[3])));
}

TEST(AspiApi, NameTablesAndTheirUnknownEntries) {
  struct Case {
    const char *got, *want;
  };
  // A sense key is looked up by its low four bits, so 0x88 is shown as 08. Values without a row
  // give a fixed text in place of a null pointer, so the results can be printed unchecked.
  const Case cases[] = {
      {CASPIAPI::GetCommandName(0x00), "[TEST UNIT READY] "},
      {CASPIAPI::GetCommandName(0x55), "[MODE SELECT (10) ] "},
      {CASPIAPI::GetCommandName(0xBE), "[Read CD] "},
      {CASPIAPI::GetCommandName(0x02), "[**Unknown Command**] "},
      {CASPIAPI::GetStatusName(0x01), "SS_COMP"},
      {CASPIAPI::GetStatusName(0xEB), "SS_BAD_INSTALL"},
      {CASPIAPI::GetStatusName(0x05), "[**Unknown**] "},
      {CASPIAPI::GetSenseKeyName(0x00), " 00 [No Sense]"},
      {CASPIAPI::GetSenseKeyName(0x88), " 08 [Blank Check]"},
      {CASPIAPI::GetSenseKeyName(0x0E), " 0E [Miscompare]"},
      {CASPIAPI::GetSenseKeyName(0x0F), "**Unknown SenseKey**"},
      {CASPIAPI::GetSenseText(0x00, 0x00, 0x00), "NO ADDITIONAL SENSE INFORMATION"},
      {CASPIAPI::GetSenseText(0x01, 0x18, 0x08), "RECOVERED DATA  WITH LINKING"},
      {CASPIAPI::GetSenseText(0x01, 0x73, 0x06), "RMA/PMA IS ALMOST FULL"},
      {CASPIAPI::GetSenseText(0x02, 0x30, 0x11),
       "CANNOT WRITE MEDIUM .  UNSUPPORTED MEDIUM VERSION"},
      // The whole sense byte is compared: a file mark's bit makes the row unknown.
      {CASPIAPI::GetSenseText(0x80, 0x00, 0x00), "**Unknown SenseError**"},
      {CASPIAPI::GetSenseText(0x05, 0x20, 0x01), "**Unknown SenseError**"},
  };
  // Compared as text, since the pointers differ even when the names agree.
  for (const Case &c : cases) EXPECT_STREQ(c.want, c.got);
}

// Puts the log into a temporary folder: its name is the program's file name plus .aspi.log, so the
// fixture poses as a program in that folder. The tests decide by creating the file whether
// commands are logged.
class AspiLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = m_Dir.File("prog");
    WriteBytes(program, "");
    m_OldModule = GetCurrentModuleFileName();
    ASSERT_EQ(1, SetCurrentModuleFileName(DefaultDrivePath(program).c_str()));
    m_Log = program + ".aspi.log";
    // The layer remembers what it found when it first looked for the log, so that has to be
    // dropped after the program name changes.
    custrel::media::ForgetAspiLogFile();
  }
  void TearDown() override {
    SetCurrentModuleFileName(static_cast<const char16_t *>(m_OldModule));
    // Otherwise later tests would go on with a log file in a folder that is already gone.
    custrel::media::ForgetAspiLogFile();
  }

  TextTempFolder m_Dir;
  KString m_OldModule;
  std::string m_Log;
};

std::string Hex(const BYTE *bytes, size_t n) {
  std::string text;
  // Two digits, a blank and the terminating zero. Bytes 12 and 00 become "12 00 ", with a blank at
  // the end as in the log.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X ", bytes[i]);
    text += b;
  }
  return text;
}

TEST_F(AspiLog, RecordsBeforeAndAfterEveryWaitedCommand) {
  // The empty file has to be there before the first command, because its presence switches logging
  // on.
  WriteBytes(m_Log, "");
  SimulatedBus sim;
  CASPIAPI aspi;
  BYTE answer[36] = {};
  SRB_ExecSCSICmd srb = Command(4, {0x12, 0, 0, 0, 36, 0}, answer, sizeof answer);
  ASSERT_EQ(SS_COMP, aspi.Execute(&srb));
  // A read (10) shows its address and flags, a write (6) neither, instead of the data.
  BYTE sector[2048] = {};
  // Address bytes 00 01 02 03 make 65536 + 512 + 3 = 66051, and the flags byte is 8: the two
  // numbers expected after "start" in the log.
  srb = Command(4, {0x28, 0x08, 0x00, 0x01, 0x02, 0x03, 0, 0, 1, 0}, sector, sizeof sector);
  ASSERT_EQ(SS_ERR, aspi.Execute(&srb));
  srb = Command(1, {0x0A, 0x01, 0, 0, 1, 0}, sector, 512, SRB_DIR_OUT);
  ASSERT_EQ(SS_COMP, aspi.Execute(&srb));

  // The line starts with adapter, target and unit number. The placeholder takes the status, since
  // the same head is written once before the command and once after it.
  const std::string inquiryHead =
      "01:04:00 SC_EXEC_SCSI_CMD -> [Inquiry]  -> %s\n\t Contents of CDB-> 12 00 00 00 24 00 \n";
  std::string want;
  auto head = [](std::string text, const char *status) {
    return text.replace(text.find("%s"), 2, status);
  };
  want += head(inquiryHead, "SS_PENDING [0]");
  want += head(inquiryHead, "SS_COMP [1]");
  // The buffer is formatted from the bytes that the inquiry returned, so the expected text follows
  // the simulated drive's answer.
  want +=
      "\t Sense Key:  00 [No Sense], Sense text: NO ADDITIONAL SENSE INFORMATION ASC: 00 ASCQ: 00 "
      "BufLen: 36\n\t Buffer-> " +
      Hex(answer, sizeof answer) + "\n\n";
  const std::string readHead =
      "01:04:00 SC_EXEC_SCSI_CMD -> [Read (10)]  -> %s\n\t Contents of CDB-> 28 08 00 01 02 03 00 "
      "00 01 00 \n";
  want += head(readHead, "SS_PENDING [0]");
  want += head(readHead, "SS_ERR [4]");
  // The simulated drive refuses this read, so its record shows the sense data of the failure as
  // well.
  want +=
      "\t Sense Key:  05 [Illegal Request], Sense text: INVALID COMMAND OPERATION CODE ASC: 20 "
      "ASCQ: 00 BufLen: 2048\n. start - 66051, 8\n\n";
  const std::string writeHead =
      "01:01:00 SC_EXEC_SCSI_CMD -> [Write (6)]  -> %s\n\t Contents of CDB-> 0A 01 00 00 01 00 \n";
  want += head(writeHead, "SS_PENDING [0]");
  want += head(writeHead, "SS_COMP [1]");
  want +=
      "\t Sense Key:  00 [No Sense], Sense text: NO ADDITIONAL SENSE INFORMATION ASC: 00 ASCQ: 00 "
      "BufLen: 512\n\n\n";
  // Comparing the whole file also shows that nothing else was logged and that the order is right.
  EXPECT_EQ(want, ReadBytes(m_Log));
}

TEST_F(AspiLog, AFileMadeAfterTheFirstCommandIsNotWritten) {
  SimulatedBus sim;
  CASPIAPI aspi;
  SRB_ExecSCSICmd srb = Command(1, kTestUnitReady);
  // The first command looks for the log, finds none and remembers that; it does not create one.
  ASSERT_EQ(SS_COMP, aspi.Execute(&srb));
  EXPECT_FALSE(std::filesystem::exists(m_Log));
  WriteBytes(m_Log, "");
  srb = Command(1, kTestUnitReady);
  ASSERT_EQ(SS_COMP, aspi.Execute(&srb));
  // Still empty, because the second command does not look again. Only ForgetAspiLogFile would make
  // it do so.
  EXPECT_EQ("", ReadBytes(m_Log));
}

}  // namespace
