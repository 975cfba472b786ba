/*
 * Guesses whether a text file holds UTF-16 or ANSI text from its first four bytes, and answers
 * UTF-16 when the file cannot be opened or is shorter than that.
 */
#include <cerrno>

#include "foundation/filehandle.h"

CStringCharSetMode CFileCharsetDetector::get_charset(const BYTE *bytes, int n) {
  if (n < 4 || !bytes) return CHARSET_UTF16;
  // The UTF-16 (little-endian) byte-order mark says so whatever the characters behind it are.
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return CHARSET_UTF16;
  // Without a mark, two characters below U+0100 show by their zero high bytes: 41 00 42 00 passes,
  // 41 42 43 44 is ANSI.
  if (bytes[0] != 0 && bytes[2] != 0 && bytes[1] == 0 && bytes[3] == 0) return CHARSET_UTF16;
  return CHARSET_ANSI;
}

CStringCharSetMode CFileCharsetDetector::get_text_file_charset(const char16_t *path) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return CHARSET_UTF16;
  BYTE head[4] = {0, 0, 0, 0};
  const int got = CFileAPI::read_full(file, head, sizeof head);
  if (got < 4) return CHARSET_UTF16;
  return get_charset(head, got);
}
