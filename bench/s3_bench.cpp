// The S3 client against npm's s3rver on loopback, side by side with s3cmd --signature-v2 on the
// same server: one object put and got (CUSTREL_S3_BENCH_MB, default 1024 MB), and a listing of
// CUSTREL_S3_BENCH_KEYS keys (default 10,000), which s3cmd cannot list on this server (it signs
// the bucket as "/bucket/", s3rver as "/bucket").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "net/amazons3.h"
#include "tests/support/drive_path.h"
#include "tests/support/s3_servers.h"

namespace {

// Times puts, gets and a listing by CAmazonS3API against a local S3 server, with s3cmd doing the
// same put and get for comparison. The first benchmark to run starts the server and writes the
// payload; the listing's keys are added only when that benchmark asks for them. Each benchmark
// checks Ready before it touches the server, and the library's objects go under "ours/", s3cmd's
// under "theirs/" and the listed ones under "list/", so they do not disturb each other.
KString Windows(const std::string &host) {
  return KString(custrel_test::DefaultDrivePath(host).c_str());
}

void Login(CAmazonS3API &s3, unsigned port) {
  s3.SetLoginInfo(u"S3RVER", u"S3RVER", u"127.0.0.1", port, nullptr);
}

// The server, the payload and the keys to list, made once for the program.
struct Setup {
  // Declared before Server so that it is destroyed after it: the server is given this folder to
  // work with.
  custrel_test::TextTempFolder Folder{"custrel_s3_bench"};
  std::unique_ptr<custrel_test::S3rver> Server;
  uint64_t Size = 0;
  size_t Keys = 0;
  bool Ready = false;
  bool Listed = false;

  Setup() {
    // Without the program, Ready stays false and Server null, which is why Ready must be tested
    // before Server is used.
    if (custrel_test::S3rverProgram().empty()) return;
    Size = uint64_t(custrel_bench::EnvSize("CUSTREL_S3_BENCH_MB", 1024)) << 20;
    Keys = custrel_bench::EnvSize("CUSTREL_S3_BENCH_KEYS", 10000);
    Server = std::make_unique<custrel_test::S3rver>(Folder, "s3", "bench");
    // The payload is written only if the server came up, so a failed start does not cost a
    // gigabyte of writing.
    Ready = Server->ready() && custrel_bench::WriteMixedFile(Folder.File("payload.bin"), Size);
  }

  // The keys of the listing, put by eight clients at once (not measured).
  bool MakeKeys() {
    if (Listed) return true;
    custrel_test::WriteBytes(Folder.File("tiny.bin"), "x");
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
      // Each worker has its own client and shares only the two atomics and read-only data. next++
      // hands every index to exactly one worker, and a failed put clears ok, which stops the
      // others before their next key.
      workers.emplace_back([&] {
        CAmazonS3API s3;
        Login(s3, Server->port());
        for (size_t i = next++; i < Keys && ok; i = next++) {
          // Adding 100000 keeps the names equally long: 10,000 keys run from key100000 to
          // key109999.
          const std::string key = "list/key" + std::to_string(100000 + i);
          if (s3.PutObject(u"bench", KString::GetStringFromANSI(key.c_str(), 0),
                           Windows(Folder.File("tiny.bin")), u"private", nullptr, nullptr) == 0)
            ok = false;
        }
      });
    }
    // The workers hold references to next and ok, so all must end before this method reads the
    // result and returns.
    for (std::thread &w : workers) w.join();
    Listed = ok;
    return Listed;
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void BM_S3Put(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready) return state.SkipWithError("no s3rver or no payload");
  CAmazonS3API s3;
  Login(s3, s.Server->port());
  for (auto _ : state) {
    if (s3.PutObject(u"bench", u"ours/payload.bin", Windows(s.Folder.File("payload.bin")),
                     u"private", nullptr, nullptr) == 0)
      return state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_S3Get(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready) return state.SkipWithError("no s3rver or no payload");
  CAmazonS3API s3;
  Login(s3, s.Server->port());
  // Puts the object itself, outside the timing, so the get also works when a filter leaves
  // BM_S3Put out.
  if (s3.PutObject(u"bench", u"ours/payload.bin", Windows(s.Folder.File("payload.bin")), u"private",
                   nullptr, nullptr) == 0)
    return state.SkipWithError("put failed");
  for (auto _ : state) {
    if (s3.GetObjectW(u"bench", u"ours/payload.bin", Windows(s.Folder.File("got.bin")), nullptr,
                      nullptr) == 0)
      return state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_S3cmdPut(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready || !custrel_test::S3cmdInstalled())
    return state.SkipWithError("no s3rver, s3cmd or payload");
  const std::string command = "put " + custrel_test::Quoted(s.Folder.File("payload.bin")) +
                              " s3://bench/theirs/payload.bin";
  for (auto _ : state) {
    int rc = -1;
    s.Server->S3cmd(command, &rc);
    if (rc != 0) return state.SkipWithError("s3cmd put failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_S3cmdGet(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready || !custrel_test::S3cmdInstalled())
    return state.SkipWithError("no s3rver, s3cmd or payload");
  int rc = -1;
  s.Server->S3cmd("put " + custrel_test::Quoted(s.Folder.File("payload.bin")) +
                      " s3://bench/theirs/payload.bin",
                  &rc);
  if (rc != 0) return state.SkipWithError("s3cmd put failed");
  // With --force s3cmd overwrites the file left by the previous iteration instead of refusing to.
  const std::string command = "get --force s3://bench/theirs/payload.bin " +
                              custrel_test::Quoted(s.Folder.File("s3cmd.bin"));
  for (auto _ : state) {
    s.Server->S3cmd(command, &rc);
    if (rc != 0) return state.SkipWithError("s3cmd get failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_S3List(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready || !s.MakeKeys()) return state.SkipWithError("no s3rver or no keys");
  CAmazonS3API s3;
  Login(s3, s.Server->port());
  for (auto _ : state) {
    ClassLinkList2<CAmazonS3API::CObjectInfo> list;
    // S3 returns at most 1,000 keys per response, so 10,000 keys need at least ten requests, and
    // the count shows whether all pages arrived. The prefix keeps the payload objects out of it.
    if (s3.ListObjects(u"bench", list, u"list/") == 0 || list.GetCount() != s.Keys)
      return state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.Keys));
}

// Each s3cmd run follows the library's own, as benchmarks run in the order they are registered.
// Real time is used because s3cmd's work and the waiting for the server would be missing from this
// thread's CPU time.
BENCHMARK(BM_S3Put)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3cmdPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Get)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3cmdGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3List)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
