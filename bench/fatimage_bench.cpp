// A FAT32 image of a tree of files: CFATImageGenerator (the tree walk, the layout and the
// writing of the image) against the common road, "mkfs.fat -C" of an image of the same size and
// "mcopy -s" of the same tree into it, in one run. The tools run as child processes, so both
// figures are wall-clock times. The image is removed outside the timing.
//
// Sizes from the environment: CUSTREL_FAT_BENCH_IMAGE_MB (default 1024), CUSTREL_FAT_BENCH_FILES
// (default 2000, in folders of 100) and CUSTREL_FAT_BENCH_TREE_MB (the tree's total, default
// 200; the files' sizes vary from a few bytes to about four times the mean).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "media/fatimage.h"

namespace {

std::u16string WinPath(const std::string &host) {
  std::u16string out = u"C:";
  for (char c : host) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

std::string Tools(const std::string &command) {
  return "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + command;
}

class CFatBench {
 public:
  CFatBench() : m_Folder("custrel_fat_bench") {
    imageBytes = uint64_t{custrel_bench::EnvSize("CUSTREL_FAT_BENCH_IMAGE_MB", 1024)} << 20;
    files = custrel_bench::EnvSize("CUSTREL_FAT_BENCH_FILES", 2000);
    treeBytes = uint64_t{custrel_bench::EnvSize("CUSTREL_FAT_BENCH_TREE_MB", 200)} << 20;
    tree = m_Folder.File("tree");
    image = m_Folder.File("image.img");
    boot = m_Folder.File("boot.bin");
    ok = MakeTree() && MakeBoot();
  }

  uint64_t imageBytes = 0;
  size_t files = 0;
  uint64_t treeBytes = 0;
  uint64_t writtenBytes = 0;
  std::string tree, image, boot;
  bool ok = false;

 private:
  bool MakeTree() {
    std::mt19937 rng(2000);
    std::exponential_distribution<double> sizes(1.0);
    const double mean = static_cast<double>(treeBytes) / static_cast<double>(files);
    for (size_t i = 0; i < files; ++i) {
      const std::string folder = tree + "/folder " + std::to_string(i / 100);
      std::filesystem::create_directories(folder);
      double size = sizes(rng) * mean;
      if (size > 4 * mean) size = 4 * mean;
      const uint64_t bytes = static_cast<uint64_t>(size);
      if (!custrel_bench::WriteMixedFile(folder + "/file number " + std::to_string(i) + ".dat",
                                         bytes, static_cast<unsigned>(i)))
        return false;
      writtenBytes += bytes;
    }
    return true;
  }

  // The boot area of a FAT32 volume that mkfs.fat formats.
  bool MakeBoot() {
    const std::string volume = m_Folder.File("template.img");
    if (std::system(Tools("mkfs.fat -C -F 32 '" + volume + "' 131072 >/dev/null 2>&1").c_str()) !=
        0)
      return false;
    std::string area(16384, '\0');
    std::ifstream in(volume, std::ios::binary);
    in.read(area.data(), static_cast<std::streamsize>(area.size()));
    std::ofstream out(boot, std::ios::binary);
    out.write(area.data(), static_cast<std::streamsize>(area.size()));
    std::filesystem::remove(volume);
    return in.gcount() == 16384 && static_cast<bool>(out);
  }

  custrel_bench::CBenchFolder m_Folder;
};

CFatBench &Bench() {
  static CFatBench bench;
  return bench;
}

void Finish(benchmark::State &state, bool ok) {
  if (!ok) state.SkipWithError("the run failed (are dosfstools and mtools installed?)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Bench().writtenBytes));
  state.counters["files"] = static_cast<double>(Bench().files);
  state.counters["image_MB"] = static_cast<double>(Bench().imageBytes >> 20);
}

void Generate(benchmark::State &state, DWORD level) {
  CFatBench &b = Bench();
  bool ok = b.ok;
  for (auto _ : state) {
    if (!ok) break;
    CFATImageGenerator gen(CFATImageGenerator::FAT32);
    ok = gen.AddDirectory(WinPath(b.tree).c_str(), u"") == 1 &&
         gen.GenerateImage(WinPath(b.image).c_str(), WinPath(b.boot).c_str(), u"BENCH",
                           b.imageBytes, level) == CFATImageGenerator::GENERATE_OK;
    state.PauseTiming();
    std::filesystem::remove(b.image);
    state.ResumeTiming();
  }
  Finish(state, ok);
}

void BM_FatImageGenerator(benchmark::State &state) { Generate(state, 0); }

void BM_FatImageGeneratorContainer(benchmark::State &state) { Generate(state, 6); }

void BM_MkfsFatAndMcopy(benchmark::State &state) {
  CFatBench &b = Bench();
  const std::string command =
      Tools("mkfs.fat -C -F 32 -n BENCH '" + b.image + "' " + std::to_string(b.imageBytes >> 10) +
            " >/dev/null && mcopy -s -i '" + b.image + "' '" + b.tree + "'/* ::/");
  bool ok = b.ok;
  for (auto _ : state) {
    if (!ok) break;
    ok = std::system(command.c_str()) == 0;
    state.PauseTiming();
    std::filesystem::remove(b.image);
    state.ResumeTiming();
  }
  Finish(state, ok);
}

#define CUSTREL_FAT_BENCH(fn) \
  BENCHMARK(fn)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_FAT_BENCH(BM_FatImageGenerator);
CUSTREL_FAT_BENCH(BM_MkfsFatAndMcopy);
CUSTREL_FAT_BENCH(BM_FatImageGeneratorContainer);

}  // namespace
