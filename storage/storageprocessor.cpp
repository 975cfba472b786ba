// The records of a scan, the processors' exception, the factory and the scanner thread.
#include "storage/storageprocessor.h"

#include <algorithm>

#include "foundation/fileutil.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"
#include "storage/amazons3storage.h"
#include "storage/azurestorage.h"
#include "storage/diskstorage.h"
#include "storage/ftpstorage.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessors.h"

namespace pf = custrel::platform;

// ---- the exception ----

CBackupStorageProcessor::Exception::Exception(const KString &text) { m_Messages.Add(text); }

CBackupStorageProcessor::Exception::Exception(const KStringArray &texts) : m_Messages(texts) {}

KString CBackupStorageProcessor::Exception::GetText() const {
  KString text;
  for (int i = 0; i < m_Messages.GetSize(); ++i) {
    if (i != 0) text += u'\n';
    text += m_Messages[i];
  }
  return text;
}

void CBackupStorageProcessor::ThrowNotImplementedException() {
  throw Exception(KString(u"Not implemented"));
}

void CBackupStorageProcessor::ThrowFileNotFound() { throw Exception(GetSystemErrorText(2)); }

// ---- archives and sets ----

CBackupStorageProcessor::CArchive::CArchive(const char16_t *name, int64_t size) {
  Name = name;
  Stat.st_size = size;
}

KString CBackupStorageProcessor::CArchive::GetName() const {
  // Whichever separator comes last: "a/b\\c" names c.
  const int cut = std::max(Name.ReverseFind(u'/'), Name.ReverseFind(u'\\'));
  return cut < 0 ? Name : Name.Mid(cut + 1);
}

int CBackupStorageProcessor::CArchive::Compare(const CArchive &other) const {
  return CompareStringsNoCase(GetName(), other.GetName());
}

void CBackupStorageProcessor::CArchive::SplitKey(KString &bucket, KString &key) const {
  const int cut = Name.Find(u'/');
  if (cut < 0) throw Exception(KString(u"Invalid filename: ") + Name);
  bucket = Name.Left(cut);
  key = Name.Mid(cut + 1);
}

CBackupStorageProcessor::CSetInfo::CSetInfo(const char16_t *name) : m_Name(name) {}

CBackupStorageProcessor::CSetInfo::~CSetInfo() = default;

CBackupStorageProcessor::CArchive *CBackupStorageProcessor::CSetInfo::AddArchive(
    const char16_t *name, int64_t size) {
  return m_Archives.Add(new CArchive(name, size));
}

void CBackupStorageProcessor::CSetInfo::Sort() {
  m_Archives.Sort([](const CArchive &a, const CArchive &b) { return a.Compare(b); });
}

int CBackupStorageProcessor::CSetInfo::Compare(const CSetInfo &other) const {
  return CompareStringsNoCase(m_Name, other.m_Name);
}

// ---- the scan record ----

CBackupStorageProcessor::CStorageInfo::~CStorageInfo() = default;

void CBackupStorageProcessor::CStorageInfo::Init() {
  TotalBytes = 0;
  ProductFolderBytes = 0;
  DatabaseFolderBytes = 0;
  ImageFileBytes = 0;
  m_RepairFiles.RemoveAll();
  m_Sets.RemoveAll(1);
}

CBackupStorageProcessor::CSetInfo *CBackupStorageProcessor::CStorageInfo::GetSet(
    const char16_t *name) {
  for (auto *node = m_Sets.GetHeadNode(); node != nullptr; node = node->next)
    if (CompareStringsNoCase(node->item->GetName(), name) == 0) return node->item;
  return nullptr;
}

CBackupStorageProcessor::CSetInfo *CBackupStorageProcessor::CStorageInfo::AddSetSize(
    const char16_t *name, int64_t bytes) {
  CSetInfo *set = GetSet(name);
  if (set == nullptr) set = m_Sets.Add(new CSetInfo(name));
  set->AddUsed(bytes);
  return set;
}

void CBackupStorageProcessor::CStorageInfo::SortAndRemoveEmptySets() {
  m_Sets.Sort([](const CSetInfo &a, const CSetInfo &b) { return a.Compare(b); });
  for (auto *node = m_Sets.GetHeadNode(); node != nullptr;) {
    auto *next = node->next;
    if (node->item->GetUsed() <= 0) {
      m_Sets.RemoveNode(node, 1);
    } else {
      node->item->Sort();
    }
    node = next;
  }
}

// ---- the factory ----

CBackupStorageProcessor *CBackupStorageProcessorFactory::Create(
    CBackupStorageInfo &info, CBackupStorageProcessorCallback &callback, KStringArray &errors) {
  CBackupStorage *storage = info.OpenStorage(errors);
  if (storage == nullptr) return nullptr;
  if (auto *disk = dynamic_cast<CBackupStorageDisk *>(storage))
    return info.StorageType == CBackupStorageInfo::STORAGE_DISK
               ? new CDiskStorageProcessor(*disk, callback)
               : nullptr;
  // Also an FTP-copy destination. File sets lie below "ov", database sets below "hotcopy" (the
  // destination's own root, which receives what is sent), both below the account's root.
  if (auto *ftp = dynamic_cast<CBackupStorageFtp *>(storage)) {
    const KString root = ftp->GetRootFTPPath() + u"/";
    const KString base = root.Left(root.GetLength() - KString::SafeStrlen(u"hotcopy/"));
    return new CFTPStorageProcessor(ftp->GetClient(), base + u"ov/", root, root, callback);
  }
  if (auto *s3 = dynamic_cast<CBackupStorageAmazonS3 *>(storage))
    return new CAmazonS3StorageProcessor(*s3, callback);
  // A Google destination is an Azure one of its own library.
  if (auto *cloud = dynamic_cast<CBackupStorageAzure *>(storage))
    return new CAzureStorageProcessor(*cloud, callback);
  return nullptr;
}

void CBackupStorageProcessorFactory::Free(CBackupStorageProcessor *processor) { delete processor; }

// ---- the scanner ----

CBackupStorageScanner::~CBackupStorageScanner() { Stop(); }

void CBackupStorageScanner::Stop() {
  Cancel();
  if (m_hThread == nullptr) return;
  CThreadManager::WaitForThread(m_hThread);
  pf::CloseHandle(m_hThread);
  m_hThread = nullptr;
}

int CBackupStorageScanner::Start() {
  if (IsStarted() != 0) return 0;
  // The handle of an earlier scan, which has ended, is given up first.
  if (m_hThread != nullptr) {
    pf::CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_Cancelled.store(false);
  m_hThread = CThreadManager::Create(&CBackupStorageScanner::LoadInformationFunc, this, 0, 0);
  return m_hThread != nullptr ? 1 : 0;
}

int CBackupStorageScanner::IsStarted() const { return CThreadManager::IsThreadWorking(m_hThread); }

DWORD CBackupStorageScanner::LoadInformationFunc(LPVOID scanner) {
  // The handle stays with the scanner (which waits on it and gives it up), so that the host's
  // thread never reads a handle that this thread is writing.
  static_cast<CBackupStorageScanner *>(scanner)->LoadInformation();
  return 0;
}
