// CBackupStorageDisk (storage type 1): a set's archives as plain files in a folder of a local or
// removable disk or a network share. It records each volume's label for a restore and checks at
// the end of a session that every file written is there with its size. A folder setting that
// names a CD/DVD writer unit ("CD:" and the unit's title) takes the writer road: every file
// operation goes to the CD/DVD backup medium in that unit, and sets that write to one unit take
// turns under the lock "DiskLock <title>".
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "storage/backupstorage.h"

class CBackupCDRecorder;
class CDiskFileInfo;

class CUSTREL_API CBackupStorageDisk : public CBackupStorage {
 public:
  explicit CBackupStorageDisk(CBackupStorageInfo &info);
  CBackupStorageDisk(const CBackupStorageDisk &) = delete;
  CBackupStorageDisk &operator=(const CBackupStorageDisk &) = delete;
  ~CBackupStorageDisk() override;

  int DoOpen(KStringArray &errors) override;
  void DoClose() override;
  int IsOpened() override { return m_Opened; }
  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;
  int RestartFileListPosition(int refresh) override;
  int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context,
                      int fullPath) override;
  int PrepareStorageForBackup(int runType, KStringArray &errors) override;
  int DeleteCurrentFile() override;
  // Deletes the set's own files from the destination folder (see the rule in the source).
  int PurgeBackupStorage(KStringArray &errors) override;
  int IsNetworkConnectedStorage() override { return 0; }
  int IsSequentialAccess() override { return 0; }
  int GetMaxUploadAttempts() override { return 999; }
  int IsShowUploadErrorDialog() override { return 1; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override { return 50000000; }
  int ReadLabel(KString &label) override;
  int IsReadOnly(KStringArray &errors) override;
  int GetFreeBytes(uint64_t &bytes) override;
  KString GetLockSemaphoreName() override;
  unsigned VerifyWrittenFiles() override;
  int GetLocalDownloadFolder(KString &folder) override;
  int GetPreviousBackupSessionRemovalInformation(KStringArray &archives, unsigned days) override;

  // The writer road: makes the recorder for a writer path and selects its unit (1 when a unit
  // was selected), and closes the disc's open session (0, with the log's lines, on failure).
  int CreateCDRecorder();
  int CloseCDSession();

  // The destination folder: the folder setting up to and including its last backslash.
  KString GetDestinationFolder() const;

 protected:
  // Creates (or opens) the probe file for writing and closes it; a probe that did not exist is
  // deleted again. The thread's last error is that of the open (0 on success).
  int IsFolderWritable(const char16_t *probe);
  // Copies the file to the target written through; no target is left when the copy fails.
  int CopyWrittenThrough(const char16_t *from, const char16_t *to);
  // Cursor 0, not opened, no recorder.
  void ResetRecorderState();
  // Whether the folder setting names a writer unit ("CD:" and its title).
  int IsWriterPath() const;
  // A recorder exists and the disc in its unit is a backup medium.
  int IsQuickMedium();

  KStringArray m_Listing;                    // full paths of the files of the last fresh listing
  int m_Cursor = 0;                          // index of the next listed file
  int m_Opened = 0;                          // result of the last DoOpen
  CBackupCDRecorder *m_pRecorder = nullptr;  // owned; none while no writer unit is available
  int m_WriterPath = 0;
};
