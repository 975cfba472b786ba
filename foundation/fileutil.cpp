// Folders, paths and files.
#include "foundation/fileutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/filehandle.h"
#include "foundation/locks.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/files.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/process.h"
#include "foundation/platform/random.h"
#include "foundation/platform/stores/restartmove.h"
#include "foundation/platform/thread.h"
#include "foundation/processstarter.h"

namespace pf = custrel::platform;

namespace {

constexpr UINT kDriveRemovable = 2;
constexpr unsigned kCopyPiece = 32768;
// Size of the buffers in which a full CompareFiles reads both files. They come from
// pf::CPageBuffer, while the quick mode's much smaller kQuickBlock pieces sit on the stack.
constexpr unsigned kCompareBlock = 262144;
constexpr int64_t kQuickBlock = 1024;
constexpr int kMaxNameTries = 1000;
// Names already taken and 100 ms waits both use up tries, so AddTimeStampToFileName sleeps for at
// most about 1000 seconds in all before it gives up.
constexpr int kMaxStampTries = 10000;

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

size_t Len(const char16_t *s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "X:\..." or a path that begins with a separator (a UNC name or a host path).
bool IsAbsolutePath(const char16_t *p) {
  // Len counts null as length 0, so the length tests below guard every read of p. "X:" and
  // "X:name" are not absolute here, since a separator has to follow the colon.
  size_t n = Len(p);
  if (n >= 3 && IsAsciiLetter(p[0]) && p[1] == u':' && IsSep(p[2])) return true;
  return n >= 1 && IsSep(p[0]);
}

// The index of the last separator, -1 when there is none.
int LastSep(const char16_t *p) {
  int last = -1;
  for (int i = 0; p && p[i]; ++i) {
    if (IsSep(p[i])) last = i;
  }
  return last;
}

// An empty path turns into "\", which is a root. CopyDirectory therefore refuses empty arguments
// before it calls this.
KString WithTrailingSep(const char16_t *p) {
  KString s(p);
  if (s.IsEmpty() || !IsSep(s[s.GetLength() - 1])) s += u'\\';
  return s;
}

bool IsVirtual(const char16_t *path) { return CFileAPI::find_file_system_by_path(path) != nullptr; }

// True for folders as well as files, unlike IsFileExist, which answers 0 for a folder.
bool Exists(const char16_t *path) {
  _stat64 st;
  return CFileAPI::stat(path, &st) == 0;
}

// The Win32 error for a failed read or write of the file layer (errno holds its number).
DWORD TransferError(int crtErrno, bool writing) {
  // errno has to be read right after the failed call. Numbers not listed here fall back to a
  // general read or write fault, chosen by the direction of the transfer.
  switch (crtErrno) {
    case pf::kCrtENOENT: return pf::ERROR_FILE_NOT_FOUND;
    case pf::kCrtEACCES: return pf::ERROR_ACCESS_DENIED;
    case pf::kCrtEBADF: return pf::ERROR_INVALID_HANDLE;
    case pf::kCrtENOMEM: return pf::ERROR_NOT_ENOUGH_MEMORY;
    case pf::kCrtEINVAL: return pf::ERROR_INVALID_PARAMETER;
    case pf::kCrtENOSPC: return pf::ERROR_DISK_FULL;
    default: return writing ? pf::ERROR_WRITE_FAULT : pf::ERROR_READ_FAULT;
  }
}

// Replaces an existing target, reports no progress and leaves the reason for a failure in the last
// error.
int CopyFileW(const char16_t *from, const char16_t *to) {
  return CopyFileWithCallback(from, to, 0, nullptr, nullptr, 0);
}

// Allocated once and never deleted, like the name below and the temp name lock, so they stay
// usable for code that still runs while static objects are being destroyed at exit.
std::mutex &ModuleMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
KString &ModuleName() {
  static KString *name = new KString;
  return *name;
}
// Read and written only under ModuleMutex, together with ModuleName. Once it is true, the stored
// name is used as it is.
bool g_ModuleNameKnown = false;

CLockSemaphore &TempNameLock() {
  static CLockSemaphore *lock = new CLockSemaphore;
  return *lock;
}
// Changed only under TempNameLock. It makes the names of one process differ even if the random
// part repeats.
DWORD g_TempSequence = 0;
std::once_flag g_RandomSeeded;

// Creates the file exclusively; 1 when made, 0 when the name is taken, -1 on another failure.
int CreateExclusively(const char16_t *name) {
  // Both branches close the new file at once. What remains is an empty file that reserves the
  // name.
  if (IsVirtual(name)) {
    CFileHandle h =
        CFileAPI::open(name,
                       CFileAPI::OPEN_CREAT | CFileAPI::OPEN_EXCL | CFileAPI::OPEN_RDWR |
                           CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                       CFileAPI::SHARE_DENYNO, 0);
    if (h.IsOK()) {
      CFileAPI::close(h);
      return 1;
    }
    // A virtual file system need not say why: a name that exists now was taken.
    return Exists(name) ? 0 : -1;
  }
  int fd = pf::CreateExclusiveFile(name);
  if (fd >= 0) {
    pf::CloseExclusiveFile(fd);
    return 1;
  }
  return pf::GetLastError() == pf::ERROR_FILE_EXISTS ? 0 : -1;
}

KString LocalStamp() {
  std::tm tm{};
  KString stamp;
  if (!pf::LocalTime64(pf::WallSeconds(), tm)) return stamp;
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as 2024 and 01.
  // The zero padding keeps the width fixed, and the stamps sort by time as text.
  stamp.Format(u".%04d%02d%02d.%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
  return stamp;
}

// Both paths must end with a separator, because the bare entry names are appended directly to
// them. The first failure ends the whole copy with 0, and what has been copied up to then stays in
// place.
int CopyTree(const KString &from, const KString &to) {
  CFileSearcher searcher;
  CFileSearcher::CFileInfo info;
  // Nothing found has two meanings: an empty folder, which still gets its target folder made, or a
  // failed listing, which ends the copy before anything is created.
  int found = searcher.Open(from, u"*.*",
                            CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS, info);
  if (!found && !searcher.IsNoMoreFiles()) return 0;  // the source cannot be listed
  MakeDirectory(to);
  while (found) {
    KString source = from + info.Name;
    KString target = to + info.Name;
    const DWORD attributes = info.Attributes;
    bool copied = true;
    if (info.IsFolder()) {
      if (!CopyTree(WithTrailingSep(source), WithTrailingSep(target))) return 0;
    } else {
      _stat64 st;
      // stat follows the link, so the mode tells what the link points to. A link to a file goes on
      // to the other branch and is copied as a file with the content it leads to.
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && attributes != CFileAPI::BAD_FILE_ATTR &&
          CFileAPI::stat(source, &st) == 0 && (st.st_mode & 0x4000)) {
        copied = false;  // a link to a folder is not entered
      } else {
        if (attributes != CFileAPI::BAD_FILE_ATTR && (attributes & FILE_ATTRIBUTE_READONLY)) {
          // An earlier copy of the same read-only source may have left a read-only target. The
          // flag is taken off before the copy opens that target for writing.
          CFileAPI::ApplyFileAttributes(target, attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        if (!CopyFileW(source, target)) return 0;
      }
    }
    // This also serves folders, and only after the recursion has filled them: adding entries later
    // would change the folder's modification time again. The link flag is left out of the
    // attributes because the copy is an ordinary entry.
    if (copied) {
      // Times first: a read-only entry refuses a change of its times.
      CFileAPI::SetFileTime(target, info.Stat.st_atime, info.Stat.st_mtime);
      CFileAPI::ApplyFileAttributes(target, attributes & ~FILE_ATTRIBUTE_REPARSE_POINT);
    }
    found = searcher.FindNextFileW(info);
  }
  // The loop also ends when the search fails midway, so only a search that really reached its end
  // counts as a complete copy.
  return searcher.IsNoMoreFiles() ? 1 : 0;
}

}  // namespace

// ---- folders ----

int GetDirectoryListing(const char16_t *folder, const KStringArray &masks, KStringArray &out,
                        DWORD options) {
  // Without LISTING_CLEAR the names are added behind those already in out, so several folders can
  // be collected in one array.
  if (options & CFileSearcher::LISTING_CLEAR) out.RemoveAll();
  CFileSearcher searcher;
  CFileSearcher::CFileInfo info;
  int any = 0;
  // Only the low four bits of options reach the searcher.
  for (int found = searcher.Open(folder, masks, options & 15, info); found;
       found = searcher.FindNextFileW(info)) {
    out.Add(info.Name);
    any = 1;
  }
  // An empty result is still a success when the search ran to its end; 0 then means that the
  // folder could not be searched.
  return any ? 1 : searcher.IsNoMoreFiles();
}

int GetDirectoryListing(const char16_t *folder, const char16_t *mask, KStringArray &out,
                        DWORD options) {
  KStringArray masks;
  masks.Add(mask != nullptr ? mask : u"*.*");
  return GetDirectoryListing(folder, masks, out, options);
}

int GetProgramDirectoryListing(const char16_t *mask, KStringArray &out, DWORD options) {
  return GetDirectoryListing(GetProgramFolder(), mask, out, options);
}

// Reports the matches of one folder first and descends only afterwards. The result is 0 only when
// the callback asked to stop, and that 0 passes up through all levels of the recursion. A null
// callback is allowed and lets the scan run on.
int ScanDirectory(const char16_t *folder, const KStringArray &masks, int recursive,
                  ScanDirectoryCallback callback, void *context) {
  bool allFiles = false;
  for (int i = 0; i < masks.GetSize(); ++i) {
    const KString &m = masks.GetData()[i];
    if (m == u"*.*" || m == u"*") allFiles = true;
  }
  const DWORD options =
      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS | CFileSearcher::SEARCH_FULL_PATH;
  KStringArray subfolders;
  {
    // The block destroys the searcher before the recursion starts, so searches do not stay open
    // one per level in a deep tree.
    CFileSearcher searcher;
    CFileSearcher::CFileInfo info;
    for (int found = searcher.Open(folder, masks, options, info); found;
         found = searcher.FindNextFileW(info)) {
      if (callback != nullptr && !callback(info, context)) return 0;
      // With every name listed, this pass already found the subfolders.
      if (recursive && allFiles && info.IsFolder()) subfolders.Add(info.Name);
    }
    // A mask such as "*.txt" usually hides the subfolders, so a second pass lists folders under
    // every name. These are only collected for the descent and not reported to the callback.
    if (recursive && !allFiles) {
      for (int found =
               searcher.Open(folder, u"*.*",
                             CFileSearcher::SEARCH_FOLDERS | CFileSearcher::SEARCH_FULL_PATH, info);
           found; found = searcher.FindNextFileW(info)) {
        subfolders.Add(info.Name);
      }
    }
  }
  for (int i = 0; i < subfolders.GetSize(); ++i) {
    if (!ScanDirectory(subfolders.GetData()[i], masks, 1, callback, context)) return 0;
  }
  return 1;
}

int ScanDirectory(const char16_t *folder, const char16_t *mask, int recursive,
                  ScanDirectoryCallback callback, void *context) {
  KStringArray masks;
  masks.Add(mask != nullptr ? mask : u"*.*");
  return ScanDirectory(folder, masks, recursive, callback, context);
}

// Removes the contents depth first and then the folder itself, stopping at the first entry that
// cannot be deleted. A set cancel flag also ends the call with 1 although the folder may still be
// there, so a caller that passes cancel must look at the flag before taking 1 as "deleted".
int DeleteDirectory(const char16_t *folder, int *cancel) {
  if (folder == nullptr || *folder == 0) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cancel != nullptr && *cancel) return 1;
  const DWORD own = CFileAPI::RetrieveFileAttributes(folder);
  // This test has to come before the search: listing through a link would delete the contents of
  // the folder it points to.
  if (own != CFileAPI::BAD_FILE_ATTR && (own & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A link: removed itself, never entered.
    if (CFileAPI::remove_file(folder) == 0) return 1;
    pf::SetLastError(pf::ERROR_ACCESS_DENIED);
    return 0;
  }
  {
    CFileSearcher searcher;
    CFileSearcher::CFileInfo info;
    const DWORD options = CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS |
                          CFileSearcher::SEARCH_FULL_PATH;
    for (int found = searcher.Open(folder, u"*.*", options, info); found;
         found = searcher.FindNextFileW(info)) {
      // Checked before every entry, so a cancel noticed inside a nested call, which returns 1,
      // also stops the levels above it.
      if (cancel != nullptr && *cancel) return 1;
      // Read-only entries could otherwise refuse their deletion. Folders are treated the same way
      // before the recursion enters them.
      CFileAPI::RemoveReadOnlyAttributes(info.Name);
      if (info.IsFolder()) {
        if (!DeleteDirectory(info.Name, cancel)) return 0;
      } else if (CFileAPI::remove_file(info.Name) == -1) {
        pf::SetLastError(errno == pf::kCrtENOENT ? pf::ERROR_FILE_NOT_FOUND
                                                 : pf::ERROR_ACCESS_DENIED);
        return 0;
      }
    }
  }
  if (cancel != nullptr && *cancel) return 1;
  DWORD error = 0;
  if (IsVirtual(folder)) {
    if (CFileAPI::remove_file(folder) != 0) error = pf::ERROR_ACCESS_DENIED;
  } else if (!pf::RemoveDirectoryW(folder)) {
    error = pf::GetLastError();
  }
  // The outcome is judged by whether the folder is still there, not by the result of the removal.
  // A folder that has vanished in the meantime counts as deleted.
  if (Exists(folder)) {
    pf::SetLastError(error != 0 ? error : pf::ERROR_DIR_NOT_EMPTY);
    return 0;
  }
  return 1;
}

// Tries the whole path in one call first, which is enough when the parent exists, and walks the
// levels only if that fails. An existing folder is a success; an existing file of that name fails
// with ERROR_ALREADY_EXISTS.
int MakeDirectory(const char16_t *path) {
  if (path == nullptr || *path == 0) {
    pf::SetLastError(pf::ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::u16string p(path);
  // Only a leading ".\" or "./" is expanded. substr(1) keeps the separator, so ".\a" becomes the
  // current directory followed by "\a".
  if (p.size() >= 2 && p[0] == u'.' && IsSep(p[1])) {
    p = pf::GetCurrentDirectoryPath() + p.substr(1);
  }
  while (p.size() > 1 && IsSep(p.back())) p.pop_back();
  if (pf::CreateDirectoryW(p.c_str())) return 1;
  DWORD error = pf::GetLastError();
  if (error == pf::ERROR_ALREADY_EXISTS) {
    if (pf::IsExistingFolder(p.c_str())) return 1;
    pf::SetLastError(error);
    return 0;
  }
  // Make each level in turn, after the root: "X:\", "\\server\share\" or a leading separator.
  size_t skip = 0;
  // A "\\?\" prefix is no level of its own, so the search for the root starts behind it, at index
  // 4.
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'?' && IsSep(p[3])) {
    skip = 4;
    if (p.size() >= 8 && (p.compare(4, 4, u"UNC\\") == 0 || p.compare(4, 4, u"UNC/") == 0)) {
      skip = 6;  // "\\?\UNC\server" is walked as "\\server" from index 6 on
    }
  }
  size_t start;
  const size_t n = p.size();
  const bool network = skip == 6 || (skip == 0 && n >= 2 && IsSep(p[0]) && IsSep(p[1]));
  if (network) {
    // For "\\server\share\dir" the server starts at 2, its separator is at 8, the share starts at
    // 9 and its separator is at 14, so start becomes 15 and "dir" is the first level that may be
    // made. In the "\\?\UNC\" form the server starts at index 8.
    size_t s = skip == 6 ? 8 : 2;
    size_t server = s;
    while (server < n && !IsSep(p[server])) ++server;
    size_t share = server + 1;
    while (share < n && !IsSep(p[share])) ++share;
    // An empty server name, a path that ends after the server, or an empty share name leaves
    // nothing under which a folder could be made.
    if (server == s || server >= n || share == server + 1) {
      pf::SetLastError(pf::ERROR_PATH_NOT_FOUND);
      return 0;
    }
    if (share >= n) {  // the share itself cannot be made
      if (pf::IsExistingFolder(p.c_str())) return 1;
      pf::SetLastError(pf::ERROR_PATH_NOT_FOUND);
      return 0;
    }
    start = share + 1;
  } else if (n >= skip + 3 && p[skip + 1] == u':' && IsSep(p[skip + 2])) {
    start = skip + 3;
  } else if (n >= skip + 2 && p[skip + 1] == u':') {
    start = skip + 2;
  } else if (n > skip && IsSep(p[skip])) {
    start = skip + 1;
  } else {
    start = skip;
  }
  // The added separator makes the loop handle the last level like the others. For "X:\a\b" start
  // is 3 and the separators at 4 and 6 give the levels "X:\a" and "X:\a\b".
  p.push_back(u'\\');
  for (size_t i = start; i < p.size(); ++i) {
    // Skips the second of two adjacent separators, which would otherwise repeat the level just
    // handled.
    if (!IsSep(p[i]) || i == 0 || IsSep(p[i - 1])) continue;
    std::u16string level = p.substr(0, i);
    if (pf::IsExistingFolder(level.c_str())) continue;
    if (pf::CreateDirectoryW(level.c_str())) continue;
    error = pf::GetLastError();
    // Another thread or process may have made the level between the check and the creation. That
    // is as good as making it here.
    if (pf::IsExistingFolder(level.c_str())) continue;
    pf::SetLastError(error);
    return 0;
  }
  return 1;
}

// A bare file name has no folder part and gives 0, even though its folder, the current directory,
// exists.
int MakeDirectoryForFile(const char16_t *path) {
  KString folder = GetFileFolder(path);
  if (folder.IsEmpty()) return 0;
  return MakeDirectory(folder);
}

int CopyDirectory(const char16_t *from, const char16_t *to) {
  if (from == nullptr || to == nullptr || *from == 0 || *to == 0) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  KString source = WithTrailingSep(from);
  KString target = WithTrailingSep(to);
  // A target equal to the source or inside it is refused, because the copy would find its own
  // output and go on copying it. Local paths are compared by pf::IsSameOrInsideFolder, virtual
  // ones only by their normalised text.
  bool inside;
  if (!IsVirtual(source) && !IsVirtual(target)) {
    inside = pf::IsSameOrInsideFolder(source, target);
  } else {
    KString a = GetPureAbsoluteFileName(source);
    KString b = GetPureAbsoluteFileName(target);
    inside = CompareStringsNoCase(a, b) == 0 || IsSubFolder(a, b);
  }
  if (inside) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyTree(source, target);
}

// Adds up file sizes only. A folder that cannot be listed adds nothing and is not reported, so 0
// can mean empty as well as unreadable.
uint64_t GetDirectorySize(const char16_t *folder, int recursive) {
  uint64_t total = 0;
  CFileSearcher searcher;
  CFileSearcher::CFileInfo info;
  DWORD options = CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH;
  if (recursive) options |= CFileSearcher::SEARCH_FOLDERS;
  KStringArray subfolders;
  for (int found = searcher.Open(folder, u"*.*", options, info); found;
       found = searcher.FindNextFileW(info)) {
    if (info.IsFolder()) {
      subfolders.Add(info.Name);
    } else if (info.Stat.st_size > 0) {
      total += uint64_t(info.Stat.st_size);
    }
  }
  // Closed before the descent, so that a deep tree does not keep one search open per level.
  searcher.Close();
  for (int i = 0; i < subfolders.GetSize(); ++i) {
    total += GetDirectorySize(subfolders.GetData()[i], 1);
  }
  return total;
}

// On failure the outputs stay untouched, and either pointer may be null. Paths in a virtual file
// system have no volume to ask and give 0.
int GetDiscFreeSpace(const char16_t *path, uint64_t *freeBytes, uint64_t *totalBytes) {
  if (path == nullptr || *path == 0 || IsVirtual(path)) return 0;
  uint64_t available = 0;
  uint64_t total = 0;
  if (!pf::GetVolumeSpace(path, available, total)) return 0;
  if (freeBytes != nullptr) *freeBytes = available;
  if (totalBytes != nullptr) *totalBytes = total;
  return 1;
}

// ---- paths ----

KString GetFileFolder(const char16_t *path) {
  int cut = LastSep(path);
  if (cut < 0) return KString();
  return KString(path).Left(cut + 1);
}

// Accepts a single path component only: separators, colons and control characters are refused, and
// so are "." and "..", which would name a folder.
int IsPlainFileName(const char16_t *name) {
  if (name == nullptr || *name == 0) return 0;
  for (const char16_t *c = name; *c != 0; ++c)
    if (*c == u'\\' || *c == u'/' || *c == u':' || *c < 0x20) return 0;
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0)) ? 0 : 1;
}

KString GetShortFileName(const char16_t *path) {
  int cut = LastSep(path);
  return KString(path != nullptr ? path + cut + 1 : u"");
}

// Cuts at the last dot only: "a.tar.gz" gives "a.tar", and a name whose only dot comes first gives
// an empty title.
KString GetFileTitle(const char16_t *path) {
  KString name = GetShortFileName(path);
  int dot = name.ReverseFind(u'.');
  return dot >= 0 ? name.Left(dot) : name;
}

// A purely textual test that ignores case. Equal paths give 0, since path has to be longer than
// folder.
int IsSubFolder(const char16_t *folder, const char16_t *path) {
  size_t nf = Len(folder);
  size_t np = Len(path);
  if (nf == 0 || np <= nf) return 0;
  if (CompareStringsNoCaseLen(folder, path, unsigned(nf)) != 0) return 0;
  // The match must end at a component border: "C:\ab" starts with "C:\a", but path[4] is 'b', so
  // it is not inside. With a folder written "C:\a\" the border is already part of the prefix.
  return IsSep(folder[nf - 1]) || IsSep(path[nf]) ? 1 : 0;
}

// Works on the text alone and does not touch the disk. Separators come out as "\", "." parts
// vanish and ".." removes the part before it, so "C:/a/../b" gives "C:\b". A trailing separator
// survives as an empty last part, which CopyDirectory relies on when it passes the results to
// IsSubFolder.
KString GetPureAbsoluteFileName(const char16_t *path) {
  if (path == nullptr || *path == 0) return KString();
  std::u16string full;
  if (IsAbsolutePath(path)) {
    full = path;
  } else {
    full = pf::GetCurrentDirectoryPath();
    if (full.empty() || !IsSep(full.back())) full.push_back(u'\\');
    full += path;
  }
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : full) {
    if (IsSep(c)) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  // The root parts stay: "X:", or the empty parts and the server and share of "\\server\share".
  size_t root = 1;
  if (full.size() >= 2 && IsSep(full[0]) && IsSep(full[1])) {
    // "\\server\share" splits into "", "", "server" and "share", hence four root parts; min covers
    // a path that ends earlier.
    root = std::min<size_t>(4, parts.size());
  }
  std::vector<std::u16string> kept(parts.begin(), parts.begin() + std::min(root, parts.size()));
  for (size_t i = root; i < parts.size(); ++i) {
    if (parts[i] == u".") continue;
    if (parts[i] == u"..") {
      // At the root ".." is dropped, so a path cannot climb above its drive or share: "C:\..\x"
      // gives "C:\x".
      if (kept.size() > root) kept.pop_back();
      continue;
    }
    kept.push_back(parts[i]);
  }
  std::u16string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(u'\\');
    out += kept[i];
  }
  if (kept.size() == 1 && root == 1) out.push_back(u'\\');  // "C:" alone is the root "C:\"
  return KString(out.c_str());
}

KString ConvertShortToLongPathName(const char16_t *path) { return KString(path); }

// Asks the platform only once and then returns a copy of the stored name, made while the lock is
// held.
KString GetCurrentModuleFileName() {
  std::lock_guard lock(ModuleMutex());
  if (!g_ModuleNameKnown) {
    ModuleName() = pf::GetModuleFilePath().c_str();
    g_ModuleNameKnown = true;
  }
  return ModuleName();
}

int SetCurrentModuleFileName(const char16_t *path) {
  if (path == nullptr || *path == 0) return 0;
  KString candidate;
  if (IsAbsolutePath(path)) {
    candidate = path;
  } else {
    KString cwd = GetCurrentDirectoryW();
    KString name = GetShortFileName(path);
    candidate.Format(u"%s%c%s", cwd, u'\\', name);
  }
  // A path that is no existing file changes nothing. Otherwise the flag set below keeps
  // GetCurrentModuleFileName from putting the platform's answer over this name, and
  // GetProgramFolder follows it too.
  if (!IsFileExist(candidate)) return 0;
  std::lock_guard lock(ModuleMutex());
  ModuleName() = candidate;
  g_ModuleNameKnown = true;
  return 1;
}

KString GetProgramFolder() { return GetFileFolder(GetCurrentModuleFileName()); }

KString GetProgramFolderFileName(const char16_t *name) {
  return GetProgramFolder() + (name != nullptr ? name : u"");
}

KString GetModuleFolder() {
  // Installed, the modules lie in a folder of their own, where the dynamic linker's cache never
  // lists them as libraries of the system.
  const KString installed = GetProgramFolderFileName(u"custrel");
  const DWORD attributes = CFileAPI::RetrieveFileAttributes(installed);
  if (attributes != CFileAPI::BAD_FILE_ATTR && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return installed + u"\\";
  return GetProgramFolder();
}

KString GetModuleFolderFileName(const char16_t *name) {
  return GetModuleFolder() + (name != nullptr ? name : u"");
}

int SetCurrentDirectoryToProgram() {
  return pf::SetCurrentDirectoryPath(GetProgramFolder()) ? 1 : 0;
}

KString GetCurrentDirectoryW() { return KString(pf::GetCurrentDirectoryPath().c_str()); }

KString GetTempDirectory() { return ConvertShortToLongPathName(pf::GetTempFolderPath().c_str()); }

// Returns the name of an empty file that has already been created, so the caller has to delete it.
// Without a hint it lies in the private temp folder, with a bare name in the current directory,
// and with a path beside that path, unless its drive is removable, which again leads to the
// private folder.
KString GenerateTempFileName(const char16_t *hint) {
  CProcessStarter::CleanTemporaryFiles();
  KString folder;
  bool privateFolder = true;
  if (hint != nullptr && *hint != 0) {
    privateFolder = false;
    if (LastSep(hint) >= 0) {
      if (Len(hint) >= 3 && hint[1] == u':' && IsSep(hint[2])) {
        const char16_t root[4] = {hint[0], u':', u'\\', 0};
        if (pf::GetDriveTypeW(root) == kDriveRemovable) privateFolder = true;
      }
      if (!privateFolder) folder = GetFileFolder(hint);
    } else {
      folder = WithTrailingSep(GetCurrentDirectoryW());
    }
  }
  if (privateFolder) {
    folder = pf::GetPrivateTempFolder().c_str();
    if (folder.IsEmpty()) return KString();
  }
  std::call_once(g_RandomSeeded, [] {
    pf::SeedRunTimeRandom(unsigned(pf::WallSeconds()) + unsigned(pf::RunTimeRandom()));
  });
  const DWORD thread = pf::GetCurrentThreadId();
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    // The random part comes from the system's generator, so that no name waits for the clock to
    // move on; the sequence number and the exclusive creation keep names apart whatever it gives.
    uint64_t stamp = 0;
    if (!pf::GetRandomBytes(&stamp, sizeof stamp))
      stamp = uint64_t(pf::WallTicks()) ^ (pf::MonotonicMs() << 20);
    KString name;
    {
      // The lock covers the formatting as well as the increment, so each name uses the number its
      // own increment produced.
      CLockGuard<CLockSemaphore> guard(TempNameLock());
      ++g_TempSequence;
      name.Format(u"%s%s_%I64u_%u_%u.tmp", folder, u"bv", stamp, thread, g_TempSequence);
    }
    // Only a taken name leads to another try. Any other failure, such as a folder that cannot be
    // written, would hit the next name as well and ends the search at once.
    int made = CreateExclusively(name);
    if (made > 0) return name;
    if (made < 0) return KString();
  }
  pf::SetLastError(pf::ERROR_FILE_EXISTS);
  return KString();
}

// The file made by GenerateTempFileName serves only to find a free name. It has to go before a
// folder can be made under that name.
KString GenerateTempFolder() {
  KString folder = GenerateTempFileName();
  if (folder.IsEmpty()) return folder;
  // The name stays ours: the private folder is the user's alone.
  CFileAPI::remove_file(folder);
  if (MakeDirectory(folder) == 0) return KString();
  return folder;
}

// Puts the local time before the extension: "log.txt" becomes "log.YYYYMMDD.HHMMSS.txt". It only
// looks for a name not in use and creates nothing. An empty result means that no free name turned
// up within the tries.
KString AddTimeStampToFileName(const char16_t *path) {
  KString original(path);
  int sep = LastSep(path);
  int dot = original.ReverseFind(u'.');
  if (dot <= sep) dot = -1;  // a '.' of a folder name is no extension
  const KString stem = dot >= 0 ? original.Left(dot) : original;
  const KString extension = dot >= 0 ? original.Mid(dot) : KString();
  KString candidate = stem;
  KString previous;
  for (int attempt = 0; attempt < kMaxStampTries; ++attempt) {
    if (extension.IsEmpty()) {
      // Without an extension each further try appends another stamp to the last candidate, so the
      // name changes even within the same second and no wait is needed.
      candidate += LocalStamp();
    } else {
      candidate = stem + LocalStamp();
      candidate += extension;
      if (candidate == previous) {
        // The same second as the last try: wait for the clock to move on.
        pf::SleepMs(100);
        continue;
      }
    }
    if (!Exists(candidate)) return candidate;
    previous = candidate;
  }
  return KString();
}

// ---- files ----

int IsFileExist(const char16_t *path) { return GetFileLength(path) != -1 ? 1 : 0; }

// -1 stands for a null path, a failed stat and a folder alike, while an empty file gives 0.
// IsFileExist builds on this difference.
int64_t GetFileLength(const char16_t *path) {
  _stat64 st;
  if (path == nullptr || CFileAPI::stat(path, &st) != 0 || (st.st_mode & 0x4000)) return -1;
  return st.st_size;
}

int RemoveFile(const char16_t *path) {
  if (path == nullptr) return 0;
  return CFileAPI::remove_file(path) != -1 ? 1 : 0;
}

// Replaces an existing target, but not a folder or a read-only file. Local files go through an
// atomic replacement, with a copy as the fallback; virtual ones go through renames with the old
// target kept aside.
int DoMoveFile(const char16_t *from, const char16_t *to) {
  if (from == nullptr || to == nullptr || *from == 0 || *to == 0 || !Exists(from)) {
    pf::SetLastError(pf::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (KString(from) == to) return 1;  // nothing to move
  _stat64 target;
  const bool targetExists = CFileAPI::stat(to, &target) == 0;
  if (targetExists) {
    const DWORD a = CFileAPI::RetrieveFileAttributes(to);
    if ((target.st_mode & 0x4000) ||
        (a != CFileAPI::BAD_FILE_ATTR && (a & FILE_ATTRIBUTE_READONLY))) {
      pf::SetLastError(pf::ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  if (!IsVirtual(from) && !IsVirtual(to)) {
    // One step that replaces the old target only when it succeeds.
    if (pf::ReplaceFileAtomically(from, to)) return 1;
    // Another file system: copy beside the target, then put the copy in its place.
    KString temporary = GenerateTempFileName(to);
    if (temporary.IsEmpty()) return 0;
    if (!CopyFileW(from, temporary)) {
      // The removal that follows can change the last error, so the reason for the failed copy is
      // saved first and put back afterwards.
      DWORD error = pf::GetLastError();
      CFileAPI::remove_file(temporary);
      pf::SetLastError(error);
      return 0;
    }
    // Times and attributes are set while the copy still has its temporary name, so the target
    // appears complete in a single step. The source is removed only after that step.
    CFileAPI::CopyFileTime(from, temporary);
    CFileAPI::CopyFileAttributes(from, temporary);
    if (!pf::ReplaceFileAtomically(temporary, to)) {
      DWORD error = pf::GetLastError();
      // CopyFileAttributes may have made the temporary file read-only, which could block its
      // removal.
      CFileAPI::RemoveReadOnlyAttributes(temporary);
      CFileAPI::remove_file(temporary);
      pf::SetLastError(error);
      return 0;
    }
    CFileAPI::remove_file(from);
    return 1;
  }
  // A virtual file system: the old target steps aside until the new one is in place.
  KString aside;
  if (targetExists) {
    for (int i = 0; i < kMaxNameTries && aside.IsEmpty(); ++i) {
      // The old target "x.dat" waits as "x.dat.bvold0", or under the next higher number that is
      // free.
      KString name;
      name.Format(u"%s.bvold%d", to, i);
      if (!Exists(name)) aside = name;
    }
    if (aside.IsEmpty() || CFileAPI::rename_file(to, aside) != 0) {
      pf::SetLastError(pf::ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  int moved = CFileAPI::rename_file(from, to) == 0 ? 1 : 0;
  // Some renames cannot work, for example between two file systems. The fallback copies the
  // content, then the times and attributes, and removes the source last.
  if (!moved && CopyFileW(from, to)) {
    CFileAPI::CopyFileTime(from, to);
    CFileAPI::CopyFileAttributes(from, to);
    CFileAPI::remove_file(from);
    moved = 1;
  }
  if (!aside.IsEmpty()) {
    if (moved) {
      CFileAPI::remove_file(aside);
    } else {
      // The move failed, so the old target gets its name back.
      CFileAPI::rename_file(aside, to);
    }
  }
  return moved;
}

// An empty target means that the file is to be deleted at the restart. The read-only flag is taken
// off right away, not at the restart.
int MoveFileAtRestart(const char16_t *from, const char16_t *to) {
  if (from == nullptr || *from == 0) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (to == nullptr || *to == 0) {
    CFileAPI::RemoveReadOnlyAttributes(from);
    return pf::ScheduleMoveAtRestart(from, nullptr) ? 1 : 0;
  }
  CFileAPI::RemoveReadOnlyAttributes(to);
  // The order matters: the deletion of the old target has to be scheduled before the move that
  // needs its name.
  return pf::ScheduleMoveAtRestart(to, nullptr) && pf::ScheduleMoveAtRestart(from, to) ? 1 : 0;
}

// Returns 1 for equal files; 0 covers a difference as well as a file that cannot be opened or
// read. With quick set only samples are compared, so 1 then means that no difference was found in
// them.
int CompareFiles(const char16_t *a, const char16_t *b, int quick) {
  CAutoCloseFileHandle fa(CFileAPI::open_rb(a));
  if (fa.IsFailed()) return 0;
  CAutoCloseFileHandle fb(CFileAPI::open_rb(b));
  if (fb.IsFailed()) return 0;
  const int64_t length = CFileAPI::length(fa);
  if (length < 0 || CFileAPI::length(fb) != length) return 0;
  if (!quick) {
    pf::CPageBuffer x(kCompareBlock), y(kCompareBlock);
    if (!x || !y) return 0;
    for (;;) {
      int nx = CFileAPI::read_full(fa, x.data(), kCompareBlock);
      int ny = CFileAPI::read_full(fb, y.data(), kCompareBlock);
      if (nx < 0 || ny < 0 || nx != ny) return 0;
      // Both reads returned 0 bytes, so the files ended together without a difference.
      if (nx == 0) return 1;
      if (std::memcmp(x.data(), y.data(), size_t(nx)) != 0) return 0;
    }
  }
  char x[kQuickBlock];
  char y[kQuickBlock];
  auto sameAt = [&](int64_t offset) {
    if (CFileAPI::seek(fa, offset, 0) != offset || CFileAPI::seek(fb, offset, 0) != offset) {
      return false;
    }
    int nx = CFileAPI::read_full(fa, x, unsigned(kQuickBlock));
    int ny = CFileAPI::read_full(fb, y, unsigned(kQuickBlock));
    return nx >= 0 && nx == ny && std::memcmp(x, y, size_t(nx)) == 0;
  };
  const int64_t blocks = length / kQuickBlock;
  // For 10 MiB there are 10240 blocks and 100 samples, so step is 102 blocks or 104448 bytes. The
  // division rounds down, so slightly more blocks than samples may be read, here 101.
  const int64_t samples = blocks < 256 ? 20 : blocks < 2097152 ? 100 : 1000;
  const int64_t step = (blocks > samples ? blocks / samples : 1) * kQuickBlock;
  for (int64_t offset = 0; offset < length; offset += step) {
    if (!sameAt(offset)) return 0;
  }
  // The steps seldom land on the end of the file, so the last 1024 bytes are compared separately.
  if (length > kQuickBlock && !sameAt(length - kQuickBlock)) return 0;
  return 1;
}

// Copies the content only; callers set times and attributes themselves. A failed or cancelled copy
// removes the target, and an older file of that name was already truncated when the target was
// opened. On success the last error is 0.
int CopyFileWithCallback(const char16_t *from, const char16_t *to, int failIfExists,
                         CopyProgressCallback callback, void *context, int writeThrough) {
  if (from == nullptr || to == nullptr || *from == 0 || *to == 0) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (KString(from) == to) {
    pf::SetLastError(pf::ERROR_FILE_EXISTS);
    return 0;
  }
  const bool local = !IsVirtual(from) && !IsVirtual(to);
  if (local) {
    // The same file under another spelling (a link, another drive mapping): opening the target
    // would truncate the source.
    uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0;
    // A target that does not exist yet has no identity, so the check then passes.
    if (pf::GetFileIdentity(from, d1, i1) && pf::GetFileIdentity(to, d2, i2) && d1 == d2 &&
        i1 == i2) {
      pf::SetLastError(pf::ERROR_FILE_EXISTS);
      return 0;
    }
  }
  if (failIfExists && Exists(to)) {
    pf::SetLastError(pf::ERROR_FILE_EXISTS);
    return 0;
  }
  const int64_t length = GetFileLength(from);
  uint64_t available = 0;
  // Skipped when the free space cannot be found out, as in a virtual file system. The space an
  // existing target would give back is not counted.
  if (length > 0 && GetDiscFreeSpace(to, &available, nullptr) && available < uint64_t(length)) {
    pf::SetLastError(pf::ERROR_DISK_FULL);
    return 0;
  }
  // Cleared so that a value found after the open comes from the open itself. If it sets none,
  // ERROR_INVALID_PARAMETER stands in, so a failure never leaves 0.
  pf::SetLastError(0);
  CFileHandle in = CFileAPI::open_rb(from);
  if (in.IsFailed()) {
    DWORD error = pf::GetLastError();
    pf::SetLastError(error != 0 ? error : pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  pf::SetLastError(0);
  CFileHandle out =
      CFileAPI::openforce(to,
                          CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_CREAT |
                              CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_WRONLY,
                          CFileAPI::SHARE_DENYWR, writeThrough ? pf::FILE_FLAG_WRITE_THROUGH : 0);
  if (out.IsFailed()) {
    DWORD error = pf::GetLastError();
    CFileAPI::close(in);
    pf::SetLastError(error != 0 ? error : pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint64_t total = length > 0 ? uint64_t(length) : 0;
  std::vector<char> buffer(kCopyPiece);
  uint64_t done = 0;
  DWORD error = 0;
  for (;;) {
    errno = 0;
    int n = CFileAPI::read(in, buffer.data(), kCopyPiece);
    if (n < 0) {
      error = TransferError(errno, false);
      break;
    }
    if (n == 0) break;
    errno = 0;
    int w = CFileAPI::write(out, buffer.data(), unsigned(n));
    if (w != n) {
      // A short write that sets no errno is taken as a full disk. errno is cleared before the call
      // so that an old value cannot hide this case.
      error = w < 0 || errno != 0 ? TransferError(errno, true) : pf::ERROR_DISK_FULL;
      break;
    }
    done += uint64_t(n);
    // Called after each piece written, so not at all for an empty file. The total was measured
    // before the copy, and done can pass it if the source grows meanwhile.
    if (callback != nullptr && !callback(context, from, to, total, done)) {
      error = pf::ERROR_CANCELLED;
      break;
    }
  }
  CFileAPI::close(in);
  // A write error may show up only at the close, so its result counts too, but it does not replace
  // an earlier error. The target is closed before it is removed.
  if (CFileAPI::close(out) != 0 && error == 0) error = TransferError(errno, true);
  if (error != 0) CFileAPI::remove_file(to);
  pf::SetLastError(error);
  return error == 0 ? 1 : 0;
}
