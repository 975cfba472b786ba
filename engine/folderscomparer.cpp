#include "engine/folderscomparer.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/links.h"

namespace pf = custrel::platform;

// ---- CFoldersComparer ----

CFoldersComparer::CFoldersComparer(const char16_t *first, const char16_t *second)
    : m_First(first), m_Second(second) {}

int CFoldersComparer::Compare(int recursive) {
  return CompareFolders(m_First, m_Second, recursive);
}

int CFoldersComparer::CompareFolders(const char16_t *first, const char16_t *second, int recursive) {
  return CompareFolders(first, second, 0, recursive) && CompareFolders(first, second, 1, recursive)
             ? 1
             : 0;
}

int CFoldersComparer::CompareFolders(const char16_t *first, const char16_t *second, int folders,
                                     int recursive) {
  const DWORD kind = folders ? CFileSearcher::SEARCH_FOLDERS : CFileSearcher::SEARCH_FILES;
  KStringArray a, b;
  if (!GetDirectoryListing(first, static_cast<const char16_t *>(nullptr), a, kind) ||
      !GetDirectoryListing(second, static_cast<const char16_t *>(nullptr), b, kind)) {
    return 0;
  }
  if (a.GetSize() != b.GetSize()) return 0;
  for (int i = a.GetSize() - 1; i >= 0; --i) {
    const KString name = a[i];
    // The same name first: a host folder may hold names that differ only in case.
    int j = b.Find(name);
    if (j < 0) j = b.FindNoCase(name);
    if (j < 0) continue;
    KString one, two;
    one.Format(u"%s\\%s", first, name);
    two.Format(u"%s\\%s", second, b[j]);
    if (!CompareObjects(one, two, folders)) return 0;
    if (folders && recursive && !CompareFolders(one, two, recursive)) return 0;
    a.RemoveAt(i);
    b.RemoveAt(j);
  }
  return a.GetSize() == 0 && b.GetSize() == 0 ? 1 : 0;
}

int CFoldersComparer::CompareObjects(const char16_t *first, const char16_t *second, int isFolder) {
  if (isFolder) return 1;
  // A symbolic link to a folder is listed among the files: two of them are equal entries, as two
  // folders are (they are not entered, so that a link to a folder above cannot loop).
  _stat64 one, two;
  const bool oneFolder = CFileAPI::stat(first, &one) == 0 && (one.st_mode & 0x4000) != 0;
  const bool twoFolder = CFileAPI::stat(second, &two) == 0 && (two.st_mode & 0x4000) != 0;
  if (oneFolder || twoFolder) return oneFolder && twoFolder ? 1 : 0;
  return CompareFiles(first, second, 0) ? 1 : 0;
}

// ---- CSoftLinkFile ----

namespace {

// The shell link layout ([MS-SHLLINK]): the header's size and class identifier, its flags and the
// fields of the link information that lead to the target.
constexpr uint32_t kHeaderSize = 0x4C;
constexpr BYTE kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHasLinkTargetIDList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kForceNoLinkInfo = 0x100;
constexpr uint32_t kVolumeIDAndLocalBasePath = 0x1;
constexpr uint32_t kCommonNetworkRelativeLinkAndPathSuffix = 0x2;
// Only the start of a link is needed; larger files are not links the system would write.
constexpr int64_t kMaxLinkFile = 1 << 20;

// A bounded view of the link's bytes.
class CLinkBytes {
 public:
  explicit CLinkBytes(std::vector<BYTE> bytes) : m_Bytes(std::move(bytes)) {}

  size_t Size() const { return m_Bytes.size(); }
  bool Has(size_t offset, size_t n) const { return offset <= Size() && n <= Size() - offset; }
  bool U16(size_t offset, uint32_t &v) const {
    if (!Has(offset, 2)) return false;
    v = custrel::Get16(m_Bytes.data() + offset);
    return true;
  }
  bool U32(size_t offset, uint32_t &v) const {
    if (!Has(offset, 4)) return false;
    v = custrel::Get32(m_Bytes.data() + offset);
    return true;
  }
  const BYTE *At(size_t offset) const { return m_Bytes.data() + offset; }

  // A zero-terminated ANSI text that ends before limit.
  bool Ansi(size_t offset, size_t limit, KString &out) const {
    if (limit > Size() || offset >= limit) return false;
    const void *end = std::memchr(At(offset), 0, limit - offset);
    if (end == nullptr) return false;
    out = KString::GetStringFromANSI(reinterpret_cast<const char *>(At(offset)), 0);
    return true;
  }
  // A zero-terminated UTF-16 text that ends before limit.
  bool Unicode(size_t offset, size_t limit, KString &out) const {
    if (limit > Size() || offset >= limit) return false;
    std::u16string text;
    for (size_t p = offset; p + 1 < limit; p += 2) {
      const char16_t c = char16_t(custrel::Get16(&m_Bytes[p]));
      if (c == 0) {
        out = KString(text.c_str());
        return true;
      }
      text.push_back(c);
    }
    return false;
  }

 private:
  std::vector<BYTE> m_Bytes;
};

bool ReadLinkFile(const char16_t *path, std::vector<BYTE> &bytes) {
  CFileHandle file = CFileAPI::open_rb(path);
  if (!file.IsOK()) return false;
  bytes.resize(size_t(kMaxLinkFile));
  const int n = CFileAPI::read_full(file, bytes.data(), unsigned(bytes.size()));
  CFileAPI::close(file);
  if (n < 0) return false;
  bytes.resize(size_t(n));
  return true;
}

// The target path that the link information holds: the local base path, or the network share's
// name, each followed by the common path suffix. Empty when the layout is damaged or holds no
// path.
KString TargetFromShellLink(const CLinkBytes &link) {
  uint32_t headerSize, flags;
  if (!link.U32(0, headerSize) || headerSize != kHeaderSize || !link.Has(0, kHeaderSize) ||
      std::memcmp(link.At(4), kLinkClsid, sizeof kLinkClsid) != 0 || !link.U32(20, flags)) {
    return KString();
  }
  size_t pos = kHeaderSize;
  if (flags & kHasLinkTargetIDList) {
    uint32_t idListSize;
    if (!link.U16(pos, idListSize) || !link.Has(pos + 2, idListSize)) return KString();
    pos += 2 + idListSize;
  }
  if (!(flags & kHasLinkInfo) || (flags & kForceNoLinkInfo)) return KString();
  uint32_t infoSize, infoHeaderSize, infoFlags, localBase, network, suffix;
  if (!link.U32(pos, infoSize) || !link.Has(pos, infoSize) || !link.U32(pos + 4, infoHeaderSize) ||
      infoHeaderSize < 0x1C || infoHeaderSize > infoSize || !link.U32(pos + 8, infoFlags) ||
      !link.U32(pos + 16, localBase) || !link.U32(pos + 20, network) ||
      !link.U32(pos + 24, suffix)) {
    return KString();
  }
  const size_t end = pos + infoSize;
  // The Unicode forms of the texts, when the header is long enough to give them.
  uint32_t localBaseUnicode = 0, suffixUnicode = 0;
  if (infoHeaderSize >= 0x24 &&
      (!link.U32(pos + 28, localBaseUnicode) || !link.U32(pos + 32, suffixUnicode))) {
    return KString();
  }
  KString suffixText;
  if (suffixUnicode != 0) {
    if (!link.Unicode(pos + suffixUnicode, end, suffixText)) return KString();
  } else if (suffix != 0 && !link.Ansi(pos + suffix, end, suffixText)) {
    return KString();
  }
  KString base;
  if (infoFlags & kVolumeIDAndLocalBasePath) {
    const bool ok = localBaseUnicode != 0 ? link.Unicode(pos + localBaseUnicode, end, base)
                                          : link.Ansi(pos + localBase, end, base);
    if (!ok) return KString();
    return base + suffixText;
  }
  if (infoFlags & kCommonNetworkRelativeLinkAndPathSuffix) {
    const size_t net = pos + network;
    uint32_t netSize, netNameOffset, netNameUnicode = 0;
    if (!link.U32(net, netSize) || netSize < 0x14 || !link.Has(net, netSize) ||
        net + netSize > end || !link.U32(net + 8, netNameOffset)) {
      return KString();
    }
    if (netNameOffset > 0x14 && !link.U32(net + 20, netNameUnicode)) return KString();
    const bool ok = netNameUnicode != 0 ? link.Unicode(net + netNameUnicode, net + netSize, base)
                                        : link.Ansi(net + netNameOffset, net + netSize, base);
    if (!ok || base.IsEmpty()) return KString();
    if (suffixText.IsEmpty()) return base;
    return base + u"\\" + suffixText;
  }
  return KString();
}

}  // namespace

CSoftLinkFile::CSoftLinkFile(const char16_t *linkPath) : m_LinkPath(linkPath) {}

KString CSoftLinkFile::GetSourceFileName() {
  KString target;
  std::u16string linked;
  if (pf::ReadSymbolicLink(m_LinkPath, linked)) {
    target = KString(linked.c_str());
    _stat64 st;
    if (CFileAPI::stat(target, &st) != 0) return KString();
  } else {
    std::vector<BYTE> bytes;
    if (!ReadLinkFile(m_LinkPath, bytes)) return KString();
    target = TargetFromShellLink(CLinkBytes(std::move(bytes)));
    if (target.IsEmpty()) return target;
  }
  _stat64 st;
  if (CFileAPI::stat(target, &st) == 0 && (st.st_mode & 0x4000) != 0 &&
      target[target.GetLength() - 1] != u'\\') {
    target += u'\\';
  }
  return target;
}
