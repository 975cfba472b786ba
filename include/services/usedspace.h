// The storage-account service's users and time-stamped report names; what the engine reads of
// the service's data stands on the engine's floor (engine/usedspace.h), the names of
// automatic-update logs below it (net/upgradeutil.h).
#pragma once

#include "custrel_export.h"
#include "engine/usedspace.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"
#include "net/upgradeutil.h"  // CUpgradeUtil

class CUSTREL_API CBackupStorageUser {
 public:
  // When the host's storage run started.
  static SYSTEMTIME StartTime;
  // The name cut at its last '.', followed by the format filled with year, month, day, hour,
  // minute and second of StartTime.
  static KString MakeTimedFileName(const char16_t *name, const char16_t *format);
};
