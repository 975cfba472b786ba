// SharePoint sets: sites (database type 6), webs (type 7) and farm backups (type 8), installed
// into the engine's table of database types at load, all through the SharePoint tools' driver
// (include/connectors/sharepointapi.h).
#pragma once

namespace custrel::connectors {

void InstallSharePoint();
// Puts the driver's lookup of the administration tool behind the tool-path resolver, so that the
// set's "STSADM_PATH" and the lookup agree. InstallSharePoint calls it.
void InstallSharePointTool();

}  // namespace custrel::connectors
