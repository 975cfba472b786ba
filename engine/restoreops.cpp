// The operations around the restore of a file: before its first volume (an Oracle data file is
// taken offline and the current file copied aside, SQL Server restarts single-user for master)
// and after its last (the copy put back or dropped, the data file renamed, recovered and brought
// back, the SQL Server database recovered). Beside them: SQL Server's restart through the
// database type and the archive-log destinations of Oracle's parameter files.
#include "engine/restoreinfo.h"

#include "archive/compress.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"

namespace eng = custrel::engine;

namespace {

// Host messages.
constexpr int kMsgStatusQueryFailed = 27055;
constexpr int kMsgCopying = 27079;
constexpr int kMsgPutBackFailed = 27111;
constexpr int kMsgCopyFailed = 27099;
constexpr int kMsgRecoveryStatementFailed = 27202;
constexpr int kMsgRenameFailed = 27205;
constexpr int kMsgRecovering = 27206;
constexpr int kMsgPuttingBack = 27208;
constexpr int kMsgOfflineFailed = 27218;
constexpr int kMsgStatusBackFailed = 27219;
constexpr int kMsgRecoveryFailed = 27220;

constexpr int kRestoreStep = PM_RESTORE_TEXT + 1;
constexpr int kRestoreProblem = PM_RESTORE_TEXT + 2;

constexpr int kDataFile = 3;
constexpr int kParameterFile = 1;
constexpr int kMaxParameterLines = 10240;

template <typename... Args>
KString Message(int id, const Args &...args) {
  KString text;
  text.Format(eng::HostValue(id), args...);
  return text;
}

// A file name between single quotes, each quote doubled.
KString InQuotes(const KString &name) {
  KString text = name;
  text.Replace(u"'", u"''");
  return u"'" + text + u"'";
}

// A database name between square brackets, each closing bracket doubled.
KString InBrackets(const KString &name) {
  KString text = name;
  text.Replace(u"]", u"]]");
  return u"[" + text + u"]";
}

// The database's tool reads a statement line by line: a line break inside a name would end the
// statement early and let the rest of the name run as statements of its own.
bool FitsOnOneLine(const KString &name) {
  for (int i = 0; i < name.GetLength(); ++i) {
    if (name[i] < 0x20) return false;
  }
  return true;
}

// Runs the statement built from names (each checked first); 0 when one of them cannot go into a
// statement, with an "ERROR" line saying why.
template <typename... Names>
int RunStatement(CDirInfo &set, KStringArray &output, int rowsOnly, const char16_t *format,
                 const Names &...names) {
  output.RemoveAll();
  for (const KString *name : {&names...}) {
    if (!FitsOnOneLine(*name)) {
      KString line;
      line.Format(u"The name '%s' holds a line break or a control character; no statement was run",
                  *name);
      set.WriteToLog(CDirInfo::ERR_TYPE, line);
      return 0;
    }
  }
  KString statement;
  statement.Format(format, names...);
  return set.ExecSQLExpression(statement, output, rowsOnly);
}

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

}  // namespace

int CRestoreInfo::PerformPREOperationForQueueItem(CRestoreFileQueue *queue) {
  if (queue == nullptr) return 0;
  if (queue->Prepared != 0) return 1;
  queue->Prepared = 1;
  int result = 1;
  CDirInfo *set = queue->Set != nullptr ? queue->Set : m_pBackupSet;
  CFileInfo *file = queue->File;
  if (set != nullptr && file != nullptr) {
    switch (set->GetDBType()) {
      case CDirInfo::DB_MSSQL:
        if (file->IsMasterDatabase() != 0) result = set->RestartMSSQLServer(u"-m") != 0 ? 1 : 0;
        break;
      case CDirInfo::DB_ORACLE: {
        const KString target = file->GetRealFilename();
        bool tookOffline = false;
        if (file->FileType == kDataFile && DatabaseOpen != 0) {
          result = 0;
          KStringArray rows;
          if (RunStatement(*set, rows, 1, u"SELECT status FROM sys.v$datafile WHERE name=UPPER(%s)",
                           InQuotes(target)) == 0 ||
              rows.GetSize() >= 2) {
            set->WriteToLog(CDirInfo::ERR_TYPE, Message(kMsgStatusQueryFailed, target));
          } else if (rows.GetSize() == 0 || rows[0] != u"ONLINE") {
            result = 1;
          } else {
            queue->Status = u"ONLINE";
            KStringArray output;
            if (RunStatement(*set, output, 0, u"ALTER DATABASE DATAFILE %s OFFLINE",
                             InQuotes(target)) != 0) {
              result = 1;
              tookOffline = true;
            } else {
              // The file never went offline: nothing is to be brought back.
              queue->Status.Empty();
              set->WriteToLog(CDirInfo::ERR_TYPE, Message(kMsgOfflineFailed, file->ItemName));
            }
          }
        }
        queue->Copy.Empty();
        if (result == 1 && !CopyFolder.IsEmpty() && IsFileExist(target) != 0) {
          set->WriteRestoreLog(kRestoreStep, Message(kMsgCopying, target));
          KString copy;
          int copied = 0;
          if (MakeCopyPath(CopyFolder, target, copy) != 0) {
            MakeDirectory(CopyFolder);
            copied = CompressCopies != 0
                         ? CompressFile(target, copy, nullptr)
                         : CopyFileWithCallback(target, copy, 0, nullptr, nullptr, 0);
          }
          if (copied != 0) {
            queue->Copy = copy;
          } else {
            set->WriteRestoreLog(kRestoreProblem, Message(kMsgCopyFailed, target));
            result = 0;
          }
        }
        // Not restored now, the file does not stay offline: it goes back to its status, and the
        // next volume's try takes it offline again.
        if (result == 0 && tookOffline) {
          KStringArray output;
          if (RunStatement(*set, output, 0, u"ALTER DATABASE DATAFILE %s %s", InQuotes(target),
                           queue->Status) == 0) {
            set->WriteToLog(CDirInfo::ERR_TYPE,
                            Message(kMsgStatusBackFailed, target, queue->Status));
          }
          queue->Status.Empty();
        }
        break;
      }
      default: break;
    }
  }
  if (result == 0) queue->Prepared = 0;
  return result;
}

int CRestoreInfo::PerformPOSTOperationForQueueItem(CRestoreFileQueue *queue) {
  if (queue == nullptr || queue->Prepared == 0) return 0;
  queue->Prepared = 0;
  PerformPOSTVersionOperations(queue);
  CDirInfo *set = queue->Set != nullptr ? queue->Set : m_pBackupSet;
  CFileInfo *file = queue->File;
  if (set == nullptr || file == nullptr) return 1;
  const KString target = file->GetRealFilename();

  if (!queue->Copy.IsEmpty()) {
    // The copy goes only once every version of the file was applied: a file restored in part (a
    // volume missing, failed, given up or cancelled) gets its copy back, not an older version.
    if (queue->IsComplete() != 0) {
      RemoveFile(queue->Copy);
    } else {
      set->WriteRestoreLog(kRestoreProblem, Message(kMsgPuttingBack, target, queue->Copy));
      const int back = CompressCopies != 0 ? UnCompressFile(queue->Copy, target, nullptr)
                                           : DoMoveFile(queue->Copy, target);
      if (back == 0) {
        // The copy stays: it is all that is left of the file.
        set->WriteToLog(CDirInfo::ERR_TYPE, Message(kMsgPutBackFailed, target, queue->Copy));
      } else {
        RemoveFile(queue->Copy);
      }
    }
    queue->Copy.Empty();
  }

  if (!queue->Status.IsEmpty()) {
    const KString status = queue->Status;
    queue->Status.Empty();
    KStringArray output;
    if (file->IsNeedMoveFile() != 0 &&
        RunStatement(*set, output, 0, u"ALTER DATABASE RENAME FILE %s TO %s",
                     InQuotes(file->SourceName), InQuotes(file->NewName)) == 0) {
      set->WriteRestoreLog(kRestoreProblem,
                           Message(kMsgRenameFailed, file->SourceName, file->NewName));
    }
    if (SkipRecovery == 0) {
      set->WriteRestoreLog(kRestoreProblem, kMsgRecovering);
      if (RecoveryOracleDatabase(0, target) == 0)
        set->WriteRestoreLog(kRestoreProblem, Message(kMsgRecoveryFailed, target));
      if (RunStatement(*set, output, 0, u"ALTER DATABASE DATAFILE %s %s", InQuotes(target),
                       status) == 0) {
        set->WriteToLog(CDirInfo::ERR_TYPE, Message(kMsgStatusBackFailed, target, status));
      }
    }
  }

  if (set->GetDBType() == CDirInfo::DB_MSSQL) {
    if (file->IsMasterDatabase() == 0) {
      KStringArray output;
      if (RunStatement(*set, output, 0, u"RESTORE DATABASE %s WITH RECOVERY",
                       InBrackets(file->SourceName)) == 0) {
        const KString text = Message(kMsgRecoveryStatementFailed, file->SourceName);
        set->WriteRestoreLog(kRestoreProblem, text);
        set->WriteToLog(CDirInfo::ERR_TYPE, text);
        return 0;
      }
    } else if (set->RestartMSSQLServer(u"") == 0) {
      return 0;
    }
  }
  return 1;
}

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

int CDirInfo::RestartMSSQLServer(const char16_t *parameters) {
  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(GetDBType());
  if (functions.RestartServer == nullptr) {
    WriteToLog(ERR_TYPE, u"The database type cannot restart its server");
    return 0;
  }
  return functions.RestartServer(*this, parameters != nullptr ? parameters : u"") != 0 ? 1 : 0;
}
