/*
 * Wraps the POSIX socket calls in functions that return simple results and leave the reason for a
 * failure in errno, which must be read before another call changes it. A client opens a socket,
 * resolves the host and connects; a server opens one, listens, waits and accepts. Both then send
 * and receive until they close the descriptor, which the caller owns. Accepting, sending and
 * receiving start again after a signal, while the waits return early. SocketWriteGuard serves code
 * that writes to a socket without MSG_NOSIGNAL.
 */
#include "foundation/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace custrel::platform {

// SocketWriteGuard copies a whole sigset_t into its 128-byte m_OldMask, so a larger type would
// overrun the array.
static_assert(sizeof(sigset_t) <= 128, "the saved mask fits");

int SocketOpenTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int SocketResolve(const char *host, uint32_t &address) {
  address = 0;
  if (host == nullptr || *host == 0) return 0;
  // A dotted address is converted directly and needs no lookup; any other text goes to
  // getaddrinfo, whose first IPv4 result is taken.
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    address = a.s_addr;
    return 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
    // getaddrinfo reports through its return value, so errno is set here for SocketLastError.
    errno = EHOSTUNREACH;
    return 0;
  }
  address = reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return 1;
}

int SocketConnect(int socket, uint32_t address, uint16_t port, uint32_t timeoutMs) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  int r;
  if (timeoutMs == 0) {
    do {
      r = ::connect(socket, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return 0;
  } else {
    // The connection is made without blocking and waited for, so that a peer that never answers
    // (a dropped SYN) ends the attempt after the time-out rather than after the system's retries.
    const int flags = ::fcntl(socket, F_GETFL);
    // The old flags are kept because the caller expects its socket back in the mode it had.
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    r = ::connect(socket, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int error = r == 0 ? 0 : errno;
    if (error == EINPROGRESS || error == EINTR) {
      timespec start{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 10.9 s to 11.2 s gives 1000
        // - 700 = 300 ms.
        const int64_t elapsed = (int64_t(now.tv_sec) - start.tv_sec) * 1000 +
                                (int64_t(now.tv_nsec) - start.tv_nsec) / 1000000;
        if (elapsed >= int64_t(timeoutMs)) {
          error = ETIMEDOUT;
          break;
        }
        pollfd fd{socket, POLLOUT, 0};
        // Each round waits only for the time left, so signals can't lengthen the time-out. The cap
        // keeps the value within poll's int, where a negative number would mean no limit.
        const int ready = ::poll(&fd, 1, int(std::min<int64_t>(timeoutMs - elapsed, 0x7fffffff)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          error = errno;
          break;
        }
        // Goes back to the clock test, which decides whether the time has really run out.
        if (ready == 0) continue;
        // A socket also turns ready when its connection fails, so SO_ERROR gives the true outcome.
        // It replaces the EINPROGRESS in error, with 0 when connected.
        socklen_t length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        break;
      }
    }
    ::fcntl(socket, F_SETFL, flags);
    // Set after the flags are restored, since that fcntl could change errno.
    if (error != 0) {
      errno = error;
      return 0;
    }
  }
  // Requests and replies are written in small pieces; waiting to fill segments only delays them.
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 1;
}

int SocketListen(int socket, uint16_t port, int backlog) {
  // Linux refuses a second listener on a port even with this option; it only lets a stopped
  // server listen again while its old connections linger.
  int one = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 0;
  if (backlog > SOMAXCONN) backlog = SOMAXCONN;
  return ::listen(socket, backlog) == 0 ? 1 : 0;
}

// Takes one to four sockets, the room in fds; another count gives -2. A signal ends the wait with
// -1, just like a time-out, so a caller that needs the full time must measure it.
int SocketWaitReadable(const int *sockets, int count, uint32_t ms) {
  pollfd fds[4];
  if (count < 1 || count > 4) return -2;
  for (int i = 0; i < count; ++i) fds[i] = pollfd{sockets[i], POLLIN, 0};
  const int r = ::poll(fds, nfds_t(count), int(ms > 0x7fffffff ? 0x7fffffff : ms));
  if (r < 0) return errno == EINTR ? -1 : -2;
  if (r == 0) return -1;
  // Any event counts, including an error or hang-up that was not asked for, so the caller's next
  // call on the socket meets the failure. When several are ready the lowest index wins.
  for (int i = 0; i < count; ++i)
    if (fds[i].revents != 0) return i;
  return -1;
}

// A negative ms waits without limit. After a signal revents is still 0, so the asked states all
// read 0 and the result is 1, as for a time-out.
int SocketWait(int socket, int64_t ms, int *readable, int *writable, int *failed) {
  pollfd fd{socket, 0, 0};
  if (readable) fd.events |= POLLIN;
  if (writable) fd.events |= POLLOUT;
  if (failed) fd.events |= POLLPRI;
  const int r = ::poll(&fd, 1, ms < 0 ? -1 : int(ms > 0x7fffffff ? 0x7fffffff : ms));
  if (r < 0 && errno != EINTR) return 0;
  // A hang-up counts as readable because a receive then returns at once, with the remaining data
  // or the end of the stream.
  if (readable) *readable = (fd.revents & (POLLIN | POLLHUP)) != 0;
  if (writable) *writable = (fd.revents & POLLOUT) != 0;
  if (failed) *failed = (fd.revents & (POLLERR | POLLPRI)) != 0;
  // POLLNVAL means that the descriptor is not open, which poll reports as an event and not as a
  // failure of its own.
  return (fd.revents & POLLNVAL) != 0 ? 0 : 1;
}

int SocketAccept(int socket, uint32_t *peerAddress, uint16_t *peerPort) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  int r;
  do {
    r = ::accept4(socket, reinterpret_cast<sockaddr *>(&sa), &length, SOCK_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return kNoSocket;
  if (peerAddress) *peerAddress = sa.sin_addr.s_addr;
  // Left in network byte order, unlike the port from SocketAddress: port 80 reads as 0x5000 on a
  // little-endian machine.
  if (peerPort) *peerPort = sa.sin_port;
  return r;
}

// Codes outside the list, such as EBADF or EINVAL, give 0: they concern the listening socket
// itself, and trying again would fail the same way.
int SocketAcceptFailureIsTransient(unsigned long code) {
  switch (static_cast<int>(code)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return 1;
    default: return 0;
  }
}

// May take fewer bytes than asked, so the caller must send the rest. MSG_NOSIGNAL turns a closed
// connection into EPIPE instead of a signal.
int64_t SocketSend(int socket, const void *data, size_t length) {
  ssize_t r;
  do {
    r = ::send(socket, data, length, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

int64_t SocketRecv(int socket, void *buffer, size_t size) {
  ssize_t r;
  do {
    r = ::recv(socket, buffer, size, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Splits the time for timeval: 1500 ms becomes 1 s and 500000 microseconds.
int SocketSetTimeouts(int socket, uint32_t ms) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
                 ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0
             ? 1
             : 0;
}

void SocketShutdown(int socket) {
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void SocketClose(int socket) {
  if (socket >= 0) ::close(socket);
}

int SocketAddress(int socket, int local, uint32_t &address, uint16_t &port) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  const int r = local ? ::getsockname(socket, reinterpret_cast<sockaddr *>(&sa), &length)
                      : ::getpeername(socket, reinterpret_cast<sockaddr *>(&sa), &length);
  if (r != 0) return 0;
  address = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  return 1;
}

void SocketAddressText(uint32_t address, char *text) {
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, text, 16) == nullptr) text[0] = 0;
}

int SocketPair(int sockets[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0 ? 1 : 0;
}

unsigned long SocketLastError() { return static_cast<unsigned long>(errno); }
void SetSocketLastError(unsigned long code) { errno = static_cast<int>(code); }

int SocketHostName(char *name, size_t size) {
  if (size == 0 || gethostname(name, size) != 0) return 0;
  // gethostname may leave a name that it cut short without a terminator.
  name[size - 1] = 0;
  return 1;
}

// Notes whether a SIGPIPE was already pending before blocking the signal, so that the destructor
// can tell an earlier one from its own. The mask belongs to the thread, so the object must be
// destroyed on the thread that made it.
SocketWriteGuard::SocketWriteGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  m_WasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  sigset_t old;
  m_Blocked = pthread_sigmask(SIG_BLOCK, &block, &old) == 0;
  std::memcpy(m_OldMask, &old, sizeof old);
}

SocketWriteGuard::~SocketWriteGuard() {
  if (!m_Blocked) return;
  // A SIGPIPE that was pending before the guard is not ours to take and stays pending. Ours must
  // be taken before the mask is restored, as unblocking would deliver it.
  if (!m_WasPending) {
    // Takes a SIGPIPE that our writes raised, so that it never reaches the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    // sigtimedwait ends the loop by failing with EAGAIN, which would otherwise hide the error of
    // the write that the caller is about to read.
    const int saved = errno;
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    errno = saved;
  }
  sigset_t old;
  std::memcpy(&old, m_OldMask, sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace custrel::platform
