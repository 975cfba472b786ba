// The case tables of 16-bit text, built from a "C.UTF-8" locale object so that they never depend
// on the process locale or LANG.
#pragma once

#include <string>
#include <string_view>

namespace custrel::platform {

// The upper-case and lower-case form of every 16-bit unit u (65,536 entries each, indexed by u).
// Units whose mapping is not a single 16-bit unit (surrogates, mappings beyond U+FFFF) map to
// themselves. Without a "C.UTF-8" locale on the system, only ASCII letters change case. The
// tables are built once for the process, on the first call from any thread, and are never freed.
const char16_t *UpperCaseTable();
const char16_t *LowerCaseTable();

// The text with every unit replaced by its upper-case form: the form in which names that
// compare without regard to case are kept and compared.
std::u16string UpperCased(std::u16string_view text);

}  // namespace custrel::platform
