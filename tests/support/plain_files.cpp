#include "support/plain_files.h"

#include <algorithm>
#include <filesystem>

#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "support/drive_path.h"

namespace custrel_test {

namespace {
PlainFiles *g_plain = nullptr;

std::string Narrow(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
}  // namespace

custrel::engine::CDatabaseTypeFunctions PlainFiles::Install(int databaseType) {
  g_plain = this;
  custrel::engine::CDatabaseTypeFunctions functions;
  functions.IsCompatible = &PlainFiles::IsCompatible;
  functions.ListItems = &PlainFiles::ListItems;
  functions.Backup = &PlainFiles::Backup;
  return custrel::engine::SetDatabaseTypeFunctions(databaseType, functions);
}

void PlainFiles::Uninstall(int databaseType,
                           const custrel::engine::CDatabaseTypeFunctions &previous) {
  custrel::engine::SetDatabaseTypeFunctions(databaseType, previous);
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
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::u16string wide(name.begin(), name.end());
    auto *item = new COracleTableSpaceInfo(wide.c_str(), u"ONLINE");
    item->AddFileName(DefaultDrivePath(g_plain->folder + "/" + name).c_str());
    items.Add(item);
  }
  return 1;
}

int PlainFiles::Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items,
                       int) {
  for (COracleTableSpaceInfo *item = items.GetFirst(); item != nullptr; item = items.GetNext()) {
    g_plain->backedUp.push_back(Narrow(item->GetName()));
    const KStringArray &files = item->GetDataFiles();
    for (int i = 0; i < files.GetSize(); ++i) {
      // Data files (type 3): copied whole, or against their patch database when one is kept.
      if (set.BackupAndSendFile(files[i], files[i], type != 0 ? 1 : 0, 0, 3) == 0) return 0;
    }
  }
  if (set.BackupAndSendBackupCatalogFile() == 0) return 0;
  return g_plain->result;
}

}  // namespace custrel_test
