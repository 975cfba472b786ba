/*
 * Keeps the tables of function pointers through which the engine reaches database types, the
 * command-line tool and the version history. Getters hand out copies and setters swap whole
 * entries, both under one mutex. The CDirInfo methods take such a copy, test the one pointer they
 * need and call it after the mutex is released. An installed function may therefore use these
 * getters and setters itself without deadlock.
 */
#include "engine/dbtypes.h"

#include <mutex>

#include "engine/backupitems.h"
#include "engine/dirinfo.h"

namespace custrel::engine {

namespace {

constexpr int kTypeCount = 8;

std::mutex g_TablesLock;
// One slot more than there are types, so that a type from 1 to 8 is its own index; slot 0 is never
// reached.
CDatabaseTypeFunctions g_DatabaseTypes[kTypeCount + 1];
CDatabaseToolFunctions g_DatabaseTool;
CVersionHistoryFunctions g_VersionHistory = BuiltInVersionHistoryFunctions();

// Every entry of the tables is read and replaced whole under the one lock.
template <typename T>
T ReadEntry(const T &entry) {
  // The returned copy is made before the guard is released, so a caller cannot get an entry that
  // is half old and half new.
  std::lock_guard<std::mutex> guard(g_TablesLock);
  return entry;
}

template <typename T>
T ReplaceEntry(T &entry, const T &functions) {
  std::lock_guard<std::mutex> guard(g_TablesLock);
  // Read under the same lock as the write, so two callers replacing at once cannot both receive
  // the same old entry. The caller can pass the result back later to restore it.
  const T previous = entry;
  entry = functions;
  return previous;
}

}  // namespace

CDatabaseTypeFunctions GetDatabaseTypeFunctions(int databaseType) {
  if (databaseType < 1 || databaseType > kTypeCount) return CDatabaseTypeFunctions();
  return ReadEntry(g_DatabaseTypes[databaseType]);
}

CDatabaseTypeFunctions SetDatabaseTypeFunctions(int databaseType,
                                                const CDatabaseTypeFunctions &functions) {
  // For a type such as 0 or 9 nothing is installed, and the empty entry returned does not tell
  // this apart from replacing an empty slot.
  if (databaseType < 1 || databaseType > kTypeCount) return CDatabaseTypeFunctions();
  return ReplaceEntry(g_DatabaseTypes[databaseType], functions);
}

CDatabaseToolFunctions GetDatabaseToolFunctions() { return ReadEntry(g_DatabaseTool); }

CDatabaseToolFunctions SetDatabaseToolFunctions(const CDatabaseToolFunctions &functions) {
  return ReplaceEntry(g_DatabaseTool, functions);
}

CVersionHistoryFunctions GetVersionHistoryFunctions() { return ReadEntry(g_VersionHistory); }

CVersionHistoryFunctions SetVersionHistoryFunctions(const CVersionHistoryFunctions &functions) {
  return ReplaceEntry(g_VersionHistory, functions);
}

}  // namespace custrel::engine

// ---- the set's database, through the table ----

int CDirInfo::GetListOfTablespaces(ClassLinkList2<COracleTableSpaceInfo> &items) {
  // Emptied before the table is asked, because ListItems expects an empty list; old items are thus
  // gone even when the type has no entry.
  FreeListOfTablespaces(items);
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(GetDBType());
  if (functions.ListItems == nullptr) return 0;
  return functions.ListItems(*this, items) != 0 ? 1 : 0;
}

CDirInfo::CDatabaseCompatibleError CDirInfo::IsDatabaseCompatible(KStringArray &output) {
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(GetDBType());
  if (functions.IsCompatible == nullptr) return DB_NOT_ANSWERING;
  const int result = functions.IsCompatible(*this, output);
  // The connector answers with a plain int, so a number outside the enumeration's range is turned
  // into DB_NOT_ANSWERING before the cast.
  return result >= DB_COMPATIBLE && result <= DB_NOT_ANSWERING
             ? static_cast<CDatabaseCompatibleError>(result)
             : DB_NOT_ANSWERING;
}

// ---- the database's command-line tool, through the table ----

int CDirInfo::ExecSQLExpression(const char16_t *statement, KStringArray &output, int rowsOnly) {
  // The copy keeps the tested pointer and the called pointer the same, even if another thread
  // replaces the entry in between.
  const auto tool = custrel::engine::GetDatabaseToolFunctions();
  if (tool.ExecSQLExpression == nullptr) return 0;
  return tool.ExecSQLExpression(*this, statement, output, rowsOnly);
}

// Uses a table field of its own, so this form can fail with 0 while the one without a pattern
// works.
int CDirInfo::ExecSQLExpression(const char16_t *statement, KStringArray &output,
                                const char16_t *pattern, int rowsOnly) {
  const auto tool = custrel::engine::GetDatabaseToolFunctions();
  if (tool.ExecSQLExpressionMatching == nullptr) return 0;
  return tool.ExecSQLExpressionMatching(*this, statement, output, pattern, rowsOnly);
}

int CDirInfo::ExecOracleSRVMGRLExpression(const char16_t *statement, KStringArray &output) {
  const auto tool = custrel::engine::GetDatabaseToolFunctions();
  if (tool.ExecOracleSRVMGRLExpression == nullptr) return 0;
  return tool.ExecOracleSRVMGRLExpression(*this, statement, output);
}

int CDirInfo::ExecSQLUtilWithCode(const char16_t *script, const char16_t *commandLine,
                                  KStringArray &output, const KStringArray &patterns, int rowsOnly,
                                  int scriptIsFile, const char16_t *statementForLog) {
  const auto tool = custrel::engine::GetDatabaseToolFunctions();
  if (tool.ExecSQLUtilWithCode == nullptr) return 0;
  return tool.ExecSQLUtilWithCode(*this, script, commandLine, output, patterns, rowsOnly,
                                  scriptIsFile, statementForLog);
}

int CDirInfo::IsSharePointAPIAvailable() {
  const auto tool = custrel::engine::GetDatabaseToolFunctions();
  return tool.IsSharePointAPIAvailable != nullptr ? tool.IsSharePointAPIAvailable() : 0;
}

// An empty result means that no tool function is installed, or that the installed one returned an
// empty name.
KString CDirInfo::GetTemporaryRestoreFolder() {
  const auto tool = custrel::engine::GetDatabaseToolFunctions();
  return tool.GetTemporaryRestoreFolder != nullptr ? tool.GetTemporaryRestoreFolder(*this)
                                                   : KString();
}

void CDirInfo::FreeListOfTablespaces(ClassLinkList2<COracleTableSpaceInfo> &items) {
  items.RemoveAll(1);
}
