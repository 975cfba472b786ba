/*
 * Fetches an update archive and its signature from an FTP server or an S3 bucket, checks them and
 * unpacks the archive into a folder named after the start time. Both downloaders hand their
 * transfer steps as callbacks to RunProcess, which fixes the order: download, signature,
 * extraction, removal from the server, log. The steps depend on that order, since the later ones
 * use the local and remote names that the earlier ones filled. Messages gathered on the way end up
 * in a log file, which is uploaded with the other log files found. Int results are nonzero for
 * success unless a comment says otherwise.
 */
#include "net/upgradedownloader.h"

#include <algorithm>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "net/upgradesignature.h"
#include "net/upgradeutil.h"

namespace pf = custrel::platform;

const char16_t *const CUpgradeDownloader::ARCHIVE_NAME = u"automatic_upgrade.zip";
const char16_t *const CUpgradeDownloader::SIGNATURE_SUFFIX = u".sig";
const char16_t *const CUpgradeDownloader::PUBLIC_KEY_SETTING = u"AutomaticUpdatePublicKeyFile";
const char16_t *const CUpgradeDownloader::SIZE_LIMIT_SETTING = u"AutomaticUpdateSizeLimitMB";

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// A limit beyond a tebibyte is no limit one means; it also keeps the product in range.
constexpr uint64_t kLargestLimitMB = 1024 * 1024;

KString Setting(const char16_t *name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
}

// The sent log keeps its name with ".sent" behind it, so that it no longer matches the patterns.
void MarkSent(const KString &file) {
  // The callers rename only after a successful upload, so a log that failed to go up keeps its
  // name and is found again by a later run.
  const KString sent = file + u".sent";
  CFileAPI::rename_file(file, sent);
}

void RemoveLocal(const KString &file) {
  if (!file.IsEmpty()) CFileAPI::remove_file(file);
}

}  // namespace

// ---- CUpgradeDownloader ----

CUpgradeDownloader::CUpgradeDownloader() {
  // The name is taken once, here, so the update folder, its ".partial" staging folder and the log
  // file of one object all share it, however long the download takes.
  SYSTEMTIME now{};
  KDateUtil::TimeToSystemTime(pf::WallSeconds(), now);
  m_RootFolder = CUpgradeUtil::GetFolderName(now);
}

KString CUpgradeDownloader::GetLogFileName() const {
  KString name;
  name.Format(u"%s.log", m_RootFolder);
  return name;
}

int CUpgradeDownloader::SaveLog() {
  // With no messages no file is written, and that counts as success.
  if (m_Messages.GetSize() == 0) return 1;
  return m_Messages.SaveToFile(GetLogFileName(), 0, CHARSET_UTF8);
}

// Gives the limit in bytes from a setting in mebibytes: "12" gives 12 * 1048576 = 12582912. An
// unset value, a zero or anything with a character other than a digit, such as "12a" or "-5",
// falls back to kDefaultSizeLimitMB.
uint64_t CUpgradeDownloader::GetSizeLimit() {
  const KString setting = Setting(SIZE_LIMIT_SETTING);
  uint64_t megabytes = 0;
  bool digits = !setting.IsEmpty();
  for (int i = 0; i < setting.GetLength() && digits; ++i) {
    digits = setting[i] >= u'0' && setting[i] <= u'9';
    // Capping after each digit, not at the end, keeps a very long number from wrapping round to a
    // small one.
    if (digits) megabytes = std::min(megabytes * 10 + uint64_t(setting[i] - u'0'), kLargestLimitMB);
  }
  if (!digits || megabytes == 0) megabytes = kDefaultSizeLimitMB;
  return megabytes * kMiB;
}

// Adds a slash only where one is needed: "a/b" and "x" give "a/b/x", "a/" and "x" give "a/x", and
// an empty folder gives plain "x".
KString CUpgradeDownloader::JoinRemote(const KString &folder, const char16_t *name) {
  KString path(folder);
  if (!path.IsEmpty() && path[path.GetLength() - 1] != u'/') path += u'/';
  path += name;
  return path;
}

// Returns 1 only when the update was unpacked. When download returns 0, for whatever reason,
// extraction and removal are skipped, but the log is still saved and the logs are still uploaded.
int CUpgradeDownloader::RunProcess(const KString &localFile, const std::function<int()> &download,
                                   const std::function<int()> &downloadSignature,
                                   const std::function<int()> &removeRemote,
                                   const std::function<void()> &uploadLogs) {
  int result = 0;
  if (download() != 0) {
    // The result is not looked at, because Extract hands the signature's path to
    // CheckUpdateSignature and that check decides.
    downloadSignature();
    result = Extract(localFile);
    // A refused or failed update stays on the server, so that a corrected archive or key can
    // be tried at the next opening.
    if (result != 0)
      removeRemote();
    else
      AddMessage(u"The update archive stays on the server.");
  }
  // Saved before the upload, so that this run's log is on disk when the log files are listed.
  // Messages added after this point would not be in it.
  SaveLog();
  uploadLogs();
  return result;
}

void CUpgradeDownloader::RemoveDownload(const KString &localFile) {
  // An empty name means that no temporary file was made; going on would remove a file called just
  // ".sig" in the current directory.
  if (localFile.IsEmpty()) return;
  CFileAPI::remove_file(localFile);
  CFileAPI::remove_file(localFile + SIGNATURE_SUFFIX);
}

// Checks the signature first and opens the zip only if it matches, so the zip reader never parses
// an archive that failed the check. Both local files are removed on either outcome, so a second
// call needs a new download.
int CUpgradeDownloader::Extract(const char16_t *archive) {
  if (archive == nullptr) return 0;
  const KString signature = KString(archive) + SIGNATURE_SUFFIX;
  const KString keyFile = Setting(PUBLIC_KEY_SETTING);
  int result = 0;
  const KString reason =
      custrel::net::CheckUpdateSignature(archive, signature, keyFile, GetSizeLimit());
  // An empty reason means that the signature was accepted; any other text goes into the log as the
  // cause of the refusal.
  if (!reason.IsEmpty()) {
    AddMessage(KString(u"The update is refused: ") + reason + u".");
  } else {
    KString line;
    line.Format(u"The update's signature matches the public key of '%s'.", keyFile);
    AddMessage(line);
    CUnzFile reader;
    if (reader.Open(archive) == 1) {
      AddMessage(KString(u"Upgrade title: ") + reader.GetComment());
      result = Extract(reader);
      // Closed before the archive is removed below, since Windows does not normally delete a file
      // that is still open.
      reader.Close();
    } else {
      AddMessage(u"The update is refused: the archive cannot be read as a zip archive.");
    }
  }
  CFileAPI::remove_file(archive);
  CFileAPI::remove_file(signature);
  return result;
}

// Walks all entries before anything is written, so one bad entry at the end refuses the whole
// archive while the disk is still untouched. It leaves the reader on the last entry, and the
// caller has to go back to the first. An empty archive passes.
int CUpgradeDownloader::CheckEntries(CUnzFile &reader) {
  const DWORD count = reader.GetFilesNumber();
  const uint64_t limit = GetSizeLimit();
  uint64_t total = 0;
  if (count > 0 && reader.GoToFirstFile() != 0) {
    AddMessage(u"Invalid zip structure for the upgrade archive");
    return 0;
  }
  for (DWORD i = 0; i < count; ++i) {
    unz_file_info_s info{};
    // The reader's navigation and info calls return 0 for success, whereas GetExtractPath and
    // SaveCurrentFileOnDisk return 0 for failure.
    if (reader.GetCurrentFileInfo(&info) != 0) {
      AddMessage(u"Invalid zip structure for the upgrade archive");
      return 0;
    }
    KString path;
    // The colon is refused as well because on Windows it can name a drive, as in "C:x", or an
    // alternate stream of a file, as in "a.txt:b".
    if (CUnzFile::GetExtractPath(u"", info.name, path) == 0 || info.name.Find(u':') >= 0) {
      KString line;
      line.Format(
          u"The update is refused: the name of the archive's entry '%s' could leave the "
          u"update folder.",
          info.name);
      AddMessage(line);
      return 0;
    }
    // Compares with the room that is left instead of adding first, so huge sizes cannot overflow
    // the sum. With a limit of 100 and a total of 70, an entry of 30 gives 100 and passes; one of
    // 40 exceeds the 30 left and sets the total to 101, which is refused below.
    total = info.uncompressed_size > limit - std::min(total, limit)
                ? limit + 1
                : total + info.uncompressed_size;
    if (total > limit) {
      KString line;
      line.Format(
          u"The update is refused: its files take more than the limit of %I64u bytes "
          u"(setting \"AutomaticUpdateSizeLimitMB\").",
          limit);
      AddMessage(line);
      return 0;
    }
    // The last entry has no successor, so the step is skipped there; otherwise the normal end of
    // the archive would be reported as a broken structure.
    if (i + 1 < count && reader.GoToNextFile() != 0) {
      AddMessage(u"Invalid zip structure for the upgrade archive");
      return 0;
    }
  }
  return 1;
}

// Unpacks into a ".partial" folder and renames it to the final name only when every entry has been
// saved, so the final folder never appears half filled. The first failure ends the loop, and the
// staging folder is then deleted.
int CUpgradeDownloader::Extract(CUnzFile &reader) {
  if (CheckEntries(reader) == 0) return 0;
  const DWORD count = reader.GetFilesNumber();
  // The folder comes into being only with the first entry.
  if (count == 0) return 1;
  if (CFileAPI::RetrieveFileAttributes(m_RootFolder) != CFileAPI::BAD_FILE_ATTR) {
    // Another run of the same second made it: it is that run's, and stays as it is.
    AddMessage(KString(u"The update is refused: the update folder ") + m_RootFolder +
               u" exists already.");
    return 0;
  }
  // A staging folder already there is cleared first, so that its old files do not get into the new
  // update through the rename.
  const KString staging = m_RootFolder + u".partial";
  if (CFileAPI::RetrieveFileAttributes(staging) != CFileAPI::BAD_FILE_ATTR)
    DeleteDirectory(staging, nullptr);
  // CheckEntries has moved the reader to the last entry, so it must be rewound.
  int ok = reader.GoToFirstFile() == 0 ? 1 : 0;
  if (ok == 0) AddMessage(u"Invalid zip structure for the upgrade archive");
  for (DWORD i = 0; ok != 0 && i < count; ++i) {
    unz_file_info_s info{};
    if (reader.GetCurrentFileInfo(&info) != 0) {
      AddMessage(u"Invalid zip structure for the upgrade archive");
      ok = 0;
      break;
    }
    KString target;
    KString shown;
    CUnzFile::GetExtractPath(staging, info.name, target);
    // The messages show the path under the final folder, because the staging path is gone once the
    // update is in place.
    CUnzFile::GetExtractPath(m_RootFolder, info.name, shown);
    // An entry whose path ends in a backslash is a folder: making the directory is all there is to
    // do, and no file is saved for it.
    const bool folder = target[target.GetLength() - 1] == u'\\';
    // For a file, a failure to make its directory is not reported here; the save that follows
    // fails then and logs the entry's name.
    if (MakeDirectoryForFile(target) == 0 && folder) {
      AddMessage(KString(u"Cannot make the folder ") + shown);
      ok = 0;
    } else if (!folder) {
      if (reader.SaveCurrentFileOnDisk(target, nullptr, 0) == 0) {
        KString line;
        line.Format(u"Cannot save inzip file %s", info.name);
        AddMessage(line);
        ok = 0;
      } else {
        KString line;
        // GetFileLength can give a negative value, which would turn into a huge number as
        // unsigned; it is shown as 0 instead.
        line.Format(u"Saved upgrade file %s (%I64u bytes)", shown,
                    static_cast<uint64_t>(std::max<int64_t>(GetFileLength(target), 0)));
        AddMessage(line);
      }
    }
    // The result can be ignored: the loop is bounded by count, and CheckEntries has already
    // stepped through the same entries.
    reader.GoToNextFile();
  }
  // Here 0 means success, unlike in most calls of this class.
  if (ok != 0 && CFileAPI::rename_file(staging, m_RootFolder) != 0) {
    AddMessage(KString(u"Cannot move ") + staging + u" to " + m_RootFolder);
    ok = 0;
  }
  if (ok == 0) DeleteDirectory(staging, nullptr);
  return ok;
}

// ---- CUpgradeFTPDownloader ----

CUpgradeFTPDownloader::CUpgradeFTPDownloader(CFTPclient &client, const KString &folder)
    : m_pClient(&client), m_Folder(folder), m_LocalFile(GenerateTempFileName()) {}

// Extract already removes both files; this covers the runs that ended before it.
CUpgradeFTPDownloader::~CUpgradeFTPDownloader() { RemoveDownload(m_LocalFile); }

int CUpgradeFTPDownloader::Process() {
  return RunProcess(
      m_LocalFile, [this] { return Download(); }, [this] { return DownloadSignature(); },
      [this] { return Delete(); }, [this] { UploadLogs(); });
}

// Looks for the archive in the folder's listing and fetches it. Returns 0 without a message when
// the listing holds no such file, since then no update is waiting.
int CUpgradeFTPDownloader::Download() {
  // Cleared first, because an empty name is what marks "not found" further down.
  m_RemoteFile.Empty();
  uint64_t size = 0;
  if (m_pClient->ChangeDirectory(m_Folder, 0) == 0) {
    AddMessage(KString(u"Cannot CWD to ") + m_Folder);
  } else {
    ClassLinkList2<CFTPclient::CFileInfo> listing;
    CFTPclient::CListingType type = CFTPclient::NO_LISTING;
    if (m_pClient->ListCurrentDirectory(listing, &type, CFTPclient::LIST_FILES) == 0)
      AddMessage(KString(u"Cannot LIST ") + m_Folder);
    for (CFTPclient::CFileInfo *entry = listing.GetFirst(); entry != nullptr;
         entry = listing.GetNext()) {
      if (CompareStringsNoCase(entry->Name, ARCHIVE_NAME) == 0) {
        // Keeps the server's own spelling of the name, as the match ignores case but the server
        // may not. If several names match, the last one listed wins.
        m_RemoteFile = JoinRemote(m_Folder, entry->Name);
        size = entry->Size;
      }
    }
    CFTPclient::FreeListingResult(listing);
  }
  if (m_RemoteFile.IsEmpty()) return 0;
  if (m_LocalFile.IsEmpty()) {
    AddMessage(KString(u"Cannot make a temporary file for ") + m_RemoteFile);
    return 0;
  }
  // Uses the size given in the listing, so an archive that is too large is refused before any of
  // it is transferred. A size equal to the limit passes.
  if (size > GetSizeLimit()) {
    KString line;
    line.Format(
        u"The update is refused: '%s' takes %I64u bytes, more than the limit of %I64u "
        u"bytes (setting \"AutomaticUpdateSizeLimitMB\").",
        m_RemoteFile, size, GetSizeLimit());
    AddMessage(line);
    AddMessage(u"The update archive stays on the server.");
    return 0;
  }
  // Emptied so that the messages copied into the log after a failure belong to this transfer
  // alone.
  m_pClient->ClearMessages();
  CFTPclient::CMoveFileInfo info(CFTPclient::DOWNLOAD);
  KString line;
  if (m_pClient->MoveFileW(m_RemoteFile, m_LocalFile, info) != 0) {
    line.Format(u"File '%s' downloaded to '%s'.", m_RemoteFile, m_LocalFile);
    AddMessage(line);
    return 1;
  }
  line.Format(u"Cannot download '%s' to '%s'", m_RemoteFile, m_LocalFile);
  AddMessage(line);
  const KStringArray &messages = m_pClient->GetMessages();
  for (int i = 0; i < messages.GetSize(); ++i) AddMessage(KString(u"> ") + messages.GetAt(i));
  RemoveLocal(m_LocalFile);
  return 0;
}

// Builds both names from what Download left behind, so it must run after a Download that
// succeeded.
int CUpgradeFTPDownloader::DownloadSignature() {
  const KString remote = m_RemoteFile + SIGNATURE_SUFFIX;
  const KString local = m_LocalFile + SIGNATURE_SUFFIX;
  m_pClient->ClearMessages();
  CFTPclient::CMoveFileInfo info(CFTPclient::DOWNLOAD);
  if (m_pClient->MoveFileW(remote, local, info) != 0) return 1;
  KString line;
  line.Format(u"Cannot download '%s' to '%s'", remote, local);
  AddMessage(line);
  RemoveLocal(local);
  return 0;
}

int CUpgradeFTPDownloader::Delete() {
  int result = 0;
  // The archive goes first and alone decides the result; a signature that cannot be deleted is
  // only logged.
  for (const KString &remote : {m_RemoteFile, m_RemoteFile + SIGNATURE_SUFFIX}) {
    const int deleted = m_pClient->DeleteFileW(remote) != 0 ? 1 : 0;
    AddMessage(KString(deleted != 0 ? u"Deleted remote file " : u"Cannot delete remote file ") +
               remote);
    if (remote == m_RemoteFile) result = deleted;
  }
  return result;
}

// Returns the number of logs that could not be sent. One failure does not stop the others.
unsigned int CUpgradeFTPDownloader::UploadLogs() {
  KStringArray files;
  CUpgradeUtil::GetLogFiles(files);
  unsigned int failed = 0;
  for (int i = 0; i < files.GetSize(); ++i) {
    const KString file = files.GetAt(i);
    m_pClient->ClearMessages();
    CFTPclient::CMoveFileInfo info(CFTPclient::UPLOAD);
    if (m_pClient->MoveFileW(JoinRemote(m_Folder, GetShortFileName(file)), file, info) != 0)
      MarkSent(file);
    else
      ++failed;
  }
  return failed;
}

// ---- CUpgradeAmazonS3Downloader ----

CUpgradeAmazonS3Downloader::CUpgradeAmazonS3Downloader(CAmazonS3API &client,
                                                       const KStringArray &list, const KString &key)
    : m_pClient(&client), m_Key(key), m_LocalFile(GenerateTempFileName()) {
  // The bucket is the last element of the list; with an empty list m_Bucket keeps its initial
  // value.
  if (list.GetSize() > 0) m_Bucket = list.GetAt(list.GetSize() - 1);
}

CUpgradeAmazonS3Downloader::~CUpgradeAmazonS3Downloader() { RemoveDownload(m_LocalFile); }

int CUpgradeAmazonS3Downloader::Process() {
  return RunProcess(
      m_LocalFile, [this] { return Download(); }, [this] { return DownloadSignature(); },
      [this] { return Delete(); }, [this] { UploadLogs(); });
}

// Asks for the key directly, without a listing, so a missing update shows up as a failed request
// and has to be told apart from real errors by its error code.
int CUpgradeAmazonS3Downloader::Download() {
  if (m_LocalFile.IsEmpty()) {
    AddMessage(KString(u"Cannot make a temporary file for ") + m_Key);
    return 0;
  }
  KString line;
  if (m_pClient->GetObjectW(m_Bucket, m_Key, m_LocalFile, nullptr, nullptr) != 0) {
    line.Format(u"File '%s' downloaded to '%s'.", m_Key, m_LocalFile);
    AddMessage(line);
    return 1;
  }
  const CAmazonS3API::CResponseInfo &outcome = m_pClient->GetRequestInfo();
  // No update waiting: the ordinary case, not worth a line.
  if (CompareStringsNoCase(outcome.ServiceErrorCode, u"NoSuchKey") == 0) return 0;
  line.Format(u"Cannot download '%s' to '%s'", m_Key, m_LocalFile);
  AddMessage(line);
  AddMessage(KString(u"> ") + outcome.ServiceErrorCode);
  AddMessage(KString(u"> ") + outcome.ServiceErrorMessage);
  RemoveLocal(m_LocalFile);
  return 0;
}

int CUpgradeAmazonS3Downloader::DownloadSignature() {
  const KString key = m_Key + SIGNATURE_SUFFIX;
  const KString local = m_LocalFile + SIGNATURE_SUFFIX;
  if (m_pClient->GetObjectW(m_Bucket, key, local, nullptr, nullptr) != 0) return 1;
  const CAmazonS3API::CResponseInfo &outcome = m_pClient->GetRequestInfo();
  KString line;
  line.Format(u"Cannot download '%s' to '%s'", key, local);
  AddMessage(line);
  AddMessage(KString(u"> ") + outcome.ServiceErrorCode);
  // Removes whatever a failed request may have left, so that a partial signature does not reach
  // the check.
  RemoveLocal(local);
  return 0;
}

int CUpgradeAmazonS3Downloader::Delete() {
  int result = 0;
  for (const KString &key : {m_Key, m_Key + SIGNATURE_SUFFIX}) {
    const int deleted = m_pClient->DeleteObject(m_Bucket, key) != 0 ? 1 : 0;
    AddMessage(KString(deleted != 0 ? u"Deleted remote file " : u"Cannot delete remote file ") +
               key);
    // As with FTP, only the archive's own deletion counts for the result.
    if (key == m_Key) result = deleted;
  }
  return result;
}

unsigned int CUpgradeAmazonS3Downloader::UploadLogs() {
  const int slash = m_Key.ReverseFind(u'/');
  // A key at the bucket's top has no folder for the logs: they wait.
  if (slash < 0) return 0;
  // The logs go into a folder beside the archive: the key "a/b/x.zip" has its last slash at 3,
  // which gives "a/b/upgradelogs/".
  const KString prefix = m_Key.Left(slash) + u"/upgradelogs/";
  KStringArray files;
  CUpgradeUtil::GetLogFiles(files);
  unsigned int failed = 0;
  for (int i = 0; i < files.GetSize(); ++i) {
    const KString file = files.GetAt(i);
    if (m_pClient->PutObject(m_Bucket, prefix + GetShortFileName(file), file, u"private", nullptr,
                             nullptr) != 0)
      MarkSent(file);
    else
      ++failed;
  }
  return failed;
}
