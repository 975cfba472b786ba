// The restore of a SQL Server set: each version of a database (the full backup, then the
// differential ones) is fed back through a virtual device to a RESTORE ... WITH NORECOVERY
// statement, volume by volume from the restore queue; the database is recovered once, after its
// last version. "master" is restored from a disk file while the instance runs single-user. When
// no device opens, the user may have the stream saved as a ".bak" file.
#include <cstring>

#include "connectors/mssql/mssqlsession.h"
#include "connectors/statements.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/services.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;
namespace eng = custrel::engine;

namespace {

constexpr int kRestartLevel = PM_RESTORE_TEXT + 1;  // level 202
constexpr unsigned kAnswerRetry = 2;

constexpr DWORD ERROR_HANDLE_EOF_CODE = 38;
constexpr DWORD ERROR_NOT_SUPPORTED_CODE = 50;
constexpr uint32_t kVolumeWaitMs = 50;
constexpr unsigned kCopyPiece = 32768;

unsigned AskRetry(CDirInfo &set, const KString &text) {
  return set.SendProcessMessage(
      PM_SQL_RESTORE_RETRY,
      static_cast<long>(reinterpret_cast<intptr_t>(static_cast<const char16_t *>(text))));
}

// Reads the version's stream from the queue's volumes: waits while the engine fetches the next
// volume, 0 once no volume is open (the version ended), -1 on a read error. At the end of a
// volume it reports the volume taken and waits for the next.
int ReadQueueStream(CRestoreInfo::CRestoreFileQueue &queue, void *buffer, unsigned size) {
  for (;;) {
    while (queue.EndOfVolume.load() != 0) pf::SleepMs(kVolumeWaitMs);
    if (queue.Volume.IsOpened() == 0) return 0;
    const int n = queue.Volume.Read(buffer, size, 1);
    if (n > 0) return n;
    queue.ReaderResult = n == 0 ? 1 : 0;
    queue.EndOfVolume = 1;
    if (n < 0) return -1;
  }
}

// A name as one part of a file name: no folder separators, drive colons or control characters.
KString FileNamePart(const KString &name) {
  KString part;
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t c = name[i];
    part += c < 0x20 || std::strchr("\\/:*?\"<>|", c < 0x80 ? static_cast<char>(c) : 'a') != nullptr
                ? u'_'
                : c;
  }
  if (part == u"." || part == u"..") part = u"_";
  return part;
}

KString ServiceName(CDirInfo &set) {
  const KString &instance = set.Database.InstanceName;
  if (instance == u"DEFAULT SERVER") return u"MSSQLServer";
  KString name;
  name.Format(u"MSSQL$%s", instance);
  return name;
}

}  // namespace

int FeedMSSQLRestoreStream(CMSSQLVirtualDevice *device, CMSSQLStatement &statement,
                           COracleBackupFileInfo &item, CRestoreInfo::CRestoreFileQueue &queue,
                           int &retry, CFileHandle &file) {
  CDirInfo &set = *item.Set;
  int errors = 0;
  HRESULT last = 0;
  KString savedPath;
  CFileHandle saved;
  CFileHandle *target = file.IsOK() ? &file : nullptr;
  if (target == nullptr && (device == nullptr || device->m_pDevice == nullptr)) {
    // No device: the user may try again, save the stream into a file, or give up.
    KString folder = pConfDB != nullptr ? pConfDB->GetValue(u"MSSQLRestoreDataFolder") : KString();
    if (folder.IsEmpty()) folder = GetPathOfSpecialFolder(nullptr, 5);
    folder.CheckCorrectPath();
    const KString setName = FileNamePart(set.Description);
    const KString database = FileNamePart(statement.m_DatabaseName);
    auto name = [&](unsigned counter) {
      KString path;
      path.Format(u"%sMS SQL Server restores%c%s%c%s_%05u.bak", folder, u'\\', setName, u'\\',
                  database, counter);
      return path;
    };
    unsigned counter = 1;
    while (IsFileExist(name(counter))) ++counter;
    savedPath = name(counter);
    const unsigned answer = set.SendTextMessage(
        PM_SAVE_QUESTION,
        eng::HostMessage(HT_MSSQL_SAVE_QUESTION, statement.m_DatabaseName, savedPath));
    if (answer == 0) return 0;
    if (answer == 1) {
      if (IsMSSQLMaster(statement.m_DatabaseName)) set.RestartMSSQLServer(u"-m");
      retry = 1;
      return 1;
    }
    MakeDirectoryForFile(savedPath);
    // Never over a file that is there: a name taken meanwhile moves on to the next counter.
    for (;;) {
      saved = CFileAPI::open(savedPath,
                             CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_CREAT |
                                 CFileAPI::OPEN_EXCL,
                             CFileAPI::SHARE_DENYWR, 0);
      if (saved.IsOK() || !IsFileExist(savedPath)) break;
      savedPath = name(++counter);
    }
    if (saved.IsFailed()) return 0;
    target = &saved;
  }

  if (target != nullptr) {
    // The stream into the file.
    static thread_local BYTE piece[kCopyPiece];
    for (;;) {
      const int n = ReadQueueStream(queue, piece, kCopyPiece);
      if (n == 0) {
        last = pf::VD_E_CLOSE;
        break;
      }
      if (n < 0 || CFileAPI::write(*target, piece, static_cast<unsigned>(n)) != n) {
        ++errors;
        break;
      }
      statement.m_Transferred += static_cast<uint64_t>(n);
    }
    if (target == &saved) {
      CFileAPI::close(saved);
      if (errors != 0) {
        RemoveFile(savedPath);
      } else {
        set.SendTextMessage(PM_FOLDER_NOTICE, eng::HostMessage(HT_MSSQL_SAVED_TO, savedPath));
      }
    } else if (errors != 0) {
      // The caller's file is closed and deleted by the caller's end of the session.
    }
  } else {
    for (;;) {
      pf::VDC_Command *command = nullptr;
      last = device->m_pDevice->GetCommand(pf::VD_INFINITE, &command);
      if (last < 0) break;
      DWORD code = 0;
      DWORD bytes = 0;
      switch (command->commandCode) {
        case pf::VDC_Read:
          while (bytes < command->size) {
            const int n = ReadQueueStream(queue, command->buffer + bytes, command->size - bytes);
            if (n == 0) {
              code = ERROR_HANDLE_EOF_CODE;
              break;
            }
            if (n < 0) {
              ++errors;
              code = ERROR_HANDLE_EOF_CODE;
              bytes = 0;
              break;
            }
            bytes += static_cast<DWORD>(n);
          }
          break;
        case pf::VDC_ClearError:
        case pf::VDC_Flush: break;
        default: code = ERROR_NOT_SUPPORTED_CODE; break;
      }
      const HRESULT completed = device->m_pDevice->CompleteCommand(command, code, bytes, 0);
      if (completed < 0) {
        KString line;
        line.Format(eng::HostValue(HT_MSSQL_COMMAND_FAILED), code,
                    static_cast<unsigned>(completed));
        set.WriteToLog(CDirInfo::ERR_TYPE, line);
        ++errors;
      }
      statement.m_Transferred += bytes;
    }
  }
  // What stands behind the end of the stream (and the wait for the version's end).
  BYTE rest[10];
  ReadQueueStream(queue, rest, sizeof rest);
  return last == pf::VD_E_CLOSE && errors == 0 ? 1 : 0;
}

void RunMSSQLRestoreSession(COracleBackupFileInfo &item, int kind,
                            CRestoreInfo::CRestoreFileQueue &queue) {
  CDirInfo &set = *item.Set;
  const bool master = IsMSSQLMaster(item.Source);
  CMSSQLVirtualDevice device(MSSQLSessionInstance(set));
  CMSSQLStatement statement(item.Source, kind, &set);
  const KString temporary = GenerateTempFileName();
  HRESULT lastResult = 0;
  int succeeded = 0;
  try {
    for (;;) {
      CFileHandle file;
      int opened = 0;
      if (master) {
        file = CFileAPI::open(temporary,
                              CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_CREAT |
                                  CFileAPI::OPEN_TRUNC,
                              CFileAPI::SHARE_DENYWR, 0);
        if (file.IsFailed()) throw HT_MSSQL_NO_DEVICE;
      } else {
        // A device that does not open (the statement failed first) is not yet a failure.
        opened = device.Open(statement, lastResult, kind, 0);
      }
      int retry = 0;
      const int fed = FeedMSSQLRestoreStream(opened != 0 ? &device : nullptr, statement, item,
                                             queue, retry, file);
      if (master) {
        if (file.IsOK()) CFileAPI::close(file);
        if (fed == 0) throw HT_MSSQL_STREAM_FAILED;
        while (statement.RestoreMasterFromDisk(temporary) == 0) {
          if (AskRetry(set, statement.GetErrorText()) != kAnswerRetry) throw HT_MSSQL_STREAM_FAILED;
        }
        succeeded = 1;
        break;
      }
      device.Close();
      statement.Wait();
      if (retry != 0) continue;
      if (fed == 0) throw HT_MSSQL_STREAM_FAILED;
      if (statement.m_Result.load() != 0 && opened != 0) {
        succeeded = 1;
        break;
      }
      // The stream went into a ".bak" file: the database itself was not restored.
      if (opened == 0) break;
      if (queue.VolumeIndex.load() != 0) break;
      if (AskRetry(set, statement.GetErrorText()) != kAnswerRetry) break;
      queue.Volume.Rewind();
    }
  } catch (int message) {
    LogMSSQLSessionError(set, message, lastResult, item.Source, statement.m_DeviceSetName);
  }
  device.Close();
  statement.Wait();
  RemoveFile(temporary);
  // A failed version ends the chain: the versions behind it find the queue failed, and the
  // database is not recovered.
  if (succeeded == 0) queue.Result = 0;
}

DWORD MSSQLRestoreThreadProc(LPVOID argument) {
  auto &queue = *static_cast<CRestoreInfo::CRestoreFileQueue *>(argument);
  if (queue.File == nullptr || queue.Set == nullptr) return 0;
  // A version behind a failed one is not restored.
  if (queue.Result == 0) return 0;
  COracleBackupFileInfo item;
  item.Init(queue.Set, queue.File->SourceName);
  item.FileType = 3;
  RunMSSQLVirtualDeviceSession(
      &item,
      IsMSSQLMaster(queue.File->SourceName) ? MSSQL_RESTORE_RECOVERY : MSSQL_RESTORE_NORECOVERY,
      &queue);
  return 0;
}

int RestartMSSQLServer(CDirInfo &set, const char16_t *parameters) {
  CServiceManager manager(SC_MANAGER_ALL_ACCESS);
  const KString service = ServiceName(set);
  const KString start = parameters != nullptr ? parameters : u"";
  if (manager.IsDriverRunning(service) != 0) {
    set.WriteRestoreLog(kRestartLevel, HT_MSSQL_STOPPING);
    KStringArray output;
    set.ExecSQLExpression(u"SHUTDOWN", output, static_cast<const char16_t *>(nullptr), 0);
    for (int i = 0; i < 200 && manager.IsDriverRunning(service) != 0; ++i) pf::SleepMs(200);
  }
  set.WriteRestoreLog(kRestartLevel,
                      start.IsEmpty() ? HT_STARTING_DATABASE : HT_MSSQL_STARTING_SINGLE_USER);
  if (manager.IsDriverRunning(service) != 0) manager.StopDriver(service);
  const char16_t *arguments[] = {start};
  if (manager.StartDriver(service, 1, arguments) == 0) return 0;
  for (;;) {
    for (int i = 0; i < 40; ++i) {
      ClassLinkList2<COracleTableSpaceInfo> databases;
      if (set.GetListOfTablespaces(databases) != 0) return 1;
      pf::SleepMs(1000);
    }
    if (AskRetry(set, eng::HostValue(HT_MSSQL_SERVER_SILENT)) != kAnswerRetry) return 0;
  }
}

int CDirInfo::RunMSSQLRestore(CRestoreInfo &request) {
  Database.InstanceName = request.NewInstanceName;
  SendProcessMessage(PM_SHOW_TEXT, HT_MSSQL_RESTORE_BEGINS);
  int result = 1;
  if (pf::CoInitializeEx(nullptr, 0) < 0) {
    WriteToLog(ERR_TYPE, eng::HostValue(HT_MSSQL_COM_FAILED));
  } else {
    SendProcessMessage(PM_SQL_RESTORE_TEXT, HT_CHECKING_DATABASE);
    KStringArray output;
    if (IsDatabaseCompatible(output) == DB_NOT_ANSWERING) {
      WriteToLog(ERR_TYPE, eng::HostValue(HT_MSSQL_NO_ANSWER));
    } else {
      DBPrepareRestoreFileQueueByCertainFileType(request, 3);
      request.ProcessQueue();
      result = 0;
    }
  }
  if (IsProcessHasErrors() == 0 && IsProcessHasWarnings() == 0)
    SendProcessMessage(PM_SHOW_TEXT, HT_RESTORE_DONE);
  return result;
}
