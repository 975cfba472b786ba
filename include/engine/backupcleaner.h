// CBackupCleaner: removes whole backup sessions of sets from a destination folder, either what a
// number of days back no longer needs or all but the last n successful full backups. Only
// sessions before a successful full backup that stays are removed, so no chain is broken.
// A list-only cleaner removes nothing, writes nothing and only collects the paths.
#pragma once

#include "custrel_export.h"
#include "engine/backupsetstorage.h"
#include "foundation/kstringarray.h"

class CUSTREL_API CBackupCleaner : public CBackupSetStorageAttay {
 public:
  explicit CBackupCleaner(int listOnly);
  // Installs the two message hooks of the sets for the cleaner's life and puts the host's hooks
  // back when it ends.
  CBackupCleaner(int listOnly, CBackupInfo::LogFunc log, CBackupInfo::LogFunc error);
  CBackupCleaner(const CBackupCleaner &other);
  CBackupCleaner &operator=(const CBackupCleaner &other);
  ~CBackupCleaner() override;

  CBackupSetStorageInfo *AddFolder(const char16_t *path) {
    return CBackupSetStorageAttay::AddFolder(path);
  }
  CBackupSetStorageInfo *AddSet(const char16_t *name) { return Get(name); }

  // Keeps what the last days need: the newest successful full backup on or before the limit's
  // day and everything after it.
  void CleanDays(unsigned days, int archiveNames);
  // Keeps the last count successful full backups and everything after the oldest of them.
  // Session times come from archive names when archiveNames is set (database sets), so that
  // volumes go with their catalogs.
  void CleanFullBackups(unsigned count, int archiveNames = 0);

  const KStringArray &GetRemovalArchives() const { return m_RemovalArchives; }

 protected:
  void CleanDaysSet(CBackupSetStorageInfo *set, SYSTEMTIME &limit);
  void CleanFullBackupsSet(CBackupSetStorageInfo *set, unsigned count);
  void ProcessSet(CBackupSetStorageInfo *set, CBackupInfo *boundary);
  void DeleteBackup(CBackupSetStorageInfo *set, CBackupInfo *session);
  void DeleteArchive(CBackupSetStorageInfo *set, const char16_t *path);

  KStringArray m_RemovalArchives;
  int m_bListOnly;
  int m_bHooksInstalled = 0;
  CBackupInfo::LogFunc m_SavedLog = nullptr;
  CBackupInfo::LogFunc m_SavedError = nullptr;
};
