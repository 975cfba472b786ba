// The process's environment variables.
#pragma once

namespace custrel::platform {

// Sets (value not null) or removes (value null) an environment variable of the process; children
// started afterwards inherit it. False for an empty name or one holding '='.
bool SetEnvironmentVariableW(const char16_t *name, const char16_t *value);
// ExpandEnvironmentStringsW: each "%NAME%" of the text replaced by the variable's value; a name
// that is not set stays as written, with its percent signs. The result's length in characters
// with its terminator; when that exceeds size, out (size characters) is left empty and nothing
// but the length is given.
unsigned ExpandEnvironmentStringsW(const char16_t *text, char16_t *out, unsigned size);

}  // namespace custrel::platform
