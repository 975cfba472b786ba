// CBackupStorage: the abstract destination that a set's destination description opens. Each kind
// of destination answers the virtual operations in its own way; UploadFile is the one way the
// set engine sends a local file there.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"

class CBackupStorageInfo;
class CDirInfo;

class CUSTREL_API CBackupStorage {
 public:
  // The destination opened from the description (which names the owning set); info may be null.
  explicit CBackupStorage(CBackupStorageInfo *info);
  CBackupStorage(const CBackupStorage &other) = default;
  CBackupStorage &operator=(const CBackupStorage &other) = default;
  virtual ~CBackupStorage();

  // Sends one local file under name: 1 on success, 0 on failure. A failed send is tried again
  // while the destination allows another attempt (CanRetryUpload) and the host answers code 13
  // with a nonzero value. With encrypt set and an encryption key in the description the file
  // would go encrypted; no encryption provider is available to the destinations yet, so such an
  // upload fails with error text 374 instead of sending the file in the clear. Failures are
  // written as "ERROR" lines of the set's log while the log flag is set.
  int UploadFile(const char16_t *local, const char16_t *name, const char16_t *secondName,
                 int encrypt);
  // One send of a local file under name; appends error texts on failure. 1 on success.
  virtual int SendFile(const char16_t *local, const char16_t *name, const char16_t *secondName,
                       KStringArray &errors) = 0;

  // Whether failed uploads are written to the set's log (1, the default) or not (0).
  void SetLogUploadErrorsFlag(int flag) { m_LogUploadErrors = flag; }
  int GetLogUploadErrorsFlag() const { return m_LogUploadErrors; }

  // Connects or checks the destination (DoOpen); a failure is closed again (DoClose) and its
  // reasons are appended. 1 when open.
  int Open(KStringArray &errors);
  // Disconnects (DoClose) when the destination reports itself opened.
  void Close();
  // The destination's own connect and disconnect; the base has nothing to connect.
  virtual int DoOpen(KStringArray &errors);
  virtual void DoClose();
  // Nonzero while the destination is connected; the base answers 1.
  virtual int IsOpened();
  // Nonzero (with reasons appended) when the destination cannot be written; the base answers 0.
  virtual int IsReadOnly(KStringArray &errors);
  // Readies the destination for a backup of the run type (0 full): 0 is a failure with reasons.
  // The base answers 1.
  virtual int PrepareStorageForBackup(int type, KStringArray &errors);
  // Checks what the destination wrote in the session; the base checks nothing and answers 0.
  virtual unsigned VerifyWrittenFiles();
  // The size in bytes of one volume when files are split for this destination; 0 (the base) when
  // files are not split.
  virtual uint64_t GetDefaultVolumeSize();
  // Whether the destination takes files split into volumes with a merge batch; the base answers 1.
  virtual int IsSupportHardSplitting();
  // Whether the device compresses by itself (the set then compresses at level 0); the base
  // answers 0.
  virtual int IsHardwareCompressionEnabled();
  // Whether another send may follow the given number of failed ones; the base allows none.
  virtual int CanRetryUpload(int failedAttempts);

  // Held while a file is encrypted or decoded, so that the processes of the user's session use
  // the encryption providers one at a time ("OrvantaEncryptionLock", local).
  static CLockSemaphore EncryptionLock;

  CBackupStorageInfo *GetStorageInfo() const { return m_pInfo; }
  // The set that owns the description, or null.
  CDirInfo *GetBackupSet() const;

 protected:
  CBackupStorageInfo *m_pInfo;  // not owned
  int m_LogUploadErrors = 1;
};
