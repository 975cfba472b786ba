/*
 * Wraps a TCP socket, in the clear or under TLS, with line, block and file transfer on top. Reads
 * share m_PushBack, which keeps bytes that RecvLine took beyond a line's end, so Recv serves those
 * before it asks the socket. Once StartSSL has made a TLS connection, RawRecv and Send use it;
 * without one they take the plain calls. Close may run while another thread waits: it takes the
 * handles away, wakes the waiter by a shutdown, and closes the descriptors once calls in progress
 * have ended. Where both locks are held together, the TLS lock is taken before m_UseLock.
 */
#include "net/networksocket.h"
#include "foundation/coding.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/socket.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "net/ssltable.h"

namespace pf = custrel::platform;
namespace net = custrel::net;

const KString CNetworkSocket::lineTerminator(u"\r\n");
const char16_t *const CNetworkSocket::TIMEOUT_SETTING = u"NetworkTimeout";

namespace {

constexpr DWORD kPushBackStep = 512;
constexpr size_t kLineRead = 4096;
// From this many bytes without a line end on, RecvLine hands out what it has instead of gathering
// more.
constexpr int kLongLine = 10000;
constexpr unsigned int kDataRead = 16384;
constexpr size_t kFileBlock = 256 * 1024;
// Waits in slices, so that a wait notices a closed socket and the clock's time.
constexpr uint32_t kWaitSliceMs = 100;
// All bits set: Accept then waits without a time limit.
constexpr unsigned long kNoTimeOut = 0xFFFFFFFFul;
// Long enough for a slow link, short enough that a silent peer never holds a thread for long.
constexpr uint32_t kDefaultTimeoutSeconds = 300;
// One day; in milliseconds it is 86400000, which still fits into 32 bits.
constexpr uint32_t kLongestTimeoutSeconds = 86400;

// Guards the three defaults below, which SetDefaultTrust writes and StartSSL copies, possibly on
// different threads.
std::mutex g_trustMutex;
KString g_defaultCAFile;
KString g_defaultPinned;
bool g_defaultTrustSet = false;

// Callers test for a negative descriptor, so kNoSocket has to be negative.
int ToFd(SOCKET handle) {
  return handle == INVALID_SOCKET ? pf::kNoSocket : static_cast<int>(handle);
}
SOCKET ToHandle(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

std::string Ansi(const char16_t *text) {
  if (text == nullptr) return {};
  return std::string(CImmutableANSIString(text).GetData());
}

// Code page 65001 is UTF-8. The paths go to fopen and OpenSSL as bytes.
std::string Utf8Path(const char16_t *text) {
  if (text == nullptr) return {};
  return std::string(CImmutableANSIString(text, 65001).GetData());
}

// The first queued OpenSSL error as text (and the queue emptied).
KString OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  KString text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = KString::GetStringFromANSI(buffer, 0);
  }
  ERR_clear_error();
  return text;
}

bool IsDottedAddress(const std::string &host) {
  uint32_t a = 0;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos &&
         pf::SocketResolve(host.c_str(), a) != 0;
}

// Accepts whatever chain the peer shows: with a pinned certificate the pin is the test.
int AcceptAnyChain(int, X509_STORE_CTX *) { return 1; }

// Returns null if the file cannot be opened or holds no PEM certificate. The caller owns the
// result and frees it with X509_free.
X509 *ReadCertificate(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

// Frees the connection and the context; the caller holds the context's lock.
void FreeTLS(CNetworkSocket::CSSLContext &c) {
  // The table's entries may be null, hence the tests. Clearing both pointers allows another call
  // without freeing twice.
  const net::SSLFunctions &t = net::SSLTable();
  if (c.Connection != nullptr && t.SSL_free != nullptr)
    t.SSL_free(static_cast<SSL *>(c.Connection));
  if (c.Context != nullptr && t.SSL_CTX_free != nullptr)
    t.SSL_CTX_free(static_cast<SSL_CTX *>(c.Context));
  c.Connection = nullptr;
  c.Context = nullptr;
}

}  // namespace

int CNetworkSocket::InitNetwork(const char16_t * /*sslLibraryPath*/) {
  // Linux sockets need no start; OpenSSL 3 initialises itself on first use.
  return 1;
}

int CNetworkSocket::IsSSLEnabled() {
  const net::SSLFunctions &t = net::SSLTable();
  return InitNetwork(nullptr) != 0 && t.SSL_read != nullptr && t.SSL_write != nullptr &&
                 t.SSL_connect != nullptr && t.SSL_CTX_new != nullptr
             ? 1
             : 0;
}

unsigned long CNetworkSocket::GetNetworkError() { return pf::SocketLastError(); }

// The setting is in seconds, the result in milliseconds: "30" gives 30000, and "100000" is held at
// 86400 seconds. Text such as "30s" is not read to its end, so the default stays, as it does
// without a settings database or with an empty value.
uint32_t CNetworkSocket::GetTimeoutSettingMs(const char16_t *name, uint32_t defaultSeconds) {
  uint32_t seconds = defaultSeconds;
  const KString setting = pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
  if (!setting.IsEmpty()) {
    // Digits only; a larger number is held at the longest timeout.
    const char16_t *text = setting, *end = text + setting.GetLength();
    const custrel::DecimalNumber<char16_t> value = custrel::ReadDecimal(
        text, end,
        custrel::DecimalRules{custrel::DecimalBlanks::kNone, false, kLongestTimeoutSeconds, true});
    if (value.digits && value.next == end) seconds = uint32_t(value.magnitude);
  }
  return seconds * 1000;
}

uint32_t CNetworkSocket::GetNetworkTimeoutMs() {
  return GetTimeoutSettingMs(TIMEOUT_SETTING, kDefaultTimeoutSeconds);
}

// Two null arguments switch the defaults off, and StartSSL goes back to the settings. An empty but
// non-null text counts as set, which keeps the settings out of use.
void CNetworkSocket::SetDefaultTrust(const char16_t *caFile, const char16_t *pinnedCertificate) {
  std::lock_guard<std::mutex> g(g_trustMutex);
  g_defaultCAFile = caFile ? caFile : u"";
  g_defaultPinned = pinnedCertificate ? pinnedCertificate : u"";
  g_defaultTrustSet = caFile != nullptr || pinnedCertificate != nullptr;
}

CNetworkSocket::CNetworkSocket() : m_PushBack(0, kPushBackStep) { Init(); }

CNetworkSocket::CNetworkSocket(SOCKET handle) : m_PushBack(0, kPushBackStep) {
  Init();
  Attach(handle);
}

void CNetworkSocket::Init() {
  m_pSSLContext = nullptr;
  InitNetwork(nullptr);
  m_hSocket.store(INVALID_SOCKET);
  m_hSocket2.store(INVALID_SOCKET);
}

// Close needs the context's lock and frees the TLS objects in it, so the delete must come second.
CNetworkSocket::~CNetworkSocket() {
  Close();
  delete m_pSSLContext;
}

// From here on this object closes the handle, unless Detach takes it back. A handle held before is
// not closed.
void CNetworkSocket::Attach(SOCKET handle) { m_hSocket.store(handle); }

// The exchange hands ownership to the caller in one step, so a later Close finds nothing to close.
SOCKET CNetworkSocket::Detach() { return m_hSocket.exchange(INVALID_SOCKET); }

// A host that ends in "(ssl)" asks for TLS: "host(ssl)" connects to "host" and then runs the
// handshake with that name. If the handshake fails the result is 0, but the socket remains open
// until Close or the destructor.
int CNetworkSocket::Connect(const char16_t *host, int port) {
  if (host == nullptr || port <= 0 || port > 65535) return 0;
  KString name(host);
  const int ssl = name.Find(u"(ssl)");
  if (ssl >= 0) name = name.Left(ssl);
  if (InitNetwork(nullptr) == 0) return 0;
  uint32_t address = 0;
  if (pf::SocketResolve(Ansi(name).c_str(), address) == 0) return 0;
  const int fd = pf::SocketOpenTcp();
  if (fd < 0) return 0;
  // The former connection is given up only here, so a name that does not resolve leaves it as it
  // was.
  Close();
  // Stored before connecting, so that Shutdown or Close on another thread can reach the descriptor
  // during the wait.
  m_hSocket.store(ToHandle(fd));
  // A peer that never answers ends the connect, the handshake and later every send and receive.
  const uint32_t timeout = GetNetworkTimeoutMs();
  if (pf::SocketConnect(fd, address, static_cast<uint16_t>(port), timeout) == 0) {
    // Closing makes system calls that may change the last error, so the code is saved and put back
    // for GetNetworkError.
    const unsigned long code = pf::SocketLastError();
    Close();
    pf::SetSocketLastError(code);
    return 0;
  }
  SetTimeouts(timeout);
  if (ssl >= 0) return SetSSLClientMode(name);
  return 1;
}

// Holding m_UseLock shared while the descriptor is in use keeps Close from giving the number back
// to the system, where another open could receive it. The other calls that use the descriptor
// follow the same pattern.
int CNetworkSocket::SetTimeouts(uint32_t ms) {
  std::shared_lock<std::shared_mutex> use(m_UseLock);
  const int fd = ToFd(m_hSocket.load());
  return fd >= 0 ? pf::SocketSetTimeouts(fd, ms) : 0;
}

int CNetworkSocket::Listen(unsigned int port, int backlog) {
  if (InitNetwork(nullptr) == 0 || port > 65535) return 0;
  const int fd = pf::SocketOpenTcp();
  if (fd < 0) return 0;
  Close();
  m_hSocket.store(ToHandle(fd));
  if (pf::SocketListen(fd, static_cast<uint16_t>(port), backlog) == 0) {
    const unsigned long code = pf::SocketLastError();
    Close();
    pf::SetSocketLastError(code);
    return 0;
  }
  return 1;
}

// Waits on both listening sockets at once. INVALID_SOCKET stands for a timeout, an error and a
// closed socket alike.
SOCKET CNetworkSocket::Accept(CSocketPeer *peer, unsigned long timeoutMs) {
  const uint64_t start = pf::MonotonicMs();
  for (;;) {
    // The lock is released after each slice and the handles are read anew, so Close gets its
    // exclusive turn and the next round notices that the sockets are gone.
    std::shared_lock<std::shared_mutex> use(m_UseLock);
    int fds[2];
    int count = 0;
    const int first = ToFd(m_hSocket.load());
    const int second = ToFd(m_hSocket2.load());
    if (first >= 0) fds[count++] = first;
    if (second >= 0) fds[count++] = second;
    if (count == 0) return INVALID_SOCKET;
    uint32_t slice = kWaitSliceMs;
    if (timeoutMs != kNoTimeOut) {
      const uint64_t elapsed = pf::MonotonicMs() - start;
      // A timeout of 250 ms is waited in slices of about 100, 100 and 50. A timeout of 0 still
      // looks once, because the time is checked again only after the wait.
      const uint64_t left = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
      slice = static_cast<uint32_t>(std::min<uint64_t>(slice, left));
    }
    const int ready = pf::SocketWaitReadable(fds, count, slice);
    if (ready == -2) return INVALID_SOCKET;
    if (ready >= 0) {
      uint32_t address = 0;
      uint16_t port = 0;
      // ready is an index into the packed array: if only the second socket is open, it stands at
      // 0.
      const int fd = pf::SocketAccept(fds[ready], &address, &port);
      if (fd < 0) return INVALID_SOCKET;
      if (peer != nullptr) {
        peer->Address = address;
        peer->Port = port;
      }
      return ToHandle(fd);
    }
    if (timeoutMs != kNoTimeOut && pf::MonotonicMs() - start >= timeoutMs) return INVALID_SOCKET;
  }
}

int CNetworkSocket::Select(const CSocketTimeout *timeout, int *readable, int *writable,
                           int *failed) {
  std::shared_lock<std::shared_mutex> use(m_UseLock);
  const int fd = ToFd(m_hSocket.load());
  if (fd < 0) return 0;
  int64_t ms = -1;
  // Microseconds are rounded up, so that a short wait does not become none: 1 gives 1 ms, 1500
  // gives 2 ms and 0 stays 0. A null timeout leaves -1.
  if (timeout != nullptr)
    ms = int64_t(timeout->Seconds) * 1000 + (int64_t(timeout->Microseconds) + 999) / 1000;
  return pf::SocketWait(fd, ms, readable, writable, failed);
}

// With local at 0 it reports the peer's end, as SetSSLClientMode needs. A non-null address must
// have room for 16 characters, the longest dotted IPv4 text and its ending zero.
int CNetworkSocket::GetSockName(char *address, unsigned int &port, int local) {
  std::shared_lock<std::shared_mutex> use(m_UseLock);
  const int fd = ToFd(m_hSocket.load());
  uint32_t a = 0;
  uint16_t p = 0;
  if (fd < 0 || pf::SocketAddress(fd, local, a, p) == 0) return 0;
  port = p;
  if (address != nullptr) pf::SocketAddressText(a, address);
  return 1;
}

// Even two null arguments count as a choice: this socket then ignores the process defaults and the
// settings. It takes effect at the next StartSSL.
void CNetworkSocket::SetTrust(const char16_t *caFile, const char16_t *pinnedCertificate) {
  m_CAFile = caFile ? caFile : u"";
  m_PinnedCertificate = pinnedCertificate ? pinnedCertificate : u"";
  m_HasTrust = true;
}

int CNetworkSocket::SetSSLClientMode() {
  // Without a host name nothing can be checked; the peer's name is the best there is.
  char address[16] = {0};
  unsigned int port = 0;
  if (GetSockName(address, port, 0) == 0) return 0;
  // The name is in dotted form, so StartSSL checks the certificate for that address instead of a
  // host name.
  return StartSSL(false, KString::GetStringFromANSI(address, 0), nullptr, nullptr);
}

int CNetworkSocket::SetSSLClientMode(const char16_t *host, const char16_t *keyFile,
                                     const char16_t *certificateFile) {
  return StartSSL(false, host, keyFile, certificateFile);
}

int CNetworkSocket::SetSSLServerMode(const char16_t *keyFile, const char16_t *certificateFile) {
  return StartSSL(true, nullptr, keyFile, certificateFile);
}

// Runs the whole switch to TLS: settle the trust, make the context, load the key files, set the
// name to verify, shake hands and compare the pin. These must precede the handshake, except for
// the comparison, which needs the peer's certificate. On failure it returns 0 with the reason in
// m_SSLError; objects already stored in m_pSSLContext are freed by the next StartSSL or by Close.
int CNetworkSocket::StartSSL(bool server, const char16_t *host, const char16_t *keyFile,
                             const char16_t *certificateFile) {
  const net::SSLFunctions &t = net::SSLTable();
  m_SSLError.Empty();
  if (ToFd(m_hSocket.load()) < 0) {
    m_SSLError = u"The connection is closed.";
    return 0;
  }
  // Bytes that came in the clear behind the peer's go-ahead would be read later as if they had
  // come through TLS (a man in the middle could so answer for the server): they are dropped, and
  // the switch fails.
  if (m_PushBack.GetSize() > 0) {
    m_SSLError.Format(
        u"The peer sent %u bytes in the clear behind its go-ahead for TLS; the connection is "
        u"not trusted.",
        static_cast<unsigned>(m_PushBack.GetSize()));
    m_PushBack.SetFilledSize(0);
    return 0;
  }
  if (t.TLS_client_method == nullptr || t.TLS_server_method == nullptr ||
      t.SSL_CTX_new == nullptr || t.SSL_new == nullptr || t.SSL_set_fd == nullptr ||
      t.SSL_connect == nullptr || t.SSL_accept == nullptr || t.SSL_free == nullptr ||
      t.SSL_CTX_free == nullptr) {
    m_SSLError = u"The TLS library is missing.";
    return 0;
  }
  // Needed for clients alone. Without them the server's identity could not be checked, so the call
  // fails rather than connect unverified.
  if (!server && (t.SSL_CTX_set_verify == nullptr || t.SSL_set1_host == nullptr ||
                  t.SSL_get_verify_result == nullptr || t.SSL_ctrl == nullptr)) {
    m_SSLError = u"The TLS library cannot verify servers.";
    return 0;
  }
  std::string hostName = Ansi(host);
  std::string caFile;
  std::string pinned;
  if (!server) {
    if (hostName.empty()) {
      m_SSLError = u"No host name to verify the server's certificate against.";
      return 0;
    }
    KString ca = m_CAFile;
    KString pin = m_PinnedCertificate;
    // Trust set on this socket comes first, then the process defaults, then the settings. The
    // three are not mixed: a default CA file, for example, keeps a pin in the settings from being
    // read.
    if (!m_HasTrust) {
      std::lock_guard<std::mutex> g(g_trustMutex);
      if (g_defaultTrustSet) {
        ca = g_defaultCAFile;
        pin = g_defaultPinned;
      } else if (pConfDB != nullptr) {
        ca = pConfDB->GetValue(u"TLSCAFile");
        pin = pConfDB->GetValue(u"TLSPinnedCertificate");
      }
    }
    caFile = Utf8Path(ca);
    pinned = Utf8Path(pin);
  }

  // The context object lives until the destructor, even across Close, as other threads may be
  // waiting for its lock.
  if (m_pSSLContext == nullptr) m_pSSLContext = new CSSLContext;
  CLockGuard<CLockSemaphore> guard(m_pSSLContext->Lock);
  std::shared_lock<std::shared_mutex> use(m_UseLock);
  // Read again under both locks, because Close may have run since the first test.
  const int fd = ToFd(m_hSocket.load());
  if (fd < 0) {
    m_SSLError = u"The connection is closed.";
    return 0;
  }
  CSSLContext &c = *m_pSSLContext;
  FreeTLS(c);
  // Old entries in the error queue would otherwise appear as the reason for a failure of this
  // handshake.
  ERR_clear_error();

  SSL_CTX *ctx = t.SSL_CTX_new(server ? t.TLS_server_method() : t.TLS_client_method());
  if (ctx == nullptr) {
    m_SSLError = u"Cannot make a TLS context.";
    return 0;
  }
  c.Context = ctx;
  // Peers that offer nothing newer than TLS 1.1 are turned away in the handshake.
  if (t.SSL_CTX_ctrl != nullptr)
    t.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  X509 *pin = nullptr;
  if (!server) {
    // A pinned certificate takes precedence: the CA file is then not loaded at all.
    if (!pinned.empty()) {
      pin = ReadCertificate(pinned);
      if (pin == nullptr) {
        m_SSLError.Format(u"Cannot read the pinned certificate \"%S\".", pinned.c_str());
        return 0;
      }
      // The callback lets the handshake pass with any chain, so the comparison after the handshake
      // is what identifies the server. Neither may be changed without the other.
      t.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyChain);
    } else {
      int loaded = 0;
      if (!caFile.empty()) {
        loaded = t.SSL_CTX_load_verify_locations != nullptr
                     ? t.SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr)
                     : 0;
        // A CA file that was named but cannot be read is an error; falling back to the system's
        // authorities would widen the trust unnoticed.
        if (loaded != 1) {
          m_SSLError.Format(u"Cannot read the CA file \"%S\".", caFile.c_str());
          return 0;
        }
      } else if (t.SSL_CTX_set_default_verify_paths != nullptr) {
        t.SSL_CTX_set_default_verify_paths(ctx);
      }
      // Without a callback OpenSSL's own verdict stands, and a refused certificate ends the
      // handshake.
      t.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
  }
  // Frees the pinned certificate on every return below; X509_free accepts null.
  struct PinHolder {
    X509 *cert;
    ~PinHolder() { X509_free(cert); }
  } pinHolder{pin};

  SSL *ssl = t.SSL_new(ctx);
  if (ssl == nullptr || t.SSL_set_fd(ssl, fd) != 1) {
    // The connection is not yet stored in the context, so FreeTLS would not find it. Once it is
    // stored, the context owns it.
    if (ssl != nullptr) t.SSL_free(ssl);
    m_SSLError = u"Cannot make a TLS connection.";
    return 0;
  }
  c.Connection = ssl;
  const std::string key = Utf8Path(keyFile);
  const std::string cert = Utf8Path(certificateFile);
  // The files are used only as a pair. The certificate is loaded before the key, and the last call
  // confirms that the two belong together.
  if (!key.empty() && !cert.empty()) {
    if (t.SSL_use_certificate_file == nullptr || t.SSL_use_PrivateKey_file == nullptr ||
        t.SSL_check_private_key == nullptr ||
        t.SSL_use_certificate_file(ssl, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        t.SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        t.SSL_check_private_key(ssl) != 1) {
      m_SSLError = u"Cannot use the certificate and key files: " + OpenSSLErrorText();
      return 0;
    }
  }
  if (!server) {
    // An address is compared with the IP entries of the certificate, a name with its host names.
    // The name is also sent in the handshake, so that a server with several certificates can
    // choose the right one.
    if (IsDottedAddress(hostName)) {
      if (t.SSL_get0_param == nullptr ||
          X509_VERIFY_PARAM_set1_ip_asc(t.SSL_get0_param(ssl), hostName.c_str()) != 1) {
        m_SSLError = u"Cannot set the address to verify.";
        return 0;
      }
    } else {
      if (t.SSL_set1_host(ssl, hostName.c_str()) != 1) {
        m_SSLError = u"Cannot set the host name to verify.";
        return 0;
      }
      t.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(hostName.c_str()));
    }
  }
  int r;
  {
    pf::SocketWriteGuard noSigpipe;
    r = server ? t.SSL_accept(ssl) : t.SSL_connect(ssl);
  }
  if (r <= 0) {
    // The verify result separates a refused certificate from other failures, such as a lost
    // connection, so that the message names the right cause.
    const long verify = server ? X509_V_OK : t.SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      m_SSLError.Format(u"The server's certificate is refused: %S.",
                        X509_verify_cert_error_string(verify));
    } else {
      KString detail = OpenSSLErrorText();
      m_SSLError = u"The TLS handshake failed";
      if (!detail.IsEmpty()) m_SSLError += u": " + detail;
      m_SSLError += u".";
    }
    return 0;
  }
  if (pin != nullptr) {
    // This call returns a reference of its own, which is why it is freed here after the
    // comparison. A peer without a certificate counts as a mismatch.
    X509 *peer =
        t.SSL_get1_peer_certificate != nullptr ? t.SSL_get1_peer_certificate(ssl) : nullptr;
    const bool same = peer != nullptr && X509_cmp(peer, pin) == 0;
    X509_free(peer);
    if (!same) {
      m_SSLError = u"The server's certificate is not the pinned one.";
      return 0;
    }
  }
  return 1;
}

// Wakes threads that wait on the sockets but keeps the handles, so the descriptor numbers stay
// taken until Close.
void CNetworkSocket::Shutdown() {
  pf::SocketShutdown(ToFd(m_hSocket.load()));
  pf::SocketShutdown(ToFd(m_hSocket2.load()));
}

void CNetworkSocket::CloseSocket(std::atomic<SOCKET> &handle) {
  // The exchange gives the handle to one caller only, so two threads cannot close the same
  // descriptor.
  const SOCKET h = handle.exchange(INVALID_SOCKET);
  if (h != INVALID_SOCKET) {
    pf::SocketShutdown(ToFd(h));
    pf::SocketClose(ToFd(h));
  }
}

void CNetworkSocket::Close() {
  // Taken away before anything else, so that calls starting from now on fail and a second Close
  // has no descriptor left to close.
  const SOCKET first = m_hSocket.exchange(INVALID_SOCKET);
  const SOCKET second = m_hSocket2.exchange(INVALID_SOCKET);
  const net::SSLFunctions &t = net::SSLTable();
  bool tlsDone = false;
  // TryLock, because a thread blocked in a TLS read holds this lock: waiting here, before the
  // shutdown that wakes it, could last as long as the read.
  if (m_pSSLContext != nullptr && m_pSSLContext->Lock.TryLock() != 0) {
    // Nobody is inside a TLS call: the peer gets a proper close notice before the socket ends.
    CSSLContext &c = *m_pSSLContext;
    if (c.Connection != nullptr && t.SSL_shutdown != nullptr) {
      pf::SocketWriteGuard noSigpipe;
      t.SSL_shutdown(static_cast<SSL *>(c.Connection));
    }
    pf::SocketShutdown(ToFd(first));
    pf::SocketShutdown(ToFd(second));
    FreeTLS(c);
    c.Lock.UnLock();
    tlsDone = true;
  }
  if (!tlsDone) {
    // Wakes a thread blocked in a read on this connection, then waits for its TLS call to end.
    pf::SocketShutdown(ToFd(first));
    pf::SocketShutdown(ToFd(second));
    if (m_pSSLContext != nullptr) {
      CLockGuard<CLockSemaphore> guard(m_pSSLContext->Lock);
      FreeTLS(*m_pSSLContext);
    }
  }
  // Calls that read a descriptor before it was taken away end (the shutdown woke them) before
  // the numbers go back to the system.
  std::unique_lock<std::shared_mutex> use(m_UseLock);
  pf::SocketClose(ToFd(first));
  pf::SocketClose(ToFd(second));
}

// Gives up to size bytes and moves the rest to the front: with 10 held and size 4, 4 are copied
// and 6 remain. The ranges may overlap, hence memmove. Recv makes sure that size is positive.
int CNetworkSocket::TakePushedBack(unsigned char *buffer, int size) {
  const DWORD held = m_PushBack.GetSize();
  const DWORD n = std::min<DWORD>(held, static_cast<DWORD>(size));
  BYTE *data = m_PushBack.GetData();
  std::memcpy(buffer, data, n);
  std::memmove(data, data + n, held - n);
  m_PushBack.SetFilledSize(held - n);
  return static_cast<int>(n);
}

int64_t CNetworkSocket::PlainRecv(void *buffer, size_t size) {
  std::shared_lock<std::shared_mutex> use(m_UseLock);
  const int fd = ToFd(m_hSocket.load());
  if (fd < 0) return -1;
  return pf::SocketRecv(fd, buffer, size);
}

int64_t CNetworkSocket::PlainSend(const void *data, size_t length) {
  std::shared_lock<std::shared_mutex> use(m_UseLock);
  const int fd = ToFd(m_hSocket.load());
  if (fd < 0) return -1;
  return pf::SocketSend(fd, data, length);
}

// The descriptor is read only under the locks that Close takes (the TLS lock first, then the
// use lock), never before waiting for them: a Close in between would leave a stale number.
int64_t CNetworkSocket::RawRecv(void *buffer, size_t size) {
  if (m_hSocket.load() == INVALID_SOCKET) return -1;
  if (m_pSSLContext != nullptr) {
    CLockGuard<CLockSemaphore> guard(m_pSSLContext->Lock);
    SSL *ssl = static_cast<SSL *>(m_pSSLContext->Connection);
    // Null when no handshake was begun, or when Close freed the connection while this call waited
    // for the lock. In the latter case PlainRecv finds no descriptor and returns -1.
    if (ssl != nullptr) {
      std::shared_lock<std::shared_mutex> use(m_UseLock);
      // The test at the top was made before waiting for the locks, so it has to be repeated.
      if (m_hSocket.load() == INVALID_SOCKET) return -1;
      const net::SSLFunctions &t = net::SSLTable();
      if (t.SSL_read == nullptr) return -1;
      const int want = static_cast<int>(std::min<size_t>(size, 0x7fffffff));
      int r;
      {
        // A TLS read may write too (an alert, an answer to a key update): a peer that is gone
        // must not end the process with SIGPIPE.
        pf::SocketWriteGuard noSigpipe;
        r = t.SSL_read(ssl, buffer, want);
      }
      if (r > 0) return r;
      // Asked before the error queue is cleared, because SSL_get_error looks at that queue.
      const int e = t.SSL_get_error != nullptr ? t.SSL_get_error(ssl, r) : SSL_ERROR_SSL;
      // Only the peer's close notice ends the data; a bare close could be a cut-off reply.
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      ERR_clear_error();
      return -1;
    }
  }
  return PlainRecv(buffer, size);
}

// Returns the number of bytes, 0 at the peer's close and -1 on failure. Pushed-back bytes are
// served alone, so the result may be smaller than size although more is waiting.
int CNetworkSocket::Recv(unsigned char *buffer, int size) {
  if (size <= 0) return 0;
  if (m_PushBack.GetSize() > 0) return TakePushedBack(buffer, size);
  return static_cast<int>(RawRecv(buffer, static_cast<size_t>(size)));
}

// May send less than length; SendAll repeats it until all is out.
int CNetworkSocket::Send(const unsigned char *data, int length) {
  if (m_hSocket.load() == INVALID_SOCKET || length < 0) return -1;
  if (m_pSSLContext != nullptr) {
    CLockGuard<CLockSemaphore> guard(m_pSSLContext->Lock);
    SSL *ssl = static_cast<SSL *>(m_pSSLContext->Connection);
    if (ssl != nullptr) {
      std::shared_lock<std::shared_mutex> use(m_UseLock);
      if (m_hSocket.load() == INVALID_SOCKET) return -1;
      const net::SSLFunctions &t = net::SSLTable();
      if (t.SSL_write == nullptr) return -1;
      // OpenSSL does not define the result of writing zero bytes, so that case is answered here.
      if (length == 0) return 0;
      pf::SocketWriteGuard noSigpipe;
      const int r = t.SSL_write(ssl, data, length);
      if (r <= 0) {
        ERR_clear_error();
        return -1;
      }
      return r;
    }
  }
  return static_cast<int>(PlainSend(data, static_cast<size_t>(length)));
}

// Pieces of at most 1 MiB keep the length within int, and the TLS lock is free between them. Zero
// bytes count as success. On failure a part may already have been sent.
int CNetworkSocket::SendAll(const void *data, uint64_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (length > 0) {
    const int piece = static_cast<int>(std::min<uint64_t>(length, 1u << 20));
    const int sent = Send(p, piece);
    if (sent <= 0) return 0;
    p += sent;
    length -= static_cast<uint64_t>(sent);
  }
  return 1;
}

int CNetworkSocket::RecvLine(KString &line) {
  line.Empty();
  std::string bytes;
  if (RecvLine(bytes) == 0) return 0;
  line = KString::GetStringFromANSI(bytes.c_str(), 0);
  return 1;
}

// Reads in blocks and returns the line without its ending: from "ab\r\ncd" the line is "ab", and
// "cd" goes to m_PushBack for the next read. If the peer closes, the result is 1 with what came
// before, possibly nothing. Only a failed read gives 0.
int CNetworkSocket::RecvLine(std::string &bytes) {
  bytes.clear();
  unsigned char buffer[kLineRead];
  for (;;) {
    // The search goes back one byte, as the carriage return may have ended the last read and its
    // line feed begun this one. Earlier bytes need no second look.
    const size_t searchFrom = bytes.empty() ? 0 : bytes.size() - 1;
    if (m_PushBack.GetSize() > 0) {
      bytes.append(reinterpret_cast<const char *>(m_PushBack.GetData()), m_PushBack.GetSize());
      // Emptied after its bytes are copied, so that the code below can put back just those behind
      // the line.
      m_PushBack.SetFilledSize(0);
    } else if (bytes.size() >= static_cast<size_t>(kLongLine)) {
      // A very long line comes in parts; a carriage return at the end waits for its line feed.
      size_t cut = bytes.size();
      if (bytes.back() == '\r') --cut;
      m_PushBack.Append(bytes.data() + cut, static_cast<DWORD>(bytes.size() - cut));
      bytes.resize(cut);
      break;
    } else {
      const int64_t n = RawRecv(buffer, sizeof buffer);
      if (n < 0) return 0;
      if (n == 0) break;  // the peer closed: what came before is the line
      bytes.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
    }
    const size_t end = bytes.find("\r\n", searchFrom);
    if (end != std::string::npos) {
      if (end + 2 < bytes.size())
        m_PushBack.Append(bytes.data() + end + 2, static_cast<DWORD>(bytes.size() - end - 2));
      bytes.resize(end);
      break;
    }
  }
  return 1;
}

// Appends to what the block already holds; a count of 0xFFFFFFFF reads until the peer closes. An
// early close also gives 1, so callers that need the full count must compare the size, as
// RecvHTTPHeader does.
int CNetworkSocket::RecvData(CDynamicMemoryBlock &block, unsigned int count) {
  if (count == 0) return 1;
  const bool toEnd = count == 0xFFFFFFFFu;
  unsigned char buffer[kDataRead];
  unsigned int got = 0;
  while (toEnd || got < count) {
    // Asks for no more than is missing, so bytes of a following message stay unread.
    const unsigned int want = toEnd ? kDataRead : std::min(count - got, kDataRead);
    const int n = Recv(buffer, static_cast<int>(want));
    if (n == 0) return 1;
    if (n < 0) return 0;
    if (block.Append(buffer, static_cast<DWORD>(n)) == 0) return 0;
    got += static_cast<unsigned int>(n);
  }
  return 1;
}

// Returns the number of bytes sent after conversion, 0 for an empty text and -1 for a failure, so
// success with data is a result above 0.
int CNetworkSocket::SendString(const KString &text) {
  CImmutableANSIString bytes(static_cast<const char16_t *>(text));
  const int length = bytes.GetLength();
  if (length == 0) return 0;
  return SendAll(bytes.GetData(), static_cast<uint64_t>(length)) != 0 ? length : -1;
}

int CNetworkSocket::SendLine(const char16_t *text) {
  KString line(text);
  // With the terminator added, even an empty text sends two bytes and so returns more than 0.
  line += lineTerminator;
  return SendString(line);
}

// Sends from the file's current position and leaves the file open for the caller.
int CNetworkSocket::SendFile(FILE *file) {
  if (file == nullptr) return 0;
  std::string block(kFileBlock, '\0');
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file);
    // fread returns 0 both at the end and on an error, and ferror tells them apart.
    if (n == 0) return std::ferror(file) ? 0 : 1;
    if (SendAll(block.data(), n) == 0) return 0;
  }
}

// A result of 0 can also come after part of the file has gone out, so the peer may hold an
// incomplete copy.
int CNetworkSocket::SendFile(const char16_t *path) {
  if (path == nullptr) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return 0;
  std::string block(kFileBlock, '\0');
  for (;;) {
    const int n = CFileAPI::read(file, block.data(), static_cast<unsigned int>(block.size()));
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (SendAll(block.data(), static_cast<uint64_t>(n)) == 0) return 0;
  }
}
