// Tape sharing on loopback: the tape-sharing server over an in-memory cartridge, a network tape
// destination that a whole backup of a plain-files set goes to over TLS and that the set is
// restored from (judged by cmp and by the independent tape reader), a scripted python3 peer
// that checks the server's codes and limits, and the shared-units database with its protected
// passwords.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/regtypes.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "net/networkserver.h"
#include "net/networksocket.h"
#include "storage/basetapestorage.h"
#include "storage/networktapestorage.h"
#include "storage/storageinfo.h"
#include "storage/tapeshare.h"
#include "support/net_tools.h"
#include "support/plain_sessions.h"
#include "support/tool_scripts.h"
#include "tests/media/tape_support.h"
#include "tests/support/text_tools.h"

namespace {

namespace pf = custrel::platform;
using namespace custrel_test;

// The server on a free port, stopped however the test ends.
class ShareServer {
 public:
  // A port that was free when asked for can be taken before the server binds it, so up to five
  // ports are tried. The member port keeps the last one, which the clients connect to.
  bool Start() {
    for (int i = 0; i < 5; ++i) {
      port = FreePort();
      if (server.Start(ShareTapeUnitProc, port) != nullptr) return true;
    }
    return false;
  }
  // Stops the server first and then waits for the attached threads, so that none is still serving
  // when the fixture takes away the stores and the cartridge.
  ~ShareServer() {
    server.Stop();
    CThreadManager::WaitForAllAttachedThreads();
  }
  CNetworkServerInfo server;
  unsigned port = 0;
};

// Shares an in-memory cartridge under its own name, along with a second unit that has no device.
// The sessions supply the settings and the set that the tests work on.
class TapeShareTest : public ::testing::Test {
 protected:
  // The database is written after the sessions have started. Units and passwords are parallel
  // arrays matched by index, and the last argument chooses the direction: 0 writes them, 1 reads
  // them.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    sessions.Start(dir, "tapeshare-test",
                   {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}}, {},
                   nullptr);
    KStringArray units, passwords;
    units.Add(KString(cartridge.Name().c_str()));
    passwords.Add(u"s3cret");
    units.Add(u"Ghost");  // shared, but no such device
    passwords.Add(u"boo");
    int port = 0;
    ASSERT_EQ(OpenSharedTapeUnitsDatabase(&units, &passwords, &port, 0), 1);
  }
  // The default trust is shared by all sockets of the process, so it is cleared for the tests that
  // follow.
  void TearDown() override {
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    sessions.Stop();
  }

  TextTempFolder dir{"custrel_tapeshare"};
  PlainSessions sessions;
  tape_test::NamedCartridge cartridge;
};

// A whole backup goes over TLS to the shared unit and comes back from it.
TEST_F(TapeShareTest, BackupAndRestoreThroughTheServerOverTLS) {
  ASSERT_TRUE(MakeTestCertificates(dir));
  pConfDB->SetValue(u"TapeShareKeyFile", WideText(dir.File("server.key")));
  pConfDB->SetValue(u"TapeShareCertificateFile", WideText(dir.File("server.pem")));
  // The client trusts the test authority, against which the server's certificate is verified.
  CNetworkSocket::SetDefaultTrust(WideText(dir.File("ca.pem")), nullptr);
  ShareServer share;
  ASSERT_TRUE(share.Start()) << NarrowText(share.server.GetErrorText());

  CDirInfo *set = sessions.set;
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_TAPE;
  set->StorageInfo.Tape.Host = u"localhost";
  set->StorageInfo.Tape.Port = static_cast<int>(share.port);
  set->StorageInfo.Tape.DeviceName = cartridge.Name().c_str();
  set->StorageInfo.Tape.Password = u"s3cret";
  ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  const std::string accounts = Noise(70000, 1), orders = Noise(240000, 2);
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), accounts));
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));

  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  // Starts at a failing value, so that the check below can't pass unless the reader's exit code
  // was stored.
  int rc = -1;
  // Reads the cartridge without the program's own tape code, so a mistake shared by its writer and
  // reader can't hide.
  const std::string tape = tape_test::ReadWithIndependentReader(dir, cartridge.Cartridge(), &rc);
  EXPECT_EQ(rc, 0) << tape;
  EXPECT_NE(tape.find("FILE Ledger|"), std::string::npos) << tape;

  // The restore has to replace a file that has changed and bring back one that is gone, and it has
  // to do so without the set's catalog files.
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), "lost"));
  std::filesystem::remove(dir.File("files/orders.dbf"));
  set->DeleteCatalogFiles();
  CRestoreInfo request;
  GoOnRestoreHost host;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  // The pairs hold pointers, which avoids copying the contents.
  for (const auto &[name, bytes] :
       {std::pair{"accounts.dbf", &accounts}, {"orders.dbf", &orders}}) {
    // cmp needs two files, so the expected bytes are written next to the restored ones; its exit
    // code is 0 only when they are equal.
    WriteBytes(dir.File(std::string("expected-") + name), *bytes);
    RunCommand("cmp " + Quoted(dir.File(std::string("expected-") + name)) + " " +
                   Quoted(dir.File(std::string("files/") + name)),
               &rc);
    EXPECT_EQ(0, rc) << name;
  }
}

// Without a key and certificate the server serves nobody, and a client that does not trust the
// server's certificate does not log in.
TEST_F(TapeShareTest, TLSIsRequiredAndVerified) {
  ASSERT_TRUE(MakeTestCertificates(dir));
  ShareServer share;
  // Starting succeeds even with no key or certificate set; it is the client's open below that
  // fails.
  ASSERT_TRUE(share.Start());
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_TAPE;
  info.Tape.Host = u"localhost";
  info.Tape.Port = static_cast<int>(share.port);
  info.Tape.DeviceName = cartridge.Name().c_str();
  info.Tape.Password = u"s3cret";
  {
    CBackupStorageNetworkTape tape(info);
    KStringArray errors;
    EXPECT_EQ(tape.Open(errors), 0);
  }
  // The server is already running when these are set. The last open of the test succeeds without a
  // restart, so the server takes them up while it runs.
  pConfDB->SetValue(u"TapeShareKeyFile", WideText(dir.File("server.key")));
  pConfDB->SetValue(u"TapeShareCertificateFile", WideText(dir.File("server.pem")));
  // Now the server has a certificate, but the client trusts a different one, so the refusal comes
  // from the client's side.
  CNetworkSocket::SetDefaultTrust(WideText(dir.File("other.pem")), nullptr);
  {
    CBackupStorageNetworkTape tape(info);
    KStringArray errors;
    EXPECT_EQ(tape.Open(errors), 0);
  }
  CNetworkSocket::SetDefaultTrust(WideText(dir.File("ca.pem")), nullptr);
  CBackupStorageNetworkTape tape(info);
  KStringArray errors;
  // The load count checked next covers the whole test, so it also shows that the two refused opens
  // never got as far as loading the tape.
  EXPECT_EQ(tape.Open(errors), 1);
  // The server loads the unit at the log-in, and the client asks for its own load.
  EXPECT_EQ(cartridge.Cartridge().PrepareCount(pf::TAPE_LOAD), 2);
}

// A scripted peer (plain, as the setting allows for tests) checks the codes of the protocol and
// the server's limits.
const char kPeerScript[] = R"PY(
import socket, struct, sys
port, unit, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def connect():
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    return s, s.makefile('rb')

def ask(conn, line, data=b'', reply=0):
    s, f = conn
    try:
        s.sendall(line.encode('latin-1') + b'\r\n' + data)
        head = f.read(4)
    except OSError:
        return 'closed'

    if len(head) < 4:
        return 'closed'
    (status,) = struct.unpack('<I', head)
    extra = f.read(reply) if reply and status == 0 else b''
    return '%d%s' % (status, (' ' + extra.hex()) if extra else '')

c = connect()
print('before log-in', ask(c, '0|LOAD'))
print('empty password', ask(c, '0|LOGIN|%s|' % unit))
print('unknown unit', ask(c, '0|LOGIN|Nothing|%s' % password))
print('log-in', ask(c, '0|LOGIN|%s|%s' % (unit, password)))
other = connect()
print('second client', ask(other, '0|LOGIN|%s|%s' % (unit, password)))
print('format', ask(c, '0|FORMAT'))
print('erase', ask(c, '0|ERASE'))
print('unknown', ask(c, '0|SPIN'))
print('read nothing', ask(c, '0|READ|0', reply=8))
print('read too much', ask(c, '0|READ|1048577'))
print('read negative', ask(c, '0|READ|-5'))
print('bad count', ask(c, '0|MOVE_FILEMARKS|x'))
print('short drive record', ask(c, '3|SET_DRIVE_INFO', b'abc'))
print('no command', ask(c, 'garbage'))
print('write', ask(c, '5|WRITE', b'hello'))
print('rewind', ask(c, '0|MOVE_TO_BEGIN'))
s, f = c
s.sendall(b'0|READ|100\r\n')
status, mark, end = struct.unpack('<III', f.read(12))
print('read back', status, mark, end, f.read(status))
print('too much data', ask(c, '2000000|WRITE'))
print('after', ask(c, '0|GET_STATUS'))
print('second client again', ask(other, '0|LOGIN|%s|%s' % (unit, password)))
ghost = connect()
print('ghost', ask(ghost, '0|LOGIN|Ghost|boo'))
print('ghost again', ask(ghost, '0|LOGIN|Ghost|boo'))
guess = connect()
print('guesses', ' '.join(ask(guess, '0|LOGIN|%s|guess%d' % (unit, i)) for i in range(6)))
)PY";

// The script runs as one conversation, and its order matters: the first client holds the unit
// until an oversized write gets its connection closed, and only then can the second client log in.
// The ghost unit and the password guesses use connections of their own.
TEST_F(TapeShareTest, ScriptedPeerSeesTheCodesAndTheLimits) {
  pConfDB->SetValue(u"TapeShareAllowPlain", u"1");
  // The pauses after wrong passwords are counted on this clock instead of being waited for.
  pf::FakeClock clock;
  pf::SetClock(&clock);
  ShareServer share;
  ASSERT_TRUE(share.Start());
  // Replaces the units written in SetUp after the server has started. The script's log-in with the
  // new password shows that the server goes by the current database.
  KStringArray units, passwords;
  units.Add(KString(cartridge.Name().c_str()));
  passwords.Add(u"pw");
  units.Add(u"Ghost");
  passwords.Add(u"boo");
  int port = 0;
  ASSERT_EQ(OpenSharedTapeUnitsDatabase(&units, &passwords, &port, 0), 1);
  int rc = -1;
  const std::string out = RunPythonScript(
      dir, kPeerScript, {std::to_string(share.port), NarrowText(cartridge.Name().c_str()), "pw"},
      &rc);
  // Uninstalled before the checks, so that a failing one can't leave the local clock in use.
  pf::SetClock(nullptr);
  EXPECT_EQ(rc, 0) << out;
  // An unknown unit gets the same 86 as a bad password, so the answer doesn't tell which units
  // exist. For WRITE, 1 means success, while for FORMAT, ERASE and an unknown command it is the
  // refusal. A read of 1,048,577 bytes is one over 1 MiB and gets 160. The ghost answers 2 twice,
  // not 32, so the failed open didn't keep it locked. The sixth guess on one connection finds it
  // closed. The seven pauses counted below are the empty password, the unknown unit and the five
  // answered guesses.
  EXPECT_EQ(out,
            "before log-in 108\n"
            "empty password 86\n"
            "unknown unit 86\n"
            "log-in 0\n"
            "second client 32\n"
            "format 1\n"
            "erase 1\n"
            "unknown 1\n"
            "read nothing 0 0000000000000000\n"
            "read too much 160\n"
            "read negative 160\n"
            "bad count 160\n"
            "short drive record 160\n"
            "no command 160\n"
            "write 1\n"
            "rewind 0\n"
            "read back 5 0 0 b'hello'\n"
            "too much data 160\n"
            "after closed\n"
            "second client again 0\n"
            "ghost 2\n"
            "ghost again 2\n"
            "guesses 86 86 86 86 86 closed\n");
  // Each wrong password cost a pause; the failed opens released the ghost unit's lock.
  EXPECT_GE(clock.SleptMs(), 7u * 2000u);
  EXPECT_EQ(CLockedBackupStorageArray::GetInstance().IsLocked(u"TapeLock__Ghost"), 0);
}

// LIST needs no log-in and names the shared units; the database keeps passwords protected,
// still reads values written in the clear, and writing it replaces the units and keeps the port.
TEST_F(TapeShareTest, ListAndTheSharedUnitsDatabase) {
  pConfDB->SetValue(u"TapeShareAllowPlain", u"1");
  KStringArray units, passwords;
  // A port that SetUp didn't write, so finding 9300 later proves that it came from this call.
  int port = 9300;
  units.Add(u"Alpha");
  passwords.Add(u"first");
  ASSERT_EQ(OpenSharedTapeUnitsDatabase(&units, &passwords, &port, 0), 1);
  HKEY key = nullptr;
  ASSERT_EQ(pf::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brunvik\\SharedTapeUnits", 0,
                              KEY_ALL_ACCESS, &key),
            0);
  char16_t stored[512] = {};
  // Counted in bytes, not characters, as the registry call expects.
  DWORD size = sizeof stored;
  DWORD type = 0;
  ASSERT_EQ(
      pf::RegQueryValueExW(key, u"Alpha", nullptr, &type, reinterpret_cast<BYTE *>(stored), &size),
      0);
  // The unit's name is the value's name and the password its data, which must not contain the
  // clear text.
  EXPECT_EQ(std::u16string(stored).find(u"first"), std::u16string::npos);
  const std::u16string clear = u"plain-old";
  // The size is in bytes and includes the terminating zero: 9 characters and the zero make 20
  // bytes.
  pf::RegSetValueExW(key, u"Beta", 0, REG_SZ, reinterpret_cast<const BYTE *>(clear.c_str()),
                     static_cast<DWORD>(clear.size() + 1) * 2);
  pf::RegCloseKey(key);

  KStringArray readUnits, readPasswords;
  int readPort = 0;
  ASSERT_EQ(OpenSharedTapeUnitsDatabase(&readUnits, &readPasswords, &readPort, 1), 1);
  EXPECT_EQ(readPort, 9300);
  // Exactly two entries: the saved port doesn't turn up among the units.
  ASSERT_EQ(readUnits.GetSize(), 2);
  EXPECT_EQ(AsciiText(readUnits[0]) + "=" + AsciiText(readPasswords[0]), "Alpha=first");
  EXPECT_EQ(AsciiText(readUnits[1]) + "=" + AsciiText(readPasswords[1]), "Beta=plain-old");

  ShareServer share;
  ASSERT_TRUE(share.Start());
  // LIST is sent without a length in front, unlike the other commands. read() returns only at the
  // end of the stream, so the script also depends on the server closing the connection after the
  // list.
  const char list[] = R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)
s.sendall(b'LIST\r\n')
print(repr(s.makefile('rb').read()))
)PY";
  int rc = -1;
  EXPECT_EQ(RunPythonScript(dir, list, {std::to_string(share.port)}, &rc),
            "b'Alpha\\r\\nBeta\\r\\n'\n");

  units.RemoveAll();
  passwords.RemoveAll();
  units.Add(u"Gamma");
  passwords.Add(u"g");
  // Added out of alphabetical order, so the check for GammaDelta shows that the order of writing
  // is kept.
  units.Add(u"Delta");
  passwords.Add(u"d");
  // A null port leaves the stored one alone, which is why 9300 is still read back below.
  ASSERT_EQ(OpenSharedTapeUnitsDatabase(&units, &passwords, nullptr, 0), 1);
  // Emptied before being read into again, so that the count of 2 can only come from the new units;
  // readPort is set to 0 for the same reason.
  readUnits.RemoveAll();
  readPasswords.RemoveAll();
  readPort = 0;
  ASSERT_EQ(OpenSharedTapeUnitsDatabase(&readUnits, &readPasswords, &readPort, 1), 1);
  EXPECT_EQ(readPort, 9300);
  ASSERT_EQ(readUnits.GetSize(), 2);
  EXPECT_EQ(AsciiText(readUnits[0]) + AsciiText(readUnits[1]), "GammaDelta");
  // An empty database lists nothing.
  units.RemoveAll();
  passwords.RemoveAll();
  // Writing empty arrays removes Gamma and Delta. The server started earlier is still the one
  // asked, so its list follows the database without a restart.
  ASSERT_EQ(OpenSharedTapeUnitsDatabase(&units, &passwords, nullptr, 0), 1);
  EXPECT_EQ(RunPythonScript(dir, list, {std::to_string(share.port)}, &rc), "b''\n");
}

}  // namespace
