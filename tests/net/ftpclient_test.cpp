// The FTP client's control dialogue against a server that plays a script: the nine proxy kinds
// as a table, multi-line replies, a close in the middle of a reply, an endless reply on the
// injected clock, replies that must not pass for success, refused line breaks, the special
// encoded log-on (judged by python's zlib and Blowfish), the data connection's address, a short
// download, and the protocol dump.
#include "net/ftpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "support/drive_path.h"
#include "support/ftp_servers.h"
#include "support/helper_process.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

std::string Narrow(const KString &text) { return NarrowText(text); }

// Puts a '\n' after every message, so that a test can search for several messages in a row with a
// single find.
std::string Joined(const KStringArray &lines) {
  std::string out;
  for (int i = 0; i < lines.GetSize(); ++i) out += Narrow(lines[i]) + "\n";
  return out;
}

// The lines a client sends after a log-on, and the replies that let it through.
const std::vector<std::string> kAfterLogon = {"R", "S 257 \"/home/peer\" is the current folder",
                                              "R", "S 215 UNIX Type: L8"};

// Takes the first list by value and extends that copy, so shared lists such as kAfterLogon stay
// unchanged and calls can be nested to build a longer script.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test writes a script for FtpScriptServer, lets a real client talk to it and compares the
// commands the server received. In a script an "S" step sends a reply line and an "R" step waits
// for one command.
class FtpClientTest : public ::testing::Test {
 protected:
  // The stores come first, because the settings are made in them; TearDown deletes the settings
  // before it releases the stores.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("ftpclient", m_Dir.File("registry"));
    MakeSettings();
  }
  void TearDown() override {
    // The clock and the default trust belong to the whole process. They are put back here so that
    // they do not reach the next test, even when this one stopped at an ASSERT.
    pf::SetClock(nullptr);
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  // The paths are quoted because they become part of a command line. The two files exist only
  // after TrustTestCA has made them, so a test calls that before it starts a server with these
  // arguments.
  std::string TLSArgs() const {
    return Quoted(m_Dir.File("server.pem")) + " " + Quoted(m_Dir.File("server.key"));
  }
  // Makes the test certificates in the test's folder and has client sockets trust their CA. A
  // failed ASSERT leaves only this helper, not the test.
  void TrustTestCA() {
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
  }
  // A direct log-on of user "ann" (password "pw") to the script server.
  int LogOn(CFTPclient &client, const FtpScriptServer &server, int passive = 1,
            const char16_t *host = u"127.0.0.1") {
    CFTPclient::CProxyInfo proxy;
    return client.LogOnToServer(host, static_cast<int>(server.port()), u"ann", u"pw", u"", proxy,
                                passive);
  }

  TextTempFolder m_Dir{"ftpclient"};
};

// ---- the log-on through the proxy kinds ----

struct ProxyCase {
  // Text, not a number, because the client's ProxyType is text too.
  const char *type;
  // Replies to the log-on commands, in order; the commands the server must have received.
  std::vector<std::string> replies;
  // Holds one command for each reply and only those of the log-on itself; the test adds PWD, SYST
  // and QUIT for cases that succeed.
  std::vector<std::string> commands;
  int result;
};

// The replies steer the dialogue as much as the proxy type does. 331 asks for a password, 332 for
// an account, and 230 means that nothing more is wanted. In case 2 "230 proxy ok" answers USER pu,
// so PASS pp is never sent; in case 4 "230 in" answers USER ann, so PASS pw is left out. Type 8
// packs both users and both passwords into one pair of commands.
TEST_F(FtpClientTest, LogsOnThroughEachProxyKind) {
  // The target is "target.test" on port 2121, so the proxy commands carry "target.test:2121";
  // the connection goes to the proxy (the script server).
  const std::vector<ProxyCase> cases = {
      {"0", {"331 password", "332 account", "230 in"}, {"USER ann", "PASS pw", "ACCT acc"}, 1},
      {"1",
       {"331 proxy password", "230 proxy ok", "331 site ok", "331 password", "230 in"},
       {"USER pu", "PASS pp", "SITE target.test:2121", "USER ann", "PASS pw"},
       1},
      {"2",
       {"230 proxy ok", "331 password", "230 in"},
       {"USER pu", "USER ann@target.test:2121", "PASS pw"},
       1},
      {"3",
       {"220 connected", "331 password", "230 in"},
       {"OPEN target.test:2121", "USER ann", "PASS pw"},
       1},
      {"4",
       {"331 proxy password", "230 proxy ok", "230 in"},
       {"USER pu", "PASS pp", "USER ann"},
       1},
      {"5", {"331 password", "230 in"}, {"USER ann@target.test:2121", "PASS pw"}, 1},
      {"6",
       {"331 proxy password", "230 proxy ok", "331 password", "332 account", "230 in"},
       {"USER pu@target.test:2121", "PASS pp", "USER ann", "PASS pw", "ACCT acc"},
       1},
      {"7", {"331 password", "230 in"}, {"USER ann@target.test:2121 pu", "PASS pw"}, 1},
      {"8", {"331 password", "230 in"}, {"USER ann@pu@target.test:2121", "PASS pw@pp"}, 1},
      // SITE must be answered with class 3: a class-2 answer fails the log-on.
      {"1", {"230 proxy ok", "200 site done"}, {"USER pu", "SITE target.test:2121"}, 0},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const ProxyCase &c = cases[n];
    SCOPED_TRACE(std::string("proxy type ") + c.type + " case " + std::to_string(n));
    // The greeting comes first, then an "R" and an "S" for each reply. Type 5 thus becomes: 220,
    // wait, 331, wait, 230, followed by the steps for PWD, SYST and QUIT.
    std::vector<std::string> steps = {"S 220 proxy ready"};
    for (const std::string &reply : c.replies) {
      steps.push_back("R");
      steps.push_back("S " + reply);
    }
    // After a refused log-on the client sends nothing more, so such a script ends with its last
    // reply. The final "R" of the others takes the QUIT.
    if (c.result == 1) steps = Concat(steps, Concat(kAfterLogon, {"R"}));
    FtpScriptServer server(m_Dir, "proxy" + std::to_string(n), steps);
    ASSERT_TRUE(server.ready());
    // The proxy is filled in for type 0 as well, which makes that case prove that the fields are
    // ignored and not merely empty.
    CFTPclient::CProxyInfo proxy;
    proxy.ProxyType = WideText(c.type);
    proxy.ProxyHost = u"127.0.0.1";
    proxy.ProxyPort = static_cast<int>(server.port());
    proxy.ProxyUser = u"pu";
    proxy.ProxyPassword = u"pp";
    // Type 0 ignores the proxy: the target is then the script server itself.
    const bool direct = std::string(c.type) == "0";
    CFTPclient client;
    const int r = client.LogOnToServer(direct ? u"127.0.0.1" : u"target.test",
                                       direct ? static_cast<int>(server.port()) : 2121, u"ann",
                                       u"pw", u"acc", proxy, 1);
    EXPECT_EQ(c.result, r) << Joined(client.GetMessages());
    if (r == 1) {
      // The server names the folder without a slash at the end; the client adds it.
      EXPECT_EQ("/home/peer/", Narrow(client.GetHomeFolder()));
      client.LogOffServer();
    }
    std::string expected;
    for (const std::string &command : c.commands) expected += command + "\n";
    if (r == 1) expected += "PWD\nSYST\nQUIT\n";
    EXPECT_EQ(expected, server.Received());
  }
}

// The message list stays empty for type 9, so the type is turned down before any dialogue begins.
// In the second half type 2 has no host: the server sees a plain "USER ann" instead of the proxy's
// user.
TEST_F(FtpClientTest, ProxyTypeAboveEightFailsAtOnceAndAnEmptyProxyHostGoesDirect) {
  CFTPclient client;
  CFTPclient::CProxyInfo proxy;
  proxy.ProxyType = u"9";
  proxy.ProxyHost = u"127.0.0.1";
  proxy.ProxyPort = 1;
  EXPECT_EQ(0, client.LogOnToServer(u"127.0.0.1", 1, u"ann", u"pw", u"", proxy, 1));
  EXPECT_EQ(0, client.GetMessages().GetSize());

  FtpScriptServer server(m_Dir, "direct",
                         Concat({"S 220 hi", "R", "S 331 pw", "R", "S 230 in"}, kAfterLogon));
  ASSERT_TRUE(server.ready());
  proxy.ProxyType = u"2";
  proxy.ProxyHost.Empty();
  EXPECT_EQ(1, client.LogOnToServer(u"127.0.0.1", static_cast<int>(server.port()), u"ann", u"pw",
                                    u"", proxy, 1));
  client.LogOffServer();
  // The script has no step left that would read the QUIT, so it is missing from the received
  // commands.
  EXPECT_EQ("USER ann\nPASS pw\nPWD\nSYST\n", server.Received());
}

// ---- replies ----

TEST_F(FtpClientTest, MultiLineRepliesEndOnlyAtTheirOwnCodeAndABlank) {
  // "220-" opens the reply and only "220 " closes it. The lines between are the ones that could be
  // taken for the end: the same code with a hyphen, another code with a blank, a line too short
  // for a code, and an empty line.
  FtpScriptServer server(m_Dir, "multi",
                         Concat({"S 220-Welcome", "S 220-still 220 inside", "S 221 another code",
                                 "S 22", "S ", "S 220 ready", "R", "S 230 in"},
                                kAfterLogon));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server)) << Joined(client.GetMessages());
  const std::string messages = Joined(client.GetMessages());
  // Every line of the reply reaches the message list in order, the empty one included, which is
  // why two breaks follow "22".
  EXPECT_NE(std::string::npos, messages.find("220-Welcome\n220-still 220 inside\n221 another "
                                             "code\n22\n\n220 ready\n230 in\n"))
      << messages;
  // No PASS here, because the server answered USER with 230.
  EXPECT_EQ("USER ann\nPWD\nSYST\n", server.Received());
}

TEST_F(FtpClientTest, AServerThatClosesInsideAReplyEndsTheLogOn) {
  // The first script closes after a whole line that leaves the reply open, the second in the
  // middle of a line, before its line break has come.
  for (const char *last : {"S 220-hello", "X 220-hello\\r\\n220-cut"}) {
    SCOPED_TRACE(last);
    FtpScriptServer server(m_Dir, "cut", {last, "C"});
    ASSERT_TRUE(server.ready());
    CFTPclient client;
    // Starts at -1, so the 0 expected below can only come from the log-on itself.
    int r = -1;
    // Bounds the wait to 20 seconds. A client that kept waiting for the rest of the reply is freed
    // by the call that stops the server, and the test fails instead of hanging.
    ASSERT_TRUE(EndsWithin(
        20, [&] { return LogOn(client, server); }, [&] { server.Stop(); }, r));
    EXPECT_EQ(0, r);
    EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("Can't logon to server"));
  }
}

TEST_F(FtpClientTest, AnEndlessReplyIsEndedByTheWatchdogOnTheInjectedClock) {
  // One line every 10 ms for ever: a watch reset by every line would never fire.
  FtpScriptServer server(m_Dir, "endless", {"S 220-greeting", "E 220-more"});
  ASSERT_TRUE(server.ready());
  pf::FakeClock clock(0, 1000);
  // Has to be in place before the log-on starts, so that the client measures its waiting time on
  // this clock from the beginning.
  pf::SetClock(&clock);
  CFTPclient client;
  std::atomic<bool> running{true};
  // The log-on blocks while the endless reply runs, so it gets a thread of its own and this one
  // moves the clock.
  std::future<int> logon = std::async(std::launch::async, [&] {
    const int r = LogOn(client, server);
    running = false;
    return r;
  });
  // 10 seconds of the clock every 50 ms: the client's 120 seconds pass in well under 2 s.
  for (int i = 0; i < 400 && running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock.Advance(10000);
  }
  EXPECT_FALSE(running.load());
  // Without this, a log-on that is still running would make logon.get() wait for ever.
  if (running) server.Stop();
  EXPECT_EQ(0, logon.get());
  // The clock is a local object that the log-on's thread uses, so it is taken out only after get()
  // has shown that this thread is done, and before the object goes out of scope.
  pf::SetClock(nullptr);
  EXPECT_NE(std::string::npos,
            Joined(client.GetMessages()).find(NarrowText(CFTPclient::TIMEOUT_REPLY)));
  // The message list stays bounded however much the server sent.
  EXPECT_LE(client.GetMessages().GetSize(), 1000);
  server.Stop();
}

TEST_F(FtpClientTest, ARepliesClassIsItsOwnNeverThePreviousOne) {
  // Each session follows a class-2 reply (SYST): an empty line (DELE), a close (MKD) and a line
  // without a code (DELE on a connection that stays) are failures.
  const std::vector<std::string> logon = Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon);
  // Three sessions in one script, with "N" going on to the next connection. Each logs on in full,
  // so the last reply before the command under test is always "215 UNIX Type: L8". A client that
  // kept that class when the new reply had none would report success.
  FtpScriptServer server(
      m_Dir, "classes",
      Concat(Concat(Concat(logon, {"R", "S ", "N"}), Concat(logon, {"R", "C", "N"})),
             Concat(logon, {"R", "S hello", "R", "S 250 deleted"})));
  ASSERT_TRUE(server.ready());
  {
    // Each client lives in a block of its own, so its connection is gone before the next one logs
    // on. The clients are not logged off, hence no QUIT in the received commands.
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, server));
    EXPECT_EQ(0, client.DeleteFileW(u"gone.txt"));
  }
  {
    CFTPclient client;
    ASSERT_EQ(1, LogOn(client, server));
    EXPECT_EQ(0, client.CreateDirectoryW(u"new"));
  }
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server));
  // "hello" has no code, so the command fails, but the connection stays usable: the next DELE gets
  // its own 250 and succeeds.
  EXPECT_EQ(0, client.DeleteFileW(u"first"));
  EXPECT_EQ(1, client.DeleteFileW(u"second"));
  EXPECT_EQ(
      "USER ann\nPWD\nSYST\nDELE gone.txt\nUSER ann\nPWD\nSYST\nMKD new\nUSER ann\nPWD\nSYST\n"
      "DELE first\nDELE second\n",
      server.Received());
}

TEST_F(FtpClientTest, CommandsFailOnceTheServerClosed) {
  FtpScriptServer server(m_Dir, "closed",
                         Concat(Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon),
                                {"R", "S 350 ready for RNTO", "R", "C"}));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server));
  // RNFR is answered with 350, which asks for the second half; the server then reads RNTO and
  // closes without a reply.
  EXPECT_EQ(0, client.RenameFile(u"a", u"b"));  // RNTO met the close
  // After the close the client counts as logged off, and later calls fail without reaching the
  // server: the commands it received end with "RNTO b".
  EXPECT_EQ(0, client.DeleteFileW(u"x"));
  EXPECT_EQ(0, client.CreateDirectoryW(u"y"));
  EXPECT_EQ(0, client.IsLogged());
  EXPECT_EQ("USER ann\nPWD\nSYST\nRNFR a\nRNTO b\n", server.Received());
}

TEST_F(FtpClientTest, LineBreaksInArgumentsAreRefusedBeforeAnythingIsSent) {
  {
    FtpScriptServer server(m_Dir, "nologon", {"S 220 hi", "R", "S 230 in", "R", "S 257 \"/\""});
    ASSERT_TRUE(server.ready());
    CFTPclient client;
    CFTPclient::CProxyInfo proxy;
    // The pair and each of its two characters alone must be refused. If such a password were sent
    // as it is, the server could read "DELE x" as a command of its own.
    for (const char16_t *password : {u"pw\r\nDELE x", u"pw\nDELE x", u"pw\rDELE x"}) {
      EXPECT_EQ(0, client.LogOnToServer(u"127.0.0.1", static_cast<int>(server.port()), u"ann",
                                        password, u"", proxy, 1));
      EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("line break"));
    }
    EXPECT_EQ(0, client.LogOnToServer(u"127.0.0.1", static_cast<int>(server.port()),
                                      u"ann\r\nSITE x", u"pw", u"", proxy, 1));
    server.Stop();
  }
  // After the log-on the script waits for a single command. Anything that slipped through would be
  // recorded there in place of the QUIT.
  FtpScriptServer server(m_Dir, "refused",
                         Concat(Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon), {"R"}));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server));
  EXPECT_EQ(0, client.DeleteFileW(u"a\r\nRMD /"));
  EXPECT_EQ(0, client.ChangeDirectory(u"x\ny", 1));
  // Only the second name holds a break, yet RNFR is not sent either: both names are checked before
  // the first command goes out.
  EXPECT_EQ(0, client.RenameFile(u"a", u"b\rc"));
  // The same holds for a transfer, whose TYPE, SIZE and data connection would come before the name
  // is needed in RETR; none of these commands appears.
  CFTPclient::CMoveFileInfo info(CFTPclient::DOWNLOAD);
  EXPECT_EQ(0, client.MoveFileW(u"a\r\nDELE b", WideText(m_Dir.File("local")), info));
  client.LogOffServer();
  EXPECT_EQ("USER ann\nPWD\nSYST\nQUIT\n", server.Received());
}

// ---- TLS and the special log-on ----

TEST_F(FtpClientTest, BytesInTheClearBehindAuthTLSFailTheSwitch) {
  TrustTestCA();
  // The "X" step sends both lines at once, so "230 injected" is already with the client when it
  // reads the 234. Kept until after the switch to TLS, it would look like a reply that came over
  // the protected connection. The client must give up instead.
  FtpScriptServer server(
      m_Dir, "inject", {"S 220 hi", "R", "X 234 go ahead\\r\\n230 injected\\r\\n", "T"}, TLSArgs());
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  EXPECT_EQ(0, LogOn(client, server, 1, u"localhost(ctrl)"));
  EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("in the clear"))
      << Joined(client.GetMessages());
  server.Stop();
}

TEST_F(FtpClientTest, TheSpecialLogOnGoesOnlyOverTLSAndItsPasswordDecodes) {
  TrustTestCA();
  {
    // Over plain FTP: refused before any connection.
    FtpScriptServer plain(m_Dir, "plainspecial", {"S 220 hi (token)", "R"});
    ASSERT_TRUE(plain.ready());
    CFTPclient client;
    // The suffix asks for the special log-on but for no TLS. It is lower case here and upper case
    // below, and both are recognised.
    EXPECT_EQ(0, LogOn(client, plain, 1, u"127.0.0.1(special_encrypt1)"));
    EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("only over TLS"));
    plain.Stop();
  }
  // The script begins with "T", so TLS starts before the greeting, as "(ssl)" asks. The text in
  // the greeting's parentheses is the key with which the client encodes the password.
  FtpScriptServer server(m_Dir, "special",
                         Concat({"T", "S 220 Welcome (Tok-3f9a) ready", "R", "S 200 PBSZ=0", "R",
                                 "S 200 protected", "R", "S 331 password", "R", "S 230 in"},
                                kAfterLogon),
                         TLSArgs());
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  CFTPclient::CProxyInfo proxy;
  ASSERT_EQ(
      1, client.LogOnToServer(u"localhost(ssl)(SPECIAL_ENCRYPT1)", static_cast<int>(server.port()),
                              u"ann", u"s3cret pw", u"", proxy, 1))
      << Joined(client.GetMessages());
  // Mode 2 is the result of "(ssl)", where the connection uses TLS from its first byte.
  EXPECT_EQ(2, client.GetTLSMode());
  client.LogOffServer();
  const std::string received = server.Received();
  // A find that returns 0 means the text starts this way. USER carries a fixed account name; the
  // real user travels inside the encoded PASS argument.
  ASSERT_EQ(0u, received.find("PBSZ 0\nPROT P\nUSER ftpxfer_acct_7\nPASS ")) << received;
  // Skips the five characters of "PASS ", so that encoded runs from there to the end of the line.
  const size_t pass = received.find("PASS ") + 5;
  const std::string encoded = received.substr(pass, received.find('\n', pass) - pass);
  // Python's Blowfish reads the block's words big-endian; the client's, little-endian.
  const std::string script =
      "import base64, sys, zlib, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "def swap(b):\n"
      "    return b''.join(b[i:i+4][::-1] for i in range(0, len(b), 4))\n"
      "data = swap(base64.b64decode(sys.argv[1]))\n"
      "d = Cipher(algorithms.Blowfish(b'Tok-3f9a'), modes.ECB()).decryptor()\n"
      "plain = swap(d.update(data) + d.finalize())\n"
      "sys.stdout.write(zlib.decompressobj().decompress(plain).decode('latin-1'))\n";
  // The script undoes the encoding from the outside in: base64, Blowfish, zlib. swap reverses each
  // group of four bytes, so 1 2 3 4 becomes 4 3 2 1, and is needed both before and after the
  // decryption because input and output words are turned alike. decompressobj stops at the end of
  // the zlib stream, so bytes that fill up the last 8-byte block do no harm.
  WriteBytes(m_Dir.File("decode.py"), script);
  int rc = -1;
  const std::string decoded =
      RunCommand("python3 " + Quoted(m_Dir.File("decode.py")) + " " + Quoted(encoded), &rc);
  EXPECT_EQ(0, rc);
  // The user and the password are joined with '=' before they are packed.
  EXPECT_EQ("ann=s3cret pw", decoded);
}

// ---- the data connection ----

const char *const kListingLine =
    "D -rw-r--r-- 1 peer peer 5 Mar 5 12:30 a file.txt\\r\\ndrwxr-xr-x 2 peer peer 4096 Jan 1 "
    "2020 sub\\r\\n";

TEST_F(FtpClientTest, PasvConnectsToTheControlPeerNotToTheAddressInTheReply) {
  FtpScriptServer server(
      m_Dir, "pasv",
      Concat(
          Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon),
          {// the first listing asks for the compressed form once
           "R", "S 500 unknown command", "R", "S 200 binary", "L", "R",
           "S 227 Entering Passive Mode (10,9,8,7,{P1},{P2})", "R", "S 350 restarting at 0", "R",
           "S 150 here it comes", kListingLine, "S 226 done",
           // the second goes straight to LIST
           "R", "S 200 binary", "L", "R", "S 227 Entering Passive Mode (192,0,2,1,{P1},{P2})", "R",
           "S 350 restarting at 0", "R", "S 150 here it comes", kListingLine, "S 226 done", "R"}));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server));
  // The rounds differ in one command: the 500 to ZLIB_LIST_SUPPORT is remembered for the session,
  // so the second listing does not ask again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClassLinkList2<CFTPclient::CFileInfo> list;
    CFTPclient::CListingType type = CFTPclient::NO_LISTING;
    // Limits the checks of this round to its own messages. Not even the first round may show the
    // ZLIB question there, although it was sent.
    client.ClearMessages();
    ASSERT_EQ(1, client.ListCurrentDirectory(list, &type, 3)) << Joined(client.GetMessages());
    ASSERT_EQ(2u, list.GetCount());
    // GetFirst also sets the position from which GetNext goes on, so the order of these checks
    // matters.
    EXPECT_EQ("a file.txt", Narrow(list.GetFirst()->Name));
    EXPECT_EQ(5u, list.GetFirst()->Size);
    EXPECT_EQ("sub", Narrow(list.GetNext()->Name));
    EXPECT_EQ(CFTPclient::UNIX_LISTING, type);
    EXPECT_EQ(std::string::npos, Joined(client.GetMessages()).find("ZLIB"));
  }
  client.LogOffServer();
  EXPECT_EQ(
      "USER ann\nPWD\nSYST\nZLIB_LIST_SUPPORT\nTYPE I\nPASV\nREST 0\nLIST\nTYPE I\nPASV\n"
      "REST 0\nLIST\nQUIT\n",
      server.Received());
}

TEST_F(FtpClientTest, PortTakesTheDataConnectionOnlyFromTheServersAddress) {
  FtpScriptServer server(
      m_Dir, "port",
      Concat(
          Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon),
          {"R", "S 500 unknown command", "R", "S 200 binary", "R", "S 200 PORT ok", "R",
           "S 350 restarting at 0", "R", "O 127.0.0.2 -rw-r--r-- 1 x x 6 Mar 5 12:30 evil\\r\\n",
           "S 150 here it comes", "O 127.0.0.1 -rw-r--r-- 1 peer peer 5 Mar 5 12:30 good.txt\\r\\n",
           "S 226 done", "R"}));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server, 0));
  ClassLinkList2<CFTPclient::CFileInfo> list;
  ASSERT_EQ(1, client.ListCurrentDirectory(list, nullptr, 3)) << Joined(client.GetMessages());
  // One entry, "good.txt", shows that nothing from the refused connection was mixed into the list.
  ASSERT_EQ(1u, list.GetCount());
  EXPECT_EQ("good.txt", Narrow(list.GetFirst()->Name));
  EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("127.0.0.2 was refused"));
  client.LogOffServer();
  const std::string received = server.Received();
  // The last two numbers are the port, which changes with every run, so only the address part is
  // compared.
  EXPECT_NE(std::string::npos, received.find("PORT 127,0,0,1,")) << received;
}

TEST_F(FtpClientTest, ADownloadThatEndsShortFailsAndLeavesNoFile) {
  // SIZE promises 1000 bytes, the data connection brings the 10 of "only ten b", and the server
  // still reports 226. The count decides, not the closing reply.
  FtpScriptServer server(
      m_Dir, "short",
      Concat(Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon),
             {"R", "S 200 binary", "R", "S 213 1000", "L", "R",
              "S 227 Entering Passive Mode (127,0,0,1,{P1},{P2})", "R", "S 350 restarting at 0",
              "R", "S 150 sending", "D only ten b", "S 226 done", "R"}));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server));
  const std::string local = m_Dir.File("short.bin");
  // With a file already in place, its absence at the end shows that the failed download removes
  // the target, not just that none was created.
  WriteBytes(local, "earlier content");
  CFTPclient::CMoveFileInfo info(CFTPclient::DOWNLOAD);
  EXPECT_EQ(0, client.MoveFileW(u"big.bin", WideText(local), info));
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_NE(std::string::npos, Joined(client.GetMessages()).find("after 10 of 1000 bytes"))
      << Joined(client.GetMessages());
  client.LogOffServer();
  EXPECT_NE(std::string::npos, server.Received().find("SIZE big.bin\nPASV\nREST 0\nRETR big.bin"));
}

// Two odd replies with different weight: the 550 to SIZE only leaves the length unknown and the
// transfer goes on, while the PASV reply without parentheses ends it.
TEST_F(FtpClientTest, APasvReplyWithoutParenthesesFailsTheTransfer) {
  FtpScriptServer server(m_Dir, "nopasv",
                         Concat(Concat({"S 220 hi", "R", "S 230 in"}, kAfterLogon),
                                {"R", "S 200 binary", "R", "S 550 no", "R",
                                 "S 227 Entering Passive Mode 127,0,0,1,4,1", "R"}));
  ASSERT_TRUE(server.ready());
  CFTPclient client;
  ASSERT_EQ(1, LogOn(client, server));
  CFTPclient::CMoveFileInfo info(CFTPclient::DOWNLOAD);
  EXPECT_EQ(0, client.MoveFileW(u"f", WideText(m_Dir.File("f")), info));
  client.LogOffServer();
  // Neither REST nor RETR follows the PASV, but the session itself survives, as the QUIT shows.
  EXPECT_EQ("USER ann\nPWD\nSYST\nTYPE I\nSIZE f\nPASV\nQUIT\n", server.Received());
}

// ---- the protocol dump ----

// In a process of its own (the dump's presence is settled once per process): the library's
// folder is the given one, with "ftplog.txt" in it; one log-on with a password.
CUSTREL_TEST_HELPER(ftp_dump) {
  const std::string folder = argv[0];
  const unsigned port = static_cast<unsigned>(std::stoul(argv[1]));
  // An empty file is enough here: it is never loaded, and only its path is used, to tell the
  // client which folder the library lives in.
  WriteBytes(folder + "/custrel.so", "");
  SetCurrentModuleFileName(DefaultDrivePath(folder + "/custrel.so").c_str());
  UseOwnStores("ftpdump", folder + "/registry");
  MakeSettings();
  // The empty file switches the dump on, so it must exist before the first client is used; after
  // that the answer is settled for this process.
  WriteBytes(folder + "/ftplog.txt", "");
  int r = 0;
  {
    // The block ends the client's life before the settings and the stores it works with are taken
    // down.
    CFTPclient client;
    CFTPclient::CProxyInfo proxy;
    r = client.LogOnToServer(u"127.0.0.1", static_cast<int>(port), u"ann", u"s3cret", u"", proxy,
                             1);
    client.LogOffServer();
  }
  DeleteSettings();
  ReleaseOwnStores();
  // The test expects 0, so the 3 of a failed log-on cannot pass unnoticed as an empty or partial
  // dump.
  return r == 1 ? 0 : 3;
}

TEST_F(FtpClientTest, TheDumpIsUtf16AndHoldsNoPassword) {
  FtpScriptServer server(m_Dir, "dump",
                         Concat({"S 220 hi", "R", "S 331 pw", "R", "S 230 in"}, kAfterLogon));
  ASSERT_TRUE(server.ready());
  const std::string folder = m_Dir.File("prog");
  std::filesystem::create_directories(folder);
  // The server stays in this process and the client runs in the helper, which gets the port as
  // text. The dump is read only after the helper has ended.
  ASSERT_EQ(0, RunHelper("ftp_dump", {folder, std::to_string(server.port())}));
  const std::u16string dump = FromUtf16LeBytes(ReadBytes(folder + "/ftplog.txt"));
  // "<" marks a line received and ">" a line sent. The password's place after "PASS " is empty.
  // The QUIT is in the dump although the script has no step for it, because the client writes down
  // what it sends.
  EXPECT_EQ(
      u"< 220 hi\n> USER ann\n< 331 pw\n> PASS \n< 230 in\n> PWD\n"
      u"< 257 \"/home/peer\" is the current folder\n> SYST\n< 215 UNIX Type: L8\n> QUIT\n",
      dump);
}

}  // namespace
