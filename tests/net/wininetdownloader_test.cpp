// The downloader against python's http.server over TLS with a test CA (tests/tools/
// https_server.py): whole answers into a file and into memory, a 404, a server whose name is not
// the certificate's, redirects to http (refused) and to https, a cut body, an answer read to the
// close, the extra header and the CONNECT tunnel of the environment's proxy; and the proxy-list
// texts.
#include "net/wininetdownloader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/networksocket.h"
#include "support/drive_path.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

using namespace custrel_test;

namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// (1792 + 1) & 0xFF = 1. A piece that is lost, doubled or moved therefore shows. The test server
// has to build its bodies by the same formula.
std::string BodyOf(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// The environment's proxy settings of a test, put back when it ends.
class ProxyEnvironment {
 public:
  // Clears the variables, so that a proxy set on the machine cannot change a test's route. The
  // flag in each pair tells an unset variable from an empty one, and the value is copied because
  // unsetenv may end the life of getenv's pointer.
  ProxyEnvironment() {
    for (const char *name : kNames) {
      const char *value = std::getenv(name);
      m_Saved.push_back(value != nullptr ? std::make_pair(true, std::string(value))
                                         : std::make_pair(false, std::string()));
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    // m_Saved was filled in the order of kNames, so one index serves both.
    for (size_t i = 0; i < m_Saved.size(); ++i) {
      if (m_Saved[i].first)
        setenv(kNames[i], m_Saved[i].second.c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }

 private:
  // Only these names are saved and restored; a test that sets another variable must add it here,
  // or the value stays for later tests.
  static constexpr const char *kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                           "NO_PROXY"};
  std::vector<std::pair<bool, std::string>> m_Saved;
};

struct Progress {
  int Calls = 0;
  // Starts at a value no test expects, so a reported total of 0, which stands for an unknown
  // length, differs from a callback that never ran.
  uint64_t LastTotal = 99;
  uint64_t LastDone = 0;
  // A negative value never stops the download; otherwise the call with this number, and each one
  // after it, answers 0.
  int StopAfter = -1;
};

// The downloader hands back the context pointer given to its constructor, which must be a Progress
// that outlives the download. An answer of 1 goes on and 0 stops.
int Count(void *context, const char16_t *, const char16_t *target, uint64_t total, uint64_t done) {
  Progress &p = *static_cast<Progress *>(context);
  EXPECT_EQ(nullptr, target);
  ++p.Calls;
  p.LastTotal = total;
  p.LastDone = done;
  return p.StopAfter >= 0 && p.Calls >= p.StopAfter ? 0 : 1;
}

class DownloaderTest : public ::testing::Test {
 protected:
  // The certificates must exist before the trust in ca.pem is set and before the server starts
  // with them.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("downloader", m_Dir.File("registry"));
    MakeSettings();
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
    m_Server = std::make_unique<HttpsServer>(m_Dir, "web");
    ASSERT_TRUE(m_Server->ready());
  }
  void TearDown() override {
    m_Server.reset();
    // The default trust is static and would outlast the fixture, so it is cleared before the
    // folder with ca.pem goes.
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  KString Url(const std::string &path, const char *host = "localhost") const {
    return WideText(m_Server->Url(path, host));
  }
  // A local file that already holds something, and its Windows form.
  KString OldFile(const std::string &name) {
    // The old content makes both outcomes visible: a finished download must replace it wholly, and
    // a failed one must leave it untouched.
    WriteBytes(m_Dir.File(name), "old content");
    return KString(DefaultDrivePath(m_Dir.File(name)).c_str());
  }

  TextTempFolder m_Dir{"custrel_downloader"};
  // Being a member, it clears the variables before SetUp runs and restores them after TearDown,
  // which covers whatever a test body sets.
  ProxyEnvironment m_Proxy;
  std::unique_ptr<HttpsServer> m_Server;
};

TEST_F(DownloaderTest, WholeAnswersArriveInAFileAndInMemory) {
  Progress progress;
  CFileWinInetDownloader file(Url("/ok?n=300000"), nullptr, Count, &progress);
  ASSERT_EQ(1, file.Download(OldFile("body.bin"))) << NarrowText(file.GetErrorText());
  EXPECT_EQ(BodyOf(300000), ReadBytes(m_Dir.File("body.bin")));
  EXPECT_EQ(200u, file.GetStatusCode());
  EXPECT_EQ(300000u, progress.LastTotal);
  EXPECT_EQ(300000u, progress.LastDone);

  CDynamicMemoryBlock block;
  // The memory downloader appends to the block and does not clear it, so 4 + 5000 bytes are
  // expected. With the argument 0 nothing is added behind the body.
  block.Append("kept", 4);
  CMemoryWinInetDownloader memory(block, Url("/ok?n=5000"), nullptr, nullptr, nullptr);
  ASSERT_EQ(1, memory.Download(0));
  EXPECT_EQ("kept" + BodyOf(5000),
            std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize()));
}

TEST_F(DownloaderTest, AnAnswerWithoutLengthIsReadToItsClose) {
  Progress progress;
  CFileWinInetDownloader file(Url("/nolength?n=70000"), nullptr, Count, &progress);
  ASSERT_EQ(1, file.Download(OldFile("nolength.bin"))) << NarrowText(file.GetErrorText());
  EXPECT_EQ(BodyOf(70000), ReadBytes(m_Dir.File("nolength.bin")));
  // Without a length in the answer, the callback gets 0 as the total.
  EXPECT_EQ(0u, progress.LastTotal);
}

TEST_F(DownloaderTest, FailuresLeaveTheOldFile) {
  struct Case {
    const char *path;
    const char *host;
    unsigned status;
  };
  // The status is that of the last answer received, not a sign of success. The cut body fails
  // although its status is 200, the refused redirect keeps its 302, and the wrong host name gives
  // 0 because the TLS handshake fails before any answer comes.
  const Case cases[] = {
      {"/missing", "localhost", 404},
      {"/cut?n=200000", "localhost", 200},
      // The certificate names localhost, not the address.
      {"/ok", "127.0.0.1", 0},
      {"/redirect-http", "localhost", 302},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + std::string(" at ") + c.host);
    CFileWinInetDownloader file(Url(c.path, c.host), nullptr, nullptr, nullptr);
    EXPECT_EQ(0, file.Download(OldFile("failed.bin")));
    EXPECT_EQ(c.status, file.GetStatusCode());
    EXPECT_EQ("old content", ReadBytes(m_Dir.File("failed.bin")));
    EXPECT_FALSE(file.GetErrorText().IsEmpty());
  }
  // Nothing of the failed downloads stays beside the file.
  for (const auto &e : std::filesystem::directory_iterator(m_Dir.path()))
    EXPECT_NE('~', e.path().filename().string()[0]) << e.path();
  // Shows that the name is unused before the download, so the same check afterwards proves that a
  // failure creates no file.
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("absent.bin")));
  CFileWinInetDownloader missing(Url("/missing"), nullptr, nullptr, nullptr);
  EXPECT_EQ(0, missing.Download(KString(DefaultDrivePath(m_Dir.File("absent.bin")).c_str())));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("absent.bin")));
}

TEST_F(DownloaderTest, RedirectsGoOnlyToHttps) {
  CDynamicMemoryBlock block;
  CMemoryWinInetDownloader https(block, Url("/redirect-https?n=10"), nullptr, nullptr, nullptr);
  ASSERT_EQ(1, https.Download(0)) << NarrowText(https.GetErrorText());
  EXPECT_EQ(BodyOf(10), std::string(reinterpret_cast<const char *>(block.GetData()), 10));

  CDynamicMemoryBlock none;
  CMemoryWinInetDownloader refused(none, Url("/redirect-https?n=10"), nullptr, nullptr, nullptr);
  // With following switched off, a redirect counts as a failure and nothing of its answer reaches
  // the block.
  refused.SetFollowRedirects(false);
  EXPECT_EQ(0, refused.Download(0));
  EXPECT_EQ(0u, none.GetSize());

  CMemoryWinInetDownloader plain(none, u"http://localhost:1/ok", nullptr, nullptr, nullptr);
  plain.SetHttpsOnly(true);
  EXPECT_EQ(0, plain.Download(0));
}

TEST_F(DownloaderTest, ACallbackThatAnswersZeroKeepsWhatCame) {
  Progress progress;
  // The first callback already answers 0. Download still returns 1, and the block holds exactly
  // the bytes reported in that call: a true beginning of the body, shorter than the 2000000 asked
  // for.
  progress.StopAfter = 1;
  CDynamicMemoryBlock block;
  CMemoryWinInetDownloader memory(block, Url("/ok?n=2000000"), nullptr, Count, &progress);
  ASSERT_EQ(1, memory.Download(0));
  EXPECT_EQ(1, progress.Calls);
  EXPECT_EQ(progress.LastDone, block.GetSize());
  EXPECT_LT(block.GetSize(), 2000000u);
  EXPECT_EQ(BodyOf(block.GetSize()),
            std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize()));
}

TEST_F(DownloaderTest, TheExtraHeaderGoesAsItStandsAndMayAddNoLines) {
  CDynamicMemoryBlock block;
  CMemoryWinInetDownloader memory(block, Url("/headers"), u"x-data: abc\r\nX-Other: 1\r\n", nullptr,
                                  nullptr);
  ASSERT_EQ(1, memory.Download(0));
  // The server's reply lists the request headers it saw, one per line. Searching with the "\n"
  // included also checks that nothing was added to the value.
  const std::string seen(reinterpret_cast<const char *>(block.GetData()), block.GetSize());
  EXPECT_NE(std::string::npos, seen.find("x-data: abc\n")) << seen;
  EXPECT_NE(std::string::npos, seen.find("X-Other: 1\n"));
  EXPECT_EQ(std::string::npos, seen.find("Accept-Encoding"));

  // The first text has an empty line in the middle, which would end the headers and let the rest
  // pass for a second request. The second breaks a line with a lone "\n". Both make Download fail.
  for (const char16_t *bad : {u"x-data: a\r\n\r\nGET / HTTP/1.1\r\n", u"x-data: a\nHost: b\r\n"}) {
    CDynamicMemoryBlock none;
    CMemoryWinInetDownloader refused(none, Url("/headers"), bad, nullptr, nullptr);
    EXPECT_EQ(0, refused.Download(0));
  }
}

TEST_F(DownloaderTest, AUtf16AnswerEndsWithAZeroUnit) {
  CDynamicMemoryBlock block;
  CMemoryWinInetDownloader memory(block, Url("/utf16"), nullptr, nullptr, nullptr);
  // The argument 1 adds the closing zero unit, on which the string below relies, since it is built
  // from the pointer without a length.
  ASSERT_EQ(1, memory.Download(1));
  EXPECT_EQ(u"OK: done", std::u16string(reinterpret_cast<const char16_t *>(block.GetData())));
}

TEST_F(DownloaderTest, TheEnvironmentsProxyTunnelsHttps) {
  HttpsServer proxy(m_Dir, "proxy", true);
  ASSERT_TRUE(proxy.ready());
  // The address carries a user name and password, which the downloader has to split off before it
  // can connect to host and port.
  const std::string address = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()) + "/";
  setenv("https_proxy", address.c_str(), 1);
  CDynamicMemoryBlock block;
  CMemoryWinInetDownloader memory(block, Url("/ok?n=1234"), nullptr, nullptr, nullptr);
  ASSERT_EQ(1, memory.Download(0)) << NarrowText(memory.GetErrorText());
  EXPECT_EQ(1234u, block.GetSize());
  // Comparing the whole log proves that there was a single request and that it named the target by
  // host name and port.
  EXPECT_EQ("CONNECT localhost:" + std::to_string(m_Server->port()) + " HTTP/1.1\n",
            ReadBytes(proxy.File("proxy.log")));

  // A host that "no_proxy" names goes straight to the server.
  setenv("no_proxy", "example.test, localhost", 1);
  // The block still holds the 1234 bytes from before and this download adds to them; only the
  // proxy's log matters here, and it must not grow.
  CMemoryWinInetDownloader direct(block, Url("/ok?n=1"), nullptr, nullptr, nullptr);
  ASSERT_EQ(1, direct.Download(0));
  const std::string log = ReadBytes(proxy.File("proxy.log"));
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
}

TEST(ProxyList, EntriesAreReadByScheme) {
  struct Case {
    const char16_t *list;
    const char16_t *scheme;
    int result;
    const char *host;
    unsigned port;
  };
  // An entry without a scheme serves every scheme. Scheme names ignore case and the last match
  // wins: of one:81 and again:84 for http, the second is taken. An entry without a numeric port
  // gives no result.
  const Case cases[] = {
      {u"proxy.example:8080", u"http", 1, "proxy.example", 8080},
      {u"proxy.example:8080", u"https", 1, "proxy.example", 8080},
      {u"http=one:81 https=two:82 ftp=three:83", u"https", 1, "two", 82},
      {u"http=one:81 HTTP=again:84", u"http", 1, "again", 84},
      {u"http=one:81 https=two:82", u"gopher", 0, "unchanged", 1},
      // A single entry of the per-scheme form counts for its scheme only.
      {u"https=two:82", u"https", 1, "two", 82},
      {u"https=two:82", u"http", 0, "unchanged", 1},
      {u"proxy.example", u"http", 0, "unchanged", 1},
      {u"proxy.example:port", u"http", 0, "unchanged", 1},
      {u"", u"http", 0, "unchanged", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(NarrowText(c.list) + " for " + NarrowText(c.scheme));
    // These start values show that host and port are left alone when the function returns 0.
    KString host(u"unchanged");
    unsigned port = 1;
    EXPECT_EQ(c.result, CWinInetDownloader::ParseProxyList(c.list, c.scheme, host, port));
    EXPECT_EQ(c.host, NarrowText(host));
    EXPECT_EQ(c.port, port);
  }
}

TEST(ProxyList, TheEnvironmentGivesTheListAndTheBypass) {
  ProxyEnvironment saved;
  EXPECT_EQ("", NarrowText(CWinInetDownloader::ProxyListFromEnvironment()));
  setenv("http_proxy", "http://cache.example:3128/", 1);
  setenv("HTTPS_PROXY", "secure.example:3129", 1);
  // The scheme and the closing slash of the variable's value are dropped, and a value without a
  // scheme is taken as it is.
  EXPECT_EQ("http=cache.example:3128 https=secure.example:3129",
            NarrowText(CWinInetDownloader::ProxyListFromEnvironment()));
  KString host;
  unsigned port = 0;
  ASSERT_EQ(1, CWinInetDownloader::ReadAutoProxyInformation(u"https", host, port));
  EXPECT_EQ("secure.example", NarrowText(host));
  EXPECT_EQ(3129u, port);

  // An entry with a leading dot covers the domain itself and the hosts below it, but only at a
  // dot: "xinternal.example" ends in the same letters and is still not bypassed. Case is ignored.
  setenv("no_proxy", ".internal.example,storage.test", 1);
  EXPECT_EQ(1, CWinInetDownloader::IsProxyBypassed(u"a.internal.example"));
  EXPECT_EQ(1, CWinInetDownloader::IsProxyBypassed(u"internal.example"));
  EXPECT_EQ(1, CWinInetDownloader::IsProxyBypassed(u"STORAGE.test"));
  EXPECT_EQ(0, CWinInetDownloader::IsProxyBypassed(u"xinternal.example"));
  EXPECT_EQ(0, CWinInetDownloader::IsProxyBypassed(u"s3.amazonaws.com"));
  // A lone star bypasses the proxy for every host.
  setenv("no_proxy", "*", 1);
  EXPECT_EQ(1, CWinInetDownloader::IsProxyBypassed(u"s3.amazonaws.com"));
}

}  // namespace
