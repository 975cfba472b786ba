// The restore request: its options, the set it is bound to for a run, its lists (archives,
// catalogs, chosen files, log destinations, queues) and the hand-over to the restore thread.
#include "engine/restoreinfo.h"

#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/setapplyhost.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace pf = custrel::platform;

// ---- a chosen file ----

CRestoreInfo::CFileInfo::CFileInfo(const CFileInfo &other)
    : SourceName(other.SourceName),
      NewName(other.NewName),
      ItemName(other.ItemName),
      FileType(other.FileType),
      Selected(other.Selected) {}

// Versions is left out of the copy, as in the copy constructor: the assigned record keeps its own
// list.
CRestoreInfo::CFileInfo &CRestoreInfo::CFileInfo::operator=(const CFileInfo &other) {
  if (this != &other) {
    SourceName = other.SourceName;
    NewName = other.NewName;
    ItemName = other.ItemName;
    FileType = other.FileType;
    Selected = other.Selected;
  }
  return *this;
}

// A null name or tag becomes empty text. Callers add versions from the newest session to the
// oldest, and the queue builder walks them backwards, so the order of the calls matters.
CRestoreInfo::CVersionInfo *CRestoreInfo::CFileInfo::AddNewVersion(const char16_t *archiveName,
                                                                   const char16_t *tag,
                                                                   int differential,
                                                                   int volumeCount) {
  auto *version = new CVersionInfo;
  version->ArchiveName = archiveName != nullptr ? archiveName : u"";
  version->Tag = tag != nullptr ? tag : u"";
  version->Differential = differential;
  version->VolumeCount = volumeCount;
  return Versions.Add(version);
}

KString CRestoreInfo::CFileInfo::GetRealFilename() const {
  return NewName.IsEmpty() ? SourceName : NewName;
}

// Names that differ in case alone count as the same file: restoring "Data.dbf" as "DATA.DBF" gives
// 0.
int CRestoreInfo::CFileInfo::IsNeedMoveFile() const {
  return !NewName.IsEmpty() && CompareStringsNoCase(NewName, SourceName) != 0 ? 1 : 0;
}

int CRestoreInfo::CFileInfo::IsMasterDatabase() const {
  return CompareStringsNoCase(SourceName, u"master") == 0 ? 1 : 0;
}

// ---- a queue ----

CRestoreInfo::CRestoreFileQueue::~CRestoreFileQueue() {
  if (Target.IsOK()) Target.close();
  Volume.Close();
  // A reader still waiting for a volume finds none and ends before the queue goes.
  if (RestoreThread != nullptr) {
    EndOfVolume = 0;
    // The thread has to end before its handle is closed and the queue's members are destroyed.
    CThreadManager::WaitForThread(RestoreThread);
    pf::CloseHandle(RestoreThread);
    RestoreThread = nullptr;
  }
}

// The lock is needed because restore threads add names while the host's thread counts. For a queue
// in order the count is also the index of the next volume: volume 2 is applied when the count is
// 2.
int CRestoreInfo::CRestoreFileQueue::GetRestoredCount() const {
  std::lock_guard<std::mutex> guard(RestoredLock);
  return RestoredVolumes.GetSize();
}

int CRestoreInfo::CRestoreFileQueue::IsRestored(const char16_t *volume) const {
  std::lock_guard<std::mutex> guard(RestoredLock);
  return RestoredVolumes.FindNoCase(volume) >= 0 ? 1 : 0;
}

// Duplicates are not filtered, and a name added twice would raise the count and shift the expected
// next index.
void CRestoreInfo::CRestoreFileQueue::AddRestored(const char16_t *volume) {
  std::lock_guard<std::mutex> guard(RestoredLock);
  RestoredVolumes.Add(volume);
}

// Returns a copy made under the lock, so the caller can search it while threads go on adding.
KStringArray CRestoreInfo::CRestoreFileQueue::GetRestored() const {
  std::lock_guard<std::mutex> guard(RestoredLock);
  KStringArray copy;
  copy.Append(RestoredVolumes);
  return copy;
}

CRestoreInfo::CVersionInfo *CRestoreInfo::CRestoreFileQueue::GetVersionOfVolume(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= VolumeVersions.size()) return nullptr;
  return VolumeVersions[static_cast<size_t>(index)];
}

// An archive "a" with VolumeCount 3 adds "a.0", "a.1" and "a.2". Volumes and VolumeVersions must
// grow together, since GetVersionOfVolume uses the volume's index for both. Call it for the oldest
// version first, as volumes are applied in list order.
void CRestoreInfo::CRestoreFileQueue::AddVersionVolumes(CVersionInfo *version) {
  for (int i = 0; i < version->VolumeCount; ++i) {
    KString name;
    name.Format(u"%s.%d", version->ArchiveName, i);
    Volumes.Add(name);
    VolumeVersions.push_back(version);
  }
}

// With 2 of 3 volumes restored this gives 0, and the operation after the last volume then puts the
// file's copy back instead of deleting it.
int CRestoreInfo::CRestoreFileQueue::IsComplete() const {
  return Result == 1 && GetRestoredCount() == Volumes.GetSize() ? 1 : 0;
}

// Created on first use and kept for the queue's later volumes, so the set passed in a later call
// has no effect. The host comes first because the applier is given a pointer to it.
CDBVolumeApplier &CRestoreInfo::CRestoreFileQueue::GetApplier(CDirInfo &set) {
  if (m_Applier == nullptr) {
    m_ApplyHost = std::make_unique<custrel::engine::CSetApplyHost>(set);
    m_Applier = std::make_unique<CDBVolumeApplier>(m_ApplyHost.get());
  }
  return *m_Applier;
}

// ---- the request ----

CRestoreInfo::CRestoreInfo()
    : UseStorage(1),
      RestoreMode(0),
      SkipRecovery(0),
      RestorePoint{},
      CompressCopies(0),
      NewInstanceName{},
      DatabaseOpen(0),
      LastAnnouncedFileType(-1),
      m_pBackupSet(nullptr),
      m_pStorage(nullptr),
      m_ParallelVolumes(1) {
  // The restore point defaults to the current time.
  KDateUtil::TimeToSystemTime(pf::WallSeconds(), RestorePoint);
}

CRestoreInfo::CRestoreInfo(const CRestoreInfo &other) : CRestoreInfo() { CopySettings(other); }

CRestoreInfo &CRestoreInfo::operator=(const CRestoreInfo &other) {
  if (this != &other) CopySettings(other);
  return *this;
}

CRestoreInfo::~CRestoreInfo() {
  // This goes first: it waits for the restore threads and drops the queues, which point to the
  // file records and versions freed below.
  DeleteAllInternalInfo();
  m_Catalogs.RemoveAll(1);
  DeleteFilesInfo();
  FreeBackupArchiveArray();
}

void CRestoreInfo::CopySettings(const CRestoreInfo &other) {
  m_pBackupSet = other.m_pBackupSet;
  m_pStorage = other.m_pStorage;
  Security = other.Security;
  LocalFolder = other.LocalFolder;
  LocalFolders = other.LocalFolders;
  UseStorage = other.UseStorage;
  RestoreMode = other.RestoreMode;
  SkipRecovery = other.SkipRecovery;
  RestorePoint = other.RestorePoint;
  CompressCopies = other.CompressCopies;
  CopyFolder = other.CopyFolder;
  for (int i = 0; i < kInstanceNameLength; ++i) NewInstanceName[i] = other.NewInstanceName[i];
  NewInstanceName[kInstanceNameLength - 1] = 0;
  DatabaseOpen = other.DatabaseOpen;
  LastAnnouncedFileType = other.LastAnnouncedFileType;
  // The restore threads' context belongs to a run on this request's own lists: a copy takes
  // none of it.
}

void CRestoreInfo::SetCommonInternalVariables(CDirInfo *set) { m_pBackupSet = set; }

void CRestoreInfo::DeleteAllInternalInfo() {
  // Threads hold plain pointers to queues and read volumes from the run folder, so they must end
  // before either is removed.
  WaitForRestoreThread();
  m_Queues.RemoveAll(1);
  m_LogDestinations.RemoveAll(1);
  RemoveRunFolder();
}

unsigned CRestoreInfo::SendProcessMessage(unsigned code, long parameter) {
  // Without a set the answer is 1, which IsCancelled reads as go on and IsCanRestore as yes.
  if (m_pBackupSet == nullptr) return 1;
  return m_pBackupSet->SendProcessMessage(static_cast<int>(code), parameter);
}

// The caller's answer is a cache: -1 means not asked yet, and the reply replaces it with 1 or 0,
// so the question is put once. Any other value becomes 0.
int CRestoreInfo::IsCanRestore(int &answer, int parameter) {
  if (answer == 1) return 1;
  if (answer == -1) {
    answer = SendProcessMessage(PM_QUESTION, parameter) != 0 ? 1 : 0;
    return answer;
  }
  answer = 0;
  return 0;
}

CBackupArchiveInfo *CRestoreInfo::AddBackupArchive(const char16_t *name) {
  return m_Archives.Add(new CBackupArchiveInfo(name));
}

void CRestoreInfo::FreeBackupArchiveArray() { m_Archives.RemoveAll(1); }

void CRestoreInfo::DeleteFilesInfo() { m_Files.RemoveAll(1); }

// The request takes the queue over; the caller must not delete it afterwards. The run state is
// reset here, so values set earlier in these fields are lost, while File, InOrder and the volumes
// stay.
void CRestoreInfo::AddFileQueue(CRestoreFileQueue *queue) {
  queue->Result = 1;
  queue->Prepared = 0;
  if (queue->Target.IsOK()) queue->Target.close();
  queue->Target.Reset();
  queue->Differential = 0;
  queue->VerifyLimit = -1;
  queue->Set = m_pBackupSet;
  queue->RestoreThread = nullptr;
  m_Queues.Add(queue);
}
