// System facts and the small Windows-only services of the system utilities:
//   - the host name and the computer's names in the Windows name formats;
//   - the answers about 32-bit emulation (WOW64);
//   - the mouse cursor and dialog controls, which have no windows behind them here: an in-process
//     stand-in keeps their state and records what was asked of them, for tests to drive and see;
//   - volume devices for ejecting a medium: a fake volume that a test registered under the
//     letter, else the device node of the block device that holds the mapped drive's folder
//     (blockdevice.h); its requests dismount the device's mounts, unlock the door and send the
//     CD-ROM eject request, and are refused for a drive that is neither removable nor a CD-ROM.
//     An unmapped drive, or one on no block device, has no device ("no such device").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// ---- names ----

// gethostname into a buffer of the given size: 0, or -1 (SOCKET_ERROR) when the name does not fit
// or cannot be read.
int GetSocketHostName(char *buffer, int size);

// The Windows computer-name formats.
enum ComputerNameFormat : int {
  kComputerNameNetBIOS = 0,
  kComputerNameDnsHostname = 1,
  kComputerNameDnsDomain = 2,
  kComputerNameDnsFullyQualified = 3,
  kComputerNamePhysicalNetBIOS = 4,
  kComputerNamePhysicalDnsHostname = 5,
  kComputerNamePhysicalDnsDomain = 6,
  kComputerNamePhysicalDnsFullyQualified = 7,
  kComputerNameMax = 8,
};

constexpr DWORD kMaxComputerNameLength = 15;

// The name in the given format, with the Windows protocol: *size holds the buffer's size in
// characters; on success the name and its terminator are written and *size is the name's length;
// a buffer too small gives FALSE, ERROR_MORE_DATA and the size needed (with the terminator) in
// *size. A format outside 0 .. 7 gives ERROR_INVALID_PARAMETER.
//   host name: the first label of the system's host name;
//   NetBIOS: the host name in upper case, at most 15 characters;
//   fully qualified: the canonical name the local resolver gives for the host name (only the
//     resolver's own sources are asked, as for `hostname -f`), else the host name;
//   domain: the fully qualified name behind its first '.', empty when it has none.
// The physical formats give the same as their plain ones: this system has no cluster names.
BOOL GetComputerNameExW(int format, char16_t *buffer, DWORD *size);

// The NetBIOS name; a buffer too small gives ERROR_BUFFER_OVERFLOW and the size needed in *size.
BOOL GetComputerNameW(char16_t *buffer, DWORD *size);

// ---- processors ----

// The processors that the system reports (0 when it cannot tell).
unsigned GetProcessorCount();

// ---- 32-bit emulation ----

// This library is built for 64-bit Linux and runs as a native 64-bit process: it never runs
// under 32-bit emulation. IsWow64Process therefore exists, succeeds and answers FALSE.
BOOL IsWow64Process(BOOL *wow64);
// There is no file-system redirection to switch off: both calls do nothing and report success.
BOOL Wow64DisableWow64FsRedirection(void **oldValue);
BOOL Wow64RevertWow64FsRedirection(void *oldValue);

// ---- the mouse cursor (stand-in) ----

constexpr int IDC_ARROW = 32512;
constexpr int IDC_WAIT = 32514;

// A cursor is named by its resource number; null for an unknown number.
void *LoadSystemCursor(int id);
// Sets the cursor; returns the previous one.
void *SetCursor(void *cursor);
// Raises (show TRUE) or lowers the display count; returns the new count. The count starts at 0.
int ShowCursor(BOOL show);
// For tests: the resource number of the current cursor (IDC_ARROW at first) and the count.
int CurrentCursorId();
int CursorDisplayCount();

// ---- dialog controls (stand-in) ----

constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr intptr_t BST_UNCHECKED = 0;
constexpr intptr_t BST_CHECKED = 1;

// One thing asked of a control.
struct ControlCall {
  enum Kind { GetTextLength, GetText, SetText, SendMessage };
  Kind kind = GetTextLength;
  std::u16string text;  // SetText: the new text; GetText: the text handed out
  UINT message = 0;     // SendMessage
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  int bufferSize = 0;  // GetText: the caller's buffer in characters
};

// Makes a control with a text and a check state; its handle stands for it until
// DestroyTestControl.
void *CreateTestControl(const char16_t *text = u"");
void DestroyTestControl(void *control);
// The control's text and check state, and everything asked of it; empty for an unknown handle.
std::u16string TestControlText(void *control);
intptr_t TestControlCheck(void *control);
std::vector<ControlCall> TestControlCalls(void *control);

// The length of the control's text (0 for an unknown control).
int GetWindowTextLengthW(void *control);
// Copies at most size - 1 characters and a terminator; returns the characters copied.
int GetWindowTextW(void *control, char16_t *buffer, int size);
BOOL SetWindowTextW(void *control, const char16_t *text);
// BM_GETCHECK answers the check state; BM_SETCHECK sets it from wParam and answers 0. Other
// messages answer 0.
intptr_t SendMessageW(void *control, UINT message, uintptr_t wParam, intptr_t lParam);

// ---- volume devices (stand-in) ----

constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;
constexpr DWORD IOCTL_STORAGE_MEDIA_REMOVAL = 0x002D4804;
constexpr DWORD IOCTL_STORAGE_EJECT_MEDIA = 0x002D4808;

// A volume that a test scripts. Each control code fails or succeeds as set here; the calls made
// and the bytes sent with the media-removal code are recorded.
struct FakeVolume {
  int lockFailures = 0;  // lock requests that fail before one succeeds; -1: every one fails
  bool dismountOk = true;
  bool removalOk = true;
  bool ejectOk = true;
  DWORD failureError = 0x00000020;  // the last error of a failed request (sharing violation)

  int opens = 0;
  int closes = 0;
  std::vector<DWORD> calls;
  std::vector<BYTE> removalInput;
};

// Registers a fake volume under a drive letter (either case); null removes it. The caller keeps
// the object alive while it is registered.
void RegisterFakeVolume(char16_t letter, FakeVolume *volume);

// Opens the volume device "\\.\X:" with the given access and sharing. Null with
// ERROR_FILE_NOT_FOUND when no such device exists (see above).
void *OpenVolumeDevice(const char16_t *devicePath, DWORD access, DWORD share);
// Sends a control code to an open volume. FALSE with the last error when the device refuses.
BOOL DeviceIoControl(void *volume, DWORD code, const void *input, DWORD inputSize, void *output,
                     DWORD outputSize, DWORD *returned);
BOOL CloseVolumeDevice(void *volume);

}  // namespace custrel::platform
