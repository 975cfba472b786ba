// The service control manager, network connections and devices: a small stand-in with the
// behaviour and the numbers of the Win32 calls that the engine is written against.
//
// Service tables:
//   - the local computer's table lives in "services.tbl" in the folder CUSTREL_SERVICES_DIR (when
//     set and non-empty), else "$XDG_CONFIG_HOME/custrel/services" (or "~/.config/custrel/
//     services"); missing folders are made with mode 0700. Every call reads the file under an
//     exclusive lock of "services.lock"; a change is written to a new file (mode 0600) that is
//     renamed over the old one. A file that fails its checks fails the calls with
//     ERROR_INVALID_DATA and is never overwritten;
//   - remote computers exist only when a test registers them (RegisterRemoteMachine); their
//     tables are kept in memory. Any other computer name fails with RPC_S_SERVER_UNAVAILABLE;
//   - names are found without regard to case; an enumeration lists services in the order of
//     their case-folded names;
//   - nothing real is ever run. Starting a service records the request (StartRequests); a test
//     can register a behaviour that decides the states the service goes through. Without one, a
//     Win32 service counts as running until it is stopped, and a driver (kernel or file system)
//     cannot be started: there is no kernel here to load it, so StartServiceW fails with
//     ERROR_NOT_SUPPORTED;
//   - the password of a service's account is checked for nothing and never stored.
//
// Network connections (WNetAddConnection2W): kept per process; only "\\computer\IPC$" of a
// registered remote computer can be connected, with the user and password that it was
// registered with.
//
// Devices ("\\.\Name"): only devices that a test registers (RegisterFakeDevice) can be opened;
// every other name fails with ERROR_FILE_NOT_FOUND.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/servicetypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// ---- service control manager ----

// machine: null or empty for the local computer, else "name" or "\\name" (the local computer's
// own name, "localhost" and "." are the local computer too). database: null or "ServicesActive".
SC_HANDLE OpenSCManagerW(const char16_t *machine, const char16_t *database, DWORD access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t *name, const char16_t *displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t *binaryPath, const char16_t *loadOrderGroup, DWORD *tagId,
                         const char16_t *dependencies, const char16_t *account,
                         const char16_t *password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t *name, DWORD access);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const char16_t **argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status);
// Two-call size rule: a buffer too small (or null) gives FALSE, ERROR_INSUFFICIENT_BUFFER and
// the size needed in *bytesNeeded.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW *config, DWORD bufferSize,
                         DWORD *bytesNeeded);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char16_t *binaryPath, const char16_t *loadOrderGroup, DWORD *tagId,
                          const char16_t *dependencies, const char16_t *account,
                          const char16_t *password, const char16_t *displayName);
// Fills the buffer from *resumeHandle on (0: the first service) with as many entries as fit
// (entries at the front, their texts at the back). When all the rest fit: TRUE, *resumeHandle 0,
// *bytesNeeded 0. Otherwise FALSE with ERROR_MORE_DATA, the entries that fit, *resumeHandle at
// the first one left out and *bytesNeeded the bytes that the rest need.
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD serviceType, DWORD serviceState,
                         ENUM_SERVICE_STATUSW *services, DWORD bufferSize, DWORD *bytesNeeded,
                         DWORD *servicesReturned, DWORD *resumeHandle);
// Marks the service for deletion; it goes when its last handle is closed.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- network connections ----

constexpr DWORD RESOURCETYPE_ANY = 0;
constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD CONNECT_UPDATE_PROFILE = 0x1;

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  char16_t *lpLocalName;
  char16_t *lpRemoteName;
  char16_t *lpComment;
  char16_t *lpProvider;
};

// Connects the resource's remote name ("\\computer\share"); a local name is not supported.
DWORD WNetAddConnection2W(const NETRESOURCEW *resource, const char16_t *password,
                          const char16_t *user, DWORD flags);
DWORD WNetCancelConnection2W(const char16_t *name, DWORD flags, BOOL force);

// ---- devices ----

// Opens "\\.\Name" (a registered device); INVALID_HANDLE_VALUE with the last error otherwise.
// A device opened without sharing cannot be opened again until closed (ERROR_SHARING_VIOLATION).
HANDLE CreateDeviceFileW(const char16_t *path, DWORD access, DWORD share, DWORD creation,
                         DWORD flagsAndAttributes);
BOOL DeviceIoControlOnDevice(HANDLE device, DWORD code, void *input, DWORD inputSize, void *output,
                             DWORD outputSize, DWORD *bytesReturned, void *overlapped);
BOOL CloseDeviceHandle(HANDLE device);

// ---- short names ----

// The short form of a path for a command line. This file system has no short names: an existing
// path comes back as it is. The characters copied (without the zero); the size needed (with the
// zero) when the buffer is too small; 0 with the last error when the path does not exist.
DWORD GetShortPathNameW(const char16_t *longPath, char16_t *shortPath, DWORD size);

// ---- test controls ----

// What a service's behaviour is asked.
struct ServiceRequest {
  enum Kind { Start, Control, Query };
  Kind kind = Start;
  DWORD control = 0;                      // Control: the control code
  DWORD state = 0;                        // the state before the request
  std::vector<std::u16string> arguments;  // Start: the start arguments
  std::u16string name;                    // the service's name and its binary path as kept
  std::u16string binaryPath;
};
// Its answer: the state the service is in afterwards, or an error that fails the request (the
// state then stays as it was).
struct ServiceAnswer {
  DWORD state = 0;
  DWORD error = 0;
};
// A behaviour runs while the layer holds its table: it must not call the layer itself.
using ServiceBehavior = std::function<ServiceAnswer(const ServiceRequest &)>;

// Sets the behaviour of a service of a computer (null machine: the local one); an empty
// behaviour removes it. Behaviours are kept by name until removed or ResetServiceControls. A null
// or empty name sets the computer's behaviour for every service that has none of its own.
void SetServiceBehavior(const char16_t *machine, const char16_t *name, ServiceBehavior behavior);
// The latest start requests (up to 64) a service received (each one's arguments), in this
// process, in order.
std::vector<std::vector<std::u16string>> StartRequests(const char16_t *machine,
                                                       const char16_t *name);

// A remote computer that a test makes reachable.
struct RemoteMachine {
  std::u16string user;
  std::u16string password;
  bool acceptsCallerCredentials = false;  // its manager opens without a share connection
  int busyReplies = 0;                    // connection attempts answered ERROR_BUSY first
  // Counted by the layer.
  int connectCalls = 0;
  int cancelCalls = 0;
};
// Registers a remote computer by name (without "\\"); null removes it. The caller keeps the
// object alive while it is registered. Its service table starts empty.
void RegisterRemoteMachine(const char16_t *name, RemoteMachine *machine);
// Whether the process holds a connection to a remote name ("\\computer\share").
bool IsNetConnected(const char16_t *remoteName);

// A device that a test scripts.
struct FakeDevice {
  // Answers a control code; without one every code fails with ERROR_INVALID_FUNCTION.
  std::function<BOOL(DWORD code, const void *input, DWORD inputSize, void *output, DWORD outputSize,
                     DWORD *bytesReturned)>
      control;
  int opens = 0;
  int closes = 0;
};
// Registers a device under its name ("Name" of "\\.\Name", either case); null removes it. The
// caller keeps the object alive while it is registered.
void RegisterFakeDevice(const char16_t *name, FakeDevice *device);

// Forgets behaviours, start requests, remote computers, connections and devices, and takes the
// table's folder from the environment again. Open handles become invalid.
void ResetServiceControls();
// The host path of the local table file.
std::string ServiceTablePath();

}  // namespace custrel::platform
