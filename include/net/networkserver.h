// The library's TCP server: listens on one port in a thread of its own and runs the owner's
// procedure on a new thread for each accepted connection. A global lock per port admits one
// server per port on the computer. An accepted connection gives up a send or receive that makes
// no progress for the seconds of the setting "NetworkTimeout", so a client that sends nothing is
// dropped. An accept that fails for want of descriptors or memory (or for a connection that went
// before it was taken) is logged and tried again after a short pause: the server goes on serving.
#pragma once

#include <atomic>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"
#include "net/networksocket.h"

class CUSTREL_API CNetworkServerInfo {
 public:
  using ConnectionProc = DWORD (*)(LPVOID);

  CNetworkServerInfo();
  CNetworkServerInfo(const CNetworkServerInfo &) = delete;
  CNetworkServerInfo &operator=(const CNetworkServerInfo &) = delete;
  virtual ~CNetworkServerInfo();

  // Starts serving; the listening thread's handle, or null (the error text says why).
  HANDLE Start(ConnectionProc connectionProc, unsigned int port);
  // Wakes the listening thread, waits for it and closes the socket. Connection threads go on.
  void Stop();
  // Nonzero when some thread or process serves the port.
  int IsWorking();
  // Why the server did not start or why it ended.
  KString GetErrorText() const;
  unsigned int GetPort() const { return m_nPort; }

  // Called once after the socket listens (with INVALID_SOCKET); 0 stops the server.
  int (*lpStartupFunc)(void *context, SOCKET);
  // Called for each accepted connection before its thread starts; 0 closes it.
  int (*lpAcceptFunc)(void *context, SOCKET accepted);
  // Called with a line of text when an accept fails and is tried again, and when accepting
  // works again after such failures (on the listening thread); optional.
  void (*lpLogFunc)(void *context, const char16_t *text);
  void *lpFuncParam;

 protected:
  static DWORD NetworkServerListenFunc(LPVOID server);
  // The accept loop of the listening thread; the failure that ended it, or null after Stop.
  const char16_t *ServeConnections();
  void Log(const KString &text);

  unsigned int m_nPort;
  ConnectionProc m_pConnectionProc;
  KString m_ErrorText;
  CNetworkSocket m_Socket;
  HANDLE m_hThread;
  std::atomic<bool> m_Running;    // cleared by Stop
  std::atomic<bool> m_Listening;  // the socket listens
  std::atomic<bool> m_Ended;      // the listening thread set its text
  mutable CLockSemaphore m_TextLock;
};
