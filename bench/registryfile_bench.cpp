// Speed of reading a large registry-editor file (version 5, UTF-16) with CRegistryFile: keys of
// a few values each, text, numbers and byte lists continued over lines as the editor writes them.
// The size is CUSTREL_REGFILE_BENCH_MB megabytes (default 100).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "connectors/registryfile.h"
#include "tests/support/drive_path.h"

namespace {

// Times CRegistryFile::Load on a generated file. The writer builds blocks of ASCII text, one per
// key, and AppendUtf16 widens them by putting a zero byte after each character ('A' becomes 41
// 00), which holds only for characters below 0x80. The benchmark writes the file once, untimed,
// and loads it into a new object in each iteration.
void AppendUtf16(std::string &out, const std::string &ascii) {
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
}

// Writes the file in pieces; its size in bytes.
size_t WriteRegFile(const std::string &path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The byte-order mark FF FE says that little-endian UTF-16 follows.
  std::string piece("\xff\xfe", 2);
  AppendUtf16(piece, "Windows Registry Editor Version 5.00\r\n\r\n");
  size_t written = 0;
  std::string hex;
  // The line is continued after bytes 16, 32 and 48; the closing 00 makes 49 bytes and leaves no
  // trailing comma.
  for (int i = 0; i < 48; ++i) hex += (i % 16 == 15) ? "5a,\\\r\n  " : "5a,";
  hex += "00";
  // The piece not yet written counts too, so the file passes the wanted size by less than one
  // key's block.
  for (unsigned key = 0; written + piece.size() < bytes; ++key) {
    AppendUtf16(piece, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brunvik\\Bench\\Group" +
                           std::to_string(key / 1000) + "\\Key" + std::to_string(key) + "]\r\n");
    AppendUtf16(piece, "\"Name\"=\"value of key " + std::to_string(key) + " with C:\\\\Path\"\r\n");
    // Starting at 10000000 gives the eight digits of a dword; decimal digits are valid hexadecimal
    // ones.
    AppendUtf16(piece, "\"Count\"=dword:" + std::to_string(10000000 + key) + "\r\n");
    AppendUtf16(piece, "\"Blob\"=hex:" + hex + "\r\n");
    // In UTF-16 these bytes are "ab", its terminator, and the empty string that ends the list.
    AppendUtf16(piece, "\"List\"=hex(7):61,00,62,00,00,00,00,00\r\n\r\n");
    if (piece.size() > (1u << 20)) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      written += piece.size();
      piece.clear();
    }
  }
  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return written + piece.size();
}

void BM_RegistryFileLoad(benchmark::State &state) {
  const size_t megabytes = custrel_bench::EnvSize("CUSTREL_REGFILE_BENCH_MB", 100);
  custrel_bench::CBenchFolder folder("custrel_regfile_bench");
  const std::string path = folder.path() + "/big.reg";
  const size_t size = WriteRegFile(path, megabytes << 20);
  const std::u16string win = custrel_test::DefaultDrivePath(path);
  for (auto _ : state) {
    CRegistryFile file;
    if (file.Load(win.c_str(), nullptr, nullptr) != 1) {
      state.SkipWithError("the file was not read");
      return;
    }
    benchmark::DoNotOptimize(file.GetValueCount());
  }
  // Uses the size really written, which can be a little over the megabytes asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RegistryFileLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
