// SharePoint sets: sites (database type 6), webs (type 7) and farm backups (type 8), installed
// into the engine's table of database types at load, all through the SharePoint tools' driver
// (include/connectors/sharepointapi.h).
#pragma once

#include "foundation/kstring.h"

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

namespace custrel::connectors {

void InstallSharePoint();
// Puts the driver's lookup of the administration tool behind the tool-path resolver, so that the
// set's "STSADM_PATH" and the lookup agree. InstallSharePoint calls it.
void InstallSharePointTool();

}  // namespace custrel::connectors
