// The Oracle part of a restore request and of the operations around a file's restore, as entries
// of database type 1: an online data file of an open database is taken offline before its first
// volume and the current file copied aside; afterwards it is renamed when it moves, recovered and
// brought back to its status. Beside them: which listed files are chosen at first, whether a
// request can restore under a new instance, the one volume at a time of an open database, and
// the archive-log destinations of the parameter files.
#include "archive/compress.h"
#include "connectors/statements.h"
#include "connectors/toolentry.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"

namespace {

using custrel::connectors::InQuotes;
using custrel::connectors::RunStatement;
using custrel::engine::HostMessage;

// Host messages.
constexpr int kMsgStatusQueryFailed = 27055;
constexpr int kMsgCopying = 27079;
constexpr int kMsgCopyFailed = 27099;
constexpr int kMsgRenameFailed = 27205;
constexpr int kMsgRecovering = 27206;
constexpr int kMsgOfflineFailed = 27218;
constexpr int kMsgStatusBackFailed = 27219;
constexpr int kMsgRecoveryFailed = 27220;

constexpr int kRestoreStep = PM_RESTORE_TEXT + 1;
constexpr int kRestoreProblem = PM_RESTORE_TEXT + 2;

constexpr int kDataFile = 3;
constexpr int kParameterFile = 1;
constexpr int kMaxParameterLines = 10240;

// Where the copy of a queue's target goes: in the copy folder, under a name of this copy alone
// that ends with the target's file name. 0 when the target's name is no plain file name (it would
// leave the folder).
int MakeCopyPath(const KString &folder, const KString &target, KString &path) {
  const KString name = GetShortFileName(target);
  if (IsPlainFileName(name) == 0) {
    path.Empty();
    return 0;
  }
  KString unique = KString::GenerateUniqueID();
  unique.Replace(u"{", u"");
  unique.Replace(u"}", u"");
  return CDirInfo::GetRestoreTargetPath(folder, unique + u"_" + name, path);
}

// Before a file's first volume: a data file that is online in the open database goes offline,
// and the current file is copied aside when the request keeps copies.
int PrepareFile(CRestoreInfo &request, CDirInfo &set, CRestoreInfo::CRestoreFileQueue &queue) {
  CRestoreInfo::CFileInfo &file = *queue.File;
  const KString target = file.GetRealFilename();
  int result = 1;
  bool tookOffline = false;
  if (file.FileType == kDataFile && request.DatabaseOpen != 0) {
    result = 0;
    KStringArray rows;
    if (RunStatement(set, rows, 1, u"SELECT status FROM sys.v$datafile WHERE name=UPPER(%s)",
                     InQuotes(target)) == 0 ||
        rows.GetSize() >= 2) {
      set.WriteToLog(CDirInfo::ERR_TYPE, HostMessage(kMsgStatusQueryFailed, target));
    } else if (rows.GetSize() == 0 || rows[0] != u"ONLINE") {
      result = 1;
    } else {
      queue.Status = u"ONLINE";
      KStringArray output;
      if (RunStatement(set, output, 0, u"ALTER DATABASE DATAFILE %s OFFLINE", InQuotes(target)) !=
          0) {
        result = 1;
        tookOffline = true;
      } else {
        // The file never went offline: nothing is to be brought back.
        queue.Status.Empty();
        set.WriteToLog(CDirInfo::ERR_TYPE, HostMessage(kMsgOfflineFailed, file.ItemName));
      }
    }
  }
  queue.Copy.Empty();
  if (result == 1 && !request.CopyFolder.IsEmpty() && IsFileExist(target) != 0) {
    set.WriteRestoreLog(kRestoreStep, HostMessage(kMsgCopying, target));
    KString copy;
    int copied = 0;
    if (MakeCopyPath(request.CopyFolder, target, copy) != 0) {
      MakeDirectory(request.CopyFolder);
      copied = request.CompressCopies != 0
                   ? CompressFile(target, copy, nullptr)
                   : CopyFileWithCallback(target, copy, 0, nullptr, nullptr, 0);
    }
    if (copied != 0) {
      queue.Copy = copy;
    } else {
      set.WriteRestoreLog(kRestoreProblem, HostMessage(kMsgCopyFailed, target));
      result = 0;
    }
  }
  // Not restored now, the file does not stay offline: it goes back to its status, and the next
  // volume's try takes it offline again.
  if (result == 0 && tookOffline) {
    KStringArray output;
    if (RunStatement(set, output, 0, u"ALTER DATABASE DATAFILE %s %s", InQuotes(target),
                     queue.Status) == 0) {
      set.WriteToLog(CDirInfo::ERR_TYPE, HostMessage(kMsgStatusBackFailed, target, queue.Status));
    }
    queue.Status.Empty();
  }
  return result;
}

// After a file's last volume: a data file that was taken offline is renamed when it moves,
// recovered (unless the request skips it) and brought back to its status.
int FinishFile(CRestoreInfo &request, CDirInfo &set, CRestoreInfo::CRestoreFileQueue &queue) {
  if (queue.Status.IsEmpty()) return 1;
  CRestoreInfo::CFileInfo &file = *queue.File;
  const KString target = file.GetRealFilename();
  const KString status = queue.Status;
  queue.Status.Empty();
  KStringArray output;
  if (file.IsNeedMoveFile() != 0 &&
      RunStatement(set, output, 0, u"ALTER DATABASE RENAME FILE %s TO %s",
                   InQuotes(file.SourceName), InQuotes(file.NewName)) == 0) {
    set.WriteRestoreLog(kRestoreProblem,
                        HostMessage(kMsgRenameFailed, file.SourceName, file.NewName));
  }
  if (request.SkipRecovery == 0) {
    set.WriteRestoreLog(kRestoreProblem, kMsgRecovering);
    if (request.RecoveryOracleDatabase(0, target) == 0)
      set.WriteRestoreLog(kRestoreProblem, HostMessage(kMsgRecoveryFailed, target));
    if (RunStatement(set, output, 0, u"ALTER DATABASE DATAFILE %s %s", InQuotes(target), status) ==
        0) {
      set.WriteToLog(CDirInfo::ERR_TYPE, HostMessage(kMsgStatusBackFailed, target, status));
    }
  }
  return 1;
}

// A database restored under a new instance names its files anew in its parameter file: a server
// parameter file (binary) cannot be edited so.
int CanDuplicate(CRestoreInfo &request) {
  return request.RestoreMode != 2 || request.IsBinaryParameterFile() == 0 ? 1 : 0;
}

// Restore modes 1 and 2 take the data files of the restore point at first.
int ChoosesListedItem(int restoreMode) { return restoreMode != 0 ? 1 : 0; }

// An open database's data files are taken offline, recovered from the archived logs restored
// before them and brought back by statements: they depend on each other.
int OneVolumeAtATime(CRestoreInfo &request) { return request.DatabaseOpen != 0 ? 1 : 0; }

}  // namespace

namespace custrel::connectors {

void InstallOracleRestoreSteps() {
  engine::CDatabaseTypeFunctions functions = engine::GetDatabaseTypeFunctions(CDirInfo::DB_ORACLE);
  functions.ChoosesListedItem = ChoosesListedItem;
  functions.CanDuplicate = CanDuplicate;
  functions.OneVolumeAtATime = OneVolumeAtATime;
  functions.PrepareFile = PrepareFile;
  functions.FinishFile = FinishFile;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, functions);
}

}  // namespace custrel::connectors

KString CRestoreInfo::GetOracleLogDestinations() {
  m_LogDestinations.RemoveAll(1);
  const KString instance =
      m_pBackupSet != nullptr ? m_pBackupSet->Database.InstanceName : KString();
  KString first;
  bool found = false;
  static const char16_t kWord[] = u"LOG_ARCHIVE_DEST";
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    CFileInfo *file = node->item;
    if (file->FileType != kParameterFile || file->Versions.GetCount() == 0) continue;
    KStringArray lines;
    if (lines.ReadFromFile(file->Versions.GetHeadNode()->item->ArchiveName, 8192, 1,
                           CHARSET_ANSI) == 0) {
      continue;
    }
    const int count = lines.GetSize() < kMaxParameterLines ? lines.GetSize() : kMaxParameterLines;
    for (int i = 0; i < count; ++i) {
      const KString &line = lines[i];
      if (line.GetLength() > 0 && line[0] == u'#') continue;
      KString upper = line;
      upper.MakeUpper();
      const int at = upper.Find(kWord);
      if (at < 0) continue;
      const int after = at + KString::SafeStrlen(kWord);
      // "LOG_ARCHIVE_DEST_STATE_n" says whether a destination is used; it names none.
      if (upper.Mid(after).Find(u"_STATE") == 0) continue;
      int start = line.Find(u'"', after);
      if (start < 0) start = line.Find(u'=', after);
      if (start < 0) continue;
      KString value = line.Mid(start + 1);
      value.TrimRight(u" \"'");
      int lead = 0;
      while (lead < value.GetLength() &&
             (value[lead] == u' ' || value[lead] == u'"' || value[lead] == u'\'')) {
        ++lead;
      }
      value = value.Mid(lead);
      auto *destination = new CLogDestinationInfo;
      destination->Original = value;
      destination->Current = value;
      if (NewInstanceName[0] != 0 && !instance.IsEmpty())
        destination->Current.ReplaceNoCase(instance, NewInstanceName);
      m_LogDestinations.Add(destination);
      if (!found) first = value;
      found = true;
    }
  }
  static const char16_t kLocation[] = u"LOCATION=";
  const int length = KString::SafeStrlen(kLocation);
  if (CompareStringsNoCaseLen(first, kLocation, static_cast<unsigned>(length)) == 0)
    first = first.Mid(length);
  return first;
}
