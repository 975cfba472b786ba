// The SharePoint migration tool's check for the list of the machine's databases, which the
// SharePoint connector puts in place (the tool driver's own check); without one the migration
// tool counts as missing and its entry is not listed.
#pragma once

using SharePointMigrateCheck = int (*)();

// nullptr removes the check.
void SetSharePointMigrateCheck(SharePointMigrateCheck check);
SharePointMigrateCheck GetSharePointMigrateCheck();
