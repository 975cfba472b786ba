// Removal of old backup sessions from a destination folder.
#include "engine/backupcleaner.h"

#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"

namespace {

using CStr = const char16_t *;

// Only the last path part is compared, for four characters and without case, so
// "LOG_20240131_0230.txt" in any folder counts. DeleteArchive leaves such files alone.
bool IsSessionLog(CStr path) {
  const KString name = GetShortFileName(path);
  return CompareStringsNoCaseLen(name, u"log_", 4) == 0;
}

}  // namespace

CBackupCleaner::CBackupCleaner(int listOnly) : m_bListOnly(listOnly) {}

// The log functions are static and shared by the whole process. The initialisers save the old pair
// before the body replaces it, so cleaners with hooks must be destroyed in the reverse order of
// their construction.
CBackupCleaner::CBackupCleaner(int listOnly, CBackupInfo::LogFunc log, CBackupInfo::LogFunc error)
    : m_bListOnly(listOnly),
      m_bHooksInstalled(1),
      m_SavedLog(CBackupSetStorageInfo::WriteLog),
      m_SavedError(CBackupSetStorageInfo::WriteError) {
  CBackupSetStorageInfo::WriteLog = log;
  CBackupSetStorageInfo::WriteError = error;
}

CBackupCleaner::CBackupCleaner(const CBackupCleaner &other)
    : CBackupSetStorageAttay(other),
      m_RemovalArchives(other.m_RemovalArchives),
      m_bListOnly(other.m_bListOnly) {}

// The hook members are left out: the target's destructor still has to put back what its own
// constructor saved.
CBackupCleaner &CBackupCleaner::operator=(const CBackupCleaner &other) {
  if (this != &other) {
    CBackupSetStorageAttay::operator=(other);
    m_RemovalArchives = other.m_RemovalArchives;
    m_bListOnly = other.m_bListOnly;
  }
  return *this;
}

CBackupCleaner::~CBackupCleaner() {
  // The sets go first, so anything logged while they are dropped still reaches the installed
  // functions.
  RemoveAll(1);
  if (m_bHooksInstalled != 0) {
    CBackupSetStorageInfo::WriteLog = m_SavedLog;
    CBackupSetStorageInfo::WriteError = m_SavedError;
  }
}

void CBackupCleaner::CleanDays(unsigned days, int archiveNames) {
  // The cast widens the product to 64 bits; 50000 days are 4320000000 seconds, more than 32 bits
  // hold.
  const int64_t limitTime = custrel::platform::WallSeconds() - static_cast<int64_t>(days) * 86400;
  SYSTEMTIME limit{};
  KDateUtil::TimeToSystemTime(limitTime, limit);
  ReadBackups(archiveNames);
  for (auto *node = GetHeadNode(); node != nullptr; node = node->next)
    CleanDaysSet(node->item, limit);
}

void CBackupCleaner::CleanFullBackups(unsigned count, int archiveNames) {
  ReadBackups(archiveNames);
  for (auto *node = GetHeadNode(); node != nullptr; node = node->next)
    CleanFullBackupsSet(node->item, count);
}

void CBackupCleaner::CleanDaysSet(CBackupSetStorageInfo *set, SYSTEMTIME &limit) {
  set->ReadLogFile();
  ProcessSet(set, set->GetFullBackup(limit));
}

void CBackupCleaner::CleanFullBackupsSet(CBackupSetStorageInfo *set, unsigned count) {
  // A count of 0 or 1 is refused with a log line, and the set stays as it was.
  if (count < 2) {
    CBackupSetStorageInfo::Format(CBackupSetStorageInfo::WriteLog,
                                  u"Number of backups too small: %u\n", count);
    return;
  }
  set->ReadLogFile();
  ProcessSet(set, set->GetFullBackup(count));
}

// Deletes from the first session up to, but not including, the boundary: with sessions A, B, C and
// boundary C, A and B go. The end is found by pointer, so the boundary must come from this same
// set. A null boundary removes nothing.
void CBackupCleaner::ProcessSet(CBackupSetStorageInfo *set, CBackupInfo *boundary) {
  if (boundary == nullptr) return;
  int deleted = 0;
  for (CBackupInfo *session = set->GetFirstBackup(); session != nullptr && session != boundary;
       session = set->GetNextBackup()) {
    DeleteBackup(set, session);
    ++deleted;
  }
  // The client's local catalogs still list the removed archives; a list-only run changes
  // nothing, so it leaves no command either.
  if (deleted != 0 && m_bListOnly == 0) set->SavePreBackupCommands(1, nullptr);
}

void CBackupCleaner::DeleteBackup(CBackupSetStorageInfo *set, CBackupInfo *session) {
  DeleteArchive(set, session->GetDatabaseCatalog());
  const KStringArray &files = session->GetFiles();
  for (int i = 0; i < files.GetSize(); ++i) DeleteArchive(set, files[i]);
  const KStringArray &logs = session->GetLogInfo().LogFiles;
  for (int i = 0; i < logs.GetSize(); ++i) DeleteArchive(set, logs[i]);
}

void CBackupCleaner::DeleteArchive(CBackupSetStorageInfo *set, const char16_t *path) {
  if (path == nullptr || *path == 0 || IsSessionLog(path)) return;
  // A name that does not lie inside the set's folders is never removed or listed.
  if (set->IsInsideSet(path) == 0) {
    if (m_bListOnly == 0)
      CBackupSetStorageInfo::Format(CBackupSetStorageInfo::WriteLog, u"REMOVE ERROR: %s\n", path);
    return;
  }
  // Recorded before the mode is checked, so a list-only run reports the same paths as a real one.
  // In a real run the list therefore also holds archives that were not found or could not be
  // removed.
  m_RemovalArchives.Add(path);
  if (m_bListOnly != 0) return;
  CStr form;
  if (IsFileExist(path) == 0)
    form = u"REMOVE NOT FOUND: %s\n";
  else
    form = RemoveFile(path) != 0 ? u"REMOVE OK: %s\n" : u"REMOVE ERROR: %s\n";
  CBackupSetStorageInfo::Format(CBackupSetStorageInfo::WriteLog, form, path);
}
