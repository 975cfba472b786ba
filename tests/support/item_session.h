// A backup session of a test set that writes to a folder destination, and the independent
// reader of the item archives it sends (tests/tools/read_item_archive.py).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/sendqueue.h"
#include "support/drive_path.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace custrel_test {

// Answers every message with 1 unless a test gives answers of its own; a test may look at each
// message as it comes.
class AcceptingHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    if (onMessage) onMessage(code, parameter);
    return answer ? answer(code, parameter) : 1;
  }
  std::function<void(int, long)> onMessage;
  std::function<unsigned(int, long)> answer;
};

class ItemSession {
 public:
  // Opens the set's log and send queue; texts are the host's messages for the test.
  ItemSession(const char *name, std::map<int, std::u16string> texts) : dir(name) {
    namespace fs = std::filesystem;
    UseOwnStores(name, dir.File("registry"));
    for (const char *sub : {"data", "remote", "local"}) fs::create_directories(dir.File(sub));
    texts[-29] = DefaultDrivePath(dir.File("data"));
    HostTexts() = texts;
    MakeSettings();
    set.Description = u"Ledger";
    set.CompressLevel = 6;
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = DefaultDrivePath(dir.File("remote")).c_str();
    set.StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("ledger.zip")).c_str();
    storage.hardSplitting = 0;
    storage.volumeSize = 1 << 30;
    set.StorageInfo.*StorageSlot::slot = &storage;
    locked = set.LockBackupSet(&host, nullptr) == CDirInfo::LOCK_DONE;
    set.OpenLog(u"Test");
    BindSetSendQueue(&set, &queue);
    set.GetCatalog().MarkStartProcessPoint(&set);
  }
  ~ItemSession() {
    queue.WaitForSendThreadFinish(0);
    BindSetSendQueue(&set, nullptr);
    set.CloseLog();
    set.UnLockBackupSet();
    set.StorageInfo.*StorageSlot::slot = nullptr;
    DeleteSettings();
    ReleaseOwnStores();
  }
  ItemSession(const ItemSession &) = delete;
  ItemSession &operator=(const ItemSession &) = delete;

  // Waits for the uploads; the session log so far.
  std::string Log() {
    queue.WaitForSendThreadFinish(0);
    return ReadBytes(dir.File("ledger.log"));
  }
  // The reader's lines for the sent volumes of an archive (its output, "broken: ..." on a
  // damaged stream); extracts the items below the folder when one is given.
  std::string Read(const std::string &archive, int volumes, const std::string &extract = "") {
    queue.WaitForSendThreadFinish(0);
    const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
    std::string line = "python3 '" + std::string(source != nullptr ? source : ".") +
                       "/tools/read_item_archive.py'";
    if (!extract.empty()) line += " --extract '" + extract + "'";
    for (int i = 0; i < volumes; ++i)
      line += " '" + dir.File("remote/" + archive + "." + std::to_string(i)) + "'";
    return RunShellLine(line + " 2>&1");
  }
  // The catalog entry of a source name, or null.
  COracleBackedUpFileInfo *Entry(const std::string &source) {
    COracleCatalogFile &catalog = set.GetCatalog();
    for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile())
      if (NarrowAscii(e->SourceName) == source) return e;
    return nullptr;
  }

  TextTempFolder dir;
  CDirInfo set;
  AcceptingHost host;
  FolderStorage storage{&set.StorageInfo, dir.File("remote")};
  CSetSendQueue queue{set};
  bool locked = false;
};

}  // namespace custrel_test
