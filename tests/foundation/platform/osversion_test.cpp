#include "foundation/platform/osversion.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/platform/lasterror.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

std::string Narrow(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whatever the kernel's numbers, the record answers with the NT level that the engine's checks
// were written for, and names the kernel in its service-pack text.
TEST(OsVersion, RecordAnswersTheNtLevelOfTheEngineChecks) {
  pf::OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(pf::GetVersionExW(&info));
  EXPECT_EQ(info.dwPlatformId, pf::VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(Narrow(info.szCSDVersion), Trimmed(custrel_test::RunCommand("uname -sr")));

  info.dwOSVersionInfoSize = sizeof(info) - 1;
  EXPECT_FALSE(pf::GetVersionExW(&info));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(pf::GetVersionExW(nullptr));
}

// The text for people names the real system as uname and os-release do.
TEST(OsVersion, TextNamesTheRealSystem) {
  const std::string distribution = Trimmed(
      custrel_test::RunCommand("python3 -c \"import platform; "
                               "print(platform.freedesktop_os_release().get('PRETTY_NAME', ''))\""
                               " 2>/dev/null"));
  const std::string expected = Trimmed(custrel_test::RunCommand("uname -srm")) +
                               (distribution.empty() ? "" : " (" + distribution + ")");
  const std::string text = Narrow(pf::OperatingSystemText());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find("Windows"), std::string::npos);
}

}  // namespace
