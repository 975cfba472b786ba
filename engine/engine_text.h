// Small text helpers shared by the set engine's sources.
#pragma once

#include <cstdint>

#include "foundation/kstring.h"
#include "foundation/settings.h"

namespace custrel::engine {

// The host's text or product constant; empty before the settings object exists.
inline KString HostValue(int id) {
  return pConfDB != nullptr ? pConfDB->GetValue(id) : KString();
}

// The leading decimal number of a text: blanks, an optional sign, digits; 0 when there is none.
// Values beyond the range are held at its ends.
inline int64_t LeadingNumber64(const char16_t *text) {
  if (text == nullptr) return 0;
  while (*text == u' ' || *text == u'\t') ++text;
  bool negative = false;
  if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - u'0');
    if (value > (limit - digit) / 10) {
      value = limit;
    } else {
      value = value * 10 + digit;
    }
  }
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

inline int LeadingNumber(const char16_t *text) {
  const int64_t v = LeadingNumber64(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// True when the text holds a line feed or a carriage return.
inline bool HasLineBreak(const KString &text) {
  const char16_t *p = text;
  for (; *p != 0; ++p)
    if (*p == u'\n' || *p == u'\r') return true;
  return false;
}

}  // namespace custrel::engine
