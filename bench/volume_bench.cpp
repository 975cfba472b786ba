// Database volumes against the standard tools, in one run over the same file: writing the file
// as a plain-stream volume in 128 KiB blocks at levels 1 and 6 (second argument: the threads, 0
// for the automatic count) against "gzip -1 -c", "gzip -6 -c" and "pigz -6 -c" on every
// processor, and reading it back against "gzip -dc" (both write the inflated bytes to a file);
// and eight volumes of the file's slices written at once, coming and going, against "pigz -6" of
// the whole file. The tools run as child processes, so all figures are wall-clock times.
//
// The peak memory of writing and reading a framed volume and of writing a plain one on every
// processor is read from /proc/self/status (VmHWM, reset through /proc/self/clear_refs before
// each run) and reported as the counter peak_MB, for a small part of the file and for the whole
// of it: the two should be alike.
//
// Sizes in MB: CUSTREL_VOLUME_BENCH_MB (default 8) for the timed runs,
// CUSTREL_VOLUME_BENCH_PEAK_MB (default 16) for the memory runs (the small run takes an eighth).
// CUSTREL_VOLUME_BENCH_SOURCE names an existing file for the timed runs instead.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/dravonelvolume.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/pagebuffer.h"

namespace {

constexpr unsigned kBlock = 131072;  // file data per written block, as in a database copy

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

size_t EnvMegabytes(const char *name, size_t fallback) {
  if (const char *env = std::getenv(name)) {
    const long v = std::strtol(env, nullptr, 10);
    if (v > 0) return static_cast<size_t>(v);
  }
  return fallback;
}

class CBenchFiles {
 public:
  CBenchFiles() {
    size = EnvMegabytes("CUSTREL_VOLUME_BENCH_MB", 8) << 20;
    peakSize = EnvMegabytes("CUSTREL_VOLUME_BENCH_PEAK_MB", 16) << 20;
    std::random_device seed;
    folder = (std::filesystem::temp_directory_path() /
              ("custrel_volume_bench_" + std::to_string(seed())))
                 .string();
    std::filesystem::create_directories(folder);
    const char *given = std::getenv("CUSTREL_VOLUME_BENCH_SOURCE");
    source = given != nullptr && *given != 0 ? std::string(given) : folder + "/database.mdf";
    peakSource = folder + "/large.mdf";
    volume = folder + "/database.vol";
    framed = folder + "/large.vol";
    gzipped = folder + "/database.gz";
    output = folder + "/output.bin";
    if (given != nullptr && *given != 0) {
      std::error_code error;
      size = std::filesystem::file_size(source, error);
    } else {
      custrel_bench::WriteMixedFile(source, size);
    }
  }
  ~CBenchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static int Run(const std::string &command) { return std::system(command.c_str()); }

  uint64_t size = 0, peakSize = 0;
  bool peakSourceReady = false;
  std::string folder, source, peakSource, volume, framed, gzipped, output;
};

CBenchFiles &Files() {
  static CBenchFiles files;
  return files;
}

// Writes bytes of the source file from the offset as a volume, block by block.
bool WriteVolume(const std::string &from, uint64_t bytes, const std::string &to, int level,
                 CDravonelVolume::Type type, unsigned threads = 0, int64_t offset = 0) {
  CAutoCloseFileHandle in(CFileAPI::open_rb(Wide(from).c_str()));
  CDravonelVolume volume;
  if (in.IsFailed() || in.seek(offset, 0) != offset) return false;
  if (!volume.Create(Wide(to).c_str(), level, type, threads)) return false;
  custrel::platform::CPageBuffer block(kBlock);  // reads start on a page, as the library's do
  if (!block) return false;
  uint64_t done = 0;
  while (done < bytes) {
    const unsigned want = static_cast<unsigned>(std::min<uint64_t>(kBlock, bytes - done));
    const int n = in.read(block.data(), want);
    if (n <= 0) return false;
    if (!volume.Write(block.data(), static_cast<unsigned>(n), 1)) return false;
    done += static_cast<unsigned>(n);
  }
  return volume.Close() == 1;
}

// Inflates the volume into a file (or only counts the bytes when to is empty); the byte count.
int64_t ReadVolume(const std::string &from, const std::string &to) {
  CDravonelVolume volume;
  if (!volume.Open(Wide(from).c_str())) return -1;
  CAutoCloseFileHandle out;
  if (!to.empty()) {
    out = CFileAPI::open_wb(Wide(to).c_str(), CFileAPI::SHARE_DENYWR, 0);
    if (out.IsFailed()) return -1;
  }
  custrel::platform::CPageBuffer block(kBlock);
  if (!block) return -1;
  int64_t total = 0;
  for (;;) {
    const int n = volume.Read(block.data(), kBlock, 1);
    if (n < 0) return -1;
    if (n == 0) return total;
    if (!to.empty() && out.write(block.data(), static_cast<unsigned>(n)) != n) return -1;
    total += n;
  }
}

void Finish(benchmark::State &state, bool ok, uint64_t bytes) {
  if (!ok) state.SkipWithError("the run failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_VolumeWrite(benchmark::State &state) {
  CBenchFiles &f = Files();
  const int level = static_cast<int>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  bool ok = true;
  for (auto _ : state) {
    ok = ok &&
         WriteVolume(f.source, f.size, f.volume, level, CDravonelVolume::PLAIN_STREAM, threads);
  }
  Finish(state, ok, f.size);
  state.counters["ratio"] =
      static_cast<double>(std::filesystem::file_size(f.volume)) / static_cast<double>(f.size);
}

void BM_GzipWrite(benchmark::State &state) {
  CBenchFiles &f = Files();
  const std::string command =
      "gzip -" + std::to_string(state.range(0)) + " -c '" + f.source + "' > '" + f.gzipped + "'";
  bool ok = true;
  for (auto _ : state) ok = ok && CBenchFiles::Run(command) == 0;
  Finish(state, ok, f.size);
  state.counters["ratio"] =
      static_cast<double>(std::filesystem::file_size(f.gzipped)) / static_cast<double>(f.size);
}

void BM_PigzWrite(benchmark::State &state) {
  CBenchFiles &f = Files();
  const std::string command =
      "pigz -" + std::to_string(state.range(0)) + " -c '" + f.source + "' > '" + f.gzipped + "'";
  bool ok = true;
  for (auto _ : state) ok = ok && CBenchFiles::Run(command) == 0;
  Finish(state, ok, f.size);
  state.counters["ratio"] =
      static_cast<double>(std::filesystem::file_size(f.gzipped)) / static_cast<double>(f.size);
}

// range(0) volumes written at once from as many threads, the automatic count each, at level 6:
// the file cut into slices of 1, 2, ... parts, so that the volumes end one after the other and
// those left take over the threads of those that ended. "pigz -6" of the whole file runs before
// each round (pigz_ratio: the volumes' time over pigz's).
void BM_VolumesSideBySide(benchmark::State &state) {
  CBenchFiles &f = Files();
  const int count = static_cast<int>(state.range(0));
  const uint64_t parts = static_cast<uint64_t>(count) * static_cast<uint64_t>(count + 1) / 2;
  const uint64_t part = f.size / parts;
  bool ok = part > 0;
  double seconds = 0, pigzSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto start = std::chrono::steady_clock::now();
    ok = ok && CBenchFiles::Run("pigz -6 -c '" + f.source + "' > '" + f.gzipped + "'") == 0;
    pigzSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    std::vector<int> written(static_cast<size_t>(count), 0);
    uint64_t offset = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t bytes = i + 1 == count ? f.size - offset : part * static_cast<uint64_t>(i + 1);
      writers.emplace_back([&, i, bytes, offset] {
        written[static_cast<size_t>(i)] =
            WriteVolume(f.source, bytes, f.volume + std::to_string(i), 6,
                        CDravonelVolume::PLAIN_STREAM, 0, static_cast<int64_t>(offset))
                ? 1
                : 0;
      });
      offset += bytes;
    }
    for (std::thread &writer : writers) writer.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int done : written) ok = ok && done == 1;
  }
  for (int i = 0; i < count; ++i) {
    std::error_code ignored;
    std::filesystem::remove(f.volume + std::to_string(i), ignored);
  }
  Finish(state, ok, f.size);
  if (pigzSeconds > 0) state.counters["pigz_ratio"] = seconds / pigzSeconds;
}

void BM_VolumeRead(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = WriteVolume(f.source, f.size, f.volume, 6, CDravonelVolume::PLAIN_STREAM);
  for (auto _ : state) {
    ok = ok && ReadVolume(f.volume, f.output) == static_cast<int64_t>(f.size);
  }
  Finish(state, ok, f.size);
}

void BM_GzipRead(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = CBenchFiles::Run("gzip -6 -c '" + f.source + "' > '" + f.gzipped + "'") == 0;
  const std::string command = "gzip -dc '" + f.gzipped + "' > '" + f.output + "'";
  for (auto _ : state) ok = ok && CBenchFiles::Run(command) == 0;
  Finish(state, ok, f.size);
}

using custrel_bench::PeakMegabytes;
using custrel_bench::ResetPeak;

// range(0): 1 for the whole peak file, 8 for its first eighth.
uint64_t PeakBytes(benchmark::State &state) {
  CBenchFiles &f = Files();
  if (!f.peakSourceReady) {
    custrel_bench::WriteMixedFile(f.peakSource, f.peakSize);
    f.peakSourceReady = true;
  }
  return f.peakSize / static_cast<uint64_t>(state.range(0));
}

void WritePeakMemory(benchmark::State &state, CDravonelVolume::Type type) {
  CBenchFiles &f = Files();
  const uint64_t bytes = PeakBytes(state);
  bool ok = true;
  double peak = 0;
  for (auto _ : state) {
    ResetPeak();
    ok = ok && WriteVolume(f.peakSource, bytes, f.framed, 6, type);
    peak = std::max(peak, PeakMegabytes());
  }
  Finish(state, ok, bytes);
  state.counters["file_MB"] = static_cast<double>(bytes >> 20);
  state.counters["peak_MB"] = peak;
}

void BM_FramedWritePeakMemory(benchmark::State &state) {
  WritePeakMemory(state, CDravonelVolume::FRAMED_BLOCKS);
}

void BM_PlainWritePeakMemory(benchmark::State &state) {
  WritePeakMemory(state, CDravonelVolume::PLAIN_STREAM);
}

void BM_FramedReadPeakMemory(benchmark::State &state) {
  CBenchFiles &f = Files();
  const uint64_t bytes = PeakBytes(state);
  bool ok = WriteVolume(f.peakSource, bytes, f.framed, 6, CDravonelVolume::FRAMED_BLOCKS);
  double peak = 0;
  for (auto _ : state) {
    ResetPeak();
    ok = ok && ReadVolume(f.framed, std::string()) == static_cast<int64_t>(bytes);
    peak = std::max(peak, PeakMegabytes());
  }
  Finish(state, ok, bytes);
  state.counters["file_MB"] = static_cast<double>(bytes >> 20);
  state.counters["peak_MB"] = peak;
}

#define CUSTREL_VOLUME_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_VOLUME_BENCH(BM_VolumeWrite)->Args({1, 0})->Args({6, 0})->Args({6, 1});
CUSTREL_VOLUME_BENCH(BM_GzipWrite)->Arg(1)->Arg(6);
CUSTREL_VOLUME_BENCH(BM_PigzWrite)->Arg(6);
CUSTREL_VOLUME_BENCH(BM_VolumesSideBySide)->Arg(8);
CUSTREL_VOLUME_BENCH(BM_VolumeRead);
CUSTREL_VOLUME_BENCH(BM_GzipRead);
CUSTREL_VOLUME_BENCH(BM_FramedWritePeakMemory)->Arg(8)->Arg(1);
CUSTREL_VOLUME_BENCH(BM_FramedReadPeakMemory)->Arg(8)->Arg(1);
CUSTREL_VOLUME_BENCH(BM_PlainWritePeakMemory)->Arg(8)->Arg(1);

}  // namespace
