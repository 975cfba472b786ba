// The parts of a set that its sessions use: the session catalog, the send queue and the applier
// of database volumes, each made at first use; and the set's ways to them.
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/patchdb.h"
#include "engine/processmessage.h"
#include "engine/sendqueue.h"
#include "engine/setapplyhost.h"
#include "engine/winregistrybackup.h"
#include "foundation/hosttexts.h"
#include "storage/backupstorage.h"

// ---- the parts ----

COracleCatalogFile &CDirInfo::GetCatalog() {
  CLockGuard<CLockSemaphore> guard(m_PartsLock);
  if (m_pCatalog == nullptr) m_pCatalog = new COracleCatalogFile;
  return *m_pCatalog;
}

CSetSendQueue &CDirInfo::GetSendQueue() {
  CLockGuard<CLockSemaphore> guard(m_PartsLock);
  if (m_pSendQueue == nullptr) {
    // A queue bound for the set already is the one its items send through: a second queue of
    // the same set would send the same records at the same time as the first.
    if (CSetSendQueue *bound = GetBoundSetSendQueue(this)) return *bound;
    m_pSendQueue = new CSetSendQueue(*this);
    // The items of the set's sessions hand their volumes to this queue.
    BindSetSendQueue(this, m_pSendQueue);
  }
  return *m_pSendQueue;
}

CDBVolumeApplier &CDirInfo::GetApplier() {
  CLockGuard<CLockSemaphore> guard(m_PartsLock);
  if (m_pApplier == nullptr) {
    m_pApplyHost = new custrel::engine::CSetApplyHost(*this);
    m_pApplier = new CDBVolumeApplier(m_pApplyHost);
  }
  return *m_pApplier;
}

void CDirInfo::ReleaseRunParts() {
  // The catalog first: its workers hand files to the queue.
  delete m_pCatalog;
  m_pCatalog = nullptr;
  if (m_pSendQueue != nullptr) {
    BindSetSendQueue(this, nullptr);
    delete m_pSendQueue;
    m_pSendQueue = nullptr;
  }
  delete m_pApplier;
  m_pApplier = nullptr;
  delete m_pApplyHost;
  m_pApplyHost = nullptr;
}

// ---- the send queue ----

int CDirInfo::AddToSendQueue(const char16_t *file, const char16_t *uploadName,
                             int removeAfterSending) {
  return GetSendQueue().AddToSendQueue(file, uploadName, removeAfterSending);
}

void CDirInfo::SendFailedBackupArchives(int all) { GetSendQueue().SendFailedBackupArchives(all); }

int CDirInfo::SendQueuedBackupArchives(int &type) {
  return GetSendQueue().SendQueuedBackupArchives(type);
}

void CDirInfo::WaitForSendThreadFinish(int unused) {
  GetSendQueue().WaitForSendThreadFinish(unused);
}

unsigned CDirInfo::GetFailedBackupArchivesCount() {
  return GetSendQueue().GetFailedBackupArchivesCount();
}

// ---- the session's items ----

int CDirInfo::BackupAndSendFile(KStringArray &names, const char16_t *source, int differential,
                                int removeSource, int fileType) {
  return ::BackupAndSendFile(GetCatalog(), this, names, source, differential, removeSource,
                             fileType);
}

int CDirInfo::BackupAndSendFile(const char16_t *name, const char16_t *source, int differential,
                                int removeSource, int fileType) {
  return ::BackupAndSendFile(GetCatalog(), this, name, source, differential, removeSource,
                             fileType);
}

int CDirInfo::BackupAndSendBackupCatalogFile() {
  return ::BackupAndSendBackupCatalogFile(GetCatalog(), this);
}

int CDirInfo::GetCompressionLevel() const {
  CBackupStorage *storage = StorageInfo.GetStorage();
  if (storage != nullptr && storage->IsHardwareCompressionEnabled() != 0) return 0;
  return CompressLevel;
}

// ---- copies of database files at restore ----

int CDirInfo::ApplyDBVolumeToSourceFile(CDatabaseType type, const CFileHandle &target,
                                        const char16_t *volume, int differential, int volumeIndex,
                                        long long verifyLimit) {
  return GetApplier().ApplyDBVolumeToSourceFile(static_cast<int>(type), target, volume,
                                                differential, volumeIndex, verifyLimit);
}

int CDirInfo::IsCorrectOraclePatchHeader(CDravonelVolume &volume, const CFileHandle &target) {
  return GetApplier().IsCorrectOraclePatchHeader(volume, target);
}

int CDirInfo::CompleteDBCopy(const CFileHandle &target) {
  return GetApplier().CompleteCopy(target);
}

KString CDirInfo::BackupRegistryKey(const char16_t *key) {
  if (SendProcessMessage(PM_GO_ON, 0) == 0 || CWinRegistryBackup::IsExistingKey(key) == 0)
    return KString();
  SendProcessMessage(PM_STATUS_TEXT, HT_EXPORTING_KEY);
  const KString file = CWinRegistryBackup::Export(key, GetTempFileNameW(u".reg"));
  if (file.IsEmpty()) WriteToLog(WAR_TYPE, HT_EXPORT_FAILED);
  return file;
}
