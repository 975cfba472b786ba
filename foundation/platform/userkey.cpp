/*
 * Loads a per-user key from a file in a private folder, making both when asked. LoadUserKey checks
 * the folder first, then ReadKey validates the file and copies the key out. If the file is missing
 * and creation is allowed, MakeKey publishes a new one and ReadKey runs again. The caller's buffer
 * is written only when the result is Ok.
 */
#include "foundation/platform/userkey.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/random.h"
#include "foundation/platform/storefile.h"
#include "foundation/platform/xdg.h"

namespace custrel::platform {

namespace {

constexpr char kMagic[8] = {'C', 'R', 'L', 'D', 'P', 'K', '0', '1'};
constexpr size_t kFileLength = sizeof kMagic + kUserKeyLength;

bool PrivateToUser(const struct stat &st) {
  // No group or other permission bit may be set: 0600 passes, 0640 leaves 040 and fails.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

UserKeyResult ReadKey(const std::string &path, unsigned char *key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file may lead to a new key. A symbolic link, refused by O_NOFOLLOW, or a denied
  // open counts as Unsafe.
  if (fd < 0) return errno == ENOENT ? UserKeyResult::Missing : UserKeyResult::Unsafe;
  struct stat st {};
  // The spare byte exposes a file that is too long: it fills the buffer, and got then differs from
  // kFileLength.
  unsigned char bytes[kFileLength + 1];
  UserKeyResult result = UserKeyResult::Failed;
  // The checks use the open descriptor, so they apply to the very file that is read, even if the
  // path changes meanwhile.
  if (::fstat(fd, &st) != 0) {
    result = UserKeyResult::Failed;
  } else if (!S_ISREG(st.st_mode) || !PrivateToUser(st)) {
    result = UserKeyResult::Unsafe;
  } else {
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
      if (got == sizeof bytes) break;
    }
    if (got == kFileLength && std::memcmp(bytes, kMagic, sizeof kMagic) == 0) {
      std::memcpy(key, bytes + sizeof kMagic, kUserKeyLength);
      result = UserKeyResult::Ok;
    }
  }
  ::explicit_bzero(bytes, sizeof bytes);
  ::close(fd);
  return result;
}

UserKeyResult MakeKey(const std::string &folder, const std::string &path) {
  unsigned char bytes[kFileLength];
  std::memcpy(bytes, kMagic, sizeof kMagic);
  if (!GetRandomBytes(bytes + sizeof kMagic, kUserKeyLength)) return UserKeyResult::Failed;
  unsigned tag = 0;
  GetRandomBytes(&tag, sizeof tag);
  const std::string temp =
      folder + "/.userkey." + std::to_string(::getpid()) + "." + std::to_string(tag);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  UserKeyResult result = UserKeyResult::Failed;
  if (fd >= 0) {
    // The data is complete and synced before the link gives it the final name, so readers never
    // find a partly written key there.
    const bool written = WriteFully(fd, bytes, sizeof bytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    // A link never replaces a key that another process made meanwhile: that one counts.
    if (written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST))
      result = UserKeyResult::Ok;
    ::unlink(temp.c_str());
  }
  ::explicit_bzero(bytes, sizeof bytes);
  return result;
}

}  // namespace

std::string UserKeyFolder() { return StoreFolder("CUSTREL_DATAPROTECTION_DIR", "dataprotection"); }

UserKeyResult LoadUserKey(const std::string &folder, unsigned char key[kUserKeyLength],
                          bool create) {
  if (folder.empty()) return UserKeyResult::Failed;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (!create) return UserKeyResult::Missing;
    if (MakePrivateFolders(folder) != ERROR_SUCCESS || ::stat(folder.c_str(), &st) != 0) {
      return UserKeyResult::Failed;
    }
  }
  if (!S_ISDIR(st.st_mode) || !PrivateToUser(st)) return UserKeyResult::Unsafe;
  const std::string path = folder + "/userkey";
  UserKeyResult result = ReadKey(path, key);
  if (result == UserKeyResult::Missing && create) {
    result = MakeKey(folder, path);
    // Reading back returns the key that is really in the file, which may be another process's if
    // its link came first.
    if (result == UserKeyResult::Ok) result = ReadKey(path, key);
  }
  return result;
}

}  // namespace custrel::platform
