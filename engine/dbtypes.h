// What the run of a backup and the run of a restore ask of a set's database type, as one table
// indexed by the database type (CDirInfo::GetDBType). The connectors of the databases install
// their entries; a type without an entry has nothing to back up: its compatibility check answers
// "the database did not answer" and its listing fails.
//
// Beside it stand the database's command-line tool, which the connectors install (the module
// does it at load), and the version-history steps of a backup run, which the version history
// installs.
#pragma once

#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CDirInfo;
class COracleTableSpaceInfo;
class CRestoreInfo;

namespace custrel::engine {

struct CDatabaseTypeFunctions {
  // A CDirInfo::CDatabaseCompatibleError; output receives the lines of the last query.
  int (*IsCompatible)(CDirInfo &set, KStringArray &output) = nullptr;
  // Fills the empty list with the database's items; nonzero on success.
  int (*ListItems)(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) = nullptr;
  // The backup of the items for the run type and option; nonzero on success. A run of an entry
  // without one writes an "ERROR" line and fails.
  int (*Backup)(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items,
                int option) = nullptr;
  // The restore of a request: 0 on success, 1 on failure.
  int (*Restore)(CDirInfo &set, CRestoreInfo &request) = nullptr;
  // SQL Server's steps of the restore queue: restart the instance with the start parameters
  // (1 when it runs again and answers), and the reader thread of one version (its argument is
  // the queue, a CRestoreInfo::CRestoreFileQueue). Without them the steps fail.
  int (*RestartServer)(CDirInfo &set, const char16_t *parameters) = nullptr;
  DWORD (*RestoreThreadProc)(LPVOID queue) = nullptr;
};

// The entry of a database type (1 to 8); a type outside that range gets an empty entry.
CDatabaseTypeFunctions GetDatabaseTypeFunctions(int databaseType);
// Installs the entry of a database type and returns the one it replaces.
CDatabaseTypeFunctions SetDatabaseTypeFunctions(int databaseType,
                                                const CDatabaseTypeFunctions &functions);

// The set's ways to its database's command-line tool (CDirInfo::ExecSQLExpression and its
// siblings). Without an entry a statement fails (0), the SharePoint tool is not there (0) and
// there is no temporary restore folder (empty).
struct CDatabaseToolFunctions {
  int (*ExecSQLExpression)(CDirInfo &set, const char16_t *statement, KStringArray &output,
                           int rowsOnly) = nullptr;
  // With the error pattern of the caller.
  int (*ExecSQLExpressionMatching)(CDirInfo &set, const char16_t *statement, KStringArray &output,
                                   const char16_t *pattern, int rowsOnly) = nullptr;
  int (*ExecOracleSRVMGRLExpression)(CDirInfo &set, const char16_t *statement,
                                     KStringArray &output) = nullptr;
  int (*ExecSQLUtilWithCode)(CDirInfo &set, const char16_t *script, const char16_t *commandLine,
                             KStringArray &output, const KStringArray &patterns, int rowsOnly,
                             int scriptIsFile, const char16_t *statementForLog) = nullptr;
  int (*IsSharePointAPIAvailable)() = nullptr;
  KString (*GetTemporaryRestoreFolder)(CDirInfo &set) = nullptr;
};

CDatabaseToolFunctions GetDatabaseToolFunctions();
CDatabaseToolFunctions SetDatabaseToolFunctions(const CDatabaseToolFunctions &functions);

struct CVersionHistoryFunctions {
  // At the start of a session: notes which archives of earlier sessions fall out of a history
  // of that many days; 1 when the destination gave a list.
  int (*Construct)(CDirInfo &set, int days) = nullptr;
  // After the session's work: deletes the noted archives when the session fully replaced them.
  void (*DeleteOutOfHistory)(CDirInfo &set) = nullptr;
};

// The engine's own steps, in the table until something else is installed.
CVersionHistoryFunctions BuiltInVersionHistoryFunctions();
CVersionHistoryFunctions GetVersionHistoryFunctions();
CVersionHistoryFunctions SetVersionHistoryFunctions(const CVersionHistoryFunctions &functions);

}  // namespace custrel::engine
