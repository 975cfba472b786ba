// The listening server and the HTTP exchange, answered to curl over plain HTTP and HTTPS, the
// request parsing over socket pairs, clients that send nothing, and accepts that fail for want of
// descriptors.
#include "net/httpserv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/thread.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "net/networkserver.h"
#include "tests/support/helper_process.h"
#include "tests/support/net_tools.h"
#include "tests/support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

using namespace custrel_test;

namespace {

// What the connection procedure serves: files below the root, and a form page for POST.
struct Site {
  KString Root;
  KString FormTemplate;
  KString Key;  // with a key and certificate the site speaks HTTPS
  KString Certificate;
};
Site *g_site = nullptr;

DWORD ServeConnection(LPVOID argument) {
  const SOCKET handle = reinterpret_cast<SOCKET>(argument);
  CHTTPServ serv(static_cast<unsigned int>(handle), 1);
  if (!g_site->Key.IsEmpty() &&
      serv.GetSocket().SetSSLServerMode(g_site->Key, g_site->Certificate) == 0)
    return 1;
  CHTTPRecvData request;
  if (serv.RecvHTTPHeader(request) < 0) return 1;
  request.ParseHTTPCommand(1);
  if (request.m_Method == u"POST") {
    request.AddVar(u"$(Host)", u"FILE_BODY_" + g_site->Root + u"/page.txt");
    CDynamicMemoryBlock page;
    if (CHTTPServ::AllocFileForSend(page, g_site->FormTemplate, request) == 0) return 1;
    const DWORD length = page.GetSize() - 2;
    serv.SendHeader(200, length, u"text/html");
    serv.GetSocket().SendAll(page.GetData(), length);
    return 0;
  }
  KString path;
  if (CHTTPServ::ResolveURLPath(g_site->Root, request.GetURL(), path) == 0) {
    serv.SendHeader(404, 0, u"text/plain");
    return 0;
  }
  serv.SendFileBody(path);
  return 0;
}

class HTTPServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    std::filesystem::create_directories(m_Dir.File("root"));
    ASSERT_TRUE(WriteBytes(m_Dir.File("root/a b%.txt"), "spaced file\n"));
    ASSERT_TRUE(WriteBytes(m_Dir.File("root/page.txt"), "host page"));
    ASSERT_TRUE(WriteBytes(m_Dir.File("secret.txt"), "SECRET"));
    ASSERT_TRUE(WriteBytes(m_Dir.File("form.htm"), "<p>$(name)|$(note)|$(Host)</p>"));
    m_Site.Root = WideText(m_Dir.File("root"));
    m_Site.FormTemplate = WideText(m_Dir.File("form.htm"));
    g_site = &m_Site;
  }
  void TearDown() override {
    // Connection threads may still be ending after curl had its reply.
    CThreadManager::WaitForAllAttachedThreads();
    g_site = nullptr;
  }

  // Starts the server on a free port (a few tries: another test may take the port first).
  HANDLE Start(CNetworkServerInfo &server) {
    for (int i = 0; i < 5; ++i) {
      m_Port = FreePort();
      HANDLE h = server.Start(ServeConnection, m_Port);
      if (h != nullptr) return h;
    }
    return nullptr;
  }
  std::string Curl(const std::string &args, const std::string &path, bool https = false,
                   int *rc = nullptr) {
    const std::string url = std::string(https ? "https://localhost:" : "http://127.0.0.1:") +
                            std::to_string(m_Port) + path;
    return RunCommand("curl -s -S --path-as-is --max-time 20 " + args + " '" + url + "'", rc);
  }

  TextTempFolder m_Dir{"custrel_http"};
  Site m_Site;
  unsigned m_Port = 0;
};

TEST_F(HTTPServer, CurlGetsFilesAndPostsFormsOverPlainAndTLS) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    std::string caArgs;
    if (https) {
      ASSERT_TRUE(MakeTestCertificates(m_Dir));
      m_Site.Key = WideText(m_Dir.File("server.key"));
      m_Site.Certificate = WideText(m_Dir.File("server.pem"));
      caArgs = "--cacert '" + m_Dir.File("ca.pem") + "' ";
    }
    CNetworkServerInfo server;
    ASSERT_NE(nullptr, Start(server)) << NarrowText(server.GetErrorText());
    EXPECT_EQ(1, server.IsWorking());

    EXPECT_EQ("spaced file\n", Curl(caArgs, "/a%20b%25.txt", https));
    // Form values are text in the page: markup is escaped and a file reference stays a word;
    // the value the host set still names its file.
    const std::string page =
        Curl(caArgs + "--data-urlencode 'name=<b>Ann & Bo</b>' --data-urlencode 'note=FILE_BODY_" +
                 m_Dir.File("secret.txt") + "'",
             "/form", https);
    EXPECT_EQ("<p>&lt;b&gt;Ann &amp; Bo&lt;/b&gt;|FILE_BODY_" + m_Dir.File("secret.txt") +
                  "|host page</p>",
              page);
    int rc = 0;
    const std::string headers = Curl(caArgs + "-i", "/missing.txt", https, &rc);
    EXPECT_EQ(0u, headers.find("HTTP/1.0 404 OK")) << headers;

    server.Stop();
    EXPECT_EQ("Listen thread was stopped.", NarrowText(server.GetErrorText()));
    EXPECT_EQ(0, server.IsWorking());
  }
}

TEST_F(HTTPServer, PathsThatLeaveTheRootNeverReachAFile) {
  CNetworkServerInfo server;
  ASSERT_NE(nullptr, Start(server)) << NarrowText(server.GetErrorText());
  for (const char *path : {"/../secret.txt", "/%2E%2E/secret.txt", "/%2e%2e%2fsecret.txt",
                           "/..%5Csecret.txt", "/sub/../../secret.txt"}) {
    const std::string reply = Curl("-i", path);
    EXPECT_EQ(std::string::npos, reply.find("SECRET")) << path;
    EXPECT_EQ(0u, reply.find("HTTP/1.0 404")) << path << ": " << reply;
  }
  KString resolved;
  EXPECT_EQ(1, CHTTPServ::ResolveURLPath(u"/srv/www/", u"/./a//b.txt", resolved));
  EXPECT_EQ("/srv/www/a/b.txt", NarrowText(resolved));
  EXPECT_EQ(0, CHTTPServ::ResolveURLPath(u"/srv/www", u"/C:/x", resolved));
}

TEST_F(HTTPServer, SecondServerOnThePortAndRejectedConnections) {
  CNetworkServerInfo first;
  ASSERT_NE(nullptr, Start(first));
  CNetworkServerInfo second;
  EXPECT_EQ(nullptr, second.Start(ServeConnection, m_Port));
  EXPECT_EQ(0u, NarrowText(second.GetErrorText()).find("Another process uses the port."))
      << NarrowText(second.GetErrorText());
  EXPECT_EQ(nullptr, second.Start(ServeConnection, 0));
  // A port that a program listens on without the port lock: the bind fails.
  CNetworkSocket foreign;
  ASSERT_EQ(1, foreign.Listen(0, 1));
  unsigned taken = 0;
  ASSERT_EQ(1, foreign.GetSockName(nullptr, taken, 1));
  EXPECT_EQ(nullptr, second.Start(ServeConnection, taken));
  EXPECT_EQ(0u, NarrowText(second.GetErrorText()).find("Can't listen socket ["))
      << NarrowText(second.GetErrorText());
  EXPECT_EQ(0, second.IsWorking());
  first.Stop();

  std::atomic<int> refused{0};
  CNetworkServerInfo picky;
  picky.lpFuncParam = &refused;
  picky.lpAcceptFunc = [](void *context, SOCKET) {
    ++*static_cast<std::atomic<int> *>(context);
    return 0;
  };
  ASSERT_NE(nullptr, Start(picky));
  int rc = 0;
  Curl("", "/a%20b%25.txt", false, &rc);
  EXPECT_NE(0, rc);
  Curl("", "/a%20b%25.txt", false, &rc);
  EXPECT_EQ(2, refused.load());
  EXPECT_EQ(1, picky.IsWorking());
}

// Serves the port given until the stop file appears; the ready file says it serves.
CUSTREL_TEST_HELPER(serve_port) {
  CNetworkServerInfo server;
  if (server.Start(ServeConnection, unsigned(std::stoul(argv[0]))) == nullptr) return 1;
  WriteBytes(argv[1], "up");
  while (!std::filesystem::exists(argv[2]))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.Stop();
  return 0;
}

TEST_F(HTTPServer, AServerOfAnotherProcessHoldsItsPort) {
  const unsigned port = FreePort();
  const std::string ready = m_Dir.File("ready"), stop = m_Dir.File("stop");
  const pid_t child = StartHelper("serve_port", {std::to_string(port), ready, stop});
  ASSERT_GT(child, 0);
  for (int i = 0; i < 2000 && ReadBytes(ready) != "up"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  CNetworkServerInfo here;
  EXPECT_EQ(nullptr, here.Start(ServeConnection, port));
  EXPECT_EQ(0u, NarrowText(here.GetErrorText()).find("Another process uses the port."))
      << NarrowText(here.GetErrorText());
  EXPECT_EQ(1, here.IsWorking());
  WriteBytes(stop, "");
  EXPECT_EQ(0, WaitHelper(child));
  EXPECT_EQ(0, here.IsWorking());
}

// A plain client socket to the loopback port whose receives wait up to the seconds given.
int RawClient(unsigned port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends part of a request, or never begins its TLS handshake, is dropped after the
// network time-out: the server closes the connection and its thread ends.
TEST_F(HTTPServer, ClientsThatSendNothingAreDropped) {
  UseOwnStores("httpserv", m_Dir.File("registry"));
  MakeSettings();
  pConfDB->SetValue(CNetworkSocket::TIMEOUT_SETTING, u"1");
  ASSERT_TRUE(MakeTestCertificates(m_Dir));
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "no handshake" : "a request without end");
    m_Site.Key = https ? WideText(m_Dir.File("server.key")) : KString();
    m_Site.Certificate = https ? WideText(m_Dir.File("server.pem")) : KString();
    CNetworkServerInfo server;
    ASSERT_NE(nullptr, Start(server)) << NarrowText(server.GetErrorText());
    const int client = RawClient(m_Port, 30);
    ASSERT_GE(client, 0);
    if (!https) {
      ASSERT_EQ(16, ::send(client, "GET / HTTP/1.0\r\n", 16, 0));
    }
    char byte = 0;
    // 0: the server closed; -1: it still held the connection after 30 seconds.
    EXPECT_EQ(0, ::recv(client, &byte, 1, 0));
    ::close(client);
    server.Stop();
  }
  CThreadManager::WaitForAllAttachedThreads();
  DeleteSettings();
  ReleaseOwnStores();
}

// In a process of its own, with three descriptors to spare: serves the port, each connection
// answered "served" and held until the release file appears. Exit 0 when the server still
// serves at the stop file (no text of an end) and logged its failed accepts.
std::string g_release;
std::atomic<bool> g_hold{false};
std::atomic<int> g_failedAccepts{0};

DWORD HoldConnection(LPVOID argument) {
  CNetworkSocket connection(reinterpret_cast<SOCKET>(argument));
  connection.SendString(u"served\r\n");
  struct stat st {};
  while (g_hold.load() && ::stat(g_release.c_str(), &st) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

CUSTREL_TEST_HELPER(serve_few_descriptors) {
  g_release = argv[1];
  CNetworkServerInfo server;
  server.lpLogFunc = [](void *, const char16_t *text) {
    if (NarrowText(text).find("Accept failed [24 - ") == 0) ++g_failedAccepts;
  };
  const unsigned port = unsigned(std::stoul(argv[0]));
  if (server.Start(HoldConnection, port) == nullptr) return 1;
  {
    // One connection served while descriptors abound: the sanitizers check the types of virtual
    // calls with a pipe of their own, which they could not open later, and remember each check.
    CNetworkSocket warm;
    KString line;
    if (warm.Connect(u"127.0.0.1", int(port)) == 0 || warm.RecvLine(line) == 0) return 1;
    CThreadManager::WaitForAllAttachedThreads();
  }
  g_hold = true;
  // The signal file is opened while descriptors abound and written with a plain system call: a
  // stream opened later would leave the sanitizers' own checks without a descriptor.
  const int readyFd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (readyFd < 0) return 1;
  int highest = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit few = saved;
  few.rlim_cur = rlim_t(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 1;
  // Every free number below the limit taken, then three given back.
  std::vector<int> spare;
  for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
  for (int i = 0; i < 3 && !spare.empty(); ++i) {
    ::close(spare.back());
    spare.pop_back();
  }
  const bool signalled = ::write(readyFd, "up", 2) == 2;
  ::close(readyFd);
  if (!signalled) return 1;
  struct stat st {};
  while (::stat(argv[3], &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool serving = server.IsWorking() == 1 && server.GetErrorText().IsEmpty();
  for (const int fd : spare) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  server.Stop();
  CThreadManager::WaitForAllAttachedThreads();
  return serving && g_failedAccepts.load() > 0 ? 0 : 2;
}

// Connections beyond the descriptors of the server's process wait until descriptors come back,
// then are served: the server never stops on a failed accept.
TEST_F(HTTPServer, AFailedAcceptIsTriedAgainUntilDescriptorsComeBack) {
  const unsigned port = FreePort();
  m_Port = port;
  const std::string release = m_Dir.File("release"), ready = m_Dir.File("ready"),
                    stop = m_Dir.File("stop");
  const pid_t child =
      StartHelper("serve_few_descriptors", {std::to_string(port), release, ready, stop});
  ASSERT_GT(child, 0);
  for (int i = 0; i < 2000 && ReadBytes(ready) != "up"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ("up", ReadBytes(ready));
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(RawClient(port, 20));
    ASSERT_GE(clients.back(), 0);
  }
  // The first ones are served and held; the others find no descriptor for now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteBytes(release, "");
  int served = 0;
  for (const int client : clients) {
    char line[8] = {0};
    if (::recv(client, line, sizeof line, MSG_WAITALL) == 8 && std::string(line, 8) == "served\r\n")
      ++served;
    ::close(client);
  }
  EXPECT_EQ(10, served);
  WriteBytes(stop, "");
  EXPECT_EQ(0, WaitHelper(child));
}

// Request parsing, fed through a socket pair.
struct ParsedRequest {
  int result;
  CHTTPRecvData data;
};

ParsedRequest Parse(const std::string &bytes) {
  int fds[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  EXPECT_EQ(ssize_t(bytes.size()), ::write(fds[1], bytes.data(), bytes.size()));
  ::close(fds[1]);
  ParsedRequest parsed;
  CHTTPServ serv(static_cast<unsigned int>(fds[0]), 1);
  parsed.result = serv.RecvHTTPHeader(parsed.data);
  if (parsed.result >= 0) parsed.data.ParseHTTPCommand(1);
  return parsed;
}

TEST(HTTPRequestParsing, RequestLinesGiveTheirURLMethodAndValues) {
  struct Case {
    const char *request;
    int ok;
    const char *method;
    const char *url;
    const char *variables;  // name=value; ...
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 1, "GET", "/index.htm", ""},
      {"GET /a%20b?x=1&y=a+b HTTP/1.0\r\n\r\n", 1, "GET", "/a b", "$(x)=1;$(Y)=a b;"},
      {"POST /f?q=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nz=2", 1, "POST", "/f", "$(q)=1;"},
      {"POST /f HTTP/1.0\r\nContent-Length: 7\r\n\r\nz=2&w=3", 1, "POST", "/f", "$(z)=2;$(w)=3;"},
      {"POST /f HTTP/1.0\r\ncontent-length: 3\r\n\r\nz=2", 1, "POST", "/f", ""},
      {"POST /f HTTP/1.0\r\nContent-Length: 99\r\n\r\nz=2", 0, "", "", ""},
      // A body above the cap is refused before anything of it is read.
      {"POST /f HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\nz=2", 0, "", "", ""},
      {"NOBLANK\r\n\r\n", 0, "", "", ""},
  };
  for (const Case &c : cases) {
    ParsedRequest p = Parse(c.request);
    EXPECT_EQ(c.ok, p.result >= 0 ? 1 : 0) << c.request;
    if (!c.ok) continue;
    EXPECT_EQ(c.method, NarrowText(p.data.m_Method)) << c.request;
    EXPECT_EQ(c.url, NarrowText(p.data.GetURL())) << c.request;
    std::string vars = c.variables;
    for (size_t at = 0; at < vars.size();) {
      const size_t equals = vars.find('=', at), end = vars.find(';', at);
      const std::string name = vars.substr(at, equals - at);
      EXPECT_EQ(vars.substr(equals + 1, end - equals - 1),
                NarrowText(p.data.GetVariable(WideText(name))))
          << c.request << " " << name;
      at = end + 1;
    }
    EXPECT_EQ(p.data.m_VarNames.GetSize(), int(std::count(vars.begin(), vars.end(), ';')));
  }
  // A header without end is refused, not collected.
  std::string endless = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 300; ++i) endless += "X-Fill: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(-1, Parse(endless).result);
}

TEST(HTTPRequestBodies, BodyInFileIsWholeOrNothing) {
  std::string body(40000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 13 + 1);
  for (const bool complete : {true, false}) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::thread writer([&] {
      const std::string head =
          "PUT /x HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      const std::string all = head + (complete ? body : body.substr(0, 1000));
      EXPECT_EQ(ssize_t(all.size()), ::write(fds[1], all.data(), all.size()));
      ::close(fds[1]);
    });
    CHTTPServ serv(static_cast<unsigned int>(fds[0]), 1);
    CHTTPRecvData data;
    ASSERT_GT(serv.RecvHTTPHeader(data), 0);
    EXPECT_EQ(int64_t(body.size()), data.m_ContentLength);
    const KString path = serv.RecvHTTPBodyInFile(data, nullptr);
    writer.join();
    if (!complete) {
      EXPECT_TRUE(path.IsEmpty());
      continue;
    }
    ASSERT_FALSE(path.IsEmpty());
    // The temporary name is in the engine's path form: the file layer reads and removes it.
    CDynamicMemoryBlock stored;
    EXPECT_EQ(1, stored.AppendFile(path));
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(stored.GetData()), stored.GetSize()) ==
                body);
    CFileAPI::remove_file(path);
  }
}

// A body received into a file is capped like one held in memory: a larger one leaves no file.
TEST(HTTPRequestBodies, BodyInFileAboveTheCapIsRefused) {
  const uint64_t saved = CHTTPServ::MaxBodySize;
  CHTTPServ::MaxBodySize = 1000;
  const std::string tempFolder = [] {
    const KString temp = GetTempDirectory();
    std::string path;
    for (int i = 2; i < temp.GetLength(); ++i) path += temp[i] == u'\\' ? '/' : char(temp[i]);
    return path;
  }();
  // The temporary files of this thread (their names hold its id; other tests make their own).
  const std::string mark = "_" + std::to_string(custrel::platform::GetCurrentThreadId()) + "_";
  const auto temporaryFiles = [&] {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(tempFolder))
      n += entry.path().filename().string().find(mark) != std::string::npos;
    return n;
  };
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a length" : "to the close");
    const int before = temporaryFiles();
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const std::string body(5000, 'b');
    std::thread writer([&] {
      std::string all = "PUT /x HTTP/1.0\r\n";
      if (announced) all += "Content-Length: 5000\r\n";
      all += "\r\n" + body;
      ::send(fds[1], all.data(), all.size(), MSG_NOSIGNAL);
      ::close(fds[1]);
    });
    CHTTPServ serv(static_cast<unsigned int>(fds[0]), 1);
    CHTTPRecvData data;
    ASSERT_GT(serv.RecvHTTPHeader(data), 0);
    EXPECT_TRUE(serv.RecvHTTPBodyInFile(data, nullptr).IsEmpty());
    serv.GetSocket().Close();
    writer.join();
    EXPECT_EQ(before, temporaryFiles());
  }
  CHTTPServ::MaxBodySize = saved;
}

class DateProbe : public CHTTPServ {
 public:
  DateProbe() : CHTTPServ(0xFFFFFFFFu, 0) {}
  using CHTTPServ::GetGMTDateString;
};

TEST(HTTPServerDates, GMTDatesMatchTheCalendar) {
  struct Case {
    int64_t time;
    const char *text;
  } cases[] = {
      {0, "Thu, 1 Jan 1970 00:00:00 GMT"},
      {1735430400, "Sun, 29 Dec 2024 00:00:00 GMT"},
      {951782400 + 86399, "Tue, 29 Feb 2000 23:59:59 GMT"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.text, NarrowText(DateProbe::GetGMTDateString(c.time)));
}

}  // namespace
