/*
 * Answers two questions from uname: a fixed-version record for code that checks versions, and a
 * descriptive line for people. Both start from a zeroed utsname, so when uname fails only the
 * system name is filled in and the other fields read as empty strings. The descriptive line also
 * takes the distribution's name from the first os-release file that yields one.
 */
#include "foundation/platform/osversion.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

// The level the engine's version checks see (NT 6.1).
constexpr DWORD kReportedMajor = 6;
constexpr DWORD kReportedMinor = 1;

// The value of PRETTY_NAME in an os-release file, its quotes taken off; empty when none.
std::string PrettyName(const char *path) {
  std::FILE *file = std::fopen(path, "re");
  if (file == nullptr) return std::string();
  std::string value;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
    // Skips the 12 characters of the key. The line end has to go before the quotes are looked at,
    // or the last character would be the newline and never match the first.
    value = line + 12;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // The length test keeps a lone quote from counting as its own partner.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string plain;  // the shell's escapes of a double-quoted value
    for (size_t i = 0; i < value.size(); ++i) {
      // Drops the backslash and keeps the character after it, so \$ gives $; a backslash at the
      // very end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      plain += value[i];
    }
    value = plain;
    break;
  }
  std::fclose(file);
  return value;
}

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW *info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct utsname names {};
  if (::uname(&names) != 0) std::strcpy(names.sysname, "Linux");
  info->dwMajorVersion = kReportedMajor;
  info->dwMinorVersion = kReportedMinor;
  info->dwBuildNumber = 0;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::string text = std::string(names.sysname) + " " + names.release;
  // At most 127 of the 128 units are text, which leaves room for the terminator.
  const size_t n = std::min(text.size(), sizeof(info->szCSDVersion) / sizeof(char16_t) - 1);
  for (size_t i = 0; i < n; ++i)
    info->szCSDVersion[i] = char16_t(static_cast<unsigned char>(text[i]));
  info->szCSDVersion[n] = 0;
  return TRUE;
}

std::u16string OperatingSystemText() {
  struct utsname names {};
  if (::uname(&names) != 0) std::strcpy(names.sysname, "Linux");
  std::string text = names.sysname;
  if (names.release[0] != 0) text += std::string(" ") + names.release;
  if (names.machine[0] != 0) text += std::string(" ") + names.machine;
  std::string distribution = PrettyName("/etc/os-release");
  if (distribution.empty()) distribution = PrettyName("/usr/lib/os-release");
  if (!distribution.empty()) text += " (" + distribution + ")";
  return NameFromHost(text);
}

}  // namespace custrel::platform
