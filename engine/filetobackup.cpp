// One file chosen for backup.
#include "engine/filetobackup.h"

CFileToBackupInfo::CFileToBackupInfo() = default;

CFileToBackupInfo::~CFileToBackupInfo() { delete m_pBodyIDs; }

void CFileToBackupInfo::Init(const char16_t *name, const CFileSearcher::CFileInfo &info,
                             int registryKey) {
  m_Name = name != nullptr ? name : u"";
  m_Attributes = info.Attributes;
  m_FileInfo = info.Stat;
  // The record's device word carries the entry's flags.
  m_FileInfo.st_rdev = registryKey != 0 ? 128u : 0u;
  m_PatchPosition = PATCH_POSITION_UNKNOWN;
}

int CFileToBackupInfo::InitFromPath(const char16_t *path) {
  CFileSearcher::CFileInfo info;
  const int known = info.Init(path);
  Init(path, info, 0);
  return known;
}
