// Template-driven requests against a python3 http.server script that logs a user in with cookies,
// echoes uploads and answers some requests with a failure text.
#include "net/httprequest.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "tests/support/net_tools.h"
#include "tests/support/test_stores.h"

using namespace custrel_test;

namespace {

// The tests write request templates into a temporary folder and send them through a CHTTPRequest
// set up by Info, then judge the result and the response body. All but the time-out test talk to
// this script, which StartServer runs as a separate process. It binds port 0 and reports the port
// it got through a file that is renamed into place, so a reader never sees half a number. Cookies
// from one response stay in the CHTTPRequest and fill macros in later templates, so the order of
// requests matters.
const char kServerScript[] = R"PY(
import http.server, socketserver, ssl, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def reply(self, code, body, headers=(), length=True):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)
    def do_POST(self):
        if self.path == "/count":
            # Reads a large body in pieces and answers with its announced and received sizes.
            n = int(self.headers.get("Content-Length", "0"))
            got = 0
            while got < n:
                piece = self.rfile.read(min(1 << 20, n - got))
                if not piece:
                    break
                got += len(piece)
            return self.reply(200, b"announced=%d received=%d" % (n, got))
        data = self.body()
        if self.path == "/login":
            if data != b"user=ann&pass=s3cret":
                return self.reply(403, b"bad login " + data)
            return self.reply(200, b"welcome", [("Set-Cookie", "sid=abc123; Path=/"),
                                                ("Set-Cookie", "lang=en")])
        if self.path == "/upload":
            return self.reply(200, data, [("Set-Cookie", "late=1")])
        self.reply(404, b"none")
    def do_GET(self):
        if self.path == "/data":
            text = "cookie=%s sid=%s" % (self.headers.get("Cookie"), self.headers.get("X-Sid"))
            return self.reply(200, text.encode())
        if self.path == "/fail":
            return self.reply(200, b"<html>\x00ERROR: account locked</html>", length=False)
        if self.path == "/moved":
            return self.reply(302, b"", [("Location", "/data")])
        self.reply(404, b"none")

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    if len(sys.argv) > 4:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
)PY";

class TemplateRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_Dir.ok()); }

  // Starts the script (with TLS when asked) and returns its port, 0 when it did not come up.
  int StartServer(bool tls, bool clientCertificates = false) {
    WriteBytes(m_Dir.File("server.py"), kServerScript);
    // The script tells its arguments apart by position: port file, certificate, key, CA. A CA
    // without TLS has no effect, because the script looks for it only after a certificate and key.
    std::string command = "python3 '" + m_Dir.File("server.py") + "' '" + m_Dir.File("port") + "'";
    if (tls) command += " '" + m_Dir.File("server.pem") + "' '" + m_Dir.File("server.key") + "'";
    if (clientCertificates) command += " '" + m_Dir.File("ca.pem") + "'";
    m_Server = std::make_unique<BackgroundProgram>(command, m_Dir.File("server.log"));
    // The wait is at most 2,000 times 10 ms, about 20 seconds. A port file that is not empty is
    // complete, thanks to the rename. Start only one server in a test: a second call would find
    // the first one's file.
    for (int i = 0; i < 2000; ++i) {
      const std::string port = ReadBytes(m_Dir.File("port"));
      if (!port.empty()) return WaitForPort(unsigned(std::stoi(port))) ? std::stoi(port) : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  KString Path(const std::string &name) const {
    // 65001 is the UTF-8 code page.
    return KString::GetStringFromANSI(m_Dir.File(name).c_str(), 65001);
  }
  // The user and password fill $(USER) and $(PASS), and the script's "/login" accepts just this
  // pair. The upload file need not exist as long as no template asks for $(UPLOAD).
  CHTTPRequestInfo Info(int port, const char16_t *host = u"127.0.0.1") const {
    CHTTPRequestInfo info;
    info.Server.Address = host;
    info.Server.Port = port;
    info.Server.User = u"ann";
    info.Server.Password = u"s3cret";
    info.FileName = Path("upload.bin");
    return info;
  }
  void WriteTemplates() {
    // $(ContentLen) must count the body after its macros are filled in: "user=ann&pass=s3cret" is
    // 20 bytes. The script reads exactly the announced number, so a wrong count would spoil the
    // log-in.
    WriteBytes(
        m_Dir.File("seq01.req"),
        "POST /login HTTP/1.0\r\nContent-Length: $(ContentLen)\r\n\r\nuser=$(USER)&pass=$(PASS)");
    // The file's name is the template's with ".err" added, and its first line is the status
    // required. Without it a 403 would count as a success.
    WriteBytes(m_Dir.File("seq01.req.err"), "200\r\n");
    // $(Cookies) stands for the whole cookie text, and $(sid) for the value of the one cookie of
    // that name.
    WriteBytes(m_Dir.File("seq02.req"),
               "GET /data HTTP/1.0\r\nCookie: $(Cookies)\r\nX-Sid: $(sid)\r\n\r\n");
    WriteBytes(m_Dir.File("seq03.req"),
               "POST /upload HTTP/1.0\r\nContent-Length: $(ContentLen)\r\n\r\n[$(UPLOAD)]$(Proxy)");
  }

  // Members are destroyed in reverse order, so the server object goes before the folder that holds
  // its script and log.
  TextTempFolder m_Dir{"custrel_httpreq"};
  std::unique_ptr<BackgroundProgram> m_Server;
};

// The length is given explicitly because a body may contain zero bytes, as the upload and the
// "/fail" page do.
std::string Body(const CHTTPRecvData &r) {
  return std::string(reinterpret_cast<const char *>(r.GetBodyData()), r.m_Body.GetSize());
}

TEST_F(TemplateRequests, LoginCookiesReachTheNextRequestsAndUploadsAnnounceTheirLength) {
  const int port = StartServer(false);
  ASSERT_NE(0, port);
  WriteTemplates();
  std::string upload(1000, '\0');
  // 7 and 256 have no common factor, so the bytes run through all 256 values, zero and line ends
  // among them. Any treatment of the upload as text would show in the echo.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = char(i * 7);
  WriteBytes(m_Dir.File("upload.bin"), upload);

  CHTTPRequest request;
  request.SetRequestInfo(Info(port));
  CHTTPRecvData response;
  ASSERT_EQ(1, request.RequestFile(Path("seq01.req"), &response, nullptr, nullptr));
  EXPECT_EQ("welcome", Body(response));
  // Only the name=value pairs are kept, in the order received; "; Path=/" is dropped.
  EXPECT_EQ("sid=abc123; lang=en",
            std::string(CImmutableANSIString(request.GetRequestInfo().CookieText)));

  CHTTPRecvData data;
  ASSERT_EQ(1, request.RequestFile(Path("seq02.req"), &data, nullptr, nullptr));
  EXPECT_EQ("cookie=sid=abc123; lang=en sid=abc123", Body(data));

  // The body is "[", the file, "]" and the macro left as written: the server echoes it all.
  CHTTPRecvData echoed;
  ASSERT_EQ(1, request.RequestFile(Path("seq03.req"), &echoed, nullptr, nullptr));
  // The macro that stays as written counts towards the length: 1 + 1,000 + 1 + 8 makes 1,010
  // bytes. A smaller number would cut the echo short.
  EXPECT_EQ("[" + upload + "]$(Proxy)", Body(echoed));
  // A cookie of a later response changes nothing once the cookie text is set.
  EXPECT_EQ(2, request.GetCookies().GetSize());

  // The numbered sequence from the start: three exchanges, all successful.
  request.SetRequestInfo(Info(port));
  // The argument is the common start of the names, to which the number and ".req" are added.
  EXPECT_EQ(1, request.RequestFiles(Path("seq")));
  // A sequence without a first file is a failure, not an empty success.
  EXPECT_EQ(0, request.RequestFiles(Path("none")));
  // Through a proxy with a user, "$(Proxy)" is the Basic credential of the proxy's account.
  WriteBytes(m_Dir.File("proxy.req"), "GET /data HTTP/1.0\r\nX-Sid: $(Proxy)\r\n\r\n");
  // The name server.invalid can never resolve, so an answer proves that the connection went to the
  // proxy's address. The test server plays the proxy.
  CHTTPRequestInfo proxied = Info(0, u"server.invalid");
  proxied.Proxy.Address = u"127.0.0.1";
  proxied.Proxy.Port = port;
  proxied.Proxy.User = u"px";
  // The colon in the password must survive: the credential encodes "px:pw:1", and only the first
  // colon separates user from password.
  proxied.Proxy.Password = u"pw:1";
  request.SetRequestInfo(proxied);
  CHTTPRecvData viaProxy;
  ASSERT_EQ(1, request.RequestFile(Path("proxy.req"), &viaProxy, nullptr, nullptr));
  const std::string credential = RunCommand(
      "python3 -c \"import base64; print(base64.b64encode(b'px:pw:1').decode(), end='')\"");
  // This template has no Cookie line, so the script prints Python's None.
  EXPECT_EQ("cookie=None sid=Basic " + credential, Body(viaProxy));

  // Without the upload file the upload fails, and so the request.
  std::filesystem::remove(m_Dir.File("upload.bin"));
  // The response pointer may be null when the caller wants only the result.
  EXPECT_EQ(0, request.RequestFile(Path("seq03.req"), nullptr, nullptr, nullptr));
}

// Each case writes a template and, if needed, its ".err" file, then sends the request with a new
// CHTTPRequest, so no cookies pass from one case to the next. The first three show that a redirect
// is not followed: the 302 itself is what gets judged.
TEST_F(TemplateRequests, ErrFilesJudgeStatusAndFailureText) {
  const int port = StartServer(false);
  ASSERT_NE(0, port);
  struct Case {
    const char *name;
    const char *request;
    const char *err;  // null: no ".err" file
    bool utf16;
    int ok;
  } cases[] = {
      {"no err file, any status", "GET /moved HTTP/1.0\r\n\r\n", nullptr, false, 1},
      {"expected 200, got 302", "GET /moved HTTP/1.0\r\n\r\n", "200\r\n", false, 0},
      {"expected 302", "GET /moved HTTP/1.0\r\n\r\n", "302\r\n", false, 1},
      // The reply has no length: it is read to the close, past a zero byte, and the text found.
      {"failure text without length", "GET /fail HTTP/1.0\r\n\r\n", "200\r\nERROR: account", false,
       0},
      {"failure text in UTF-16", "GET /fail HTTP/1.0\r\n\r\n", "200\r\nERROR:", true, 0},
      {"other text", "GET /fail HTTP/1.0\r\n\r\n", "200\r\nWARNING", false, 1},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string name = "case" + std::to_string(++n) + ".req";
    WriteBytes(m_Dir.File(name), c.request);
    if (c.err != nullptr) {
      std::string bytes = c.err;
      if (c.utf16) {
        // FF FE is the byte order mark of little-endian UTF-16. Each ASCII character is then
        // followed by a zero byte, so 'E' becomes 45 00.
        std::string wide = "\xFF\xFE";
        for (char ch : bytes) wide += std::string{ch, '\0'};
        bytes = wide;
      }
      WriteBytes(m_Dir.File(name + ".err"), bytes);
    }
    CHTTPRequest request;
    request.SetRequestInfo(Info(port));
    CHTTPRecvData response;
    EXPECT_EQ(c.ok, request.RequestFile(Path(name), &response, nullptr, nullptr)) << c.name;
    if (!c.ok) {
      // A response that was judged a failure is handed back empty, so a caller cannot use its body
      // by mistake.
      EXPECT_EQ(0u, response.m_Body.GetSize()) << c.name;
    }
  }
}

TEST_F(TemplateRequests, HTTPSRequestsVerifyTheServer) {
  ASSERT_TRUE(MakeTestCertificates(m_Dir));
  const int port = StartServer(true);
  ASSERT_NE(0, port);
  WriteTemplates();
  // The two rounds differ only in the trust file, so a refusal in the second comes from checking
  // the server's certificate.
  for (const bool trusted : {true, false}) {
    CHTTPRequest request;
    request.GetSocket().SetTrust(Path(trusted ? "ca.pem" : "other.pem"), nullptr);
    // "(ssl)" asks for TLS from the first byte, and the name must be localhost to match the
    // certificate.
    request.SetRequestInfo(Info(port, u"localhost(ssl)"));
    CHTTPRecvData response;
    EXPECT_EQ(trusted ? 1 : 0, request.RequestFile(Path("seq01.req"), &response, nullptr, nullptr));
    if (trusted) {
      EXPECT_EQ("welcome", Body(response));
    }
  }
}

TEST_F(TemplateRequests, CertificateAndKeyIdentifyTheClientToAServerThatAsks) {
  ASSERT_TRUE(MakeTestCertificates(m_Dir));
  // The second argument makes the script demand a client certificate issued by the test CA.
  const int port = StartServer(true, true);
  ASSERT_NE(0, port);
  WriteTemplates();
  for (const bool identified : {true, false}) {
    CHTTPRequest request;
    request.GetSocket().SetTrust(Path("ca.pem"), nullptr);
    request.SetRequestInfo(Info(port, u"localhost(ssl)"));
    CHTTPRecvData response;
    // The server's own certificate and key also serve for the client, since the script checks only
    // against ca.pem. The temporary Path strings live until the call has returned, so the pointers
    // stay valid throughout it.
    EXPECT_EQ(identified ? 1 : 0,
              request.RequestFile(
                  Path("seq01.req"), &response,
                  identified ? static_cast<const char16_t *>(Path("server.pem")) : nullptr,
                  identified ? static_cast<const char16_t *>(Path("server.key")) : nullptr));
    if (identified) {
      EXPECT_EQ("welcome", Body(response));
    }
  }
}

TEST_F(TemplateRequests, UploadsOfTwoGibibytesAndMoreAnnounceTheirTrueLength) {
  const int port = StartServer(false);
  ASSERT_NE(0, port);
  // A sparse file: 2 GiB and 5 bytes without taking the space.
  const uint64_t size = (uint64_t(2) << 30) + 5;
  // WriteBytes creates the empty file because resize_file can only change one that exists.
  WriteBytes(m_Dir.File("upload.bin"), "");
  std::filesystem::resize_file(m_Dir.File("upload.bin"), size);
  WriteBytes(m_Dir.File("count.req"),
             "POST /count HTTP/1.0\r\nContent-Length: $(ContentLen)\r\n\r\n<$(UPLOAD)>");
  CHTTPRequest request;
  request.SetRequestInfo(Info(port));
  CHTTPRecvData response;
  ASSERT_EQ(1, request.RequestFile(Path("count.req"), &response, nullptr, nullptr));
  // The two brackets add 2 to the file's 2,147,483,653 bytes. The total, 2,147,483,655, is above
  // 2,147,483,647, the largest signed 32-bit number, so a length held in an int would be wrong.
  // The script reports the announced and the received size, so both the header and the data are
  // checked.
  const std::string total = std::to_string(size + 2);
  EXPECT_EQ("announced=" + total + " received=" + total, Body(response));
}

// A server that takes the connection and the request but never answers: the request gives up
// after the network time-out instead of holding its thread for ever.
TEST_F(TemplateRequests, AServerThatNeverAnswersEndsTheRequestAfterTheTimeOut) {
  UseOwnStores("httprequest", m_Dir.File("registry"));
  MakeSettings();
  // The time-out comes from the settings, so this test needs stores of its own, and the value must
  // be in place before the request starts.
  pConfDB->SetValue(CNetworkSocket::TIMEOUT_SETTING, u"1");
  // The system takes the connection into the listener's queue; nobody ever reads or answers.
  CNetworkSocket listener;
  // Port 0 lets the system pick a free port, which GetSockName then reports.
  ASSERT_EQ(1, listener.Listen(0, 5));
  unsigned port = 0;
  ASSERT_EQ(1, listener.GetSockName(nullptr, port, 1));
  WriteBytes(m_Dir.File("silent.req"), "GET /data HTTP/1.0\r\n\r\n");
  CHTTPRequest request;
  request.SetRequestInfo(Info(int(port)));
  CHTTPRecvData response;
  // The start value differs from both results of RequestFile, so the 0 expected below must come
  // from the request itself.
  int result = -1;
  // The request runs in the first lambda. The second closes the listener, which gives a request
  // that hangs past the bound a way to end.
  EXPECT_TRUE(EndsWithin(
      30, [&] { return request.RequestFile(Path("silent.req"), &response, nullptr, nullptr); },
      [&] { listener.Close(); }, result));
  EXPECT_EQ(0, result);
  // This fixture has no TearDown, so the test undoes its own set-up, the settings before the
  // stores.
  DeleteSettings();
  ReleaseOwnStores();
}

}  // namespace
