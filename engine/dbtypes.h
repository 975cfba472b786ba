// What the run of a backup and the run of a restore ask of a set's database type, as one table
// indexed by the database type (CDirInfo::GetDBType). The connectors of the databases install
// their entries (connectors/<type>/); the engine calls only the table and never tests a type
// itself. A type without an entry has nothing to back up: its compatibility check answers "the
// database did not answer" and its listing fails; every other field of an empty entry is the
// engine's neutral step, said beside the field.
//
// Beside it stand the database's command-line tool, which the connectors install (the module
// does it at load), and the version-history steps of a backup run, which the version history
// installs.
#pragma once

#include "engine/catalog.h"
#include "engine/restoreinfo.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CDirInfo;
class COracleTableSpaceInfo;

namespace custrel::engine {

struct CDatabaseTypeFunctions {
  // ---- the run of a backup ----
  // A CDirInfo::CDatabaseCompatibleError; output receives the lines of the last query.
  int (*IsCompatible)(CDirInfo &set, KStringArray &output) = nullptr;
  // Fills the empty list with the database's items; nonzero on success.
  int (*ListItems)(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) = nullptr;
  // The backup of the items for the run type and option; nonzero on success. A run of an entry
  // without one writes an "ERROR" line and fails.
  int (*Backup)(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items,
                int option) = nullptr;
  // The run of a backup calls the first before the compatibility check and the second after the
  // backup (also when a step failed or threw), so that what a connector needs for all three (a
  // log-on to the database) is made once per run. Without them each step stands alone.
  void (*BeginBackupRun)(CDirInfo &set) = nullptr;
  void (*EndBackupRun)(CDirInfo &set) = nullptr;
  // The worker thread of one item of the backup queue (COracleCatalogFile::CreateWorker).
  // Without it the item's file goes to the send queue as it is (CSendAsIsBackupThread).
  COracleBackupFileInfo::CBackupThread *(*CreateBackupWorker)(COracleBackupFileInfo *item) =
      nullptr;

  // ---- the files of a restore point (CRestoreInfo::ConstructListOfFilesToRestore) ----
  // Whether an item that the list takes in is chosen at first, for the request's restore mode.
  // Without it the item is not chosen.
  int (*ChoosesListedItem)(int restoreMode) = nullptr;
  // Nonzero: each backup of an item is a file record of its own (entries of one name are not
  // gathered into one record with versions).
  int ListsBackupsApart = 0;
  // Nonzero: the caller's "latest only" takes only the newest backup of each item back to its
  // full one. Without it every version back to the last full backup is taken.
  int HonoursLatestOnly = 0;
  // The last step of the list, after its records were split into item and file names. Without
  // it the list stays as it is.
  void (*FinishRestoreList)(CRestoreInfo &request) = nullptr;
  // 0 when the request cannot restore the database under a new instance
  // (CRestoreInfo::IsCanDuplicate). Without it it can.
  int (*CanDuplicate)(CRestoreInfo &request) = nullptr;

  // ---- the restore ----
  // The restore of a request: 0 on success, 1 on failure.
  int (*Restore)(CDirInfo &set, CRestoreInfo &request) = nullptr;
  // The message number of the question that the host answers before the file is restored in a
  // run of its own (after the queues made before it, CDirInfo::
  // DBPrepareRestoreFileQueueByCertainFileType); 0 for a file restored with the others. Without
  // it every file is restored with the others.
  int (*RestoredAlone)(const CRestoreInfo::CFileInfo &file) = nullptr;
  // Nonzero when the restore threads must apply one volume at a time (the files depend on one
  // another through the database). Without it the setting "RestoreThreads" decides.
  int (*OneVolumeAtATime)(CRestoreInfo &request) = nullptr;
  // The type's part of the PRE operation of a file (before its first volume): 1 when the file
  // may be restored. It may keep a copy of the current file in the queue's Copy, which the POST
  // operation of the file drops, or puts back when the file was not restored whole. Without it:
  // 1.
  int (*PrepareFile)(CRestoreInfo &request, CDirInfo &set,
                     CRestoreInfo::CRestoreFileQueue &queue) = nullptr;
  // The type's part of the POST operation of a file (after its last volume, and after the copy
  // was dealt with): 0 when a step failed. Without it: 1.
  int (*FinishFile)(CRestoreInfo &request, CDirInfo &set,
                    CRestoreInfo::CRestoreFileQueue &queue) = nullptr;
  // Nonzero: the volumes of a version go to the reader thread of the type (RestoreThreadProc)
  // through the queue's end-of-volume handshake, not into a target file.
  int VolumesToReader = 0;
  // The file a version is applied to, made from the file's restore name; empty when none can be
  // made (the version then fails). Without it the restore name itself.
  KString (*VersionTarget)(const KString &restoreName) = nullptr;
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
