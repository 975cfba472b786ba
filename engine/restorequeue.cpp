// The restore queues of a request: built per file type from the chosen files, then run over the
// set's destination (a random-access pass, or passes over a sequential one), the local folders
// and the download folder; each volume is handed to the restore thread, which applies it while
// the next one is fetched.
#include <exception>
#include <vector>

#include "engine/catalog.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/waitable.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace {

namespace pf = custrel::platform;
using custrel::engine::HostValue;

constexpr int kRestoreStep = PM_RESTORE_TEXT + 1;  // 202
constexpr int kMsgMasterQuestion = 27159;
constexpr int kMsgCopiedFromCatalog = 27087;
constexpr int kMsgCopyFromCatalogFailed = 27086;
constexpr int kMsgStorageOpenFailed = 2980;
constexpr int kMsgReadingTape = 3084;
constexpr int kMsgDownloading = 27223;
constexpr int kMsgDownloadFailed = 2600;
constexpr int kMsgTapeDownloading = 132;
constexpr int kTypeParameterFile = 1;
constexpr int kTypeArchivedLog = 5;
constexpr int kTypeStoredItem = 7;
// Host answers to a list of missing archives.
constexpr unsigned kAnswerGoOn = 5;
constexpr unsigned kAnswerGiveUp = 3;
const char16_t kNotFoundType[] = u"NOT_FOUND_BACKUP_ARCHIVE";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The folder with a final separator.
KString WithSeparator(const char16_t *folder) {
  KString path = folder != nullptr ? folder : u"";
  if (!path.IsEmpty() && !IsSeparator(path[path.GetLength() - 1])) path += u'\\';
  return path;
}

bool HasSuffixNoCase(const KString &text, const char16_t *suffix) {
  const int n = static_cast<int>(std::char_traits<char16_t>::length(suffix));
  return text.GetLength() >= n && CompareStringsNoCase(text.Right(n), suffix) == 0;
}

// The volume's name in the destination: without the ".pgp" of an encrypted copy.
KString VolumeNameOf(const KString &file) {
  KString name = GetShortFileName(file);
  if (HasSuffixNoCase(name, u".pgp")) name = name.Left(name.GetLength() - 4);
  return name;
}

struct TapeStop {
  CRestoreInfo *request;
};

// The items of a list in order, without its cursor: the lists are walked from several places
// that call each other.
template <class T>
std::vector<T *> ItemsOf(const ClassLinkList2<T> &list) {
  std::vector<T *> items;
  for (auto *node = list.GetHeadNode(); node != nullptr; node = node->next)
    items.push_back(node->item);
  return items;
}

}  // namespace

// ---- building the queues ----

int CDirInfo::DBPrepareRestoreFileQueueByCertainFileType(CRestoreInfo &request, int fileType) {
  int added = 0;
  for (CRestoreInfo::CFileInfo *file : ItemsOf(request.GetFiles())) {
    if (file->Selected == 0 || file->FileType != fileType) continue;
    const KString target = file->GetRealFilename();
    if (fileType == kTypeArchivedLog && IsFileExist(target) != 0) continue;
    const bool master = GetDBType() == DB_MSSQL && file->IsMasterDatabase() != 0;
    if (master) {
      if (SendProcessMessage(PM_QUESTION, kMsgMasterQuestion) == 0) continue;
      // master is restored alone: what was queued before it runs first.
      request.ProcessQueue();
      request.DeleteAllInternalInfo();
    }
    auto *queue = new CRestoreInfo::CRestoreFileQueue;
    queue->InOrder = 1;
    queue->File = file;
    // The versions are kept newest first; they are applied from the oldest.
    const std::vector<CRestoreInfo::CVersionInfo *> versions = ItemsOf(file->Versions);
    bool refused = false;
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
      CRestoreInfo::CVersionInfo *version = *v;
      if (fileType == kTypeParameterFile || fileType == kTypeStoredItem) {
        // Kept inside the catalog: a catalog load unpacked it into a temporary file.
        KString text;
        MakeDirectoryForFile(target);
        if (CopyFileWithCallback(version->ArchiveName, target, 0, nullptr, nullptr, 0) != 0) {
          text.Format(HostValue(kMsgCopiedFromCatalog), target);
          WriteRestoreLog(kRestoreStep, text);
        } else {
          text.Format(HostValue(kMsgCopyFromCatalogFailed), target, pf::GetLastError());
          WriteToLog(ERR_TYPE, text);
        }
        continue;
      }
      // A volume's name becomes a file of the download folder: it must stay one.
      if (IsPlainFileName(version->ArchiveName) == 0) {
        KString text;
        text.Format(u"The catalog names an archive that is no plain file name: %s",
                    version->ArchiveName);
        WriteToLog(ERR_TYPE, text);
        refused = true;
        break;
      }
      queue->AddVersionVolumes(version);
    }
    if (!refused && queue->Volumes.GetSize() > 0) {
      request.AddFileQueue(queue);
      ++added;
    } else {
      delete queue;
      continue;
    }
    if (master) {
      request.ProcessQueue();
      request.DeleteAllInternalInfo();
    }
  }
  return added;
}

// ---- running the queues ----

int CRestoreInfo::IsCancelled() { return SendProcessMessage(PM_GO_ON, 0) == 0 ? 1 : 0; }

KString CRestoreInfo::GetDownloadFolder() {
  if (!LocalFolder.IsEmpty()) return WithSeparator(LocalFolder);
  // Without a folder of the host's, downloads go to a private folder of the run.
  if (m_RunFolder.IsEmpty()) m_RunFolder = GenerateTempFolder();
  return WithSeparator(m_RunFolder);
}

void CRestoreInfo::RemoveRunFolder() {
  if (m_RunFolder.IsEmpty()) return;
  DeleteDirectory(m_RunFolder, nullptr);
  m_RunFolder.Empty();
}

void CRestoreInfo::CloseStorage() {
  if (m_pBackupSet != nullptr) m_pBackupSet->StorageInfo.CloseStorage();
  m_pStorage = nullptr;
}

KStringArray CRestoreInfo::GetMissingVolumes() {
  KStringArray missing;
  for (CRestoreFileQueue *queue : ItemsOf(m_Queues)) {
    const KStringArray restored = queue->GetRestored();
    for (int i = 0; i < queue->Volumes.GetSize(); ++i)
      if (restored.FindNoCase(queue->Volumes[i]) < 0) missing.Add(queue->Volumes[i]);
  }
  return missing;
}

void CRestoreInfo::PostEveryQueue() {
  WaitForRestoreThread();
  for (CRestoreFileQueue *queue : ItemsOf(m_Queues)) PerformPOSTOperationForQueueItem(queue);
}

CRestoreInfo::CRestoreFileQueueResult CRestoreInfo::ProcessQueue() {
  if (m_pBackupSet == nullptr) return RFQ_CANCELLED;
  if (m_Queues.GetCount() == 0) return RFQ_DONE;
  CRestoreFileQueueResult result = RFQ_DONE;
  for (;;) {
    if (OpenStorageConnections() != 0) ProcessCurrentBackupStorage();
    WaitForRestoreThread();
    KStringArray missing = GetMissingVolumes();
    if (missing.GetSize() == 0) break;
    CloseStorage();
    if (IsCancelled() != 0) {
      // The files that were begun are closed and put back from their copies.
      PostEveryQueue();
      RemoveRunFolder();
      return RFQ_CANCELLED;
    }
    const unsigned answer =
        SendProcessMessage(PM_ARCHIVES_MISSING, reinterpret_cast<long>(&missing));
    if (answer == kAnswerGoOn) {
      result = RFQ_INCOMPLETE;
      break;
    }
    if (answer == kAnswerGiveUp) {
      PostEveryQueue();
      for (int i = 0; i < missing.GetSize(); ++i)
        m_pBackupSet->WriteToLog(kNotFoundType, missing[i]);
      RemoveRunFolder();
      return RFQ_CANCELLED;
    }
  }
  PostEveryQueue();
  RemoveRunFolder();
  if (result == RFQ_DONE && GetMissingVolumes().GetSize() != 0) result = RFQ_INCOMPLETE;
  return result;
}

int CRestoreInfo::OpenStorageConnections() {
  m_pStorage = nullptr;
  if (m_pBackupSet == nullptr) return 0;
  CBackupStorageInfo &info = m_pBackupSet->StorageInfo;
  if (info.IsNeedSend() == 0 || UseStorage == 0) return 1;
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  if (storage == nullptr) {
    m_pBackupSet->WriteMessageWithOutput(CDirInfo::ERR_TYPE, kMsgStorageOpenFailed, errors);
    return 0;
  }
  m_pStorage = storage;
  return 1;
}

int CRestoreInfo::TapeListingStop(void *context) {
  CRestoreInfo *request = static_cast<TapeStop *>(context)->request;
  // A volume still being applied counts as missing: the listing goes on rather than waiting.
  if (request->IsCancelled() != 0) return 1;
  return request->GetMissingVolumes().GetSize() == 0 ? 1 : 0;
}

void CRestoreInfo::ProcessCurrentBackupStorage() {
  for (;;) {
    if (IsCancelled() != 0) return;
    LastAnnouncedFileType = -1;
    bool anotherPass = false;
    if (m_pStorage != nullptr && m_pStorage->IsSequentialAccess() != 0) {
      m_pBackupSet->SendProcessMessage(PM_STATUS_TEXT, kMsgReadingTape);
      bool outOfOrder = false;
      bool handedOver = false;
      bool failed = false;
      bool named = false;
      if (m_pStorage->RestartFileListPosition(1) != 0) {
        TapeStop stop{this};
        CDiskFileInfo file;
        while (m_pStorage->GetNextFileName(file, &CRestoreInfo::TapeListingStop, &stop, 0) != 0) {
          named = true;
          const CRestoreArchiveCode code = FindQueueItemAndRestoreArchiveFromTape(file.Name);
          if (code == RAC_OUT_OF_ORDER) outOfOrder = true;
          if (code == RAC_HANDED_OVER) handedOver = true;
          if (code == RAC_TAPE_FAILED) failed = true;
          if (IsCancelled() != 0) break;
        }
      }
      if (!named || !outOfOrder) CloseStorage();
      WaitForRestoreThread();
      // Another pass for the volumes met before their turn, as long as a pass gets on: every
      // tape holds files of no queue (its catalogs), so those cannot stop it, and a pass that
      // handed nothing over would only meet the same names again.
      anotherPass = outOfOrder && handedOver && !failed && m_pStorage != nullptr;
    } else {
      if (m_pStorage != nullptr) m_pStorage->RestartFileListPosition(1);
      for (CRestoreFileQueue *queue : ItemsOf(m_Queues)) {
        for (int i = 0; i < queue->Volumes.GetSize(); ++i) {
          if (queue->IsRestored(queue->Volumes[i]) != 0) continue;
          if (IsCancelled() != 0) break;
          const CRestoreArchiveCode code = DownLoadAndRestoreArchiveFromDisk(queue, i);
          if (code != RAC_HANDED_OVER && queue->InOrder != 0) break;
        }
      }
      CloseStorage();
      WaitForRestoreThread();
    }
    if (!anotherPass) return;
  }
}

CRestoreInfo::CRestoreArchiveCode CRestoreInfo::DownLoadAndRestoreArchiveFromDisk(
    CRestoreFileQueue *queue, int index) {
  if (queue == nullptr || index < 0 || index >= queue->Volumes.GetSize())
    return RAC_NOT_FOUND;
  const KString name = queue->Volumes[index];
  for (;;) {
    KStringArray files;
    KStringArray temporary;
    if (m_pStorage != nullptr && m_pStorage->IsOpened() != 0) {
      KString folder;
      if (m_pStorage->GetLocalDownloadFolder(folder) != 0) {
        GetLocalBackupArchivesList(WithSeparator(folder), name, files);
      } else {
        DownloadBackupArchive(name, files);
        temporary.Append(files);
      }
    }
    if (!LocalFolder.IsEmpty()) GetLocalBackupArchivesList(WithSeparator(LocalFolder), name, files);
    for (int i = 0; i < LocalFolders.GetSize(); ++i)
      GetLocalBackupArchivesList(WithSeparator(LocalFolders[i]), name, files);
    files.RemoveDuplicates(0);
    if (files.GetSize() == 0) return RAC_NOT_FOUND;

    KStringArray missing;
    if (IsAllBackupArchivePartsExist(name, files, missing) != 0) {
      RestoreBackupArchiveInLoop(files, queue, index, temporary);
      return RAC_HANDED_OVER;
    }
    KStringArray question;
    question.Add(name);
    const unsigned answer =
        SendProcessMessage(PM_ARCHIVES_MISSING, reinterpret_cast<long>(&question));
    if (answer == kAnswerGoOn) {
      RestoreBackupArchiveInLoop(files, queue, index, temporary);
      return RAC_HANDED_OVER;
    }
    for (int i = 0; i < temporary.GetSize(); ++i) CFileAPI::remove_file(temporary[i]);
    if (answer == kAnswerGiveUp) return RAC_NOT_FOUND;
    // Another try on a fresh connection.
    CloseStorage();
    if (OpenStorageConnections() == 0) return RAC_NOT_FOUND;
    if (m_pStorage != nullptr) m_pStorage->RestartFileListPosition(1);
  }
}

void CRestoreInfo::GetLocalBackupArchivesList(const char16_t *folder, const char16_t *name,
                                              KStringArray &files) {
  KString path;
  path.Format(u"%s%s", folder != nullptr ? folder : u"", name != nullptr ? name : u"");
  if (IsFileExist(path) != 0) {
    files.Add(path);
    return;
  }
  path += u".pgp";
  if (IsFileExist(path) != 0) files.Add(path);
}

int CRestoreInfo::IsAllBackupArchivePartsExist(const char16_t *, KStringArray &files,
                                               KStringArray &missing) {
  files.RemoveDuplicates(0);
  for (int i = files.GetSize() - 1; i >= 0; --i)
    if (CBackupFileNames::IsCatalogFile(files[i]) != 0) files.RemoveAt(i);
  missing.RemoveAll();
  return GetIndexOfPrimaryBackupArchive(files, nullptr, nullptr) == 0 ? 1 : 0;
}

int CRestoreInfo::GetIndexOfPrimaryBackupArchive(KStringArray &files, int *first, int *second) {
  if (first != nullptr) *first = 0;
  if (second != nullptr) *second = 0;
  return files.GetSize() == 1 ? 0 : -1;
}

unsigned CRestoreInfo::DownloadBackupArchive(const char16_t *name, KStringArray &files) {
  if (m_pStorage == nullptr) return 0;
  if (m_pStorage->RestartFileListPosition(0) == 0) return static_cast<unsigned>(files.GetSize());
  const KString volume = name != nullptr ? name : u"";
  const KString folder = GetDownloadFolder();
  CDiskFileInfo file;
  while (m_pStorage->GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    const KString listed = file.Name;
    if (CBackupFileNames::IsCatalogFile(listed) != 0) continue;
    if (listed.GetLength() < volume.GetLength() ||
        CompareStringsNoCaseLen(listed, volume, static_cast<unsigned>(volume.GetLength())) != 0)
      continue;
    if (listed.GetLength() > volume.GetLength() && listed[volume.GetLength()] != u'.') continue;
    // The listing names the file; only a plain name may become a file of the download folder.
    if (IsPlainFileName(listed) == 0 || folder.IsEmpty()) {
      KString text;
      text.Format(u"The destination lists a file that cannot be downloaded safely: %s", listed);
      m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, text);
      continue;
    }
    const KString local = folder + listed;
    KString step;
    step.Format(HostValue(kMsgDownloading), listed);
    m_pBackupSet->WriteRestoreLog(kRestoreStep, step);
    KStringArray errors;
    if (m_pStorage->DownloadCurrentFile(local, errors) == 0) {
      CFileAPI::remove_file(local);
      if (m_pBackupSet->SendProcessMessage(PM_DOWNLOAD_RETRY, reinterpret_cast<long>(&errors)) !=
          0) {
        CloseStorage();
        if (OpenStorageConnections() == 0 || m_pStorage == nullptr)
          return static_cast<unsigned>(files.GetSize());
        m_pStorage->RestartFileListPosition(1);
        continue;
      }
      KString text;
      text.Format(HostValue(kMsgDownloadFailed), listed);
      m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, text);
      m_pBackupSet->WriteStringsToLog(CDirInfo::ERR_TYPE, u"> ", errors);
      continue;
    }
    if (files.FindNoCase(local) < 0) files.Add(local);
  }
  return static_cast<unsigned>(files.GetSize());
}

CRestoreInfo::CRestoreArchiveCode CRestoreInfo::FindQueueItemAndRestoreArchiveFromTape(
    const char16_t *name) {
  const KString listed = name != nullptr ? name : u"";
  if (CBackupFileNames::IsCatalogFile(listed) != 0) return RAC_NOT_FOUND;
  // A volume's name is its archive's name and the volume number; an encrypted copy adds ".pgp".
  const KString volume = VolumeNameOf(listed);
  CRestoreFileQueue *queue = nullptr;
  int index = -1;
  for (CRestoreFileQueue *q : ItemsOf(m_Queues)) {
    index = q->Volumes.FindNoCase(volume);
    if (index >= 0) {
      queue = q;
      break;
    }
  }
  if (queue == nullptr || m_pStorage == nullptr) return RAC_NOT_FOUND;
  if (queue->InOrder != 0) {
    // The volume being applied now counts as done, so that the tape is read on meanwhile; should
    // it fail, the one handed over after it is refused and met again.
    int next = queue->GetRestoredCount();
    if (m_RestoreThread != nullptr && m_ThreadQueue == queue && m_ThreadIndex == next &&
        CThreadManager::IsThreadWorking(m_RestoreThread) != 0)
      ++next;
    // Met again after it was applied: nothing to do for it; a later one waits for its turn.
    if (index < next) return RAC_NOT_FOUND;
    if (index > next) return RAC_OUT_OF_ORDER;
  } else if (queue->IsRestored(volume) != 0) {
    return RAC_NOT_FOUND;
  }
  const KString folder = GetDownloadFolder();
  if (IsPlainFileName(listed) == 0 || folder.IsEmpty()) {
    KString text;
    text.Format(u"The destination lists a file that cannot be downloaded safely: %s", listed);
    m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, text);
    return RAC_TAPE_FAILED;
  }
  KString step;
  step.Format(HostValue(kMsgTapeDownloading), listed);
  m_pBackupSet->WriteRestoreLog(kRestoreStep, step);
  const KString local = folder + listed;
  KStringArray errors;
  const int downloaded = m_pStorage->DownloadCurrentFile(local, errors);
  KStringArray files;
  KStringArray temporary;
  if (downloaded != 0) {
    files.Add(local);
    // Without a folder of the host's the copy is the run's own.
    if (LocalFolder.IsEmpty()) temporary.Add(local);
    RestoreBackupArchiveInLoop(files, queue, index, temporary);
  } else {
    CFileAPI::remove_file(local);
  }
  m_pBackupSet->SendProcessMessage(PM_STATUS_TEXT, kMsgReadingTape);
  return downloaded != 0 ? RAC_HANDED_OVER : RAC_TAPE_FAILED;
}

// ---- the restore thread ----

void CRestoreInfo::RestoreBackupArchiveInLoop(KStringArray &files, CRestoreFileQueue *queue,
                                              int index, KStringArray &temporary) {
  WaitForRestoreThread();
  m_ThreadRequest = this;
  m_ThreadQueue = queue;
  m_ThreadFiles = files;
  m_ThreadTemporary = temporary;
  m_ThreadIndex = index;
  m_RestoreThread = CThreadManager::Create(&CRestoreInfo::RestoreThreadProc, this, 0, 0);
  // Without a thread the volume is applied here.
  if (m_RestoreThread == nullptr) RestoreThreadProc(this);
}

DWORD CRestoreInfo::RestoreThreadProc(LPVOID argument) {
  auto *request = static_cast<CRestoreInfo *>(argument);
  CRestoreFileQueue *queue = request->m_ThreadQueue;
  const int index = request->m_ThreadIndex;
  try {
    // A queue in order takes its volumes one after the other: a volume whose predecessor was
    // not applied is not applied either.
    const bool inTurn = queue != nullptr && index >= 0 && index < queue->Volumes.GetSize() &&
                        (queue->InOrder == 0 || queue->GetRestoredCount() == index);
    if (inTurn && request->m_ThreadFiles.GetSize() == 1 &&
        request->RestoreBackupArchive(request->m_ThreadFiles[0], queue, index) != 0) {
      queue->AddRestored(queue->Volumes[index]);
      if (queue->GetRestoredCount() == queue->Volumes.GetSize())
        request->PerformPOSTOperationForQueueItem(queue);
    }
  } catch (const std::exception &error) {
    if (request->m_pBackupSet != nullptr) {
      KString text;
      text.Format(u"The restore of a volume stopped on an unexpected error: %hs", error.what());
      request->m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, text);
    }
  } catch (...) {
  }
  for (int i = 0; i < request->m_ThreadTemporary.GetSize(); ++i)
    CFileAPI::remove_file(request->m_ThreadTemporary[i]);
  request->m_ThreadTemporary.RemoveAll();
  request->m_ThreadFiles.RemoveAll();
  return 0;
}
