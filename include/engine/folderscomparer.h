// Two small tools about files on disk:
//   CFoldersComparer  tells whether two folder trees hold the same entries (names compared
//                     without regard to case) with the same contents; a subclass may change how
//                     one pair of entries is compared;
//   CSoftLinkFile     resolves a link to the path it points to: a Windows shell link file read
//                     from its published layout, or a symbolic link of the host.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"

class CUSTREL_API CFoldersComparer {
 public:
  CFoldersComparer(const char16_t *first, const char16_t *second);
  CFoldersComparer(const CFoldersComparer &other) = default;
  CFoldersComparer &operator=(const CFoldersComparer &other) = default;

  // 1 when the two folders are equal; with recursive the subfolders' trees as well, otherwise
  // their names only.
  int Compare(int recursive);

 protected:
  // The files of the two folders, then their subfolders; 1 only when both are equal.
  int CompareFolders(const char16_t *first, const char16_t *second, int recursive);
  // One kind of entry: files (folders 0) or subfolders (folders 1).
  int CompareFolders(const char16_t *first, const char16_t *second, int folders, int recursive);
  // Two folders are equal here, and so are two links to folders; two files when they have the
  // same length and content.
  virtual int CompareObjects(const char16_t *first, const char16_t *second, int isFolder);

  KString m_First;
  KString m_Second;
};

class CUSTREL_API CSoftLinkFile {
 public:
  explicit CSoftLinkFile(const char16_t *linkPath);
  virtual ~CSoftLinkFile() = default;

  // The path the link points to, with a final '\' when it is an existing folder; an empty
  // string for a damaged or unreadable link, a shell link without a target path, and a
  // symbolic link whose target does not exist.
  KString GetSourceFileName();

 protected:
  KString m_LinkPath;
};
