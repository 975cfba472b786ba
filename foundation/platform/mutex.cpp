#include "foundation/platform/mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "foundation/coding.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/thread.h"
#include "foundation/platform/waitable.h"
#include "foundation/platform/xdg.h"

namespace custrel::platform {

namespace {

constexpr char kShmFolder[] = "/dev/shm/";
constexpr size_t kMaxBaseName = 200;         // leaves room for the temporary name's suffix
constexpr uint32_t kFileMagic = 0x5845544D;  // "MTEX"
constexpr uint32_t kFileVersion = 1;

// Who owns a mutex and how often: written only by the owning thread while it holds the mutex,
// so that a release by any other thread is refused before it reaches the system mutex.
struct Ownership {
  std::atomic<uint32_t> thread;   // the owner's thread id, 0 when free
  std::atomic<uint32_t> process;  // the owner's process id
  uint32_t depth;                 // acquisitions not yet released
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

// The contents of a named mutex's file.
struct SharedMutexFile {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t reserved;
  Ownership ownership;
  pthread_mutex_t mutex;
};

bool StartsWith(const char16_t *text, const char16_t *prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

// Keeps letters, digits, '.', '_' and '-' and writes every other byte as %XX, so that no name
// can leave the folder or collide with another.
void AppendEscaped(std::string &out, const std::string &bytes) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

uint64_t Fnv1a64(const std::string &text) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

bool IsGlobalName(const char16_t *name) { return StartsWith(name, u"Global\\"); }

// Who may use a Global mutex follows who may use the engine's data: the data folder's owner and,
// where the folder lets its group or everyone write, those accounts too.
struct DataFolderFacts {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

DataFolderFacts ReadDataFolderFacts() {
  DataFolderFacts facts;
  const std::string folder = DataFolderHostPath();
  struct stat st;
  if (!folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    facts.exists = true;
    facts.owner = st.st_uid;
    facts.group = st.st_gid;
    facts.mode = st.st_mode & 07777;
  }
  return facts;
}

// An installation whose accounts share one data folder says so with CUSTREL_SHARED_DATA=1; only
// then does a new Global mutex open to the folder's group (or everyone) as the folder does.
bool SharedDataFolder() {
  const char *value = std::getenv("CUSTREL_SHARED_DATA");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The owner, group and mode a new Global mutex file gets when its descriptor lets others use it.
struct GlobalFileAccess {
  mode_t mode = 0600;
  uid_t owner = static_cast<uid_t>(-1);  // -1: keep the creator
  gid_t group = static_cast<gid_t>(-1);
};

GlobalFileAccess AccessForNewGlobalFile() {
  GlobalFileAccess access;
  const DataFolderFacts folder = ReadDataFolderFacts();
  if (!folder.exists) return access;
  // Root making a lock for a data folder of another account hands the file to that account.
  if (geteuid() == 0 && folder.owner != 0) access.owner = folder.owner;
  if (!SharedDataFolder()) return access;
  if (folder.mode & S_IWGRP) {
    access.mode |= 0060;
    access.group = folder.group;
  }
  if (folder.mode & S_IWOTH) access.mode |= 0006;
  return access;
}

// An existing Global mutex file is used only when no account outside those of the data folder
// could have made it or can write to it. A file of the caller's own that is open to more accounts
// (one left by an earlier version, which opened them to everyone) is narrowed to those first.
bool UseGlobalFile(int fd, const struct stat &st) {
  const DataFolderFacts folder = ReadDataFolderFacts();
  const bool groupShares = folder.exists && (folder.mode & S_IWGRP) && st.st_gid == folder.group;
  const bool everyoneShares = folder.exists && (folder.mode & S_IWOTH);
  const bool trustedOwner = st.st_uid == geteuid() || st.st_uid == 0 ||
                            (folder.exists && st.st_uid == folder.owner) || groupShares ||
                            everyoneShares;
  if (!trustedOwner) return false;
  const mode_t allowed = 0600 | (groupShares ? 0060 : 0) | (everyoneShares ? 0006 : 0);
  if ((st.st_mode & 0777 & ~allowed) == 0) return true;
  return st.st_uid == geteuid() && fchmod(fd, st.st_mode & 0777 & allowed) == 0;
}

// The rights a descriptor gives others on a mutex, with the generic rights mapped as Windows maps
// them for mutexes.
DWORD MutexRightsForWorld(const SECURITY_ATTRIBUTES *attributes) {
  const auto *descriptor =
      attributes != nullptr
          ? static_cast<const SECURITY_DESCRIPTOR *>(attributes->lpSecurityDescriptor)
          : nullptr;
  DWORD rights = AccessAllowedToWorld(descriptor);
  if (rights & GENERIC_ALL) rights |= MUTEX_ALL_ACCESS;
  if (rights & GENERIC_READ) rights |= READ_CONTROL | MUTEX_MODIFY_STATE;
  if (rights & GENERIC_WRITE) rights |= READ_CONTROL;
  if (rights & GENERIC_EXECUTE) rights |= READ_CONTROL | SYNCHRONIZE;
  return rights;
}

int InitRobustRecursive(pthread_mutex_t *mutex, bool shared) {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) {
    rc = pthread_mutexattr_setpshared(&attributes,
                                      shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  }
  if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc;
}

int TimedLock(pthread_mutex_t *mutex, DWORD ms) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not see an abandoned mutex taken by a timed lock; under it the
  // wait tries the mutex once a millisecond instead.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= ms) return ETIMEDOUT;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
#else
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

int FlockRetry(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The system mutex lives in memory that every user of the file can write, so its state alone
// cannot be trusted to end a wait: four bytes written into it leave it locked with no owner.
// While a thread of this process owns a shared mutex, the process therefore also holds a read
// lock of the kernel on the file's first byte, which ends with the process and cannot be faked
// by writing into the file. A waiter that keeps finding the mutex locked while no such lock is
// held takes the mutex for damaged and gives up.
//
// The table below has one entry for each shared mutex that a thread of this process owns. It is
// built at compile time and has nothing to destroy, so that handles closed by the destructors of
// other globals while the library unloads still find it; each entry lives only while its mutex
// is owned.
class OwnershipProofs {
 public:
  using Key = std::pair<dev_t, ino_t>;

  // The calling thread became the owner of the mutex of the file key, opened as fd.
  void Take(const Key &key, int fd) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    // Already there when an owner of this process died holding the mutex.
    if (Find(key) != nullptr) return;
    auto *entry = new (std::nothrow) Entry{key, fd, m_pHead};
    if (entry == nullptr) return;
    if (!SetReadLock(fd, F_RDLCK)) {
      delete entry;
      return;
    }
    m_pHead = entry;
  }

  // The owning thread is about to give the mutex up.
  void Drop(const Key &key) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (Entry **link = Find(key)) {
      SetReadLock((*link)->fd, F_UNLCK);
      Unlink(link);
    }
  }

  // The descriptor fd is about to be closed, and with it goes any lock it holds.
  void Forget(const Key &key, int fd) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    Entry **link = Find(key);
    if (link != nullptr && (*link)->fd == fd) Unlink(link);
  }

  // Whether the owner of this process took the mutex of the file key through the descriptor fd.
  bool TakenThrough(const Key &key, int fd) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    Entry **link = Find(key);
    return link != nullptr && (*link)->fd == fd;
  }

  // Whether some process (this one included) holds the proof of an owner.
  bool Held(const Key &key, int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: keep waiting
    if (probe.l_type != F_UNLCK) return true;
    // A lock of the caller's own open file does not show in the probe.
    std::lock_guard<std::mutex> guard(m_Mutex);
    return Find(key) != nullptr;
  }

 private:
  struct Entry {
    Key key;
    int fd;  // the descriptor that holds the proof
    Entry *next;
  };

  // The link that points to the entry of the key, or null.
  Entry **Find(const Key &key) {
    for (Entry **link = &m_pHead; *link != nullptr; link = &(*link)->next) {
      if ((*link)->key == key) return link;
    }
    return nullptr;
  }

  static void Unlink(Entry **link) {
    Entry *entry = *link;
    *link = entry->next;
    delete entry;
  }

  static bool SetReadLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    int rc;
    do {
      rc = fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

  std::mutex m_Mutex;
  Entry *m_pHead = nullptr;
};

constinit OwnershipProofs g_proofs;

OwnershipProofs &Proofs() { return g_proofs; }

// A waiter checks for the owner's proof after every slice of its wait; the mutex counts as
// damaged once the proof was missing for this many slices in a row.
constexpr DWORD kWaitSliceMs = 250;
constexpr int kSlicesWithoutOwner = 4;

bool SameFile(int fd, const std::string &path) {
  struct stat opened;
  struct stat named;
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

class MutexObject final : public WaitableObject {
 public:
  MutexObject() : WaitableObject(Kind::Mutex) {}

  // An unnamed mutex in private memory.
  bool InitPrivate() {
    m_pMutex = new (std::nothrow) pthread_mutex_t;
    if (m_pMutex == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    int rc = InitRobustRecursive(m_pMutex, false);
    if (rc != 0) {
      delete m_pMutex;
      m_pMutex = nullptr;
      SetLastError(Win32ErrorFromErrno(rc));
      return false;
    }
    return true;
  }

  // A mutex in its shared file, opened (and holding a shared flock on it).
  void AttachShared(int fd, SharedMutexFile *file, std::string path) {
    m_Fd = fd;
    struct stat st;
    if (fstat(fd, &st) == 0) m_Key = {st.st_dev, st.st_ino};
    m_pFile = file;
    m_pMutex = &file->mutex;
    m_pOwnership = &file->ownership;
    m_Path = std::move(path);
  }

  DWORD Wait(DWORD ms) override {
    int rc;
    if (ms == 0) {
      rc = pthread_mutex_trylock(m_pMutex);
    } else if (m_pFile != nullptr) {
      rc = SharedLock(ms);
    } else if (ms == INFINITE) {
      rc = pthread_mutex_lock(m_pMutex);
    } else {
      rc = TimedLock(m_pMutex, ms);
    }
    DWORD result = WAIT_OBJECT_0;
    switch (rc) {
      case 0: break;
      case EOWNERDEAD:
        // The owner died holding it: the caller owns it now, and the mutex stays usable.
        if (pthread_mutex_consistent(m_pMutex) != 0) {
          pthread_mutex_unlock(m_pMutex);
          SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
        m_pOwnership->thread.store(0, std::memory_order_relaxed);
        result = WAIT_ABANDONED;
        break;
      case EBUSY:
      case ETIMEDOUT: return WAIT_TIMEOUT;
      case ENOTRECOVERABLE: SetLastError(ERROR_INVALID_DATA); return WAIT_FAILED;
      default: SetLastError(Win32ErrorFromErrno(rc)); return WAIT_FAILED;
    }
    const uint32_t me = GetCurrentThreadId();
    if (m_pOwnership->thread.load(std::memory_order_relaxed) == me) {
      ++m_pOwnership->depth;
    } else {
      m_pOwnership->process.store(CachedProcessId(), std::memory_order_relaxed);
      m_pOwnership->thread.store(me, std::memory_order_relaxed);
      m_pOwnership->depth = 1;
      if (m_pFile != nullptr) Proofs().Take(m_Key, m_Fd);
    }
    return result;
  }

  BOOL Unlock() {
    const uint32_t me = GetCurrentThreadId();
    if (m_pOwnership->thread.load(std::memory_order_relaxed) != me || m_pOwnership->depth == 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    // The record changes before the unlock: the next owner writes it after.
    const uint32_t depth = m_pOwnership->depth;
    if (--m_pOwnership->depth == 0) {
      m_pOwnership->thread.store(0, std::memory_order_relaxed);
      if (m_pFile != nullptr) Proofs().Drop(m_Key);
    }
    if (pthread_mutex_unlock(m_pMutex) != 0) {
      m_pOwnership->depth = depth;
      m_pOwnership->thread.store(me, std::memory_order_relaxed);
      if (m_pFile != nullptr && depth == 1) Proofs().Take(m_Key, m_Fd);
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

 private:
  // Waits for a shared mutex in slices; ENOTRECOVERABLE when it stays locked without an owner.
  int SharedLock(DWORD ms) {
    const int64_t start = MonotonicMs();
    int withoutOwner = 0;
    for (;;) {
      DWORD slice = kWaitSliceMs;
      if (ms != INFINITE) {
        const int64_t elapsed = MonotonicMs() - start;
        if (elapsed >= static_cast<int64_t>(ms)) return ETIMEDOUT;
        slice = static_cast<DWORD>(std::min<int64_t>(slice, ms - elapsed));
      }
      const int rc = TimedLock(m_pMutex, slice);
      if (rc != ETIMEDOUT) return rc;
      if (Proofs().Held(m_Key, m_Fd)) {
        withoutOwner = 0;
      } else if (slice == kWaitSliceMs && ++withoutOwner >= kSlicesWithoutOwner) {
        return ENOTRECOVERABLE;
      }
    }
  }

  // A living thread of this process other than the caller owns the mutex. Its robust list
  // then points into the mutex's memory, which must stay in place until the thread releases the
  // mutex or ends.
  bool OwnedByOtherLivingThread() const {
    const uint32_t holder = m_pOwnership->thread.load(std::memory_order_relaxed);
    const uint32_t process = m_pOwnership->process.load(std::memory_order_relaxed);
    if (holder == 0 || holder == GetCurrentThreadId()) return false;
    const pid_t self = getpid();
    if (process != static_cast<uint32_t>(self)) return false;
    return tgkill(self, static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH;
  }

  ~MutexObject() override {
    if (m_pFile == nullptr) {
      if (m_pMutex == nullptr || OwnedByOtherLivingThread()) return;
      if (m_pOwnership->thread.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
        while (m_pOwnership->depth > 0) {
          pthread_mutex_unlock(m_pMutex);
          --m_pOwnership->depth;
        }
      }
      pthread_mutex_destroy(m_pMutex);
      delete m_pMutex;
      return;
    }
    if ((OwnedByOtherLivingThread() && Proofs().TakenThrough(m_Key, m_Fd)) ||
        m_pOwnership->thread.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
      // Closed while a thread of this process owns it through this handle: as on Windows the
      // thread keeps the mutex until it ends, when other processes see it abandoned. The mapping
      // and the file stay open for that. A handle through which the owner did not take it (one
      // that only found it taken) closes whole, so that the owner's last close removes the file.
      return;
    }
    munmap(m_pFile, sizeof(SharedMutexFile));
    // The last user removes the file. Every user holds a shared flock; one that opens the file
    // checks after taking its flock that the name still leads to it, and starts again if not.
    if (FlockRetry(m_Fd, LOCK_EX | LOCK_NB) == 0 && SameFile(m_Fd, m_Path)) unlink(m_Path.c_str());
    Proofs().Forget(m_Key, m_Fd);
    close(m_Fd);
  }

  pthread_mutex_t *m_pMutex = nullptr;
  Ownership m_PrivateOwnership{{0}, {0}, 0};
  Ownership *m_pOwnership = &m_PrivateOwnership;
  SharedMutexFile *m_pFile = nullptr;
  int m_Fd = -1;
  OwnershipProofs::Key m_Key{0, 0};
  std::string m_Path;
};

enum class OpenResult { Opened, Missing, Retry, Failed };

OpenResult OpenExisting(const std::string &path, bool global, int *fdOut,
                        SharedMutexFile **fileOut) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return OpenResult::Missing;
    SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
    return OpenResult::Failed;
  }
  auto fail = [fd](DWORD error) {
    close(fd);
    SetLastError(error);
    return OpenResult::Failed;
  };
  if (FlockRetry(fd, LOCK_SH) != 0) return fail(Win32ErrorFromErrno(errno));
  if (!SameFile(fd, path)) {
    // Its last user removed it between our open and our flock.
    close(fd);
    return OpenResult::Retry;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(Win32ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(SharedMutexFile))) {
    return fail(ERROR_INVALID_HANDLE);
  }
  // A per-user mutex must be the user's own and private; a machine-wide one must not be open to
  // accounts that may not use the engine's data.
  if (!global && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
    return fail(ERROR_ACCESS_DENIED);
  }
  if (global && !UseGlobalFile(fd, st)) return fail(ERROR_ACCESS_DENIED);
  void *map = mmap(nullptr, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(Win32ErrorFromErrno(errno));
  auto *file = static_cast<SharedMutexFile *>(map);
  if (file->magic != kFileMagic || file->version != kFileVersion ||
      file->size != sizeof(SharedMutexFile)) {
    munmap(map, sizeof(SharedMutexFile));
    return fail(ERROR_INVALID_HANDLE);
  }
  *fdOut = fd;
  *fileOut = file;
  return OpenResult::Opened;
}

// Builds the file without a name and links it into place, so that no one ever sees a half-made
// mutex and a process killed on the way leaves nothing behind. Where the folder cannot hold a
// file without a name, the file is built under a temporary name instead.
OpenResult CreateNew(const std::string &path, const GlobalFileAccess &access, int *fdOut,
                     SharedMutexFile **fileOut) {
  static std::atomic<uint32_t> counter{0};
  std::string temporary;  // empty while the file has no name
  int fd = open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    temporary = path + ".tmp" + Hex(static_cast<uint64_t>(getpid())) + "." +
                Hex(GetCurrentThreadId()) + "." + Hex(counter.fetch_add(1));
    fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return OpenResult::Failed;
  }
  void *map = MAP_FAILED;
  auto fail = [&](DWORD error) {
    if (map != MAP_FAILED) munmap(map, sizeof(SharedMutexFile));
    if (!temporary.empty()) unlink(temporary.c_str());
    close(fd);
    SetLastError(error);
    return OpenResult::Failed;
  };
  if (access.owner != static_cast<uid_t>(-1) || access.group != static_cast<gid_t>(-1)) {
    // Without the folder's group the file stays private rather than open to the creator's.
    if (fchown(fd, access.owner, access.group) != 0 &&
        fchown(fd, access.owner, static_cast<gid_t>(-1)) != 0) {
      return fail(Win32ErrorFromErrno(errno));
    }
  }
  struct stat made;
  if (fstat(fd, &made) != 0) return fail(Win32ErrorFromErrno(errno));
  mode_t mode = access.mode;
  if (access.group != static_cast<gid_t>(-1) && made.st_gid != access.group) mode &= ~0070;
  if (fchmod(fd, mode) != 0) return fail(Win32ErrorFromErrno(errno));
  // The pages are allocated now: a full /dev/shm fails here instead of faulting in the mapping.
  if (int rc = posix_fallocate(fd, 0, sizeof(SharedMutexFile)); rc != 0) {
    return fail(Win32ErrorFromErrno(rc));
  }
  map = mmap(nullptr, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(Win32ErrorFromErrno(errno));
  std::memset(map, 0, sizeof(SharedMutexFile));
  auto *file = static_cast<SharedMutexFile *>(map);
  int rc = InitRobustRecursive(&file->mutex, true);
  if (rc != 0) return fail(Win32ErrorFromErrno(rc));
  file->magic = kFileMagic;
  file->version = kFileVersion;
  file->size = sizeof(SharedMutexFile);
  if (FlockRetry(fd, LOCK_SH) != 0) return fail(Win32ErrorFromErrno(errno));
  // A file without a name is linked through its descriptor's entry in /proc.
  const std::string from = temporary.empty() ? "/proc/self/fd/" + std::to_string(fd) : temporary;
  const int linked = temporary.empty()
                         ? linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                         : link(from.c_str(), path.c_str());
  if (linked != 0) {
    int error = errno;
    if (error == EEXIST) {
      fail(ERROR_ALREADY_EXISTS);
      return OpenResult::Retry;
    }
    return fail(Win32ErrorFromErrno(error));
  }
  if (!temporary.empty()) unlink(temporary.c_str());
  *fdOut = fd;
  *fileOut = file;
  return OpenResult::Opened;
}

HANDLE OpenNamed(const char16_t *name, bool mayCreate, const GlobalFileAccess &access,
                 BOOL initialOwner) {
  const std::string path = NamedMutexPath(name);
  const bool global = IsGlobalName(name);
  // Each round ends in a result unless another process removed or created the file in between.
  for (int round = 0; round < 1000; ++round) {
    int fd = -1;
    SharedMutexFile *file = nullptr;
    bool created = false;
    OpenResult result = OpenExisting(path, global, &fd, &file);
    if (result == OpenResult::Missing) {
      if (!mayCreate) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      result = CreateNew(path, access, &fd, &file);
      created = true;
    }
    if (result == OpenResult::Retry) continue;
    if (result == OpenResult::Failed) return nullptr;
    auto *mutex = new (std::nothrow) MutexObject;
    if (mutex == nullptr) {
      munmap(file, sizeof(SharedMutexFile));
      close(fd);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    mutex->AttachShared(fd, file, path);
    if (created && initialOwner) mutex->Wait(INFINITE);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return mutex->AsHandle();
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

}  // namespace

std::string NamedMutexPath(const char16_t *name) {
  bool global = false;
  if (StartsWith(name, u"Global\\")) {
    global = true;
    name += 7;
  } else if (StartsWith(name, u"Local\\")) {
    name += 6;
  }
  std::string base;
  if (const char *prefix = std::getenv("CUSTREL_LOCK_PREFIX"); prefix != nullptr) {
    AppendEscaped(base, prefix);
  }
  base += "custrel-mutex.";
  if (global) {
    base += 'G';
  } else {
    base += 'L';
    base += std::to_string(geteuid());
  }
  base += '.';
  // Unpaired surrogates keep their own three-byte forms, so that distinct names stay distinct.
  AppendEscaped(base, Utf16ToUtf8(name, LoneSurrogates::kKeep));
  if (base.size() > kMaxBaseName) {
    std::string hash = Hex(Fnv1a64(base));
    base = base.substr(0, kMaxBaseName - 1 - hash.size()) + "~" + hash;
  }
  return kShmFolder + base;
}

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES *attributes, BOOL initialOwner,
                    const char16_t *name) {
  if (name == nullptr || *name == 0) {
    auto *mutex = new (std::nothrow) MutexObject;
    if (mutex == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if (!mutex->InitPrivate()) {
      mutex->Release();
      return nullptr;
    }
    if (initialOwner) mutex->Wait(INFINITE);
    SetLastError(ERROR_SUCCESS);
    return mutex->AsHandle();
  }
  GlobalFileAccess access;  // private to the creator
  if (IsGlobalName(name)) {
    const DWORD needed = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    if ((MutexRightsForWorld(attributes) & needed) == needed) access = AccessForNewGlobalFile();
  }
  return OpenNamed(name, true, access, initialOwner);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, const char16_t *name) {
  (void)desiredAccess;
  (void)inheritHandle;
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenNamed(name, false, GlobalFileAccess{}, FALSE);
}

BOOL ReleaseMutex(HANDLE handle) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr || object->kind() != WaitableObject::Kind::Mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return static_cast<MutexObject *>(object)->Unlock();
}

}  // namespace custrel::platform
