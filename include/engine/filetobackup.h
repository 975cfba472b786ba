// CFileToBackupInfo: one file chosen for backup, with its Windows attributes and the status
// record the file layer gave for it. Destinations that copy files themselves take the file's
// length, modification time and attributes from it.
//
// CFilesToBackupArray: a large list of such files, built for hundreds of thousands of names:
// entries come 1,024 at a time, names are appended to large blocks, lookups go through a hashed
// index under the full name and the name without its drive, and an optional order brings files
// of equal size and short name next to each other so that likely duplicates can be found.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/strconv.h"
#include "foundation/wintypes.h"

class CUnzFile;

class CUSTREL_API CFileToBackupInfo {
 public:
  // Patch positions: not known yet, and patching disabled (the file is always stored whole).
  static constexpr int PATCH_POSITION_UNKNOWN = -1;
  static constexpr int PATCH_POSITION_DISABLED = -2;
  // Flags kept in the status record's device word, beside the status in bits 0 to 3.
  static constexpr unsigned STATUS_MASK = 0x0F;
  static constexpr unsigned FLAG_NEED_BODY_IDS = 64;
  static constexpr unsigned FLAG_REGISTRY_KEY = 128;
  // The status of an entry whose contents may serve as the stored copy of a duplicate.
  static constexpr int STATUS_STORED_ORIGINAL = 2;
  // The Windows archive attribute.
  static constexpr DWORD ARCHIVE_ATTRIBUTE = 0x20;

  CFileToBackupInfo();
  CFileToBackupInfo(const CFileToBackupInfo &) = delete;
  // Takes every field of the other entry, and an owned copy of its content identifiers.
  CFileToBackupInfo &operator=(const CFileToBackupInfo &other);
  ~CFileToBackupInfo();

  // Name, attributes and status from a folder listing's entry; flag 128 for a registry key. The
  // name is not copied: it must live as long as the entry (an array keeps it in its storage).
  void Init(const char16_t *name, const CFileSearcher::CFileInfo &info, int registryKey);
  // The new name (not copied) with the other entry's attributes, status record and flags.
  void Init(const char16_t *name, const CFileToBackupInfo *other);
  // Name (copied into the entry), attributes and status of the file at the path; 0 (attributes
  // unknown) when its status cannot be read.
  int InitFromPath(const char16_t *path);

  const char16_t *GetFileName() const { return m_pName != nullptr ? m_pName : u""; }
  KString GetName() const { return KString(GetFileName()); }
  DWORD GetFileAttributesW() const { return m_Attributes; }
  int64_t GetLength() const { return m_FileInfo.st_size; }
  // Seconds since 1970-01-01 00:00 UTC.
  int64_t GetLastModificationTime() const { return m_FileInfo.st_mtime; }
  const _stat64 &GetFileInfo() const { return m_FileInfo; }
  int IsDirectory() const { return (m_FileInfo.st_mode & 0x4000) != 0 ? 1 : 0; }

  int GetStatus() const { return static_cast<int>(Flags() & STATUS_MASK); }
  // Replaces the status bits and keeps the flags.
  void SetStatus(int status);
  int IsRegistryKey() const { return (Flags() & FLAG_REGISTRY_KEY) != 0 ? 1 : 0; }
  int IsNeedFileBodyIDs() const { return (Flags() & FLAG_NEED_BODY_IDS) != 0 ? 1 : 0; }
  void SetNeedFileBodyIDs() { SetFlags(Flags() | FLAG_NEED_BODY_IDS); }

  // The name ends in ".lnk" (without regard to case).
  int IsSoftLink() const;
  // The path the link points to; empty for a damaged link or one whose target is missing.
  KString GetSoftLinkFileName() const;

  int GetPatchPosition() const { return m_PatchPosition; }
  void CopyPatchInfo(const CFileToBackupInfo &other) { m_PatchPosition = other.m_PatchPosition; }
  void DisablePatching() { m_PatchPosition = PATCH_POSITION_DISABLED; }
  // The entry's position in the previous archive; only an entry whose position is not known yet
  // takes it (a disabled entry stays disabled).
  void SetPatchPosition(int position);
  // The same with the previous archive's current entry.
  void SetPatchInfo(const CUnzFile &previous);
  // Moves the previous archive to the entry's position: 1 when that worked; 0 for an entry
  // without a position (unknown or disabled).
  int InitUnzFileFromPatchInfo(CUnzFile &previous) const;

  // Replaces the content identifiers by an owned copy.
  void SetFileBodyIDs(const CFileAPI::CFileBodyID &ids);
  const CFileAPI::CFileBodyID *GetFileBodyIDs() const { return m_pBodyIDs; }

  // The order of likely duplicates: directories first; then by size; equal sizes by the short
  // file name without regard to case.
  int CompareDuplicate(const CFileToBackupInfo *other) const;

  // Clearing is allowed (see "DisableArchiveAttrModification") and the attributes have the
  // archive bit.
  static int IsArchiveAttributeEnabled(DWORD attributes);
  // Clears the archive bit of the file when its attributes are known, have it, and clearing is
  // allowed; on success the entry keeps the new attributes. 1 when the bit was cleared.
  int RemoveArchiveAttribute();
  // Forgets the once-read setting so that the next question reads it again (tests).
  static void ReloadArchiveAttributeSetting();

 protected:
  friend class CFilesToBackupArray;  // keeps the names of its entries in its own storage

  unsigned Flags() const { return static_cast<unsigned>(m_FileInfo.st_rdev); }
  void SetFlags(unsigned flags) { m_FileInfo.st_rdev = flags; }

  const char16_t *m_pName = nullptr;
  DWORD m_Attributes = CFileAPI::BAD_FILE_ATTR;
  _stat64 m_FileInfo{};
  int m_PatchPosition = PATCH_POSITION_UNKNOWN;
  CFileAPI::CFileBodyID *m_pBodyIDs = nullptr;  // owned; none until content identifiers are set
  // The name of an entry made outside an array (owned); a plain pointer, so that the 1,024
  // entries of an array's block cost no allocation each.
  char16_t *m_pOwnName = nullptr;
  void SetOwnName(const char16_t *name);
};

class CUSTREL_API CFilesToBackupArray : public ClassMassAllocList<CFileToBackupInfo, 1024> {
 public:
  static constexpr DWORD NAME_BLOCK_SIZE = 0x3FC00;
  // Equal files smaller than this are not worth comparing by contents.
  static constexpr int64_t MIN_DUPLICATE_SIZE = 5120;

  CFilesToBackupArray();
  // Entries and names of its own, copies of the other's in its insertion order, no order.
  CFilesToBackupArray(const CFilesToBackupArray &other);
  CFilesToBackupArray &operator=(const CFilesToBackupArray &other);
  ~CFilesToBackupArray() override;

  // A new entry from a folder listing's entry (its name is copied); the array is unordered
  // afterwards.
  CFileToBackupInfo *Add(const CFileSearcher::CFileInfo &info, int registryKey);
  // The file at the path, or null when its status cannot be read.
  CFileToBackupInfo *Add(const char16_t *path);
  // The entry of the path (added when missing) with patching disabled; null when the file is
  // missing.
  CFileToBackupInfo *AddWhole(const char16_t *path);
  // The entry under the full name or the name without drive; null when there is none.
  CFileToBackupInfo *Find(const char16_t *name) const;

  // Walks follow the order when there is one, else the insertion order.
  CFileToBackupInfo *GetFirst();
  CFileToBackupInfo *GetNext();
  DWORD GetRegistryKeysCount() const { return m_RegistryKeys; }

  // Drops the order; with order not 0 sorts the entries by CompareDuplicate and marks
  // neighbours that may be equal files (flag 64). The first argument has no effect.
  void Normalize(int unused, int order);
  // During an ordered walk with the entry at the cursor: the nearest preceding equal entry whose
  // status is 2 and that has content identifiers; else null.
  CFileToBackupInfo *FindDuplicateItem(const CFileToBackupInfo *entry) const;
  void Release();

 protected:
  void CopyFrom(const CFilesToBackupArray &other);
  void DropOrder();
  void Index(CFileToBackupInfo *entry);

  CQuickStringSearcher m_Index;
  CBigBlockMemoryStorage m_Names;
  DWORD m_RegistryKeys = 0;
  CFileToBackupInfo **m_pOrder = nullptr;
  DWORD m_OrderCursor = 0;
};
