// The mail destinations: every archive goes as the attachment of one e-mail message.
// CBackupStorageSmtp (storage type 5) speaks to an SMTP server itself, optionally after a POP3
// log-on; CBackupStorageSysMail (storage type 6) hands the message, built here, to the system's
// mail transfer agent ("sendmail -t -oi"; the setting "SendmailFile" names another program, always
// with its folder). Both can only send: nothing can be listed, downloaded or deleted.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "storage/backupstorage.h"

// What both mail kinds answer alike: always open, nothing to list or download, one attempt
// without asking the host, no volume size and no free-space figure.
class CUSTREL_API CBackupStorageMailBase : public CBackupStorage {
 public:
  CBackupStorageMailBase(const CBackupStorageMailBase &) = delete;
  CBackupStorageMailBase &operator=(const CBackupStorageMailBase &) = delete;

  int DoOpen(KStringArray &) override { return 1; }
  void DoClose() override {}
  int IsOpened() override { return 1; }
  // "No implemented", 0.
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;
  int RestartFileListPosition(int) override { return 0; }
  int GetNextFileName(CDiskFileInfo &, int (*)(void *), void *, int) override { return 0; }
  int IsSequentialAccess() override { return 0; }
  int GetMaxUploadAttempts() override { return 1; }
  int IsShowUploadErrorDialog() override { return 0; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override { return 0; }
  int GetFreeBytes(uint64_t &) override { return 0; }

 protected:
  using CBackupStorage::CBackupStorage;
};

class CUSTREL_API CBackupStorageSmtp : public CBackupStorageMailBase {
 public:
  explicit CBackupStorageSmtp(CBackupStorageInfo &info);
  ~CBackupStorageSmtp() override;

  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int IsNetworkConnectedStorage() override { return 1; }
  // Message 2797 with the recipients.
  KString GetFirstUploadErrorString() override;
};

class CUSTREL_API CBackupStorageSysMail : public CBackupStorageMailBase {
 public:
  // The setting that names the mail transfer agent, and the program taken without it.
  static const char16_t *const SENDMAIL_SETTING;
  static const char16_t *const SENDMAIL_DEFAULT_FILE;

  explicit CBackupStorageSysMail(CBackupStorageInfo &info);
  ~CBackupStorageSysMail() override;

  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int IsNetworkConnectedStorage() override { return 0; }
  KString GetFirstUploadErrorString() override;
};
