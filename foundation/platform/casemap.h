// The case tables of 16-bit text, built from a "C.UTF-8" locale object so that they never depend
// on the process locale or LANG.
#pragma once

namespace custrel::platform {

// Fills upper[u] and lower[u] for every 16-bit unit u (65,536 entries each). Units whose mapping
// is not a single 16-bit unit (surrogates, mappings beyond U+FFFF) map to themselves. Without a
// "C.UTF-8" locale on the system, only ASCII letters change case.
void FillCaseTables(char16_t *upper, char16_t *lower);

}  // namespace custrel::platform
