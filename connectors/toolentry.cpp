// The set's ways to its database's command-line tool, through the engine's table: each call runs
// a tool runner for the set whose log lines go to the set's session log.
#include "connectors/toolentry.h"

#include "connectors/oracle.h"
#include "connectors/oraclebackup.h"
#include "connectors/oracledriver.h"
#include "connectors/toolrunner.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"

namespace custrel::connectors {

namespace {

// Passes the runner's log lines on to the set's log. It holds only a reference, so the set must
// outlive it; the functions below create it on the stack ahead of the runner that uses it.
class CSetToolLog : public ISQLToolLog {
 public:
  explicit CSetToolLog(CDirInfo &set) : m_Set(set) {}
  void WriteToLog(const char16_t *type, const char16_t *text) override {
    m_Set.WriteToLog(type, text);
  }

 private:
  CDirInfo &m_Set;
};

int ExecSQL(CDirInfo &set, const char16_t *statement, KStringArray &output, int rowsOnly) {
  CSetToolLog log(set);
  // Without a pattern from the caller the runner picks one by database type: "ORA-" for Oracle, "
  // Msg " otherwise.
  return CSQLToolRunner(set, &log).ExecSQLExpression(statement, output, rowsOnly);
}

int ExecSQLMatching(CDirInfo &set, const char16_t *statement, KStringArray &output,
                    const char16_t *pattern, int rowsOnly) {
  CSetToolLog log(set);
  // The runner adds its own patterns for the database type to the caller's; a null pattern leaves
  // the list empty, so no output line counts as an error.
  return CSQLToolRunner(set, &log).ExecSQLExpression(statement, output, pattern, rowsOnly);
}

int ExecServerManager(CDirInfo &set, const char16_t *statement, KStringArray &output) {
  CSetToolLog log(set);
  // Falls back to the ordinary SQL run, with rowsOnly 0, when the server manager's program is not
  // in the SQL*Plus folder.
  return CSQLToolRunner(set, &log).ExecOracleSRVMGRLExpression(statement, output);
}

int ExecUtil(CDirInfo &set, const char16_t *script, const char16_t *commandLine,
             KStringArray &output, const KStringArray &patterns, int rowsOnly, int scriptIsFile,
             const char16_t *statementForLog) {
  CSetToolLog log(set);
  // The heading in the log shows statementForLog, not the script, which can carry the account's
  // password.
  return CSQLToolRunner(set, &log).ExecSQLUtilWithCode(script, commandLine, output, patterns,
                                                       rowsOnly, scriptIsFile, statementForLog);
}

KString RestoreFolder(CDirInfo &set) {
  // The folder lookup logs nothing, so a null log will do. With a restore folder configured the
  // new folder is created here; otherwise only a free name comes back and the caller creates the
  // folder.
  return CSQLToolRunner(set, nullptr).GetTemporaryRestoreFolder();
}

}  // namespace

void InstallDatabaseTool() {
  engine::CDatabaseToolFunctions tool;
  tool.ExecSQLExpression = ExecSQL;
  tool.ExecSQLExpressionMatching = ExecSQLMatching;
  tool.ExecOracleSRVMGRLExpression = ExecServerManager;
  tool.ExecSQLUtilWithCode = ExecUtil;
  tool.IsSharePointAPIAvailable = CSQLToolRunner::IsSharePointAPIAvailable;
  tool.GetTemporaryRestoreFolder = RestoreFolder;
  engine::SetDatabaseToolFunctions(tool);
  InstallArchivedLogRecorder();
  InstallOracleBackup();
  InstallOracleRestore();
  InstallOracleRestoreSteps();
  COracleBackupThread::CopyDataFileThroughDriver = CopyDataFileThroughDriver;
}

}  // namespace custrel::connectors
