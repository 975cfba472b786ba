// Small text helpers shared by the set engine's sources.
#pragma once

#include <cstdint>

#include "foundation/coding.h"
#include "foundation/kstring.h"
#include "foundation/settings_internal.h"

namespace custrel::engine {

using custrel::settings::HostValue;

// The leading decimal number of a text: blanks and tabs, an optional sign, digits; 0 when there
// is none. Values beyond the range are held at its ends.
inline int64_t LeadingNumber64(const char16_t *text) {
  return LeadingInt64(text, DecimalBlanks::kSpaceTab);
}

inline int LeadingNumber(const char16_t *text) {
  return LeadingInt(text, DecimalBlanks::kSpaceTab);
}

// The host's text of a message formatted with the arguments.
template <typename... Args>
KString HostMessage(int id, const Args &...args) {
  KString text;
  text.Format(HostValue(id), args...);
  return text;
}

// True when the text holds a line feed or a carriage return.
// A text id as the decimal text that the log's lines hold (a session's result title).
inline KString IdText(int id) {
  KString text;
  text.Format(u"%d", id);
  return text;
}

inline bool HasLineBreak(const KString &text) {
  const char16_t *p = text;
  for (; *p != 0; ++p)
    if (*p == u'\n' || *p == u'\r') return true;
  return false;
}

}  // namespace custrel::engine
