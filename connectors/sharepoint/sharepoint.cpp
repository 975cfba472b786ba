// The entries of SharePoint sets. A farm backup (type 8) copies each component's backup file into
// volumes; its restore list holds each backed-up part as a file of its own and keeps, for each
// component, the parts of its newest full and newest differential backup. A SharePoint item
// (type 7) is restored into a new file of the folder that its restore name names.
#include "connectors/sharepoint/sharepoint.h"

#include <string_view>

#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"

namespace {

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
  engine::CDatabaseTypeFunctions farm =
      engine::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_CRASH);
  farm.CreateBackupWorker = CreateFarmWorker;
  farm.ListsBackupsApart = 1;
  farm.FinishRestoreList = FinishFarmList;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_CRASH, farm);

  engine::CDatabaseTypeFunctions item =
      engine::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_ITEM);
  item.VersionTarget = ItemTarget;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_ITEM, item);
}

}  // namespace custrel::connectors
