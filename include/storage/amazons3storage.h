// CBackupStorageAmazonS3: the destination that keeps a set's archives as objects of one S3
// bucket. The factory makes it for a network destination whose server text begins with "aws://":
//   aws://<host>/<bucket>[(ssl)][/<folder>][=>https://<signing service>|...]
// The host is the S3 server itself (empty: the public endpoint over TLS); "(" after the bucket
// selects TLS with the server verified. The logon's user and password are the access key and the
// secret key. Below the folder, a set's archives lie under "db/<set>/", the set database and the
// repair file under "repair/", a one-byte stub "sets/<set>" marks the set, stubs
// "db/<set>/full_backup_YYYYMMDD_HHMM.txt" mark its full backups (a listing shows the archives of
// each older generation in a folder named after the next newer marker), and "admin/<set>.disable"
// or "admin/disable_account.txt" disable a set or the whole account.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "net/amazons3.h"
#include "storage/backupstorage.h"

class CUSTREL_API CBackupStorageAmazonS3 : public CBackupStorage {
 public:
  explicit CBackupStorageAmazonS3(CBackupStorageInfo &info);
  CBackupStorageAmazonS3(const CBackupStorageAmazonS3 &) = delete;
  CBackupStorageAmazonS3 &operator=(const CBackupStorageAmazonS3 &) = delete;
  ~CBackupStorageAmazonS3() override;

  // The text that the buckets this destination creates begin with.
  const char16_t *GetSoftwareID() const;
  const CAmazonS3API &GetAPI() const { return m_pState->Client; }
  // The client itself, for the storage processor's requests.
  CAmazonS3API &GetClient() { return m_pState->Client; }
  const KStringArray &GetBucketsList() const { return m_pState->Buckets; }
  const KString &GetBucketName() const { return m_pState->BucketName; }
  const KString &GetFolder() const { return m_pState->Folder; }
  void SetTemporarySetName(const char16_t *name) { m_pState->TemporarySetName = name; }
  void ClearTemporarySetName() { m_pState->TemporarySetName.Empty(); }
  // The key under which a file of that name is stored.
  KString GetFileKey(const char16_t *name) const;

  int DoOpen(KStringArray &errors) override;
  void DoClose() override {}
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
  int GetMaxUploadAttempts() override { return 2; }
  int IsShowUploadErrorDialog() override { return 0; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override;
  int GetFreeBytes(uint64_t &bytes) override;

 protected:
  struct CConnectionState {
    CAmazonS3API Client;
    KStringArray Buckets;
    KString Folder;
    KString BucketName;
    KString TemporarySetName;
    // The objects of the last listing, each key rewritten to "<bucket>/<key>" (with its
    // generation folder), oldest first; the next entry's index, and the current entry's or -1.
    std::vector<CAmazonS3API::CObjectInfo> Listing;
    size_t Next = 0;
    long Current = -1;
  };

  unsigned GetBucketsList(KStringArray &errors, const char16_t *name);
  int RequestBucketsList(int &found, const char16_t *name);
  int IsDisabled();
  int IsRealSet() const;
  KString GetSetName() const;
  template <typename... Args>
  KString GetS3Key(const char16_t *format, const Args &...args) const {
    KString text;
    text.Format(format, args...);
    return WithFolder(text);
  }
  KString WithFolder(const KString &text) const;
  KString GetPrefix() const;
  int GetCurFileData(KString &bucket, KString &key);
  void SetErrorInfo(const char16_t *title, KStringArray &errors);

  std::unique_ptr<CConnectionState> m_pState;
  KString m_SignURLs;
};
