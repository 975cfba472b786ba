// The abstract destination: the destination lock, opening and closing, the transfer record and
// the questions to the host, and the base answers of the destination's operations.
#include "storage/backupstorage.h"

#include "archive/unzfile.h"
#include "engine/processmessage.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/recordfiles.h"
#include "foundation/settings.h"

namespace {

constexpr int kBusyTests = 14400;
// The largest total that a catalog fetched from a destination may unpack to; a damaged or
// hostile archive declaring more is refused before anything reads it.
constexpr uint64_t kCatalogUnpackedLimit = uint64_t{1} << 32;

KString FileNamePart(const char16_t *path) {
  const KString text(path != nullptr ? path : u"");
  const int slash = text.ReverseFind(u'\\');
  return slash >= 0 ? text.Mid(slash + 1) : text;
}

// The file-name part inside the caller's text (the transfer record points into it).
const char16_t *FileNamePointer(const char16_t *path) {
  if (path == nullptr) return nullptr;
  const char16_t *name = path;
  for (const char16_t *p = path; *p != 0; ++p)
    if (*p == u'\\') name = p + 1;
  return name;
}

}  // namespace

CLockSemaphore CBackupStorage::EncryptionLock(u"OrvantaEncryptionLock", 0);

// ---- the list of destination locks ----

CLockedBackupStorageArray::CLockedBackupStorageArray()
    : m_Lock(u"OrvantaLockedBackupStoragesLock", 1) {}

CLockedBackupStorageArray::~CLockedBackupStorageArray() { m_Locks.RemoveAll(1); }

CLockedBackupStorageArray &CLockedBackupStorageArray::GetInstance() {
  // Made on first use and destroyed when the library unloads, so a reload starts afresh.
  static CLockedBackupStorageArray instance;
  return instance;
}

CLockSemaphore *CLockedBackupStorageArray::FindOrAdd(const KString &fullName) {
  for (auto *node = m_Locks.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->GetName() == fullName) return node->item;
  return m_Locks.Add(new CLockSemaphore(fullName, 1));
}

CLockSemaphore *CLockedBackupStorageArray::GetLock(const char16_t *name) {
  KString fullName(u"Orvanta");
  fullName += name != nullptr ? name : u"";
  fullName.Replace(u"\\", u"_");
  CLockGuard<CLockSemaphore> guard(m_Lock);
  return FindOrAdd(fullName);
}

int CLockedBackupStorageArray::IsLocked(const char16_t *name) {
  CLockSemaphore *lock = GetLock(name);
  CLockGuard<CLockSemaphore> guard(m_Lock);
  if (lock->TryLock() != 0) {
    lock->UnLock();
    return 0;
  }
  return 1;
}

void CLockedBackupStorageArray::Release(CLockSemaphore *&lock) {
  if (lock == nullptr) return;
  CLockGuard<CLockSemaphore> guard(m_Lock);
  lock->UnLock();
  lock = nullptr;
}

// ---- making, copying, destroying ----

CBackupStorage::CBackupStorage(CBackupStorageInfo &info, const KString &typeName)
    : CBackupStorageInfo(info), m_TypeName(typeName) {}

CBackupStorage::CBackupStorage(const CBackupStorage &other)
    : CBackupStorageInfo(other),
      m_TransferMessageCode(other.m_TransferMessageCode),
      m_LogUploadErrors(other.m_LogUploadErrors),
      m_QuickDownloadSource(other.m_QuickDownloadSource),
      m_QuickDownloadFile(other.m_QuickDownloadFile),
      m_TypeName(other.m_TypeName) {}

CBackupStorage &CBackupStorage::operator=(const CBackupStorage &other) {
  if (this == &other) return *this;
  CBackupStorageInfo::operator=(other);
  m_TransferMessageCode = other.m_TransferMessageCode;
  m_LogUploadErrors = other.m_LogUploadErrors;
  m_QuickDownloadSource = other.m_QuickDownloadSource;
  m_QuickDownloadFile = other.m_QuickDownloadFile;
  m_TypeName = other.m_TypeName;
  return *this;
}

CBackupStorage::~CBackupStorage() {
  ReleaseLock();
  m_WrittenFiles.RemoveAll(1);
}

void CBackupStorage::ReleaseLock() {
  if (m_pLockSemaphore != nullptr)
    CLockedBackupStorageArray::GetInstance().Release(m_pLockSemaphore);
}

// ---- base answers ----

int CBackupStorage::ProcessBackupFile(const char16_t *, const char16_t *, CFileToBackupInfo *,
                                      int &flag, void *, KString &, KStringArray &) {
  flag = 1;
  return 1;
}

int CBackupStorage::PrepareStorageForBackup(int, KStringArray &) { return 1; }

int CBackupStorage::DownloadRepairInformation(KString &, KString &, KStringArray &errors) {
  errors.Add(u"Cannot read repair information from this backup storage.");
  return 0;
}

int CBackupStorage::DeleteCurrentFile() { return 0; }
int CBackupStorage::PurgeBackupStorage(KStringArray &) { return 0; }
KString CBackupStorage::GetFirstUploadErrorString() { return KString(); }
int CBackupStorage::GetUploadRetryTimeout() { return 0; }
int CBackupStorage::ReadLabel(KString &) { return 0; }
int CBackupStorage::IsReadOnly(KStringArray &) { return 0; }
int CBackupStorage::IsSupportHardSplitting() { return 1; }
int CBackupStorage::IsSupportVerify() { return 0; }
KString CBackupStorage::GetLockSemaphoreName() { return KString(); }

unsigned int CBackupStorage::VerifyWrittenFiles() {
  m_WrittenFiles.RemoveAll(1);
  return 0;
}

int CBackupStorage::GetLocalDownloadFolder(KString &) { return 0; }
int CBackupStorage::GetPreviousBackupSessionRemovalInformation(KStringArray &, unsigned int) {
  return 0;
}
void CBackupStorage::PerformMainThreadInitialization() {}
int CBackupStorage::QuickDownlloadPrepare() { return 0; }

// ---- opening and closing ----

int CBackupStorage::SendStubFile(const char16_t *name) {
  const KString temp = GenerateTempFileName();
  if (temp.IsEmpty()) return 0;
  int result = 0;
  CFileHandle file = CFileAPI::open_wb(temp, CFileAPI::SHARE_DENYWR, FILE_ATTRIBUTE_NORMAL);
  if (file.IsOK() && file.write(" ", 1) == 1) {
    file.close();
    KStringArray errors;
    result = SendFile(temp, name, u"", errors);
  }
  file.close();
  RemoveFile(temp);
  return result;
}

int CBackupStorage::LockStorage(const char16_t *name) {
  CLockedBackupStorageArray &locks = CLockedBackupStorageArray::GetInstance();
  CLockSemaphore *lock = locks.GetLock(name);
  if (lock->TryLock() == 0) return 0;
  m_pLockSemaphore = lock;
  return 1;
}

int CBackupStorage::Open(KStringArray &errors) {
  const KString lockName = GetLockSemaphoreName();
  if (!lockName.IsEmpty() && m_pLockSemaphore == nullptr) {
    CLockedBackupStorageArray &locks = CLockedBackupStorageArray::GetInstance();
    if (locks.IsLocked(lockName) != 0) {
      UpdateStatusText(HT_STORAGE_BUSY);
      for (int test = 0; test < kBusyTests; ++test) {
        if (locks.IsLocked(lockName) == 0) break;
        if (SendProcessMessage(PM_GO_ON, 0) == 0) return 0;
        custrel::platform::SleepMs(1000);
      }
    }
    // The list lock is not held here: GetLock has released it before this wait.
    CLockSemaphore *lock = locks.GetLock(lockName);
    if (lock->Lock(0xFFFFFFFF) != 0) m_pLockSemaphore = lock;
  }
  const int opened = DoOpen(errors);
  if (opened == 0) ReleaseLock();
  return opened;
}

void CBackupStorage::Close() {
  VerifyWrittenFiles();
  DoClose();
  if (!m_QuickDownloadFile.IsEmpty()) {
    RemoveFile(m_QuickDownloadFile);
    m_QuickDownloadFile.Empty();
  }
  ReleaseLock();
  m_WrittenFiles.RemoveAll(1);
}

// ---- messages to the host ----

unsigned int CBackupStorage::SendProcessMessage(int code, long param) {
  IBackupStorageHost *host = GetStorageHost();
  return host != nullptr ? host->SendProcessMessage(code, param) : 1;
}

void CBackupStorage::UpdateStatusText(int messageId) {
  IBackupStorageHost *host = GetStorageHost();
  if (host != nullptr) host->SendUploadTextMessage(messageId);
}

void CBackupStorage::InitTransferInfo(const char16_t *localFile, const char16_t *targetName) {
  m_TransferInfo.Sender = this;
  m_TransferInfo.Name = FileNamePointer(targetName);
  const int64_t length = localFile != nullptr ? GetFileLength(localFile) : 0;
  m_TransferInfo.Total = length > 0 ? static_cast<uint64_t>(length) : 0;
  SendTransferInfo(0);
}

void CBackupStorage::SendTransferInfo(uint64_t done) {
  if (m_TransferInfo.Sender == nullptr) return;
  m_TransferInfo.Done = done;
  SendProcessMessage(m_TransferMessageCode, reinterpret_cast<long>(&m_TransferInfo));
}

int CBackupStorage::CopyTransferCallback(void *destination, const char16_t *, const char16_t *,
                                         uint64_t, uint64_t done) {
  if (destination != nullptr) static_cast<CBackupStorage *>(destination)->SendTransferInfo(done);
  return 1;
}

int CBackupStorage::CopyPlainCallback(void *context, const char16_t *, const char16_t *, uint64_t,
                                      uint64_t done) {
  auto *plain = static_cast<CPlainCallbackContext *>(context);
  if (plain == nullptr) return 1;
  if (plain->Host != nullptr)
    plain->Host->SendProcessMessage(PM_BYTES_DONE,
                                    static_cast<long>(static_cast<DWORD>(done - plain->LastDone)));
  plain->LastDone = done;
  return 1;
}

int CBackupStorage::IsCatalogFile(const char16_t *name) {
  return CBackupFileNames::IsCatalogFile(name != nullptr ? name : u"");
}

int CBackupStorage::IsNameBelowRoot(const char16_t *name) {
  if (name == nullptr) return 1;
  const char16_t *part = name;
  for (const char16_t *c = name;; ++c) {
    if (*c == u'\\' || *c == u'/' || *c == 0) {
      const ptrdiff_t length = c - part;
      if ((length == 1 && part[0] == u'.') || (length == 2 && part[0] == u'.' && part[1] == u'.'))
        return 0;
      if (*c == 0) return 1;
      part = c + 1;
    }
  }
}

void CBackupStorage::GenerateTargetFileNameFromPathName(char16_t *&out, const char16_t *path,
                                                        KString &root, char16_t separator) {
  const int rootLength = root.GetLength();
  for (int i = 0; i < rootLength; ++i) *out++ = root[i];
  if (rootLength == 0 || root[rootLength - 1] != separator) *out++ = separator;
  const char16_t *p = path != nullptr ? path : u"";
  while (*p == u'\\') ++p;
  for (; *p != 0; ++p) {
    if (*p == u':') continue;
    *out++ = *p == u'\\' ? separator : *p;
  }
  *out = 0;
}

// ---- catalog downloads ----

namespace {

// The catalog fetched from a destination belongs to the set: a zip archive whose comment holds,
// behind its first line feed, the set's description, and which declares no more unpacked bytes
// than a catalog can hold.
bool IsCatalogOfSet(const KString &path, IBackupStorageHost *host, KString &reason) {
  CUnzFile zip;
  CZipFileInfo info;
  if (zip.Open(path) == 0 || zip.GetFileInfo(info) == 0) {
    reason = u"the file is not a readable zip archive";
    return false;
  }
  if (info.UncompressedSize < 0 ||
      static_cast<uint64_t>(info.UncompressedSize) > kCatalogUnpackedLimit) {
    reason.Format(u"the archive declares %I64d unpacked bytes, more than a catalog may hold",
                  info.UncompressedSize);
    return false;
  }
  const int feed = info.Comment.Find(u'\n');
  if (feed < 0 || host == nullptr || info.Comment.Mid(feed + 1) != host->GetDisplayDescription()) {
    reason = u"the archive belongs to another backup set";
    return false;
  }
  return true;
}

void SendFetchedText(CBackupStorage &storage) {
  storage.SendProcessMessage(PM_CATALOG_TEXT, HT_CATALOGS_FROM_STORAGE);
}

// What one walk of a destination's catalogs found: the catalog names listed, and whether the
// walk saw the whole listing with every catalog in hand (fetched and checked, or kept unchanged).
struct CatalogWalk {
  KStringArray Listed;
  bool Complete = true;
  bool Failed = false;  // a listed catalog could not be brought into the catalog folder
};

// A listed catalog that could not be fetched is an error of the session: without it the set's
// restore points are not all known, so a restore must not go on as if nothing were amiss.
void LogFailedCatalog(IBackupStorageHost *host, const char16_t *name, const KStringArray &errors) {
  if (host == nullptr) return;
  KString text;
  text.Format(u"%s: the catalog could not be fetched from the destination", name);
  for (int i = 0; i < errors.GetSize(); ++i) {
    text += i == 0 ? u": " : u"; ";
    text += errors[i];
  }
  host->WriteToLog(IBackupStorageHost::LOG_ERROR, text);
}

// The cancel question of the listing, remembering a cancel: a listing that the host ended is
// not the whole listing.
struct CancelProbe {
  IBackupStorageHost *Host = nullptr;
  bool Cancelled = false;
  static int Ask(void *context) {
    CancelProbe &probe = *static_cast<CancelProbe *>(context);
    if (probe.Host != nullptr && probe.Host->SendProcessMessage(PM_GO_ON, 0) == 0)
      probe.Cancelled = true;
    return probe.Cancelled ? 1 : 0;
  }
};

// Fetches the listed catalogs into the set's catalog folder. Each goes to a temporary file beside
// its local copy first and takes that copy's place only once it passed the check, so that a
// failed or refused download leaves the local catalog as it was.
void WalkCatalogs(CBackupStorage &storage, int onlyChanged, KStringArray &files,
                  CatalogWalk &walk) {
  IBackupStorageHost *host = storage.GetStorageHost();
  if (storage.RestartFileListPosition(1) == 0) {
    walk.Complete = false;
    return;
  }
  CancelProbe cancel{host};
  CDiskFileInfo file;
  while (storage.GetNextFileName(file, &CancelProbe::Ask, &cancel, 0) != 0) {
    if (CBackupFileNames::IsCatalogFile(file.Name) == 0) continue;
    // The local copy goes into the set's catalog folder under the listed name: a name that could
    // lead elsewhere is never fetched.
    if (IsPlainFileName(file.Name) == 0) {
      if (host != nullptr) {
        KString text;
        text.Format(u"%s: not a plain file name, not fetched", file.Name);
        host->WriteToLog(IBackupStorageHost::LOG_WARNING, text);
      }
      continue;
    }
    if (storage.SendProcessMessage(PM_GO_ON, 0) == 0) {
      cancel.Cancelled = true;
      break;
    }
    walk.Listed.Add(file.Name);
    const KString local = host != nullptr ? host->GetCatalogFN(file.Name) : file.Name;
    if (onlyChanged != 0 && GetFileLength(local) == file.Stat.st_size && IsFileExist(local) != 0) {
      files.Add(local);
      continue;
    }
    if (host != nullptr) host->SendTextMessage(PM_CATALOG_FETCH, file.Name);
    MakeDirectoryForFile(local);
    const KString fetched = GenerateTempFileName(local);
    KStringArray errors;
    if (fetched.IsEmpty() || storage.DownloadCurrentFile(fetched, errors) == 0) {
      if (!fetched.IsEmpty()) RemoveFile(fetched);
      walk.Complete = false;
      walk.Failed = true;
      if (host != nullptr) host->SendTextMessage(PM_CATALOG_FETCH_FAILED, file.Name);
      LogFailedCatalog(host, file.Name, errors);
      SendFetchedText(storage);
      continue;
    }
    if (host != nullptr) host->WriteToLog(IBackupStorageHost::LOG_DOWNLOADED_FILE, local);
    KString reason;
    // A catalog that fails the check is deleted again and so is not handed to the caller; the
    // local copy, when there is one, stays.
    bool taken = IsCatalogOfSet(fetched, host, reason);
    if (!taken) {
      if (host != nullptr) {
        KString text;
        text.Format(u"%s: %s", local, reason);
        host->WriteToLog(IBackupStorageHost::LOG_ERROR, text);
      }
    } else if (DoMoveFile(fetched, local) == 0) {
      taken = false;
      walk.Complete = false;
      walk.Failed = true;
      LogFailedCatalog(host, file.Name, errors);
    }
    RemoveFile(fetched);
    if (taken) {
      files.Add(local);
      int64_t length = GetFileLength(local);
      if (length >= 0) {
        storage.SendProcessMessage(PM_DOWNLOAD_SIZE, reinterpret_cast<long>(&length));
        KString label;
        if (host != nullptr && storage.ReadLabel(label) != 0 && !label.IsEmpty()) {
          CDiskLabelsDatabase labels(host->GetDiskLabelsDBFileName());
          if (labels.AddLabel(local.Left(local.GetLength() - 4), label) != nullptr) labels.Save();
        }
      }
    }
    SendFetchedText(storage);
  }
  if (cancel.Cancelled) walk.Complete = false;
}

}  // namespace

int CBackupStorage::DownloadCatalogFiles(int onlyChanged, KStringArray &files) {
  CatalogWalk walk;
  WalkCatalogs(*this, onlyChanged, files, walk);
  return walk.Failed ? HT_DOWNLOAD_FAILED : 0;
}

int CBackupStorage::DownloadSingleMediaCatalogFiles(int onlyChanged, KStringArray &files) {
  IBackupStorageHost *host = GetStorageHost();
  KStringArray before;
  if (host != nullptr) host->GetCatalogFiles(before);
  CatalogWalk walk;
  WalkCatalogs(*this, onlyChanged, files, walk);
  // The local folder mirrors the destination only from a whole listing with every catalog in
  // hand: a failed listing or download, or a cancel, removes nothing.
  if (!walk.Complete) {
    if (host != nullptr && before.GetSize() > 0)
      host->WriteToLog(
          IBackupStorageHost::LOG_WARNING,
          u"The destination's catalogs were not all fetched: the local catalogs stay.");
    return walk.Failed ? HT_DOWNLOAD_FAILED : 0;
  }
  for (int i = 0; i < before.GetSize(); ++i) {
    const KString name = GetShortFileName(before[i]);
    bool listed = false;
    for (int j = 0; j < walk.Listed.GetSize() && !listed; ++j)
      listed = CompareStringsNoCase(name, walk.Listed[j]) == 0;
    if (listed) continue;
    RemoveFile(before[i]);
    if (host != nullptr) host->WriteToLog(IBackupStorageHost::LOG_REMOVED_FILE, before[i]);
  }
  return 0;
}

int CBackupStorage::QuickDownloadFile(const char16_t *localFile, int64_t expectedSize,
                                      const char16_t *entryName) {
  if (m_QuickDownloadSource.IsEmpty() || localFile == nullptr) return 0;
  if (m_QuickDownloadFile.IsEmpty()) {
    IBackupStorageHost *host = GetStorageHost();
    m_QuickDownloadFile = GenerateTempFileName(
        host != nullptr ? static_cast<const char16_t *>(host->GetCatalogFN(u"stub")) : nullptr);
    if (QuickDownlloadPrepare() == 0) RemoveFile(m_QuickDownloadFile);
  }
  if (IsFileExist(m_QuickDownloadFile) == 0) return 0;
  CUnzFile zip;
  if (zip.Open(m_QuickDownloadFile) == 0) return 0;
  const KString name = entryName != nullptr ? KString(entryName) : FileNamePart(localFile);
  if (zip.LocateFile(name, 0) != 0) return 0;
  unz_file_info_s info{};
  // An entry that declares another size is not the file asked for; nothing is unpacked then,
  // so a damaged archive cannot fill the disk.
  if (zip.GetCurrentFileInfo(&info) != 0 || expectedSize < 0 ||
      info.uncompressed_size != static_cast<uint64_t>(expectedSize))
    return 0;
  char buffer[32768];
  if (zip.SaveCurrentFileOnDisk(localFile, buffer, sizeof(buffer)) == 0) return 0;
  return GetFileLength(localFile) == expectedSize ? 1 : 0;
}
