// The socket's line and data reads over socket pairs, the accept wait, TLS against openssl
// s_server with a test CA, the time-outs of silent peers, and a close while another thread is
// about to use the connection.
#include "net/networksocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "net/ssltable.h"
#include "tests/support/net_tools.h"
#include "tests/support/test_stores.h"

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

// A pair whose reads each return one written packet: the splits of a test are exactly the
// reads the socket sees.
struct PacketPair {
  int fds[2] = {-1, -1};
  PacketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds)); }
  ~PacketPair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void Write(const std::string &bytes) const {
    ASSERT_EQ(ssize_t(bytes.size()), ::write(fds[1], bytes.data(), bytes.size()));
  }
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(NetworkSocketLines, EveryTwoAndThreeWaySplitGivesTheSameLines) {
  // Two lines, an empty line and raw bytes behind them; 0xE9 is one ANSI letter that must be
  // converted with its whole line, wherever a read ends.
  const std::string stream = "AB\r\nC\xE9\r\n\r\nxyz";
  const size_t n = stream.size();
  for (size_t i = 1; i < n; ++i) {
    for (size_t j = i; j < n; ++j) {
      PacketPair pair;
      CNetworkSocket socket(static_cast<SOCKET>(pair.fds[0]));
      pair.Write(stream.substr(0, i));
      if (j > i) pair.Write(stream.substr(i, j - i));
      pair.Write(stream.substr(j));
      pair.CloseWriter();
      KString line;
      ASSERT_EQ(1, socket.RecvLine(line)) << i << "," << j;
      EXPECT_EQ(u"AB", std::u16string(static_cast<const char16_t *>(line))) << i << "," << j;
      ASSERT_EQ(1, socket.RecvLine(line));
      EXPECT_EQ(u"C\u00e9", std::u16string(static_cast<const char16_t *>(line))) << i << "," << j;
      ASSERT_EQ(1, socket.RecvLine(line));
      EXPECT_TRUE(line.IsEmpty()) << i << "," << j;
      // What follows the last line end stays raw bytes for Recv.
      std::string rest;
      unsigned char buffer[16];
      int got;
      while ((got = socket.Recv(buffer, sizeof buffer)) > 0)
        rest.append(reinterpret_cast<char *>(buffer), size_t(got));
      EXPECT_EQ("xyz", rest) << i << "," << j;
    }
  }
}

TEST(NetworkSocketLines, LongLineComesInPartsAndClosedPeerEndsTheLastLine) {
  PacketPair pair;
  CNetworkSocket socket(static_cast<SOCKET>(pair.fds[0]));
  const std::string longLine(12000, 'q');
  std::thread writer([&] {
    for (size_t at = 0; at < longLine.size(); at += 1000) pair.Write(longLine.substr(at, 1000));
    pair.Write("\r\ntail");
    pair.CloseWriter();
  });
  KString first, second, third;
  ASSERT_EQ(1, socket.RecvLine(first));
  ASSERT_EQ(1, socket.RecvLine(second));
  ASSERT_EQ(1, socket.RecvLine(third));
  writer.join();
  EXPECT_GE(first.GetLength(), 10000);
  EXPECT_EQ(longLine, NarrowText(first) + NarrowText(second));
  EXPECT_EQ("tail", NarrowText(third));
}

TEST(NetworkSocketData, EarlyCloseReturnsWhatCameAndClosedObjectsFail) {
  PacketPair pair;
  CNetworkSocket socket(static_cast<SOCKET>(pair.fds[0]));
  pair.Write(std::string(40, 'd'));
  pair.CloseWriter();
  CDynamicMemoryBlock block;
  EXPECT_EQ(1, socket.RecvData(block, 100));
  EXPECT_EQ(40u, block.GetSize());

  CNetworkSocket none;
  unsigned char byte = 0;
  EXPECT_EQ(-1, none.Send(&byte, 1));
  EXPECT_EQ(-1, none.Recv(&byte, 1));
  EXPECT_EQ(0, none.SetSSLClientMode(u"localhost"));
}

TEST(NetworkSocketAccept, TimeOutRunsOnTheClockAndShutdownWakesTheWait) {
  CNetworkSocket server;
  ASSERT_EQ(1, server.Listen(0, 5));
  char address[16];
  unsigned port = 0;
  ASSERT_EQ(1, server.GetSockName(address, port, 1));
  ASSERT_NE(0u, port);

  {
    pf::FakeClock clock(0, 1000);
    pf::SetClock(&clock);
    // The wait ends only when the clock, not the real time, passes the time-out.
    std::atomic<bool> done{false};
    std::thread advance([&] {
      while (!done.load()) {
        clock.Advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    EXPECT_EQ(INVALID_SOCKET, server.Accept(nullptr, 5000));
    done = true;
    advance.join();
    EXPECT_GE(clock.MonotonicMs(), 6000u);
    pf::SetClock(nullptr);
  }

  CNetworkSocket client;
  ASSERT_EQ(1, client.Connect(u"127.0.0.1", int(port)));
  CSocketPeer peer;
  const SOCKET accepted = server.Accept(&peer, 5000);
  ASSERT_NE(INVALID_SOCKET, accepted);
  CNetworkSocket connection(accepted);
  EXPECT_EQ(client.GetSockName(address, port, 1), 1);
  EXPECT_EQ(htons(static_cast<uint16_t>(port)), peer.Port);

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Shutdown();
  });
  EXPECT_EQ(INVALID_SOCKET, server.Accept(nullptr, 0xFFFFFFFFul));
  stopper.join();
}

TEST(NetworkSocketConnect, UnknownHostAndClosedPortFail) {
  CNetworkSocket socket;
  EXPECT_EQ(0, socket.Connect(u"name.invalid", 80));
  EXPECT_EQ(0, socket.Connect(u"127.0.0.1", int(FreePort())));
  EXPECT_EQ(INVALID_SOCKET, socket.GetSocket());
  // Only the suffix in small letters asks for TLS; in capitals it stays part of the name.
  CNetworkSocket listener;
  ASSERT_EQ(1, listener.Listen(0, 1));
  unsigned port = 0;
  ASSERT_EQ(1, listener.GetSockName(nullptr, port, 1));
  EXPECT_EQ(0, socket.Connect(u"localhost(SSL)", int(port)));
  EXPECT_EQ(1, socket.Connect(u"localhost", int(port)));
}

// openssl s_server with a certificate of the test CA, on a free port.
class TLSServer {
 public:
  TLSServer(const TextTempFolder &dir, const std::string &certificate) : m_Port(FreePort()) {
    m_Program = std::make_unique<BackgroundProgram>(
        "openssl s_server -quiet -www -accept " + std::to_string(m_Port) + " -cert '" +
            dir.File(certificate) + "' -key '" + dir.File("server.key") + "'",
        dir.File(certificate + ".log"));
    m_Up = m_Program->ok() && WaitForPort(m_Port);
  }
  bool up() const { return m_Up; }
  int port() const { return int(m_Port); }

 private:
  unsigned m_Port;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Up = false;
};

class NetworkSocketTLS : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeTestCertificates(m_Dir)); }
  KString Path(const char *name) const {
    return KString::GetStringFromANSI(m_Dir.File(name).c_str(), 65001);
  }
  TextTempFolder m_Dir{"custrel_tls"};
};

TEST_F(NetworkSocketTLS, VerifiedServerAnswersAndEveryWrongPeerIsRefused) {
  TLSServer good(m_Dir, "server.pem");
  TLSServer expired(m_Dir, "expired.pem");
  ASSERT_TRUE(good.up());
  ASSERT_TRUE(expired.up());
  struct Case {
    const char *name;
    const char16_t *host;
    int port;
    const char *ca;
    const char *pin;
    bool accepted;
    const char *reason;  // a word of the refusal text
  } cases[] = {
      {"right name", u"localhost", good.port(), "ca.pem", nullptr, true, ""},
      {"wrong name", u"127.0.0.1", good.port(), "ca.pem", nullptr, false, "mismatch"},
      {"unknown CA", u"localhost", good.port(), "other.pem", nullptr, false, "refused"},
      {"system store only", u"localhost", good.port(), nullptr, nullptr, false, "refused"},
      {"expired", u"localhost", expired.port(), "ca.pem", nullptr, false, "expired"},
      {"pinned", u"localhost", good.port(), nullptr, "server.pem", true, ""},
      {"other pin", u"localhost", good.port(), nullptr, "ca.pem", false, "pinned"},
  };
  for (const Case &c : cases) {
    CNetworkSocket socket;
    socket.SetTrust(c.ca ? static_cast<const char16_t *>(Path(c.ca)) : nullptr,
                    c.pin ? static_cast<const char16_t *>(Path(c.pin)) : nullptr);
    KString host(c.host);
    host += u"(ssl)";
    const int ok = socket.Connect(host, c.port);
    EXPECT_EQ(c.accepted ? 1 : 0, ok) << c.name << ": " << NarrowText(socket.GetSSLErrorText());
    if (!c.accepted) {
      EXPECT_NE(std::string::npos, NarrowText(socket.GetSSLErrorText()).find(c.reason))
          << c.name << ": " << NarrowText(socket.GetSSLErrorText());
      // The refused handshake leaves the connection to the caller, who closes it.
      EXPECT_NE(INVALID_SOCKET, socket.GetSocket()) << c.name;
      continue;
    }
    ASSERT_GT(socket.SendString(u"GET / HTTP/1.0\r\n\r\n"), 0) << c.name;
    KString status;
    ASSERT_EQ(1, socket.RecvLine(status)) << c.name;
    EXPECT_EQ(0u, NarrowText(status).find("HTTP/1.0 200")) << c.name << ": " << NarrowText(status);
  }
}

TEST_F(NetworkSocketTLS, DefaultTrustServesSocketsWithoutTheirOwn) {
  TLSServer good(m_Dir, "server.pem");
  ASSERT_TRUE(good.up());
  CNetworkSocket::SetDefaultTrust(Path("ca.pem"), nullptr);
  {
    // s_server serves one connection at a time: this one ends before the next begins.
    CNetworkSocket trusting;
    EXPECT_EQ(1, trusting.Connect(u"localhost(ssl)", good.port()))
        << NarrowText(trusting.GetSSLErrorText());
  }
  CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
  CNetworkSocket plain;
  EXPECT_EQ(0, plain.Connect(u"localhost(ssl)", good.port()));
}

TEST_F(NetworkSocketTLS, MissingLibraryFunctionsRefuseTLSButPlainWorks) {
  TLSServer good(m_Dir, "server.pem");
  ASSERT_TRUE(good.up());
  custrel::net::SSLFunctions gaps = custrel::net::LinkedSSLTable();
  gaps.SSL_connect = nullptr;
  gaps.SSL_read = nullptr;
  custrel::net::SetSSLTable(&gaps);
  EXPECT_EQ(0, CNetworkSocket::IsSSLEnabled());
  CNetworkSocket socket;
  socket.SetTrust(Path("ca.pem"), nullptr);
  EXPECT_EQ(0, socket.Connect(u"localhost(ssl)", good.port()));
  EXPECT_NE(std::string::npos, NarrowText(socket.GetSSLErrorText()).find("missing"));
  socket.Close();
  EXPECT_EQ(1, socket.Connect(u"localhost", good.port()));
  custrel::net::SetSSLTable(nullptr);
  EXPECT_EQ(1, CNetworkSocket::IsSSLEnabled());
}

// ---- silent peers ----

class NetworkSocketTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("sockettimeouts", m_Dir.File("registry"));
    MakeSettings();
    pConfDB->SetValue(CNetworkSocket::TIMEOUT_SETTING, u"1");
  }
  void TearDown() override {
    DeleteSettings();
    ReleaseOwnStores();
  }
  TextTempFolder m_Dir{"custrel_sockettimeouts"};
};

TEST_F(NetworkSocketTimeouts, ConnectAndHandshakeToASilentPeerGiveUp) {
  EXPECT_EQ(300000u, [] {
    pConfDB->SetValue(CNetworkSocket::TIMEOUT_SETTING, u"");
    const uint32_t ms = CNetworkSocket::GetNetworkTimeoutMs();
    pConfDB->SetValue(CNetworkSocket::TIMEOUT_SETTING, u"1");
    return ms;
  }());
  struct Case {
    const char *what;
    int backlogFill;  // connections that fill the listener's queue first
    const char16_t *suffix;
  };
  // A listener that never accepts: with its queue full the system drops the connection request
  // (the connect waits); with room the connection is made but nobody answers the handshake.
  const Case cases[] = {{"connect to a full queue", 1, u""}, {"TLS handshake", 0, u"(ssl)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CNetworkSocket listener;
    ASSERT_EQ(1, listener.Listen(0, c.backlogFill == 0 ? 5 : 0));
    unsigned port = 0;
    ASSERT_EQ(1, listener.GetSockName(nullptr, port, 1));
    std::vector<std::unique_ptr<CNetworkSocket>> fill;
    for (int i = 0; i < c.backlogFill; ++i) {
      fill.push_back(std::make_unique<CNetworkSocket>());
      ASSERT_EQ(1, fill.back()->Connect(u"127.0.0.1", int(port)));
    }
    CNetworkSocket socket;
    KString host(u"localhost");
    host += c.suffix;
    int result = -1;
    EXPECT_TRUE(EndsWithin(
        30, [&] { return socket.Connect(host, int(port)); }, [&] { listener.Close(); }, result));
    EXPECT_EQ(0, result);
  }
}

// ---- a close while another thread is about to use the connection ----

// A socket whose TLS state (kept from an earlier connection, none in use now) the test holds.
class HeldSocket : public CNetworkSocket {
 public:
  explicit HeldSocket(int fd) : CNetworkSocket(static_cast<SOCKET>(fd)) {
    m_pSSLContext = new CSSLContext;
  }
  CLockSemaphore &TLSLock() { return m_pSSLContext->Lock; }
};

// A send or receive that began before the close (it waits for the TLS lock) must not use the
// descriptor number after the close gave it back: a new connection takes the number at once.
TEST(NetworkSocketClose, ACallThatBeganBeforeTheCloseNeverReachesTheNextOwnerOfItsDescriptor) {
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "send" : "receive");
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    HeldSocket socket(pair[0]);
    ASSERT_NE(0, socket.TLSLock().Lock(0xFFFFFFFFu));
    std::atomic<int> result{-2};
    std::thread user([&] {
      unsigned char byte = 'x';
      result = sending ? socket.Send(&byte, 1) : socket.Recv(&byte, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The lock is this thread's (and taken again by the close); the other thread waits for it.
    socket.Close();
    int next[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, next));
    EXPECT_EQ(pair[0], next[0]);  // the number went to the new connection
    ASSERT_EQ(1, ::write(next[1], "y", 1));
    socket.TLSLock().UnLock();
    user.join();
    EXPECT_EQ(-1, result.load());
    char got = 0;
    EXPECT_EQ(-1, ::recv(next[1], &got, 1, MSG_DONTWAIT))
        << "the new connection got '" << got << "'";
    EXPECT_EQ(1, ::recv(next[0], &got, 1, MSG_DONTWAIT));  // its byte was not taken
    for (int fd : {pair[1], next[0], next[1]}) ::close(fd);
  }
}

}  // namespace
