#include "net/upgradeutil.h"

#include "foundation/kstring.h"

int CUpgradeUtil::IsLogFileName(const char16_t *name) {
  if (name == nullptr) return 0;
  const KString text(name);
  if (text.GetLength() < 21) return 0;
  if (CompareStringsNoCaseLen(text, u"AutomaticUpdate_", 16) != 0) return 0;
  return CompareStringsNoCase(text.Right(4), u".log") == 0 ? 1 : 0;
}
