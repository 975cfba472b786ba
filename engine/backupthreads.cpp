// The worker threads of the backup queue, one per queued item.
#include <algorithm>
#include <cstdint>

#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/itemcopytarget.h"
#include "engine/patchdb.h"
#include "engine/processmessage.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"

using custrel::engine::HostValue;

// While this hook is null, a type 3 item of a set in mode 2 fails with HT_VOLUME_NOT_CREATED.
COracleBackupThread::DriverCopy COracleBackupThread::CopyDataFileThroughDriver = nullptr;
// Optional: while it is null, the call after a type 5 item is left out.
COracleBackupThread::ArchivedLogHook COracleBackupThread::ArchivedLogWritten = nullptr;

namespace {

// The host's answer to the poll; 0 means the session was cancelled.
bool Cancelled(COracleBackupFileInfo &item) {
  // An item without a set has nobody to ask and so is not cancelled.
  return item.Set != nullptr && item.Set->SendProcessMessage(PM_GO_ON, 0) == 0;
}

// Puts the number and the source after the message text, as in " : 12  - D:\a.dbf", then writes a
// blank entry to set it apart.
void WriteError(COracleBackupFileInfo &item, int error) {
  if (item.Set == nullptr) return;
  KString tail;
  tail.Format(u" : %d  - %s", error, item.Source);
  KString text = HostValue(error);
  text += tail;
  item.Set->WriteToLog(CDirInfo::ERR_TYPE, text);
  item.Set->WriteToLog(CDirInfo::ERR_TYPE, u" ");
}

// Must run before the source is removed, since it reads the length from the file. The rate is in
// units of 1024 bytes per second: 10485760 bytes in 4 seconds give 2560.0. Under one second the
// whole size counts as the rate, which avoids a division by zero.
void WriteStat(COracleBackupFileInfo &item, int64_t started) {
  if (item.Set == nullptr) return;
  const int64_t elapsed = custrel::platform::WallSeconds() - started;
  int64_t size = GetFileLength(item.Source);
  if (size < 0) size = 0;
  const int64_t perSecond = elapsed > 0 ? size / elapsed : size;
  const double rate = static_cast<double>(perSecond) * (1.0 / 1024.0);
  KString text;
  text.Format(HostValue(HT_BACKUP_STAT), item.Source, static_cast<int>(elapsed), rate);
  item.Set->WriteToLog(CDirInfo::BACKUP_STAT_TYPE, text);
}

// Deletes the source only for items marked with RemoveSource; other sources are left in place.
void RemoveTemporarySource(COracleBackupFileInfo &item) {
  if (item.RemoveSource != 0 && !item.Source.IsEmpty()) RemoveFile(item.Source);
}

// The volume copy of a file: open, copy (differential when a stored name is given), close. 0 on
// success, else the message number; *differential tells the kind of copy.
int CopyIntoVolumes(COracleBackupFileInfo &item, const char16_t *storedName, int *differential) {
  *differential = 0;
  if (item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM) == 0) return HT_VOLUME_NOT_CREATED;
  CItemCopyTarget target(item);
  const int error = BackupDatabaseFileWithPatch(item.Source, storedName, target, differential);
  // The volume is still open here; RunVolumeCopy closes it when it handles the error.
  if (error != 0) return error;
  // A failed close is an error of the copy too, as the volume may lack its last data.
  if (item.CloseStorageFile() == 0) return HT_VOLUME_NOT_WRITTEN;
  return 0;
}

// The common run of a worker that copies its source into volumes.
DWORD RunVolumeCopy(COracleBackupFileInfo &item, bool oracle) {
  const int64_t started = custrel::platform::WallSeconds();
  // No start message has been sent yet, so none is sent for the end, but a temporary source must
  // still go.
  if (Cancelled(item)) {
    RemoveTemporarySource(item);
    return 0;
  }
  item.SendTransferMessage(PM_TRANSFER_START);
  // Only type 3 items pass their stored name on and may thus become differential copies; others
  // pass null.
  const bool patch = oracle && item.FileType == 3;
  KString storedName = patch ? item.StoredName : KString();
  int differential = 0;
  int error = 0;
  if (patch && item.Set != nullptr && item.Set->OracleBackupMode == 2) {
    if (COracleBackupThread::CopyDataFileThroughDriver == nullptr) {
      error = HT_VOLUME_NOT_CREATED;
    } else {
      error = COracleBackupThread::CopyDataFileThroughDriver(&item, storedName, &differential);
    }
  } else {
    error = CopyIntoVolumes(item, patch ? static_cast<const char16_t *>(storedName) : nullptr,
                            &differential);
  }
  // The thread's result is 0 here as well: a failure shows only in the log. The end message still
  // goes out, to match the start message.
  if (error != 0) {
    WriteError(item, error);
    item.CloseStorageFile();
    item.SendTransferMessage(PM_TRANSFER_END);
    RemoveTemporarySource(item);
    return 0;
  }
  // Reached only after the copy succeeded. The hook and the statistics run while a temporary
  // source still exists, so its removal has to stay last.
  item.UpdateBackedFilesStat(differential != 0 ? 1 : 0);
  if (oracle && item.FileType == 5 && COracleBackupThread::ArchivedLogWritten != nullptr)
    COracleBackupThread::ArchivedLogWritten(item);
  WriteStat(item, started);
  item.SendTransferMessage(PM_TRANSFER_END);
  RemoveTemporarySource(item);
  return 0;
}

}  // namespace

// StartThread sets Item before it creates the thread, so Item needs no test here.
DWORD COracleBackupThread::Run() { return RunVolumeCopy(*Item, true); }

// Makes no volume and does not delete the source; RemoveSource is handed to the send queue
// together with the file.
DWORD CSendAsIsBackupThread::Run() {
  AddToSetSendQueue(Item->Set, Item->Source, Item->ArchiveName, Item->RemoveSource);
  return 0;
}

// A farm file is copied whole or not at all: one that cannot be opened or read to its length is
// an "ERROR" and its catalog entries are marked as not stored, so that the run drops them rather
// than keep a part that a restore would hand to the tool as a backup.
DWORD CSharePointCrashBackupThread::Run() {
  COracleBackupFileInfo &item = *Item;
  if (Cancelled(item)) return 0;
  item.SendTransferMessage(PM_TRANSFER_START);
  item.SetPercent(0);
  CDirInfo *set = item.Set;
  auto error = [&](int id) {
    if (set == nullptr) return;
    set->WriteToLog(CDirInfo::ERR_TYPE, HostValue(id));
    set->WriteToLog(CDirInfo::ERR_TYPE, item.ArchiveName);
    set->WriteToLog(CDirInfo::ERR_TYPE, item.Source);
  };
  // The two flags are separate because an opened volume must be closed even when the copy failed.
  bool whole = false;
  bool volumeOpen = false;
  CAutoCloseFileHandle file(CFileAPI::open_rb(item.Source));
  if (file.IsFailed()) {
    // The code is read at once, before the log calls below can overwrite it.
    const DWORD code = custrel::platform::GetLastError();
    if (set != nullptr) {
      set->WriteToLog(CDirInfo::ERR_TYPE, HostValue(HT_FARM_FILE_OPEN_FAILED));
      set->WriteToLog(CDirInfo::ERR_TYPE, GetSystemErrorText(code));
      set->WriteToLog(CDirInfo::ERR_TYPE, item.ArchiveName);
      set->WriteToLog(CDirInfo::ERR_TYPE, item.Source);
    }
  } else if (item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM) == 0) {
    if (set != nullptr) set->WriteToLog(CDirInfo::ERR_TYPE, HostValue(HT_BEGIN_ARCHIVE_FAILED));
  } else {
    volumeOpen = true;
    const int64_t length = CFileAPI::length(file);
    constexpr unsigned kPiece = 65536;
    custrel::platform::CPageBuffer buffer(kPiece);
    uint64_t copied = 0;
    // A negative length or a missing buffer fails before the first read.
    bool failed = length < 0 || !buffer;
    while (!failed) {
      const int n = file.read(buffer.data(), kPiece);
      if (n < 0) failed = true;
      if (n <= 0) break;
      if (item.WriteStorageFile(buffer.data(), static_cast<unsigned>(n), 1, 0) == 0) failed = true;
      copied += static_cast<uint64_t>(n);
      // An empty file skips the division by zero, and the cap holds at 100 if the file grows
      // during the copy. With a length of 200000, the first piece of 65536 bytes gives 32.
      if (length > 0)
        item.UpdatePercent(static_cast<int>(std::min<uint64_t>(copied * 100 / length, 100)));
    }
    // Comparing with the length taken at the start also catches a file that shrank or grew
    // meanwhile. An empty file is whole, with 0 equal to 0.
    whole = !failed && copied == static_cast<uint64_t>(length);
    if (!whole) error(HT_RECORD_FAILED);
  }
  // The source is closed before RemoveTemporarySource, because Windows normally refuses to delete
  // an open file.
  file.close();
  if (volumeOpen && item.CloseStorageFile() == 0) {
    if (set != nullptr) set->WriteToLog(CDirInfo::ERR_TYPE, HostValue(HT_CLOSE_ARCHIVE_FAILED));
    whole = false;
  }
  if (whole) {
    item.UpdateBackedFilesStat(item.DifferentialRequested != 0 ? 1 : 0);
  } else {
    // The entries are marked before they are unlinked, as this list is the way to reach them.
    // RemoveAll(0) does not delete them: they belong to the catalog, whose RemoveNotStoredFiles
    // takes them out.
    for (auto *node = item.BackedFiles.GetHeadNode(); node != nullptr; node = node->next)
      node->item->VolumeCount = COracleCatalogFile::kNotStored;
    item.BackedFiles.RemoveAll(0);
  }
  item.SendTransferMessage(PM_TRANSFER_END);
  RemoveTemporarySource(item);
  return 0;
}

// The default of COracleCatalogFile::CreateWorker. A database type with its own factory decides
// the worker; otherwise the file is sent as it is. StartThread takes over the new object.
COracleBackupFileInfo::CBackupThread *CreateBackupItemWorker(COracleBackupFileInfo *item,
                                                             int databaseType) {
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(databaseType);
  if (functions.CreateBackupWorker != nullptr) return functions.CreateBackupWorker(item);
  return new CSendAsIsBackupThread(item);
}
