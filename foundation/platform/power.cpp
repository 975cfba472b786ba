/*
 * Keeps one state per thread, replaced only by calls that carry ES_CONTINUOUS; other calls just
 * read it.
 */
#include "foundation/platform/power.h"

namespace custrel::platform {

namespace {
thread_local DWORD t_ContinuousState = ES_CONTINUOUS;
}  // namespace

DWORD SetThreadExecutionState(DWORD flags) {
  const DWORD previous = t_ContinuousState;
  if ((flags & ES_CONTINUOUS) != 0) t_ContinuousState = flags;
  return previous;
}

}  // namespace custrel::platform
