/*
 * Implements what tape storages have in common: labels, appending files, listing and reading them
 * back, on top of device primitives that derived classes override. An archive is stored as a
 * header record, then data records padded with zeros, then a file mark; the header holds the true
 * length, which the reader uses to cut the padding off. Listing and download share m_Header and
 * m_bAtFileStart, so DownloadCurrentFile must directly follow the GetNextFileName that found the
 * file. A background thread may wind or erase the tape before a backup, and methods that take over
 * the tape first wait for it to end.
 */
#include "storage/basetapestorage.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/random.h"
#include "foundation/platform/tape.h"
#include "foundation/platform/waitable.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "media/tape/tapeformat.h"
#include "storage/storagehost.h"

namespace pf = custrel::platform;
namespace tf = custrel::tape;

static_assert(CBaseBackupStorageTape::FILE_MAGIC == tf::FILE_MAGIC);
static_assert(CBaseBackupStorageTape::LABEL_MAGIC == tf::LABEL_MAGIC);
// SendFile lets the tape format code build a header straight into CFileInfo::Bytes, and
// ReadFileHeader reads SIZE bytes into it, so the two sizes must agree.
static_assert(CBaseBackupStorageTape::CFileInfo::SIZE == tf::HEADER_SIZE);

namespace {

// The file-name part of a target name (either separator).
std::u16string NamePart(const char16_t *path) {
  // A null path gives an empty name, and so does a path that ends in a separator.
  // "D:\sets/full.zip" gives "full.zip", because the last separator of either kind counts.
  std::u16string text(path != nullptr ? path : u"");
  const size_t slash = text.find_last_of(u"\\/");
  return slash == std::u16string::npos ? text : text.substr(slash + 1);
}

// A file's status record with its size and all three times set.
_stat64 StatusOf(uint64_t size, int64_t time) {
  // The tape header stores a single time, so it serves for access, modification and change alike.
  _stat64 st{};
  st.st_size = static_cast<int64_t>(size);
  st.st_atime = time;
  st.st_mtime = time;
  st.st_ctime = time;
  return st;
}

}  // namespace

// ---- the file header ----

void CBaseBackupStorageTape::CFileInfo::Clear() { std::memset(Bytes, 0, sizeof Bytes); }

int CBaseBackupStorageTape::CFileInfo::IsValid() const {
  return tf::IsFileHeader(Bytes, sizeof Bytes) ? 1 : 0;
}

uint64_t CBaseBackupStorageTape::CFileInfo::GetSize() const {
  return custrel::Get64(Bytes + tf::HEADER_SIZE_OFFSET);
}

int64_t CBaseBackupStorageTape::CFileInfo::GetTime() const {
  return static_cast<int64_t>(custrel::Get64(Bytes + tf::HEADER_TIME_OFFSET));
}

// The text sits in a fixed-width ANSI field; ReadFileHeader puts a zero in its last byte before
// this is called on a header from tape.
KString CBaseBackupStorageTape::CFileInfo::GetDescription() const {
  return KString(
      tf::GetAnsiField(Bytes + tf::HEADER_DESCRIPTION_OFFSET, tf::HEADER_DESCRIPTION_WIDTH)
          .c_str());
}

KString CBaseBackupStorageTape::CFileInfo::GetFileName() const {
  return KString(tf::GetAnsiField(Bytes + tf::HEADER_NAME_OFFSET, tf::HEADER_NAME_WIDTH).c_str());
}

// ---- construction ----

CBaseBackupStorageTape::CBaseBackupStorageTape(CBackupStorageInfo &info)
    : CBackupStorage(info, KString(u"Tape")) {}

// The handle of the preparation thread is not taken over: that thread works on the source object,
// which alone waits for it and closes the handle.
CBaseBackupStorageTape::CBaseBackupStorageTape(const CBaseBackupStorageTape &other)
    : CBackupStorage(other),
      m_Header(other.m_Header),
      m_bAtFileStart(other.m_bAtFileStart),
      m_bFileMarkPending(other.m_bFileMarkPending),
      m_DriveParameters(other.m_DriveParameters),
      m_bPrepareCancel(other.m_bPrepareCancel.load()) {
  std::memcpy(m_Label, other.m_Label, sizeof m_Label);
}

CBaseBackupStorageTape::~CBaseBackupStorageTape() {
  // A preparation still running uses this object: it ends before the object goes.
  CBaseBackupStorageTape::WaitForEndOfPrepareThread();
}

// Without a host the description is empty. SendFile refuses to write then, while ReadFileHeader
// accepts the files of any set.
KString CBaseBackupStorageTape::GetSetDescription() const {
  IBackupStorageHost *host = GetStorageHost();
  return host != nullptr ? host->GetDisplayDescription() : KString();
}

// ---- opening and closing ----

int CBaseBackupStorageTape::DoOpen(KStringArray &errors) {
  m_Header.Clear();
  m_DriveParameters = TAPE_GET_DRIVE_PARAMETERS{};
  std::memset(m_Label, 0, sizeof m_Label);
  m_bAtFileStart = 1;
  // The first file of a session gets a file mark in front of it, which separates it from whatever
  // the tape already holds.
  m_bFileMarkPending = 1;
  WaitForEndOfPrepareThread();
  UpdateStatusText(HT_TAPE_OPENING);
  bool opened = OpenDeviceHandle(errors) != 0;
  if (opened) {
    opened = Load(errors) == 0;
    if (opened) {
      // This fills the feature flags that GetFreeBytes and SetHardwareCompression test. If the
      // query fails without filling them, the zeros set above leave both features off.
      GetDriveInformation();
      KStringArray ignored;
      IsReadOnly(ignored);
      ReadTapeLabel();
    }
  }
  if (!opened) Close();
  return IsDeviceHandleInited();
}

void CBaseBackupStorageTape::DoClose() {
  if (IsOpened() == 0) return;
  // Unloading still sends commands to the device, so it has to come before the handle is closed.
  Unload();
  CloseDeviceHandle();
}

DWORD CBaseBackupStorageTape::Load(KStringArray &errors) {
  UpdateStatusText(HT_TAPE_OPENING);
  return DoLoad(errors);
}

DWORD CBaseBackupStorageTape::Unload() {
  UpdateStatusText(HT_TAPE_UNLOADING);
  // The preparation thread moves the same tape, so it must have ended before the rewind.
  WaitForEndOfPrepareThread();
  MoveToBeginOfTape();
  return DoUnload();
}

DWORD CBaseBackupStorageTape::Retension() {
  UpdateStatusText(HT_TAPE_RETENSIONING);
  return DoTapeRetension();
}

// ---- labels ----

DWORD CBaseBackupStorageTape::Format(const char16_t *label) {
  UpdateStatusText(HT_TAPE_FORMATTING);
  return Relabel(&CBaseBackupStorageTape::DoTapeFormat, label);
}

DWORD CBaseBackupStorageTape::Erase(const char16_t *label) {
  UpdateStatusText(HT_TAPE_ERASING);
  return Relabel(&CBaseBackupStorageTape::DoTapeErase, label);
}

// Runs rewind, clear, label and rewind in that order and stops at the first non-zero code, which
// it returns. A drive that refuses to erase therefore keeps its old label. The member pointer
// still dispatches virtually, so the derived class's DoTapeFormat or DoTapeErase runs.
DWORD CBaseBackupStorageTape::Relabel(DWORD (CBaseBackupStorageTape::*clear)(),
                                      const char16_t *label) {
  DWORD result = MoveToBeginOfTape();
  if (result == 0) result = (this->*clear)();
  if (result == 0) result = WriteLabelOnTape(label);
  if (result == 0) result = MoveToBeginOfTape();
  return result;
}

DWORD CBaseBackupStorageTape::WriteLabelOnTape(const char16_t *label) {
  BYTE record[tf::LABEL_SIZE];
  // Two separate statements fix the order of the random draws; as arguments of one call their
  // order would be unspecified.
  const int first = pf::RunTimeRandom();
  const int second = pf::RunTimeRandom();
  tf::BuildLabel(label, tf::LabelIdentifier(pf::WallSeconds(), first, second), record);
  const DWORD rewound = MoveToBeginOfTape();
  if (rewound != 0) return rewound;
  if (Write(record, tf::LABEL_SIZE) == 0) return pf::ERROR_WRITE_FAULT;
  // The label in memory changes as soon as the record is written, even if the file mark after it
  // fails.
  std::memcpy(m_Label, record, sizeof m_Label);
  return WriteFileMark();
}

void CBaseBackupStorageTape::ReadTapeLabel() {
  if (MoveToBeginOfTape() != 0) return;
  BYTE record[tf::LABEL_SIZE];
  int fileMark = 0;
  int endOfData = 0;
  const int count = ReadFileData(record, tf::LABEL_SIZE, fileMark, endOfData);
  // Only a record of exactly the label's length and form is accepted. On a tape that starts with
  // something else, m_Label stays as DoOpen cleared it.
  if (count == static_cast<int>(tf::LABEL_SIZE) && tf::IsLabel(record, tf::LABEL_SIZE))
    std::memcpy(m_Label, record, sizeof m_Label);
  MoveToBeginOfTape();
}

// Answers from the copy in memory without moving the tape, so it reflects the last open, format or
// erase.
int CBaseBackupStorageTape::ReadLabel(KString &label) {
  label = KString(tf::LabelText(m_Label).c_str());
  return label.IsEmpty() ? 0 : 1;
}

// ---- preparation ----

int CBaseBackupStorageTape::PrepareStorageForBackup(int, KStringArray &) {
  WaitForEndOfPrepareThread();
  // The flag must be cleared after the wait, which sets it to 1 when a thread was running;
  // otherwise the new thread would stop winding after one file.
  m_bPrepareCancel = 0;
  m_hPrepareThread = CThreadManager::Create(&CBaseBackupStorageTape::PrepareThreadProc, this, 0, 0);
  return 1;
}

DWORD CBaseBackupStorageTape::PrepareThreadProc(LPVOID tape) {
  return static_cast<CBaseBackupStorageTape *>(tape)->PrepareForBackup();
}

// Runs on the preparation thread. Its failures are not reported: SendFile positions the tape again
// and finds out for itself. Nothing called from here may call WaitForEndOfPrepareThread, or the
// thread would wait for itself.
DWORD CBaseBackupStorageTape::PrepareForBackup() {
  if (Tape.EraseBeforeBackup != 0) {
    Erase(GetSetDescription());
    return 0;
  }
  UpdateStatusText(HT_TAPE_WINDING);
  // Winding file by file gives a chance to cancel after each mark, which a single move to the end
  // would not. An erase has no such point, so a waiting caller sits through it. The loop ends when
  // no further file can be passed.
  while (MoveForwardOnFiles(1) == 0) {
    if (m_bPrepareCancel != 0) return 0;
  }
  MoveToEndOfData();
  return 0;
}

void CBaseBackupStorageTape::WaitForEndOfPrepareThread() {
  if (m_hPrepareThread == nullptr) return;
  // The request must precede the wait, or the caller would sit through the whole winding.
  // Resetting the handle below makes a second call do nothing.
  m_bPrepareCancel = 1;
  CThreadManager::WaitForThread(m_hPrepareThread);
  pf::CloseHandle(m_hPrepareThread);
  m_hPrepareThread = nullptr;
}

// ---- writing ----

int CBaseBackupStorageTape::SendFile(const char16_t *localFile, const char16_t *targetName,
                                     const char16_t *, KStringArray &errors) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(localFile));
  pf::CPageBuffer buffer(tf::RECORD_SIZE);
  UpdateStatusText(Tape.EraseBeforeBackup != 0 ? HT_TAPE_ERASING : HT_TAPE_WINDING);
  WaitForEndOfPrepareThread();

  const KString description = GetSetDescription();
  // The description goes into the file header and later selects the files of this set, so an empty
  // or overlong one is refused before the tape is moved.
  if (description.IsEmpty() ||
      description.GetLength() > static_cast<int>(tf::MAX_DESCRIPTION_LENGTH)) {
    errors.Add(u"Invalid Backup Set description.");
    return 0;
  }

  DWORD error = 0;
  _stat64 st{};
  if (file.IsFailed() || CFileAPI::stat(localFile, &st) != 0)
    error = pf::ERROR_FILE_NOT_FOUND;
  else if (!buffer)
    error = pf::ERROR_NOT_ENOUGH_MEMORY;
  if (error == 0) error = MoveToEndOfData();
  // After a label the tape then reads: label, mark, mark, header, data, mark. The extra mark makes
  // an empty file, which ReadTapeContent skips. Later files of the session follow the previous
  // closing mark directly.
  if (error == 0 && m_bFileMarkPending != 0) error = WriteFileMark();

  bool headerAttempted = false;
  if (error == 0) {
    UpdateStatusText(HT_SENDING);
    tf::FileHeader header;
    header.size = static_cast<uint64_t>(st.st_size);
    // The recorded time is the moment of writing, not the local file's own time.
    header.time = pf::WallSeconds();
    header.description = std::u16string(description);
    header.fileName = NamePart(targetName);
    tf::BuildFileHeader(header, m_Header.Bytes);
    // Set before the write, because even a failed header write may have left something on the tape
    // that needs a closing mark.
    headerAttempted = true;
    if (Write(m_Header.Bytes, tf::HEADER_SIZE) == 0) error = pf::ERROR_WRITE_FAULT;
  }
  uint64_t sent = 0;
  while (error == 0) {
    const int count = CFileAPI::read(file, buffer.data(), tf::RECORD_SIZE);
    if (count < 0) {
      error = pf::ERROR_READ_FAULT;
      break;
    }
    if (count == 0) break;
    const DWORD padded = tf::PaddedLength(static_cast<DWORD>(count));
    // The tape takes whole blocks, so the rest of the last one is zeroed instead of carrying bytes
    // of an earlier read. PaddedLength must not exceed the buffer for a full record.
    std::memset(buffer.data() + count, 0, padded - static_cast<DWORD>(count));
    if (Write(buffer.data(), padded) == 0) {
      error = pf::ERROR_WRITE_FAULT;
      break;
    }
    // Padding is counted too, so the final progress figure can exceed the file's size.
    sent += padded;
    SendTransferInfo(sent);
  }
  int result = 1;
  if (error != 0) {
    errors.Add(GetSystemErrorText(error));
    result = 0;
  }
  // The closing mark comes even after a failed transfer, so that the next file starts on a
  // file boundary.
  if (headerAttempted) {
    const DWORD marked = WriteFileMark();
    if (marked != 0) {
      errors.Add(GetSystemErrorText(marked));
      result = 0;
    } else {
      // This mark already separates the next file, so the next SendFile writes no leading one.
      m_bFileMarkPending = 0;
    }
  }
  return result;
}

// ---- reading back ----

int CBaseBackupStorageTape::ReadFileHeader(CFileInfo &header, int &fileMark, int &endOfData) {
  // After a header or a partly read file the tape stands inside that file, so the rest is skipped.
  // If the last read ran into the mark, the tape is already at the next file, and skipping would
  // lose it.
  if (m_bAtFileStart == 0 && MoveForwardOnFiles(1) != 0) {
    endOfData = 1;
    return 0;
  }
  const int count = ReadFileData(header.Bytes, CFileInfo::SIZE, fileMark, endOfData);
  if (count == -1) {
    endOfData = 1;
    return 0;
  }
  // A record of another length, such as a label, is not a header; endOfData is not forced here, so
  // the caller can go on to the next file.
  if (count != static_cast<int>(CFileInfo::SIZE)) return 0;
  header.Bytes[tf::HEADER_DESCRIPTION_OFFSET + tf::HEADER_DESCRIPTION_WIDTH - 1] = 0;
  const KString description = GetSetDescription();
  const bool accepted =
      description.IsEmpty() || CompareStringsNoCase(description, header.GetDescription()) == 0;
  return header.IsValid() != 0 && accepted ? 1 : 0;
}

int CBaseBackupStorageTape::RestartFileListPosition(int) {
  WaitForEndOfPrepareThread();
  return MoveToBeginOfTape() == 0 ? 1 : 0;
}

int CBaseBackupStorageTape::GetNextFileName(CDiskFileInfo &info, int (*cancelled)(void *),
                                            void *context, int) {
  if (cancelled != nullptr && cancelled(context) != 0) return 0;
  // Labels, empty files and archives of other sets are passed over until a header fits or the data
  // ends. The cancel callback is asked again after each miss, as one step may wind a long way.
  for (;;) {
    int fileMark = 0;
    int endOfData = 0;
    if (ReadFileHeader(m_Header, fileMark, endOfData) != 0) break;
    if (cancelled != nullptr && cancelled(context) != 0) return 0;
    if (endOfData != 0) return 0;
  }
  info.Name = m_Header.GetFileName();
  info.Stat = StatusOf(m_Header.GetSize(), m_Header.GetTime());
  return 1;
}

int CBaseBackupStorageTape::DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) {
  DWORD error = 0;
  CAutoCloseFileHandle file(CFileAPI::open_wb(localFile, CFileAPI::SHARE_DENYWR, 0));
  pf::CPageBuffer buffer(tf::RECORD_SIZE);
  if (file.IsFailed())
    error = pf::ERROR_FILE_NOT_FOUND;
  else if (!buffer)
    error = pf::ERROR_NOT_ENOUGH_MEMORY;
  // The length comes from the header that GetNextFileName read last. A length of 0 skips the loop
  // and leaves an empty local file, which counts as success.
  uint64_t remaining = m_Header.GetSize();
  while (error == 0 && remaining > 0) {
    int fileMark = 0;
    int endOfData = 0;
    const int count = ReadFileData(buffer.data(), tf::RECORD_SIZE, fileMark, endOfData);
    if (count < 0) {
      error = pf::ERROR_READ_FAULT;
      break;
    }
    // The last record carries padding: with 1,000 bytes remaining and 4,096 read, 1,000 are
    // written and the loop ends.
    const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(count), remaining);
    if (take > 0 && CFileAPI::write(file, buffer.data(), static_cast<unsigned>(take)) !=
                        static_cast<int>(take)) {
      error = pf::ERROR_WRITE_FAULT;
      break;
    }
    remaining -= take;
    if (count == 0 || fileMark != 0 || endOfData != 0) break;
  }
  // The tape file ended before the length promised in its header was reached.
  if (error == 0 && remaining > 0) error = pf::ERROR_FILE_NOT_FOUND;
  if (error != 0) {
    errors.Add(GetSystemErrorText(error));
    return 0;
  }
  return 1;
}

DWORD CBaseBackupStorageTape::ReadTapeContent(int fullScan, CFilesToBackupArray &files) {
  pf::CPageBuffer buffer(tf::RECORD_SIZE);
  if (!buffer) return pf::ERROR_NOT_ENOUGH_MEMORY;
  const DWORD rewound = MoveToBeginOfTape();
  if (rewound != 0) return rewound;
  const KString noHeader = pConfDB != nullptr ? pConfDB->GetValue(HT_TAPE_NO_HEADER) : KString();
  bool listEmpty = true;
  // One pass handles one tape file. A labelled tape with one session of two archives gives the
  // label, an empty file, two headers and the end of data; only the two archives enter the list.
  for (;;) {
    SendProcessMessage(PM_STATUS_TEXT, HT_READING_TAPE);
    CFileSearcher::CFileInfo entry;
    entry.Name = noHeader;
    entry.Attributes = CFileAPI::BAD_FILE_ATTR;
    entry.Stat = _stat64{};
    bool valid = false;
    bool label = false;
    bool empty = false;
    bool first = true;
    bool fileMark = false;
    bool endOfData = false;
    uint64_t counted = 0;
    for (;;) {
      if (SendProcessMessage(PM_GO_ON, 0) == 0) return pf::ERROR_CANCELLED;
      int mark = 0;
      int end = 0;
      int count = ReadFileData(buffer.data(), tf::RECORD_SIZE, mark, end);
      if (count == -1) {
        MoveForwardOnFiles(1);
        count = 0;
        mark = 1;
      }
      fileMark = mark != 0;
      endOfData = end != 0;
      if (first) {
        first = false;
        const BYTE *bytes = buffer.data();
        if (tf::IsFileHeader(bytes, static_cast<size_t>(count))) {
          const tf::FileHeader header = tf::ParseFileHeader(bytes);
          valid = true;
          entry.Name = KString((header.description + u"\\" + header.fileName).c_str());
          entry.Stat = StatusOf(header.size, header.time);
        } else if (count == static_cast<int>(tf::LABEL_SIZE) &&
                   tf::IsLabel(bytes, tf::LABEL_SIZE) && listEmpty) {
          label = true;
        } else if (count == 0) {
          // A file of no records: the empty file in front of a session's archives, or the end
          // of the recorded data after the last file mark.
          empty = true;
        }
      }
      counted += static_cast<uint64_t>(count);
      // This test must precede the skip below: once the mark has been read, moving forward would
      // jump over the next file.
      if (fileMark || endOfData) break;
      // A quick scan judges a file by its first record and winds past the rest; a full scan reads
      // on and so learns the size of files without a header.
      if (fullScan == 0) {
        if (MoveForwardOnFiles(1) != 0) endOfData = true;
        fileMark = !endOfData;
        break;
      }
    }
    // No header gives a size or time here, so the bytes counted and the current time stand in.
    if (!valid && fullScan != 0) entry.Stat = StatusOf(counted, pf::WallSeconds());
    if (!label && !empty) {
      files.Add(entry, 0);
      listEmpty = false;
    }
    if (!fileMark || endOfData) return 0;
  }
}

// ---- the medium ----

int CBaseBackupStorageTape::IsReadOnly(KStringArray &) {
  TAPE_GET_MEDIA_PARAMETERS media{};
  // A medium that cannot be queried is treated as write-protected.
  if (GetMediaInformation(media) != 0) return 1;
  return media.WriteProtected;
}

int CBaseBackupStorageTape::GetFreeBytes(uint64_t &bytes) {
  // A result of 0 means that the figure is unknown, not that the tape is full; bytes is left
  // unchanged.
  if ((m_DriveParameters.FeaturesLow & pf::TAPE_DRIVE_TAPE_REMAINING) == 0) return 0;
  TAPE_GET_MEDIA_PARAMETERS media{};
  if (GetMediaInformation(media) != 0) return 0;
  bytes = static_cast<uint64_t>(media.Remaining);
  return 1;
}

int CBaseBackupStorageTape::SetHardwareCompression(int enabled) {
  if ((m_DriveParameters.FeaturesHigh & pf::TAPE_DRIVE_SET_COMPRESSION) != 0) {
    TAPE_SET_DRIVE_PARAMETERS drive{};
    // The drive settings are sent as one set, so the others are repeated from the last query to
    // keep them unchanged.
    drive.ECC = m_DriveParameters.ECC;
    drive.Compression = static_cast<BYTE>(enabled != 0 ? 1 : 0);
    drive.DataPadding = m_DriveParameters.DataPadding;
    drive.ReportSetmarks = m_DriveParameters.ReportSetmarks;
    drive.EOTWarningZoneSize = m_DriveParameters.EOTWarningZoneSize;
    SetDriveInformation(drive);
    // Reading the settings back makes the return value show what the drive has accepted, not what
    // was asked for.
    GetDriveInformation();
  }
  return IsHardwareCompressionEnabled();
}

// Host "srv" and device "T0" give "TapeLock_srv_T0", so storages for the same drive share one
// name. The port value PORT_WITHOUT_LOCK gives an empty name.
KString CBaseBackupStorageTape::GetLockSemaphoreName() {
  if (static_cast<DWORD>(Tape.Port) == PORT_WITHOUT_LOCK) return KString();
  KString name;
  name.Format(u"TapeLock_%s_%s", Tape.Host, Tape.DeviceName);
  return name;
}
