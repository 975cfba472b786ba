// SQL Server sets (database type 2), installed into the engine's table of database types at load:
// the backup and restore through the virtual-device interface and the restore queue's steps.
#pragma once

namespace custrel::connectors {

void InstallSQLServer();

}  // namespace custrel::connectors
