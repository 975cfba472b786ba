// MySQL sets (database type 5), installed into the engine's table of database types at load.
#pragma once

namespace custrel::connectors {

void InstallMySQL();

}  // namespace custrel::connectors
