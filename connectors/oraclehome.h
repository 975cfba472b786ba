// Where the software of an Oracle instance lives on this host. An installation registered under
// the Oracle key (Windows form) gives the folder of its parameter files and its ORACLE_BASE there.
// On Linux the instance's home is the one that the oratab file (setting "OracleOratabFile",
// default "/etc/oratab") names for the SID, else $ORACLE_HOME; its parameter and password files
// are in "<home>/dbs", its ORACLE_BASE is $ORACLE_BASE or the one the home's "install/orabasetab"
// names, and SQL*Plus runs from "<home>/bin" with the home's libraries.
#pragma once

#include "foundation/kstring.h"

namespace custrel::connectors {

constexpr const char16_t *kOratabSetting = u"OracleOratabFile";
constexpr const char16_t *kDefaultOratab = u"/etc/oratab";

struct COracleHome {
  // The folder of the parameter and password files, with its trailing separator; empty when
  // nothing is known of the instance.
  KString ControlFolder;
  // ORACLE_BASE with its trailing separator; empty when unknown.
  KString Base;
  // ORACLE_HOME of a Linux installation, a host path without a trailing '/'; empty for an
  // installation registered under the Oracle key.
  KString Home;
  bool IsLinux() const { return !Home.IsEmpty(); }
};

COracleHome FindOracleHome(const char16_t *sid);

// The folder followed by the name, with the separator of the folder's form between them ('/' in a
// host path, '\' otherwise) unless the folder already ends with one.
KString JoinOraclePath(const KString &folder, const char16_t *name);

// A file name that the database gave stands as it is when it is a host path ("/...") or holds a
// backslash; otherwise it is relative to the instance's parameter-file folder.
KString CompleteOracleFileName(const KString &controlFolder, const KString &name);

}  // namespace custrel::connectors
