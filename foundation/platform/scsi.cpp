/*
 * Dispatches ASPI request blocks by their command byte to handlers, which find an adapter by its
 * position in a process-wide list and leave the outcome both in the block's status byte and in the
 * return value. SCSI commands pass through range checks and get the unit's time-out before they
 * reach the adapter. The list and the time-outs share one mutex, which is released before a
 * command runs, so a slow unit does not hold up requests to other adapters. The list is filled at
 * first use, and the setters replace it or have it built again.
 */
#include "foundation/platform/scsi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace custrel::platform {

namespace {

constexpr BYTE kHostScsiId = 7;

struct TransportState {
  std::mutex mutex;
  bool absent = false;
  bool haveMachine = false;
  bool testAdapters = false;
  bool targetsGiven = false;
  std::vector<std::string> targets;
  std::vector<std::shared_ptr<ScsiAdapter>> adapters;
  // Time-outs in half-seconds by adapter, target and LUN.
  std::map<std::tuple<BYTE, BYTE, BYTE>, DWORD> timeouts;
};

TransportState &State() {
  static TransportState state;
  return state;
}

std::vector<std::string> TargetsFromEnvironment() {
  std::vector<std::string> urls;
  const char *text = std::getenv("CUSTREL_ISCSI_TARGETS");
  if (text == nullptr) return urls;
  std::string word;
  for (const char *p = text;; ++p) {
    // The terminating null counts as a separator, so the last word is stored before the loop ends.
    // Empty words are dropped: "a; b" gives "a" and "b", with nothing for the gap between ';' and
    // the blank.
    if (*p == '\0' || *p == ' ' || *p == ';' || *p == '\t') {
      if (!word.empty()) urls.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return urls;
}

// The adapters in force; the machine's are found at the first use.
std::vector<std::shared_ptr<ScsiAdapter>> Adapters() {
  TransportState &s = State();
  // The lock is held through the whole search, so a second caller waits for the finished list
  // instead of searching too.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.testAdapters && !s.haveMachine) {
    s.adapters = GenericScsiAdapters();
    // A list set by SetIscsiTargets wins even when it is empty; the environment is read only if
    // none was set.
    if (!s.targetsGiven) s.targets = TargetsFromEnvironment();
    for (const std::string &url : s.targets) {
      // A URL that yields no adapter takes no place in the list, so the adapters after it move up
      // by one number.
      if (auto adapter = MakeIscsiAdapter(url)) s.adapters.push_back(adapter);
    }
    s.haveMachine = true;
  }
  return s.adapters;
}

std::shared_ptr<ScsiAdapter> AdapterAt(BYTE index) {
  // Works on a copy of the list. The shared pointer returned keeps the adapter alive through a
  // running command even if a setter replaces the list meanwhile.
  std::vector<std::shared_ptr<ScsiAdapter>> all = Adapters();
  return index < all.size() ? all[index] : nullptr;
}

DWORD TimeoutHalfSeconds(BYTE ha, BYTE target, BYTE lun) {
  TransportState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.timeouts.find({ha, target, lun});
  return it == s.timeouts.end() ? kScsiDefaultTimeoutSeconds * 2 : it->second;
}

// The field is padded with blanks and has no terminating null; text beyond 16 characters is cut.
void PutText(BYTE (&field)[16], const std::string &text) {
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

BYTE HostAdapterInquiry(SRB_HAInquiry &srb) {
  const std::vector<std::shared_ptr<ScsiAdapter>> all = Adapters();
  if (srb.SRB_HaId >= all.size()) return srb.SRB_Status = SS_INVALID_HA;
  srb.HA_Count = static_cast<BYTE>(all.size());
  srb.HA_SCSI_ID = kHostScsiId;
  PutText(srb.HA_ManagerId, "custrel SCSI");
  PutText(srb.HA_Identifier, all[srb.SRB_HaId]->Identifier());
  std::memset(srb.HA_Unique, 0, sizeof srb.HA_Unique);
  srb.HA_Unique[3] = 8;  // targets per adapter
  const DWORD max = kScsiMaxTransfer;
  std::memcpy(srb.HA_Unique + 4, &max, sizeof max);
  return srb.SRB_Status = SS_COMP;
}

BYTE GetDeviceType(SRB_GDEVBlock &srb) {
  auto adapter = AdapterAt(srb.SRB_HaId);
  if (!adapter) return srb.SRB_Status = SS_INVALID_HA;
  BYTE type = 0;
  const BYTE status = srb.SRB_Target < 8 && srb.SRB_Lun < 8
                          ? adapter->DeviceType(srb.SRB_Target, srb.SRB_Lun, type)
                          : SS_NO_DEVICE;
  if (status == SS_COMP) srb.SRB_DeviceType = type;
  return srb.SRB_Status = status;
}

BYTE ExecuteCommand(SRB_ExecSCSICmd &srb) {
  auto adapter = AdapterAt(srb.SRB_HaId);
  if (!adapter) return srb.SRB_Status = SS_INVALID_HA;
  // Adapters take these values unchecked, so the block is refused here. A null buffer is accepted
  // only with length 0.
  if (srb.SRB_CDBLen == 0 || srb.SRB_CDBLen > 16 || srb.SRB_Target >= 8 || srb.SRB_Lun >= 8 ||
      (srb.SRB_BufLen != 0 && srb.SRB_BufPointer == nullptr)) {
    return srb.SRB_Status = SS_INVALID_SRB;
  }
  if (srb.SRB_BufLen > kScsiMaxTransfer) return srb.SRB_Status = SS_BUFFER_TOO_BIG;
  // Preset because the adapters write the host-adapter status only on failure.
  srb.SRB_HaStat = HASTAT_OK;
  srb.SRB_TargStat = STATUS_GOOD;
  // Half-seconds to milliseconds: the default of 300 seconds is held as 600, and 600 * 500 gives
  // 300000.
  const uint32_t timeoutMs = TimeoutHalfSeconds(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun) * 500u;
  return adapter->Execute(srb, timeoutMs);
}

BYTE AbortRequest(SRB_Abort &srb) {
  auto adapter = AdapterAt(srb.SRB_HaId);
  if (!adapter) return srb.SRB_Status = SS_INVALID_HA;
  auto *target = static_cast<SRB_ExecSCSICmd *>(srb.SRB_ToAbort);
  if (target == nullptr || !adapter->Abort(target)) return srb.SRB_Status = SS_ABORT_FAIL;
  // Written after Abort has returned, when the adapter no longer touches the block and cannot
  // overwrite it. Adapters that keep the default Abort end in SS_ABORT_FAIL above.
  target->SRB_Status = SS_ABORTED;
  return srb.SRB_Status = SS_COMP;
}

BYTE Timeouts(SRB_GetSetTimeouts &srb) {
  if (!AdapterAt(srb.SRB_HaId)) return srb.SRB_Status = SS_INVALID_HA;
  if (srb.SRB_Target >= 8 || srb.SRB_Lun >= 8) return srb.SRB_Status = SS_NO_DEVICE;
  // SRB_DIR_OUT stores a time-out, and its absence reads one back. The unit itself need not exist;
  // adapter number and address range are all that is checked.
  if (srb.SRB_Flags & SRB_DIR_OUT) {
    TransportState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.timeouts[{srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun}] = srb.SRB_Timeout;
  } else {
    srb.SRB_Timeout = TimeoutHalfSeconds(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  }
  return srb.SRB_Status = SS_COMP;
}

const ScsiTransport kTransport{&GetASPI32SupportInfo, &SendASPI32Command};

}  // namespace

BYTE ScsiAdapter::DeviceType(BYTE target, BYTE lun, BYTE &type) {
  SRB_ExecSCSICmd srb{};
  BYTE answer[36] = {};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_Flags = SRB_DIR_IN;
  srb.SRB_Target = target;
  srb.SRB_Lun = lun;
  srb.SRB_BufLen = sizeof answer;
  srb.SRB_BufPointer = answer;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = 6;
  // INQUIRY, with the size of the answer buffer as allocation length in byte 4.
  srb.CDBByte[0] = 0x12;
  srb.CDBByte[4] = sizeof answer;
  // An address is asked without notification: an adapter that would answer later has no unit
  // to show there.
  if (Execute(srb, kScsiDefaultTimeoutSeconds * 1000) != SS_COMP) {
    // The block and its buffer live on this stack frame, so a pending request must be withdrawn
    // before returning.
    if (srb.SRB_Status == SS_PENDING) Abort(&srb);
    return SS_NO_DEVICE;
  }
  // A peripheral qualifier other than 0 means no unit at this LUN.
  if ((answer[0] & 0xE0) != 0) return SS_NO_DEVICE;
  // The low five bits are the type: 0x05 gives 5, a CD-ROM drive, while 0x7F carries qualifier 3
  // and was turned away above.
  type = answer[0] & 0x1F;
  return SS_COMP;
}

DWORD GetASPI32SupportInfo() {
  if (State().absent) return DWORD(SS_FAILED_INIT) << 8;
  const size_t count = Adapters().size();
  if (count == 0) return DWORD(SS_NO_ADAPTERS) << 8;
  // Capped so that the count stays within its eight bits; 256 adapters would otherwise set bit 8,
  // which belongs to the status.
  return DWORD(SS_COMP) << 8 | DWORD(std::min<size_t>(count, 255));
}

DWORD SendASPI32Command(void *block) {
  if (block == nullptr) return SS_INVALID_SRB;
  // The command code is byte 0 and the status byte 1 whatever the block's type, so both can be
  // reached before the type is known.
  BYTE *bytes = static_cast<BYTE *>(block);
  if (State().absent) return bytes[1] = SS_ERR;
  switch (bytes[0]) {
    case SC_HA_INQUIRY: return HostAdapterInquiry(*static_cast<SRB_HAInquiry *>(block));
    case SC_GET_DEV_TYPE: return GetDeviceType(*static_cast<SRB_GDEVBlock *>(block));
    case SC_EXEC_SCSI_CMD: return ExecuteCommand(*static_cast<SRB_ExecSCSICmd *>(block));
    case SC_ABORT_SRB: return AbortRequest(*static_cast<SRB_Abort *>(block));
    case SC_GETSET_TIMEOUTS: return Timeouts(*static_cast<SRB_GetSetTimeouts *>(block));
    default: return bytes[1] = SS_INVALID_CMD;
  }
}

const ScsiTransport *GetScsiTransport() { return State().absent ? nullptr : &kTransport; }

void SetScsiTransportAbsent(bool absent) { State().absent = absent; }

void SetScsiAdapters(std::vector<std::shared_ptr<ScsiAdapter>> adapters) {
  TransportState &s = State();
  std::vector<std::shared_ptr<ScsiAdapter>> old;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The old adapters are moved out under the lock and destroyed after it is released, since a
    // destructor may have to close a network session.
    old.swap(s.adapters);
    // Must be read before the list is moved from below. An empty list clears the flag, and the
    // next use searches for the machine's adapters again.
    s.testAdapters = !adapters.empty();
    s.haveMachine = false;
    s.adapters = std::move(adapters);
    s.timeouts.clear();
  }
}

void SetIscsiTargets(std::vector<std::string> urls) {
  TransportState &s = State();
  std::vector<std::shared_ptr<ScsiAdapter>> old;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.targets = std::move(urls);
  s.targetsGiven = true;
  // With test adapters in force the new targets are just remembered; they count once the machine's
  // adapters are brought back.
  if (!s.testAdapters) {
    old.swap(s.adapters);
    s.haveMachine = false;
    s.timeouts.clear();
  }
}

void StoreSense(SRB_ExecSCSICmd &srb, const BYTE *sense, size_t length) {
  std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
  if (length == 0) return;
  // Bit 7 marks a valid information field and is no part of the response code, so 0xF0 is treated
  // as 0x70.
  const BYTE code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) {
    // Descriptor form: key, ASC and ASCQ in bytes 1-3; the information descriptor (type 0), when
    // there is one, gives the information field.
    StoreSense(srb, length > 1 ? sense[1] & 0x0F : 0, length > 2 ? sense[2] : 0,
               length > 3 ? sense[3] : 0);
    // Descriptors start after the 8-byte header, and each holds its type, the number of bytes that
    // follow, and those bytes. Since size is at least 2, the loop always advances.
    size_t at = 8;
    while (length >= 8 && at + 2 <= length) {
      const size_t size = size_t(sense[at + 1]) + 2;
      if (sense[at] == 0 && size >= 12 && at + 12 <= length) {
        srb.SenseArea[0] |= sense[at + 2] & 0x80;
        // The descriptor's information field has eight bytes and the fixed form four, so the low
        // half is taken: for a descriptor at 8, bytes 16-19 go to bytes 3-6.
        std::memcpy(srb.SenseArea + 3, sense + at + 8, 4);
      }
      at += size;
    }
    return;
  }
  std::memcpy(srb.SenseArea, sense, std::min<size_t>(length, SENSE_LEN));
}

void StoreSense(SRB_ExecSCSICmd &srb, BYTE key, BYTE asc, BYTE ascq) {
  std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
  srb.SenseArea[0] = 0x70;
  srb.SenseArea[2] = key;
  // Additional sense length: the bytes that follow byte 7.
  srb.SenseArea[7] = SENSE_LEN - 8;
  srb.SenseArea[12] = asc;
  srb.SenseArea[13] = ascq;
}

}  // namespace custrel::platform
