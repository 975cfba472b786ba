// The send queue of a backup set: queueing archives, the background send thread, the upload of
// one queued file (whole or in volumes with a merge batch) and the queued archives that earlier
// sessions left behind.
#include "engine/sendqueue.h"

#include <cstdint>
#include <vector>

#include "archive/volumes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/sessionlog.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/waitable.h"
#include "foundation/recordfiles.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace {

using custrel::engine::HostValue;

constexpr int kQueueKind = 3;
// ReportDamagedRecords compares the field count of each stored line with this width, which
// LoadQueue also gives to the database reader.
constexpr unsigned kQueueWidth = 6;
// The positions match the order in which AddRecord hands over its values: the set first, the kind
// at 1, then file, remove flag, name and second name.
constexpr int kFieldSet = 0;
constexpr int kFieldFile = 2;
constexpr int kFieldRemove = 3;
constexpr int kFieldName = 4;
constexpr int kFieldSecondName = 5;

constexpr int kDamagedShown = 200;  // units of a damaged line shown in the log
constexpr uint32_t kWaitPollMs = 10;

// An index past the end of a short record gives an empty string, so callers need not check the
// width first.
KString Field(const KStringArray &record, int index) {
  return index < record.GetSize() ? record.GetAt(index) : KString();
}

KString QueueFileName() { return GetFNFromSessionBackupHome(u"queue.dat", 0); }

// Tells the destination, for the uploads in its scope, whether their local files are the queue's
// own (CBackupStorage::SetLocalFilesDisposable); the earlier answer comes back at its end.
class CDisposableUploads {
 public:
  CDisposableUploads(CBackupStorage *storage, int disposable) : m_Storage(storage) {
    if (m_Storage == nullptr) return;
    // The earlier answer is saved because these scopes nest: UploadFile sets the record's own
    // flag, and the volume upload inside it sets 1 for its temporary pieces, then puts the
    // record's flag back.
    m_Before = m_Storage->GetLocalFilesDisposable();
    m_Storage->SetLocalFilesDisposable(disposable != 0 ? 1 : 0);
  }
  ~CDisposableUploads() {
    if (m_Storage != nullptr) m_Storage->SetLocalFilesDisposable(m_Before);
  }
  // A copy would restore the earlier answer a second time, possibly after a later scope had
  // changed it.
  CDisposableUploads(const CDisposableUploads &) = delete;
  CDisposableUploads &operator=(const CDisposableUploads &) = delete;

 private:
  CBackupStorage *m_Storage;
  int m_Before = 0;
};

// Every record of the queue file as it is stored (also those whose local file is gone), read
// under the queue lock.
std::vector<KStringArray> LoadQueue() {
  std::vector<KStringArray> records;
  CLockGuard<CLockSemaphore> guard(CSendQueueDatabase::lock);
  CStructuredDatabase queue(QueueFileName(), PARSE_LINES, kQueueWidth, 0, CHARSET_UTF16);
  queue.Load();
  for (KStringArray *record = queue.GetFirst(); record != nullptr; record = queue.GetNext()) {
    // Records are copied out, so callers can walk the list after the lock is released, even while
    // uploads delete records from the file.
    records.push_back(*record);
  }
  return records;
}

// The name's first extension (from its first '.') begins with ".txt".
bool HasTextExtension(const char16_t *name) {
  const KString text(name != nullptr ? name : u"");
  // Because the first '.' counts, "a.txt.zip" is a text name, while "a.b.txt" is not: its tail
  // starts with ".b.t".
  const int dot = text.Find(u'.');
  if (dot < 0) return false;
  return CompareStringsNoCaseLen(static_cast<const char16_t *>(text) + dot, u".txt", 4) == 0;
}

// SendFailedBackupArchives still tries these small companions after an archive has failed. The
// path is cut off first, so "log_" must begin the bare file name, in either case.
bool IsInformationOrLogCopy(const KString &uploadName) {
  const KString name = GetShortFileName(uploadName);
  return CBackupFileNames::IsBackupInformationFile(name) != 0 ||
         CompareStringsNoCaseLen(name, u"log_", 4) == 0;
}

}  // namespace

CSetSendQueue::CSetSendQueue(CDirInfo &set) : m_Set(set) {}

CSetSendQueue::~CSetSendQueue() {
  // The send thread works on this object, so destruction waits for it to end. Unlike
  // WaitForSendThreadInternal, this wait sends the host no messages.
  CLockGuard<CLockSemaphore> guard(m_SendLock);
  if (m_hSendThread != nullptr) {
    CThreadManager::WaitForThread(m_hSendThread);
    custrel::platform::CloseHandle(m_hSendThread);
    m_hSendThread = nullptr;
  }
}

unsigned CSetSendQueue::SendUploadTextMessage(int id) {
  return m_Set.SendProcessMessage(m_StatusTextMode.load() > 0 ? PM_STATUS_TEXT : PM_UPLOAD_TEXT,
                                  id);
}

int CSetSendQueue::IsSendThreadWorking() {
  CLockGuard<CLockSemaphore> guard(m_SendLock);
  return CThreadManager::IsThreadWorking(m_hSendThread);
}

// ---- the queue file ----

void CSetSendQueue::ReportDamagedRecords() {
  // The lines are parsed raw here, because the field count as stored is what tells a damaged
  // record from a good one. Both callers hold the queue lock and report before they change the
  // queue.
  CDBParser parser(QueueFileName(), CHARSET_UTF16);
  if (parser.Parse(PARSE_LINES) == 0) return;
  KStringArray fields;
  while (parser.GetNextLine(fields) == 1) {
    const int count = fields.GetSize();
    // Blank lines and lines of exactly six fields pass. A line of four is reported as completed
    // with empty fields, a line of seven as dropped.
    if (count == 0 || count == static_cast<int>(kQueueWidth)) continue;
    KString line;
    for (int i = 0; i < count; ++i) {
      if (i > 0) line += u'&';
      line += fields[i];
    }
    if (line.GetLength() > kDamagedShown) line = line.Left(kDamagedShown) + u"...";
    KString text;
    text.Format(
        u"A record of the send queue cannot be read back (%d fields instead of %u) and "
        u"is %s: %s",
        count, kQueueWidth,
        count > static_cast<int>(kQueueWidth) ? u"dropped" : u"completed with empty fields", line);
    m_Set.WriteToLog(CDirInfo::ERR_TYPE, text);
  }
}

int CSetSendQueue::AddRecord(const char16_t *file, const char16_t *uploadName,
                             int removeAfterSending) {
  // The lock covers both the report and the addition, so the lines reported are those the new
  // record joins. The upload name is stored twice, as name and second name.
  CLockGuard<CLockSemaphore> guard(CSendQueueDatabase::lock);
  ReportDamagedRecords();
  CSendQueueDatabase queue;
  return queue.AddWithLock(m_Set.Description, kQueueKind, file, removeAfterSending, uploadName,
                           uploadName);
}

int CSetSendQueue::ForgetRecord(const char16_t *file, int removeFile) {
  const KString target(file != nullptr ? file : u"");
  CLockGuard<CLockSemaphore> guard(CSendQueueDatabase::lock);
  ReportDamagedRecords();
  CSendQueueDatabase queue;
  return queue.DeleteByUploadFilenameWithLock(target, removeFile);
}

unsigned CSetSendQueue::GetFailedBackupArchivesCount() {
  unsigned count = 0;
  for (const KStringArray &record : LoadQueue()) {
    // Records whose local file has vanished are counted too, since LoadQueue does not look at the
    // disk.
    if (m_Set.IsThisBackupSet(Field(record, kFieldSet))) ++count;
  }
  return count;
}

// ---- adding ----

int CSetSendQueue::AddToSendQueue(const char16_t *file, const char16_t *uploadName,
                                  int removeAfterSending) {
  return AddToSendQueueInternal(file, uploadName, removeAfterSending);
}

// Answers 1 once the record is queued, whatever becomes of the upload; a failed one leaves its
// record for a later attempt. On both 0 paths a file marked for removal is deleted at once, as no
// record will remember it.
int CSetSendQueue::AddToSendQueueInternal(const char16_t *file, const char16_t *uploadName,
                                          int removeAfterSending) {
  const KString local(file != nullptr ? file : u"");
  if (m_Set.StorageInfo.IsNeedSend() == 0) {
    if (removeAfterSending != 0) RemoveFile(local);
    return 0;
  }
  if (AddRecord(local, uploadName, removeAfterSending) == 0) {
    m_Set.WriteToLog(CDirInfo::ERR_TYPE, HT_QUEUE_FULL);
    m_Set.WriteToLog(CDirInfo::ERR_TYPE, u"");
    if (removeAfterSending != 0) RemoveFile(local);
    return 0;
  }
  // The record is already stored when the running thread is awaited, so the next pass finds it.
  // Waiting first keeps one send thread at a time and leaves the handle empty for the new one. A
  // send on this thread runs with the lock held.
  CLockGuard<CLockSemaphore> guard(m_SendLock);
  WaitForSendThreadInternal(m_hSendThread);
  if (m_BackgroundSend.load() != 0) {
    m_hSendThread =
        CThreadManager::Create(BackgroundSendProc, this, CThreadManager::kCreateAttached, 0);
    // A thread that cannot be started: the file goes on this thread.
    if (m_hSendThread == nullptr) BackgroundSendProc(this);
  } else {
    BackgroundSendProc(this);
  }
  return 1;
}

DWORD CSetSendQueue::BackgroundSendProc(LPVOID queue) {
  // The pass covers the set's whole queue, not just the file added last, so earlier failures are
  // tried again here.
  static_cast<CSetSendQueue *>(queue)->SendFailedBackupArchives(0);
  return 0;
}

void CSetSendQueue::WaitForSendThreadFinish(int) {
  CLockGuard<CLockSemaphore> guard(m_SendLock);
  WaitForSendThreadInternal(m_hSendThread);
}

// The caller holds m_SendLock. The handle comes by reference and ends as null, so a second call
// returns at once.
void CSetSendQueue::WaitForSendThreadInternal(HANDLE &thread) {
  if (thread == nullptr) return;
  if (CThreadManager::IsThreadWorking(thread) != 0) {
    SendUploadTextMessage(HT_WAIT_UPLOAD);
    while (CThreadManager::IsThreadWorking(thread) != 0) {
      // The answer is ignored here: the loop ends only when the thread does. A stop request takes
      // effect in UploadFile, which asks before each file.
      m_Set.SendProcessMessage(PM_GO_ON, 0);
      custrel::platform::SleepMs(kWaitPollMs);
    }
  }
  CThreadManager::WaitForThread(thread);
  custrel::platform::CloseHandle(thread);
  thread = nullptr;
}

// ---- sending ----

void CSetSendQueue::SendFailedBackupArchives(int all) {
  std::vector<KStringArray> mine;
  for (KStringArray &record : LoadQueue()) {
    if (m_Set.IsThisBackupSet(Field(record, kFieldSet))) mine.push_back(record);
  }
  bool failed = false;
  for (KStringArray &record : mine) {
    // With all at 0, one failure holds back the archives after it: if A fails, B is skipped and
    // stays queued, but a "log_" copy is still sent. A record whose file is gone counts as a
    // failure as well.
    if (all == 0 && failed && !IsInformationOrLogCopy(Field(record, kFieldName))) continue;
    if (UploadFile(record) == 0) failed = true;
  }
}

int CSetSendQueue::UploadFile(KStringArray &record) {
  // The second name is the one used for the upload; the overload leaves its third parameter
  // unread.
  return UploadFile(Field(record, kFieldFile), Field(record, kFieldSecondName),
                    Field(record, kFieldName),
                    custrel::engine::LeadingNumber(Field(record, kFieldRemove)));
}

int CSetSendQueue::UploadFile(const char16_t *file, const char16_t *uploadName, const char16_t *,
                              int removeAfterSending) {
  const KString local(file != nullptr ? file : u"");
  const KString name(uploadName != nullptr ? uploadName : u"");
  if (m_Set.StorageInfo.IsNeedSend() == 0) return 0;
  if (IsFileExist(local) == 0) {
    // It can never be sent: say so once and let the queue forget it.
    KString text;
    text.Format(u"The queued archive %s (%s) no longer exists and cannot be sent.",
                GetShortFileName(name), local);
    m_Set.WriteToLog(CDirInfo::ERR_TYPE, text);
    ForgetRecord(local, 0);
    return 0;
  }
  // A zero answer from the host stops here with the record still in the queue.
  if (m_Set.SendProcessMessage(PM_GO_ON, 0) == 0) return 0;
  // The length is taken before the upload, because a destination allowed to take the file may
  // leave nothing to measure afterwards.
  const int64_t length = GetFileLength(local);
  // A file that the queue removes once it is sent is the queue's own: the destination may take
  // it as it stands instead of copying its bytes.
  const CDisposableUploads disposable(m_Set.StorageInfo.GetStorage(), removeAfterSending);
  const int sent = UploadIntellectualVolumeFile(local, name, name);
  if (sent == 0) return 0;

  KString size, format, line;
  size.FormatBigNumber(length > 0 ? static_cast<uint64_t>(length) : 0);
  // Formatting runs twice: this pass puts the size behind the host's text, and the next uses the
  // result as the format that receives the file name.
  format.Format(u"%s ( %s )", HostValue(HT_SENT_FILE), size);
  line.Format(format, GetShortFileName(name));
  m_Set.WriteToLog(custrel::engine::kLogSentFileType, line);
  if (length > 0) m_BytesSent += static_cast<uint64_t>(length);
  // The record goes only after a successful upload, and the local file with it when the flag asks
  // for that.
  ForgetRecord(local, removeAfterSending);
  return sent;
}

// Judges by the name alone and never looks into the queue.
int CSetSendQueue::IsArchiveFileInQueue(const char16_t *name) {
  if (HasTextExtension(name)) return 0;
  return CBackupFileNames::IsBackupInformationFile(name != nullptr ? name : u"") != 0 ? 0 : 1;
}

int CSetSendQueue::UploadIntellectualVolumeFile(const char16_t *file, const char16_t *uploadName,
                                                const char16_t *secondName) {
  const KString local(file != nullptr ? file : u"");
  const KString name(uploadName != nullptr ? uploadName : u"");
  CBackupStorage *storage = m_Set.StorageInfo.GetStorage();
  if (storage == nullptr) {
    KString text;
    text.Format(u"%s <-- %s: no destination is open.", name, local);
    m_Set.WriteToLog(CDirInfo::ERR_TYPE, text);
    return 0;
  }
  const int64_t length = GetFileLength(local);
  if (length < 0) return 0;
  const uint64_t size = static_cast<uint64_t>(length);
  const uint64_t volumeSize = storage->GetDefaultVolumeSize();
  // Up to 1.4 volumes go whole, to avoid a small last volume. With a volume size of 100 the
  // threshold is 140: 140 bytes go in one piece, 141 are split.
  const uint64_t threshold = volumeSize + 4 * (volumeSize / 10);
  // The repair information holds the sets' passwords and the key rings: it is encrypted like an
  // archive (a set without a key sends it without those).
  const int encrypt = HasTextExtension(name) || CBackupFileNames::IsCatalogFile(name) != 0 ? 0 : 1;

  if (IsArchiveFileInQueue(name) == 0 || volumeSize == 0 || size <= threshold ||
      storage->IsSupportHardSplitting() == 0) {
    return storage->UploadFile(local, name, secondName, encrypt);
  }

  // For 250 bytes and volumes of 100 this gives 3: name.0 and name.1 with 100 bytes each, name.2
  // with 50.
  const uint64_t count = size / volumeSize + 1;
  KStringArray volumes;
  for (uint64_t i = 0; i < count; ++i) {
    KString volume;
    volume.Format(u"%s.%I64u", name, i);
    volumes.Add(volume);
  }
  // The merge generator gets its own copy, whose last entry is afterwards read as the path of the
  // batch file; volumes keeps only the upload names for the loop below.
  KStringArray merge = volumes;
  if (CMergeFile::GenerateMergeFile(local, name, merge) == 0) return 0;
  // The batch file and the volumes are temporary files of the queue, deleted once sent.
  const CDisposableUploads disposable(storage, 1);
  const KString batch = merge.GetAt(merge.GetSize() - 1);
  KString batchName;
  batchName.Format(u"%s.bat", name);
  if (storage->UploadFile(batch, batchName, secondName, encrypt) == 0) {
    RemoveFile(batch);
    return 0;
  }
  int allSent = 1;
  int64_t offset = 0;
  for (int i = 0; i < volumes.GetSize() && allSent != 0; ++i) {
    const KString piece = GenerateTempFileName();
    // Without a temporary name nothing is written, and -1 leads into the same failure branch as a
    // failed write.
    const int64_t written =
        piece.IsEmpty() ? -1
                        : CreateVolumeFile(local, offset, static_cast<int64_t>(volumeSize), piece);
    if (written < 0 || storage->UploadFile(piece, volumes[i], secondName, encrypt) == 0) {
      allSent = 0;
    } else {
      // The offset moves by the bytes really written, and only once the piece was sent.
      offset += written;
    }
    // Each piece is deleted before the next is cut, whether sent or not, so the local disk holds
    // one at a time.
    if (!piece.IsEmpty()) RemoveFile(piece);
  }
  RemoveFile(batch);
  return allSent;
}

// ---- archives left by earlier sessions ----

int CSetSendQueue::SendQueuedBackupArchives(int &type) {
  // Background sending is off during this call, and both ways out after the question put the
  // earlier mode back.
  const int background = m_BackgroundSend.exchange(0);
  CSendQueueChoice choice{0, 1};
  bool asked = false;
  unsigned answer = 0;
  // Records handled in this call are not taken up again, so that a record that the queue could
  // not forget does not hold the walk in a loop.
  KStringArray handled;
  bool walk = true;
  while (walk) {
    walk = false;
    // The queue is read afresh after each handled record, since sending or forgetting changes the
    // file. The walk ends with a pass that handles nothing.
    for (KStringArray &record : LoadQueue()) {
      if (!m_Set.IsThisBackupSet(Field(record, kFieldSet))) continue;
      const KString local = Field(record, kFieldFile);
      if (handled.Find(local) >= 0) continue;
      // The host is asked once, at the first record of this set; with none, the method answers 1
      // without a question.
      if (!asked) {
        asked = true;
        answer = m_Set.SendProcessMessage(PM_QUEUE_CHOICE,
                                          static_cast<long>(reinterpret_cast<intptr_t>(&choice)));
        if (answer == static_cast<unsigned>(-1)) {
          m_BackgroundSend = background;
          return 0;
        }
      }
      // Answers 0 and 1 send alike and differ at the end, where 0 makes the method return 0 even
      // if everything was sent.
      if (answer == 0 || answer == 1) {
        SendUploadTextMessage(HT_WAIT_UPLOAD);
        handled.Add(local);
        // A failed upload leaves walk false, so the remaining records wait for another call.
        if (UploadFile(record) == 0) {
          choice.AllSent = 0;
          break;
        }
        walk = true;
        break;
      }
      if (answer == 2) break;
      if (answer == 3) {
        handled.Add(local);
        // Answer 3 drops the record unsent; its own remove flag decides whether the local file
        // goes too.
        ForgetRecord(local, custrel::engine::LeadingNumber(Field(record, kFieldRemove)));
        type = 0;
        walk = true;
        break;
      }
      // Any other answer passes the record over.
    }
  }
  WaitForSendThreadFinish(0);
  m_BackgroundSend = background;
  if (asked && answer == 0) return 0;
  if (choice.StopWhenUnsent != 0 && choice.AllSent == 0) {
    m_Set.SendProcessMessage(PM_SHOW_TEXT, HT_UNSENT);
    return 0;
  }
  return 1;
}
