// What the destination benchmarks share: the time since a start, the engine's form of a host
// path, and a host for a destination that only needs its set's name and catalog folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/kstring.h"
#include "storage/backupstorage.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"
#include "tests/support/drive_path.h"
#include "tests/support/test_stores.h"
#include "tests/support/text_tools.h"

namespace custrel_bench {

inline double Seconds(const std::chrono::steady_clock::time_point &from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

inline KString Windows(const std::string &host) {
  return KString(custrel_test::DefaultDrivePath(host).c_str());
}

// What the destination sees of its set: a name and a catalog folder, nothing logged.
class SetHost : public IBackupStorageHost {
 public:
  explicit SetHost(std::string folder) : m_Folder(std::move(folder)) {}
  CDirInfo *GetBackupSet() override { return nullptr; }
  KString GetSetName() const override { return u"Bench"; }
  KString GetDisplayDescription() const override { return u"Bench"; }
  KString GetCatalogFN(const char16_t *name) const override {
    return Windows(m_Folder + "/" + custrel_test::AsciiText(name));
  }
  KString GetDiskLabelsDBFileName() const override { return GetCatalogFN(u"labels.dat"); }
  void GetCatalogFiles(KStringArray &) const override {}
  int WriteToLog(CLogType, const char16_t *) override { return 1; }
  int WriteToLog(CLogType, int) override { return 1; }
  void WriteMessageWithOutput(CLogType, int, const KStringArray &) override {}
  unsigned SendProcessMessage(int, long) override { return 1; }
  unsigned SendTextMessage(int, const char16_t *) override { return 1; }
  unsigned SendUploadTextMessage(int) override { return 1; }
  int SaveWithoutPasswords(const char16_t *) override { return 0; }

 private:
  std::string m_Folder;
};

// Sends the volume files (path(i), stored as name(i)) through the destination that the
// description opens: the seconds the sends took, or -1 when one failed or the destination's
// listing afterwards does not show every volume at its full size (not measured).
template <class PathOf, class NameOf>
double SendVolumes(CBackupStorageInfo &info, int count, uint64_t size, PathOf path, NameOf name) {
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  if (storage == nullptr) return -1;
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < count && ok; ++i)
    ok = storage->SendFile(Windows(path(i)), custrel_test::WideText(name(i)), u"", errors) == 1;
  const double seconds = Seconds(start);
  int whole = 0;
  CDiskFileInfo file;
  if (ok && storage->RestartFileListPosition(1) == 1)
    while (storage->GetNextFileName(file, nullptr, nullptr, 0))
      whole += uint64_t(file.Stat.st_size) == size;
  info.CloseStorage();
  return ok && whole == count ? seconds : -1;
}

}  // namespace custrel_bench
