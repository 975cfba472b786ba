// CBackupStorageTape: the tape destination over the Windows tape interface of the platform layer
// (the system tape driver's devices, or an in-memory cartridge registered under a name). The host
// builds it itself from a destination description; the factory never does. The description's
// tape unit name is the device's Windows name ("Tape0" for the first tape device, or a
// registered cartridge's name), opened as it stands.
#pragma once

#include "custrel_export.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"
#include "storage/basetapestorage.h"

class CUSTREL_API CBackupStorageTape : public CBaseBackupStorageTape {
 public:
  explicit CBackupStorageTape(CBackupStorageInfo &info);
  // The copy uses the same device handle; only the original closes it.
  CBackupStorageTape(const CBackupStorageTape &other);
  CBackupStorageTape &operator=(const CBackupStorageTape &) = delete;
  // Closes the destination, then the base.
  ~CBackupStorageTape() override;

  void InitDeviceHandle() override;
  int IsDeviceHandleInited() override;
  int OpenDeviceHandle(KStringArray &errors) override;
  void CloseDeviceHandle() override;
  // Loads the medium (a media change or bus reset on the first try is tried once more), then
  // locks it.
  DWORD DoLoad(KStringArray &errors) override;
  // Unlocks the medium; 1 whatever that gave.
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

  // Opens the tape device of that Windows name: 6 attempts, 500 ms after each failure; the last
  // result (INVALID_HANDLE_VALUE with the last error on failure).
  static HANDLE OpenHandle(const char16_t *name);
  // The kind of mark to write (forWriting nonzero: the first kind the drive offers) or to
  // space over.
  static DWORD GetFileMarkID(HANDLE device, int forWriting);
  // Unlocks and unloads the medium; the unload's code.
  DWORD Eject();

 protected:
  HANDLE m_hDevice;
  bool m_bOwnsDevice = true;
};
