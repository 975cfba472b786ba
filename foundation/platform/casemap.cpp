/*
 * Fills two arrays from the C library's case functions once, then answers each request by plain
 * indexing. The static object in Tables is built on first use, and the language makes concurrent
 * first callers wait until it is complete.
 */
#include "foundation/platform/casemap.h"

#include <locale.h>
#include <wctype.h>

namespace custrel::platform {

namespace {

struct CaseTables {
  char16_t upper[0x10000];
  char16_t lower[0x10000];
  CaseTables();
};

CaseTables::CaseTables() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // Tries a second spelling of the locale name before settling for the ASCII branches below.
  if (loc == locale_t(0)) loc = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
  for (unsigned u = 0; u < 0x10000; ++u) {
    char16_t up = char16_t(u), low = char16_t(u);
    if (u >= 0xD800 && u <= 0xDFFF) {
      // Surrogate halves have no case of their own.
    } else if (loc != locale_t(0)) {
      wint_t m = towupper_l(wint_t(u), loc);
      // A larger result would be cut to 16 bits by the cast, so the unit keeps itself.
      if (m <= 0xFFFF) up = char16_t(m);
      m = towlower_l(wint_t(u), loc);
      if (m <= 0xFFFF) low = char16_t(m);
    } else if (u >= 'a' && u <= 'z') {
      up = char16_t(u - 32);
    } else if (u >= 'A' && u <= 'Z') {
      low = char16_t(u + 32);
    }
    upper[u] = up;
    lower[u] = low;
  }
  if (loc != locale_t(0)) freelocale(loc);
}

const CaseTables &Tables() {
  static const CaseTables tables;  // nothing to destroy: the tables outlive every user
  return tables;
}

}  // namespace

const char16_t *UpperCaseTable() { return Tables().upper; }

const char16_t *LowerCaseTable() { return Tables().lower; }

std::u16string UpperCased(std::u16string_view text) {
  const char16_t *upper = Tables().upper;
  std::u16string out(text.size(), u'\0');
  // Any 16-bit unit is a valid index, so no range check is needed, and the length never changes.
  for (size_t i = 0; i < text.size(); ++i) out[i] = upper[text[i]];
  return out;
}

}  // namespace custrel::platform
