// Byte packing, leading decimal numbers and UTF-16/UTF-8 coding, shared by every layer.
//
// A leaf: it includes only the standard library and the fixed-width types, so that the platform
// layer may use it as well as the engine. Every stored number of the engine's formats is
// little-endian, whatever the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/wintypes.h"

namespace custrel {

// ---- fixed-width little-endian values ----

inline void Put16(BYTE *at, uint16_t value) {
  at[0] = static_cast<BYTE>(value);
  at[1] = static_cast<BYTE>(value >> 8);
}

inline void Put32(BYTE *at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

inline void Put64(BYTE *at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

inline uint16_t Get16(const BYTE *at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

inline uint32_t Get32(const BYTE *at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline uint64_t Get64(const BYTE *at) {
  return static_cast<uint64_t>(Get32(at)) | (static_cast<uint64_t>(Get32(at + 4)) << 32);
}

// The low width bytes (0 to 8) of a number, as fields of a variable width hold it.
inline uint64_t GetLow(const BYTE *at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

inline void PutLow(BYTE *at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value >>= 8) at[i] = static_cast<BYTE>(value);
}

// The same for byte strings that grow at their end (std::string or std::vector of bytes).
template <typename Bytes>
void Append16(Bytes &out, uint16_t value) {
  using Unit = typename Bytes::value_type;
  out.push_back(static_cast<Unit>(value & 0xFF));
  out.push_back(static_cast<Unit>(value >> 8));
}

template <typename Bytes>
void Append32(Bytes &out, uint32_t value) {
  using Unit = typename Bytes::value_type;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<Unit>((value >> (8 * i)) & 0xFF));
}

template <typename Bytes>
void Append64(Bytes &out, uint64_t value) {
  using Unit = typename Bytes::value_type;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<Unit>((value >> (8 * i)) & 0xFF));
}

// UTF-16 text as little-endian units, the form of Windows' "Unicode" files and records.
template <typename Bytes>
void AppendUtf16LE(Bytes &out, std::u16string_view text) {
  for (const char16_t unit : text) Append16(out, unit);
}

inline std::u16string Utf16FromLE(const BYTE *at, size_t units) {
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(Get16(at + 2 * i));
  return text;
}

// ---- leading decimal numbers ----

// The characters skipped before a number. kC is the run-time library's isspace() set in the C
// locale; the narrower sets are those of readers that stop at other control characters.
enum class DecimalBlanks {
  kNone,         // nothing is skipped
  kSpaceTab,     // ' ' and '\t'
  kSpaceTabEol,  // ' ', '\t', '\r' and '\n'
  kC,            // ' ' and '\t' to '\r'
};

struct DecimalRules {
  DecimalBlanks blanks = DecimalBlanks::kC;
  bool sign = true;  // an optional '+' or '-' before the digits
  // The largest magnitude. Saturating: a larger number is held at the limit and counts as an
  // overflow. Not saturating: digits are read while the magnitude is below the limit and those
  // that follow are passed over (the number keeps its leading digits).
  uint64_t limit = UINT64_MAX;
  bool saturate = true;
};

template <typename Char>
struct DecimalNumber {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;       // the digits stood for more than the limit (saturating rules only)
  bool digits = false;         // at least one digit was read
  const Char *next = nullptr;  // the first character behind the digits (or the start without any)
};

// Reads the number at the start of text, up to end or, with end null, up to the terminator.
template <typename Char>
DecimalNumber<Char> ReadDecimal(const Char *text, const Char *end, const DecimalRules &rules) {
  DecimalNumber<Char> number;
  number.next = text;
  if (text == nullptr) return number;
  const Char *p = text;
  auto more = [&] { return end == nullptr ? *p != 0 : p < end; };
  auto blank = [&](uint32_t c) {
    switch (rules.blanks) {
      case DecimalBlanks::kNone: return false;
      case DecimalBlanks::kSpaceTab: return c == ' ' || c == '\t';
      case DecimalBlanks::kSpaceTabEol: return c == ' ' || c == '\t' || c == '\r' || c == '\n';
      case DecimalBlanks::kC: return c == ' ' || (c >= '\t' && c <= '\r');
    }
    return false;
  };
  while (more() && blank(static_cast<uint32_t>(*p))) ++p;
  if (rules.sign && more() && (*p == '-' || *p == '+')) number.negative = *p++ == '-';
  uint64_t value = 0;
  for (; more() && *p >= '0' && *p <= '9'; ++p) {
    number.digits = true;
    const auto digit = static_cast<uint64_t>(*p - '0');
    if (!rules.saturate) {
      if (value < rules.limit) value = value * 10 + digit;
    } else if (value > (rules.limit - digit) / 10) {
      value = rules.limit;
      number.overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  number.magnitude = value;
  number.next = number.digits ? p : text;
  return number;
}

// The leading number held within the range of int (atoi with the range's ends for larger ones).
template <typename Char>
int LeadingInt(const Char *text, DecimalBlanks blanks, const Char *end = nullptr) {
  const DecimalNumber<Char> n = ReadDecimal(text, end, DecimalRules{blanks});
  if (n.negative) return n.magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int>(n.magnitude);
  return n.magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<int>(n.magnitude);
}

// The leading number held within the range of a 64-bit integer.
template <typename Char>
int64_t LeadingInt64(const Char *text, DecimalBlanks blanks) {
  const DecimalNumber<Char> n =
      ReadDecimal(text, static_cast<const Char *>(nullptr), DecimalRules{blanks});
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (n.negative) {
    return n.magnitude >= kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(n.magnitude);
  }
  return n.magnitude >= kMinMagnitude ? INT64_MAX : static_cast<int64_t>(n.magnitude);
}

// The leading number as strtoul reads it into 32 bits: a negative number wraps around, a number
// beyond the range gives the largest value (whatever its sign).
template <typename Char>
uint32_t LeadingUnsigned32(const Char *text, DecimalBlanks blanks) {
  const DecimalNumber<Char> n = ReadDecimal(text, static_cast<const Char *>(nullptr),
                                            DecimalRules{blanks, true, UINT32_MAX, true});
  if (n.overflow) return UINT32_MAX;
  const auto value = static_cast<uint32_t>(n.magnitude);
  return n.negative ? 0u - value : value;
}

// A decimal digit in any character type.
template <typename Char>
constexpr bool IsDecimalDigit(Char c) {
  return c >= '0' && c <= '9';
}

// The whole of [text, end) as a plain number: digits only, at least one, no blank or sign, no
// larger than limit. False (value 0) otherwise.
template <typename Char>
bool WholeDecimal(const Char *text, const Char *end, uint64_t limit, uint64_t &value) {
  const DecimalNumber<Char> n =
      ReadDecimal(text, end, DecimalRules{DecimalBlanks::kNone, false, limit, true});
  value = n.digits && !n.overflow && n.next == end ? n.magnitude : 0;
  return n.digits && !n.overflow && n.next == end;
}

// Exactly count digits at text (a field of fixed width, as in "YYYYMMDD" or a reply code); false
// when one of them is not a digit or the text ends first.
template <typename Char, typename Number>
bool FixedDecimal(const Char *text, int count, Number &value) {
  uint64_t number = 0;
  for (int i = 0; i < count; ++i) {
    if (!IsDecimalDigit(text[i])) return false;
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  value = static_cast<Number>(number);
  return true;
}

// ---- UTF-16 and UTF-8 ----

constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One code point of UTF-16 text: a surrogate pair, or a single unit (a lone surrogate among
// them, which the caller judges).
struct Utf16Step {
  char32_t code;
  size_t length;  // 1 or 2 units
};

// The code point at text[0], with left (at least 1) units available.
inline Utf16Step NextUtf16(const char16_t *text, size_t left) {
  const char32_t c = text[0];
  if (c >= 0xD800 && c <= 0xDBFF && left > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    return {0x10000 + ((c - 0xD800) << 10) + (char32_t{text[1]} - 0xDC00), 2};
  }
  return {c, 1};
}

// Writes a code point (up to U+10FFFF) as UTF-16; returns the units written (1 or 2).
inline size_t EncodeUtf16(char32_t code, char16_t *out) {
  if (code < 0x10000) {
    out[0] = static_cast<char16_t>(code);
    return 1;
  }
  code -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (code >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  return 2;
}

inline void AppendUtf16(std::u16string &out, char32_t code) {
  char16_t units[2];
  out.append(units, EncodeUtf16(code, units));
}

// Writes a code point (up to U+10FFFF) as UTF-8; returns the bytes written (1 to 4). A lone
// surrogate gets its own three-byte form, as the generalized UTF-8 of lone surrogates has it.
inline size_t EncodeUtf8(char32_t code, char *out) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

inline void AppendUtf8(std::string &out, char32_t code) {
  char bytes[4];
  out.append(bytes, EncodeUtf8(code, bytes));
}

// What becomes of a lone surrogate on the way to UTF-8.
enum class LoneSurrogates {
  kReplace,  // U+FFFD (EF BF BD), as Windows converts
  kKeep,     // its own three-byte form, so that distinct texts stay distinct
};

inline std::string Utf16ToUtf8(std::u16string_view text, LoneSurrogates lone) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf16Step step = NextUtf16(text.data() + i, text.size() - i);
    if (lone == LoneSurrogates::kReplace && IsSurrogate(step.code)) {
      step.code = kReplacementCharacter;
    }
    AppendUtf8(out, step.code);
    i += step.length;
  }
  return out;
}

// One step of UTF-8 decoding. A well-formed sequence (no overlong form, no encoded surrogate,
// nothing above U+10FFFF) gives its code point; otherwise valid is false and length is that of
// the maximal subpart of an ill-formed sequence (the lead byte and the continuation bytes that
// could still have followed it), which the Unicode rule replaces by one U+FFFD.
struct Utf8Step {
  char32_t code;
  size_t length;
  bool valid;
};

// The sequence at bytes[0], with left (at least 1) bytes available.
inline Utf8Step NextUtf8(const unsigned char *bytes, size_t left) {
  const unsigned b = bytes[0];
  if (b < 0x80) return {b, 1, true};
  size_t need;                    // continuation bytes
  unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  char32_t code;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    code = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    code = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  size_t got = 0;
  for (; got < need && 1 + got < left; ++got) {
    const unsigned c = bytes[1 + got];
    if (c < (got == 0 ? lo : 0x80u) || c > (got == 0 ? hi : 0xBFu)) break;
    code = (code << 6) | (c & 0x3F);
  }
  if (got < need) return {kReplacementCharacter, 1 + got, false};
  return {code, 1 + need, true};
}

// UTF-8 bytes as UTF-16 text, each ill-formed sequence as one U+FFFD.
inline std::u16string Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  const auto *at = reinterpret_cast<const unsigned char *>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Step step = NextUtf8(at + i, bytes.size() - i);
    AppendUtf16(out, step.code);
    i += step.length;
  }
  return out;
}

}  // namespace custrel
