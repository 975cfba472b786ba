// The storage processors of the folder, FTP, S3 and cloud-library destinations (see
// storage/storageprocessor.h).
//
// CDiskStorageProcessor works on a folder destination: every subfolder of the destination folder
// is a set whose archives are the files directly in it (and the subfolder itself, size 0); a
// destination path naming a ".zip" file makes the files of its folder one set named after the
// file's title. It is the local side of every synchronisation, so it also sends a local archive
// to a remote processor.
//
// CFTPStorageProcessor works through a logged-on FTP client: below the account's home folder the
// two set roots (the product's folder and "hotcopy") hold one folder per set, or, for a folder
// named with an old-files suffix " DD.MM.YYYY HH.MM", an older session of the set the rest of the
// name names. It scans and deletes; it neither sends nor fetches, and receives what the folder
// processor sends into the set's folder.
//
// CAmazonS3StorageProcessor works on an S3 destination: an object of the destination's own
// bucket whose key is "<folder>/file|db/<set>/..." is an archive of that set, named by the bucket,
// '/' and the key; "<x>/repair/<name>" in any bucket is a repair file; everything else counts only
// in the total, also a key whose set or file part is not one plain name (a server's "..", '\' or
// colon would place a fetched archive outside the set's local folder). It deletes, fetches into a
// folder processor's folder and receives what the folder processor sends.
//
// CAzureStorageProcessor works on an Azure or a Google destination through its cloud-storage
// library: every set container of the account is a set (starting with 100 used bytes, so an empty
// container still shows) whose archives are its blobs, named by the bare blob name; a blob whose
// name is not one plain name counts only in the total. It deletes, fetches into a folder
// processor's folder (beside the target first, put in place once whole) and receives what the
// folder processor sends.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "storage/storageprocessor.h"

class CAmazonS3API;
class CFTPclient;
class CBackupStorageAmazonS3;
class CBackupStorageAzure;
class CBackupStorageDisk;

class CUSTREL_API CDiskStorageProcessor : public CBackupStorageProcessor {
 public:
  CDiskStorageProcessor(CBackupStorageDisk &storage, CBackupStorageProcessorCallback &callback);

  void Scan(CStorageInfo &info) override;
  // Removes the file at the archive's name, else the folder of that name; throws when the
  // archive is still there afterwards.
  void DeleteFileW(const CSetInfo &set, const CArchive &archive) override;
  // Sends the local archive to an FTP, S3 or cloud-library processor (their SendArchive); "Not
  // implemented" for any other.
  void UploadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                  const CArchive &archive) override;
  // "Not implemented".
  void DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                    const CArchive &archive) override;

  // The destination folder, '\', the set (the folder is made with every missing parent), '\' and
  // the file name.
  KString GetTargetFileName(const char16_t *setName, const char16_t *fileName) const;
  // The destination folder (the description's folder field) without a trailing separator.
  KString GetFolder() const;

 private:
  // Lists one folder into the record (into the set when one is given); its total bytes.
  uint64_t ScanFolder(const KString &folder, CStorageInfo &info, CSetInfo *set);

  CBackupStorageDisk &m_Storage;
};

class CUSTREL_API CFTPStorageProcessor : public CBackupStorageProcessor {
 public:
  // The client is logged on; productRoot and databaseRoot are the two set roots and setsFolder
  // the folder whose subfolder of a set's name receives what is sent, each ending in '/'.
  CFTPStorageProcessor(CFTPclient &client, const KString &productRoot, const KString &databaseRoot,
                       const KString &setsFolder, CBackupStorageProcessorCallback &callback);

  void Scan(CStorageInfo &info) override;
  // Deletes the remote file, else the remote folder of that name; throws when neither goes.
  void DeleteFileW(const CSetInfo &set, const CArchive &archive) override;
  // "Not implemented".
  void UploadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                  const CArchive &archive) override;
  // "Not implemented".
  void DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                    const CArchive &archive) override;
  // Stores one local archive in the set's folder (made when missing); a folder is skipped, a
  // missing file throws "file not found", a failure the client's texts.
  void SendArchive(const CSetInfo &set, const CArchive &archive);

  CFTPclient &GetClient() const { return m_Client; }
  // The sets folder followed directly by the set's name.
  KString GetRemoteFolder(const CSetInfo &set) const;

 private:
  // One folder (ending in '/') into the record, into the set when one is given; its bytes.
  uint64_t ScanFolder(const KString &folder, CStorageInfo &info, CSetInfo *set, int depth);
  [[noreturn]] void ThrowClientError();

  CFTPclient &m_Client;
  KString m_ProductRoot;
  KString m_DatabaseRoot;
  KString m_SetsFolder;
};

class CUSTREL_API CAmazonS3StorageProcessor : public CBackupStorageProcessor {
 public:
  CAmazonS3StorageProcessor(CBackupStorageAmazonS3 &storage,
                            CBackupStorageProcessorCallback &callback);

  void Scan(CStorageInfo &info) override;
  void DeleteFileW(const CSetInfo &set, const CArchive &archive) override;
  // "Not implemented".
  void UploadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                  const CArchive &archive) override;
  // Into the folder target's folder of the set, under the key's last part; nothing for another
  // target.
  void DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                    const CArchive &archive) override;
  // Fetches one archive to a local path.
  void DownloadFile(const CArchive &archive, const KString &localPath);
  // Stores one local archive (its name is a local path) in the set on the own bucket; a folder is
  // skipped, a missing file throws "file not found".
  void SendArchive(const CSetInfo &set, const CArchive &archive);

 private:
  // Adds the listing of one bucket to the record; the bucket's bytes.
  uint64_t ScanBucket(const KString &bucket, CStorageInfo &info);
  [[noreturn]] void ThrowAmazonError() const;
  CAmazonS3API &Client();

  CBackupStorageAmazonS3 &m_Storage;
};

class CUSTREL_API CAzureStorageProcessor : public CBackupStorageProcessor {
 public:
  // Also for a Google destination, which derives from the Azure one.
  CAzureStorageProcessor(CBackupStorageAzure &storage, CBackupStorageProcessorCallback &callback);

  void Scan(CStorageInfo &info) override;
  // Throws the library's texts when the blob stays.
  void DeleteFileW(const CSetInfo &set, const CArchive &archive) override;
  // "Not implemented".
  void UploadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                  const CArchive &archive) override;
  // Into the folder target's folder of the set; nothing for another target.
  void DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                    const CArchive &archive) override;
  // Stores one local archive (its name is a local path) in the set's container; a folder is
  // skipped, a missing file throws "file not found".
  void SendArchive(const CSetInfo &set, const CArchive &archive);

 private:
  CBackupStorageAzure &m_Storage;
};
