#include "foundation/platform/sharedcount.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace custrel::platform {

namespace {

// Keeps letters, digits and "._-"; everything else becomes %XX, so no name leaves the folder.
void AppendSafe(std::string &out, const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char *p = text; *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

SharedCounter::SharedCounter(const char *name) : m_Name(name) {}

SharedCounter::~SharedCounter() { Close(); }

std::string SharedCounter::Path() const {
  std::string base;
  if (const char *prefix = std::getenv("CUSTREL_LOCK_PREFIX"); prefix != nullptr) {
    AppendSafe(base, prefix);
  }
  base += "custrel-count.L" + std::to_string(geteuid()) + ".";
  AppendSafe(base, m_Name.c_str());
  return "/dev/shm/" + base;
}

bool SharedCounter::Open() {
  if (m_Value != nullptr) return true;
  const std::string path = Path();
  for (int round = 0; round < 100; ++round) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // A shared hold marks the file as in use; the last holder alone gets it exclusively.
    if (flock(fd, LOCK_SH) != 0) {
      close(fd);
      return false;
    }
    struct stat held = {};
    struct stat named = {};
    if (fstat(fd, &held) != 0 || held.st_uid != geteuid() || (held.st_mode & 077) != 0 ||
        !S_ISREG(held.st_mode)) {
      close(fd);  // another user's file, or one that others may change: not ours to trust
      return false;
    }
    // The last holder of an earlier file may have removed it between our open and our hold.
    if (stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      close(fd);
      continue;
    }
    if (held.st_size < static_cast<off_t>(sizeof(uint32_t)) &&
        ftruncate(fd, sizeof(uint32_t)) != 0) {
      close(fd);
      return false;
    }
    void *map = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return false;
    }
    m_Fd = fd;
    m_Value = static_cast<uint32_t *>(map);
    return true;
  }
  return false;
}

uint32_t SharedCounter::Add(int32_t delta) {
  std::lock_guard<std::mutex> guard(m_Mutex);
  if (!Open()) return 0;
  uint32_t old = __atomic_load_n(m_Value, __ATOMIC_SEQ_CST);
  for (;;) {
    uint32_t next;
    if (delta < 0) {
      const uint32_t down = static_cast<uint32_t>(-static_cast<int64_t>(delta));
      next = old > down ? old - down : 0;
    } else {
      next = old + static_cast<uint32_t>(delta);
    }
    if (__atomic_compare_exchange_n(m_Value, &old, next, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return next;
    }
  }
}

uint32_t SharedCounter::Get() {
  std::lock_guard<std::mutex> guard(m_Mutex);
  if (!Open()) return 0;
  return __atomic_load_n(m_Value, __ATOMIC_SEQ_CST);
}

void SharedCounter::Close() {
  std::lock_guard<std::mutex> guard(m_Mutex);
  if (m_Value == nullptr) return;
  munmap(m_Value, sizeof(uint32_t));
  m_Value = nullptr;
  // Only the last holder gets the file exclusively; it removes it before letting go.
  if (flock(m_Fd, LOCK_EX | LOCK_NB) == 0) unlink(Path().c_str());
  close(m_Fd);
  m_Fd = -1;
}

}  // namespace custrel::platform
