// The process's environment variables.
#pragma once

namespace custrel::platform {

// Sets (value not null) or removes (value null) an environment variable of the process; children
// started afterwards inherit it. False for an empty name or one holding '='.
bool SetEnvironmentVariableW(const char16_t *name, const char16_t *value);

}  // namespace custrel::platform
