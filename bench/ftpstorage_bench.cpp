// The FTP destination at work: a session's eight volumes sent one after another through the
// destination the factory makes from a plain server text, against one "curl -T" of the same eight
// files to the same server, run beside it, on Debian's pyftpdlib on loopback. It reports its
// ratio to curl ("ratio", lower is better) and curl's time ("curl_s"); a session counts only when
// the destination lists its eight volumes whole afterwards.
//
// Size: CUSTREL_FTPSTORAGE_BENCH_MB per volume (256 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "bench/storage_bench_host.h"
#include "foundation/filesearcher.h"
#include "storage/ftpstorage.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"
#include "tests/support/drive_path.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/test_stores.h"

namespace {

using custrel_test::Quoted;

constexpr int kVolumes = 8;

using custrel_bench::Seconds;
using custrel_bench::SetHost;
using custrel_bench::Windows;

// The volumes, the stores of the destination and the server, made once for the program.
struct Setup {
  custrel_test::TextTempFolder Folder{"custrel_ftpstorage_bench"};
  std::unique_ptr<custrel_test::PyFtpServer> Server;
  size_t Megabytes = 0;
  bool Volumes = false;

  Setup() {
    Megabytes = custrel_bench::EnvSize("CUSTREL_FTPSTORAGE_BENCH_MB", 256);
    Volumes = true;
    for (int i = 0; i < kVolumes && Volumes; ++i)
      Volumes = custrel_bench::WriteMixedFile(Volume(i), uint64_t(Megabytes) << 20, 100 + i);
    custrel_test::UseOwnStores("ftpstorage-bench", Folder.File("registry"));
    custrel_test::MakeSettings();
    if (custrel_test::HasPyFtpdLib())
      Server = std::make_unique<custrel_test::PyFtpServer>(Folder, "ftp");
  }
  ~Setup() {
    Server.reset();
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }
  // The volume files 00001.zip to 00008.zip (built in steps, which keeps g++ 12's -Wrestrict
  // quiet).
  std::string Volume(int i) const { return Folder.File(Name(i)); }
  static std::string Name(int i) {
    std::string name = std::to_string(i + 1);
    name.insert(0, "0000");
    return name.append(".zip");
  }

  // The session's eight volumes through the destination; its time in seconds, or -1.
  double Ours() const {
    SetHost host(Folder.path());
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_FTP;
    info.FTPLogon.Host = u"127.0.0.1";
    info.FTPLogon.Port = static_cast<int>(Server->port());
    info.FTPLogon.User = u"peer";
    info.FTPLogon.Password = u"peerpass";
    info.SetStorageHost(&host);
    return custrel_bench::SendVolumes(
        info, kVolumes, uint64_t(Megabytes) << 20, [this](int i) { return Volume(i); }, Name);
  }

  // One curl upload of the same eight files into a folder of the same account; its time in
  // seconds, or -1.
  double Curl() const {
    std::string files;
    for (int i = 0; i < kVolumes; ++i) {
      if (i > 0) files += ',';
      files += Volume(i);
    }
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    custrel_test::RunShellLine(
        "curl -4 -sS --ftp-create-dirs -u peer:peerpass -T " + Quoted("{" + files + "}") + " " +
            Quoted("ftp://127.0.0.1:" + std::to_string(Server->port()) + "/theirs/") +
            " >/dev/null 2>&1",
        &rc);
    return rc == 0 ? Seconds(start) : -1;
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void BM_FtpDestinationSession_pyftpdlib(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Volumes || s.Server == nullptr || !s.Server->ready())
    return state.SkipWithError("no pyftpdlib or volumes");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = s.Ours();
    if (o < 0) return state.SkipWithError("the destination's session failed");
    const double t = s.Curl();
    if (t < 0) return state.SkipWithError("curl -T failed");
    state.SetIterationTime(o);
    ours += o;
    theirs += t;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kVolumes * (int64_t(s.Megabytes) << 20));
  state.counters["ratio"] = ours / theirs;
  state.counters["curl_s"] = theirs / double(state.iterations());
}

BENCHMARK(BM_FtpDestinationSession_pyftpdlib)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
