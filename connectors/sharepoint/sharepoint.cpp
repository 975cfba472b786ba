// The entries of SharePoint sets. Sites (type 6) and webs (type 7) are listed from the farm's
// site list; farm components (type 8) from the tool's backup tree. A farm backup copies each
// component's backup file into volumes; its restore list holds each backed-up part as a file of
// its own and keeps, for each component, the parts of its newest full and newest differential
// backup. A SharePoint item (type 7) is restored into a new file of the folder that its restore
// name names.
#include "connectors/sharepoint/sharepoint.h"

#include <string_view>

#include "connectors/sharepointapi.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/kstringarray.h"
#include "foundation/settings_internal.h"

namespace {

using custrel::settings::HostValue;

// Every SharePoint type is backed up through the tools: they must be there.
int IsCompatible(CDirInfo &, KStringArray &) {
  return CDirInfo::IsSharePointAPIAvailable() != 0 ? CDirInfo::DB_COMPATIBLE
                                                   : CDirInfo::DB_NOT_ANSWERING;
}

void LogOutput(CDirInfo &set, const KStringArray &output) {
  for (int i = 0; i < output.GetSize(); ++i) set.WriteToLog(CDirInfo::ERR_TYPE, output[i]);
}

// The farm's sites, for sites and webs alike.
int ListSites(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  const KString address = set.GetSharePointServerURL();
  if (address.IsEmpty()) {
    set.WriteToLog(CDirInfo::ERR_TYPE, HostValue(HT_SHAREPOINT_NO_ADDRESS));
    return 0;
  }
  CSharePointServiceBackupAPI api;
  KStringArray sites;
  if (api.EnumSites(address, sites) == 0) {
    LogOutput(set, api.GetOutput());
    return 0;
  }
  for (int i = 0; i < sites.GetSize(); ++i)
    items.Add(new COracleTableSpaceInfo(sites[i], u"ONLINE"));
  return 1;
}

// Depth first, parent before children: every node that can be backed up by itself, named by its
// ancestors below the root and itself, joined by '\'.
void AddComponents(CSharePointServiceBackupAPI::CTreeNode &node, const KString &prefix,
                   ClassLinkList2<COracleTableSpaceInfo> &items) {
  for (auto *child = node.GetChildFirst(); child != nullptr; child = node.GetChildNext()) {
    const KString name = prefix.IsEmpty() ? child->GetName() : prefix + u"\\" + child->GetName();
    if (child->IsCanSelect() != 0) items.Add(new COracleTableSpaceInfo(name, u"ONLINE"));
    AddComponents(*child, name, items);
  }
}

int ListComponents(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  CSharePointServiceBackupAPI api;
  CSharePointServiceBackupAPI::CTreeNode root;
  if (api.ReadBackupTreeNodes(root) == 0) {
    LogOutput(set, api.GetOutput());
    return 0;
  }
  AddComponents(root, KString(), items);
  return 1;
}

// The runs count archives and parts; their failures are the session log's "ERROR" lines.
int BackupSites(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  set.RunSharePointBackup(type, items, option);
  return 1;
}

int BackupWebs(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  set.RunSharePointItemBackup(type, items, option);
  return 1;
}

int BackupFarm(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  set.RunSharePointCrashBackup(type, items, option);
  return 1;
}

int RestoreFarm(CDirInfo &set, CRestoreInfo &request) {
  return set.RunSharePointCrashRestore(request);
}

int RestoreSites(CDirInfo &set, CRestoreInfo &request) { return set.RunSharePointRestore(request); }
int RestoreWebs(CDirInfo &set, CRestoreInfo &request) {
  return set.RunSharePointItemRestore(request);
}

// The session's date and time at the head of an archive name.
constexpr int kSessionStampLength = 15;

KString SessionStamp(const CRestoreInfo::CFileInfo &file) {
  return file.Versions.GetHeadNode()->item->ArchiveName.Left(kSessionStampLength);
}

bool HasBackslash(const KString &name) { return name.Find(u'\\') >= 0; }

// Code-unit order.
bool IsAfter(const KString &a, const KString &b) {
  return std::u16string_view(a, a.GetLength()) > std::u16string_view(b, b.GetLength());
}

COracleBackupFileInfo::CBackupThread *CreateFarmWorker(COracleBackupFileInfo *item) {
  return new CSharePointCrashBackupThread(item);
}

// A farm backup keeps, for each component, the parts of its newest full and newest differential
// backup.
void FinishFarmList(CRestoreInfo &request) {
  ClassLinkList2<CRestoreInfo::CFileInfo> &files = request.GetFiles();
  KStringArray items;
  for (auto *node = files.GetHeadNode(); node != nullptr; node = node->next) {
    bool seen = false;
    for (int i = 0; i < items.GetSize() && !seen; ++i) seen = items[i] == node->item->ItemName;
    if (!seen) items.Add(node->item->ItemName);
  }
  for (int i = 0; i < items.GetSize(); ++i) {
    KString newestFull;
    KString newestDifferential;
    for (auto *node = files.GetHeadNode(); node != nullptr; node = node->next) {
      CRestoreInfo::CFileInfo *file = node->item;
      if (!(file->ItemName == items[i]) || file->Versions.GetCount() != 1 ||
          !HasBackslash(file->SourceName)) {
        continue;
      }
      const KString stamp = SessionStamp(*file);
      KString &newest =
          file->Versions.GetHeadNode()->item->Differential != 0 ? newestDifferential : newestFull;
      if (IsAfter(stamp, newest)) newest = stamp;
    }
    for (auto *node = files.GetHeadNode(); node != nullptr;) {
      auto *next = node->next;
      CRestoreInfo::CFileInfo *file = node->item;
      if (file->ItemName == items[i] && file->Versions.GetCount() == 1) {
        const KString stamp = SessionStamp(*file);
        const bool stays = !newestDifferential.IsEmpty() && !HasBackslash(file->SourceName)
                               ? stamp == newestDifferential
                               : stamp == newestFull || stamp == newestDifferential;
        if (!stays) files.RemoveNode(node, 1);
      }
      node = next;
    }
  }
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A new temporary file in the folder, "<temporary name>.fwp".
KString ItemTarget(const KString &restoreName) {
  KString folder = restoreName;
  if (!folder.IsEmpty() && !IsSeparator(folder[folder.GetLength() - 1])) folder += u'\\';
  MakeDirectory(folder);
  const KString temporary = GenerateTempFileName(folder + u"item");
  if (temporary.GetLength() < 4) return KString();
  CFileAPI::remove_file(temporary);
  return temporary.Left(temporary.GetLength() - 4) + u".fwp";
}

}  // namespace

namespace custrel::connectors {

void InstallSharePoint() {
  InstallSharePointTool();
  engine::CDatabaseTypeFunctions sites = engine::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT);
  sites.IsCompatible = IsCompatible;
  sites.ListItems = ListSites;
  sites.Backup = BackupSites;
  sites.Restore = RestoreSites;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT, sites);

  engine::CDatabaseTypeFunctions farm =
      engine::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_CRASH);
  farm.IsCompatible = IsCompatible;
  farm.ListItems = ListComponents;
  farm.Backup = BackupFarm;
  farm.Restore = RestoreFarm;
  farm.CreateBackupWorker = CreateFarmWorker;
  farm.ListsBackupsApart = 1;
  farm.FinishRestoreList = FinishFarmList;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_CRASH, farm);

  engine::CDatabaseTypeFunctions item =
      engine::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_ITEM);
  item.IsCompatible = IsCompatible;
  item.ListItems = ListSites;
  item.Backup = BackupWebs;
  item.Restore = RestoreWebs;
  item.VersionTarget = ItemTarget;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_ITEM, item);
}

}  // namespace custrel::connectors
