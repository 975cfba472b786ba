// MD5 and the block-signature file against md5sum, in one run over the same file: our MD5 of
// the file read in chunks of 1 MB, the block-signature file of it (one Adler-32 and one MD5 per
// 4 KiB block, and the file's CRC-32), and "md5sum" of the same file as a child process (its
// start-up included, so all figures are wall-clock times). The file holds mixed text and binary
// runs; its size in MB comes from CUSTREL_MD5_BENCH_MB (default 1024).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/compress.h"
#include "archive/md5.h"
#include "archive/patchsource.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/pagebuffer.h"
#include "tests/support/drive_path.h"

namespace {

constexpr unsigned kReadChunk = 1 << 20;

class CBenchFiles {
 public:
  CBenchFiles() : folder("custrel_md5_bench") {
    size = custrel_bench::EnvSize("CUSTREL_MD5_BENCH_MB", 1024) * 1024 * 1024;
    source = folder.File("source.bin");
    signature = folder.File("source.sig");
    custrel_bench::WriteMixedFile(source, size);
  }

  custrel_bench::CBenchFolder folder;
  size_t size = 0;
  std::string source, signature;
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

// Reads the file in chunks and hands each to the consumer; false on a read error.
template <class Consumer>
bool ReadChunks(const std::string &path, Consumer consume) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(custrel_test::DefaultDrivePath(path).c_str()));
  // A page buffer, as the library's own reads use: a 1 MB read from the page cache into a buffer
  // that does not start on a page takes much longer.
  custrel::platform::CPageBuffer buffer(kReadChunk);
  if (!file.IsOK() || !buffer) return false;
  for (;;) {
    const int n = CFileAPI::read_full(file, buffer.data(), kReadChunk);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!consume(buffer.data(), static_cast<unsigned>(n))) return false;
  }
}

void BM_Md5OfFile(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = true;
  for (auto _ : state) {
    md5_state_t md5;
    md5_init(&md5);
    ok = ok && ReadChunks(f.source, [&](const BYTE *bytes, unsigned n) {
           md5_append(&md5, bytes, static_cast<int>(n));
           return true;
         });
    unsigned char digest[16];
    md5_finish(&md5, digest);
    benchmark::DoNotOptimize(digest);
  }
  Finish(state, ok);
}

void BM_BlockSignatureFile(benchmark::State &state) {
  CBenchFiles &f = Files();
  bool ok = true;
  for (auto _ : state) {
    CPatchAPIBlockDatabaseFile db;
    DWORD crc = 0;
    ok = ok && db.Create(custrel_test::DefaultDrivePath(f.signature).c_str()) != 0;
    ok = ok && ReadChunks(f.source, [&](const BYTE *bytes, unsigned n) {
           crc = patch_crc32(crc, bytes, n);
           return db.WriteData(bytes, n) == 1;
         });
    ok = db.Close(crc) == 1 && ok;
  }
  Finish(state, ok);
}

void BM_Md5sum(benchmark::State &state) {
  CBenchFiles &f = Files();
  const std::string command = "md5sum '" + f.source + "' > /dev/null";
  bool ok = true;
  for (auto _ : state) ok = ok && std::system(command.c_str()) == 0;
  Finish(state, ok);
}

#define CUSTREL_FILE_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_FILE_BENCH(BM_Md5OfFile);
CUSTREL_FILE_BENCH(BM_BlockSignatureFile);
CUSTREL_FILE_BENCH(BM_Md5sum);

}  // namespace
