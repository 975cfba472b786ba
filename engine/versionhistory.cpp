// The version history of a set in its destination (archives of earlier sessions that fall out of
// the kept days are deleted after a session that fully replaced them), and the deletion and
// download of destination files that the user chose.
#include <cstdint>

#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/sessionlog.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace eng = custrel::engine;
using eng::HostValue;

namespace {

using CStr = const char16_t *;

constexpr int kRestoreCode = PM_RESTORE_TEXT + 1;  // 202
constexpr int kReplySkip = 0;
constexpr int kReplyStop = 1;
constexpr int kReplyOverwriteAll = 3;
constexpr int kReplyStampAll = 5;

// These two words are not ERR_TYPE, so WriteToLog does not raise the session's error flag for
// them: a failed deletion of an old archive leaves the session's result as it was.
const char16_t kDeleteOk[] = u"VH_DELETE_ARCHIVE_OK";
const char16_t kDeleteError[] = u"VH_DELETE_ARCHIVE_ERROR";

// The listed name is the archive, or one of its volumes or its encrypted copy ("name.").
bool MatchesArchive(CStr listed, CStr archive) {
  unsigned n = 0;
  while (archive[n] != 0) ++n;
  if (CompareStringsNoCaseLen(listed, archive, n) != 0) return false;
  // Equal first n characters mean that listed[n] can be read. For the archive "a.zip" the names
  // "A.ZIP" and "a.zip.001" match, while "a.zipx" and "a.zip." do not.
  return listed[n] == 0 || (listed[n] == u'.' && listed[n + 1] != 0);
}

KString Message(int id, CStr name) {
  KString text;
  text.Format(HostValue(id), name);
  return text;
}

// Opens the set's destination and rewinds its listing; null, with the reason logged, when
// either fails.
CBackupStorage *OpenListing(CDirInfo &set) {
  KStringArray errors;
  CBackupStorage *storage = set.StorageInfo.OpenStorage(errors);
  if (storage == nullptr) {
    set.WriteMessageWithOutput(CDirInfo::ERR_TYPE, HT_STORAGE_OPEN_FAILED, errors);
    return nullptr;
  }
  // On this failure the destination stays open; EndChosenFilesSession closes it, and the callers
  // run that also after a null result.
  if (storage->RestartFileListPosition(1) == 0) {
    set.WriteToLog(CDirInfo::ERR_TYPE, HT_STORAGE_LIST_FAILED);
    return nullptr;
  }
  return storage;
}

// Closes the destination and the session's log; 1 when the session had no errors.
int EndChosenFilesSession(CDirInfo &set) {
  set.StorageInfo.CloseStorage();
  // The title call polls the host once more, so a stop is found here even after the last file. The
  // line must come before CloseLog, which closes the log file.
  set.WriteToLog(eng::kLogResultType, set.GetProcessResultTitle());
  set.CloseLog();
  return set.IsProcessHasErrors() == 0 ? 1 : 0;
}

int Construct(CDirInfo &set, int days) { return set.ConstructSessionVersionManagementData(days); }

void DeleteOutOfHistory(CDirInfo &set) {
  // The deletion runs only when the preparation has approved the session; otherwise the list is
  // already empty.
  if (set.PrepareDeleteOutOfVersionHistoryBackupArchives() != 0)
    set.PerformDeleteOutOfVersionHistoryBackupArchives();
}

}  // namespace

namespace custrel::engine {

CVersionHistoryFunctions BuiltInVersionHistoryFunctions() {
  CVersionHistoryFunctions functions;
  functions.Construct = Construct;
  functions.DeleteOutOfHistory = DeleteOutOfHistory;
  return functions;
}

}  // namespace custrel::engine

// ---- the version history ----

int CDirInfo::ConstructSessionVersionManagementData(int days) {
  // Emptied before any check, so that a return of 0 never leaves names of an earlier session to be
  // deleted.
  m_VersionHistoryArchives.RemoveAll();
  if (days < 1) return 0;
  CBackupStorage *storage = StorageInfo.GetStorage();
  KStringArray names;
  if (storage == nullptr ||
      storage->GetPreviousBackupSessionRemovalInformation(names, static_cast<unsigned>(days)) == 0)
    return 0;
  // Short names are kept because the deletion compares them with the names of the destination's
  // listing.
  for (int i = 0; i < names.GetSize(); ++i)
    m_VersionHistoryArchives.Add(GetShortFileName(names[i]));
  return 1;
}

int CDirInfo::PrepareDeleteOutOfVersionHistoryBackupArchives() {
  if (m_VersionHistoryArchives.GetSize() == 0) return 0;
  // The wait stands before the checks so that errors and warnings logged while sending still
  // count. Dropping it could delete old archives whose replacements failed to arrive.
  WaitForSendThreadFinish(1);
  if (IsProcessHasErrors() == 0 && IsProcessHasWarnings() == 0 &&
      GetFailedBackupArchivesCount() == 0)
    return 1;
  // A single warning is enough to drop the list, and the old archives then stay in the
  // destination.
  m_VersionHistoryArchives.RemoveAll();
  return 0;
}

void CDirInfo::PerformDeleteOutOfVersionHistoryBackupArchives() {
  if (m_VersionHistoryArchives.GetSize() == 0) return;
  CBackupStorage *storage = StorageInfo.GetStorage();
  if (storage == nullptr || storage->IsOpened() == 0 || storage->RestartFileListPosition(1) == 0) {
    // Without a listing no file can be deleted, so each archive gets its own error line and the
    // list is given up.
    for (int i = 0; i < m_VersionHistoryArchives.GetSize(); ++i)
      WriteToLog(kDeleteError, m_VersionHistoryArchives[i]);
    m_VersionHistoryArchives.RemoveAll();
    return;
  }
  CDiskFileInfo file;
  while (storage->GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    bool matched = false;
    // The listing is read once and each file is tested against all names, so every volume of an
    // archive is found. An archive that is no longer listed leaves no line in the log.
    for (int i = 0; i < m_VersionHistoryArchives.GetSize() && !matched; ++i)
      matched = MatchesArchive(file.Name, m_VersionHistoryArchives[i]);
    if (!matched || IsPlainFileName(file.Name) == 0) continue;
    if (storage->DeleteCurrentFile() != 0) {
      WriteToLog(kDeleteOk, file.Name);
      // The set's own catalog file goes only after the destination's copy was deleted; after a
      // failure both stay.
      if (CBackupFileNames::IsCatalogFile(file.Name) != 0) RemoveFile(GetCatalogFN(file.Name));
    } else {
      WriteToLog(kDeleteError, file.Name);
    }
  }
  m_VersionHistoryArchives.RemoveAll();
}

// ---- chosen files of the destination ----

int CDirInfo::DeleteFilesFromStorage(CFilesToBackupArray &files) {
  // Returns before OpenLog, so a set with nothing to send to gets no log session.
  if (StorageInfo.IsNeedSend() == 0) return 0;
  OpenLog(HT_DELETE_TITLE);
  CBackupStorage *storage = OpenListing(*this);
  if (storage != nullptr) {
    CDiskFileInfo file;
    while (storage->GetNextFileName(file, nullptr, nullptr, 0) != 0) {
      // The loop follows the listing, not the choice: a chosen file that the destination does not
      // list is passed over without a line.
      if (files.Find(file.Name) == nullptr) continue;
      // Asked before each chosen file, so a stop takes effect between deletions; files already
      // deleted stay deleted.
      if (SendProcessMessage(PM_GO_ON, 0) == 0) break;
      WriteRestoreLog(kRestoreCode, Message(HT_DELETING, file.Name));
      // The name is checked first, so a name with a folder part never reaches DeleteCurrentFile.
      // Either failure ends the loop and leaves the remaining chosen files in place.
      if (IsPlainFileName(file.Name) == 0 || storage->DeleteCurrentFile() == 0) {
        WriteToLog(ERR_TYPE, HT_DELETE_FAILED);
        WriteToLog(ERR_TYPE, KString(u"> ") + file.Name);
        break;
      }
      WriteToLog(REMOVED_TYPE, file.Name);
      SendProcessMessage(PM_FILE_HANDLED, 0);
    }
  }
  return EndChosenFilesSession(*this);
}

int CDirInfo::DownloadFilesFromStorage(CFilesToBackupArray &files, KString folder) {
  if (StorageInfo.IsNeedSend() == 0) return 0;
  OpenLog(HT_DOWNLOAD_TITLE);
  // Done before the loop because the target is a plain joining of folder and file name, with no
  // separator added there.
  folder.CheckCorrectPath();
  for (CFileToBackupInfo *entry = files.GetFirst(); entry != nullptr; entry = files.GetNext()) {
    int64_t size = entry->GetLength();
    // Sizes are announced for all chosen files before the destination is opened. The message
    // carries the address of a local variable, so the receiver must read it during the call.
    SendProcessMessage(PM_DOWNLOAD_SIZE, reinterpret_cast<long>(&size));
  }
  CBackupStorage *storage = OpenListing(*this);
  if (storage != nullptr) {
    bool overwriteAll = false;
    bool stampAll = false;
    CDiskFileInfo file;
    while (storage->GetNextFileName(file, nullptr, nullptr, 0) != 0) {
      if (files.Find(file.Name) == nullptr) continue;
      if (SendProcessMessage(PM_GO_ON, 0) == 0) break;
      WriteRestoreLog(kRestoreCode, Message(HT_DOWNLOADING, file.Name));
      // A listed name with a folder part would write outside the chosen folder.
      if (IsPlainFileName(file.Name) == 0) {
        WriteToLog(ERR_TYPE, Message(HT_DOWNLOAD_FAILED, file.Name));
        continue;
      }
      KString target = folder + file.Name;
      // Stamped before the existence test, because the stamped name is the one that will be
      // written.
      if (stampAll) target = AddTimeStampToFileName(target);
      if (IsFileExist(target) != 0 && !overwriteAll && !stampAll) {
        // Asked only while no answer for all files was given. Reply 0 skips this file, 1 ends the
        // loop, and 3 and 5 also hold for the files that follow; another value, such as 2,
        // downloads to the existing target for this file alone.
        const unsigned reply = SendTextMessage(PM_DOWNLOAD_EXISTS, target);
        if (reply == kReplySkip) continue;
        // SendProcessMessage answers 1 when the set has no controller, so with nobody to ask, the
        // first existing target ends the download and is not overwritten.
        if (reply == kReplyStop) break;
        if (reply == kReplyOverwriteAll) overwriteAll = true;
        if (reply == kReplyStampAll) {
          stampAll = true;
          // This file passed the stamping above before the reply was known, so it is stamped here;
          // later files are stamped there.
          target = AddTimeStampToFileName(target);
        }
      }
      storage->SetTransferMessageCode(PM_DOWNLOAD_TRANSFER);
      storage->InitTransferInfo(target, file.Name);
      KStringArray downloadErrors;
      if (storage->DownloadCurrentFile(target, downloadErrors) != 0) {
        WriteToLog(eng::kLogDownloadedFileType, file.Name);
        SendProcessMessage(PM_FILE_HANDLED, 0);
      } else {
        // Unlike a failed deletion, a failed download does not end the loop: the reasons are
        // logged as "> " lines and the next file is tried. The ERROR lines still make the whole
        // session return 0.
        WriteToLog(ERR_TYPE, Message(HT_DOWNLOAD_FAILED, file.Name));
        for (int i = 0; i < downloadErrors.GetSize(); ++i)
          WriteToLog(ERR_TYPE, KString(u"> ") + downloadErrors[i]);
      }
    }
  }
  return EndChosenFilesSession(*this);
}
