// Small system utilities: ejecting the medium of a drive, the answers about 32-bit emulation
// and its file-system redirection, the computer's host and network names, a scoped wait cursor,
// and four functions that move values between dialog controls and variables.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

// A window (here: a dialog control) of the host.
using HWND = void *;

// The formats of the computer's name.
enum COMPUTER_NAME_FORMAT : int {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
  ComputerNameMax = 8,
};

// Ejects the medium of the drive with the given letter, which must be an upper-case 'A' to 'Z'
// (else 0, and no device is touched): opens the volume, locks it (up to 20 tries, 500 ms apart),
// dismounts it, allows the removal of the medium and ejects it. 1 when the medium was ejected.
CUSTREL_C_API int EjectDisk(char16_t driveLetter);

// 1 when the process runs under 32-bit emulation on a 64-bit system. This library is a native
// 64-bit build, so the answer is always 0.
CUSTREL_C_API int IsWow64();

// Switches the file-system redirection of 32-bit emulation off for the calling thread for the
// length of a scope, when the process runs under emulation (never, in this build).
class CUSTREL_API CWow64RedirectionDisabler {
 public:
  CWow64RedirectionDisabler();
  ~CWow64RedirectionDisabler();
  CWow64RedirectionDisabler(const CWow64RedirectionDisabler &) = default;
  CWow64RedirectionDisabler &operator=(const CWow64RedirectionDisabler &) = default;

  // Non-zero when the constructor switched redirection off.
  int IsDisabled() const { return m_bDisabled; }

 protected:
  int m_bDisabled;
  void *m_pOldValue;
};

// The host name (the socket library's gethostname), converted from ANSI; empty when it cannot be
// read.
CUSTREL_API KString GetHostName();

// The computer's name in the given format; when that gives nothing, the NetBIOS name; when that
// gives nothing too, GetHostName.
CUSTREL_API KString GetNetworkComputerName(COMPUTER_NAME_FORMAT format);

// Shows the wait cursor from construction to destruction.
class CUSTREL_API KWaitCursor {
 public:
  KWaitCursor();
  ~KWaitCursor();
  KWaitCursor(const KWaitCursor &) = delete;
  KWaitCursor &operator=(const KWaitCursor &) = delete;
};

// Dialog-control helpers. With save non-zero the control's value goes into the variable,
// otherwise the variable's value into the control. A null control does nothing.
//
// The control's whole text and the string.
CUSTREL_API void UpdateTextCtrl(int save, HWND control, KString &text);
// The control's text and a number ("%u"; saving reads the leading decimal number, "12x" gives 12).
CUSTREL_API void UpdateUINTCtrl(int save, HWND control, unsigned &value);
// A check box: saving sets value to 1 when the box is checked, else 0, and returns it; otherwise
// the box is checked when value is non-zero. Returns value (0 for a null control).
CUSTREL_API int UpdateCheckBox(int save, HWND control, int &value);
// The control's text as lines: saving empties the array and adds the non-empty lines of the text
// (split at "\r\n"); otherwise the text becomes every element followed by "\r\n".
CUSTREL_API void UpdateListText(int save, HWND control, KStringArray &lines);
