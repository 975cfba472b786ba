// CFileSecurityManager: the security information of many files (as the file layer's security
// streams give it), each distinct descriptor kept once with the names of the files that carry
// it, saved to and loaded from one file, and written back onto a restored file by its name.
//
// The collection file:
//   "BVFU-<count>\n"                              (the loader also takes "BVFS-": ANSI names)
//   per descriptor: "BLOCK-%08X-%08X-%08X\n"      names, data size, CRC-32 of the data
//                   each name in UTF-8 followed by '|', then the data bytes.
//
// A loaded collection is trusted only once it is whole: every block's data must match its CRC
// and hold well-formed stream records within the size limits below, no name may hold a zero byte
// and nothing may follow the last counted block, or Load fails and keeps nothing of that file, so
// that a damaged collection is never written onto files.
#pragma once

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/strconv.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileSecurityManager {
 public:
  // The largest descriptor a collection file may state, and the longest name in it (bytes).
  static constexpr DWORD MAX_DESCRIPTOR_SIZE = 16 * 1024 * 1024;
  static constexpr DWORD MAX_NAME_BYTES = 4096;

  // One descriptor: the security information of a file and the CRC-32 of those bytes.
  class CUSTREL_API CInfo {
   public:
    CInfo();
    CInfo(const CInfo &other);
    CInfo &operator=(const CInfo &other);
    virtual ~CInfo();

    // CFileAPI::read_security into the data, then the CRC; the read's result.
    int ReadSecurity(const char16_t *path, const _stat64 &st);
    // CFileAPI::write_security of the data.
    int WriteSecurity(const char16_t *path);
    // A hook called before saving (1) and after loading (0); does nothing here.
    int UpdateInfosBeforeDiskOperations(int saving);
    // Orders by CRC, then data size, then bytes (all unsigned): -1, 0 or 1.
    int Compare(const CInfo &other) const;

    CDynamicMemoryBlock m_Data;
    DWORD m_dwCRC;
  };

  // A file name and its descriptor.
  struct CLink {
    CInfo *pInfo;
    const char16_t *pFileName;
  };

  CFileSecurityManager();
  CFileSecurityManager(const CFileSecurityManager &) = delete;
  CFileSecurityManager &operator=(const CFileSecurityManager &) = delete;
  virtual ~CFileSecurityManager();

  // Reads the security information of path and files it under name (the caller's key for the
  // file, which need not be the path), sharing an equal descriptor already held. 0 when it
  // cannot be read (the file layer's last error), for an empty name or one holding '|' (which
  // the file could not keep apart; ERROR_INVALID_NAME), for security information that is empty
  // or larger than MAX_DESCRIPTOR_SIZE (ERROR_INVALID_DATA: the saved file could not be loaded),
  // and when memory is short (ERROR_NOT_ENOUGH_MEMORY).
  int AddFile(const char16_t *name, const char16_t *path, const _stat64 &st);
  // Writes the descriptor filed under name (found without regard to case) onto path. 0 with
  // ERROR_NOT_FOUND for an unknown name, or the result of the write.
  int WriteFileSecurity(const char16_t *path, const char16_t *name);
  // Writes the collection to path; the old file is replaced only once the new one is whole.
  // 0 for an empty collection (no file is written) or a failed write.
  int Save(const char16_t *path);
  // Adds the collection of the file to what is held. 0 with nothing added when the file cannot
  // be read or is not a whole, undamaged collection (ERROR_INVALID_DATA).
  int Load(const char16_t *path);
  // Deletes all descriptors, links and names.
  void Clear();

  DWORD GetInfoCount() const { return m_Infos.GetCount(); }
  DWORD GetLinkCount() const { return m_Links.GetSize(); }

 protected:
  // One block: its line, names and data. 1 when every byte was written.
  int SaveInfo(const CFileHandle &file, CInfo *info);
  // Reads one block into info, its names into names (linked by the caller once the whole file
  // has been read). 0 for a damaged or cut block.
  class CReader;
  int LoadInfo(CReader &reader, int namesInUTF8, CInfo *info, KStringArray &names);
  // Stores a copy of the name, appends its link and enters it in the index.
  void AddFileName(CInfo *info, const char16_t *name);

  ClassLinkList2<CInfo> m_Infos;
  ClassMassAllocList<CLink, 1024> m_Links;
  CBigBlockMemoryStorage m_Names;
  CQuickStringSearcher m_Index;
};
