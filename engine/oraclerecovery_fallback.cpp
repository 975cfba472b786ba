// The Oracle restore defines the recovery of a data file; a build without it links against this
// weak stand-in, which recovers nothing and says so.
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"

__attribute__((weak)) int CRestoreInfo::RecoveryOracleDatabase(int, const char16_t *) {
  if (m_pBackupSet != nullptr)
    m_pBackupSet->WriteToLog(CDirInfo::ERR_TYPE, u"The Oracle recovery is not part of this build");
  return 0;
}
