// The FTP destination: the log-on to the first server that accepts the account, the root and the
// set folders on the server, uploads with their check files, the listing of a set, and purge.
#include "storage/ftpstorage.h"

#include <algorithm>
#include <mutex>

#include "archive/compress.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "foundation/strconv.h"
#include "net/amazons3.h"
#include "net/upgradedownloader.h"
#include "net/wininetdownloader.h"
#include "storage/deletedlist.h"
#include "storage/storagefactory.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"

namespace pf = custrel::platform;
using custrel::settings::HostValue;

namespace {

constexpr char16_t kPreBackupCommands[] = u"custom_pre_backup_commands.txt";

constexpr int kConnectingText = 2471;
constexpr int kMoveFailedText = 134;
constexpr int kMovingText = 2922;
constexpr int kMoveFailedQuestion = 2921;
// The host's questions: whether the earlier archives move to the named folder.
constexpr int kMoveArchivesQuestion = 18;
// DoOpen also uses these text ids as its error value, where 0 means success, so an id must not be
// 0.
constexpr int kNoServerText = 2799;
constexpr int kNoRootText = 2810;
constexpr int kRetryText = 3353;
constexpr int kCancelledText = 357;
constexpr int kLockedAttempts = 5;
// 300 steps of 100 ms make a wait of 30 seconds between two attempts, while a cancel is noticed
// after about a tenth of a second.
constexpr int kRetrySteps = 300;
constexpr uint32_t kRetryStepMs = 100;
// The host's constants: the user template of the log-on ("$(USER)" stands for the
// destination's user), whether check files are written, the upload attempts and their time.
constexpr int kUserTemplateConstant = -10;
constexpr int kCheckFilesConstant = -18;
constexpr int kRetryTimeConstant = -20;
constexpr int kAttemptsConstant = -21;
// The quick download's signing service: "key,address".
constexpr int kQuickDownloadConstant = -27;
// The host's question whether uploads go to the redirect folder (answer 2: yes), and the warning
// of a failed duplicate copy.
constexpr int kRedirectQuestion = 37;
constexpr unsigned kRedirectYes = 2;
constexpr int kDuplicateFailedText = 3481;

constexpr int kQuotaWarningText = 3466;
constexpr int kQuotaMaximumText = 3467;
constexpr int kQuotaErrorText = 3468;

constexpr int kFolderNameLength = 50;
// Seconds for which a measurement of the account's size stands.
constexpr int64_t kMeasurementAge = 1200;
// Folders deeper than this below the home folder are not walked (a server's looping links).
constexpr int kMaxFolderDepth = 64;
// Marks a failed measurement, which must stay distinct from 0, the size of an empty account. Test
// for it before adding to a size: the sum would wrap round to a small number.
constexpr uint64_t kNotMeasured = ~uint64_t{0};
// One space, ten characters of date, one space and five of time.
constexpr int kOldFilesSuffixLength = 17;

// In bytes, the volume limits below are 3 MB, 12 MB and 1 GB.
constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kSmallVolume = 3145728;
constexpr uint64_t kLargeSetVolume = 12582912;
constexpr uint64_t kMaxVolume = 1073741824;

KString Text(int id, const char16_t *fallback) {
  const KString text = HostValue(id);
  return text.IsEmpty() ? KString(fallback) : text;
}

// Without a configuration database a setting reads as empty, the same as one that is not set.
KString Setting(const char16_t *name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
}

int64_t SettingNumber(const char16_t *name) {
  const KString text = Setting(name);
  return custrel::LeadingInt64(static_cast<const char16_t *>(text), custrel::DecimalBlanks::kC);
}

// The setting's text, or the host's message when the setting is empty.
KString SettingOrText(const char16_t *name, int id, const char16_t *fallback) {
  const KString text = Setting(name);
  return text.IsEmpty() ? Text(id, fallback) : text;
}

// Zero and negative settings give 0, which SendFile takes as no quota; a plain cast would turn -1
// into a huge one. 500 gives 524288000 bytes.
uint64_t Megabytes(int64_t value) {
  return value > 0 ? static_cast<uint64_t>(value) * kMegabyte : 0;
}

int64_t HostNumber(int id) {
  const KString text = HostValue(id);
  return custrel::LeadingInt64(static_cast<const char16_t *>(text), custrel::DecimalBlanks::kC);
}

// Both separators count, as the name may be a local or a server path. A path that ends in a
// separator gives an empty name, which IsPlainEntryName then refuses.
KString ShortName(const KString &name) {
  const int slash = std::max(name.ReverseFind(u'/'), name.ReverseFind(u'\\'));
  return name.Mid(slash + 1);
}

// The last dot decides, so "set.zip.00001A2B.crc", the form SendFile writes, is a check file while
// "set.zip" is not.
bool HasCheckFileExtension(const KString &name) {
  const int dot = name.ReverseFind(u'.');
  return dot >= 0 && CompareStringsNoCase(name.Mid(dot), u".crc") == 0;
}

KString Joined(const KString &folder, const KString &name) {
  KString path = folder;
  if (path.IsEmpty() || path[path.GetLength() - 1] != u'/') path += u'/';
  path += name;
  return path;
}

// The client's list is not cleared here. A caller that wants the messages of one command alone
// clears the list before that command.
void AppendMessages(KStringArray &errors, CFTPclient &client) {
  const KStringArray &messages = client.GetMessages();
  for (int i = 0; i < messages.GetSize(); ++i) errors.Add(messages[i]);
}

}  // namespace

namespace custrel::storage {

void RegisterFtpStorage() {
  RegisterStorageMaker(StorageKind::Ftp, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageFtp(info);
  });
}

}  // namespace custrel::storage

// The quick download's source is read once for the life of the object; QuickDownlloadPrepare
// splits it into its parts at each use.
CBackupStorageFtp::CBackupStorageFtp(CBackupStorageInfo &info) : CBackupStorage(info, u"Ftp") {
  m_QuickDownloadSource = HostValue(kQuickDownloadConstant);
}

// Closing must happen here, while m_Client and the listing still exist and virtual calls still
// reach this class; in the base destructor both would be gone. CBackupStorageFtpCopy closes in its
// own destructor as well, so the call can come twice for one object.
CBackupStorageFtp::~CBackupStorageFtp() { CBackupStorage::Close(); }

int CBackupStorageFtp::IsOpened() { return m_Client.IsLogged(); }

// The host field may name several servers, split at semicolons and tried in order until one
// accepts the account. "one; two" tries "one" and then "two", with blanks trimmed and empty parts
// skipped. Each try works on a copy, so FTPLogon keeps the full list and the plain user name for
// the next open. Returns 0 when no server accepts or none is named.
int CBackupStorageFtp::LogOnToFTPServer(CFTPclient &client) {
  client.LogOffServer();
  KStringArray servers;
  FTPLogon.Host.DivideOnParts(servers, u';');
  const KString userTemplate = HostValue(kUserTemplateConstant);
  CFTPclient::CProxyInfo proxy;
  for (int i = 0; i < servers.GetSize(); ++i) {
    KString server = servers[i];
    server.TrimLeft();
    server.TrimRight();
    if (server.IsEmpty()) continue;
    CFTPclient::CLogonInfo logon = FTPLogon;
    logon.Host = server;
    // With the template "site|$(USER)" and the user "backup", the log-on is sent as "site|backup".
    // An empty template leaves the user as it is.
    if (!userTemplate.IsEmpty()) {
      logon.User = userTemplate;
      logon.User.Replace(u"$(USER)", FTPLogon.User);
    }
    // Clearing before each try means that, when all fail, DoOpen reports the messages of the last
    // server tried.
    client.ClearMessages();
    if (client.LogOnToServer(logon, proxy, 1) != 0) return 1;
  }
  return 0;
}

// A home folder of "/" and a setting of "backups" give "/backups/hotcopy"; without the setting it
// is "/hotcopy". The result has no slash at its end, and GetFullFTPPath and
// DownloadRepairInformation add their own. The client must be logged on, since the home folder is
// asked of it.
KString CBackupStorageFtp::GetRootFTPPath() {
  KString root = m_Client.GetHomeFolder();
  if (pConfDB != nullptr) root += pConfDB->GetValue(u"CustomRootFTPFolder");
  if (root.IsEmpty() || root[root.GetLength() - 1] != u'/') root += u'/';
  root += u"hotcopy";
  return root;
}

// On the server a set is known by the first 50 characters of its description. Without a host the
// name is empty: purge and the move of earlier archives then do nothing, while the listing takes
// in the folders of all sets.
KString CBackupStorageFtp::GetFTPFolderName() const {
  IBackupStorageHost *host = GetStorageHost();
  if (host == nullptr) return KString();
  return host->GetDisplayDescription().Left(kFolderNameLength);
}

// Needs m_Root, which DoOpen sets after the log-on.
KString CBackupStorageFtp::GetFullFTPPath() {
  KString path;
  path.Format(u"%s/%s", m_Root, GetFTPFolderName());
  return path;
}

// Names from a server's listing pass this test before they are joined to a folder. A separator or
// ".." in a name would let a delete, a rename or a walk act outside the folder listed, and "."
// would make a walk enter the same folder again.
int CBackupStorageFtp::IsPlainEntryName(const KString &name) {
  return !name.IsEmpty() && name.Find(u'/') < 0 && name.Find(u'\\') < 0 && name != u"." &&
                 name != u".."
             ? 1
             : 0;
}

// Matches the text character by character against the form, where a '0' stands for any digit and
// other characters must be equal. The text must end right after the 17 characters. It checks the
// shape alone, so " 99.99.2024 99.99" passes too. Null or shorter text gives 0.
int CBackupStorageFtp::IsOldFilesPrefix(const char16_t *text) {
  static constexpr char16_t kForm[] = u" 00.00.0000 00.00";
  if (text == nullptr) return 0;
  for (int i = 0; i < kOldFilesSuffixLength; ++i) {
    const char16_t c = text[i];
    if (c == 0) return 0;
    if (kForm[i] == u'0' ? (c < u'0' || c > u'9') : c != kForm[i]) return 0;
  }
  return text[kOldFilesSuffixLength] == 0 ? 1 : 0;
}

// For the set folder "Docs", the names "docs" and "Docs 05.03.2024 14.30" belong to the set, while
// "Docs2" and "Docs old" do not. An empty set folder matches nothing.
int CBackupStorageFtp::IsSetFolder(const KString &folder, const KString &setFolder) {
  const int length = setFolder.GetLength();
  if (length == 0 || folder.GetLength() < length ||
      CompareStringsNoCaseLen(folder, setFolder, static_cast<unsigned>(length)) != 0)
    return 0;
  if (folder.GetLength() == length) return 1;
  return IsOldFilesPrefix(static_cast<const char16_t *>(folder) + length);
}

int CBackupStorageFtp::DoOpen(KStringArray &errors) {
  // A set that a backup or restore of this process runs waits for a server that is down for a
  // moment: up to five attempts, half a minute apart, the host asked at every step of the wait.
  IBackupStorageHost *host = GetStorageHost();
  // Outside a running set there is a single attempt, so a failed open returns without any wait.
  const int attempts = host != nullptr && host->IsSetRunning() != 0 ? kLockedAttempts : 1;
  int error = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    UpdateStatusText(kConnectingText);
    m_Client.ClearMessages();
    // Reset for each attempt, so that a late success is not reported with the error of an earlier
    // one.
    error = 0;
    if (LogOnToFTPServer(m_Client) == 0) {
      error = kNoServerText;
    } else {
      // The root is built after each log-on because it begins with the home folder of the server
      // that accepted.
      m_Root = GetRootFTPPath();
      if (m_Client.ChangeDirectory(m_Root, 1) == 0) {
        error = kNoRootText;
      } else {
        // Every open looks for an automatic update in the root; what it finds does not change
        // the open.
        CUpgradeFTPDownloader update(m_Client, m_Root);
        update.Process();
        break;
      }
    }
    UpdateStatusText(kRetryText);
    // No wait follows the last attempt: five attempts have four waits, two minutes in all besides
    // the time the attempts take.
    if (attempt == attempts) break;
    bool cancelled = false;
    for (int step = 0; step < kRetrySteps && !cancelled; ++step) {
      pf::SleepMs(kRetryStepMs);
      cancelled = SendProcessMessage(1, 0) == 0;
    }
    // The cancel replaces the connection error, so the caller is told of the cancel and not of the
    // server.
    if (cancelled) {
      error = kCancelledText;
      break;
    }
  }
  UpdateStatusText(kConnectingText);
  if (error == 0) {
    // A set may keep a local copy of every upload in the folder its own setting names.
    m_DuplicateFolder.Empty();
    if (host != nullptr) {
      KString name;
      // The setting's name carries the full description, not the one cut to 50 characters that
      // names the folder on the server.
      name.Format(u"duplicate_ftp_storage_%s", host->GetDisplayDescription());
      m_DuplicateFolder = Setting(name);
      m_DuplicateFolder.CheckCorrectPath();
    }
    return 1;
  }
  const char16_t *fallback = error == kNoServerText ? u"No FTP server accepted the log-on."
                             : error == kNoRootText
                                 ? u"The root folder cannot be made on the server."
                                 : u"Cancelled.";
  errors.Add(Text(error, fallback));
  AppendMessages(errors, m_Client);
  // A failure of the root folder leaves the client logged on; logging off here makes IsOpened
  // agree with the 0 returned.
  m_Client.LogOffServer();
  return 0;
}

// Resetting the position along with the listing matters: m_Current is an index into m_Listing, and
// -1 makes DownloadCurrentFile and DeleteCurrentFile return 0 at once.
void CBackupStorageFtp::DoClose() {
  m_Listing.clear();
  m_Next = 0;
  m_Current = -1;
  if (IsOpened()) m_Client.LogOffServer();
}

// Sends one file in a fixed order: redirect, quota, folder, upload, local duplicate, check file.
// The result is that of the upload, or of the copy when redirected; a failed duplicate or check
// file does not change it. A target name without a plain last part gives 0 with no message.
int CBackupStorageFtp::SendFile(const char16_t *localFile, const char16_t *targetName,
                                const char16_t *, KStringArray &errors) {
  const KString target(targetName);
  const KString name = ShortName(target);
  if (IsPlainEntryName(name) == 0) return 0;
  // Information files go to the root, the place where DownloadRepairInformation looks for them;
  // other files go to the set's folder.
  const int informationFile = CBackupFileNames::IsBackupInformationFile(name);
  const KString folder = informationFile ? m_Root : GetFullFTPPath();
  const bool logFile = name.GetLength() >= 4 && CompareStringsNoCaseLen(name, u"log_", 4) == 0;
  const int64_t length = GetFileLength(localFile);
  int redirected = 0;
  // Comes before any command to the server, so a redirected file needs neither quota nor
  // connection.
  if (RedirectToDiskFolder(localFile, name, informationFile, redirected) != 0) return redirected;
  // Zero marks the first upload of this object, when the limits are read. UpdateCurrentStorageSize
  // measures without regard to age while the time is still 0, so the time is set after it. It is
  // set even without a maximum quota, so that this block does not run again.
  if (m_LastMeasured == 0) {
    const int64_t bandwidth = SettingNumber(u"FTPBackupArchiveBandwidthLimit");
    if (bandwidth > 0)
      m_Client.SetBandwidthLimit(static_cast<unsigned>(std::min<int64_t>(bandwidth, 0xFFFFFFF)));
    m_WarningQuota = Megabytes(SettingNumber(u"FTPStorageWarningQuota"));
    m_MaximumQuota = Megabytes(SettingNumber(u"FTPStorageMaximumQuota"));
    if (m_MaximumQuota > 0) UpdateCurrentStorageSize();
    m_LastMeasured = pf::WallSeconds();
  }
  // Both quotas must be set for the check to run. Information files and logs are exempt, so a full
  // account does not hold them back.
  const bool quota =
      !informationFile && !logFile && length >= 0 && m_WarningQuota > 0 && m_MaximumQuota > 0;
  if (quota && CheckQuota(static_cast<uint64_t>(length), errors) == 0) return 0;
  // This must follow the quota check, whose measurement walks the account and leaves the client in
  // another folder. The upload below gives a bare name and lands in the current folder.
  if (m_Client.ChangeDirectory(folder, 1) == 0) {
    errors.Add(Text(kNoRootText, u"The folder cannot be made on the server."));
    AppendMessages(errors, m_Client);
    return 0;
  }
  DWORD crc = 0;
  // The CRC is taken from the local file, so the check file describes what was meant to arrive. If
  // it cannot be computed, the archive goes without a check file.
  const bool checkFile = HostNumber(kCheckFilesConstant) != 0 && GetFileCRC(localFile, crc) != 0;
  m_Client.ClearMessages();
  CFTPclient::CMoveFileInfo record(CFTPclient::UPLOAD);
  record.Callback = &CBackupStorage::CopyTransferCallback;
  record.Context = this;
  if (m_Client.MoveFileW(name, localFile, record) == 0) {
    AppendMessages(errors, m_Client);
    return 0;
  }
  // Adding the upload keeps the size current between two measurements: 900 MB measured plus a 50
  // MB archive counts as 950 MB for the next file. An unmeasured size is left alone, as adding
  // would turn the marker into a small number.
  if (quota && m_CurrentSize != kNotMeasured) {
    m_CurrentSize += static_cast<uint64_t>(length);
    ++m_UploadsCounted;
  }
  if (!m_DuplicateFolder.IsEmpty()) {
    // A failed duplicate is a warning only: the upload itself went through. An information file
    // replaces its earlier duplicate; an archive never overwrites one.
    const KString duplicate = m_DuplicateFolder + name;
    if (CopyFileWithCallback(localFile, duplicate, informationFile ? 0 : 1, nullptr, nullptr, 0) ==
        0) {
      // Read at once, before the calls to the host and for the texts can replace the error.
      const DWORD error = pf::GetLastError();
      IBackupStorageHost *host = GetStorageHost();
      if (host != nullptr) {
        KString line;
        line.Format(Text(kDuplicateFailedText, u"Cannot copy %s to %s"), localFile, duplicate);
        host->WriteToLog(IBackupStorageHost::LOG_WARNING, line);
        host->WriteToLog(IBackupStorageHost::LOG_WARNING,
                         KString(u"> ") + GetSystemErrorText(error));
        host->WriteToLog(IBackupStorageHost::LOG_WARNING, u"");
      }
    }
  }
  if (checkFile) {
    // The check file carries the archive's CRC-32 in its name and a single line feed.
    KString checkName;
    // For "set.zip" with the CRC 1A2B the name is "set.zip.00001A2B.crc"; the eight digits are
    // padded with zeros.
    checkName.Format(u"%s.%08X.crc", name, static_cast<unsigned>(crc));
    const KString temp = GenerateTempFileName();
    if (!temp.IsEmpty()) {
      CFileHandle file = CFileAPI::open_wb(temp, CFileAPI::SHARE_DENYWR, FILE_ATTRIBUTE_NORMAL);
      if (file.IsOK() && file.write("\n", 1) == 1) {
        // Closed before the upload, so that the line feed is written out and the file can be
        // opened for reading. The close after this block serves a failed write, since Windows may
        // refuse to remove a file that is still open.
        file.close();
        CFTPclient::CMoveFileInfo checkRecord(CFTPclient::UPLOAD);
        checkRecord.Callback = &CBackupStorage::CopyTransferCallback;
        checkRecord.Context = this;
        m_Client.MoveFileW(checkName, temp, checkRecord);
      }
      file.close();
      RemoveFile(temp);
    }
  }
  return 1;
}

// Returns 1 when the file was dealt with here, with the result of the copy in sent, and 0 when
// SendFile must go on to the server. A failed copy therefore does not fall back to an upload.
int CBackupStorageFtp::RedirectToDiskFolder(const char16_t *localFile, const KString &name,
                                            int informationFile, int &sent) {
  const KString setting = Setting(u"RedirectFTPTransfersToDiskFolder");
  if (setting.IsEmpty()) return 0;
  IBackupStorageHost *host = GetStorageHost();
  // -1 means not asked yet. The host is asked once and the answer holds for the object's later
  // files; without a host the answer is no.
  if (m_RedirectAnswer == -1)
    m_RedirectAnswer =
        host != nullptr && host->SendTextMessage(kRedirectQuestion, setting) == kRedirectYes ? 1
                                                                                             : 0;
  if (m_RedirectAnswer != 1) return 0;
  KString folder = setting;
  folder.CheckCorrectPath();
  // The same layout as on the server: information files directly in the folder, the others in a
  // subfolder named after the set.
  if (!informationFile) {
    folder += GetFTPFolderName();
    folder.CheckCorrectPath();
  }
  MakeDirectory(folder);
  sent = CopyFileWithCallback(localFile, folder + name, 0, &CBackupStorage::CopyTransferCallback,
                              this, 1);
  return 1;
}

// With a warning quota of 800 MB and a maximum of 1000 MB, 790 used and 20 to send give 810: a
// warning, and the upload goes on. 990 and 20 give 1010, which is refused with an error. Reaching
// a quota exactly does not exceed it. Each warning is written once per object.
int CBackupStorageFtp::CheckQuota(uint64_t length, KStringArray &errors) {
  UpdateCurrentStorageSize();
  IBackupStorageHost *host = GetStorageHost();
  // An account that cannot be measured does not stop the backup. The case must be settled before
  // the sums below, where the marker would wrap round and pass as a small size.
  if (m_CurrentSize == kNotMeasured) {
    if (m_SizeErrorWarned == 0 && host != nullptr) {
      host->WriteToLog(IBackupStorageHost::LOG_WARNING,
                       SettingOrText(u"FTPStorageErrorText", kQuotaErrorText,
                                     u"The size of the FTP account cannot be measured."));
      host->WriteToLog(IBackupStorageHost::LOG_WARNING, u"");
    }
    m_SizeErrorWarned = 1;
    return 1;
  }
  if (m_CurrentSize + length > m_MaximumQuota) {
    errors.Add(SettingOrText(u"FTPStorageMaximumText", kQuotaMaximumText,
                             u"The FTP account reached its maximum quota."));
    return 0;
  }
  if (m_CurrentSize + length > m_WarningQuota) {
    if (m_QuotaWarned == 0 && host != nullptr) {
      host->WriteToLog(IBackupStorageHost::LOG_WARNING,
                       SettingOrText(u"FTPStorageWarningText", kQuotaWarningText,
                                     u"The FTP account reached its warning quota."));
      host->WriteToLog(IBackupStorageHost::LOG_WARNING, u"");
    }
    m_QuotaWarned = 1;
  }
  return 1;
}

// A measurement lists the folders of the whole account, so it stands for 1200 seconds, or 20
// minutes. A failed one stands as long, which keeps an unreadable account from being walked again
// for each archive.
void CBackupStorageFtp::UpdateCurrentStorageSize() {
  const int64_t now = pf::WallSeconds();
  if (m_LastMeasured != 0 && now - m_LastMeasured <= kMeasurementAge) return;
  m_CurrentSize = GetStorageSize();
  m_LastMeasured = now;
}

// The quota concerns the account, so files outside the root folder count as well.
uint64_t CBackupStorageFtp::GetStorageSize() {
  return GetStorageFolderSize(m_Client.GetHomeFolder());
}

// One folder that cannot be listed, or lies too deep, makes the whole result kNotMeasured. A
// partial sum would look like free space and let uploads pass the quota.
uint64_t CBackupStorageFtp::GetStorageFolderSize(const char16_t *folder, int depth) {
  ClassLinkList2<CFTPclient::CFileInfo> entries;
  if (depth > kMaxFolderDepth || m_Client.ChangeDirectory(folder, 0) == 0 ||
      m_Client.ListCurrentDirectory(entries, nullptr,
                                    CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS) == 0)
    return kNotMeasured;
  uint64_t total = 0;
  for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext()) {
    if (IsPlainEntryName(e->Name) == 0) continue;
    if (!e->IsFolder) {
      total += e->Size;
      continue;
    }
    const uint64_t size = GetStorageFolderSize(Joined(KString(folder), e->Name), depth + 1);
    if (size == kNotMeasured) return kNotMeasured;
    total += size;
  }
  return total;
}

// With refresh the server is listed again: the files in the root and those directly in the set's
// folders, moved archives included. Without it the stored listing is just rewound. Entries hold
// full server paths, so later downloads and deletes do not depend on the client's current folder.
// Returns 0 when the root or one of the set's folders cannot be listed.
int CBackupStorageFtp::RestartFileListPosition(int refresh) {
  if (refresh) {
    if (!m_QuickDownloadFile.IsEmpty()) {
      RemoveFile(m_QuickDownloadFile);
      m_QuickDownloadFile.Empty();
    }
    m_Listing.clear();
    ClassLinkList2<CFTPclient::CFileInfo> entries;
    if (m_Client.ChangeDirectory(m_Root, 0) == 0 ||
        m_Client.ListCurrentDirectory(
            entries, nullptr,
            CFTPclient::LIST_EMPTY_FIRST | CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS) == 0)
      return 0;
    const KString setFolder = GetFTPFolderName();
    for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext()) {
      if (IsPlainEntryName(e->Name) == 0) continue;
      if (!e->IsFolder) {
        CFTPclient::CFileInfo file = *e;
        file.Name = Joined(m_Root, e->Name);
        m_Listing.push_back(file);
        continue;
      }
      if (!setFolder.IsEmpty() && IsSetFolder(e->Name, setFolder) == 0) continue;
      const KString folder = Joined(m_Root, e->Name);
      ClassLinkList2<CFTPclient::CFileInfo> files;
      if (m_Client.ChangeDirectory(folder, 0) == 0 ||
          m_Client.ListCurrentDirectory(files, nullptr, CFTPclient::LIST_FILES) == 0)
        return 0;
      for (auto *f = files.GetFirst(); f != nullptr; f = files.GetNext()) {
        if (IsPlainEntryName(f->Name) == 0 || f->IsFolder) continue;
        CFTPclient::CFileInfo file = *f;
        file.Name = Joined(folder, f->Name);
        m_Listing.push_back(file);
      }
    }
  }
  // Callers see archives and information files but no check files. Removing entries shifts the
  // indices, so the position is reset afterwards.
  std::erase_if(m_Listing,
                [](const CFTPclient::CFileInfo &f) { return HasCheckFileExtension(f.Name); });
  m_Next = 0;
  m_Current = -1;
  return 1;
}

// Steps to the next file and leaves m_Current on it for DownloadCurrentFile and DeleteCurrentFile.
// Both the end of the listing and a cancel return 0, so the caller has to tell them apart itself.
// RestartFileListPosition must have filled the listing.
int CBackupStorageFtp::GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context,
                                       int fullPath) {
  while (m_Next < m_Listing.size()) {
    m_Current = static_cast<long>(m_Next++);
    if (cancelled != nullptr && cancelled(context)) return 0;
    const CFTPclient::CFileInfo &entry = m_Listing[static_cast<size_t>(m_Current)];
    if (entry.IsFolder) continue;
    file.Name = fullPath ? entry.Name : ShortName(entry.Name);
    file.Stat = _stat64{};
    file.Stat.st_size = static_cast<int64_t>(entry.Size);
    // A listing carries one time per file, which fills all three time fields.
    const int64_t modified = KDateUtil::SystemTimeToTime(entry.DateTime);
    file.Stat.st_mtime = modified;
    file.Stat.st_atime = modified;
    file.Stat.st_ctime = modified;
    return 1;
  }
  m_Current = -1;
  return 0;
}

int CBackupStorageFtp::DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) {
  if (m_Current < 0) return 0;
  const CFTPclient::CFileInfo &entry = m_Listing[static_cast<size_t>(m_Current)];
  m_Client.ClearMessages();
  // The engine fetches a catalog into a temporary file: the listed name says what it is and
  // which entry of the prepared archive holds it.
  const KString listed = ShortName(entry.Name);
  // The quick download is an attempt for catalogs alone; when it does not deliver, the ordinary
  // transfer below fetches the file.
  if ((IsCatalogFile(localFile) != 0 || IsCatalogFile(listed) != 0) &&
      QuickDownloadFile(localFile, static_cast<int64_t>(entry.Size), listed) != 0)
    return 1;
  CFTPclient::CMoveFileInfo record(CFTPclient::DOWNLOAD);
  record.Callback = &CBackupStorage::CopyTransferCallback;
  record.Context = this;
  const int result = m_Client.MoveFileW(entry.Name, localFile, record);
  if (result == 0) AppendMessages(errors, m_Client);
  return result;
}

int CBackupStorageFtp::DeleteCurrentFile() {
  if (m_Current < 0) return 0;
  // The server's file goes first. The local duplicate and the list of deleted archives are touched
  // after that succeeded, so a failed delete leaves them matching the server. The entry stays in
  // m_Listing, so a loop over GetNextFileName can delete as it goes without losing its place.
  const KString name = m_Listing[static_cast<size_t>(m_Current)].Name;
  if (m_Client.DeleteFileW(name) == 0) return 0;
  if (!m_DuplicateFolder.IsEmpty()) {
    const KString duplicate = m_DuplicateFolder + ShortName(name);
    if (IsFileExist(duplicate) != 0) RemoveFile(duplicate);
  }
  CDeletedArchiveList(GetStorageHost()).Add(name);
  return 1;
}

int CBackupStorageFtp::PurgeBackupStorage(KStringArray &errors) {
  // Purge empties the set's own folders only, chosen by the listing's rule: the set's folder
  // name itself or followed by a moved-archives suffix. A folder whose name merely contains the
  // set's name belongs to another set. The check files go with the archives, so that the emptied
  // folders can be removed.
  const KString setFolder = GetFTPFolderName();
  if (setFolder.IsEmpty()) return 1;
  ClassLinkList2<CFTPclient::CFileInfo> entries;
  if (m_Client.ChangeDirectory(m_Root, 0) == 0 ||
      m_Client.ListCurrentDirectory(entries, nullptr,
                                    CFTPclient::LIST_EMPTY_FIRST | CFTPclient::LIST_FOLDERS) == 0) {
    errors.Add(u"The root folder cannot be listed on the server.");
    AppendMessages(errors, m_Client);
    return 0;
  }
  // The caller's list may already hold messages, so success means that none were added here.
  const int before = errors.GetSize();
  for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext()) {
    if (!e->IsFolder || IsPlainEntryName(e->Name) == 0 || IsSetFolder(e->Name, setFolder) == 0)
      continue;
    const KString folder = Joined(m_Root, e->Name);
    ClassLinkList2<CFTPclient::CFileInfo> files;
    if (m_Client.ChangeDirectory(folder, 0) == 0 ||
        m_Client.ListCurrentDirectory(files, nullptr, CFTPclient::LIST_FILES) == 0) {
      errors.Add(KString(u"Cannot list ") + folder);
      AppendMessages(errors, m_Client);
      continue;
    }
    for (auto *f = files.GetFirst(); f != nullptr; f = files.GetNext()) {
      if (f->IsFolder || IsPlainEntryName(f->Name) == 0) continue;
      m_Client.ClearMessages();
      if (m_Client.DeleteFileW(Joined(folder, f->Name)) == 0) {
        errors.Add(KString(u"Cannot remove ") + Joined(folder, f->Name));
        AppendMessages(errors, m_Client);
      }
    }
    m_Client.ClearMessages();
    // The client leaves the folder before removing it, since a server may refuse to remove its
    // current folder.
    if (m_Client.ChangeDirectory(m_Root, 0) == 0 || m_Client.DeleteFolder(folder) == 0) {
      errors.Add(KString(u"Cannot remove ") + folder);
      AppendMessages(errors, m_Client);
    }
  }
  m_Listing.clear();
  m_Next = 0;
  m_Current = -1;
  return errors.GetSize() == before ? 1 : 0;
}

// Runs the command file, if there is one, and then moves the archives of earlier sessions to a
// dated folder beside the set's folder. Returns 1 when the backup may go on, which includes a new
// set and a declined move, and 0 when the move failed and was not waved through.
int CBackupStorageFtp::PrepareStorageForBackup(int runType, KStringArray &) {
  std::tm local{};
  pf::LocalTime64(pf::WallSeconds(), local);
  const KString setFolder = GetFTPFolderName();
  KString movedName, movedPath;
  // On 5 March 2024 at 14:30 the set "Docs" gets "Docs 05.03.2024 14.30", the form
  // IsOldFilesPrefix accepts; change both together, or the listing and purge lose the moved
  // archives. tm_mon counts from 0 and tm_year from 1900, hence the additions.
  movedName.Format(u"%s %02d.%02d.%04d %02d.%02d", setFolder, local.tm_mday, local.tm_mon + 1,
                   local.tm_year + 1900, local.tm_hour, local.tm_min);
  movedPath.Format(u"%s/%s", m_Root, movedName);
  const KString folder = GetFullFTPPath();
  ClassLinkList2<CFTPclient::CFileInfo> entries;
  // A new set has no folder yet.
  if (setFolder.IsEmpty() || m_Client.ChangeDirectory(folder, 0) == 0 ||
      m_Client.ListCurrentDirectory(
          entries, nullptr,
          CFTPclient::LIST_EMPTY_FIRST | CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS) == 0)
    return 1;
  IBackupStorageHost *host = GetStorageHost();
  // An administrator's command file in the set's folder is carried out by the set (through its
  // host, which applies its allow-list) and removed from the server once every command went
  // through.
  for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext()) {
    if (e->IsFolder || CompareStringsNoCase(e->Name, kPreBackupCommands) != 0) continue;
    const KString remote = Joined(folder, e->Name);
    const KString temp = GenerateTempFileName();
    if (host != nullptr && !temp.IsEmpty()) {
      CFTPclient::CMoveFileInfo record(CFTPclient::DOWNLOAD);
      // The chain keeps the order: the server's copy is deleted after the commands went through,
      // not before. Emptying the name then takes the entry out of the count and the move below,
      // because an empty name is not plain.
      if (m_Client.MoveFileW(remote, temp, record) != 0 && host->RunPreBackupCommands(temp) != 0 &&
          m_Client.DeleteFileW(remote) != 0)
        e->Name.Empty();
    }
    if (!temp.IsEmpty()) RemoveFile(temp);
    break;
  }
  int files = 0;
  for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext())
    if (!e->IsFolder && IsPlainEntryName(e->Name) != 0) ++files;
  // With no files there is nothing to move, and a run type other than 0 keeps the earlier archives
  // in place.
  if (files == 0 || runType != 0) return 1;
  if (host != nullptr && host->SendTextMessage(kMoveArchivesQuestion, movedName) == 0) return 1;
  m_Client.ClearMessages();
  SendProcessMessage(0, kMovingText);
  int result = 1;
  if (m_Client.CreateDirectoryW(movedPath) == 0) {
    result = 0;
  } else {
    for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext()) {
      if (e->IsFolder || IsPlainEntryName(e->Name) == 0) continue;
      m_Client.ClearMessages();
      const KString target = Joined(movedPath, e->Name);
      // The rename moves the file on the server, without a transfer. The first failure ends the
      // loop, and the files moved before it stay in the new folder.
      if (m_Client.RenameFile(Joined(folder, e->Name), target) != 0) continue;
      if (host != nullptr) {
        KString line;
        line.Format(Text(kMoveFailedText, u"Cannot move %s to %s"), e->Name, target);
        host->WriteToLog(IBackupStorageHost::LOG_ERROR, line);
        const KStringArray &messages = m_Client.GetMessages();
        for (int i = 0; i < messages.GetSize(); ++i)
          host->WriteToLog(IBackupStorageHost::LOG_ERROR, KString(u"> ") + messages[i]);
      }
      result = 0;
      break;
    }
  }
  if (result != 0) return 1;
  // The answer 1 lets the backup go on in spite of the failed move.
  return SendProcessMessage(5, kMoveFailedQuestion) == 1 ? 1 : 0;
}

// Walks a fresh listing and fetches the newest main information file and the repair database from
// the root. infoFile is both input and output: it names the local target and may come back with
// ".pgp" added.
int CBackupStorageFtp::DownloadRepairInformation(KString &repairFile, KString &infoFile,
                                                 KStringArray &errors) {
  if (RestartFileListPosition(1) == 0) return 1;
  const int infoLength = CBackupFileNames::SHORT_MAIN_INFO_FILE.GetLength();
  int64_t infoTime = 0, repairTime = 0;
  bool infoTaken = false, encrypted = false;
  const KString rootPrefix = m_Root + u"/";
  CDiskFileInfo file;
  while (GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    // Only the root holds a set's information files.
    const KString &path = m_Listing[static_cast<size_t>(m_Current)].Name;
    // Full paths are compared, so a file of the same name inside a set's folder is passed over.
    if (path != rootPrefix + file.Name) continue;
    const int64_t time = file.Stat.st_mtime;
    if (file.Name.GetLength() >= infoLength &&
        CompareStringsNoCaseLen(file.Name, CBackupFileNames::SHORT_MAIN_INFO_FILE,
                                static_cast<unsigned>(infoLength)) == 0) {
      // Several names can share the prefix. The first is fetched in any case and a later one when
      // its time is newer, so times of 100, 300 and 200 leave the file of 300.
      if (infoTaken && IsFileExist(infoFile) != 0 && time <= infoTime) continue;
      const int dot = file.Name.ReverseFind(u'.');
      encrypted = dot >= 0 && CompareStringsNoCase(file.Name.Mid(dot), u".pgp") == 0;
      if (DownloadCurrentFile(infoFile, errors) != 0) {
        infoTaken = true;
        infoTime = time;
      }
    } else if (CompareStringsNoCase(file.Name, CBackupFileNames::REPAIR_DATABASE_FILE) == 0) {
      if (DownloadCurrentFile(repairFile, errors) != 0) repairTime = time;
    }
  }
  // A repair database newer than the information file replaces it: with times of 2000 and 1500 the
  // fetched information file is removed.
  if (repairTime > infoTime) {
    RemoveFile(infoFile);
    return 1;
  }
  if (infoTaken && encrypted) {
    const KString renamed = infoFile + u".pgp";
    // A file left over under the new name could block the rename.
    RemoveFile(renamed);
    if (CFileAPI::rename_file(infoFile, renamed) != 0) return 0;
    infoFile = renamed;
  }
  return 1;
}

int CBackupStorageFtp::DownloadCatalogFiles(int onlyChanged, KStringArray &files) {
  return DownloadSingleMediaCatalogFiles(onlyChanged, files);
}

// A missing or non-positive constant gives 2 attempts. The limit of 1000 also keeps the cast to
// int in range.
int CBackupStorageFtp::GetMaxUploadAttempts() {
  const int64_t attempts = HostNumber(kAttemptsConstant);
  return attempts > 0 ? static_cast<int>(std::min<int64_t>(attempts, 1000)) : 2;
}

// The constant holds the seconds for all pauses together, and there is one pause fewer than
// attempts: 600 seconds with 3 attempts give 300 each. Fewer than two attempts have no pause, a
// test that also prevents a division by zero. One day is the upper limit.
int CBackupStorageFtp::GetUploadRetryTimeout() {
  const int64_t seconds = HostNumber(kRetryTimeConstant);
  const int attempts = GetMaxUploadAttempts();
  if (seconds <= 0 || attempts < 2) return 0;
  return static_cast<int>(std::min<int64_t>(seconds / (attempts - 1), 86400));
}

// The setting is read once per process, so a change takes effect after a restart. Its number
// counts megabytes: 1 is raised to 3 MB, 100 gives 104857600 bytes and 2000 is cut to 1 GB. When
// it is 0 or absent, the result is 12 MB with a host and 3 MB without one.
uint64_t CBackupStorageFtp::GetDefaultVolumeSize() {
  static std::once_flag read;
  static int64_t megabytes = 0;
  std::call_once(read, [] {
    if (pConfDB == nullptr) return;
    const KString value = pConfDB->GetValue(u"FTPBackupArchiveSize");
    megabytes =
        custrel::LeadingInt64(static_cast<const char16_t *>(value), custrel::DecimalBlanks::kC);
  });
  // The set's total of data to back up is not known to a destination: a set counts as large.
  if (megabytes == 0 && GetStorageHost() != nullptr) return kLargeSetVolume;
  // The sign is tested before the cast, and large numbers leave here before the multiplication
  // could overflow.
  if (megabytes < 0 || static_cast<uint64_t>(megabytes) >= 4096) return kMaxVolume;
  const uint64_t size = static_cast<uint64_t>(megabytes) * kMegabyte;
  return std::clamp(size, kSmallVolume, kMaxVolume);
}

// Fetches the catalogs prepared by the service into m_QuickDownloadFile, which must be named
// beforehand. The source must have exactly two parts, key and address. Returns 0 for a missing
// part, a failed signature or a failed download.
int CBackupStorageFtp::QuickDownlloadPrepare() {
  KStringArray parts;
  m_QuickDownloadSource.DivideOnParts(parts, u',');
  if (parts.GetSize() != 2 || m_QuickDownloadFile.IsEmpty()) return 0;
  KString key = parts[0];
  // The key may be a placeholder for the destination's own password or user; other text is the key
  // itself.
  if (CompareStringsNoCase(key, u"$(DATA)") == 0)
    key = FTPLogon.Password;
  else if (CompareStringsNoCase(key, u"$(USER)") == 0)
    key = FTPLogon.User;
  IBackupStorageHost *host = GetStorageHost();
  std::tm local{};
  pf::LocalTime64(pf::WallSeconds(), local);
  KString request;
  // For the set "Docs" this gives "20240305_1430|GET_CATALOG_FILES|Docs". The header must repeat
  // exactly the text that was signed, so both use this one string.
  request.Format(u"%04d%02d%02d_%02d%02d|%s|%s", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, u"GET_CATALOG_FILES",
                 host != nullptr ? host->GetDisplayDescription() : KString());
  KString signature = CAmazonS3API::CryptSign(FTPLogon.User, key, request);
  const int colon = signature.Find(u':');
  if (signature.IsEmpty() || colon < 0) return 0;
  // The colon becomes a bar, so that the header's fields all share one separator.
  signature.SetAt(colon, u'|');
  KString header;
  header.Format(u"x-data: %s|%s\r\n", request, signature);
  CFileWinInetDownloader download(parts[1], header, nullptr, nullptr);
  return download.Download(m_QuickDownloadFile) != 0 ? 1 : 0;
}
