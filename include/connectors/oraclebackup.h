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

// The instance's folder of parameter and password files (with a trailing separator) and its
// ORACLE_BASE: those of the Oracle key's matching entry, else, on Linux, "<ORACLE_HOME>/dbs/" of
// the home that oratab or $ORACLE_HOME gives; empty when nothing is known of the instance.
CUSTREL_API KString GetOracleParamAndPswdFolder(const char16_t *sid, KString *oracleBase);
// The parameter file (init<SID>.ora, else spfile<SID>.ora), the password file (pwd<SID>.ora of a
// registered installation, orapw<SID> on Linux) and every file to back up with them (included
// files, the files of <ORACLE_BASE>/admin/<SID>/pfile); 1 when the parameter file exists.
CUSTREL_API int GetOracleParamAndPswdFileNames(const char16_t *sid, KString &parameterFile,
                                               KString &passwordFile, KStringArray &files);

}  // namespace custrel::connectors
