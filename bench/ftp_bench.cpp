// FTP transfers over loopback with vsftpd on the other side: the library's client and curl, up
// and down, plain and with implicit TLS (data connections protected), side by side; and the
// listing of a folder of many entries. CUSTREL_FTP_BENCH_MB sets the file's size (default 1024
// MB), CUSTREL_FTP_BENCH_ENTRIES the folder's entries (default 10,000). Without vsftpd
// (Debian's package) the benchmarks say so and skip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "net/ftpclient.h"
#include "tests/support/net_tools.h"

namespace {

// Times whole FTP transfers and folder listings by running the library's client and a curl child
// process against the same local servers. The first benchmark to call Shared() builds the payload,
// the certificates and both servers, and later ones reuse them. Each benchmark checks Ready before
// anything else and skips when it is false. The tls argument doubles as the index into Servers, so
// 0 reaches the plain server and 1 the TLS one.
KString Wide(const std::string &s) { return KString::GetStringFromANSI(s.c_str(), 65001); }

// vsftpd for anonymous users writing into root, as the user who starts it.
std::string Config(const std::string &dir, unsigned port, bool tls) {
  std::string c =
      "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\n"
      "run_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\n"
      "write_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
      "anon_world_readable_only=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
      "seccomp_sandbox=NO\nxferlog_enable=NO\n";
  // Both folders under dir, root and empty, must exist before vsftpd starts with this text. Setup
  // creates them first.
  c += "listen_port=" + std::to_string(port) + "\nanon_root=" + dir + "/root\n";
  c += "secure_chroot_dir=" + dir + "/empty\nvsftpd_log_file=" + dir + "/vsftpd.log\n";
  if (tls) {
    // With require_ssl_reuse=NO a data connection may open a fresh TLS session instead of resuming
    // the one of the control connection, so a client that does not resume can still transfer.
    c += "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
         "force_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nssl_ciphers=HIGH\n";
    c += "rsa_cert_file=" + dir + "/server.pem\nrsa_private_key_file=" + dir + "/server.key\n";
  }
  return c;
}

struct Server {
  std::string Dir;
  unsigned Port = 0;
  std::unique_ptr<custrel_test::BackgroundProgram> Program;
  bool Ready = false;
};

// Members are destroyed in reverse order, so the server programs in Servers go before the Certs
// and Folder objects whose files they use. Keep the two folders declared first.
struct Setup {
  custrel_bench::CBenchFolder Folder{"custrel_ftp_bench"};
  custrel_test::TextTempFolder Certs{"custrel_ftp_bench_ca"};
  uint64_t Size = 0;
  size_t Entries = 0;
  Server Servers[2];  // plain, implicit TLS
  std::string Payload;
  bool Ready = false;

  Setup() {
    // The cast comes before the shift so that megabytes become bytes in 64 bits: 1024 << 20 is
    // 1,073,741,824.
    Size = uint64_t(custrel_bench::EnvSize("CUSTREL_FTP_BENCH_MB", 1024)) << 20;
    Entries = custrel_bench::EnvSize("CUSTREL_FTP_BENCH_ENTRIES", 10000);
    // An early return here or below leaves Ready false, which is what makes the benchmarks skip.
    if (!std::filesystem::exists("/usr/sbin/vsftpd") || !custrel_test::MakeTestCertificates(Certs))
      return;
    Payload = Folder.File("payload.bin");
    if (!custrel_bench::WriteMixedFile(Payload, Size)) return;
    // Starts true because the loop combines it with each server's result; one server that fails to
    // start turns it false for good, and then the plain runs skip too.
    Ready = true;
    for (int tls = 0; tls < 2; ++tls) {
      Server &s = Servers[tls];
      s.Dir = Folder.File(tls ? "tls" : "plain");
      std::filesystem::create_directories(s.Dir + "/root/many");
      std::filesystem::create_directories(s.Dir + "/empty");
      std::filesystem::copy_file(Certs.File("server.pem"), s.Dir + "/server.pem");
      std::filesystem::copy_file(Certs.File("server.key"), s.Dir + "/server.key");
      // A hard link gives both servers the payload without writing it again, but it is the same
      // file as Payload: writing to payload.bin through a server would change the source of the
      // uploads.
      std::filesystem::create_hard_link(Payload, s.Dir + "/root/payload.bin");
      s.Port = custrel_test::FreePort();
      // The port goes both into the configuration and into s.Port, which the clients use, and the
      // file has to be written before the program that reads it starts.
      custrel_test::WriteBytes(s.Dir + "/vsftpd.conf", Config(s.Dir, s.Port, tls != 0));
      s.Program = std::make_unique<custrel_test::BackgroundProgram>(
          "/usr/sbin/vsftpd '" + s.Dir + "/vsftpd.conf'", s.Dir + "/server.log");
      s.Ready = s.Program->ok() && custrel_test::WaitForPort(s.Port);
      Ready = Ready && s.Ready;
    }
    // Only the plain server gets these files, as both listing benchmarks use Servers[0].
    for (size_t i = 0; i < Entries; ++i)
      std::ofstream(Servers[0].Dir + "/root/many/archive_" + std::to_string(i) + ".bin") << i;
    // The client takes its trusted CA from this process-wide default, so it must be set before the
    // first TLS log-on; curl gets the same file through --cacert.
    CNetworkSocket::SetDefaultTrust(Wide(Certs.File("ca.pem")), nullptr);
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

// The "(ssl)" suffix is the only thing in the log-on call that asks the client for TLS.
const char16_t *Host(bool tls) { return tls ? u"localhost(ssl)" : u"localhost"; }

void BM_FtpClient(benchmark::State &state) {
  Setup &s = Shared();
  const bool tls = state.range(0) != 0;
  const bool upload = state.range(1) != 0;
  if (!s.Ready) {
    state.SkipWithError("vsftpd cannot start here");
    return;
  }
  const std::string local = s.Folder.File("ours.bin");
  for (auto _ : state) {
    // A new client for each iteration puts connection, log-on and any TLS handshake into the
    // measured time, as a new curl process does on the other side.
    CFTPclient client;
    CFTPclient::CProxyInfo proxy;
    if (client.LogOnToServer(Host(tls), int(s.Servers[tls].Port), u"anonymous", u"x", u"", proxy,
                             1) == 0) {
      state.SkipWithError("log-on failed");
      return;
    }
    CFTPclient::CMoveFileInfo info(upload ? CFTPclient::UPLOAD : CFTPclient::DOWNLOAD);
    // The second argument is the local path in both directions. Uploads go to a name of their own,
    // because payload.bin on the server is the upload source itself.
    if (client.MoveFileW(upload ? u"up_ours.bin" : u"payload.bin", Wide(upload ? s.Payload : local),
                         info) == 0) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  // After an upload run there is no such file, and remove then just returns false.
  std::filesystem::remove(local);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_Curl(benchmark::State &state) {
  Setup &s = Shared();
  const bool tls = state.range(0) != 0;
  const bool upload = state.range(1) != 0;
  if (!s.Ready) {
    state.SkipWithError("vsftpd cannot start here");
    return;
  }
  const std::string base = std::string(tls ? "ftps" : "ftp") +
                           "://localhost:" + std::to_string(s.Servers[tls].Port) + "/";
  const std::string local = s.Folder.File("curl.bin");
  const std::string command = "curl -4 -s -u anonymous:x --cacert '" + s.Certs.File("ca.pem") +
                              "' " +
                              (upload ? "-T '" + s.Payload + "' '" + base + "up_curl.bin'"
                                      : "-o '" + local + "' '" + base + "payload.bin'");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  std::filesystem::remove(local);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.Size));
}

void BM_FtpListing(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready) {
    state.SkipWithError("vsftpd cannot start here");
    return;
  }
  // Log-on and folder change happen once, outside the timed loop, so this measures listings alone,
  // while BM_CurlListing pays for a process and a log-on each time.
  CFTPclient client;
  CFTPclient::CProxyInfo proxy;
  if (client.LogOnToServer(u"localhost", int(s.Servers[0].Port), u"anonymous", u"x", u"", proxy,
                           1) == 0 ||
      client.ChangeDirectory(u"many", 0) == 0) {
    state.SkipWithError("log-on failed");
    return;
  }
  for (auto _ : state) {
    // A fresh list each time makes the count start at zero, so a listing that is short or has
    // extra entries fails the run.
    ClassLinkList2<CFTPclient::CFileInfo> list;
    if (client.ListCurrentDirectory(list, nullptr, 3) == 0 || list.GetCount() != s.Entries) {
      state.SkipWithError("listing failed");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.Entries));
}

void BM_CurlListing(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Ready) {
    state.SkipWithError("vsftpd cannot start here");
    return;
  }
  // The slash at the end of the URL makes curl list the folder rather than fetch a file called
  // many.
  const std::string command = "curl -4 -s -u anonymous:x -o /dev/null 'ftp://localhost:" +
                              std::to_string(s.Servers[0].Port) + "/many/'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.Entries));
}

// The product gives four runs, tls 0 or 1 with upload 0 or 1. Real time is needed because much of
// the work happens in the server's process, outside this thread's CPU time.
BENCHMARK(BM_FtpClient)
    ->ArgNames({"tls", "upload"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Curl)
    ->ArgNames({"tls", "upload"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FtpListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
