// The automatic update's downloaders. The product updates itself through the storage of a
// backup set: an update archive "automatic_upgrade.zip" with its detached signature
// "automatic_upgrade.zip.sig" lies in the root folder of the FTP destinations on a server, or
// below the folder of an Amazon S3 destination. The FTP and S3 destinations build a downloader on
// their connected client when they open and call Process once; it fetches the archive into a
// temporary file, checks its signature, unpacks it into a new dated update folder (names in
// net/upgradeutil.h), deletes the archive on the server, saves an update log beside the folder
// and sends every update log still waiting. It runs nothing: the update starter later hands the
// folder to the product's installer.
//
// Safety: downloaded code is never unpacked unchecked. The signature is an Ed25519 signature of
// the whole archive (64 bytes, as `openssl pkeyutl -sign -rawin` writes it), checked against the
// public key (PEM) in the file that the setting "AutomaticUpdatePublicKeyFile" names. Without a
// key, without a signature or with one that does not match, an archive whose entry names could
// leave the update folder ("..", a leading separator, a drive letter, a colon) or whose files
// would take more than "AutomaticUpdateSizeLimitMB" (default 512 MiB; the archive itself is held
// to that size as well), or a damaged archive, the update is refused with a line in its log:
// nothing is written to the update folders, and the remote archive is kept for a corrected try.
// An archive is unpacked into a folder of its own ("<update folder>.partial") that takes the
// update folder's name only once every file was written, so the update starter never sees half
// an update.
#pragma once

#include <cstdint>
#include <functional>

#include "archive/unzfile.h"
#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "net/amazons3.h"
#include "net/ftpclient.h"

class CUSTREL_API CUpgradeDownloader {
 public:
  static const char16_t *const ARCHIVE_NAME;        // "automatic_upgrade.zip"
  static const char16_t *const SIGNATURE_SUFFIX;    // ".sig", appended to the archive's name
  static const char16_t *const PUBLIC_KEY_SETTING;  // "AutomaticUpdatePublicKeyFile"
  static const char16_t *const SIZE_LIMIT_SETTING;  // "AutomaticUpdateSizeLimitMB"
  static constexpr uint64_t kDefaultSizeLimitMB = 512;

  // Takes the local time: the update folder of this run is named after it.
  CUpgradeDownloader();
  CUpgradeDownloader(const CUpgradeDownloader &) = default;
  CUpgradeDownloader &operator=(const CUpgradeDownloader &) = default;

  // The update folder of this run (made only when an archive is unpacked).
  const KString &GetRootFolder() const { return m_RootFolder; }
  // The update log, one line per element.
  const KStringArray &GetMessages() const { return m_Messages; }
  // "<root folder>.log".
  KString GetLogFileName() const;
  // Writes the log (UTF-8, CR LF after every line) over any file of that name; nonzero on
  // success. An empty log writes nothing and gives 1.
  int SaveLog();
  // Checks the archive's signature (the file of the archive's name followed by ".sig") and
  // unpacks the archive into the root folder. The archive and its signature are deleted either
  // way. 1 when the update folder holds every file of the archive.
  int Extract(const char16_t *archive);
  // The limit of an update's size in bytes (setting SIZE_LIMIT_SETTING in MiB).
  static uint64_t GetSizeLimit();

 protected:
  void AddMessage(const KString &line) { m_Messages.Add(line); }
  // The remote name of a file in a folder ('/' between them, never twice).
  static KString JoinRemote(const KString &folder, const char16_t *name);
  // The steps of Process, the same for every kind: the download, and when it worked the
  // signature's download, the check and unpacking of the local file, and the removal on the
  // server of an update that was unpacked; then the log is saved and the waiting logs are sent.
  int RunProcess(const KString &localFile, const std::function<int()> &download,
                 const std::function<int()> &downloadSignature,
                 const std::function<int()> &removeRemote, const std::function<void()> &uploadLogs);
  // Deletes the local archive and its signature.
  static void RemoveDownload(const KString &localFile);

  KString m_RootFolder;
  KStringArray m_Messages;

 private:
  int Extract(CUnzFile &reader);
  // Every entry's name and the sum of the sizes, before anything is written; 1 when acceptable.
  int CheckEntries(CUnzFile &reader);
};

class CUSTREL_API CUpgradeFTPDownloader : public CUpgradeDownloader {
 public:
  // The client is logged on; the folder is the remote folder that holds the archive.
  CUpgradeFTPDownloader(CFTPclient &client, const KString &folder);
  CUpgradeFTPDownloader(const CUpgradeFTPDownloader &) = default;
  CUpgradeFTPDownloader &operator=(const CUpgradeFTPDownloader &) = default;
  // Deletes the local files of the download.
  virtual ~CUpgradeFTPDownloader();

  // 1 when an update archive was downloaded, checked and unpacked, else 0.
  int Process();

 private:
  int Download();
  int DownloadSignature();
  int Delete();
  unsigned int UploadLogs();

  CFTPclient *m_pClient;  // the caller's
  KString m_Folder;
  KString m_LocalFile;
  KString m_RemoteFile;
};

class CUSTREL_API CUpgradeAmazonS3Downloader : public CUpgradeDownloader {
 public:
  // The bucket is the list's last element (empty for an empty list); the key is the archive's.
  CUpgradeAmazonS3Downloader(CAmazonS3API &client, const KStringArray &list, const KString &key);
  CUpgradeAmazonS3Downloader(const CUpgradeAmazonS3Downloader &) = default;
  CUpgradeAmazonS3Downloader &operator=(const CUpgradeAmazonS3Downloader &) = default;
  // Deletes the local files of the download.
  virtual ~CUpgradeAmazonS3Downloader();

  // 1 when an update archive was downloaded, checked and unpacked, else 0. A missing archive
  // ("NoSuchKey") is the ordinary case and logs nothing.
  int Process();

 private:
  int Download();
  int DownloadSignature();
  int Delete();
  unsigned int UploadLogs();

  CAmazonS3API *m_pClient;  // the caller's
  KString m_Bucket;
  KString m_Key;
  KString m_LocalFile;
};
