// The restore of one volume file into its target, and the opening and closing of a version:
// the target opened whole or for a differential copy (as the version's catalog entry says), the
// volume decoded when encrypted, applied, and after the last volume of a differential copy the
// target brought to the size the copy records. The volumes of a type whose entry says so go to
// the type's reader thread through the queue's end-of-volume handshake. Restore threads of
// several files may run this at once: each file keeps its own applier, and the host's questions
// and the decoding settings are taken one thread at a time.
#include <cstdint>
#include <mutex>

#include "engine/cipherpadding.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace {

namespace eng = custrel::engine;
namespace pf = custrel::platform;
using eng::HostValue;

constexpr int kRestoreStep = PM_RESTORE_TEXT + 1;     // 202
constexpr int kRestoreProblem = PM_RESTORE_TEXT + 2;  // 203
constexpr DWORD kReaderWaitMs = 100;

// The volume number of a volume file's name ("<archive>.<n>", or "<archive>.<n>.pgp" when
// encrypted); -1 when the name holds none.
int VolumeNumberOf(const KString &file, bool &encrypted, KString &volumeName) {
  KString name = GetShortFileName(file);
  encrypted = false;
  int dot = name.ReverseFind(u'.');
  if (dot < 0) return -1;
  if (CompareStringsNoCase(name.Mid(dot), u".pgp") == 0) {
    encrypted = true;
    name = name.Left(dot);
    dot = name.ReverseFind(u'.');
    if (dot < 0) return -1;
  }
  volumeName = name;
  const KString digits = name.Mid(dot + 1);
  const char16_t *text = digits;
  uint64_t number = 0;
  if (!custrel::WholeDecimal(text, text + digits.GetLength(), 999999999, number)) return -1;
  return static_cast<int>(number);
}

}  // namespace

// Blowfish records no length: the decoded content ends where the volume's own layout ends.
int custrel::engine::CutCipherPadding(const char16_t *path) {
  CAutoCloseFileHandle file(
      CFileAPI::open(path, CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  const int64_t length = file.length();
  if (length < 16 || length % 8 != 0) return 0;
  BYTE tail[12];
  if (file.seek(length - 12, 0) != length - 12 || CFileAPI::read_full(file, tail, 12) != 12)
    return 0;
  int zeros = 0;
  while (zeros < 7 && tail[11 - zeros] == 0) ++zeros;
  if (zeros == 0) return 0;
  const BYTE *end = tail + 12 - zeros;
  const bool syncFlush = end[-4] == 0x00 && end[-3] == 0x00 && end[-2] == 0xFF && end[-1] == 0xFF;
  int64_t cut = syncFlush ? length - zeros : -1;
  if (!syncFlush) {
    // Walk the frames: marker, length, data.
    BYTE head[8];
    int64_t at = 4;
    if (file.seek(0, 0) != 0 || CFileAPI::read_full(file, head, 4) != 4 || head[0] != 0xE3 ||
        head[1] != 0x49 || head[2] != 0xAF || head[3] != 0x45)
      return 0;
    while (at + 8 <= length) {
      if (file.seek(at, 0) != at || CFileAPI::read_full(file, head, 8) != 8) return 0;
      if (head[0] != 0xC7 || head[1] != 0x51 || head[2] != 0xAD || head[3] != 0x93) break;
      const uint32_t frame = custrel::Get32(head + 4);
      at += 8 + static_cast<int64_t>(frame);
    }
    // The last frame's own bytes may end in zeros as well: only what lies behind it goes.
    if (at < length && length - at <= zeros) cut = at;
  }
  if (cut < 0) return 0;
  return CFileAPI::chsize(file, cut) != 0 ? 1 : 0;
}

int CRestoreInfo::RestoreBackupArchive(const char16_t *fileName, CRestoreFileQueue *queue,
                                       int index) {
  if (queue == nullptr || queue->File == nullptr || m_pBackupSet == nullptr) return 0;
  CDirInfo &set = *m_pBackupSet;
  const KString file = fileName != nullptr ? fileName : u"";
  const int type = set.GetDBType();
  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(type);

  {
    // Restore threads of several files may come here at once: one announces a kind of file.
    std::lock_guard<std::mutex> guard(m_AnnounceLock);
    if (queue->File->FileType != LastAnnouncedFileType) {
      KString text;
      text.Format(HostValue(HT_RESTORING_FILE),
                  HostValue(HT_FILE_KIND_FIRST + queue->File->FileType));
      set.WriteRestoreLog(PM_RESTORE_TEXT, text);
      LastAnnouncedFileType = queue->File->FileType;
    }
  }
  if (queue->GetRestoredCount() == 0 && PerformPREOperationForQueueItem(queue) == 0) return 0;

  bool encrypted = false;
  KString volumeName;
  const int number = VolumeNumberOf(file, encrypted, volumeName);
  if (number < 0) return 0;
  // The entry of the queue that this volume is: it names the version (and so whether the
  // version is a differential copy).
  if (index < 0 || index >= queue->Volumes.GetSize() ||
      CompareStringsNoCase(queue->Volumes[index], volumeName) != 0)
    index = queue->Volumes.FindNoCase(volumeName);
  queue->CurrentEntry = index;

  if (number == 0) PerformPOSTVersionOperations(queue);

  KString local = file;
  KString decoded;
  if (encrypted) {
    KString text;
    text.Format(HostValue(HT_DECODING), volumeName);
    set.WriteRestoreLog(kRestoreStep, text);
    // The host may change the decoding settings when it is asked to try again: no other restore
    // thread reads them meanwhile.
    std::lock_guard<std::mutex> guard(m_QuestionLock);
    if (set.DecryptFileW(file, decoded, Security) == 0) return 0;
    eng::CutCipherPadding(decoded);
    local = decoded;
  }
  const KString target = queue->File->GetRealFilename();
  {
    KString text;
    text.Format(HostValue(HT_APPLYING), volumeName, target);
    set.WriteRestoreLog(kRestoreStep, text);
  }

  int result = 0;
  if (number != 0 || PerformPREVersionOperations(local, queue) != 0) {
    for (;;) {
      if (functions.VolumesToReader != 0) {
        result = ApplySQLVolume(local, queue, number);
      } else {
        // The file's own applier: what a copy's header recorded stays the copy's, also while
        // other files are applied.
        CDBVolumeApplier &applier = queue->GetApplier(set);
        result = 0;
        if (queue->Target.IsOK())
          result = applier.ApplyDBVolumeToSourceFile(
              type, queue->Target, local, queue->Differential, number, queue->VerifyLimit);
        // After the last volume of a differential copy the target ends where the copy says.
        const CVersionInfo *version = queue->GetVersionOfVolume(index);
        if (result != 0 && queue->Differential != 0 && version != nullptr &&
            number == version->VolumeCount - 1)
          result = applier.CompleteCopy(queue->Target);
        if (result == 0) {
          KString text;
          text.Format(HostValue(HT_VOLUME_FAILED), volumeName);
          set.WriteToLog(CDirInfo::ERR_TYPE, text);
        }
      }
      if (result != 0) break;
      KString question;
      question.Format(HostValue(HT_VOLUME_RETRY), target);
      if (AskFromRestoreThread(PM_VOLUME_NOT_RESTORED,
                               static_cast<long>(reinterpret_cast<intptr_t>(
                                   static_cast<const char16_t *>(question)))) != 1)
        break;
    }
  }
  if (!decoded.IsEmpty()) CFileAPI::remove_file(decoded);
  queue->Result = result;
  return result;
}

int CRestoreInfo::PerformPREVersionOperations(const char16_t *firstVolume,
                                              CRestoreFileQueue *queue) {
  if (queue == nullptr || queue->File == nullptr || m_pBackupSet == nullptr) return 0;
  CDirInfo &set = *m_pBackupSet;
  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(set.GetDBType());
  if (functions.VolumesToReader != 0) return StartSQLReader(queue);

  {
    // The volume must be one that opens; an empty one (an empty file's copy) is fine.
    CDravonelVolume volume;
    if (firstVolume == nullptr || volume.Open(firstVolume) == 0) return 0;
    volume.Close();
  }
  // The version's catalog entry says whether it is a differential copy, for every type: the
  // bytes of a volume are the backed-up data and prove nothing.
  const CVersionInfo *version = queue->GetVersionOfVolume(queue->CurrentEntry);
  queue->Differential = version != nullptr && version->Differential != 0 ? 1 : 0;

  KString target = queue->File->GetRealFilename();
  if (functions.VersionTarget != nullptr) {
    target = functions.VersionTarget(target);
    if (target.IsEmpty()) return 0;
  }
  MakeDirectoryForFile(target);
  CFileAPI::RemoveReadOnlyAttributes(target);
  const int flags = CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_CREAT |
                    (queue->Differential != 0 ? 0 : CFileAPI::OPEN_TRUNC);
  if (queue->Target.IsOK()) queue->Target.close();
  for (;;) {
    queue->Target = CFileAPI::open(target, flags, CFileAPI::SHARE_DENYWR, 0);
    if (queue->Target.IsOK()) break;
    const DWORD error = pf::GetLastError();
    if (AskFromRestoreThread(PM_TARGET_OPEN_FAILED, reinterpret_cast<long>(queue->File)) == 0)
      continue;
    KString text;
    text.Format(HostValue(HT_TARGET_OPEN_FAILED), target, error, GetSystemErrorText(error));
    set.WriteToLog(CDirInfo::ERR_TYPE, text);
    set.WriteRestoreLog(kRestoreProblem, text);
    queue->Target.Reset();
    return 0;
  }
  queue->VerifyLimit = CFileAPI::length(queue->Target);
  return 1;
}

int CRestoreInfo::PerformPOSTVersionOperations(CRestoreFileQueue *queue) {
  if (queue == nullptr) return 1;
  if (queue->RestoreThread != nullptr) {
    // The reader finds no further volume and ends.
    queue->EndOfVolume = 0;
    CThreadManager::WaitForThread(queue->RestoreThread);
    pf::CloseHandle(queue->RestoreThread);
    queue->RestoreThread = nullptr;
  }
  if (queue->Target.IsOK()) queue->Target.close();
  queue->Target.Reset();
  return 1;
}

int CRestoreInfo::StartSQLReader(CRestoreFileQueue *queue) {
  const eng::CDatabaseTypeFunctions functions =
      eng::GetDatabaseTypeFunctions(m_pBackupSet->GetDBType());
  if (functions.RestoreThreadProc == nullptr) {
    m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE,
                             u"The database type has no reader for its restore volumes");
    return 0;
  }
  queue->EndOfVolume = 1;
  queue->ReaderResult = 0;
  queue->RestoreThread = CThreadManager::Create(functions.RestoreThreadProc, queue,
                                                CThreadManager::kCreateAttached, 0);
  if (queue->RestoreThread == nullptr) {
    m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, u"The reader of the restore could not start");
    return 0;
  }
  return 1;
}

int CRestoreInfo::ApplySQLVolume(const char16_t *file, CRestoreFileQueue *queue, int number) {
  if (queue->RestoreThread == nullptr) return 0;
  queue->VolumeIndex = number;
  queue->ReaderResult = 0;
  const int opened = queue->Volume.Open(file);
  if (opened != 0) {
    queue->EndOfVolume = 0;
    while (queue->EndOfVolume == 0 && CThreadManager::IsThreadWorking(queue->RestoreThread) != 0)
      pf::WaitForSingleObject(queue->RestoreThread, kReaderWaitMs);
  }
  queue->Volume.Close();
  // The volume counts only when the reader says it took it whole.
  return opened != 0 && queue->ReaderResult == 1 ? 1 : 0;
}
