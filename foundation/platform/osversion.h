// The version record of the operating system in the layout of the Windows version query: major
// and minor version, build number, platform identifier and a service-pack text. The engine's own
// checks ask for an NT system of a given major version; on this system the record answers with
// the fixed level that those checks were written for (NT 6.1, where every named lock lives in a
// namespace), whatever the kernel's own numbers are. The service-pack text names the kernel
// ("Linux 6.1.0-18-amd64"). What the system really is, for people to read, comes from
// OperatingSystemText.
#pragma once

#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char16_t szCSDVersion[128];
};

// Fills the record; dwOSVersionInfoSize must hold sizeof(OSVERSIONINFOW). FALSE with
// ERROR_INVALID_PARAMETER for a null record or a wrong size.
BOOL GetVersionExW(OSVERSIONINFOW *info);

// The running system for people to read: the kernel's name, release and machine, and the
// distribution's PRETTY_NAME of os-release in parentheses where there is one, e.g.
// "Linux 6.1.0-18-amd64 x86_64 (Debian GNU/Linux 12 (bookworm))".
std::u16string OperatingSystemText();

}  // namespace custrel::platform
