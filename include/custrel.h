// The library's public interface: hosts include this one header and link libcustrel.so.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"
