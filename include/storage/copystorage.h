// CBackupStorageCopy (storage type 7): a mirror of the source files below a folder instead of
// archives. Each file handed over is copied to its path below the destination folder (its drive
// letter becoming a folder) with its security, modification time and attributes; a changed file
// is brought up to date in place by a block patch when a block database of the old copy exists.
// The storage catalog of the files handled is written when the session sends its catalog file.
// It cannot list, download or delete.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "storage/backupstorage.h"

class CPatchPreviousVersionFile;

class CUSTREL_API CBackupStorageCopy : public CBackupStorage {
 public:
  explicit CBackupStorageCopy(CBackupStorageInfo &info);
  CBackupStorageCopy(const CBackupStorageCopy &) = delete;
  CBackupStorageCopy &operator=(const CBackupStorageCopy &) = delete;
  ~CBackupStorageCopy() override;

  int DoOpen(KStringArray &errors) override;
  void DoClose() override {}
  int IsOpened() override { return 1; }
  // A catalog file gets the storage catalog of the files handled; nothing else is sent.
  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;
  int RestartFileListPosition(int) override { return 0; }
  int GetNextFileName(CDiskFileInfo &, int (*)(void *), void *, int) override { return 0; }
  // Mirrors one file (a name ending in '\' a folder); a null source removes the copy when the
  // description asks for copies of vanished files to go. previousVersion is a
  // CPatchPreviousVersionFile (the old copy's block database) or null; blockDatabase names the
  // block database to write for the new copy, and holds the one written afterwards.
  int ProcessBackupFile(const char16_t *source, const char16_t *name, CFileToBackupInfo *info,
                        int &flag, void *previousVersion, KString &blockDatabase,
                        KStringArray &errors) override;
  int DownloadCatalogFiles(int, KStringArray &) override { return 0; }
  int IsNetworkConnectedStorage() override { return 0; }
  int IsSequentialAccess() override { return 0; }
  int GetMaxUploadAttempts() override { return 999; }
  int IsShowUploadErrorDialog() override { return 1; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override { return 10000000; }
  int GetFreeBytes(uint64_t &) override { return 0; }

  const KString &GetRootFolder() const { return m_RootFolder; }
  const KStringArray &GetCatalogLines() const { return m_CatalogLines; }

  // Brings the target up to date: in place by a block patch when possible, else by a full copy.
  int PatchCopyFile(const char16_t *source, const char16_t *target,
                    CPatchPreviousVersionFile *previousVersion, KString &blockDatabase);
  // Whether the previous version is a block database and the target opens, is longer than
  // 65,536 bytes and has exactly the length the database records.
  int IsPatchCopyPossible(const char16_t *target, CPatchPreviousVersionFile *previousVersion);
  // A full copy, describing every block in a new block database when one is named. A failed or
  // cancelled copy leaves neither the target nor the block database.
  int CopyFileWithBlockDatabase(const char16_t *source, const char16_t *target,
                                const char16_t *blockDatabase);

 protected:
  KStringArray m_CatalogLines;
  KString m_RootFolder;
  KString m_TargetBuffer;
  CFileHandle m_CatalogFile;
};
