/*
 * Answers Windows-style system calls on Linux: computer names, WOW64 queries, the cursor, dialog
 * controls and volume devices. Names come from the host or the resolver and pass through one
 * routine that applies the two-call buffer protocol. The cursor, the controls and the volumes each
 * keep process-wide state in a function-local static with its own mutex. Control and volume
 * handles are plain pointers, looked up in a set of live objects before they are followed. A
 * volume has to be opened before it takes requests, which then go either to a registered fake or
 * to ioctl calls on a device node.
 */
#include "foundation/platform/sysinfo.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/platform/blockdevice.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

// The system's host name as it stands (possibly with dots).
std::string SystemHostName() {
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
  // cut without a terminator.
  char buffer[1025] = {};
  if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != 0) return buffer;
  // Reached when gethostname fails or gives an empty name; if uname fails too, the empty string
  // tells callers there is no name.
  struct utsname names {};
  if (::uname(&names) == 0) return names.nodename;
  return std::string();
}

// "pc7.lab.example" gives "pc7". Without a dot, find returns npos and substr hands back the whole
// name.
std::string FirstLabel(const std::string &name) { return name.substr(0, name.find('.')); }

// The canonical name of the host from the local resolver, else the host name itself.
std::string FullyQualifiedName() {
  std::string host = SystemHostName();
  if (host.empty()) return host;
  addrinfo hints{};
  // Either address family will do, since the addresses are not used. The socket type keeps the
  // resolver from listing each address once per protocol.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *result = nullptr;
  // Preset to the host name, so a failed lookup or a missing canonical name falls back to it.
  std::string name = host;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
    if (result != nullptr && result->ai_canonname != nullptr && result->ai_canonname[0] != 0) {
      // Copied into the string here because the resolver's list is freed just below. The canonical
      // name is carried by the first entry of the list.
      name = result->ai_canonname;
    }
    ::freeaddrinfo(result);
  }
  return name;
}

// Cuts first, then raises ASCII letters by hand so that the locale plays no part:
// "reception-desk-04.lab" becomes "RECEPTION-DESK-". The limit counts bytes of the host name,
// before its conversion to UTF-16.
std::string NetBiosName() {
  std::string name = FirstLabel(SystemHostName());
  if (name.size() > kMaxComputerNameLength) name.resize(kMaxComputerNameLength);
  for (char &c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Hands a name out with the two-call protocol; tooSmall is the error of a short buffer.
BOOL HandOut(const std::u16string &name, char16_t *buffer, DWORD *size, DWORD tooSmall) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // "PC7" needs 4 characters with its terminator, while the length reported on success is 3.
  const DWORD needed = static_cast<DWORD>(name.size()) + 1;
  // A null buffer is a pure size query: it takes this path whatever *size holds.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(tooSmall);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *size = needed - 1;
  return TRUE;
}

// ---- cursor ----

struct CursorState {
  // Guards the two numbers below; SetCursor, ShowCursor and the two readers hold it for their
  // whole run.
  std::mutex mutex;
  int current = IDC_ARROW;
  int count = 0;
};
// A function-local static is built on first use, under the language's own locking, so callers need
// no set-up order.
CursorState &Cursor() {
  static CursorState state;
  return state;
}
// Cursor handles are the addresses of these two numbers.
const int kArrowCursor = IDC_ARROW;
// The two objects need distinct addresses because SetCursor recognises a cursor by address and
// then reads its number through the pointer.
const int kWaitCursor = IDC_WAIT;

// ---- controls ----

struct TestControl {
  std::u16string text;
  // Holds whatever wParam the last BM_SETCHECK carried, not just the two BST values.
  intptr_t check = BST_UNCHECKED;
  // Appended in call order by the Windows-style functions; the TestControl readers leave no entry.
  std::vector<ControlCall> calls;
};

// Membership in the set is ownership: CreateTestControl gives the object up to it and
// DestroyTestControl deletes it.
struct ControlTable {
  std::mutex mutex;
  std::set<TestControl *> live;
};
ControlTable &Controls() {
  static ControlTable table;
  return table;
}

// The control behind a handle (the table's lock held), or null.
TestControl *FindControl(void *handle) {
  // The pointer is compared by value and not followed, so an unknown handle gives null. The caller
  // has to keep the lock while it uses the result, or DestroyTestControl could delete the object
  // meanwhile.
  auto *control = static_cast<TestControl *>(handle);
  return Controls().live.count(control) != 0 ? control : nullptr;
}

// ---- volumes ----

// A volume opened for its requests: a registered fake, or the device node of a real drive.
struct VolumeHandle {
  // Non-null selects the fake's branch in DeviceIoControl. The object belongs to whoever
  // registered it.
  FakeVolume *volume = nullptr;
  // Owned by this record and closed in CloseVolumeDevice; stays -1 for a fake.
  int fd = -1;
  // Filled for a real drive: its kind decides whether ejecting is allowed, its device number finds
  // the mounts.
  MountedDevice device;
};

// ENOTTY is the kernel's answer to an ioctl that the device does not know, hence the "invalid
// function" error. FALSE is returned so that callers can pass the result straight on.
BOOL FailWithErrno(int error) {
  SetLastError(error == ENOTTY ? ERROR_INVALID_FUNCTION : Win32ErrorFromErrno(error));
  return FALSE;
}

// Repeats a request that a signal interrupted. The argument is an integer because the CD-ROM
// requests sent here take a value, not a pointer.
int IoctlRetry(int fd, unsigned long request, long argument) {
  int rc;
  do {
    rc = ::ioctl(fd, request, argument);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The requests of an eject on a real drive. Only a removable or CD-ROM drive is ever dismounted
// or ejected.
BOOL RealVolumeRequest(VolumeHandle &volume, DWORD code, const void *input, DWORD inputSize) {
  const bool ejectable =
      volume.device.kind == DriveKind::CdRom || volume.device.kind == DriveKind::Removable;
  switch (code) {
    case FSCTL_LOCK_VOLUME:
      // Nothing else holds a volume lock here; the dismount below frees the device.
      return TRUE;
    case FSCTL_DISMOUNT_VOLUME:
      if (!ejectable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      // Flag 0 asks for an ordinary unmount, so a busy mount fails instead of being detached
      // lazily. A failure ends the loop and leaves the points before it dismounted.
      for (const std::string &point : MountPointsOf(volume.device.majorMinor)) {
        // A folder that is no longer a mount point is dismounted already.
        if (::umount2(point.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT) {
          return FailWithErrno(errno);
        }
      }
      return TRUE;
    case IOCTL_STORAGE_MEDIA_REMOVAL: {
      if (input == nullptr || inputSize < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // The first input byte is the prevent flag: nonzero locks the door (1), zero unlocks it (0).
      const long prevent = *static_cast<const BYTE *>(input) != 0 ? 1 : 0;
      if (IoctlRetry(volume.fd, CDROM_LOCKDOOR, prevent) != 0) {
        // A disk without a door has nothing to unlock.
        if (errno == ENOTTY && volume.device.kind == DriveKind::Removable) return TRUE;
        return FailWithErrno(errno);
      }
      return TRUE;
    }
    case IOCTL_STORAGE_EJECT_MEDIA:
      if (!ejectable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      return IoctlRetry(volume.fd, CDROMEJECT, 0) == 0 ? TRUE : FailWithErrno(errno);
    default: SetLastError(ERROR_INVALID_FUNCTION); return FALSE;
  }
}

struct VolumeTable {
  // Guards both containers and also the counters and records of the fakes. It stays held during a
  // real device request, so volume calls run one after another.
  std::mutex mutex;
  // Keyed by the upper-case letter; the pointers are not owned.
  std::map<char16_t, FakeVolume *> fakes;
  // Handles given out by OpenVolumeDevice and not yet closed.
  std::set<VolumeHandle *> open;
};
VolumeTable &Volumes() {
  static VolumeTable table;
  return table;
}

// Touches ASCII letters alone, whose cases lie 32 apart: 'e' (0x65) gives 'E' (0x45).
char16_t UpperLetter(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace

// ---- names ----

int GetSocketHostName(char *buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  if (::gethostname(buffer, static_cast<size_t>(size)) != 0) return -1;
  // POSIX does not promise a terminator when the name fills the buffer, so the last byte is forced
  // to zero.
  buffer[size - 1] = 0;
  return 0;
}

BOOL GetComputerNameExW(int format, char16_t *buffer, DWORD *size) {
  std::string name;
  switch (format) {
    case kComputerNameNetBIOS:
    case kComputerNamePhysicalNetBIOS: name = NetBiosName(); break;
    case kComputerNameDnsHostname:
    case kComputerNamePhysicalDnsHostname: name = FirstLabel(SystemHostName()); break;
    case kComputerNameDnsDomain:
    case kComputerNamePhysicalDnsDomain: {
      std::string full = FullyQualifiedName();
      // "pc7.lab.example" gives "lab.example". A name without a dot gives an empty domain, which
      // is still a success and needs a buffer of one character.
      size_t dot = full.find('.');
      name = dot == std::string::npos ? std::string() : full.substr(dot + 1);
      break;
    }
    case kComputerNameDnsFullyQualified:
    case kComputerNamePhysicalDnsFullyQualified: name = FullyQualifiedName(); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  // The size is checked after the conversion, so it counts UTF-16 units rather than bytes of the
  // host name.
  return HandOut(NameFromHost(name), buffer, size, ERROR_MORE_DATA);
}

BOOL GetComputerNameW(char16_t *buffer, DWORD *size) {
  return HandOut(NameFromHost(NetBiosName()), buffer, size, ERROR_BUFFER_OVERFLOW);
}

// ---- 32-bit emulation ----

BOOL IsWow64Process(BOOL *wow64) {
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = FALSE;  // a native 64-bit process
  return TRUE;
}

BOOL Wow64DisableWow64FsRedirection(void **oldValue) {
  // Gives the caller's variable a defined value to hand back to the revert call.
  if (oldValue != nullptr) *oldValue = nullptr;
  return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(void *) { return TRUE; }

// ---- cursor ----

void *LoadSystemCursor(int id) {
  // The const_cast only fits the address into an untyped handle; nothing here writes through it.
  if (id == IDC_ARROW) return const_cast<int *>(&kArrowCursor);
  if (id == IDC_WAIT) return const_cast<int *>(&kWaitCursor);
  return nullptr;
}

void *SetCursor(void *cursor) {
  CursorState &state = Cursor();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Taken before the change, since the return value is the cursor being replaced.
  void *previous = LoadSystemCursor(state.current);
  // Any other pointer, null included, leaves the cursor as it is and still returns the current
  // one.
  if (cursor == &kArrowCursor || cursor == &kWaitCursor) {
    state.current = *static_cast<const int *>(cursor);
  }
  return previous;
}

int ShowCursor(BOOL show) {
  CursorState &state = Cursor();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The count may go below zero: two hides from the start give -2. It does not affect which cursor
  // is current.
  state.count += show != FALSE ? 1 : -1;
  return state.count;
}

int CurrentCursorId() {
  CursorState &state = Cursor();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.current;
}

int CursorDisplayCount() {
  CursorState &state = Cursor();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.count;
}

// ---- controls ----

void *CreateTestControl(const char16_t *text) {
  // The smart pointer owns the control until the set holds it, so an exception from the insertion
  // leaks nothing.
  auto control = std::make_unique<TestControl>();
  if (text != nullptr) control->text = text;
  std::lock_guard<std::mutex> lock(Controls().mutex);
  Controls().live.insert(control.get());
  return control.release();
}

void DestroyTestControl(void *handle) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  // A null or unknown handle is silently ignored.
  if (control == nullptr) return;
  Controls().live.erase(control);
  delete control;
}

// Returns a copy made under the lock, which stays valid after the control changes or is destroyed.
std::u16string TestControlText(void *handle) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  return control != nullptr ? control->text : std::u16string();
}

intptr_t TestControlCheck(void *handle) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  return control != nullptr ? control->check : BST_UNCHECKED;
}

std::vector<ControlCall> TestControlCalls(void *handle) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  return control != nullptr ? control->calls : std::vector<ControlCall>();
}

int GetWindowTextLengthW(void *handle) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  if (control == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Logged once the handle is known to be good, so tests can see the length being asked for before
  // the text.
  ControlCall call;
  call.kind = ControlCall::GetTextLength;
  control->calls.push_back(call);
  return static_cast<int>(control->text.size());
}

int GetWindowTextW(void *handle, char16_t *buffer, int size) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  if (control == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (buffer == nullptr || size <= 0) return 0;
  // Room is kept for the terminator: "Hello" with size 4 hands out "Hel" and returns 3; size 1
  // writes just the terminator.
  size_t count = std::min(control->text.size(), static_cast<size_t>(size - 1));
  std::copy_n(control->text.begin(), count, buffer);
  buffer[count] = 0;
  ControlCall call;
  call.kind = ControlCall::GetText;
  call.text = control->text.substr(0, count);
  call.bufferSize = size;
  control->calls.push_back(call);
  return static_cast<int>(count);
}

BOOL SetWindowTextW(void *handle, const char16_t *text) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  if (control == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Null clears the text, and the log then shows an empty one.
  control->text = text != nullptr ? text : u"";
  ControlCall call;
  call.kind = ControlCall::SetText;
  call.text = control->text;
  control->calls.push_back(call);
  return TRUE;
}

intptr_t SendMessageW(void *handle, UINT message, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(Controls().mutex);
  TestControl *control = FindControl(handle);
  if (control == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Logged before the message is looked at, so unhandled messages appear in the log as well.
  ControlCall call;
  call.kind = ControlCall::SendMessage;
  call.message = message;
  call.wParam = wParam;
  call.lParam = lParam;
  control->calls.push_back(call);
  if (message == BM_GETCHECK) return control->check;
  if (message == BM_SETCHECK) control->check = static_cast<intptr_t>(wParam);
  return 0;
}

// ---- volumes ----

void RegisterFakeVolume(char16_t letter, FakeVolume *volume) {
  // Handles that are already open keep their pointer to the earlier fake, so removing or replacing
  // the entry does not detach them. The fake has to outlive those handles too.
  std::lock_guard<std::mutex> lock(Volumes().mutex);
  if (volume == nullptr) {
    Volumes().fakes.erase(UpperLetter(letter));
  } else {
    Volumes().fakes[UpperLetter(letter)] = volume;
  }
}

void *OpenVolumeDevice(const char16_t *devicePath, DWORD, DWORD) {
  std::u16string path = devicePath != nullptr ? devicePath : u"";
  std::lock_guard<std::mutex> lock(Volumes().mutex);
  // Exactly six characters match, such as "\\.\E:"; a trailing backslash makes the path unknown.
  if (path.size() == 6 && path.compare(0, 4, u"\\\\.\\") == 0 && path[5] == u':') {
    // A fake takes precedence over a real drive mapped to the same letter.
    auto found = Volumes().fakes.find(UpperLetter(path[4]));
    if (found != Volumes().fakes.end()) {
      auto *handle = new VolumeHandle;
      handle->volume = found->second;
      ++found->second->opens;
      Volumes().open.insert(handle);
      return handle;
    }
    // A mapped drive on a block device: its device node.
    MountedDevice device;
    if (FindDriveDevice(UpperLetter(path[4]), device) && !device.device.empty()) {
      const std::string node = DeviceNodePath(device.device);
      // O_NONBLOCK lets a CD-ROM drive open with no medium in it, and O_CLOEXEC keeps the
      // descriptor out of programs started later.
      const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return nullptr;
      }
      auto *handle = new VolumeHandle;
      handle->fd = fd;
      handle->device = device;
      Volumes().open.insert(handle);
      return handle;
    }
  }
  // Reached for a path of another shape and for a letter with neither a fake nor a block device.
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL DeviceIoControl(void *handle, DWORD code, const void *input, DWORD inputSize, void *, DWORD,
                     DWORD *returned) {
  std::lock_guard<std::mutex> lock(Volumes().mutex);
  auto *volumeHandle = static_cast<VolumeHandle *>(handle);
  if (Volumes().open.count(volumeHandle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // No request here produces output, so the byte count is zero on success and failure alike.
  if (returned != nullptr) *returned = 0;
  if (volumeHandle->volume == nullptr)
    return RealVolumeRequest(*volumeHandle, code, input, inputSize);
  FakeVolume &volume = *volumeHandle->volume;
  // Logged before the outcome is decided, so failed and unknown codes are listed too.
  volume.calls.push_back(code);
  bool ok = false;
  switch (code) {
    case FSCTL_LOCK_VOLUME:
      // With lockFailures 2, two requests fail and the third succeeds. A negative value is not
      // counted down, so the lock keeps failing.
      if (volume.lockFailures == 0) {
        ok = true;
      } else if (volume.lockFailures > 0) {
        --volume.lockFailures;
      }
      break;
    case FSCTL_DISMOUNT_VOLUME: ok = volume.dismountOk; break;
    case IOCTL_STORAGE_MEDIA_REMOVAL:
      if (input != nullptr) {
        const auto *bytes = static_cast<const BYTE *>(input);
        // The bytes are kept even when the request is scripted to fail.
        volume.removalInput.insert(volume.removalInput.end(), bytes, bytes + inputSize);
      }
      ok = volume.removalOk && input != nullptr && inputSize >= 1;
      break;
    case IOCTL_STORAGE_EJECT_MEDIA: ok = volume.ejectOk; break;
    default: SetLastError(ERROR_INVALID_FUNCTION); return FALSE;
  }
  // Unknown codes have already returned with their own error, so the scripted one covers just the
  // four known requests.
  if (!ok) SetLastError(volume.failureError);
  return ok ? TRUE : FALSE;
}

BOOL CloseVolumeDevice(void *handle) {
  std::lock_guard<std::mutex> lock(Volumes().mutex);
  auto *volumeHandle = static_cast<VolumeHandle *>(handle);
  // Erasing both checks the handle and retires it, so an unknown pointer is refused without being
  // followed.
  if (Volumes().open.erase(volumeHandle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (volumeHandle->volume != nullptr) ++volumeHandle->volume->closes;
  if (volumeHandle->fd >= 0) ::close(volumeHandle->fd);
  delete volumeHandle;
  return TRUE;
}

unsigned GetProcessorCount() { return std::thread::hardware_concurrency(); }

}  // namespace custrel::platform
