// KString's formatter: the Windows wide-printf conventions over arguments tagged with their real
// types (KFormatArg). Numbers are written in the C locale; the result is never cut.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "foundation/kstring.h"
#include "foundation/platform/codepage.h"

namespace {

// Keeps every length within int, which FormatV and the code page calls cast to.
constexpr size_t kMaxLength = 0x7FFFFFFF - 8;

// Digits beyond these counts are zeros for every double: no finite double has more than 1,074
// digits after the point or more than about 770 significant digits.
constexpr int kMaxFixedPrecision = 1100;
constexpr int kMaxSciPrecision = 800;

// These are the size prefixes after parsing. Int32 comes from l or I32, as a Windows long has 32
// bits, and for characters it also means wide.
enum class Size { Default, Byte, Short, Int32, Int64, LongDouble, Wide, Narrow };

// One parsed conversion. FormatAll fills a fresh one for each percent sign, and the Format
// functions only read it.
struct Field {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
  Size size = Size::Default;
  char16_t conv = 0;
};

// Collects the result. Until m_OnHeap is set the text is in small_; afterwards it is in m_Big,
// whose size() is the room available while m_Size is the part in use. Writers call Grow before
// Data, because growing can move the text.
class Output {
 public:
  explicit Output(size_t reserve) {
    if (reserve > kInline) m_Big.reserve(reserve);
  }
  void Put(char16_t ch) {
    Grow(1);
    Data()[m_Size++] = ch;
  }
  void Put(const char16_t *p, size_t n) {
    // The early return also keeps a null pointer of an empty view away from memcpy.
    if (n == 0) return;
    Grow(n);
    std::memcpy(Data() + m_Size, p, n * sizeof(char16_t));
    m_Size += n;
  }
  void PutAscii(std::string_view s) {
    Grow(s.size());
    char16_t *d = Data() + m_Size;
    for (char c : s) *d++ = char16_t(static_cast<unsigned char>(c));
    m_Size += s.size();
  }
  void Pad(char16_t ch, size_t n) {
    Grow(n);
    char16_t *d = Data() + m_Size;
    for (size_t i = 0; i < n; ++i) d[i] = ch;
    m_Size += n;
  }
  const char16_t *Text() const { return m_OnHeap ? m_Big.data() : small_; }
  size_t Size() const { return m_Size; }

 private:
  // Short results stay in the object; longer ones move to the heap.
  static constexpr size_t kInline = 256;

  char16_t *Data() { return m_OnHeap ? m_Big.data() : small_; }
  void Grow(size_t n) {
    // The limit is tested by subtraction, so m_Size + n cannot wrap round. Passing it throws, as a
    // failed allocation would.
    if (n > kMaxLength || m_Size > kMaxLength - n) throw std::bad_alloc();
    const size_t need = m_Size + n;
    if (!m_OnHeap) {
      if (need <= kInline) return;
      // The move happens once and carries over what small_ holds; from then on small_ is no longer
      // read.
      m_Big.assign(small_, m_Size);
      m_OnHeap = true;
    }
    // Room at least doubles, which keeps many small appends cheap: 256 units in use plus one more
    // make it 512.
    if (need > m_Big.size()) m_Big.resize(need > 2 * m_Big.size() ? need : 2 * m_Big.size());
  }
  char16_t small_[kInline];
  std::u16string m_Big;
  size_t m_Size = 0;
  bool m_OnHeap = false;
};

class ArgCursor {
 public:
  ArgCursor(const KFormatArg *args, size_t count) : m_Args(args), m_Count(count) {}
  // When the format asks for more arguments than were passed, a default KFormatArg is handed out,
  // and nothing is read past the array.
  KFormatArg Next() {
    return (m_Args != nullptr && m_Index < m_Count) ? m_Args[m_Index++] : KFormatArg();
  }

 private:
  const KFormatArg *m_Args;
  size_t m_Count;
  size_t m_Index = 0;
};

// An argument read as an integer, sign-extended from its own width.
uint64_t RawInteger(const KFormatArg &a) {
  switch (a.kind) {
    case KFormatArg::Signed: return uint64_t(a.i);
    case KFormatArg::Unsigned: return a.u;
    case KFormatArg::Char16: return a.c;
    case KFormatArg::Double: {
      const double d = a.d;
      // Converting a double that does not fit the integer type is undefined in C++, so the range
      // is tested first. Not-a-number fails each comparison and ends at the 0 below.
      if (d > -9223372036854775808.0 && d < 9223372036854775808.0) return uint64_t(int64_t(d));
      if (d >= 9223372036854775808.0 && d < 18446744073709551616.0) return uint64_t(d);
      return 0;  // out of range, infinite or not a number
    }
    case KFormatArg::Text16:
    case KFormatArg::Text8:
    case KFormatArg::Pointer: return uint64_t(reinterpret_cast<uintptr_t>(a.p));
    case KFormatArg::None: break;
  }
  return 0;
}

// Integers are converted by value, so %f with the integer 3 writes 3.000000. Text and pointers
// count as 0.
double RawDouble(const KFormatArg &a) {
  switch (a.kind) {
    case KFormatArg::Double: return a.d;
    case KFormatArg::Signed: return double(a.i);
    case KFormatArg::Unsigned: return double(a.u);
    case KFormatArg::Char16: return double(a.c);
    default: return 0;
  }
}

// Without a 64-bit prefix an integer is cut to 32 bits even if the argument is wider: %d of
// 0x100000005 writes 5.
int IntegerBits(Size size) {
  switch (size) {
    case Size::Byte: return 8;
    case Size::Short: return 16;
    case Size::Int64:
    case Size::LongDouble: return 64;
    default: return 32;
  }
}

// Writes prefix and body padded to the conversion's width.
void Emit(Output &out, const Field &field, std::u16string_view prefix, std::u16string_view body,
          bool zeroPadding) {
  const size_t length = prefix.size() + body.size();
  const size_t pad = size_t(field.width) > length ? size_t(field.width) - length : 0;
  // The left flag wins over the zero flag. Zeros go between prefix and body so that the sign stays
  // in front: -1.5 with %08.1f gives -00001.5.
  if (field.left) {
    out.Put(prefix.data(), prefix.size());
    out.Put(body.data(), body.size());
    out.Pad(u' ', pad);
  } else if (field.zero && zeroPadding) {
    out.Put(prefix.data(), prefix.size());
    out.Pad(u'0', pad);
    out.Put(body.data(), body.size());
  } else {
    out.Pad(u' ', pad);
    out.Put(prefix.data(), prefix.size());
    out.Put(body.data(), body.size());
  }
}

std::u16string Widen(std::string_view s) {
  std::u16string w;
  w.reserve(s.size());
  for (char c : s) w.push_back(char16_t(static_cast<unsigned char>(c)));
  return w;
}

// Widens ASCII text for Emit. Up to 80 characters are widened on the stack, which spares two
// allocations for ordinary numbers.
void EmitAscii(Output &out, const Field &field, std::string_view prefix, std::string_view body,
               bool zeroPadding) {
  char16_t small[80];
  if (prefix.size() + body.size() <= sizeof small / sizeof small[0]) {
    size_t n = 0;
    for (char c : prefix) small[n++] = char16_t(static_cast<unsigned char>(c));
    for (char c : body) small[n++] = char16_t(static_cast<unsigned char>(c));
    Emit(out, field, std::u16string_view(small, prefix.size()),
         std::u16string_view(small + prefix.size(), body.size()), zeroPadding);
    return;
  }
  Emit(out, field, Widen(prefix), Widen(body), zeroPadding);
}

// ---- integers ----

void FormatInteger(Output &out, const Field &field, const KFormatArg &arg) {
  const int bits = IntegerBits(field.size);
  const uint64_t raw = RawInteger(arg);
  const bool isSigned = field.conv == u'd' || field.conv == u'i';
  bool negative = false;
  uint64_t magnitude;
  // The value is cut to the width of the conversion and its sign read from there: %hhd of 200
  // gives -56.
  if (isSigned) {
    int64_t v;
    switch (bits) {
      case 8: v = int8_t(uint8_t(raw)); break;
      case 16: v = int16_t(uint16_t(raw)); break;
      case 32: v = int32_t(uint32_t(raw)); break;
      default: v = int64_t(raw); break;
    }
    negative = v < 0;
    // Negating in unsigned arithmetic also works for the lowest 64-bit value, which has no
    // positive counterpart in int64_t.
    magnitude = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  } else {
    // Shifting a 64-bit one by 64 would be undefined, so that width takes the value as it is.
    magnitude = bits == 64 ? raw : raw & ((uint64_t(1) << bits) - 1);
  }

  unsigned base = 10;
  const char *digitSet = "0123456789abcdef";
  if (field.conv == u'x') base = 16;
  if (field.conv == u'X') {
    base = 16;
    digitSet = "0123456789ABCDEF";
  }
  if (field.conv == u'o') base = 8;

  // Digits are filled in from the right end, so the number starts at digits + 32 - n. The longest
  // case, 64 bits in octal, needs 22.
  char digits[32];
  int n = 0;
  if (base == 10) {
    // Both loops give the same digits; the first merely uses cheaper 32-bit division.
    if (magnitude <= 0xFFFFFFFFu) {
      for (uint32_t v = uint32_t(magnitude); v != 0; v /= 10) digits[31 - n++] = char('0' + v % 10);
    } else {
      for (uint64_t v = magnitude; v != 0; v /= 10) digits[31 - n++] = char('0' + v % 10);
    }
  } else {
    const unsigned shift = base == 16 ? 4 : 3;
    for (uint64_t v = magnitude; v != 0; v >>= shift) digits[31 - n++] = digitSet[v & (base - 1)];
  }
  // Zero produces no digits above, so its single 0 comes from this minimum. With an explicit
  // precision of 0, as in %.0d, zero is written as nothing.
  const int minDigits = field.precision < 0 ? 1 : field.precision;
  size_t zeros = minDigits > n ? size_t(minDigits - n) : 0;
  // The # flag promises a leading zero in octal: 8 becomes 010. It adds none if the precision
  // already supplied one, and it makes %#.0o of zero write 0.
  if (field.alt && base == 8 && zeros == 0 && (n == 0 || digits[32 - n] != '0')) zeros = 1;

  char16_t prefix[4] = {};
  size_t prefixLength = 0;
  if (isSigned) {
    if (negative)
      prefix[prefixLength++] = u'-';
    else if (field.plus)
      prefix[prefixLength++] = u'+';
    else if (field.space)
      prefix[prefixLength++] = u' ';
  }
  // Zero gets no 0x, even with the # flag.
  if (field.alt && base == 16 && magnitude != 0) {
    prefix[prefixLength++] = u'0';
    prefix[prefixLength++] = field.conv == u'X' ? u'X' : u'x';
  }
  // Field: [spaces] prefix [zeros] digits [spaces]
  const size_t length = prefixLength + zeros + size_t(n);
  size_t pad = size_t(field.width) > length ? size_t(field.width) - length : 0;
  // A precision or the left flag switches zero padding off. -42 with %06d gives -00042, while 7
  // with %+6.3d gives two spaces and +007.
  const bool zeroPadding = field.zero && !field.left && field.precision < 0;
  if (!field.left && !zeroPadding) out.Pad(u' ', pad);
  out.Put(prefix, prefixLength);
  if (zeroPadding) zeros += pad;
  out.Pad(u'0', zeros);
  out.PutAscii(std::string_view(digits + 32 - n, size_t(n)));
  if (field.left) out.Pad(u' ', pad);
}

// Writes a fixed number of capital digits, two for each byte of a pointer, without 0x. The
// precision and the zero flag have no effect here; the width pads with spaces.
void FormatPointer(Output &out, const Field &field, const KFormatArg &arg) {
  const uint64_t value = RawInteger(arg);
  char body[2 * sizeof(void *) + 1];
  const int digits = int(2 * sizeof(void *));
  for (int i = 0; i < digits; ++i)
    body[i] = "0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 15];
  EmitAscii(out, field, "", std::string_view(body, size_t(digits)), false);
}

// ---- floating point ----

// "d.ddde+XX" of a non-negative finite value.
std::string Scientific(double v, int precision) {
  // The 32 spare characters hold the first digit, the point and the exponent.
  char buf[kMaxSciPrecision + 32];
  const int p = precision > kMaxSciPrecision ? kMaxSciPrecision : precision;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p);
  std::string s(buf, r.ptr);
  // Digits beyond the cap are zeros, and they belong before the exponent: with precision 1000, 200
  // zeros go in front of the e.
  if (precision > p) s.insert(s.find('e'), size_t(precision - p), '0');
  return s;
}

std::string Fixed(double v, int precision) {
  // The largest double has 309 digits before the point, which the 400 spare characters cover.
  char buf[kMaxFixedPrecision + 400];
  const int p = precision > kMaxFixedPrecision ? kMaxFixedPrecision : precision;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, p);
  std::string s(buf, r.ptr);
  if (precision > p) s.append(size_t(precision - p), '0');
  return s;
}

// Serves the # flag, which demands a point even without decimals: 1e+05 becomes 1.e+05, and 3
// becomes 3.
void AddPoint(std::string &s) {
  if (s.find('.') != std::string::npos) return;
  const size_t e = s.find('e');
  s.insert(e == std::string::npos ? s.size() : e, 1, '.');
}

// Removes trailing zeros of the fraction, and the point when nothing is left behind it: 1.500e+03
// becomes 1.5e+03 and 2.000 becomes 2. Text without a point is left alone, so 100 keeps its zeros.
void StripZeros(std::string &s) {
  const size_t point = s.find('.');
  if (point == std::string::npos) return;
  size_t e = s.find('e');
  if (e == std::string::npos) e = s.size();
  size_t end = e;
  while (end > point + 1 && s[end - 1] == '0') --end;
  if (end == point + 1) end = point;
  s.erase(end, e - end);
}

// Writes a hexadecimal significand and a decimal power of two, taken straight from the bits of the
// double. v comes without its sign, which FormatFloat keeps in the prefix.
std::string HexFloat(double v, int precision, bool alt) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int exponentField = int((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
  uint64_t lead = 1;
  int exponent = exponentField - 1023;
  // A zero exponent field means zero or a subnormal number: there is no implied leading 1, and
  // subnormals share the exponent -1022.
  if (exponentField == 0) {
    lead = 0;
    exponent = mantissa == 0 ? 0 : -1022;
  }
  // 13 hexadecimal digits hold all 52 mantissa bits, so without a precision the output is exact.
  const int digits = precision < 0 ? 13 : precision;
  if (digits < 13) {
    const int shift = 4 * (13 - digits);
    uint64_t full = (lead << 52) | mantissa;
    const uint64_t rest = full & ((uint64_t(1) << shift) - 1);
    const uint64_t half = uint64_t(1) << (shift - 1);
    full >>= shift;
    // Rounds to nearest, with ties to the even digit. A carry may raise the leading digit to 2
    // with the exponent unchanged: 1.5 with %.0a is a tie on an odd 1 and gives 0x2p+0.
    if (rest > half || (rest == half && (full & 1))) ++full;
    lead = full >> (4 * digits);
    mantissa = full & ((uint64_t(1) << (4 * digits)) - 1);
  }
  std::string s = "0x";
  s += char('0' + lead);
  if (digits > 0 || alt) s += '.';
  const int shown = digits < 13 ? digits : 13;
  for (int i = shown - 1; i >= 0; --i) s += "0123456789abcdef"[(mantissa >> (4 * i)) & 15];
  if (digits > 13) s.append(size_t(digits - 13), '0');
  s += 'p';
  s += exponent < 0 ? '-' : '+';
  s += std::to_string(exponent < 0 ? -exponent : exponent);
  return s;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

void FormatFloat(Output &out, const Field &field, const KFormatArg &arg) {
  const double value = RawDouble(arg);
  const char16_t conv = field.conv;
  const bool upper = conv == u'E' || conv == u'F' || conv == u'G' || conv == u'A';
  std::string prefix;
  // signbit is used instead of a comparison so that negative zero keeps its sign.
  if (std::signbit(value))
    prefix = "-";
  else if (field.plus)
    prefix = "+";
  else if (field.space)
    prefix = " ";

  std::string body;
  bool zeroPadding = true;
  const double v = std::fabs(value);
  if (std::isinf(v) || std::isnan(v)) {
    body = std::isinf(v) ? "inf" : "nan";
    // Infinity and not-a-number are padded with spaces even under the zero flag.
    zeroPadding = false;
  } else if (conv == u'f' || conv == u'F') {
    body = Fixed(v, field.precision < 0 ? 6 : field.precision);
    if (field.alt) AddPoint(body);
  } else if (conv == u'e' || conv == u'E') {
    body = Scientific(v, field.precision < 0 ? 6 : field.precision);
    if (field.alt) AddPoint(body);
  } else if (conv == u'g' || conv == u'G') {
    // For %g the precision counts significant digits, so 0 is raised to 1.
    int p = field.precision < 0 ? 6 : (field.precision == 0 ? 1 : field.precision);
    if (!field.alt && p > kMaxSciPrecision) p = kMaxSciPrecision;  // the rest would be stripped
    // The exponent is read from the rounded text, because rounding can raise it: 999999.9 with %g
    // rounds to 1.00000e+06, so x is 6 and the result is 1e+06.
    const std::string sci = Scientific(v, p - 1);
    const int x = std::atoi(sci.c_str() + sci.find('e') + 1);
    // Fixed notation gets the decimals that leave p significant digits: 1234.5 has x = 3, so two
    // decimals give 1234.50, and stripping leaves 1234.5.
    body = (x < p && x >= -4) ? Fixed(v, p - 1 - x) : sci;
    if (field.alt)
      AddPoint(body);
    else
      StripZeros(body);
  } else {  // a, A
    body = HexFloat(v, field.precision, field.alt);
    // The 0x moves into the prefix so that zero padding lands behind it: -1 with %010.0a gives
    // -0x0001p+0.
    prefix += body.substr(0, 2);
    body.erase(0, 2);
  }
  if (upper) {
    for (char &c : prefix) c = AsciiUpper(c);
    for (char &c : body) c = AsciiUpper(c);
  }
  EmitAscii(out, field, prefix, body, zeroPadding);
}

// ---- characters and text ----

char16_t AnsiChar(unsigned char byte) {
  if (byte == 0) return 0;
  char16_t unit = 0;
  const char b = char(byte);
  // A byte that does not make one character by itself, such as the first half of a double-byte
  // one, becomes a question mark.
  if (custrel::platform::MultiByteToWideChar(custrel::platform::kAnsiCodePage, 0, &b, 1, &unit,
                                             1) != 1)
    return u'?';
  return unit;
}

// The C conversion starts as narrow and c as wide; h forces narrow, and l or w wide. This matters
// only for integers, since an argument tagged Char16 is taken as it is. An integer of one byte
// goes through the code page even in a wide conversion.
void FormatChar(Output &out, const Field &field, const KFormatArg &arg) {
  bool narrow = field.conv == u'C';
  if (field.size == Size::Short || field.size == Size::Byte) narrow = true;
  if (field.size == Size::Int32 || field.size == Size::Wide) narrow = false;
  char16_t ch;
  if (arg.kind == KFormatArg::Char16) {
    ch = arg.c;
  } else if (narrow || ((arg.kind == KFormatArg::Signed || arg.kind == KFormatArg::Unsigned) &&
                        arg.size == 1)) {
    ch = AnsiChar(static_cast<unsigned char>(RawInteger(arg)));
  } else {
    ch = char16_t(RawInteger(arg));
  }
  Emit(out, field, u"", std::u16string_view(&ch, 1), true);
}

// The value of an argument that is no text, as its own conversion writes it.
std::u16string NaturalText(const KFormatArg &arg) {
  // A fresh Field is used so that the caller's flags, width and precision are not applied twice;
  // FormatText applies them to the finished text. Size::Int64 keeps wide integers whole.
  Output text(24);
  Field field;
  switch (arg.kind) {
    case KFormatArg::Signed:
      field.conv = u'd';
      field.size = Size::Int64;
      FormatInteger(text, field, arg);
      break;
    case KFormatArg::Unsigned:
      field.conv = u'u';
      field.size = Size::Int64;
      FormatInteger(text, field, arg);
      break;
    case KFormatArg::Double:
      // %g with its default of six digits: 3.14159265 becomes 3.14159.
      field.conv = u'g';
      FormatFloat(text, field, arg);
      break;
    case KFormatArg::Char16: text.Put(arg.c); break;
    default:
      field.conv = u'p';
      FormatPointer(text, field, arg);
      break;
  }
  return std::u16string(text.Text(), text.Size());
}

// The argument's own tag decides how it is read, not s, S or a size prefix, so a mismatch between
// format and argument never makes a number be used as an address.
void FormatText(Output &out, const Field &field, const KFormatArg &arg) {
  const size_t limit =
      field.precision < 0 ? std::numeric_limits<size_t>::max() : size_t(field.precision);
  static const char16_t kNull[] = u"(null)";
  auto nullText = [&]() {
    // The precision cuts this text too: %.3s of a null string writes (nu.
    const size_t n = limit < 6 ? limit : 6;
    Emit(out, field, u"", std::u16string_view(kNull, n), true);
  };
  if (arg.kind == KFormatArg::Text16 || arg.kind == KFormatArg::None ||
      (arg.kind == KFormatArg::Pointer && arg.p == nullptr) ||
      (arg.kind == KFormatArg::Text8 && arg.s8 == nullptr)) {
    const char16_t *s = arg.kind == KFormatArg::Text16 ? arg.s16 : nullptr;
    if (s == nullptr) return nullText();
    size_t n = 0;  // never reads past the precision
    while (n < limit && s[n] != 0) ++n;
    Emit(out, field, u"", std::u16string_view(s, n), true);
    return;
  }
  if (arg.kind == KFormatArg::Text8) {
    // For narrow text the precision counts bytes of the code page, not characters, and nothing
    // behind it is read.
    size_t n = 0;
    while (n < limit && arg.s8[n] != 0) ++n;
    if (n > kMaxLength) throw std::bad_alloc();
    std::u16string wide(n, u'\0');
    const int units =
        n == 0 ? 0
               : custrel::platform::MultiByteToWideChar(custrel::platform::kAnsiCodePage, 0, arg.s8,
                                                        int(n), wide.data(), int(n));
    // The buffer had one unit for each byte; it shrinks to what was converted. A failed conversion
    // leaves an empty field, still padded to its width.
    wide.resize(units > 0 ? size_t(units) : 0);
    Emit(out, field, u"", wide, true);
    return;
  }
  const std::u16string natural = NaturalText(arg);
  // Other arguments are written in their natural form and then cut: %.2s of 12345 gives 12.
  Emit(out, field, u"", std::u16string_view(natural).substr(0, limit), true);
}

bool IsConversion(char16_t c) {
  return std::u16string_view(u"diouxXcCsSeEfFgGaApn").find(c) != std::u16string_view::npos;
}

// Moves p past the digits and returns 0 if there are none, so a lone point means precision 0.
// Numbers from 2147483640 up stick at 0x7FFFFFFF, because one more step could overflow int.
int ReadNumber(const char16_t *&p) {
  int value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p)
    value = value > 214748363 ? 0x7FFFFFFF : value * 10 + (*p - u'0');
  return value;
}

// Walks the format once from left to right. Arguments are taken in the order width star, precision
// star, value, and changing that order would shift each later argument.
void FormatAll(Output &out, const char16_t *format, ArgCursor &args) {
  const char16_t *p = format;
  while (*p) {
    if (*p != u'%') {
      const char16_t *run = p;
      while (*p && *p != u'%') ++p;
      out.Put(run, size_t(p - run));
      continue;
    }
    // Marks the percent sign, so that an unknown or unfinished conversion can be copied unchanged.
    const char16_t *start = p++;
    Field field;
    // Flags may come in any order and repeat. Leading zeros are consumed here as the zero flag, so
    // in %08d only the 8 reaches ReadNumber.
    for (;; ++p) {
      if (*p == u'-')
        field.left = true;
      else if (*p == u'+')
        field.plus = true;
      else if (*p == u' ')
        field.space = true;
      else if (*p == u'#')
        field.alt = true;
      else if (*p == u'0')
        field.zero = true;
      else
        break;
    }
    if (*p == u'*') {
      ++p;
      // 64 bits let the lowest 32-bit value be negated; its width is then held at 0x7FFFFFFF. A
      // negative width means left-aligned: -5 acts like the flag - with width 5.
      const int64_t w = int32_t(uint32_t(RawInteger(args.Next())));
      if (w < 0) {
        field.left = true;
        field.width = w < -0x7FFFFFFF ? 0x7FFFFFFF : int(-w);
      } else {
        field.width = int(w);
      }
    } else {
      field.width = ReadNumber(p);
    }
    if (*p == u'.') {
      ++p;
      if (*p == u'*') {
        ++p;
        const int32_t prec = int32_t(uint32_t(RawInteger(args.Next())));
        // A negative precision counts as none given, so the default of the conversion applies.
        field.precision = prec < 0 ? -1 : prec;
      } else {
        field.precision = ReadNumber(p);
      }
    }
    // Size prefixes.
    for (bool more = true; more;) {
      switch (*p) {
        case u'h':
          ++p;
          if (*p == u'h') {
            ++p;
            field.size = Size::Byte;
          } else {
            field.size = Size::Short;
          }
          break;
        case u'l':
          ++p;
          if (*p == u'l') {
            ++p;
            field.size = Size::Int64;
          } else {
            field.size = Size::Int32;
          }
          break;
        case u'L':
          ++p;
          field.size = Size::LongDouble;
          break;
        case u'w':
          ++p;
          field.size = Size::Wide;
          break;
        case u'j':
        case u'z':
        case u't':
          ++p;
          field.size = Size::Int64;
          break;
        case u'I':
          ++p;
          if (p[0] == u'6' && p[1] == u'4') {
            p += 2;
            field.size = Size::Int64;
          } else if (p[0] == u'3' && p[1] == u'2') {
            p += 2;
            field.size = Size::Int32;
          } else {
            field.size = sizeof(size_t) == 8 ? Size::Int64 : Size::Int32;
          }
          break;
        case u'F':
        case u'N':
          // Far and near pointer prefixes mean nothing here; "%F" alone is a conversion.
          if (IsConversion(p[1]) && p[1] != u'F') {
            ++p;
          } else {
            more = false;
          }
          break;
        default: more = false; break;
      }
    }
    if (*p == 0) {  // the format ends inside a conversion: written as it stands
      out.Put(start, size_t(p - start));
      break;
    }
    // p moves past the conversion before the switch, so the unknown case copies it together with
    // its flags and width.
    field.conv = *p++;
    switch (field.conv) {
      // Takes no argument, and a width given with it is ignored.
      case u'%': out.Put(u'%'); break;
      case u'd':
      case u'i':
      case u'o':
      case u'u':
      case u'x':
      case u'X': FormatInteger(out, field, args.Next()); break;
      case u'c':
      case u'C': FormatChar(out, field, args.Next()); break;
      case u's':
      case u'S': FormatText(out, field, args.Next()); break;
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A': FormatFloat(out, field, args.Next()); break;
      case u'p': FormatPointer(out, field, args.Next()); break;
      case u'n':
        args.Next();  // never written through: the argument is only skipped
        break;
      default:  // an unknown conversion is written as it stands
        out.Put(start, size_t(p - start));
        break;
    }
  }
}

}  // namespace

// The result is built apart from the string and copied in at the end. Arguments may therefore
// point into this string's own text, and if formatting throws, the old text is still there. A null
// format counts as empty.
KString &KString::FormatV(const char16_t *format, const KFormatArg *args, size_t count) {
  if (format == nullptr) format = u"";
  // Only an estimate, the format's length plus 16 for each argument; Output grows if the result is
  // longer.
  Output out(std::char_traits<char16_t>::length(format) + 16 * count);
  ArgCursor cursor(args, count);
  FormatAll(out, format, cursor);
  // A zero character (from %c) ends the text, as it ends any zero-terminated result.
  const std::u16string_view text(out.Text(), out.Size());
  const size_t end = text.find(u'\0');
  const size_t length = end == std::u16string_view::npos ? text.size() : end;
  AssignCopy(int(length), text.data());
  return *this;
}
