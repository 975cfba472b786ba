// CBackupStorage: the abstract destination that a set's destination description opens. It
// carries a copy of the description it was made from. Each kind of destination answers the
// virtual operations in its own way; the base supplies the destination lock, opening and
// closing, the transfer record, the upload road with encryption and retries, the list of files
// written in the session and its check, catalog downloads and the use of a dial-up line.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "engine/processmessage.h"
#include "foundation/filehandle.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"
#include "storage/storageinfo.h"

class CFileToBackupInfo;
class CBackupStorage;

// The progress of one transfer; the host receives its address with every transfer message.
struct alignas(8) CBackupStorageTransferInfo {
  uint64_t Total = 0;                // bytes of the whole file
  uint64_t Done = 0;                 // bytes transferred so far
  const char16_t *Name = nullptr;    // the file-name part of the target name (the caller's text)
  CBackupStorage *Sender = nullptr;  // the destination while a transfer is announced
};

// The named destination locks made so far in the process, guarded by the cross-process lock
// "OrvantaLockedBackupStoragesLock". That lock is held only for each short step, never while a
// destination lock is awaited.
class CUSTREL_API CLockedBackupStorageArray {
 public:
  CLockedBackupStorageArray();
  ~CLockedBackupStorageArray();
  CLockedBackupStorageArray(const CLockedBackupStorageArray &) = delete;
  CLockedBackupStorageArray &operator=(const CLockedBackupStorageArray &) = delete;

  // The lock "Orvanta" + name (every '\' as '_'), made on first use; case counts.
  CLockSemaphore *GetLock(const char16_t *name);
  // 1 when another holder has the named lock, 0 when it is free.
  int IsLocked(const char16_t *name);
  // Releases a held lock and sets the pointer to null.
  void Release(CLockSemaphore *&lock);

  // The one instance of the process (of the loaded library).
  static CLockedBackupStorageArray &GetInstance();

 private:
  CLockSemaphore *FindOrAdd(const KString &fullName);

  ClassLinkList2<CLockSemaphore> m_Locks;
  CLockSemaphore m_Lock;
};

class CUSTREL_API CBackupStorage : public CBackupStorageInfo {
 public:
  // The files written in this session: name, expected size (Stat.st_size), found flag
  // (Stat.st_mode nonzero) and the size a listing showed when it differed (Stat.st_atime).
  using CWrittenFilesArray = ClassLinkList2<CDiskFileInfo>;

  // A copy holds no destination lock, no dial-up line and no written files of the original.
  CBackupStorage(const CBackupStorage &other);
  CBackupStorage &operator=(const CBackupStorage &other);

  // ---- the destination's operations, in their fixed order ----
  // Releases a held destination lock and frees the written-file list.
  ~CBackupStorage() override;
  // Connects or checks the destination; appends reasons on failure.
  virtual int DoOpen(KStringArray &errors) = 0;
  virtual void DoClose() = 0;
  virtual int IsOpened() = 0;
  // Writes one local file under the target name; archiveName is the name of the whole archive
  // when the file is one volume of it, else the target name again.
  virtual int SendFile(const char16_t *localFile, const char16_t *targetName,
                       const char16_t *archiveName, KStringArray &errors) = 0;
  // Copies the file last listed by GetNextFileName to the local path.
  virtual int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) = 0;
  // Starts the listing again; 1 asks for a fresh listing.
  virtual int RestartFileListPosition(int refresh) = 0;
  // The next listed file (name and size); 0 at the end or when cancelled(context) answers
  // nonzero. A nonzero fullPath asks for the path with '/' separators instead of the bare name.
  virtual int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context,
                              int fullPath) = 0;
  // The base sets flag to 1 and answers 1; a copying destination copies the file itself.
  virtual int ProcessBackupFile(const char16_t *source, const char16_t *name,
                                CFileToBackupInfo *info, int &flag, void *previousVersion,
                                KString &blockDatabase, KStringArray &errors);
  // Readies the destination for a backup of the run type; 0 stops the backup. The base: 1.
  virtual int PrepareStorageForBackup(int runType, KStringArray &errors);
  // Fetches the catalog files into the set's catalog folder and lists their local names; with
  // onlyChanged a local copy of the listed size is kept. 0, or HT_DOWNLOAD_FAILED when a listed
  // catalog could not be fetched (an "ERROR" line of the set's log names it); catalogs that fail
  // the check or belong to another set are no failure.
  virtual int DownloadCatalogFiles(int onlyChanged, KStringArray &files);
  // The base cannot: "Cannot read repair information from this backup storage.", 0.
  virtual int DownloadRepairInformation(KString &repairFile, KString &infoFile,
                                        KStringArray &errors);
  // Deletes the file last listed; the base: 0.
  virtual int DeleteCurrentFile();
  virtual int PurgeBackupStorage(KStringArray &errors);
  // Nonzero when the destination needs the network (and possibly a dial-up line).
  virtual int IsNetworkConnectedStorage() = 0;
  virtual int IsSequentialAccess() = 0;
  // The heading of a failed upload's log lines; empty (the base) for the standard heading.
  virtual KString GetFirstUploadErrorString();
  // The number of sends of one upload; at least 1.
  virtual int GetMaxUploadAttempts() = 0;
  // The pause between two sends in seconds; the base: 0.
  virtual int GetUploadRetryTimeout();
  // Nonzero lets the host be asked (code 13) to retry after a failure.
  virtual int IsShowUploadErrorDialog() = 0;
  virtual int SetHardwareCompression(int enabled) = 0;
  // Nonzero makes the set write its archives without compression.
  virtual int IsHardwareCompressionEnabled() = 0;
  // The volume size in bytes; 0 for no splitting.
  virtual uint64_t GetDefaultVolumeSize() = 0;
  // The medium's label; the base has none (0).
  virtual int ReadLabel(KString &label);
  // Nonzero (with reasons) when the destination cannot be written; the base: 0.
  virtual int IsReadOnly(KStringArray &errors);
  // Nonzero when the free space is known (all ones: unlimited).
  virtual int GetFreeBytes(uint64_t &bytes) = 0;
  virtual int IsSupportHardSplitting();
  virtual int IsSupportVerify();
  // The name of the destination lock; empty (the base) takes no lock.
  virtual KString GetLockSemaphoreName();
  // Checks what was written in the session; the base empties the list and answers 0.
  virtual unsigned int VerifyWrittenFiles();
  virtual int GetLocalDownloadFolder(KString &folder);
  virtual int GetPreviousBackupSessionRemovalInformation(KStringArray &archives, unsigned int days);
  // Work done once per process on the host's main thread; the base has none.
  virtual void PerformMainThreadInitialization();

 protected:
  // Fills the quick-download file; the base cannot (0).
  virtual int QuickDownlloadPrepare();

 public:
  // ---- opening and closing ----
  // Takes the destination lock (waiting, with the host asked once a second, while another
  // session holds it), then DoOpen. 0 without text when the host cancels the wait.
  int Open(KStringArray &errors);
  // VerifyWrittenFiles, DoClose, deletes the quick-download file, releases the lock, empties the
  // written-file list.
  void Close();
  // The kind's type name ("Disk", "Copy", ...).
  const KString &GetKey() const { return m_TypeName; }

  // ---- messages to the host ----
  // The owning set's controller's answer; 1 without a set.
  unsigned int SendProcessMessage(int code, long param);
  void UpdateStatusText(int messageId);
  void SetTransferMessageCode(int code) { m_TransferMessageCode = code; }
  int GetTransferMessageCode() const { return m_TransferMessageCode; }
  // Announces a transfer: this destination as sender, the file-name part of the target, the
  // local file's length (0 without a local file); then SendTransferInfo(0).
  void InitTransferInfo(const char16_t *localFile, const char16_t *targetName);
  // While a sender is set: the done count, then the transfer message with the record.
  void SendTransferInfo(uint64_t done);
  const CBackupStorageTransferInfo &GetTransferInfo() const { return m_TransferInfo; }
  // The cancel callback for GetNextFileName, for callers that hold the set (a CDirInfo) as
  // context: nonzero when the set's host answers code 1 with 0. Defined on the engine's floor
  // (engine/setstoragehost.cpp), which knows the set; destinations ask their host.
  static int IsCancelled(void *set);

  // ---- upload and written files ----
  // Whether the local files of the uploads that follow are the sender's own: finished, never
  // changed again and deleted by the sender once they are sent (the send queue's volumes and
  // temporary files). A destination on the local file's file system may then put the file in
  // place without copying its bytes, and the file keeps its local name until the sender deletes
  // it. 0, the default: a local file may change after its upload, and only a copy of it goes.
  void SetLocalFilesDisposable(int disposable) { m_LocalFilesDisposable = disposable; }
  int GetLocalFilesDisposable() const { return m_LocalFilesDisposable; }
  void SetLogUploadErrorsFlag(int flag) { m_LogUploadErrors = flag; }
  int GetLogUploadErrorsFlag() const { return m_LogUploadErrors; }
  // Sends one file: encryption (".pgp") when asked and the set has a key name, opening with
  // retries, the free-space test, the attempts with their pause, and the bookkeeping of a
  // success. Nonzero on success.
  int UploadFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
                 int encrypt);
  // Encrypts the local file into the encrypted one with the external module's provider, under
  // EncryptionLock, by the key (and the key rings, when named) of the security settings. 1 on
  // success; otherwise 0 with the provider's reasons appended.
  static int EncryptWithProvider(const CSecurityInfo &security, const char16_t *local,
                                 const char16_t *encrypted, KStringArray &errors);
  // Lists the destination and matches the written files; the number of lines in errors
  // afterwards (0 when no check was made).
  unsigned int CheckWrittenFiles(KStringArray &errors);
  // The check with its "ERROR" log message; the number of problems. Empties the list.
  unsigned int CheckWrittenFilesAndLogError(int messageId);
  const CWrittenFilesArray &GetWrittenFiles() const { return m_WrittenFiles; }

  // ---- the storage catalog ----
  // "VERSION 2" first (the caller's array keeps it), the lines as UTF-16 with CR LF, compressed
  // into the target. The compression's result; 0 when the lines could not be saved.
  static int SaveCatalogFile(KStringArray &lines, const char16_t *target);
  // Creates the text file and writes "VERSION 2".
  static CFileHandle OpenCatalogFile(const char16_t *path);
  // Writes the line and CR LF as UTF-16; 0 for an invalid handle, 1 when all was written.
  static int WriteCatalogFileLine(const CFileHandle &file, const KString &line);
  // Closes the file, compresses the text file into the target and deletes the text file.
  static int CloseCatalogFile(const CFileHandle &file, const char16_t *textFile,
                              const char16_t *target);

  // ---- dial-up ----
  // Opens the set's dial-up line when it needs one: empty on success, else the reason.
  KString OpenDialUpConnection();
  void CloseDialUpConnection();
  // The names of the phone book's entries.
  static void GetDialUpLines(KStringArray &lines);

  // Held while a file is encrypted or decoded, so that the processes of the user's session use
  // the encryption providers one at a time ("OrvantaEncryptionLock", local).
  static CLockSemaphore EncryptionLock;

 protected:
  // What SendFile may do with the local file of the upload in hand besides reading it: copy
  // its bytes only (the file may change later); put a hard link to it in place (the sender's
  // own, which it deletes later); move it (the upload's own temporary copy, deleted after the
  // send).
  enum CLocalFileUse : int {
    LOCAL_FILE_COPY = 0,
    LOCAL_FILE_LINK = 1,
    LOCAL_FILE_MOVE = 2,
  };

  // Copies the description and names the kind.
  CBackupStorage(CBackupStorageInfo &info, const KString &typeName);
  // The use allowed for the local file of the SendFile that runs; LOCAL_FILE_COPY outside
  // UploadFile.
  CLocalFileUse GetLocalFileUse() const { return m_LocalFileUse; }

  // Takes the named destination lock without waiting: 1 when now held, 0 when busy.
  int LockStorage(const char16_t *name);
  // Sends a one-byte file under the name (the marker objects of the object stores): SendFile's
  // result, 0 when the temporary file cannot be made.
  int SendStubFile(const char16_t *name);
  // The base's catalog download, then the set's local catalogs that the destination no longer
  // lists are deleted ("REMOVED_FILE").
  int DownloadSingleMediaCatalogFiles(int onlyChanged, KStringArray &files);
  // The file from the quick-download archive, when a quick-download source is set: 1 when it
  // was extracted with the expected size. The archive's entry is the one named entryName, or
  // the local file's name when that is null (a destination fetching into a temporary file names
  // the listed file).
  int QuickDownloadFile(const char16_t *localFile, int64_t expectedSize,
                        const char16_t *entryName = nullptr);
  // R, then the separator unless R ends in it, then the path without leading '\' and without
  // ':', each '\' as the separator; out is left at the terminating zero.
  void GenerateTargetFileNameFromPathName(char16_t *&out, const char16_t *path, KString &root,
                                          char16_t separator);
  static int CopyTransferCallback(void *destination, const char16_t *, const char16_t *,
                                  uint64_t total, uint64_t done);
  // The context of CopyPlainCallback: the owning set's host and the last done count.
  struct CPlainCallbackContext {
    IBackupStorageHost *Host = nullptr;
    uint64_t LastDone = 0;
  };
  static int CopyPlainCallback(void *context, const char16_t *, const char16_t *, uint64_t total,
                               uint64_t done);
  static int IsCatalogFile(const char16_t *name);
  // Nonzero when no part of the name (between separators, '\\' or '/') is "." or "..": a
  // mirrored name stays below the mirror's root.
  static int IsNameBelowRoot(const char16_t *name);

  int m_bDialUpOpened = 0;
  CBackupStorageTransferInfo m_TransferInfo;
  CLockSemaphore *m_pLockSemaphore = nullptr;  // belongs to CLockedBackupStorageArray
  int m_TransferMessageCode = PM_TRANSFER_INFO;
  CWrittenFilesArray m_WrittenFiles;
  int m_LogUploadErrors = 1;
  KString m_QuickDownloadSource;
  KString m_QuickDownloadFile;
  KString m_TypeName;
  int m_LocalFilesDisposable = 0;
  CLocalFileUse m_LocalFileUse = LOCAL_FILE_COPY;

 private:
  // Records a sent file: the written-file entry, the local catalog copy.
  void RecordUpload(const KString &localFile, const KString &targetName, uint64_t length);
  void ReleaseLock();
};
