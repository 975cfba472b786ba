// The lowest layer of the SCSI stack: request blocks handed to the SCSI transport (which stands
// where ASPI for Win32 stands on Windows), the wait for their end, the re-sending of a request
// while the target reports BUSY, the optional debug log "<program>.aspi.log" and the status
// lines of the last command for error reports.
//
// Every waited command has a time-out: the unit's time-out (the transport's, see
// CASPIManager::GetTimeout) and a little more. A request still pending then is aborted and ends
// with SS_ABORTED and host-adapter status HASTAT_COMMAND_TIMEOUT; a target that stays BUSY is
// asked again every 100 ms until 120 s have passed. Both waits read the engine's clock.
#pragma once

#include "custrel_export.h"
#include "foundation/aspitypes.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CUSTREL_API CASPIAPI {
 public:
  CASPIAPI();
  CASPIAPI(const CASPIAPI &) = delete;
  CASPIAPI &operator=(const CASPIAPI &) = delete;
  virtual ~CASPIAPI();

  // Bits 8-15 the status, bits 0-7 the number of host adapters; E400h without a transport.
  DWORD GetASPI32SupportInfo();
  // Hands a block to the transport without waiting (host-adapter inquiry, device type,
  // time-outs); SS_ERR without a transport.
  BYTE Execute(void *srb);
  // Executes a SCSI command and waits for its end; the status byte.
  BYTE Execute(SRB_ExecSCSICmd *srb);

  static DWORD GetSCSIBufferSize() { return 0x10000; }
  // Appends the four status lines of the block.
  static void DecodeExecSCSICmdInfo(const SRB_ExecSCSICmd &srb, KStringArray &lines);

  // The name tables of the log and the status lines.
  static const char *GetCommandName(BYTE opcode);
  static const char *GetStatusName(BYTE status);
  static const char *GetSenseKeyName(BYTE senseByte2);
  static const char *GetSenseText(BYTE senseByte2, BYTE asc, BYTE ascq);

  // How long a target may stay BUSY, and the pause between two tries.
  static constexpr DWORD BUSY_RETRY_MS = 120000;
  static constexpr DWORD BUSY_PAUSE_MS = 100;
  // What a pending request may take beyond its unit's time-out.
  static constexpr DWORD TIMEOUT_GRACE_MS = 5000;

 private:
  void SetDefaultHAInquiryInfo(SRB_HAInquiry *srb);
  void SetDefaultDeviceType(SRB_GDEVBlock *srb);
  DWORD WaitLimit(const SRB_ExecSCSICmd &srb);

  struct CRecord;
  CRecord *m_pRecord;
};
