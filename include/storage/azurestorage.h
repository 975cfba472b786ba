// CBackupStorageAzure and CBackupStorageGoogle: the destinations that keep a set's archives in a
// container of a cloud account, through a cloud-storage library of our own (the interface of
// storage/cloudstorageapi.h). The factory makes them for a network destination whose server text
// begins with "azu://" (Azure) or "gs://" (Google):
//   azu://[<endpoint>]   the account's own service; an endpoint ("http://127.0.0.1:10000" for a
//                        local emulator, "https://host:port" for a path-style service) is handed
//                        to the library as "<account>@<endpoint>"
//   gs://
// The logon's user and password are the account name and its key. Each set has the container
// "backupset" + its name (lower case, spaces replaced); each full backup leaves a one-byte stub
// "full_backup_YYYYMMDD_HHMM.txt", and the listing puts every blob into the session folder of
// the last stub before it in time.
//
// The library is the file that the setting "AzureStorageLibrary" or "GoogleStorageLibrary" names
// (a bare file name lies in the module folder), by default libcustrelazure.so and
// libcustrelcloudfolder.so in the module folder.
#pragma once

#include <cstdint>
#include <memory>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "storage/backupstorage.h"
#include "storage/cloudstorageapi.h"

// The loaded cloud-storage library: usable when all three entry points were found.
class CUSTREL_API StorageAPIFacade {
 public:
  explicit StorageAPIFacade(const KString &libraryFile);
  StorageAPIFacade(const StorageAPIFacade &) = delete;
  StorageAPIFacade &operator=(const StorageAPIFacade &) = delete;
  virtual ~StorageAPIFacade();

  bool IsUsable() const {
    return GetFileService != nullptr && FreeFileService != nullptr && ListFileServices != nullptr;
  }

  PFN_GetFileService GetFileService = nullptr;
  PFN_FreeFileService FreeFileService = nullptr;
  PFN_ListFileServices ListFileServices = nullptr;
  void *Module = nullptr;
};

class CAzureData;

class CUSTREL_API CBackupStorageAzure : public CBackupStorage {
 public:
  // One listed blob; its name becomes "<set>/<session folder>/<blob>" in the listing.
  struct ItemInfo {
    KString Name;
    uint64_t Size = 0;
    int64_t Modified = 0;  // seconds since 1970
  };
  enum MessageType { MESSAGE_NO_LIBRARY = 0, MESSAGE_BAD_CONTAINER = 1, MESSAGE_CONNECTING = 2 };

  explicit CBackupStorageAzure(CBackupStorageInfo &info);
  // A copy loads the library again and holds no service and no listing of its own.
  CBackupStorageAzure(const CBackupStorageAzure &other);
  CBackupStorageAzure &operator=(const CBackupStorageAzure &other);
  ~CBackupStorageAzure() override;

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
  int GetMaxUploadAttempts() override { return 2; }
  int IsShowUploadErrorDialog() override { return 0; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override;
  int GetFreeBytes(uint64_t &bytes) override;
  void PerformMainThreadInitialization() override;

  virtual char16_t GetSpeceReplacementSymbol() const { return u'-'; }
  // The service's rule as the destination checks it before any call: fewer than 64 characters,
  // no "--", only letters, digits and the replacement symbol.
  virtual bool ValidateContainerName(const KString &name) const;
  virtual int GetMessageID(MessageType type) const;

  // ---- for the storage processors: no open destination needed, no state kept ----
  // The names of the sets that have a container in the account (lower case).
  KStringArray GetSetFolders();
  // Appends the blobs of the set's container (names as the library gives them) to items.
  int ListSetFolderItems(const KString &setName, ClassLinkList2<ItemInfo> &items,
                         KStringArray &errors);
  int DoDeleteFile(const KString &setName, const KString &blobName, KStringArray &errors);
  int DoDownloadFile(const KString &setName, const KString &blobName, const KString &localPath,
                     KStringArray &errors);
  int DoUploadFile(const KString &setName, const KString &blobName, const KString &localPath,
                   KStringArray &errors);

  // The time-out in seconds of a transfer of that many bytes (all ones: unknown, 0).
  static uint32_t TransferTimeout(uint64_t size);
  static const KString ContainerPrefix;  // "backupset"

 protected:
  CBackupStorageAzure(CBackupStorageInfo &info, const char16_t *librarySetting,
                      const char16_t *defaultLibrary, const char16_t *typeName);

  KString GetContainerName(const KString &setName) const;
  // The account name handed to the library: the logon's user, with the server text's endpoint.
  KString GetAccountName() const;
  // The set's display description, or the bare container's name without a set.
  KString GetSetText() const;
  // The text of a message of the host, or the fallback.
  KString MessageText(MessageType type, const char16_t *fallback) const;
  // Runs one operation on a service of its own on the set's container.
  template <class Operation>
  int WithSetService(const KString &setName, KStringArray &errors, Operation operation);

  KString m_LibrarySetting;
  KString m_DefaultLibrary;
  std::unique_ptr<CAzureData> m_pData;
};

class CUSTREL_API CBackupStorageGoogle : public CBackupStorageAzure {
 public:
  explicit CBackupStorageGoogle(CBackupStorageInfo &info);
  CBackupStorageGoogle(const CBackupStorageGoogle &other) = default;
  CBackupStorageGoogle &operator=(const CBackupStorageGoogle &other) = default;

  uint64_t GetDefaultVolumeSize() override;
  void PerformMainThreadInitialization() override {}
  char16_t GetSpeceReplacementSymbol() const override { return u'_'; }
  int GetMessageID(MessageType type) const override;
};
