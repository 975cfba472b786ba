// Exchange sets (database type 3), installed into the engine's table of database types at load.
// The connector's listing, backup and restore through the ESE backup client are not built yet:
// its entry holds what the restore request needs without them.
#pragma once

namespace custrel::connectors {

void InstallExchange();

}  // namespace custrel::connectors
