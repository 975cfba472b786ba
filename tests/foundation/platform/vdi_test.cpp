// The virtual device set over its Unix-domain socket, with a peer of the test playing SQL
// Server: the wait for the server with its time-out, the configuration, write and read commands
// and their completions, the end by CLOSE or by a peer that went away, a command too large for
// the device, and the class and interface lookups.
#include "foundation/platform/vdi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/text_tools.h"

namespace {

namespace pf = custrel::platform;

// The side of SQL Server: frames as the device set expects them.
class Peer {
 public:
  // Assertions that return cannot be used in a constructor, so the outcome is kept in connected
  // and Open checks it.
  explicit Peer(const std::string &path) {
    m_Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short of its end, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected = ::connect(m_Fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
  }
  ~Peer() { Close(); }
  void Close() {
    if (m_Fd >= 0) ::close(m_Fd);
    // Resetting the descriptor lets a test close the peer early. Without it the destructor would
    // close the same number again, which may belong to another file by then.
    m_Fd = -1;
  }
  // A frame is its type and its payload length, four bytes each with the lowest first, then the
  // payload. An empty payload gives a frame of eight bytes.
  void Frame(uint32_t type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> bytes;
    Put32(bytes, type);
    Put32(bytes, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Without MSG_NOSIGNAL, sending to a closed socket would end the whole test program by SIGPIPE
    // instead of failing this check.
    ASSERT_EQ(::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void Connect() {
    std::vector<uint8_t> config;
    // Eleven values of four bytes make a payload of 44 bytes, the length Open also expects of the
    // reply. The tenth, 4096, is the transfer size Open checks.
    for (uint32_t v : {1u, 0u, 0u, 0u, 0u, 0u, 0u, 65536u, 1u, 4096u, 0u}) Put32(config, v);
    Frame(1, config);
  }
  // The data starts at byte 16, behind code, size and eight zero bytes. The size is independent of
  // the data: a read asks for 100 bytes and carries none.
  void Command(uint32_t code, uint32_t size, const std::string &data = "") {
    std::vector<uint8_t> payload;
    Put32(payload, code);
    Put32(payload, size);
    for (int i = 0; i < 8; ++i) payload.push_back(0);
    payload.insert(payload.end(), data.begin(), data.end());
    Frame(3, payload);
  }
  // A frame's type and payload; type 0 when the set went away.
  std::pair<uint32_t, std::string> Receive() {
    uint8_t head[8];
    if (!ReadAll(head, 8)) return {0, ""};
    const uint32_t length = Get32(head + 4);
    std::string payload(length, '\0');
    if (length > 0 && !ReadAll(payload.data(), length)) return {0, ""};
    return {Get32(head), payload};
  }
  static uint32_t Get32(const void *at) {
    const auto *b = static_cast<const uint8_t *>(at);
    // The top byte is made unsigned before the shift; as an int, a value of 0x80 or more would be
    // shifted into the sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  bool connected = false;

 private:
  static void Put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  bool ReadAll(void *buffer, size_t size) {
    auto *at = static_cast<uint8_t *>(buffer);
    while (size > 0) {
      // A stream socket may return less than was asked for, so the loop goes on until the size is
      // reached. Zero means that the other side closed, a negative value an error; both end the
      // read.
      const ssize_t n = ::recv(m_Fd, at, size, 0);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  int m_Fd = -1;
};

// Each test starts with a set that is created and waiting, but with no peer and no device. Open
// adds the device once a peer has connected, so device stays null in tests that never call it.
class VirtualDeviceSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The folder must be known before the set is created, so that its socket lands in the
    // temporary folder where Path looks for it.
    setenv("CUSTREL_VDI_DIR", dir.File("vdi").c_str(), 1);
    void *object = nullptr;
    ASSERT_EQ(pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                         pf::IID_IClientVirtualDeviceSet2, &object),
              pf::VD_S_OK);
    set = static_cast<pf::IClientVirtualDeviceSet2 *>(object);
    config.deviceCount = 1;
    ASSERT_EQ(set->CreateEx(u"SQL EXPRESS", u"bv_sqlback_1", &config), pf::VD_S_OK);
  }
  void TearDown() override {
    if (device != nullptr) device->Release();
    set->Close();
    set->Release();
    unsetenv("CUSTREL_VDI_DIR");
    // The test control outlives the set, and a test may leave it switched on, so it is cleared
    // here for the next one.
    pf::SetVirtualDeviceTestControl({});
  }
  // The peer connects and the device opens.
  void Open(Peer &peer) {
    ASSERT_TRUE(peer.connected);
    // The peer sends its configuration before the set waits for it. That order lets one thread
    // play both sides without blocking.
    peer.Connect();
    ASSERT_EQ(set->GetConfiguration(5000, &config), pf::VD_S_OK);
    EXPECT_EQ(config.maxTransferSize, 4096u);
    const auto reply = peer.Receive();
    EXPECT_EQ(reply.first, 2u);
    EXPECT_EQ(reply.second.size(), 44u);
    ASSERT_EQ(set->OpenDevice(u"bv_sqlback_1", &device), pf::VD_S_OK);
  }
  // The socket is named after the instance and the set, joined by a dot, with the space in "SQL
  // EXPRESS" written as %20.
  std::string Path() { return dir.File("vdi/SQL%20EXPRESS.bv_sqlback_1"); }

  custrel_test::TextTempFolder dir{"custrel_vdi"};
  pf::IClientVirtualDeviceSet2 *set = nullptr;
  pf::IClientVirtualDevice *device = nullptr;
  pf::VDConfig config{};
};

TEST_F(VirtualDeviceSet, ServesWritesAndReadsUntilTheServerClosesTheDevice) {
  struct stat st;
  ASSERT_EQ(::stat(dir.File("vdi").c_str(), &st), 0);
  // Only the owner may enter the folder, so other users cannot reach the sockets in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nobody connected yet.
  EXPECT_EQ(set->GetConfiguration(10, &config), pf::VD_E_TIMEOUT);
  Peer peer(Path());
  Open(peer);

  peer.Command(pf::VDC_Write, 5, "hello");
  pf::VDC_Command *command = nullptr;
  ASSERT_EQ(device->GetCommand(pf::VD_INFINITE, &command), pf::VD_S_OK);
  EXPECT_EQ(command->commandCode, pf::VDC_Write);
  ASSERT_EQ(command->size, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(command->buffer), 5), "hello");
  EXPECT_EQ(device->CompleteCommand(command, 0, 5, 0), pf::VD_S_OK);
  auto completion = peer.Receive();
  ASSERT_EQ(completion.first, 4u);
  EXPECT_EQ(Peer::Get32(completion.second.data()), 0u);
  // A completion carries its code at byte 0 and the number of bytes transferred at byte 4; data of
  // a read follows from byte 16.
  EXPECT_EQ(Peer::Get32(completion.second.data() + 4), 5u);

  peer.Command(pf::VDC_Read, 100);
  ASSERT_EQ(device->GetCommand(pf::VD_INFINITE, &command), pf::VD_S_OK);
  EXPECT_EQ(command->commandCode, pf::VDC_Read);
  std::memcpy(command->buffer, "stream", 6);
  // Six of the 100 bytes asked for are delivered along with a code other than 0. Both must reach
  // the peer: the code does not suppress the data.
  EXPECT_EQ(device->CompleteCommand(command, 38, 6, 0), pf::VD_S_OK);
  completion = peer.Receive();
  ASSERT_EQ(completion.first, 4u);
  EXPECT_EQ(Peer::Get32(completion.second.data()), 38u);
  EXPECT_EQ(completion.second.substr(16), "stream");

  // Waiting for a command that does not come, then the end.
  EXPECT_EQ(device->GetCommand(10, &command), pf::VD_E_TIMEOUT);
  peer.Frame(5, {});
  EXPECT_EQ(device->GetCommand(pf::VD_INFINITE, &command), pf::VD_E_CLOSE);
  // The end is lasting: asking again gives the same answer at once, even with an unlimited wait.
  EXPECT_EQ(device->GetCommand(pf::VD_INFINITE, &command), pf::VD_E_CLOSE);
}

TEST_F(VirtualDeviceSet, APeerThatGoesAwayOrSendsTooMuchEndsTheDevice) {
  {
    Peer peer(Path());
    Open(peer);
    pf::VDC_Command *command = nullptr;
    peer.Close();
    // The peer closed its socket without sending the closing frame of type 5, so the device
    // reports an abort and not an orderly close.
    EXPECT_EQ(device->GetCommand(pf::VD_INFINITE, &command), pf::VD_E_ABORT);
    EXPECT_EQ(command, nullptr);
  }
  device->Release();
  // TearDown releases whatever device points to, so the pointer must be cleared in case the steps
  // below fail before Open sets it again.
  device = nullptr;
  // Closing gives up the name, which lets CreateEx below use the same instance and name once more
  // on the same object.
  set->Close();
  config = pf::VDConfig{};
  config.deviceCount = 1;
  ASSERT_EQ(set->CreateEx(u"SQL EXPRESS", u"bv_sqlback_1", &config), pf::VD_S_OK);
  Peer peer(Path());
  Open(peer);
  // Larger than the transfer size the set gave.
  peer.Command(pf::VDC_Read, 1u << 30);
  pf::VDC_Command *command = nullptr;
  // The command asks for 1,073,741,824 bytes while 4096 were agreed. It is refused as a protocol
  // error, even though the peer is still connected.
  EXPECT_EQ(device->GetCommand(pf::VD_INFINITE, &command), pf::VD_E_PROTOCOL);
}

TEST_F(VirtualDeviceSet, ClassesInterfacesAndNames) {
  void *object = nullptr;
  // The first argument has to be the class. An interface identifier in its place is answered as an
  // unknown class.
  EXPECT_EQ(pf::CreateVirtualDeviceSet(pf::IID_IClientVirtualDeviceSet,
                                       pf::IID_IClientVirtualDeviceSet, &object),
            pf::VD_E_CLASSNOTREG);
  pf::VirtualDeviceTestControl control;
  control.firstVersionOnly = true;
  pf::SetVirtualDeviceTestControl(control);
  EXPECT_EQ(pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                       pf::IID_IClientVirtualDeviceSet2, &object),
            pf::VD_E_NOINTERFACE);
  ASSERT_EQ(pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                       pf::IID_IClientVirtualDeviceSet, &object),
            pf::VD_S_OK);
  auto *first = static_cast<pf::IClientVirtualDeviceSet *>(object);
  pf::VDConfig one{};
  one.deviceCount = 1;
  // A name taken by another set is never taken over; a name that is no plain word is refused.
  EXPECT_EQ(first->Create(u"bv_sqlback_1", &one), pf::VD_S_OK);
  // A null instance stands for MSSQLSERVER. The fixture's set has the same name under "SQL
  // EXPRESS", so the two paths differ and both sets can exist.
  EXPECT_EQ(pf::VirtualDeviceSocketPath(nullptr, u"bv_sqlback_1"),
            dir.File("vdi/MSSQLSERVER.bv_sqlback_1"));
  first->Close();
  first->Release();
  pf::SetVirtualDeviceTestControl({});
  ASSERT_EQ(pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                       pf::IID_IClientVirtualDeviceSet2, &object),
            pf::VD_S_OK);
  auto *second = static_cast<pf::IClientVirtualDeviceSet2 *>(object);
  // Instance and name are now both those of the fixture's set, which still holds them, so the
  // creation fails.
  EXPECT_EQ(second->CreateEx(u"SQL EXPRESS", u"bv_sqlback_1", &one), pf::VD_E_FAIL);
  // The name would lead out of the socket folder; no path is built for it, and CreateEx refuses it
  // as well.
  EXPECT_EQ(pf::VirtualDeviceSocketPath(nullptr, u"../x"), "");
  EXPECT_NE(second->CreateEx(nullptr, u"../x", &one), pf::VD_S_OK);
  second->Release();
  control.classMissing = true;
  pf::SetVirtualDeviceTestControl(control);
  // Even the first interface, which was available above, is now refused, because the missing class
  // is reported before any interface matters.
  EXPECT_EQ(pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                       pf::IID_IClientVirtualDeviceSet, &object),
            pf::VD_E_CLASSNOTREG);
}

}  // namespace
