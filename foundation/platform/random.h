// The kernel's random source, and the run-time library's sequence.
#pragma once

#include <cstddef>

namespace custrel::platform {

// Fills the buffer with bytes from the kernel's random source; false when it cannot.
bool GetRandomBytes(void *buffer, size_t size);

// The run-time library's own sequence (rand and srand), which the process shares with its host.
int RunTimeRandom();
void SeedRunTimeRandom(unsigned seed);

}  // namespace custrel::platform
