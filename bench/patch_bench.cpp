// The patch engine against xdelta3 and md5sum, in one run over the same files (wall-clock times;
// the reference programs run as child processes, their start-up included):
// - two files (of mixed content, and of random bytes) with 1% of their bytes changed at scattered
//   places (inserts, deletions and overwrites): making the patch (the whole job, which also
//   tries the patch written) and applying it, against "xdelta3 -e -s" and "xdelta3 -d -s" (its
//   output synced, as our applying syncs the result); the patch sizes are the counters
//   "patch_MB";
// - two unrelated random files, the worst case of the byte comparison, against "xdelta3 -e -s";
// - the block method against the block-signature file of a large file, against "md5sum" of the
//   new file.
// Sizes in MB: CUSTREL_PATCH_BENCH_MB (default 100) and CUSTREL_PATCH_BLOCK_BENCH_MB (default
// 1024). Benchmarks of xdelta3 are skipped when it is not installed.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "archive/compress.h"
#include "archive/patch.h"
#include "archive/patchsource.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "tests/support/drive_path.h"

namespace {

std::u16string Win(const std::string &path) { return custrel_test::DefaultDrivePath(path); }

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bool(out);
}

// The data with about one byte in a hundred changed: every 10,000 bytes or so, 100 bytes are
// overwritten, inserted or taken out.
std::string Scatter(const std::string &data, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(data.size() + data.size() / 100);
  size_t at = 0;
  while (at < data.size()) {
    const size_t keep = std::min<size_t>(data.size() - at, 5000 + rng() % 10000);
    out.append(data, at, keep);
    at += keep;
    std::string fresh(100, '\0');
    for (char &c : fresh) c = static_cast<char>(rng());
    switch (rng() % 3) {
      case 0:
        out += fresh;
        at += 100;
        break;                      // overwritten
      case 1: out += fresh; break;  // inserted
      default: at += 100; break;    // taken out
    }
  }
  return out;
}

bool WriteRandomFile(const std::string &path, uint64_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (uint64_t written = 0; out && written < size;) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&chunk[i], &v, 8);
    }
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), size - written));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return bool(out);
}

bool HaveXdelta3() { return std::system("command -v xdelta3 > /dev/null 2>&1") == 0; }

bool Run(const std::string &command) { return std::system(command.c_str()) == 0; }

double Megabytes(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1.0 : double(size) / (1024.0 * 1024.0);
}

class CPatchBenchFiles {
 public:
  CPatchBenchFiles() : folder("custrel_patch_bench") {
    size = custrel_bench::EnvSize("CUSTREL_PATCH_BENCH_MB", 100) * 1024 * 1024;
    blockSize = custrel_bench::EnvSize("CUSTREL_PATCH_BLOCK_BENCH_MB", 1024) * 1024 * 1024;
  }

  // Made on first use, so that a filtered run makes only what it needs. Content 0 is mixed
  // (text, runs of one byte, random bytes), content 1 random bytes throughout.
  void NeedScattered(int content) {
    if (scatteredReady[content]) return;
    const std::string old = Old(content);
    if (content == 0) {
      custrel_bench::WriteMixedFile(old, size, 7);
    } else {
      WriteRandomFile(old, size, 3);
    }
    WriteAll(New(content), Scatter(ReadAll(old), 8));
    scatteredReady[content] = true;
  }
  std::string Old(int content) const { return File("old" + std::to_string(content)); }
  std::string New(int content) const { return File("new" + std::to_string(content)); }
  void NeedUnrelated() {
    if (unrelatedReady) return;
    WriteRandomFile(File("random1"), size, 1);
    WriteRandomFile(File("random2"), size, 2);
    unrelatedReady = true;
  }
  void NeedBlocks() {
    if (blocksReady) return;
    custrel_bench::WriteMixedFile(File("large"), blockSize, 9);
    // The new version: the same length, one block in a hundred changed.
    {
      std::ifstream in(File("large"), std::ios::binary);
      std::ofstream out(File("large.new"), std::ios::binary | std::ios::trunc);
      std::mt19937 rng(10);
      std::string block(4096, '\0');
      while (in.read(block.data(), 4096) || in.gcount() > 0) {
        const size_t n = static_cast<size_t>(in.gcount());
        if (rng() % 100 == 0) block[rng() % n] ^= 0x5A;
        out.write(block.data(), static_cast<std::streamsize>(n));
      }
    }
    // Its block-signature file.
    CPatchAPIBlockDatabaseFile db;
    db.Create(Win(File("large.sig")).c_str());
    std::ifstream in(File("large"), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    DWORD crc = 0;
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
      const auto n = static_cast<unsigned>(in.gcount());
      crc = patch_crc32(crc, reinterpret_cast<const BYTE *>(chunk.data()), n);
      db.WriteData(reinterpret_cast<const BYTE *>(chunk.data()), n);
    }
    db.Close(crc);
    blocksReady = true;
  }

  std::string File(const std::string &name) const { return folder.File(name); }

  custrel_bench::CBenchFolder folder;
  uint64_t size = 0, blockSize = 0;
  bool scatteredReady[2] = {false, false}, unrelatedReady = false, blocksReady = false;
};

CPatchBenchFiles &Files() {
  static CPatchBenchFiles files;
  return files;
}

void Finish(benchmark::State &state, bool ok, uint64_t bytes) {
  if (!ok) state.SkipWithError("the run failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

bool MakePatch(const std::string &from, const std::string &to, const std::string &patchPath) {
  CPatchPreviousVersionNormalFile previous(Win(from).c_str(), 0);
  CPatch patch;
  DWORD records = 0;
  KString blockFile;
  const bool ok = patch.CreatePatch(&previous, Win(to).c_str(), Win(patchPath).c_str(), records,
                                    blockFile) == PATCH_CODE_CREATED;
  if (!blockFile.IsEmpty()) CFileAPI::remove_file(blockFile);
  return ok;
}

bool ApplyPatch(const std::string &from, const std::string &patchPath, const std::string &target) {
  CPatchPreviousVersionNormalFile previous(Win(from).c_str(), 0);
  CPatch patch;
  return patch.ApplyPatch(&previous, Win(patchPath).c_str(), Win(target).c_str()) ==
         PATCH_CODE_APPLIED;
}

void BM_PatchMakeScattered(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  const int content = static_cast<int>(state.range(0));
  f.NeedScattered(content);
  bool ok = true;
  for (auto _ : state) ok = ok && MakePatch(f.Old(content), f.New(content), f.File("ours.patch"));
  state.counters["patch_MB"] = Megabytes(f.File("ours.patch"));
  Finish(state, ok, f.size);
}

void BM_PatchApplyScattered(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  const int content = static_cast<int>(state.range(0));
  f.NeedScattered(content);
  bool ok = MakePatch(f.Old(content), f.New(content), f.File("ours.patch"));
  for (auto _ : state)
    ok = ok && ApplyPatch(f.Old(content), f.File("ours.patch"), f.File("ours.out"));
  Finish(state, ok, f.size);
}

void BM_Xdelta3EncodeScattered(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  if (!HaveXdelta3()) return state.SkipWithError("xdelta3 is not installed");
  const int content = static_cast<int>(state.range(0));
  f.NeedScattered(content);
  const std::string command = "xdelta3 -e -f -s '" + f.Old(content) + "' '" + f.New(content) +
                              "' '" + f.File("x.vcdiff") + "'";
  bool ok = true;
  for (auto _ : state) ok = ok && Run(command);
  state.counters["patch_MB"] = Megabytes(f.File("x.vcdiff"));
  Finish(state, ok, f.size);
}

void BM_Xdelta3DecodeScattered(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  if (!HaveXdelta3()) return state.SkipWithError("xdelta3 is not installed");
  const int content = static_cast<int>(state.range(0));
  f.NeedScattered(content);
  bool ok = Run("xdelta3 -e -f -s '" + f.Old(content) + "' '" + f.New(content) + "' '" +
                f.File("x.vcdiff") + "'");
  // Our applying syncs its result before it takes the target's place: xdelta3's is synced too.
  const std::string command = "xdelta3 -d -f -s '" + f.Old(content) + "' '" + f.File("x.vcdiff") +
                              "' '" + f.File("x.out") + "' && sync '" + f.File("x.out") + "'";
  for (auto _ : state) ok = ok && Run(command);
  Finish(state, ok, f.size);
}

void BM_PatchMakeUnrelated(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  f.NeedUnrelated();
  bool ok = true;
  for (auto _ : state)
    ok = ok && MakePatch(f.File("random1"), f.File("random2"), f.File("random.patch"));
  state.counters["patch_MB"] = Megabytes(f.File("random.patch"));
  Finish(state, ok, f.size);
}

void BM_Xdelta3EncodeUnrelated(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  if (!HaveXdelta3()) return state.SkipWithError("xdelta3 is not installed");
  f.NeedUnrelated();
  const std::string command = "xdelta3 -e -f -s '" + f.File("random1") + "' '" + f.File("random2") +
                              "' '" + f.File("random.vcdiff") + "'";
  bool ok = true;
  for (auto _ : state) ok = ok && Run(command);
  state.counters["patch_MB"] = Megabytes(f.File("random.vcdiff"));
  Finish(state, ok, f.size);
}

void BM_PatchBlockMethod(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  f.NeedBlocks();
  bool ok = true;
  for (auto _ : state)
    ok = ok && MakePatch(f.File("large.sig"), f.File("large.new"), f.File("large.patch"));
  state.counters["patch_MB"] = Megabytes(f.File("large.patch"));
  Finish(state, ok, f.blockSize);
}

void BM_Md5sumOfBlockFile(benchmark::State &state) {
  CPatchBenchFiles &f = Files();
  f.NeedBlocks();
  const std::string command = "md5sum '" + f.File("large.new") + "' > /dev/null";
  bool ok = true;
  for (auto _ : state) ok = ok && Run(command);
  Finish(state, ok, f.blockSize);
}

#define CUSTREL_PATCH_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

// Argument: the content (0 mixed, 1 random).
CUSTREL_PATCH_BENCH(BM_PatchMakeScattered)->Arg(0)->Arg(1);
CUSTREL_PATCH_BENCH(BM_Xdelta3EncodeScattered)->Arg(0)->Arg(1);
CUSTREL_PATCH_BENCH(BM_PatchApplyScattered)->Arg(0)->Arg(1);
CUSTREL_PATCH_BENCH(BM_Xdelta3DecodeScattered)->Arg(0)->Arg(1);
CUSTREL_PATCH_BENCH(BM_PatchMakeUnrelated);
CUSTREL_PATCH_BENCH(BM_Xdelta3EncodeUnrelated);
CUSTREL_PATCH_BENCH(BM_PatchBlockMethod);
CUSTREL_PATCH_BENCH(BM_Md5sumOfBlockFile);

}  // namespace
