// The folder destination's storage processor: the folder scan, deletes, and the send of a local
// archive to a remote processor.
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/platform/lasterror.h"
#include "storage/diskstorage.h"
#include "storage/storageprocessors.h"

namespace pf = custrel::platform;

namespace {

bool EndsWithZip(const KString &path) {
  return path.GetLength() >= 4 && CompareStringsNoCase(path.Right(4), u".zip") == 0;
}

// The path without the separators at its end (a drive or host root keeps one).
KString WithoutTrailingSeparator(KString path) {
  while (path.GetLength() > 1 &&
         (path[path.GetLength() - 1] == u'\\' || path[path.GetLength() - 1] == u'/') &&
         path[path.GetLength() - 2] != u':')
    path = path.Left(path.GetLength() - 1);
  return path;
}

}  // namespace

CDiskStorageProcessor::CDiskStorageProcessor(CBackupStorageDisk &storage,
                                             CBackupStorageProcessorCallback &callback)
    : CBackupStorageProcessor(callback), m_Storage(storage) {}

KString CDiskStorageProcessor::GetFolder() const {
  return WithoutTrailingSeparator(m_Storage.DiskDevice.Folder);
}

KString CDiskStorageProcessor::GetTargetFileName(const char16_t *setName,
                                                 const char16_t *fileName) const {
  KString folder = GetFolder();
  folder += u'\\';
  folder += setName;
  MakeDirectory(folder);
  folder += u'\\';
  folder += fileName;
  return folder;
}

void CDiskStorageProcessor::Scan(CStorageInfo &info) {
  const KString path = GetFolder();
  uint64_t total = 0;
  if (EndsWithZip(path)) {
    // The files beside a ".zip" destination file are one set, named after the file's title.
    CSetInfo *set = info.AddSetSize(GetFileTitle(path), 0);
    total = ScanFolder(WithoutTrailingSeparator(GetFileFolder(path)), info, set);
    info.ProductFolderBytes = total;
  } else {
    total = ScanFolder(path, info, nullptr);
  }
  info.TotalBytes = total;
}

uint64_t CDiskStorageProcessor::ScanFolder(const KString &folder, CStorageInfo &info,
                                           CSetInfo *set) {
  uint64_t total = 0;
  CFileSearcher searcher;
  CFileSearcher::CFileInfo entry;
  const DWORD options =
      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS | CFileSearcher::SEARCH_FULL_PATH;
  for (int found = searcher.Open(folder, u"*", options, entry); found != 0;
       found = searcher.FindNextFileW(entry)) {
    if (!entry.IsFolder()) {
      const int64_t size = static_cast<int64_t>(entry.Stat.st_size);
      total += static_cast<uint64_t>(size);
      if (set != nullptr) {
        set->AddUsed(size);
        set->AddArchive(entry.Name, size);
      }
    } else if (set == nullptr) {
      // A subfolder of the destination folder is a set; subfolders of a set are not entered.
      CSetInfo *inner = info.AddSetSize(GetShortFileName(entry.Name), 0);
      const KString subfolder = entry.Name;
      total += ScanFolder(subfolder, info, inner);
      inner->AddArchive(subfolder, 0);
    }
    if (IsCancelled() != 0) break;
  }
  searcher.Close();
  return total;
}

void CDiskStorageProcessor::DeleteFileW(const CSetInfo &, const CArchive &archive) {
  const KString &name = archive.GetFileName();
  _stat64 st{};
  if (CFileAPI::stat(name, &st) != 0) return;  // already gone
  const bool folder = (st.st_mode & 0x4000) != 0;
  const int removed = folder ? DeleteDirectory(name, nullptr) : RemoveFile(name);
  // A failure is thrown, so that the caller never reports an archive as removed that stays.
  if (removed == 0 || CFileAPI::stat(name, &st) == 0) {
    KString text = GetSystemErrorText(pf::GetLastError());
    if (text.IsEmpty()) text = GetSystemErrorText(5);
    throw Exception(text + u": " + name);
  }
}

void CDiskStorageProcessor::UploadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                                       const CArchive &archive) {
  if (auto *ftp = dynamic_cast<CFTPStorageProcessor *>(&target)) {
    ftp->SendArchive(set, archive);
    return;
  }
  if (auto *s3 = dynamic_cast<CAmazonS3StorageProcessor *>(&target)) {
    s3->SendArchive(set, archive);
    return;
  }
  if (auto *cloud = dynamic_cast<CAzureStorageProcessor *>(&target)) {
    cloud->SendArchive(set, archive);
    return;
  }
  ThrowNotImplementedException();
}

void CDiskStorageProcessor::DownloadFile(CBackupStorageProcessor &, const CSetInfo &,
                                         const CArchive &) {
  ThrowNotImplementedException();
}
