// The scripts of tests/tools/ and the small steps tests take to run them.
#pragma once

#include <cstdlib>
#include <string>

#include "support/text_tools.h"

namespace custrel_test {

// The path of a script in tests/tools/ (CTest gives the source folder).
inline std::string ToolPath(const char *name) {
  const char *src = std::getenv("CUSTREL_TEST_SOURCE_DIR");
  return std::string(src != nullptr ? src : "tests") + "/tools/" + name;
}

// A word in single quotes for a shell line.
inline std::string Quoted(const std::string &s) { return "'" + s + "'"; }

// The host path of an ASCII Windows path under the default drive map ("C:" is "/"), without a
// final separator.
inline std::string HostOfDefaultDrive(const char16_t *win) {
  std::string out = AsciiText(win);
  out = out.size() >= 2 ? out.substr(2) : std::string();
  for (char &c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace custrel_test
