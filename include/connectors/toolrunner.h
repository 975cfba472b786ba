// The database tool runner: every SQL statement sent to an Oracle or SQL Server database goes
// through the database's command-line tool (SQL*Plus, Server Manager, osql or isql), run as a
// hidden child process. The runner writes the tool's script, runs the tool, reads back what it
// spooled, writes that to the session log, looks for error patterns and hands the lines to the
// caller. Beside it stand the resolvers that find the tools.
//
// The database password never reaches a command line: SQL*Plus and Server Manager read it from
// their script file (created with mode 0600 and deleted after the run); osql and isql read it
// from their standard input, which is fed from a file of mode 0600. Names built into command
// lines are quoted by the command-line rules, and names or passwords that would end a script line
// or leave their quotes are refused. A SQL*Plus script turns substitution off first, so that an
// '&' in a name or the password stays text.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CDirInfo;

// The tool paths. Each resolver has one setting (REGNAME) that may hold the tool's full path; the
// two SQL names are crossed, and stored settings depend on that.
class CUSTREL_API CSQLPLUSPathResolver {
 public:
  static const KString REGNAME;  // "ISQL_PATH"
  CSQLPLUSPathResolver() {}
  CSQLPLUSPathResolver(const CSQLPLUSPathResolver &) {}
  CSQLPLUSPathResolver &operator=(const CSQLPLUSPathResolver &) { return *this; }
  // The setting's value, whether or not the file exists.
  static KString GetPath();
};

class CUSTREL_API CMSSQLUtilPathResolver {
 public:
  static const KString REGNAME;  // "SQLPLUS_PATH"
  CMSSQLUtilPathResolver() {}
  CMSSQLUtilPathResolver(const CMSSQLUtilPathResolver &) {}
  CMSSQLUtilPathResolver &operator=(const CMSSQLUtilPathResolver &) { return *this; }
  // The setting when it names an existing file; else, from the SQL Server client key's "Path",
  // that folder's osql.exe or isql.exe when one exists, else the folder itself ("Path" empty:
  // empty); without the key the setting as read.
  static KString GetPath();
};

class CUSTREL_API CSTSADMPathResolver {
 public:
  static const KString REGNAME;  // "STSADM_PATH"
  CSTSADMPathResolver() {}
  CSTSADMPathResolver(const CSTSADMPathResolver &) {}
  CSTSADMPathResolver &operator=(const CSTSADMPathResolver &) { return *this; }
  // The setting when it names an existing file; else what the SharePoint tool's lookup finds.
  static KString GetPath();
};

// Where the session log lines of a run go: the type word ("ERROR", "SQL_OUPUT") and the text.
class CUSTREL_API ISQLToolLog {
 public:
  virtual ~ISQLToolLog() = default;
  virtual void WriteToLog(const char16_t *type, const char16_t *text) = 0;
};

// The runner for one backup set. It reads the set's database type, instance, user name, password
// and name, and takes its temporary names from the set (which removes them at the end of the
// session). Runs for one set may go on in several threads at once; the "ORACLE_SID" variable and
// the current folder are process-wide (each Oracle tool is also given its own ORACLE_SID, and for
// an instance on Linux the home's ORACLE_HOME and LD_LIBRARY_PATH, see connectors/oraclehome.h).
class CUSTREL_API CSQLToolRunner {
 public:
  // The line that the Oracle script prompts just before the statement.
  static const KString START_OF_OUTPUT;  // "<<<--- START OF OUTPUT OF SQL COMMAND --->>>"

  // log may be null (nothing is logged).
  CSQLToolRunner(CDirInfo &set, ISQLToolLog *log);
  CSQLToolRunner(const CSQLToolRunner &other) = default;
  CSQLToolRunner &operator=(const CSQLToolRunner &) = delete;
  ~CSQLToolRunner() = default;

  // Error pattern "ORA-" for an Oracle set, " Msg " for any other. 1 on success, 0 on failure.
  int ExecSQLExpression(const char16_t *statement, KStringArray &output, int rowsOnly);
  // A null pattern: no line counts as an error. Otherwise the pattern, then "Unable to connect",
  // "Login incorrect." and "RESTORE DATABASE is terminating abnormally." for a SQL Server set,
  // "SP2-0640" for any other.
  int ExecSQLExpression(const char16_t *statement, KStringArray &output, const char16_t *pattern,
                        int rowsOnly);
  // Builds the script and command line for the set's type and runs them. A SQL Server statement
  // "@path" runs the ready script file path.
  int ExecSQLExpression(const char16_t *statement, KStringArray &output,
                        const KStringArray &patterns, int rowsOnly);
  // Through Server Manager ("SVRMGRL.EXE" beside SQL*Plus) when it is there, else through
  // SQL*Plus.
  int ExecOracleSRVMGRLExpression(const char16_t *statement, KStringArray &output);
  // The runner itself. script is the tool's input text, or with scriptIsFile the path of a ready
  // input file; "$(SPOOL_FILE)" in the script and "$(SPOOL_FILE)" and "$(INPUT_FILE)" in the
  // command line are replaced by the (host) paths of the spool and input files. The tool must end
  // with exit code 0. standardInput, when not null, is fed to the tool's standard input from a
  // private file (mode 0600) that is deleted after the run. 1 on success, 0 on failure.
  int ExecSQLUtilWithCode(const char16_t *script, const char16_t *commandLine, KStringArray &output,
                          const KStringArray &patterns, int rowsOnly, int scriptIsFile,
                          const char16_t *statementForLog, const char16_t *standardInput = nullptr);

  // Stores the SharePoint tool's path (when one is known) and tells whether the tool is there.
  static int IsSharePointAPIAvailable();
  // "DatabaseRestoreFolder\<set>_yyyymmdd_hhmmss" (made) when that setting is given, else a fresh
  // temporary name for the caller to make as a folder.
  KString GetTemporaryRestoreFolder();

  // Quotes one command-line argument by the Windows command-line rules, so that it stays one
  // word whatever it holds.
  static KString QuoteArgument(const char16_t *text);

 private:
  void Log(const char16_t *type, const char16_t *text) const;
  void WriteStringsToLog(const KStringArray &lines) const;
  int Refuse(KStringArray &output, const char16_t *text) const;

  CDirInfo &m_Set;
  ISQLToolLog *m_pLog;
};
