// The SCSI unit manager: the units of every host adapter of the SCSI transport, the selection of
// the unit to work with, the preparation of command blocks for it and the commands that every
// kind of unit understands. The CD/DVD recorder and the ASPI tape device derive from it.
//
// The ASPI installation checks are stand-ins: the transport is a part of the library, so it
// counts as installed and is never installed.
#pragma once

#include "custrel_export.h"
#include "foundation/aspitypes.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"
#include "media/aspiapi.h"

class CUSTREL_API CASPIManager : protected CASPIAPI {
 public:
  class CUSTREL_API CUnit {
   public:
    CUnit(BYTE adapter, BYTE target, BYTE lun);
    virtual ~CUnit();

    BYTE m_nAdapter;
    BYTE m_nTarget;
    BYTE m_nLun;
    BYTE m_nDeviceType;  // 5 a CD/DVD unit, 1 a tape unit
    KString m_Title;     // INQUIRY bytes 8-35
    KString m_AdapterIdentifier;
  };

  CASPIManager();
  ~CASPIManager() override;

  // Rebuilds the unit list: the number of host adapters, or -1 when the transport does not
  // answer or a unit record cannot be made. No unit is active afterwards.
  int Init();
  CUnit *GetFirstUnit();
  CUnit *GetNextUnit();
  CUnit *GetActiveUnit() const { return m_pActiveUnit; }
  DWORD GetUnitCount() const { return m_Units.GetCount(); }
  CUnit *SelectUnit(CUnit *unit);
  CUnit *SelectUnitByTitle(const char16_t *title);
  CUnit *SelectUnitBySCSI(BYTE adapter, BYTE target, BYTE lun);

  int InitExecSCSICmd(SRB_ExecSCSICmd &srb, BYTE cdbLength, BYTE opcode, BYTE *buffer,
                      DWORD bufferLength, int setAllocationLength, int clearBuffer);
  BYTE Execute(SRB_ExecSCSICmd *srb = nullptr);
  BYTE GetExecuteStatusCode() const { return m_Request.SRB_Status; }
  SRB_ExecSCSICmd &GetExecuteCmdInfo() { return m_Request; }
  void GetStatusInformationAsStrings(KStringArray &lines) const;

  int ScsiInquiry(KString &title);
  int TestActiveUnitReady();
  int ReZeroUnit();
  int StartStopUnit(BYTE value);
  // MODE SENSE: true when the command completed and the page that the answer holds (behind its
  // header and block descriptors) has the page code asked for.
  int ModeSense6(BYTE page, BYTE *buffer, long length);
  int ModeSense10(BYTE page, BYTE *buffer, long length);
  int WaitActiveUnitReady(DWORD milliseconds);
  DWORD ConvertASPItoWinError();
  DWORD GetTimeout();
  int SetTimeout(DWORD seconds);

  static DWORD MAKE_SCSI_DWORD(const BYTE *bytes);
  static void SET_SCSI_DWORD(BYTE *bytes, DWORD value);

  // Where the page of a MODE SENSE answer starts (header and block descriptors skipped), or -1
  // when the answer of length bytes holds no page.
  static long ModePageOffset(const BYTE *answer, long length, bool tenByte);

  // The ASPI installation (the host calls these).
  static KString GetInstallFile(const char16_t *path);
  static int IsASPISystemInstalled(KStringArray &files);
  static LONG InstallASPISystem();
  static KString GetExcludeMiniportsParameter();
  static int SetExcludeMiniportsParameter(const char16_t *value);

  // The pause between two readiness tries.
  static constexpr DWORD READY_STEP_MS = 200;

 protected:
  int RunCommand();
  bool MediumMissing() const;

  ClassLinkList2<CUnit> m_Units;
  CUnit *m_pActiveUnit;
  SRB_ExecSCSICmd m_Request;
};
