// CSetSendQueue: the send queue of one backup set. Archives that a session finishes are queued
// in the user's shared queue file ("queue.dat", CSendQueueDatabase) and uploaded to the set's
// opened destination, on a background send thread while the session goes on or on the calling
// thread. What could not be sent stays queued and is offered again at the next backup.
#pragma once

#include <atomic>
#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"

class CDirInfo;

class CUSTREL_API CSetSendQueue {
 public:
  // The host's choice for the archives left queued (the parameter of code 30).
  struct CSendQueueChoice {
    int StopWhenUnsent;  // the host may set it to 1
    int AllSent;         // 1 until an upload of the queued archives fails
  };

  explicit CSetSendQueue(CDirInfo &set);
  // Owns a thread and a lock: not copied.
  CSetSendQueue(const CSetSendQueue &) = delete;
  CSetSendQueue &operator=(const CSetSendQueue &) = delete;
  // Waits for a send thread that still runs.
  ~CSetSendQueue();

  // Queues the file for upload under uploadName and starts sending: 1 when queued. A set whose
  // destination is not one to send to, or a full queue ("ERROR" line 3388), gives 0; the file is
  // then deleted when removeAfterSending is set.
  int AddToSendQueue(const char16_t *file, const char16_t *uploadName, int removeAfterSending);
  // Uploads the set's queued records in queue order. Unless all is set, after the first failed
  // upload only the backup-information files and "log_" copies are tried.
  void SendFailedBackupArchives(int all);
  // At the start of a backup: asks the host (code 30) what to do with the set's queued archives
  // and does it; type becomes 0 when the host drops them. 0 ends the backup run.
  int SendQueuedBackupArchives(int &type);
  // Uploads one queue record (local file, upload name, remove flag).
  int UploadFile(KStringArray &record);
  // Uploads the file and, once sent, forgets its queue record (and deletes it when asked). 1 when
  // sent. A file that no longer exists is an "ERROR" line, its record is forgotten, and 0.
  int UploadFile(const char16_t *file, const char16_t *uploadName, const char16_t *secondName,
                 int removeAfterSending);
  // Sends the file as it is, or cut into volumes with a merge batch when it is much larger than
  // the destination's volume size and the destination takes split files. 1 when all was sent.
  int UploadIntellectualVolumeFile(const char16_t *file, const char16_t *uploadName,
                                   const char16_t *secondName);
  // True unless the name's first extension is ".txt" or it is a backup-information file.
  static int IsArchiveFileInQueue(const char16_t *name);
  // The number of queued records of this set.
  unsigned GetFailedBackupArchivesCount();
  // Waits for the send thread (the argument is not used).
  void WaitForSendThreadFinish(int unused);
  // An upload status text: code 0 when the status-text mode is above 0, else code 27.
  unsigned SendUploadTextMessage(int id);

  // The set's send state.
  void SetBackgroundSend(int flag) { m_BackgroundSend = flag; }
  int GetBackgroundSend() const { return m_BackgroundSend.load(); }
  void SetStatusTextMode(int mode) { m_StatusTextMode = mode; }
  int GetStatusTextMode() const { return m_StatusTextMode.load(); }
  uint64_t GetBytesSent() const { return m_BytesSent.load(); }
  void ResetBytesSent() { m_BytesSent = 0; }
  // 1 while a send thread runs.
  int IsSendThreadWorking();

 protected:
  int AddToSendQueueInternal(const char16_t *file, const char16_t *uploadName,
                             int removeAfterSending);
  // The procedure of the send thread; its argument is the CSetSendQueue.
  static DWORD BackgroundSendProc(LPVOID queue);
  // While the thread runs: status text 2447, then the host is asked (code 1) every 10 ms. The
  // handle is given up and cleared.
  void WaitForSendThreadInternal(HANDLE &thread);

 private:
  // Queue changes that first report the damaged lines the rewrite will change.
  int AddRecord(const char16_t *file, const char16_t *uploadName, int removeAfterSending);
  int ForgetRecord(const char16_t *file, int removeFile);
  void ReportDamagedRecords();

  CDirInfo &m_Set;
  std::atomic<int> m_BackgroundSend{0};
  std::atomic<int> m_StatusTextMode{1};
  std::atomic<uint64_t> m_BytesSent{0};
  HANDLE m_hSendThread = nullptr;
  CLockSemaphore m_SendLock;
};
