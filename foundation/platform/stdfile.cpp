/*
 * Deletes a file by turning its Windows-form path into a host path and unlinking that; an empty
 * path fails with ENOENT first.
 */
#include "foundation/platform/stdfile.h"

#include <unistd.h>
#include <cerrno>
#include <string>

#include "foundation/platform/hostpath.h"

namespace custrel::platform {

bool RemoveHostFile(const char16_t *windowsPath) {
  std::string host;
  if (windowsPath == nullptr || *windowsPath == 0) {
    errno = ENOENT;
    return false;
  }
  if (!ToHostPath(windowsPath, host)) return false;
  return ::unlink(host.c_str()) == 0;
}

}  // namespace custrel::platform
