// The patch operations end with a failure code when memory runs out inside them; nothing is
// thrown to the caller.
#pragma once

#include <exception>

#include "archive/patchfile.h"

namespace custrel::patchguard {

template <typename Body>
CPatchCode Guarded(Body body, CPatchCode failure) {
  try {
    return body();
  } catch (const std::exception &) {
    return failure;
  }
}

}  // namespace custrel::patchguard
