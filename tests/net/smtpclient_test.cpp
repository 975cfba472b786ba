// The SMTP client against Debian's aiosmtpd on loopback (plain, STARTTLS and implicit TLS with a
// test CA, AUTH LOGIN), python's email parser judging what arrived; scripted servers for the
// dialogue's corners and the POP3 log-on; the Date header's zone judged by python's parser.
#include "net/smtpclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "support/drive_path.h"
#include "support/helper_process.h"
#include "support/mail_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

// Widens each item and keeps the order. An empty vector gives an empty array, which Send passes on
// for a message without attachments.
KStringArray Array(const std::vector<std::string> &items) {
  KStringArray out;
  for (const std::string &i : items) out.Add(WideText(i));
  return out;
}

// Each test gets its own temporary folder, settings store and settings. TearDown undoes the steps
// of SetUp in reverse, and the folder itself goes with the fixture object.
class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("smtpclient", m_Dir.File("registry"));
    // Comes after UseOwnStores, so that the settings are made in the test's own store; the tests
    // change them through pConfDB.
    MakeSettings();
  }
  void TearDown() override {
    // The default trust is static and so outlives the fixture. Without this reset the next test in
    // the process would still trust a CA file from a folder that is gone.
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  KString Path(const char *name) const { return WideText(m_Dir.File(name)); }
  // A failed ASSERT here leaves only this function, not the test that called it; the test runs on
  // with the trust unchanged. The trust has to be set before the client opens its connection.
  void TrustTestCA(const char *ca = "ca.pem") {
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    CNetworkSocket::SetDefaultTrust(Path(ca), nullptr);
  }
  // Gives one option string for the server's command line: the switch, then certificate and key.
  // The paths are quoted because the temporary folder's name may hold blanks.
  std::string TLSOptions(const char *kind) const {
    return std::string(kind) + " " + Quoted(m_Dir.File("server.pem")) + " " +
           Quoted(m_Dir.File("server.key"));
  }
  // Sends one message and folds both ways of failing into one number: SendMessageW's own result,
  // or -1 when it throws the server's reply as a KString. The reply is then in m_Thrown, which a
  // call that does not throw leaves as it was, so a caller that tests it has to set it first.
  int Send(CBaseSMTPClient &client, const char *subject, const std::vector<std::string> &to,
           const std::vector<std::string> &files = {}, const char *body = "text") {
    KStringArray recipients = Array(to);
    KStringArray attachments = Array(files);
    try {
      return client.SendMessageW(WideText(subject), u"backup@example.test", recipients, attachments,
                                 WideText(body), u"custrel test");
    } catch (const KString &reply) {
      m_Thrown = NarrowText(reply);
      return -1;
    }
  }

  TextTempFolder m_Dir{"custrel_smtp"};
  std::string m_Thrown;
};

TEST_F(SmtpClientTest, TwoMessagesOnOneConnectionArriveWhole) {
  SmtpServer server(m_Dir, "mail");
  ASSERT_TRUE(server.ready());
  std::string binary;
  // The factor 7919 is odd, so 256 neighbouring steps run through all byte values, and i / 253
  // shifts the pattern so that it does not simply repeat. The largest product, about 792 million,
  // still fits an int. As 100003 is 3 * 33334 + 1, the Base64 text ends in a padded group.
  for (int i = 0; i < 100003; ++i) binary += static_cast<char>((i * 7919 + i / 253) & 0xFF);
  // 46 is one byte more than a full Base64 line here holds: 45 bytes make 60 characters, and the
  // last byte goes to a line of its own.
  ASSERT_TRUE(WriteBytes(m_Dir.File("small.bin"), std::string(46, 'x')));
  ASSERT_TRUE(WriteBytes(m_Dir.File("archive.zip"), binary));
  // Enough recipients for a To header of many continuation lines.
  std::vector<std::string> to;
  for (int i = 0; i < 30; ++i) to.push_back("reader" + std::to_string(i) + "@example.test");

  CBaseSMTPClient client;
  ASSERT_EQ(1, client.OpenSMTPConnection(u"127.0.0.1", server.port(), u"", u""));
  // Mixes CRLF with bare LF, has lines that begin with a dot and one that is only a dot, which
  // would end the DATA phase if sent as it is, and ends without a line break.
  const char *body = "first line\r\n.\n..two\n.hidden\nlast";
  EXPECT_EQ(1, Send(client, "Set Ledger: archive", to,
                    {m_Dir.File("small.bin"), m_Dir.File("archive.zip")}, body));
  // The second message on the connection starts with RSET and has no MIME parts.
  EXPECT_EQ(1, Send(client, "Second", {"ops@example.test"}, {}, ".\n"));
  // A missing attachment ends the message unfinished.
  EXPECT_EQ(CBaseSMTPClient::ATTACHMENT_OPEN_FAILED,
            Send(client, "Third", {"ops@example.test"}, {m_Dir.File("missing.bin")}));
  client.CloseSMTPConnection();
  // Three sends but two mails: the message that was broken off for its missing attachment must not
  // have been delivered, not even in part.
  ASSERT_EQ(2, server.Count());

  const ParsedMail first = ParseMail(server.File(1, ".eml"), m_Dir.File("first"));
  ASSERT_EQ(0, first.rc);
  EXPECT_EQ("backup@example.test", first.Get("from"));
  // All 30 addresses have to come back in their order, which fails if the folding of the long To
  // header loses or splits one.
  EXPECT_EQ(to, first.All("to"));
  EXPECT_EQ("Set Ledger: archive", first.Get("subject"));
  EXPECT_EQ("1", first.Get("mime"));
  EXPECT_EQ("", first.Get("defects"));
  EXPECT_EQ((std::vector<std::string>{"small.bin", "archive.zip"}), first.All("attachment"));
  EXPECT_EQ(std::string(46, 'x'), first.Attachment("small.bin"));
  EXPECT_EQ(binary, first.Attachment("archive.zip"));
  // Dot-stuffing is undone by the server: every body line is as it was written.
  EXPECT_EQ("first line\n.\n..two\n.hidden\nlast\n", first.Text());
  // 46 bytes are two Base64 lines, of 60 and 4 characters.
  std::string lines = "\r\n";
  // Fifteen groups of "eHh4" are 45 times 'x', the full first line; the one 'x' that is left
  // becomes "eA==". The search includes the line breaks around both, so it checks where the lines
  // are cut and not just their content.
  for (int i = 0; i < 15; ++i) lines += "eHh4";
  EXPECT_NE(std::string::npos, server.Message(1).find(lines + "\r\neA==\r\n"));
  EXPECT_NE(std::string::npos, server.Record(1).find("\"reader29@example.test\""));

  const ParsedMail second = ParseMail(server.File(2, ".eml"), m_Dir.File("second"));
  EXPECT_EQ("0", second.Get("mime"));
  // The body was a single dot and a line break, and the client ends the text with one more break,
  // hence two. Only the first three characters are compared.
  EXPECT_EQ(".\n\n", second.Text().substr(0, 3));
  EXPECT_EQ(std::string::npos, server.Message(2).find("MIME-Version"));
}

TEST_F(SmtpClientTest, StartTLSCarriesTheLogOnAndAWrongPeerOrPasswordFails) {
  TrustTestCA();
  // The server insists on TLS before the log-on, so a client that skipped STARTTLS could not get
  // through.
  SmtpServer server(m_Dir, "mail", TLSOptions("--starttls") + " --auth ann:s3cret --require-tls");
  ASSERT_TRUE(server.ready());
  {
    // The block destroys the client, and that ends the connection without an explicit close,
    // before the server's mails are counted.
    CBaseSMTPClient client;
    ASSERT_EQ(1, client.OpenSMTPConnection(SmtpServer::Host(), server.port(), u"ann", u"s3cret"))
        << NarrowText(client.GetErrorText());
    EXPECT_EQ(1, Send(client, "Over TLS", {"ops@example.test"}));
  }
  ASSERT_EQ(1, server.Count());
  EXPECT_NE(std::string::npos, server.Record(1).find("\"tls\": true"));
  EXPECT_NE(std::string::npos, server.Record(1).find("\"login\": \"ann\""));

  CBaseSMTPClient wrong;
  EXPECT_EQ(0, wrong.OpenSMTPConnection(SmtpServer::Host(), server.port(), u"ann", u"guess"));
  EXPECT_NE(std::string::npos, NarrowText(wrong.GetErrorText()).find("refused the log-on"))
      << NarrowText(wrong.GetErrorText());
  EXPECT_NE(std::string::npos, server.AuthLog().find("LOGIN ann refused"));

  // A server whose certificate the trust does not vouch for gets nothing, not even the user.
  const std::string before = server.AuthLog();
  // From here another CA is trusted, so the same server certificate no longer verifies. The log
  // copied just before already holds the refused guess; if it is unchanged afterwards, this client
  // never got as far as a log-on, although its password is the right one.
  CNetworkSocket::SetDefaultTrust(Path("other.pem"), nullptr);
  CBaseSMTPClient untrusted;
  EXPECT_EQ(0, untrusted.OpenSMTPConnection(SmtpServer::Host(), server.port(), u"ann", u"s3cret"));
  EXPECT_NE(std::string::npos, NarrowText(untrusted.GetErrorText()).find("TLS"));
  EXPECT_EQ(before, server.AuthLog());
}

TEST_F(SmtpClientTest, ServerNameWithSslSpeaksTLSFromTheStart) {
  TrustTestCA();
  // (aiosmtpd offers AUTH on an implicit TLS connection only with its plain-connection switch.)
  SmtpServer server(m_Dir, "mail", TLSOptions("--smtps") + " --auth ann:s3cret --plain-auth");
  ASSERT_TRUE(server.ready());
  KString host(SmtpServer::Host());
  // The suffix on the server name is what selects TLS from the first byte; the port is passed as
  // usual and does not decide it.
  host += u"(ssl)";
  CBaseSMTPClient client;
  ASSERT_EQ(1, client.OpenSMTPConnection(host, server.port(), u"ann", u"s3cret"))
      << NarrowText(client.GetErrorText());
  EXPECT_EQ(1, Send(client, "SMTPS", {"ops@example.test"}));
  client.CloseSMTPConnection();
  ASSERT_EQ(1, server.Count());
  EXPECT_NE(std::string::npos, server.Record(1).find("\"login\": \"ann\""));
}

TEST_F(SmtpClientTest, PasswordGoesOverPlainConnectionsOnlyWhereTheSettingAllows) {
  // The server itself would take the password over a plain connection, so the refusal below can
  // only be the client's decision. The empty log shows that it is made before AUTH is sent.
  SmtpServer server(m_Dir, "mail", "--auth ann:s3cret --plain-auth");
  ASSERT_TRUE(server.ready());
  CBaseSMTPClient refused;
  EXPECT_EQ(0, refused.OpenSMTPConnection(u"127.0.0.1", server.port(), u"ann", u"s3cret"));
  EXPECT_NE(std::string::npos, NarrowText(refused.GetErrorText()).find("MailPlainPasswordServers"));
  EXPECT_EQ("", server.AuthLog());

  // The setting is a list divided by semicolons. The server stands second and behind a blank, so
  // this also covers the splitting and trimming of the entries.
  pConfDB->SetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING, u"mail.example.test; 127.0.0.1");
  CBaseSMTPClient allowed;
  ASSERT_EQ(1, allowed.OpenSMTPConnection(u"127.0.0.1", server.port(), u"ann", u"s3cret"));
  EXPECT_EQ(1, Send(allowed, "Plain", {"ops@example.test"}));
  allowed.CloseSMTPConnection();
  ASSERT_EQ(1, server.Count());
  EXPECT_NE(std::string::npos, server.Record(1).find("\"login\": \"ann\""));
}

TEST_F(SmtpClientTest, LineBreaksInHeaderValuesSendNothing) {
  SmtpServer server(m_Dir, "mail");
  ASSERT_TRUE(server.ready());
  // The file has to exist under this name; otherwise the client could answer
  // ATTACHMENT_OPEN_FAILED and the check of the name would not be tested.
  ASSERT_TRUE(WriteBytes(m_Dir.File("a\nBcc: x@evil.test"), "data"));
  struct Case {
    const char *what;
    std::string subject;
    std::string recipient;
    // Full path of the file to attach; empty means that the message has none.
    std::string attachment;
  };
  // Each row hides a line break in one value that goes into a command or header. The recipient
  // closes the angle bracket and starts a second RCPT TO, so a client that passed it on would
  // address two readers.
  const Case cases[] = {
      {"subject LF", "Archive\nBcc: x@evil.test", "ops@example.test", ""},
      {"subject CR", "Archive\rBcc: x@evil.test", "ops@example.test", ""},
      {"recipient", "Archive", "ops@example.test>\r\nRCPT TO:<x@evil.test", ""},
      {"file name", "Archive", "ops@example.test", m_Dir.File("a\nBcc: x@evil.test")},
  };
  // One connection serves all rows, so a refusal that left a half-written command or header behind
  // would spoil the rows after it and the proper message at the end.
  CBaseSMTPClient client;
  ASSERT_EQ(1, client.OpenSMTPConnection(u"127.0.0.1", server.port(), u"", u""));
  for (const Case &c : cases) {
    std::vector<std::string> files;
    if (!c.attachment.empty()) files.push_back(c.attachment);
    EXPECT_EQ(CBaseSMTPClient::HEADER_VALUE_REFUSED,
              Send(client, c.subject.c_str(), {c.recipient}, files))
        << c.what;
  }
  // The connection is still fit for a proper message.
  EXPECT_EQ(1, Send(client, "Proper", {"ops@example.test"}));
  client.CloseSMTPConnection();
  // Five sends, one mail: none of the four refused messages reached the server as a delivery.
  ASSERT_EQ(1, server.Count());
  EXPECT_EQ("Proper", ParseMail(server.File(1, ".eml"), m_Dir.File("p")).Get("subject"));
}

// The dialogue's corners, against servers that play a script.
TEST_F(SmtpClientTest, ScriptedServersShowTheDialogue) {
  struct Case {
    const char *what;
    // Steps the server plays in order: S sends a line, R reads one from the client, C closes the
    // connection. Further down, W waits, T switches to TLS and X sends several lines in one go.
    std::vector<std::string> script;
    const char16_t *password;
    int opened;
    int sent;  // SendMessageW's result, -1 for a thrown reply; 0: not tried
    std::vector<std::string> received;  // the commands, the host name cut off
  };
  // The user is "ann" in every row, so an empty password alone means that no log-on is tried: the
  // second row opens without AUTH although the server offers it. Where the server stays connected
  // the script ends in an R that takes the QUIT. After a refused STARTTLS the client must not go
  // on in the clear, so the open fails and only QUIT follows.
  const Case cases[] = {
      {"HELO after a refused EHLO",
       {"S 220 hi", "R", "S 500 what", "R", "S 250 ok", "R"},
       u"",
       1,
       0,
       {"EHLO", "HELO", "QUIT"}},
      {"AUTH announced on the second of three lines, but no password",
       {"S 220 hi", "R", "S 250-mail.test", "S 250-AUTH LOGIN PLAIN", "S 250 HELP", "R"},
       u"",
       1,
       0,
       {"EHLO", "QUIT"}},
      {"another greeting than 220", {"S 554 go away", "R"}, u"", 0, 0, {"QUIT"}},
      {"STARTTLS offered and then refused",
       {"S 220 hi", "R", "S 250-mail.test", "S 250 STARTTLS", "R", "S 454 not now", "R"},
       u"pw",
       0,
       0,
       {"EHLO", "STARTTLS", "QUIT"}},
      {"the server closes after MAIL FROM",
       {"S 220 hi", "R", "S 250 ok", "R", "C"},
       u"",
       1,
       -1,
       {"EHLO", "MAIL"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // As c is a reference into the table, &c - cases is the row number, which gives each server a
    // name of its own in the shared folder. Iterating by value would break this.
    ScriptedServer server(m_Dir, "smtp" + std::to_string(&c - cases), c.script);
    ASSERT_TRUE(server.ready());
    {
      // In the rows that open, the QUIT comes from the client's destructor, so the block has to
      // end before the received lines are read.
      CBaseSMTPClient client;
      EXPECT_EQ(c.opened,
                client.OpenSMTPConnection(u"127.0.0.1", server.port(), u"ann", c.password));
      if (c.opened == 0) {
        EXPECT_FALSE(client.GetErrorText().IsEmpty());
      }
      if (c.sent != 0) {
        // A marker that no reply would leave: finding it empty afterwards proves that the catch in
        // Send ran and stored an empty reply.
        m_Thrown = "none";
        EXPECT_EQ(c.sent, Send(client, "Archive", {"ops@example.test"}));
        EXPECT_EQ("", m_Thrown);  // the reply line of a closed connection is empty
      }
    }
    std::vector<std::string> commands;
    std::istringstream lines(server.Received());
    // Cuts each line at the first blank or colon: "MAIL FROM:<...>" becomes "MAIL", and "QUIT",
    // which has neither, stays whole.
    for (std::string line; std::getline(lines, line);)
      commands.push_back(line.substr(0, line.find_first_of(" :")));
    EXPECT_EQ(c.received, commands);
  }
}

TEST_F(SmtpClientTest, SilentServerEndsTheDialogueAfterTheTimeOut) {
  // Far below the 30 for which the scripts wait, so it is the client that gives up first.
  pConfDB->SetValue(CBaseSMTPClient::TIMEOUT_SETTING, u"1");
  // Two places to hang: this server falls silent after it has read EHLO, the next one never sends
  // a greeting. Both must end in the same error text.
  ScriptedServer greets(m_Dir, "greets", {"S 220 hi", "R", "W 30"});
  ScriptedServer silent(m_Dir, "silent", {"W 30"});
  ASSERT_TRUE(greets.ready());
  ASSERT_TRUE(silent.ready());
  for (const ScriptedServer *server : {&greets, &silent}) {
    CBaseSMTPClient client;
    EXPECT_EQ(0, client.OpenSMTPConnection(u"127.0.0.1", server->port(), u"", u""));
    EXPECT_NE(std::string::npos, NarrowText(client.GetErrorText()).find("no answer"))
        << NarrowText(client.GetErrorText());
  }
}

TEST_F(SmtpClientTest, POP3LogOnAnswers) {
  ASSERT_TRUE(MakeTestCertificates(m_Dir));
  CNetworkSocket::SetDefaultTrust(Path("ca.pem"), nullptr);
  // Certificate and key are given to the server in every row, but only the script with a T step
  // makes use of them.
  const std::string tls = Quoted(m_Dir.File("server.pem")) + " " + Quoted(m_Dir.File("server.key"));
  struct Case {
    const char *what;
    // Decides the first command as well: with true the client goes straight to USER, with false it
    // asks for STLS first and sends no user name if that is refused.
    bool plainAllowed;
    std::vector<std::string> script;
    int result;
    std::string received;
  };
  // The result tells where the log-on stopped: 2 at the greeting, 6 at USER, 7 at PASS, 9 where
  // TLS is needed but refused, and 1 only after STAT has been answered too. Nothing but QUIT
  // follows a refusal.
  const Case cases[] = {
      {"greeting without +OK", true, {"S -ERR busy", "R"}, 2, "QUIT\n"},
      {"user refused", true, {"S +OK ready", "R", "S -ERR who", "R"}, 6, "USER ann\nQUIT\n"},
      {"password refused",
       true,
       {"S +OK ready", "R", "S +OK", "R", "S -ERR no", "R"},
       7,
       "USER ann\nPASS s3cret\nQUIT\n"},
      {"log-on",
       true,
       {"S +OK ready", "R", "S +OK", "R", "S +OK", "R", "S +OK 0 0", "R"},
       1,
       "USER ann\nPASS s3cret\nSTAT\nQUIT\n"},
      {"no TLS and not allowed",
       false,
       {"S +OK ready", "R", "S -ERR no STLS", "R"},
       9,
       "STLS\nQUIT\n"},
      {"STLS",
       false,
       {"S +OK ready", "R", "S +OK begin", "T", "R", "S +OK", "R", "S +OK", "R", "S +OK 0 0", "R"},
       1,
       "STLS\nUSER ann\nPASS s3cret\nSTAT\nQUIT\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Written in every row, the empty value included, so that the permission of an earlier row
    // does not carry over.
    pConfDB->SetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING, c.plainAllowed ? u"localhost" : u"");
    ScriptedServer server(m_Dir, "pop" + std::to_string(&c - cases), c.script, tls);
    ASSERT_TRUE(server.ready());
    {
      CBaseSMTPClient client;
      EXPECT_EQ(c.result,
                client.OpenPOP3Connection(u"localhost", server.port(), u"ann", u"s3cret"));
      // Also called after a failed log-on; the expected lines hold exactly one QUIT either way.
      client.ClosePOP3Connection();
    }
    EXPECT_EQ(c.received, server.Received());
  }
}

// A server whose go-ahead for TLS comes with more lines in the same segment: what came in the
// clear is never read as if it had come through TLS (a man in the middle could so answer for the
// server), and the switch fails.
TEST_F(SmtpClientTest, BytesInTheClearBehindTheTLSGoAheadEndTheDialogue) {
  TrustTestCA();
  pConfDB->SetValue(CBaseSMTPClient::TIMEOUT_SETTING, u"5");
  const std::string tls = Quoted(m_Dir.File("server.pem")) + " " + Quoted(m_Dir.File("server.key"));
  {
    SCOPED_TRACE("SMTP");
    // The X step sends the go-ahead and a forged answer to EHLO together; the doubled backslashes
    // leave the \r\n for the server to expand. The steps after T are a complete dialogue under
    // TLS, so a client that wrongly carried on would not stall but show its commands in the
    // received lines.
    ScriptedServer server(m_Dir, "smtp",
                          {"S 220 hi", "R", "S 250-mail.test", "S 250 STARTTLS", "R",
                           "X 220 go ahead\\r\\n250-harness\\r\\n250 AUTH LOGIN", "T", "R",
                           "S 250-mail.test", "S 250 AUTH LOGIN", "R", "S 334 VXNlcm5hbWU6", "R",
                           "S 334 UGFzc3dvcmQ6", "R", "S 535 no", "R"},
                          tls);
    ASSERT_TRUE(server.ready());
    {
      CBaseSMTPClient client;
      EXPECT_EQ(0, client.OpenSMTPConnection(SmtpServer::Host(), server.port(), u"ann", u"s3cret"));
      EXPECT_NE(std::string::npos, NarrowText(client.GetErrorText()).find("in the clear"))
          << NarrowText(client.GetErrorText());
    }
    std::istringstream lines(server.Received());
    std::vector<std::string> commands;
    // Eight characters are enough to tell the lines apart: "STARTTLS" and the server's note "(no
    // TLS)" are exactly that long.
    for (std::string line; std::getline(lines, line);) commands.push_back(line.substr(0, 8));
    // The note in place of a third command shows that the client left without a TLS handshake. The
    // lambda evens out the host name before the comparison.
    EXPECT_EQ((std::vector<std::string>{"EHLO loc", "STARTTLS", "(no TLS)"}), [&] {
      // The host name of EHLO is this machine's.
      if (!commands.empty() && commands[0].rfind("EHLO ", 0) == 0) commands[0] = "EHLO loc";
      return commands;
    }());
  }
  {
    SCOPED_TRACE("POP3");
    // Under TLS the server refuses the password; the lines in the clear would have said yes.
    ScriptedServer server(
        m_Dir, "pop3",
        {"S +OK ready", "R", "X +OK begin TLS\\r\\n+OK injected user\\r\\n+OK injected pass", "T",
         "R", "S +OK", "R", "S -ERR refused", "R", "S +OK 0 0", "R"},
        tls);
    ASSERT_TRUE(server.ready());
    {
      CBaseSMTPClient client;
      // The code separates the possible outcomes: believing the lines in the clear would have
      // carried the client past USER and PASS, and dropping them quietly would have ended in the
      // refused password, which is 7 in the table of the log-on test.
      EXPECT_EQ(CBaseSMTPClient::POP3_CONNECT_FAILED,
                client.OpenPOP3Connection(u"localhost", server.port(), u"ann", u"s3cret"));
      EXPECT_NE(std::string::npos, NarrowText(client.GetErrorText()).find("in the clear"))
          << NarrowText(client.GetErrorText());
      client.ClosePOP3Connection();
    }
    // No USER, no PASS and not even a QUIT: the client sends nothing more once the switch has
    // failed.
    EXPECT_EQ("STLS\n(no TLS)\n", server.Received());
  }
}

// A server that offers neither STARTTLS nor AUTH (or whose offer was taken out of its reply on
// the way) gets nothing from a client with an account, and nothing at all where the settings ask
// for TLS; the plain-password setting names the servers that may be spoken to in the clear.
TEST_F(SmtpClientTest, WithoutTLSAnAccountOrTheRequireSettingSendsNothing) {
  // Started without options, the server offers neither STARTTLS nor AUTH, and all rows share it.
  SmtpServer server(m_Dir, "mail");
  ASSERT_TRUE(server.ready());
  struct Case {
    const char *what;
    const char16_t *user, *password;
    const char16_t *requireTLS;
    const char16_t *plainServers;
    bool sent;
    // Part of the error text, the name of the setting that stopped the client; empty where the
    // mail goes out.
    const char *reason;
  };
  // A server listed for plain passwords overrides both barriers: with an account the mail then
  // goes out without a log-on, as AUTH is not offered, and it passes even where TLS is required.
  // The value "0" counts the same as an empty setting.
  const Case cases[] = {
      {"account", u"ann", u"s3cret", u"", u"", false, "MailPlainPasswordServers"},
      {"account, server allowed", u"ann", u"s3cret", u"", u"127.0.0.1", true, ""},
      {"no account", u"", u"", u"", u"", true, ""},
      {"no account, TLS required", u"", u"", u"1", u"", false, "MailRequireTLS"},
      {"no account, TLS required, server allowed", u"", u"", u"1", u"127.0.0.1", true, ""},
      {"no account, not required", u"", u"", u"0", u"", true, ""},
  };
  int sent = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both settings are written for each row, so no row depends on the one before.
    pConfDB->SetValue(CBaseSMTPClient::REQUIRE_TLS_SETTING, c.requireTLS);
    pConfDB->SetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING, c.plainServers);
    CBaseSMTPClient client;
    const int opened = client.OpenSMTPConnection(u"127.0.0.1", server.port(), c.user, c.password);
    EXPECT_EQ(c.sent ? 1 : 0, opened) << NarrowText(client.GetErrorText());
    if (opened == 0) {
      EXPECT_NE(std::string::npos, NarrowText(client.GetErrorText()).find(c.reason))
          << NarrowText(client.GetErrorText());
      continue;
    }
    EXPECT_EQ(0, client.IsTLSConnection());
    EXPECT_EQ(1, Send(client, c.what, {"ops@example.test"}));
    client.CloseSMTPConnection();
    ++sent;
  }
  // Four of the six rows get through. The server's count would also show a mail that slipped out
  // of a refused row.
  EXPECT_EQ(sent, server.Count());
}

// Text and subject declare their character set: ASCII as it is, text that fits the ANSI code
// page in it, anything else in UTF-8 (the subject as RFC 2047 encoded words); python's mail
// parser gives every character back.
TEST_F(SmtpClientTest, TextOutsideTheCodePageArrivesWithItsCharacterSet) {
  SmtpServer server(m_Dir, "mail");
  ASSERT_TRUE(server.ready());
  struct Case {
    const char *subject, *body;  // UTF-8
    const char *charset;
  };
  // The subject has 127 bytes in UTF-8. An encoded word of 75 characters has 63 left inside its
  // frame, enough for 60 of Base64 or 45 bytes, so at least three words are needed.
  const std::string longSubject = "Sicherung " + std::string(40, 'x') + " \xc3\xa4\xe2\x98\x83 " +
                                  std::string(60, 'y') + " \xf0\x9f\x93\xa6 Ende";
  // The charset is that of the body. The second body is split into two literals because a hex
  // escape takes in every hex digit that follows: the "e" would otherwise become part of \x9f.
  const Case cases[] = {
      {"Ledger full", "plain text", "us-ascii"},
      {"Z\xc3\xbcrich",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus Z\xc3\xbcrich \xe2\x82\xac",
       "windows-1252"},
      {"Sch\xc3\xb6n \xe2\x98\x83",
       "\xe6\x9d\xb1\xe4\xba\xac \xe2\x80\x94 ok\n\xd0\x9c\xd0\xb8\xd1\x80", "utf-8"},
      {longSubject.c_str(), "\xf0\x9f\x93\xa6", "utf-8"},
  };
  CBaseSMTPClient client;
  ASSERT_EQ(1, client.OpenSMTPConnection(u"127.0.0.1", server.port(), u"", u""));
  for (const Case &c : cases)
    EXPECT_EQ(1, Send(client, c.subject, {"ops@example.test"}, {}, c.body));
  client.CloseSMTPConnection();
  ASSERT_EQ(int(std::size(cases)), server.Count());
  // Writes subject, charset, body and the class names of the parser's defects to a file in UTF-8,
  // so the console's encoding plays no part. Line ends behind the body are stripped, because the
  // client adds one.
  const std::string reader =
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
      "out.write(str(m['Subject']) + '\\n' + m.get_content_charset() + '\\n')\n"
      "out.write(m.get_content().rstrip('\\n'))\n"
      "out.write('\\n' + ','.join(type(d).__name__ for d in m.defects))\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    int rc = -1;
    const std::string out = m_Dir.File("decoded" + std::to_string(i));
    RunPythonScript(m_Dir, reader, {server.File(int(i) + 1, ".eml"), out}, &rc);
    ASSERT_EQ(0, rc);
    std::string body = cases[i].body;
    // Nothing may follow the last line break: that is where the names of defects would stand.
    EXPECT_EQ(std::string(cases[i].subject) + "\n" + cases[i].charset + "\n" + body + "\n",
              ReadBytes(out));
    const std::string raw = server.Message(int(i) + 1);
    // Every header line is ASCII and no encoded word is longer than the RFC allows.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char ch) { return (ch & 0x80) == 0; }));
    const std::string word = "=?utf-8?B?";
    // The end mark is searched behind the prefix, and the 2 counts the "?=" itself. If it were
    // missing, npos + 2 - at would wrap to a huge number and fail the check too.
    for (size_t at = head.find(word); at != std::string::npos; at = head.find(word, at + 1))
      EXPECT_LE(head.find("?=", at + word.size()) + 2 - at, 75u);
    // Only the first message, ASCII in subject and body and without attachments, goes out without
    // MIME headers.
    EXPECT_EQ(i == 0, raw.find("MIME-Version") == std::string::npos);
  }
}

// In a process of its own (the dump's presence is settled once per process): the library's
// folder is the given one; "smtplog.txt" is made there before the first mail, or after the first
// connection. Then one message with a log-on.
CUSTREL_TEST_HELPER(smtp_dump) {
  const std::string folder = argv[0];
  const unsigned port = static_cast<unsigned>(std::stoul(argv[1]));
  const bool before = std::string(argv[2]) == "before";
  // An empty file stands in for the library; naming it as the current module makes this folder the
  // one where the dump is looked for.
  WriteBytes(folder + "/custrel.so", "");
  SetCurrentModuleFileName(DefaultDrivePath(folder + "/custrel.so").c_str());
  UseOwnStores("smtpdump", folder + "/registry");
  MakeSettings();
  pConfDB->SetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING, u"127.0.0.1");
  if (before) WriteBytes(folder + "/smtplog.txt", "");
  int result = 0;
  {
    // The client has to be gone before DeleteSettings below, so it lives in a block of its own.
    CBaseSMTPClient client;
    if (client.OpenSMTPConnection(u"127.0.0.1", port, u"ann", u"s3cret") == 0) return 2;
    if (!before) WriteBytes(folder + "/smtplog.txt", "");
    KStringArray to = Array({"ops@example.test"});
    KStringArray none;
    result =
        client.SendMessageW(u"Dump", u"backup@example.test", to, none, u"the secret body", nullptr);
  }
  DeleteSettings();
  ReleaseOwnStores();
  return result == 1 ? 0 : 3;
}

TEST_F(SmtpClientTest, DumpHasTheDialogueButNoPasswordNorText) {
  SmtpServer server(m_Dir, "mail", "--auth ann:s3cret --plain-auth");
  ASSERT_TRUE(server.ready());
  for (const char *when : {"before", "after"}) {
    SCOPED_TRACE(when);
    const std::string folder = m_Dir.File(when);
    std::filesystem::create_directories(folder);
    // Each round is a new process with a folder of its own, as the first answer about the dump
    // file holds for the whole process.
    ASSERT_EQ(0, RunHelper("smtp_dump", {folder, std::to_string(server.port()), when}));
    const std::string dump = ReadBytes(folder + "/smtplog.txt");
    if (std::string(when) == "after") {
      EXPECT_EQ("", dump);  // absent at the first line of the process: nothing for the rest
      continue;
    }
    EXPECT_NE(std::string::npos, dump.find("OK : > EHLO ")) << dump;
    EXPECT_NE(std::string::npos, dump.find("OK : > AUTH LOGIN\n"));
    EXPECT_NE(std::string::npos, dump.find("OK : < 235 "));
    // Headers are dumped, the text is not: the subject must be found here, while the body is among
    // the strings that must be missing.
    EXPECT_NE(std::string::npos, dump.find("OK : > Subject: Dump\n"));
    // Neither the user name nor the password (nor their Base64 forms), nor the text.
    for (const char *secret : {"s3cret", "czNjcmV0", "YW5u", "secret body"})
      EXPECT_EQ(std::string::npos, dump.find(secret)) << secret;
  }
  // Both rounds delivered their mail, so the dump makes no difference to sending.
  EXPECT_EQ(2, server.Count());
}

TEST(SmtpDateLine, ZoneIsHoursAndMinutesFromUTC) {
  // 15 January 2026 12:00:00 UTC, a Thursday.
  constexpr int64_t kInstant = 1768478400;
  // The clock counts in units of 100 nanoseconds, ten million to the second; the product is about
  // 1.8e16 and fits 64 bits.
  pf::FakeClock clock(kInstant * 10000000);
  pf::SetClock(&clock);
  std::string saved;
  // Remembers whether a zone was set at all, so that the end can restore it or, with nullptr,
  // remove it again.
  const bool hadZone = pf::GetTimeZone(saved);
  struct Case {
    const char *tz;
    const char *line;
  };
  // The zone's last two digits are minutes, not a fraction: 330 minutes east is +0530. St John's
  // has the sign and the half hour together, 12:00 - 3:30 = 08:30, and Kiritimati at +14 moves
  // date and weekday on to Friday.
  const Case cases[] = {
      {"UTC", "Date: Thu, 15 Jan 2026 12:00:00 +0000"},
      {"Asia/Kolkata", "Date: Thu, 15 Jan 2026 17:30:00 +0530"},
      {"Asia/Kathmandu", "Date: Thu, 15 Jan 2026 17:45:00 +0545"},
      {"America/St_Johns", "Date: Thu, 15 Jan 2026 08:30:00 -0330"},
      {"America/New_York", "Date: Thu, 15 Jan 2026 07:00:00 -0500"},
      {"Australia/Adelaide", "Date: Thu, 15 Jan 2026 22:30:00 +1030"},
      {"Pacific/Kiritimati", "Date: Fri, 16 Jan 2026 02:00:00 +1400"},
  };
  TextTempFolder dir("custrel_smtpdate");
  std::string lines;
  for (const Case &c : cases) {
    pf::SetTimeZone(c.tz);
    const std::string line = NarrowText(CBaseSMTPClient::MakeDateLine());
    // EXPECT rather than ASSERT, since leaving the test here would skip the restoring of zone and
    // clock below.
    EXPECT_EQ(c.line, line) << c.tz;
    // Cuts off "Date: ", six characters, because the python function takes the bare date.
    lines += line.substr(6) + "\n";
  }
  pf::SetTimeZone(hadZone ? saved.c_str() : nullptr);
  pf::SetClock(nullptr);
  // python's mail parser reads every one as the same instant.
  int rc = -1;
  const std::string out =
      RunPythonScript(dir,
                      "import sys, email.utils\n"
                      "for l in open(sys.argv[1]):\n"
                      "    print(int(email.utils.parsedate_to_datetime(l.strip()).timestamp()))\n",
                      {[&] {
                        // Runs while the argument list is built, so the file is complete before
                        // the script starts.
                        WriteBytes(dir.File("dates"), lines);
                        return dir.File("dates");
                      }()},
                      &rc);
  EXPECT_EQ(0, rc);
  std::string expected;
  // One and the same number for each zone: the lines differ in text but must name the same second.
  for (size_t i = 0; i < std::size(cases); ++i) expected += std::to_string(kInstant) + "\n";
  EXPECT_EQ(expected, out);
}

}  // namespace
