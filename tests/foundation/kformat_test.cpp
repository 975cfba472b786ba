// KString::Format: the Windows wide-printf conventions, judged against glibc's snprintf where the
// two agree and against the Windows rules where they differ.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "foundation/kstring.h"
#include "support/helper_process.h"

namespace {

std::string Narrow(const char16_t *s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

std::u16string Widen(const char *s) {
  std::u16string out;
  for (; *s; ++s) out += char16_t(static_cast<unsigned char>(*s));
  return out;
}

template <typename... Args>
std::string Fmt(const char *format, const Args &...args) {
  KString s;
  s.Format(Widen(format).c_str(), args...);
  return Narrow(s);
}

// glibc's conversion of the same value with the equivalent C format (test-only reference).
template <typename T>
std::string Reference(const char *format, T value) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

struct IntCase {
  const char *windows, *glibc;
};

TEST(KFormat, IntegersAgreeWithSnprintf) {
  const IntCase formats[] = {
      {"%d", "%d"},         {"%i", "%i"},
      {"%5d", "%5d"},       {"%-5d|", "%-5d|"},
      {"%05d", "%05d"},     {"%+d", "%+d"},
      {"% d", "% d"},       {"%.3d", "%.3d"},
      {"%8.3d", "%8.3d"},   {"%-+8.3d|", "%-+8.3d|"},
      {"%.0d", "%.0d"},     {"%u", "%u"},
      {"%x", "%x"},         {"%X", "%X"},
      {"%#x", "%#x"},       {"%#X", "%#X"},
      {"%08x", "%08x"},     {"%#010x", "%#010x"},
      {"%o", "%o"},         {"%#o", "%#o"},
      {"%#.0o", "%#.0o"},   {"%ld", "%d"},
      {"%lu", "%u"},        {"%I32d", "%d"},
      {"%hd", "%hd"},       {"%hu", "%hu"},
      {"%hx", "%hx"},       {"%hhd", "%hhd"},
      {"%0-6d|", "%0-6d|"}, {"%+05d", "%+05d"},
      {"%05.2d", "%05.2d"}, {"% 07d", "% 07d"},
  };
  const int values[] = {0,   1,     -1,    42,     -42,        7,
                        255, 65535, 65536, -32768, 2147483647, -2147483647 - 1};
  for (const IntCase &f : formats) {
    for (int v : values)
      EXPECT_EQ(Fmt(f.windows, v), Reference(f.glibc, v)) << f.windows << " " << v;
  }
  const IntCase formats64[] = {
      {"%I64d", "%lld"},         {"%I64u", "%llu"},         {"%I64x", "%llx"},
      {"%I64X", "%llX"},         {"%lld", "%lld"},          {"%llu", "%llu"},
      {"%20I64d", "%20lld"},     {"%-20I64x|", "%-20llx|"}, {"%#I64o", "%#llo"},
      {"%+.12I64d", "%+.12lld"},
  };
  const long long values64[] = {0,
                                1,
                                -1,
                                4294967296LL,
                                -4294967297LL,
                                std::numeric_limits<long long>::max(),
                                std::numeric_limits<long long>::min()};
  for (const IntCase &f : formats64) {
    for (long long v : values64)
      EXPECT_EQ(Fmt(f.windows, v), Reference(f.glibc, v)) << f.windows << " " << v;
  }
}

TEST(KFormat, FloatingPointAgreesWithSnprintf) {
  const char *formats[] = {"%f",      "%.0f",  "%.1f",  "%.2f",     "%#.0f", "%10.3f", "%-10.3f|",
                           "%010.3f", "%+f",   "% f",   "%e",       "%E",    "%.0e",   "%#.0e",
                           "%12.4e",  "%g",    "%G",    "%.0g",     "%.1g",  "%.3g",   "%#g",
                           "%#.3g",   "%.15g", "%.17g", "%-12.5g|", "%+g",   "%012g",  "%.20f",
                           "%.30e",   "%5.1f", "%.10g", "%#.10g"};
  const double values[] = {0.0,         -0.0,
                           1.0,         -1.5,
                           0.125,       0.375,
                           2.5,         1e-5,
                           123456789.0, 1e15,
                           1e16,        1e100,
                           -1e300,      1e-300,
                           5e-324,      0.1,
                           2.0 / 3.0,   999999.5,
                           9.9999995,   1234.5678,
                           1e21,        std::numeric_limits<double>::denorm_min()};
  for (const char *f : formats) {
    for (double v : values) {
      // glibc writes "%#g" of 999999.5 as "1.e+06"; C asks for "1.00000e+06" (checked below).
      if (v == 999999.5 && std::strchr(f, '#') && std::strchr(f, 'g')) continue;
      EXPECT_EQ(Fmt(f, v), Reference(f, v)) << f << " " << v;
    }
  }
  EXPECT_EQ(Fmt("%#g", 999999.5), "1.00000e+06");
  for (const char *f : {"%f", "%e", "%g", "%5f", "%-6e|", "%F", "%E", "%G"}) {
    for (double v : {INFINITY, -INFINITY, NAN})
      EXPECT_EQ(Fmt(f, v), Reference(f, v)) << f << " " << v;
  }
  // Very large precisions give every digit, never a cut result.
  EXPECT_EQ(Fmt("%.1200f", 1e-300), Reference("%.1200f", 1e-300));
  EXPECT_EQ(Fmt("%.900e", 1.0 / 3.0), Reference("%.900e", 1.0 / 3.0));
  EXPECT_EQ(Fmt("%#.900g", 0.1), Reference("%#.900g", 0.1));
  EXPECT_EQ(Fmt("%.900g", 0.1), Reference("%.900g", 0.1));
}

TEST(KFormat, TextAndCharacters) {
  const char16_t *nullText = nullptr;
  const char *nullBytes = nullptr;
  EXPECT_EQ(Fmt("[%s]", u"wide"), "[wide]");
  EXPECT_EQ(Fmt("[%ls|%ws]", u"a", u"b"), "[a|b]");
  EXPECT_EQ(Fmt("[%s]", nullText), "[(null)]");
  EXPECT_EQ(Fmt("[%S]", nullBytes), "[(null)]");
  EXPECT_EQ(Fmt("[%.3s]", nullText), "[(nu]");
  EXPECT_EQ(Fmt("[%6s|%-6s|%.2s|%6.1s]", u"ab", u"cd", u"efgh", u"ij"),
            "[    ab|cd    |ef|     i]");
  EXPECT_EQ(Fmt("[%05s]", u"ab"), "[000ab]");  // Windows pads text with zeros too
  EXPECT_EQ(Fmt("[%S|%hs]", "narrow", "bytes"), "[narrow|bytes]");
  EXPECT_EQ(Fmt("%c%c%C%hc%lc", u'a', 98, 'c', 100, u'e'), "abcde");
  EXPECT_EQ(Fmt("[%3c|%-3c]", u'x', u'y'), "[  x|y  ]");
  EXPECT_EQ(Fmt("100%%"), "100%");
  const KString k(u"kstring");
  EXPECT_EQ(Fmt("<%s> <%S> <%.1s>", k, k, k), "<kstring> <kstring> <k>");

  // 8-bit text and characters come from the ANSI code page (Windows-1252).
  KString s;
  s.Format(u"%S|%hs|%C|%c", "caf\xE9", "\x80", 0x9C, 'A');
  EXPECT_EQ(s, u"café|€|œ|A");
  s.Format(u"%s", "\xE9t\xE9");  // 8-bit text prints as text whatever the conversion says
  EXPECT_EQ(s, u"été");
  s.Format(u"%s|%c", u"ÄÖ€", u'€');
  EXPECT_EQ(s, u"ÄÖ€|€");

  // A precision bounds what is read: the text need not be terminated.
  const char16_t unterminated[3] = {u'x', u'y', u'z'};
  const char bytes[2] = {'p', 'q'};
  EXPECT_EQ(Fmt("%.3s %.2S", unterminated, bytes), "xyz pq");
  // A zero character ends the result.
  EXPECT_EQ(Fmt("ab%cde", 0), "ab");
}

TEST(KFormat, WindowsSizesAndWidths) {
  // The format decides the width: a 64-bit argument to %d is read as 32 bits.
  EXPECT_EQ(Fmt("%d", int64_t(0x100000005LL)), "5");
  EXPECT_EQ(Fmt("%u", uint64_t(0xFFFFFFFFFFFFFFFFULL)), "4294967295");
  EXPECT_EQ(Fmt("%x", int64_t(-1)), "ffffffff");
  EXPECT_EQ(Fmt("%hd", 70000), "4464");
  EXPECT_EQ(Fmt("%I64d", -5), "-5");  // a narrower argument keeps its sign
  EXPECT_EQ(Fmt("%I64u", uint32_t(4000000000u)), "4000000000");
  EXPECT_EQ(Fmt("%Id|%zu", int64_t(1) << 40, size_t(7)), "1099511627776|7");
  EXPECT_EQ(Fmt("%I32x", int64_t(0x1234567890LL)), "34567890");
  EXPECT_EQ(Fmt("%d %d", uint16_t(65535), int8_t(-3)), "65535 -3");
  EXPECT_EQ(Fmt("%d", true), "1");
  enum Color { kRed = 3 };
  EXPECT_EQ(Fmt("%d", kRed), "3");

  // "*" takes width and precision from the arguments; a negative width means left alignment.
  EXPECT_EQ(Fmt("[%*d]", 5, 42), "[   42]");
  EXPECT_EQ(Fmt("[%*d]", -5, 42), "[42   ]");
  EXPECT_EQ(Fmt("[%.*f]", 2, 3.14159), "[3.14]");
  EXPECT_EQ(Fmt("[%.*f]", -1, 1.5), "[1.500000]");
  EXPECT_EQ(Fmt("[%*.*s]", 6, 2, u"abcdef"), "[    ab]");

  // %p: the pointer in upper-case hexadecimal, zero-padded to its size.
  EXPECT_EQ(Fmt("%p", reinterpret_cast<void *>(0xABCDEF)),
            std::string(2 * sizeof(void *) - 6, '0') + "ABCDEF");
  EXPECT_EQ(Fmt("%p", nullptr), std::string(2 * sizeof(void *), '0'));

  // %a in the Windows form: 13 hexadecimal digits unless a precision is given.
  EXPECT_EQ(Fmt("%a", 1.0), "0x1.0000000000000p+0");
  EXPECT_EQ(Fmt("%A", -0.5), "-0X1.0000000000000P-1");
  EXPECT_EQ(Fmt("%.3a", 1.0 / 3.0), "0x1.555p-2");
  EXPECT_EQ(Fmt("%.0a", 1.5), "0x2p+0");
  EXPECT_EQ(Fmt("%a", 0.0), "0x0.0000000000000p+0");
  EXPECT_EQ(Fmt("%.1a", 1.0), Reference("%.1a", 1.0));
  EXPECT_EQ(Fmt("%.4a", 3.0e10), Reference("%.4a", 3.0e10));

  // %n writes nothing and prints nothing; it only skips its argument.
  int target = 7;
  EXPECT_EQ(Fmt("a%nb%d", &target, 5), "ab5");
  EXPECT_EQ(target, 7);
}

TEST(KFormat, MismatchedMissingAndOddInput) {
  EXPECT_EQ(Fmt("%d|%s|%f", 1), "1|(null)|0.000000");  // missing arguments count as zero
  EXPECT_EQ(Fmt("%d", 2.9), "2");                      // a double read by value
  EXPECT_EQ(Fmt("%d", 1e30), "0");
  EXPECT_EQ(Fmt("%.1f", 3), "3.0");  // an integer read by value
  EXPECT_EQ(Fmt("%s|%s|%s", 42, 2.5, u'c'), "42|2.5|c");
  EXPECT_EQ(Fmt("%y|%5"), "%y|%5");  // unknown or unfinished conversions stand as written
  EXPECT_EQ(Fmt("extra", 1, 2, 3), "extra");
  KString s(u"keep");
  s.Format(nullptr);
  EXPECT_EQ(s.GetLength(), 0);
  // The formatted text may use the string's own text.
  s = u"abc";
  s.Format(u"%s-%s", s, s);
  EXPECT_EQ(s, u"abc-abc");
}

TEST(KFormat, ResultIsNeverCut) {
  const std::u16string big(100000, u'x');
  KString s;
  s.Format(u"[%s]%d", big.c_str(), 12);
  EXPECT_EQ(s.GetLength(), 100004);
  s.Format(u"%9000d", 1);
  EXPECT_EQ(s.GetLength(), 9000);
  EXPECT_EQ(s[8999], u'1');
  // A result longer than a string can hold is an allocation failure; the string keeps its text.
  EXPECT_THROW(s.Format(u"%2147483647d", 1), std::bad_alloc);
  EXPECT_EQ(s.GetLength(), 9000);
}

// Numbers are written in the C locale whatever the user's locale says.
CUSTREL_TEST_HELPER(format_in_german_locale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return 77;
  KString s;
  s.Format(u"%.2f %g %e", 1.5, 0.25, 1e5);
  return s == u"1.50 0.25 1.000000e+05" ? 0 : 1;
}

TEST(KFormat, UserLocaleChangesNothing) {
  const int rc = custrel_test::RunHelper("format_in_german_locale");
  if (rc == 77) GTEST_SKIP() << "no de_DE.UTF-8 locale on this system";
  EXPECT_EQ(rc, 0);
}

}  // namespace
