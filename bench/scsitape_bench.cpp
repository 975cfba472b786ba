// Bytes to a tape unit through the SCSI transport: tgt's tape LUN on loopback, written by the
// ASPI tape device in fixed blocks of 512 bytes (WRITE (6) of 128 blocks, 64 KiB each), set
// against writing the same bytes into a file on the same disk in pieces of 64 KiB. Both end with
// the file on the disk synced (the cartridge file of tgt, the reference file).
// CUSTREL_SCSI_BENCH_MB sets the size (default 1024). Without tgt (or without root, which tgtd
// needs) the tape benchmark says so and skips.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/platform/scsi.h"
#include "media/aspitape.h"
#include "tests/support/tgt_server.h"

namespace {

namespace pf = custrel::platform;

constexpr size_t kPiece = 1u << 20;

struct Setup {
  custrel_test::TextTempFolder Folder{"custrel_scsi_bench"};
  uint64_t Size = 0;
  std::unique_ptr<custrel_test::TgtServer> Tgt;
  std::vector<unsigned char> Bytes;

  Setup() {
    const size_t mb = custrel_bench::EnvSize("CUSTREL_SCSI_BENCH_MB", 1024);
    Size = uint64_t(mb) << 20;
    Bytes.resize(kPiece);
    uint32_t x = 2463534242u;
    for (auto &b : Bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    // tgt keeps a header beside every block of the cartridge: room for a quarter more.
    Tgt = std::make_unique<custrel_test::TgtServer>(Folder, "tgt",
                                                    static_cast<int>(mb + mb / 4 + 64));
    if (Tgt->ready()) pf::SetIscsiTargets({Tgt->url()});
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void SyncFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_TapeThroughTransport(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Tgt->ready()) {
    state.SkipWithError(("no tgt target: " + s.Tgt->reason()).c_str());
    return;
  }
  CASPITapeDevice tape;
  if (tape.Init() != 1 || tape.SelectUnitBySCSI(0, 0, 1) == nullptr) {
    state.SkipWithError("the tape LUN is not listed");
    return;
  }
  tape.WaitActiveUnitReady(1000);
  CASPITapeDevice::CDeviceParameters p;
  tape.ReadDeviceParameters(p);
  p.NumberOfBlocks = 0;
  p.BlockLength = CASPITapeDevice::BLOCK_SIZE;
  tape.SetDeviceParameters(p);
  for (auto _ : state) {
    if (!tape.MoveToBeginOfTape()) {
      state.SkipWithError("rewind failed");
      return;
    }
    for (uint64_t done = 0; done < s.Size; done += kPiece) {
      if (!tape.WriteData(s.Bytes.data(), kPiece / CASPITapeDevice::BLOCK_SIZE)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    tape.WriteFileMarks(1);
    SyncFile(s.Tgt->TapeFile());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}
BENCHMARK(BM_TapeThroughTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileOnTheSameDisk(benchmark::State &state) {
  Setup &s = Shared();
  const std::string path = s.Folder.File("reference.bin");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the reference file");
      return;
    }
    for (uint64_t done = 0; done < s.Size; done += kPiece) {
      for (size_t at = 0; at < kPiece; at += 0x10000) {
        if (::write(fd, s.Bytes.data() + at, 0x10000) != 0x10000) {
          ::close(fd);
          state.SkipWithError("write failed");
          return;
        }
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}
BENCHMARK(BM_FileOnTheSameDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
