// The library's module-wide data: the window message it registers for its host. The names of
// settings and command tags that the engine and hosts share come with it
// (engine/settingnames.h).
#pragma once

#include "custrel_export.h"
#include "engine/settingnames.h"
#include "foundation/wintypes.h"

// The number of the window message registered under the name "ORVANTA_MESSAGE", for the host.
// The library posts nothing with it.
extern CUSTREL_API UINT ORVANTA_MESSAGE;
