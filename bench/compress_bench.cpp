// Whole-file compression and CRC against the standard tools, in one run over the same file:
// CompressFile against "gzip -9 -c" (the same level), UnCompressFile against "gzip -dc", and
// GetFileCRC against python3's zlib.crc32 and "cksum -a crc" where it exists (plain "cksum"
// otherwise, a CRC of its own). The tools run as child processes, so all figures are wall-clock
// times (their start-up included). The file holds mixed text and binary runs; its size in MB
// comes from CUSTREL_COMPRESS_BENCH_MB (default 8), or CUSTREL_COMPRESS_BENCH_SOURCE names an
// existing file to use instead.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/compress.h"

namespace {

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

class CBenchFiles {
 public:
  CBenchFiles() {
    size = custrel_bench::EnvSize("CUSTREL_COMPRESS_BENCH_MB", 8) * 1024 * 1024;
    std::random_device seed;
    folder = (std::filesystem::temp_directory_path() /
              ("custrel_compress_bench_" + std::to_string(seed())))
                 .string();
    std::filesystem::create_directories(folder);
    const char *given = std::getenv("CUSTREL_COMPRESS_BENCH_SOURCE");
    source = given != nullptr && *given != 0 ? std::string(given) : folder + "/source.bin";
    packed = folder + "/source.z";
    gzipped = folder + "/source.gz";
    output = folder + "/output.bin";
    if (given != nullptr && *given != 0) {
      std::error_code error;
      size = static_cast<size_t>(std::filesystem::file_size(source, error));
    } else {
      custrel_bench::WriteMixedFile(source, size);
    }
  }
  ~CBenchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static int Run(const std::string &command) { return std::system(command.c_str()); }

  // The inputs of the decompression runs, made on first use.
  void MakePacked() {
    if (packedReady) return;
    packedReady = true;
    CompressFile(Wide(source).c_str(), Wide(packed).c_str(), nullptr);
    Run("gzip -9 -c '" + source + "' > '" + gzipped + "'");
  }
  bool packedReady = false;

  size_t size = 0;
  std::string folder, source, packed, gzipped, output;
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

void BM_CompressFile(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = true;
  for (auto _ : state) {
    ok = ok && CompressFile(Wide(f.source).c_str(), Wide(f.output).c_str(), nullptr) == 1;
  }
  Finish(state, ok);
}

void BM_GzipCompress(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = true;
  for (auto _ : state) {
    ok = ok && CBenchFiles::Run("gzip -9 -c '" + f.source + "' > '" + f.output + "'") == 0;
  }
  Finish(state, ok);
}

void BM_UnCompressFile(benchmark::State &state) {
  CBenchFiles &f = Files();
  f.MakePacked();
  bool ok = true;
  for (auto _ : state) {
    ok = ok && UnCompressFile(Wide(f.packed).c_str(), Wide(f.output).c_str(), nullptr) == 1;
  }
  Finish(state, ok);
}

void BM_GzipDecompress(benchmark::State &state) {
  CBenchFiles &f = Files();
  f.MakePacked();
  bool ok = true;
  for (auto _ : state) {
    ok = ok && CBenchFiles::Run("gzip -dc '" + f.gzipped + "' > '" + f.output + "'") == 0;
  }
  Finish(state, ok);
}

void BM_GetFileCRC(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = true;
  for (auto _ : state) {
    DWORD crc = 0;
    ok = ok && GetFileCRC(Wide(f.source).c_str(), crc) == 1;
    benchmark::DoNotOptimize(crc);
  }
  Finish(state, ok);
}

void BM_PythonCrc32(benchmark::State &state) {
  CBenchFiles &f = Files();
  const std::string command =
      "python3 -c \"import sys, zlib\n"
      "c = 0\n"
      "with open(sys.argv[1], 'rb') as fh:\n"
      "    for b in iter(lambda: fh.read(1 << 20), b''): c = zlib.crc32(b, c)\n\" '" +
      f.source + "'";
  bool ok = true;
  for (auto _ : state) ok = ok && CBenchFiles::Run(command) == 0;
  Finish(state, ok);
}

void BM_Cksum(benchmark::State &state) {
  CBenchFiles &f = Files();
  // GNU cksum of coreutils 9 takes "-a crc"; older ones know only their own CRC.
  const std::string command =
      "{ cksum -a crc '" + f.source + "' || cksum '" + f.source + "'; } > /dev/null 2>&1";
  bool ok = true;
  for (auto _ : state) ok = ok && CBenchFiles::Run(command) == 0;
  Finish(state, ok);
}

#define CUSTREL_FILE_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_FILE_BENCH(BM_CompressFile);
CUSTREL_FILE_BENCH(BM_GzipCompress);
CUSTREL_FILE_BENCH(BM_UnCompressFile);
CUSTREL_FILE_BENCH(BM_GzipDecompress);
CUSTREL_FILE_BENCH(BM_GetFileCRC);
CUSTREL_FILE_BENCH(BM_PythonCrc32);
CUSTREL_FILE_BENCH(BM_Cksum);

}  // namespace
