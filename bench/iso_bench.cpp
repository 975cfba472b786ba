// The ISO-9660 writer against genisoimage and "xorriso -as mkisofs", in one run over the same
// tree: an image file of a tree of files (wall-clock times; the reference programs run as child
// processes, their start-up included). Each run writes a new image file; the tree stays in the
// page cache after the first run, so every side reads it from memory.
// CUSTREL_ISO_BENCH_MB (default 1024) sets the tree's size, CUSTREL_ISO_BENCH_FILES (default
// 2000) its number of files, spread over folders of 100. A reference program that is not
// installed is skipped.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "media/isofileapi.h"
#include "media/isoimagestorage.h"
#include "tests/support/drive_path.h"

namespace {

class CISOBenchTree {
 public:
  CISOBenchTree() : folder("custrel_iso_bench") {
    bytes = custrel_bench::EnvSize("CUSTREL_ISO_BENCH_MB", 1024) * 1024 * 1024;
    files = custrel_bench::EnvSize("CUSTREL_ISO_BENCH_FILES", 2000);
    // Sizes from half to one and a half of the mean, adding up to the tree's size.
    std::mt19937 rng(11);
    std::vector<uint64_t> sizes(files);
    uint64_t sum = 0;
    for (uint64_t &s : sizes) sum += s = 500 + rng() % 1000;
    uint64_t made = 0;
    for (size_t i = 0; i < files; ++i) {
      const uint64_t size = i + 1 == files ? bytes - made : bytes * sizes[i] / sum;
      const std::string dir = Tree() + "/DIR" + std::to_string(i / 100);
      std::filesystem::create_directories(dir);
      ok = ok && custrel_bench::WriteMixedFile(dir + "/FILE" + std::to_string(i) + ".DAT", size,
                                               unsigned(i));
      made += size;
    }
  }
  std::string Tree() const { return folder.File("tree"); }
  std::string Image() const { return folder.File("image.iso"); }

  custrel_bench::CBenchFolder folder;
  uint64_t bytes = 0;
  size_t files = 0;
  bool ok = true;
};

CISOBenchTree &Tree() {
  static CISOBenchTree tree;
  return tree;
}

bool Have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

void Finish(benchmark::State &state, bool ok, const CISOBenchTree &tree) {
  if (!ok) state.SkipWithError("the run failed");
  std::error_code ec;
  state.counters["image_MB"] = double(std::filesystem::file_size(tree.Image(), ec)) / 1048576.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(tree.bytes));
}

void RemoveImage(benchmark::State &state, const CISOBenchTree &tree) {
  state.PauseTiming();
  std::error_code ec;
  std::filesystem::remove(tree.Image(), ec);
  state.ResumeTiming();
}

void BM_CustrelISOImage(benchmark::State &state) {
  CISOBenchTree &tree = Tree();
  bool ok = tree.ok;
  const std::u16string folder = custrel_test::DefaultDrivePath(tree.Tree());
  const std::u16string image = custrel_test::DefaultDrivePath(tree.Image());
  for (auto _ : state) {
    RemoveImage(state, tree);
    CISOFileAPI iso(u"BENCH", u"CUSTREL", 0, 0);
    CImageWriteObject out(&iso, image.c_str(), nullptr, nullptr);
    try {
      iso.GenerateISOImage(folder.c_str(), &out, nullptr);
    } catch (int) {
      ok = false;
    }
  }
  Finish(state, ok, tree);
}

void RunTool(benchmark::State &state, const char *tool, const std::string &command) {
  CISOBenchTree &tree = Tree();
  if (!Have(tool)) return state.SkipWithError((std::string(tool) + " is not installed").c_str());
  bool ok = tree.ok;
  for (auto _ : state) {
    RemoveImage(state, tree);
    ok = ok && std::system(command.c_str()) == 0;
  }
  Finish(state, ok, tree);
}

void BM_Genisoimage(benchmark::State &state) {
  const CISOBenchTree &tree = Tree();
  RunTool(state, "genisoimage",
          "genisoimage -quiet -o '" + tree.Image() + "' '" + tree.Tree() + "' 2>/dev/null");
}

void BM_XorrisoMkisofs(benchmark::State &state) {
  const CISOBenchTree &tree = Tree();
  RunTool(state, "xorriso",
          "xorriso -as mkisofs -quiet -o '" + tree.Image() + "' '" + tree.Tree() + "' 2>/dev/null");
}

#define CUSTREL_ISO_BENCH(fn) \
  BENCHMARK(fn)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_ISO_BENCH(BM_CustrelISOImage);
CUSTREL_ISO_BENCH(BM_Genisoimage);
CUSTREL_ISO_BENCH(BM_XorrisoMkisofs);

}  // namespace
