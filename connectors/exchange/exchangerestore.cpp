// The restore of an Exchange storage group: the chosen files come back through the restore queues
// into a temporary restore folder (a database stream below it by its path on the server, a log or
// patch file by its name), and the ESE restore then puts the databases in place, replays the logs
// and attaches the databases.
#include <cstring>
#include <vector>

#include "connectors/exchange/exchange.h"
#include "connectors/exchangelog.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/settings_internal.h"

namespace {

using custrel::settings::HostValue;

constexpr int kFileType = 3;  // a database item of the catalog
enum : int {
  kMsgRestoreStart = 21289,
  kMsgEseRestoreFailed = 21269,
  kMsgVolumesMissing = 21271,
  kMsgRestoreFolderNotice = 21327,
  kMsgNoStorageGroup = 27037,
  kMsgRestoreDone = 27133,
  kMsgRestoringStorageGroup = 27206,
  kMsgVolumesRestored = 3517,
};

using CDatabaseInfo = CExchangeBackupAPIv2::CDatabaseInfo;

// Drops a leading folder name (without regard to case) from a relative path.
void DropLeading(KString &path, const char16_t *folder) {
  const int length = KString::SafeStrlen(folder);
  if (path.GetLength() >= length &&
      CompareStringsNoCaseLen(path, folder, static_cast<unsigned>(length)) == 0)
    path = path.Mid(length);
}

// The path below the folder that a relative path from a catalog names, one plain name after the
// other ("." and empty parts dropped). 0 when it would leave the folder: a root, a drive, ".." or
// a part that is no plain file name.
int TargetBelow(const KString &folder, const KString &relative, KString &target) {
  target = folder;
  if (relative.IsEmpty() || relative[0] == u'\\' || relative[0] == u'/') return 0;
  int parts = 0;
  for (int start = 0; start <= relative.GetLength();) {
    int end = start;
    while (end < relative.GetLength() && relative[end] != u'\\' && relative[end] != u'/') ++end;
    const KString part = relative.Mid(start, end - start);
    start = end + 1;
    if (part.IsEmpty() || part == u".") continue;
    KString next;
    if (CDirInfo::GetRestoreTargetPath(target, part, next) == 0) return 0;
    target = next;
    ++parts;
  }
  return parts > 0 ? 1 : 0;
}

}  // namespace

int IsExchangeDatabaseStream(const KString &item, KString &database, GUID &guid) {
  const int at = item.Find(u" - {");
  const int length = item.GetLength();
  if (at < 0 || length == 0 || item[length - 1] != u'}' || length != at + 41) return 0;
  if (KString::ConvertStringToGUID(item.Mid(at + 4, 36), &guid) == 0) return 0;
  database = item.Left(at);
  return 1;
}

int ExchangeRestoreTarget(const KString &folder, const KString &source, int stream,
                          KString &target) {
  int placed = 0;
  if (stream == 0) {
    placed = CDirInfo::GetRestoreTargetPath(folder, GetShortFileName(source), target);
  } else {
    // The path on the server without its drive, and without the default installation's folders.
    KString relative = source.Mid(3);
    DropLeading(relative, u"Program Files\\");
    DropLeading(relative, u"Exchsrvr\\");
    placed = TargetBelow(folder, relative, target);
  }
  if (placed == 0) target.Empty();
  return placed != 0 ? 1 : 0;
}

namespace {

CDatabaseInfo *DatabaseOf(ClassLinkList2<CDatabaseInfo> &databases, const KString &name,
                          const GUID &guid) {
  for (auto *node = databases.GetHeadNode(); node != nullptr; node = node->next)
    if (std::memcmp(&node->item->Guid, &guid, sizeof guid) == 0) return node->item;
  auto *database = new CDatabaseInfo;
  database->Name = name;
  database->Guid = guid;
  return databases.Add(database);
}

}  // namespace

int CDirInfo::RunMSExchangeRestore(CRestoreInfo &request) {
  CExchangeBackupAPIv2 api(WriteExchangeBackupLog, this, nullptr, ExchangeStatusCallback, this);
  ClassLinkList2<CDatabaseInfo> databases;
  KStringArray logs;
  KString folder = GetTemporaryRestoreFolder();
  if (folder.IsEmpty()) {
    WriteToLog(ERR_TYPE, u"No temporary restore folder can be made");
    return 1;
  }
  if (SendProcessMessage(PM_RESTORE_FOLDER,
                         static_cast<long>(reinterpret_cast<intptr_t>(&folder))) == 0)
    return 0;
  folder.RemoveLastPathSymbol();
  MakeDirectory(folder);

  int result = 0;
  int failure = 0;
  // A request that names a storage group restores into it; otherwise into the set's own.
  if (request.NewInstanceName[0] != 0) Database.InstanceName = request.NewInstanceName;
  const int dot = Database.InstanceName.Find(u'.');
  try {
    if (dot < 0) {
      failure = kMsgNoStorageGroup;
    } else {
      SendProcessMessage(PM_SHOW_TEXT, kMsgRestoreStart);
      // The chosen files' places below the restore folder, with the databases and logs that the
      // ESE restore takes from there. A name from the catalog that would leave the folder is not
      // restored, and then nothing goes to Exchange.
      bool refused = false;
      for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
        CRestoreInfo::CFileInfo *file = node->item;
        if (file->Selected == 0 || file->FileType != kFileType) continue;
        KString name;
        GUID guid{};
        KString target;
        bool placed = false;
        const int stream = IsExchangeDatabaseStream(file->ItemName, name, guid);
        placed = ExchangeRestoreTarget(folder, file->SourceName, stream, target) != 0;
        if (stream != 0) {
          if (placed) {
            CDatabaseInfo *database = DatabaseOf(databases, name, guid);
            database->StreamNames.Add(file->SourceName);
            database->SourceFiles.Add(target);
          }
        } else if (placed) {
          logs.Add(target);
        }
        if (!placed) {
          KString text;
          text.Format(
              u"The file %s would be restored outside the restore folder %s: it is not "
              u"restored",
              file->SourceName, folder);
          WriteToLog(ERR_TYPE, text);
          file->Selected = 0;
          refused = true;
          continue;
        }
        file->NewName = target;
      }
      if (refused) {
        result = 1;
      } else {
        DBPrepareRestoreFileQueueByCertainFileType(request, kFileType);
        const CRestoreInfo::CRestoreFileQueueResult run = request.ProcessQueue();
        WriteRestoreLog(PM_RESTORE_TEXT + 1, kMsgVolumesRestored);
        bool whole = run != CRestoreInfo::RFQ_CANCELLED;
        for (auto *node = request.GetQueues().GetHeadNode(); node != nullptr; node = node->next)
          if (node->item->Volumes.GetSize() > node->item->GetRestoredCount()) whole = false;
        if (!whole) {
          failure = kMsgVolumesMissing;
        } else {
          const KString server = Database.InstanceName.Left(dot);
          const KString group = Database.InstanceName.Mid(dot + 1);
          WriteRestoreLog(PM_RESTORE_TEXT, kMsgRestoringStorageGroup);
          KString notice;
          notice.Format(HostValue(kMsgRestoreFolderNotice), folder);
          SendTextMessage(PM_FOLDER_NOTICE, notice);
          std::vector<const char16_t *> logFiles;
          for (int i = 0; i < logs.GetSize(); ++i) logFiles.push_back(logs.GetData()[i]);
          const HRESULT status = api.RestoreStorageGroup(
              server, group, folder, databases, logFiles.data(), static_cast<int>(logFiles.size()));
          if (status != 0) {
            KString message;
            message.Format(HostValue(kMsgEseRestoreFailed), static_cast<DWORD>(status));
            WriteExchangeFailure(*this, message, status);
            result = 1;
          }
        }
      }
    }
  } catch (int id) {
    if (id != -1) WriteToLog(ERR_TYPE, id);
    result = 1;
  } catch (...) {
    request.DeleteAllInternalInfo();
    throw;
  }
  if (failure != 0) {
    WriteToLog(ERR_TYPE, failure);
    result = 1;
  }
  // The restore threads are done with the folder before it may go.
  request.DeleteAllInternalInfo();
  if (SendProcessMessage(PM_RESTORE_FOLDER_DONE,
                         static_cast<long>(reinterpret_cast<intptr_t>(&folder))) == 1)
    DeleteDirectory(folder, nullptr);
  if (IsProcessHasErrors() == 0 && IsProcessHasWarnings() == 0)
    SendProcessMessage(PM_SHOW_TEXT, kMsgRestoreDone);
  return result;
}
