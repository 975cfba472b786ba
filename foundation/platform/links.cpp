/*
 * Maps the path to the host, checks that the entry itself is a link, reads its text and returns it
 * in Windows form. The link is followed by one step, and its target is not looked up.
 */
#include "foundation/platform/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

bool ReadSymbolicLink(const char16_t *path, std::u16string &target) {
  target.clear();
  std::string host;
  if (path == nullptr || !ToHostPath(path, host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  struct stat st {};
  // lstat describes the link itself. The trailing '/' was removed above because it would make the
  // system follow the link.
  if (::lstat(host.c_str(), &st) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return false;
  }
  // The size lstat gives may be 0 (some file systems) or change meanwhile: grow until it fits.
  std::vector<char> buffer(st.st_size > 0 ? size_t(st.st_size) + 1 : 256);
  for (;;) {
    ssize_t n = ::readlink(host.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return false;
    }
    // readlink cuts long text silently and adds no terminator, so a completely filled buffer may
    // hold a partial target and is read again at twice the size.
    if (size_t(n) < buffer.size()) {
      buffer.resize(size_t(n));
      break;
    }
    if (buffer.size() >= 65536) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::string hostTarget(buffer.begin(), buffer.end());
  if (hostTarget.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (hostTarget.front() != '/') {
    const size_t slash = host.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : host.substr(0, slash);
    // "/a/link" with the target "../x" gives "/a/../x"; the ".." is kept.
    hostTarget = (folder == "/" ? folder : folder + "/") + hostTarget;
  }
  target = FromHostPath(hostTarget);
  return true;
}

}  // namespace custrel::platform
