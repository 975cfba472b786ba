#include "foundation/platform/filekind.h"

#include <sys/stat.h>

#include <string>

#include "foundation/platform/hostpath.h"

namespace custrel::platform {

bool IsPlainHostFile(const char16_t *windowsPath) {
  std::string host;
  if (windowsPath == nullptr || !ToHostPath(windowsPath, host)) return false;
  struct stat st{};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RestrictFileToOwner(intptr_t descriptor) {
  if (descriptor < 0) return false;
  struct stat st{};
  if (::fstat(int(descriptor), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 07777) == 0600) return true;
  return ::fchmod(int(descriptor), 0600) == 0;
}

}  // namespace custrel::platform
