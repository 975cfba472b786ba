/*
 * Defines the fixed texts that name settings, such as MaxLogSize, which CheckLOGSize reads as a
 * limit in units of 1024 bytes, and the $(...) tags of external commands; lookups depend on their
 * exact spelling.
 */
#include "engine/settingnames.h"

const KString CBackupSettingNames::MAX_LOG_SIZE_KEY(u"MaxLogSize");
const KString CBackupSettingNames::REPAIR_AUTO_SAVE_KEY(u"AutoSaveRepairInformationFolder");
const KString CBackupSettingNames::SEPARATE_BACKUP_KEY(u"IsSeparateBackup");
const KString CBackupSettingNames::LANGUAGE_FILE(u"LanguageFile");
const KString CBackupSettingNames::BACKUP_REPAIR_INFORMATION(u"BackupRepairInformation");
const KString CBackupSettingNames::REPAIR_AUTO_BACKUP(u"storage");

const KString CBackupExternalCommandTags::READ_FILE_IN_LOG(u"$(AddToLog)");
const KString CBackupExternalCommandTags::EXEC_SQL(u"$(ExecSQL)");
const KString CBackupExternalCommandTags::EXEC_SQL_SCRIPT(u"$(ExecSQLScript)");
