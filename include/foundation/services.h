// Services and drivers: CServiceManager over the service control manager (local, or a remote
// computer reached through its "IPC$" share), and CBaseDriverClass, which opens a device by name
// and sends it control codes. The types and numbers are those of the Win32 service interface.
#pragma once

#include "custrel_export.h"
#include "foundation/security.h"
#include "foundation/wintypes.h"

// An open service control manager or service. Opaque: only the service layer looks behind it.
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__ *;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_ADAPTER = 0x00000004;
constexpr DWORD SERVICE_RECOGNIZER_DRIVER = 0x00000008;
constexpr DWORD SERVICE_DRIVER = 0x0000000B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_WIN32 = 0x00000030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;
constexpr DWORD SERVICE_TYPE_ALL = 0x0000013F;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// A configuration value that ChangeServiceConfigW leaves as it is.
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// State filters of an enumeration.
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

// Control codes.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

// Controls a service accepts.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;

// Access rights of the service control manager.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Access rights of a service.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

// A service's status, in its Win32 layout.
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

// One entry of EnumServicesStatusW; the texts lie in the caller's buffer behind the entries.
struct ENUM_SERVICE_STATUSW {
  char16_t *lpServiceName;
  char16_t *lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
using LPENUM_SERVICE_STATUSW = ENUM_SERVICE_STATUSW *;

// A service's configuration (QueryServiceConfigW); the texts lie in the caller's buffer behind
// the structure. Dependencies are a list of zero-terminated names ended by an empty one.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char16_t *lpBinaryPathName;
  char16_t *lpLoadOrderGroup;
  DWORD dwTagId;
  char16_t *lpDependencies;
  char16_t *lpServiceStartName;
  char16_t *lpDisplayName;
};

// The service control manager of one computer. The manager handle is owned (the destructor
// closes it, also one handed in), so a manager is neither copied nor assigned.
//
// Operations return 0 (or null) on failure and leave the reason in the last error.
class CUSTREL_API CServiceManager {
 public:
  // Opens the local manager with the given rights plus connect, enumerate and read.
  explicit CServiceManager(DWORD access);
  // Adopts an open manager handle (null: not connected). The name is not kept.
  CServiceManager(SC_HANDLE manager, const char16_t *name);
  virtual ~CServiceManager();
  CServiceManager(const CServiceManager &) = delete;
  CServiceManager &operator=(const CServiceManager &) = delete;

  int IsConnected() const;

  SC_HANDLE OpenServiceW(const char16_t *name, DWORD access);
  int CloseServiceHandle(SC_HANDLE service);

  // Installs a service that runs the binary with the arguments ("%s %s", the path quoted when it
  // holds a blank). 1 when the service exists afterwards with this binary: a service of the name
  // that already runs the same binary is left as it is; one that names another binary is
  // reconfigured to this one while it is stopped, and refused (ERROR_SERVICE_EXISTS) while it is
  // not. A missing binary gives 0 with ERROR_FILE_NOT_FOUND.
  int InstallDriver(const char16_t *name, const char16_t *binaryPath, const char16_t *arguments,
                    DWORD startType, DWORD serviceType, const char16_t *account,
                    const char16_t *password);
  // InstallDriver without arguments or account, then StartDriver; 1 only when both succeed.
  int InstallStartDriver(const char16_t *name, const char16_t *binaryPath, DWORD startType,
                         DWORD serviceType);
  // 1 when the service started or was already running.
  int StartDriver(const char16_t *name, DWORD argc = 0, const char16_t **argv = nullptr);
  // Asks the service to stop and waits, polling every 250 ms for at most kStopWaitMs, while it
  // is stop-pending. 1 when the service ended stopped (also when it was stopped already); 0 when
  // it cannot be opened, refused, or was still not stopped when the wait ended.
  int StopDriver(const char16_t *name);
  int UninstallDriver(const char16_t *name);
  // StopDriver, then UninstallDriver (whose result it returns).
  int RemoveDriver(const char16_t *name);
  int IsDriverExist(const char16_t *name);
  // 1 when running or start-pending.
  int IsDriverRunning(const char16_t *name);
  int ChangeServiceConfigW(const char16_t *name, DWORD serviceType, DWORD startType,
                           DWORD errorControl, const char16_t *binaryPath,
                           const char16_t *loadOrderGroup, DWORD *tagId,
                           const char16_t *dependencies, const char16_t *account,
                           const char16_t *password, const char16_t *displayName);
  int EnumServicesStatusW(DWORD serviceType, DWORD serviceState, LPENUM_SERVICE_STATUSW services,
                          DWORD bufferSize, DWORD *bytesNeeded, DWORD *servicesReturned,
                          DWORD *resumeHandle);

  // Opens the manager of a remote computer ("name" or "\\name"). With tryFirst set the caller's
  // own credentials are tried first. Otherwise (or when that fails) the computer's "IPC$" share
  // is connected with the user and password (retried while the server is busy), the manager
  // opened, and the connection made here cancelled again before returning. *netResult: the
  // result of connecting the share (0 when it was not needed). The manager handle or null.
  static SC_HANDLE OpenRemoteServiceManager(const char16_t *computer, const char16_t *user,
                                            const char16_t *password, DWORD access, int tryFirst,
                                            DWORD *netResult);

  // The longest StopDriver waits for a stop-pending service.
  static constexpr DWORD kStopWaitMs = 30000;

  SC_HANDLE hSCManager;
};

// A device opened by name ("\\.\Name"); the handle is owned (closed by the destructor), so the
// object is neither copied nor assigned.
class CUSTREL_API CBaseDriverClass {
 public:
  CBaseDriverClass();
  ~CBaseDriverClass();
  CBaseDriverClass(const CBaseDriverClass &) = delete;
  CBaseDriverClass &operator=(const CBaseDriverClass &) = delete;

  // Opens "\\.\name" for reading and writing, unshared; 1 when the handle is valid.
  int OpenDriver(const char16_t *name);
  // Closes a valid handle; returns 1.
  int CloseDriver();
  BOOL DeviceIoControl(DWORD code, void *input, DWORD inputSize, void *output, DWORD outputSize,
                       DWORD *bytesReturned, void *overlapped);
  BOOL DeviceControl(DWORD code, void *input, DWORD inputSize, void *output, DWORD outputSize);

  HANDLE hDriver;  // the device handle; INVALID_HANDLE_VALUE when closed
};
