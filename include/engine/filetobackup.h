// CFileToBackupInfo: one file chosen for backup, with its Windows attributes and the status
// record the file layer gave for it. Destinations that copy files themselves take the file's
// length, modification time and attributes from it.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileToBackupInfo {
 public:
  // Patch positions: not known yet, and patching disabled (the file is always stored whole).
  static constexpr int PATCH_POSITION_UNKNOWN = -1;
  static constexpr int PATCH_POSITION_DISABLED = -2;

  CFileToBackupInfo();
  CFileToBackupInfo(const CFileToBackupInfo &) = delete;
  CFileToBackupInfo &operator=(const CFileToBackupInfo &) = delete;
  ~CFileToBackupInfo();

  // Name, attributes and status from a folder listing's entry; flag 128 for a registry key.
  void Init(const char16_t *name, const CFileSearcher::CFileInfo &info, int registryKey);
  // Name, attributes and status of the file at the path; 0 (attributes unknown) when its
  // status cannot be read.
  int InitFromPath(const char16_t *path);

  const KString &GetName() const { return m_Name; }
  DWORD GetFileAttributesW() const { return m_Attributes; }
  int64_t GetLength() const { return m_FileInfo.st_size; }
  // Seconds since 1970-01-01 00:00 UTC.
  int64_t GetLastModificationTime() const { return m_FileInfo.st_mtime; }
  const _stat64 &GetFileInfo() const { return m_FileInfo; }
  int GetPatchPosition() const { return m_PatchPosition; }
  void DisablePatching() { m_PatchPosition = PATCH_POSITION_DISABLED; }

 protected:
  KString m_Name;
  DWORD m_Attributes = CFileAPI::BAD_FILE_ATTR;
  _stat64 m_FileInfo{};
  int m_PatchPosition = PATCH_POSITION_UNKNOWN;
  CFileAPI::CFileBodyID *m_pBodyIDs = nullptr;  // owned; none until content identifiers are asked
};
