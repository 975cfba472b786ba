// The disk destination: archives as plain files in a folder.
#include "storage/diskstorage.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "engine/backupcleaner.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/files.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/privatefile.h"
#include "foundation/platform/replacefile.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "media/backupcdrecorder.h"
#include "media/cdrecorderpath.h"
#include "storage/deletedlist.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"

namespace pf = custrel::platform;

namespace {

constexpr const char16_t *kProbeName = u"dskwrite.tmp";

// The lines of a text, split at line feeds, each appended.
void AddLines(KStringArray &errors, const KString &text) {
  KString rest(text);
  for (;;) {
    const int cut = rest.Find(u'\n');
    if (cut < 0) break;
    KString line = rest.Left(cut);
    line.TrimRight(u"\r");
    errors.Add(line);
    rest = rest.Mid(cut + 1);
  }
  if (!rest.IsEmpty()) errors.Add(rest);
}

// Whether a bare name has the form of a session archive: yyyymmdd_hhmmss_nnnnn.<extension>,
// with optional volume numbers and ".pgp" after it.
bool IsSessionArchiveName(const KString &name) {
  if (name.GetLength() < 23) return false;
  const char16_t *c = name;
  for (int i = 0; i < 21; ++i) {
    const bool separator = i == 8 || i == 15;
    if (separator ? c[i] != u'_' : (c[i] < u'0' || c[i] > u'9')) return false;
  }
  return c[21] == u'.';
}

bool HasSuffixNoCase(const KString &name, const KString &suffix) {
  return name.GetLength() > suffix.GetLength() &&
         CompareStringsNoCase(name.Right(suffix.GetLength()), suffix) == 0;
}

CBackupStorage *MakeDiskStorage(CBackupStorageInfo &info) { return new CBackupStorageDisk(info); }

bool OnHostFileSystem(const char16_t *path) {
  return CFileAPI::find_file_system_by_path(path) == nullptr;
}

bool SameIdentity(const char16_t *a, const char16_t *b) {
  uint64_t deviceA = 0, inodeA = 0, deviceB = 0, inodeB = 0;
  return pf::GetFileIdentity(a, deviceA, inodeA) && pf::GetFileIdentity(b, deviceB, inodeB) &&
         deviceA == deviceB && inodeA == inodeB;
}

// Puts the finished local file in the target's place without copying its bytes, where that gives
// what the copy gives: the file and the destination folder on one file system of the host, and
// under the target's name nothing or a plain file that the copy would overwrite as it is (not
// read-only, hidden or system, no other attributes to drop). The file moves (mayMove) or a hard
// link to it does, so that it keeps its local name; it takes the place whole, flushed to the disk
// first and its folder after, with the mode a copy would have (a new file's, or the old target's
// mode and owner). 1 when the file stands at the target; 0 when the copy has to run instead, with
// nothing changed.
int PutInPlace(const KString &from, const KString &folder, const KString &to, bool mayMove) {
  if (!OnHostFileSystem(from) || !OnHostFileSystem(to)) return 0;
  uint64_t fromDevice = 0, fromInode = 0, folderDevice = 0, folderInode = 0;
  if (!pf::GetFileIdentity(from, fromDevice, fromInode) ||
      !pf::GetFileIdentity(folder, folderDevice, folderInode) || fromDevice != folderDevice)
    return 0;
  uint64_t toDevice = 0, toInode = 0;
  if (pf::GetFileIdentity(to, toDevice, toInode)) {
    if (toDevice == fromDevice && toInode == fromInode) {
      // The target is the local file under its own name (which the copy refuses), or a link to
      // it that an earlier send of the file left there: then the file stands there already.
      const bool sameEntry = SameIdentity(GetFileFolder(from), folder) &&
                             GetShortFileName(from) == GetShortFileName(to);
      return sameEntry ? 0 : 1;
    }
    const DWORD attributes = CFileAPI::RetrieveFileAttributes(to);
    if (attributes == CFileAPI::BAD_FILE_ATTR ||
        (attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) != 0)
      return 0;
  }
  const int failed = mayMove ? pf::MoveFileOverTarget(from, to, pf::REPLACE_OWNER_ONLY)
                             : pf::LinkFileOverTarget(from, to, pf::REPLACE_OWNER_ONLY);
  return failed == 0 ? 1 : 0;
}

}  // namespace

namespace custrel::storage {

// The disk destination takes a folder, and a writer unit's "CD:" path on its own writer road
// until a writer destination enters that kind after it.
void RegisterDiskStorage() {
  RegisterStorageMaker(StorageKind::Disk, &MakeDiskStorage);
  RegisterStorageMaker(StorageKind::DiskWriter, &MakeDiskStorage);
}

}  // namespace custrel::storage

CBackupStorageDisk::CBackupStorageDisk(CBackupStorageInfo &info) : CBackupStorage(info, u"Disk") {
  ResetRecorderState();
}

CBackupStorageDisk::~CBackupStorageDisk() {
  CBackupStorage::Close();
  delete m_pRecorder;
  m_pRecorder = nullptr;
}

KString CBackupStorageDisk::GetDestinationFolder() const {
  KString folder = GetFileFolder(DiskDevice.Folder);
  if (folder.IsEmpty() || IsWriterPath() != 0) return folder;
  if (folder[0] == u'/') {
    // A host path, as the file layer takes it: in the engine's form through the drive table, so
    // that the probe, the listing and the tests of a drive or share root all see a drive path.
    const std::u16string host(static_cast<const char16_t *>(folder));
    folder = pf::FromHostPath(pf::NameToHost(host)).c_str();
    if (folder.IsEmpty() || folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
    return folder;
  }
  folder.Replace(u'/', u'\\');
  return folder;
}

int CBackupStorageDisk::IsWriterPath() const { return CCDRecorderPath::IsPath(DiskDevice.Folder); }

void CBackupStorageDisk::ResetRecorderState() {
  m_Cursor = 0;
  m_Opened = 0;
  delete m_pRecorder;
  m_pRecorder = nullptr;
}

// ---- the writer road ----

int CBackupStorageDisk::CreateCDRecorder() {
  m_WriterPath = CCDRecorderPath::IsPath(DiskDevice.Folder);
  if (m_WriterPath == 0) return 0;
  if (m_pRecorder == nullptr) {
    m_pRecorder = new (std::nothrow) CBackupCDRecorder();
    if (m_pRecorder == nullptr) return 0;
    if (m_pRecorder->Init() == -1) return 0;
  }
  const KString title = CCDRecorderPath::GetName(DiskDevice.Folder);
  return m_pRecorder->SelectUnitByTitle(title) != nullptr ? 1 : 0;
}

int CBackupStorageDisk::IsQuickMedium() {
  return m_pRecorder != nullptr && m_pRecorder->IsBackupMediumQuick() != 0 ? 1 : 0;
}

int CBackupStorageDisk::CloseCDSession() {
  if (m_pRecorder == nullptr || m_pRecorder->CloseSession() != 0) return 1;
  if (IBackupStorageHost *host = GetStorageHost()) {
    KStringArray lines;
    lines.Add(custrel::settings::HostValue(HT_CD_SESSION_NOT_CLOSED));
    m_pRecorder->GetStatusInformationAsStrings(lines);
    for (int i = 0; i < lines.GetSize(); ++i)
      host->WriteToLog(IBackupStorageHost::LOG_ERROR, lines[i]);
  }
  return 0;
}

KString CBackupStorageDisk::GetLockSemaphoreName() {
  // Sets that write to one writer unit take turns; a plain folder takes no destination lock.
  if (CreateCDRecorder() == 0 || m_pRecorder->GetActiveUnit() == nullptr) return KString();
  KString title = m_pRecorder->GetActiveUnit()->m_Title;
  title.Replace(u' ', u'_');
  title.Replace(u'\\', u'_');
  KString name;
  name.Format(u"DiskLock %ls", static_cast<const char16_t *>(title));
  return name;
}

int CBackupStorageDisk::DoOpen(KStringArray &errors) {
  UpdateStatusText(HT_CHECKING_FOLDER);
  m_Opened = 0;
  m_WriterPath = IsWriterPath();
  // A folder needs a separator: '\\' or, in a host path or a drive path, '/'.
  if (GetDestinationFolder().IsEmpty()) {
    errors.Add(custrel::settings::HostValue(HT_BAD_DESTINATION_FOLDER));
    return 0;
  }
  if (CreateCDRecorder() != 0 && m_pRecorder->IsRecordableCDDrive() != 0) {
    m_pRecorder->LoadLockAndWaitMedium();
    KString product = custrel::settings::HostValue(HT_PRODUCT_COMPANY);
    product += u" ";
    product += custrel::settings::HostValue(HT_PRODUCT_NAME);
    IBackupStorageHost *host = GetStorageHost();
    const KString owner = host != nullptr ? host->GetDisplayDescription() : KString();
    const KString readme = custrel::settings::HostValue(HT_CD_README);
    m_pRecorder->SetDescription(product, u"Backup Disk", owner, readme);
    if (IsReadOnly(errors) == 0) {
      m_Opened = 1;
      return 1;
    }
  }
  if (m_pRecorder != nullptr) {
    VerifyWrittenFiles();
    DoClose();
  }
  // A writer path whose unit is missing, not a writer or without a backup medium fails here.
  if (m_WriterPath != 0) {
    m_Opened = 0;
    return 0;
  }
  KStringArray reasons;
  m_Opened = IsReadOnly(reasons) == 0 ? 1 : 0;
  errors.Append(reasons);
  return m_Opened;
}

void CBackupStorageDisk::DoClose() {
  if (m_pRecorder != nullptr) CloseCDSession();
  ResetRecorderState();
}

int CBackupStorageDisk::IsFolderWritable(const char16_t *probe) {
  UpdateStatusText(HT_CHECKING_FOLDER);
  const int existed = IsFileExist(probe);
  pf::SetLastError(0);
  CFileHandle file =
      CFileAPI::open(probe, CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) {
    if (pf::GetLastError() == 0) pf::SetLastError(pf::ERROR_ACCESS_DENIED);
    return 0;
  }
  CFileAPI::close(file);
  if (existed == 0) CFileAPI::remove_file(probe);
  pf::SetLastError(0);
  return 1;
}

int CBackupStorageDisk::IsReadOnly(KStringArray &errors) {
  errors.RemoveAll();
  if (m_pRecorder != nullptr) {
    UpdateStatusText(HT_CD_CHECKING_MEDIUM);
    if (m_pRecorder->IsBackupMedium() != 0) return 0;
  }
  if (IsWriterPath() != 0) {
    AddLines(errors, custrel::settings::HostValue(HT_NOT_BACKUP_MEDIUM));
    return 1;
  }
  const KString folder = GetDestinationFolder();
  if (folder.GetLength() < 3) {
    errors.Add(GetSystemErrorText(pf::ERROR_PATH_NOT_FOUND));
    return 1;
  }
  pf::PreparePrivateFolderOf(folder + kProbeName);
  KString probe(folder);
  probe += kProbeName;
  if (pf::GetDriveTypeW(folder.Left(3)) == pf::DRIVE_CDROM) {
    if (IsFolderWritable(probe) == 0) {
      if (pf::GetLastError() == pf::ERROR_NOT_READY)
        errors.Add(GetSystemErrorText(1112));
      else
        AddLines(errors, custrel::settings::HostValue(HT_CDROM_READ_ONLY));
      return 1;
    }
  }
  if (IsFolderWritable(probe) != 0) return 0;
  DWORD error = pf::GetLastError();
  if (error == pf::ERROR_NOT_READY) error = 1112;
  errors.Add(GetSystemErrorText(error));
  return 1;
}

int CBackupStorageDisk::PrepareStorageForBackup(int, KStringArray &) {
  if (IsQuickMedium() != 0 && DiskDevice.EraseBeforeBackup != 0) {
    CCDRecorder::CDiskInformation disc{};
    if (m_pRecorder->ReadDiskInformation(disc) != 0 && disc.Erasable != 0)
      m_pRecorder->BlankMedium(1);
  }
  return 1;
}

int CBackupStorageDisk::SendFile(const char16_t *localFile, const char16_t *targetName,
                                 const char16_t *, KStringArray &errors) {
  if (IsQuickMedium() != 0) {
    return m_pRecorder->BurnFile(localFile, targetName, errors,
                                 &CBackupStorage::CopyTransferCallback, this);
  }
  if (IsWriterPath() != 0) return 0;
  const KString folder = GetDestinationFolder();
  const KString name = GetShortFileName(targetName);
  if (!IsPlainFileName(name)) {
    errors.Add(GetSystemErrorText(pf::ERROR_INVALID_NAME));
    return 0;
  }
  KString target(folder);
  target += name;
  // The archives hold the databases' data: they are the user's alone, and so is a folder that
  // the destination makes for them.
  pf::PreparePrivateFolderOf(target);
  // The sender's own finished file on the destination's file system takes the target's place
  // as it is; every other file is copied.
  const CLocalFileUse use = GetLocalFileUse();
  if (use != LOCAL_FILE_COPY && localFile != nullptr &&
      PutInPlace(localFile, folder, target, use == LOCAL_FILE_MOVE) != 0) {
    const int64_t length = GetFileLength(target);
    const uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
    CopyTransferCallback(this, localFile, target, total, total);
    pf::SetLastError(0);
    return 1;
  }
  return CopyWrittenThrough(localFile, target);
}

// Written through, as a file on a removable disk must be; in pieces of 1 MiB, since every write
// waits for the medium. A failed copy leaves no target, so a half-written archive never stands
// as a complete one.
int CBackupStorageDisk::CopyWrittenThrough(const char16_t *from, const char16_t *to) {
  constexpr unsigned kPiece = 1u << 20;
  uint64_t fromDevice = 0, fromInode = 0, toDevice = 0, toInode = 0;
  if (pf::GetFileIdentity(from, fromDevice, fromInode) &&
      pf::GetFileIdentity(to, toDevice, toInode) && fromDevice == toDevice &&
      fromInode == toInode) {
    pf::SetLastError(pf::ERROR_FILE_EXISTS);  // the target is the file being sent
    return 0;
  }
  const int64_t length = GetFileLength(from);
  uint64_t available = 0;
  if (length > 0 && GetDiscFreeSpace(to, &available, nullptr) != 0 &&
      available < static_cast<uint64_t>(length)) {
    pf::SetLastError(pf::ERROR_DISK_FULL);
    return 0;
  }
  pf::CPageBuffer buffer(kPiece);
  if (!buffer) {
    pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  pf::SetLastError(0);
  CFileHandle in = CFileAPI::open_rb(from);
  if (in.IsFailed()) {
    if (pf::GetLastError() == 0) pf::SetLastError(pf::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  CFileHandle out =
      CFileAPI::openforce(to,
                          CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_CREAT |
                              CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_WRONLY,
                          CFileAPI::SHARE_DENYWR, pf::FILE_FLAG_WRITE_THROUGH);
  if (out.IsFailed()) {
    const DWORD error = pf::GetLastError();
    CFileAPI::close(in);
    pf::SetLastError(error != 0 ? error : pf::ERROR_ACCESS_DENIED);
    return 0;
  }
  pf::SetOwnerOnlyMode(to);
  const uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
  uint64_t done = 0;
  DWORD error = 0;
  for (;;) {
    errno = 0;
    const int n = CFileAPI::read(in, buffer.data(), kPiece);
    if (n < 0) {
      error = pf::ERROR_READ_FAULT;
      break;
    }
    if (n == 0) break;
    errno = 0;
    if (CFileAPI::write(out, buffer.data(), static_cast<unsigned>(n)) != n) {
      error = errno == pf::kCrtENOSPC || errno == ENOSPC || errno == 0 ? pf::ERROR_DISK_FULL
                                                                       : pf::ERROR_WRITE_FAULT;
      break;
    }
    done += static_cast<uint64_t>(n);
    CopyTransferCallback(this, from, to, total, done);
  }
  CFileAPI::close(in);
  if (CFileAPI::close(out) != 0 && error == 0) error = pf::ERROR_WRITE_FAULT;
  if (error != 0) CFileAPI::remove_file(to);
  pf::SetLastError(error);
  return error == 0 ? 1 : 0;
}

int CBackupStorageDisk::RestartFileListPosition(int refresh) {
  if (GetStorageHost() == nullptr) return 0;
  if (m_pRecorder != nullptr && m_pRecorder->ResetFileSearcher(refresh) != 0) return 1;
  if (IsWriterPath() != 0) return 0;
  if (refresh != 0) {
    KStringArray names;
    m_Listing.RemoveAll();
    const KString folder = GetDestinationFolder();
    GetDirectoryListing(folder, u"*.*", names, CFileSearcher::SEARCH_FILES);
    for (int i = 0; i < names.GetSize(); ++i) {
      // A listed name that is not a bare entry name (a host name holding a separator or a
      // drive colon) would lead outside the folder: it is left out.
      if (!IsPlainFileName(names[i])) continue;
      KString path(folder);
      path += names[i];
      m_Listing.Add(path);
    }
  }
  m_Cursor = 0;
  return 1;
}

int CBackupStorageDisk::GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *),
                                        void *context, int fullPath) {
  if (cancelled != nullptr && cancelled(context) != 0) return 0;
  if (m_pRecorder != nullptr && m_pRecorder->FindNextFileW(file) != 0) return 1;
  if (IsWriterPath() != 0) return 0;
  while (m_Cursor < m_Listing.GetSize()) {
    const KString &path = m_Listing[m_Cursor];
    _stat64 st{};
    if (CFileAPI::stat(path, &st) != 0) {
      ++m_Cursor;  // gone since the listing
      continue;
    }
    file.Stat = st;
    if (fullPath != 0) {
      file.Name = path;
      file.Name.Replace(u'\\', u'/');
    } else {
      file.Name = GetShortFileName(path);
    }
    ++m_Cursor;
    return 1;
  }
  return 0;
}

int CBackupStorageDisk::DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) {
  if (IsQuickMedium() != 0) return m_pRecorder->SaveCurrentFile(localFile, errors);
  if (IsWriterPath() != 0) return 0;
  if (m_Cursor <= 0 || m_Cursor > m_Listing.GetSize()) return 0;
  return CopyFileWithCallback(m_Listing[m_Cursor - 1], localFile, 0,
                              &CBackupStorage::CopyTransferCallback, this, 1);
}

int CBackupStorageDisk::DeleteCurrentFile() {
  const KString folder = GetDestinationFolder();
  const bool allowed =
      folder.GetLength() > 2 && (folder[1] == u':' || (folder[0] == u'\\' && folder[1] == u'\\'));
  if (m_Cursor <= 0 || m_Cursor > m_Listing.GetSize()) {
    pf::SetLastError(pf::ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!allowed) {
    pf::SetLastError(pf::ERROR_ACCESS_DENIED);
    return 0;
  }
  const KString &path = m_Listing[m_Cursor - 1];
  if (CFileAPI::remove_file(path) != 0) return 0;
  // A synchronisation must not bring the archive back.
  CDeletedArchiveList deleted(GetStorageHost());
  deleted.Add(GetShortFileName(path));
  return 1;
}

// The purge deletes only what belongs to the set, and never from a drive or share root: the
// files of the destination folder (not below it) that are the set's catalogs (".ocf"), its
// session archives (yyyymmdd_hhmmss_nnnnn.<ext> with their volumes and encrypted copies), its
// main archive and its volumes, and its set database and repair information. Other files of the
// folder are left alone.
int CBackupStorageDisk::PurgeBackupStorage(KStringArray &errors) {
  const KString folder = GetDestinationFolder();
  const bool driveRoot = folder.GetLength() <= 3 && folder.GetLength() >= 2 && folder[1] == u':';
  bool shareRoot = false;
  if (folder.GetLength() > 2 && folder[0] == u'\\' && folder[1] == u'\\') {
    int separators = 0;  // "\\server\share\" holds four
    for (const char16_t *c = folder; *c != 0; ++c) separators += *c == u'\\';
    shareRoot = separators <= 4;
  }
  if (driveRoot || shareRoot || folder.GetLength() < 3) {
    errors.Add(GetSystemErrorText(pf::ERROR_ACCESS_DENIED));
    return 0;
  }
  if (RestartFileListPosition(1) == 0) return 1;
  KString mainArchive = GetShortFileName(ArchiveFileName);
  KStringArray doomed;
  for (int i = 0; i < m_Listing.GetSize(); ++i) {
    const KString name = GetShortFileName(m_Listing[i]);
    KString bare(name);
    if (HasSuffixNoCase(bare, u".pgp")) bare = bare.Left(bare.GetLength() - 4);
    const bool ours =
        CBackupFileNames::IsCatalogFile(bare) != 0 || IsSessionArchiveName(bare) ||
        CBackupFileNames::IsBackupInformationFile(bare) != 0 ||
        (!mainArchive.IsEmpty() &&
         (CompareStringsNoCase(bare, mainArchive) == 0 ||
          (bare.GetLength() > mainArchive.GetLength() + 1 &&
           CompareStringsNoCaseLen(bare, mainArchive + u".",
                                   static_cast<unsigned>(mainArchive.GetLength() + 1)) == 0)));
    if (ours) doomed.Add(m_Listing[i]);
  }
  for (int i = 0; i < doomed.GetSize(); ++i) {
    if (RemoveFile(doomed[i]) != 0) continue;
    errors.Add(doomed[i]);
    KString reason(u"> ");
    reason += GetSystemErrorText(pf::GetLastError());
    errors.Add(reason);
    return 0;
  }
  return 1;
}

int CBackupStorageDisk::ReadLabel(KString &label) {
  label.Empty();
  if (IsQuickMedium() != 0) {
    label = m_pRecorder->GetVolumeTitle();
    if (!label.IsEmpty()) return 1;
  }
  if (IsWriterPath() != 0) return 0;
  CVolumeInfo volume;
  if (volume.GetInfo(GetDestinationFolder()) != 0) label = volume.GetLabel();
  return label.IsEmpty() ? 0 : 1;
}

int CBackupStorageDisk::GetFreeBytes(uint64_t &bytes) {
  if (IsQuickMedium() != 0) {
    bytes = ~uint64_t(0);
    return 1;
  }
  if (IsWriterPath() != 0) return 0;
  return GetDiscFreeSpace(GetDestinationFolder(), &bytes, nullptr) != 0 ? 1 : 0;
}

int CBackupStorageDisk::GetLocalDownloadFolder(KString &folder) {
  if (IsQuickMedium() != 0) return 0;
  if (IsWriterPath() != 0 || m_Listing.GetSize() == 0) return 0;
  folder = GetDestinationFolder();
  return 1;
}

namespace {

KString NoLogLine(const char16_t *, const KFormatArg *, int) { return KString(); }

}  // namespace

int CBackupStorageDisk::GetPreviousBackupSessionRemovalInformation(KStringArray &archives,
                                                                   unsigned days) {
  // A cleaner that only lists, silent while it runs; it puts the host's log hooks back when it
  // ends.
  CBackupCleaner cleaner(1, &NoLogLine, &NoLogLine);
  KString folder = GetDestinationFolder();
  if (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == u'\\')
    folder = folder.Left(folder.GetLength() - 1);
  cleaner.AddFolder(folder);
  cleaner.CleanDays(days, 1);
  archives = cleaner.GetRemovalArchives();
  return archives.GetSize() != 0 ? 1 : 0;
}

unsigned CBackupStorageDisk::VerifyWrittenFiles() {
  if (m_pRecorder != nullptr) {
    // The files are checked on the disc as it stands after its session was closed.
    CloseCDSession();
    m_pRecorder->LoadLockAndWaitMedium();
  }
  return CheckWrittenFilesAndLogError(HT_VERIFY_FAILED);
}
