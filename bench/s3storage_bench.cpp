// The S3 destination at work: a session's eight volumes sent one after another through the
// destination the factory makes from an "aws://" server text, against one
// "s3cmd --signature-v2 put" of the same eight files to the same server, run beside it. On npm's
// s3rver on loopback, and on the Ceph gateway when the environment names one (the
// CUSTREL_S3_PEER_* variables of scripts/ceph-s3, CUSTREL_S3_PEER_BUCKET an existing bucket;
// otherwise that benchmark is skipped). Each reports its ratio to s3cmd ("ratio", lower is
// better) and s3cmd's time ("s3cmd_s"); a session counts only when the destination lists its
// eight volumes whole afterwards.
//
// Size: CUSTREL_S3STORAGE_BENCH_MB per volume (256 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "bench/storage_bench_host.h"
#include "foundation/filesearcher.h"
#include "storage/amazons3storage.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"
#include "tests/support/drive_path.h"
#include "tests/support/s3_servers.h"
#include "tests/support/test_stores.h"

namespace {

using custrel_test::Quoted;

constexpr int kVolumes = 8;

using custrel_bench::Seconds;
using custrel_bench::SetHost;
using custrel_bench::Windows;

// An S3 server and the account, s3cmd configuration and bucket to use on it.
struct Peer {
  unsigned Port = 0;
  std::string Access = custrel_test::S3rver::kKey;
  std::string Secret = custrel_test::S3rver::kKey;
  std::string S3cfg;
  std::string Bucket = "bench";
};

// The volumes, the stores of the destination and s3rver, made once for the program.
struct Setup {
  custrel_test::TextTempFolder Folder{"custrel_s3storage_bench"};
  std::unique_ptr<custrel_test::S3rver> Server;
  size_t Megabytes = 0;
  bool Volumes = false;

  Setup() {
    Megabytes = custrel_bench::EnvSize("CUSTREL_S3STORAGE_BENCH_MB", 256);
    Volumes = true;
    for (int i = 0; i < kVolumes && Volumes; ++i)
      Volumes = custrel_bench::WriteMixedFile(Volume(i), uint64_t(Megabytes) << 20, 100 + i);
    custrel_test::UseOwnStores("s3storage-bench", Folder.File("registry"));
    custrel_test::MakeSettings();
    if (!custrel_test::S3rverProgram().empty())
      Server = std::make_unique<custrel_test::S3rver>(Folder, "s3", "bench");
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
  double Ours(const Peer &peer) const {
    SetHost host(Folder.path());
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_FTP;
    info.FTPLogon.Host = custrel_test::WideText("aws://127.0.0.1/" + peer.Bucket);
    info.FTPLogon.Port = static_cast<int>(peer.Port);
    info.FTPLogon.User = custrel_test::WideText(peer.Access);
    info.FTPLogon.Password = custrel_test::WideText(peer.Secret);
    info.SetStorageHost(&host);
    return custrel_bench::SendVolumes(
        info, kVolumes, uint64_t(Megabytes) << 20, [this](int i) { return Volume(i); }, Name);
  }

  // One s3cmd put of the same eight files to the same bucket; its time in seconds, or -1.
  double S3cmd(const Peer &peer) const {
    std::string files;
    for (int i = 0; i < kVolumes; ++i) files += Quoted(Volume(i)) + " ";
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    custrel_test::RunShellLine("HOME=" + Quoted(Folder.path()) + " s3cmd -c " + Quoted(peer.S3cfg) +
                                   " --signature-v2 --no-progress put " + files +
                                   Quoted("s3://" + peer.Bucket + "/theirs/") + " >/dev/null 2>&1",
                               &rc);
    return rc == 0 ? Seconds(start) : -1;
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void RunSession(benchmark::State &state, const Peer &peer) {
  Setup &s = Shared();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = s.Ours(peer);
    if (o < 0) return state.SkipWithError("the destination's session failed");
    const double t = s.S3cmd(peer);
    if (t < 0) return state.SkipWithError("s3cmd put failed");
    state.SetIterationTime(o);
    ours += o;
    theirs += t;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kVolumes * (int64_t(s.Megabytes) << 20));
  state.counters["ratio"] = ours / theirs;
  state.counters["s3cmd_s"] = theirs / double(state.iterations());
}

void BM_S3DestinationSession_s3rver(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Volumes || s.Server == nullptr || !s.Server->ready() || !custrel_test::S3cmdInstalled())
    return state.SkipWithError("no s3rver, s3cmd or volumes");
  Peer peer;
  peer.Port = s.Server->port();
  peer.S3cfg = s.Server->Config();
  RunSession(state, peer);
}

// scripts/ceph-s3 names the gateway, its keys, an s3cmd configuration and a bucket made for the
// run.
void BM_S3DestinationSession_ceph(benchmark::State &state) {
  Setup &s = Shared();
  const char *port = std::getenv("CUSTREL_S3_PEER_PORT");
  if (port == nullptr || *port == 0) return state.SkipWithError("no Ceph gateway named");
  if (!s.Volumes || !custrel_test::S3cmdInstalled())
    return state.SkipWithError("no s3cmd or volumes");
  auto named = [](const char *name) {
    const char *v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  Peer peer;
  peer.Port = static_cast<unsigned>(std::atoi(port));
  peer.Access = named("CUSTREL_S3_PEER_ACCESS_KEY");
  peer.Secret = named("CUSTREL_S3_PEER_SECRET_KEY");
  peer.S3cfg = named("CUSTREL_S3_PEER_S3CFG");
  peer.Bucket = named("CUSTREL_S3_PEER_BUCKET");
  if (peer.Bucket.empty()) return state.SkipWithError("no bucket named on the gateway");
  RunSession(state, peer);
}

BENCHMARK(BM_S3DestinationSession_s3rver)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_S3DestinationSession_ceph)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
