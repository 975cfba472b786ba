// The storage accounts' tests: hooks that keep every text the account sends to the host.
#pragma once

#include <string>
#include <vector>

#include "foundation/kstring.h"
#include "support/text_tools.h"

namespace storageuser_test {

inline std::vector<std::string> g_errors;
inline std::vector<std::string> g_logs;

inline KString RecordError(const char16_t *format, const KFormatArg *args, int count) {
  KString text;
  text.FormatV(format, args, static_cast<size_t>(count));
  g_errors.push_back(custrel_test::NarrowText(text));
  return text;
}

inline KString RecordLog(const char16_t *format, const KFormatArg *args, int count) {
  KString text;
  text.FormatV(format, args, static_cast<size_t>(count));
  g_logs.push_back(custrel_test::NarrowText(text));
  return text;
}

}  // namespace storageuser_test
