/*
 * Finds the SCSI units that the ASPI layer reports and sends commands to one of them at a time.
 * Init fills the unit list, and the Get and Select methods then choose the active unit, whose
 * address goes into a command. InitExecSCSICmd prepares a request, the caller adds direction and
 * CDB bytes, and RunCommand executes it. Status and sense data stay in the shared m_Request until
 * the next command is prepared, so they must be examined before that. The rest deals with the
 * install path and a registry parameter of the ASPI driver.
 */
#include "media/aspimanager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/lasterror.h"
#include "foundation/registry.h"
#include "foundation/services.h"

namespace pf = custrel::platform;

namespace {

constexpr BYTE kInquiryLength = 36;
constexpr DWORD kNoMediaInDrive = 1112;
constexpr DWORD kMaxTimeoutHalfSeconds = 108000;
constexpr const char16_t *kAspiParametersKey =
    u"SYSTEM\\CurrentControlSet\\Services\\Aspi32\\Parameters";

// Device texts carry no terminator. The buffer starts as zeros and takes at most 63 of its 64
// characters, so the text ends properly; a failed conversion gives an empty text.
KString AnsiText(const BYTE *bytes, int length) {
  char16_t text[64] = {};
  const int n =
      pf::MultiByteToWideChar(0, 0, reinterpret_cast<const char *>(bytes), length, text, 63);
  return KString(n > 0 ? text : u"");
}

// The answer holds the page asked for; page 0 (no page format) has nothing behind the block
// descriptors, so an answer that ends there holds it.
int PageFound(const BYTE *answer, long at, BYTE page) {
  if (at < 0) return (page & 0x3F) == 0 ? 1 : 0;
  // The low six bits are the page code. The top two are the page control in a request and flags in
  // the answer, so a request for 0x4F matches an answer of 0x8F.
  return (answer[at] & 0x3F) == (page & 0x3F) ? 1 : 0;
}

}  // namespace

CASPIManager::CUnit::CUnit(BYTE adapter, BYTE target, BYTE lun)
    : m_nAdapter(adapter), m_nTarget(target), m_nLun(lun), m_nDeviceType(0) {}

CASPIManager::CUnit::~CUnit() = default;

CASPIManager::CASPIManager() : m_pActiveUnit(nullptr), m_Request{} {}

CASPIManager::~CASPIManager() { m_Units.RemoveAll(1); }

// ---- the unit list ----

int CASPIManager::Init() {
  const DWORD info = GetASPI32SupportInfo();
  m_Units.RemoveAll(1);
  // The active unit is a member of the list emptied above, so it is cleared too; callers must
  // select again after Init.
  m_pActiveUnit = nullptr;
  // The status is in bits 8 to 15 and the adapter count in the low byte: 0x0102 means SS_COMP with
  // two adapters.
  if (((info >> 8) & 0xFF) != SS_COMP) return -1;
  const int adapters = static_cast<int>(info & 0xFF);
  for (int ha = 0; ha < adapters; ++ha) {
    SRB_HAInquiry inquiry{};
    inquiry.SRB_Cmd = SC_HA_INQUIRY;
    inquiry.SRB_HaId = static_cast<BYTE>(ha);
    if (CASPIAPI::Execute(&inquiry) != SS_COMP) continue;
    const KString identifier = AnsiText(inquiry.HA_Identifier, 16);
    for (BYTE target = 0; target < 8; ++target) {
      for (BYTE lun = 0; lun < 8; ++lun) {
        CUnit *unit = new (std::nothrow) CUnit(static_cast<BYTE>(ha), target, lun);
        if (unit == nullptr) {
          m_Units.RemoveAll(1);
          m_pActiveUnit = nullptr;
          return -1;
        }
        // ScsiInquiry takes its address from the active unit, so the candidate is made active
        // before it is in the list. It is reset after the probe because the candidate may have
        // been deleted.
        m_pActiveUnit = unit;
        SRB_GDEVBlock device{};
        device.SRB_Cmd = SC_GET_DEV_TYPE;
        device.SRB_HaId = static_cast<BYTE>(ha);
        device.SRB_Target = target;
        device.SRB_Lun = lun;
        if (CASPIAPI::Execute(&device) == SS_COMP && ScsiInquiry(unit->m_Title)) {
          unit->m_nDeviceType = device.SRB_DeviceType;
          unit->m_AdapterIdentifier = identifier;
          m_Units.Add(unit);
        } else {
          delete unit;
        }
        m_pActiveUnit = nullptr;
      }
    }
  }
  return adapters;
}

// Walking the list also selects: the unit returned becomes the active one, and the end of the walk
// leaves none. GetNext takes no position, so the Select methods, which walk the same list, must
// not be called in the middle.
CASPIManager::CUnit *CASPIManager::GetFirstUnit() { return m_pActiveUnit = m_Units.GetFirst(); }

CASPIManager::CUnit *CASPIManager::GetNextUnit() { return m_pActiveUnit = m_Units.GetNext(); }

CASPIManager::CUnit *CASPIManager::SelectUnit(CUnit *wanted) {
  for (CUnit *unit = m_Units.GetFirst(); unit != nullptr; unit = m_Units.GetNext()) {
    if (unit == wanted) return m_pActiveUnit = unit;
  }
  return m_pActiveUnit = nullptr;
}

// The title must match exactly and the first match wins. Two drives of the same model and revision
// share a title; SelectUnitBySCSI tells them apart.
CASPIManager::CUnit *CASPIManager::SelectUnitByTitle(const char16_t *title) {
  const KString wanted(title);
  for (CUnit *unit = m_Units.GetFirst(); unit != nullptr; unit = m_Units.GetNext()) {
    if (unit->m_Title == wanted) return m_pActiveUnit = unit;
  }
  return m_pActiveUnit = nullptr;
}

CASPIManager::CUnit *CASPIManager::SelectUnitBySCSI(BYTE adapter, BYTE target, BYTE lun) {
  for (CUnit *unit = m_Units.GetFirst(); unit != nullptr; unit = m_Units.GetNext()) {
    if (unit->m_nAdapter == adapter && unit->m_nTarget == target && unit->m_nLun == lun) {
      return m_pActiveUnit = unit;
    }
  }
  return m_pActiveUnit = nullptr;
}

// ---- commands ----

int CASPIManager::InitExecSCSICmd(SRB_ExecSCSICmd &srb, BYTE cdbLength, BYTE opcode, BYTE *buffer,
                                  DWORD bufferLength, int setAllocationLength, int clearBuffer) {
  // With no active unit srb is left untouched, so it still holds the previous command's status and
  // sense data.
  if (m_pActiveUnit == nullptr) return 0;
  // This wipes old sense data and also the flags and CDB, so callers set SRB_Flags and further CDB
  // bytes after this call.
  std::memset(&srb, 0, sizeof srb);
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = m_pActiveUnit->m_nAdapter;
  srb.SRB_Target = m_pActiveUnit->m_nTarget;
  srb.SRB_Lun = m_pActiveUnit->m_nLun;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = cdbLength;
  srb.CDBByte[0] = opcode;
  if (buffer == nullptr) return 1;
  if (clearBuffer != 0) std::memset(buffer, 0, bufferLength);
  srb.SRB_BufPointer = buffer;
  srb.SRB_BufLen = bufferLength;
  if (setAllocationLength != 0) {
    // The length is big-endian in bytes 7 and 8 of a 10-byte CDB (0x0120 gives 01 20) and the
    // single byte 4 of a 6-byte one, which holds 255 at most.
    if (cdbLength == 10) {
      srb.CDBByte[7] = static_cast<BYTE>(bufferLength >> 8);
      srb.CDBByte[8] = static_cast<BYTE>(bufferLength);
    } else if (cdbLength == 6) {
      srb.CDBByte[4] = static_cast<BYTE>(bufferLength);
    }
  }
  return 1;
}

BYTE CASPIManager::Execute(SRB_ExecSCSICmd *srb) {
  return CASPIAPI::Execute(srb != nullptr ? srb : &m_Request);
}

int CASPIManager::RunCommand() { return Execute() == SS_COMP ? 1 : 0; }

void CASPIManager::GetStatusInformationAsStrings(KStringArray &lines) const {
  DecodeExecSCSICmdInfo(m_Request, lines);
}

int CASPIManager::ScsiInquiry(KString &title) {
  title = u"";
  BYTE answer[kInquiryLength];
  if (!InitExecSCSICmd(m_Request, 6, 0x12, answer, sizeof answer, 1, 1)) return 0;
  m_Request.SRB_Flags = SRB_DIR_IN;
  if (!RunCommand()) return 0;
  // Bytes 8 to 35 of the inquiry data are vendor (8), product (16) and revision (4), 28 characters
  // that form the title.
  title = AnsiText(answer + 8, 28);
  return 1;
}

int CASPIManager::TestActiveUnitReady() {
  if (!InitExecSCSICmd(m_Request, 6, 0x00, nullptr, 0, 0, 0)) return 0;
  const bool done = RunCommand() != 0;
  const BYTE *sense = m_Request.SenseArea;
  if (done && sense[2] == 0) return 1;
  // A recovered error still counts as ready, and so does the unit attention 29/00 that follows a
  // power-on or reset. Other unit attentions do not.
  if ((sense[2] & 0x0F) == 0x01) return 1;
  if ((sense[2] & 0x0F) == 0x06 && sense[12] == 0x29 && sense[13] == 0x00) return 1;
  return 0;
}

int CASPIManager::ReZeroUnit() {
  if (!InitExecSCSICmd(m_Request, 6, 0x01, nullptr, 0, 0, 0)) return 0;
  return RunCommand();
}

int CASPIManager::StartStopUnit(BYTE value) {
  if (!InitExecSCSICmd(m_Request, 6, 0x1B, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[4] = value;
  return RunCommand();
}

// The page follows the header and the block descriptors: a 6-byte answer with 8 in byte 3 has its
// page at 4 + 8 = 12. With a length of 12 nothing lies there, and the result is -1.
long CASPIManager::ModePageOffset(const BYTE *answer, long length, bool tenByte) {
  const long header = tenByte ? 8 : 4;
  if (length < header) return -1;
  const long descriptors = tenByte ? long(answer[6]) << 8 | answer[7] : answer[3];
  const long at = header + descriptors;
  return at < length ? at : -1;
}

int CASPIManager::ModeSense6(BYTE page, BYTE *buffer, long length) {
  if (length <= 0 || length > 255) return 0;
  if (!InitExecSCSICmd(m_Request, 6, 0x1A, buffer, DWORD(length), 1, 1)) return 0;
  m_Request.SRB_Flags = SRB_DIR_IN;
  m_Request.CDBByte[2] = page;
  if (!RunCommand()) return 0;
  const long at = ModePageOffset(buffer, length, false);
  return PageFound(buffer, at, page);
}

int CASPIManager::ModeSense10(BYTE page, BYTE *buffer, long length) {
  if (length <= 0 || length > 0xFFFF) return 0;
  if (!InitExecSCSICmd(m_Request, 10, 0x5A, buffer, DWORD(length), 1, 1)) return 0;
  m_Request.SRB_Flags = SRB_DIR_IN;
  m_Request.CDBByte[2] = page;
  if (!RunCommand()) return 0;
  const long at = ModePageOffset(buffer, length, true);
  return PageFound(buffer, at, page);
}

bool CASPIManager::MediumMissing() const {
  return m_Request.SenseArea[2] == 0x02 && m_Request.SenseArea[12] == 0x3A;
}

int CASPIManager::WaitActiveUnitReady(DWORD milliseconds) {
  if (m_pActiveUnit == nullptr) return 0;
  const DWORD tries = milliseconds / READY_STEP_MS;
  for (DWORD i = 0; i < tries; ++i) {
    if (TestActiveUnitReady()) return 1;
    // Waiting does not bring a missing medium, so the loop ends at once. The check reads the sense
    // data that TestActiveUnitReady has just left.
    if (MediumMissing()) return 0;
    pf::SleepMs(READY_STEP_MS);
  }
  return 1;
}

// Looks at the last command's sense data, so it must come before another command. Without a
// missing medium it returns 1 and leaves the last error alone.
DWORD CASPIManager::ConvertASPItoWinError() {
  if (!MediumMissing()) return 1;
  pf::SetLastError(kNoMediaInDrive);
  return kNoMediaInDrive;
}

DWORD CASPIManager::GetTimeout() {
  if (m_pActiveUnit == nullptr) return 0xFFFFFFFF;
  SRB_GetSetTimeouts t{};
  t.SRB_Cmd = SC_GETSET_TIMEOUTS;
  t.SRB_HaId = m_pActiveUnit->m_nAdapter;
  t.SRB_Flags = SRB_DIR_IN;
  t.SRB_Target = m_pActiveUnit->m_nTarget;
  t.SRB_Lun = m_pActiveUnit->m_nLun;
  if (CASPIAPI::Execute(&t) != SS_COMP) return 0xFFFFFFFF;
  // ASPI counts in half seconds, so 61 gives 30 seconds. 0xFFFFFFFF is the answer for no unit or a
  // failed call.
  return t.SRB_Timeout / 2;
}

int CASPIManager::SetTimeout(DWORD seconds) {
  if (m_pActiveUnit == nullptr) return 0;
  SRB_GetSetTimeouts t{};
  t.SRB_Cmd = SC_GETSET_TIMEOUTS;
  t.SRB_HaId = m_pActiveUnit->m_nAdapter;
  t.SRB_Flags = SRB_DIR_OUT;
  t.SRB_Target = m_pActiveUnit->m_nTarget;
  t.SRB_Lun = m_pActiveUnit->m_nLun;
  // Doubled in 64 bits because 0x80000000 seconds would wrap to 0 in 32. The cap of 108000 half
  // seconds is 15 hours.
  const uint64_t half = uint64_t(seconds) * 2;
  t.SRB_Timeout = static_cast<DWORD>(half > kMaxTimeoutHalfSeconds ? kMaxTimeoutHalfSeconds : half);
  return CASPIAPI::Execute(&t) == SS_COMP ? 1 : 0;
}

DWORD CASPIManager::MAKE_SCSI_DWORD(const BYTE *b) {
  return DWORD(b[0]) << 24 | DWORD(b[1]) << 16 | DWORD(b[2]) << 8 | b[3];
}

void CASPIManager::SET_SCSI_DWORD(BYTE *b, DWORD v) {
  b[0] = static_cast<BYTE>(v >> 24);
  b[1] = static_cast<BYTE>(v >> 16);
  b[2] = static_cast<BYTE>(v >> 8);
  b[3] = static_cast<BYTE>(v);
}

// ---- the installation ----

KString CASPIManager::GetInstallFile(const char16_t *path) {
  KString name(path != nullptr ? path : u"");
  // The later of the two separators counts, so mixed paths work. Without one both searches give -1
  // and the whole text is the name.
  const int slash = std::max(name.ReverseFind(u'\\'), name.ReverseFind(u'/'));
  if (slash >= 0) name = name.Mid(slash + 1);
  return GetProgramFolder() + u"\\aspi\\" + name;
}

int CASPIManager::IsASPISystemInstalled(KStringArray &) {
  // The transport is a part of the library: nothing to install, nothing to check.
  return 1;
}

LONG CASPIManager::InstallASPISystem() { return 0; }

KString CASPIManager::GetExcludeMiniportsParameter() {
  KRegistryKey key;
  char16_t value[1024] = {};
  if (ruOpenKey(HKEY_LOCAL_MACHINE, kAspiParametersKey, &key.hKey, 2, KEY_READ) &&
      ruGetValue(key, u"ExcludeMiniports", value, sizeof value)) {
    return KString(value);
  }
  // A missing key and a missing value both give an empty text, like a value that is empty.
  return KString();
}

int CASPIManager::SetExcludeMiniportsParameter(const char16_t *value) {
  KRegistryKey key;
  if (!ruOpenKey(HKEY_LOCAL_MACHINE, kAspiParametersKey, &key.hKey, 1, KEY_ALL_ACCESS)) return 0;
  const int result = ruSetValue(key, u"ExcludeMiniports", value != nullptr ? value : u"");
  CServiceManager services(0);
  if (services.IsConnected()) {
    // The service is opened only to learn whether it exists, then restarted. The result tells
    // about the registry write alone, not about the restart.
    if (SC_HANDLE service = services.OpenServiceW(u"ASPI32", 0)) {
      services.CloseServiceHandle(service);
      services.StopDriver(u"ASPI32");
      services.StartDriver(u"ASPI32");
    }
  }
  return result;
}
