// The virtual device set over a Unix-domain socket (see vdi.h).
#include "foundation/platform/vdi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"

namespace custrel::platform {

// CreateVirtualDeviceSet compares these values with SameGuid, and their text forms stand beside
// the declarations in vdi.h. A changed digit would make callers that pass the published identifier
// get VD_E_CLASSNOTREG or VD_E_NOINTERFACE.
const GUID CLSID_MSSQL_ClientVirtualDeviceSet = {
    0x40700425, 0x0080, 0x11D2, {0x85, 0x1F, 0x00, 0xC0, 0x4F, 0xC2, 0x17, 0x59}};
const GUID IID_IClientVirtualDeviceSet2 = {
    0xD0E6EB07, 0x7A62, 0x11D2, {0x85, 0x73, 0x00, 0xC0, 0x4F, 0xC2, 0x17, 0x59}};
const GUID IID_IClientVirtualDeviceSet = {
    0x40700424, 0x0080, 0x11D2, {0x85, 0x1F, 0x00, 0xC0, 0x4F, 0xC2, 0x17, 0x59}};

namespace {

// Frame types as they travel on the socket, so both ends must agree on them. The set receives 1, 3
// and 5 and sends 2 and 4.
constexpr uint32_t kFrameConnect = 1;
constexpr uint32_t kFrameConfig = 2;
constexpr uint32_t kFrameCommand = 3;
constexpr uint32_t kFrameCompletion = 4;
constexpr uint32_t kFrameClose = 5;
// Eleven fields of four bytes, 44 in all. GetConfiguration demands exactly this payload length, so
// a field added to VDConfig must also be added here, in PutConfig and in GetConfig.
constexpr uint32_t kConfigBytes = 11 * 4;
// Code (4), size (4) and position (8) of a command. A completion's fixed part has the same 16
// bytes, so CompleteCommand uses this constant too.
constexpr uint32_t kCommandHead = 16;

// Set by SetVirtualDeviceTestControl and read by the factory and CoInitializeEx. They are atomic
// so that a test may change them while another thread reads, but the three are stored one by one,
// not as a single snapshot.
std::atomic<bool> g_comFails{false};
std::atomic<bool> g_classMissing{false};
std::atomic<bool> g_firstVersionOnly{false};

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void Put32(BYTE *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}
void Put64(BYTE *at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}
uint32_t Get32(const BYTE *at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
uint64_t Get64(const BYTE *at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

void PutConfig(BYTE *at, const VDConfig &c) {
  // The order of this list is the wire format. GetConfig must list the same fields in the same
  // order, or values would land in the wrong members.
  const DWORD fields[11] = {
      c.deviceCount,    c.features,      c.prefixZoneSize, c.alignment,  c.softFileMarkBlockSize,
      c.EOMWarningSize, c.serverTimeOut, c.blockSize,      c.maxIODepth, c.maxTransferSize,
      c.bufferAreaSize};
  for (int i = 0; i < 11; ++i) Put32(at + 4 * i, fields[i]);
}
VDConfig GetConfig(const BYTE *at) {
  VDConfig c;
  DWORD *fields[11] = {&c.deviceCount,
                       &c.features,
                       &c.prefixZoneSize,
                       &c.alignment,
                       &c.softFileMarkBlockSize,
                       &c.EOMWarningSize,
                       &c.serverTimeOut,
                       &c.blockSize,
                       &c.maxIODepth,
                       &c.maxTransferSize,
                       &c.bufferAreaSize};
  for (int i = 0; i < 11; ++i) *fields[i] = Get32(at + 4 * i);
  return c;
}

// Waits until the descriptor is readable: 1, 0 when the time ran out, -1 on failure.
int WaitReadable(int fd, DWORD timeoutMs) {
  // A hang-up or socket error also makes poll return a positive count, so it counts as readable
  // here and the read that follows reports the failure.
  struct pollfd p = {fd, POLLIN, 0};
  const int timeout = timeoutMs == VD_INFINITE ? -1 : static_cast<int>(timeoutMs);
  for (;;) {
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n == 0 ? 0 : 1;
  }
}

// A stream socket may hand over a frame in pieces, so this loops until size bytes are in. The
// peer's orderly end (0 from recv) is a failure like an error, even before the first byte.
bool ReadAll(int fd, void *buffer, size_t size) {
  auto *at = static_cast<BYTE *>(buffer);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void *buffer, size_t size) {
  const auto *at = static_cast<const BYTE *>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error return. Without it SIGPIPE would
    // by default end the whole process.
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A folder of this user only, made when missing; false when it is anything else.
bool PrivateFolder(const std::string &path) {
  // mkdir makes just the last component, so the parent must exist. An existing entry is accepted
  // at this point and judged by the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the directory test even when it points
  // to a folder of the user.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  // Runs after the owner check, so only the user's own folder is changed. A mode of 0755 has 055
  // in the masked bits and is tightened to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// An empty result means that no folder could be had. The folder chosen is created if needed, so
// merely asking for a path can touch the disk.
std::string RuntimeFolder() {
  // An explicit setting is final: when that folder cannot be used the result is empty, with no
  // fallback to the other places.
  if (const char *own = std::getenv("CUSTREL_VDI_DIR"); own != nullptr && *own != '\0')
    return PrivateFolder(own) ? std::string(own) : std::string();
  // A relative value is ignored, and a folder that fails the check falls through to the temporary
  // folder.
  if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    const std::string folder = std::string(run) + "/custrel-vdi";
    if (PrivateFolder(folder)) return folder;
  }
  std::string temp;
  const std::u16string privateTemp = GetPrivateTempFolder();
  if (privateTemp.empty() || !ToHostPath(privateTemp, temp)) return std::string();
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  temp += "/vdi";
  return PrivateFolder(temp) ? temp : std::string();
}

class Device;

// One listening socket, at most one peer and at most one open device. The calls go CreateEx,
// GetConfiguration, OpenDevice, and then commands run through the Device, which borrows m_Peer
// from here. Set and device point at each other, and whichever goes first clears the other's
// pointer, so they may be released in either order.
class DeviceSet : public IClientVirtualDeviceSet2 {
 public:
  HRESULT Create(const char16_t *name, VDConfig *config) override {
    return CreateEx(nullptr, name, config);
  }
  HRESULT CreateEx(const char16_t *instance, const char16_t *name, VDConfig *config) override;
  HRESULT GetConfiguration(DWORD timeoutMs, VDConfig *config) override;
  HRESULT OpenDevice(const char16_t *name, IClientVirtualDevice **device) override;
  HRESULT SignalAbort() override {
    // Shuts the connection down but keeps the descriptor open, so a GetCommand blocked in a read
    // wakes with VD_E_ABORT while the number cannot yet be reused. Close is what gives it back.
    if (m_Peer >= 0) ::shutdown(m_Peer, SHUT_RDWR);
    return VD_S_OK;
  }
  HRESULT Close() override;
  ULONG Release() override {
    Close();
    // There is no reference count: one Release ends the object. The destructor's second Close
    // finds the descriptors at -1 and does nothing more.
    delete this;
    return 0;
  }
  ~DeviceSet() override { Close(); }

  int m_Listener = -1;
  int m_Peer = -1;
  std::string m_Path;
  std::u16string m_Name;
  VDConfig m_Config{};
  bool m_Configured = false;
  Device *m_Device = nullptr;
};

// Turns COMMAND frames into VDC_Command and answers them with COMPLETION frames, strictly one at a
// time. It owns the data buffer, but the socket belongs to the set.
class Device : public IClientVirtualDevice {
 public:
  explicit Device(DeviceSet &set) : m_Set(&set) {}
  HRESULT GetCommand(DWORD timeoutMs, VDC_Command **command) override;
  HRESULT CompleteCommand(VDC_Command *command, DWORD completionCode, DWORD bytesTransferred,
                          uint64_t position) override;
  ULONG Release() override {
    if (m_Set != nullptr) m_Set->m_Device = nullptr;
    delete this;
    return 0;
  }

  DeviceSet *m_Set;
  // Sized once in OpenDevice and not resized afterwards, so the pointer handed out in
  // m_Command.buffer stays valid until the device is released. The next write command overwrites
  // the contents.
  std::vector<BYTE> m_Buffer;
  VDC_Command m_Command{};
  // True from a delivered command until CompleteCommand accepts its answer.
  bool m_Pending = false;
  HRESULT m_Ended = VD_S_OK;  // the result every further GetCommand gives
};

HRESULT DeviceSet::CreateEx(const char16_t *instance, const char16_t *name, VDConfig *config) {
  // A set that already listens is refused, so its socket and path are not lost. After Close it may
  // be created again.
  if (name == nullptr || *name == u'\0' || config == nullptr || m_Listener >= 0)
    return VD_E_INVALID;
  if (config->deviceCount != 1) return VD_E_NOTSUPPORTED;
  m_Path = VirtualDeviceSocketPath(instance, name);
  struct sockaddr_un address = {};
  // The path must leave room for its terminating zero: Linux gives sun_path 108 bytes, so 107
  // characters are the most that fit.
  if (m_Path.empty() || m_Path.size() >= sizeof address.sun_path) return VD_E_FAIL;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return VD_E_FAIL;
  // A name that is taken belongs to another set: never taken over.
  if (::bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    m_Path.clear();
    return VD_E_FAIL;
  }
  m_Listener = fd;
  m_Name = name;
  m_Config = *config;
  return VD_S_OK;
}

HRESULT DeviceSet::GetConfiguration(DWORD timeoutMs, VDConfig *config) {
  if (config == nullptr) return VD_E_INVALID;
  // The handshake happens once. Later calls return the agreed values without touching the socket.
  if (m_Configured) {
    *config = m_Config;
    return VD_S_OK;
  }
  if (m_Listener < 0) return VD_E_INVALID;
  // A peer accepted by an earlier call that then timed out is kept, so a repeated call skips this
  // loop and goes on waiting for its CONNECT frame.
  while (m_Peer < 0) {
    const int ready = WaitReadable(m_Listener, timeoutMs);
    if (ready == 0) return VD_E_TIMEOUT;
    if (ready < 0) return VD_E_ABORT;
    const int peer = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      // An interrupted call, or a client that gave up before being accepted, says nothing about
      // the listener, so waiting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return VD_E_ABORT;
    }
    // Only a process of this user plays the server.
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, not the peer. If they cannot be read the peer is
    // treated as a stranger: it is closed and the set waits for another.
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
      ::close(peer);
      continue;
    }
    m_Peer = peer;
  }
  BYTE head[8];
  BYTE body[kConfigBytes];
  const int sent = WaitReadable(m_Peer, timeoutMs);
  if (sent == 0) return VD_E_TIMEOUT;
  if (sent < 0 || !ReadAll(m_Peer, head, sizeof head) || Get32(head) != kFrameConnect ||
      Get32(head + 4) != kConfigBytes || !ReadAll(m_Peer, body, sizeof body))
    return VD_E_PROTOCOL;
  // The server's choices fill what the set left to it.
  const VDConfig offered = GetConfig(body);
  // A nonzero value of the set wins and zero takes the offer: 0 against an offered 65536 gives
  // 65536, while 4096 stays 4096.
  if (m_Config.blockSize == 0) m_Config.blockSize = offered.blockSize;
  if (m_Config.maxTransferSize == 0) m_Config.maxTransferSize = offered.maxTransferSize;
  // Still zero after the offer means the largest size. The limit also bounds the buffer OpenDevice
  // allocates: a wish for 8 MiB becomes 4 MiB.
  if (m_Config.maxTransferSize == 0 || m_Config.maxTransferSize > kVdMaxTransferSize)
    m_Config.maxTransferSize = kVdMaxTransferSize;
  if (m_Config.maxIODepth == 0) m_Config.maxIODepth = 1;
  BYTE reply[8 + kConfigBytes];
  Put32(reply, kFrameConfig);
  Put32(reply + 4, kConfigBytes);
  PutConfig(reply + 8, m_Config);
  if (!WriteAll(m_Peer, reply, sizeof reply)) return VD_E_ABORT;
  // Set only once the reply is out, since OpenDevice relies on it to know that m_Config is final.
  m_Configured = true;
  *config = m_Config;
  return VD_S_OK;
}

HRESULT DeviceSet::OpenDevice(const char16_t *name, IClientVirtualDevice **device) {
  if (device == nullptr) return VD_E_INVALID;
  *device = nullptr;
  // The device bears the name of the set, and it can be opened only after GetConfiguration has
  // succeeded.
  if (!m_Configured || name == nullptr || m_Name != name) return VD_E_INVALID;
  // A second open fails while the first device lives. Its Release clears m_Device, after which the
  // name can be opened again.
  if (m_Device != nullptr) return VD_E_INVALID;
  m_Device = new Device(*this);
  m_Device->m_Buffer.resize(m_Config.maxTransferSize);
  *device = m_Device;
  return VD_S_OK;
}

HRESULT DeviceSet::Close() {
  // The device is detached, not deleted: its holder must still release it, and its next GetCommand
  // yields VD_E_ABORT unless it had already ended with another result.
  if (m_Device != nullptr) m_Device->m_Set = nullptr;
  m_Device = nullptr;
  if (m_Peer >= 0) ::close(m_Peer);
  m_Peer = -1;
  if (m_Listener >= 0) {
    ::close(m_Listener);
    ::unlink(m_Path.c_str());
  }
  m_Listener = -1;
  m_Configured = false;
  return VD_S_OK;
}

HRESULT Device::GetCommand(DWORD timeoutMs, VDC_Command **command) {
  if (command == nullptr) return VD_E_INVALID;
  *command = nullptr;
  // Checked before the set's state, so a device that ended with VD_E_CLOSE keeps saying so after
  // the set is closed.
  if (m_Ended != VD_S_OK) return m_Ended;
  if (m_Set == nullptr || m_Set->m_Peer < 0) return m_Ended = VD_E_ABORT;
  if (m_Pending) return VD_E_PROTOCOL;  // one command at a time
  const int fd = m_Set->m_Peer;
  // Without a time-out the read itself waits: one call less per command.
  const int ready = timeoutMs == VD_INFINITE ? 1 : WaitReadable(fd, timeoutMs);
  // A time-out does not end the device: nothing was read and m_Ended is unchanged, so the caller
  // may ask again.
  if (ready == 0) return VD_E_TIMEOUT;
  BYTE head[8];
  if (ready < 0 || !ReadAll(fd, head, sizeof head)) return m_Ended = VD_E_ABORT;
  const uint32_t type = Get32(head);
  const uint32_t length = Get32(head + 4);
  // A CLOSE frame that carries a payload does not match here and ends as a protocol error below.
  if (type == kFrameClose && length == 0) return m_Ended = VD_E_CLOSE;
  BYTE fields[kCommandHead];
  // The length test comes before the subtraction below, which would otherwise wrap around to a
  // huge data size for a length under 16.
  if (type != kFrameCommand || length < kCommandHead || !ReadAll(fd, fields, sizeof fields))
    return m_Ended = VD_E_PROTOCOL;
  m_Command.commandCode = Get32(fields);
  m_Command.size = Get32(fields + 4);
  m_Command.position = Get64(fields + 8);
  // A write of 65536 bytes arrives with length 65552, which leaves 65536 here. For every other
  // command this must be 0.
  const uint32_t data = length - kCommandHead;
  // A command larger than the device's buffer, or data that is not the write's, is refused.
  if (m_Command.size > m_Buffer.size() ||
      data != (m_Command.commandCode == VDC_Write ? m_Command.size : 0))
    return m_Ended = VD_E_PROTOCOL;
  if (data > 0 && !ReadAll(fd, m_Buffer.data(), data)) return m_Ended = VD_E_ABORT;
  m_Command.buffer = m_Buffer.data();
  m_Pending = true;
  *command = &m_Command;
  return VD_S_OK;
}

HRESULT Device::CompleteCommand(VDC_Command *command, DWORD completionCode, DWORD bytesTransferred,
                                uint64_t position) {
  // The command must be the very pointer GetCommand gave out, and it can be completed once. The
  // limit on bytesTransferred also keeps the send below within the buffer, as size was checked
  // against it on arrival.
  if (command != &m_Command || !m_Pending || bytesTransferred > m_Command.size) return VD_E_INVALID;
  // Cleared before sending, so a completion that fails to go out cannot be repeated.
  m_Pending = false;
  if (m_Set == nullptr || m_Set->m_Peer < 0) return VD_E_ABORT;
  // Only a read sends buffer contents back. With 4096 bytes transferred the frame's length is 16 +
  // 4096 = 4112, while a write of that size answers with 16.
  const DWORD data = m_Command.commandCode == VDC_Read ? bytesTransferred : 0;
  BYTE head[8 + kCommandHead];
  Put32(head, kFrameCompletion);
  Put32(head + 4, kCommandHead + data);
  Put32(head + 8, completionCode);
  Put32(head + 12, bytesTransferred);
  Put64(head + 16, position);
  if (!WriteAll(m_Set->m_Peer, head, sizeof head) ||
      (data > 0 && !WriteAll(m_Set->m_Peer, m_Buffer.data(), data)))
    return m_Ended = VD_E_ABORT;
  return VD_S_OK;
}

}  // namespace

// Both ends must derive the same path, so this is the single place that builds it. A null
// instance, an empty one and "MSSQLSERVER" all give the same file name.
std::string VirtualDeviceSocketPath(const char16_t *instance, const char16_t *name) {
  const std::string folder = RuntimeFolder();
  if (folder.empty() || name == nullptr) return std::string();
  std::string file;
  const std::string server = Utf16ToUtf8(
      instance != nullptr && *instance != u'\0' ? std::u16string_view(instance) : u"MSSQLSERVER",
      LoneSurrogates::kKeep);
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : server) {
    // Tested by ASCII range, so the locale has no say. Other bytes are escaped one by one: "SQL-1"
    // becomes "SQL%2D1", and a dot becomes "%2E", which leaves the separator below as the only dot
    // in the name.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  file += '.';
  // The engine makes the set's name from letters, digits and '_'; any other name is refused.
  for (const char16_t *c = name; *c != u'\0'; ++c) {
    const bool plain = (*c >= u'A' && *c <= u'Z') || (*c >= u'a' && *c <= u'z') ||
                       (*c >= u'0' && *c <= u'9') || *c == u'_';
    // Refusing rather than escaping also keeps a '/' from leading out of the folder, and makes the
    // narrowing cast below lossless.
    if (!plain) return std::string();
    file += static_cast<char>(*c);
  }
  return folder + "/" + file;
}

// On success the caller owns the object and must end it with Release, as the interfaces'
// destructors are protected. On failure *object is null.
HRESULT CreateVirtualDeviceSet(const GUID &clsid, const GUID &iid, void **object) {
  if (object == nullptr) return VD_E_INVALID;
  *object = nullptr;
  if (!SameGuid(clsid, CLSID_MSSQL_ClientVirtualDeviceSet) || g_classMissing.load())
    return VD_E_CLASSNOTREG;
  if (SameGuid(iid, IID_IClientVirtualDeviceSet2)) {
    if (g_firstVersionOnly.load()) return VD_E_NOINTERFACE;
    *object = static_cast<IClientVirtualDeviceSet2 *>(new DeviceSet);
    return VD_S_OK;
  }
  // The cast to the requested interface comes before the conversion to void*, because the caller
  // casts that pointer back to exactly this type.
  if (SameGuid(iid, IID_IClientVirtualDeviceSet)) {
    *object = static_cast<IClientVirtualDeviceSet *>(new DeviceSet);
    return VD_S_OK;
  }
  return VD_E_NOINTERFACE;
}

HRESULT CoInitializeEx(void *, DWORD) { return g_comFails.load() ? VD_E_FAIL : VD_S_OK; }

// Replaces all three settings at once, so passing a default-constructed control restores normal
// behaviour.
void SetVirtualDeviceTestControl(const VirtualDeviceTestControl &control) {
  g_comFails = control.comFails;
  g_classMissing = control.classMissing;
  g_firstVersionOnly = control.firstVersionOnly;
}

}  // namespace custrel::platform
