// Names that the engine and hosts share: the settings read through pConfDB and the tags of a
// set's external commands that the engine carries out itself.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"

// Names of settings read through pConfDB.
class CUSTREL_API CBackupSettingNames {
 public:
  static const KString MAX_LOG_SIZE_KEY;           // "MaxLogSize"
  static const KString REPAIR_AUTO_SAVE_KEY;       // "AutoSaveRepairInformationFolder"
  static const KString SEPARATE_BACKUP_KEY;        // "IsSeparateBackup"
  static const KString LANGUAGE_FILE;              // "LanguageFile"
  static const KString BACKUP_REPAIR_INFORMATION;  // "BackupRepairInformation"
  // The value of REPAIR_AUTO_SAVE_KEY that sends the repair information to the destination.
  static const KString REPAIR_AUTO_BACKUP;  // "storage"
};

// Tags that open a set's external commands that the engine carries out itself.
class CUSTREL_API CBackupExternalCommandTags {
 public:
  static const KString READ_FILE_IN_LOG;  // "$(AddToLog)"
  static const KString EXEC_SQL;          // "$(ExecSQL)"
  static const KString EXEC_SQL_SCRIPT;   // "$(ExecSQLScript)"
};
