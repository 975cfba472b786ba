/*
 * Answers Windows-style folder, volume, process and privilege calls with Linux system calls. Calls
 * that take a path first turn it into a host path, mostly through MapPath, then work on that, and
 * failures travel back as a Win32 number set by Fail together with a false result. Paths that go
 * back to the caller pass through FromHostPath. Questions about a place that may not exist yet are
 * answered from its nearest existing parent or from a loosely resolved path. Privilege requests
 * change nothing in the process: they are compared with the thread's capabilities and kept in a
 * short, mutex-guarded list shared by the whole process.
 */
#include "foundation/platform/fsutil.h"

#include <dlfcn.h>
#include <limits.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/mounttable.h"

namespace custrel::platform {

namespace {

// Folder calls need some numbers of their own, so these cases come before the general table in
// Win32ErrorFromErrno. ENOENT becomes "path not found" here; a caller that wants "file not found"
// tests for ENOENT before calling this.
DWORD FolderError(int e) {
  switch (e) {
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return Win32ErrorFromErrno(e);
  }
}

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Null, empty and unmappable paths all end as ERROR_PATH_NOT_FOUND. After true, host is never
// empty, which the system calls below rely on.
bool MapPath(const char16_t *path, std::string &host) {
  if (path == nullptr || *path == 0 || !ToHostPath(path, host) || host.empty()) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  return true;
}

// The host path without its last component ("" when none is left, "/" for the root).
bool StripLast(std::string &path, std::string *last) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // False means there is nothing left to strip, which is what ends the loops that climb towards
  // the root.
  if (path.empty() || path == "/") return false;
  size_t cut = path.rfind('/');
  if (last) *last = cut == std::string::npos ? path : path.substr(cut + 1);
  if (cut == std::string::npos) {
    path.clear();
  } else {
    // Keeps the slash when the parent is the root: "/a" becomes "/", while "/a/b" becomes "/a". A
    // relative "a" has no slash and becomes "", which callers read as the current folder.
    path.erase(cut == 0 ? 1 : cut);
  }
  return true;
}

// The nearest existing entry at or above the path.
std::string NearestExisting(std::string path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.empty() ? "." : path.c_str(), &st) == 0) return path.empty() ? "." : path;
    // Only a missing entry is a reason to climb. On another error, such as a refused access, the
    // path is returned as it is, so that the caller's own system call meets and reports that
    // error.
    if (errno != ENOENT && errno != ENOTDIR) return path.empty() ? "." : path;
    if (!StripLast(path, nullptr)) return path.empty() ? "." : path;
  }
}

// Resolves links, "." and ".."; this works only when the whole path exists, and an empty string
// stands for failure. The buffer comes from malloc inside realpath, hence the free.
std::string RealPath(const std::string &path) {
  char *r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::string();
  std::string out(r);
  std::free(r);
  return out;
}

// The canonical host form of a path whose last parts may not exist yet.
std::string ResolveLoosely(const std::string &path) {
  std::string cur = path;
  std::vector<std::string> tail;
  std::string resolved;
  // Takes names off the end until the rest resolves. With only "/data" existing, "/data/new/x"
  // leaves "x" and then "new" in tail, and resolved is "/data".
  for (;;) {
    resolved = RealPath(cur.empty() ? "." : cur);
    if (!resolved.empty()) break;
    std::string last;
    if (!StripLast(cur, &last)) {
      resolved = RealPath(".");
      if (cur.size() == 1 && cur[0] == '/') resolved.assign(1, '/');
      break;
    }
    tail.push_back(last);
  }
  // The names were collected last first, so they go back on in reverse: "/data", then "/data/new",
  // then "/data/new/x".
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    // The part below resolved does not exist on disk, so ".." can only be worked out on the text.
    // At the root it changes nothing, because StripLast leaves "/" alone.
    if (*it == "..") {
      StripLast(resolved, nullptr);
      continue;
    }
    if (resolved.empty() || resolved.back() != '/') resolved.push_back('/');
    resolved += *it;
  }
  return resolved;
}

std::u16string FromAscii(const char *text) {
  std::u16string out;
  // The cast through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char *p = text; *p; ++p) out.push_back(char16_t(static_cast<unsigned char>(*p)));
  return out;
}

// The file-system type of the mount that holds the entry (device dev, canonical path real): the
// longest mount point of that device that holds it, the later of two equal ones.
std::string MountType(dev_t dev, const std::string &real) {
  // The mount table names devices as text, so major 8 and minor 1 are compared as "8:1".
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string best;
  size_t bestLength = 0;
  for (const MountEntry &mount : ReadMountTable()) {
    if (mount.majorMinor != wanted || !MountHolds(mount.mountPoint, real)) continue;
    // The >= lets a later mount on the same point win, since it covers the earlier one. The result
    // stays empty when no entry fits.
    if (best.empty() || mount.mountPoint.size() >= bestLength) {
      best = mount.fsType;
      bestLength = mount.mountPoint.size();
    }
  }
  return best;
}

// The mutex guards the list; take it before reading or changing privileges.
struct Recorded {
  std::mutex mutex;
  std::vector<PrivilegeRequest> privileges;
};

// The requests kept for a look by tests: the latest ones only, so that a host that runs for
// months does not grow them without end.
constexpr size_t kKeptPrivilegeRequests = 64;

Recorded &Records() {
  // Allocated once and never deleted, so the records can still be used while static objects are
  // being destroyed at exit.
  static Recorded *r = new Recorded;
  return *r;
}

// Only the address matters: it is the single token handle given out, and AdjustTokenPrivilege
// accepts no other.
int g_TokenObject = 0;
// An object of this library, to find the module that holds it.
const char g_ModuleMarker = 0;
std::atomic<uint64_t> g_MessageLooks{0};

// The capabilities that stand for a privilege here: it counts as held when the calling thread
// has all of them in its effective set. A privilege that every account has on Windows (or whose
// right nothing withholds here) needs none.
constexpr uint64_t Cap(int number) { return uint64_t{1} << number; }
// These are the kernel's capability bit numbers, which Cap turns into masks: kCapFowner = 3 gives
// 8.
constexpr int kCapChown = 0, kCapDacOverride = 1, kCapDacReadSearch = 2, kCapFowner = 3,
              kCapIpcLock = 14, kCapSysModule = 16, kCapSysPtrace = 19, kCapSysAdmin = 21,
              kCapSysBoot = 22, kCapSysNice = 23, kCapSysResource = 24, kCapSysTime = 25,
              kCapAuditWrite = 29, kCapAuditControl = 30;

struct PrivilegeCapabilities {
  const char *name;
  uint64_t needed;
};

// A needed value of 0 is held by everybody, since the mask test then compares 0 with 0. Where two
// capabilities are joined both are required: SeRestorePrivilege needs 2 | 8 = 10.
const PrivilegeCapabilities kPrivileges[] = {
    {"SeCreateTokenPrivilege", Cap(kCapSysAdmin)},
    {"SeAssignPrimaryTokenPrivilege", Cap(kCapSysAdmin)},
    {"SeLockMemoryPrivilege", Cap(kCapIpcLock)},
    {"SeIncreaseQuotaPrivilege", Cap(kCapSysResource)},
    {"SeMachineAccountPrivilege", Cap(kCapSysAdmin)},
    {"SeTcbPrivilege", Cap(kCapSysAdmin)},
    {"SeSecurityPrivilege", Cap(kCapAuditControl)},
    {"SeTakeOwnershipPrivilege", Cap(kCapChown)},
    {"SeLoadDriverPrivilege", Cap(kCapSysModule)},
    {"SeSystemProfilePrivilege", Cap(kCapSysAdmin)},
    {"SeSystemtimePrivilege", Cap(kCapSysTime)},
    {"SeProfileSingleProcessPrivilege", Cap(kCapSysAdmin)},
    {"SeIncreaseBasePriorityPrivilege", Cap(kCapSysNice)},
    {"SeCreatePagefilePrivilege", Cap(kCapSysAdmin)},
    {"SeCreatePermanentPrivilege", Cap(kCapSysAdmin)},
    // Reading every file whatever its access rights.
    {"SeBackupPrivilege", Cap(kCapDacReadSearch)},
    // Writing every file and setting its times, mode and attributes whoever owns it.
    {"SeRestorePrivilege", Cap(kCapDacOverride) | Cap(kCapFowner)},
    {"SeShutdownPrivilege", Cap(kCapSysBoot)},
    {"SeDebugPrivilege", Cap(kCapSysPtrace)},
    {"SeAuditPrivilege", Cap(kCapAuditWrite)},
    {"SeSystemEnvironmentPrivilege", Cap(kCapSysAdmin)},
    {"SeChangeNotifyPrivilege", 0},
    {"SeRemoteShutdownPrivilege", Cap(kCapSysBoot)},
    {"SeUndockPrivilege", Cap(kCapSysAdmin)},
    {"SeManageVolumePrivilege", Cap(kCapSysAdmin)},
    {"SeImpersonatePrivilege", Cap(kCapSysAdmin)},
    {"SeCreateGlobalPrivilege", 0},
    {"SeTimeZonePrivilege", Cap(kCapSysTime)},
    {"SeCreateSymbolicLinkPrivilege", 0},
};

// The calling thread's effective capabilities; none when they cannot be read.
uint64_t EffectiveCapabilities() {
  __user_cap_header_struct header{};
  // Version 3 of the interface returns 64 capability bits in two 32-bit halves, so data must have
  // two elements. The pid of 0 asks about the calling thread.
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Returning no capabilities on failure makes every privilege count as not held, apart from those
  // that need none.
  if (::syscall(SYS_capget, &header, data) != 0) return 0;
  return uint64_t(data[0].effective) | (uint64_t(data[1].effective) << 32);
}

// The privilege of that name (case ignored), or null.
const PrivilegeCapabilities *FindPrivilege(const char16_t *name) {
  for (const PrivilegeCapabilities &privilege : kPrivileges) {
    const char *known = privilege.name;
    size_t i = 0;
    for (; known[i] && name[i]; ++i) {
      char16_t a = name[i];
      char16_t b = char16_t(known[i]);
      if (a >= u'A' && a <= u'Z') a = char16_t(a + 32);
      if (b >= u'A' && b <= u'Z') b = char16_t(b + 32);
      if (a != b) break;
    }
    // Both names must end at the same place. A mismatch leaves known[i] non-zero, and a name that
    // is only the beginning of a known one, or longer than it, fails here too.
    if (known[i] == 0 && name[i] == 0) return &privilege;
  }
  return nullptr;
}

// Several Win32 codes may share one errno value, so this cannot be reversed. 0 means no
// counterpart, and GetErrorText then gives an empty text.
int ErrnoForWin32(DWORD code) {
  switch (code) {
    case 1: return ENOSYS;
    case 2:
    case 3: return ENOENT;
    case 4: return EMFILE;
    case 5: return EACCES;
    case 6: return EBADF;
    case 8:
    case 14: return ENOMEM;
    case 17: return EXDEV;
    case 19: return EROFS;
    case 21: return ENOMEDIUM;
    case 29:
    case 30: return EIO;
    case 32: return EBUSY;
    case 39:
    case 112: return ENOSPC;
    case 50: return EOPNOTSUPP;
    case 80:
    case 183: return EEXIST;
    case 193: return ENOEXEC;
    case 87: return EINVAL;
    case 109: return EPIPE;
    case 126: return ENOENT;
    case 145: return ENOTEMPTY;
    case 206: return ENAMETOOLONG;
    case 267: return ENOTDIR;
    case 995:
    case 1223: return ECANCELED;
    case 1460: return ETIMEDOUT;
    case 10004: return EINTR;
    case 10013: return EACCES;
    case 10022: return EINVAL;
    case 10035: return EWOULDBLOCK;
    case 10048: return EADDRINUSE;
    case 10049: return EADDRNOTAVAIL;
    case 10050: return ENETDOWN;
    case 10051: return ENETUNREACH;
    case 10053: return ECONNABORTED;
    case 10054: return ECONNRESET;
    case 10057: return ENOTCONN;
    case 10060: return ETIMEDOUT;
    case 10061: return ECONNREFUSED;
    case 10064: return EHOSTDOWN;
    case 10065: return EHOSTUNREACH;
    default: return 0;
  }
}

}  // namespace

// ---- folders ----

bool CreateDirectoryW(const char16_t *path) {
  std::string host;
  if (!MapPath(path, host)) return false;
  // Makes one level only: a missing parent gives ERROR_PATH_NOT_FOUND. An existing entry of any
  // kind gives ERROR_ALREADY_EXISTS. The process's umask reduces the mode.
  if (::mkdir(host.c_str(), 0777) != 0) return Fail(FolderError(errno));
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool RemoveDirectoryW(const char16_t *path) {
  std::string host;
  if (!MapPath(path, host)) return false;
  struct stat st {};
  // lstat does not follow links, so a link to a folder is refused with ERROR_DIRECTORY instead of
  // being taken for the folder.
  if (::lstat(host.c_str(), &st) != 0)
    return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : FolderError(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::rmdir(host.c_str()) != 0) {
    int e = errno;
    // rmdir may report a folder with contents as EEXIST, which FolderError would turn into
    // "already exists".
    return Fail(e == EEXIST ? ERROR_DIR_NOT_EMPTY : FolderError(e));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool IsExistingFolder(const char16_t *path) {
  std::string host;
  // Makes the same checks as MapPath but without Fail, because "no" is an ordinary answer here and
  // not an error to record.
  if (path == nullptr || *path == 0 || !ToHostPath(path, host) || host.empty()) return false;
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReplaceFileAtomically(const char16_t *from, const char16_t *to) {
  std::string hf, ht;
  if (!MapPath(from, hf) || !MapPath(to, ht)) return false;
  struct stat st {};
  // rename could replace an empty folder with another folder, so a folder as target is refused
  // first. A link to a folder is not one to lstat, and the link itself is replaced.
  if (::lstat(ht.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // An existing file at the target is replaced in one step, so other processes see either the old
  // or the new one. Between file systems this fails with ERROR_NOT_SAME_DEVICE; nothing is copied.
  if (::rename(hf.c_str(), ht.c_str()) != 0) {
    int e = errno;
    return Fail(e == ENOENT ? ERROR_FILE_NOT_FOUND : FolderError(e));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---- identity ----

bool GetFileIdentity(const char16_t *path, uint64_t &device, uint64_t &inode) {
  std::string host;
  if (!MapPath(path, host)) return false;
  struct stat st {};
  // stat follows links, so a link and its target have the same identity. On failure device and
  // inode keep their old values.
  if (::stat(host.c_str(), &st) != 0) return Fail(FolderError(errno));
  device = uint64_t(st.st_dev);
  inode = uint64_t(st.st_ino);
  return true;
}

bool IsSameOrInsideFolder(const char16_t *folder, const char16_t *path) {
  std::string hf, hp;
  if (!MapPath(folder, hf) || !MapPath(path, hp)) return false;
  std::string f = ResolveLoosely(hf);
  std::string p = ResolveLoosely(hp);
  if (f.empty() || p.empty()) return false;
  // The root needs its own case: it already ends in the slash that the test below looks for after
  // the folder's name.
  if (f == "/" || p == f) return true;
  // The slash test keeps neighbours apart: "/data/ab" begins with "/data/a" but is not inside it.
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// ---- volumes ----

bool GetVolumeSpace(const char16_t *path, uint64_t &freeBytes, uint64_t &totalBytes) {
  std::string host;
  if (!MapPath(path, host)) return false;
  std::string at = NearestExisting(host);
  struct statvfs vs {};
  if (::statvfs(at.c_str(), &vs) != 0) return Fail(FolderError(errno));
  // f_bavail leaves out blocks reserved for the superuser, so this is what an ordinary account can
  // use. Block counts are in units of f_frsize: 1000 blocks of 4096 give 4,096,000 bytes.
  freeBytes = uint64_t(vs.f_bavail) * uint64_t(vs.f_frsize);
  totalBytes = uint64_t(vs.f_blocks) * uint64_t(vs.f_frsize);
  return true;
}

bool GetVolumeFacts(const char16_t *path, VolumeFacts &facts) {
  // Cleared before anything can fail, so a caller never sees facts left from an earlier call.
  facts = VolumeFacts{};
  std::string host;
  if (!MapPath(path, host)) return false;
  std::string at = NearestExisting(host);
  struct statvfs vs {};
  struct stat st {};
  if (::statvfs(at.c_str(), &vs) != 0 || ::stat(at.c_str(), &st) != 0) {
    return Fail(FolderError(errno));
  }
  uint64_t fsid = uint64_t(vs.f_fsid);
  // Folds both halves of the id into 32 bits: 0x0000000100000002 gives 2 ^ 1 = 3.
  facts.serialNumber = DWORD(fsid ^ (fsid >> 32));
  facts.flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  if (vs.f_flag & ST_RDONLY) facts.flags |= FILE_READ_ONLY_VOLUME;
  // Mount points are compared with the path as text, so links have to be resolved first.
  std::string real = RealPath(at);
  facts.fileSystemName = FromAscii(MountType(st.st_dev, real.empty() ? at : real).c_str());
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---- process folders ----

std::u16string GetModuleFilePath() {
  Dl_info info{};
  std::string path;
  // Only an absolute name is accepted; a relative one would depend on what the current folder was
  // at loading time.
  if (::dladdr(&g_ModuleMarker, &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    path = RealPath(info.dli_fname);
    if (path.empty()) path = info.dli_fname;
  }
  if (path.empty()) {
    // A name the loader gave without its folder: the mapping that holds the object names the file.
    std::ifstream maps("/proc/self/maps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(&g_ModuleMarker);
    std::string line;
    while (path.empty() && std::getline(maps, line)) {
      unsigned long long low = 0, high = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx", &low, &high) != 2) continue;
      // The end of a mapping is exclusive, so an address equal to high belongs to the next one.
      if (at < low || at >= high) continue;
      size_t slash = line.find('/');
      if (slash != std::string::npos) path = line.substr(slash);
    }
  }
  // The library is part of the program itself: the program's file.
  if (path.empty()) return GetProcessExecutablePath();
  return FromHostPath(path);
}

std::u16string GetProcessExecutablePath() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::u16string();
  return FromHostPath(std::string(buffer.data(), size_t(n)));
}

std::u16string GetCurrentDirectoryPath() {
  std::vector<char> buffer(512);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE) {
      SetLastError(FolderError(errno));
      return std::u16string();
    }
    // ERANGE means the buffer was too short; it grows from 512 to 1024 and so on until the path
    // fits.
    buffer.resize(buffer.size() * 2);
  }
  return FromHostPath(buffer.data());
}

bool SetCurrentDirectoryPath(const char16_t *path) {
  std::string host;
  if (!MapPath(path, host)) return false;
  // The current folder belongs to the whole process, so this changes how relative paths resolve in
  // all its threads.
  if (::chdir(host.c_str()) != 0) return Fail(FolderError(errno));
  return true;
}

std::u16string GetTempFolderPath() {
  const char *base = std::getenv("TMPDIR");
  std::string folder = base != nullptr && *base != 0 ? base : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::u16string windows = FromHostPath(folder);
  // The result ends in a backslash, so callers can append a file name directly.
  if (windows.empty() || windows.back() != u'\\') windows.push_back(u'\\');
  return windows;
}

// ---- system ----

// The errors of account checks, which no errno value stands for, with the system's texts.
static const char *AccountErrorText(DWORD code) {
  switch (code) {
    case 1314: return "A required privilege is not held by the client.";
    case 1326: return "The user name or password is incorrect.";
    case 1327: return "Account restrictions are preventing this user from signing in.";
    case 1332: return "No mapping between account names and security IDs was done.";
    case 1355: return "The specified domain either does not exist or could not be contacted.";
    case 1793: return "The user's account has expired.";
    case 1907: return "The user's password must be changed before signing in.";
    case 1909: return "The referenced account is currently locked out and may not be logged on to.";
    default: return nullptr;
  }
}

std::u16string GetErrorText(DWORD code) {
  // Account codes come first because ErrnoForWin32 has no entry for them and would leave their
  // text empty.
  if (const char *account = AccountErrorText(code)) return FromAscii(account);
  int e = ErrnoForWin32(code);
  if (e == 0) return std::u16string();
  const char *text = ::strerrordesc_np(e);
  return text != nullptr ? FromAscii(text) : std::u16string();
}

std::u16string GetLogonUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd *found = nullptr;
  // A user id without an account entry is reported by a null found with a result of 0, so both are
  // tested. pw_name points into buffer, which must live until the name is converted.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return std::u16string();
  }
  return NameFromHost(found->pw_name);
}

HANDLE OpenProcessTokenForPrivileges() { return &g_TokenObject; }

void CloseTokenHandle(HANDLE) {}

bool AdjustTokenPrivilege(HANDLE token, const char16_t *name, bool enable) {
  if (token != &g_TokenObject) return Fail(ERROR_INVALID_HANDLE);
  const PrivilegeCapabilities *privilege = name != nullptr ? FindPrivilege(name) : nullptr;
  if (privilege == nullptr) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  // All needed bits must be present: with needed = 10, a thread that has only 8 does not hold the
  // privilege.
  const bool held = (EffectiveCapabilities() & privilege->needed) == privilege->needed;
  {
    Recorded &r = Records();
    std::lock_guard lock(r.mutex);
    // Drops the oldest request once 64 are kept. Refused requests are recorded as well, with held
    // false, but a wrong token or an unknown name returns before this point.
    if (r.privileges.size() >= kKeptPrivilegeRequests) r.privileges.erase(r.privileges.begin());
    r.privileges.push_back(PrivilegeRequest{name, enable, held});
  }
  if (!held) return Fail(ERROR_NOT_ALL_ASSIGNED);
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::vector<PrivilegeRequest> RecordedPrivilegeRequests() {
  Recorded &r = Records();
  std::lock_guard lock(r.mutex);
  // Returns a copy made under the lock, so the caller can read it while other threads add
  // requests.
  return r.privileges;
}

void ClearRecordedPrivilegeRequests() {
  Recorded &r = Records();
  std::lock_guard lock(r.mutex);
  r.privileges.clear();
}

bool PeekThreadMessage(UINT &message) {
  // There is never a message to report; only the look is counted. Relaxed order is enough because
  // no other data depends on the counter.
  g_MessageLooks.fetch_add(1, std::memory_order_relaxed);
  message = 0;
  return false;
}

uint64_t MessageQueueLooks() { return g_MessageLooks.load(std::memory_order_relaxed); }

}  // namespace custrel::platform
