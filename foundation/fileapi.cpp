/*
 * Gives the program one set of file operations that work alike on the host's files and on file
 * systems registered at run time. Calls that take a path first ask the registered file systems
 * whether it is theirs, and go to the platform layer only if none claims it. Calls that take a
 * handle decide by its number: numbers from FIRST_HANDLE up stand for slots in a shared handle
 * table, lower ones are platform descriptors. Opening, attributes, times, security streams,
 * searches and the drive list are built on that choice. Registration and slot allocation take
 * locks, while lookups use atomic loads instead.
 */
#include "foundation/fileapi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/filehandle.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/files.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/strconv.h"

namespace pf = custrel::platform;

CFileAPI::CAnsiCharEncode CFileAPI::AnsiCharEncodeMode = CFileAPI::ANSI_ENCODE_DEFAULT;
// Filled from the front without gaps. Path lookup stops at the first null entry, so clearing one
// in the middle would hide those behind it.
CFileAPI::CFileSystem *CFileAPI::FileSystemObjects[CFileAPI::MAX_FILE_SYSTEMS] = {};
CFileAPI::CFileSystem::CHandleStorage CFileAPI::CFileSystem::Handles;

namespace {

// The slot handed out last (guarded by the table lock).
int g_LastHandleSlot = 0;

std::mutex &RegistrationMutex() {
  // Made at the first use, so that file systems can register during static initialisation, and
  // never deleted, so that it also outlives the static objects.
  static std::mutex *m = new std::mutex;
  return *m;
}

CFileAPI::CFileSystem *LoadFileSystem(int i) {
  // Pairs with the release store in add_file_system: whoever sees the pointer also sees the object
  // as it was when registered.
  return std::atomic_ref<CFileAPI::CFileSystem *>(CFileAPI::FileSystemObjects[i])
      .load(std::memory_order_acquire);
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Makes the missing folders above a file, outermost first, as far as they can be made; the open
// that follows reports what is still missing. The file layer keeps this small walk of its own
// rather than calling up into the folder utilities, which stand on the file layer.
void MakeParentFolders(const char16_t *path) {
  std::u16string folder(path);
  const size_t end = folder.find_last_of(u"\\/");
  if (end == std::u16string::npos) return;
  folder.resize(end);
  while (folder.size() > 1 && IsSep(folder.back())) folder.pop_back();
  // An existing folder ends the recursion. For "C:\a\b\f.txt" with only "C:\a" present, the first
  // call finds "C:\a\b" missing, the second finds "C:\a" and returns, and then "C:\a\b" is made.
  if (folder.empty() || pf::IsExistingFolder(folder.c_str())) return;
  MakeParentFolders(folder.c_str());
  pf::CreateDirectoryW(folder.c_str());
}

size_t TextLength(const char16_t *s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

// The run-time library's error number for a failed CreateFileW.
int ErrnoFromOpenError(DWORD error) {
  // The result goes both into errno and into the failed handle that open returns. A system error
  // not listed here becomes 22.
  switch (error) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 161:
    case 206: return 2;
    case 5:
    case 32: return 13;
    case 80: return 17;
    default: return 22;
  }
}

// A Windows path with the long-name copy when there is one.
class CLocalName {
 public:
  explicit CLocalName(const char16_t *path)
      : m_Copy(CFileAPI::GetLongWin32FileName(path, -1)), m_Path(m_Copy ? m_Copy : path) {}
  // Frees only a copy; for a name used as it stands m_Copy is null. In that case m_Path is the
  // caller's own pointer, so the object must not outlive the caller's text.
  ~CLocalName() { CFileAPI::FreeUNICODEFileName(m_Copy); }
  CLocalName(const CLocalName &) = delete;
  CLocalName &operator=(const CLocalName &) = delete;
  operator const char16_t *() const { return m_Path; }

 private:
  // Must stay declared before m_Path, whose initialiser reads it; members are initialised in the
  // order of declaration.
  char16_t *m_Copy;
  const char16_t *m_Path;
};

uint16_t ModeFor(bool folder, DWORD attributes) {
  // The owner bits are set first and then repeated for group and others. A writable file goes from
  // 0x8180 to 0x81B6, a read-only one from 0x8100 to 0x8124, and a writable folder ends as 0x41FF.
  uint16_t mode = folder ? 0x4040 : 0x8000;
  mode |= 0x100;
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) mode |= 0x80;
  mode |= uint16_t(((mode & 0x1C0) >> 3) | ((mode & 0x1C0) >> 6));
  return mode;
}

// Stands in for a mapped root that the platform cannot stat: a writable folder with size and times
// of zero.
void FolderStat(_stat64 *st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = ModeFor(true, 0);
  st->st_nlink = 1;
}

bool IsDriveRootText(const char16_t *path) { return TextLength(path) == 3 && path[1] == u':'; }

CFileAPI::CFileSystem::CHandleInfo *SlotOf(int value) {
  CFileAPI::CFileSystem::CHandleStorage &h = CFileAPI::CFileSystem::Handles;
  // A handle value is FIRST_HANDLE plus the slot index. Null means that the value lies outside the
  // table, as a platform descriptor does.
  if (!h.Slots || value < CFileAPI::CFileSystem::FIRST_HANDLE ||
      value >= CFileAPI::CFileSystem::FIRST_HANDLE + h.SlotCount) {
    return nullptr;
  }
  return &h.Slots[value - CFileAPI::CFileSystem::FIRST_HANDLE];
}

}  // namespace

// ---- small records ----

CFileAPI::CDriveInfo::CDriveInfo() : Type(0) {}
CFileAPI::CDriveInfo::CDriveInfo(const char16_t *root, const char16_t *name, DWORD type)
    : RootPath(root), Name(name), Type(type) {}
CFileAPI::CDriveInfo::CDriveInfo(const CDriveInfo &other) = default;
CFileAPI::CDriveInfo &CFileAPI::CDriveInfo::operator=(const CDriveInfo &other) = default;
CFileAPI::CDriveInfo::~CDriveInfo() = default;

CFileAPI::CDriveArray::CDriveArray() = default;
CFileAPI::CDriveArray::~CDriveArray() = default;

CFileAPI::CDriveInfo *CFileAPI::CDriveArray::Add(const char16_t *root, const char16_t *name,
                                                 DWORD type) {
  return ClassLinkList2<CDriveInfo>::Add(new CDriveInfo(root, name, type));
}

int CFileAPI::CDriveArray::GetSize() const { return int(GetCount()); }

void CFileAPI::CDriveArray::Release() { RemoveAll(1); }

// Starts out with the value for unreadable attributes, so that a record not yet filled is not
// taken for a file without attributes.
CFileAPI::CFindFileInfo::CFindFileInfo() : Attributes(BAD_FILE_ATTR), Stat() {}
CFileAPI::CFindFileInfo::CFindFileInfo(const CFindFileInfo &other) = default;
CFileAPI::CFindFileInfo &CFileAPI::CFindFileInfo::operator=(const CFindFileInfo &other) = default;
CFileAPI::CFindFileInfo::~CFindFileInfo() = default;

CFileAPI::CFindObject::CFindObject()
    : SearchHandle(nullptr), FileSystem(nullptr), FileSystemLooked(0), FileSystemData(nullptr) {}
CFileAPI::CFindObject::~CFindObject() = default;

// ---- the handle table ----

CFileAPI::CFileSystem::CHandleStorage::CHandleStorage()
    : Slots(new CHandleInfo[HANDLE_COUNT]()), SlotCount(HANDLE_COUNT) {}

CFileAPI::CFileSystem::CHandleStorage::~CHandleStorage() {
  delete[] Slots;
  // SlotOf and alloc_handle test this pointer before they use the table.
  Slots = nullptr;
  SlotCount = 0;
}

CFileAPI::CFileSystem::CFileSystem() = default;
CFileAPI::CFileSystem::CFileSystem(const CFileSystem &) = default;
CFileAPI::CFileSystem &CFileAPI::CFileSystem::operator=(const CFileSystem &) = default;
CFileAPI::CFileSystem::~CFileSystem() = default;

// Returns the new handle value, or -1 when the table is full or gone or no file system is given.
// The search starts after the slot handed out last, so a number just freed is not given out again
// until the search has come round to it; a stale copy of it is then less likely to hit another
// file.
int CFileAPI::CFileSystem::alloc_handle(CFileSystem *fileSystem, void *ownHandle) {
  CHandleStorage &h = Handles;
  if (!h.Slots || !fileSystem) return -1;
  CLockGuard<CLockSemaphore> guard(h.Lock);
  for (int tried = 0; tried < h.SlotCount; ++tried) {
    g_LastHandleSlot = (g_LastHandleSlot + 1) % h.SlotCount;
    CHandleInfo &slot = h.Slots[g_LastHandleSlot];
    std::atomic_ref<CFileSystem *> owner(slot.FileSystem);
    if (owner.load(std::memory_order_relaxed) == nullptr) {
      // Handle is filled in before the owner is stored with release order. get_handle_info reads
      // the owner without the lock, and a non-null owner tells it that the slot is ready.
      slot.Handle = ownHandle;
      owner.store(fileSystem, std::memory_order_release);
      return FIRST_HANDLE + g_LastHandleSlot;
    }
  }
  return -1;
}

// This is the test by which the handle functions choose their way: a slot means the call goes to
// its file system, null means the value is treated as a platform descriptor. A free slot gives
// null too.
CFileAPI::CFileSystem::CHandleInfo *CFileAPI::CFileSystem::get_handle_info(
    const CFileHandle &handle) {
  CHandleInfo *slot = SlotOf(handle.m_Handle);
  if (!slot) return nullptr;
  if (std::atomic_ref<CFileSystem *>(slot->FileSystem).load(std::memory_order_acquire) == nullptr) {
    return nullptr;
  }
  return slot;
}

void CFileAPI::CFileSystem::free_handle(int value) {
  CHandleInfo *slot = SlotOf(value);
  if (!slot) return;
  CLockGuard<CLockSemaphore> guard(Handles.Lock);
  // The owner goes first, so that lookups without the lock stop finding the slot before its Handle
  // is cleared. The lock keeps alloc_handle from taking the slot in between.
  std::atomic_ref<CFileSystem *>(slot->FileSystem).store(nullptr, std::memory_order_release);
  slot->Handle = nullptr;
}

// ---- registration ----

int CFileAPI::add_file_system(CFileSystem *fileSystem) {
  if (!fileSystem) return 0;
  // Two registrations at once could otherwise both find the same entry empty, and one would be
  // lost.
  std::lock_guard lock(RegistrationMutex());
  for (int i = 0; i < MAX_FILE_SYSTEMS; ++i) {
    std::atomic_ref<CFileSystem *> entry(FileSystemObjects[i]);
    if (entry.load(std::memory_order_relaxed) == nullptr) {
      entry.store(fileSystem, std::memory_order_release);
      return 1;
    }
  }
  return 0;
}

CFileAPI::CFileSystem *CFileAPI::find_file_system_by_path(const char16_t *path) {
  if (!path) return nullptr;
  // The file systems are asked in the order of registration, and the first to claim the path gets
  // it.
  for (int i = 0; i < MAX_FILE_SYSTEMS; ++i) {
    CFileSystem *fs = LoadFileSystem(i);
    if (!fs) break;
    if (fs->IsThis(path)) return fs;
  }
  return nullptr;
}

// ---- long names ----

char16_t *CFileAPI::GetUNICODEFileName(const char16_t *name, int length) {
  // The copy belongs to the caller, who gives it back through FreeUNICODEFileName. A negative
  // length means that name is zero-terminated.
  if (!name) return nullptr;
  size_t n = length < 0 ? TextLength(name) : size_t(length);
  static const char16_t kPrefix[] = u"\\\\?\\";
  bool prefixed = n >= 4 && std::equal(kPrefix, kPrefix + 4, name);
  // Windows takes paths of 260 characters or more only with this prefix. A plain name of 300
  // characters gets a buffer of 300 + 4 + 1 units; a name that has the prefix already is copied
  // unchanged.
  bool addPrefix = n >= 260 && !prefixed;
  size_t extra = addPrefix ? 4 : 0;
  auto *copy = new char16_t[n + extra + 1];
  if (addPrefix) std::copy(kPrefix, kPrefix + 4, copy);
  std::copy(name, name + n, copy + extra);
  copy[n + extra] = 0;
  return copy;
}

char16_t *CFileAPI::GetLongWin32FileName(const char16_t *name, int length) {
  if (!name) return nullptr;
  size_t n = length < 0 ? TextLength(name) : size_t(length);
  // Null here means that the name can be used as it is, which spares short names a copy. Any mode
  // other than the default makes a copy even of a short name.
  if (n < 260 && AnsiCharEncodeMode == ANSI_ENCODE_DEFAULT) return nullptr;
  return GetUNICODEFileName(name, length);
}

void CFileAPI::FreeUNICODEFileName(char16_t *name) { delete[] name; }

void CFileAPI::format_full_filename(const char16_t *folder, const char16_t *name, KString &out) {
  // Built in a local string, so that out may be the same object that folder or name comes from.
  // "C:\" and "C:" both give "C:\a" for the name "a", and an empty folder gives the name alone.
  KString result(folder);
  if (!result.IsEmpty() && result[result.GetLength() - 1] != u'\\') result += u'\\';
  result += name;
  out = result;
}

// ---- opening ----

CFileHandle CFileAPI::open(const char16_t *path, int oflag, int shflag, DWORD attributes) {
  if (CFileSystem *fs = find_file_system_by_path(path)) {
    return CFileHandle(fs->open(path, oflag, shflag, attributes), 0);
  }
  DWORD access = 0;
  // The value 3 names no valid access; it leaves access at 0 and is refused below.
  switch (oflag & 3) {
    case 0: access = pf::GENERIC_READ; break;
    case 1: access = pf::GENERIC_WRITE; break;
    case 2: access = pf::GENERIC_READ | pf::GENERIC_WRITE; break;
    default: break;
  }
  DWORD share = 0;
  bool shareOk = true;
  // The flags say what others are denied, the platform wants what they are allowed, so the sense
  // is turned round: denying writes leaves reads shared.
  switch (shflag) {
    case SHARE_DENYRW: share = 0; break;
    case SHARE_DENYWR: share = pf::FILE_SHARE_READ; break;
    case SHARE_DENYRD: share = pf::FILE_SHARE_WRITE; break;
    case SHARE_DENYNO: share = pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE; break;
    default: shareOk = false; break;
  }
  DWORD creation = 0;
  // Exclusive opening matters only together with creation; without OPEN_CREAT the flag changes
  // nothing.
  switch (oflag & (OPEN_CREAT | OPEN_TRUNC | OPEN_EXCL)) {
    case 0:
    case OPEN_EXCL: creation = pf::OPEN_EXISTING; break;
    case OPEN_CREAT: creation = pf::OPEN_ALWAYS; break;
    case OPEN_CREAT | OPEN_TRUNC: creation = pf::CREATE_ALWAYS; break;
    case OPEN_CREAT | OPEN_EXCL:
    case OPEN_CREAT | OPEN_EXCL | OPEN_TRUNC: creation = pf::CREATE_NEW; break;
    default: creation = pf::TRUNCATE_EXISTING; break;  // truncate, with or without exclusive
  }
  if (access == 0 || !shareOk) {
    // No system call has failed here, so the last error is cleared and only errno carries the
    // reason.
    pf::SetLastError(0);
    errno = 22;
    return CFileHandle(-1, 22);
  }
  int fd;
  {
    CLocalName name(path);
    fd = pf::CreateFileW(name, access, share, creation, attributes);
  }
  if (fd < 0) {
    int e = ErrnoFromOpenError(pf::GetLastError());
    errno = e;
    return CFileHandle(-1, e);
  }
  // Compression is a step of its own after the file exists. Its result is not looked at, so a
  // volume that cannot compress still gives a usable file.
  if ((oflag & OPEN_CREAT) && (attributes & FILE_ATTRIBUTE_COMPRESSED)) {
    pf::SetFileCompression(fd);
  }
  if (oflag & OPEN_APPEND) pf::SeekFile(fd, 0, 2);  // once, at the open
  return CFileHandle(fd, 0);
}

// Tries a plain open first, so an existing, writable target costs nothing extra. Only after a
// failure are the parent folders made and the read-only, hidden and system attributes taken off;
// then comes one second try, whose result is returned either way.
CFileHandle CFileAPI::openforce(const char16_t *path, int oflag, int shflag, DWORD attributes) {
  CFileHandle h = open(path, oflag, shflag, attributes);
  if (h.IsOK()) return h;
  // Folders are made only on the host; a registered file system answers for its own paths.
  if (path != nullptr && !find_file_system_by_path(path)) MakeParentFolders(path);
  RemoveReadOnlyAttributes(path);
  return open(path, oflag, shflag, attributes);
}

CFileHandle CFileAPI::open_rb(const char16_t *path) {
  // Others may read the file meanwhile but not open it for writing.
  return open(path, OPEN_BINARY | OPEN_NOINHERIT, SHARE_DENYWR, 0);
}

CFileHandle CFileAPI::open_wb(const char16_t *path, int shflag, DWORD attributes) {
  // The handle can also read, and existing content is cut to nothing. Through openforce this may
  // create folders and change the attributes of an existing target.
  return openforce(path, OPEN_BINARY | OPEN_NOINHERIT | OPEN_CREAT | OPEN_TRUNC | OPEN_RDWR, shflag,
                   attributes);
}

// Returns a raw platform descriptor, negative on failure, which the caller closes with
// pf::CloseFile. Backup semantics are needed to open folders, and sharing everything lets it work
// on files that others have open.
int CFileAPI::open_file_for_security(const char16_t *path, DWORD access) {
  CLocalName name(path);
  return pf::CreateFileW(name, access,
                         pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE,
                         pf::OPEN_EXISTING, pf::FILE_FLAG_BACKUP_SEMANTICS);
}

// ---- handle functions ----

int CFileAPI::close(CFileHandle &handle) {
  // A failed or already closed handle gives 0, the same as success, so closing twice does no harm.
  if (handle.IsFailed()) return 0;
  int result;
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    result = info->FileSystem->close(info);
  } else {
    result = pf::CloseFile(handle.m_Handle);
  }
  // The handle is given up even when the close reports an error, so it cannot be closed a second
  // time after its number has gone to another file.
  handle.m_Handle = CFileHandle::INVALID_FILE_HANDLE;
  return result;
}

int CFileAPI::read(const CFileHandle &handle, void *buffer, unsigned int size) {
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    return info->FileSystem->read(info, buffer, size);
  }
  return pf::ReadFile(handle.m_Handle, buffer, size);
}

// Repeats read until the buffer is full, because one read may give less than asked. A count below
// size means that the end was reached. An error gives -1 even if some bytes have already arrived.
int CFileAPI::read_full(const CFileHandle &handle, void *buffer, unsigned int size) {
  auto *bytes = static_cast<BYTE *>(buffer);
  unsigned int filled = 0;
  while (filled < size) {
    const int n = read(handle, bytes + filled, size - filled);
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<unsigned int>(n);
  }
  return static_cast<int>(filled);
}

int CFileAPI::write(const CFileHandle &handle, const void *bytes, unsigned int size) {
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    return info->FileSystem->write(info, bytes, size);
  }
  return pf::WriteFile(handle.m_Handle, bytes, size);
}

int CFileAPI::write_string(const CFileHandle &handle, const KString &text,
                           CStringCharSetMode mode) {
  // The text goes out without a byte order mark, a terminator or any change to its line ends. Only
  // a complete write returns 1, and an unknown mode writes nothing and returns 0.
  if (mode == CHARSET_ANSI || mode == CHARSET_UTF8) {
    CImmutableANSIString bytes(static_cast<const char16_t *>(text),
                               mode == CHARSET_UTF8 ? pf::kUtf8CodePage : pf::kAnsiCodePage);
    unsigned n = unsigned(bytes.GetLength());
    return write(handle, bytes.GetData(), n) == int(n) ? 1 : 0;
  }
  if (mode == CHARSET_UTF16) {
    unsigned units = unsigned(text.GetLength());
    std::vector<BYTE> bytes(size_t(units) * 2);
    const char16_t *p = text;
    for (unsigned i = 0; i < units; ++i) custrel::Put16(bytes.data() + 2 * i, p[i]);
    unsigned n = units * 2;
    return write(handle, bytes.data(), n) == int(n) ? 1 : 0;
  }
  return 0;
}

int CFileAPI::write_string(const CFileHandle &handle, const KString &text) {
  return write_string(handle, text, CHARSET_UTF16);
}

// Reads one line, with its '\n', into a zero-terminated buffer. A line longer than size - 1 is
// delivered in parts by successive calls. At the end of the file it returns 0, unless there was a
// last line without '\n', which still returns 1.
int CFileAPI::get_string(const CFileHandle &handle, char *buffer, int size) {
  if (handle.IsFailed()) return 0;
  if (size - 1 < 1) {
    if (buffer && size == 1) buffer[0] = 0;
    return 1;
  }
  if (!buffer) return 0;
  int room = size - 1;
  int got = 0;
  char piece[100];
  while (room > 0) {
    std::memset(piece, 0, sizeof piece);
    // Reading in pieces saves calls but can run past the line end. One byte of piece stays unused.
    int want = std::min(99, room);
    int n = read(handle, piece, unsigned(want));
    if (n <= 0) {
      buffer[got] = 0;
      return got > 0 ? 1 : 0;
    }
    const char *lf = static_cast<const char *>(std::memchr(piece, '\n', size_t(n)));
    if (lf) {
      int take = int(lf - piece) + 1;
      std::memcpy(buffer + got, piece, size_t(take));
      got += take;
      // Puts back what belongs to the next line, so the handle must be able to seek. With "ab\ncd"
      // read at once, n is 5 and take is 3, and the position goes back by 2.
      if (take < n) seek(handle, -int64_t(n - take), 1);
      break;
    }
    std::memcpy(buffer + got, piece, size_t(n));
    got += n;
    room -= n;
  }
  buffer[got] = 0;
  return 1;
}

int64_t CFileAPI::seek(const CFileHandle &handle, int64_t offset, int origin) {
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    return info->FileSystem->seek(info, offset, origin);
  }
  return pf::SeekFile(handle.m_Handle, offset, origin);
}

int64_t CFileAPI::tell(const CFileHandle &handle) { return seek(handle, 0, 1); }

int64_t CFileAPI::length(const CFileHandle &handle) {
  // Finds the length by going to the end and back, so the position is wrong for a moment; the same
  // handle must not be read or written elsewhere meanwhile.
  int64_t pos = seek(handle, 0, 1);
  if (pos < 0) return -1;
  int64_t end = seek(handle, 0, 2);
  if (end != pos) seek(handle, pos, 0);
  return end;
}

int CFileAPI::set_file_end(const CFileHandle &handle) {
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    return info->FileSystem->set_file_end(info);
  }
  if (pf::SetEndOfFile(handle.m_Handle)) return 1;
  DWORD e = pf::GetLastError();
  // The platform reports through its last error; callers that look at errno get it translated
  // here.
  errno = e == pf::ERROR_DISK_FULL                                        ? pf::kCrtENOSPC
          : e == pf::ERROR_ACCESS_DENIED || e == pf::ERROR_INVALID_HANDLE ? pf::kCrtEBADF
                                                                          : pf::kCrtEINVAL;
  return 0;
}

int CFileAPI::chsize(const CFileHandle &handle, int64_t size) {
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    return info->FileSystem->chsize(info, size);
  }
  int64_t pos = tell(handle);
  if (pos < 0) return 0;
  int64_t end = seek(handle, 0, 2);
  if (end < 0) return 0;
  if (size > end) {
    // Growth is written out as real zeros from the old end, in pieces of up to 65536 bytes. From
    // 100 to 100000 bytes that takes one piece of 65536 and one of 34364.
    pf::CPageBuffer zeros(65536, true);
    if (!zeros) return 0;
    int64_t remaining = size - end;
    while (remaining > 0) {
      unsigned n = unsigned(std::min<int64_t>(remaining, int64_t(zeros.size())));
      if (write(handle, zeros.data(), n) != int(n)) return 0;
      remaining -= n;
    }
  } else if (size < end) {
    if (seek(handle, size, 0) != size) return 0;
    if (!set_file_end(handle)) return 0;
  }
  // After shrinking, the old position may lie beyond the new end.
  seek(handle, pos, 0);
  return 1;
}

int CFileAPI::preallocate(const CFileHandle &handle, int64_t size) {
  if (CFileSystem::CHandleInfo *info = CFileSystem::get_handle_info(handle)) {
    return info->FileSystem->preallocate(info, size);
  }
  int64_t pos = tell(handle);
  if (pos < 0) return 0;
  int ok = 0;
  // Sets the end without writing any data, unlike chsize. A size below the present length cuts the
  // file, so the caller must ask for at least what is there.
  if (seek(handle, size, 0) == size) ok = set_file_end(handle);
  // The position is put back even if setting the end failed, and a position that cannot be
  // restored counts as a failure.
  if (seek(handle, pos, 0) != pos) return 0;
  return ok ? 1 : 0;
}

intptr_t CFileAPI::get_oshandle(const CFileHandle &handle) {
  if (handle.IsFailed() || CFileSystem::get_handle_info(handle)) return -1;
  // A number in the table's range is never a platform descriptor, even when its slot has been
  // freed.
  if (handle.m_Handle >= CFileSystem::FIRST_HANDLE) return -1;
  return intptr_t(handle.m_Handle);
}

// ---- path functions ----

int CFileAPI::stat(const char16_t *path, _stat64 *st) {
  if (!path || !path[0] || !st) {
    errno = 2;
    return -1;
  }
  if (CFileSystem *fs = find_file_system_by_path(path)) return fs->stat(path, st);
  pf::FileInfo info;
  int rc;
  {
    CLocalName name(path);
    rc = pf::StatFile(name, info);
  }
  if (rc != 0) {
    // A mapped drive may have no folder entry that the platform can stat, so its root is reported
    // as a plain folder.
    if (IsDriveRootText(path) && pf::IsDriveMapped(path[0])) {
      FolderStat(st);
      return 0;
    }
    if (pf::IsShareMapped(path)) {  // only a share root of a mapped share
      FolderStat(st);
      return 0;
    }
    size_t n = TextLength(path);
    // "C:\dir\" is tried again as "C:\dir", one separator less in each round. The minimum of 4
    // keeps "C:\" from becoming "C:", which means the current folder of that drive.
    if (n >= 4 && IsSep(path[n - 1])) {
      std::u16string shorter(path, n - 1);
      return stat(shorter.c_str(), st);
    }
    errno = 2;
    return -1;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = ModeFor(info.isDirectory, info.attributes);
  st->st_nlink = 1;
  st->st_size = int64_t(info.size);
  st->st_atime = info.accessTime;
  st->st_mtime = info.writeTime;
  st->st_ctime = info.creationTime;
  return 0;
}

int CFileAPI::remove_file(const char16_t *path) {
  if (!path || !path[0]) return 0;
  if (CFileSystem *fs = find_file_system_by_path(path)) return fs->remove_file(path);
  CLocalName name(path);
  return pf::RemoveFile(name);
}

int CFileAPI::rename_file(const char16_t *from, const char16_t *to) {
  if (CFileSystem *fs = find_file_system_by_path(from)) {
    // The file system that holds the source does the renaming. It is also told which one claims
    // the target, null for a host path, so that it can tell a move within itself from one that
    // leaves it.
    return fs->rename_file(from, find_file_system_by_path(to), to);
  }
  CLocalName a(from);
  CLocalName b(to);
  return pf::RenameFile(a, b);
}

DWORD CFileAPI::RetrieveFileAttributes(const char16_t *path) {
  if (CFileSystem *fs = find_file_system_by_path(path)) return fs->get_file_attributes(path);
  CLocalName name(path);
  DWORD a = pf::GetFileAttributesW(name);
  // Callers then have one value to test for failure, whichever side answered.
  return a == pf::INVALID_ATTRIBUTES ? BAD_FILE_ATTR : a;
}

int CFileAPI::ApplyFileAttributes(const char16_t *path, DWORD attributes) {
  // Lets the result of a failed RetrieveFileAttributes be passed in without harm.
  if (attributes == BAD_FILE_ATTR) return 0;
  if (CFileSystem *fs = find_file_system_by_path(path)) {
    return fs->set_file_attributes(path, attributes);
  }
  CLocalName name(path);
  if (!pf::SetFileAttributesW(name, attributes)) return 0;
  // Windows does not change compression through the attribute call, so the attributes are read
  // back and, if the bit is still missing, compression is switched on through an open handle.
  // Backup semantics make this work for folders too.
  if (attributes & FILE_ATTRIBUTE_COMPRESSED) {
    DWORD now = pf::GetFileAttributesW(name);
    if (now != pf::INVALID_ATTRIBUTES && !(now & FILE_ATTRIBUTE_COMPRESSED)) {
      int fd = pf::CreateFileW(name, pf::GENERIC_READ | pf::GENERIC_WRITE,
                               pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE, pf::OPEN_EXISTING,
                               pf::FILE_FLAG_BACKUP_SEMANTICS);
      if (fd < 0) return 0;
      pf::SetFileCompression(fd);
      pf::CloseFile(fd);
    }
  }
  return 1;
}

int CFileAPI::SetArchiveFileAttribute(const char16_t *path) {
  DWORD a = RetrieveFileAttributes(path);
  if (a == BAD_FILE_ATTR) return 0;
  return ApplyFileAttributes(path, a | FILE_ATTRIBUTE_ARCHIVE);
}

int CFileAPI::CopyFileAttributes(const char16_t *from, const char16_t *to) {
  DWORD a = RetrieveFileAttributes(from);
  if (a == BAD_FILE_ATTR) return 0;
  return ApplyFileAttributes(to, a);
}

// Returns the attributes as they were before, so that the caller can put them back later, or
// BAD_FILE_ATTR on failure. With 0x21 and the mask 7, the file is left with 0x20 and 0x21 is
// returned.
DWORD CFileAPI::RemoveFileAttributes(const char16_t *path, DWORD mask) {
  DWORD a = RetrieveFileAttributes(path);
  if (a == BAD_FILE_ATTR) return BAD_FILE_ATTR;
  if (a & mask) {
    if (!ApplyFileAttributes(path, a & ~mask)) return BAD_FILE_ATTR;
  }
  return a;
}

DWORD CFileAPI::RemoveReadOnlyAttributes(const char16_t *path) {
  return RemoveFileAttributes(
      path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

int CFileAPI::SetFileTime(const char16_t *path, int64_t accessTime, int64_t modificationTime) {
  // Zero stands for the current time, for either value separately.
  int64_t now = pf::WallSeconds();
  if (accessTime == 0) accessTime = now;
  if (modificationTime == 0) modificationTime = now;
  if (CFileSystem *fs = find_file_system_by_path(path)) {
    return fs->set_file_time(path, accessTime, modificationTime);
  }
  CLocalName name(path);
  // The platform call returns 0 on success; the result is turned into this class's 1 for success.
  return pf::SetFileTimes(name, accessTime, modificationTime) == 0 ? 1 : 0;
}

int CFileAPI::CopyFileTime(const char16_t *from, const char16_t *to) {
  _stat64 st;
  if (stat(from, &st) != 0) return 0;
  return SetFileTime(to, st.st_atime, st.st_mtime);
}

// Collects the backup streams of a file, without its contents, in the form that write_security
// takes. Returns 1 only if at least one stream was kept.
int CFileAPI::read_security(const char16_t *path, const _stat64 &st, CDynamicMemoryBlock &block) {
  if (CFileSystem *fs = find_file_system_by_path(path)) return fs->read_security(path, st, block);
  int fd = open_file_for_security(path, pf::GENERIC_READ | pf::READ_CONTROL);
  if (fd < 0) return 0;
  block.SetFilledSize(0);
  std::vector<BYTE> streams;
  bool ok = pf::ReadBackupStreams(fd, streams);
  // Saved at once, because closing the descriptor may overwrite it.
  DWORD error = pf::GetLastError();
  pf::CloseFile(fd);
  if (!ok) {
    pf::SetLastError(error);
    return 0;
  }
  int count = 0;
  size_t pos = 0;
  // Each stream is a fixed header, a name and then its data; the header gives the two lengths, and
  // their sum leads to the next header.
  while (pos + pf::kStreamHeaderSize <= streams.size()) {
    const BYTE *h = streams.data() + pos;
    DWORD id = custrel::Get32(h);
    uint64_t size = custrel::Get64(h + 8);
    DWORD nameSize = custrel::Get32(h + 16);
    uint64_t total = pf::kStreamHeaderSize + uint64_t(nameSize) + size;
    if (total > streams.size() - pos) {
      pf::SetLastError(pf::ERROR_INVALID_DATA);
      return 0;
    }
    // The main data stream is the file's contents and is left out, unless it is empty. The other
    // streams are copied whole, with header and name, in pieces of at most 4096 bytes.
    if (!(id == pf::BACKUP_DATA && size != 0)) {
      for (uint64_t done = 0; done < total;) {
        DWORD piece = DWORD(std::min<uint64_t>(total - done, 4096));
        if (!block.Append(h + done, piece)) {
          pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
          return 0;
        }
        done += piece;
      }
      ++count;
    }
    pos += size_t(total);
  }
  return count > 0 ? 1 : 0;
}

int CFileAPI::write_security(const char16_t *path, const CDynamicMemoryBlock &block) {
  if (CFileSystem *fs = find_file_system_by_path(path)) return fs->write_security(path, block);
  const DWORD access = pf::GENERIC_WRITE | pf::WRITE_DAC | pf::WRITE_OWNER;
  int fd = open_file_for_security(path, access);
  DWORD removed = BAD_FILE_ATTR;
  if (fd < 0) {
    // The attributes may be what blocks the write access, so they are taken off for a second try.
    // The old ones are kept in removed and are put back on the way out, whether or not the writing
    // succeeds.
    removed = RemoveReadOnlyAttributes(path);
    fd = open_file_for_security(path, access);
    if (fd < 0) {
      DWORD error = pf::GetLastError();
      // 7 covers the read-only, hidden and system bits. If none was set, nothing was changed and
      // there is nothing to restore.
      if (removed != BAD_FILE_ATTR && (removed & 7)) ApplyFileAttributes(path, removed);
      pf::SetLastError(error);
      return 0;
    }
  }
  DWORD error = 0;
  const BYTE *p = block.GetData();
  size_t remaining = block.GetSize();
  while (remaining > 0) {
    // A remainder too short for a header means a damaged block. Streams before it have been
    // written by then and stay in place.
    if (remaining < pf::kStreamHeaderSize) {
      error = pf::ERROR_INVALID_BLOCK;
      break;
    }
    uint64_t len = pf::kStreamHeaderSize + uint64_t(custrel::Get32(p + 16)) + custrel::Get32(p + 8);
    if (len > remaining) {
      error = pf::ERROR_INVALID_BLOCK;
      break;
    }
    if (!pf::WriteBackupStream(fd, p, size_t(len))) {
      error = pf::GetLastError();
      // Zero would look like success at the end, so a failure without a reason gets one.
      if (error == 0) error = pf::ERROR_INVALID_DATA;
      break;
    }
    p += len;
    remaining -= size_t(len);
  }
  // Closed before the attributes come back; the error is set last, because both calls may change
  // it.
  pf::CloseFile(fd);
  if (removed != BAD_FILE_ATTR && (removed & 7)) ApplyFileAttributes(path, removed);
  if (error) {
    pf::SetLastError(error);
    return 0;
  }
  return 1;
}

int CFileAPI::CopyFileSecurity(const char16_t *from, const char16_t *to) {
  _stat64 st;
  if (stat(from, &st) != 0) return 0;
  CDynamicMemoryBlock block(0, 10240);
  if (!read_security(from, st, block)) return 0;
  return write_security(to, block);
}

// ---- searching ----

CFileAPI::CFindObject *CFileAPI::alloc_find_object() { return new CFindObject; }

void CFileAPI::free_find_object(CFindObject *find) {
  if (!find) return;
  close_find_object(find);
  delete find;
}

int CFileAPI::find_next_file_object(CFindObject *find, const char16_t *folder, int flags,
                                    const KStringArray &masks, int &maskIndex, CFindFileInfo &info,
                                    const char16_t *&name, int &isFolder, int &extra, int &noMore) {
  // Returns one entry per call, working through the masks in turn; an entry that fits two masks
  // comes up twice. The caller starts with maskIndex at -1, since it is raised before use, and
  // then leaves it alone. A result of 0 with noMore set means the search is finished, 0 without it
  // means an error.
  name = nullptr;
  isFolder = 0;
  extra = 0;
  noMore = 0;
  if (!find) return 0;
  // Looked up once per search. The flag is separate from the pointer because null is a valid
  // answer: no file system claims the folder.
  if (!find->FileSystemLooked) {
    find->FileSystem = find_file_system_by_path(folder);
    find->FileSystemLooked = 1;
  }
  if (find->FileSystem) {
    return find->FileSystem->find_next_file_object(find, folder, flags, masks, maskIndex, info,
                                                   name, isFolder, extra, noMore);
  }
  pf::FindData data;
  for (;;) {
    if (find->SearchHandle) {
      // Goes on with the search under way. When it runs out, its handle is closed and the next
      // mask gets its turn.
      if (pf::FindNextFileW(find->SearchHandle, data)) break;
      pf::FindClose(find->SearchHandle);
      find->SearchHandle = nullptr;
    }
    ++maskIndex;
    if (maskIndex < 0 || maskIndex >= masks.GetSize()) {
      noMore = 1;
      return 0;
    }
    KString pattern;
    pattern.Format(u"%s\\%s", folder, masks.GetAt(maskIndex));
    char16_t *full = GetUNICODEFileName(pattern, -1);
    void *search = pf::FindFirstFileW(full, data);
    FreeUNICODEFileName(full);
    if (search) {
      find->SearchHandle = search;
      break;
    }
    // No match for this mask is not an error, so the next one is tried. Other errors end the call
    // with noMore still 0.
    if (pf::GetLastError() == pf::ERROR_FILE_NOT_FOUND) continue;
    return 0;
  }
  // data is local to this call, so the name is kept in the search object. The pointer given out is
  // good until the next call or the close.
  find->CurrentName = data.name.c_str();
  name = find->CurrentName;
  const bool folderEntry = data.attributes & FILE_ATTRIBUTE_DIRECTORY;
  // An entry without attributes is reported as normal rather than as 0.
  info.Attributes = data.attributes ? data.attributes : FILE_ATTRIBUTE_NORMAL;
  std::memset(&info.Stat, 0, sizeof info.Stat);
  info.Stat.st_atime = data.accessTime;
  info.Stat.st_mtime = data.writeTime;
  info.Stat.st_ctime = data.creationTime;
  info.Stat.st_size = int64_t(data.size);
  info.Stat.st_mode = ModeFor(folderEntry, data.attributes);
  info.Stat.st_nlink = 1;
  isFolder = folderEntry ? 1 : 0;
  return 1;
}

void CFileAPI::close_find_object(CFindObject *find) {
  if (!find) return;
  if (find->FileSystem) {
    find->FileSystem->close_find_object(find);
  } else if (find->SearchHandle) {
    pf::FindClose(find->SearchHandle);
  }
  // Clearing the state lets the object serve a new search in another folder, which looks up its
  // file system afresh.
  find->SearchHandle = nullptr;
  find->FileSystem = nullptr;
  find->FileSystemLooked = 0;
  find->CurrentName.Empty();
}

// ---- drives ----

int CFileAPI::get_drive_list(CDriveArray &drives) {
  // The list is rebuilt from nothing, so drives from an earlier call do not remain. Host drives
  // come first by letter, then those that the registered file systems add.
  drives.Release();
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    char16_t root[4] = {letter, u':', u'\\', 0};
    UINT type = pf::GetDriveTypeW(root);
    if (type != pf::DRIVE_UNKNOWN && type != pf::DRIVE_NO_ROOT_DIR) drives.Add(root, root, type);
  }
  for (int i = 0; i < MAX_FILE_SYSTEMS; ++i) {
    if (CFileSystem *fs = LoadFileSystem(i)) fs->GetDrives(drives);
  }
  return 1;
}
