/*
 * Drives a local tape unit through an ASPI device object and supplies the primitives that the tape
 * base class builds on. The base class decides what goes on the tape and in which order; the code
 * here moves blocks and turns device results into Windows error codes. OpenDeviceHandle must
 * succeed before a transfer, since it selects the unit and sets the block length. A failing
 * primitive keeps the device's status lines in m_StatusLines, from where SendFile,
 * DownloadCurrentFile, DoLoad or a failed open pass them to the caller's error list.
 */
#include "storage/aspitapestorage.h"

#include <cstring>

#include "foundation/fileutil.h"
#include "foundation/platform/lasterror.h"
#include "storage/storagefactory.h"

namespace pf = custrel::platform;

namespace {

constexpr BYTE kSequentialAccess = 0x01;
constexpr DWORD kNoMediaInDrive = 1112;
constexpr DWORD kNotSupported = 50;
constexpr DWORD kFileNotFound = 2;
constexpr DWORD kReadyWaitMs = 1000;

}  // namespace

CBackupStorageASPITape::CBackupStorageASPITape(CBackupStorageInfo &info)
    : CBaseBackupStorageTape(info), m_bOpened(0) {}

// The device object is not taken over: the copy initialises its own and selects the same unit by
// title. It counts as open only if the source was open and that selection finds a tape unit.
CBackupStorageASPITape::CBackupStorageASPITape(const CBackupStorageASPITape &other)
    : CBaseBackupStorageTape(other), m_bOpened(0) {
  if (other.m_bOpened != 0 && m_Device.Init() >= 0) {
    auto *unit = m_Device.SelectUnitByTitle(Tape.DeviceName);
    m_bOpened = unit != nullptr && unit->m_nDeviceType == kSequentialAccess ? 1 : 0;
  }
}

// Close has to run here, because virtual calls made from the base destructor no longer reach this
// class's overrides.
CBackupStorageASPITape::~CBackupStorageASPITape() { Close(); }

// Older lines are replaced, so after several failures the last one is what gets reported.
void CBackupStorageASPITape::KeepStatusLines() {
  m_StatusLines.RemoveAll();
  m_Device.GetStatusInformationAsStrings(m_StatusLines);
}

void CBackupStorageASPITape::AppendStatusLines(KStringArray &errors) {
  for (int i = 0; i < m_StatusLines.GetSize(); ++i) errors.Add(m_StatusLines[i]);
  m_StatusLines.RemoveAll();
}

// The device calls passed in here return 0 for failure, the reverse of the Windows codes this
// method returns. A non-zero result gives 0; on failure, a converted code of 1 becomes 1112, no
// media in drive.
DWORD CBackupStorageASPITape::DecodeError(int result) {
  if (result != 0) return 0;
  KeepStatusLines();
  const DWORD code = m_Device.ConvertASPItoWinError();
  return code == 1 ? kNoMediaInDrive : code;
}

int CBackupStorageASPITape::SendFile(const char16_t *localFile, const char16_t *targetName,
                                     const char16_t *archiveName, KStringArray &errors) {
  // Lines left by an earlier operation must not show up as the cause of this one. The base method
  // then calls Write and WriteFileMark, which fill the list again on failure.
  m_StatusLines.RemoveAll();
  const int sent = CBaseBackupStorageTape::SendFile(localFile, targetName, archiveName, errors);
  if (sent == 0) AppendStatusLines(errors);
  return sent;
}

int CBackupStorageASPITape::DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) {
  m_StatusLines.RemoveAll();
  const int got = CBaseBackupStorageTape::DownloadCurrentFile(localFile, errors);
  if (got == 0) AppendStatusLines(errors);
  return got;
}

void CBackupStorageASPITape::InitDeviceHandle() { m_bOpened = 0; }

int CBackupStorageASPITape::IsDeviceHandleInited() { return m_bOpened; }

int CBackupStorageASPITape::OpenDeviceHandle(KStringArray &errors) {
  m_bOpened = 0;
  if (m_Device.Init() >= 0) {
    auto *unit = m_Device.SelectUnitByTitle(Tape.DeviceName);
    if (unit != nullptr && unit->m_nDeviceType == kSequentialAccess) m_bOpened = 1;
  }
  if (m_bOpened != 0) {
    // The outcome of the wait is not looked at; reading and setting the parameters decides whether
    // the unit counts as open.
    m_Device.WaitActiveUnitReady(kReadyWaitMs);
    CASPITapeDevice::CDeviceParameters parameters;
    if (!m_Device.ReadDeviceParameters(parameters)) {
      m_bOpened = 0;
    } else {
      parameters.NumberOfBlocks = 0;
      // Write and ReadFileData convert byte sizes to blocks of BLOCK_SIZE, so the drive must work
      // with the same length.
      parameters.BlockLength = CASPITapeDevice::BLOCK_SIZE;
      if (!m_Device.SetDeviceParameters(parameters)) m_bOpened = 0;
    }
    if (m_bOpened == 0) {
      KeepStatusLines();
      AppendStatusLines(errors);
    }
  }
  if (m_bOpened == 0) errors.Add(GetSystemErrorText(kFileNotFound));
  return m_bOpened;
}

void CBackupStorageASPITape::CloseDeviceHandle() { m_bOpened = 0; }

DWORD CBackupStorageASPITape::DoLoad(KStringArray &errors) {
  // Decoding comes before the rewind, so that the code and the status lines describe the load and
  // not the later movement.
  const DWORD code = DecodeError(m_Device.LoadMedium());
  m_Device.MoveToBeginOfTape();
  if (code != 0) {
    errors.Add(GetSystemErrorText(code));
    AppendStatusLines(errors);
  }
  return code;
}

DWORD CBackupStorageASPITape::DoUnload() {
  m_Device.MoveToBeginOfTape();
  return 0;
}

DWORD CBackupStorageASPITape::DoTapeFormat() {
  DWORD code = 0;
  if (!m_Device.Format(0, 1)) {
    // The last error is fetched first, since the calls that follow may overwrite it.
    code = pf::GetLastError();
    KeepStatusLines();
  }
  m_Device.MoveToBeginOfTape();
  return code;
}

DWORD CBackupStorageASPITape::DoTapeErase() {
  const DWORD code = DecodeError(m_Device.Erase(1));
  m_Device.MoveToBeginOfTape();
  return code;
}

DWORD CBackupStorageASPITape::DoTapeRetension() {
  const DWORD code = DecodeError(m_Device.Retension());
  m_Device.MoveToBeginOfTape();
  return code;
}

int CBackupStorageASPITape::Write(void *data, DWORD size) {
  const int written =
      m_Device.WriteData(static_cast<unsigned char *>(data), size / CASPITapeDevice::BLOCK_SIZE);
  if (written == 0) KeepStatusLines();
  return written;
}

int CBackupStorageASPITape::ReadFileData(void *buffer, DWORD size, int &fileMark, int &endOfData) {
  const long got = m_Device.ReadData(static_cast<unsigned char *>(buffer),
                                     size / CASPITapeDevice::BLOCK_SIZE, fileMark, endOfData);
  if (got < 0) KeepStatusLines();
  // ReadFileHeader tests this flag to decide whether it must first skip to the next file mark.
  m_bAtFileStart = fileMark;
  return static_cast<int>(got);
}

DWORD CBackupStorageASPITape::WriteFileMark() { return DecodeError(m_Device.WriteFileMarks(1)); }

DWORD CBackupStorageASPITape::GetMediaInformation(TAPE_GET_MEDIA_PARAMETERS &media) {
  CASPITapeDevice::CDeviceParameters parameters;
  // IsReadOnly takes this failure code as write-protected.
  if (!m_Device.ReadDeviceParameters(parameters)) return kNotSupported;
  std::memset(&media, 0, sizeof media);
  media.BlockSize = parameters.BlockLength;
  media.WriteProtected = static_cast<BYTE>(parameters.WriteProtected);
  return 0;
}

DWORD CBackupStorageASPITape::SetDriveInformation(TAPE_SET_DRIVE_PARAMETERS &) { return 0; }

DWORD CBackupStorageASPITape::GetDriveInformation() {
  // The feature flags stay zero, so GetFreeBytes reports no figure and SetHardwareCompression
  // sends nothing to the drive.
  m_DriveParameters = TAPE_GET_DRIVE_PARAMETERS{};
  m_DriveParameters.DefaultBlockSize = CASPITapeDevice::BLOCK_SIZE;
  m_DriveParameters.MaximumBlockSize = CASPITapeDevice::BLOCK_SIZE;
  m_DriveParameters.MinimumBlockSize = CASPITapeDevice::BLOCK_SIZE;
  return 0;
}

DWORD CBackupStorageASPITape::MoveToEndOfData() { return DecodeError(m_Device.MoveToEndOfData()); }

DWORD CBackupStorageASPITape::MoveToBeginOfTape() {
  return DecodeError(m_Device.MoveToBeginOfTape());
}

DWORD CBackupStorageASPITape::MoveForwardOnFiles(int count) {
  return DecodeError(m_Device.MoveForwardOnFiles(static_cast<unsigned long>(count)));
}

DWORD CBackupStorageASPITape::GetStatus() { return 0; }

namespace custrel::storage {

void RegisterAspiTapeStorage() {
  RegisterStorageMaker(StorageKind::AspiTape, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageASPITape(info);
  });
}

}  // namespace custrel::storage
