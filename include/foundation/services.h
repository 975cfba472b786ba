// Services and drivers: CServiceManager over the service control manager (local, or a remote
// computer reached through its "IPC$" share), and CBaseDriverClass, which opens a device by name
// and sends it control codes. The types and numbers are those of the Win32 service interface
// (foundation/servicetypes.h).
#pragma once

#include "custrel_export.h"
#include "foundation/servicetypes.h"
#include "foundation/wintypes.h"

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
