// The agentless remote file system: the file layer's operations on "//<computer>\..." paths as
// requests to the computer's remote engine.
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/platform/clock.h"
#include "net/agentless.h"
#include "net/agentless_internal.h"

namespace pf = custrel::platform;
namespace agentless = custrel::net::agentless;
using CComputerInfo = CAgentlessFileSystem::CComputerInfo;

namespace {

// The C run-time's numbers that the file system leaves in errno.
constexpr int kNotAllowed = 1;  // an operation that this file system does not allow
constexpr int kNotFound = 2;
constexpr int kFailed = 5;
constexpr int kBadArgument = 22;
constexpr int kTooManyFiles = 24;

}  // namespace

// One open file.
struct CAgentlessFileSystem::COpenFile {
  KString Path;
  KString RemoteHandle;  // the engine's text for the open file
  CComputerInfo *Computer = nullptr;
  // A read that reaches the end of the file sets this. The next read then answers 0 without asking
  // the engine and clears it; a successful seek clears it too.
  int End = 0;     // the next read gives 0
  int Closed = 0;  // the engine closed its file already: no CLOSE is sent
  // A file that the engine sent whole with its open: its bytes, the read position in them.
  bool Prefetched = false;
  // A copy of the bytes, because the receive buffer that they arrived in is shared and the next
  // open fills it again.
  std::vector<BYTE> Data;
  size_t Position = 0;
};

// Open holds a listing for each search in progress, keyed by the address of its find object; Cache
// holds engine replies that a later search of the same folder can reuse. A listing owns a copy of
// its entries, so dropping a reply from the cache does not disturb a search under way. Both
// vectors are used under m_ListingLock.
class CAgentlessFileSystem::CListings {
 public:
  // An engine reply together with the folder, flag and masks it was asked for. MakeListing
  // compares these to decide whether the reply also answers a new search.
  struct CCached {
    KString Folder;
    int AllFiles = 0;
    KStringArray Masks;
    int64_t Time = 0;  // seconds since 1970, on the engine's clock
    std::vector<CFileSearcher::CFileInfo> Entries;
  };
  struct COpen {
    CFileAPI::CFindObject *Key = nullptr;
    std::vector<CFileSearcher::CFileInfo> Entries;
    size_t Next = 0;
  };
  std::vector<COpen> Open;
  std::vector<CCached> Cache;

  // The pointer leads into the Open vector, so it holds good until a listing is added or removed.
  COpen *Find(CFileAPI::CFindObject *key) {
    for (COpen &listing : Open)
      if (listing.Key == key) return &listing;
    return nullptr;
  }
};

CAgentlessFileSystem::CAgentlessFileSystem()
    : m_pListings(new CListings),
      m_pSecurityBuffer(new BYTE[SECURITY_BUFFER_SIZE]),
      m_pReceiveBuffer(new BYTE[RECEIVE_BUFFER_SIZE]),
      m_nPendingSecurityLength(0) {}

CAgentlessFileSystem::~CAgentlessFileSystem() {
  m_Computers.RemoveAll(1);
  delete m_pListings;
  delete[] m_pSecurityBuffer;
  delete[] m_pReceiveBuffer;
}

int CAgentlessFileSystem::AddComputer(CComputerData &settings) {
  m_Computers.Add(new CComputerInfo(settings));
  return 1;
}

int CAgentlessFileSystem::GetComputerCount() const {
  return static_cast<int>(m_Computers.GetCount());
}

// The list is walked from its head and the first computer that claims the path wins. Null means
// that the path is not one of this file system's.
CComputerInfo *CAgentlessFileSystem::GetComputerByPath(const char16_t *path) {
  for (auto *node = m_Computers.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->IsOurPath(path)) return node->item;
  return nullptr;
}

namespace {

// Holds a computer's request lock while the caller reads the reply (none for no computer).
class CReplyHold {
 public:
  // The output lines and data length of a reply are kept in the computer object, where its next
  // request replaces them. Callers therefore create the hold before the request and keep it until
  // they have read the last field.
  explicit CReplyHold(CComputerInfo *computer)
      : m_pLock(computer != nullptr ? &computer->GetRequestLock() : nullptr) {
    // When the lock was not obtained the pointer is dropped, so that the destructor does not
    // release a lock that it does not hold.
    if (m_pLock != nullptr && !m_pLock->Lock(0xFFFFFFFF)) m_pLock = nullptr;
  }
  ~CReplyHold() {
    if (m_pLock != nullptr) m_pLock->UnLock();
  }
  // A copy would release the same lock a second time.
  CReplyHold(const CReplyHold &) = delete;
  CReplyHold &operator=(const CReplyHold &) = delete;

 private:
  CLockSemaphore *m_pLock;
};

// A request to the computer that claims a path; errno 2 when none does.
int RequestOn(CComputerInfo *computer, const KString &command, void *buffer, unsigned size) {
  // Callers look up the computer and format their command without a check; the null case is
  // settled here, so they share one error path.
  if (computer == nullptr) {
    errno = kNotFound;
    return 0;
  }
  return computer->Request(command, buffer, size);
}

// The one output line of a reply that the request wants, with errno 5 when it has not one.
bool OneLine(CComputerInfo *computer) {
  if (computer->GetOutput().GetSize() == 1) return true;
  errno = kFailed;
  return false;
}

}  // namespace

int CAgentlessFileSystem::IsThis(const char16_t *path) {
  return GetComputerByPath(path) != nullptr ? 1 : 0;
}

int CAgentlessFileSystem::GetDrives(CFileAPI::CDriveArray &drives) {
  // The root path serves both as the drive's name and as its root.
  for (auto *node = m_Computers.GetHeadNode(); node != nullptr; node = node->next)
    drives.Add(node->item->GetRootPath(), node->item->GetRootPath(), 0);
  return 1;
}

// Asks the engine to open the file and builds the local COpenFile from its one-line reply: handle
// text, length of the security data, length of the file data. The security bytes come first in the
// receive buffer and stay there for read_security; a small detour to the engine is saved when the
// caller asks for them next.
int CAgentlessFileSystem::open(const char16_t *path, int oflag, int shflag, DWORD attributes) {
  CComputerInfo *computer = GetComputerByPath(path);
  KString command;
  command.Format(u"OPEN %u %d %d %u %s", 7u, oflag, shflag, attributes, path);
  // The receive buffer, the last opened path and the pending length belong to this lock. It is
  // taken before the computer's own lock, here and in read_security; another order in one of them
  // could deadlock.
  CLockGuard<CLockSemaphore> guard(m_RequestLock);
  CReplyHold hold(computer);
  if (!RequestOn(computer, command, m_pReceiveBuffer, RECEIVE_BUFFER_SIZE) || !OneLine(computer))
    return -1;
  m_LastOpenedPath = path;
  // Cleared before the reply is parsed, so that a malformed reply leaves no security pending for
  // this path.
  m_nPendingSecurityLength = 0;
  KStringArray fields;
  int64_t security = 0, data = 0;
  // A data length of -1 means that no file bytes came along, while 0 is an empty file sent whole.
  // With the lengths 120 and 4096 at least 4216 bytes must have arrived: 0 to 119 are the
  // security, 120 to 4215 the file.
  if (!agentless::SplitFields(computer->GetOutput()[0], 3, fields) ||
      !agentless::ExactNumber(fields[1], security) || !agentless::ExactNumber(fields[2], data) ||
      security < 0 || data < -1 ||
      security + (data > 0 ? data : 0) > static_cast<int64_t>(computer->GetRecvDataLen())) {
    // The reply does not describe the bytes that came with it.
    errno = kFailed;
    return -1;
  }
  m_nPendingSecurityLength = static_cast<int>(security);
  auto *file = new COpenFile;
  file->Path = path;
  file->RemoteHandle = fields[0];
  file->Computer = computer;
  // A file sent whole needs no more requests: read and seek work on Data, and Closed keeps close
  // from sending a CLOSE.
  if (data >= 0) {
    file->Prefetched = true;
    file->Closed = 1;
    file->Data.assign(m_pReceiveBuffer + security, m_pReceiveBuffer + security + data);
  }
  const int handle = alloc_handle(this, file);
  if (handle < 0) {
    // The engine still has this file open and no handle will ever lead to it, so it is closed
    // here.
    if (!file->Closed) {
      KString close;
      close.Format(u"CLOSE %s", file->RemoteHandle);
      computer->Request(close, nullptr, 0);
    }
    delete file;
    errno = kTooManyFiles;
    return -1;
  }
  return handle;
}

// The outcome of the CLOSE request is not passed on: the local file and its slot are given back in
// either case.
int CAgentlessFileSystem::close(CHandleInfo *handle) {
  auto *file = static_cast<COpenFile *>(handle->Handle);
  if (file != nullptr && !file->Closed) {
    KString command;
    command.Format(u"CLOSE %s", file->RemoteHandle);
    file->Computer->Request(command, nullptr, 0);
  }
  delete file;
  // The distance from the start of the slot array is the slot's index, so the third slot gives
  // FIRST_HANDLE + 2. The slot is freed last, after the file that it pointed to.
  free_handle(FIRST_HANDLE + static_cast<int>(handle - Handles.Slots));
  return 0;
}

int CAgentlessFileSystem::read(CHandleInfo *handle, void *buffer, unsigned int size) {
  auto *file = static_cast<COpenFile *>(handle->Handle);
  // The end was reported by the read before, together with its last bytes. Clearing the flag lets
  // a further read look at the file again.
  if (file->End) {
    file->End = 0;
    return 0;
  }
  if (file->Prefetched) {
    // The whole file came with its open; the engine closed it then.
    const size_t left = file->Data.size() - std::min(file->Position, file->Data.size());
    const size_t n = std::min<size_t>(size, left);
    if (n > 0) std::memcpy(buffer, file->Data.data() + file->Position, n);
    file->Position += n;
    // Taking everything that was left marks the end: with 10 bytes, a read of 10 gives 10 and the
    // next one gives 0.
    if (n == left) file->End = 1;
    return static_cast<int>(n);
  }
  KString command;
  command.Format(u"READ %s %u", file->RemoteHandle, size);
  CComputerInfo *computer = file->Computer;
  CReplyHold hold(computer);
  // The engine's bytes go straight into the caller's buffer; the output line carries the count,
  // the end flag and the closed flag.
  if (!computer->Request(command, buffer, size) || !OneLine(computer)) return -1;
  KStringArray fields;
  int64_t count = 0, end = 0, closed = 0;
  // The count must fit the request and equal the number of bytes that really arrived. Otherwise
  // the caller would take stale buffer content for file data.
  if (!agentless::SplitFields(computer->GetOutput()[0], 3, fields) ||
      !agentless::ExactNumber(fields[0], count) || !agentless::ExactNumber(fields[1], end) ||
      !agentless::ExactNumber(fields[2], closed) || count < 0 || count > size ||
      count != static_cast<int64_t>(computer->GetRecvDataLen())) {
    errno = kFailed;
    return -1;
  }
  file->End = end != 0;
  file->Closed = closed != 0;
  return static_cast<int>(count);
}

// The file system is read-only for content. Calls in the style of the C run-time report this with
// -1, the yes-or-no calls below with 0; both leave errno 1.
int CAgentlessFileSystem::write(CHandleInfo *, const void *, unsigned int) {
  errno = kNotAllowed;
  return -1;
}

int64_t CAgentlessFileSystem::seek(CHandleInfo *handle, int64_t offset, int origin) {
  auto *file = static_cast<COpenFile *>(handle->Handle);
  if (file->Prefetched) {
    // Origins 0, 1 and 2 count from the start, the current position and the end, as in the C
    // run-time.
    const int64_t base = origin == 0   ? 0
                         : origin == 1 ? static_cast<int64_t>(file->Position)
                                       : static_cast<int64_t>(file->Data.size());
    if (origin < 0 || origin > 2 || base + offset < 0) {
      errno = kBadArgument;
      return -1;
    }
    // The position may lie past the end. With 10 bytes and position 50, read takes the smaller of
    // the two, finds 0 left and gives 0.
    file->Position = static_cast<size_t>(base + offset);
    file->End = 0;
    return base + offset;
  }
  KString command;
  command.Format(u"SEEK %s %I64d %d", file->RemoteHandle, offset, origin);
  CComputerInfo *computer = file->Computer;
  int64_t position = 0;
  CReplyHold hold(computer);
  // The engine answers with the new absolute position. A failure of the request and an unusable
  // number both end as errno 5.
  if (!computer->Request(command, nullptr, 0) || !OneLine(computer) ||
      !agentless::ExactNumber(computer->GetOutput()[0], position) || position < 0) {
    errno = kFailed;
    return -1;
  }
  // A read after a seek reads at the new position, also when the last one reached the end.
  file->End = 0;
  return position;
}

int CAgentlessFileSystem::chsize(CHandleInfo *, int64_t) {
  errno = kNotAllowed;
  return 0;
}

int CAgentlessFileSystem::preallocate(CHandleInfo *, int64_t) {
  errno = kNotAllowed;
  return 0;
}

int CAgentlessFileSystem::set_file_end(CHandleInfo *) {
  errno = kNotAllowed;
  return 0;
}

// Uses the engine's STAT reply, which has the same line format as an entry of a folder listing.
// Whatever fails, the caller sees errno 2.
int CAgentlessFileSystem::stat(const char16_t *path, _stat64 *st) {
  CComputerInfo *computer = GetComputerByPath(path);
  KString command;
  command.Format(u"STAT %s", path);
  CFileSearcher::CFileInfo info;
  CReplyHold hold(computer);
  if (!RequestOn(computer, command, nullptr, 0) || !OneLine(computer) ||
      !CComputerInfo::ParseFindLine(computer->GetOutput()[0], info)) {
    errno = kNotFound;
    return -1;
  }
  *st = info.Stat;
  return 0;
}

int CAgentlessFileSystem::remove_file(const char16_t *) {
  errno = kNotAllowed;
  return -1;
}

int CAgentlessFileSystem::rename_file(const char16_t *, CFileSystem *, const char16_t *) {
  errno = kNotAllowed;
  return -1;
}

// Adds the listing for a new search, from the cache when a fresh enough reply fits, else by a FIND
// request. The caller holds m_ListingLock.
void CAgentlessFileSystem::MakeListing(CFileAPI::CFindObject *key, const char16_t *folder,
                                       int allFiles, const KStringArray &masks) {
  // Added before anything can fail: find_next_file_object takes the last listing afterwards. After
  // a failure it is simply empty, and the search ends at once.
  m_pListings->Open.push_back(CListings::COpen());
  m_pListings->Open.back().Key = key;
  CComputerInfo *computer = GetComputerByPath(folder);
  if (computer == nullptr) return;
  const int64_t now = pf::WallSeconds();
  std::vector<CListings::CCached> &cache = m_pListings->Cache;
  for (size_t i = 0; i < cache.size();) {
    // Erasing moves the following replies down, so the index advances only past one that is kept.
    if (cache[i].Time < now - LISTING_CACHE_SECONDS)
      cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  const CListings::CCached *chosen = nullptr;
  for (const CListings::CCached &cached : cache) {
    // Folders match without regard to case.
    if (cached.Folder.GetLength() != KString::SafeStrlen(folder) ||
        CompareStringsNoCase(cached.Folder, folder) != 0)
      continue;
    // With a non-zero flag the masks are not sent, so a reply for the same flag serves whatever
    // its masks were. With flag 0 the mask lists must be equal.
    if ((allFiles != 0 && cached.AllFiles == allFiles) || cached.Masks == masks) {
      chosen = &cached;
      break;
    }
  }
  CReplyHold hold(computer);
  if (chosen == nullptr) {
    KString command;
    // Two masks "*.txt" and "*.doc" make "FIND <folder>||*.txt|*.doc"; a search for all files ends
    // at the first bar.
    command.Format(u"FIND %s|", folder);
    if (allFiles == 0)
      for (int i = 0; i < masks.GetSize(); ++i) command += KString(u"|") + masks[i];
    // A failed request puts nothing in the cache, so the next search asks again.
    if (!computer->Request(command, nullptr, 0)) return;
    CListings::CCached fresh;
    fresh.Folder = folder;
    fresh.AllFiles = allFiles;
    fresh.Masks = masks;
    fresh.Time = now;
    const int lines = computer->GetOutput().GetSize();
    fresh.Entries.reserve(static_cast<size_t>(lines));
    for (int i = 0; i < lines; ++i) {
      CFileSearcher::CFileInfo entry;
      if (computer->ParseFindLine(i, entry)) fresh.Entries.push_back(entry);
    }
    cache.push_back(fresh);
    // Taken after the push, which may have moved the replies that were there before.
    chosen = &cache.back();
  }
  // The open listing is the last one added; the cache may have moved it, not the other way.
  m_pListings->Open.back().Entries = chosen->Entries;
}

// Gives one entry per call and returns 0 at the end. With two entries the calls look at index 0, 1
// and 2, and the third finds nothing.
int CAgentlessFileSystem::find_next_file_object(CFileAPI::CFindObject *find, const char16_t *folder,
                                                int flags, const KStringArray &masks, int &,
                                                CFileAPI::CFindFileInfo &info,
                                                const char16_t *&name, int &isFolder, int &extra,
                                                int &noMore) {
  name = nullptr;
  isFolder = 0;
  extra = 0;
  noMore = 1;
  CLockGuard<CLockSemaphore> guard(m_ListingLock);
  CListings::COpen *listing = m_pListings->Find(find);
  if (listing != nullptr) {
    // A known key means that an entry was given before, so the step comes before the look. A new
    // listing starts at 0 without it.
    ++listing->Next;
  } else {
    MakeListing(find, folder, flags, masks);
    listing = &m_pListings->Open.back();
  }
  if (listing->Next >= listing->Entries.size()) {
    // Frees the entries early but keeps the listing, so that a further call with this key still
    // finds the end and does not start a new search.
    listing->Entries.clear();
    listing->Entries.shrink_to_fit();
    return 0;
  }
  const CFileSearcher::CFileInfo &entry = listing->Entries[listing->Next];
  info.Name = entry.Name;
  info.Attributes = entry.Attributes;
  info.Stat = entry.Stat;
  // The name handed out points into the find object, not into the listing, whose storage can move
  // when another search begins.
  find->CurrentName = entry.Name;
  name = find->CurrentName;
  // 0x4000 is the directory bit of st_mode in the C run-time.
  isFolder = (entry.Stat.st_mode & 0x4000) != 0 ? 1 : 0;
  return 1;
}

// Listings are keyed by address. One left behind would be continued by a later find object that
// happens to get the same address. An unknown key is ignored.
void CAgentlessFileSystem::close_find_object(CFileAPI::CFindObject *find) {
  CLockGuard<CLockSemaphore> guard(m_ListingLock);
  std::vector<CListings::COpen> &open = m_pListings->Open;
  for (size_t i = 0; i < open.size(); ++i) {
    if (open[i].Key == find) {
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

int CAgentlessFileSystem::set_file_attributes(const char16_t *path, DWORD attributes) {
  CComputerInfo *computer = GetComputerByPath(path);
  KString command;
  command.Format(u"SET_ATTRIBUTE %u %s", attributes, path);
  CReplyHold hold(computer);
  return RequestOn(computer, command, nullptr, 0) && OneLine(computer) ? 1 : 0;
}

DWORD CAgentlessFileSystem::get_file_attributes(const char16_t *path) {
  CComputerInfo *computer = GetComputerByPath(path);
  KString command;
  command.Format(u"GET_ATTRIBUTE %s", path);
  int64_t attributes = 0;
  CReplyHold hold(computer);
  // Attributes are an unsigned 32-bit value sent as decimal text; a number outside 0 to 0xFFFFFFFF
  // is refused before the cast could cut it.
  if (!RequestOn(computer, command, nullptr, 0) || !OneLine(computer) ||
      !agentless::ExactNumber(computer->GetOutput()[0], attributes) || attributes < 0 ||
      attributes > 0xFFFFFFFFll)
    return CFileAPI::BAD_FILE_ATTR;
  return static_cast<DWORD>(attributes);
}

int CAgentlessFileSystem::set_file_time(const char16_t *, int64_t, int64_t) {
  errno = kNotAllowed;
  return 0;
}

// Appends the file's security data to the block, from the last open when it brought them for this
// path, else by a request of its own.
int CAgentlessFileSystem::read_security(const char16_t *path, const _stat64 &,
                                        CDynamicMemoryBlock &block) {
  CComputerInfo *computer = GetComputerByPath(path);
  if (m_pSecurityBuffer == nullptr || m_pReceiveBuffer == nullptr || computer == nullptr) return 0;
  CLockGuard<CLockSemaphore> guard(m_RequestLock);
  // The path must be that of the last open, compared without regard to case, because the receive
  // buffer holds one file's security at a time.
  if (m_nPendingSecurityLength > 0 && m_LastOpenedPath.GetLength() == KString::SafeStrlen(path) &&
      CompareStringsNoCase(m_LastOpenedPath, path) == 0) {
    // The security came with the open of the file.
    const int ok = block.Append(m_pReceiveBuffer, static_cast<DWORD>(m_nPendingSecurityLength));
    // The bytes are given out once; a second call for the same path asks the engine again.
    m_nPendingSecurityLength = 0;
    return ok;
  }
  m_nPendingSecurityLength = 0;
  KString command;
  command.Format(u"READ_SECURITY %s", path);
  int64_t length = 0;
  CReplyHold hold(computer);
  // This request fills the separate security buffer. The length in the reply may not exceed what
  // arrived.
  if (!computer->Request(command, m_pSecurityBuffer, SECURITY_BUFFER_SIZE) || !OneLine(computer) ||
      !agentless::ExactNumber(computer->GetOutput()[0], length) || length < 0 ||
      length > static_cast<int64_t>(computer->GetRecvDataLen()))
    return 0;
  return block.Append(m_pSecurityBuffer, static_cast<DWORD>(length));
}

int CAgentlessFileSystem::write_security(const char16_t *, const CDynamicMemoryBlock &) {
  errno = kNotAllowed;
  return 0;
}
