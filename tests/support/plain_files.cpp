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
PlainFiles *g_plain = nullptr;

std::string Narrow(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The decoding that the engine's restore queue uses.
struct Decoder : CDirInfo {
  static int Decrypt(CDirInfo &set, const char16_t *file, KString &decoded,
                     const CSecurityInfo &security) {
    return (set.*&Decoder::DecryptFileW)(file, decoded, security);
  }
};

// One copy of a file: its archive, whether it is differential, its volumes.
struct Version {
  KString archive;
  int differential = 0;
  int volumes = 0;
};

// The volume from the destination into a temporary file of the set, decoded when the destination
// holds it encrypted. Empty when it is not there or cannot be had.
KString FetchVolume(CDirInfo &set, CBackupStorage &storage, CRestoreInfo &request,
                    const KString &name) {
  KString encrypted = name;
  encrypted += u".pgp";
  if (storage.RestartFileListPosition(1) == 0) return KString();
  CDiskFileInfo file;
  while (storage.GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    const bool plain = CompareStringsNoCase(file.Name, name) == 0;
    if (!plain && CompareStringsNoCase(file.Name, encrypted) != 0) continue;
    const KString local = set.GetTempFileNameW();
    KStringArray errors;
    if (local.IsEmpty() || storage.DownloadCurrentFile(local, errors) == 0) return KString();
    if (plain) return local;
    KString decoded;
    const int done = Decoder::Decrypt(set, local, decoded, request.Security);
    CFileAPI::remove_file(local);
    return done != 0 ? decoded : KString();
  }
  return KString();
}

int RestoreVersion(CDirInfo &set, CBackupStorage &storage, CRestoreInfo &request,
                   const KString &target, const Version &version) {
  CAutoCloseFileHandle file(
      version.differential != 0
          ? CFileAPI::open(target,
                           CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_CREAT,
                           CFileAPI::SHARE_DENYWR, 0)
          : CFileAPI::open_wb(target, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  const long long limit = file.length();
  for (int v = 0; v < version.volumes; ++v) {
    KString name;
    name.Format(u"%s.%d", version.archive, v);
    const KString volume = FetchVolume(set, storage, request, name);
    if (volume.IsEmpty()) return 0;
    const int applied = set.ApplyDBVolumeToSourceFile(CDirInfo::DB_ORACLE, file, volume,
                                                      version.differential, v, limit);
    CFileAPI::remove_file(volume);
    if (applied == 0) return 0;
  }
  return set.CompleteDBCopy(file);
}
}  // namespace

custrel::engine::CDatabaseTypeFunctions PlainFiles::Install(int databaseType) {
  g_plain = this;
  custrel::engine::CDatabaseTypeFunctions functions;
  functions.IsCompatible = &PlainFiles::IsCompatible;
  functions.ListItems = &PlainFiles::ListItems;
  functions.Backup = &PlainFiles::Backup;
  functions.Restore = &PlainFiles::Restore;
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

int PlainFiles::Restore(CDirInfo &set, CRestoreInfo &request) {
  if (g_plain->onRestore) g_plain->onRestore(set, request);
  KStringArray catalogs;
  set.GetCatalogFiles(catalogs);
  if (catalogs.GetSize() == 0) {
    if (set.DownloadCatalogFiles(0, set.GetProcessController()) != 0) return 1;
    set.GetCatalogFiles(catalogs);
  }
  // Each file's chain: its last full copy and the differential ones after it, oldest first.
  std::vector<std::pair<KString, std::vector<Version>>> chains;
  for (int c = 0; c < catalogs.GetSize(); ++c) {
    COracleCatalogFile catalog;
    if (catalog.Load(catalogs[c]) == 0) {
      set.WriteToLog(CDirInfo::ERR_TYPE, KString(u"The catalog cannot be read: ") + catalogs[c]);
      return 1;
    }
    for (COracleBackedUpFileInfo *entry = catalog.GetFirstBackedFile(); entry != nullptr;
         entry = catalog.GetNextBackedFile()) {
      if (entry->FileType != 3) continue;
      auto chain = std::find_if(chains.begin(), chains.end(), [&](const auto &known) {
        return CompareStringsNoCase(known.first, entry->SourceName) == 0;
      });
      if (chain == chains.end()) chain = chains.insert(chains.end(), {entry->SourceName, {}});
      if (entry->Differential == 0) chain->second.clear();
      chain->second.push_back({entry->ArchiveName, entry->Differential, entry->VolumeCount});
    }
  }
  CBackupStorage *storage = set.StorageInfo.GetStorage();
  if (storage == nullptr) {
    KStringArray errors;
    storage = set.StorageInfo.OpenStorage(errors);
    if (storage == nullptr) return 1;
  }
  request.SetStorage(storage);

  int result = 0;
  for (const auto &[source, versions] : chains) {
    KString target = source;
    if (!g_plain->restoreFolder.empty() &&
        CDirInfo::GetRestoreTargetPath(DefaultDrivePath(g_plain->restoreFolder).c_str(),
                                       GetShortFileName(source), target) == 0) {
      set.WriteToLog(CDirInfo::ERR_TYPE, KString(u"Not restored outside the folder: ") + source);
      result = 1;
      continue;
    }
    bool whole = !versions.empty() && versions.front().differential == 0;
    for (size_t i = 0; whole && i < versions.size(); ++i)
      whole = RestoreVersion(set, *storage, request, target, versions[i]) != 0;
    if (!whole) {
      result = 1;
      continue;
    }
    std::string host = Narrow(target);
    if (host.size() >= 2 && host[1] == ':') host = host.substr(2);
    for (char &ch : host)
      if (ch == '\\') ch = '/';
    g_plain->restored.push_back(host);
  }
  return result;
}

}  // namespace custrel_test
