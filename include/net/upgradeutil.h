// The names of the automatic update's files. The update's downloaders fetch through the network
// clients, and the engine's catalog-name parser tells an update log from an archive, so the name
// checks stand on the network floor, below the engine.
#pragma once

#include "custrel_export.h"

class CUSTREL_API CUpgradeUtil {
 public:
  // Nonzero for a name of at least 21 characters that begins with "AutomaticUpdate_" and ends
  // with ".log" (without regard to case).
  static int IsLogFileName(const char16_t *name);
};
