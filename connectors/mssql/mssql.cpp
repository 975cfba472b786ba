// The entry of SQL Server sets: the backup and its worker (each database's stream through a
// virtual device), the restore with its reader of each version and the restart of the instance,
// master restored in a run of its own with the server restarted single-user around it, the
// recovery statement after every other database whose versions all came back, the volumes
// through the type's reader thread one at a time, and only the newest backups when the host
// asks for the latest.
// The listing and the compatibility check are among the database items
// (connectors/dbitems.cpp).
#include "connectors/mssql/mssql.h"

#include "connectors/mssql/mssqlsession.h"

#include "connectors/statements.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/hosttexts.h"
#include "foundation/kstringarray.h"

namespace {

namespace eng = custrel::engine;

constexpr int kRestoreProblem = PM_RESTORE_TEXT + 2;

int BackupEntry(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  return set.RunMSSQLBackup(type, items, option);
}

int RestoreEntry(CDirInfo &set, CRestoreInfo &request) { return set.RunMSSQLRestore(request); }

COracleBackupFileInfo::CBackupThread *CreateWorker(COracleBackupFileInfo *item) {
  return new CMSSQLBackupThread(item);
}

// master is restored alone, once the host agreed.
int RestoredAlone(const CRestoreInfo::CFileInfo &file) {
  return file.IsMasterDatabase() != 0 ? HT_MASTER_QUESTION : 0;
}

// The databases are restored through the server: one volume at a time.
int OneVolumeAtATime(CRestoreInfo &) { return 1; }

// master is restored while the server runs single-user.
int PrepareFile(CRestoreInfo &, CDirInfo &set, CRestoreInfo::CRestoreFileQueue &queue) {
  if (queue.File->IsMasterDatabase() == 0) return 1;
  return set.RestartMSSQLServer(u"-m") != 0 ? 1 : 0;
}

// Another database is recovered by a statement; after master the server restarts normally.
int FinishFile(CRestoreInfo &, CDirInfo &set, CRestoreInfo::CRestoreFileQueue &queue) {
  const CRestoreInfo::CFileInfo &file = *queue.File;
  if (file.IsMasterDatabase() != 0) return set.RestartMSSQLServer(u"") != 0 ? 1 : 0;
  // A chain that broke is left as SQL Server left it: no recovery over a missing version.
  if (queue.IsComplete() == 0) {
    set.WriteToLog(CDirInfo::ERR_TYPE,
                   eng::HostMessage(HT_RECOVERY_STATEMENT_FAILED, file.SourceName));
    return 0;
  }
  KStringArray output;
  if (custrel::connectors::RunStatement(set, output, 0, u"RESTORE DATABASE %s WITH RECOVERY",
                                        custrel::connectors::InBrackets(file.SourceName)) != 0)
    return 1;
  const KString text = eng::HostMessage(HT_RECOVERY_STATEMENT_FAILED, file.SourceName);
  set.WriteRestoreLog(kRestoreProblem, text);
  set.WriteToLog(CDirInfo::ERR_TYPE, text);
  return 0;
}

}  // namespace

namespace custrel::connectors {

void InstallSQLServer() {
  engine::CDatabaseTypeFunctions functions = engine::GetDatabaseTypeFunctions(CDirInfo::DB_MSSQL);
  functions.Backup = BackupEntry;
  functions.Restore = RestoreEntry;
  functions.RestartServer = RestartMSSQLServer;
  functions.RestoreThreadProc = MSSQLRestoreThreadProc;
  functions.CreateBackupWorker = CreateWorker;
  functions.HonoursLatestOnly = 1;
  functions.RestoredAlone = RestoredAlone;
  functions.OneVolumeAtATime = OneVolumeAtATime;
  functions.PrepareFile = PrepareFile;
  functions.FinishFile = FinishFile;
  functions.VolumesToReader = 1;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, functions);
}

}  // namespace custrel::connectors

int CDirInfo::RestartMSSQLServer(const char16_t *parameters) {
  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(GetDBType());
  if (functions.RestartServer == nullptr) {
    WriteToLog(ERR_TYPE, u"The database type cannot restart its server");
    return 0;
  }
  return functions.RestartServer(*this, parameters != nullptr ? parameters : u"") != 0 ? 1 : 0;
}
