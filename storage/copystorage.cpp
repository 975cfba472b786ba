// The copy destination: a mirror of the source files below a folder.
#include "storage/copystorage.h"

#include <memory>
#include <new>

#include "archive/compress.h"
#include "archive/patch.h"
#include "archive/patchsource.h"
#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"

namespace pf = custrel::platform;

namespace {

// Bytes per read and write, 256 KiB; progress is reported and a cancel is noticed once per block
// of this size.
constexpr unsigned kCopyBlock = 262144;
// The test against this is strict: a target of exactly 65536 bytes is copied whole, one of 65537
// may be patched.
constexpr int64_t kSmallestPatchedCopy = 65536;

}  // namespace

namespace custrel::storage {

void RegisterCopyStorage() {
  RegisterStorageMaker(StorageKind::Copy, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageCopy(info);
  });
}

}  // namespace custrel::storage

CBackupStorageCopy::CBackupStorageCopy(CBackupStorageInfo &info) : CBackupStorage(info, u"Copy") {}

CBackupStorageCopy::~CBackupStorageCopy() { CBackupStorage::Close(); }

int CBackupStorageCopy::DoOpen(KStringArray &errors) {
  m_CatalogFile = CFileHandle();
  m_RootFolder = GetFileFolder(DiskDevice.Folder);
  // "D:\Mirror\" becomes "D:\Mirror", but a drive root such as "D:\" has three characters and
  // keeps its backslash, since "D:" alone means the current folder of that drive.
  if (m_RootFolder.GetLength() > 3 && m_RootFolder.Right(1) == u"\\")
    m_RootFolder = m_RootFolder.Left(m_RootFolder.GetLength() - 1);
  // The result is not tested: the stat below decides, so a root that exists already opens as well
  // as one made now.
  MakeDirectory(m_RootFolder);
  _stat64 st{};
  if (!m_RootFolder.IsEmpty() && CFileAPI::stat(m_RootFolder, &st) == 0) return 1;
  errors.Add(GetSystemErrorText(pf::ERROR_PATH_NOT_FOUND));
  return 0;
}

int CBackupStorageCopy::DownloadCurrentFile(const char16_t *, KStringArray &errors) {
  errors.Add(u"No implemented");
  return 0;
}

// Brings one item of the mirror up to date. A source path means copy; a null or empty one means
// the item is gone from the source, and its mirror file is removed only under FullSyncOnCopy.
// Either way a catalog line is kept for SendFile, while a failure returns 0 before that line is
// added.
int CBackupStorageCopy::ProcessBackupFile(const char16_t *source, const char16_t *name,
                                          CFileToBackupInfo *info, int &flag, void *previousVersion,
                                          KString &blockDatabase, KStringArray &errors) {
  flag = 0;
  if (name == nullptr) name = u"";
  // A name that climbs out of the root would write outside the mirror.
  if (IsNameBelowRoot(name) == 0) {
    errors.Add(GetSystemErrorText(pf::ERROR_INVALID_NAME));
    return 0;
  }
  // Room for the whole name, however long it is.
  size_t nameLength = 0;
  while (name[nameLength] != 0) ++nameLength;
  char16_t *out =
      m_TargetBuffer.GetBuffer(static_cast<int>(m_RootFolder.GetLength() + nameLength + 33000));
  if (out == nullptr) {
    errors.Add(GetSystemErrorText(pf::ERROR_NOT_ENOUGH_MEMORY));
    return 0;
  }
  GenerateTargetFileNameFromPathName(out, name, m_RootFolder, u'\\');
  m_TargetBuffer.ReleaseBuffer();
  const KString target(m_TargetBuffer);
  IBackupStorageHost *host = GetStorageHost();

  if (source != nullptr && *source != 0) {
    // An earlier run may have given the target the source's read-only attribute, which would block
    // overwriting it.
    CFileAPI::RemoveReadOnlyAttributes(target);
    // A trailing backslash marks a folder: the directory is made and no data is copied.
    const bool folder = target.Right(1) == u"\\";
    if (folder) {
      if (MakeDirectory(target) == 0) {
        errors.Add(GetSystemErrorText(pf::GetLastError()));
        return 0;
      }
    } else {
      MakeDirectoryForFile(target);
      if (PatchCopyFile(source, target, static_cast<CPatchPreviousVersionFile *>(previousVersion),
                        blockDatabase) == 0) {
        DWORD error = pf::GetLastError();
        // With an error of 0 the list would get the system's text for success.
        if (error == 0) error = pf::ERROR_WRITE_FAULT;
        errors.Add(GetSystemErrorText(error));
        return 0;
      }
    }
    CFileAPI::CopyFileSecurity(source, target);
    int64_t modified = 0;
    DWORD attributes = CFileAPI::BAD_FILE_ATTR;
    // The time and attributes recorded in info take precedence; the source is asked only when
    // there is no info. BAD_FILE_ATTR means unknown, and then the target's attributes stay as they
    // are.
    if (info != nullptr) {
      modified = info->GetLastModificationTime();
      attributes = info->GetFileAttributesW();
    } else {
      _stat64 st{};
      if (CFileAPI::stat(source, &st) == 0) modified = st.st_mtime;
      attributes = CFileAPI::RetrieveFileAttributes(source);
    }
    CFileAPI::SetFileTime(target, 0, modified);
    if (attributes != CFileAPI::BAD_FILE_ATTR) CFileAPI::ApplyFileAttributes(target, attributes);
  } else if (DiskDevice.FullSyncOnCopy != 0) {
    CFileAPI::RemoveReadOnlyAttributes(target);
    if (host != nullptr) host->WriteToLog(IBackupStorageHost::LOG_REMOVED_FILE, target);
    CFileAPI::remove_file(target);
  }
  m_CatalogLines.Add(FormatCatalogFileLine(info, name));
  return 1;
}

// Tells whether the target can be the base of a block patch: previousVersion must be a block
// database and the target must still have the length recorded in it. With 100000 recorded, a
// target of 100000 bytes passes and one of 100001 does not. Equal length does not prove equal
// content, so PatchCopyFile compares the files after patching.
int CBackupStorageCopy::IsPatchCopyPossible(const char16_t *target,
                                            CPatchPreviousVersionFile *previousVersion) {
  if (previousVersion == nullptr) return 0;
  DWORD crc = 0;
  uint64_t recorded = 0;
  if (CPatchAPIBlockDatabaseFile::IsBlockPatchDBFile(previousVersion, crc, recorded) == 0) return 0;
  // The check above has read from the file, and CreatePatch needs it from the start.
  previousVersion->Rewind();
  CAutoCloseFileHandle file(CFileAPI::open_rb(target));
  if (file.IsFailed()) return 0;
  const int64_t length = file.length();
  return length > kSmallestPatchedCopy && static_cast<uint64_t>(length) == recorded ? 1 : 0;
}

// Tries to patch the target in place and falls back to a full copy. On return blockDatabase names
// the file where the new database was put, which is not the requested one if moving it there
// failed.
int CBackupStorageCopy::PatchCopyFile(const char16_t *source, const char16_t *target,
                                      CPatchPreviousVersionFile *previousVersion,
                                      KString &blockDatabase) {
  IBackupStorageHost *host = GetStorageHost();
  if (previousVersion != nullptr && IsPatchCopyPossible(target, previousVersion) != 0) {
    CPatch patch;
    CPatchAPIFile::CHeader header;
    CPatchBlockList list;
    // CreatePatch gets blockDatabase to change, so the requested name is kept here for the move or
    // for the full copy.
    const KString wanted(blockDatabase);
    CPatchCode code =
        patch.CreatePatch(previousVersion, source, PATCH_MODE_BLOCKS, header, list, blockDatabase);
    if (code == PATCH_CODE_CREATED) {
      // The target is both the old version and the output, so a failure midway can leave it mixed.
      // The object ends with this block, before CompareFiles reads the target.
      CPatchPreviousVersionNormalFile old(target, 1);
      code = patch.ApplyPatch(&old, target, header, list);
    }
    KString line;
    if (code == PATCH_CODE_APPLIED && CompareFiles(target, source, 1) != 0) {
      // The new block database goes where it was asked for.
      if (!wanted.IsEmpty() && !blockDatabase.IsEmpty() && wanted != blockDatabase &&
          DoMoveFile(blockDatabase, wanted) != 0)
        blockDatabase = wanted;
      line.Format(u"Patch copy for %s", target);
      if (host != nullptr) host->WriteToLog(IBackupStorageHost::LOG_PATCH_INFO, line);
      return 1;
    }
    line.Format(u"Failed to patch %s. Use regular copy.", target);
    if (host != nullptr) host->WriteToLog(IBackupStorageHost::LOG_PATCH_INFO, line);
    // What the failed patch may have left is no copy of anything: it goes before the full copy,
    // so that a copy that cannot be made leaves no half-patched mirror file.
    if (!blockDatabase.IsEmpty() && blockDatabase != wanted) RemoveFile(blockDatabase);
    blockDatabase = wanted;
    CFileAPI::RemoveReadOnlyAttributes(target);
    RemoveFile(target);
  }
  // A database left from before would describe other bytes than the copy made next.
  if (!blockDatabase.IsEmpty()) RemoveFile(blockDatabase);
  return CopyFileWithBlockDatabase(source, target, blockDatabase);
}

// Copies the whole file and builds the block database from the same blocks, so the source is read
// once. A null or empty blockDatabase means none is wanted. A database that fails is dropped
// without failing the copy. The outcome is also left in the last error, which ProcessBackupFile
// turns into text.
int CBackupStorageCopy::CopyFileWithBlockDatabase(const char16_t *source, const char16_t *target,
                                                  const char16_t *blockDatabase) {
  pf::SetLastError(0);
  CFileHandle in = CFileAPI::open_rb(source);
  if (in.IsFailed()) {
    if (pf::GetLastError() == 0) pf::SetLastError(pf::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  CFileHandle out = CFileAPI::openforce(
      target,
      CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_BINARY,
      CFileAPI::SHARE_DENYWR, 0);
  const bool wantDatabase = blockDatabase != nullptr && *blockDatabase != 0;
  CPatchAPIBlockDatabaseFile database;
  // True only while the database is complete so far; one failed write turns it off for the rest of
  // the copy.
  bool databaseOn = false;
  bool copied = false;
  DWORD error = 0;
  if (out.IsOK()) {
    if (wantDatabase) databaseOn = database.Create(blockDatabase) != 0;
    pf::CPageBuffer buffer(kCopyBlock);
    CPlainCallbackContext progress;
    progress.Host = GetStorageHost();
    // Used for progress only; the loop ends when a read returns 0. A file of 600000 bytes takes
    // blocks of 262144, 262144 and 75712, and an empty one gives an empty target.
    const uint64_t total = static_cast<uint64_t>(CFileAPI::length(in));
    uint64_t done = 0;
    DWORD crc = 0;
    if (!buffer) error = pf::ERROR_NOT_ENOUGH_MEMORY;
    while (buffer) {
      const int n = CFileAPI::read(in, buffer.data(), kCopyBlock);
      if (n < 0) {
        error = pf::GetLastError() != 0 ? pf::GetLastError() : pf::ERROR_READ_FAULT;
        break;
      }
      if (n == 0) {
        copied = true;
        break;
      }
      if (CFileAPI::write(out, buffer.data(), static_cast<unsigned>(n)) != n) {
        error = pf::GetLastError() != 0 ? pf::GetLastError() : pf::ERROR_WRITE_FAULT;
        break;
      }
      if (databaseOn) {
        databaseOn = database.WriteData(buffer.data(), static_cast<DWORD>(n)) != 0;
        // The checksum runs on from block to block, and Close stores the final value.
        crc = patch_crc32(crc, buffer.data(), static_cast<unsigned>(n));
      }
      done += static_cast<uint64_t>(n);
      CopyPlainCallback(&progress, source, target, total, done);
      // An answer of 0 cancels, even after the last block: end of file has not been seen yet, so
      // the target is removed.
      if (SendProcessMessage(PM_GO_ON, 0) == 0) {
        error = pf::ERROR_CANCELLED;
        break;
      }
    }
    if (wantDatabase) {
      if (databaseOn)
        databaseOn = database.Close(crc) != 0;
      else if (database.IsOpen())
        database.Close(0);
      // The database is closed by now and goes unless both it and the copy are complete, since it
      // must match a finished target.
      if (!copied || !databaseOn) RemoveFile(blockDatabase);
    }
  } else {
    error = pf::GetLastError() != 0 ? pf::GetLastError() : pf::ERROR_ACCESS_DENIED;
  }
  CFileAPI::close(in);
  if (out.IsOK()) {
    // Buffered data may fail to reach the disk only at the close, so the copy counts as done after
    // it. An earlier error is kept.
    if (CFileAPI::close(out) != 0 && copied) {
      copied = false;
      error = pf::ERROR_WRITE_FAULT;
    }
    if (!copied) CFileAPI::remove_file(target);
  }
  // Set last, because closing and removing files can change the last error.
  pf::SetLastError(copied ? 0 : error);
  return copied ? 1 : 0;
}

// Sends no data, as ProcessBackupFile has already put the files in place. For a catalog name it
// writes the gathered lines to localFile; other names go straight on to the folder step.
int CBackupStorageCopy::SendFile(const char16_t *localFile, const char16_t *targetName,
                                 const char16_t *, KStringArray &errors) {
  if (IsCatalogFile(targetName) != 0) {
    // A catalog that cannot be written is a failed send: the upload road retries and logs it.
    if (SaveCatalogFile(m_CatalogLines, localFile) == 0) {
      // The version line the failed save put first is taken out again for the next try.
      if (m_CatalogLines.GetSize() > 0 && m_CatalogLines[0] == u"VERSION 2")
        m_CatalogLines.RemoveAt(0);
      DWORD error = pf::GetLastError();
      errors.Add(GetSystemErrorText(error != 0 ? error : pf::ERROR_WRITE_FAULT));
      return 0;
    }
    // Cleared only after a successful save, because a retry needs the same lines.
    m_CatalogLines.RemoveAll();
  }
  KStringArray folders;
  GetDirectoryListing(m_RootFolder, u"*.*", folders, CFileSearcher::SEARCH_FOLDERS);
  for (int i = 0; i < folders.GetSize(); ++i) {
    // Only folders with a one-character name, such as "C", lose their hidden and system
    // attributes.
    if (folders[i].GetLength() != 1) continue;
    KString path(m_RootFolder);
    // DoOpen leaves the backslash on a drive root only: "D:\" gives "D:\C", and "D:\Mirror" gives
    // "D:\Mirror\C".
    if (path.Right(1) != u"\\") path += u"\\";
    path += folders[i];
    CFileAPI::RemoveFileAttributes(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  return 1;
}
