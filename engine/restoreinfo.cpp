// The restore request: its options, the set it is bound to for a run, and its session data.
#include "engine/restoreinfo.h"

#include "engine/dirinfo.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"

CRestoreInfo::CRestoreInfo()
    : UseStorage(1),
      RestoreMode(0),
      SkipRecovery(0),
      RestorePoint{},
      CompressCopies(0),
      NewInstanceName{},
      DatabaseOpen(0),
      LastAnnouncedFileType(-1),
      m_pBackupSet(nullptr),
      m_pStorage(nullptr) {
  KDateUtil::TimeToSystemTime(custrel::platform::WallSeconds(), RestorePoint);
}

CRestoreInfo::CRestoreInfo(const CRestoreInfo &other) : CRestoreInfo() { CopySettings(other); }

CRestoreInfo &CRestoreInfo::operator=(const CRestoreInfo &other) {
  if (this != &other) CopySettings(other);
  return *this;
}

CRestoreInfo::~CRestoreInfo() { DeleteAllInternalInfo(); }

void CRestoreInfo::CopySettings(const CRestoreInfo &other) {
  m_pBackupSet = other.m_pBackupSet;
  m_pStorage = other.m_pStorage;
  Security = other.Security;
  LocalFolder = other.LocalFolder;
  LocalFolders = other.LocalFolders;
  UseStorage = other.UseStorage;
  RestoreMode = other.RestoreMode;
  SkipRecovery = other.SkipRecovery;
  RestorePoint = other.RestorePoint;
  CompressCopies = other.CompressCopies;
  CopyFolder = other.CopyFolder;
  for (int i = 0; i < kInstanceNameLength; ++i) NewInstanceName[i] = other.NewInstanceName[i];
  NewInstanceName[kInstanceNameLength - 1] = 0;
  DatabaseOpen = other.DatabaseOpen;
  LastAnnouncedFileType = other.LastAnnouncedFileType;
}

void CRestoreInfo::SetCommonInternalVariables(CDirInfo *set) { m_pBackupSet = set; }

void CRestoreInfo::DeleteAllInternalInfo() { m_LogDestinations.RemoveAll(1); }

unsigned CRestoreInfo::SendProcessMessage(unsigned code, long parameter) {
  if (m_pBackupSet == nullptr) return 1;
  return m_pBackupSet->SendProcessMessage(static_cast<int>(code), parameter);
}
