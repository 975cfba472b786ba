// The SCSI transport: the two entry points that ASPI for Win32 exports ("GetASPI32SupportInfo",
// "SendASPI32Command"), over adapters of our own. The machine's adapters are its SCSI hosts
// with generic devices (/dev/sg*, reached through SG_IO), then the iSCSI targets that
// SetIscsiTargets or the environment variable CUSTREL_ISCSI_TARGETS name (URLs
// "iscsi://host[:port]/target-iqn", separated by blanks or ';'), each target one adapter whose
// LUNs stand at target 0. Tests put adapters of their own in their place (the simulated bus,
// foundation/platform/scsisim.h), or make the transport absent.
//
// Every unit has a time-out (SC_GETSET_TIMEOUTS, in half-seconds; kScsiDefaultTimeoutSeconds
// until one is set), which the adapters give their commands: a unit that stops answering fails
// its command with host-adapter status HASTAT_COMMAND_TIMEOUT instead of blocking its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aspitypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr uint32_t kScsiDefaultTimeoutSeconds = 300;
// The largest data transfer of one command.
constexpr DWORD kScsiMaxTransfer = 0x10000;

// One host adapter of the transport, addressed by target and LUN.
class ScsiAdapter {
 public:
  virtual ~ScsiAdapter() = default;
  // The adapter's identifier (at most 16 characters are shown).
  virtual std::string Identifier() = 0;
  // Executes the block's command at its target and LUN and fills its status byte, host-adapter
  // and target status and, on a check condition, its sense area (fixed format); returns the
  // status byte. An adapter may instead answer SS_PENDING: it then fills the block later, sets
  // the status byte last and signals the event of SRB_PostProc when SRB_EVENT_NOTIFY is set.
  virtual BYTE Execute(SRB_ExecSCSICmd &srb, uint32_t timeoutMs) = 0;
  // Drops a pending request; once it returns the adapter never touches the block again. True
  // when the block was pending.
  virtual bool Abort(SRB_ExecSCSICmd *) { return false; }
  // The peripheral device type at an address (INQUIRY byte 0): SS_COMP with the type, or
  // SS_NO_DEVICE. By default an INQUIRY through Execute.
  virtual BYTE DeviceType(BYTE target, BYTE lun, BYTE &type);
};

// The entry points, as ASPI for Win32 has them: bits 8-15 the status, bits 0-7 the number of
// host adapters; and the execution of one request block (status byte).
DWORD GetASPI32SupportInfo();
DWORD SendASPI32Command(void *srb);

// The transport's entry table, null while the transport is absent (as without ASPI).
struct ScsiTransport {
  DWORD (*getSupportInfo)();
  DWORD (*sendCommand)(void *srb);
};
const ScsiTransport *GetScsiTransport();

// Tests: the absent form (true) and back.
void SetScsiTransportAbsent(bool absent);
// Puts adapters in place of the machine's (an empty list brings the machine's back). Unit
// time-outs start again from the default.
void SetScsiAdapters(std::vector<std::shared_ptr<ScsiAdapter>> adapters);
// The iSCSI targets that the machine's adapters reach; replaces the environment's list.
void SetIscsiTargets(std::vector<std::string> urls);

// Backends (scsi_sg.cpp, scsi_iscsi.cpp).
std::vector<std::shared_ptr<ScsiAdapter>> GenericScsiAdapters();
std::shared_ptr<ScsiAdapter> MakeIscsiAdapter(const std::string &url);

// Helpers of the backends: a fixed-format sense area from any sense data (fixed or descriptor
// form), and the block's data-in/out flag test.
void StoreSense(SRB_ExecSCSICmd &srb, const BYTE *sense, size_t length);
void StoreSense(SRB_ExecSCSICmd &srb, BYTE key, BYTE asc, BYTE ascq);

}  // namespace custrel::platform
