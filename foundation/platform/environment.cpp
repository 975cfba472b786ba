/*
 * Sets, removes and expands process environment variables through the C library, converting names
 * and values between UTF-16 and host bytes on the way.
 */
#include "foundation/platform/environment.h"

#include <cstdlib>
#include <string>

#include "foundation/platform/hostpath.h"

namespace custrel::platform {

bool SetEnvironmentVariableW(const char16_t *name, const char16_t *value) {
  if (name == nullptr || *name == 0) return false;
  const std::string hostName = NameToHost(name);
  if (hostName.find('=') != std::string::npos) return false;
  if (value == nullptr) return ::unsetenv(hostName.c_str()) == 0;
  return ::setenv(hostName.c_str(), NameToHost(value).c_str(), 1) == 0;
}

unsigned ExpandEnvironmentStringsW(const char16_t *text, char16_t *out, unsigned size) {
  const std::u16string source(text != nullptr ? text : u"");
  std::u16string result;
  size_t at = 0;
  while (at < source.size()) {
    const size_t open = source.find(u'%', at);
    const size_t close = open == std::u16string::npos ? open : source.find(u'%', open + 1);
    // Without a closing sign the rest of the text is copied as it stands.
    if (close == std::u16string::npos) {
      result.append(source, at, std::u16string::npos);
      break;
    }
    result.append(source, at, open - at);
    const std::u16string name = source.substr(open + 1, close - open - 1);
    const char *value = name.empty() ? nullptr : ::getenv(NameToHost(name).c_str());
    if (value != nullptr) {
      result += NameFromHost(value);
      at = close + 1;
    } else {
      // The closing sign may open the next name.
      result.append(source, open, close - open);
      // With A unset and B holding x, "%A%B%" first copies "%A" and resumes at the second sign,
      // which then opens B, giving "%Ax".
      at = close;
    }
  }
  // Counts the terminator, so a null out or a size of 0 serves to ask for the length.
  const auto needed = static_cast<unsigned>(result.size() + 1);
  if (out != nullptr && size > 0) {
    if (needed <= size)
      result.copy(out, result.size()), out[result.size()] = 0;
    else
      out[0] = 0;
  }
  return needed;
}

}  // namespace custrel::platform
