// The backed-up items of a session: their volumes, progress, catalog entries, and the shared
// steps that queue a file or the session's catalog.
#include "engine/backupitems.h"

#include <map>
#include <mutex>

#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/sendqueue.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/recordfiles.h"
#include "storage/backupstorage.h"

using custrel::engine::HostValue;

namespace {

// The lock and the map are local statics, built at first use, so a call during the start of the
// program does not depend on the order of global objects. The map must be touched only with this
// lock held.
std::mutex &SendQueueBindingLock() {
  static std::mutex lock;
  return lock;
}
std::map<CDirInfo *, CSetSendQueue *> &SendQueueBindings() {
  static std::map<CDirInfo *, CSetSendQueue *> bindings;
  return bindings;
}

}  // namespace

void BindSetSendQueue(CDirInfo *set, CSetSendQueue *queue) {
  std::lock_guard<std::mutex> guard(SendQueueBindingLock());
  // A null queue ends the binding. The map does not own the queue, so the binding must be ended
  // before the queue or the set is destroyed; a stale entry would still be found by address.
  if (queue == nullptr) {
    SendQueueBindings().erase(set);
  } else {
    SendQueueBindings()[set] = queue;
  }
}

// The lock is released on return, so it guards the map and not the queue; the queue must outlive
// the use of the returned pointer.
CSetSendQueue *GetBoundSetSendQueue(CDirInfo *set) {
  std::lock_guard<std::mutex> guard(SendQueueBindingLock());
  auto found = SendQueueBindings().find(set);
  return found != SendQueueBindings().end() ? found->second : nullptr;
}

int AddToSetSendQueue(CDirInfo *set, const char16_t *file, const char16_t *uploadName,
                      int removeAfterSending) {
  CSetSendQueue *queue = GetBoundSetSendQueue(set);
  if (queue == nullptr) {
    // With no queue to take the file over, a temporary file would stay on the disk, so it is
    // removed here as the queue would have done after sending.
    if (removeAfterSending != 0 && file != nullptr) RemoveFile(file);
    return 0;
  }
  return queue->AddToSendQueue(file, uploadName, removeAfterSending);
}

// ---------------------------------------------------------------------------------------------
// the item

COracleBackupFileInfo::COracleBackupFileInfo(const COracleBackupFileInfo &other) { *this = other; }

// The open volume, its local file name, its size limit and the list of catalog entries are not
// copied: a copy must not write to, close or send the original's volume.
COracleBackupFileInfo &COracleBackupFileInfo::operator=(const COracleBackupFileInfo &other) {
  if (this == &other) return *this;
  ArchiveName = other.ArchiveName;
  Source = other.Source;
  StoredName = other.StoredName;
  DifferentialRequested = other.DifferentialRequested;
  RemoveSource = other.RemoveSource;
  FileType = other.FileType;
  Set = other.Set;
  NewPatchDatabase = other.NewPatchDatabase;
  Percent = other.Percent.load();
  VolumeType = other.VolumeType;
  VolumeCount = other.VolumeCount;
  return *this;
}

void COracleBackupFileInfo::Init(CDirInfo *set, const char16_t *source) {
  Set = set;
  Percent = 0;
  if (source != nullptr) Source = source;
}

int COracleBackupFileInfo::OpenStorageFile(CDravonelVolume::Type type) {
  // LocalVolume is about to be overwritten, so a volume still open is closed and queued first; if
  // that fails, no new one is started.
  if (Volume != nullptr && Volume->IsOpened() != 0 && CloseStorageFile() == 0) return 0;
  if (Volume == nullptr) Volume = new CDravonelVolume();
  LocalVolume = CSendQueueDatabase::GetTempLocalFileName();
  VolumeType = type;
  // The destination's volume size holds for the whole volume: it is asked once, here, and not
  // on every block.
  CBackupStorage *storage = Set != nullptr ? Set->StorageInfo.GetStorage() : nullptr;
  // Without a storage the limit is 0, which WriteStorageFile takes as "do not split".
  VolumeLimit = storage != nullptr ? storage->GetDefaultVolumeSize() : 0;
  const int level = Set != nullptr ? Set->GetCompressionLevel() : -1;
  if (LocalVolume.IsEmpty() || Volume->Create(LocalVolume, level, type) == 0) {
    Volume->Close();
    // The volume is closed before its file is removed, so a partly created file is not left
    // behind.
    if (!LocalVolume.IsEmpty()) RemoveFile(LocalVolume);
    return 0;
  }
  return 1;
}

// Opens a volume when none is open, so after a full volume was closed the next block starts a new
// one of the same type. The storage is checked first, since without it the volume could not be
// sent.
int COracleBackupFileInfo::WriteStorageFile(const void *data, unsigned int length, int compress,
                                            int closeAfter) {
  if (Set == nullptr || Set->StorageInfo.GetStorage() == nullptr) return 0;
  if (Volume == nullptr || Volume->IsOpened() == 0) {
    const auto type = VolumeType == CDravonelVolume::FRAMED_BLOCKS ? CDravonelVolume::FRAMED_BLOCKS
                                                                   : CDravonelVolume::PLAIN_STREAM;
    if (OpenStorageFile(type) == 0) return 0;
  }
  // Type 1 is the session's own catalog, which is stored uncompressed whatever the caller asks
  // for.
  if (Volume->Write(data, length, compress != 0 && FileType != 1 ? 1 : 0) == 0) return 0;
  if (closeAfter == 0) {
    // A destination that does not split files (volume size 0) keeps one volume per item.
    const uint64_t limit = VolumeLimit;
    if (limit == 0) return 1;
    // The bound needs no wait for the blocks in flight; only near the limit is the exact size
    // taken, so volumes end where they would if every block were written at once.
    const int64_t bound = Volume->GetPositionBound();
    if (bound >= 0 && static_cast<uint64_t>(bound) <= limit) return 1;
    // The size is checked after the write, so a volume may exceed the limit by part of its last
    // block: with a limit of 1000 and blocks of 400 it ends at 1200. A negative size, from either
    // call, does not pass as within the limit, and the volume is closed.
    const int64_t size = Volume->GetPosition();
    if (size >= 0 && static_cast<uint64_t>(size) <= limit) return 1;
  }
  return CloseStorageFile();
}

// Returns 1 when nothing is open, so it can be called again after the last block already closed
// the volume.
int COracleBackupFileInfo::CloseStorageFile() {
  if (Volume == nullptr || Volume->IsOpened() == 0) return 1;
  // A volume whose last blocks could not be written is not sent as if it were whole.
  if (Volume->Close() == 0) {
    RemoveFile(LocalVolume);
    return 0;
  }
  KString uploadName;
  // The catalog goes up under its plain name; other items get the volume number, counted from 0:
  // "name.0", "name.1".
  if (FileType == 1) {
    uploadName = ArchiveName;
  } else {
    uploadName.Format(u"%s.%d", ArchiveName, VolumeCount);
  }
  // Raised after the name is built, so it is now the number of volumes. UpdateBackedFilesStat puts
  // it in the catalog, where a later storage check compares it with the files found.
  ++VolumeCount;
  if (AddToSetSendQueue(Set, LocalVolume, uploadName, 1) == 0) return 0;
  if (Set != nullptr) Set->SendProcessMessage(PM_STATUS_TEXT, HT_BACKING_UP);
  return 1;
}

// Drops a volume without queueing or counting it, for an item that is given up halfway.
void COracleBackupFileInfo::CloseAndRemove() {
  if (Volume == nullptr || Volume->IsOpened() == 0) return;
  Volume->Close();
  RemoveFile(LocalVolume);
}

void COracleBackupFileInfo::UpdatePercent(int percent) {
  // The exchange is atomic, so when several threads report the same new value just one of them
  // sends the message.
  if (Percent.exchange(percent) != percent) SendTransferMessage(PM_TRANSFER_PERCENT);
}

void COracleBackupFileInfo::SendTransferMessage(int code) {
  // The message carries the item's address, so the item must exist until the message has been
  // handled.
  if (Set != nullptr) Set->SendProcessMessage(code, reinterpret_cast<long>(this));
}

void COracleBackupFileInfo::AddBackedUpFileInfoPointer(COracleBackedUpFileInfo *entry) {
  if (entry != nullptr) BackedFiles.Add(entry);
}

// Must run after the last volume is closed, because VolumeCount is final only then.
void COracleBackupFileInfo::UpdateBackedFilesStat(int differential) {
  for (auto *node = BackedFiles.GetHeadNode(); node != nullptr; node = node->next) {
    node->item->Differential = differential;
    node->item->VolumeCount = VolumeCount;
  }
  // The entries came from the catalog and are still needed when it is saved, so this empties the
  // list without giving them up.
  BackedFiles.RemoveAll(0);
}

// ---------------------------------------------------------------------------------------------
// the shared steps of the connectors

int BackupAndSendFile(COracleCatalogFile &catalog, CDirInfo *set, KStringArray &names,
                      const char16_t *source, int differential, int removeSource, int fileType) {
  if (names.GetSize() == 0) return 0;
  KString archiveName;
  KString storedName;
  // The archive is named after the first name; the other names share it and get entries with the
  // same archive name.
  if (catalog.ConstructArchiveFileNames(names[0], archiveName, storedName) == 0) return 0;
  auto *item = new COracleBackupFileInfo();
  item->Init(set, nullptr);
  item->ArchiveName = archiveName;
  item->StoredName = storedName;
  if (source != nullptr) item->Source = source;
  item->DifferentialRequested = differential;
  item->RemoveSource = removeSource;
  item->FileType = fileType;
  // The catalog is not listed in itself, so type 1 adds no entries.
  if (fileType != 1) {
    for (int i = 0; i < names.GetSize(); ++i) {
      COracleBackedUpFileInfo *entry =
          catalog.AddBackedFile(names[i], archiveName, differential != 0 ? 1 : 0, fileType);
      if (source != nullptr) item->AddBackedUpFileInfoPointer(entry);
    }
  }
  // Without a source there is nothing to run: the entries are recorded and the item is deleted
  // here. Otherwise the queue has it, and it must not be touched again in this function.
  if (source != nullptr) {
    catalog.AddFileToBackupQueue(item);
  } else {
    delete item;
  }
  return 1;
}

int BackupAndSendFile(COracleCatalogFile &catalog, CDirInfo *set, const char16_t *name,
                      const char16_t *source, int differential, int removeSource, int fileType) {
  KStringArray names;
  names.Add(name != nullptr ? name : u"");
  return BackupAndSendFile(catalog, set, names, source, differential, removeSource, fileType);
}

int BackupAndSendBackupCatalogFile(COracleCatalogFile &catalog, CDirInfo *set) {
  const KString temp = CSendQueueDatabase::GetTempLocalFileName();
  KString comment;
  if (set != nullptr) {
    const std::tm start = set->GetLogStartSessionTm();
    // tm counts months from 0 and years from 1900, so tm_mon 0 and tm_year 124 are printed as
    // 01.2024.
    comment.Format(u"%02d.%02d.%04d %02d:%02d:%02d\n%s", start.tm_mday, start.tm_mon + 1,
                   start.tm_year + 1900, start.tm_hour, start.tm_min, start.tm_sec,
                   set->GetDisplayDescription());
  }
  // Entries get their volume counts as the items finish, so a catalog saved earlier could list
  // archives with outdated counts.
  catalog.WaitForAllBackupThreads();
  if (temp.IsEmpty() || catalog.Save(temp, comment) == 0) {
    if (set != nullptr) set->WriteToLog(CDirInfo::ERR_TYPE, HT_CATALOG_SAVE_FAILED);
    return 0;
  }
  // The temporary file is marked for removal after sending, and type 1 keeps the upload
  // uncompressed, without a volume number and out of the entries.
  BackupAndSendFile(catalog, set, u"backup.ocf", temp, 0, 1, 1);
  return 1;
}
