// TCP sockets over IPv4: descriptors, name lookup, waits and transfers. Every descriptor is
// close-on-exec; sends never raise SIGPIPE. Failures leave errno (read with SocketLastError).
#pragma once

#include <cstddef>
#include <cstdint>

namespace custrel::platform {

constexpr int kNoSocket = -1;

// A new TCP socket, or kNoSocket.
int SocketOpenTcp();
// The IPv4 address (network byte order) of a dotted address or a host name; 0 when unknown.
int SocketResolve(const char *host, uint32_t &address);
// 1 when connected to the address (network byte order) and port. A connection not made within
// timeoutMs milliseconds fails with ETIMEDOUT; 0 waits as long as the system does.
int SocketConnect(int socket, uint32_t address, uint16_t port, uint32_t timeoutMs = 0);
// 1 when the socket listens on every local address at the port (0: the system chooses).
int SocketListen(int socket, uint16_t port, int backlog);
// Waits until one of the sockets is readable, has a connection waiting or failed. Returns the
// index of that socket, -1 when the wait ran out, -2 when the wait itself failed.
int SocketWaitReadable(const int *sockets, int count, uint32_t ms);
// Waits for the asked states of one socket; a null pointer is not asked for. 1 when the wait
// worked (also when it ran out), 0 on failure.
int SocketWait(int socket, int64_t ms, int *readable, int *writable, int *failed);
// An accepted connection (close-on-exec), or kNoSocket. The peer's address and port are in
// network byte order.
int SocketAccept(int socket, uint32_t *peerAddress, uint16_t *peerPort);
// Nonzero when an accept that failed with this error number may work when tried again: the
// process or the system ran out of descriptors or memory, or the connection went before it was
// taken (a network error of the new connection that the system hands to the accept).
int SocketAcceptFailureIsTransient(unsigned long code);
// Bytes sent or received by one call (0 from SocketRecv: the peer closed), or -1.
int64_t SocketSend(int socket, const void *data, size_t length);
int64_t SocketRecv(int socket, void *buffer, size_t size);
// Makes a blocked send or receive give up (-1) after ms milliseconds without progress; 0 waits
// without limit. 1 when set.
int SocketSetTimeouts(int socket, uint32_t ms);
// Ends both directions: a thread waiting on the socket wakes up. The descriptor stays open.
void SocketShutdown(int socket);
void SocketClose(int socket);
// The address (network byte order) and port (host byte order) of this end or of the peer.
int SocketAddress(int socket, int local, uint32_t &address, uint16_t &port);
// The dotted text of an address in network byte order; at least 16 bytes of room.
void SocketAddressText(uint32_t address, char *text);
// Two connected stream sockets (for tests and internal wake-ups).
int SocketPair(int sockets[2]);
// The error number of the calling thread's last failure.
unsigned long SocketLastError();
void SetSocketLastError(unsigned long code);
// The host's name; 0 when it cannot be read.
int SocketHostName(char *name, size_t size);

// While an object lives, SIGPIPE raised by writes of this thread (a library writing to a closed
// connection) is held back and discarded, and the thread's signal mask is restored after.
class SocketWriteGuard {
 public:
  SocketWriteGuard();
  ~SocketWriteGuard();
  SocketWriteGuard(const SocketWriteGuard &) = delete;
  SocketWriteGuard &operator=(const SocketWriteGuard &) = delete;

 private:
  bool m_Blocked = false;
  bool m_WasPending = false;
  unsigned char m_OldMask[128];
};

}  // namespace custrel::platform
