// The S3 destination's storage processor: the scan of every bucket of the destination, deletes,
// fetches into a folder processor's folder, and the receipt of what the folder processor sends.
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "net/amazons3.h"
#include "storage/amazons3storage.h"
#include "storage/storageprocessors.h"

namespace {

// The key's parts between '/', empty parts kept.
std::vector<KString> SplitParts(const KString &key) {
  std::vector<KString> parts;
  int start = 0;
  for (;;) {
    const int cut = key.Find(u'/', start);
    if (cut < 0) break;
    parts.push_back(key.Mid(start, cut - start));
    start = cut + 1;
  }
  parts.push_back(key.Mid(start));
  return parts;
}

}  // namespace

CAmazonS3StorageProcessor::CAmazonS3StorageProcessor(CBackupStorageAmazonS3 &storage,
                                                     CBackupStorageProcessorCallback &callback)
    : CBackupStorageProcessor(callback), m_Storage(storage) {}

CAmazonS3API &CAmazonS3StorageProcessor::Client() { return m_Storage.GetClient(); }

void CAmazonS3StorageProcessor::Scan(CStorageInfo &info) {
  uint64_t total = 0;
  const KStringArray buckets = m_Storage.GetBucketsList();
  for (int b = 0; b < buckets.GetSize() && IsCancelled() == 0; ++b)
    total += ScanBucket(buckets[b], info);
  info.TotalBytes = total;
}

uint64_t CAmazonS3StorageProcessor::ScanBucket(const KString &bucket, CStorageInfo &info) {
  ClassLinkList2<CAmazonS3API::CObjectInfo> objects;
  if (Client().ListObjects(bucket, objects, u"") == 0) return 0;
  // In the order of their modification, as the destination lists them.
  objects.Sort([](const CAmazonS3API::CObjectInfo &a, const CAmazonS3API::CObjectInfo &b) {
    return a.Compare(b);
  });
  const bool own = bucket == m_Storage.GetBucketName();
  const KString &folder = m_Storage.GetFolder();
  uint64_t total = 0;
  for (auto *o = objects.GetFirst(); o != nullptr; o = objects.GetNext()) {
    const std::vector<KString> parts = SplitParts(o->Key);
    KString name = bucket;
    name += u'/';
    name += o->Key;
    const int64_t size = static_cast<int64_t>(o->Size);
    // A set or file name that is not one plain name (a key holding "..", '\\' or a colon) would
    // place a fetched archive outside the set's local folder: such an object only counts.
    if (own && parts.size() >= 4 && (folder.IsEmpty() || parts[0] == folder) &&
        (CompareStringsNoCase(parts[1], u"file") == 0 ||
         CompareStringsNoCase(parts[1], u"db") == 0) &&
        IsPlainFileName(parts[2]) != 0 && IsPlainFileName(parts.back()) != 0) {
      info.AddSetSize(parts[2], size)->AddArchive(name, size);
    } else if (parts.size() == 3 && CompareStringsNoCase(parts[1], u"repair") == 0) {
      info.AddRepairFile(name);
    }
    total += o->Size;
  }
  return total;
}

void CAmazonS3StorageProcessor::ThrowAmazonError() const {
  const CAmazonS3API::CResponseInfo &outcome = m_Storage.GetAPI().GetRequestInfo();
  KString text;
  text.Format(u"%d: %s - %s", static_cast<int>(outcome.Code), outcome.ServiceErrorCode,
              outcome.ServiceErrorMessage);
  throw Exception(text);
}

void CAmazonS3StorageProcessor::DeleteFileW(const CSetInfo &, const CArchive &archive) {
  KString bucket, key;
  archive.SplitKey(bucket, key);
  if (Client().DeleteObject(bucket, key) == 0) ThrowAmazonError();
}

void CAmazonS3StorageProcessor::UploadFile(CBackupStorageProcessor &, const CSetInfo &,
                                           const CArchive &) {
  ThrowNotImplementedException();
}

void CAmazonS3StorageProcessor::DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                                             const CArchive &archive) {
  auto *disk = dynamic_cast<CDiskStorageProcessor *>(&target);
  if (disk == nullptr) return;
  KString bucket, key;
  archive.SplitKey(bucket, key);
  // The local path is made of names from the server: each must name one entry of its folder.
  const KString name = GetShortFileName(key);
  if (IsPlainFileName(set.GetName()) == 0 || IsPlainFileName(name) == 0)
    throw Exception(KString(u"Invalid filename: ") + archive.GetFileName());
  DownloadFile(archive, disk->GetTargetFileName(set.GetName(), name));
}

void CAmazonS3StorageProcessor::DownloadFile(const CArchive &archive, const KString &localPath) {
  KString bucket, key;
  archive.SplitKey(bucket, key);
  // The client writes beside the target and puts it in place only when it came whole.
  if (Client().GetObjectW(bucket, key, localPath, nullptr, nullptr) == 0) ThrowAmazonError();
}

void CAmazonS3StorageProcessor::SendArchive(const CSetInfo &set, const CArchive &archive) {
  const KString &local = archive.GetFileName();
  _stat64 st{};
  if (CFileAPI::stat(local, &st) != 0) ThrowFileNotFound();
  if ((st.st_mode & 0x4000) != 0) return;
  m_Storage.SetTemporarySetName(set.GetName());
  const KString key = m_Storage.GetFileKey(GetShortFileName(local));
  m_Storage.ClearTemporarySetName();
  if (Client().PutObject(m_Storage.GetBucketName(), key, local, u"private", nullptr, nullptr) == 0)
    ThrowAmazonError();
}
