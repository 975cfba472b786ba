// SQL Server's virtual device interface, the client side (the interfaces of vdi.h in their
// published call order and result numbers). SQL Server does not run on Linux, so the device set
// is a Unix-domain socket in a private runtime folder (mode 0700), named from the instance and
// the device-set name; the process that plays SQL Server connects to it and the device's
// commands and their completions travel as small frames. Only a peer of the same user is served.
//
// The runtime folder: $CUSTREL_VDI_DIR when set, else "custrel-vdi" below $XDG_RUNTIME_DIR, else
// "vdi" below the private temporary folder. The socket's name: the instance name (every byte but
// ASCII letters and digits written as "%XX"; "MSSQLSERVER" for the default instance), '.', the
// device-set name.
//
// Frames (numbers little-endian): a 4-byte type, a 4-byte payload length, the payload.
//   1 CONNECT     peer -> set: the peer's configuration, 11 x 4 bytes (VDConfig's fields)
//   2 CONFIG      set -> peer: the configuration in force, 11 x 4 bytes
//   3 COMMAND     peer -> set: code, size (4 bytes each), position (8), and for a write its data
//   4 COMPLETION  set -> peer: completion code, bytes transferred (4 each), position (8), and
//                 for a read the bytes transferred
//   5 CLOSE       peer -> set: the server finished and closed the device (VD_E_CLOSE follows)
// A peer that goes away without CLOSE ends the device with VD_E_ABORT.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/tasktypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr HRESULT VD_S_OK = 0;
constexpr HRESULT VD_E_NOTSUPPORTED = static_cast<HRESULT>(0x80770001u);
constexpr HRESULT VD_E_MEMORY = static_cast<HRESULT>(0x80770002u);
constexpr HRESULT VD_E_TIMEOUT = static_cast<HRESULT>(0x80770003u);
constexpr HRESULT VD_E_PROTOCOL = static_cast<HRESULT>(0x80770004u);
constexpr HRESULT VD_E_ABORT = static_cast<HRESULT>(0x80770005u);
constexpr HRESULT VD_E_INVALID = static_cast<HRESULT>(0x80770009u);
constexpr HRESULT VD_E_CLOSE = static_cast<HRESULT>(0x8077000Eu);
constexpr HRESULT VD_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);  // REGDB_E_CLASSNOTREG
constexpr HRESULT VD_E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);  // E_NOINTERFACE
constexpr HRESULT VD_E_FAIL = static_cast<HRESULT>(0x80004005u);         // E_FAIL
constexpr DWORD VD_INFINITE = 0xFFFFFFFFu;

// Command codes.
constexpr DWORD VDC_Read = 1;
constexpr DWORD VDC_Write = 2;
constexpr DWORD VDC_ClearError = 3;
constexpr DWORD VDC_Rewind = 4;
constexpr DWORD VDC_WriteMark = 5;
constexpr DWORD VDC_SkipMarks = 6;
constexpr DWORD VDC_SkipBlocks = 7;
constexpr DWORD VDC_Load = 8;
constexpr DWORD VDC_GetPosition = 9;
constexpr DWORD VDC_SetPosition = 10;
constexpr DWORD VDC_Discard = 11;
constexpr DWORD VDC_Flush = 12;

// The largest command a device takes (its buffer is allocated for it).
constexpr DWORD kVdMaxTransferSize = 4u << 20;

struct VDConfig {
  DWORD deviceCount;
  DWORD features;
  DWORD prefixZoneSize;
  DWORD alignment;
  DWORD softFileMarkBlockSize;
  DWORD EOMWarningSize;
  DWORD serverTimeOut;
  DWORD blockSize;
  DWORD maxIODepth;
  DWORD maxTransferSize;
  DWORD bufferAreaSize;
};

struct VDC_Command {
  DWORD commandCode;
  DWORD size;
  uint64_t position;
  BYTE *buffer;
};

class IClientVirtualDevice {
 public:
  // The next command; VD_E_TIMEOUT when none came in time, VD_E_CLOSE once the server closed
  // the device, VD_E_ABORT when it went away.
  virtual HRESULT GetCommand(DWORD timeoutMs, VDC_Command **command) = 0;
  virtual HRESULT CompleteCommand(VDC_Command *command, DWORD completionCode,
                                  DWORD bytesTransferred, uint64_t position) = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IClientVirtualDevice() = default;
};

class IClientVirtualDeviceSet {
 public:
  // The default instance's set.
  virtual HRESULT Create(const char16_t *name, VDConfig *config) = 0;
  // Waits for the server to connect; VD_E_TIMEOUT when it did not in time.
  virtual HRESULT GetConfiguration(DWORD timeoutMs, VDConfig *config) = 0;
  virtual HRESULT OpenDevice(const char16_t *name, IClientVirtualDevice **device) = 0;
  virtual HRESULT SignalAbort() = 0;
  virtual HRESULT Close() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IClientVirtualDeviceSet() = default;
};

class IClientVirtualDeviceSet2 : public IClientVirtualDeviceSet {
 public:
  // instance: empty or null for the default instance.
  virtual HRESULT CreateEx(const char16_t *instance, const char16_t *name, VDConfig *config) = 0;
};

extern const GUID CLSID_MSSQL_ClientVirtualDeviceSet;  // {40700425-0080-11D2-851F-00C04FC21759}
extern const GUID IID_IClientVirtualDeviceSet2;        // {D0E6EB07-7A62-11D2-8573-00C04FC21759}
extern const GUID IID_IClientVirtualDeviceSet;         // {40700424-0080-11D2-851F-00C04FC21759}

// CoCreateInstance of the device-set class: VD_E_CLASSNOTREG for another class (and while a test
// has the class missing), VD_E_NOINTERFACE for another interface (and for the second version
// while a test has only the first).
HRESULT CreateVirtualDeviceSet(const GUID &clsid, const GUID &iid, void **object);

// COM for the calling thread (nothing to do here); fails only while a test says so.
HRESULT CoInitializeEx(void *reserved, DWORD coInit);

// The socket path (host form) of a device set; empty when no runtime folder can be had.
std::string VirtualDeviceSocketPath(const char16_t *instance, const char16_t *name);

// ---- test controls ----
struct VirtualDeviceTestControl {
  bool comFails = false;      // CoInitializeEx fails
  bool classMissing = false;  // the device-set class is not registered
  bool firstVersionOnly = false;
};
void SetVirtualDeviceTestControl(const VirtualDeviceTestControl &control);

}  // namespace custrel::platform
