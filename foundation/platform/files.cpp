/*
 * Carries Windows-style file calls over to Linux system calls: opening with share modes,
 * attributes, searches, backup streams and CRT-style reading, writing and renaming. Windows
 * attributes are kept as text in an extended attribute, and Compose merges that record with what
 * statx reports. CreateFileW enters a successful open in a process-wide share table under a mutex,
 * RemoveFile and RenameFile consult it, and CloseFile takes the entry out, so descriptors from
 * CreateFileW must go back through CloseFile. Win32-style calls report failure through the last
 * error; CRT-style ones return -1 with errno in CRT numbering.
 */
#include "foundation/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/coding.h"
#include "foundation/platform/blockdevice.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"

namespace custrel::platform {

namespace {

constexpr const char kAttributeName[] = "user.custrel.attributes";

// Bits that SetFileAttributesW sets; the compressed bit only comes through SetFileCompression.
constexpr DWORD kSettable = ATTR_READONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE |
                            ATTR_TEMPORARY | ATTR_OFFLINE | ATTR_NOT_CONTENT_INDEXED;
constexpr DWORD kStored = kSettable | ATTR_COMPRESSED;

// Picks the codes that file calls need; an errno not listed goes on to Win32ErrorFromErrno. EISDIR
// counts as access denied because a folder was opened as if it were a file.
DWORD Win32FromHost(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return Win32ErrorFromErrno(e);
  }
}

bool FailWin32(DWORD error) {
  SetLastError(error);
  return false;
}

int FailCrt(int crtErrno) {
  errno = crtErrno;
  return -1;
}

// Afterwards errno holds a CRT number, for example 40 for ENOSYS, so it must not be passed to
// Win32FromHost or translated again.
int FailCrtHost(int hostErrno) { return FailCrt(CrtErrnoFromHost(hostErrno)); }

// ---- entry facts ----

struct HostStat {
  bool isDir = false;
  bool isLink = false;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t btime = 0;
};

void FromStatx(const struct statx &sx, HostStat &out) {
  out.isDir = S_ISDIR(sx.stx_mode);
  out.isLink = S_ISLNK(sx.stx_mode);
  out.mode = sx.stx_mode;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  // Major number in the upper half, minor in the lower: device 8:1 becomes 0x800000001.
  out.dev = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out.ino = sx.stx_ino;
  out.size = sx.stx_size;
  out.atime = sx.stx_atime.tv_sec;
  out.mtime = sx.stx_mtime.tv_sec;
  // Some file systems keep no birth time; the mask tells, and the time of the last status change
  // then stands in.
  out.btime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
}

// statx relative to a folder descriptor (AT_FDCWD for a path); false with errno.
bool StatAt(int dirfd, const char *name, bool follow, HostStat &out) {
  struct statx sx {};
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  // An empty name makes statx describe dirfd itself, which is how StatFd works.
  if (*name == 0) flags |= AT_EMPTY_PATH;
  if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  FromStatx(sx, out);
  return true;
}

bool StatFd(int fd, HostStat &out) { return StatAt(fd, "", true, out); }

// ---- the attribute record ----

enum class Stored { Present, Absent, Unsupported };

bool ParseAttributes(const char *text, ssize_t n, DWORD &value) {
  // The value has no terminator, so n is its exact length: "0x" and one to eight hex digits, which
  // fit a DWORD without losing bits. "0x21" goes from 2 to 0x21. On failure value is left alone.
  if (n < 3 || n > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  DWORD v = 0;
  for (ssize_t i = 2; i < n; ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = (v << 4) | DWORD(d);
  }
  value = v & kStored;
  return true;
}

Stored Classify(ssize_t n, const char *buf, DWORD &value) {
  // Call this straight after the xattr call, since a negative n is explained by errno. A malformed
  // record counts as absent, as does one longer than the buffer (ERANGE).
  if (n >= 0) return ParseAttributes(buf, n, value) ? Stored::Present : Stored::Absent;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return Stored::Unsupported;
  return Stored::Absent;
}

Stored ReadStoredFd(int fd, DWORD &value) {
  char buf[16];
  ssize_t n = fgetxattr(fd, kAttributeName, buf, sizeof buf);
  return Classify(n, buf, value);
}

Stored ReadStoredPath(const std::string &host, DWORD &value) {
  char buf[16];
  // getxattr follows links, so a caller that wants the link itself has to test isLink first.
  ssize_t n = getxattr(host.c_str(), kAttributeName, buf, sizeof buf);
  return Classify(n, buf, value);
}

int FormatAttributes(DWORD value, char *buf) {
  // Gives 10 characters, such as "0x00000021"; the writers store that length, without the zero.
  return std::snprintf(buf, 16, "0x%08X", unsigned(value & kStored));
}

// 0, or the host errno.
int WriteStoredFd(int fd, DWORD value) {
  char buf[16];
  int n = FormatAttributes(value, buf);
  return fsetxattr(fd, kAttributeName, buf, size_t(n), 0) == 0 ? 0 : errno;
}

int WriteStoredPath(const std::string &host, DWORD value) {
  char buf[16];
  int n = FormatAttributes(value, buf);
  return setxattr(host.c_str(), kAttributeName, buf, size_t(n), 0) == 0 ? 0 : errno;
}

bool IsUnsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

// The Windows attributes of an entry from its facts and its record.
DWORD Compose(const HostStat &st, Stored state, DWORD stored) {
  if (st.isLink) return ATTR_REPARSE_POINT;
  DWORD a;
  if (state == Stored::Present) {
    a = stored & kStored;
  } else {
    a = st.isDir ? 0 : ATTR_ARCHIVE;
    // Write bits count only where records are impossible: a 0444 file without a record is archive
    // plus read-only there, but just archive on a file system that could hold one.
    if (state == Stored::Unsupported && !st.isDir && (st.mode & 0222) == 0) a |= ATTR_READONLY;
  }
  if (st.isDir) a |= ATTR_DIRECTORY;
  // The normal bit stands alone: a file whose record is 0 gets it, a folder does not.
  if (a == 0) a = ATTR_NORMAL;
  return a;
}

// Read-only kept in the write bits where no record can be kept.
int ApplyReadOnlyToMode(const std::string &host, const HostStat &st, bool readOnly) {
  mode_t mode = st.mode & 07777;
  // 0644 made read-only becomes 0444, and back again 0644: just the owner's write bit returns. A
  // mode that already has some write bit is left as it is when read-only is off.
  mode_t wanted = readOnly ? (mode & ~mode_t(0222)) : ((mode & 0222) ? mode : (mode | 0200));
  if (wanted == mode) return 0;
  return chmod(host.c_str(), wanted) == 0 ? 0 : errno;
}

// ---- the share table ----

struct OpenRecord {
  int fd;
  bool read;
  bool write;
  bool del;
  // What this open lets others do; the three flags above are what it does itself.
  DWORD share;
};

using FileKey = std::pair<uint64_t, uint64_t>;

// Both maps change together under the mutex: a descriptor in byFd has its record in the byFile
// list of that key. Opens by other processes are not seen here.
struct ShareTable {
  std::mutex mutex;
  std::map<FileKey, std::vector<OpenRecord>> byFile;
  std::map<int, FileKey> byFd;
};

ShareTable &Shares() {
  static ShareTable *table = new ShareTable;  // lives for the process
  return *table;
}

// Sharing has to agree both ways: the new open's access against what earlier opens allow, and
// their access against what the new one allows. A reader that shares reading alone blocks a writer
// even if the writer shares everything.
bool Conflicts(const std::vector<OpenRecord> &opens, const OpenRecord &n) {
  for (const OpenRecord &e : opens) {
    if (n.read && !(e.share & FILE_SHARE_READ)) return true;
    if (n.write && !(e.share & FILE_SHARE_WRITE)) return true;
    if (n.del && !(e.share & FILE_SHARE_DELETE)) return true;
    if (e.read && !(n.share & FILE_SHARE_READ)) return true;
    if (e.write && !(n.share & FILE_SHARE_WRITE)) return true;
    if (e.del && !(n.share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// True when some open of the file does not let it be deleted or renamed.
bool OpenWithoutShareDelete(const HostStat &st) {
  ShareTable &t = Shares();
  std::lock_guard lock(t.mutex);
  // Matching by device and inode finds opens made through another hard link too.
  auto it = t.byFile.find(FileKey(st.dev, st.ino));
  if (it == t.byFile.end()) return false;
  for (const OpenRecord &e : it->second) {
    if (!(e.share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// ---- names ----

char16_t FoldCase(char16_t c) {
  // Upper-cases one UTF-16 unit for Latin-1, basic Greek and Cyrillic; other letters compare
  // exactly.
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if (c < 0x80) return c;
  // 0xF7 is the division sign; minus 32 would make it the multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  if (c == 0xFF) return 0x178;
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  // Final sigma, 0x3C2, would land on the unassigned 0x3A2, so it stays as it is.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 32);
  return c;
}

// Remembers just the last star and, on a mismatch, lets it swallow one more character. For "*.txt"
// and "a.b.txt" the star first takes "a", fails at "b", and grows until it holds "a.b".
bool GlobMatch(std::u16string_view mask, std::u16string_view name) {
  size_t m = 0, n = 0, starM = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || FoldCase(mask[m]) == FoldCase(name[n]))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (starM != std::u16string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

// The matching rules of a Windows search mask.
bool MaskMatch(std::u16string_view mask, std::u16string_view name) {
  if (mask == u"*" || mask == u"*.*") return true;
  if (GlobMatch(mask, name)) return true;
  // "name.*" also matches "name"; "*." matches names without an extension.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*") {
    if (GlobMatch(mask.substr(0, mask.size() - 2), name)) return true;
  }
  if (mask.size() >= 1 && mask.back() == u'.' && name.find(u'.') == std::u16string_view::npos) {
    return GlobMatch(mask.substr(0, mask.size() - 1), name);
  }
  return false;
}

struct Search {
  // Stays open for the whole search, because FillFind looks entries up relative to it.
  DIR *dir = nullptr;
  std::string hostFolder;
  // Filled, filtered and sorted by FindFirstFileW; the host bytes are kept because they are what
  // the system calls need.
  std::vector<std::pair<std::u16string, std::string>> names;  // (UTF-16, host bytes)
  size_t next = 0;
};

bool FillFind(Search &s, size_t index, FindData &data) {
  const std::string &hostName = s.names[index].second;
  HostStat st;
  if (!StatAt(dirfd(s.dir), hostName.c_str(), false, st)) return false;
  DWORD stored = 0;
  Stored state = Stored::Absent;
  if (!st.isLink) {
    std::string full = s.hostFolder;
    if (full.empty() || full.back() != '/') full.push_back('/');
    full += hostName;
    state = ReadStoredPath(full, stored);
  }
  data.attributes = Compose(st, state, stored);
  data.creationTime = st.btime;
  data.accessTime = st.atime;
  data.writeTime = st.mtime;
  data.size = (st.isDir && !st.isLink) ? 0 : st.size;
  data.name = s.names[index].first;
  return true;
}

bool NextFind(Search &s, FindData &data) {
  while (s.next < s.names.size()) {
    size_t i = s.next++;
    if (FillFind(s, i, data)) return true;  // an entry that vanished is passed over
  }
  return FailWin32(ERROR_NO_MORE_FILES);
}

// 20 bytes: id at 0, attributes at 4, size at 8, name size at 16, the offsets WriteBackupStream
// reads.
void PutStreamHeader(std::vector<BYTE> &out, DWORD id, uint64_t size) {
  Append32(out, id);
  Append32(out, 0);  // stream attributes
  Append64(out, size);
  Append32(out, 0);  // name size
}

constexpr BYTE kSecurityMagic[4] = {'P', 'X', 'S', 'D'};
// The magic and four 32-bit values: version, uid, gid, mode; 4 + 16 = 20.
constexpr size_t kSecurityPayload = 20;

// Returns 0 or a host errno and leaves the source in place; RenameFile removes it after success.
int CopyFileAcross(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return errno;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : EXDEV;  // only plain files move by copying
    close(in);
    return e;
  }
  // O_EXCL means the target was made here, so removing it after an error cannot hit an older file.
  int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int error = 0;
  CPageBuffer buffer(1 << 20);
  if (!buffer) error = ENOMEM;
  while (!error) {
    ssize_t n = read(in, buffer.chars(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out, buffer.chars() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  if (!error) {
    char attr[16];
    ssize_t n = fgetxattr(in, kAttributeName, attr, sizeof attr);
    if (n > 0) fsetxattr(out, kAttributeName, attr, size_t(n), 0);
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
      // Not privileged: the moved file belongs to the mover, as a copy would.
    }
    // Set after the data, since each write would renew the modification time.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  // close can be the first to report a failed write; the copy is then removed and the source kept.
  if (close(out) != 0 && !error) error = errno;
  close(in);
  if (error) unlink(to.c_str());
  return error;
}

}  // namespace

int CrtErrnoFromHost(int e) {
  switch (e) {
    case 0: return 0;
    case ENOTBLK: return kCrtEINVAL;
    case ETXTBSY: return kCrtEACCES;
    case EDEADLK: return 36;
    case ENAMETOOLONG: return kCrtENAMETOOLONG;
    case ENOLCK: return 39;
    case ENOSYS: return 40;
    case ENOTEMPTY: return kCrtENOTEMPTY;
    case EILSEQ: return 42;
    case ELOOP: return kCrtENOENT;
    case EDQUOT: return kCrtENOSPC;
    case EOVERFLOW: return kCrtEFBIG;
    // 1 to 34 mean the same in both numberings, apart from ENOTBLK and ETXTBSY, handled above; an
    // unknown number becomes EINVAL.
    default: return (e >= 1 && e <= 34) ? e : kCrtEINVAL;
  }
}

// Opens first, then checks the descriptor, enters the share table, and only then truncates and
// writes attributes, so a refused open leaves an existing file's content and attributes as they
// were.
int CreateFileW(const char16_t *path, DWORD access, DWORD share, DWORD creation,
                DWORD flagsAndAttributes) {
  std::string host;
  if (!path || !ToHostPath(path, host) || host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  const bool wantWrite =
      access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  const bool wantDelete = access & (DELETE_ACCESS | GENERIC_ALL);
  const bool truncate = creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING;
  const bool backup = flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;
  if (creation == TRUNCATE_EXISTING && !wantWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Asking for neither reading nor writing still needs a descriptor, so it is opened for reading;
  // the share record keeps read false.
  const int accmode = wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  // O_NONBLOCK only for the open itself: a named pipe must not hold the caller up (it is refused
  // below); it is cleared again for everything else.
  const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                   ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0);

  int fd = -1;
  bool created = false;
  // Tries the existing file, then an exclusive creation, so created is certain. Losing the race to
  // another creator gives EEXIST and another round. After eight rounds the open is refused; with
  // CREATE_ALWAYS a link with a missing target ends that way, as it cannot be opened and still
  // blocks creation.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (creation != CREATE_NEW) {
      fd = open(host.c_str(), accmode | base);
      if (fd >= 0) break;
      int e = errno;
      // This comes up when writing was asked for; a folder opened for reading succeeds here and is
      // judged by the isDir check further down.
      if (e == EISDIR) {
        if (!backup) {
          SetLastError(ERROR_ACCESS_DENIED);
          return -1;
        }
        fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | base);
        if (fd >= 0) break;
        e = errno;
      }
      if (e != ENOENT || creation == OPEN_EXISTING || creation == TRUNCATE_EXISTING) {
        SetLastError(Win32FromHost(e));
        return -1;
      }
    }
    fd = open(host.c_str(), accmode | base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST || creation == CREATE_NEW) {
      SetLastError(Win32FromHost(errno));
      return -1;
    }
  }
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  // Usable until the share record is entered. The error is worked out before the call, because
  // close may change errno.
  auto abandon = [&](DWORD error) {
    close(fd);
    if (created) unlink(host.c_str());
    SetLastError(error);
    return -1;
  };
  if (fd >= kFirstNonLocalDescriptor) return abandon(ERROR_TOO_MANY_OPEN_FILES);
  HostStat st;
  if (!StatFd(fd, st)) return abandon(Win32FromHost(errno));
  if (st.isDir && !backup) return abandon(ERROR_ACCESS_DENIED);
  if (S_ISFIFO(st.mode) || S_ISSOCK(st.mode)) return abandon(ERROR_ACCESS_DENIED);
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return abandon(Win32FromHost(errno));

  DWORD stored = 0;
  Stored state = Stored::Absent;
  if (!created && !st.isDir) {
    state = ReadStoredFd(fd, stored);
    DWORD attrs = Compose(st, state, stored);
    if ((attrs & ATTR_READONLY) && (wantWrite || wantDelete || truncate)) {
      return abandon(ERROR_ACCESS_DENIED);
    }
    // Overwriting a hidden or system file requires the caller to name the same attribute;
    // CREATE_ALWAYS on a hidden file without ATTR_HIDDEN is denied.
    if (truncate && (((attrs & ATTR_HIDDEN) && !(flagsAndAttributes & ATTR_HIDDEN)) ||
                     ((attrs & ATTR_SYSTEM) && !(flagsAndAttributes & ATTR_SYSTEM)))) {
      return abandon(ERROR_ACCESS_DENIED);
    }
  }

  {
    ShareTable &t = Shares();
    // One lock spans the check and the entry, or two threads could both pass Conflicts with opens
    // that exclude each other.
    std::lock_guard lock(t.mutex);
    OpenRecord rec{fd, wantRead, wantWrite, wantDelete, share & 7};
    FileKey key(st.dev, st.ino);
    auto &opens = t.byFile[key];
    if (Conflicts(opens, rec)) {
      if (opens.empty()) t.byFile.erase(key);
      // abandon closes the descriptor directly; CloseFile would wait for the mutex held here.
      return abandon(ERROR_SHARING_VIOLATION);
    }
    opens.push_back(rec);
    t.byFd[fd] = key;
  }

  // Truncation waits until here because O_TRUNC at the open would have emptied a file whose open
  // is then refused.
  if (!created && truncate && !st.isDir && st.size != 0) {
    int rc;
    if (wantWrite) {
      rc = ftruncate(fd, 0);
    } else {
      // Created-always with read access only: truncate through a second, writable descriptor.
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      int wfd = open(self, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      rc = wfd < 0 ? -1 : ftruncate(wfd, 0);
      if (wfd >= 0) {
        int e = errno;
        close(wfd);
        errno = e;
      }
    }
    if (rc != 0) {
      // The share record exists by now, so CloseFile has to undo it; the error is taken first
      // because closing may change errno.
      DWORD error = Win32FromHost(errno);
      CloseFile(fd);
      SetLastError(error);
      return -1;
    }
  }

  if (!st.isDir) {
    if (created || creation == CREATE_ALWAYS) {
      // A new or overwritten file takes the given attributes and the archive attribute.
      DWORD want = (flagsAndAttributes & kSettable) | ATTR_ARCHIVE;
      // Archive alone is what Compose assumes without a record, so none is written and an old one
      // is dropped.
      if (want == ATTR_ARCHIVE) {
        if (!created && state == Stored::Present) fremovexattr(fd, kAttributeName);
      } else if (IsUnsupported(WriteStoredFd(fd, want)) && (want & ATTR_READONLY)) {
        fchmod(fd, st.mode & 07777 & ~mode_t(0222));
      }
    } else if (wantWrite && !backup && state == Stored::Present && !(stored & ATTR_ARCHIVE)) {
      WriteStoredFd(fd, stored | ATTR_ARCHIVE);  // a file opened for change needs backing up
    }
  }
  SetLastError(ERROR_SUCCESS);
  return fd;
}

bool SetEndOfFile(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return FailWin32(Win32FromHost(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) return FailWin32(Win32FromHost(errno));
  // Growing reserves real space: at size 100 and position 1000, 900 bytes from 100 on are
  // allocated, so a full disk shows now and not at a later write.
  if (pos > st.st_size) {
    if (fallocate(fd, 0, st.st_size, pos - st.st_size) == 0) return true;
    int e = errno;
    if (e != EOPNOTSUPP && e != ENOSYS) {
      if (e == EBADF) e = EACCES;
      return FailWin32(Win32FromHost(e));
    }
  }
  if (ftruncate(fd, pos) != 0) {
    // ftruncate gives EINVAL for a descriptor not open for writing, which Windows calls access
    // denied.
    int e = errno == EINVAL ? EACCES : errno;
    return FailWin32(Win32FromHost(e));
  }
  return true;
}

bool SetFileCompression(int fd) {
  HostStat st;
  if (!StatFd(fd, st)) return FailWin32(Win32FromHost(errno));
  DWORD stored = 0;
  Stored state = ReadStoredFd(fd, stored);
  if (state == Stored::Unsupported) return true;  // the file system keeps no such mark
  // Compose fills in the archive bit a file without a record has by default; a record holding the
  // compressed bit alone would lose it.
  DWORD attrs = Compose(st, state, stored) & kStored;
  int e = WriteStoredFd(fd, attrs | ATTR_COMPRESSED);
  if (e && !IsUnsupported(e)) return FailWin32(Win32FromHost(e));
  return true;
}

DWORD GetFileAttributesW(const char16_t *path) {
  std::string host;
  if (!path || !ToHostPath(path, host) || host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_ATTRIBUTES;
  }
  HostStat st;
  if (!StatAt(AT_FDCWD, host.c_str(), false, st)) {
    SetLastError(Win32FromHost(errno));
    return INVALID_ATTRIBUTES;
  }
  DWORD stored = 0;
  Stored state = st.isLink ? Stored::Absent : ReadStoredPath(host, stored);
  return Compose(st, state, stored);
}

bool SetFileAttributesW(const char16_t *path, DWORD attributes) {
  std::string host;
  if (!path || !ToHostPath(path, host) || host.empty()) return FailWin32(ERROR_PATH_NOT_FOUND);
  HostStat st;
  if (!StatAt(AT_FDCWD, host.c_str(), false, st)) return FailWin32(Win32FromHost(errno));
  if (st.isLink) return FailWin32(ERROR_ACCESS_DENIED);
  DWORD stored = 0;
  Stored state = ReadStoredPath(host, stored);
  DWORD keep = state == Stored::Present ? (stored & ATTR_COMPRESSED) : 0;
  DWORD want = (attributes & kSettable) | keep;
  if (state == Stored::Unsupported) {
    // A folder's write bits are left alone: clearing them would stop files being created in it.
    if (st.isDir) return true;
    int e = ApplyReadOnlyToMode(host, st, want & ATTR_READONLY);
    return e ? FailWin32(Win32FromHost(e)) : true;
  }
  if (st.isDir && want == 0 && state != Stored::Present) return true;  // nothing to keep
  // For a file even 0 is written: no record would mean archive, while a record of 0 means normal.
  int e = WriteStoredPath(host, want);
  if (e == 0) return true;
  if (IsUnsupported(e)) {
    if (st.isDir) return true;
    e = ApplyReadOnlyToMode(host, st, want & ATTR_READONLY);
    return e ? FailWin32(Win32FromHost(e)) : true;
  }
  return FailWin32(Win32FromHost(e));
}

void *FindFirstFileW(const char16_t *pattern, FindData &data) {
  if (!pattern) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string_view p(pattern);
  size_t cut = p.find_last_of(u"\\/");
  std::u16string folder;
  std::u16string_view mask;
  if (cut == std::u16string_view::npos) {
    folder.assign(1, u'.');
    mask = p;
  } else {
    // "C:\dir\*.txt" gives folder "C:\dir" and mask "*.txt"; for "\*" the cut is 0 and the slash
    // itself is the folder.
    folder = std::u16string(p.substr(0, cut == 0 ? 1 : cut));
    mask = p.substr(cut + 1);
  }
  // "C:\*" leaves "C:", which needs the backslash back to mean the drive's root.
  if (folder.size() == 2 && folder[1] == u':') folder.push_back(u'\\');
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::string host;
  if (!ToHostPath(folder.c_str(), host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  if (host.empty()) host.assign(1, '.');
  DIR *dir = opendir(host.c_str());
  if (!dir) {
    int e = errno;
    SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromHost(e));
    return nullptr;
  }
  auto *s = new Search;
  s->dir = dir;
  s->hostFolder = host;
  errno = 0;
  // The whole folder is read now, so entries made later are not found by this search.
  while (dirent *ent = readdir(dir)) {
    std::u16string name = NameFromHost(ent->d_name);
    if (MaskMatch(mask, name)) s->names.emplace_back(std::move(name), ent->d_name);
  }
  auto rank = [](const std::u16string &n) { return n == u"." ? 0 : n == u".." ? 1 : 2; };
  // Orders by folded letters, then by length, then by exact units. The last step is needed because
  // Linux can hold "Readme" and "README" side by side, and their order must be fixed.
  std::sort(s->names.begin(), s->names.end(), [&](const auto &a, const auto &b) {
    int ra = rank(a.first), rb = rank(b.first);
    if (ra != rb) return ra < rb;
    size_t n = std::min(a.first.size(), b.first.size());
    for (size_t i = 0; i < n; ++i) {
      char16_t x = FoldCase(a.first[i]), y = FoldCase(b.first[i]);
      if (x != y) return x < y;
    }
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  if (!NextFind(*s, data)) {
    FindClose(s);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The caller now owns the search and ends it with FindClose.
  return s;
}

bool FindNextFileW(void *search, FindData &data) {
  if (!search) return FailWin32(ERROR_INVALID_HANDLE);
  return NextFind(*static_cast<Search *>(search), data);
}

void FindClose(void *search) {
  auto *s = static_cast<Search *>(search);
  if (!s) return;
  if (s->dir) closedir(s->dir);
  delete s;
}

UINT GetDriveTypeW(const char16_t *root) {
  if (!root || !root[0] || root[1] != u':') return DRIVE_NO_ROOT_DIR;
  if (!IsDriveMapped(root[0])) return DRIVE_NO_ROOT_DIR;
  char16_t drive[4] = {root[0], u':', u'\\', 0};
  std::string host;
  if (!ToHostPath(drive, host)) return DRIVE_NO_ROOT_DIR;
  HostStat st;
  if (!StatAt(AT_FDCWD, host.c_str(), true, st) || !st.isDir) return DRIVE_NO_ROOT_DIR;
  // The kind of the device that holds the drive's folder; a folder on no known device counts as
  // a fixed disk.
  MountedDevice mounted;
  if (!FindMountedDevice(host, mounted)) return DRIVE_FIXED;
  switch (mounted.kind) {
    case DriveKind::Removable: return DRIVE_REMOVABLE;
    case DriveKind::CdRom: return DRIVE_CDROM;
    case DriveKind::Remote: return DRIVE_REMOTE;
    case DriveKind::Fixed: break;
  }
  return DRIVE_FIXED;
}

bool ReadBackupStreams(int fd, std::vector<BYTE> &streams) {
  streams.clear();
  HostStat st;
  if (!StatFd(fd, st)) return FailWin32(Win32FromHost(errno));
  // The security stream always comes first, since applying it removes access lists that the EA
  // stream then brings back.
  PutStreamHeader(streams, BACKUP_SECURITY_DATA, kSecurityPayload);
  streams.insert(streams.end(), kSecurityMagic, kSecurityMagic + 4);
  Append32(streams, 1);  // version
  Append32(streams, st.uid);
  Append32(streams, st.gid);
  Append32(streams, st.mode & 07777);

  ssize_t listSize = flistxattr(fd, nullptr, 0);
  if (listSize < 0) {
    if (IsUnsupported(errno)) return true;
    return FailWin32(Win32FromHost(errno));
  }
  std::vector<char> names(size_t(listSize) + 1);
  listSize = flistxattr(fd, names.data(), names.size());
  if (listSize < 0) return FailWin32(Win32FromHost(errno));
  std::vector<BYTE> payload;
  for (ssize_t i = 0; i < listSize;) {
    const char *name = names.data() + i;
    size_t len = std::strlen(name);
    i += ssize_t(len) + 1;
    if (len == 0 || std::strcmp(name, kAttributeName) == 0) continue;
    ssize_t vsize = fgetxattr(fd, name, nullptr, 0);
    if (vsize < 0) continue;  // removed meanwhile, or not readable
    // The extra byte keeps the size above 0, which would turn the call into a size query.
    std::vector<char> value(size_t(vsize) + 1);
    vsize = fgetxattr(fd, name, value.data(), value.size());
    if (vsize < 0) continue;
    // Two lengths, then name and value without terminators: "user.a" with 3 bytes takes 4 + 4 + 6
    // + 3 = 17.
    Append32(payload, uint32_t(len));
    Append32(payload, uint32_t(vsize));
    payload.insert(payload.end(), name, name + len);
    payload.insert(payload.end(), value.begin(), value.begin() + vsize);
  }
  if (!payload.empty()) {
    PutStreamHeader(streams, BACKUP_EA_DATA, payload.size());
    streams.insert(streams.end(), payload.begin(), payload.end());
  }
  return true;
}

bool WriteBackupStream(int fd, const BYTE *record, size_t length) {
  if (!record || length < kStreamHeaderSize) return FailWin32(ERROR_INVALID_DATA);
  DWORD id = Get32(record);
  uint64_t size = Get64(record + 8);
  DWORD nameSize = Get32(record + 16);
  if (uint64_t(kStreamHeaderSize) + nameSize + size != length) return FailWin32(ERROR_INVALID_DATA);
  const BYTE *data = record + kStreamHeaderSize + nameSize;
  if (id == BACKUP_SECURITY_DATA) {
    if (size != kSecurityPayload || std::memcmp(data, kSecurityMagic, 4) != 0 ||
        Get32(data + 4) != 1) {
      return FailWin32(ERROR_INVALID_DATA);
    }
    uint32_t uid = Get32(data + 8), gid = Get32(data + 12), mode = Get32(data + 16);
    HostStat st;
    if (!StatFd(fd, st)) return FailWin32(Win32FromHost(errno));
    // The access lists belong to the security being replaced; the EA stream brings the source's.
    fremovexattr(fd, "system.posix_acl_access");
    if (st.isDir) fremovexattr(fd, "system.posix_acl_default");
    if ((uid != st.uid || gid != st.gid) && fchown(fd, uid, gid) != 0) {
      return FailWin32(Win32FromHost(errno));
    }
    // After fchown, because changing the owner can clear the set-user-ID and set-group-ID bits.
    if (fchmod(fd, mode & 07777) != 0) return FailWin32(Win32FromHost(errno));
    return true;
  }
  if (id == BACKUP_EA_DATA) {
    size_t pos = 0;
    while (pos < size) {
      if (size - pos < 8) return FailWin32(ERROR_INVALID_DATA);
      uint32_t nlen = Get32(data + pos), vlen = Get32(data + pos + 4);
      pos += 8;
      // Linux allows names of up to 255 bytes; the sum is made in 64 bits so two large lengths
      // cannot wrap.
      if (nlen == 0 || nlen > 255 || uint64_t(nlen) + vlen > size - pos) {
        return FailWin32(ERROR_INVALID_DATA);
      }
      std::string name(reinterpret_cast<const char *>(data + pos), nlen);
      pos += nlen;
      // c_str would cut the name at an inner zero and set a different attribute.
      if (name.find('\0') != std::string::npos) return FailWin32(ERROR_INVALID_DATA);
      if (name != kAttributeName && fsetxattr(fd, name.c_str(), data + pos, vlen, 0) != 0) {
        return FailWin32(Win32FromHost(errno));
      }
      pos += vlen;
    }
    return true;
  }
  return true;  // a stream this system has no use for
}

// The record goes before the descriptor is closed, because the number can be handed out again at
// once. A descriptor without a record is just closed.
int CloseFile(int fd) {
  ShareTable &t = Shares();
  std::lock_guard lock(t.mutex);
  auto it = t.byFd.find(fd);
  if (it != t.byFd.end()) {
    auto fit = t.byFile.find(it->second);
    if (fit != t.byFile.end()) {
      auto &v = fit->second;
      v.erase(std::remove_if(v.begin(), v.end(), [&](const OpenRecord &r) { return r.fd == fd; }),
              v.end());
      if (v.empty()) t.byFile.erase(fit);
    }
    t.byFd.erase(it);
  }
  // On Linux the descriptor is gone even after EINTR, so that is no failure and must not be
  // retried.
  if (close(fd) != 0 && errno != EINTR) return FailCrtHost(errno);
  return 0;
}

int ReadFile(int fd, void *buffer, unsigned size) {
  if (!buffer && size) return FailCrt(kCrtEINVAL);
  size_t want = std::min<size_t>(size, INT_MAX);
  for (;;) {
    ssize_t n = read(fd, buffer, want);
    if (n >= 0) return int(n);
    if (errno != EINTR) return FailCrtHost(errno == EISDIR ? EACCES : errno);
  }
}

int WriteFile(int fd, const void *buffer, unsigned size) {
  if (!buffer && size) return FailCrt(kCrtEINVAL);
  size_t want = std::min<size_t>(size, INT_MAX);
  size_t done = 0;
  const char *p = static_cast<const char *>(buffer);
  while (done < want) {
    ssize_t n = write(fd, p + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // Bytes already written are reported as a short count; the error itself shows up only if a
      // later call meets it again.
      if (done > 0) return int(done);
      return FailCrtHost(e);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return int(done);
}

int64_t SeekFile(int fd, int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return FailCrt(kCrtEINVAL);
  }
  // A position past the end is allowed; the file grows at the next write or by SetEndOfFile.
  off_t r = lseek(fd, off_t(offset), whence);
  if (r < 0) return FailCrtHost(errno);
  return int64_t(r);
}

int RemoveFile(const char16_t *path) {
  std::string host;
  if (!path || !ToHostPath(path, host) || host.empty()) return FailCrt(kCrtENOENT);
  HostStat st;
  if (!StatAt(AT_FDCWD, host.c_str(), false, st)) return FailCrtHost(errno);
  if (st.isDir) return FailCrt(kCrtEACCES);
  // A link is removed itself, whatever its target's attributes or opens.
  if (!st.isLink) {
    DWORD stored = 0;
    Stored state = ReadStoredPath(host, stored);
    // unlink looks at the folder's permissions and not at the file's, so read-only and open files
    // have to be refused here.
    if (Compose(st, state, stored) & ATTR_READONLY) return FailCrt(kCrtEACCES);
    if (OpenWithoutShareDelete(st)) return FailCrt(kCrtEACCES);
  }
  if (unlink(host.c_str()) != 0) return FailCrtHost(errno);
  return 0;
}

int RenameFile(const char16_t *from, const char16_t *to) {
  std::string hf, ht;
  if (!from || !to || !ToHostPath(from, hf) || !ToHostPath(to, ht) || hf.empty() || ht.empty()) {
    return FailCrt(kCrtENOENT);
  }
  HostStat st;
  if (!StatAt(AT_FDCWD, hf.c_str(), false, st)) return FailCrtHost(errno);
  if (!st.isLink && OpenWithoutShareDelete(st)) return FailCrt(kCrtEACCES);
  // The kernel refuses an existing target in the same step, with EEXIST. A read-only file may be
  // renamed.
  if (renameat2(AT_FDCWD, hf.c_str(), AT_FDCWD, ht.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e == EINVAL) {
    // The file system cannot refuse to replace by itself: a hard link can, for files.
    if (!st.isDir && link(hf.c_str(), ht.c_str()) == 0) {
      if (unlink(hf.c_str()) != 0) return FailCrtHost(errno);
      return 0;
    }
    if (!st.isDir && errno == EEXIST) return FailCrt(kCrtEACCES);
    HostStat target;
    if (StatAt(AT_FDCWD, ht.c_str(), false, target)) return FailCrt(kCrtEACCES);
    if (rename(hf.c_str(), ht.c_str()) == 0) return 0;
    e = errno;
  }
  if (e == EEXIST || e == ENOTEMPTY) return FailCrt(kCrtEACCES);
  if (e == EXDEV) {
    if (st.isDir) return FailCrt(kCrtEXDEV);
    HostStat target;
    if (StatAt(AT_FDCWD, ht.c_str(), false, target)) return FailCrt(kCrtEACCES);
    int ce = CopyFileAcross(hf, ht);
    if (ce) return FailCrtHost(ce);
    // The source goes only after the copy is complete and closed.
    if (unlink(hf.c_str()) != 0) return FailCrtHost(errno);
    return 0;
  }
  return FailCrtHost(e);
}

int SetFileTimes(const char16_t *path, int64_t accessTime, int64_t modificationTime) {
  std::string host;
  if (!path || !ToHostPath(path, host) || host.empty()) return FailCrt(kCrtENOENT);
  // utimensat takes access time first; fractions of a second become 0, and links are followed.
  struct timespec times[2] = {{time_t(accessTime), 0}, {time_t(modificationTime), 0}};
  if (utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) return FailCrtHost(errno);
  return 0;
}

int StatFile(const char16_t *path, FileInfo &info) {
  info = FileInfo{};
  std::string host;
  if (!path || !ToHostPath(path, host) || host.empty()) return FailCrt(kCrtENOENT);
  HostStat st;
  if (!StatAt(AT_FDCWD, host.c_str(), true, st)) return FailCrtHost(errno);
  HostStat lst;
  // The facts describe the link's target; this second look just tells whether the path itself is a
  // link, so Compose below never reports a reparse point.
  info.isLink = StatAt(AT_FDCWD, host.c_str(), false, lst) && lst.isLink;
  DWORD stored = 0;
  Stored state = ReadStoredPath(host, stored);
  info.isDirectory = st.isDir;
  info.attributes = Compose(st, state, stored);
  info.size = st.isDir ? 0 : st.size;
  info.accessTime = st.atime;
  info.writeTime = st.mtime;
  info.creationTime = st.btime;
  return 0;
}

}  // namespace custrel::platform
