// The library's TCP connection over IPv4: blocking calls, a push-back buffer for line reads, and
// an optional switch to TLS in the client or the server role. A TLS client always verifies its
// peer: the certificate chain against the system's trust store or a configured CA file, and the
// host name; a pinned certificate may stand in for the chain of a private server. A connection
// made by Connect gives up a connect, a handshake, a send or a receive that makes no progress for
// the seconds of the setting "NetworkTimeout".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <string>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);

// An IPv4 peer address as the accept call gives it (address and port in network byte order).
struct CSocketPeer {
  uint32_t Address = 0;
  uint16_t Port = 0;
};

// A wait's time-out, seconds and microseconds.
struct CSocketTimeout {
  long Seconds = 0;
  long Microseconds = 0;
};

class CUSTREL_API CNetworkSocket {
 public:
  // The TLS state of one connection; the lock serialises the handshake, every read, every write
  // and the shutdown.
  class CUSTREL_API CSSLContext {
   public:
    void *Context = nullptr;     // SSL_CTX
    void *Connection = nullptr;  // SSL
    CLockSemaphore Lock;
  };

  // "\r\n": the end of every line sent and received.
  static const KString lineTerminator;
  // The setting of the seconds a peer may stay silent (or not read) before a wait of a
  // connection gives up: Connect's connect and TLS handshake, and every send and receive of its
  // connection; the listening server's connections as well. Default 300; 0: without limit.
  static const char16_t *const TIMEOUT_SETTING;
  // The setting's value in milliseconds (0: without limit).
  static uint32_t GetNetworkTimeoutMs();
  // A setting of whole seconds (at most a day) in milliseconds; defaultSeconds while it is empty
  // or not a number.
  static uint32_t GetTimeoutSettingMs(const char16_t *name, uint32_t defaultSeconds);

  // Starts the socket layer once for the process. The TLS library is linked; the path is kept
  // for callers that name one and is not used. Nonzero when sockets can be used.
  static int InitNetwork(const char16_t *sslLibraryPath);
  // Nonzero when the TLS functions are there.
  static int IsSSLEnabled();
  static unsigned long GetNetworkError();

  // The trust used by TLS clients that name none of their own: a CA file (PEM; empty: the
  // system's store) and a pinned certificate (PEM; empty: none). The settings "TLSCAFile" and
  // "TLSPinnedCertificate" give them while the host sets nothing here (two null pointers go
  // back to the settings).
  static void SetDefaultTrust(const char16_t *caFile, const char16_t *pinnedCertificate);

  CNetworkSocket();
  explicit CNetworkSocket(SOCKET handle);
  CNetworkSocket(const CNetworkSocket &) = delete;
  // Leaves the object unchanged.
  CNetworkSocket &operator=(const CNetworkSocket &) { return *this; }
  virtual ~CNetworkSocket();

  void Attach(SOCKET handle);
  SOCKET Detach();
  SOCKET GetSocket() const { return m_hSocket.load(); }

  // A host followed by "(ssl)" connects to the name before it and then does the TLS client
  // handshake. 1 when connected (and verified).
  int Connect(const char16_t *host, int port);
  int Listen(unsigned int port, int backlog);
  // The next connection, or INVALID_SOCKET when the time-out (milliseconds, all bits set: none)
  // ran out or the socket was closed or shut down.
  SOCKET Accept(CSocketPeer *peer, unsigned long timeoutMs);

  // TLS client role: verifies the peer's certificate for the host name (also sent as SNI).
  // A client certificate and key may be given for servers that ask for one.
  int SetSSLClientMode();
  int SetSSLClientMode(const char16_t *host, const char16_t *keyFile = nullptr,
                       const char16_t *certificateFile = nullptr);
  int SetSSLServerMode(const char16_t *keyFile, const char16_t *certificateFile);
  // The trust of this object's TLS client role, in place of the default trust.
  void SetTrust(const char16_t *caFile, const char16_t *pinnedCertificate);
  // Why the last TLS switch failed; empty after a success.
  KString GetSSLErrorText() const { return m_SSLError; }

  // A blocked send or receive of this connection gives up after ms milliseconds without
  // progress (0: without limit). 1 when set.
  int SetTimeouts(uint32_t ms);

  int Select(const CSocketTimeout *timeout, int *readable, int *writable, int *failed);
  int GetSockName(char *address, unsigned int &port, int local);

  // Shuts the connection down (waking a thread blocked on it), ends TLS under its lock, waits for
  // the calls that are using the descriptors, then closes them.
  void Close();
  // Ends both directions without closing: a thread blocked in Accept or Recv returns. The
  // descriptor stays valid until Close.
  void Shutdown();

  int Send(const unsigned char *data, int length);
  // Sends every byte; 1 when all were taken.
  int SendAll(const void *data, uint64_t length);
  int Recv(unsigned char *buffer, int size);
  // One line without its line end; the bytes behind it stay for the next read. 1, or 0 when
  // the receive failed.
  int RecvLine(KString &line);
  // The same line as its bytes, for peers whose lines are not in the ANSI code page.
  int RecvLine(std::string &bytes);
  // Appends up to count bytes (all bits set: until the peer closes). 1 also when the peer closed
  // early; 0 when a receive failed.
  int RecvData(CDynamicMemoryBlock &block, unsigned int count);
  int SendString(const KString &text);
  int SendLine(const char16_t *text);
  template <class... Args>
  int SendWithFormat(int addLineEnd, const char16_t *format, const Args &...args) {
    KString text;
    text.Format(format, args...);
    if (addLineEnd) text += lineTerminator;
    return SendString(text);
  }
  int SendFile(FILE *file);
  int SendFile(const char16_t *path);

 protected:
  void Init();
  void CloseSocket(std::atomic<SOCKET> &handle);
  int StartSSL(bool server, const char16_t *host, const char16_t *keyFile,
               const char16_t *certificateFile);
  // One receive from the connection, the push-back buffer left aside.
  int64_t RawRecv(void *buffer, size_t size);
  // The plain send or receive of one call, the descriptor read under the use lock.
  int64_t PlainSend(const void *data, size_t length);
  int64_t PlainRecv(void *buffer, size_t size);
  // The front of the push-back buffer, handed out.
  int TakePushedBack(unsigned char *buffer, int size);

  std::atomic<SOCKET> m_hSocket;
  std::atomic<SOCKET> m_hSocket2;
  // Held shared by every call that uses a descriptor, from reading it to the end of its system
  // call, and exclusively by Close while it closes them: a descriptor number is never given back
  // to the system while a call may still use it (another file could take the number).
  mutable std::shared_mutex m_UseLock;
  CDynamicMemoryBlock m_PushBack;
  CSSLContext *m_pSSLContext;
  KString m_CAFile;
  KString m_PinnedCertificate;
  bool m_HasTrust = false;
  KString m_SSLError;
};
