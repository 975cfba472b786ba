// The connection to a remote engine against a scripted agent (packets judged by
// python3-cryptography's Blowfish, the reply kinds, oversized data, lost connections, plain
// connections only where the setting allows them), which paths a computer claims, the computer
// list's file (judged by python3-cryptography's AES-GCM, the earlier Blowfish form read for the
// move) and the shadow-copy snapshots over the fake provider.
#include "net/agentless.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/snapshots.h"
#include "support/test_stores.h"
#include "tests/net/agentless_support.h"

namespace pf = custrel::platform;
using namespace custrel_test;
using CComputerData = CAgentlessFileSystem::CComputerData;
using CComputerInfo = CAgentlessFileSystem::CComputerInfo;

namespace {

KString Wide(const std::string &text) { return AgentlessText(text); }
KString Engine(const std::string &host) { return EnginePath(host); }

// Fixture that gives each test its own temporary folder, registry store and settings. Plain
// connections are refused under these settings, so a test that talks to the scripted agent has to
// set PLAIN_SETTING before its first Request.
class AgentlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("agentless", m_Dir.File("registry"));
    MakeSettings();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, so the settings go while the stores are still in
    // place. The folder outlives both, because a fixture's members are destroyed after TearDown.
    DeleteSettings();
    ReleaseOwnStores();
  }

  // A valid record without TLS for the address.
  CComputerData Plain(const std::string &address, unsigned port) {
    // IdleTimeout is left at the default of the record, which IsValid accepts; the tests change
    // single fields of this record and rely on the rest being valid.
    CComputerData c;
    c.Address = Wide(address);
    c.User = u"CORP\\backup";
    c.Password = u"pa55 word";
    c.Port = static_cast<int>(port);
    c.SSL = 0;
    c.ServiceName = u"CustrelAgent";
    c.RemotePath = u"C:\\agent";
    return c;
  }

  TextTempFolder m_Dir{"agentless"};
};

// ---- packets and replies ----

TEST_F(AgentlessTest, PacketsAreTheCommandsUtf16UnderTheSessionKeyOfUserAndAddress) {
  pConfDB->SetValue(CComputerInfo::PLAIN_SETTING, u"1");
  const std::string address = OwnLoopbackAddress();
  // Three replies serve two requests: the first one answers the login packet, which the first
  // Request sends on its own before its command.
  ScriptedAgent agent(address, {"100 in\r\n", "100 ok\r\n", "100 ok\r\n"});
  CComputerData data = Plain(address, agent.port());
  CComputerInfo computer(data);
  ASSERT_EQ(computer.Request(u"HELLO", nullptr, 0), 1) << NarrowText(computer.GetErrorText());
  ASSERT_EQ(computer.Request(u"STAT //x\\\u00e9t\u00e9.txt", nullptr, 0), 1);
  // Reading the packets here is free of a race, because the agent stores and counts a packet
  // before it sends the reply that lets Request return.
  const std::vector<std::string> packets = agent.packets();
  ASSERT_EQ(packets.size(), 3u);
  // A five-unit command is ten bytes, sent as a length of 16 and 16 cipher bytes.
  EXPECT_EQ(packets[1].size(), 4u + 16u);
  // The length field is little-endian, so 16 is the bytes 10 00 00 00. The explicit size of 4 is
  // needed because a string built from the literal alone would end at its first zero byte.
  EXPECT_EQ(packets[1].substr(0, 4), std::string("\x10\0\0\0", 4));
  // The packets go to the script as hexadecimal arguments, one for each packet, since raw cipher
  // bytes may hold zeros and quotes that a command line can't carry.
  std::string hex;
  for (const std::string &p : packets) {
    for (unsigned char c : p) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    hex += ' ';
  }
  // The key text is the user without its domain, LF and the address.
  const std::string script = R"PY(
import sys, struct
key = ('backup\n' + sys.argv[1]).encode('latin-1')
for h in sys.argv[2:]:
    p = bytes.fromhex(h)
    n = struct.unpack('<I', p[:4])[0]
    assert n == len(p) - 4 and n % 8 == 0
    print(blowfish(key, p[4:], False).decode('utf-16-le').rstrip('\0'))
)PY";
  int rc = -1;
  const std::string out = RunPython(m_Dir, script, address + " " + hex, &rc);
  ASSERT_EQ(rc, 0) << out;
  // The first line is the login, with the password as its argument. The accented letters prove
  // UTF-16 in the packet: the script decodes it as such, and they come back here as the two-byte
  // UTF-8 form.
  EXPECT_EQ(out, "LIST pa55 word\nHELLO\nSTAT //x\\\xc3\xa9t\xc3\xa9.txt\n");
}

TEST_F(AgentlessTest, ReplyKinds) {
  pConfDB->SetValue(CComputerInfo::PLAIN_SETTING, u"1");
  const std::string address = OwnLoopbackAddress();
  const std::string ten = "0123456789";
  // The script is used up in order: login, ONE, TWO, THREE, FOUR. A 200 line adds a line of
  // output, a 300 line announces the size of data, and 100 or 500 closes the reply as success or
  // failure. The announced bytes follow the closing line, not the 300 line.
  ScriptedAgent agent(address,
                      {"100 in\r\n", "200 a,b\r\n100 \r\n", "300 10\r\n500 denied\r\n" + ten,
                       "300 10\r\n100 \r\n" + ten, "200 x\r\n400 what\r\n"});
  CComputerData data = Plain(address, agent.port());
  CComputerInfo computer(data);
  ASSERT_EQ(computer.Request(u"ONE", nullptr, 0), 1);
  ASSERT_EQ(computer.GetOutput().GetSize(), 1);
  EXPECT_EQ(computer.GetOutput()[0], KString(u"a,b"));

  // Data announced before an error are read all the same; the request fails with the text.
  char buffer[32] = {};
  EXPECT_EQ(computer.Request(u"TWO", buffer, sizeof buffer), 0);
  // The value 5 is EIO on Linux. The error text comes from the 500 line, without its number and
  // line end.
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(computer.GetErrorText(), KString(u"denied"));
  // The length is reported although the request failed, so a caller can't take a non-zero length
  // as a sign of success.
  EXPECT_EQ(computer.GetRecvDataLen(), 10u);
  EXPECT_EQ(std::string(buffer, 10), ten);

  // The connection still holds its place: the next reply is read as such.
  std::memset(buffer, 0, sizeof buffer);
  // The buffer was cleared first, so the ten bytes compared below must come from this reply and
  // not from the one before.
  EXPECT_EQ(computer.Request(u"THREE", buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer, 10), ten);

  // Another kind of line fails the request.
  EXPECT_EQ(computer.Request(u"FOUR", nullptr, 0), 0);
  // Five packets are the login and four requests, so the failed ones did not cause a second login.
  EXPECT_EQ(agent.packets().size(), 5u);
}

TEST_F(AgentlessTest, OversizedDataAreReadPastNotTakenForTheNextReply) {
  pConfDB->SetValue(CComputerInfo::PLAIN_SETTING, u"1");
  const std::string address = OwnLoopbackAddress();
  // The data hold what would look like a reply of their own.
  std::string big(300000, 'x');
  // Ten characters are replaced by ten, so the data stay at the announced 300000 bytes.
  big.replace(0, 10, "100 fake\r\n");
  ScriptedAgent agent(address,
                      {"100 in\r\n", "300 300000\r\n100 \r\n" + big, "200 next\r\n100 \r\n"});
  CComputerData data = Plain(address, agent.port());
  CComputerInfo computer(data);
  // 204800 bytes are fewer than the 300000 announced. The request has to fail, yet the surplus
  // must still be taken off the connection.
  std::vector<char> buffer(204800);
  EXPECT_EQ(computer.Request(u"BIG", buffer.data(), 204800), 0);
  EXPECT_EQ(computer.GetErrorText(),
            KString(u"Size of data to receive is too big: 300000, 204800"));
  // If bytes of the refused data were left unread, this request would meet "100 fake" or a run of
  // x instead of its own reply, and the output would not be the single line "next".
  ASSERT_EQ(computer.Request(u"NEXT", nullptr, 0), 1) << NarrowText(computer.GetErrorText());
  ASSERT_EQ(computer.GetOutput().GetSize(), 1);
  EXPECT_EQ(computer.GetOutput()[0], KString(u"next"));
  // One connection shows that the client read past the data; dropping the connection and logging
  // in again would also have given the right answer to NEXT.
  EXPECT_EQ(agent.connections(), 1);
}

TEST_F(AgentlessTest, DataCutShortFailTheRequest) {
  pConfDB->SetValue(CComputerInfo::PLAIN_SETTING, u"1");
  const std::string address = OwnLoopbackAddress();
  ScriptedAgent agent(address, {"100 in\r\n", "300 100\r\n100 \r\nshort"});
  CComputerData data = Plain(address, agent.port());
  CComputerInfo computer(data);
  // The buffer is larger than the 100 bytes announced, so the size check passes and the failure
  // can come from the missing bytes alone: 5 of the 100 arrive before the connection closes.
  char buffer[200];
  // The scripted agent hangs up once its script is done.
  EXPECT_EQ(computer.Request(u"CUT", buffer, sizeof buffer), 0);
  EXPECT_EQ(computer.GetErrorText(), KString(u"Failed to receive data."));
}

TEST_F(AgentlessTest, PlainConnectionsOnlyWhereTheSettingAllowsThem) {
  const std::string address = OwnLoopbackAddress();
  ScriptedAgent agent(address, {"100 in\r\n", "100 \r\n"});
  CComputerData data = Plain(address, agent.port());
  CComputerInfo computer(data);
  // PLAIN_SETTING is not set here and the record has SSL off. The refusal must come before the
  // connect, as the agent's count of zero connections shows, so neither the password nor a command
  // leaves the machine.
  EXPECT_EQ(computer.Request(u"STAT x", nullptr, 0), 0);
  EXPECT_EQ(agent.connections(), 0);
  EXPECT_NE(NarrowText(computer.GetErrorText()).find("without TLS"), std::string::npos);
}

TEST_F(AgentlessTest, FailedLoginIsReportedAndLogged) {
  pConfDB->SetValue(CComputerInfo::PLAIN_SETTING, u"1");
  const std::string address = OwnLoopbackAddress();
  ScriptedAgent agent(address, {"500 Login failed\r\n"});
  CComputerData data = Plain(address, agent.port());
  data.LogFile = Engine(m_Dir.File("connection.log"));
  CComputerInfo computer(data);
  EXPECT_EQ(computer.Request(u"STAT x", nullptr, 0), 0);
  // The log is read while the computer object still exists, so the lines have to be in the file by
  // the time Request returns.
  const std::string log = ReadBytes(m_Dir.File("connection.log"));
  // The prefix holds the user with its domain, unlike the key text of the packets, which drops the
  // domain. The second "Login failed" is the agent's own text from its 500 line.
  EXPECT_NE(log.find("[1][" + address + "][CORP\\backup] Login failed: Login failed\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("not encrypted"), std::string::npos) << log;
  // The password is never written to the log.
  EXPECT_EQ(log.find("pa55"), std::string::npos) << log;
}

// ---- paths ----

TEST_F(AgentlessTest, ComputerClaimsItsPathsWithASeparatorBehindItsName) {
  CComputerData data = Plain("srv1", 1);
  // The remote path uses the network form with two backslashes, while the claimed paths start with
  // two slashes. The root is built from the address and not from this path.
  data.RemotePath = u"\\\\srv1\\c$\\agent";
  CComputerInfo computer(data);
  EXPECT_EQ(computer.GetRootPath(), KString(u"//srv1\\"));
  // The name has to be followed by a separator or the end of the path: "//srv1" is claimed, but
  // "//srv10\share" is not, although it starts with the same six characters. Case is ignored and
  // either slash may follow the name, but the prefix must be two forward slashes.
  struct Case {
    const char16_t *path;
    int claimed;
  } cases[] = {{u"//srv1\\share\\a", 1},
               {u"//SRV1/share", 1},
               {u"//srv1", 1},
               {u"//srv10\\share", 0},
               {u"//srv", 0},
               {u"\\\\srv1\\share", 0},
               {u"C:\\srv1", 0},
               {u"", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(computer.IsOurPath(c.path), c.claimed) << NarrowText(c.path);
  EXPECT_EQ(computer.IsOurPath(nullptr), 0);

  CAgentlessFileSystem fs;
  fs.AddComputer(data);
  EXPECT_EQ(fs.IsThis(u"//srv1\\x"), 1);
  EXPECT_EQ(fs.IsThis(u"//srv2\\x"), 0);
  // A path no computer claims fails with errno 2; writes are refused with errno 1.
  errno = 0;
  EXPECT_EQ(fs.stat(u"//srv2\\x", nullptr), -1);
  // errno is cleared before each call, so that a value left by an earlier refusal can't satisfy
  // the next check.
  errno = 0;
  EXPECT_EQ(fs.remove_file(u"//srv1\\x"), -1);
  EXPECT_EQ(errno, 1);
  errno = 0;
  EXPECT_EQ(fs.rename_file(u"//srv1\\x", &fs, u"//srv1\\y"), -1);
  EXPECT_EQ(errno, 1);
  errno = 0;
  // The two return conventions differ: remove_file and rename_file report failure as -1, while
  // set_file_time and write_security report it as 0.
  EXPECT_EQ(fs.set_file_time(u"//srv1\\x", 0, 0), 0);
  EXPECT_EQ(errno, 1);
  errno = 0;
  EXPECT_EQ(fs.write_security(u"//srv1\\x", CDynamicMemoryBlock()), 0);
  EXPECT_EQ(errno, 1);
  CFileAPI::CDriveArray drives;
  fs.GetDrives(drives);
  ASSERT_EQ(drives.GetCount(), 1u);
  EXPECT_EQ(drives.GetHeadNode()->item->RootPath, KString(u"//srv1\\"));
}

TEST_F(AgentlessTest, EntryLines) {
  CFileSearcher::CFileInfo info;
  // Twelve numbers come before the name; the third is the mode, the eighth the size, the tenth the
  // modification time and the twelfth the attributes. The name is the rest of the line with its
  // double blank kept, so it can't be put together again from split words.
  ASSERT_EQ(CComputerInfo::ParseFindLine(
                KString(u"1 2 33188 1 0 0 0 5000 100 200 300 32 name with  blanks"), info),
            1);
  EXPECT_EQ(info.Name, KString(u"name with  blanks"));
  EXPECT_EQ(info.Stat.st_size, 5000);
  EXPECT_EQ(info.Stat.st_mtime, 200);
  EXPECT_EQ(info.Stat.st_mode, 33188);
  EXPECT_EQ(info.Attributes, 32u);
  // The bad lines are one with all twelve numbers but no name, one whose twelfth field is not a
  // number, an empty one and one that stops after three fields.
  for (const char16_t *bad :
       {u"1 2 3 4 5 6 7 8 9 10 11 12", u"1 2 3 4 5 6 7 8 9 10 11 x name", u"", u"1 2 3"})
    EXPECT_EQ(CComputerInfo::ParseFindLine(KString(bad), info), 0) << NarrowText(bad);
}

// ---- computer records and the list's file ----

TEST_F(AgentlessTest, RecordValidity) {
  // These are not a real key and certificate, and the record with TLS is valid all the same:
  // validity asks for the files but does not parse them.
  WriteBytes(m_Dir.File("agent.key"), "key");
  WriteBytes(m_Dir.File("agent.crt"), "crt");
  // The changes are lambdas without captures, as a plain function pointer can hold nothing else;
  // that is why the folder is handed in as an argument. The case with a line feed matters because
  // the list is saved as lines of NAME=value, where the rest of such a password would be read as a
  // line of its own.
  struct Case {
    const char *what;
    void (*change)(CComputerData &, const std::string &);
    int valid;
  } cases[] = {
      {"plain", [](CComputerData &, const std::string &) {}, 1},
      {"idle 59", [](CComputerData &c, const std::string &) { c.IdleTimeout = 59; }, 0},
      {"idle 60", [](CComputerData &c, const std::string &) { c.IdleTimeout = 60; }, 1},
      {"no port", [](CComputerData &c, const std::string &) { c.Port = 0; }, 0},
      {"no password", [](CComputerData &c, const std::string &) { c.Password.Empty(); }, 0},
      {"path without backslash", [](CComputerData &c, const std::string &) { c.RemotePath = u"x"; },
       0},
      {"LF in a value", [](CComputerData &c, const std::string &) { c.Password = u"a\nADD"; }, 0},
      {"TLS without files", [](CComputerData &c, const std::string &) { c.SSL = 1; }, 0},
      {"TLS with files",
       [](CComputerData &c, const std::string &dir) {
         c.SSL = 1;
         c.PrivateKeyFile = Engine(dir + "/agent.key");
         c.CertificateFile = Engine(dir + "/agent.crt");
       },
       1},
      {"TLS, certificate missing",
       [](CComputerData &c, const std::string &dir) {
         // The key file exists in this case, so the missing certificate is the one reason for the
         // refusal.
         c.SSL = 1;
         c.PrivateKeyFile = Engine(dir + "/agent.key");
         c.CertificateFile = Engine(dir + "/missing.crt");
       },
       0},
  };
  for (const Case &c : cases) {
    CComputerData data = Plain("srv1", 7000);
    c.change(data, m_Dir.path());
    EXPECT_EQ(data.IsValid(), c.valid) << c.what;
    CAgentlessDatabase db;
    // Add applies the same rule as IsValid: a refused record returns 0 and leaves the list empty,
    // so the expected value serves as result and as size.
    EXPECT_EQ(db.Add(data), c.valid) << c.what;
    EXPECT_EQ(db.GetSize(), c.valid) << c.what;
  }
}

TEST_F(AgentlessTest, ListFileIsSealedUnderTheStoredKeyAndReadsBack) {
  CAgentlessDatabase db;
  CComputerData one = Plain("srv1", 7001);
  // The log file is set here to show that Save leaves it out; the checks below find neither its
  // line in the text nor its value after reading back.
  one.LogFile = u"C:\\log.txt";
  CComputerData two = Plain("srv2", 7002);
  two.User = u"single";
  two.Password = u"\u00e9t\u00e9";
  ASSERT_EQ(db.Add(one), 1);
  ASSERT_EQ(db.Add(two), 1);
  const std::string file = m_Dir.File("computers.adb");
  // A null key text selects the key kept in the settings store, which the script below fetches to
  // open the file without the engine.
  ASSERT_EQ(db.Save(Engine(file), nullptr), 1);
  const std::string bytes = ReadBytes(file);
  EXPECT_EQ(bytes.find("pa55"), std::string::npos);
  EXPECT_EQ(bytes.find("srv1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 077 covers the permission bits of group and others, so the file is open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // python3-cryptography opens it with the key of the settings store.
  const std::string key = NarrowText(pConfDB->GetValue(CAgentlessDatabase::KEY_SETTING));
  // 64 hexadecimal digits are 32 bytes, the key length of AES-256.
  ASSERT_EQ(key.size(), 64u);
  // The header is 38 bytes long and its last 12, from offset 26, are the nonce. The whole header
  // is passed as associated data, so a change to any of its bytes makes the decryption fail as
  // well.
  const std::string script = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
b = open(sys.argv[2], 'rb').read()
head = b[:38]
assert head[:4] == b'CADB' and head[4] == 1 and head[5] == 1
print(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(head[26:38], b[38:], head).decode('utf-8'), end='')
)PY";
  int rc = -1;
  const std::string text = RunPython(m_Dir, script, key + " " + Quoted(file), &rc);
  ASSERT_EQ(rc, 0) << text;
  // rfind with position 0 tests for a prefix: it can match at the start of the text and nowhere
  // else.
  EXPECT_EQ(
      text.rfind("ADBV2\n\nADDRESS=srv1\nUSER=CORP\\backup\nPASSWORD=pa55 word\nPORT=7001\n", 0),
      0u)
      << text;
  EXPECT_NE(text.find("PASSWORD=\xc3\xa9t\xc3\xa9\n"), std::string::npos);
  EXPECT_EQ(text.find("LOG_FILE"), std::string::npos);

  CAgentlessDatabase back;
  ASSERT_EQ(back.Read(Engine(file), nullptr), 1);
  ASSERT_EQ(back.GetSize(), 2);
  const CComputerData *first = back.GetFirst();
  EXPECT_EQ(first->User, KString(u"CORP\\backup"));
  EXPECT_EQ(first->LogFile, KString());
  // GetFirst and GetNext share a position kept in the list, so the calls have to be made in this
  // order; null marks the end.
  const CComputerData *second = back.GetNext();
  EXPECT_EQ(second->Address, KString(u"srv2"));
  EXPECT_EQ(second->Password, KString(u"\u00e9t\u00e9"));
  EXPECT_EQ(back.GetNext(), nullptr);

  // A changed byte is found: nothing is read.
  std::string damaged = bytes;
  // The GCM tag is the last 16 bytes, so the byte 20 from the end lies in the cipher text just
  // before it. Flipping one bit there makes the tag check fail.
  damaged[damaged.size() - 20] ^= 1;
  WriteBytes(file, damaged);
  CAgentlessDatabase none;
  EXPECT_EQ(none.Read(Engine(file), nullptr), 0);
  EXPECT_EQ(none.GetSize(), 0);
}

TEST_F(AgentlessTest, ListFileUnderAKeyTextOpensOnlyWithThatText) {
  CAgentlessDatabase db;
  CComputerData one = Plain("srv1", 7001);
  ASSERT_EQ(db.Add(one), 1);
  const KString file = Engine(m_Dir.File("computers.adb"));
  ASSERT_EQ(db.Save(file, u"my key"), 1);
  CAgentlessDatabase wrong;
  EXPECT_EQ(wrong.Read(file, u"other key"), 0);
  // A file saved under a key text does not open with the stored key either; there is no fallback
  // from one to the other.
  EXPECT_EQ(wrong.Read(file, nullptr), 0);
  EXPECT_EQ(wrong.GetSize(), 0);
  CAgentlessDatabase right;
  EXPECT_EQ(right.Read(file, u"my key"), 1);
  EXPECT_EQ(right.GetSize(), 1);
}

TEST_F(AgentlessTest, EarlierBlowfishFormIsReadAndSavedInTheNewForm) {
  // The earlier form, made by python3-cryptography: under the MD5 of the user's name, and under a
  // key text. The second record names only its address: it takes nothing of the first.
  const std::string plain =
      "ADBV1\n\nADDRESS=srv1\nUSER=CORP\\backup\nPASSWORD=secret\nPORT=7001\nSERVICE_NAME=Agent\n"
      "IDLE_TIMEOUT=600\nSSL=0\nPUBLIC_SSL=\nSECRET_SSL=\nREMOTE_PATH=\\\\srv1\\c$\\agent\n"
      "LOG_FILE=C:\\agent.log\n\nADD\n\nADDRESS=srv2\nADD\n\nADDRESS=srv3\nUSER=u\nPASSWORD=p\n"
      "PORT=1\nSERVICE_NAME=s\nIDLE_TIMEOUT=59\nSSL=0\nREMOTE_PATH=a\\b\nADD\n";
  WriteBytes(m_Dir.File("plain.txt"), plain);
  const std::string user = NarrowText(GetUserNameW());
  ASSERT_FALSE(user.empty());
  const std::string byUser = m_Dir.File("user.adb");
  const std::string byText = m_Dir.File("text.adb");
  // The form under the user's name.
  const std::string userScript = R"PY(
import sys, hashlib
text = open(sys.argv[1], 'rb').read()
text += b'\0' * (-len(text) % 8)
key = hashlib.md5(sys.argv[3].encode('latin-1')).hexdigest().upper().encode()
open(sys.argv[2], 'wb').write(blowfish(key, text, True))
)PY";
  // The text is used as the key directly, without the MD5 step of the other form, and the helper
  // fills it with zeros to 32 bytes. The plain text is filled to whole blocks of 8: 13 bytes, for
  // example, get 3 zeros.
  const std::string textScript = R"PY(
import sys
text = open(sys.argv[1], 'rb').read()
text += b'\0' * (-len(text) % 8)
open(sys.argv[2], 'wb').write(blowfish(sys.argv[3].encode('latin-1'), text, True))
)PY";
  int rc = -1;
  std::string out =
      RunPython(m_Dir, userScript,
                Quoted(m_Dir.File("plain.txt")) + " " + Quoted(byUser) + " " + Quoted(user), &rc);
  ASSERT_EQ(rc, 0) << out;
  out = RunPython(m_Dir, textScript,
                  Quoted(m_Dir.File("plain.txt")) + " " + Quoted(byText) + " 'old key'", &rc);
  ASSERT_EQ(rc, 0) << out;

  CAgentlessDatabase db;
  ASSERT_EQ(db.Read(Engine(byUser), nullptr), 1);
  // Of three records one is kept. The second has nothing but an address, and the third has an idle
  // timeout of 59, one below the least allowed; both are skipped without failing the read.
  ASSERT_EQ(db.GetSize(), 1);
  EXPECT_EQ(db.GetFirst()->Address, KString(u"srv1"));
  EXPECT_EQ(db.GetFirst()->User, KString(u"CORP\\backup"));
  // The log file is still taken from the earlier form, but saving drops it, which the last check
  // of this test shows.
  EXPECT_EQ(db.GetFirst()->LogFile, KString(u"C:\\agent.log"));
  CAgentlessDatabase other;
  EXPECT_EQ(other.Read(Engine(byText), u"wrong"), 0);
  EXPECT_EQ(other.Read(Engine(byText), u"old key"), 1);
  EXPECT_EQ(other.GetSize(), 1);

  // Saved again, it is in the new form; the old key text no longer deciphers it.
  ASSERT_EQ(db.Save(Engine(byUser), nullptr), 1);
  EXPECT_EQ(ReadBytes(byUser).substr(0, 4), "CADB");
  CAgentlessDatabase again;
  ASSERT_EQ(again.Read(Engine(byUser), nullptr), 1);
  EXPECT_EQ(again.GetSize(), 1);
  EXPECT_EQ(again.GetFirst()->LogFile, KString());
}

// ---- snapshots ----

struct VssLog {
  std::vector<std::pair<int, std::string>> lines;
  static void Callback(void *context, int type, const char16_t *format, const KFormatArg *args,
                       size_t count) {
    KString text;
    text.FormatV(format, args, count);
    // The context is the address of the log given to SetLog, so the log has to outlive the object
    // that reports to it; the tests declare it first for that reason.
    static_cast<VssLog *>(context)->lines.emplace_back(type, NarrowText(text));
  }
};

TEST_F(AgentlessTest, SnapshotsAreAbsentByDefault) {
  VssLog log;
  CAgentlessVSS vss;
  vss.SetLog(&VssLog::Callback, &log);
  vss.Init(u"C");
  KString mapped;
  // Without a provider the mapping returns 0, and neither Init nor this call reports anything, so
  // a caller simply goes on with the original path.
  EXPECT_EQ(vss.GetVSSFileName(u"C:\\data\\a.txt", mapped), 0);
  EXPECT_TRUE(log.lines.empty());
  vss.Free();
}

TEST_F(AgentlessTest, SnapshotsOfTheFakeProviderMapPaths) {
  pf::FakeSnapshotProvider fake;
  fake.roots[u'C'] = u"D:\\snapshots\\c1";  // no backslash at its end: one is added
  fake.roots[u'E'] = u"D:\\snapshots\\e1\\";
  pf::SetFakeSnapshotProvider(&fake);
  {
    VssLog log;
    CAgentlessVSS vss;
    vss.SetLog(&VssLog::Callback, &log);
    // The letters reach the provider as given. The fake has no root for D, so that drive stays
    // unmapped below while C and E work.
    vss.Init(u"CdE");
    EXPECT_EQ(fake.lastDrives, u"CdE");
    EXPECT_EQ(fake.loads, 1);
    KString mapped;
    ASSERT_EQ(vss.GetVSSFileName(u"C:\\data\\a.txt", mapped), 1);
    EXPECT_EQ(mapped, KString(u"D:\\snapshots\\c1\\data\\a.txt"));
    // Drive letters compare without regard to case.
    ASSERT_EQ(vss.GetVSSFileName(u"c:\\data\\a.txt", mapped), 1);
    EXPECT_EQ(mapped, KString(u"D:\\snapshots\\c1\\data\\a.txt"));
    ASSERT_EQ(vss.GetVSSFileName(u"E:\\x", mapped), 1);
    EXPECT_EQ(mapped, KString(u"D:\\snapshots\\e1\\x"));
    EXPECT_EQ(vss.GetVSSFileName(u"D:\\x", mapped), 0);
    EXPECT_EQ(vss.GetVSSFileName(u"\\\\srv\\x", mapped), 0);
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], std::make_pair(0, std::string("VSS Link: C = D:\\snapshots\\c1\\")));

    // A second Init without Free changes nothing.
    vss.Init(u"E");
    EXPECT_EQ(fake.creates, 1);
    // C is still mapped although the second Init named E alone, so to change the set of drives a
    // caller has to call Free first.
    EXPECT_EQ(vss.GetVSSFileName(u"C:\\x", mapped), 1);
    vss.Free();
    EXPECT_EQ(fake.frees, 1);
    // Free drops the mappings along with the snapshots, so a path must be mapped again after the
    // next Init.
    EXPECT_EQ(vss.GetVSSFileName(u"C:\\x", mapped), 0);
    EXPECT_EQ(log.lines.back(), std::make_pair(0, std::string("VSS Free")));

    // A failing provider is reported through the callback and maps nothing.
    fake.fail = true;
    vss.Init(u"C");
    EXPECT_EQ(log.lines.back(),
              std::make_pair(1, std::string("Failed to create Shadow Volume snapshots")));
    EXPECT_EQ(vss.GetVSSFileName(u"C:\\x", mapped), 0);
    // The library is chosen once per object.
    EXPECT_EQ(fake.loads, 1);
  }
  // The fake is a local object, so the pointer to it is taken back before it goes out of scope;
  // the block above has already destroyed the object that used it.
  pf::SetFakeSnapshotProvider(nullptr);
}

}  // namespace
