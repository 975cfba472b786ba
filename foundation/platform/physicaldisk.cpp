/*
 * Finds the host path behind a disk number and moves raw bytes to and from it. Opening looks the
 * number up in a process-wide map guarded by one mutex, then fills a PhysicalDisk with a
 * descriptor and a size. Reads and writes share one transfer loop that works from that pair and
 * reports its progress through done. Host errno values become Win32 codes through two tables, one
 * for opening and one for transfers.
 */
#include "foundation/platform/physicaldisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace custrel::platform {

namespace {

struct DiskMap {
  std::mutex mutex;
  bool loaded = false;
  std::map<DWORD, std::string> paths;
};

DiskMap &Map() {
  static DiskMap map;
  return map;
}

// Reads CUSTREL_DISK_MAP once: "0=/srv/disk0.img;1=/dev/sdb".
void LoadEnvironmentLocked(DiskMap &map) {
  // Set before the early return, so an absent variable is not looked up again.
  map.loaded = true;
  const char *env = std::getenv("CUSTREL_DISK_MAP");
  if (env == nullptr) return;
  const std::string all(env);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    const size_t eq = entry.find('=');
    // Both sides of the '=' need text: "=/x" and "3=" are skipped, while a later '=' stays part of
    // the path.
    if (eq != std::string::npos && eq > 0 && eq + 1 < entry.size()) {
      char *stop = nullptr;
      errno = 0;
      const unsigned long number = std::strtoul(entry.c_str(), &stop, 10);
      // The number must end exactly at the '=', so "1x=/a" is dropped. When a number is repeated,
      // the last entry wins.
      if (errno == 0 && stop == entry.c_str() + eq && number <= 0xFFFFFFFFul)
        map.paths[static_cast<DWORD>(number)] = entry.substr(eq + 1);
    }
    start = end + 1;
  }
}

DWORD Win32FromOpen(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return Win32ErrorFromErrno(e);
  }
}

DWORD Win32FromTransfer(int e, bool write) {
  switch (e) {
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return Win32ErrorFromErrno(e);
  }
}

// One call moves at most 1 GiB, as a Windows transfer does at most 4 GiB - 1.
constexpr uint64_t kMaxCall = 1ull << 30;

bool Transfer(const PhysicalDisk &disk, uint64_t offset, void *buffer, uint64_t size,
              uint64_t &done, bool write) {
  done = 0;
  if (disk.fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (offset >= disk.size) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  // Compared by subtraction because offset + size could wrap; offset is below disk.size here. On a
  // disk of 1000 bytes, 200 bytes asked for at 900 become 100.
  if (size > disk.size - offset) size = disk.size - offset;
  auto *bytes = static_cast<unsigned char *>(buffer);
  // A short count only moves the loop on. If a later call fails, done still holds the bytes moved
  // before it.
  while (done < size) {
    const uint64_t step = size - done < kMaxCall ? size - done : kMaxCall;
    const off_t at = static_cast<off_t>(offset + done);
    const ssize_t n =
        write ? pwrite(disk.fd, bytes + done, step, at) : pread(disk.fd, bytes + done, step, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(Win32FromTransfer(errno, write));
      return false;
    }
    if (n == 0) break;  // the device ended before the size it gave
    done += static_cast<uint64_t>(n);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

bool OpenPhysicalDisk(DWORD number, bool readOnly, PhysicalDisk &disk) {
  // Closing first leaves disk marked closed on every failure below, since its fields are set only
  // at the end.
  ClosePhysicalDisk(disk);
  const std::string path = PhysicalDiskPath(number);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    SetLastError(Win32FromOpen(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The end position gives the size of a block device too, where st_size does not. Moving the file
  // position has no effect on transfers, which pass their own offsets.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    // Reads errno before close, which may change it.
    SetLastError(Win32FromOpen(errno));
    close(fd);
    return false;
  }
  disk.fd = fd;
  disk.size = static_cast<uint64_t>(end);
  SetLastError(ERROR_SUCCESS);
  return true;
}

void ClosePhysicalDisk(PhysicalDisk &disk) {
  if (disk.fd >= 0) close(disk.fd);
  disk.fd = -1;
  disk.size = 0;
}

bool ReadPhysicalDisk(const PhysicalDisk &disk, uint64_t offset, void *buffer, uint64_t size,
                      uint64_t &done) {
  return Transfer(disk, offset, buffer, size, done, false);
}

bool WritePhysicalDisk(const PhysicalDisk &disk, uint64_t offset, const void *buffer, uint64_t size,
                       uint64_t &done) {
  return Transfer(disk, offset, const_cast<void *>(buffer), size, done, true);
}

void SetPhysicalDiskPath(DWORD number, const char *hostPath) {
  DiskMap &map = Map();
  std::lock_guard<std::mutex> lock(map.mutex);
  // Loading first lets this call override or erase an entry from the environment; a later load
  // would put it back.
  if (!map.loaded) LoadEnvironmentLocked(map);
  if (hostPath == nullptr || *hostPath == 0) {
    map.paths.erase(number);
  } else {
    map.paths[number] = hostPath;
  }
}

void ResetPhysicalDiskMap() {
  DiskMap &map = Map();
  std::lock_guard<std::mutex> lock(map.mutex);
  map.loaded = true;
  map.paths.clear();
}

std::string PhysicalDiskPath(DWORD number) {
  DiskMap &map = Map();
  std::lock_guard<std::mutex> lock(map.mutex);
  if (!map.loaded) LoadEnvironmentLocked(map);
  const auto it = map.paths.find(number);
  // The copy is made under the lock, so later map changes do not affect the caller's string.
  return it != map.paths.end() ? it->second : std::string();
}

}  // namespace custrel::platform
