// SharePoint sets: sites (database type 6), webs (type 7) and farm backups (type 8), installed
// into the engine's table of database types at load, all through the SharePoint tools' driver
// (include/connectors/sharepointapi.h).
#pragma once

#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CDirInfo;
class COracleBackupFileInfo;
class COracleTableSpaceInfo;
class CExchangeDumpData;

// The tool's site backup of the item into the file, copied whole into the archive's item: 1 on
// success; a failure is logged.
int BackupSharePointSite(const char16_t *file, COracleTableSpaceInfo &item,
                         COracleBackupFileInfo &archive);
// The tool's export of the web into a package of the folder, copied whole into the archive; the
// package's manifest, when it could be extracted, is left at the path that the archive's item
// names as its new patch database. 1 on success; a failure is logged.
int BackupSharePointItems(CExchangeDumpData *data, COracleTableSpaceInfo &item, int runType,
                          KString folder);

// Appends, in document order, the text of the named child of each backup in a farm's backup
// history ("spbrtoc.xml"); 0 when the file is no XML or has no "SPBackupRestoreHistory".
int ReadSharePointHistoryValues(const KString &path, const char16_t *element, KStringArray &values);

// One part of a farm backup: the tool's backup into a private folder of its own, whose new
// files are then queued for the farm's workers. The folder goes with the object.
class CSharePointCrashBackupHelper {
 public:
  // previousHistory: the part's history of its last backup, or a path that does not exist.
  CSharePointCrashBackupHelper(CDirInfo *set, const KString &part, const KString &previousHistory);
  CSharePointCrashBackupHelper(const CSharePointCrashBackupHelper &) = delete;
  CSharePointCrashBackupHelper &operator=(const CSharePointCrashBackupHelper &) = delete;
  virtual ~CSharePointCrashBackupHelper();

  // 1 when the part was backed up and its files queued.
  int Run(int differential);
  int Backup(int differential);
  void BackupFolder(const KString &folder, int differential);
  // A copy of the folder's history; 1 on success.
  int SaveHistory(const char16_t *target);
  KString GetHistoryPath() const;
  int GetHistoryDirectoryNames(KStringArray &names);

 private:
  CDirInfo *m_pSet;
  KString m_strPart;
  KString m_strDisplayName;
  KString m_strBackupFolder;
};

namespace custrel::connectors {

void InstallSharePoint();
// Puts the driver's lookup of the administration tool behind the tool-path resolver, so that the
// set's "STSADM_PATH" and the lookup agree, and its check of the migration tool behind the
// machine's database list. InstallSharePoint calls it.
void InstallSharePointTool();

}  // namespace custrel::connectors
