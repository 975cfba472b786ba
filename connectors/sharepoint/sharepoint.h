// SharePoint sets: items (database type 7) and farm backups (type 8), installed into the engine's
// table of database types at load. The connector's listing, backup and restore through the
// SharePoint tool are not built yet: the entries hold the worker of a farm backup and what the
// restore needs without them.
#pragma once

namespace custrel::connectors {

void InstallSharePoint();

}  // namespace custrel::connectors
