// The Windows form of host paths in tests and benchmarks (standard C++ only).
#pragma once

#include <string>

namespace custrel_test {

// The Windows form of an ASCII host path under the default drive map ("C:" is "/").
inline std::u16string DefaultDrivePath(const std::string &host) {
  std::u16string out = u"C:";
  for (char c : host) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

}  // namespace custrel_test
