#include "foundation/platform/osversion.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/coding.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

// The leading decimal number at text[pos], moving pos behind it and one following '.'. Digits
// count while the number is below 100,000,000 (those behind are passed over), so that it fits.
DWORD NextNumber(const char *text, size_t &pos) {
  constexpr DecimalRules kRules{DecimalBlanks::kNone, false, 100000000, false};
  const char *const start = text + pos;
  const DecimalNumber<char> number = ReadDecimal(start, static_cast<const char *>(nullptr), kRules);
  pos = static_cast<size_t>(number.next - text);
  if (text[pos] == '.') ++pos;
  return static_cast<DWORD>(number.magnitude);
}

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW *info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct utsname names {};
  if (::uname(&names) != 0) std::strcpy(names.sysname, "Linux");
  size_t pos = 0;
  info->dwMajorVersion = NextNumber(names.release, pos);
  info->dwMinorVersion = NextNumber(names.release, pos);
  info->dwBuildNumber = NextNumber(names.release, pos);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::string text = std::string(names.sysname) + " " + names.release;
  const size_t n = std::min(text.size(), sizeof(info->szCSDVersion) / sizeof(char16_t) - 1);
  for (size_t i = 0; i < n; ++i)
    info->szCSDVersion[i] = char16_t(static_cast<unsigned char>(text[i]));
  info->szCSDVersion[n] = 0;
  return TRUE;
}

}  // namespace custrel::platform
