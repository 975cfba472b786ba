/*
 * Installs, starts, stops, removes and lists Windows services and drivers, and talks to a driver's
 * device. CServiceManager holds one service manager handle for its lifetime; most of its methods
 * open the named service with just the rights they need, act, and close it again with the last
 * error preserved, so a caller that gets 0 can ask for the reason. A failed connection shows only
 * later, through IsConnected or a failing method. CBaseDriverClass is independent of it and holds
 * one device handle, which must be opened before control codes are sent.
 */
#include "foundation/services.h"

#include <cstdint>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/kstring.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/files.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/services.h"

namespace pf = custrel::platform;

namespace {

// Closes a service handle without disturbing the last error of the call before it.
void CloseKeepingError(SC_HANDLE service) {
  // Closing may set an error of its own, which would hide the reason the caller is about to
  // report.
  DWORD error = pf::GetLastError();
  pf::CloseServiceHandle(service);
  pf::SetLastError(error);
}

// Texts compared as command lines: without regard to case or surrounding blanks.
bool SameCommandLine(const char16_t *a, const char16_t *b) {
  KString x(a), y(b);
  x.TrimLeft();
  x.TrimRight();
  y.TrimLeft();
  y.TrimRight();
  return x.GetLength() == y.GetLength() && CompareStringsNoCase(x, y) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CServiceManager

CServiceManager::CServiceManager(DWORD access)
    : hSCManager(pf::OpenSCManagerW(
          nullptr, nullptr,
          access | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | READ_CONTROL)) {}

// Takes the handle over: the destructor closes it, so the caller must not.
CServiceManager::CServiceManager(SC_HANDLE manager, const char16_t *) : hSCManager(manager) {}

CServiceManager::~CServiceManager() {
  if (hSCManager) CloseKeepingError(hSCManager);
  hSCManager = nullptr;
}

int CServiceManager::IsConnected() const { return hSCManager != nullptr; }

// The caller closes the returned handle. Without a manager it sets ERROR_INVALID_HANDLE, which the
// methods built on it pass on by returning 0.
SC_HANDLE CServiceManager::OpenServiceW(const char16_t *name, DWORD access) {
  if (!hSCManager) {
    pf::SetLastError(pf::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return pf::OpenServiceW(hSCManager, name, access);
}

int CServiceManager::CloseServiceHandle(SC_HANDLE service) {
  return pf::CloseServiceHandle(service) ? 1 : 0;
}

// Creates the service, or comes to terms with one of the same name: the same command line counts
// as success, another one is replaced only in a stopped service. A missing binary fails at the
// start, since no short path can be had for it.
int CServiceManager::InstallDriver(const char16_t *name, const char16_t *binaryPath,
                                   const char16_t *arguments, DWORD startType, DWORD serviceType,
                                   const char16_t *account, const char16_t *password) {
  constexpr DWORD kShortBuffer = 1024;
  char16_t shortPath[kShortBuffer];
  DWORD length = binaryPath ? pf::GetShortPathNameW(binaryPath, shortPath, kShortBuffer) : 0;
  // A result as large as the buffer or larger is the size needed, with no path stored, so it
  // counts as a failure too.
  if (length == 0 || length >= kShortBuffer) {
    pf::SetLastError(pf::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  KString shortText(shortPath);
  KString commandLine;
  const char16_t *args = arguments ? arguments : u"";
  // A short path can still hold blanks, for instance on a volume without short names. Unquoted,
  // "C:\My Dir\a.exe" could be cut at the blank and another program be run.
  if (shortText.Find(u' ') >= 0)
    commandLine.Format(u"\"%s\" %s", shortText, args);
  else
    commandLine.Format(u"%s %s", shortText, args);

  if (!hSCManager) {
    pf::SetLastError(pf::ERROR_ACCESS_DENIED);
    return 0;
  }
  // An empty account is treated like none, and the password is passed on only together with an
  // account.
  const char16_t *user = account && *account ? account : nullptr;
  SC_HANDLE service = pf::CreateServiceW(hSCManager, name, name, SERVICE_ALL_ACCESS, serviceType,
                                         startType, SERVICE_ERROR_NORMAL, commandLine, nullptr,
                                         nullptr, nullptr, user, user ? password : nullptr);
  if (service) {
    CloseKeepingError(service);
    return 1;
  }
  // Any other error ends the call and stays the last error for the caller.
  if (pf::GetLastError() != pf::ERROR_SERVICE_EXISTS) return 0;

  // A service of this name exists. Running the same binary, it counts as installed as it is.
  // Naming another one, it is made to run ours, but only while it is stopped: a running foreign
  // binary is never taken for our own.
  service = pf::OpenServiceW(
      hSCManager, name,
      SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | READ_CONTROL);
  if (!service) return 0;
  DWORD needed = 0;
  // Asks for the size only: the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and to
  // fill in needed.
  pf::QueryServiceConfigW(service, nullptr, 0, &needed);
  if (pf::GetLastError() != pf::ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    CloseKeepingError(service);
    return 0;
  }
  // Elements of 8 bytes give the structure the alignment its pointers need. The size is rounded
  // up: 301 bytes need (301 + 7) / 8 = 38 elements, 304 bytes.
  std::vector<uint64_t> buffer((needed + 7) / 8);
  auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
  if (!pf::QueryServiceConfigW(service, config, needed, &needed)) {
    CloseKeepingError(service);
    return 0;
  }
  // With empty arguments our command line ends in a blank, which the comparison trims away.
  if (SameCommandLine(config->lpBinaryPathName, commandLine)) {
    CloseKeepingError(service);
    return 1;
  }
  SERVICE_STATUS status{};
  if (!pf::QueryServiceStatus(service, &status)) {
    CloseKeepingError(service);
    return 0;
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    pf::CloseServiceHandle(service);
    // Set after the handle is closed, so that closing cannot replace it.
    pf::SetLastError(pf::ERROR_SERVICE_EXISTS);
    return 0;
  }
  // A null account would leave the one the service already has. An ordinary service is therefore
  // given LocalSystem by name, so that our binary does not run under the account of the previous
  // one.
  const char16_t *newAccount =
      user ? user : (serviceType & SERVICE_DRIVER ? nullptr : u"LocalSystem");
  BOOL ok = pf::ChangeServiceConfigW(service, serviceType, startType, SERVICE_ERROR_NORMAL,
                                     commandLine, nullptr, nullptr, nullptr, newAccount,
                                     user ? password : nullptr, nullptr);
  CloseKeepingError(service);
  return ok ? 1 : 0;
}

// If the start fails, the service stays installed.
int CServiceManager::InstallStartDriver(const char16_t *name, const char16_t *binaryPath,
                                        DWORD startType, DWORD serviceType) {
  if (!InstallDriver(name, binaryPath, u"", startType, serviceType, nullptr, nullptr)) return 0;
  return StartDriver(name, 0, nullptr);
}

int CServiceManager::StartDriver(const char16_t *name, DWORD argc, const char16_t **argv) {
  SC_HANDLE service = OpenServiceW(name, SERVICE_START | READ_CONTROL);
  if (!service) return 0;
  int result = 1;
  // A service that is running already counts as started.
  if (!pf::StartServiceW(service, argc, argv) &&
      pf::GetLastError() != pf::ERROR_SERVICE_ALREADY_RUNNING)
    result = 0;
  CloseKeepingError(service);
  return result;
}

// Returns 1 only once the service is stopped, so the call can block for up to about kStopWaitMs.
int CServiceManager::StopDriver(const char16_t *name) {
  SC_HANDLE service = OpenServiceW(name, SERVICE_STOP | SERVICE_QUERY_STATUS | READ_CONTROL);
  if (!service) return 0;
  SERVICE_STATUS status{};
  // Other errors do not end the call: the service may be stopping already and refuse a second
  // request, so its state decides below.
  if (!pf::ControlService(service, SERVICE_CONTROL_STOP, &status) &&
      pf::GetLastError() == pf::ERROR_SERVICE_NOT_ACTIVE) {
    CloseKeepingError(service);
    return 1;  // stopped already
  }
  DWORD controlError = pf::GetLastError();
  // Polls while the service is stopping, for a bounded time (also bounded in rounds, so that a
  // clock that stands still cannot hold the caller).
  constexpr DWORD kPollMs = 250;
  const uint64_t start = pf::MonotonicMs();
  int result = 0;
  for (DWORD round = 0;; ++round) {
    if (!pf::QueryServiceStatus(service, &status)) break;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      result = 1;
      break;
    }
    // Neither stopped nor stopping: waiting would not help, and the error of the stop request is
    // the one reported.
    if (status.dwCurrentState != SERVICE_STOP_PENDING) {
      pf::SetLastError(controlError);
      break;
    }
    // The difference of two monotonic readings is not affected by a change of the system time.
    if (pf::MonotonicMs() - start >= kStopWaitMs || round >= kStopWaitMs / kPollMs) {
      pf::SetLastError(pf::ERROR_SERVICE_REQUEST_TIMEOUT);
      break;
    }
    pf::SleepMs(kPollMs);
  }
  CloseKeepingError(service);
  return result;
}

int CServiceManager::UninstallDriver(const char16_t *name) {
  SC_HANDLE service = OpenServiceW(name, DELETE | READ_CONTROL);
  if (!service) return 0;
  // Windows only marks the service for deletion; it goes once it has stopped and the last handle
  // to it is closed.
  int result = pf::DeleteService(service) ? 1 : 0;
  CloseKeepingError(service);
  return result;
}

int CServiceManager::RemoveDriver(const char16_t *name) {
  // The result is not needed: a service that did not stop is still marked for deletion and goes
  // later.
  StopDriver(name);
  return UninstallDriver(name);
}

// Returns 0 also when the service exists but cannot be opened, for instance for lack of rights;
// the last error tells the cases apart.
int CServiceManager::IsDriverExist(const char16_t *name) {
  SC_HANDLE service = OpenServiceW(name, READ_CONTROL);
  if (!service) return 0;
  CloseKeepingError(service);
  return 1;
}

int CServiceManager::IsDriverRunning(const char16_t *name) {
  SC_HANDLE service = OpenServiceW(name, SERVICE_QUERY_STATUS | READ_CONTROL);
  if (!service) return 0;
  SERVICE_STATUS status{};
  int result = 0;
  // A service that is still starting counts as running; one that is stopping does not.
  if (pf::QueryServiceStatus(service, &status))
    result =
        status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
  CloseKeepingError(service);
  return result;
}

int CServiceManager::ChangeServiceConfigW(const char16_t *name, DWORD serviceType, DWORD startType,
                                          DWORD errorControl, const char16_t *binaryPath,
                                          const char16_t *loadOrderGroup, DWORD *tagId,
                                          const char16_t *dependencies, const char16_t *account,
                                          const char16_t *password, const char16_t *displayName) {
  SC_HANDLE service = OpenServiceW(name, SERVICE_CHANGE_CONFIG);
  if (!service) return 0;
  int result =
      pf::ChangeServiceConfigW(service, serviceType, startType, errorControl, binaryPath,
                               loadOrderGroup, tagId, dependencies, account, password, displayName)
          ? 1
          : 0;
  CloseKeepingError(service);
  return result;
}

// When the buffer is too small for all entries the result is 0 with ERROR_MORE_DATA, and the same
// resumeHandle continues the list in the next call.
int CServiceManager::EnumServicesStatusW(DWORD serviceType, DWORD serviceState,
                                         LPENUM_SERVICE_STATUSW services, DWORD bufferSize,
                                         DWORD *bytesNeeded, DWORD *servicesReturned,
                                         DWORD *resumeHandle) {
  if (!hSCManager) {
    pf::SetLastError(pf::ERROR_INVALID_HANDLE);
    return 0;
  }
  return pf::EnumServicesStatusW(hSCManager, serviceType, serviceState, services, bufferSize,
                                 bytesNeeded, servicesReturned, resumeHandle)
             ? 1
             : 0;
}

// Opens the service manager of another computer, if need be after logging on to its IPC$ share
// with the given account. The caller closes the returned handle. netResult gets the outcome of the
// share connection, or 0 when none was tried.
SC_HANDLE CServiceManager::OpenRemoteServiceManager(const char16_t *computer, const char16_t *user,
                                                    const char16_t *password, DWORD access,
                                                    int tryFirst, DWORD *netResult) {
  DWORD localResult = 0;
  // Refers to the local variable when the caller wants no result, so the code below can write it
  // without a test.
  DWORD &result = netResult ? *netResult : localResult;
  result = 0;
  if (!computer || !*computer) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  KString name;
  // "server" becomes "\\server" and its share "\\server\IPC$"; a name that begins with a backslash
  // is used as it is.
  if (computer[0] == u'\\')
    name = computer;
  else
    name.Format(u"\\\\%s", computer);
  KString share;
  share.Format(u"%s\\IPC$", name);

  if (tryFirst) {
    // This attempt runs under the caller's present identity and leaves existing connections alone.
    SC_HANDLE manager = pf::OpenSCManagerW(name, nullptr, access);
    if (manager) return manager;
  }

  // Windows refuses a second connection to a server under another account, so one that exists for
  // this share is closed first, by force.
  pf::WNetCancelConnection2W(share, 0, TRUE);
  pf::NETRESOURCEW resource{};
  resource.dwType = pf::RESOURCETYPE_ANY;
  // The structure wants a writable pointer, hence a copy, which must live until the connection
  // attempts are over.
  KString remoteName(share);
  resource.lpRemoteName = remoteName.GetBuffer(0);
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    result = pf::WNetAddConnection2W(&resource, password, user, 0);
    // Only a busy network is worth another try. A hundred attempts have 99 pauses of 100 ms, about
    // 9.9 seconds.
    if (result != pf::ERROR_BUSY || attempt + 1 == kAttempts) break;
    pf::SleepMs(100);
  }
  remoteName.ReleaseBuffer();

  // Tried even when the connection failed, because the present identity may be enough.
  SC_HANDLE manager = pf::OpenSCManagerW(name, nullptr, access);
  // The share connection served only to open the manager: it does not outlive this call.
  if (result == pf::NO_ERROR) {
    DWORD error = pf::GetLastError();
    pf::WNetCancelConnection2W(share, 0, FALSE);
    pf::SetLastError(error);
  }
  return manager;
}

// ---------------------------------------------------------------------------------------------
// CBaseDriverClass

CBaseDriverClass::CBaseDriverClass() : hDriver(INVALID_HANDLE_VALUE) {}

CBaseDriverClass::~CBaseDriverClass() { CloseDriver(); }

int CBaseDriverClass::OpenDriver(const char16_t *name) {
  CloseDriver();  // a device held already is not leaked
  KString path;
  // A driver name "abc" gives the device path "\\.\abc".
  path.Format(u"\\\\.\\%s", name ? name : u"");
  // The share mode 0 asks for exclusive use: while this handle is open, a further open of the
  // device is normally refused.
  hDriver = pf::CreateDeviceFileW(path, GENERIC_READ | GENERIC_WRITE, 0, pf::OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL);
  return hDriver != INVALID_HANDLE_VALUE;
}

int CBaseDriverClass::CloseDriver() {
  // Both values that mean "no device" are tested, and the handle is reset afterwards, so the
  // destructor may call this again after an explicit close.
  if (hDriver != INVALID_HANDLE_VALUE && hDriver != nullptr) pf::CloseDeviceHandle(hDriver);
  hDriver = INVALID_HANDLE_VALUE;
  return 1;
}

BOOL CBaseDriverClass::DeviceIoControl(DWORD code, void *input, DWORD inputSize, void *output,
                                       DWORD outputSize, DWORD *bytesReturned, void *overlapped) {
  return pf::DeviceIoControlOnDevice(hDriver, code, input, inputSize, output, outputSize,
                                     bytesReturned, overlapped);
}

BOOL CBaseDriverClass::DeviceControl(DWORD code, void *input, DWORD inputSize, void *output,
                                     DWORD outputSize) {
  // Windows needs a place for the byte count when a call is not overlapped. A caller that wants
  // the count uses DeviceIoControl.
  DWORD returned = 0;
  return DeviceIoControl(code, input, inputSize, output, outputSize, &returned, nullptr);
}
