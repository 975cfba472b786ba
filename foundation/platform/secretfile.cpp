#include "foundation/platform/secretfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"

namespace custrel::platform {

int IsOwnerOnlyFile(const char16_t *filePath) {
  std::string host;
  if (filePath == nullptr || !ToHostPath(filePath, host) || host.empty()) {
    errno = CrtErrnoFromHost(ENOENT);
    return -1;
  }
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    errno = CrtErrnoFromHost(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = CrtErrnoFromHost(EINVAL);
    return -1;
  }
  return (st.st_mode & 077) == 0 ? 1 : 0;
}

}  // namespace custrel::platform
