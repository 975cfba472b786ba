/*
 * Helpers over the platform layer for ejecting a disk, switching off file-system redirection,
 * naming the computer, showing a wait cursor and moving values between variables and window
 * controls. The control helpers share one direction flag: a non-zero save reads the control into
 * the variable, zero writes the variable to the control, and a null control leaves both alone.
 * Numbers and line lists pass through UpdateTextCtrl as text. The two classes change state in
 * their constructors and undo it in their destructors, so their effect lasts as long as the
 * object's scope.
 */
#include "foundation/sysutil.h"

#include <cstdint>

#include "foundation/coding.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/files.h"
#include "foundation/platform/sysinfo.h"

namespace pf = custrel::platform;

namespace {

constexpr int kLockTries = 20;
constexpr uint32_t kLockRetryMs = 500;
constexpr int kNameBufferSize = 1024;
constexpr int kTextExtra = 100;

}  // namespace

int EjectDisk(char16_t driveLetter) {
  if (driveLetter < u'A' || driveLetter > u'Z') return 0;
  // Only the Windows NT way exists here. The Windows 9x way (block-device requests through the
  // vwin32 device) has nothing to talk to on this system and is not built.
  KString device;
  device.Format(u"\\\\.\\%c:", driveLetter);
  void *volume =
      pf::OpenVolumeDevice(device, pf::GENERIC_READ, pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE);
  if (volume == nullptr) return 0;

  DWORD returned = 0;
  bool locked = false;
  // The lock is refused while others use the volume, so it is retried. No pause precedes the first
  // try, so 20 tries sleep at most 19 times 500 ms, or 9.5 seconds.
  for (int attempt = 0; attempt < kLockTries && !locked; ++attempt) {
    if (attempt > 0) pf::SleepMs(kLockRetryMs);
    locked = pf::DeviceIoControl(volume, pf::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0,
                                 &returned) != FALSE;
  }
  int result = 0;
  // Each step needs the one before it: the dismount relies on the lock, and the eject comes only
  // after removal has been allowed. A failure skips the rest and leaves the result 0.
  if (locked && pf::DeviceIoControl(volume, pf::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0,
                                    &returned) != FALSE) {
    const BYTE preventRemoval = 0;
    if (pf::DeviceIoControl(volume, pf::IOCTL_STORAGE_MEDIA_REMOVAL, &preventRemoval,
                            sizeof preventRemoval, nullptr, 0, &returned) != FALSE) {
      result = pf::DeviceIoControl(volume, pf::IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0,
                                   &returned) != FALSE
                   ? 1
                   : 0;
    }
  }
  pf::CloseVolumeDevice(volume);
  return result;
}

int IsWow64() {
  BOOL wow64 = FALSE;
  if (pf::IsWow64Process(&wow64) == FALSE) return 0;
  return wow64 != FALSE ? 1 : 0;
}

CWow64RedirectionDisabler::CWow64RedirectionDisabler() : m_bDisabled(0), m_pOldValue(nullptr) {
  if (IsWow64() == 1) {
    // The flag records whether the call succeeded, so the destructor reverts only what was really
    // switched off.
    m_bDisabled = pf::Wow64DisableWow64FsRedirection(&m_pOldValue) != FALSE ? 1 : 0;
  }
}

CWow64RedirectionDisabler::~CWow64RedirectionDisabler() {
  if (m_bDisabled != 0) pf::Wow64RevertWow64FsRedirection(m_pOldValue);
}

KString GetHostName() {
  char buffer[kNameBufferSize];
  if (pf::GetSocketHostName(buffer, kNameBufferSize) != 0) return KString();
  KString name;
  name.InitFromANSI(buffer, 0);
  return name;
}

KString GetNetworkComputerName(COMPUTER_NAME_FORMAT format) {
  char16_t buffer[kNameBufferSize];
  DWORD size = kNameBufferSize;
  if (pf::GetComputerNameExW(format, buffer, &size) != FALSE && size > 0) return KString(buffer);
  // The first call may have overwritten size, so the full capacity is set again for the second.
  size = kNameBufferSize;
  if (pf::GetComputerNameW(buffer, &size) != FALSE && size > 0) return KString(buffer);
  return GetHostName();
}

KWaitCursor::KWaitCursor() {
  pf::SetCursor(pf::LoadSystemCursor(pf::IDC_WAIT));
  pf::ShowCursor(TRUE);
}

KWaitCursor::~KWaitCursor() {
  // Balances the ShowCursor(TRUE) of the constructor, since Windows keeps a display count.
  pf::ShowCursor(FALSE);
  pf::SetCursor(pf::LoadSystemCursor(pf::IDC_ARROW));
}

void UpdateTextCtrl(int save, HWND control, KString &text) {
  if (control == nullptr) return;
  if (save == 0) {
    pf::SetWindowTextW(control, text);
    return;
  }
  const int length = pf::GetWindowTextLengthW(control);
  // The extra room covers the terminator and text that grows between the two calls.
  const int size = length + kTextExtra;
  char16_t *buffer = text.GetBuffer(size);
  const int copied = pf::GetWindowTextW(control, buffer, size);
  // A failed or empty read leaves an empty string.
  text.ReleaseBuffer(copied > 0 ? copied : 0);
}

void UpdateUINTCtrl(int save, HWND control, unsigned &value) {
  if (control == nullptr) return;
  KString text;
  if (save != 0) {
    UpdateTextCtrl(1, control, text);
    value = custrel::LeadingUnsigned32(static_cast<const char16_t *>(text),
                                       custrel::DecimalBlanks::kSpaceTabEol);
  } else {
    text.Format(u"%u", value);
    UpdateTextCtrl(0, control, text);
  }
}

int UpdateCheckBox(int save, HWND control, int &value) {
  if (control == nullptr) return 0;
  if (save != 0) {
    // A third, indeterminate state counts as 0 too.
    value = pf::SendMessageW(control, pf::BM_GETCHECK, 0, 0) == pf::BST_CHECKED ? 1 : 0;
    return value;
  }
  pf::SendMessageW(control, pf::BM_SETCHECK,
                   static_cast<uintptr_t>(value != 0 ? pf::BST_CHECKED : pf::BST_UNCHECKED), 0);
  return value;
}

void UpdateListText(int save, HWND control, KStringArray &lines) {
  if (control == nullptr) return;
  KString text;
  if (save == 0) {
    for (int i = 0; i < lines.GetSize(); ++i) {
      text += lines[i];
      text += u"\r\n";
    }
    UpdateTextCtrl(0, control, text);
    return;
  }
  lines.RemoveAll();
  UpdateTextCtrl(1, control, text);
  const int length = text.GetLength();
  int start = 0;
  while (start < length) {
    int end = text.Find(u"\r\n", start);
    if (end < 0) end = length;
    // Empty lines are dropped: "a\r\n\r\nb" gives "a" and "b". The final line break written by the
    // other direction therefore adds no empty entry.
    if (end > start) lines.Add(text.Mid(start, end - start));
    start = end + 2;
  }
}
