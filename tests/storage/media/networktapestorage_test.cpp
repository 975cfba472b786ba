// The network tape destination against a scripted python3 server: the request lines and data it
// sends, a unit in use asked for again a second later, the replies it reads (a file mark, a
// status without its record), a wrong password answered at once, and a server that closes.
#include "storage/networktapestorage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "storage/storageinfo.h"
#include "support/net_tools.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace pf = custrel::platform;
using namespace custrel_test;

// Plays the server's side of the tape protocol so that the client's requests and its reading of
// replies can be checked byte by byte. A request is a line of data length, command and arguments
// split by bars, followed by that many data bytes; replies start with a little-endian 32-bit
// status. The script serves one connection at a time, logs each request with the length of its
// data, and counts log-ins across connections: the first gets 32, later ones 0, or 86 for the
// wrong password. The test compares the client's results first and the log last, after the
// server's block has ended.
const char kServer[] = R"PY(
import socket, struct, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', int(sys.argv[1])))
srv.listen(4)
logins = 0
while True:
    c, _ = srv.accept()
    f = c.makefile('rb')
    while True:
        line = f.readline()
        if not line:
            break
        line = line.rstrip(b'\r\n').decode('latin-1')
        count, _, command = line.partition('|')
        data = f.read(int(count)) if int(count) else b''
        word = command.split('|')[0]
        print('%s %d' % (line, len(data)), flush=True)
        if word == 'LOGIN':
            logins += 1
            c.sendall(struct.pack('<I', 32 if logins == 1 else 86 if 'wrong' in command else 0))
        elif word == 'WRITE':
            c.sendall(struct.pack('<I', 1 if data == bytes(range(256)) * 400 else 0))
        elif command == 'READ|100':
            c.sendall(struct.pack('<III', 30, 0, 0) + b'r' * 30)
        elif word == 'READ':
            c.sendall(struct.pack('<III', 0, 1, 0))
        elif word == 'GET_MEDIA_INFO':
            c.sendall(struct.pack('<I', 50))
        elif word == 'GET_STATUS':
            break
        else:
            c.sendall(struct.pack('<I', 0))
    f.close()
    c.close()
)PY";

TEST(NetworkTapeStorage, RequestsAndRepliesAgainstAScriptedServer) {
  TextTempFolder dir("custrel_nettape");
  ASSERT_TRUE(dir.ok());
  // The test gets its own stores before the settings are made in them; the end of the test undoes
  // both in reverse order.
  UseOwnStores("nettape-test", dir.File("registry"));
  MakeSettings();
  // The scripted server speaks no TLS, so the client has to be allowed a plain connection.
  pConfDB->SetValue(u"TapeShareAllowPlain", u"1");
  ASSERT_TRUE(WriteBytes(dir.File("server.py"), kServer));
  const unsigned port = FreePort();
  {
    BackgroundProgram server("python3 '" + dir.File("server.py") + "' " + std::to_string(port),
                             dir.File("server.log"));
    ASSERT_TRUE(WaitForPort(port));
    // Installed after the wait for the port, so that only the client's own pauses are counted, and
    // none of them takes real time.
    pf::FakeClock clock;
    pf::SetClock(&clock);
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_TAPE;
    info.Tape.Host = u"127.0.0.1";
    info.Tape.Port = static_cast<int>(port);
    info.Tape.DeviceName = u"Unit";
    info.Tape.Password = u"pw";
    {
      CBackupStorageNetworkTape tape(info);
      KStringArray errors;
      ASSERT_EQ(tape.OpenDeviceHandle(errors), 1);
      // One refusal with 32 costs one pause of a second, and the second log-in is accepted.
      EXPECT_EQ(clock.SleptMs(), 1000u);
      EXPECT_EQ(tape.IsDeviceHandleInited(), 1);
      std::vector<BYTE> record(102400);
      // The cast wraps at 256, giving 0 to 255 repeated 400 times. The script answers 1 only for
      // exactly these bytes.
      for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<BYTE>(i);
      EXPECT_EQ(tape.Write(record.data(), 102400), 1);
      // Both flags start at the opposite of what the reply says, so the read has to set each of
      // them.
      int fileMark = 0;
      int endOfData = 1;
      EXPECT_EQ(tape.ReadFileData(record.data(), 512, fileMark, endOfData), 0);
      EXPECT_EQ(fileMark, 1);
      EXPECT_EQ(endOfData, 0);
      // A record of 30 bytes: the count is no transport code.
      EXPECT_EQ(tape.ReadFileData(record.data(), 100, fileMark, endOfData), 30);
      EXPECT_EQ(std::string(record.begin(), record.begin() + 30), std::string(30, 'r'));
      EXPECT_EQ(fileMark, 0);
      TAPE_GET_MEDIA_PARAMETERS media{};
      // The server sends the status 50 and no record after it; the client has to return the code
      // without waiting for more.
      EXPECT_EQ(tape.GetMediaInformation(media), 50u);
      // A negative count moves back and travels as it is, which the log shows as
      // MOVE_FILEMARKS|-2.
      EXPECT_EQ(tape.MoveForwardOnFiles(-2), 0u);
      // The server closes instead of answering.
      EXPECT_EQ(tape.GetStatus(), 30u);
    }
    {
      info.Tape.Password = u"wrong";
      CBackupStorageNetworkTape tape(info);
      KStringArray errors;
      EXPECT_EQ(tape.OpenDeviceHandle(errors), 0);
      ASSERT_EQ(errors.GetSize(), 1);
      EXPECT_EQ(AsciiText(errors[0]), AsciiText(GetSystemErrorText(86)));
      // The total is unchanged from the first part: code 86 ends the attempt at once, unlike 32.
      EXPECT_EQ(clock.SleptMs(), 1000u);
    }
    // The clock is local to this block, so it has to be uninstalled before it goes out of scope.
    pf::SetClock(nullptr);
  }
  // The number at the end of each line is the count of data bytes received. Two good log-ins show
  // the retry, and a single wrong one shows that there was none.
  EXPECT_EQ(
      ReadBytes(dir.File("server.log")),
      "0|LOGIN|Unit|pw 0\n0|LOGIN|Unit|pw 0\n102400|WRITE 102400\n0|READ|512 0\n0|READ|100 0\n"
      "0|GET_MEDIA_INFO 0\n0|MOVE_FILEMARKS|-2 0\n0|GET_STATUS 0\n0|LOGIN|Unit|wrong 0\n");
  DeleteSettings();
  ReleaseOwnStores();
}

}  // namespace
