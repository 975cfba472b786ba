#include "foundation/platform/casemap.h"

#include <locale.h>
#include <wctype.h>

namespace custrel::platform {

void FillCaseTables(char16_t *upper, char16_t *lower) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (loc == locale_t(0)) loc = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
  for (unsigned u = 0; u < 0x10000; ++u) {
    char16_t up = char16_t(u), low = char16_t(u);
    if (u >= 0xD800 && u <= 0xDFFF) {
      // Surrogate halves have no case of their own.
    } else if (loc != locale_t(0)) {
      wint_t m = towupper_l(wint_t(u), loc);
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

}  // namespace custrel::platform
