// CBackupStorageFtp: the destination that keeps a set's archives on an FTP server. The factory
// makes it for a network destination (type 3) whose server text has no cloud prefix; the text
// may name several servers separated by ';', and the destination logs on to the first that
// accepts the account. On the server, below the account's home folder, the root "hotcopy" (after
// the setting "CustomRootFTPFolder" when set) holds the set database and the repair file of every
// set, and one folder per set, named with the first 50 characters of the set's description,
// holds its archives; a full backup moves the archives of earlier backups into a sibling folder
// named after the set's folder and the day and time of the move (" DD.MM.YYYY HH.MM"). Beside
// every archive lies a check file "<name>.<CRC-32 as eight hexadecimal digits>.crc".
#pragma once

#include <cstdint>
#include <vector>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "net/ftpclient.h"
#include "storage/backupstorage.h"

class CUSTREL_API CBackupStorageFtp : public CBackupStorage {
 public:
  explicit CBackupStorageFtp(CBackupStorageInfo &info);
  CBackupStorageFtp(const CBackupStorageFtp &) = delete;
  CBackupStorageFtp &operator=(const CBackupStorageFtp &) = delete;
  ~CBackupStorageFtp() override;

  int DoOpen(KStringArray &errors) override;
  void DoClose() override;
  int IsOpened() override;
  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;
  int RestartFileListPosition(int refresh) override;
  int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context,
                      int fullPath) override;
  int PrepareStorageForBackup(int runType, KStringArray &errors) override;
  int DownloadCatalogFiles(int onlyChanged, KStringArray &files) override;
  int DownloadRepairInformation(KString &repairFile, KString &infoFile,
                                KStringArray &errors) override;
  int DeleteCurrentFile() override;
  int PurgeBackupStorage(KStringArray &errors) override;
  int IsNetworkConnectedStorage() override { return 1; }
  int IsSequentialAccess() override { return 0; }
  int GetMaxUploadAttempts() override;
  int GetUploadRetryTimeout() override;
  int IsShowUploadErrorDialog() override { return 0; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override;
  int GetFreeBytes(uint64_t &) override { return 0; }
  int GetPreviousBackupSessionRemovalInformation(KStringArray &, unsigned int) override {
    return 0;
  }

  // The destination's client.
  CFTPclient &GetClient() { return m_Client; }
  // Logs the client on to the first of this destination's servers that accepts the account; 1
  // on success.
  int LogOnToFTPServer(CFTPclient &client);
  // The root on the server: the client's home folder, the setting "CustomRootFTPFolder", '/'
  // unless the text ends in one, "hotcopy".
  KString GetRootFTPPath();
  // The set's folder name: the first 50 characters of its description; empty without a set.
  KString GetFTPFolderName() const;
  // The root and the set's folder name.
  KString GetFullFTPPath();
  // Nonzero for exactly 17 characters " DD.MM.YYYY HH.MM" (the suffix of a moved-archives
  // folder; digits only where the form has them).
  static int IsOldFilesPrefix(const char16_t *text);
  // Nonzero when a folder of the root belongs to the set of that folder name: the name itself, or
  // the name followed by a moved-archives suffix (without regard to case).
  static int IsSetFolder(const KString &folder, const KString &setFolder);
  // Nonzero for a name from a server's listing that names one entry of the folder listed: a name
  // holding a separator or naming the folder itself or its parent would lead elsewhere.
  static int IsPlainEntryName(const KString &name);
  // The local folder that receives a copy of every upload; empty for none.
  const KString &GetDuplicateFolder() const { return m_DuplicateFolder; }

 protected:
  // Fetches the set's catalog files in one archive from the signing web service that the host's
  // constant -27 names ("key,address"): the request carries the time, the question and the
  // set's description, signed with the key.
  int QuickDownlloadPrepare() override;
  // Copies the upload into the disk folder of the setting "RedirectFTPTransfersToDiskFolder"
  // instead of sending it, once the host agreed: 1 with the copy's result in sent, 0 when
  // uploads go to the server.
  int RedirectToDiskFolder(const char16_t *localFile, const KString &name, int informationFile,
                           int &sent);
  // The total size of the files below the folder on the server, or all bits set when a folder
  // cannot be entered or listed.
  uint64_t GetStorageFolderSize(const char16_t *folder, int depth = 0);
  // The size of the whole account (below the client's home folder).
  uint64_t GetStorageSize();
  // Measures the account again when the last measurement is more than 20 minutes old.
  void UpdateCurrentStorageSize();
  // The quota test of an upload of that length: 0 (with the reason in errors) refuses it.
  int CheckQuota(uint64_t length, KStringArray &errors);

  // The quotas in bytes (0: none), the account's size as last measured plus the uploads since
  // (all bits set: not measured), the warnings written, and the time of the last measurement
  // (0 before the first upload, which reads the settings).
  uint64_t m_WarningQuota = 0;
  uint64_t m_MaximumQuota = 0;
  uint64_t m_CurrentSize = 0;
  int m_QuotaWarned = 0;
  int m_SizeErrorWarned = 0;
  int m_UploadsCounted = 0;
  int64_t m_LastMeasured = 0;
  // The files of a listing with names from the server's root; the next entry's index and the
  // current entry's (-1 before the first).
  std::vector<CFTPclient::CFileInfo> m_Listing;
  size_t m_Next = 0;
  long m_Current = -1;
  CFTPclient m_Client;
  KString m_Root;
  // Whether uploads go to the disk folder of the redirect setting: -1 not asked yet, 1 yes, 0 no.
  int m_RedirectAnswer = -1;
  KString m_DuplicateFolder;
};
