/*
 * Lists the entries of a folder that match one or more masks, one entry per call. Open stores the
 * folder, masks and options and delivers the first entry; FindNextFileW then delivers the next one
 * until it returns 0. The state of the search lies in the find object and the members beside it,
 * so one searcher runs one search at a time. The find object is allocated once and reused by each
 * Open, and Close ends only the search.
 */
#include "foundation/filesearcher.h"

#include <cstring>

// ---- entries ----

CFileSearcher::CFileInfo::CFileInfo() = default;
CFileSearcher::CFileInfo::CFileInfo(const CFileInfo &other) = default;
CFileSearcher::CFileInfo &CFileSearcher::CFileInfo::operator=(const CFileInfo &other) = default;
CFileSearcher::CFileInfo::~CFileInfo() = default;

// The result of stat decides: when it fails, the attributes already read are discarded and Stat is
// zeroed, so a failed entry carries no half-valid data. Name stays set in both cases.
int CFileSearcher::CFileInfo::Init(const char16_t *path) {
  Name = path;
  Attributes = CFileAPI::RetrieveFileAttributes(path);
  if (CFileAPI::stat(path, &Stat) != 0) {
    Attributes = CFileAPI::BAD_FILE_ATTR;
    std::memset(&Stat, 0, sizeof Stat);
    return 0;
  }
  return 1;
}

// ---- the searcher ----

CFileSearcher::CFileSearcher()
    : m_bAllFiles(0),
      m_nMaskIndex(-1),
      m_nOptions(0),
      m_bNoMoreFiles(0),
      m_pFindObject(CFileAPI::alloc_find_object()) {}

CFileSearcher::~CFileSearcher() {
  CFileAPI::free_find_object(m_pFindObject);
  m_pFindObject = nullptr;
}

int CFileSearcher::Open(const char16_t *folder, const KStringArray &masks, DWORD options,
                        CFileInfo &info) {
  // Ends an earlier search first, since the same find object is used again.
  Close();
  m_bAllFiles = 0;
  m_Masks.RemoveAll();
  // One mask for all files makes the others pointless: "*.txt" together with "*" is reduced to the
  // single mask "*.*".
  for (int i = 0; i < masks.GetSize(); ++i) {
    const KString &mask = masks.GetData()[i];
    if (mask == u"*.*" || mask == u"*") m_bAllFiles = 1;
  }
  if (m_bAllFiles) {
    m_Masks.Add(u"*.*");
  } else {
    m_Masks.Copy(masks);
    m_Masks.RemoveDuplicates(1);
  }
  m_Folder = folder;
  // The folder without its trailing separator (a root keeps its one character).
  while (m_Folder.GetLength() > 1) {
    // Both kinds of separator count, and repeated ones go too: "/data//" becomes "/data", while
    // "//" becomes "/".
    char16_t last = m_Folder[m_Folder.GetLength() - 1];
    if (last != u'\\' && last != u'/') break;
    m_Folder = m_Folder.Left(m_Folder.GetLength() - 1);
  }
  m_nMaskIndex = -1;
  m_nOptions = options;
  // Must be cleared before the call below, which returns 0 at once while the flag of a finished
  // search is still set.
  m_bNoMoreFiles = 0;
  return FindNextFileW(info);
}

int CFileSearcher::Open(const char16_t *folder, const char16_t *mask, DWORD options,
                        CFileInfo &info) {
  KStringArray masks;
  // A null mask means all files.
  masks.Add(mask != nullptr ? mask : u"*.*");
  return Open(folder, masks, options, info);
}

// Skips entries that the options do not ask for and returns at the first one that fits, so one
// call may take several steps of the find object.
int CFileSearcher::FindNextFileW(CFileInfo &info) {
  if (m_pFindObject == nullptr || m_bNoMoreFiles) return 0;
  for (;;) {
    const char16_t *name = nullptr;
    int isFolder = 0;
    int extra = 0;
    int noMore = 0;
    int found = CFileAPI::find_next_file_object(m_pFindObject, m_Folder, m_bAllFiles, m_Masks,
                                                m_nMaskIndex, info, name, isFolder, extra, noMore);
    if (!found || name == nullptr) {
      // The end is remembered only when the find object reports it; after another failure, a later
      // call asks again.
      m_bNoMoreFiles = noMore ? 1 : 0;
      return 0;
    }
    bool accept;
    if (isFolder) {
      // "." and ".." depend on SEARCH_DOTS alone, and SEARCH_FOLDERS does not bring them in. The
      // checks for the closing zero keep names such as ".git" among the ordinary folders.
      const bool dots =
          (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
      accept = dots ? (m_nOptions & SEARCH_DOTS) != 0 : (m_nOptions & SEARCH_FOLDERS) != 0;
    } else {
      accept = (m_nOptions & SEARCH_FILES) != 0;
    }
    if (!accept) continue;
    if (m_nOptions & SEARCH_FULL_PATH) {
      CFileAPI::format_full_filename(m_Folder, name, info.Name);
    } else {
      info.Name = name;
    }
    return 1;
  }
}

int CFileSearcher::Close() {
  CFileAPI::close_find_object(m_pFindObject);
  return 1;
}

// ---- file records ----

CDiskFileInfo::CDiskFileInfo() : Stat() {}
CDiskFileInfo::CDiskFileInfo(const char16_t *name, const _stat64 &stat) : Name(name), Stat(stat) {}
CDiskFileInfo::CDiskFileInfo(const CDiskFileInfo &other) = default;
CDiskFileInfo &CDiskFileInfo::operator=(const CDiskFileInfo &other) = default;
CDiskFileInfo::~CDiskFileInfo() = default;

// Only the name counts, without regard to case; records with different Stat data can compare as
// equal.
int CDiskFileInfo::Compare(const CDiskFileInfo &other) const {
  return CompareStringsNoCase(Name, other.Name);
}
