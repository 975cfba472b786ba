// The S3 destination: the server text, the set's bucket, its keys, markers and transfers.
#include "storage/amazons3storage.h"
#include "net/upgradedownloader.h"

#include <algorithm>
#include <mutex>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "foundation/strconv.h"
#include "storage/deletedlist.h"
#include "storage/storagefactory.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"

namespace pf = custrel::platform;
using custrel::settings::HostValue;

namespace {

// Starts the name of every bucket that GetBucketsList makes, and RequestBucketsList recognises
// such buckets by it. With another value, buckets made earlier would no longer match by their
// trailing name.
constexpr char16_t kSoftwareID[] = u"fc2e7e27-e58f-40ff-bde9-d8d3653c8a4a";
// Must equal the length of kSoftwareID, because the bucket name test computes its separator
// positions from it.
constexpr int kSoftwareIDLength = 36;
constexpr char16_t kPreBackupCommands[] = u"custom_pre_backup_commands.txt";

constexpr int kConnectingText = 2471;
constexpr int kConnectingDirectText = 3435;
constexpr int kNoBucketSeparatorText = 3436;
constexpr int kNoBucketText = 3437;
constexpr int kNoBucketSignedText = 1284;
constexpr int kDisabledText = 3439;
// The host's constants: the signing-service addresses, the system's proxy, making a bucket.
constexpr int kSignURLsConstant = -23;
constexpr int kAutoProxyConstant = -26;
constexpr int kCreateBucketConstant = -30;

// Bounds in bytes for GetDefaultVolumeSize: 6 MiB without a set, 12 MiB with one, and 1 GiB at
// most.
constexpr uint64_t kMinVolume = 6291456;
constexpr uint64_t kMinVolumeRealSet = 12582912;
constexpr uint64_t kMaxVolume = 1073741824;

// The text from the host, or the fallback when the host has none.
KString Text(int id, const char16_t *fallback) {
  const KString text = HostValue(id);
  return text.IsEmpty() ? KString(fallback) : text;
}

// Without a slash ReverseFind gives -1, so Mid starts at 0 and the whole key comes back.
KString AfterLastSlash(const KString &key) { return key.Mid(key.ReverseFind(u'/') + 1); }

// A full-backup marker's name: "full_backup_YYYYMMDD_HHMM.txt".
bool IsFullBackupMarker(const KString &name) {
  // The fixed positions add up: 12 for the prefix, 8 for the date, 1 for the underscore, 4 for the
  // time and 4 for ".txt" make 29. RestartFileListPosition cuts the date out by these offsets, so
  // the length has to be checked first.
  return name.GetLength() == 29 && CompareStringsNoCaseLen(name, u"full_backup_", 12) == 0 &&
         CompareStringsNoCase(name.Mid(25), u".txt") == 0;
}

}  // namespace

namespace custrel::storage {

void RegisterAmazonS3Storage() {
  RegisterStorageMaker(StorageKind::AmazonS3, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageAmazonS3(info);
  });
}

}  // namespace custrel::storage

CBackupStorageAmazonS3::CBackupStorageAmazonS3(CBackupStorageInfo &info)
    : CBackupStorage(info, u"AmazonS3"), m_pState(std::make_unique<CConnectionState>()) {}

// Close runs in the body, while m_pState still exists; members are destroyed only afterwards.
CBackupStorageAmazonS3::~CBackupStorageAmazonS3() { CBackupStorage::Close(); }

const char16_t *CBackupStorageAmazonS3::GetSoftwareID() const { return kSoftwareID; }

// An open connection is one with buckets in the list, which is why the failing paths of
// GetBucketsList empty it.
int CBackupStorageAmazonS3::IsOpened() {
  return m_pState != nullptr && m_pState->Buckets.GetSize() > 0 ? 1 : 0;
}

// The temporary name wins over the host's, so a caller without a host can build keys for a set. It
// stays in force for IsRealSet, GetPrefix and GetFileKey until it is cleared.
KString CBackupStorageAmazonS3::GetSetName() const {
  if (!m_pState->TemporarySetName.IsEmpty()) return m_pState->TemporarySetName;
  if (IBackupStorageHost *host = GetStorageHost()) return host->GetSetName();
  return KString();
}

int CBackupStorageAmazonS3::IsRealSet() const { return GetSetName().IsEmpty() ? 0 : 1; }

// Without a folder the text stays as it is; joining anyway would give a key with a leading slash,
// which S3 treats as a different key.
KString CBackupStorageAmazonS3::WithFolder(const KString &text) const {
  if (m_pState->Folder.IsEmpty()) return text;
  KString key;
  key.Format(u"%s/%s", m_pState->Folder, text);
  return key;
}

KString CBackupStorageAmazonS3::GetPrefix() const {
  return IsRealSet() ? GetS3Key(u"%s/%s/", u"db", GetSetName()) : KString();
}

// The order of the tests matters: information files go under "repair/" whatever the set, a name
// that already holds a slash is taken as a complete key, and only a bare name gets the set's
// prefix.
KString CBackupStorageAmazonS3::GetFileKey(const char16_t *name) const {
  const KString text(name);
  if (CBackupFileNames::IsBackupInformationFile(text) ||
      (GetStorageHost() == nullptr &&
       CompareStringsNoCase(m_pState->TemporarySetName, u"repair") == 0))
    return GetS3Key(u"repair/%s", text);
  if (text.Find(u'/') >= 0) return text;
  return GetPrefix() + text;
}

// Reports the outcome the client holds for its latest request, so it has to be called before
// another request is sent.
void CBackupStorageAmazonS3::SetErrorInfo(const char16_t *title, KStringArray &errors) {
  const CAmazonS3API::CResponseInfo &outcome = m_pState->Client.GetRequestInfo();
  KString line;
  errors.Add(title);
  line.Format(u" Title: %u %s", outcome.Code, outcome.StatusText);
  errors.Add(line);
  errors.Add(KString(u" Code: ") + outcome.ServiceErrorCode);
  errors.Add(KString(u" Text: ") + outcome.ServiceErrorMessage);
}

// Takes the server text apart, hands the login to the client and lets GetBucketsList decide the
// result. For example, "server/data(ssl)/x" after the first six characters gives host
// "server(ssl)", bucket "data" and folder "x".
int CBackupStorageAmazonS3::DoOpen(KStringArray &errors) {
  UpdateStatusText(kConnectingText);
  KString text = FTPLogon.Host.Mid(6);
  const int signAt = text.Find(u"=>http");
  if (signAt >= 0) {
    // Skips only the two characters "=>", so the address kept begins with "http".
    m_SignURLs = text.Mid(signAt + 2);
    text = text.Left(signAt);
  } else {
    m_SignURLs = HostValue(kSignURLsConstant);
  }
  const int slash = text.Find(u'/');
  if (slash < 0) {
    errors.Add(Text(kNoBucketSeparatorText, u"The server text names no bucket after the host."));
    return 0;
  }
  KString host = text.Left(slash);
  KString bucket = text.Mid(slash + 1);
  const int paren = bucket.Find(u'(');
  if (paren >= 0) {
    // The host is spoken to over TLS, its certificate and name verified (the public endpoint,
    // named by an empty host, always is).
    if (!host.IsEmpty()) host += u"(ssl)";
    KString rest = bucket.Mid(paren);
    bucket = bucket.Left(paren);
    // A folder may follow the "(ssl)" mark.
    const int close = rest.Find(u'/');
    // Joins the folder back on without the bracketed mark: "data(ssl)/x" becomes "data/x", which
    // the split below handles like a text that never had a mark.
    if (close >= 0) bucket += rest.Mid(close);
  }
  const int folderAt = bucket.Find(u'/');
  m_pState->Folder.Empty();
  if (folderAt >= 0) {
    m_pState->Folder = bucket.Mid(folderAt + 1);
    bucket = bucket.Left(folderAt);
  }
  KString accessKey = FTPLogon.User;
  // With signing addresses the user name serves as the folder and replaces one given in the server
  // text.
  if (!m_SignURLs.IsEmpty()) m_pState->Folder = FTPLogon.User;
  if (bucket.Find(u"$USERBUCKET") >= 0) {
    const int colon = FTPLogon.User.Find(u':');
    if (colon < 0) {
      errors.Add(GetSystemErrorText(2202));
      return 0;
    }
    // The user text carries two values here: "acme:KEY" puts "acme" in place of the placeholder
    // and leaves "KEY" as the access key.
    bucket.Replace(u"$USERBUCKET", FTPLogon.User.Left(colon));
    accessKey = FTPLogon.User.Mid(colon + 1);
  }
  m_pState->BucketName = bucket;
  UpdateStatusText(m_SignURLs.IsEmpty() ? kConnectingDirectText : kConnectingText);
  // The host part is the S3 server itself; without one, the public endpoint over TLS.
  m_pState->Client.SetLoginInfo(accessKey, FTPLogon.Password,
                                host.IsEmpty() ? nullptr : static_cast<const char16_t *>(host),
                                static_cast<unsigned>(FTPLogon.Port), m_SignURLs);
  if (HostValue(kAutoProxyConstant) == u"1") m_pState->Client.SetAutoProxy();
  return GetBucketsList(errors, bucket) != 0 ? 1 : 0;
}

// Fills Buckets and returns 0 only when the listing request fails; whether the name was met is
// told separately in found. A real set keeps just the matching buckets, anything else keeps them
// all. With several matches the last in sorted order becomes BucketName.
int CBackupStorageAmazonS3::RequestBucketsList(int &found, const char16_t *name) {
  found = 0;
  m_pState->Buckets.RemoveAll();
  ClassLinkList2<CAmazonS3API::CBucketInfo> buckets;
  if (m_pState->Client.ListBuckets(buckets) == 0) return 0;
  buckets.Sort(
      [](CAmazonS3API::CBucketInfo *a, CAmazonS3API::CBucketInfo *b) { return a->Compare(*b); });
  const int real = IsRealSet();
  const int length = kSoftwareIDLength;
  for (auto *b = buckets.GetFirst(); b != nullptr; b = buckets.GetNext()) {
    const KString &bucket = b->Name;
    // A made bucket is named ID_unique_name with both IDs 36 characters long: the underscores sit
    // at 36 and 73, and the name starts at 74. The length test comes first so that both positions
    // exist and the name is not empty.
    const bool ours =
        bucket.GetLength() > 2 * length + 2 &&
        CompareStringsNoCaseLen(bucket, kSoftwareID, static_cast<unsigned>(length)) == 0 &&
        bucket[length] == u'_' && bucket[2 * length + 1] == u'_';
    const bool matches = ours ? CompareStringsNoCase(bucket.Mid(2 * length + 2), name) == 0
                              : CompareStringsNoCase(bucket, name) == 0;
    if (matches) {
      m_pState->Buckets.Add(bucket);
      m_pState->BucketName = bucket;
      found = 1;
    } else if (!real) {
      m_pState->Buckets.Add(bucket);
    }
  }
  return 1;
}

unsigned CBackupStorageAmazonS3::GetBucketsList(KStringArray &errors, const char16_t *name) {
  int found = 0;
  // A bucket is made only when the listing worked and held no match. After a failed request the
  // bucket may well exist, and making one then could leave a second bucket for the same name.
  if (RequestBucketsList(found, name) != 0 && found == 0 &&
      HostValue(kCreateBucketConstant) == u"1") {
    KString made;
    made.Format(u"%s_%s_%s", kSoftwareID, KString::GenerateUniqueID(), name);
    m_pState->Client.CreateBucket(made, u"private");
    // Listing again, rather than adding the made name directly, puts the bucket in the list only
    // if the server really has it.
    RequestBucketsList(found, name);
  }
  if (m_pState->Buckets.GetSize() == 0) {
    SetErrorInfo(m_SignURLs.IsEmpty() ? Text(kNoBucketText, u"No bucket of that name was found.")
                                      : Text(kNoBucketSignedText, u"No bucket was found."),
                 errors);
    return 0;
  }
  if (IsDisabled()) {
    errors.Add(Text(kDisabledText, u"This backup set or account is disabled."));
    m_pState->Buckets.RemoveAll();
    return 0;
  }
  if (!IsRealSet()) return static_cast<unsigned>(m_pState->Buckets.GetSize());
  // Writing this small object also proves that the account may write to the bucket; if it fails,
  // the open is refused now instead of during the backup.
  if (SendStubFile(GetS3Key(u"sets/%s", GetSetName())) == 0) {
    errors.Add(GetSystemErrorText(5));
    m_pState->Buckets.RemoveAll();
    return 0;
  }
  // Every open by a real set looks for an automatic update in the bucket used (the list's last);
  // what the check finds does not change the open.
  CUpgradeAmazonS3Downloader update(m_pState->Client, m_pState->Buckets,
                                    GetS3Key(u"automatic_upgrade.zip"));
  update.Process();
  return static_cast<unsigned>(m_pState->Buckets.GetSize());
}

// Looks in every bucket for the set's own marker, when there is a set, and for the marker of the
// whole account. One hit is enough.
int CBackupStorageAmazonS3::IsDisabled() {
  KStringArray candidates;
  if (IsRealSet()) candidates.Add(GetS3Key(u"admin/%s.disable", GetSetName()));
  candidates.Add(GetS3Key(u"admin/disable_account.txt"));
  for (int b = 0; b < m_pState->Buckets.GetSize(); ++b) {
    for (int c = 0; c < candidates.GetSize(); ++c) {
      ClassLinkList2<CAmazonS3API::CObjectInfo> objects;
      if (m_pState->Client.ListObjects(m_pState->Buckets[b], objects, candidates[c]) == 0) continue;
      // A marker is the key itself, not any key that begins with it.
      for (auto *o = objects.GetFirst(); o != nullptr; o = objects.GetNext())
        if (o->Key == candidates[c]) return 1;
    }
  }
  return 0;
}

int CBackupStorageAmazonS3::PrepareStorageForBackup(int runType, KStringArray &) {
  // An administrator's command file in the set's folder of each bucket is carried out by the
  // set (through its host) and removed from the bucket once every command went through; a
  // destination without a set has nobody to run it for and leaves it.
  if (IBackupStorageHost *host = GetStorageHost(); host != nullptr && IsRealSet()) {
    const KString key = GetFileKey(kPreBackupCommands);
    for (int b = 0; b < m_pState->Buckets.GetSize(); ++b) {
      const KString bucket = m_pState->Buckets[b];
      const KString temp = GenerateTempFileName();
      if (temp.IsEmpty()) break;
      if (m_pState->Client.GetObjectW(bucket, key, temp, nullptr, nullptr) != 0 &&
          host->RunPreBackupCommands(temp) != 0)
        m_pState->Client.DeleteObject(bucket, key);
      // The temporary file goes whether or not the fetch and the commands succeeded; each bucket
      // gets a new one.
      RemoveFile(temp);
    }
  }
  if (runType == 0) {
    std::tm local{};
    pf::LocalTime64(pf::WallSeconds(), local);
    KString name;
    // The digits must keep this width and order, since IsFullBackupMarker and
    // RestartFileListPosition read them by position. 5 March 2024, 07:09 local time, gives
    // "full_backup_20240305_0709.txt".
    name.Format(u"full_backup_%04d%02d%02d_%02d%02d.txt", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
    SendStubFile(name);
  }
  return 1;
}

int CBackupStorageAmazonS3::SendFile(const char16_t *localFile, const char16_t *targetName,
                                     const char16_t *, KStringArray &errors) {
  const KString key = GetFileKey(targetName);
  if (key.IsEmpty() || m_pState->Buckets.GetSize() == 0) return 0;
  // Uploads go to the last bucket of the list, the same one DownloadRepairInformation reads from.
  const KString bucket = m_pState->Buckets[m_pState->Buckets.GetSize() - 1];
  if (m_pState->Client.PutObject(bucket, key, localFile, u"private",
                                 &CBackupStorage::CopyTransferCallback, this) != 0)
    return 1;
  SetErrorInfo(u"PutObject() failed:", errors);
  return 0;
}

// Rewinds the listing, and with refresh first reads it anew from all buckets. It has to succeed
// before GetNextFileName is used.
int CBackupStorageAmazonS3::RestartFileListPosition(int refresh) {
  const KString prefix = IsRealSet() ? GetPrefix() : GetS3Key(u"");
  // An empty prefix would list the whole bucket, including objects that are not this destination's
  // archives.
  if (prefix.IsEmpty()) return 0;
  if (refresh) {
    m_pState->Listing.clear();
    for (int b = 0; b < m_pState->Buckets.GetSize(); ++b) {
      const KString bucket = m_pState->Buckets[b];
      ClassLinkList2<CAmazonS3API::CObjectInfo> objects;
      if (m_pState->Client.ListObjects(bucket, objects, prefix) == 0) return 0;
      objects.Sort([](CAmazonS3API::CObjectInfo *a, CAmazonS3API::CObjectInfo *b) {
        return a->Compare(*b);
      });
      std::vector<const CAmazonS3API::CObjectInfo *> sorted;
      for (auto *o = objects.GetFirst(); o != nullptr; o = objects.GetNext()) sorted.push_back(o);
      std::vector<CAmazonS3API::CObjectInfo> kept;
      // Starts empty for each bucket, so archives newer than the bucket's latest marker keep their
      // plain folder and no mark carries over from another bucket.
      KString mark;
      // From the newest back: each archive older than a full-backup marker goes into the folder
      // of that marker's generation.
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        CAmazonS3API::CObjectInfo entry = **it;
        const KString name = AfterLastSlash(entry.Key);
        if (IsFullBackupMarker(name)) {
          // Turns "full_backup_20240305_0709.txt" into " 05.03.2024 07.09". Older archives get
          // this mark until the walk meets the next marker.
          mark.Format(u" %s.%s.%s %s.%s", name.Mid(18, 2), name.Mid(16, 2), name.Mid(12, 4),
                      name.Mid(21, 2), name.Mid(23, 2));
          // Markers, like the information files below, stay out of the listing, so
          // PurgeBackupStorage does not delete them.
          continue;
        }
        if (CBackupFileNames::IsBackupInformationFile(name)) continue;
        const int last = entry.Key.ReverseFind(u'/');
        // The mark goes in before the last slash: "db/set/a.zip" becomes "db/set 05.03.2024
        // 07.09/a.zip". The result is a display path and no longer the object's real key, which
        // GetCurFileData has to rebuild.
        if (!mark.IsEmpty() && last >= 0) entry.Key.Insert(last, mark);
        entry.Key = bucket + u"/" + entry.Key;
        kept.push_back(entry);
      }
      // The entries were collected newest first; inserting them in reverse restores the sorted
      // order within the bucket.
      m_pState->Listing.insert(m_pState->Listing.end(), kept.rbegin(), kept.rend());
    }
  }
  m_pState->Next = 0;
  m_pState->Current = -1;
  return 1;
}

int CBackupStorageAmazonS3::GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *),
                                            void *context, int fullPath) {
  if (m_pState == nullptr || m_pState->Next >= m_pState->Listing.size()) return 0;
  // Current names the entry being returned, and the download and delete methods act on it; Next
  // already points past it.
  m_pState->Current = static_cast<long>(m_pState->Next++);
  if (cancelled != nullptr && cancelled(context)) return 0;
  const CAmazonS3API::CObjectInfo &entry =
      m_pState->Listing[static_cast<size_t>(m_pState->Current)];
  file.Name = fullPath ? entry.Key : AfterLastSlash(entry.Key);
  file.Stat = _stat64{};
  file.Stat.st_size = static_cast<int64_t>(entry.Size);
  const int64_t modified = KDateUtil::SystemTimeToTime(entry.LastModified);
  // S3 keeps a single modification time, so it stands in for the access and creation times too.
  file.Stat.st_mtime = modified;
  file.Stat.st_atime = modified;
  file.Stat.st_ctime = modified;
  return 1;
}

// Undoes what the listing added. The bucket is the text before the first slash; the key is the
// set's prefix plus the bare file name, which drops the date mark. It fails when no file has been
// fetched since the last rewind.
int CBackupStorageAmazonS3::GetCurFileData(KString &bucket, KString &key) {
  if (m_pState->Current < 0) return 0;
  const KString &text = m_pState->Listing[static_cast<size_t>(m_pState->Current)].Key;
  const int first = text.Find(u'/');
  if (first < 0) return 0;
  bucket = text.Left(first);
  key = GetPrefix() + AfterLastSlash(text);
  return 1;
}

int CBackupStorageAmazonS3::DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) {
  KString bucket, key;
  if (GetCurFileData(bucket, key) == 0) return 0;
  // One failed transfer is repeated once, and only the second failure is reported.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_pState->Client.GetObjectW(bucket, key, localFile, &CBackupStorage::CopyTransferCallback,
                                    this) != 0)
      return 1;
  }
  SetErrorInfo(u"Download failed : ", errors);
  return 0;
}

int CBackupStorageAmazonS3::DeleteCurrentFile() {
  KString bucket, key;
  if (GetCurFileData(bucket, key) == 0) return 0;
  if (m_pState->Client.DeleteObject(bucket, key) == 0) return 0;
  // The key is recorded only once the server has confirmed the deletion, so the list never names
  // an archive whose removal failed.
  CDeletedArchiveList(GetStorageHost()).Add(key);
  return 1;
}

// Deleting leaves Listing untouched, so the positions stay valid during the loop. A failed removal
// is noted and the loop goes on. The result depends on errors being empty, so the caller has to
// pass in an empty list.
int CBackupStorageAmazonS3::PurgeBackupStorage(KStringArray &errors) {
  if (RestartFileListPosition(1) != 0) {
    CDiskFileInfo file;
    while (GetNextFileName(file, nullptr, nullptr, 0) != 0) {
      if (DeleteCurrentFile() == 0) {
        KString title;
        title.Format(u"Cannot remove %s", file.Name);
        SetErrorInfo(title, errors);
        errors.Add(u" ");
      }
    }
  }
  return errors.GetSize() == 0 ? 1 : 0;
}

int CBackupStorageAmazonS3::DownloadCatalogFiles(int onlyChanged, KStringArray &files) {
  return DownloadSingleMediaCatalogFiles(onlyChanged, files);
}

int CBackupStorageAmazonS3::DownloadRepairInformation(KString &repairFile, KString &,
                                                      KStringArray &errors) {
  const KString key = GetFileKey(CBackupFileNames::REPAIR_DATABASE_FILE);
  if (key.IsEmpty() || m_pState->Buckets.GetSize() == 0) return 0;
  if (m_pState->Client.GetObjectW(m_pState->Buckets[m_pState->Buckets.GetSize() - 1], key,
                                  repairFile, nullptr, nullptr) != 0)
    return 1;
  SetErrorInfo(u"GetObject() failed:", errors);
  return 0;
}

uint64_t CBackupStorageAmazonS3::GetDefaultVolumeSize() {
  // The setting is read once per process and shared by all destinations; a later change takes
  // effect only after a restart.
  static std::once_flag read;
  static int64_t megabytes = 0;
  std::call_once(read, [] {
    if (pConfDB == nullptr) return;
    const KString value = pConfDB->GetValue(u"FTPBackupArchiveSize");
    megabytes =
        custrel::LeadingInt64(static_cast<const char16_t *>(value), custrel::DecimalBlanks::kC);
  });
  uint64_t size = static_cast<uint64_t>(megabytes) * 1048576u;
  // The set's total of data to back up is not known to a destination: a set counts as large.
  const uint64_t floor = IsRealSet() ? kMinVolumeRealSet : kMinVolume;
  // The floor is applied before the cap. For a set, 0 megabytes gives 12582912 bytes, 100 gives
  // 104857600, and 2000 is held at 1073741824.
  size = std::max(size, floor);
  return std::min(size, kMaxVolume);
}

int CBackupStorageAmazonS3::GetFreeBytes(uint64_t &bytes) {
  bytes = ~uint64_t{0};
  return 0;
}
