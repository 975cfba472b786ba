#include "net/networkserver.h"

#include <memory>
#include <mutex>
#include <set>

#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/socket.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace pf = custrel::platform;

namespace {

// The pause before an accept that failed for want of resources is tried again: short enough to
// serve soon after descriptors come back, long enough not to spin on a full table.
constexpr uint32_t kAcceptRetryMs = 100;

// The ports that servers of this process hold. A server of this process is found here, not
// through the port lock: a lock handle closed while another thread of the process owns the lock
// stays open (as the owner keeps the lock), and its file would outlive both.
std::mutex g_portsMutex;
std::set<unsigned int> g_ports;

bool ClaimPort(unsigned int port) {
  std::lock_guard<std::mutex> g(g_portsMutex);
  return g_ports.insert(port).second;
}

void ReleasePort(unsigned int port) {
  std::lock_guard<std::mutex> g(g_portsMutex);
  g_ports.erase(port);
}

bool IsPortClaimed(unsigned int port) {
  std::lock_guard<std::mutex> g(g_portsMutex);
  return g_ports.count(port) != 0;
}

std::unique_ptr<CLockSemaphore> MakePortLock(unsigned int port) {
  KString name;
  name.Format(u"BrunvikNetworkServerLock_%u", port);
  return std::make_unique<CLockSemaphore>(name, 1);
}

}  // namespace

CNetworkServerInfo::CNetworkServerInfo()
    : lpStartupFunc(nullptr),
      lpAcceptFunc(nullptr),
      lpLogFunc(nullptr),
      lpFuncParam(nullptr),
      m_nPort(0),
      m_pConnectionProc(nullptr),
      m_hThread(nullptr),
      m_Running(false),
      m_Listening(false),
      m_Ended(false) {}

CNetworkServerInfo::~CNetworkServerInfo() { Stop(); }

KString CNetworkServerInfo::GetErrorText() const {
  CLockGuard<CLockSemaphore> guard(m_TextLock);
  return m_ErrorText;
}

HANDLE CNetworkServerInfo::Start(ConnectionProc connectionProc, unsigned int port) {
  Stop();
  m_nPort = port;
  m_pConnectionProc = connectionProc;
  {
    CLockGuard<CLockSemaphore> guard(m_TextLock);
    m_ErrorText.Empty();
  }
  if (port == 0 || port > 65535 || connectionProc == nullptr) return nullptr;
  m_Listening = false;
  m_Ended = false;
  m_Running = true;
  m_hThread = CThreadManager::Create(NetworkServerListenFunc, this, 0, 0);
  if (m_hThread == nullptr) {
    m_Running = false;
    return nullptr;
  }
  while (!m_Ended.load() && !m_Listening.load()) pf::SleepMs(10);
  if (m_Ended.load()) {
    Stop();  // the thread ended, the text stays
    return nullptr;
  }
  return m_hThread;
}

void CNetworkServerInfo::Stop() {
  if (m_hThread != nullptr) {
    m_Running = false;
    // Shutting the socket down wakes the waiting Accept; the descriptor stays ours until the
    // thread ended, so that no other file can take its number while the thread still waits.
    m_Socket.Shutdown();
    CThreadManager::WaitForThread(m_hThread);
    pf::CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_Socket.Close();
}

int CNetworkServerInfo::IsWorking() {
  if (m_nPort == 0) return 0;
  if (IsPortClaimed(m_nPort)) return 1;
  std::unique_ptr<CLockSemaphore> lock = MakePortLock(m_nPort);
  if (lock->TryLock() != 0) {
    lock->UnLock();
    return 0;
  }
  return 1;
}

void CNetworkServerInfo::Log(const KString &text) {
  if (lpLogFunc != nullptr) lpLogFunc(lpFuncParam, text);
}

const char16_t *CNetworkServerInfo::ServeConnections() {
  bool failing = false;
  while (m_Running.load()) {
    const SOCKET accepted = m_Socket.Accept(nullptr, 0xFFFFFFFFul);
    if (accepted == INVALID_SOCKET) {
      const DWORD code = static_cast<DWORD>(CNetworkSocket::GetNetworkError());
      if (!m_Running.load() || m_Socket.GetSocket() == INVALID_SOCKET) break;
      if (pf::SocketAcceptFailureIsTransient(code) == 0) return u"Accept failed";
      // The connection waits in the queue (or went): it is taken once descriptors come back.
      if (!failing) {
        KString text;
        text.Format(u"Accept failed [%u - %s]; trying again.", code, GetSystemErrorText(code));
        Log(text);
        failing = true;
      }
      pf::SleepMs(kAcceptRetryMs);
      continue;
    }
    if (failing) {
      Log(KString(u"Accepting connections again."));
      failing = false;
    }
    if (!m_Running.load() ||
        (lpAcceptFunc != nullptr && lpAcceptFunc(lpFuncParam, accepted) == 0)) {
      CNetworkSocket refused(accepted);
      continue;
    }
    // A client that sends nothing (no request, no TLS handshake) gives its thread back.
    pf::SocketSetTimeouts(static_cast<int>(accepted), CNetworkSocket::GetNetworkTimeoutMs());
    HANDLE connection = CThreadManager::Create(
        m_pConnectionProc, reinterpret_cast<LPVOID>(accepted), CThreadManager::kCreateAttached, 0);
    if (connection == nullptr) {
      CNetworkSocket unowned(accepted);  // nobody would ever close it
    } else {
      pf::CloseHandle(connection);
    }
  }
  return nullptr;
}

DWORD CNetworkServerInfo::NetworkServerListenFunc(LPVOID argument) {
  CNetworkServerInfo &server = *static_cast<CNetworkServerInfo *>(argument);
  std::unique_ptr<CLockSemaphore> lock;
  bool locked = false;
  const char16_t *failure = nullptr;
  const bool claimed = ClaimPort(server.m_nPort);
  if (claimed) lock = MakePortLock(server.m_nPort);
  if (!claimed || lock->TryLock() == 0) {
    failure = u"Another process uses the port.";
  } else {
    locked = true;
    if (CNetworkSocket::InitNetwork(nullptr) == 0) {
      failure = u"Can't init network subsystem";
    } else if (server.m_Socket.Listen(server.m_nPort, 0x7fffffff) == 0) {
      failure = u"Can't listen socket";
    } else if (server.lpStartupFunc != nullptr &&
               server.lpStartupFunc(server.lpFuncParam, INVALID_SOCKET) == 0) {
      failure = u"Startup procedure failed";
    }
  }
  if (failure == nullptr) {
    server.m_Listening = true;
    failure = server.ServeConnections();
  }
  {
    CLockGuard<CLockSemaphore> guard(server.m_TextLock);
    if (failure != nullptr) {
      const DWORD code = static_cast<DWORD>(CNetworkSocket::GetNetworkError());
      server.m_ErrorText.Format(u"%s [%u - %s]", failure, code, GetSystemErrorText(code));
    } else {
      server.m_ErrorText = u"Listen thread was stopped.";
    }
  }
  if (locked) lock->UnLock();
  lock.reset();
  if (claimed) ReleasePort(server.m_nPort);
  server.m_Ended = true;
  return 0;
}
