// A small file system of a test's own on one of its folders: a tmpfs of a given size, or one
// mounted read-only. The mount lives in a mount namespace of the test process alone, so that
// nothing outside the process sees it and it goes with the process, whatever happens. Where the
// process may not make a namespace or mount (an unprivileged run), ok() is false and reason()
// says why, for the test to skip.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace custrel_test {

class PrivateMount {
 public:
  // options: tmpfs options such as "size=256k"; readOnly mounts it read-only.
  PrivateMount(const std::string &folder, const std::string &options, bool readOnly)
      : folder_(folder) {
    static const std::string unshared = Unshare();
    if (!unshared.empty()) {
      reason_ = unshared;
      return;
    }
    const unsigned long flags = readOnly ? MS_RDONLY : 0;
    if (mount("tmpfs", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateMount() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  PrivateMount(const PrivateMount &) = delete;
  PrivateMount &operator=(const PrivateMount &) = delete;

  bool ok() const { return mounted_; }
  const std::string &reason() const { return reason_; }

 private:
  // Once per process: a mount namespace of its own in which nothing propagates back.
  static std::string Unshare() {
    if (unshare(CLONE_NEWNS) != 0)
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    return std::string();
  }

  std::string folder_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace custrel_test
