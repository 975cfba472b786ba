// The tree of a disk image: objects for files and folders, and the steps that add local files
// and folders to it.
#include "media/diskimage.h"

#include <new>

#include "foundation/platform/clock.h"

namespace pf = custrel::platform;

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A name that a FAT directory can hold as a long name: not "." or "..", no control character
// and none of the characters that Windows refuses in names.
bool IsImageName(const KString &name) {
  if (name.IsEmpty() || name == u"." || name == u"..") return false;
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t c = name[i];
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case u'"':
      case u'*':
      case u':':
      case u'<':
      case u'>':
      case u'?':
      case u'|': return false;
      default: break;
    }
  }
  return true;
}

// The components of a path in the image: a drive "X:" and one leading separator are dropped,
// '\' and '/' separate, empty components (doubled separators) are skipped. False when a
// component is no image name or no component remains.
bool SplitImagePath(const char16_t *path, KStringArray &parts) {
  // X:\a\\b gives the parts a and b. When a later component is refused, parts already holds the
  // earlier ones, so it is of use only after a true result.
  const KString text(path);
  int at = 0;
  if (text.GetLength() >= 2 && text[1] == u':') at = 2;
  if (at < text.GetLength() && IsSeparator(text[at])) ++at;
  while (at < text.GetLength()) {
    int end = at;
    while (end < text.GetLength() && !IsSeparator(text[end])) ++end;
    if (end > at) {
      const KString part = text.Mid(at, end - at);
      if (!IsImageName(part)) return false;
      parts.Add(part);
    }
    at = end + 1;
  }
  return parts.GetSize() > 0;
}

KString JoinPath(const KString &folder, const KString &name) {
  if (folder.IsEmpty()) return name;
  if (IsSeparator(folder[folder.GetLength() - 1])) return folder + name;
  return folder + u"\\" + name;
}

}  // namespace

// ---- objects ----

CFileSystemImageGenerator::CObject::CObject(const CFileSearcher::CFileInfo &info,
                                            const char16_t *source, const char16_t *link,
                                            DWORD flags)
    : m_Info(info), m_SourcePath(source), m_LinkTarget(link), m_nFlags(flags) {
  // These two fields replace what the caller's info held: a folder gets the time at which it was
  // added, and a link the length of its target text as its size.
  if (IsFolder()) m_Info.Stat.st_mtime = pf::WallSeconds();
  if (IsLink()) m_Info.Stat.st_size = m_LinkTarget.GetLength();
}

CFileSystemImageGenerator::CObject::~CObject() = default;

// The position of the walk is kept in the list and shared with GetNextChild, so two such walks
// over one folder cannot be nested. The other methods here follow the nodes themselves and leave
// it alone.
CFileSystemImageGenerator::CObject *CFileSystemImageGenerator::CObject::GetFirstChild() {
  return m_Children.GetFirst();
}

CFileSystemImageGenerator::CObject *CFileSystemImageGenerator::CObject::GetNextChild() {
  return m_Children.GetNext();
}

CFileSystemImageGenerator::CObject *CFileSystemImageGenerator::CObject::FindChild(
    const char16_t *name) const {
  // Names differing only in case count as the same, as they do on a FAT disk. Comparing the
  // lengths first spares most of the string comparisons.
  const int length = KString::SafeStrlen(name);
  for (auto *node = m_Children.GetHeadNode(); node != nullptr; node = node->next) {
    const KString &own = node->item->GetName();
    if (own.GetLength() == length && CompareStringsNoCase(own, name) == 0) return node->item;
  }
  return nullptr;
}

CFileSystemImageGenerator::CObject *CFileSystemImageGenerator::CObject::AddChild(
    const CFileSearcher::CFileInfo &info, const char16_t *source, const char16_t *link,
    DWORD flags) {
  CObject *child = new (std::nothrow) CObject(info, source, link, flags);
  if (child == nullptr) return nullptr;
  return m_Children.Add(child);
}

uint64_t CFileSystemImageGenerator::CObject::GetFolderDataSize(DWORD clusterBytes) const {
  // A child takes one short entry and one long-name entry per 13 characters begun. A name of 20
  // characters needs 1 + 2 entries; with the two dot entries that makes 5 * 32 = 160 bytes, or 512
  // after rounding to a cluster of 512. Names that need no long entries are counted with them too,
  // so the result is an upper bound.
  uint64_t entries = 2;  // "." and ".."
  for (auto *node = m_Children.GetHeadNode(); node != nullptr; node = node->next)
    entries += 1 + (uint64_t(node->item->GetName().GetLength()) + 12) / 13;
  const uint64_t bytes = entries * 32;
  if (clusterBytes == 0) return bytes;
  return (bytes + clusterBytes - 1) / clusterBytes * clusterBytes;
}

uint64_t CFileSystemImageGenerator::CObject::GetClusterCount(DWORD clusterBytes) const {
  if (clusterBytes == 0) return 0;
  if (!IsFolder()) {
    // Rounds up: 1025 bytes in clusters of 512 take 3. An empty file takes none, whereas a folder
    // takes at least one for its dot entries.
    const uint64_t size = m_Info.Stat.st_size > 0 ? uint64_t(m_Info.Stat.st_size) : 0;
    return (size + clusterBytes - 1) / clusterBytes;
  }
  uint64_t clusters = GetFolderDataSize(clusterBytes) / clusterBytes;
  for (auto *node = m_Children.GetHeadNode(); node != nullptr; node = node->next)
    clusters += node->item->GetClusterCount(clusterBytes);
  return clusters;
}

// ---- the generator's tree ----

CFileSystemImageGenerator::CFileSystemImageGenerator()
    : m_Root(CFileSearcher::CFileInfo(), u"", nullptr, 0),
      m_pIndex(nullptr),
      m_pStreamBuffer(nullptr),
      m_pDeflate(nullptr),
      m_pZeroBlock(nullptr) {
  InitFileInfo();
}

int CFileSystemImageGenerator::AddFile(const char16_t *source, const char16_t *pathInImage,
                                       const char16_t *link, DWORD flags) {
  if (source == nullptr || *source == 0) return 0;
  KStringArray parts;
  if (!SplitImagePath(pathInImage != nullptr ? pathInImage : source, parts)) return 0;
  CObject *folder = &m_Root;
  // Walks down to the folder of the last component. Missing folders are made like the root, from a
  // default CFileInfo, and their empty source path shows that no local folder stands behind them.
  for (int i = 0; i + 1 < parts.GetSize(); ++i) {
    CObject *child = folder->FindChild(parts[i]);
    if (child == nullptr) {
      CFileSearcher::CFileInfo info;
      info.Name = parts[i];
      child = folder->AddChild(info, u"", nullptr, 0);
      if (child == nullptr) return 0;
    } else if (!child->IsFolder()) {
      return 0;  // a file of that name stands where the path needs a folder
    }
    folder = child;
  }
  CFileSearcher::CFileInfo info;
  if (!info.Init(source) || info.IsFolder()) return 0;
  const KString &name = parts[parts.GetSize() - 1];
  // The first object of a name stays: adding a.txt after A.TXT changes nothing and still counts as
  // success, so overlapping folders can be added one after the other.
  if (folder->FindChild(name) != nullptr) return 1;
  info.Name = name;
  return folder->AddChild(info, source, link, flags) != nullptr ? 1 : 0;
}

int CFileSystemImageGenerator::AddDirectory(const char16_t *folder, const char16_t *pathInImage) {
  if (folder == nullptr || *folder == 0) return 0;
  // Without a path in the image the local path is used, and SplitImagePath drops its drive:
  // C:\data\a.txt lands in the folder data. Folders come into the tree only through the paths
  // given to AddFile, so a local folder without files leaves no object.
  const KString source(folder);
  const KString image(pathInImage != nullptr ? pathInImage : folder);
  CFileSearcher searcher;
  CFileSearcher::CFileInfo entry;
  // A search that finds nothing and one that fails both end up here; IsNoMoreFiles makes the first
  // a success and the second a failure.
  if (!searcher.Open(source, u"*.*", CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS,
                     entry))
    return searcher.IsNoMoreFiles();
  do {
    const KString path = JoinPath(source, entry.Name);
    const KString inImage = JoinPath(image, entry.Name);
    if (entry.IsFolder()) {
      if (!AddDirectory(path, inImage)) return 0;
    } else if ((entry.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
               entry.Attributes != CFileAPI::BAD_FILE_ATTR) {
      // A link is taken as the file it names; a link to a folder is never entered.
      CFileSearcher::CFileInfo target;
      // In a do loop, continue goes to the condition, so the search still moves on to the next
      // entry.
      if (target.Init(path) && target.IsFolder()) continue;
      if (!AddFile(path, inImage, nullptr, 0)) return 0;
    } else if (!AddFile(path, inImage, nullptr, 0)) {
      return 0;
    }
  } while (searcher.FindNextFileW(entry));
  return searcher.IsNoMoreFiles();
}
