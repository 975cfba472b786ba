// Window messages registered by name.
#pragma once

#include "foundation/wintypes.h"

namespace custrel::platform {

// The number of the window message registered under the name: the same name (without regard to
// case) always gives the same number, from 0xC000 to 0xFFFF. 0 with ERROR_INVALID_PARAMETER for
// an empty name, with ERROR_NOT_ENOUGH_MEMORY when every number is taken.
UINT RegisterWindowMessageW(const char16_t *name);

}  // namespace custrel::platform
