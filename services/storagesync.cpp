// The synchronisation of a local folder of archives with a remote destination: two scanners, the
// merge walk of sets and of archives, the set locks and logs, and the "syncrepair_" files.
#include "services/storagesync.h"

#include "engine/configbackup.h"
#include "engine/configuration.h"
#include "engine/dirinfodb.h"
#include "engine/processmessage.h"
#include "engine/sessionlog.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "storage/backupstorage.h"
#include "storage/deletedlist.h"
#include "storage/storageprocessors.h"

namespace pf = custrel::platform;

namespace {

using CSetInfo = CBackupStorageProcessor::CSetInfo;
using CArchive = CBackupStorageProcessor::CArchive;

constexpr int kSyncLogTitle = 3505;
constexpr int kRepairSaveFailed = 2743;
const char16_t kRepairPrefix[] = u"syncrepair_";
const char16_t kRepairSet[] = u"repair";

bool IsFolderEntry(const KString &path) {
  _stat64 st{};
  return CFileAPI::stat(path, &st) == 0 && (st.st_mode & 0x4000) != 0;
}

// A set locked by another run.
class SetLockedException {
 public:
  explicit SetLockedException(const KString &description) : m_Description(description) {}
  const KString &GetDescription() const { return m_Description; }

 private:
  KString m_Description;
};

// One local set looked up by name for one step of the comparison; locked (with its log open) on
// first use, unlocked when the step ends.
class SetItem : public IProcessMessageController {
 public:
  explicit SetItem(const KString &name) : m_Database(0) {
    for (CDirInfo *set = m_Database.GetNext(); set != nullptr; set = m_Database.GetNext()) {
      if (CompareStringsNoCase(set->Description, name) == 0) {
        m_pSet = set;
        break;
      }
      CDirInfoDatabase::Delete(set);
    }
  }
  ~SetItem() {
    if (m_pSet == nullptr) return;
    if (m_Locked) {
      m_pSet->CloseLog();
      m_pSet->UnLockBackupSet();
    }
    CDirInfoDatabase::Delete(m_pSet);
  }
  SetItem(const SetItem &) = delete;
  SetItem &operator=(const SetItem &) = delete;

  unsigned ProcessMessage(int, long) override { return 1; }

  CDirInfo *Get() const { return m_pSet; }
  bool IsFlagged() const { return m_pSet != nullptr && m_pSet->RemoteSyncEnabled != 0; }
  // Locks the found set once (throws SetLockedException when another run holds it) and opens
  // its session log. The set object, or null when none has the name.
  CDirInfo *Lock() {
    if (m_pSet == nullptr || m_Locked) return m_pSet;
    if (m_pSet->LockBackupSet(this, nullptr) != CDirInfo::LOCK_DONE)
      throw SetLockedException(m_pSet->GetDisplayDescription());
    m_pSet->OpenLog(kSyncLogTitle);
    m_Locked = true;
    return m_pSet;
  }

 private:
  CDirInfoDatabase m_Database;
  CDirInfo *m_pSet = nullptr;
  bool m_Locked = false;
};

// One archive of a scan in a copied list (the scan keeps it).
class ArchiveItem {
 public:
  explicit ArchiveItem(CArchive *archive) : m_pArchive(archive) {}
  CArchive &Get() const { return *m_pArchive; }

 private:
  CArchive *m_pArchive;
};

void CopyArchives(CSetInfo &set, ClassLinkList2<ArchiveItem> &items) {
  for (auto *node = set.GetArchives().GetHeadNode(); node != nullptr; node = node->next)
    items.Add(new ArchiveItem(node->item));
}

class ArchiveListComparer : public ClassCompareLinkList2<ArchiveItem> {
 public:
  ArchiveListComparer(CBackupStorageSimpleSync &sync, CSetInfo &local, CSetInfo &remote,
                      SetItem &item)
      : m_Sync(sync), m_Local(local), m_Remote(remote), m_Item(item) {}

  // By the bare names without regard to case; the same name with another size counts as the
  // remote one being the smaller, so that both copies are handled on their own.
  static int CompareArchives(const ArchiveItem &local, const ArchiveItem &remote) {
    const int order = CompareStringsNoCase(local.Get().GetName(), remote.Get().GetName());
    if (order != 0) return order;
    return local.Get().GetSize() == remote.Get().GetSize() ? 0 : 1;
  }

  void Walk() {
    ClassLinkList2<ArchiveItem> locals, remotes;
    CopyArchives(m_Local, locals);
    CopyArchives(m_Remote, remotes);
    CompareLists(locals, remotes,
                 [](const ArchiveItem &a, const ArchiveItem &b) { return CompareArchives(a, b); });
  }

  void OnlyInFirst(ArchiveItem *local) override {
    m_Sync.ToRemote(m_Local, local->Get(), m_Item.Lock());
  }
  void OnlyInSecond(ArchiveItem *remote) override {
    m_Sync.ToLocal(m_Remote, remote->Get(), m_Item.Lock());
  }
  void InBoth(ArchiveItem *, ArchiveItem *) override {}

 private:
  CBackupStorageSimpleSync &m_Sync;
  CSetInfo &m_Local;
  CSetInfo &m_Remote;
  SetItem &m_Item;
};

class SetListComparer : public ClassCompareLinkList2<CSetInfo> {
 public:
  explicit SetListComparer(CBackupStorageSimpleSync &sync) : m_Sync(sync) {}

  void OnlyInFirst(CSetInfo *set) override {
    try {
      SetItem item(set->GetName());
      if (!item.IsFlagged()) return;
      for (auto *node = set->GetArchives().GetHeadNode(); node != nullptr; node = node->next)
        m_Sync.ToRemote(*set, *node->item, item.Lock());
    } catch (const SetLockedException &) {
      m_Sync.OnSetLocked(*set);
    }
  }
  void OnlyInSecond(CSetInfo *set) override {
    try {
      SetItem item(set->GetName());
      for (auto *node = set->GetArchives().GetHeadNode(); node != nullptr; node = node->next)
        m_Sync.ToLocal(*set, *node->item, item.Lock());
    } catch (const SetLockedException &) {
      m_Sync.OnSetLocked(*set);
    }
  }
  void InBoth(CSetInfo *local, CSetInfo *remote) override {
    try {
      SetItem item(local->GetName());
      if (!item.IsFlagged()) return;
      ArchiveListComparer(m_Sync, *local, *remote, item).Walk();
    } catch (const SetLockedException &) {
      m_Sync.OnSetLocked(*local);
    }
  }

 private:
  CBackupStorageSimpleSync &m_Sync;
};

}  // namespace

// ---- the pair of descriptions ----

CLocalRemoteBackupStorages::CLocalRemoteBackupStorages() {
  CCustrelState::confInfo.Load(nullptr);
  const CBackupServiceProviderInfo &provider = CCustrelState::confInfo.ServiceProvider;
  m_Remote.StorageType = CBackupStorageInfo::STORAGE_FTP;
  m_Remote.FTPLogon.User = provider.Text1;
  m_Remote.FTPLogon.Password = provider.Text2;
  m_Remote.FTPLogon.Host = provider.Text3;
  m_Remote.FTPLogon.Port = provider.Value2;
}

CLocalRemoteBackupStorages::CLocalRemoteBackupStorages(const CLocalRemoteBackupStorages &other)
    : m_Set(other.m_Set), m_Remote(other.m_Remote) {}

CLocalRemoteBackupStorages &CLocalRemoteBackupStorages::operator=(
    const CLocalRemoteBackupStorages &other) {
  if (this != &other) {
    m_Set = other.m_Set;
    m_Remote = other.m_Remote;
  }
  return *this;
}

CLocalRemoteBackupStorages::~CLocalRemoteBackupStorages() = default;

// ---- the scanner of one side ----

CBackupStorageSimpleSync::CScanner::CScanner(CBackupStorageInfo &info) : m_Info(info) {}

CBackupStorageSimpleSync::CScanner::~CScanner() {
  Stop();
  Close();
}

void CBackupStorageSimpleSync::CScanner::Close() {
  CBackupStorageProcessorFactory::Free(m_pProcessor);
  m_pProcessor = nullptr;
  m_Info.CloseStorage();
}

void CBackupStorageSimpleSync::CScanner::LoadInformation() {
  GetInfo().Init();
  m_ScanOK = 0;
  m_Errors.RemoveAll();
  CBackupStorageProcessorFactory::Free(m_pProcessor);
  m_pProcessor = CBackupStorageProcessorFactory::Create(m_Info, *this, m_Errors);
  if (m_pProcessor == nullptr) {
    Cancel();
    return;
  }
  m_pProcessor->Scan(GetInfo());
  GetInfo().SortAndRemoveEmptySets();
  m_ScanOK = 1;
}

void CBackupStorageSimpleSync::CScanner::UploadFile(CScanner &target, const CSetInfo &set,
                                                    const CArchive &archive) {
  if (m_pProcessor != nullptr && target.m_pProcessor != nullptr)
    m_pProcessor->UploadFile(*target.m_pProcessor, set, archive);
}

void CBackupStorageSimpleSync::CScanner::DownloadFile(CScanner &target, const CSetInfo &set,
                                                      const CArchive &archive) {
  if (m_pProcessor != nullptr && target.m_pProcessor != nullptr)
    m_pProcessor->DownloadFile(*target.m_pProcessor, set, archive);
}

void CBackupStorageSimpleSync::CScanner::DeleteFileW(const CSetInfo &set, const CArchive &archive) {
  if (m_pProcessor != nullptr) m_pProcessor->DeleteFileW(set, archive);
}

// ---- the synchronisation ----

CBackupStorageSimpleSync::CBackupStorageSimpleSync(CBackupStorageInfo &local,
                                                   CBackupStorageInfo &remote,
                                                   int ignoreDeletedList)
    : m_LocalInfo(local),
      m_RemoteInfo(remote),
      m_Local(local),
      m_Remote(remote),
      m_IgnoreDeletedList(ignoreDeletedList) {}

CBackupStorageSimpleSync::~CBackupStorageSimpleSync() { CancelScan(); }

void CBackupStorageSimpleSync::StartScan() {
  m_Local.Start();
  m_Remote.Start();
}

void CBackupStorageSimpleSync::CancelScan() {
  m_Local.Cancel();
  m_Remote.Cancel();
}

int CBackupStorageSimpleSync::IsScanStarted() const {
  return m_Local.IsStarted() != 0 || m_Remote.IsStarted() != 0 ? 1 : 0;
}

int CBackupStorageSimpleSync::IsScanCancelled() {
  return m_Local.IsCancelled() != 0 || m_Remote.IsCancelled() != 0 ? 1 : 0;
}

int CBackupStorageSimpleSync::IsScanOK() const {
  return m_Local.IsScanOK() != 0 && m_Remote.IsScanOK() != 0 ? 1 : 0;
}

void CBackupStorageSimpleSync::GetScanErrors(KStringArray &errors) const {
  errors.Append(m_Local.GetErrors());
  errors.Append(m_Remote.GetErrors());
}

void CBackupStorageSimpleSync::CloseScan() {
  m_Local.Close();
  m_Remote.Close();
}

void CBackupStorageSimpleSync::OnSetLocked(const CSetInfo &) {}

int CBackupStorageSimpleSync::CanRemove(const KString &name) {
  if (name.Find(u'/') < 0) return 1;
  return name.GetLength() >= 4 && CompareStringsNoCase(name.Right(4), u".txt") == 0 ? 0 : 1;
}

int CBackupStorageSimpleSync::IsLocalSetFlagged(const KString &name) {
  return SetItem(name).IsFlagged() ? 1 : 0;
}

void CBackupStorageSimpleSync::Compare() {
  SetListComparer comparer(*this);
  comparer.CompareLists(m_Local.GetInfo().GetSets(), m_Remote.GetInfo().GetSets());
}

void CBackupStorageSimpleSync::ToRemote(const CSetInfo &set, const CArchive &archive,
                                        CDirInfo *localSet) {
  // The set's own folder is listed among its archives; it is no file to send or to log.
  if (IsFolderEntry(archive.GetFileName())) return;
  m_Local.UploadFile(m_Remote, set, archive);
  if (localSet != nullptr)
    localSet->WriteToLog(custrel::engine::kLogSentFileType, archive.GetFileName());
}

void CBackupStorageSimpleSync::ToLocal(const CSetInfo &set, const CArchive &archive,
                                       CDirInfo *localSet) {
  if (localSet != nullptr && m_IgnoreDeletedList == 0 &&
      CDeletedArchiveList(localSet).Contains(archive.GetName())) {
    RemoveArchive(set, archive, localSet);
  } else {
    DownloadArchive(set, archive, localSet);
  }
}

void CBackupStorageSimpleSync::RemoveArchive(const CSetInfo &set, const CArchive &archive,
                                             CDirInfo *localSet) {
  if (CanRemove(archive.GetFileName()) == 0) return;
  // A delete that fails throws: the line below names only an archive that is gone.
  m_Remote.DeleteFileW(set, archive);
  if (localSet != nullptr) localSet->WriteToLog(CDirInfo::REMOVED_TYPE, archive.GetFileName());
}

void CBackupStorageSimpleSync::DownloadArchive(const CSetInfo &set, const CArchive &archive,
                                               CDirInfo *localSet) {
  // The archive goes into the folder of the local set's own name: a cloud container gives the
  // set's name in lower case, and on a case-sensitive file system that would be another folder.
  const CSetInfo named(localSet != nullptr ? localSet->Description : set.GetName());
  // A local archive of that name stays as it is: the remote copy differs in size (the local one
  // is sent in its place), and a truncated copy must never replace a whole one.
  if (auto *local = dynamic_cast<CDiskStorageProcessor *>(m_Local.GetProcessor())) {
    _stat64 st{};
    if (CFileAPI::stat(local->GetTargetFileName(named.GetName(), archive.GetName()), &st) == 0)
      return;
  }
  m_Remote.DownloadFile(m_Local, named, archive);
  if (localSet != nullptr)
    localSet->WriteToLog(custrel::engine::kLogDownloadedFileType, archive.GetFileName());
}

void CBackupStorageSimpleSync::SaveRepairInformation() {
  SYSTEMTIME today{};
  KDateUtil::TimeToSystemTime(pf::WallSeconds(), today);
  KString file = GetFileFolder(CBackupFileNames::GetSetDB());
  KString name;
  name.Format(u"%s%04d%02d%02d.rep", kRepairPrefix, today.wYear, today.wMonth, today.wDay);
  file += name;

  // Like every repair file, it carries the passwords and the secret key ring only when it
  // travels encrypted by the remote side's key.
  const CSecurityInfo &security = m_RemoteInfo.Security;
  const bool encrypting = !security.KeyName.IsEmpty();
  int saved = 0;
  {
    CLockGuard<CLockSemaphore> guard(CBackupStorage::EncryptionLock);
    CBackupRestoreConfiguration configuration;
    saved = configuration.Save(file, encrypting ? 0 : 1);
  }
  if (saved == 0) {
    RemoveFile(file);
    throw CBackupStorageProcessor::Exception(custrel::settings::HostValue(kRepairSaveFailed));
  }
  KString sent = file;
  if (encrypting) {
    sent += u".pgp";
    KStringArray errors;
    const int encrypted = CBackupStorage::EncryptWithProvider(security, file, sent, errors);
    RemoveFile(file);
    if (encrypted == 0) {
      RemoveFile(sent);
      throw CBackupStorageProcessor::Exception(errors);
    }
  }
  try {
    CSetInfo set(kRepairSet);
    m_Local.UploadFile(m_Remote, set, CArchive(sent, GetFileLength(sent)));
  } catch (...) {
    RemoveFile(sent);
    throw;
  }
  RemoveFile(sent);

  KStringArray history;
  const KStringArray &repairs = m_Remote.GetInfo().GetRepairFiles();
  const int prefix = KString::SafeStrlen(kRepairPrefix);
  for (int i = 0; i < repairs.GetSize(); ++i)
    if (CompareStringsNoCaseLen(CArchive(repairs[i], 0).GetName(), kRepairPrefix,
                                static_cast<unsigned>(prefix)) == 0)
      history.Add(repairs[i]);
  const int keep = GetMaxRepairHistoryCount();
  if (history.GetSize() <= keep) return;
  history.SortFilenames();
  CSetInfo set(kRepairSet);
  for (int i = 0; i < history.GetSize() - keep; ++i)
    m_Remote.DeleteFileW(set, CArchive(history[i], 0));
}
