#include "foundation/platform/stores/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/casemap.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/storefile.h"
#include "foundation/platform/xdg.h"

namespace custrel::platform {

namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr int kMaxKeyDepth = 512;
constexpr char kVersionLine[] = "CUSTREL REGISTRY STORE 1\n";
constexpr size_t kVersionLineLength = sizeof(kVersionLine) - 1;

// ---------------------------------------------------------------------------------------------
// Case folding: names compare by their upper-case forms, taken from a "C.UTF-8" locale object so
// that the process locale plays no part.

// Compares an already folded name with a name given as it is.
bool EqualsFolded(const std::u16string &folded, std::u16string_view s) {
  if (folded.size() != s.size()) return false;
  const char16_t *f = UpperCaseTable();
  for (size_t i = 0; i < s.size(); ++i)
    if (folded[i] != f[s[i]]) return false;
  return true;
}

size_t Length(const char16_t *s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The tree.

struct Value {
  std::u16string name;
  std::u16string folded;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string name;
  std::u16string folded;
  int depth = 0;
  bool deleted = false;
  std::vector<Value> values;                   // in the order first written
  std::vector<std::shared_ptr<Key>> children;  // sorted by folded name
};

bool FoldedLess(const std::shared_ptr<Key> &a, const std::u16string &b) { return a->folded < b; }

// The child with the folded name, or null; pos receives where it is or would be.
Key *FindChild(Key &key, const std::u16string &folded, size_t *pos = nullptr) {
  auto it = std::lower_bound(key.children.begin(), key.children.end(), folded, FoldedLess);
  if (pos) *pos = size_t(it - key.children.begin());
  if (it != key.children.end() && (*it)->folded == folded) return it->get();
  return nullptr;
}

Value *FindValue(Key &key, std::u16string_view name) {
  for (Value &v : key.values)
    if (EqualsFolded(v.folded, name)) return &v;
  return nullptr;
}

Key *FindParent(Key &from, const Key *target) {
  for (auto &child : from.children) {
    if (child.get() == target) return &from;
    if (Key *k = FindParent(*child, target)) return k;
  }
  return nullptr;
}

void MarkDeleted(Key &key) {
  key.deleted = true;
  for (auto &child : key.children) MarkDeleted(*child);
}

// Makes the tree in memory equal to the tree read from the file, keeping the nodes of keys that
// are still there (so open handles stay on them) and marking the others deleted.
void Merge(Key &mem, Key &disk) {
  mem.name = std::move(disk.name);
  mem.folded = std::move(disk.folded);
  mem.values = std::move(disk.values);
  std::vector<std::shared_ptr<Key>> merged;
  merged.reserve(disk.children.size());
  size_t i = 0;
  for (auto &d : disk.children) {
    while (i < mem.children.size() && mem.children[i]->folded < d->folded)
      MarkDeleted(*mem.children[i++]);
    if (i < mem.children.size() && mem.children[i]->folded == d->folded) {
      Merge(*mem.children[i], *d);
      merged.push_back(std::move(mem.children[i++]));
    } else {
      merged.push_back(std::move(d));
    }
  }
  for (; i < mem.children.size(); ++i) MarkDeleted(*mem.children[i]);
  mem.children = std::move(merged);
}

// ---------------------------------------------------------------------------------------------
// The file format:
//   the version line "CUSTREL REGISTRY STORE 1\n";
//   the payload's length (64-bit), the payload, the CRC-32 of the payload (32-bit);
//   payload: the root key; a key is its name (32-bit count of UTF-16 units, then the units), its
//   value count, its values, its subkey count and its subkeys; a value is its name (as a key's),
//   its type, its data length and its data bytes. Every number is little-endian.

void PutName(std::string &out, const std::u16string &name) {
  Append32(out, uint32_t(name.size()));
  for (char16_t c : name) Append16(out, c);
}

void PutKey(std::string &out, const Key &key) {
  PutName(out, key.name);
  Append32(out, uint32_t(key.values.size()));
  for (const Value &v : key.values) {
    PutName(out, v.name);
    Append32(out, v.type);
    Append32(out, uint32_t(v.data.size()));
    out.append(reinterpret_cast<const char *>(v.data.data()), v.data.size());
  }
  Append32(out, uint32_t(key.children.size()));
  for (const auto &child : key.children) PutKey(out, *child);
}

uint32_t Crc32(const uint8_t *p, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    uInt chunk = uInt(std::min<size_t>(n, 1u << 30));
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return uint32_t(crc);
}

std::string Serialize(const Key &root) {
  std::string payload;
  PutKey(payload, root);
  std::string out(kVersionLine, kVersionLineLength);
  Append64(out, payload.size());
  out += payload;
  Append32(out, Crc32(reinterpret_cast<const uint8_t *>(payload.data()), payload.size()));
  return out;
}

class Reader {
 public:
  Reader(const uint8_t *p, size_t n) : m_P(p), m_N(n) {}
  size_t Left() const { return m_N - m_Pos; }
  bool U32(uint32_t &v) {
    if (Left() < 4) return false;
    v = Get32(m_P + m_Pos);
    m_Pos += 4;
    return true;
  }
  bool Name(std::u16string &s, size_t maxLength) {
    uint32_t n = 0;
    if (!U32(n) || n > maxLength || Left() / 2 < n) return false;
    s.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      s[i] = Get16(m_P + m_Pos);
      m_Pos += 2;
      if (s[i] == 0) return false;
    }
    return true;
  }
  bool Bytes(std::vector<BYTE> &out, uint32_t n) {
    if (Left() < n) return false;
    out.assign(m_P + m_Pos, m_P + m_Pos + n);
    m_Pos += n;
    return true;
  }

 private:
  const uint8_t *m_P;
  size_t m_N;
  size_t m_Pos = 0;
};

bool ParseKey(Reader &r, Key &key, int depth) {
  if (depth > kMaxKeyDepth) return false;
  key.depth = depth;
  if (!r.Name(key.name, kMaxKeyNameLength)) return false;
  if (depth == 0 ? !key.name.empty()
                 : key.name.empty() || key.name.find(u'\\') != std::u16string::npos)
    return false;
  key.folded = UpperCased(key.name);
  uint32_t count = 0;
  // Each value and each key takes at least 12 bytes: no count can be larger than that allows.
  if (!r.U32(count) || count > r.Left() / 12) return false;
  std::vector<std::u16string> names;
  for (uint32_t i = 0; i < count; ++i) {
    Value v;
    uint32_t size = 0;
    if (!r.Name(v.name, kMaxValueNameLength) || !r.U32(v.type) || !r.U32(size) ||
        !r.Bytes(v.data, size))
      return false;
    v.folded = UpperCased(v.name);
    names.push_back(v.folded);
    key.values.push_back(std::move(v));
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  if (!r.U32(count) || count > r.Left() / 12) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto child = std::make_shared<Key>();
    if (!ParseKey(r, *child, depth + 1)) return false;
    key.children.push_back(std::move(child));
  }
  std::sort(key.children.begin(), key.children.end(),
            [](const std::shared_ptr<Key> &a, const std::shared_ptr<Key> &b) {
              return a->folded < b->folded;
            });
  for (size_t i = 1; i < key.children.size(); ++i)
    if (key.children[i - 1]->folded == key.children[i]->folded) return false;
  return true;
}

bool Parse(const std::string &bytes, Key &root) {
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
  size_t n = bytes.size();
  if (n < kVersionLineLength + 12 || std::memcmp(p, kVersionLine, kVersionLineLength) != 0)
    return false;
  p += kVersionLineLength;
  n -= kVersionLineLength;
  const uint64_t length = Get64(p);
  if (length != n - 12) return false;
  const uint8_t *payload = p + 8;
  const uint8_t *tail = payload + length;
  uint32_t crc = Get32(tail);
  if (crc != Crc32(payload, size_t(length))) return false;
  Reader r(payload, size_t(length));
  return ParseKey(r, root, 0) && r.Left() == 0;
}

// ---------------------------------------------------------------------------------------------
// The roots and their files.

struct FileSig {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

FileSig SigOf(const struct stat &st) {
  FileSig s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool SameTime(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameSig(const FileSig &a, const FileSig &b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime) &&
         SameTime(a.ctime, b.ctime);
}

bool Later(const timespec &a, const timespec &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

constexpr size_t kCounterArea = 4096;

struct Root {
  Root(const char *s) : stem(s), tree(std::make_shared<Key>()) {}
  ~Root() {
    if (counter) munmap(counter, kCounterArea);
    if (lockFd >= 0) close(lockFd);
  }
  Root(const Root &) = delete;
  Root &operator=(const Root &) = delete;
  const char *stem;
  std::mutex mutex;
  std::shared_ptr<Key> tree;  // the same node for the life of the process
  bool loaded = false;
  std::string folder;
  std::string path;
  std::string lockPath;
  FileSig sig;
  int lockFd = -1;
  // The change counter in the lock file, shared by every process of the store; seen is its value
  // when the file was last compared.
  uint64_t *counter = nullptr;
  uint64_t seen = 0;
  bool seenValid = false;
  // A user's hive loaded below HKEY_USERS: read once from its file when loaded, never refreshed,
  // locked or written (its handles have read rights only).
  bool readOnly = false;
  std::u16string mountFolded;
};

Root g_roots[] = {{"HKEY_CLASSES_ROOT"},
                  {"HKEY_CURRENT_USER"},
                  {"HKEY_LOCAL_MACHINE"},
                  {"HKEY_USERS"},
                  {"HKEY_CURRENT_CONFIG"}};

Root *RootOf(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return &g_roots[0];
  if (key == HKEY_CURRENT_USER) return &g_roots[1];
  if (key == HKEY_LOCAL_MACHINE) return &g_roots[2];
  if (key == HKEY_USERS) return &g_roots[3];
  if (key == HKEY_CURRENT_CONFIG) return &g_roots[4];
  return nullptr;
}

// Hives loaded below HKEY_USERS by their folded names. An unloaded hive's root stays alive (its
// tree marked deleted), since open handles still point at it.
std::mutex g_hiveMutex;
std::vector<std::unique_ptr<Root>> g_hives;
std::vector<std::unique_ptr<Root>> g_unloadedHives;

Root *FindHive(std::u16string_view name) {
  const std::u16string folded = UpperCased(name);
  std::lock_guard<std::mutex> guard(g_hiveMutex);
  for (auto &h : g_hives)
    if (h->mountFolded == folded) return h.get();
  return nullptr;
}

void SetupPaths(Root &r) {
  if (!r.path.empty()) return;
  r.folder = StoreFolder("CUSTREL_REGISTRY_DIR", "registry");
  if (r.folder[0] != '/') {
    // Made absolute once: the engine changes the current folder at times.
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size())) r.folder = std::string(cwd.data()) + "/" + r.folder;
  }
  r.path = r.folder + "/" + r.stem + ".store";
  r.lockPath = r.folder + "/" + r.stem + ".lock";
}

// Maps the change counter of an open lock file that has its full size.
void MapCounter(Root &r, int fd) {
  struct stat st {};
  if (r.counter || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kCounterArea))
    return;
  void *p = mmap(nullptr, kCounterArea, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p != MAP_FAILED) r.counter = static_cast<uint64_t *>(p);
}

// Readers map the counter once some writer has made the lock file.
void MapCounterForReading(Root &r) {
  if (r.counter) return;
  int fd = r.lockFd >= 0 ? r.lockFd : open(r.lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  MapCounter(r, fd);
  if (fd != r.lockFd) close(fd);
}

void CountChange(Root &r) {
  if (!r.counter) return;
  uint64_t before = __atomic_fetch_add(r.counter, 1, __ATOMIC_ACQ_REL);
  if (r.seenValid && before == r.seen)
    r.seen = before + 1;
  else
    r.seenValid = false;
}

LONG LockFile(Root &r) {
  SetupPaths(r);
  if (r.lockFd < 0) {
    DWORD st = MakePrivateFolders(r.folder);
    if (st != ERROR_SUCCESS) return LONG(st);
    int fd = OpenLockFile(r.lockPath, &st);
    if (fd < 0) return LONG(st);
    r.lockFd = fd;
  }
  if (DWORD st = LockExclusive(r.lockFd); st != ERROR_SUCCESS) return LONG(st);
  if (!r.counter) {
    struct stat st {};
    if (fstat(r.lockFd, &st) == 0 && st.st_size < off_t(kCounterArea)) {
      if (ftruncate(r.lockFd, off_t(kCounterArea)) != 0) {
        int e = errno;
        flock(r.lockFd, LOCK_UN);
        return LONG(Win32ErrorFromErrno(e));
      }
    }
    MapCounter(r, r.lockFd);
  }
  return ERROR_SUCCESS;
}

void UnlockFile(Root &r) {
  if (r.lockFd >= 0) flock(r.lockFd, LOCK_UN);
}

// Reads the whole file; a missing file gives success with sig.exists false.
LONG ReadWhole(const std::string &path, std::string &bytes, FileSig &sig) {
  sig = FileSig();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
    return LONG(Win32ErrorFromErrno(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return LONG(Win32ErrorFromErrno(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_CANTREAD;
  }
  if (int e = ReadToEnd(fd, bytes); e != 0) {
    close(fd);
    return LONG(e == EIO ? ERROR_CANTREAD : Win32ErrorFromErrno(e));
  }
  close(fd);
  sig = SigOf(st);
  return ERROR_SUCCESS;
}

// Moves a damaged file aside without replacing anything that is there already.
bool MoveAside(const std::string &path) {
  for (int i = 1; i < 1000; ++i) {
    std::string aside = path + ".corrupt";
    if (i > 1) {
      aside += '.';
      aside += std::to_string(i);
    }
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a new link fails when the name is taken.
    if (link(path.c_str(), aside.c_str()) == 0) return unlink(path.c_str()) == 0;
    if (errno != EEXIST) return false;
  }
  return false;
}

void ClearTree(Root &r) {
  Key empty;
  Merge(*r.tree, empty);
}

LONG Reload(Root &r, bool haveLock) {
  std::string bytes;
  FileSig sig;
  LONG st = ReadWhole(r.path, bytes, sig);
  if (st != ERROR_SUCCESS && st != LONG(ERROR_REGISTRY_CORRUPT)) return st;
  if (st == ERROR_SUCCESS && !sig.exists) {
    ClearTree(r);
    r.sig = sig;
    r.loaded = true;
    return ERROR_SUCCESS;
  }
  Key disk;
  if (st == ERROR_SUCCESS && Parse(bytes, disk)) {
    Merge(*r.tree, disk);
    r.sig = sig;
    r.loaded = true;
    return ERROR_SUCCESS;
  }
  // Damaged. Writers replace the file only under the lock, so look again while holding it.
  if (!haveLock) {
    if (LockFile(r) != ERROR_SUCCESS) return ERROR_REGISTRY_CORRUPT;
    st = Reload(r, true);
    UnlockFile(r);
    return st;
  }
  if (!MoveAside(r.path)) return ERROR_REGISTRY_CORRUPT;
  ClearTree(r);
  r.sig = FileSig();
  r.loaded = true;
  CountChange(r);
  return ERROR_REGISTRY_CORRUPT;
}

// Brings the root up to date with its file. The caller holds the root's mutex. Unless forced,
// the file is compared only when the shared change counter moved (or cannot be had), so that a
// read through an open key costs no system call.
LONG Refresh(Root &r, bool haveLock, bool force) {
  if (r.readOnly) return ERROR_SUCCESS;
  SetupPaths(r);
  MapCounterForReading(r);
  uint64_t count = r.counter ? __atomic_load_n(r.counter, __ATOMIC_ACQUIRE) : 0;
  if (!force && r.loaded && r.counter && r.seenValid && count == r.seen) return ERROR_SUCCESS;
  struct stat st {};
  FileSig now;
  if (stat(r.path.c_str(), &st) == 0)
    now = SigOf(st);
  else if (errno != ENOENT && errno != ENOTDIR)
    return LONG(Win32ErrorFromErrno(errno));
  LONG result = ERROR_SUCCESS;
  if (!r.loaded || !SameSig(now, r.sig)) result = Reload(r, haveLock);
  if (result == ERROR_SUCCESS && r.counter) {
    r.seen = count;
    r.seenValid = true;
  }
  return result;
}

// Writes the root to a new file and renames it over the old one. The caller holds the lock.
LONG Persist(Root &r) {
  // Each new file gets a later modification time than the one it replaces, so that a reader
  // always sees a change, even when an inode number comes back with the same size.
  auto laterThanOld = [&r](int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (!r.sig.exists || Later(st.st_mtim, r.sig.mtime)) return 0;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = r.sig.mtime;
    if (++times[1].tv_nsec >= 1000000000L) {
      times[1].tv_nsec = 0;
      ++times[1].tv_sec;
    }
    return futimens(fd, times) != 0 ? errno : 0;
  };
  auto noteNewFile = [&r](int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      r.sig = SigOf(st);
    } else {
      r.sig = FileSig();
      r.loaded = false;
    }
  };
  const DWORD error =
      ReplaceFileWith(r.path, r.folder, Serialize(*r.tree), laterThanOld, noteNewFile);
  if (error != ERROR_SUCCESS) return LONG(error);
  CountChange(r);
  return ERROR_SUCCESS;
}

// Runs a change under the root's file lock on the current tree and writes the root when the
// change says so. When writing fails, the tree goes back to what the file holds. The caller
// holds the root's mutex.
template <class Change>
LONG Mutate(Root &r, Change &&change) {
  LONG st = LockFile(r);
  if (st != ERROR_SUCCESS) return st;
  st = Refresh(r, true, true);
  if (st == ERROR_SUCCESS) {
    bool changed = false;
    st = change(changed);
    if (st == ERROR_SUCCESS && changed) {
      LONG written = Persist(r);
      if (written != ERROR_SUCCESS) {
        r.loaded = false;
        Reload(r, true);
        st = written;
      }
    }
  }
  UnlockFile(r);
  return st;
}

// ---------------------------------------------------------------------------------------------
// Handles.

struct Handle {
  Root *root = nullptr;
  std::shared_ptr<Key> key;
  REGSAM access = 0;
};

std::mutex g_handleMutex;
std::unordered_map<uintptr_t, std::shared_ptr<const Handle>> g_handles;
uintptr_t g_nextHandle = 0x1000;

REGSAM NormalizeAccess(REGSAM access) {
  REGSAM a = access & ~KEY_WOW64_RES;
  if (access & 0x80000000u) a |= KEY_READ;        // generic read
  if (access & 0x40000000u) a |= KEY_WRITE;       // generic write
  if (access & 0x20000000u) a |= KEY_READ;        // generic execute
  if (access & 0x12000000u) a |= KEY_ALL_ACCESS;  // generic all, maximum allowed
  return a;
}

LONG Resolve(HKEY key, std::shared_ptr<const Handle> &out) {
  if (Root *root = RootOf(key)) {
    static const auto rootHandles = [] {
      std::vector<std::shared_ptr<const Handle>> all;
      for (Root &r : g_roots) {
        auto h = std::make_shared<Handle>();
        h->root = &r;
        h->key = r.tree;
        h->access = KEY_ALL_ACCESS;
        all.push_back(std::move(h));
      }
      return all;
    }();
    out = rootHandles[size_t(root - g_roots)];
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> guard(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(Root *root, std::shared_ptr<Key> key, REGSAM access) {
  auto h = std::make_shared<Handle>();
  h->root = root;
  h->key = std::move(key);
  h->access = NormalizeAccess(access);
  std::lock_guard<std::mutex> guard(g_handleMutex);
  uintptr_t id = g_nextHandle;
  g_nextHandle += 0x10;
  g_handles.emplace(id, std::move(h));
  return reinterpret_cast<HKEY>(id);
}

// Splits a subkey path at '\' (a single trailing '\' is allowed).
LONG SplitPath(const char16_t *subKey, std::vector<std::u16string_view> &parts) {
  parts.clear();
  std::u16string_view path(subKey ? subKey : u"", Length(subKey));
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    std::u16string_view part = path.substr(
        start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts.push_back(part);
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Walks down from key; returns the deepest key found and how many parts it matched.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key> &key,
                          const std::vector<std::u16string_view> &parts, size_t &matched) {
  std::shared_ptr<Key> at = key;
  matched = 0;
  for (auto part : parts) {
    std::u16string folded = UpperCased(part);
    size_t pos = 0;
    if (!FindChild(*at, folded, &pos)) break;
    at = at->children[pos];
    ++matched;
  }
  return at;
}

// Locks a handle's root, brings it up to date and checks the handle's key and rights.
class Access {
 public:
  // opening: compare with the file even when no writer of the store counted a change (a file
  // put in place by other means is seen when a key is next opened).
  Access(HKEY key, REGSAM needed, bool opening = false) {
    m_Status = Resolve(key, m_Handle);
    if (m_Status != ERROR_SUCCESS) return;
    m_Lock = std::unique_lock<std::mutex>(m_Handle->root->mutex);
    m_Status = Refresh(*m_Handle->root, false, opening);
    if (m_Status != ERROR_SUCCESS) return;
    if (m_Handle->key->deleted)
      m_Status = ERROR_KEY_DELETED;
    else if ((m_Handle->access & needed) != needed)
      m_Status = ERROR_ACCESS_DENIED;
  }
  LONG status() const { return m_Status; }
  const Handle &handle() const { return *m_Handle; }
  Root &root() const { return *m_Handle->root; }
  Key &key() const { return *m_Handle->key; }

 private:
  LONG m_Status = ERROR_SUCCESS;
  std::shared_ptr<const Handle> m_Handle;
  std::unique_lock<std::mutex> m_Lock;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// Opens a key of a loaded hive ("<hive>\..." below HKEY_USERS): read rights only, nothing made.
// kNoHive when no hive of that name is loaded.
constexpr LONG kNoHive = -1;
LONG OpenInHive(HKEY key, const std::vector<std::u16string_view> &parts, REGSAM access,
                HKEY *result) {
  if (key != HKEY_USERS || parts.empty()) return kNoHive;
  Root *hive = FindHive(parts[0]);
  if (!hive) return kNoHive;
  if (NormalizeAccess(access) & ~KEY_READ & ~KEY_WOW64_64KEY & ~KEY_WOW64_32KEY)
    return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> guard(hive->mutex);
  if (hive->tree->deleted) return ERROR_FILE_NOT_FOUND;
  const std::vector<std::u16string_view> rest(parts.begin() + 1, parts.end());
  size_t matched = 0;
  std::shared_ptr<Key> found = Walk(hive->tree, rest, matched);
  if (matched != rest.size()) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(hive, std::move(found), access & KEY_READ);
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, const char16_t *subKey, DWORD, REGSAM access, HKEY *result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::u16string_view> parts;
  LONG st = SplitPath(subKey, parts);
  if (st != ERROR_SUCCESS) return st;
  if (st = OpenInHive(key, parts, access, result); st != kNoHive) return st;
  Access a(key, 0, true);
  if (a.status() != ERROR_SUCCESS) return a.status();
  size_t matched = 0;
  std::shared_ptr<Key> found = Walk(a.handle().key, parts, matched);
  if (matched != parts.size()) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(&a.root(), std::move(found), access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, const char16_t *subKey, DWORD, const char16_t *, DWORD,
                     REGSAM access, const void *, HKEY *result, DWORD *disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::u16string_view> parts;
  LONG st = SplitPath(subKey, parts);
  if (st != ERROR_SUCCESS) return st;
  if (st = OpenInHive(key, parts, access, result); st != kNoHive) {
    if (st == ERROR_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return st == LONG(ERROR_FILE_NOT_FOUND) ? LONG(ERROR_ACCESS_DENIED) : st;
  }
  Access a(key, 0, true);
  if (a.status() != ERROR_SUCCESS) return a.status();
  size_t matched = 0;
  std::shared_ptr<Key> found = Walk(a.handle().key, parts, matched);
  if (matched == parts.size()) {
    *result = NewHandle(&a.root(), std::move(found), access);
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  if (!(a.handle().access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  if (a.key().depth + int(parts.size()) > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Key> made;
  DWORD how = REG_OPENED_EXISTING_KEY;
  st = Mutate(a.root(), [&](bool &changed) -> LONG {
    if (a.key().deleted) return ERROR_KEY_DELETED;
    std::shared_ptr<Key> at = a.handle().key;
    for (auto part : parts) {
      std::u16string folded = UpperCased(part);
      size_t pos = 0;
      if (FindChild(*at, folded, &pos)) {
        at = at->children[pos];
        continue;
      }
      auto child = std::make_shared<Key>();
      child->name = std::u16string(part);
      child->folded = std::move(folded);
      child->depth = at->depth + 1;
      at->children.insert(at->children.begin() + std::ptrdiff_t(pos), child);
      at = std::move(child);
      changed = true;
      how = REG_CREATED_NEW_KEY;
    }
    made = at;
    return ERROR_SUCCESS;
  });
  if (st != ERROR_SUCCESS) return st;
  *result = NewHandle(&a.root(), std::move(made), access);
  if (disposition) *disposition = how;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (RootOf(key)) return ERROR_SUCCESS;
  std::shared_ptr<const Handle> gone;  // released after the lock
  std::lock_guard<std::mutex> guard(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  gone = std::move(it->second);
  g_handles.erase(it);
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
  // Every change is on disk when its call returns.
  std::shared_ptr<const Handle> h;
  return Resolve(key, h);
}

LONG RegQueryValueExW(HKEY key, const char16_t *valueName, DWORD *, DWORD *type, BYTE *data,
                      DWORD *size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Access a(key, KEY_QUERY_VALUE);
  if (a.status() != ERROR_SUCCESS) return a.status();
  const Value *v =
      FindValue(a.key(), std::u16string_view(valueName ? valueName : u"", Length(valueName)));
  if (!v) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->type;
  if (!size) return ERROR_SUCCESS;
  DWORD need = DWORD(v->data.size());
  if (data) {
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, v->data.data(), need);
  }
  *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, const char16_t *valueName, DWORD, DWORD type, const BYTE *data,
                    DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  std::u16string_view name(valueName ? valueName : u"", Length(valueName));
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  Access a(key, KEY_SET_VALUE);
  if (a.status() != ERROR_SUCCESS) return a.status();
  return Mutate(a.root(), [&](bool &changed) -> LONG {
    if (a.key().deleted) return ERROR_KEY_DELETED;
    Value *v = FindValue(a.key(), name);
    if (!v) {
      a.key().values.emplace_back();
      v = &a.key().values.back();
      v->name = std::u16string(name);
      v->folded = UpperCased(name);
    }
    v->type = type;
    v->data.assign(data, data + size);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY key, const char16_t *valueName) {
  std::u16string_view name(valueName ? valueName : u"", Length(valueName));
  Access a(key, KEY_SET_VALUE);
  if (a.status() != ERROR_SUCCESS) return a.status();
  return Mutate(a.root(), [&](bool &changed) -> LONG {
    if (a.key().deleted) return ERROR_KEY_DELETED;
    auto &values = a.key().values;
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (EqualsFolded(it->folded, name)) {
        values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyW(HKEY key, const char16_t *subKey) {
  std::vector<std::u16string_view> parts;
  LONG st = SplitPath(subKey, parts);
  if (st != ERROR_SUCCESS) return st;
  Access a(key, 0);
  if (a.status() != ERROR_SUCCESS) return a.status();
  return Mutate(a.root(), [&](bool &changed) -> LONG {
    if (a.key().deleted) return ERROR_KEY_DELETED;
    std::shared_ptr<Key> parent;
    std::shared_ptr<Key> target = a.handle().key;
    if (parts.empty()) {
      // The handle's own key.
      if (target.get() == a.root().tree.get()) return ERROR_ACCESS_DENIED;
      if (!target->children.empty()) return ERROR_ACCESS_DENIED;
      Key *owner = FindParent(*a.root().tree, target.get());
      if (!owner) return ERROR_KEY_DELETED;
      size_t pos = 0;
      FindChild(*owner, target->folded, &pos);
      MarkDeleted(*target);
      owner->children.erase(owner->children.begin() + std::ptrdiff_t(pos));
      changed = true;
      return ERROR_SUCCESS;
    }
    size_t matched = 0;
    std::vector<std::u16string_view> head(parts.begin(), parts.end() - 1);
    parent = Walk(target, head, matched);
    if (matched != head.size()) return ERROR_FILE_NOT_FOUND;
    size_t pos = 0;
    Key *child = FindChild(*parent, UpperCased(parts.back()), &pos);
    if (!child) return ERROR_FILE_NOT_FOUND;
    if (!child->children.empty()) return ERROR_ACCESS_DENIED;
    MarkDeleted(*child);
    parent->children.erase(parent->children.begin() + std::ptrdiff_t(pos));
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t *name, DWORD *nameSize, DWORD *,
                   char16_t *keyClass, DWORD *classSize, FILETIME *lastWriteTime) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  Access a(key, KEY_ENUMERATE_SUB_KEYS);
  if (a.status() != ERROR_SUCCESS) return a.status();
  if (index >= a.key().children.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string &n = a.key().children[index]->name;
  if (n.size() + 1 > *nameSize) return ERROR_MORE_DATA;
  std::memcpy(name, n.data(), n.size() * sizeof(char16_t));
  name[n.size()] = 0;
  *nameSize = DWORD(n.size());
  if (keyClass && classSize && *classSize > 0) keyClass[0] = 0;
  if (classSize) *classSize = 0;
  if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumKeyW(HKEY key, DWORD index, char16_t *name, DWORD nameSize) {
  DWORD size = nameSize;
  return RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueW(HKEY key, DWORD index, char16_t *name, DWORD *nameSize, DWORD *, DWORD *type,
                   BYTE *data, DWORD *size) {
  if (!name || !nameSize || (data && !size)) return ERROR_INVALID_PARAMETER;
  Access a(key, KEY_QUERY_VALUE);
  if (a.status() != ERROR_SUCCESS) return a.status();
  if (index >= a.key().values.size()) return ERROR_NO_MORE_ITEMS;
  const Value &v = a.key().values[index];
  if (v.name.size() + 1 > *nameSize) return ERROR_MORE_DATA;
  std::memcpy(name, v.name.data(), v.name.size() * sizeof(char16_t));
  name[v.name.size()] = 0;
  *nameSize = DWORD(v.name.size());
  if (type) *type = v.type;
  if (!size) return ERROR_SUCCESS;
  DWORD need = DWORD(v.data.size());
  if (data) {
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, v.data.data(), need);
  }
  *size = need;
  return ERROR_SUCCESS;
}

bool RegistryProcessUnderWow64() { return false; }

LONG RegLoadKeyW(HKEY key, const char16_t *subKey, const char16_t *file) {
  std::vector<std::u16string_view> parts;
  if (key != HKEY_USERS || !file) return ERROR_INVALID_PARAMETER;
  if (LONG st = SplitPath(subKey, parts); st != ERROR_SUCCESS) return st;
  if (parts.size() != 1) return ERROR_INVALID_PARAMETER;
  std::string host;
  if (!ToHostPath(file, host)) return ERROR_PATH_NOT_FOUND;
  std::string bytes;
  FileSig sig;
  if (LONG st = ReadWhole(host, bytes, sig); st != ERROR_SUCCESS) return st;
  if (!sig.exists) return ERROR_FILE_NOT_FOUND;
  auto hive = std::make_unique<Root>("hive");
  Key disk;
  if (!Parse(bytes, disk)) return ERROR_REGISTRY_CORRUPT;  // the user's file is left as it is
  Merge(*hive->tree, disk);
  hive->readOnly = true;
  hive->loaded = true;
  hive->path = host;
  hive->mountFolded = UpperCased(parts[0]);
  std::lock_guard<std::mutex> guard(g_hiveMutex);
  for (auto &h : g_hives)
    if (h->mountFolded == hive->mountFolded) return ERROR_ALREADY_EXISTS;
  g_hives.push_back(std::move(hive));
  return ERROR_SUCCESS;
}

LONG RegUnLoadKeyW(HKEY key, const char16_t *subKey) {
  if (key != HKEY_USERS || !subKey) return ERROR_INVALID_PARAMETER;
  const std::u16string folded = UpperCased(std::u16string_view(subKey, Length(subKey)));
  std::lock_guard<std::mutex> guard(g_hiveMutex);
  for (auto it = g_hives.begin(); it != g_hives.end(); ++it) {
    if ((*it)->mountFolded != folded) continue;
    {
      std::lock_guard<std::mutex> hiveGuard((*it)->mutex);
      MarkDeleted(*(*it)->tree);
    }
    g_unloadedHives.push_back(std::move(*it));
    g_hives.erase(it);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

void RegistryStoreReset() {
  {
    std::lock_guard<std::mutex> guard(g_hiveMutex);
    for (auto &h : g_hives) {
      std::lock_guard<std::mutex> hiveGuard(h->mutex);
      MarkDeleted(*h->tree);
      g_unloadedHives.push_back(std::move(h));
    }
    g_hives.clear();
  }
  for (Root &r : g_roots) {
    std::lock_guard<std::mutex> guard(r.mutex);
    ClearTree(r);
    r.loaded = false;
    r.sig = FileSig();
    r.folder.clear();
    r.path.clear();
    r.lockPath.clear();
    if (r.lockFd >= 0) {
      close(r.lockFd);
      r.lockFd = -1;
    }
    if (r.counter) {
      munmap(r.counter, kCounterArea);
      r.counter = nullptr;
    }
    r.seenValid = false;
  }
}

std::string RegistryStoreFilePath(HKEY root) {
  Root *r = RootOf(root);
  if (!r) return std::string();
  std::lock_guard<std::mutex> guard(r->mutex);
  SetupPaths(*r);
  return r->path;
}

}  // namespace custrel::platform
