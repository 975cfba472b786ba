/*
 * Supplies the steps with which a store keeps its files: private folders, a lock file, whole reads
 * and writes, and replacement by rename. A store makes its folder, opens and locks the lock file,
 * reads the old bytes and hands the new ones to ReplaceFileWith. The lock is advisory, so it only
 * orders processes that take it too. The low-level reads and writes return errno values, the other
 * steps Win32 errors.
 */
#include "foundation/platform/storefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"

namespace custrel::platform {

DWORD MakePrivateFolders(const std::string &folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
  // From the top down: each part ends before a '/' or at the end of the path.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    // For "/a/b" the parts are "/a" and "/a/b"; starting at 1 skips the root. A doubled slash
    // gives a part that ends in '/', which is passed over.
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    if (part.back() == '/') continue;
    // EEXIST is no failure: the part was there or another process has just made it. Whether the
    // path really leads to a folder is settled by the last stat.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
  }
  if (::stat(folder.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

int OpenLockFile(const std::string &path, DWORD *error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) *error = Win32ErrorFromErrno(errno);
  return fd;
}

DWORD LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// On a failed read, bytes keeps what was read before it.
int ReadToEnd(int fd, std::string &bytes) {
  bytes.clear();
  CPageBuffer buffer(65536);
  if (!buffer) return ENOMEM;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.chars(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    bytes.append(buffer.chars(), size_t(n));
  }
}

int WriteFully(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

int CreateTempBeside(const std::string &path, std::string &tmp, DWORD *error) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 100; ++tries) {
    // The process id separates processes and the counter separates threads. A name left over from
    // an earlier process with the same id gives EEXIST, and the next number is tried.
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      *error = Win32ErrorFromErrno(errno);
      return -1;
    }
  }
  *error = ERROR_CANTWRITE;
  return -1;
}

void SyncFolder(const std::string &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

DWORD ReplaceFileWith(const std::string &path, const std::string &folder, const std::string &bytes,
                      const std::function<int(int fd)> &beforeRename,
                      const std::function<void(int fd)> &afterRename) {
  std::string tmp;
  DWORD error = ERROR_SUCCESS;
  const int fd = CreateTempBeside(path, tmp, &error);
  if (fd < 0) return error;
  int e = WriteFully(fd, bytes.data(), bytes.size());
  // The data must reach the disk before the rename; otherwise a crash could leave path naming a
  // file with missing content.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (e == 0 && beforeRename) e = beforeRename(fd);
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e == EIO ? ERROR_CANTWRITE : Win32ErrorFromErrno(e);
  }
  // The descriptor now belongs to the file at path. The replacement is already done, so this call
  // cannot fail it.
  if (afterRename) afterRename(fd);
  ::close(fd);
  SyncFolder(folder);
  return ERROR_SUCCESS;
}

}  // namespace custrel::platform
