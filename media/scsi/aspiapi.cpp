/*
 * Sends ASPI request blocks to the platform's SCSI transport and waits for them to finish. A SCSI
 * command takes the typed Execute, which finds a time limit, retries while the target is busy and
 * takes back a request that does not end in time; each submission passes through the untyped
 * Execute. Commands are also recorded in a text log, before and after they run, if the log file
 * already exists. The log state is shared by the whole process, while each CASPIAPI holds its own
 * copy of the transport's entry points.
 */
#include "media/aspiapi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/scsi.h"
#include "foundation/platform/waitable.h"
#include "media/scsi/aspilog.h"

namespace pf = custrel::platform;

// The entry points stay null when there is no transport, and the record itself is null when its
// allocation failed, so users test both levels.
struct CASPIAPI::CRecord {
  const void *module = nullptr;  // the transport's entry table; null while there is none
  DWORD (*getSupportInfo)() = nullptr;
  DWORD (*sendCommand)(void *) = nullptr;
};

namespace {

// ---- the debug log ----

struct LogState {
  std::mutex mutex;
  bool looked = false;
  bool enabled = false;
  KString path;
};

LogState &Log() {
  static LogState state;
  return state;
}

CLockSemaphore &LogLock() {
  static CLockSemaphore lock;
  return lock;
}

// The log's file, looked for at the first record of the process; null when it did not exist.
bool LogPath(KString &path) {
  LogState &s = Log();
  std::lock_guard<std::mutex> guard(s.mutex);
  // The file is looked for once and the answer kept, so a log file created later has no effect
  // until ForgetAspiLogFile clears the flag.
  if (!s.looked) {
    s.looked = true;
    s.path = GetCurrentModuleFileName() + u".aspi.log";
    _stat64 st{};
    s.enabled = CFileAPI::stat(s.path, &st) == 0;
  }
  path = s.path;
  return s.enabled;
}

void AppendHex(std::string &text, BYTE value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02hX ", static_cast<unsigned short>(value));
  text += buffer;
}

std::string RecordHead(const SRB_ExecSCSICmd &srb) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%02hX:%02hX:%02hX SC_EXEC_SCSI_CMD -> %s -> %s [%x]",
                static_cast<unsigned short>(srb.SRB_HaId),
                static_cast<unsigned short>(srb.SRB_Target),
                static_cast<unsigned short>(srb.SRB_Lun), CASPIAPI::GetCommandName(srb.CDBByte[0]),
                CASPIAPI::GetStatusName(srb.SRB_Status), static_cast<unsigned>(srb.SRB_Status));
  std::string text = buffer;
  text += "\n\t Contents of CDB-> ";
  // Bounded by the 16 bytes printed at most as well as by the stated length, so an oversized
  // SRB_CDBLen does not run past the command bytes.
  for (int i = 0; i < srb.SRB_CDBLen && i < 16; ++i) AppendHex(text, srb.CDBByte[i]);
  text += "\n";
  return text;
}

// Adds the outcome: sense bytes 2, 12 and 13, which in fixed-format sense data hold the key, ASC
// and ASCQ, then details that depend on the operation code.
std::string RecordTail(const SRB_ExecSCSICmd &srb) {
  char buffer[512];
  const BYTE *sense = srb.SenseArea;
  std::snprintf(
      buffer, sizeof buffer, "\t Sense Key: %s, Sense text: %s ASC: %02hX ASCQ: %02hX BufLen: %u\n",
      CASPIAPI::GetSenseKeyName(sense[2]), CASPIAPI::GetSenseText(sense[2], sense[12], sense[13]),
      static_cast<unsigned short>(sense[12]), static_cast<unsigned short>(sense[13]),
      static_cast<unsigned>(srb.SRB_BufLen));
  std::string text = buffer;
  const BYTE op = srb.CDBByte[0];
  // Block reads and writes leave their data out of the log: the 6-byte forms add only an empty
  // line, the 10-byte forms the start address.
  if (op == 0x08 || op == 0x0A) {
    text += "\n";
  } else if (op == 0x28 || op == 0x2A) {
    // The block address is big-endian in bytes 2 to 5: 00 01 00 10 gives 65,552. Widening to DWORD
    // first keeps a top byte of 80 or more from being shifted into the sign bit of an int.
    const DWORD lba = DWORD(srb.CDBByte[2]) << 24 | DWORD(srb.CDBByte[3]) << 16 |
                      DWORD(srb.CDBByte[4]) << 8 | srb.CDBByte[5];
    std::snprintf(buffer, sizeof buffer, ". start - %u, %x\n", static_cast<unsigned>(lba),
                  static_cast<unsigned>(srb.CDBByte[1]));
    text += buffer;
  } else if (srb.SRB_BufLen != 0 && srb.SRB_BufPointer != nullptr) {
    text += "\t Buffer-> ";
    // Dumps the full stated length, not the amount transferred, at three characters a byte: 36
    // bytes make 108 characters.
    for (DWORD i = 0; i < srb.SRB_BufLen; ++i) AppendHex(text, srb.SRB_BufPointer[i]);
    text += "\n";
  }
  text += "\n";
  return text;
}

void WriteRecord(const SRB_ExecSCSICmd &srb, bool after) {
  KString path;
  if (!LogPath(path)) return;
  std::string text = RecordHead(srb);
  if (after) text += RecordTail(srb);
  // Held from open to close so that records from several threads do not mix; the text is built
  // beforehand to keep that time short.
  CLockGuard<CLockSemaphore> guard(LogLock());
  // No creation flag is given, so if the log is deleted while running, records are dropped.
  CFileHandle file = CFileAPI::open(path,
                                    CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND |
                                        CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                                    CFileAPI::SHARE_DENYNO, 0);
  if (file.IsOK()) {
    CFileAPI::write(file, text.data(), static_cast<unsigned>(text.size()));
    CFileAPI::close(file);
  }
}

// The field is padded with zeros and has no terminator when the text fills all 16 bytes.
void PutIdentifier(BYTE (&field)[16], const char *text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text, std::min<size_t>(std::strlen(text), sizeof field));
}

}  // namespace

// Makes the next record look for the file again, so logging can be switched on or off within a
// running process.
void custrel::media::ForgetAspiLogFile() {
  LogState &s = Log();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.looked = false;
  s.enabled = false;
}

// ---- the layer ----

CASPIAPI::CASPIAPI() : m_pRecord(new (std::nothrow) CRecord) {
  if (m_pRecord == nullptr) return;
  if (const pf::ScsiTransport *transport = pf::GetScsiTransport()) {
    m_pRecord->module = transport;
    m_pRecord->getSupportInfo = transport->getSupportInfo;
    m_pRecord->sendCommand = transport->sendCommand;
  }
}

CASPIAPI::~CASPIAPI() { delete m_pRecord; }

DWORD CASPIAPI::GetASPI32SupportInfo() {
  if (m_pRecord == nullptr || m_pRecord->getSupportInfo == nullptr) return 0xE400;
  return m_pRecord->getSupportInfo();
}

// Works for any request block because the status is the second byte of them all. It is preset to
// an error, so a missing transport reads as a failed request and not as a stale success.
BYTE CASPIAPI::Execute(void *srb) {
  BYTE *status = static_cast<BYTE *>(srb) + 1;
  *status = SS_ERR;
  if (m_pRecord != nullptr && m_pRecord->sendCommand != nullptr) m_pRecord->sendCommand(srb);
  return *status;
}

// Asks the transport for the unit's own timeout, which is counted in half seconds, and falls back
// to the default if that fails. An answer of 60 gives 30,000 ms plus the grace period, which lets
// the transport's own timeout act first.
DWORD CASPIAPI::WaitLimit(const SRB_ExecSCSICmd &srb) {
  SRB_GetSetTimeouts t{};
  t.SRB_Cmd = SC_GETSET_TIMEOUTS;
  t.SRB_HaId = srb.SRB_HaId;
  t.SRB_Flags = SRB_DIR_IN;
  t.SRB_Target = srb.SRB_Target;
  t.SRB_Lun = srb.SRB_Lun;
  DWORD halfSeconds = pf::kScsiDefaultTimeoutSeconds * 2;
  if (Execute(&t) == SS_COMP) halfSeconds = t.SRB_Timeout;
  return halfSeconds * 500 + TIMEOUT_GRACE_MS;
}

// Blocks until the command ends or is given up. The block's flags and completion field are taken
// over for the event, so a caller's own notification is not kept.
BYTE CASPIAPI::Execute(SRB_ExecSCSICmd *srb) {
  HANDLE event = pf::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const uint64_t start = pf::MonotonicMs();
  srb->SRB_Flags |= SRB_EVENT_NOTIFY;
  srb->SRB_PostProc = event;
  // Written before sending, so that a command that never returns still leaves a trace.
  WriteRecord(*srb, false);
  const DWORD limit = WaitLimit(*srb);
  for (;;) {
    if (srb->SRB_Status != 0) {
      // Another try: a BUSY target gets a pause, anything else only gives up the processor.
      pf::SleepMs(srb->SRB_TargStat == STATUS_BUSY ? BUSY_PAUSE_MS : 0);
      srb->SRB_Status = 0;
      srb->SRB_TargStat = 0;
    }
    // The event is manual-reset: a signal left from the previous try would end the next wait at
    // once.
    if (event != nullptr) pf::ResetEvent(event);
    Execute(static_cast<void *>(srb));
    if (srb->SRB_Status == SS_PENDING) {
      const DWORD waited =
          event != nullptr ? pf::WaitForSingleObject(event, limit) : pf::WAIT_TIMEOUT;
      if (waited != pf::WAIT_OBJECT_0 && srb->SRB_Status == SS_PENDING) {
        // The unit did not answer in time: the request is taken back, so that nothing writes
        // into the block or its buffer once the caller has them again.
        SRB_Abort abort{};
        abort.SRB_Cmd = SC_ABORT_SRB;
        abort.SRB_HaId = srb->SRB_HaId;
        abort.SRB_ToAbort = srb;
        if (Execute(&abort) != SS_COMP && event != nullptr) {
          // Being answered just now: its end is near.
          pf::WaitForSingleObject(event, TIMEOUT_GRACE_MS);
        }
        // A real result that arrived during the abort is kept; only a request still pending or
        // aborted is reported as a timeout.
        if (srb->SRB_Status == SS_PENDING || srb->SRB_Status == SS_ABORTED) {
          srb->SRB_Status = SS_ABORTED;
          srb->SRB_HaStat = HASTAT_COMMAND_TIMEOUT;
        }
        break;
      }
    }
    if (srb->SRB_TargStat != STATUS_BUSY) break;
    // Checked between tries only, so the total time may exceed the limit by a pause and one more
    // attempt.
    if (pf::MonotonicMs() - start > BUSY_RETRY_MS) break;
  }
  if (event != nullptr) pf::CloseHandle(event);
  // The event is closed by now, so the block must not hand its handle back to the caller.
  srb->SRB_PostProc = nullptr;
  WriteRecord(*srb, true);
  return srb->SRB_Status;
}

// Appends four lines and keeps those already in the array. All 16 command bytes are shown,
// whatever the stated length.
void CASPIAPI::DecodeExecSCSICmdInfo(const SRB_ExecSCSICmd &srb, KStringArray &lines) {
  KString line;
  line.Format(u"Status - %02x, HaStat - %02x, TargStat - %02x, CDBLen - %02x", srb.SRB_Status,
              srb.SRB_HaStat, srb.SRB_TargStat, srb.SRB_CDBLen);
  lines.Add(line);
  const BYTE *c = srb.CDBByte;
  line.Format(
      u"CDBBytes - %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
      u"%02x %02x",
      c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14],
      c[15]);
  lines.Add(line);
  const BYTE *s = srb.SenseArea;
  line.Format(
      u"SenseArea - %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
      u"%02x %02x",
      s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14],
      s[15]);
  lines.Add(line);
  line.Format(u"Sense error: %hs", GetSenseText(s[2], s[12], s[13]));
  lines.Add(line);
}

void CASPIAPI::SetDefaultHAInquiryInfo(SRB_HAInquiry *srb) {
  // Adapter numbers 0 to 7 get a made-up answer without asking the transport; from 8 on, only the
  // status is set.
  if (srb->SRB_HaId >= 8) {
    srb->SRB_Status = SS_INVALID_HA;
    return;
  }
  srb->SRB_Status = SS_COMP;
  srb->HA_Count = 1;
  PutIdentifier(srb->HA_ManagerId, "SCSI HA");
  char name[16];
  std::snprintf(name, sizeof name, "Bus %u", static_cast<unsigned>(srb->SRB_HaId));
  PutIdentifier(srb->HA_Identifier, name);
  srb->HA_Unique[0] = 0;
}

// Finds the type by sending an INQUIRY for 36 bytes through the typed Execute, with its retries
// and time limit.
void CASPIAPI::SetDefaultDeviceType(SRB_GDEVBlock *srb) {
  BYTE answer[36] = {};
  SRB_ExecSCSICmd cmd{};
  cmd.SRB_Cmd = SC_EXEC_SCSI_CMD;
  cmd.SRB_HaId = srb->SRB_HaId;
  cmd.SRB_Flags = SRB_DIR_IN;
  cmd.SRB_Target = srb->SRB_Target;
  cmd.SRB_Lun = srb->SRB_Lun;
  cmd.SRB_BufLen = sizeof answer;
  cmd.SRB_BufPointer = answer;
  cmd.SRB_SenseLen = SENSE_LEN;
  cmd.SRB_CDBLen = 6;
  cmd.CDBByte[0] = 0x12;
  cmd.CDBByte[4] = sizeof answer;
  srb->SRB_Status = Execute(&cmd);
  // The low five bits hold the device type and the upper three a qualifier: 0x25 gives 5. On
  // failure the type field is left unchanged, so callers must check the status first.
  if (srb->SRB_Status == SS_COMP) srb->SRB_DeviceType = answer[0] & 0x1F;
}
