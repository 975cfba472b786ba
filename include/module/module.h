// The library's module-wide data: the window message it registers for its host, and the names of
// settings and command tags the engine and hosts share.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// The number of the window message registered under the name "ORVANTA_MESSAGE", for the host.
// The library posts nothing with it.
extern CUSTREL_API UINT ORVANTA_MESSAGE;

// Names of settings read through pConfDB.
class CUSTREL_API CBackupSettingNames {
 public:
  static const KString MAX_LOG_SIZE_KEY;           // "MaxLogSize"
  static const KString REPAIR_AUTO_SAVE_KEY;       // "AutoSaveRepairInformationFolder"
  static const KString SEPARATE_BACKUP_KEY;        // "IsSeparateBackup"
  static const KString LANGUAGE_FILE;              // "LanguageFile"
  static const KString BACKUP_REPAIR_INFORMATION;  // "BackupRepairInformation"
  // The value of REPAIR_AUTO_SAVE_KEY that sends the repair information to the destination.
  static const KString REPAIR_AUTO_BACKUP;         // "storage"
};

// Tags that open a set's external commands that the engine carries out itself.
class CUSTREL_API CBackupExternalCommandTags {
 public:
  static const KString READ_FILE_IN_LOG;  // "$(AddToLog)"
  static const KString EXEC_SQL;          // "$(ExecSQL)"
  static const KString EXEC_SQL_SCRIPT;   // "$(ExecSQLScript)"
};
