// System texts, privileges, volumes, the message pump and small text helpers.
#include <string>

#include "foundation/fileutil.h"
#include "foundation/platform/blockdevice.h"
#include "foundation/platform/files.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/lasterror.h"

namespace pf = custrel::platform;

namespace {

// GetUserNameW refuses a longer name outright instead of cutting it.
constexpr int kMaxUserName = 256;

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Code 0 gives an empty text without asking the platform. The line feed has to go first, because
// the carriage return is last only once it is gone. At most one line end is removed.
KString GetSystemErrorText(DWORD code) {
  if (code == 0) return KString();
  std::u16string text = pf::GetErrorText(code);
  if (!text.empty() && text.back() == u'\n') text.pop_back();
  if (!text.empty() && text.back() == u'\r') text.pop_back();
  return KString(text.c_str());
}

KString GetUserNameW() {
  std::u16string name = pf::GetLogonUserName();
  if (name.size() > size_t(kMaxUserName)) {
    pf::SetLastError(pf::ERROR_INSUFFICIENT_BUFFER);
    return KString();
  }
  return KString(name.c_str());
}

// Returns 1 or 0. A null token or name never reaches the platform and sets its own last error;
// when both are null, the token's error wins.
int SetTokenPrivilege(HANDLE token, const char16_t *name, int enable) {
  if (token == nullptr || name == nullptr) {
    pf::SetLastError(token == nullptr ? pf::ERROR_INVALID_HANDLE : pf::ERROR_NO_SUCH_PRIVILEGE);
    return 0;
  }
  return pf::AdjustTokenPrivilege(token, name, enable != 0) ? 1 : 0;
}

// The &= does not short-circuit, so all three privileges are tried even after one fails, and the
// token is closed in either case. The result is 1 only if all three calls succeeded.
int EnableBackupRestorePrivileges(int enable) {
  HANDLE token = pf::OpenProcessTokenForPrivileges();
  if (token == nullptr) return 0;
  int ok = SetTokenPrivilege(token, u"SeBackupPrivilege", enable);
  ok &= SetTokenPrivilege(token, u"SeRestorePrivilege", enable);
  ok &= SetTokenPrivilege(token, u"SeTakeOwnershipPrivilege", enable);
  pf::CloseTokenHandle(token);
  return ok;
}

// Works only on paths that start with a character and a colon; others give an empty string. With
// strip set, \Device\HarddiskVolume3 becomes HarddiskVolume3, and no more than one prefix is taken
// off.
KString GetDiskDeviceName(const char16_t *path, int strip) {
  if (path == nullptr || path[0] == 0 || path[1] != u':') return KString();
  KString device = pf::DriveDeviceName(path[0]).c_str();
  if (strip != 0) {
    for (const char16_t *prefix : {u"\\Device\\", u"\\??\\", u"\\DosDevices\\"}) {
      const int length = static_cast<int>(std::char_traits<char16_t>::length(prefix));
      if (device.Left(length) == prefix) {
        device = device.Mid(length);
        break;
      }
    }
  }
  return device;
}

int IsHardDiskVolume(const char16_t *root) {
  if (root == nullptr || pf::GetDriveTypeW(root) != pf::DRIVE_FIXED) return 0;
  KString device = GetDiskDeviceName(root, 0);
  device.MakeUpper();
  // The drive type is already known to be fixed here, so a device name that could not be found
  // still counts as a hard disk. Only a name without HARDDISK in it rules the volume out.
  return device.IsEmpty() || device.Find(u"HARDDISK") >= 0 ? 1 : 0;
}

int IsVolumeSupportFeature(const char16_t *path, DWORD flag) {
  CVolumeInfo info;
  if (!info.GetInfo(path)) return 0;
  // With several bits in flag, one of them being set is enough.
  return (info.GetFileSystemFlags() & flag) != 0 ? 1 : 0;
}

// Stops at the first match, so later messages are left for the next call. 0 means that
// PeekThreadMessage had no more to give.
int ProcessAllGUIMessage(UINT message) {
  UINT taken = 0;
  while (pf::PeekThreadMessage(taken)) {
    if (taken == message) return int(message);
  }
  return 0;
}

// Splits text in place: terminators are written into it and argv points into it, so text must be
// writable and outlive argv. The result is the index after the last argument, not the number
// found: a "b c" d with first 1 fills argv[1] to argv[3] and returns 4.
int ParseCommandLineToArgumentList(char *text, int first, char **argv, int max) {
  if (argv == nullptr || max < 0 || first < 0) return -1;
  // This clears the slots below first as well, so a caller has to fill those after the call.
  for (int i = 0; i < max; ++i) argv[i] = nullptr;
  if (first > max) return -1;
  int index = first;
  if (text == nullptr) return index;
  char *p = text;
  for (;;) {
    while (*p && IsBlank(*p)) ++p;
    if (*p == 0) break;
    // Blanks were skipped before this test, so a full list followed only by blanks still succeeds.
    if (index >= max) return -1;
    if (*p == '"') {
      char *start = ++p;
      while (*p && *p != '"') ++p;
      argv[index++] = start;
      if (*p == 0) break;  // runs to the end: stored and counted
      *p++ = 0;
      if (*p) ++p;  // the character after the closing quote
    } else {
      argv[index++] = p;
      while (*p && !IsBlank(*p)) ++p;
      if (*p == 0) break;
      *p++ = 0;
    }
  }
  return index;
}

void RemoveLastLineEnd(char *text) {
  if (text == nullptr) return;
  size_t n = 0;
  while (text[n]) ++n;
  if (n > 0 && text[n - 1] == '\n') text[--n] = 0;
  if (n > 0 && text[n - 1] == '\r') text[--n] = 0;
}

void RemoveLastLineEnd(char16_t *text) {
  if (text == nullptr) return;
  size_t n = 0;
  while (text[n]) ++n;
  if (n > 0 && text[n - 1] == u'\n') text[--n] = 0;
  if (n > 0 && text[n - 1] == u'\r') text[--n] = 0;
}

// A zero in to turns each match into a terminator, and the loop still goes on to the original end,
// because it tests only the next character.
void ReplaceCharacter(char16_t *text, char16_t from, char16_t to) {
  if (text == nullptr || from == 0) return;
  for (char16_t *p = text; *p; ++p) {
    if (*p == from) *p = to;
  }
}

// C:\dir gives dir, and a bare C: gives the empty string at its end. The result points into path.
const char16_t *SkipDrivePrefix(const char16_t *path) {
  if (path == nullptr || path[0] == 0 || path[1] != u':') return path;
  return path[2] != 0 ? path + 3 : path + 2;  // never behind the terminator
}

// ---- volumes ----

CVolumeInfo::CVolumeInfo() : m_nFileSystemFlags(0), m_nSerialNumber(0) {}
CVolumeInfo::CVolumeInfo(const CVolumeInfo &other) = default;
CVolumeInfo &CVolumeInfo::operator=(const CVolumeInfo &other) = default;
CVolumeInfo::~CVolumeInfo() = default;

int CVolumeInfo::GetInfo(const char16_t *path) {
  if (path == nullptr || path[0] == 0 || CFileAPI::find_file_system_by_path(path) != nullptr) {
    return 0;
  }
  std::u16string where(path);
  // A network path is cut back to its share root: \\srv\data\x becomes \\srv\data\, and \\srv\data
  // gets the missing separator. A missing server or share name fails.
  if (where.size() >= 2 && IsSep(where[0]) && IsSep(where[1])) {
    size_t server = where.find_first_of(u"\\/", 2);
    if (server == std::u16string::npos || server == 2 || server + 1 >= where.size()) return 0;
    size_t share = where.find_first_of(u"\\/", server + 1);
    if (share == server + 1) return 0;
    where = share == std::u16string::npos ? where + u"\\" : where.substr(0, share + 1);
  }
  pf::VolumeFacts facts;
  if (!pf::GetVolumeFacts(where.c_str(), facts)) return 0;
  // The members are assigned only after every check has passed, so a failed call keeps the earlier
  // values.
  m_Label = facts.label.c_str();
  m_FileSystemName = facts.fileSystemName.c_str();
  m_nFileSystemFlags = facts.flags;
  m_nSerialNumber = facts.serialNumber;
  return 1;
}

bool CVolumeInfo::operator==(const CVolumeInfo &other) const {
  return m_Label == other.m_Label && m_nSerialNumber == other.m_nSerialNumber;
}
