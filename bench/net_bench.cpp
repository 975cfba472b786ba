// A file transfer over loopback from the library's HTTP server: read through CNetworkSocket,
// and by curl from the same server, plain and over TLS, side by side.
// CUSTREL_NET_BENCH_MB sets the file's size (default 1024 MB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "net/httpserv.h"
#include "net/networkserver.h"
#include "tests/support/net_tools.h"

namespace {

// Measures how fast one large file comes over loopback from the library's own HTTP server, through
// its socket class and through a curl child process. The first benchmark to run builds the shared
// payload, certificates and server. Each benchmark sets the TLS flag in g_served before it
// connects, and the server's handler reads that flag for the connection, so client and server
// agree on the protocol.
struct Served {
  KString File;
  KString Key;
  KString Certificate;
  bool Tls = false;
};
Served g_served;

// Handles one connection: the socket arrives packed in the pointer argument, and TLS has to be set
// up before the request is read. The requested path is not looked at; the same file is sent
// whatever was asked for.
DWORD ServeFile(LPVOID argument) {
  CHTTPServ serv(static_cast<unsigned int>(reinterpret_cast<SOCKET>(argument)), 1);
  if (g_served.Tls && serv.GetSocket().SetSSLServerMode(g_served.Key, g_served.Certificate) == 0)
    return 1;
  CHTTPRecvData request;
  if (serv.RecvHTTPHeader(request) < 0) return 1;
  serv.SendFileBody(g_served.File);
  return 0;
}

KString Wide(const std::string &s) { return KString::GetStringFromANSI(s.c_str(), 65001); }

// One served file and the test CA, made once for the program.
struct Setup {
  // Members are destroyed in reverse order, so Server goes before the two folders whose files it
  // uses.
  custrel_bench::CBenchFolder Folder{"custrel_net_bench"};
  custrel_test::TextTempFolder Certs{"custrel_net_bench_ca"};
  uint64_t Size = 0;
  CNetworkServerInfo Server;
  unsigned Port = 0;
  bool Ready = false;

  Setup() {
    // Widened to 64 bits before the shift: 1024 << 20 is 1,073,741,824, and 4096 MB would no
    // longer fit in 32 bits.
    Size = uint64_t(custrel_bench::EnvSize("CUSTREL_NET_BENCH_MB", 1024)) << 20;
    const std::string file = Folder.File("payload.bin");
    if (!custrel_bench::WriteMixedFile(file, Size)) return;
    if (!custrel_test::MakeTestCertificates(Certs)) return;
    g_served.File = Wide(file);
    g_served.Key = Wide(Certs.File("server.key"));
    g_served.Certificate = Wide(Certs.File("server.pem"));
    // Asks for a new port on each of up to five tries, since another process may take a free one
    // before Start gets it.
    for (int i = 0; i < 5 && !Ready; ++i) {
      Port = custrel_test::FreePort();
      Ready = Server.Start(ServeFile, Port) != nullptr;
    }
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

void BM_SocketDownload(benchmark::State &state) {
  Setup &s = Shared();
  g_served.Tls = state.range(0) != 0;
  if (!s.Ready) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<unsigned char> buffer(256 * 1024);
  for (auto _ : state) {
    CNetworkSocket socket;
    socket.SetTrust(Wide(s.Certs.File("ca.pem")), nullptr);
    const KString host = g_served.Tls ? KString(u"localhost(ssl)") : KString(u"localhost");
    if (socket.Connect(host, int(s.Port)) == 0 ||
        socket.SendString(u"GET /payload.bin HTTP/1.0\r\n\r\n") <= 0) {
      state.SkipWithError("connect");
      return;
    }
    // The header lines, then the body to the close.
    KString line;
    do {
      if (socket.RecvLine(line) == 0) break;
    } while (!line.IsEmpty());
    uint64_t total = 0;
    int n;
    while ((n = socket.Recv(buffer.data(), int(buffer.size()))) > 0) total += uint64_t(n);
    // A connection cut early also ends the Recv loop, so the byte count is what tells a whole
    // transfer from a broken one.
    if (total != s.Size) {
      state.SkipWithError("short transfer");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_CurlDownload(benchmark::State &state) {
  Setup &s = Shared();
  g_served.Tls = state.range(0) != 0;
  if (!s.Ready) {
    state.SkipWithError("no server");
    return;
  }
  const std::string url = std::string(g_served.Tls ? "https" : "http") +
                          "://localhost:" + std::to_string(s.Port) + "/payload.bin";
  const std::string command =
      "curl -s -o /dev/null --cacert '" + s.Certs.File("ca.pem") + "' '" + url + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

BENCHMARK(BM_SocketDownload)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time, because curl works in a child process whose CPU time is not counted for the
// benchmark's thread.
BENCHMARK(BM_CurlDownload)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
