// The version record of the operating system in the layout of the Windows version query: major
// and minor version, build number, platform identifier and a service-pack text. On this system
// the numbers are those of the running kernel (its release "major.minor.patch..."), the platform
// is the NT family and the service-pack text names the kernel ("Linux 6.1.0-18-amd64").
#pragma once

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

}  // namespace custrel::platform
