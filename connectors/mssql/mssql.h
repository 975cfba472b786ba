// SQL Server sets (database type 2), installed into the engine's table of database types at load.
// The connector's backup and restore through the virtual-device interface are not built yet: its
// entry holds the restore steps that do not need them.
#pragma once

namespace custrel::connectors {

void InstallSQLServer();

}  // namespace custrel::connectors
