// Speed of the file utilities beside the system's own tools on the same data:
//   - CopyFileWithCallback against cp, full-mode CompareFiles against cmp, on one large file;
//   - ScanDirectory (recursive, every name) against find, over a tree of many entries (find
//     with and without reading each entry's status).
// Sizes come from the environment so that a short run stays short:
//   CUSTREL_BENCH_FILE_MB  size of the large file in MB (default 16)
//   CUSTREL_BENCH_ENTRIES  entries of the tree (default 2,000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/fileutil.h"
#include "tests/support/drive_path.h"

namespace {

using custrel_bench::EnvSize;

std::u16string W(const std::string &host) { return custrel_test::DefaultDrivePath(host); }

// The data of the run: one large file with its copy, and a tree. Made at first use, removed at
// the end of the program.
class BenchData {
 public:
  static BenchData &Get() {
    static BenchData data;
    return data;
  }
  bool ok() const { return ok_; }
  std::string big, bigCopy, target, tree;
  size_t bytes = 0, entries = 0;

 private:
  BenchData() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/custrel_foldersbench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    big = dir_ + "/big.bin";
    bigCopy = dir_ + "/big2.bin";
    target = dir_ + "/target.bin";
    tree = dir_ + "/tree";
    bytes = EnvSize("CUSTREL_BENCH_FILE_MB", 16) << 20;
    entries = EnvSize("CUSTREL_BENCH_ENTRIES", 2000);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
    for (const std::string *path : {&big, &bigCopy}) {
      std::ofstream out(*path, std::ios::binary);
      for (size_t done = 0; done < bytes; done += block.size()) {
        out.write(block.data(), std::streamsize(std::min(block.size(), bytes - done)));
      }
      if (!out) return;
    }
    // Folders of 1,000 entries each (the folder counts as one of them).
    size_t made = 0;
    for (int f = 0; made < entries; ++f) {
      std::string folder = tree + "/f" + std::to_string(f);
      std::filesystem::create_directories(folder);
      ++made;
      for (int i = 0; i < 999 && made < entries; ++i, ++made) {
        std::ofstream(folder + "/file" + std::to_string(i) + ".dat") << i;
      }
    }
    ok_ = true;
  }
  ~BenchData() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  bool ok_ = false;
};

int Progress(void *context, const char16_t *, const char16_t *, uint64_t, uint64_t done) {
  *static_cast<uint64_t *>(context) = done;
  return 1;
}

void Shell(benchmark::State &state, const std::string &command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_CopyFileWithCallback(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::u16string from = W(d.big), to = W(d.target);
  for (auto _ : state) {
    uint64_t done = 0;
    if (!CopyFileWithCallback(from.c_str(), to.c_str(), 0, Progress, &done, 0)) {
      return state.SkipWithError("copy failed");
    }
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
}
BENCHMARK(BM_CopyFileWithCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cp(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::string command = "cp '" + d.big + "' '" + d.target + "'";
  for (auto _ : state) Shell(state, command);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
}
BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompareFiles(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::u16string a = W(d.big), b = W(d.bigCopy);
  for (auto _ : state) {
    if (!CompareFiles(a.c_str(), b.c_str(), 0)) return state.SkipWithError("files differ");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
}
BENCHMARK(BM_CompareFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cmp(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::string command = "cmp -s '" + d.big + "' '" + d.bigCopy + "'";
  for (auto _ : state) Shell(state, command);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
}
BENCHMARK(BM_cmp)->Unit(benchmark::kMillisecond)->UseRealTime();

int CountEntry(const CFileSearcher::CFileInfo &, void *context) {
  ++*static_cast<size_t *>(context);
  return 1;
}

void BM_ScanDirectory(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::u16string tree = W(d.tree);
  for (auto _ : state) {
    size_t seen = 0;
    ScanDirectory(tree.c_str(), u"*.*", 1, CountEntry, &seen);
    if (seen != d.entries) return state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.entries));
}
BENCHMARK(BM_ScanDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_find(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::string command = "find '" + d.tree + "' -mindepth 1 > /dev/null";
  for (auto _ : state) Shell(state, command);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.entries));
}
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond)->UseRealTime();

// find reading each entry's status as well, as the scan does for its entry records.
void BM_find_with_status(benchmark::State &state) {
  BenchData &d = BenchData::Get();
  if (!d.ok()) return state.SkipWithError("no data");
  const std::string command =
      "find '" + d.tree + "' -mindepth 1 -printf '%s %m %T@\\n' > /dev/null";
  for (auto _ : state) Shell(state, command);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.entries));
}
BENCHMARK(BM_find_with_status)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
