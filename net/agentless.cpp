// One computer's settings and the connection to its remote engine: the installation of the
// engine, the log-in and the request packets.
#include "net/agentless.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileutil.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/remotehost.h"
#include "foundation/platform/stores/services.h"
#include "foundation/replacementfile.h"
#include "foundation/services.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "net/agentless_internal.h"

namespace pf = custrel::platform;
using CComputerData = CAgentlessFileSystem::CComputerData;
using CComputerInfo = CAgentlessFileSystem::CComputerInfo;

// These names are appended to RemotePath on the remote computer; AGENT_FILE is also the name
// looked up in the local engine folder.
const char16_t *const CComputerInfo::AGENT_FILE = u"custrel-agent";
const char16_t *const CComputerInfo::AGENT_SETTINGS_FILE = u"custrel-agent.conf";
const char16_t *const CComputerInfo::AGENT_KEY_FILE = u"custrel-agent.key";
const char16_t *const CComputerInfo::AGENT_CERTIFICATE_FILE = u"custrel-agent.crt";
const char16_t *const CComputerInfo::ENGINE_FOLDER_SETTING = u"AgentlessEngineFolder";
const char16_t *const CComputerInfo::PLAIN_SETTING = u"AgentlessAllowPlainConnections";

namespace custrel::net::agentless {

bool ExactNumber(const char16_t *begin, const char16_t *end, int64_t &value) {
  if (begin == nullptr || begin == end) return false;
  const DecimalNumber<char16_t> n =
      ReadDecimal(begin, end, DecimalRules{DecimalBlanks::kNone, true, uint64_t{1} << 62, true});
  // The digits must use up the whole range: "12" is accepted, but "12x" stops before the end and
  // fails. On failure value keeps what it had.
  if (!n.digits || n.overflow || n.next != end) return false;
  value = n.negative ? -static_cast<int64_t>(n.magnitude) : static_cast<int64_t>(n.magnitude);
  return true;
}

// Empty fields count, so "a,,b" gives three and an empty text gives one. The fields are filled
// even when their number differs from count and the answer is false.
bool SplitFields(const KString &text, int count, KStringArray &fields) {
  fields.RemoveAll();
  int start = 0;
  for (;;) {
    const int comma = text.Find(u',', start);
    if (comma < 0) {
      fields.Add(text.Mid(start));
      break;
    }
    fields.Add(text.Mid(start, comma - start));
    start = comma + 1;
  }
  return fields.GetSize() == count;
}

KString LineText(const std::string &bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const size_t left = bytes.size() - i;
    // ED A0..BF 80..BF: a lone surrogate's own three bytes.
    if (p[i] == 0xED && left >= 3 && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF && p[i + 2] >= 0x80 &&
        p[i + 2] <= 0xBF) {
      // Rebuilds the 16-bit unit from the three bytes: ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800.
      // UTF-8 proper has no form for a lone surrogate, so these bytes are handled before the
      // normal decoder.
      text.push_back(static_cast<char16_t>(0xD000 | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
      i += 3;
      continue;
    }
    const Utf8Step step = NextUtf8(p + i, left);
    AppendUtf16(text, step.code);
    i += step.length;
  }
  return KString(text.c_str());
}

KString EngineFile(const char16_t *name) {
  KString folder =
      pConfDB != nullptr ? pConfDB->GetValue(CComputerInfo::ENGINE_FOLDER_SETTING) : KString();
  // Without the setting the engine is expected beside this module. A separator is added only when
  // missing, so "D:\engine" and "D:\engine\" give the same file.
  if (folder.IsEmpty()) folder = GetModuleFolder();
  const int n = folder.GetLength();
  if (n > 0 && folder[n - 1] != u'\\' && folder[n - 1] != u'/') folder += u'\\';
  return folder + name;
}

}  // namespace custrel::net::agentless

namespace agentless = custrel::net::agentless;

namespace {

constexpr int kPasswordRounds = 100000;
constexpr int kMaxOutputLines = 4000000;
constexpr DWORD kDrainLimit = 8u << 20;  // announced bytes that are read past; more: hang up
constexpr int kConnectTries = 100;       // after an installation, 100 ms apart
constexpr DWORD kReplaceTry = 100;

bool HoldsLineBreak(const KString &text) { return text.Find(u'\n') >= 0 || text.Find(u'\r') >= 0; }

// "DOM\anna" gives "anna"; a name without a backslash is returned whole. The cipher key and the
// agent's settings file both use this form.
KString UserWithoutDomain(const KString &user) {
  const int at = user.ReverseFind(u'\\');
  return at < 0 ? user : user.Mid(at + 1);
}

std::string Utf8Of(const KString &text) {
  return custrel::Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(text.GetLength())),
                              custrel::LoneSurrogates::kReplace);
}

std::string Hex(const unsigned char *bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The agent's verifier of the password: the agent keeps it, never the password.
std::string PasswordVerifier(const KString &password) {
  unsigned char salt[16];
  unsigned char digest[32];
  const std::string bytes = Utf8Of(password);
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()), salt, sizeof salt,
                        kPasswordRounds, EVP_sha256(), sizeof digest, digest) != 1)
    return std::string();
  // Rounds and salt are part of the text, so the agent can repeat the calculation on a password it
  // is given. The salt is random, so the same password gives another verifier each time. An empty
  // text means failure, and the caller must check for it.
  std::string verifier = "pbkdf2-sha256:" + std::to_string(kPasswordRounds) + ":" +
                         Hex(salt, sizeof salt) + ":" + Hex(digest, sizeof digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return verifier;
}

// An empty content is valid and leaves an empty file. Commit is reached only after a complete
// write.
int WriteOwnerOnly(const KString &path, const void *bytes, size_t size) {
  CReplacementFile file;
  if (!file.Open(path, true)) return 0;
  if (size > 0 && !file.Write(static_cast<const BYTE *>(bytes), static_cast<unsigned>(size)))
    return 0;
  return file.Commit();
}

// Erases a text that held a secret.
void Forget(KString &text) {
  const int n = text.GetLength();
  if (n > 0) {
    // Unlike a plain memset, this is not optimised away although the text is discarded right after
    // it.
    OPENSSL_cleanse(text.GetBuffer(n), static_cast<size_t>(n) * sizeof(char16_t));
    text.ReleaseBuffer(0);
  }
  text.Empty();
}

CLockSemaphore &LogFileLock() {
  // Created on first use and never deleted, so a message written while the process ends still
  // finds its lock. One lock serves the whole process because several computers may share a log
  // file.
  static CLockSemaphore *lock = new CLockSemaphore();
  return *lock;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CComputerData

CComputerData::CComputerData() { Reset(); }
CComputerData::CComputerData(const CComputerData &other) = default;
CComputerData &CComputerData::operator=(const CComputerData &other) = default;
CComputerData::~CComputerData() = default;

// A reset computer is not yet valid: the empty texts and port 0 make IsValid fail until they are
// filled in. TLS is on by default, and the idle time of 600 is above the minimum of 60.
void CComputerData::Reset() {
  Address.Empty();
  User.Empty();
  Password.Empty();
  PrivateKeyFile.Empty();
  CertificateFile.Empty();
  SSL = 1;
  Port = 0;
  IdleTimeout = 600;
  ServiceName.Empty();
  RemotePath.Empty();
  LogFile.Empty();
}

int CComputerData::IsValid() const {
  if (Address.IsEmpty() || User.IsEmpty() || Password.IsEmpty() || Port == 0 || IdleTimeout < 60 ||
      ServiceName.IsEmpty() || RemotePath.Find(u'\\') < 0)
    return 0;
  // The user name becomes a line of the agent's settings file, where a line break would begin
  // another entry. The other texts are held to the same rule.
  for (const KString *text : {&Address, &User, &Password, &PrivateKeyFile, &CertificateFile,
                              &ServiceName, &RemotePath, &LogFile})
    if (HoldsLineBreak(*text)) return 0;
  // Key and certificate are needed only with TLS; without it their files may be missing.
  if (SSL != 0 && (!IsFileExist(PrivateKeyFile) || !IsFileExist(CertificateFile))) return 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// CComputerInfo

CComputerInfo::CComputerInfo(CComputerData &settings)
    : m_Settings(settings), m_nRecvDataLen(0), m_bConnected(0), m_bConnecting(0) {
  const int n = m_Settings.RemotePath.GetLength();
  // File names are later appended directly to RemotePath, so it has to end in a backslash.
  if (n == 0 || m_Settings.RemotePath[n - 1] != u'\\') m_Settings.RemotePath += u'\\';
  KString keyText;
  // The key is made once, from the user without domain, a line feed and the address: "DOM\anna"
  // and "host1" give the 10 bytes of "anna\nhost1" and 22 zeros. Longer texts are cut at 32 bytes.
  // A later change of user or address does not reach the cipher.
  keyText.Format(u"%s\n%s", UserWithoutDomain(m_Settings.User), m_Settings.Address);
  const CImmutableANSIString ansi(keyText);
  uint8_t key[32] = {};
  std::memcpy(key, ansi.GetData(), std::min<size_t>(static_cast<size_t>(ansi.GetLength()), 32));
  m_Cipher.Initialize(key, 32);
  m_RootPath = u"//" + m_Settings.Address + u"\\";
}

CComputerInfo::~CComputerInfo() { m_Socket.Close(); }

int CComputerInfo::IsOurPath(const char16_t *path) const {
  if (path == nullptr || path[0] != u'/') return 0;
  // The root without its last backslash, such as "//host1", is compared without regard to case.
  // The character behind it must end the path or be a separator, so "//host1\a" matches and
  // "//host10\a" does not.
  const int n = m_RootPath.GetLength() - 1;
  if (KString::SafeStrlen(path) < n) return 0;
  if (CompareStringsNoCaseLen(path, m_RootPath, static_cast<unsigned>(n)) != 0) return 0;
  return path[n] == 0 || path[n] == u'\\' || path[n] == u'/';
}

int CComputerInfo::Request(const char16_t *command, void *buffer, unsigned int size) {
  // Held from sending to the end of the reply, so that two threads cannot mix their replies on one
  // socket. The log-in inside EstablishConnection calls Request again on the same thread, so the
  // lock must let its holder in twice.
  CLockGuard<CLockSemaphore> guard(m_RequestLock);
  CDynamicMemoryBlock packet;
  if (!EncodePacket(command, packet)) {
    // errno tells the two failures apart: 14 when no packet could be built, from an empty command
    // or for lack of memory, and 5 when sending or the reply failed.
    errno = 14;
    return 0;
  }
  if (!SendRequest(packet, buffer, size)) {
    errno = 5;
    return 0;
  }
  return 1;
}

int CComputerInfo::EncodePacket(const char16_t *command, CDynamicMemoryBlock &packet) {
  const int units = KString::SafeStrlen(command);
  if (units <= 0) return 0;
  const uint32_t bytes = static_cast<uint32_t>(units) * 2;
  const uint32_t length = CBlowFish::GetOutputLength(bytes);
  if (!packet.AllocateBuffer(4 + length)) return 0;
  BYTE *data = packet.GetData();
  // The length in front is not encrypted and counts only the encrypted bytes behind it, not its
  // own four.
  custrel::Put32(data, length);
  for (int i = 0; i < units; ++i)
    custrel::Put16(data + 4 + 2 * i, static_cast<uint16_t>(command[i]));
  // Encrypted in place. The buffer was sized by GetOutputLength because the result can be longer
  // than the text.
  m_Cipher.Encode(data + 4, data + 4, bytes);
  packet.SetFilledSize(4 + length);
  return 1;
}

int CComputerInfo::SendPacket(CDynamicMemoryBlock &packet) {
  return m_Socket.SendAll(packet.GetData(), packet.GetSize());
}

void CComputerInfo::Disconnect() {
  m_Socket.Close();
  m_bConnected = 0;
}

// Makes at most two attempts. The results of the previous request are cleared first, so callers
// must take what they need from m_Output before asking again.
int CComputerInfo::SendRequest(CDynamicMemoryBlock &packet, void *buffer, unsigned int size) {
  for (int attempt = 0;; ++attempt) {
    m_Output.RemoveAll();
    m_ErrorText.Empty();
    m_nRecvDataLen = 0;
    int fresh = 0;
    int sent = m_bConnected != 0 && SendPacket(packet) != 0;
    // While a log-in is running, a failed send must not open another connection:
    // EstablishConnection would call itself through Request without end.
    if (!sent && m_bConnecting == 0) {
      if (EstablishConnection()) {
        fresh = 1;
        // The log-in was itself a request on this object and may have left lines, so the results
        // are cleared again before the real command goes out.
        m_Output.RemoveAll();
        m_ErrorText.Empty();
        m_nRecvDataLen = 0;
        sent = SendPacket(packet);
      }
    }
    if (!sent) {
      if (m_ErrorText.IsEmpty()) m_ErrorText = u"Cannot send request";
      // During a log-in the clean-up is left to EstablishConnection, which disconnects after any
      // failed log-in.
      if (m_bConnecting == 0) Disconnect();
      return 0;
    }
    // Set only when the connection broke before the first line of the reply. Such a request is
    // repeated once, but not on a connection that was just made.
    int lost = 0;
    const int ok = ReceiveReply(buffer, size, lost);
    // A connection that the agent closed meanwhile (its idle time ran out) is made once more:
    // nothing of this request reached it.
    if (lost && !fresh && m_bConnecting == 0 && attempt == 0) continue;
    return ok;
  }
}

// Reads lines until one ends the reply: kind 1 is success and kind 5 an error. Before that, kind 2
// adds an output line and kind 3 announces the length of binary data, which follow the last line.
// Any other kind ends the connection.
int CComputerInfo::ReceiveReply(void *buffer, unsigned int size, int &connectionLost) {
  connectionLost = 0;
  int done = 0;
  int lines = 0;
  for (;;) {
    std::string bytes;
    // The agent never sends an empty line: one is the end of the connection.
    if (!m_Socket.RecvLine(bytes) || bytes.empty()) {
      connectionLost = lines == 0;
      if (m_ErrorText.IsEmpty()) m_ErrorText = u"The connection to the agent was lost.";
      Disconnect();
      return 0;
    }
    ++lines;
    const KString line = agentless::LineText(bytes);
    // The first character is the kind and the next three are skipped; a line of four characters or
    // fewer has an empty text.
    const KString text = line.GetLength() > 4 ? line.Mid(4) : KString();
    const char16_t kind = line[0];
    if (kind == u'1') {
      done = 1;
      break;
    }
    if (kind == u'2') {
      // Bounds the memory that an endless reply could take. The rest of it is still on the way, so
      // the connection cannot be used again.
      if (m_Output.GetSize() >= kMaxOutputLines) {
        Log(MESSAGE_ERROR, u"Unknown error: %s", u"the reply has too many lines");
        Disconnect();
        return 0;
      }
      m_Output.Add(text);
      continue;
    }
    if (kind == u'3') {
      int64_t length = 0;
      // The length is kept in 32 bits, so a negative or larger number is refused instead of being
      // cut to a wrong length.
      if (!agentless::ExactNumber(text, length) || length < 0 || length > 0xFFFFFFFFll) {
        Log(MESSAGE_ERROR, u"Unknown error: %s", line);
        Disconnect();
        return 0;
      }
      m_nRecvDataLen = static_cast<DWORD>(length);
      continue;
    }
    if (kind == u'5') {
      m_ErrorText = text.IsEmpty() ? KString(u"The agent refused the request.") : text;
      // Leaves the loop instead of returning, so that data announced before the error are still
      // read and do not stay in the stream.
      break;
    }
    // The rest of such a reply cannot be told from the next one: the connection goes.
    Log(MESSAGE_ERROR, u"Unknown error: %s", line);
    Disconnect();
    return 0;
  }
  if (m_nRecvDataLen > 0) {
    if (m_nRecvDataLen > size) {
      Log(MESSAGE_ERROR, u"Size of data to receive is too big: %u, %u", m_nRecvDataLen, size);
      // The data are read past, so that they are never taken for the next reply; a length that
      // no reply of the agent has ends the connection instead.
      if (m_nRecvDataLen > kDrainLimit) {
        Disconnect();
        return 0;
      }
      unsigned char scrap[16384];
      for (DWORD left = m_nRecvDataLen; left > 0;) {
        // Recv may deliver less than asked for, so only what arrived is subtracted. At best 20,000
        // bytes take two calls, of 16,384 and 3,616.
        const int n = m_Socket.Recv(scrap, static_cast<int>(std::min<DWORD>(left, sizeof scrap)));
        if (n <= 0) {
          Disconnect();
          return 0;
        }
        left -= static_cast<DWORD>(n);
      }
      // The request fails, but the stream now stands at the next reply and the connection stays
      // open.
      return 0;
    }
    auto *p = static_cast<unsigned char *>(buffer);
    for (DWORD got = 0; got < m_nRecvDataLen;) {
      // Data can arrive in pieces, so the loop goes on until all of it is there. The limit of 1 GB
      // per call keeps the value within an int.
      const DWORD want = std::min<DWORD>(m_nRecvDataLen - got, 1u << 30);
      const int n = m_Socket.Recv(p + got, static_cast<int>(want));
      if (n <= 0) {
        m_ErrorText = u"Failed to receive data.";
        Disconnect();
        return 0;
      }
      got += static_cast<DWORD>(n);
    }
  }
  return done != 0 && m_ErrorText.IsEmpty() ? 1 : 0;
}

// Goes from the socket through TLS to the log-in, and returns 1 only when all of it worked; each
// failure after the socket has opened closes it again.
int CComputerInfo::EstablishConnection() {
  Disconnect();
  // Only the exact value "1" permits connections without TLS; a missing setting refuses them
  // before anything is sent.
  const bool plainAllowed = pConfDB != nullptr && pConfDB->GetValue(PLAIN_SETTING) == u"1";
  if (m_Settings.SSL == 0 && !plainAllowed) {
    Log(MESSAGE_ERROR,
        u"Cannot open a connection to %s without TLS: the setting \"%s\" does not allow it.",
        m_Settings.Address, PLAIN_SETTING);
    return 0;
  }
  if (!m_Socket.Connect(m_Settings.Address, m_Settings.Port)) {
    // A refused connection is taken to mean that the engine is absent or stopped. What decides
    // afterwards is whether a connection comes about, not the answer of InstallService.
    InstallService();
    // The engine takes a moment to listen once its service started.
    int connected = 0;
    for (int i = 0; i < kConnectTries && !connected; ++i) {
      if (i > 0) pf::SleepMs(100);
      connected = m_Socket.Connect(m_Settings.Address, m_Settings.Port);
    }
    if (!connected) {
      const KString reason = GetSystemErrorText(CNetworkSocket::GetNetworkError());
      Log(MESSAGE_ERROR, u"Cannot open connection to %s (%u): %s", m_Settings.Address,
          static_cast<unsigned>(m_Settings.Port), reason);
      return 0;
    }
  }
  if (m_Settings.SSL != 0) {
    // The socket takes the pinned certificate's file as a path of this system.
    std::string certificate;
    if (!pf::ToHostPath(static_cast<const char16_t *>(m_Settings.CertificateFile), certificate))
      certificate.clear();
    m_Socket.SetTrust(nullptr, KString::GetStringFromANSI(certificate.c_str(), 65001));
    if (!m_Socket.SetSSLClientMode(m_Settings.Address)) {
      const KString reason = m_Socket.GetSSLErrorText();
      Log(MESSAGE_ERROR, u"Cannot establish secure connection.");
      Log(MESSAGE_INFORMATION, u"%s", reason);
      m_ErrorText = u"Cannot establish secure connection.";
      Disconnect();
      return 0;
    }
  } else {
    Log(MESSAGE_INFORMATION,
        u"WARNING: the connection to %s is not encrypted: its requests and the password travel "
        u"under a key made from the user and the address.",
        m_Settings.Address);
  }
  // Both flags are needed for the log-in: m_bConnected makes SendRequest use this socket, and
  // m_bConnecting keeps it from starting a new connection if that fails.
  m_bConnected = 1;
  m_bConnecting = 1;
  KString login;
  login.Format(u"LIST %s", m_Settings.Password);
  const int ok = Request(login, nullptr, 0);
  // The command contains the password in clear text and is erased whether or not the log-in
  // succeeded.
  Forget(login);
  m_bConnecting = 0;
  if (ok) {
    Log(MESSAGE_INFORMATION, u"Connection was established.");
    return 1;
  }
  // Copied first, because an error message that reaches WriteLog replaces m_ErrorText.
  const KString reason = m_ErrorText;
  Log(MESSAGE_ERROR, u"Login failed: %s", reason);
  Disconnect();
  return 0;
}

KString CComputerInfo::GetLocalBinaryFile(const char16_t *name) {
  return agentless::EngineFile(name);
}

DWORD CComputerInfo::ReopenAdminConnection(KString &ipcPath) {
  ipcPath.Format(u"\\\\%s\\IPC$", m_Settings.Address);
  // A connection that the session holds already is left as it is: cancelling it would cut off
  // whoever uses it. A conflict with another account's connection is reported instead.
  pf::NETRESOURCEW resource{};
  resource.dwType = pf::RESOURCETYPE_ANY;
  // The resource points into the text of ipcPath, which must not change until the buffer is
  // released after the loop.
  resource.lpRemoteName = ipcPath.GetBuffer(ipcPath.GetLength());
  DWORD result = pf::ERROR_BUSY;
  for (int i = 0; i < 100; ++i) {
    result = pf::WNetAddConnection2W(&resource, m_Settings.Password, m_Settings.User, 0);
    // Only a busy answer is worth waiting for, up to 100 tries and about ten seconds; success or
    // any other error ends the loop.
    if (result != pf::ERROR_BUSY) break;
    pf::SleepMs(kReplaceTry);
  }
  ipcPath.ReleaseBuffer();
  return result;
}

int CComputerInfo::InstallService() {
  DWORD adminResult = 0;
  KString ipcPath;
  bool madeConnection = false;
  SC_HANDLE manager = pf::OpenSCManagerW(m_Settings.Address, nullptr, SC_MANAGER_ALL_ACCESS);
  // The rights of the current session are tried first. Only when they do not suffice is a
  // connection made with the configured account, and the service manager is then opened once more.
  if (manager == nullptr) {
    adminResult = ReopenAdminConnection(ipcPath);
    // Remembers that the connection was made here, since only then may it be cancelled at the end.
    madeConnection = adminResult == pf::ERROR_SUCCESS;
    manager = pf::OpenSCManagerW(m_Settings.Address, nullptr, SC_MANAGER_ALL_ACCESS);
  }
  if (manager == nullptr) {
    Log(MESSAGE_ERROR, u"Cannot access remote computer %s: %u, %u", m_Settings.Address, adminResult,
        pf::GetLastError());
  } else {
    CServiceManager services(manager, m_Settings.Address);
    const KString program = m_Settings.RemotePath + AGENT_FILE;
    MakeDirectory(m_Settings.RemotePath);
    KString ssl, port, idle;
    ssl.Format(u"%d", m_Settings.SSL);
    port.Format(u"%d", m_Settings.Port);
    idle.Format(u"%d", m_Settings.IdleTimeout);
    // The engine receives these by position: TLS, address, port, idle time. The array only points
    // into the strings, so they must live until the service has been started.
    const char16_t *arguments[] = {ssl, m_Settings.Address, port, idle};
    // Windows expects a service account with a domain; ".\" names the computer itself, so "anna"
    // becomes ".\anna".
    const KString account =
        m_Settings.User.Find(u'\\') < 0 ? KString(u".\\") + m_Settings.User : m_Settings.User;

    // A service of the name is taken over only when it runs our engine from the configured
    // folder; any other program stays as it is, and the engine is not installed.
    bool foreign = false;
    if (SC_HANDLE existing = services.OpenServiceW(m_Settings.ServiceName, SERVICE_QUERY_CONFIG)) {
      DWORD needed = 0;
      // This call has no buffer and only reports the size needed.
      pf::QueryServiceConfigW(existing, nullptr, 0, &needed);
      // Elements of 64 bits give the structure its alignment. The size is rounded up with one to
      // spare: 100 bytes take 14 elements, or 112 bytes.
      std::vector<uint64_t> space((needed + 7) / 8 + 1);
      auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(space.data());
      // Assumed foreign until its program is known to be ours, so a configuration that cannot be
      // read leaves the service untouched.
      foreign = true;
      if (needed > 0 && pf::QueryServiceConfigW(existing, config, needed, &needed) &&
          config->lpBinaryPathName != nullptr) {
        const std::vector<std::u16string> words = pf::SplitCommandLine(config->lpBinaryPathName);
        // Only the program, the first word of the command line, is compared, without regard to
        // case; its arguments do not matter.
        foreign = words.empty() || CompareStringsNoCase(words[0].c_str(), program) != 0;
      }
      services.CloseServiceHandle(existing);
      // Our earlier service goes before its program file is replaced and before the name is
      // registered again.
      if (!foreign) services.RemoveDriver(m_Settings.ServiceName);
    }
    if (foreign) {
      Log(MESSAGE_ERROR, u"Cannot install the engine: %u", pf::ERROR_SERVICE_EXISTS);
    } else {
      if (CopyServiceFiles()) {
        if (!services.InstallDriver(m_Settings.ServiceName, program, nullptr, SERVICE_DEMAND_START,
                                    SERVICE_WIN32_OWN_PROCESS, account, m_Settings.Password))
          Log(MESSAGE_ERROR, u"Cannot install the engine: %u", pf::GetLastError());
      }
      if (!services.StartDriver(m_Settings.ServiceName, 4, arguments))
        Log(MESSAGE_ERROR, u"Cannot start the engine: %u", pf::GetLastError());
    }
  }
  if (madeConnection) pf::WNetCancelConnection2W(ipcPath, 0, FALSE);
  return 0;
}

int CComputerInfo::CopyServiceFiles() {
  // The engine's files. The product's shadow-copy libraries and the Windows run-time and TLS
  // libraries have no counterpart here: the agent is one program over the system's OpenSSL.
  static const char16_t *const kFiles[] = {AGENT_FILE};
  for (const char16_t *name : kFiles) {
    const KString local = GetLocalBinaryFile(name);
    const KString target = m_Settings.RemotePath + name;
    // An engine that is already the same is not copied again. The settings are still written each
    // time, because user, password or certificate may have changed.
    if (CompareFiles(local, target, 1)) continue;
    if (!pf::CopyFileW(local, target, FALSE)) {
      Log(MESSAGE_ERROR, u"Cannot copy %s to %s.", local, target);
      return 0;
    }
  }
  return WriteAgentFiles();
}

int CComputerInfo::WriteAgentFiles() {
  const std::string verifier = PasswordVerifier(m_Settings.Password);
  const KString settings = m_Settings.RemotePath + AGENT_SETTINGS_FILE;
  // Two lines, such as "USER=anna" and "PASSWORD=" with the verifier. If no verifier could be
  // made, the file is not written and the installation of the files fails.
  const std::string text =
      "USER=" + Utf8Of(UserWithoutDomain(m_Settings.User)) + "\nPASSWORD=" + verifier + "\n";
  if (verifier.empty() || !WriteOwnerOnly(settings, text.data(), text.size())) {
    Log(MESSAGE_ERROR, u"Cannot write %s.", settings);
    return 0;
  }
  if (m_Settings.SSL == 0) return 1;
  const struct {
    const KString *from;
    const char16_t *to;
  } pair[] = {{&m_Settings.PrivateKeyFile, AGENT_KEY_FILE},
              {&m_Settings.CertificateFile, AGENT_CERTIFICATE_FILE}};
  for (const auto &file : pair) {
    const KString target = m_Settings.RemotePath + file.to;
    CDynamicMemoryBlock bytes;
    const int ok =
        bytes.AppendFile(*file.from) && WriteOwnerOnly(target, bytes.GetData(), bytes.GetSize());
    // The block may hold the private key. It is erased before the result is looked at, so a failed
    // write does not leave the key in memory.
    if (bytes.GetSize() > 0) OPENSSL_cleanse(bytes.GetData(), bytes.GetSize());
    if (!ok) {
      Log(MESSAGE_ERROR, u"Cannot copy %s to %s.", *file.from, target);
      return 0;
    }
  }
  return 1;
}

void CComputerInfo::WriteLog(MessageType type, const KString &message) {
  // Kept even when there is no log file, because requests report their failure through
  // m_ErrorText.
  if (type == MESSAGE_ERROR) m_ErrorText = message;
  if (m_Settings.LogFile.IsEmpty()) return;
  std::tm t{};
  pf::LocalTime64(pf::WallSeconds(), t);
  KString prefix;
  // tm counts months from 0 and years from 1900, so 5 March 2024 is stored as 5, 2 and 124 and
  // printed as 05.03.2024.
  prefix.Format(u"[%02d.%02d.%02d %02d:%02d:%02d][%s][%s][%s]", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, u"1", m_Settings.Address,
                m_Settings.User);
  KString line;
  line.Format(u"%s %s\n", prefix, message);
  // Held while the file is opened, appended to and closed, so that messages from several threads
  // or computers do not mix.
  CLockGuard<CLockSemaphore> guard(LogFileLock());
  CFileHandle file = CFileAPI::openforce(
      m_Settings.LogFile,
      CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY,
      CFileAPI::SHARE_DENYNO, 0);
  if (file.IsFailed()) return;
  CFileAPI::write_string(file, line, CHARSET_ANSI);
  CFileAPI::close(file);
}

// A line has twelve numbers, each followed by one blank, and then the name, which may itself
// contain blanks. info is changed only after the whole line has been accepted.
int CComputerInfo::ParseFindLine(const KString &line, CFileSearcher::CFileInfo &info) {
  const char16_t *p = line;
  const char16_t *end = p + line.GetLength();
  int64_t field[12];
  for (int64_t &value : field) {
    const char16_t *start = p;
    while (p < end && *p != u' ') ++p;
    // A number that reaches the end of the line has no name behind it and fails. A second blank in
    // a row makes an empty number, which ExactNumber refuses.
    if (p >= end || !agentless::ExactNumber(start, p, value)) return 0;
    ++p;  // the one blank behind the field
  }
  if (p >= end) return 0;  // no name
  std::memset(&info.Stat, 0, sizeof info.Stat);
  info.Stat.st_dev = static_cast<uint32_t>(field[0]);
  info.Stat.st_ino = static_cast<uint16_t>(field[1]);
  info.Stat.st_mode = static_cast<uint16_t>(field[2]);
  info.Stat.st_nlink = static_cast<int16_t>(field[3]);
  info.Stat.st_uid = static_cast<int16_t>(field[4]);
  info.Stat.st_gid = static_cast<int16_t>(field[5]);
  info.Stat.st_rdev = static_cast<uint32_t>(field[6]);
  info.Stat.st_size = field[7];
  info.Stat.st_atime = field[8];
  info.Stat.st_mtime = field[9];
  info.Stat.st_ctime = field[10];
  info.Attributes = static_cast<DWORD>(field[11]);
  // The name is everything that is left, taken by length.
  info.Name = KString::GetStringFromUNICODE(p, static_cast<unsigned>(end - p));
  return 1;
}

// The index counts the output lines of the last request; the next request clears them. An index
// outside the list gives 0.
int CComputerInfo::ParseFindLine(int index, CFileSearcher::CFileInfo &info) const {
  if (index < 0 || index >= m_Output.GetSize()) return 0;
  return ParseFindLine(m_Output[index], info);
}
