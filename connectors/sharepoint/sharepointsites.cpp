// The site backups (database type 6) and web backups (type 7) of SharePoint: each site or web is
// exported by the tools into a file of a temporary folder and stored whole as one item archive;
// a web set keeps the manifests of its last webs in its local archive. The restores bring the
// stored files back into a temporary restore folder and hand them to the host, which runs the
// tools' restores itself.
#include <cstdint>

#include "archive/zipfile.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/sharepointapi.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/itemarchive.h"
#include "engine/itemcopytarget.h"
#include "engine/patchdb.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/locks.h"
#include "foundation/settings_internal.h"
#include "foundation/sysutil.h"

using custrel::settings::HostValue;

namespace {

constexpr int kItemArchiveType = 3;

constexpr int kRestoreLevel = 202;

// The package counter of the web backups, shared by the runs of one process.
CLockSemaphore &PackageLock() {
  static CLockSemaphore lock;
  return lock;
}
unsigned g_packageCounter = 2;

KString NameFor(const char16_t *format, const KString &value) {
  KString text;
  text.Format(format, value);
  return text;
}

// The three kinds of "ERROR" lines of a tool that failed: the item, the tool's output, a blank.
void LogToolFailure(CDirInfo &set, const KString &item, const KStringArray &output) {
  set.WriteToLog(CDirInfo::ERR_TYPE, NameFor(HostValue(HT_ITEM_FAILED), item));
  for (int i = 0; i < output.GetSize(); ++i)
    set.WriteToLog(CDirInfo::ERR_TYPE, KString(u"> ") + output[i]);
  set.WriteToLog(CDirInfo::ERR_TYPE, u" ");
}

// The copy of the tool's file into the archive, whole. 1 on success.
int CopyWhole(const KString &file, CDirInfo *set, const KString &item,
              COracleBackupFileInfo &archive) {
  CItemCopyTarget target(archive);
  int differential = 0;
  const int error = BackupDatabaseFileWithPatch(file, nullptr, target, &differential);
  if (error == 0) return 1;
  WriteExchangeErrorLog(set, item, HostValue(error));
  return 0;
}

// A fresh folder of the run, with its trailing '\'.
KString RunFolder() {
  KString folder = GenerateTempFolder();
  if (!folder.IsEmpty()) folder += u'\\';
  return folder;
}

KString ManifestMemberName(KString address) {
  address.Replace(u':', u'_');
  address.Replace(u'/', u'_');
  return address;
}

void ItemStat(CDirInfo &set, const KString &item, uint64_t size) {
  KString text;
  text.Format(HostValue(HT_TABLE_STAT), item, KString::FormatSize(size));
  set.WriteToLog(CDirInfo::BACKUP_STAT_TYPE, text);
}

// The restore folder that the host accepted (made), or empty: the host declined it (message
// 214 answered 0) or none can be had.
KString AcceptedRestoreFolder(CDirInfo &set) {
  KString folder = set.GetTemporaryRestoreFolder();
  if (folder.IsEmpty()) return folder;
  if (set.SendProcessMessage(PM_RESTORE_FOLDER,
                             static_cast<long>(reinterpret_cast<intptr_t>(&folder))) == 0)
    return KString();
  MakeDirectory(folder);
  return folder;
}

// Steps 2 and 3 of the site and web restores: the numbered files of the folder and their
// queues.
void RestoreNumbered(CDirInfo &set, CRestoreInfo &request, const KString &folder) {
  unsigned number = 0;
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
    node->item->NewName.Format(u"%s%c%u.dat", folder, u'\\', number++);
  set.DBPrepareRestoreFileQueueByCertainFileType(request, kItemArchiveType);
  request.ProcessQueue();
  set.WriteRestoreLog(kRestoreLevel, HT_SHAREPOINT_FILES_RESTORED);
}

// A site or web restore: the numbered files of the host's folder, then the hand-over; the folder
// goes afterwards. 0 also when the host declined the folder; 1 when an error number was thrown.
template <typename HandOver>
int RestoreForHost(CDirInfo &set, CRestoreInfo &request, HandOver handOver) {
  const KString folder = AcceptedRestoreFolder(set);
  if (folder.IsEmpty()) return 0;
  int result = 0;
  try {
    RestoreNumbered(set, request, folder);
    handOver(request);
  } catch (int id) {
    if (id != -1) set.WriteToLog(CDirInfo::ERR_TYPE, id);
    result = 1;
  }
  request.DeleteAllInternalInfo();
  DeleteDirectory(folder, nullptr);
  return result;
}

}  // namespace

int BackupSharePointSite(const char16_t *file, COracleTableSpaceInfo &item,
                         COracleBackupFileInfo &archive) {
  CDirInfo *set = archive.Set;
  if (set == nullptr) return 0;
  const KString site = item.GetName();
  CSharePointServiceBackupAPI api;
  if (api.Backup(site, file) == 0) {
    LogToolFailure(*set, site, api.GetOutput());
    return 0;
  }
  return CopyWhole(file, set, site, archive);
}

int BackupSharePointItems(CExchangeDumpData *data, COracleTableSpaceInfo &item, int runType,
                          KString folder) {
  if (data == nullptr || data->Set == nullptr) return 0;
  CDirInfo &set = *data->Set;
  const KString web = item.GetName();
  KString package;
  {
    CLockGuard<CLockSemaphore> hold(PackageLock());
    package.Format(u"%s%u.fwp", folder, g_packageCounter++);
  }
  const KString manifest = GenerateTempFileName();
  MakeDirectoryForFile(package);
  CSharePointServiceBackupAPI api;
  if (api.MigrateBackup(web, package) == 0) {
    LogToolFailure(set, web, api.GetOutput());
    RemoveFile(manifest);
    return 0;
  }
  // The name stays reserved in the private temporary folder; the file itself must be the
  // extraction's, so that its existence tells that the manifest came out.
  RemoveFile(manifest);
  const bool haveManifest =
      !manifest.IsEmpty() && CSharePointServiceBackupAPI::SaveMigrateDBManifest(package, manifest);
  if (!haveManifest) RemoveFile(manifest);
  data->Differential = runType;
  const int64_t length = GetFileLength(package);
  data->TotalSize = length > 0 ? static_cast<uint64_t>(length) : 0;
  const int copied = CopyWhole(package, &set, web, data->Item);
  // The manifest's path rides on the item until the run collects it.
  data->Item.NewPatchDatabase = haveManifest ? manifest : KString();
  return copied;
}

KString CDirInfo::GetSharePointServerURL() {
  const int at = Description.Find(u'@');
  if (at < 0) return NameFor(u"http://%s/", GetHostName());
  KString host = Description.Mid(at + 1);
  if (host.IsEmpty()) return KString();
  host.Replace(u' ', u':');
  // A host that could not go on the tool's command line as one address gives none.
  if (CSharePointServiceBackupAPI::IsAcceptableAddress(host) == 0) return KString();
  return NameFor(u"http://%s/", host);
}

int CDirInfo::RunSharePointBackup(int, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  CExchangeDumpData data;
  data.Set = this;
  data.Differential = 0;
  data.ArchiveCounter = 0;
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next) {
    const KString site = node->item->GetName();
    const KString folder = RunFolder();
    const KString file = folder.IsEmpty() ? KString() : GenerateTempFileName(folder + u"stub");
    if (!file.IsEmpty()) MakeDirectoryForFile(file);
    if (file.IsEmpty() || CreateExchangeBackupArchive(&data, site) == 0) {
      WriteExchangeErrorLog(this, site, HostValue(HT_BEGIN_ARCHIVE_FAILED));
    } else if (BackupSharePointSite(file, *node->item, data.Item) != 0) {
      const int64_t length = GetFileLength(file);
      data.TotalSize = length > 0 ? static_cast<uint64_t>(length) : 0;
      if (CloseExchangeBackupArchive(&data) != 0) {
        ItemStat(*this, site, data.TotalSize);
      } else {
        WriteExchangeErrorLog(this, site, HostValue(HT_CLOSE_ARCHIVE_FAILED));
      }
    }
    data.Item.SendTransferMessage(PM_TRANSFER_END);
    if (!folder.IsEmpty()) DeleteDirectory(folder, nullptr);
    data.Item.CloseAndRemove();
  }
  BackupAndSendBackupCatalogFile();
  return data.ArchiveCounter;
}

int CDirInfo::RunSharePointItemBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items,
                                      int) {
  CExchangeDumpData data;
  data.Set = this;
  data.Differential = 0;
  data.ArchiveCounter = 0;
  KStringArray manifests;
  KStringArray names;
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next) {
    const KString web = node->item->GetName();
    data.Item.NewPatchDatabase.Empty();
    const KString folder = RunFolder();
    if (folder.IsEmpty() || CreateExchangeBackupArchive(&data, web) == 0) {
      WriteExchangeErrorLog(this, web, HostValue(HT_BEGIN_ARCHIVE_FAILED));
    } else if (BackupSharePointItems(&data, *node->item, runType, folder) != 0) {
      const KString manifest = data.Item.NewPatchDatabase;
      if (CloseExchangeBackupArchive(&data) != 0) {
        ItemStat(*this, web, data.TotalSize);
        if (!manifest.IsEmpty()) {
          manifests.Add(manifest);
          names.Add(ManifestMemberName(web));
        }
      } else {
        WriteExchangeErrorLog(this, web, HostValue(HT_CLOSE_ARCHIVE_FAILED));
        RemoveFile(manifest);
      }
    } else {
      RemoveFile(data.Item.NewPatchDatabase);
    }
    data.Item.NewPatchDatabase.Empty();
    data.Item.SendTransferMessage(PM_TRANSFER_END);
    if (!folder.IsEmpty()) DeleteDirectory(folder, nullptr);
    data.Item.CloseAndRemove();
  }
  if (manifests.GetSize() > 0) {
    const KString main = StorageInfo.ArchiveFileName;
    const KString temporary = GenerateTempFileName(main);
    if (temporary.IsEmpty() ||
        CZipFile::CreateZIPArchive(temporary, 1, manifests, names, 0, nullptr, nullptr) == 0 ||
        DoMoveFile(temporary, main) == 0) {
      RemoveFile(main);
      RemoveFile(temporary);
    }
    for (int i = 0; i < manifests.GetSize(); ++i) RemoveFile(manifests[i]);
  }
  BackupAndSendBackupCatalogFile();
  return data.ArchiveCounter;
}

int CDirInfo::RunSharePointRestore(CRestoreInfo &request) {
  return RestoreForHost(*this, request, [this](CRestoreInfo &restored) {
    for (auto *node = restored.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
      if (node->item->Selected == 0) continue;
      SendProcessMessage(PM_SITE_RESTORED,
                         static_cast<long>(reinterpret_cast<intptr_t>(node->item)));
    }
  });
}

int CDirInfo::RunSharePointItemRestore(CRestoreInfo &request) {
  return RestoreForHost(*this, request, [this](CRestoreInfo &restored) {
    KStringArray packages;
    for (auto *node = restored.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
      if (node->item->Selected != 0) packages.Add(node->item->NewName);
    SendProcessMessage(PM_RESTORED_ARCHIVES,
                       static_cast<long>(reinterpret_cast<intptr_t>(&packages)));
  });
}
