// KString::DivideOnParts: splitting a string into a string array.
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

int KString::DivideOnParts(KStringArray &array, char16_t separator) const {
  const int length = GetLength();
  if (length == 0) return 0;
  int start = 0;
  for (;;) {
    const int pos = Find(separator, start);
    const int end = pos < 0 ? length : pos;
    array.Add(Mid(start, end - start));
    if (pos < 0) break;
    start = pos + 1;  // a separator at the end leaves an empty last piece
  }
  return array.GetSize();
}
