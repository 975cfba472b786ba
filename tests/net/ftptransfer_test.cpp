// The FTP client against real servers on loopback: pyftpdlib (plain and explicit TLS, PASV and
// PORT, REST, the compressed listing of its test extension) and vsftpd (implicit TLS). Files go
// up and down and curl, an independent client, fetches them back for sha256sum; a cut
// connection is resumed with REST; the bandwidth limit runs on the injected clock; a cancelled
// upload leaves nothing on the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "net/ftpclient.h"
#include "support/ftp_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

// The tests start real server processes with their files under one temporary folder, log a
// CFTPclient on through LogOn and check the outcome by SHA-256 sums, by the server's folder on
// disk or by the recorded dialogue. The fixture sets up what they share: the registry store, the
// settings, the certificates and the default trust, which TearDown undoes. RoundTrip is the common
// path for large files, and KillAt and CancelAfterAMegabyte break a transfer from inside its
// progress callback. A test skips itself when its server cannot start. The large size is 50 times
// 1,048,576, or 52,428,800 bytes.
constexpr size_t kLargeFile = 50u << 20;

// Each line gets a newline, so the dialogue reads well in a failure message and one find() can
// search all of it for a reply such as "530 ".
std::string Joined(const KStringArray &lines) {
  std::string out;
  for (int i = 0; i < lines.GetSize(); ++i) out += NarrowText(lines[i]) + "\n";
  return out;
}

// A file of random bytes (openssl's) of the size.
bool MakeRandomFile(const std::string &path, size_t size) {
  int rc = -1;
  RunCommand("head -c " + std::to_string(size) + " /dev/urandom > " + Quoted(path), &rc);
  // The exit code is tested first because file_size throws when the file does not exist; the size
  // then catches a file that came out short.
  return rc == 0 && std::filesystem::file_size(path) == size;
}

class FtpTransferTest : public ::testing::Test {
 protected:
  // The settings are made after the stores are redirected and are deleted before the stores are
  // released. A failed ASSERT here skips the test's body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("ftptransfer", m_Dir.File("registry"));
    MakeSettings();
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    // Clients in these tests set no trust of their own, so this default is what lets them accept
    // the servers' test certificates. It needs the ca.pem that MakeTestCertificates has just made.
    CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
  }
  void TearDown() override {
    // The bandwidth test installs a clock that is a local variable. When one of its ASSERTs fails
    // it returns before its own reset, so the pointer must be cleared here too.
    pf::SetClock(nullptr);
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  std::string TLSOption() const {
    return "--tls " + Quoted(m_Dir.File("server.pem")) + " " + Quoted(m_Dir.File("server.key"));
  }
  // The host text carries the choice of TLS: no suffix gives mode 0, "(ctrl)" mode 1, "(both)" and
  // "(ssl)" mode 2. The default account is the one the pyftpdlib tests use; the vsftpd tests pass
  // "anonymous". The result is 1 after a successful log-on and 0 after a refused one.
  int LogOn(CFTPclient &client, const char16_t *host, unsigned port, int passive,
            const char16_t *user = u"peer", const char16_t *password = u"peerpass") {
    CFTPclient::CProxyInfo proxy;
    return client.LogOnToServer(host, static_cast<int>(port), user, password, u"", proxy, passive);
  }
  // curl's view of the server: "ftp://" or, for implicit TLS, "ftps://".
  std::string CurlFetch(const std::string &url, const std::string &user, const std::string &out) {
    int rc = -1;
    RunCommand("curl -4 -sS --max-time 120 --cacert " + Quoted(m_Dir.File("ca.pem")) + " -u " +
                   user + " " + Quoted(url) + " -o " + Quoted(out) + " 2>&1",
               &rc);
    // The failure text can never equal a checksum, so the caller's comparison fails and shows the
    // reason. FtplibFetch does the same.
    return rc == 0 ? Sha256(out) : "curl failed";
  }
  // python's ftplib with explicit TLS (pyftpdlib refuses curl's TLS data connections).
  std::string FtplibFetch(unsigned port, const std::string &remote, const std::string &out) {
    int rc = -1;
    // The host is fixed to localhost because the certificate is made out to that name. The account
    // is fixed too, so this fetch suits only a server that knows "peer".
    RunCommand(std::string(SystemPython()) + " " + Quoted(ToolPath("ftp_fetch.py")) +
                   " localhost " + std::to_string(port) + " peer peerpass " +
                   Quoted(m_Dir.File("ca.pem")) + " " + Quoted(remote) + " " + Quoted(out) +
                   " 2>&1",
               &rc);
    return rc == 0 ? Sha256(out) : "ftplib failed";
  }
  // The fetch of an independent client: curl, or ftplib for pyftpdlib's explicit TLS.
  std::string Fetch(const std::string &url, unsigned tlsPort, const std::string &name,
                    const std::string &user, const std::string &out) {
    // With a port other than 0 the url and the user are ignored, so a caller that passes tlsPort
    // may leave both empty.
    return tlsPort != 0 ? FtplibFetch(tlsPort, name, out) : CurlFetch(url + name, user, out);
  }
  // The offset is 0 for a whole file, a positive number for a start at that byte, and -1 to let
  // the client go on from the size of the local file. The CMoveFileInfo is gone on return, so a
  // test that wants to read back the offset used must build its own, as the resume test does.
  int Move(CFTPclient &client, CFTPclient::CTransferType type, const char16_t *remote,
           const std::string &local, int64_t offset = 0,
           CFTPclient::CProgressCallback callback = nullptr, void *context = nullptr) {
    CFTPclient::CMoveFileInfo info(type);
    info.RestartOffset = offset;
    info.Callback = callback;
    info.Context = context;
    return client.MoveFileW(remote, WideText(local), info);
  }
  // Up, then down again, in the mode, each checked by sha256sum; curl fetches the upload.
  void RoundTrip(CFTPclient &client, const std::string &source, const char *name,
                 const std::string &url, const std::string &user, unsigned tlsPort = 0) {
    SCOPED_TRACE(name);
    const std::string expected = Sha256(source);
    // An ASSERT in this helper ends only the helper; the calling test goes on with its next mode.
    ASSERT_EQ(1, Move(client, CFTPclient::UPLOAD, WideText(name), source))
        << Joined(client.GetMessages());
    // The upload is first read back by another client. If this one damaged data the same way in
    // both directions, its own download alone would still match.
    EXPECT_EQ(expected, Fetch(url, tlsPort, name, user, m_Dir.File("curl.bin")));
    const std::string back = m_Dir.File(std::string("back-") + name);
    ASSERT_EQ(1, Move(client, CFTPclient::DOWNLOAD, WideText(name), back))
        << Joined(client.GetMessages());
    EXPECT_EQ(expected, Sha256(back));
    // Both copies are removed, so the next mode cannot compare a file left over from this one.
    std::filesystem::remove(back);
    std::filesystem::remove(m_Dir.File("curl.bin"));
  }

  // Certificates, server folders and test files all live here. As a member it outlasts TearDown
  // and the servers, which are locals of the test bodies.
  TextTempFolder m_Dir{"ftptransfer"};
};

TEST_F(FtpTransferTest, LogsOnPlainWithExplicitAndImplicitTLSAndRefusesAWrongName) {
  PyFtpServer plain(m_Dir, "plain");
  PyFtpServer tls(m_Dir, "tls", TLSOption());
  // Leaving the test here also ends the parts that need no TLS, because both servers are started
  // together.
  if (!plain.ready() || !tls.ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
  {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"127.0.0.1", plain.port(), 1)) << Joined(client.GetMessages());
    EXPECT_EQ(0, client.GetTLSMode());
    EXPECT_EQ(1, client.IsLogged());
    EXPECT_EQ("/", NarrowText(client.GetHomeFolder()));
    client.LogOffServer();
    EXPECT_EQ(0, client.IsLogged());
    // The same client object logs on again after LogOffServer, so this also covers reuse after a
    // finished session.
    EXPECT_EQ(0, LogOn(client, u"127.0.0.1", plain.port(), 1, u"peer", u"wrong"));
    EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("530 "));
  }
  // The TLS server refuses the log-on in the clear.
  {
    CFTPclient client;
    EXPECT_EQ(0, LogOn(client, u"127.0.0.1", tls.port(), 1));
  }
  // The two spellings show that the case of the suffix does not matter.
  for (const char16_t *suffix : {u"localhost(ctrl)", u"localhost(BOTH)"}) {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, suffix, tls.port(), 1)) << Joined(client.GetMessages());
    // "localhost(" fills the indexes 0 to 9, so index 10 is the first letter of the suffix: 'c'
    // expects mode 1, 'B' expects mode 2.
    EXPECT_EQ(suffix[10] == u'c' ? 1 : 2, client.GetTLSMode());
  }
  // The certificate is for localhost: an address is not its name.
  {
    CFTPclient client;
    EXPECT_EQ(0, LogOn(client, u"127.0.0.1(both)", tls.port(), 1));
    EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("SSL"))
        << Joined(client.GetMessages());
  }
  // The checks above have already run at this point, though the test is then reported as skipped
  // unless one of them failed.
  if (!HasVsftpd()) GTEST_SKIP() << "vsftpd is not installed";
  VsftpdServer implicit(m_Dir, "vsftpd");
  ASSERT_TRUE(implicit.ready());
  {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"localhost(ssl)", implicit.port(), 1, u"anonymous", u"x"))
        << Joined(client.GetMessages());
    EXPECT_EQ(2, client.GetTLSMode());
  }
  {
    CFTPclient client;
    EXPECT_EQ(0, LogOn(client, u"127.0.0.1(ssl)", implicit.port(), 1, u"anonymous", u"x"));
    // The word in the dialogue shows that the certificate caused the refusal; a server that was
    // simply down would also give 0.
    EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("certificate"))
        << Joined(client.GetMessages());
  }
}

TEST_F(FtpTransferTest, LargeFilesGoUpAndDownThroughPyftpdlibInPasvPortAndProtP) {
  PyFtpServer plain(m_Dir, "plain");
  PyFtpServer tls(m_Dir, "tls", TLSOption());
  if (!plain.ready() || !tls.ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
  const std::string source = m_Dir.File("large.bin");
  ASSERT_TRUE(MakeRandomFile(source, kLargeFile));
  const std::string plainUrl = "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/";
  // 1 asks for PASV, where the client opens the data connection, and 0 for PORT, where the server
  // does. Each mode gets a new client and its own remote name.
  for (int passive : {1, 0}) {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"127.0.0.1", plain.port(), passive));
    RoundTrip(client, source, passive ? "pasv.bin" : "port.bin", plainUrl, "peer:peerpass");
  }
  for (int passive : {1, 0}) {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"localhost(both)", tls.port(), passive));
    RoundTrip(client, source, passive ? "protp-pasv.bin" : "protp-port.bin", "", "", tls.port());
  }
}

TEST_F(FtpTransferTest, LargeFilesGoUpAndDownThroughVsftpdWithImplicitTLS) {
  if (!HasVsftpd()) GTEST_SKIP() << "vsftpd is not installed";
  VsftpdServer server(m_Dir, "vsftpd");
  ASSERT_TRUE(server.ready());
  const std::string source = m_Dir.File("large.bin");
  ASSERT_TRUE(MakeRandomFile(source, kLargeFile));
  // The URL must say localhost, because curl checks the certificate's name as well as its issuer.
  const std::string url = "ftps://localhost:" + std::to_string(server.port()) + "/";
  for (int passive : {1, 0}) {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"localhost(ssl)", server.port(), passive, u"anonymous", u"x"))
        << Joined(client.GetMessages());
    RoundTrip(client, source, passive ? "pasv.bin" : "port.bin", url, "anonymous:x");
  }
}

// The state that KillAt receives through the callback's context. It does not own the server, which
// must live until the transfer has returned.
struct Killer {
  PyFtpServer *server;
  uint64_t at;
  bool killed = false;
};

// The last argument is the number of bytes done so far. The flag makes sure that Kill runs once,
// though later calls also pass the limit. The result stays 1, "go on", so the transfer fails
// through the lost connection and not through a cancel.
int KillAt(void *context, const char16_t *, const char16_t *, uint64_t, uint64_t done) {
  Killer &k = *static_cast<Killer *>(context);
  if (!k.killed && done >= k.at) {
    k.server->Kill();
    k.killed = true;
  }
  return 1;
}

TEST_F(FtpTransferTest, ACutDownloadResumesWithRestAndAnotherLeavesNoPartialFile) {
  const std::string source = m_Dir.File("slow.bin");
  ASSERT_TRUE(MakeRandomFile(source, 8u << 20));
  const std::string root = m_Dir.File("shared-root");
  // The folder is made outside any one server, so that the second server can offer the same file
  // after the first was killed.
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(source, root + "/slow.bin");
  const std::string local = m_Dir.File("resumed.bin");
  for (int resume : {1, 0}) {
    SCOPED_TRACE(resume ? "resume" : "whole");
    // About 4 MB a second: the server is ended once 2 MB have come.
    auto slow = std::make_unique<PyFtpServer>(m_Dir, resume ? "slow1" : "slow2",
                                              "--write-limit 4000000", root);
    if (!slow->ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"127.0.0.1", slow->port(), 1));
    Killer killer{slow.get(), 2u << 20};
    // The offset also decides what a failure leaves behind: with -1 the partial file stays for a
    // later resume, with 0 it is removed.
    EXPECT_EQ(0, Move(client, CFTPclient::DOWNLOAD, u"slow.bin", local, resume ? -1 : 0, KillAt,
                      &killer));
    EXPECT_TRUE(killer.killed);
    if (!resume) {
      EXPECT_FALSE(std::filesystem::exists(local));
      continue;
    }
    const uintmax_t partial = std::filesystem::file_size(local);
    // KillAt acts at 2,097,152 bytes or later, so at least that much must be on disk. A size below
    // the full 8,388,608 proves that the transfer was really cut.
    EXPECT_GE(partial, 2u << 20);
    EXPECT_LT(partial, 8u << 20);
    // This server has no write limit, so the rest of the file comes at full speed.
    PyFtpServer again(m_Dir, "again", "", root);
    ASSERT_TRUE(again.ready());
    CFTPclient next;
    ASSERT_EQ(1, LogOn(next, u"127.0.0.1", again.port(), 1));
    CFTPclient::CMoveFileInfo info(CFTPclient::DOWNLOAD);
    info.RestartOffset = -1;
    ASSERT_EQ(1, next.MoveFileW(u"slow.bin", WideText(local), info)) << Joined(next.GetMessages());
    // The client replaces the -1 by the offset it used. This tells a true resume from a fresh
    // download, which would give the same checksum below.
    EXPECT_EQ(static_cast<int64_t>(partial), info.RestartOffset);
    EXPECT_EQ(Sha256(source), Sha256(local));
    // The next round downloads to the same path and expects to find nothing there afterwards.
    std::filesystem::remove(local);
  }
}

TEST_F(FtpTransferTest, AnUploadResumesAtTheGivenOffset) {
  PyFtpServer server(m_Dir, "plain");
  if (!server.ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
  const std::string source = m_Dir.File("whole.bin");
  ASSERT_TRUE(MakeRandomFile(source, 3u << 20));
  const std::string half = m_Dir.File("half.bin");
  // Despite its name the file holds the first third: 1,048,576 of 3,145,728 bytes.
  RunCommand("head -c " + std::to_string(1u << 20) + " " + Quoted(source) + " > " + Quoted(half));
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, u"127.0.0.1", server.port(), 1));
  ASSERT_EQ(1, Move(client, CFTPclient::UPLOAD, u"up.bin", half));
  // The server already has the first 1,048,576 bytes, so the client must skip as many in the
  // source and send the other 2,097,152. A wrong start on either side changes the checksum.
  ASSERT_EQ(1, Move(client, CFTPclient::UPLOAD, u"up.bin", source, 1u << 20))
      << Joined(client.GetMessages());
  EXPECT_EQ(Sha256(source), Sha256(server.root() + "/up.bin"));
}

TEST_F(FtpTransferTest, TheBandwidthLimitSleepsOnTheInjectedClock) {
  PyFtpServer server(m_Dir, "plain");
  if (!server.ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
  const std::string source = m_Dir.File("ten-blocks.bin");
  ASSERT_TRUE(MakeRandomFile(source, 10 * 65536));
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, u"127.0.0.1", server.port(), 1));
  pf::FakeClock clock(0, 1000);
  // The fake clock goes in after the log-on, so it governs the transfers and not the start of the
  // session.
  pf::SetClock(&clock);
  // 100 KB/s: a block of 65,536 bytes takes at least 640 ms.
  client.SetBandwidthLimit(100);
  ASSERT_EQ(1, Move(client, CFTPclient::UPLOAD, u"limited.bin", source));
  // 100 KB/s is 102,400 bytes a second, and 65,536 / 102,400 gives 0.64 s. Ten blocks make 6,400
  // ms, which the fake clock adds up.
  EXPECT_EQ(6400u, clock.SleptMs());
  client.SetBandwidthLimit(0);
  ASSERT_EQ(1, Move(client, CFTPclient::DOWNLOAD, u"limited.bin", m_Dir.File("down.bin")));
  // A limit of 0 turns the throttle off, so the download adds nothing to the total.
  EXPECT_EQ(6400u, clock.SleptMs());
  pf::SetClock(nullptr);
  EXPECT_EQ(Sha256(source), Sha256(m_Dir.File("down.bin")));
}

// A result of 0 tells the client to cancel; that happens at the first call with 1,048,576 bytes or
// more done.
int CancelAfterAMegabyte(void *, const char16_t *, const char16_t *, uint64_t, uint64_t done) {
  return done < (1u << 20) ? 1 : 0;
}

TEST_F(FtpTransferTest, ACancelledUploadLeavesNothingOnTheServer) {
  PyFtpServer server(m_Dir, "plain");
  if (!server.ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
  const std::string source = m_Dir.File("big.bin");
  // At 8 MiB the source is far longer than the point of the cancel, so the data connection is cut
  // in the middle of the file.
  ASSERT_TRUE(MakeRandomFile(source, 8u << 20));
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive);
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"127.0.0.1", server.port(), passive));
    EXPECT_EQ(0,
              Move(client, CFTPclient::UPLOAD, u"cancelled.bin", source, 0, CancelAfterAMegabyte));
    // The folder is examined directly after Move, so the client must have removed the partial file
    // before it returned.
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/cancelled.bin"));
    // The dialogue is in step again: the next command gets its own reply.
    EXPECT_EQ(1, client.ChangeDirectory(u"/", 0)) << Joined(client.GetMessages());
  }
}

TEST_F(FtpTransferTest, FoldersAndListingsOnARealServer) {
  for (const char *option : {"", "--zlib-list", "--zlib-broken"}) {
    SCOPED_TRACE(option);
    PyFtpServer server(m_Dir, std::string("list") + option, option);
    if (!server.ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, u"127.0.0.1", server.port(), 1));
    // Neither "/a" nor "/a/b" exists yet, so the client has to create the parents as well.
    ASSERT_EQ(1, client.CreateDirectoryW(u"/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(server.root() + "/a/b/c"));
    // The second argument, 1, creates the missing folder on the way; the calls with 0 only change
    // to one that exists. The current folder then ends in a slash.
    ASSERT_EQ(1, client.ChangeDirectory(u"/a/new folder", 1));
    EXPECT_EQ("/a/new folder/", NarrowText(client.GetCurrentFolder()));
    // These files are written on the server's disk, past the client, so the listing has to come
    // from the server.
    WriteBytes(server.root() + "/a/new folder/two  blanks.txt", "12345");
    WriteBytes(server.root() + "/a/new folder/old.txt", "1");
    ASSERT_EQ(1, client.RenameFile(u"old.txt", u"renamed.txt"));
    std::filesystem::create_directories(server.root() + "/a/new folder/inner");
    ClassLinkList2<CFTPclient::CFileInfo> list;
    // Without this, the search for "ZLIB" below would also see the dialogue from before the
    // listing.
    client.ClearMessages();
    // 1 admits files and 2 folders; the flag 4 for "." and ".." is left out, so neither may appear
    // among the names.
    ASSERT_EQ(1, client.ListCurrentDirectory(list, nullptr, 1 | 2 | 8))
        << Joined(client.GetMessages());
    // A server without the compressed listing, or with one that does not inflate, leaves no
    // trace of it.
    if (std::string(option) != "--zlib-list") {
      EXPECT_EQ(std::string::npos, Joined(client.GetMessages()).find("ZLIB"));
    } else {
      EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("200 ZLIB_LIST supported"));
    }
    std::vector<std::string> names;
    // The list keeps its own position between GetFirst and GetNext. A folder is marked by a slash
    // and a file by its size, so one string checks name, kind and size together.
    for (CFTPclient::CFileInfo *e = list.GetFirst(); e != nullptr; e = list.GetNext())
      names.push_back(NarrowText(e->Name) +
                      (e->IsFolder ? std::string("/") : ":" + std::to_string(e->Size)));
    // Sorting frees the comparison from the order in which the server lists its entries.
    std::sort(names.begin(), names.end());
    // Runs of blanks in a name become one (the listing's columns are split at blanks).
    EXPECT_EQ((std::vector<std::string>{"/a/new folder/inner/", "/a/new folder/renamed.txt:1",
                                        "/a/new folder/two blanks.txt:5"}),
              names);
    ASSERT_EQ(1, client.DeleteFileW(u"renamed.txt"));
    ASSERT_EQ(1, client.DeleteFolder(u"inner"));
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/a/new folder/renamed.txt"));
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/a/new folder/inner"));
    // The failed command must leave the session usable, which the change of folder after it shows.
    EXPECT_EQ(0, client.DeleteFileW(u"missing.txt"));
    EXPECT_EQ(1, client.ChangeDirectory(u"/", 0));
  }
}

}  // namespace
