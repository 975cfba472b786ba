#include "foundation/platform/privatefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"

namespace custrel::platform {

namespace {

int Fail(int hostErrno) {
  errno = CrtErrnoFromHost(hostErrno);
  return -1;
}

}  // namespace

int PreparePrivateFolderOf(const char16_t *filePath) {
  std::string host;
  if (filePath == nullptr || !ToHostPath(filePath, host) || host.empty()) return Fail(ENOENT);
  const std::string::size_type slash = host.rfind('/');
  if (slash == std::string::npos) return 0;  // a bare name: the current folder is the caller's
  if (slash == 0) return 0;                  // a file in the root folder
  const std::string folder = host.substr(0, slash);
  // Make the missing folders, from the top down.
  for (std::string::size_type pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return Fail(errno);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errno);
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Fail(errno);
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
  if (st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0) {
    if (::chmod(folder.c_str(), st.st_mode & 07700) != 0) return Fail(errno);
  }
  return 0;
}

int SetOwnerOnlyMode(const char16_t *filePath) {
  std::string host;
  if (filePath == nullptr || !ToHostPath(filePath, host) || host.empty()) return Fail(ENOENT);
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode)) return Fail(EINVAL);
  if ((st.st_mode & 07777) == 0600) return 0;
  if (::chmod(host.c_str(), 0600) != 0) return Fail(errno);
  return 0;
}

}  // namespace custrel::platform
