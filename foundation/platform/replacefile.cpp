#include "foundation/platform/replacefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/storefile.h"

namespace custrel::platform {

namespace {

int Fail(int hostErrno) {
  errno = CrtErrnoFromHost(hostErrno);
  return -1;
}

// The folder part of a host path ("." for a bare name).
std::string FolderOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int MoveFileOverTarget(const char16_t *from, const char16_t *to) {
  std::string hf, ht;
  if (from == nullptr || to == nullptr || !ToHostPath(from, hf) || !ToHostPath(to, ht) ||
      hf.empty() || ht.empty()) {
    return Fail(ENOENT);
  }
  const int fd = ::open(hf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Fail(errno);
  struct stat old;
  if (::stat(ht.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The new content keeps the access the old file gave.
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
      const int e = errno;
      ::close(fd);
      return Fail(e);
    }
  }
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int e = errno;
    ::close(fd);
    return Fail(e);
  }
  if (::close(fd) != 0 && errno != EINTR) return Fail(errno);
  if (::rename(hf.c_str(), ht.c_str()) != 0) return Fail(errno);
  // The rename itself reaches the disk with its folder; a folder that cannot be synced does not
  // undo the move.
  SyncFolder(FolderOf(ht));
  return 0;
}

}  // namespace custrel::platform
