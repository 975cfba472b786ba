// The system's sleep: what a thread asks of it while long work runs.
#pragma once

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD ES_SYSTEM_REQUIRED = 0x00000001;
constexpr DWORD ES_AWAYMODE_REQUIRED = 0x00000040;
constexpr DWORD ES_CONTINUOUS = 0x80000000;

// Records the calling thread's request: with ES_CONTINUOUS the flags stay in force until the
// thread's next continuous call. Returns the state before the call (ES_CONTINUOUS with the
// continuous flags in force). This system keeps no power policy of its own that the request could
// hold off, so the request is only recorded.
DWORD SetThreadExecutionState(DWORD flags);

}  // namespace custrel::platform
