// The listing and compatibility answers of Oracle (1) and SQL Server (2) sets, installed into the
// engine's table of database types at load.
#pragma once

namespace custrel::connectors {

void InstallDatabaseItems();

}  // namespace custrel::connectors
