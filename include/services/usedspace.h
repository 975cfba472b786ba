// The storage-account service's users and time-stamped report names (services/storageuser.h);
// what the engine reads of the service's data stands on the engine's floor (engine/usedspace.h),
// the names of automatic-update logs below it (net/upgradeutil.h).
#pragma once

#include "engine/usedspace.h"
#include "net/upgradeutil.h"  // CUpgradeUtil
#include "services/storageuser.h"
