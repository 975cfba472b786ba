#include "foundation/platform/replacefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/random.h"
#include "foundation/platform/storefile.h"

namespace custrel::platform {

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit for a chain of links
constexpr int kTempNameTries = 16;
constexpr size_t kCopyBlock = 1 << 16;
// "~" + 8 hex digits + "-" + 8 hex digits + ".tmp"
constexpr size_t kTempNameLength = 22;

int Fail(int hostErrno) {
  errno = CrtErrnoFromHost(hostErrno);
  return -1;
}

// Keeps errno across a clean-up call.
struct SavedErrno {
  int value = errno;
  ~SavedErrno() { errno = value; }
};

// The folder part of a host path ("." for a bare name).
std::string FolderOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the symbolic links of a host path to the entry that is no link (or does not exist).
// 0, or the host errno (ELOOP for a chain too long).
int FollowLinks(std::string &path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= buffer.size()) return ENAMETOOLONG;
    std::string next(buffer.data(), static_cast<size_t>(n));
    if (next.empty()) return ENOENT;
    if (next[0] != '/') next = FolderOf(path) + "/" + next;
    path = next;
  }
  return ELOOP;
}

// 8 hex digits of FNV-1a over the name: the same target name gives the same group.
std::string NameGroup(const std::string &name) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08X", hash);
  return text;
}

// A temporary name in the folder of the host path: "~<8 hex>-<8 hex>.tmp", the first group from
// the target's name, the second random. False without random bytes.
bool TempNameBeside(const std::string &target, std::string &path) {
  uint32_t tag = 0;
  if (!GetRandomBytes(&tag, sizeof tag)) return false;
  char name[kTempNameLength + 1];
  std::snprintf(name, sizeof name, "~%s-%08X.tmp", NameGroup(NameOf(target)).c_str(), tag);
  path = FolderOf(target) + "/" + name;
  return true;
}

bool IsHexDigits(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool IsTempOfGroup(const char *name, const std::string &group) {
  return std::strlen(name) == kTempNameLength && name[0] == '~' &&
         std::memcmp(name + 1, group.data(), 8) == 0 && name[9] == '-' &&
         IsHexDigits(name + 10, 8) && std::strcmp(name + 18, ".tmp") == 0;
}

bool SameEntry(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode a plain new file gets: 0666 less the umask, read without changing it.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (std::FILE *status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

// Gives the new file the old file's extended attributes (user ones and the access list); those
// this file system or this user cannot set are left out, as a plain write would not change them
// either.
void CopyExtendedAttributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  std::vector<char> value;
  for (size_t pos = 0; pos < static_cast<size_t>(size);) {
    const char *name = names.data() + pos;
    pos += std::strlen(name) + 1;
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<size_t>(length) + 1);
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) continue;
    ::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0);
  }
}

// Copies the whole content of from over the file to, from its start, and cuts it to that length.
// 0, or the host errno.
int CopyInPlace(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return errno;
  // The room the new content needs is taken first where the file system can, so that a full
  // disk is found before the old content is touched.
  if (::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 && errno == ENOSPC) return ENOSPC;
  CPageBuffer buffer(kCopyBlock);
  if (!buffer) return ENOMEM;
  if (::lseek(to, 0, SEEK_SET) != 0) return errno;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (const int error = WriteFully(to, buffer.data(), static_cast<size_t>(n))) return error;
    offset += n;
  }
  if (::ftruncate(to, offset) != 0) return errno;
  if (::fsync(to) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

int ResolveReplaceTarget(const char16_t *target, std::u16string &resolved) {
  std::string host;
  if (target == nullptr || !ToHostPath(target, host) || host.empty()) return Fail(ENOENT);
  const int error = FollowLinks(host);
  if (error != 0) return Fail(error);
  resolved = FromHostPath(host);
  if (resolved.empty()) return Fail(ENOENT);
  return 0;
}

int CreateReplacementTemp(const char16_t *target, std::u16string &temp) {
  std::string host;
  if (target == nullptr || !ToHostPath(target, host) || host.empty()) return Fail(ENOENT);
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::string path;
    if (!TempNameBeside(host, path)) return Fail(EIO);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(errno);
    }
    // A clean-up of another process may have taken the file between its creation and the lock:
    // then the name is given up (that clean-up removes it) and another one tried.
    struct stat mine {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && SameEntry(mine, named)) {
      temp = FromHostPath(path);
      if (!temp.empty()) return fd;
      ::unlink(path.c_str());
      ::close(fd);
      return Fail(ENOENT);
    }
    ::close(fd);
  }
  return Fail(EEXIST);
}

void CloseReplacementTemp(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

int RemoveDeadReplacementTemps(const char16_t *target) {
  std::string host;
  if (target == nullptr || !ToHostPath(target, host) || host.empty()) return 0;
  const std::string folder = FolderOf(host);
  const std::string group = NameGroup(NameOf(host));
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  SavedErrno saved;
  int removed = 0;
  while (const struct dirent *entry = ::readdir(dir)) {
    if (!IsTempOfGroup(entry->d_name, group)) continue;
    const std::string path = folder + "/" + entry->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {
    }, named{};
    // A writer that is still at work holds its lock; one that died holds none.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        SameEntry(st, named) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

bool IsSameOpenFile(intptr_t a, intptr_t b) {
  struct stat sa {
  }, sb{};
  return a >= 0 && b >= 0 && ::fstat(static_cast<int>(a), &sa) == 0 &&
         ::fstat(static_cast<int>(b), &sb) == 0 && SameEntry(sa, sb);
}

int MoveFileOverTarget(const char16_t *from, const char16_t *to, unsigned flags) {
  std::string hf, ht;
  if (from == nullptr || to == nullptr || !ToHostPath(from, hf) || !ToHostPath(to, ht) ||
      hf.empty() || ht.empty()) {
    return Fail(ENOENT);
  }
  int error = FollowLinks(ht);
  if (error != 0) return Fail(error);
  const int fd = ::open(hf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Fail(errno);
  auto failWith = [fd](int e) {
    ::close(fd);
    return Fail(e);
  };
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return failWith(errno);
  struct stat old {};
  const bool replacing = ::lstat(ht.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return failWith(EISDIR);
  bool inPlace = false;
  int oldFd = -1;
  if (replacing && S_ISREG(old.st_mode)) {
    oldFd = ::open(ht.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (oldFd >= 0) {
      CopyExtendedAttributes(oldFd, fd);
      ::close(oldFd);
    }
    // The new content keeps the old file's owner, group and access bits.
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      inPlace = true;  // only the old file itself can keep its owner
    }
    const mode_t mode = (flags & REPLACE_OWNER_ONLY) != 0 ? 0600 : (old.st_mode & 07777);
    if (::fchmod(fd, mode) != 0) return failWith(errno);
    // Other names of the old file would keep the old content after a rename.
    if (old.st_nlink > 1) inPlace = true;
  } else if ((flags & REPLACE_OWNER_ONLY) != 0) {
    if (::fchmod(fd, 0600) != 0) return failWith(errno);
  } else if ((flags & REPLACE_NEW_FILE_MODE) != 0) {
    if (::fchmod(fd, NewFileMode()) != 0) return failWith(errno);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return failWith(errno);
  if (!inPlace) {
    if (::rename(hf.c_str(), ht.c_str()) == 0) {
      ::close(fd);
      // The rename itself reaches the disk with its folder; a folder that cannot be synced does
      // not undo the move.
      SyncFolder(FolderOf(ht));
      return 0;
    }
    if (errno != EXDEV || !replacing) return failWith(errno);
    // Another file system: the content goes over the old file instead.
  }
  const int target = ::open(ht.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (target < 0) return failWith(errno);
  if ((flags & REPLACE_OWNER_ONLY) != 0 && ::fchmod(target, 0600) != 0) {
    const int e = errno;
    ::close(target);
    return failWith(e);
  }
  error = CopyInPlace(fd, target);
  if (::close(target) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return failWith(error);
  ::close(fd);
  ::unlink(hf.c_str());
  return 0;
}

int LinkFileOverTarget(const char16_t *from, const char16_t *to, unsigned flags) {
  std::string hf, ht;
  if (from == nullptr || to == nullptr || !ToHostPath(from, hf) || !ToHostPath(to, ht) ||
      hf.empty() || ht.empty()) {
    return Fail(ENOENT);
  }
  const int error = FollowLinks(ht);
  if (error != 0) return Fail(error);
  struct stat mine {};
  struct stat old {};
  if (::lstat(hf.c_str(), &mine) != 0) return Fail(errno);
  if (!S_ISREG(mine.st_mode)) return Fail(EINVAL);
  if (::stat(ht.c_str(), &old) == 0 && SameEntry(mine, old)) return 0;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::string path;
    if (!TempNameBeside(ht, path)) return Fail(EIO);
    if (::link(hf.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Fail(errno);
    }
    // Locked like a replacement's temporary file, so that a clean-up of dead ones leaves it.
    const int lock = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (lock >= 0) ::flock(lock, LOCK_EX | LOCK_NB);
    const std::u16string temp = FromHostPath(path);
    const int result = temp.empty() ? Fail(ENOENT) : MoveFileOverTarget(temp.c_str(), to, flags);
    if (result != 0) {
      SavedErrno saved;
      ::unlink(path.c_str());
    }
    if (lock >= 0) {
      SavedErrno saved;
      ::close(lock);
    }
    return result;
  }
  return Fail(EEXIST);
}

}  // namespace custrel::platform
