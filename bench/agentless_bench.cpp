// Reading a file from the agent over loopback through the agentless file system (TLS, and plain
// where the setting allows it) against socat sending the same file over plain TCP to a socat
// that throws it away. CUSTREL_AGENTLESS_BENCH_MB sets the file's size (default 1024 MB). Without
// socat (Debian's package) the reference says so and skips.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/stores/remotehost.h"
#include "net/agentless.h"
#include "tests/net/agentless_support.h"
#include "tests/support/net_tools.h"
#include "tests/support/test_stores.h"

namespace pf = custrel::platform;
using CComputerData = CAgentlessFileSystem::CComputerData;
using CComputerInfo = CAgentlessFileSystem::CComputerInfo;

namespace {

KString Wide(const std::string &s) { return custrel_test::AgentlessText(s); }
KString Engine(const std::string &host) { return custrel_test::EnginePath(host); }

constexpr unsigned kChunk = 1u << 20;

struct Setup {
  custrel_bench::CBenchFolder Folder{"custrel_agentless_bench"};
  uint64_t Size = 0;
  std::string Payload;
  CAgentlessFileSystem *Fs = nullptr;
  bool Ready = false;
  std::string Why;

  // One computer per address: 127.0.0.2 with TLS, 127.0.0.3 plain.
  bool AddComputer(const std::string &address, int tls) {
    const std::string engine = Folder.File("engine" + std::to_string(tls));
    std::filesystem::create_directories(engine);
    pf::LocalRemoteHost host;
    host.user = u"backup";
    host.password = u"bench";
    host.environment = {"CUSTREL_AGENT_ROOT=" + Folder.File("root")};
    if (!pf::AddLocalRemoteHost(Wide(address), host)) return false;
    CComputerData c;
    c.Address = Wide(address);
    c.User = u"backup";
    c.Password = u"bench";
    c.Port = static_cast<int>(custrel_test::FreePort());
    c.SSL = tls;
    c.PrivateKeyFile = Engine(Folder.File("agent.key"));
    c.CertificateFile = Engine(Folder.File("agent.crt"));
    c.ServiceName = u"CustrelAgentBench";
    c.RemotePath = Engine(engine);
    c.IdleTimeout = 600;
    return Fs->AddComputer(c) == 1;
  }

  Setup() {
    Size = uint64_t(custrel_bench::EnvSize("CUSTREL_AGENTLESS_BENCH_MB", 1024)) << 20;
    custrel_test::UseOwnStores("agentless-bench", Folder.File("registry"));
    custrel_test::MakeSettings();
    pConfDB->SetValue(CComputerInfo::ENGINE_FOLDER_SETTING, Engine(CUSTREL_AGENT_FOLDER));
    pConfDB->SetValue(CComputerInfo::PLAIN_SETTING, u"1");
    std::filesystem::create_directories(Folder.File("root/share"));
    Payload = Folder.File("root/share/payload.bin");
    if (!custrel_test::MakeAgentKeyPair(Folder.path(), "agent") ||
        !custrel_bench::WriteMixedFile(Payload, Size)) {
      Why = "cannot make the key pair or the file";
      return;
    }
    Fs = new CAgentlessFileSystem;
    if (!AddComputer("127.0.0.2", 1) || !AddComputer("127.0.0.3", 0) ||
        !CFileAPI::add_file_system(Fs)) {
      Why = "cannot declare the computers";
      return;
    }
    Ready = true;
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void BM_AgentRead(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready) {
    state.SkipWithError(s.Why.c_str());
    return;
  }
  const KString path =
      Wide(std::string(state.range(0) ? "//127.0.0.2" : "//127.0.0.3") + "\\share\\payload.bin");
  std::vector<char> buffer(kChunk);
  // The first request installs the agent and logs in: that stays out of the timing.
  _stat64 st{};
  if (CFileAPI::stat(path, &st) != 0) {
    state.SkipWithError("the agent does not answer");
    return;
  }
  for (auto _ : state) {
    CFileHandle file = CFileAPI::open(path, CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY,
                                      CFileAPI::SHARE_DENYNO, 0);
    if (file.IsFailed()) {
      state.SkipWithError("the agent's file cannot be opened");
      return;
    }
    uint64_t total = 0;
    for (;;) {
      const int n = CFileAPI::read(file, buffer.data(), kChunk);
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    CFileAPI::close(file);
    if (total != s.Size) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_SocatPlainTcp(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready) {
    state.SkipWithError(s.Why.c_str());
    return;
  }
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  const unsigned port = custrel_test::FreePort();
  // Both ends with a buffer as large as the agentless reads, not socat's 8 KiB. The listening
  // address comes first, so that each connection's child opens the file anew.
  custrel_test::BackgroundProgram server("socat -b 1048576 -U TCP-LISTEN:" + std::to_string(port) +
                                             ",bind=127.0.0.1,reuseaddr,fork 'FILE:" + s.Payload +
                                             "'",
                                         s.Folder.File("socat.log"));
  if (!server.ok() || !custrel_test::WaitForPort(port)) {
    state.SkipWithError("socat does not listen");
    return;
  }
  // The bytes are counted, so that a short transfer shows.
  const std::string command = "test \"$(socat -b 1048576 -u TCP:127.0.0.1:" + std::to_string(port) +
                              " - | wc -c)\" = " + std::to_string(s.Size);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("socat failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

BENCHMARK(BM_AgentRead)
    ->ArgName("tls")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SocatPlainTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
