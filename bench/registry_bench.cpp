// Speed of reading a registry value through an open key (the store is held in memory).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"

namespace {

// A private store folder for the run, removed at the end.
class BenchStore {
 public:
  BenchStore() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/custrel_regbench_XXXXXX";
    if (mkdtemp(pattern.data())) dir_ = pattern;
    setenv("CUSTREL_REGISTRY_DIR", dir_.c_str(), 1);
    custrel::platform::RegistryStoreReset();
  }
  ~BenchStore() {
    custrel::platform::RegistryStoreReset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

// One ruOpenKey, then 100,000 reads of one text value with ruGetValue.
void BM_ruGetValue_100k(benchmark::State &state) {
  BenchStore store;
  HKEY key = nullptr;
  if (!ruOpenKey(HKEY_CURRENT_USER, u"Software\\Brunvik\\Dravonel\\Settings", &key, 3,
                 KEY_ALL_ACCESS) ||
      !ruSetValue(key, u"ProgramFolder", u"C:\\Program Files\\Brunvik\\Dravonel")) {
    state.SkipWithError("cannot write the value");
    return;
  }
  ruOpenKey(HKEY_CURRENT_USER, u"Software\\Brunvik\\Dravonel\\Settings", &key, 2, KEY_READ);
  char16_t buffer[260];
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < 100000; ++i)
      ok += ruGetValue(key, u"ProgramFolder", buffer, sizeof(buffer));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  custrel::platform::RegCloseKey(key);
}
BENCHMARK(BM_ruGetValue_100k)->Unit(benchmark::kMillisecond);

}  // namespace
