#include "foundation/platform/privatefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/storefile.h"

namespace custrel::platform {

namespace {

int Fail(int hostErrno) {
  errno = CrtErrnoFromHost(hostErrno);
  return -1;
}

constexpr mode_t kOwnerOnly = 0600;

// Gives the plain file that st describes the owner-only mode through change (chmod or fchmod),
// unless it has it already. 0, or the host's errno value (EINVAL for an entry that is no plain
// file).
template <typename Change>
int ApplyOwnerOnly(const struct stat &st, Change change) {
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if ((st.st_mode & 07777) == kOwnerOnly) return 0;
  return change(kOwnerOnly) == 0 ? 0 : errno;
}

}  // namespace

int PreparePrivateFolderOf(const char16_t *filePath) {
  std::string host;
  if (filePath == nullptr || !ToHostPath(filePath, host) || host.empty()) return Fail(ENOENT);
  const std::string::size_type slash = host.rfind('/');
  if (slash == std::string::npos) return 0;  // a bare name: the current folder is the caller's
  if (slash == 0) return 0;                  // a file in the root folder
  // Folders that exist already are the host's or the user's choice and keep their modes: the
  // file itself is made private.
  switch (MakePrivateFolders(host.substr(0, slash))) {
    case ERROR_SUCCESS: return 0;
    case ERROR_PATH_NOT_FOUND: return Fail(ENOTDIR);
    case ERROR_ACCESS_DENIED: return Fail(EACCES);
    default: return Fail(EIO);
  }
}

int SetOwnerOnlyMode(const char16_t *filePath) {
  std::string host;
  if (filePath == nullptr || !ToHostPath(filePath, host) || host.empty()) return Fail(ENOENT);
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return Fail(errno);
  const int error = ApplyOwnerOnly(st, [&](mode_t mode) { return ::chmod(host.c_str(), mode); });
  return error == 0 ? 0 : Fail(error);
}

bool RestrictFileToOwner(intptr_t descriptor) {
  if (descriptor < 0) return false;
  const int fd = static_cast<int>(descriptor);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return ApplyOwnerOnly(st, [fd](mode_t mode) { return ::fchmod(fd, mode); }) == 0;
}

}  // namespace custrel::platform
