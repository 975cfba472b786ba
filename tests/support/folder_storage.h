// A test destination: a folder that receives each upload under its name, lists what it holds,
// and can be told to refuse files or to fail a number of sends. With it, a test reaches the
// opened destination of a description.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
  std::string out = NarrowAscii(win);
  if (out.size() >= 2 && out[1] == ':') out = out.substr(2);
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

// A destination with the answers of a plain local kind; the test kinds below derive from it.
class TestStorageBase : public CBackupStorage {
 public:
  TestStorageBase(CBackupStorageInfo *info, const char16_t *typeName)
      : CBackupStorage(*info, KString(typeName)) {}

  int DoOpen(KStringArray &) override {
    opened = 1;
    return 1;
  }
  void DoClose() override { opened = 0; }
  int IsOpened() override { return opened; }
  int DownloadCurrentFile(const char16_t *, KStringArray &) override { return 0; }
  int RestartFileListPosition(int) override { return 0; }
  int GetNextFileName(CDiskFileInfo &, int (*)(void *), void *, int) override { return 0; }
  int IsNetworkConnectedStorage() override { return 0; }
  int IsSequentialAccess() override { return 0; }
  int GetMaxUploadAttempts() override { return maxAttempts; }
  int IsShowUploadErrorDialog() override { return showErrorDialog; }
  int SetHardwareCompression(int) override { return 0; }
  int IsHardwareCompressionEnabled() override { return 0; }
  uint64_t GetDefaultVolumeSize() override { return 0; }
  int GetFreeBytes(uint64_t &bytes) override {
    bytes = ~uint64_t{0};
    return 1;
  }

  int opened = 1;  // a test destination made by hand starts opened
  int maxAttempts = 1;
  int showErrorDialog = 0;
};

class FolderStorage : public TestStorageBase {
 public:
  FolderStorage(CBackupStorageInfo *info, std::string folder)
      : TestStorageBase(info, u"Folder"), folder_(std::move(folder)) {}

  int SendFile(const char16_t *local, const char16_t *name, const char16_t *,
               KStringArray &errors) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string upload = NarrowAscii(name);
    attempts.push_back(upload);
    if (failAll || failing.count(upload) != 0 || failSends > 0) {
      if (failSends > 0) --failSends;
      errors.Add(u"the folder refused the file");
      return 0;
    }
    std::error_code ec;
    std::filesystem::copy_file(DefaultHostPath(local), folder_ + "/" + upload,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      const std::string why = upload + ": " + ec.message();
      errors.Add(KString(std::u16string(why.begin(), why.end()).c_str()));
      return 0;
    }
    sent.push_back(upload);
    return 1;
  }
  // Lists the folder's files (name and size).
  int RestartFileListPosition(int) override {
    listing_.clear();
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder_, ec))
      if (entry.is_regular_file())
        listing_.emplace_back(entry.path().filename().string(), entry.file_size());
    position_ = 0;
    return ec ? 0 : 1;
  }
  int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context, int) override {
    if (position_ >= listing_.size()) return 0;
    if (cancelled != nullptr && cancelled(context) != 0) return 0;
    const auto &[name, size] = listing_[position_++];
    file.Name = KString(std::u16string(name.begin(), name.end()).c_str());
    file.Stat = _stat64{};
    file.Stat.st_size = static_cast<int64_t>(size);
    return 1;
  }
  int DownloadCurrentFile(const char16_t *local, KStringArray &errors) override {
    if (position_ == 0) return 0;
    std::error_code ec;
    std::filesystem::copy_file(folder_ + "/" + listing_[position_ - 1].first,
                               DefaultHostPath(local),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) errors.Add(u"the file cannot be copied");
    return ec ? 0 : 1;
  }
  uint64_t GetDefaultVolumeSize() override {
    ++volumeSizeAsked;
    return volumeSize;
  }
  int IsSupportHardSplitting() override { return hardSplitting; }

  std::mutex mutex_;
  std::string folder_;
  std::vector<std::string> attempts, sent;
  std::set<std::string> failing;
  bool failAll = false;
  int failSends = 0;  // the number of sends still to fail, whatever the file
  uint64_t volumeSize = 0;
  std::atomic<int> volumeSizeAsked{0};
  int hardSplitting = 1;

 private:
  std::vector<std::pair<std::string, uint64_t>> listing_;
  size_t position_ = 0;
};

// A folder whose downloads break off: part of the file arrives, then an error.
class FailingDownloadStorage : public FolderStorage {
 public:
  using FolderStorage::FolderStorage;
  int DownloadCurrentFile(const char16_t *local, KStringArray &errors) override {
    std::ofstream(DefaultHostPath(local), std::ios::binary) << "part";
    errors.Add(u"the connection was lost");
    return 0;
  }
};

// The opened destination of a description (what opening it will set).
struct StorageSlot : CBackupStorageInfo {
  static constexpr CBackupStorage *CBackupStorageInfo::*slot = &StorageSlot::m_pStorage;
};

}  // namespace custrel_test
