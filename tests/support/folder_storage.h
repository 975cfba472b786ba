// A test destination: a folder that receives each upload under its name, and can be told to
// refuse files. With it, a test reaches the opened destination of a description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/kstringarray.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace custrel_test {

// The text of ASCII-only 16-bit text.
inline std::string NarrowAscii(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The host path of a Windows path under the default drive map ("C:" is "/").
inline std::string DefaultHostPath(const char16_t *win) {
  std::string out = NarrowAscii(win).substr(2);
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

class FolderStorage : public CBackupStorage {
 public:
  FolderStorage(CBackupStorageInfo *info, std::string folder)
      : CBackupStorage(info), folder_(std::move(folder)) {}

  int SendFile(const char16_t *local, const char16_t *name, const char16_t *,
               KStringArray &errors) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string upload = NarrowAscii(name);
    attempts.push_back(upload);
    if (failAll || failing.count(upload) != 0) {
      errors.Add(u"the folder refused the file");
      return 0;
    }
    std::error_code ec;
    std::filesystem::copy_file(DefaultHostPath(local), folder_ + "/" + upload,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return 0;
    sent.push_back(upload);
    return 1;
  }
  uint64_t GetDefaultVolumeSize() override { return volumeSize; }
  int IsSupportHardSplitting() override { return hardSplitting; }
  int CanRetryUpload(int failed) override { return failed < maxAttempts ? 1 : 0; }

  std::mutex mutex_;
  std::string folder_;
  std::vector<std::string> attempts, sent;
  std::set<std::string> failing;
  bool failAll = false;
  uint64_t volumeSize = 0;
  int hardSplitting = 1;
  int maxAttempts = 1;  // one try: no retry, as a destination without its own rule
};

// The opened destination of a description (what opening it will set).
struct StorageSlot : CBackupStorageInfo {
  static constexpr CBackupStorage *CBackupStorageInfo::*slot = &StorageSlot::m_pStorage;
};

}  // namespace custrel_test
