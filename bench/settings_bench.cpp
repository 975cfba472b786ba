// Speed of reading one setting through the settings object, and of Base64-encoding a file
// against coreutils' base64 on the same file.
//
// CUSTREL_BENCH_BASE64_MB sets the file's size in MB (default 2; 50 for the full comparison).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "foundation/encoders.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"

namespace {

// Measures setting reads in one process and Base64 encoding in two ways, each run inside a
// temporary folder of its own that is deleted when the benchmark function returns. The folder
// object must therefore outlive every use of the paths it hands out. Both encoding benchmarks
// generate their source with the same size and the same fixed seed, so they encode identical bytes
// although they never share a file.
class BenchFolder {
 public:
  BenchFolder() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/custrel_setbench_XXXXXX";
    // mkdtemp replaces the X's inside the string's own buffer. The path is kept only on success,
    // so an empty dir_ marks failure and the destructor then deletes nothing.
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  std::string File(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// 100,000 reads of one setting; the store reads its file once and keeps it in memory.
void BM_GetValue_100k(benchmark::State &state) {
  BenchFolder folder;
  setenv("CUSTREL_REGISTRY_DIR", folder.File("").c_str(), 1);
  // The store keeps its file in memory, so the variable is set before this reset. The reset after
  // the loop likewise comes before the folder is deleted.
  custrel::platform::RegistryStoreReset();
  CCustrelSettingStorage settings;
  settings.SetValue(u"EnableDebugLogging", u"1");
  if (settings.GetValue(u"EnableDebugLogging") != u"1") {
    state.SkipWithError("cannot write the setting");
    return;
  }
  for (auto _ : state) {
    int length = 0;
    // The value is one character long, so the sum reaches 100000. Using each result keeps the
    // reads from being optimized away.
    for (int i = 0; i < 100000; ++i) length += settings.GetValue(u"EnableDebugLogging").GetLength();
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  custrel::platform::RegistryStoreReset();
  unsetenv("CUSTREL_REGISTRY_DIR");
}
BENCHMARK(BM_GetValue_100k)->Unit(benchmark::kMillisecond);

size_t Base64BenchBytes() {
  const char *mb = std::getenv("CUSTREL_BENCH_BASE64_MB");
  long n = mb != nullptr ? std::atol(mb) : 2;
  // atol gives 0 for text that is not a number, so such input, zero and negatives all end up at 2
  // MB, which is 2,097,152 bytes.
  if (n <= 0) n = 2;
  return size_t(n) * 1024 * 1024;
}

bool MakeSource(const std::string &path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 gen(42);
  std::string block(1 << 16, '\0');
  for (size_t done = 0; done < size; done += block.size()) {
    for (auto &c : block) c = char(gen() & 0xFF);
    // The last block is cut to what remains, so the file gets exactly the requested size even if
    // that is no multiple of 64 KiB.
    out.write(block.data(), std::streamsize(std::min(block.size(), size - done)));
  }
  return bool(out);
}

void BM_Base64File_Custrel(benchmark::State &state) {
  BenchFolder folder;
  const size_t size = Base64BenchBytes();
  if (!folder.ok() || !MakeSource(folder.File("source.bin"), size)) {
    state.SkipWithError("cannot write the source file");
    return;
  }
  std::u16string source = custrel::platform::FromHostPath(folder.File("source.bin"));
  std::u16string target = custrel::platform::FromHostPath(folder.File("target.b64"));
  for (auto _ : state) {
    if (CUUEncoder::EncodeFileEx(CUUEncoder::BASE64, source.c_str(), target.c_str(), 0) != 1) {
      state.SkipWithError("encoding failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
  }
  // Throughput counts source bytes, not the longer Base64 text, here and in the coreutils run.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
// Wall-clock time is used for both encoders because the CPU time of a child process would not show
// up in this process's figure.
BENCHMARK(BM_Base64File_Custrel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64File_Coreutils(benchmark::State &state) {
  BenchFolder folder;
  const size_t size = Base64BenchBytes();
  if (!folder.ok() || !MakeSource(folder.File("source.bin"), size)) {
    state.SkipWithError("cannot write the source file");
    return;
  }
  const std::string command =
      "base64 -w 60 '" + folder.File("source.bin") + "' > '" + folder.File("target.b64") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("coreutils base64 failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Base64File_Coreutils)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
