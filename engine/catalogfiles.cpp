// The catalog files of a set kept in its catalog folder, the restore points they name, and their
// download from the set's destination.
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"

namespace {

namespace pf = custrel::platform;

}  // namespace

// Lists, sorts, looks for and deletes the catalog files of a set, turns their names into backup
// times and fetches them from the set's storage. The deletion and the list of restore points both
// take their files from GetCatalogFiles, so a custom list, where there is one, governs both. A
// local set gets its one restore point from the clock and not from a file. The download needs the
// set's lock and an open storage, and gives back just what it took itself.
KString CDirInfo::GetCatalogFilesMask() const {
  KString mask(u"*");
  mask += CBackupFileNames::CATALOG_EXT;
  return mask;
}

void CDirInfo::GetListingOfCatalogFiles(const char16_t *folder, KStringArray &files) const {
  GetDirectoryListing(folder, GetCatalogFilesMask(), files,
                      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH);
  SortArchiveFilesByName(files);
}

void CDirInfo::SortArchiveFilesByName(KStringArray &files) { files.SortLines(0); }

void CDirInfo::GetCatalogFiles(KStringArray &files) const {
  // A custom list replaces the folder listing altogether and is handed over as it stands, neither
  // sorted nor compared with the folder.
  if (m_CustomCatalogFiles.GetSize() > 0) {
    files = m_CustomCatalogFiles;
    return;
  }
  GetListingOfCatalogFiles(GetCatalogFolder(), files);
}

int CDirInfo::IsCatalogFilesExist() const {
  // This asks the catalog folder alone, not the custom list, and one match is enough.
  CFileSearcher searcher;
  CFileSearcher::CFileInfo info;
  const int found =
      searcher.Open(GetCatalogFolder(), GetCatalogFilesMask(), CFileSearcher::SEARCH_FILES, info);
  searcher.Close();
  return found != 0 ? 1 : 0;
}

void CDirInfo::DeleteCatalogFiles() {
  KStringArray files;
  GetCatalogFiles(files);
  for (int i = 0; i < files.GetSize(); ++i) CFileAPI::remove_file(files[i]);
  CFileAPI::remove_file(GetDiskLabelsDBFileName());
}

int64_t CDirInfo::GetBackupTimeOfCatalogFile(KString name) {
  return CCatalogFileNameParser::GetBackupTime(name);
}

int CDirInfo::GetListOfRestorePoints(CDynamicMemoryBlock &list) {
  // The block holds int64_t values back to back, so 24 filled bytes are 3 points.
  list.SetFilledSize(0);
  if (IsLocalArchive()) {
    // A local set keeps one archive that each session brings up to date: now is its one point.
    const int64_t now = pf::WallSeconds();
    list.Append(&now, sizeof now);
    return static_cast<int>(list.GetSize() / sizeof(int64_t));
  }
  KStringArray files;
  GetCatalogFiles(files);
  for (int i = 0; i < files.GetSize(); ++i) {
    const int64_t when = GetBackupTimeOfCatalogFile(files[i]);
    // A name that yields no time gives no restore point.
    if (when == 0) continue;
    // Fetched anew on each pass, since an Append may have moved the data.
    const auto *points = reinterpret_cast<const int64_t *>(list.GetData());
    const DWORD count = list.GetSize() / sizeof(int64_t);
    bool known = false;
    for (DWORD n = 0; n < count && !known; ++n) known = points[n] == when;
    // Two files of the same time make one point. A failed append ends the loop, and the points
    // gathered so far are still returned.
    if (!known && list.Append(&when, sizeof when) == 0) break;
  }
  return static_cast<int>(list.GetSize() / sizeof(int64_t));
}

int CDirInfo::DownloadCatalogFiles(int what, IProcessMessageController *controller) {
  // The run that already holds the set with this controller keeps its lock and session.
  const bool lockedHere = !(IsThisLocked() != 0 && GetProcessController() == controller);
  // Nothing is open yet, so this early return has nothing to undo.
  if (lockedHere && LockBackupSet(controller, nullptr) != LOCK_DONE) return HT_SET_BUSY;

  int result = 0;
  CBackupStorage *storage = StorageInfo.GetStorage();
  const bool openedHere = storage == nullptr;
  if (openedHere) {
    KStringArray errors;
    storage = StorageInfo.OpenStorage(errors);
  }
  if (storage == nullptr) {
    result = HT_STORAGE_LIST_FAILED;
  } else {
    SendProcessMessage(PM_STATUS_TEXT, HT_FETCHING_CATALOGS);
    SendProcessMessage(PM_CATALOG_TEXT, HT_CATALOGS_FROM_STORAGE);
    KStringArray files;
    result = storage->DownloadCatalogFiles(what, files);
  }
  // Once the lock is settled every path ends here: the storage is closed while the set is still
  // locked, and a storage or lock that the caller already held stays as it was.
  if (openedHere) StorageInfo.CloseStorage();
  if (lockedHere) UnLockBackupSet();
  return result;
}
