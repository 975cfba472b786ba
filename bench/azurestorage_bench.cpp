// The Azure destination at work: a session's eight volumes sent one after another through the
// destination the factory makes from an "azu://" server text, over the Azure library of the
// build, against one curl run that puts the same eight files ("-T", one request each, "--next"
// between them) to the same azurite on loopback, each request signed by the same SharedKey
// signing, each side on an emulator of its own that keeps the blobs in memory. Reports the ratio to
// curl ("ratio", lower is better) and curl's time ("curl_s"); a session counts only when the
// destination lists its eight volumes whole afterwards.
//
// Size: CUSTREL_AZURE_BENCH_MB per volume (256 by default), CUSTREL_AZURE_BENCH_ROUNDS rounds of
// both (3 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "bench/storage_bench_host.h"
#include "foundation/filesearcher.h"
#include "foundation/settings.h"
#include "plugins/azureblob/sharedkey.h"
#include "storage/azurestorage.h"
#include "storage/backupstorage.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"
#include "tests/support/azurite_server.h"
#include "tests/support/drive_path.h"
#include "tests/support/test_stores.h"

namespace {

using custrel_test::Azurite;
using custrel_test::Quoted;

constexpr int kVolumes = 8;

using custrel_bench::Seconds;
using custrel_bench::SetHost;
using custrel_bench::Windows;

struct Setup {
  custrel_test::TextTempFolder Folder{"custrel_azurestorage_bench"};
  std::unique_ptr<Azurite> Server;
  int Runs = 0;
  size_t Megabytes = 0;
  bool Volumes = false;

  Setup() {
    Megabytes = custrel_bench::EnvSize("CUSTREL_AZURE_BENCH_MB", 256);
    Volumes = true;
    for (int i = 0; i < kVolumes && Volumes; ++i)
      Volumes = custrel_bench::WriteMixedFile(Volume(i), uint64_t(Megabytes) << 20, 100 + i);
    custrel_test::UseOwnStores("azurestorage-bench", Folder.File("registry"));
    custrel_test::MakeSettings();
    pConfDB->SetValue(u"AzureStorageLibrary", custrel_test::WideText(CUSTREL_AZURE_FILE));
    Restart();
  }
  // A new emulator for each side's turn, keeping its blobs in memory: a session of eight large
  // volumes would otherwise hold its disk until the emulator's next clean-up.
  void Restart() {
    Server.reset();
    Server = std::make_unique<Azurite>(Folder, "azurite" + std::to_string(++Runs),
                                       "--inMemoryPersistence");
  }
  ~Setup() {
    Server.reset();
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }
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
    info.FTPLogon.Host =
        custrel_test::WideText("azu://http://127.0.0.1:" + std::to_string(Server->port()));
    info.FTPLogon.User = custrel_test::WideText(Azurite::kAccount);
    info.FTPLogon.Password = custrel_test::WideText(Azurite::kKey);
    info.SetStorageHost(&host);
    return custrel_bench::SendVolumes(
        info, kVolumes, uint64_t(Megabytes) << 20, [this](int i) { return Volume(i); }, Name);
  }

  // One curl run putting the eight files into the same container; its time in seconds, or -1.
  double Curl() const {
    {
      CBackupStorageInfo info;
      info.FTPLogon.Host =
          custrel_test::WideText("azu://http://127.0.0.1:" + std::to_string(Server->port()));
      info.FTPLogon.User = custrel_test::WideText(Azurite::kAccount);
      info.FTPLogon.Password = custrel_test::WideText(Azurite::kKey);
      CBackupStorageAzure account(info);
      ClassLinkList2<CBackupStorageAzure::ItemInfo> items;
      KStringArray errors;
      if (account.ListSetFolderItems(u"bench", items, errors) == 0) return -1;
    }
    char date[64];
    const time_t now = time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    std::string line = "curl -s -S -f";
    for (int i = 0; i < kVolumes; ++i) {
      custrel::azure::SignedRequest request;
      request.method = "PUT";
      request.path = std::string("/") + Azurite::kAccount + "/backupsetbench/theirs" + Name(i);
      request.headers = {{"x-ms-date", date},
                         {"x-ms-version", "2021-10-04"},
                         {"x-ms-blob-type", "BlockBlob"},
                         {"Content-Type", "application/octet-stream"},
                         {"Content-Length", std::to_string(uint64_t(Megabytes) << 20)}};
      std::string authorization, error;
      if (!custrel::azure::Authorization(request, Azurite::kAccount, Azurite::kKey, authorization,
                                         error))
        return -1;
      if (i > 0) line += " --next -s -S -f";
      line += " -o /dev/null -H 'Expect:'";
      for (const auto &[name, value] : request.headers)
        if (name != "Content-Length") line += " -H " + Quoted(name + ": " + value);
      line += " -H " + Quoted("Authorization: " + authorization);
      line += " -T " + Quoted(Volume(i)) + " " +
              Quoted(Server->Url("/backupsetbench/theirs" + Name(i)));
    }
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    const std::string output = custrel_test::RunShellLine(line + " 2>&1", &rc);
    const double seconds = Seconds(start);
    if (rc != 0) {
      const std::string log = Server->Log();
      std::fprintf(stderr, "curl: %s\nazurite: %s\n", output.c_str(),
                   log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    }
    return rc == 0 ? seconds : -1;
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void BM_AzureDestinationSession(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Volumes || !s.Server->ready()) return state.SkipWithError("no azurite or no volumes");
  double ours = 0, theirs = 0, bestOurs = 1e300, bestTheirs = 1e300;
  for (auto _ : state) {
    s.Restart();
    const double o = s.Ours();
    if (o < 0) return state.SkipWithError("the destination's session failed");
    s.Restart();
    const double t = s.Curl();
    if (t < 0) return state.SkipWithError("curl's puts failed");
    state.SetIterationTime(o);
    ours += o;
    theirs += t;
    bestOurs = std::min(bestOurs, o);
    bestTheirs = std::min(bestTheirs, t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kVolumes * (int64_t(s.Megabytes) << 20));
  // On a shared machine the emulator's speed varies from run to run: the best of each side's
  // rounds stands beside the ratio of the totals.
  state.counters["ratio"] = ours / theirs;
  state.counters["best_ratio"] = bestOurs / bestTheirs;
  state.counters["curl_s"] = theirs / double(state.iterations());
}

BENCHMARK(BM_AzureDestinationSession)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(static_cast<int64_t>(custrel_bench::EnvSize("CUSTREL_AZURE_BENCH_ROUNDS", 3)));

}  // namespace
