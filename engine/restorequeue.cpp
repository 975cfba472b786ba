// The restore queues of a request: built per file type from the chosen files, then run over the
// set's destination (a random-access pass, or passes over a sequential one), the local folders
// and the download folder; each volume is handed to a restore thread, which applies it while
// the next one is fetched. The host's thread walks the queues and the destination in their
// order; over a random-access destination the volumes of independent files are applied on
// several restore threads at once, each target's volumes one after the other in the order they
// were handed over.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/catalog.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/waitable.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace {

namespace pf = custrel::platform;
using custrel::engine::HostValue;

constexpr int kRestoreStep = PM_RESTORE_TEXT + 1;  // 202
constexpr int kTypeParameterFile = 1;
constexpr int kTypeArchivedLog = 5;
constexpr int kTypeStoredItem = 7;
// Host answers to a list of missing archives.
const char16_t kNotFoundType[] = u"NOT_FOUND_BACKUP_ARCHIVE";
// The waits for the restore threads look at them this often, and poll the host every 500 ms.
constexpr DWORD kThreadWaitSliceMs = 50;
constexpr DWORD kHostPollMs = 500;
// Restore threads of independent files by default: the processors, at most this many.
constexpr unsigned kDefaultParallelVolumes = 8;
constexpr int kMostParallelVolumes = 64;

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

// Keeps the first file of each name: one volume found in two places (a download and a local
// copy, or two local folders) is one file, the one found first.
void KeepFirstOfEachName(KStringArray &files) {
  for (int i = files.GetSize() - 1; i > 0; --i) {
    const KString name = GetShortFileName(files[i]);
    for (int j = 0; j < i; ++j) {
      if (CompareStringsNoCase(GetShortFileName(files[j]), name) == 0) {
        files.RemoveAt(i);
        break;
      }
    }
  }
}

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
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(GetDBType());
  int added = 0;
  for (CRestoreInfo::CFileInfo *file : ItemsOf(request.GetFiles())) {
    if (file->Selected == 0 || file->FileType != fileType) continue;
    const KString target = file->GetRealFilename();
    if (fileType == kTypeArchivedLog && IsFileExist(target) != 0) continue;
    const int question = functions.RestoredAlone != nullptr ? functions.RestoredAlone(*file) : 0;
    const bool alone = question != 0;
    if (alone) {
      if (SendProcessMessage(PM_QUESTION, question) == 0) continue;
      // The file is restored alone: what was queued before it runs first.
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
          text.Format(HostValue(HT_COPIED_FROM_CATALOG), target);
          WriteRestoreLog(kRestoreStep, text);
        } else {
          text.Format(HostValue(HT_COPY_FROM_CATALOG_FAILED), target, pf::GetLastError());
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
    if (alone) {
      request.ProcessQueue();
      request.DeleteAllInternalInfo();
    }
  }
  return added;
}

// ---- running the queues ----

int CRestoreInfo::IsCancelled() { return SendProcessMessage(PM_GO_ON, 0) == 0 ? 1 : 0; }

KString CRestoreInfo::GetDownloadFolder() {
  // The local folders hold the user's own copies: a download there would replace one, and the
  // clean-up after the volume would delete it.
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
    if (answer == PM_MISSING_GO_ON) {
      result = RFQ_INCOMPLETE;
      break;
    }
    if (answer == PM_MISSING_GIVE_UP) {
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
    m_pBackupSet->WriteMessageWithOutput(CDirInfo::ERR_TYPE, HT_STORAGE_OPEN_FAILED, errors);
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
  // A file whose volume failed is tried again only on the host's next try, not in this one.
  const std::vector<CRestoreFileQueue *> queues = ItemsOf(m_Queues);
  for (CRestoreFileQueue *queue : queues) queue->VolumeFailed = 0;
  for (;;) {
    if (IsCancelled() != 0) return;
    {
      std::lock_guard<std::mutex> guard(m_AnnounceLock);
      LastAnnouncedFileType = -1;
    }
    bool anotherPass = false;
    if (m_pStorage != nullptr && m_pStorage->IsSequentialAccess() != 0) {
      // A tape hands its volumes over in the order it holds them: one is applied at a time.
      m_ParallelVolumes = 1;
      m_pBackupSet->SendProcessMessage(PM_STATUS_TEXT, HT_READING_TAPE);
      for (CRestoreFileQueue *queue : queues) queue->MetOutOfOrder = 0;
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
      // handed nothing over would only meet the same names again. A file whose volume failed
      // gets no further pass: its next volumes would wait for that one for ever.
      bool waiting = false;
      for (CRestoreFileQueue *queue : queues)
        if (queue->MetOutOfOrder != 0 && queue->VolumeFailed == 0) waiting = true;
      anotherPass = outOfOrder && waiting && handedOver && !failed && m_pStorage != nullptr;
    } else {
      m_ParallelVolumes = GetParallelVolumes();
      if (m_pStorage != nullptr) m_pStorage->RestartFileListPosition(1);
      for (CRestoreFileQueue *queue : queues) {
        for (int i = 0; i < queue->Volumes.GetSize(); ++i) {
          if (queue->IsRestored(queue->Volumes[i]) != 0) continue;
          if (IsCancelled() != 0) break;
          // Its later volumes would not be applied after a failed one.
          if (queue->VolumeFailed != 0) break;
          const CRestoreArchiveCode code = DownLoadAndRestoreArchiveFromDisk(queue, i);
          if (code != RAC_HANDED_OVER && queue->InOrder != 0) break;
        }
      }
      CloseStorage();
      WaitForRestoreThread();
    }
    m_ParallelVolumes = 1;
    if (!anotherPass) return;
  }
}

int CRestoreInfo::GetParallelVolumes() {
  if (m_pBackupSet == nullptr) return 1;
  // Files whose restore runs statements against the database depend on each other (the type's
  // entry says so).
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(m_pBackupSet->GetDBType());
  if (functions.OneVolumeAtATime != nullptr && functions.OneVolumeAtATime(*this) != 0) return 1;
  const KString setting = pConfDB != nullptr ? pConfDB->GetValue(u"RestoreThreads") : KString();
  int count = custrel::engine::LeadingNumber(setting);
  if (count <= 0) {
    const unsigned processors = pf::GetProcessorCount();
    count = static_cast<int>(std::clamp(processors, 1u, kDefaultParallelVolumes));
  }
  return std::min(count, kMostParallelVolumes);
}

CRestoreInfo::CRestoreArchiveCode CRestoreInfo::DownLoadAndRestoreArchiveFromDisk(
    CRestoreFileQueue *queue, int index) {
  if (queue == nullptr || index < 0 || index >= queue->Volumes.GetSize()) return RAC_NOT_FOUND;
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
    KeepFirstOfEachName(files);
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
    if (answer == PM_MISSING_GO_ON) {
      RestoreBackupArchiveInLoop(files, queue, index, temporary);
      return RAC_HANDED_OVER;
    }
    for (int i = 0; i < temporary.GetSize(); ++i) CFileAPI::remove_file(temporary[i]);
    if (answer == PM_MISSING_GIVE_UP) return RAC_NOT_FOUND;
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
    step.Format(HostValue(HT_DOWNLOADING), listed);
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
      text.Format(HostValue(HT_DOWNLOAD_FAILED), listed);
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
  // After a failed volume the file's later ones would not be applied: they are not read.
  if (queue->VolumeFailed != 0) return RAC_NOT_FOUND;
  if (queue->InOrder != 0) {
    // The volume being applied now counts as done, so that the tape is read on meanwhile; should
    // it fail, the one handed over after it is refused.
    int next = queue->GetRestoredCount();
    if (IsBeingApplied(queue, next) != 0) ++next;
    // Met again after it was applied: nothing to do for it; a later one waits for its turn.
    if (index < next) return RAC_NOT_FOUND;
    if (index > next) {
      queue->MetOutOfOrder = 1;
      return RAC_OUT_OF_ORDER;
    }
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
  step.Format(HostValue(HT_TAPE_DOWNLOADING), listed);
  m_pBackupSet->WriteRestoreLog(kRestoreStep, step);
  const KString local = folder + listed;
  KStringArray errors;
  const int downloaded = m_pStorage->DownloadCurrentFile(local, errors);
  KStringArray files;
  KStringArray temporary;
  if (downloaded != 0) {
    files.Add(local);
    temporary.Add(local);
    RestoreBackupArchiveInLoop(files, queue, index, temporary);
  } else {
    CFileAPI::remove_file(local);
  }
  m_pBackupSet->SendProcessMessage(PM_STATUS_TEXT, HT_READING_TAPE);
  return downloaded != 0 ? RAC_HANDED_OVER : RAC_TAPE_FAILED;
}

// ---- the restore threads ----

namespace {

bool SameTarget(const KString &a, const KString &b) { return CompareStringsNoCase(a, b) == 0; }

}  // namespace

void CRestoreInfo::RestoreBackupArchiveInLoop(KStringArray &files, CRestoreFileQueue *queue,
                                              int index, KStringArray &temporary) {
  // One volume is applied while the next is fetched; over a random-access destination as many
  // as the pass allows.
  WaitForHandOvers(m_ParallelVolumes > 1 ? m_ParallelVolumes : 1);
  auto handOver = std::make_unique<CHandOver>();
  handOver->Request = this;
  handOver->Queue = queue;
  handOver->Index = index;
  handOver->Files.Append(files);
  handOver->Temporary.Append(temporary);
  if (queue != nullptr && queue->File != nullptr) handOver->Target = queue->File->GetRealFilename();
  CHandOver *start = handOver.get();
  {
    std::lock_guard<std::mutex> guard(m_HandOverLock);
    // A target that a thread works on takes its volumes one after the other on that thread.
    for (const auto &earlier : m_HandOvers)
      if (!earlier->Applied && SameTarget(earlier->Target, handOver->Target)) start = nullptr;
    if (start != nullptr) start->Started = true;
    m_HandOvers.push_back(std::move(handOver));
  }
  if (start == nullptr) return;
  HANDLE thread = CThreadManager::Create(&CRestoreInfo::RestoreThreadProc, start, 0, 0);
  // Without a thread the volume is applied here.
  if (thread == nullptr) {
    RestoreThreadProc(start);
    return;
  }
  std::lock_guard<std::mutex> guard(m_HandOverLock);
  m_RestoreThreads.push_back(thread);
}

DWORD CRestoreInfo::RestoreThreadProc(LPVOID argument) {
  auto *handOver = static_cast<CHandOver *>(argument);
  CRestoreInfo *request = handOver->Request;
  while (handOver != nullptr) {
    request->ApplyHandOver(*handOver);
    std::lock_guard<std::mutex> guard(request->m_HandOverLock);
    handOver->Applied = true;
    // The next volume of the same target, in the order they were handed over.
    CHandOver *next = nullptr;
    for (const auto &waiting : request->m_HandOvers) {
      if (!waiting->Started && SameTarget(waiting->Target, handOver->Target)) {
        next = waiting.get();
        next->Started = true;
        break;
      }
    }
    handOver = next;
  }
  return 0;
}

void CRestoreInfo::ApplyHandOver(CHandOver &handOver) {
  CRestoreFileQueue *queue = handOver.Queue;
  const int index = handOver.Index;
  try {
    // A queue in order takes its volumes one after the other: a volume whose predecessor was
    // not applied is not applied either. Once the host cancelled, the volumes still waiting for
    // their thread are left: the run ends with those being applied.
    const bool inTurn = queue != nullptr && index >= 0 && index < queue->Volumes.GetSize() &&
                        (queue->InOrder == 0 || queue->GetRestoredCount() == index);
    const bool cancelled = m_pBackupSet != nullptr && m_pBackupSet->IsProcessWasCanceled() != 0;
    if (inTurn && !cancelled) {
      if (handOver.Files.GetSize() == 1 &&
          RestoreBackupArchive(handOver.Files[0], queue, index) != 0) {
        queue->AddRestored(queue->Volumes[index]);
        if (queue->GetRestoredCount() == queue->Volumes.GetSize())
          PerformPOSTOperationForQueueItem(queue);
      } else {
        queue->VolumeFailed = 1;
      }
    }
  } catch (const std::exception &error) {
    if (queue != nullptr) queue->VolumeFailed = 1;
    if (m_pBackupSet != nullptr) {
      KString text;
      text.Format(u"The restore of a volume stopped on an unexpected error: %hs", error.what());
      m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, text);
    }
  } catch (...) {
    if (queue != nullptr) queue->VolumeFailed = 1;
  }
  for (int i = 0; i < handOver.Temporary.GetSize(); ++i)
    CFileAPI::remove_file(handOver.Temporary[i]);
  handOver.Temporary.RemoveAll();
  handOver.Files.RemoveAll();
}

void CRestoreInfo::WaitForHandOvers(int limit) {
  DWORD waited = 0;
  for (;;) {
    HANDLE thread = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_HandOverLock);
      m_HandOvers.erase(std::remove_if(m_HandOvers.begin(), m_HandOvers.end(),
                                       [](const std::unique_ptr<CHandOver> &handOver) {
                                         return handOver->Applied;
                                       }),
                        m_HandOvers.end());
      for (auto it = m_RestoreThreads.begin(); it != m_RestoreThreads.end();) {
        if (CThreadManager::IsThreadWorking(*it) != 0) {
          ++it;
          continue;
        }
        CThreadManager::WaitForThread(*it);
        pf::CloseHandle(*it);
        it = m_RestoreThreads.erase(it);
      }
      const int waiting = static_cast<int>(m_HandOvers.size());
      if (waiting < limit || (waiting == 0 && m_RestoreThreads.empty())) return;
      // Volumes waiting with no thread left to take them cannot be: nothing to wait for.
      if (m_RestoreThreads.empty()) return;
      thread = m_RestoreThreads.front();
    }
    // The host stays answered while volumes are applied; its answer does not stop the threads,
    // which end with their volumes. Only this thread gives handles up, so the one waited on
    // stays valid.
    if (pf::WaitForSingleObject(thread, kThreadWaitSliceMs) == pf::WAIT_TIMEOUT) {
      waited += kThreadWaitSliceMs;
      if (waited >= kHostPollMs) {
        SendProcessMessage(PM_GO_ON, 0);
        waited = 0;
      }
    }
  }
}

void CRestoreInfo::WaitForRestoreThread() { WaitForHandOvers(0); }

int CRestoreInfo::IsBeingApplied(const CRestoreFileQueue *queue, int index) {
  std::lock_guard<std::mutex> guard(m_HandOverLock);
  for (const auto &handOver : m_HandOvers)
    if (!handOver->Applied && handOver->Queue == queue && handOver->Index == index) return 1;
  return 0;
}

unsigned CRestoreInfo::AskFromRestoreThread(unsigned code, long parameter) {
  std::lock_guard<std::mutex> guard(m_QuestionLock);
  return SendProcessMessage(code, parameter);
}
