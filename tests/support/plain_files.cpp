/*
 * Stands in for a database type with the plain files of a folder, so that real backup and restore
 * sessions run on them. Install puts its functions into the engine's table and keeps the object in
 * g_plain. The functions are static, so through that pointer they read their settings and record
 * what was backed up and restored. Backup sends the items that ListItems made, then the catalog;
 * Restore turns the catalogs back into a file list, sets targets and lets the request's queue do
 * the work.
 */
#include "support/plain_files.h"

#include <algorithm>
#include <filesystem>

#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "storage/backupstorage.h"
#include "support/drive_path.h"

namespace custrel_test {

namespace {
// The static functions use this without a check, so they may run only while an object is
// installed.
PlainFiles *g_plain = nullptr;

// Keeps the low byte of each unit, which also undoes the byte-by-byte widening of names in
// ListItems; null gives an empty text.
std::string Narrow(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The host path of a Windows-form path under the default drive map.
std::string HostPathOf(const KString &path) {
  std::string host = Narrow(path);
  // Drops the drive, so "C:\data\a.txt" becomes "/data/a.txt".
  if (host.size() >= 2 && host[1] == ':') host = host.substr(2);
  for (char &ch : host)
    if (ch == '\\') ch = '/';
  return host;
}

// The request's files for the last restore point, from the set's catalogs: every data file with
// its versions back to its full copy, all of them chosen.
int ListFilesToRestore(CDirInfo &set, CRestoreInfo &request) {
  request.LoadCatalogFileInfoArray(&set);
  auto *newest = request.GetCatalogs().GetHeadNode();
  request.DeleteFilesInfo();
  // Without a catalog the file list is not built, yet this counts as success.
  if (newest == nullptr) return 1;
  KString characterSet;
  request.ConstructListOfFilesToRestore(newest->item, characterSet, 0);
  // Type 3 is what Backup passes for its files; entries of other types are deselected.
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
    node->item->Selected = node->item->FileType == 3 ? 1 : 0;
  return 1;
}
}  // namespace

custrel::engine::CDatabaseTypeFunctions PlainFiles::Install(int databaseType) {
  g_plain = this;
  // The type's own steps of the backup queue and the restore stay (its workers among them).
  custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(databaseType);
  functions.IsCompatible = &PlainFiles::IsCompatible;
  functions.ListItems = &PlainFiles::ListItems;
  functions.Backup = &PlainFiles::Backup;
  functions.Restore = &PlainFiles::Restore;
  return custrel::engine::SetDatabaseTypeFunctions(databaseType, functions);
}

void PlainFiles::Uninstall(int databaseType,
                           const custrel::engine::CDatabaseTypeFunctions &previous) {
  custrel::engine::SetDatabaseTypeFunctions(databaseType, previous);
  // An object installed later stays in place when an earlier one is uninstalled.
  if (g_plain == this) g_plain = nullptr;
}

int PlainFiles::IsCompatible(CDirInfo &, KStringArray &output) {
  output.Add(u"checked the folder");
  return g_plain->compatible;
}

int PlainFiles::ListItems(CDirInfo &, ClassLinkList2<COracleTableSpaceInfo> &items) {
  if (g_plain->listFails) return 0;
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(g_plain->folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting gives the same item order, and so the same backedUp,
  // on each run.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::u16string wide(name.begin(), name.end());
    auto *item = new COracleTableSpaceInfo(wide.c_str(), u"ONLINE");
    item->AddFileName(DefaultDrivePath(g_plain->folder + "/" + name).c_str());
    items.Add(item);
  }
  return 1;
}

int PlainFiles::Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  for (COracleTableSpaceInfo *item = items.GetFirst(); item != nullptr; item = items.GetNext()) {
    // Noted before its files are sent, so an item that fails is listed too.
    g_plain->backedUp.push_back(Narrow(item->GetName()));
    const KStringArray &files = item->GetDataFiles();
    for (int i = 0; i < files.GetSize(); ++i) {
      // Data files (type 3): copied whole, or against their patch database when one is kept.
      if (set.BackupAndSendFile(files[i], files[i], type != 0 ? 1 : 0, 0, 3) == 0) return 0;
    }
  }
  // The catalog goes last, and a file that failed above ends the backup without it.
  if (set.BackupAndSendBackupCatalogFile() == 0) return 0;
  return g_plain->result;
}

int PlainFiles::Restore(CDirInfo &set, CRestoreInfo &request) {
  if (g_plain->onRestore) g_plain->onRestore(set, request);
  KStringArray catalogs;
  set.GetCatalogFiles(catalogs);
  // Downloads only when the set has no catalog files at hand; here nonzero means failure, while
  // the sending calls in Backup return 0 for it.
  if (catalogs.GetSize() == 0 && set.DownloadCatalogFiles(0, set.GetProcessController()) != 0)
    return 1;
  if (ListFilesToRestore(set, request) == 0) return 1;

  int result = 0;
  ClassLinkList2<CRestoreInfo::CFileInfo> &files = request.GetFiles();
  for (auto *node = files.GetHeadNode(); node != nullptr; node = node->next) {
    CRestoreInfo::CFileInfo *file = node->item;
    if (g_plain->restoreFolder.empty()) continue;
    KString target;
    if (CDirInfo::GetRestoreTargetPath(DefaultDrivePath(g_plain->restoreFolder).c_str(),
                                       GetShortFileName(file->SourceName), target) == 0) {
      set.WriteToLog(CDirInfo::ERR_TYPE,
                     KString(u"Not restored outside the folder: ") + file->SourceName);
      // A refused target drops this file only: the others are still restored, but the answer
      // becomes 1.
      file->Selected = 0;
      result = 1;
      continue;
    }
    file->NewName = target;
  }
  set.DBPrepareRestoreFileQueueByCertainFileType(request, 3);
  if (request.ProcessQueue() != CRestoreInfo::RFQ_DONE) result = 1;
  // The catalogs loaded here (with the files they unpacked) are not needed any more.
  request.GetCatalogs().RemoveAll(1);
  ClassLinkList2<CRestoreInfo::CRestoreFileQueue> &queues = request.GetQueues();
  for (auto *node = queues.GetHeadNode(); node != nullptr; node = node->next) {
    CRestoreInfo::CRestoreFileQueue *queue = node->item;
    // A file with 2 of 3 volumes applied is left out; this runs after a failed queue too, so
    // restored shows what was completed.
    if (queue->GetRestoredCount() == queue->Volumes.GetSize())
      g_plain->restored.push_back(HostPathOf(queue->File->GetRealFilename()));
  }
  return result;
}

}  // namespace custrel_test
