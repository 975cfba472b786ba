// The kernel's random source.
#pragma once

#include <cstddef>

namespace custrel::platform {

// Fills the buffer with bytes from the kernel's random source; false when it cannot.
bool GetRandomBytes(void *buffer, size_t size);

}  // namespace custrel::platform
