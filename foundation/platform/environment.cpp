#include "foundation/platform/environment.h"

#include <cstdlib>
#include <string>

#include "foundation/platform/hostpath.h"

namespace custrel::platform {

bool SetEnvironmentVariableW(const char16_t *name, const char16_t *value) {
  if (name == nullptr || *name == 0) return false;
  const std::string hostName = NameToHost(name);
  if (hostName.find('=') != std::string::npos) return false;
  if (value == nullptr) return ::unsetenv(hostName.c_str()) == 0;
  return ::setenv(hostName.c_str(), NameToHost(value).c_str(), 1) == 0;
}

}  // namespace custrel::platform
