// The backup of one Oracle instance in one session: the data files of the selected tablespaces
// (in backup mode one tablespace at a time, or with the database shut down), the control-file and
// redo-log member names, the control-file re-creation script, the archived logs, and the
// parameter and password files. Files are handed to the session catalog's backup queue.
//
// Every tablespace put into backup mode is taken out of it again, also when a step fails or the
// host cancels. Copies into the staging folder never overwrite a file: each data file gets its
// own name there, and a name that is taken is refused (the file is then sent from its own place).
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"

class CDirInfo;
class COracleTableSpaceInfo;

namespace custrel::connectors {

// The whole backup is CDirInfo::RunOracleBackup (include/engine/dirinfo.h), defined in the
// connectors beside these helpers.

// The instance's folder of parameter and password files (with a trailing backslash) and the
// ORACLE_BASE of the matching key; empty when nothing is registered.
CUSTREL_API KString GetOracleParamAndPswdFolder(const char16_t *sid, KString *oracleBase);
// The parameter file, the password file and every file to back up with them; 1 when the
// parameter file exists.
CUSTREL_API int GetOracleParamAndPswdFileNames(const char16_t *sid, KString &parameterFile,
                                               KString &passwordFile, KStringArray &files);

}  // namespace custrel::connectors
