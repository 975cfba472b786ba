// The mail destinations: archives mailed through aiosmtpd on loopback (after a scripted POP3
// log-on when one is set) and through a stand-in for the system's mail transfer agent, python's
// email parser judging what arrived; each failure as one text.
#include "storage/mailstorage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/smtpclient.h"
#include "support/host_texts.h"
#include "support/mail_servers.h"
#include "support/storage_session.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

using namespace custrel_test;

namespace {

// Puts a newline after every text, so one comparison checks both wording and count: a lone error x
// gives "x\n", two give two lines, and an empty array gives "".
std::string Lines(const KStringArray &errors) {
  std::string out;
  for (int i = 0; i < errors.GetSize(); ++i) out += NarrowText(errors[i]) + "\n";
  return out;
}

class MailStorageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and GoogleTest skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("mailstorage", m_Dir.File("registry"));
    // The expected strings in the tests are built from these texts, so a change here must be made
    // there too. For example 2797 with the recipients put in for %s is the upload error expected
    // in the factory test, and -1, -2 and -4 in a row read as the X-Mailer value.
    HostTexts() = {{-1, u"Custrel"},
                   {-2, u"Backup"},
                   {-4, u"1.0"},
                   {377, u"SMTP error %s: %s"},
                   {2795, u"No system mail client."},
                   {2796, u"The system mail client failed: %d"},
                   {2797, u"Mail to %s failed"},
                   {2856, u"The POP3 server refused the user (%d)."},
                   {2859, u"Cannot connect to the SMTP server (%d)."},
                   {2879, u"Unknown recipient."}};
    MakeSettings();
    m_Archive = m_Dir.File("Ledger.zip");
    std::string bytes;
    // The cast keeps the low byte of i * 131 / 8: 0, 16, 32, 49 and so on. As 131 is odd, the
    // pattern runs through every byte value within 2048 steps, so NUL, CR, LF and bytes above 127
    // all have to survive the mail. 70001 is not a multiple of 3, so a base64 body would end in a
    // padded group.
    for (int i = 0; i < 70001; ++i) bytes += static_cast<char>((i * 131) >> 3);
    ASSERT_TRUE(WriteBytes(m_Archive, bytes));
    m_Bytes = bytes;
  }
  void TearDown() override {
    DeleteSettings();
    ReleaseOwnStores();
    HostTexts().clear();
  }
  // Builds the storage directly, without OpenStorage and CloseStorage; the caller owns the result.
  // Every type other than STORAGE_SMTP gives the system mail kind. The info is taken by non-const
  // reference, so callers must keep it in a named variable.
  std::unique_ptr<CBackupStorage> Make(CBackupStorageInfo &info) {
    if (info.StorageType == CBackupStorageInfo::STORAGE_SMTP)
      return std::make_unique<CBackupStorageSmtp>(info);
    return std::make_unique<CBackupStorageSysMail>(info);
  }
  // Leaves the POP fields and the sender unset; a test that wants the log-on fills in the POP
  // fields itself. Recipients is one string with semicolons between the addresses.
  CBackupStorageInfo SmtpInfo(unsigned port, const char *recipients) {
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_SMTP;
    info.Mail.SMTPServer = u"127.0.0.1";
    info.Mail.SMTPPort = static_cast<int>(port);
    info.Mail.Recipients = WideText(recipients);
    return info;
  }
  // The local file is always Ledger.zip while the target varies, which lets a test tell the
  // attachment's name, taken from the file, from the subject, taken from the target. The tests
  // expect 1 for a sent mail and 0 for a failure.
  int Send(CBackupStorage &storage, const char *target, KStringArray &errors) {
    return storage.SendFile(WideText(m_Archive), WideText(target), u"Ledger.zip of the full backup",
                            errors);
  }

  TextTempFolder m_Dir{"custrel_mailstorage"};
  std::string m_Archive;
  std::string m_Bytes;
};

TEST_F(MailStorageTest, BothKindsComeFromTheFactoryAndCannotList) {
  CBackupStorageInfo smtp = SmtpInfo(25, "ops@example.test;audit@example.test");
  CBackupStorageInfo sys;
  sys.StorageType = CBackupStorageInfo::STORAGE_SYSMAIL;
  sys.SystemMail.Recipients = u"root@localhost";
  for (CBackupStorageInfo *info : {&smtp, &sys}) {
    KStringArray errors;
    // The info keeps the storage it hands out: the test never deletes the pointer and ends its use
    // with CloseStorage.
    CBackupStorage *storage = info->OpenStorage(errors);
    ASSERT_NE(nullptr, storage) << Lines(errors);
    EXPECT_EQ(info == &smtp ? u"Smtp" : u"SysMail", storage->GetKey());
    EXPECT_EQ(0, storage->DownloadCurrentFile(u"C:\\tmp\\x", errors));
    // The exact match also shows that OpenStorage added no text of its own to the same array.
    EXPECT_EQ("No implemented\n", Lines(errors));
    CDiskFileInfo file;
    EXPECT_EQ(0, storage->RestartFileListPosition(1));
    EXPECT_EQ(0, storage->GetNextFileName(file, nullptr, nullptr, 0));
    EXPECT_EQ(0u, storage->GetDefaultVolumeSize());
    info->CloseStorage();
  }
  EXPECT_EQ("Mail to ops@example.test;audit@example.test failed",
            NarrowText(Make(smtp)->GetFirstUploadErrorString()));
}

TEST_F(MailStorageTest, ArchiveArrivesThroughTheUploadRoadOncePerRecipient) {
  SmtpServer server(m_Dir, "mail");
  ASSERT_TRUE(server.ready());
  // The first address is repeated at the end, to show that a duplicate is dropped and the order of
  // the rest is kept.
  CBackupStorageInfo info =
      SmtpInfo(server.port(), "ops@example.test;audit@example.test;ops@example.test");
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  EXPECT_EQ(1, storage->UploadFile(WideText(m_Archive), u"Ledger 2026-01-15 full.zip",
                                   u"Ledger.zip of the full backup", 0));
  info.CloseStorage();

  // Two recipients share one message; it is not sent once for each.
  ASSERT_EQ(1, server.Count());
  EXPECT_NE(std::string::npos,
            server.Record(1).find("\"to\": [\"ops@example.test\", \"audit@example.test\"]"))
      << server.Record(1);
  const ParsedMail mail = ParseMail(server.File(1, ".eml"), m_Dir.File("parsed"));
  // No sender was configured, and the first recipient's address is expected in its place.
  EXPECT_EQ("ops@example.test", mail.Get("from"));
  EXPECT_EQ("Ledger 2026-01-15 full.zip", mail.Get("subject"));
  EXPECT_EQ("Ledger.zip of the full backup\n", mail.Text());
  EXPECT_EQ(m_Bytes, mail.Attachment("Ledger.zip"));
  // Looked for in the raw message, since the CRLF line end is part of what is checked.
  EXPECT_NE(std::string::npos, server.Message(1).find("X-Mailer: Custrel Backup 1.0\r\n"));
}

TEST_F(MailStorageTest, POP3LogOnComesBeforeTheMail) {
  SmtpServer server(m_Dir, "mail");
  // The script alternates answers (S) and reads (R): a greeting, then one read for each of the
  // four commands expected below.
  ScriptedServer pop(m_Dir, "pop3",
                     {"S +OK ready", "R", "S +OK", "R", "S +OK", "R", "S +OK 0 0", "R"});
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(pop.ready());
  // The scripted server speaks no TLS. The value is the same host as POPServer below, so that the
  // password may go to it in the clear.
  pConfDB->SetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING, u"127.0.0.1");
  CBackupStorageInfo info = SmtpInfo(server.port(), "ops@example.test");
  info.Mail.POPServer = u"127.0.0.1";
  info.Mail.POPPort = static_cast<int>(pop.port());
  info.Mail.POPUser = u"ann";
  info.Mail.POPPassword = u"s3cret";
  KStringArray errors;
  EXPECT_EQ(1, Send(*Make(info), "Ledger.zip", errors)) << Lines(errors);
  EXPECT_EQ("USER ann\nPASS s3cret\nSTAT\nQUIT\n", pop.Received());
  EXPECT_EQ(1, server.Count());
}

TEST_F(MailStorageTest, EachFailureIsOneText) {
  SmtpServer server(m_Dir, "mail");
  // Answers the greeting and the first command, reads the second and then closes, so the
  // connection is lost in the middle of the dialogue.
  ScriptedServer closing(m_Dir, "closing", {"S 220 hi", "R", "S 250 ok", "R", "C"});
  ScriptedServer refusingPop(m_Dir, "pop3", {"S +OK ready", "R", "S -ERR who", "R"});
  // The reads take the hello, the sender, the first recipient and then the empty one, which gets
  // the 553. The last read leaves room for one more command after the refusal.
  ScriptedServer strict(m_Dir, "strict",
                        {"S 220 hi", "R", "S 250 ok", "R", "S 250 ok", "R", "S 250 ok", "R",
                         "S 553 5.1.3 empty address", "R"});
  ASSERT_TRUE(strict.ready());
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(closing.ready());
  ASSERT_TRUE(refusingPop.ready());
  pConfDB->SetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING, u"127.0.0.1");
  // Must live as long as the table below, which keeps only its c_str() pointer.
  const std::string refusedText =
      "Cannot connect to the SMTP server (" + std::to_string(ECONNREFUSED) + "). - Cannot reach";
  struct Case {
    const char *what;
    unsigned port;
    const char *recipients;
    const char *target;
    unsigned popPort;
    const char *text;  // the start of the one text
  };
  // The last two cases point at a working SMTP server, so its count of 0 after the loop shows that
  // the failure itself kept the mail back. Each scripted server serves a single case, because its
  // script is played once.
  const Case cases[] = {
      // Two separators in a row make an empty address, which the server refuses.
      {"empty recipient", strict.port(), "ops@example.test;;audit@example.test", "Ledger.zip", 0,
       "SMTP error 553: 553 5.1.3 empty address"},
      // The number is that of the refused connection, not whatever the thread did last.
      {"no server", FreePort(), "ops@example.test", "Ledger.zip", 0, refusedText.c_str()},
      {"closed mid-dialogue", closing.port(), "ops@example.test", "Ledger.zip", 0,
       "The SMTP server closed the connection"},
      // The server's answer, not the network, ended the dialogue: no error number of its own.
      {"POP3 user refused", server.port(), "ops@example.test", "Ledger.zip", refusingPop.port(),
       "The POP3 server refused the user (0)."},
      {"line break in the subject", server.port(), "ops@example.test",
       "Ledger.zip\r\nBcc: x@evil.test", 0, "The mail was not sent: an address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CBackupStorageInfo info = SmtpInfo(c.port, c.recipients);
    if (c.popPort != 0) {
      info.Mail.POPServer = u"127.0.0.1";
      info.Mail.POPPort = static_cast<int>(c.popPort);
      info.Mail.POPUser = u"ann";
      info.Mail.POPPassword = u"s3cret";
    }
    KStringArray errors;
    EXPECT_EQ(0, Send(*Make(info), c.target, errors));
    // Must hold before errors[0] is read; on failure it ends the whole test, not just this case.
    ASSERT_EQ(1, errors.GetSize());
    // Position 0 means that the error starts with the expected text; what follows it is left open.
    EXPECT_EQ(0u, NarrowText(errors[0]).find(c.text)) << NarrowText(errors[0]);
  }
  EXPECT_EQ(0, server.Count());
  // After the refused user the client still says QUIT, but PASS is never sent.
  EXPECT_EQ("USER ann\nQUIT\n", refusingPop.Received());
  const std::string strictSaw = strict.Received();
  // The empty address is passed on to the server, unlike a duplicate, which is dropped before
  // sending.
  EXPECT_NE(std::string::npos, strictSaw.find("RCPT TO:<>\n")) << strictSaw;
}

// A mail that the settings let go to a server without TLS is named in the set's log; one that
// went through TLS is not.
class MailLogTest : public StorageSessionTest {
 protected:
  void TearDown() override {
    // The trust is set through a static call and would outlast the test, so it is put back to none
    // for those that follow.
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    StorageSessionTest::TearDown();
  }
};

TEST_F(MailLogTest, TheLogSaysWhenMailWentInTheClear) {
  // The certificates must exist before the trust and the TLS server are given their paths.
  ASSERT_TRUE(MakeTestCertificates(dir));
  CNetworkSocket::SetDefaultTrust(WideText(dir.File("ca.pem")), nullptr);
  SmtpServer plain(dir, "plain");
  SmtpServer tls(
      dir, "tls",
      "--starttls " + Quoted(dir.File("server.pem")) + " " + Quoted(dir.File("server.key")));
  ASSERT_TRUE(plain.ready());
  ASSERT_TRUE(tls.ready());
  const std::u16string archive = Local("Ledger.zip", 5000);
  struct Case {
    const char *target;
    const SmtpServer *server;
    bool warned;
  };
  const Case cases[] = {{"Plain.zip", &plain, true}, {"Secret.zip", &tls, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_SMTP;
    set.StorageInfo.Mail.SMTPServer = SmtpServer::Host();
    set.StorageInfo.Mail.SMTPPort = static_cast<int>(c.server->port());
    set.StorageInfo.Mail.Recipients = u"ops@example.test";
    CBackupStorageSmtp smtp(set.StorageInfo);
    KStringArray errors;
    // The check on the size keeps errors[0] from being read when the array is empty, and the cast
    // gives both branches the same pointer type.
    ASSERT_EQ(1, smtp.SendFile(archive.c_str(), WideText(c.target), WideText(c.target), errors))
        << NarrowText(errors.GetSize() > 0 ? static_cast<const char16_t *>(errors[0]) : u"");
    // The mail is delivered in both cases; the missing TLS leads to a warning, not a refusal.
    EXPECT_EQ(1, c.server->Count());
    // Each case has its own target, so the warning for Plain.zip cannot be mistaken for one about
    // Secret.zip.
    const std::string line = std::string("WARNING\tThe mail \"") + c.target +
                             "\" went to the SMTP server localhost without TLS.";
    EXPECT_EQ(c.warned, Log().find(line) != std::string::npos) << Log();
  }
}

class SysMailTest : public MailStorageTest {
 protected:
  void SetUp() override {
    MailStorageTest::SetUp();
    m_Out = m_Dir.File("sendmail");
    std::filesystem::create_directories(m_Out);
    setenv("FAKE_SENDMAIL_DIR", m_Out.c_str(), 1);
    pConfDB->SetValue(CBackupStorageSysMail::SENDMAIL_SETTING, WideText(ToolPath("fake_sendmail")));
    m_Info.StorageType = CBackupStorageInfo::STORAGE_SYSMAIL;
    m_Info.SystemMail.Recipients = u"ops@example.test;audit@example.test;ops@example.test";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so both variables are removed for later tests.
    // Removing one that was never set does no harm.
    unsetenv("FAKE_SENDMAIL_DIR");
    unsetenv("FAKE_SENDMAIL_EXIT");
    MailStorageTest::TearDown();
  }
  std::string m_Out;
  CBackupStorageInfo m_Info;
};

TEST_F(SysMailTest, TheMessageGoesToTheMailTransferAgent) {
  KStringArray errors;
  ASSERT_EQ(1, Send(*Make(m_Info), "Ledger 2026-01-15 full.zip", errors)) << Lines(errors);
  // With -t the agent takes the recipients from the message's headers, so none stand on the
  // command line. With -oi a line holding a single dot does not end the message.
  EXPECT_EQ("-t\n-oi\n", ReadBytes(m_Out + "/args"));
  const std::string message = ReadBytes(m_Out + "/message");
  EXPECT_EQ(std::string::npos, message.find('\r'));  // a local program's lines end in LF
  const ParsedMail mail = ParseMail(m_Out + "/message", m_Dir.File("parsed"));
  // These headers decide who gets the mail, so the repeated address must be gone from them
  // already.
  EXPECT_EQ((std::vector<std::string>{"ops@example.test", "audit@example.test"}), mail.All("to"));
  EXPECT_EQ("Ledger 2026-01-15 full.zip", mail.Get("subject"));
  EXPECT_EQ("Ledger.zip of the full backup\n", mail.Text());
  EXPECT_EQ(m_Bytes, mail.Attachment("Ledger.zip"));
  EXPECT_EQ("", mail.Get("defects"));
}

TEST_F(SysMailTest, FailuresOfTheMailTransferAgent) {
  struct Case {
    const char *what;
    std::string program;  // empty: the stand-in
    const char *exitCode;
    const char *text;
  };
  // The cases with an empty program must come first: the setting is changed only for a named
  // program and is not put back, so a later empty entry would run the program of the case before
  // it. Exit code 67 has a text of its own, while 75 is reported by its number.
  const Case cases[] = {
      {"unknown user", "", "67", "Unknown recipient."},
      {"temporary failure", "", "75", "The system mail client failed: 75"},
      {"no such program", m_Dir.File("no/sendmail"), "0", "No system mail client."},
      // A bare name is never looked for on the search path.
      {"bare name", "sh", "0", "No system mail client."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument makes the call replace the value left by the case before.
    setenv("FAKE_SENDMAIL_EXIT", c.exitCode, 1);
    if (!c.program.empty())
      pConfDB->SetValue(CBackupStorageSysMail::SENDMAIL_SETTING, WideText(c.program));
    KStringArray errors;
    EXPECT_EQ(0, Send(*Make(m_Info), "Ledger.zip", errors));
    EXPECT_EQ(std::string(c.text) + "\n", Lines(errors));
  }
}

}  // namespace
