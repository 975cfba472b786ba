// Cutting a file into volumes: SplitFile against "split -b" of the same size on the same file, in
// one run. split runs as a child process, so both figures are wall-clock times (its start-up
// included). The volumes of the previous run are removed outside the timing. The file's size in
// MB comes from CUSTREL_SPLIT_BENCH_MB (default 16); the volume size is an eighth of the file,
// at most 100,000,000 bytes (the largest volume SplitFile accepts).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/volumes.h"

namespace {

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

class CBenchFiles {
 public:
  CBenchFiles() {
    size = custrel_bench::EnvSize("CUSTREL_SPLIT_BENCH_MB", 16) * 1024 * 1024;
    volume = std::min<uint64_t>(100000000, std::max<uint64_t>(10000, size / 8));
    std::random_device seed;
    folder =
        (std::filesystem::temp_directory_path() / ("custrel_split_bench_" + std::to_string(seed())))
            .string();
    ours = folder + "/ours";
    theirs = folder + "/theirs";
    source = folder + "/source.bin";
    std::filesystem::create_directories(ours);
    std::filesystem::create_directories(theirs);
    WriteSource();
  }
  ~CBenchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void ClearOutputs() {
    for (const std::string &dir : {ours, theirs}) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      std::filesystem::create_directories(dir, ignored);
    }
  }

  size_t size = 0;
  uint64_t volume = 0;
  std::string folder, ours, theirs, source;

 private:
  void WriteSource() {
    std::mt19937_64 rng(7);
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    size_t written = 0;
    while (written < size) {
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const uint64_t v = rng();
        for (int b = 0; b < 8; ++b) chunk[i + b] = static_cast<char>(v >> (8 * b));
      }
      const size_t n = std::min(chunk.size(), size - written);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      written += n;
    }
  }
};

CBenchFiles &Files() {
  static CBenchFiles files;
  return files;
}

void Finish(benchmark::State &state, bool ok) {
  if (!ok) state.SkipWithError("the run failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Files().size));
}

void BM_SplitFile(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    f.ClearOutputs();
    SplitFileInfo info;
    info.SourceFile = Wide(f.source).c_str();
    info.TargetFolder = Wide(f.ours).c_str();
    info.VolumeSize = f.volume;
    info.SplitAlways = 1;
    KStringArray names;
    state.ResumeTiming();
    ok = ok && SplitFile(&info, nullptr, names, nullptr) == 0;
  }
  Finish(state, ok);
}

void BM_SplitTool(benchmark::State &state) {
  CBenchFiles &f = Files();
  const std::string command =
      "split -b " + std::to_string(f.volume) + " '" + f.source + "' '" + f.theirs + "/source.bin.'";
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    f.ClearOutputs();
    state.ResumeTiming();
    ok = ok && std::system(command.c_str()) == 0;
  }
  Finish(state, ok);
}

#define CUSTREL_SPLIT_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_SPLIT_BENCH(BM_SplitFile);
CUSTREL_SPLIT_BENCH(BM_SplitTool);

}  // namespace
