// CFileSearcher lists the entries of one folder over a list of name masks through the file layer,
// so that it serves local folders and the folders of virtual file systems alike.
// CDiskFileInfo is a file name with its status record.
#pragma once

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileSearcher {
 public:
  // Options of a search (bits).
  enum : DWORD {
    SEARCH_FILES = 1,      // files
    SEARCH_FOLDERS = 2,    // folders other than "." and ".."
    SEARCH_DOTS = 4,       // the entries "." and ".."
    SEARCH_FULL_PATH = 8,  // names as folder, '\' and name
    LISTING_CLEAR = 16,    // GetDirectoryListing: empty the output first
  };

  // One entry: its name (bare or full, see SEARCH_FULL_PATH), its Win32 attributes
  // (CFileAPI::BAD_FILE_ATTR when they cannot be read) and its status record.
  class CUSTREL_API CFileInfo : public CFileAPI::CFindFileInfo {
   public:
    CFileInfo();
    CFileInfo(const CFileInfo &other);
    CFileInfo &operator=(const CFileInfo &other);
    ~CFileInfo() override;

    // Name = path, attributes and status of that entry. When the status cannot be read: the
    // attributes BAD_FILE_ATTR, a zeroed record and the result 0; else 1.
    int Init(const char16_t *path);
    int IsFolder() const { return (Stat.st_mode & 0x4000) != 0; }
  };

  CFileSearcher();
  virtual ~CFileSearcher();
  // A searcher owns its find object: it is neither copied nor assigned.
  CFileSearcher(const CFileSearcher &) = delete;
  CFileSearcher &operator=(const CFileSearcher &) = delete;

  // Ends any search and starts one over the masks ("*.*" or "*" among them: every name); the
  // first accepted entry goes into info. 1 when there is one, else 0 (see IsNoMoreFiles).
  int Open(const char16_t *folder, const KStringArray &masks, DWORD options, CFileInfo &info);
  // The same with one mask ("*.*" for null).
  int Open(const char16_t *folder, const char16_t *mask, DWORD options, CFileInfo &info);
  // The next entry that the options accept: 1 with info filled, 0 when there is none.
  int FindNextFileW(CFileInfo &info);
  int Close();
  // 1 when the search ended because every mask was used up, not because of an error.
  int IsNoMoreFiles() const { return m_bNoMoreFiles; }

 protected:
  int m_bAllFiles;
  KString m_Folder;
  KStringArray m_Masks;
  int m_nMaskIndex;
  DWORD m_nOptions;
  int m_bNoMoreFiles;
  CFileAPI::CFindObject *m_pFindObject;
};

class CUSTREL_API CDiskFileInfo {
 public:
  CDiskFileInfo();
  CDiskFileInfo(const char16_t *name, const _stat64 &stat);
  CDiskFileInfo(const CDiskFileInfo &other);
  CDiskFileInfo &operator=(const CDiskFileInfo &other);
  virtual ~CDiskFileInfo();

  // Orders two records by name, without regard to case.
  int Compare(const CDiskFileInfo &other) const;

  KString Name;
  _stat64 Stat;
};
