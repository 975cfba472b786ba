/*
 * Measures text as stored in a file by converting it there and back and comparing the result with
 * the original.
 */
#include "foundation/storedtext.h"

#include <string>

#include "foundation/platform/codepage.h"
#include "foundation/strconv.h"

namespace custrel {

namespace pf = custrel::platform;

int64_t StoredLength(const KString &field, CStringCharSetMode mode, bool atLineStart) {
  const char16_t *text = field;
  const int length = field.GetLength();
  for (int i = 0; i < length; ++i)
    if (text[i] == 0) return -1;
  if (mode == CHARSET_UTF16) {
    if (atLineStart && length > 0 && (text[0] == 0xFEFF || text[0] == 0xFFFE)) return -1;
    return length;
  }
  // An empty string is answered here, since MultiByteToWideChar treats a zero length as an error.
  if (length == 0) return 0;
  // The way there and back as the writer and the reader take it.
  const unsigned codePage = mode == CHARSET_UTF8 ? pf::kUtf8CodePage : pf::kAnsiCodePage;
  const CImmutableANSIString bytes(text, codePage);
  const int stored = bytes.GetLength();
  const int units = pf::MultiByteToWideChar(codePage, 0, bytes.GetData(), stored, nullptr, 0);
  // Equal length is not enough: a replaced character can take one unit as well, so the units are
  // compared too.
  if (units != length) return -1;
  std::u16string back(static_cast<size_t>(units), u'\0');
  if (pf::MultiByteToWideChar(codePage, 0, bytes.GetData(), stored, back.data(), units) != units ||
      back.compare(0, back.size(), text, static_cast<size_t>(length)) != 0)
    return -1;
  return stored;
}

}  // namespace custrel
