// CBackupStorageASPITape: the tape destination over the ASPI tape device, made by the factory for
// every tape destination without a tape host. The description's tape unit name is the unit's
// title as the SCSI unit manager lists it (the title part of the list's "ASPI:" port), compared
// exactly. Every failed device command reports 1112 (no media in drive) to the base; the status
// lines of the last failed command go into the error list of the operation that failed.
#pragma once

#include "custrel_export.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"
#include "media/aspitape.h"
#include "storage/basetapestorage.h"

class CUSTREL_API CBackupStorageASPITape : public CBaseBackupStorageTape {
 public:
  explicit CBackupStorageASPITape(CBackupStorageInfo &info);
  // A copy of an opened destination selects the same unit again on a device of its own.
  CBackupStorageASPITape(const CBackupStorageASPITape &other);
  CBackupStorageASPITape &operator=(const CBackupStorageASPITape &) = delete;
  ~CBackupStorageASPITape() override;

  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;

  void InitDeviceHandle() override;
  int IsDeviceHandleInited() override;
  int OpenDeviceHandle(KStringArray &errors) override;
  void CloseDeviceHandle() override;
  DWORD DoLoad(KStringArray &errors) override;
  DWORD DoUnload() override;
  DWORD DoTapeFormat() override;
  DWORD DoTapeErase() override;
  DWORD DoTapeRetension() override;
  int Write(void *data, DWORD size) override;
  int ReadFileData(void *buffer, DWORD size, int &fileMark, int &endOfData) override;
  DWORD WriteFileMark() override;
  DWORD GetMediaInformation(TAPE_GET_MEDIA_PARAMETERS &media) override;
  DWORD SetDriveInformation(TAPE_SET_DRIVE_PARAMETERS &drive) override;
  DWORD GetDriveInformation() override;
  DWORD MoveToEndOfData() override;
  DWORD MoveToBeginOfTape() override;
  DWORD MoveForwardOnFiles(int count) override;
  DWORD GetStatus() override;

  CASPITapeDevice &GetDevice() { return m_Device; }

 protected:
  // 0 for a command that succeeded (result nonzero); else 1112, and the command's status lines
  // are kept for the error list.
  DWORD DecodeError(int result);
  void KeepStatusLines();
  void AppendStatusLines(KStringArray &errors);

  CASPITapeDevice m_Device;
  int m_bOpened;
  KStringArray m_StatusLines;  // of the last failed command, until an error list takes them
};
