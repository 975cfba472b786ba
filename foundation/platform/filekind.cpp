/*
 * Converts the path and asks stat, so a missing, unconvertible or null path is simply not a plain
 * file.
 */
#include "foundation/platform/filekind.h"

#include <sys/stat.h>

#include <string>

#include "foundation/platform/hostpath.h"

namespace custrel::platform {

bool IsPlainHostFile(const char16_t *windowsPath) {
  std::string host;
  if (windowsPath == nullptr || !ToHostPath(windowsPath, host)) return false;
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace custrel::platform
