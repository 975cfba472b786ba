// The connectors' entry in the engine's table of the database's command-line tool.
#pragma once

#include "foundation/kstringarray.h"

namespace custrel::connectors {

// Installs the tool runner as the set's way to its database's command-line tool, and the step
// that enters a written archived log in its set's list of logs already backed up, the Oracle
// backup (with its worker) and restore (with its steps of the restore request and queues) as
// database type 1, and the driver copy of open data files.
void InstallDatabaseTool();

// Appends the full names of the files in the folder (with recursive, below it too).
void ListFiles(const char16_t *folder, int recursive, KStringArray &files);

// The pieces of it that the Oracle units install.
void InstallArchivedLogRecorder();
void InstallOracleBackup();
void InstallOracleRestore();
void InstallOracleRestoreSteps();

}  // namespace custrel::connectors
