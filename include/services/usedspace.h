// What the engine uses of the scheduling, update and storage-account services: the used-space
// document's items and the names of automatic-update logs (on the engine's floor,
// engine/usedspace.h), and time-stamped report names.
#pragma once

#include "custrel_export.h"
#include "engine/usedspace.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

class CUSTREL_API CBackupStorageUser {
 public:
  // When the host's storage run started.
  static SYSTEMTIME StartTime;
  // The name cut at its last '.', followed by the format filled with year, month, day, hour,
  // minute and second of StartTime.
  static KString MakeTimedFileName(const char16_t *name, const char16_t *format);
};
