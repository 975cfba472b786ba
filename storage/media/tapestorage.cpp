/*
 * Drives a tape unit of this machine through the platform's tape functions. OpenDeviceHandle has
 * to succeed first, since the operations all work on the one handle it leaves in m_hDevice. Most
 * operations return the platform's error code, 0 for success, whereas opening and writing return 1
 * for success and a read returns its byte count. Reads and rewinds also keep the flag that tells
 * whether the tape stands at the start of a file.
 */
#include "storage/tapestorage.h"

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/tape.h"

namespace pf = custrel::platform;

namespace {

// The pause follows each failed attempt, the last one too, so giving up on a unit takes at least 6
// x 500 ms = 3 seconds.
constexpr int kOpenAttempts = 6;
constexpr uint32_t kOpenPauseMs = 500;

}  // namespace

CBackupStorageTape::CBackupStorageTape(CBackupStorageInfo &info)
    : CBaseBackupStorageTape(info), m_hDevice(INVALID_HANDLE_VALUE) {}

// The copy borrows the handle and doesn't own it, so closing the copy leaves the device open. It
// can use the device only as long as the owner keeps it open.
CBackupStorageTape::CBackupStorageTape(const CBackupStorageTape &other)
    : CBaseBackupStorageTape(other), m_hDevice(other.m_hDevice), m_bOwnsDevice(false) {}

CBackupStorageTape::~CBackupStorageTape() { Close(); }

void CBackupStorageTape::InitDeviceHandle() { m_hDevice = INVALID_HANDLE_VALUE; }

int CBackupStorageTape::IsDeviceHandleInited() { return m_hDevice != INVALID_HANDLE_VALUE; }

HANDLE CBackupStorageTape::OpenHandle(const char16_t *name) {
  // Puts the Windows device prefix before the name: "Tape0" becomes "\\.\Tape0".
  const KString device = KString(u"\\\\.\\") + (name != nullptr ? name : u"");
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    handle = pf::OpenTapeDevice(device);
    if (handle != INVALID_HANDLE_VALUE) break;
    // The error is saved around the pause, which could change it; OpenDeviceHandle reports it
    // after the last attempt.
    const DWORD error = pf::GetLastError();
    pf::SleepMs(kOpenPauseMs);
    pf::SetLastError(error);
  }
  return handle;
}

int CBackupStorageTape::OpenDeviceHandle(KStringArray &errors) {
  // Has to come before ownership is set below: a borrowed handle is then only forgotten, while an
  // owned one is closed.
  if (m_hDevice != INVALID_HANDLE_VALUE) CloseDeviceHandle();
  InitDeviceHandle();
  // With an empty device name nothing is opened and no error would be set, so this one is
  // reported.
  pf::SetLastError(pf::ERROR_FILE_NOT_FOUND);
  if (!Tape.DeviceName.IsEmpty()) m_hDevice = OpenHandle(Tape.DeviceName);
  m_bOwnsDevice = true;
  if (m_hDevice == INVALID_HANDLE_VALUE) {
    errors.Add(GetSystemErrorText(pf::GetLastError()));
    return 0;
  }
  return 1;
}

void CBackupStorageTape::CloseDeviceHandle() {
  if (m_hDevice != INVALID_HANDLE_VALUE && m_bOwnsDevice) pf::CloseTapeDevice(m_hDevice);
  InitDeviceHandle();
}

DWORD CBackupStorageTape::DoLoad(KStringArray &errors) {
  DWORD result = pf::PrepareTape(m_hDevice, pf::TAPE_LOAD, FALSE);
  // A changed medium or a bus reset is a notice about something that happened earlier, and it
  // fails the first call after it. The second call gives the real result of the load.
  if (result == pf::ERROR_MEDIA_CHANGED || result == pf::ERROR_BUS_RESET)
    result = pf::PrepareTape(m_hDevice, pf::TAPE_LOAD, FALSE);
  if (result != 0) {
    errors.Add(GetSystemErrorText(result));
    return result;
  }
  // The result is ignored: a drive that can't lock its medium has still loaded it.
  pf::PrepareTape(m_hDevice, pf::TAPE_LOCK, FALSE);
  return 0;
}

DWORD CBackupStorageTape::DoUnload() {
  pf::PrepareTape(m_hDevice, pf::TAPE_UNLOCK, FALSE);
  return 1;
}

DWORD CBackupStorageTape::DoTapeFormat() {
  return pf::PrepareTape(m_hDevice, pf::TAPE_FORMAT, FALSE);
}

DWORD CBackupStorageTape::DoTapeErase() {
  // Erases from the current position on and returns only when the drive is done, which can take
  // hours on a long tape.
  return pf::EraseTape(m_hDevice, pf::TAPE_ERASE_LONG, FALSE);
}

DWORD CBackupStorageTape::DoTapeRetension() {
  return pf::PrepareTape(m_hDevice, pf::TAPE_TENSION, FALSE);
}

int CBackupStorageTape::Write(void *data, DWORD size) {
  DWORD written = 0;
  // A write that took fewer bytes than asked counts as failed, even if the call itself succeeded.
  return pf::WriteTape(m_hDevice, data, size, written) && written == size ? 1 : 0;
}

int CBackupStorageTape::ReadFileData(void *buffer, DWORD size, int &fileMark, int &endOfData) {
  DWORD read = 0;
  // A file mark or the end of data makes the platform's call fail although it is a normal end of a
  // read. Both are turned into flags, with the bytes read so far as the result; only other errors
  // give -1.
  const DWORD error = pf::ReadTape(m_hDevice, buffer, size, read) ? 0 : pf::GetLastError();
  fileMark = error == pf::ERROR_FILEMARK_DETECTED ? 1 : 0;
  m_bAtFileStart = fileMark;
  endOfData = error == pf::ERROR_NO_DATA_DETECTED ? 1 : 0;
  if (error != 0 && fileMark == 0 && endOfData == 0) return -1;
  return static_cast<int>(read);
}

DWORD CBackupStorageTape::WriteFileMark() {
  // Drives differ in the kinds of mark they can write, so the drive is asked first.
  return pf::WriteTapemark(m_hDevice, GetFileMarkID(m_hDevice, 1), 1, FALSE);
}

DWORD CBackupStorageTape::GetMediaInformation(TAPE_GET_MEDIA_PARAMETERS &media) {
  DWORD size = sizeof media;
  return pf::GetTapeParameters(m_hDevice, pf::GET_TAPE_MEDIA_INFORMATION, size, &media);
}

DWORD CBackupStorageTape::SetDriveInformation(TAPE_SET_DRIVE_PARAMETERS &drive) {
  return pf::SetTapeParameters(m_hDevice, pf::SET_TAPE_DRIVE_INFORMATION, &drive);
}

DWORD CBackupStorageTape::GetDriveInformation() {
  // The result stays in the member, where callers read it after a 0.
  DWORD size = sizeof m_DriveParameters;
  return pf::GetTapeParameters(m_hDevice, pf::GET_TAPE_DRIVE_INFORMATION, size, &m_DriveParameters);
}

DWORD CBackupStorageTape::MoveToEndOfData() {
  return pf::SetTapePosition(m_hDevice, pf::TAPE_SPACE_END_OF_DATA, 0, 0, 0, FALSE);
}

DWORD CBackupStorageTape::MoveToBeginOfTape() {
  m_bAtFileStart = 1;
  return pf::SetTapePosition(m_hDevice, pf::TAPE_REWIND, 0, 0, 0, FALSE);
}

DWORD CBackupStorageTape::MoveForwardOnFiles(int count) {
  return pf::SetTapePosition(m_hDevice, GetFileMarkID(m_hDevice, 0), 0, static_cast<DWORD>(count),
                             0, FALSE);
}

DWORD CBackupStorageTape::GetStatus() { return pf::GetTapeStatus(m_hDevice); }

DWORD CBackupStorageTape::GetFileMarkID(HANDLE device, int forWriting) {
  // Spacing over marks uses one method for all drives, so the device isn't asked.
  if (forWriting == 0) return pf::TAPE_SPACE_FILEMARKS;
  TAPE_GET_DRIVE_PARAMETERS drive{};
  DWORD size = sizeof drive;
  if (pf::GetTapeParameters(device, pf::GET_TAPE_DRIVE_INFORMATION, size, &drive) != 0)
    return pf::TAPE_FILEMARKS;
  const struct {
    DWORD feature, kind;
  } kinds[] = {{pf::TAPE_DRIVE_WRITE_FILEMARKS, pf::TAPE_FILEMARKS},
               {pf::TAPE_DRIVE_WRITE_SHORT_FMKS, pf::TAPE_SHORT_FILEMARKS},
               {pf::TAPE_DRIVE_WRITE_LONG_FMKS, pf::TAPE_LONG_FILEMARKS},
               {pf::TAPE_DRIVE_WRITE_SETMARKS, pf::TAPE_SETMARKS}};
  // The first kind the drive supports wins, in the table's order: a drive with short and long
  // marks gets short ones. A drive that reports none of them, or can't be asked, gets plain file
  // marks.
  for (const auto &k : kinds)
    if ((drive.FeaturesHigh & k.feature) != 0) return k.kind;
  return pf::TAPE_FILEMARKS;
}

DWORD CBackupStorageTape::Eject() {
  // DoLoad locked the medium, and a locked one can't be ejected.
  pf::PrepareTape(m_hDevice, pf::TAPE_UNLOCK, FALSE);
  return pf::PrepareTape(m_hDevice, pf::TAPE_UNLOAD, FALSE);
}
