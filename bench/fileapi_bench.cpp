// Sequential throughput through the file layer against plain unbuffered stdio on the same file,
// and reading a log file line by line with get_string. Both sequential reads go into page
// buffers, as the library's own large reads do.
//   CUSTREL_BENCH_FILE_MB  size of the sequential file (default 16)
//   CUSTREL_BENCH_LOG_MB   size of the log file (default 4)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/pagebuffer.h"

namespace {

// Times writing, reading and line reading on files in a private temporary folder, with the
// CFileAPI benchmarks and their stdio counterparts moving the same amounts in the same chunk size.
// Folder(), Chunk() and ReadFileHost() each build their object on the first call and keep it, so
// the benchmarks share one folder, one data pattern and one input file for reading. Sizes are
// whole MiB, hence whole multiples of this chunk, and the write loops end exactly on the size
// asked for.
constexpr size_t kChunk = 1 << 20;

int64_t SizeFromEnv(const char *name, int64_t defaultMb) {
  // An unset variable, text that is not a number, zero and negative values all lead to the
  // default. The shift turns MiB into bytes: 16 gives 16777216.
  const char *v = std::getenv(name);
  long long mb = v ? std::atoll(v) : 0;
  return int64_t(mb > 0 ? mb : defaultMb) << 20;
}

// A private folder for the benchmark files, removed at exit.
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("custrel_fileapi_bench_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directory(path);
    // Replaces the mode given at creation, leaving access to the owner alone.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ~BenchFolder() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Host(const char *name) const { return (path / name).string(); }
  // The same file that Host() names, in the form of path that CFileAPI is given here.
  KString Windows(const char *name) const {
    return KString(custrel::platform::FromHostPath(Host(name)).c_str());
  }
};

BenchFolder &Folder() {
  static BenchFolder folder;
  return folder;
}

const std::vector<char> &Chunk() {
  static std::vector<char> chunk = [] {
    std::vector<char> c(kChunk);
    // The bytes run 7, 138, 13 and so on, since 2 * 131 + 7 = 269 wraps to 13; as 131 is odd, the
    // pattern repeats after 256 bytes.
    for (size_t i = 0; i < c.size(); ++i) c[i] = char(i * 131 + 7);
    return c;
  }();
  return chunk;
}

void WritePlain(const std::string &path, int64_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  // Turns off the stdio buffer, so that no extra copy is measured; it has to come after the open
  // and before the first transfer.
  std::setvbuf(f, nullptr, _IONBF, 0);
  for (int64_t done = 0; done < size; done += kChunk) std::fwrite(Chunk().data(), 1, kChunk, f);
  std::fclose(f);
}

const std::string &ReadFileHost() {
  // The lambda writes the file once, on the first call. Both read benchmarks call this before
  // their loops, so the writing stays out of their times.
  static std::string path = [] {
    std::string p = Folder().Host("read.dat");
    WritePlain(p, SizeFromEnv("CUSTREL_BENCH_FILE_MB", 16));
    return p;
  }();
  return path;
}

void BM_WriteFileApi(benchmark::State &state) {
  const int64_t size = SizeFromEnv("CUSTREL_BENCH_FILE_MB", 16);
  KString path = Folder().Windows("write_api.dat");
  for (auto _ : state) {
    // Open and close are inside the loop and count towards the time, as they do in WritePlain.
    CFileHandle h = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
    if (h.IsFailed()) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (int64_t done = 0; done < size; done += kChunk) {
      CFileAPI::write(h, Chunk().data(), unsigned(kChunk));
    }
    CFileAPI::close(h);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_WritePlain(benchmark::State &state) {
  const int64_t size = SizeFromEnv("CUSTREL_BENCH_FILE_MB", 16);
  std::string path = Folder().Host("write_plain.dat");
  for (auto _ : state) WritePlain(path, size);
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_ReadFileApi(benchmark::State &state) {
  const std::string &host = ReadFileHost();
  KString path(custrel::platform::FromHostPath(host).c_str());
  // Allocated once outside the loop, so only the reads into it are timed.
  custrel::platform::CPageBuffer buffer(kChunk);
  int64_t total = 0;
  for (auto _ : state) {
    CFileHandle h = CFileAPI::open_rb(path);
    if (h.IsFailed()) {
      state.SkipWithError("cannot open the file");
      break;
    }
    // Signed, so that the loop ends on a negative result as well as on zero.
    int n;
    while ((n = CFileAPI::read(h, buffer.chars(), unsigned(buffer.size()))) > 0) total += n;
    CFileAPI::close(h);
  }
  // The total already covers all iterations and holds the bytes really read, so it is not
  // multiplied by the iteration count.
  state.SetBytesProcessed(total);
}

void BM_ReadPlain(benchmark::State &state) {
  const std::string &host = ReadFileHost();
  custrel::platform::CPageBuffer buffer(kChunk);
  int64_t total = 0;
  for (auto _ : state) {
    std::FILE *f = std::fopen(host.c_str(), "rb");
    if (!f) {
      state.SkipWithError("cannot open the file");
      break;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    size_t n;
    while ((n = std::fread(buffer.chars(), 1, buffer.size(), f)) > 0) total += int64_t(n);
    std::fclose(f);
  }
  state.SetBytesProcessed(total);
}

void BM_GetStringLog(benchmark::State &state) {
  static std::string host = [] {
    std::string p = Folder().Host("log.txt");
    const int64_t size = SizeFromEnv("CUSTREL_BENCH_LOG_MB", 4);
    std::FILE *f = std::fopen(p.c_str(), "wb");
    if (!f) return p;
    char line[160];
    for (int64_t done = 0, i = 0; done < size; ++i) {
      int n = std::snprintf(line, sizeof line,
                            "2026-12-26 07:%02d:%02d INFO [worker %lld] copied item %lld "
                            "of the set, %lld bytes\r\n",
                            int(i / 60 % 60), int(i % 60), (long long)(i % 8), (long long)i,
                            (long long)(i * 4099 % 1000003));
      std::fwrite(line, 1, size_t(n), f);
      done += n;
    }
    std::fclose(f);
    return p;
  }();
  KString path(custrel::platform::FromHostPath(host).c_str());
  int64_t bytes = 0, lines = 0;
  // Longer than any line written above, which fits in 160 characters, so a line is never split for
  // want of room.
  char buffer[1024];
  for (auto _ : state) {
    CFileHandle h = CFileAPI::open_rb(path);
    if (h.IsFailed()) {
      state.SkipWithError("cannot open the log");
      break;
    }
    while (CFileAPI::get_string(h, buffer, int(sizeof buffer))) {
      // Counts what get_string left in the buffer up to the terminating zero, not the size of the
      // file.
      bytes += int64_t(std::char_traits<char>::length(buffer));
      ++lines;
    }
    CFileAPI::close(h);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(lines);
}

// Wall-clock time is used for all five, so that waiting for the disk counts in the rates and not
// just processor time.
BENCHMARK(BM_WriteFileApi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileApi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetStringLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
