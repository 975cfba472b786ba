// The set of a destination test: the stores and settings in the test's folder (the data folder
// "data" below it), the drive "D:" mapped to that folder, and a set with a destination folder on
// it, bound to the test's host so that the destination's questions reach the host.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "engine/dirinfo.h"
#include "foundation/platform/hostpath.h"
#include "storage/storageinfo.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace custrel_test {

class DestinationSet {
 public:
  // texts: the host's texts besides the data folder's (-29).
  DestinationSet(const TextTempFolder &dir, const std::string &storeName,
                 std::map<int, std::u16string> texts, IProcessMessageController *host,
                 CBackupStorageInfo::CStorageType type, const char16_t *folder) {
    UseOwnStores(storeName, dir.File("registry"));
    std::filesystem::create_directories(dir.File("data"));
    texts[-29] = DefaultDrivePath(dir.File("data"));
    HostTexts() = texts;
    MakeSettings();
    custrel::platform::SetDriveMapping(
        u'D', std::u16string(dir.path().begin(), dir.path().end()).c_str());
    set = new CDirInfo;
    set->Description = u"Ledger";
    set->StorageInfo.StorageType = type;
    set->StorageInfo.DiskDevice.Folder = folder;
    bound = set->LockBackupSet(host, nullptr) == CDirInfo::LOCK_DONE;
  }
  ~DestinationSet() {
    if (bound) set->UnLockBackupSet();
    delete set;
    custrel::platform::SetDriveMapping(u'D', nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  DestinationSet(const DestinationSet &) = delete;
  DestinationSet &operator=(const DestinationSet &) = delete;

  CDirInfo *set = nullptr;
  bool bound = false;
};

}  // namespace custrel_test
