// Whole sessions of a plain-files set in a test's folder: the stores, texts and settings of the
// engine there (its temporary files in "tmp", so that leftovers show), the plain-files type
// installed for the Oracle type over "files", and the set "Ledger" whose disk destination is
// the folder "remote" (made by the factory the test gives). With the session's log read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "foundation/settings.h"
#include "storage/storagefactory.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/plain_files.h"
#include "support/storage_session.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace custrel_test {

// A file of bytes that hardly compress.
inline std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// A restore's host that goes on without archives it is told are missing and gives up a volume
// that failed.
class GoOnRestoreHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    if (code == PM_ARCHIVES_MISSING) return 5;
    if (code == PM_VOLUME_NOT_RESTORED) return 0;
    return 1;
  }
};

class PlainSessions {
 public:
  // texts: the host's texts besides the data folder's (-29); folders: made below the folder.
  void Start(const TextTempFolder &folder, const char *storeName,
             std::map<int, std::u16string> texts, const std::vector<std::string> &folders,
             custrel::storage::StorageFactory factory) {
    dir = &folder;
    UseOwnStores(storeName, folder.File("registry"));
    for (const char *sub : {"data", "remote", "files", "tmp"})
      std::filesystem::create_directories(folder.File(sub));
    for (const std::string &sub : folders) std::filesystem::create_directories(folder.File(sub));
    setenv("TMPDIR", folder.File("tmp").c_str(), 1);
    texts[-29] = DefaultDrivePath(folder.File("data"));
    HostTexts() = texts;
    MakeSettings();
#ifdef CUSTREL_CRYPT_MODULE_FOLDER
    pConfDB->SetValue(u"EncryptionModuleFolder",
                      DefaultDrivePath(CUSTREL_CRYPT_MODULE_FOLDER).c_str());
#endif
    setenv("CUSTREL_CRYPT_COST", "10", 1);
    CCustrelState::confInfo = CConfigurationInfo();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    previousFactory = custrel::storage::SetStorageFactory(factory);
    plain.folder = folder.File("files");
    previousType = plain.Install(CDirInfo::DB_ORACLE);
    set = new CDirInfo;
    set->Description = u"Ledger";
    set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set->StorageInfo.DiskDevice.Folder = DefaultDrivePath(folder.File("remote")).c_str();
    set->MaxActiveBackupThreads = 2;
  }
  void Stop() {
    delete set;
    set = nullptr;
    plain.Uninstall(CDirInfo::DB_ORACLE, previousType);
    custrel::storage::SetStorageFactory(previousFactory);
    unsetenv("CUSTREL_CRYPT_COST");
    unsetenv("TMPDIR");
    DeleteSettings();
    ReleaseOwnStores();
  }

  // A session of the set; the main archive of the one before is made old enough not to wait.
  int Backup(int type) {
    set->SetMainCatalogFileName();
    const std::string archive = DefaultHostPath(set->StorageInfo.ArchiveFileName);
    std::error_code ec;
    if (std::filesystem::exists(archive, ec))
      std::filesystem::last_write_time(
          archive, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    ScriptedHost backupHost;
    return set->RunBackup(type, &backupHost, 0);
  }
  std::string Log() const { return ReadBytes(DefaultHostPath(set->GetLogFileName())); }
  // The lines of the last session of the log (from its last "BEGIN" line).
  std::vector<std::string> LastSession() const {
    const std::string text = Log();
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.rfind("BEGIN\t", 0) == 0) lines.clear();
      lines.push_back(line);
      start = end + 2;
    }
    return lines;
  }
  std::vector<std::string> LinesOf(const std::string &type) const {
    std::vector<std::string> found;
    for (const std::string &line : LastSession())
      if (line.rfind(type + "\t", 0) == 0) found.push_back(line);
    return found;
  }
  // The files below the engine's temporary folder, and the folders inside its private folder.
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> names;
    for (auto entry = std::filesystem::recursive_directory_iterator(dir->File("tmp"));
         entry != std::filesystem::recursive_directory_iterator(); ++entry)
      if (entry->is_regular_file() || entry.depth() > 0) names.push_back(entry->path().string());
    return names;
  }

  const TextTempFolder *dir = nullptr;
  PlainFiles plain;
  CDirInfo *set = nullptr;

 private:
  custrel::storage::StorageFactory previousFactory = nullptr;
  custrel::engine::CDatabaseTypeFunctions previousType;
};

}  // namespace custrel_test
