/*
 * Parses with strtod_l and one "C" locale object, created on the first call and then reused; null
 * text or a missing locale gives 0.
 */
#include "foundation/platform/cnumber.h"

#include <locale.h>
#include <stdlib.h>

namespace custrel::platform {

namespace {

struct CLocale {
  locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  ~CLocale() {
    if (loc != locale_t(0)) freelocale(loc);
  }
};

}  // namespace

double ParseDoubleC(const char *text) {
  static const CLocale c;
  if (text == nullptr) return 0;
  if (c.loc == locale_t(0)) return 0;
  return strtod_l(text, nullptr, c.loc);
}

}  // namespace custrel::platform
