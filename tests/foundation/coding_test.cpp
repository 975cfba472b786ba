/*
 * Checks the little-endian byte helpers, the readers of leading decimal numbers and the UTF-8 and
 * UTF-16 converters. Expected results come from fixed tables, from the C library's strtoll and
 * from python3. The python3 comparisons walk a list once, collecting each input as a hexadecimal
 * argument and appending our own result as a line of text, then compare that text with the
 * script's output. The order of the inputs and the line format must therefore agree on both sides.
 */
#include "foundation/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "support/text_tools.h"

using custrel::DecimalBlanks;
using custrel::DecimalRules;
using custrel_test::HexBytes;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::Utf16LeBytes;

namespace {

// Hexadecimal digits let any bytes, zero bytes included, pass through a command line and be
// compared as plain text.
std::string Hex(const std::string &bytes) { return HexBytes(bytes.data(), bytes.size()); }

// python3's lines for the script run over the arguments, each given as hexadecimal digits.
std::string PythonLines(const std::string &script, const std::vector<std::string> &hexArgs) {
  TextTempFolder dir("custrel_coding");
  EXPECT_TRUE(dir.ok());
  // Starting at -1 makes the check below fail if no exit status is ever stored here.
  int rc = -1;
  const std::string lines = RunPythonScript(dir, script, hexArgs, &rc);
  EXPECT_EQ(rc, 0);
  return lines;
}

// Each row goes through Put, Get and both Append overloads of its width. Values with the top bit
// set would expose sign extension: 0x80000001 widened as a signed number would come back as
// 0xFFFFFFFF80000001.
TEST(CodingTest, FixedWidthValuesAreLittleEndianAtEveryWidth) {
  struct Case {
    int width;
    uint64_t value;
    const char *hex;
  } cases[] = {
      {2, 0, "0000"},
      {2, 0x1234, "3412"},
      {2, 0xFFFF, "ffff"},
      {4, 0, "00000000"},
      {4, 0x04034B50, "504b0304"},
      {4, 0x80000001, "01000080"},
      {4, 0xFFFFFFFF, "ffffffff"},
      {8, 0, "0000000000000000"},
      {8, 0x0102030405060708, "0807060504030201"},
      {8, 0x8000000000000000, "0000000000000080"},
      {8, UINT64_MAX, "ffffffffffffffff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hex);
    // Guard bytes on both sides show that exactly the width is written.
    BYTE buffer[10];
    // 0xA5 occurs in none of the expected values, so an untouched guard byte cannot be confused
    // with a written one.
    std::fill(std::begin(buffer), std::end(buffer), BYTE{0xA5});
    // The string and the vector each start with one byte, so an Append that overwrote instead of
    // adding at the end would show. For 0x1234 the string must become 78 34 12 and the vector 5a
    // 34 12.
    std::string appended("x");
    std::vector<BYTE> vector{0x5A};
    uint64_t back = 0;
    switch (c.width) {
      case 2:
        custrel::Put16(buffer + 1, static_cast<uint16_t>(c.value));
        custrel::Append16(appended, static_cast<uint16_t>(c.value));
        custrel::Append16(vector, static_cast<uint16_t>(c.value));
        back = custrel::Get16(buffer + 1);
        break;
      case 4:
        custrel::Put32(buffer + 1, static_cast<uint32_t>(c.value));
        custrel::Append32(appended, static_cast<uint32_t>(c.value));
        custrel::Append32(vector, static_cast<uint32_t>(c.value));
        back = custrel::Get32(buffer + 1);
        break;
      default:
        custrel::Put64(buffer + 1, c.value);
        custrel::Append64(appended, c.value);
        custrel::Append64(vector, c.value);
        back = custrel::Get64(buffer + 1);
        break;
    }
    EXPECT_EQ(HexBytes(buffer + 1, c.width), c.hex);
    EXPECT_EQ(buffer[0], 0xA5);
    // At width 8 this is buffer[9], the last of the ten bytes, so a wider case would need a larger
    // buffer.
    EXPECT_EQ(buffer[1 + c.width], 0xA5);
    EXPECT_EQ(back, c.value);
    EXPECT_EQ("78" + std::string(c.hex), HexBytes(appended.data(), appended.size()));
    EXPECT_EQ("5a" + std::string(c.hex), HexBytes(vector.data(), vector.size()));
  }
}

// Fields of a variable width keep the low bytes of a number.
TEST(CodingTest, VariableWidthFieldsHoldTheLowBytes) {
  // The bytes run from 0x11 at the low end to 0x88 at the top, so a wrong or misplaced byte can be
  // recognised by its digits.
  constexpr uint64_t kValue = 0x8877665544332211;
  const char *expected[] = {
      "",           "11",           "1122",           "112233",          "11223344",
      "1122334455", "112233445566", "11223344556677", "1122334455667788"};
  // Width 0 is a valid field: nothing is written, so buffer[0] keeps its guard value, and reading
  // it gives 0.
  for (int width = 0; width <= 8; ++width) {
    SCOPED_TRACE(width);
    BYTE buffer[9];
    std::fill(std::begin(buffer), std::end(buffer), BYTE{0xA5});
    custrel::PutLow(buffer, kValue, width);
    EXPECT_EQ(HexBytes(buffer, width), expected[width]);
    EXPECT_EQ(buffer[width], 0xA5);
    // Width 8 needs its own branch because shifting a 64-bit number by 64 is undefined. For width
    // 3 the mask is 0xFFFFFF and the result 0x332211.
    const uint64_t low = width == 8 ? kValue : kValue & ((uint64_t{1} << (8 * width)) - 1);
    EXPECT_EQ(custrel::GetLow(buffer, width), low);
  }
}

// With the C library's blanks the reader is strtoll, held within the range of int for
// LeadingInt: the C library judges it.
TEST(CodingTest, DecimalReaderWithCBlanksReadsAsTheCLibrary) {
  // The list holds the values on both sides of the int and 64-bit limits. In the entry before
  // "abc", the escape and the 5 are separate literals because a hexadecimal escape takes in every
  // hexadecimal digit after it.
  const char *texts[] = {
      "",
      "0",
      "42",
      "  \t\n\v\f\r-17x",
      "+8",
      "-",
      "+-3",
      "- 3",
      "12 34",
      "007",
      "2147483647",
      "2147483648",
      "-2147483648",
      "-2147483649",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999999",
      "-99999999999999999999999999",
      "18446744073709551615",
      "18446744073709551616",
      "\x1c"
      "5",
      "abc",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    // strtoll gives 0 when it finds no number and the nearest 64-bit limit on overflow, so this
    // one call judges both the empty result and the saturation.
    const long long expected = std::strtoll(text, nullptr, 10);
    // The texts are plain ASCII, so copying each char into one char16_t keeps the characters, and
    // both overloads see the same text.
    std::u16string wide(text, text + std::char_traits<char>::length(text));
    EXPECT_EQ(custrel::LeadingInt64(wide.c_str(), DecimalBlanks::kC), expected);
    EXPECT_EQ(custrel::LeadingInt64(text, DecimalBlanks::kC), expected);
    // 2147483648 becomes 2147483647 here. A text too long for 64 bits was already held at the
    // 64-bit limit by strtoll and is then brought down to the int limit.
    const long long clamped = std::clamp<long long>(expected, INT_MIN, INT_MAX);
    EXPECT_EQ(custrel::LeadingInt(wide.c_str(), DecimalBlanks::kC), clamped);
  }
}

TEST(CodingTest, DecimalReaderKeepsEachCallersBlanksSignsAndOverflowRules) {
  struct Case {
    const char16_t *text;
    DecimalBlanks blanks;
    int64_t asInt;
    // A minus sign negates modulo 2^32, so -1 gives 0xFFFFFFFF and -4294967295 gives 1. From
    // 4294967296 on the number no longer fits, and the result is 0xFFFFFFFF with either sign.
    uint32_t asUnsigned;
  } cases[] = {
      {u" \t12", DecimalBlanks::kSpaceTab, 12, 12},
      {u"\n12", DecimalBlanks::kSpaceTab, 0, 0},
      {u"\r\n 12", DecimalBlanks::kSpaceTabEol, 12, 12},
      {u"\v12", DecimalBlanks::kSpaceTabEol, 0, 0},
      {u"\f12", DecimalBlanks::kC, 12, 12},
      {u" 12", DecimalBlanks::kNone, 0, 0},
      {u"-1", DecimalBlanks::kC, -1, 0xFFFFFFFFu},
      {u"-4294967295", DecimalBlanks::kC, INT32_MIN, 1},
      {u"4294967295", DecimalBlanks::kC, INT32_MAX, 0xFFFFFFFFu},
      {u"4294967296", DecimalBlanks::kC, INT32_MAX, 0xFFFFFFFFu},
      {u"-4294967296", DecimalBlanks::kC, INT32_MIN, 0xFFFFFFFFu},
      {u"+0", DecimalBlanks::kC, 0, 0},
      {u"\uFF11", DecimalBlanks::kC, 0, 0},  // a full-width digit is no digit
      {nullptr, DecimalBlanks::kC, 0, 0},
  };
  for (const Case &c : cases) {
    // The last row has no text, so the trace must not convert it; both readers must return 0 for a
    // null pointer.
    SCOPED_TRACE(c.text == nullptr ? "null" : custrel_test::AsciiText(c.text));
    EXPECT_EQ(custrel::LeadingInt(c.text, c.blanks), c.asInt);
    EXPECT_EQ(custrel::LeadingUnsigned32(c.text, c.blanks), c.asUnsigned);
  }

  // A counted text ends at its count, not at a terminator.
  const char16_t counted[] = u"  123456";
  // The end pointer lies just after the 3, leaving two blanks and three digits to read. An end
  // equal to the start leaves nothing, which gives 0.
  EXPECT_EQ(custrel::LeadingInt(counted, DecimalBlanks::kC, counted + 5), 123);
  EXPECT_EQ(custrel::LeadingInt(counted, DecimalBlanks::kC, counted), 0);

  // Without a sign and without saturation: a sign is no digit, and digits count while the
  // number is below the limit.
  const DecimalRules keepLeading{DecimalBlanks::kNone, false, 100000000, false};
  struct Leading {
    const char *text;
    uint64_t magnitude;
    // Characters passed over, including leading zeros and the digits that no longer count, so the
    // caller lands on the '.' after 123456789012.
    size_t used;
  } leading[] = {
      {"5.10.0", 5, 1}, {"123456789012.1", 123456789, 12}, {"0000000000012", 12, 13}, {"-5", 0, 0},
      {".1", 0, 0},
  };
  for (const Leading &c : leading) {
    SCOPED_TRACE(c.text);
    // A null end means that the terminator ends the text.
    const auto n = custrel::ReadDecimal(c.text, static_cast<const char *>(nullptr), keepLeading);
    EXPECT_EQ(n.magnitude, c.magnitude);
    EXPECT_EQ(static_cast<size_t>(n.next - c.text), c.used);
    // Dropping digits past the limit is not reported as overflow under these rules, even for the
    // row that loses three of them.
    EXPECT_FALSE(n.overflow);
  }
}

// Writes text as UTF-8 with both rules for lone surrogates; python3 encodes the same units (its
// "surrogatepass" is the three-byte form of a lone surrogate).
TEST(CodingTest, Utf8EncodingOfLoneSurrogatesMatchesPython) {
  // The valid texts sit on the borders between one, two, three and four UTF-8 bytes. In D83D D83D
  // DE00 the first unit is alone and the other two form a pair.
  const std::u16string texts[] = {
      u"plain ASCII",
      u"\u00E9\u07FF\u0800\u20AC\uFFFD\uFFFF",
      u"\U00010000\U0001F600\U0010FFFF",
      std::u16string{0xD800},
      std::u16string{0xDFFF},
      std::u16string{u'a', 0xDC00, u'b'},
      std::u16string{0xDC00, 0xD800},
      std::u16string{0xD83D, 0xD83D, 0xDE00},
      std::u16string{0xD83D, 0xDE00, 0xDE00},
      std::u16string{u'x', 0xDBFF},
  };
  // The replacement runs on decoded text, where each proper pair is already one character, so the
  // pattern can match lone surrogates only.
  const std::string script =
      "import re, sys\n"
      "for arg in sys.argv[1:]:\n"
      "    text = bytes.fromhex(arg).decode('utf-16-le', 'surrogatepass')\n"
      "    kept = text.encode('utf-8', 'surrogatepass')\n"
      "    replaced = re.sub('[\\ud800-\\udfff]', '\\ufffd', text).encode('utf-8')\n"
      "    print(kept.hex(), replaced.hex())\n";
  std::vector<std::string> args;
  std::string ours;
  for (const std::u16string &text : texts) {
    args.push_back(Hex(Utf16LeBytes(text)));
    // The space and the line feed copy what python's print puts between and after its two values.
    ours += Hex(custrel::Utf16ToUtf8(text, custrel::LoneSurrogates::kKeep)) + " " +
            Hex(custrel::Utf16ToUtf8(text, custrel::LoneSurrogates::kReplace)) + "\n";
  }
  EXPECT_EQ(ours, PythonLines(script, args));
}

// Decodes ill-formed UTF-8 one step at a time, each ill-formed subpart as one U+FFFD, and
// compares with python3's decoder, which replaces by the same Unicode rule.
TEST(CodingTest, Utf8DecodingReplacesMaximalSubpartsAsPython) {
  // The number of replacements is what matters here. F0 9F 98 is a correct beginning and gives one
  // U+FFFD, while in E0 80 AF the 80 may not follow E0, so each of the three bytes gives its own.
  const std::string samples[] = {
      "plain",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
      "\x80\xBF",                  // lone continuation bytes
      "\xC0\xAF\xC1\xBF",          // overlong two-byte forms
      "\xE0\x80\xAF",              // overlong three-byte form
      "\xED\xA0\x80\xED\xBF\xBF",  // encoded surrogates
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\xF5\x80",                  // no lead byte
      "\xE2\x82",                  // cut short
      "\xF0\x9F\x98",              // cut short
      "\xE2\x82x\xF0\x9F",         // cut short before other bytes
      "\xFF\xFE",
      std::string("a\0b", 3),
  };
  std::vector<std::string> args;
  std::string ours;
  for (const std::string &sample : samples) {
    args.push_back(Hex(sample));
    std::u16string decoded;
    const auto *bytes = reinterpret_cast<const unsigned char *>(sample.data());
    // The loop header has no increment: the length each step reports moves the position.
    for (size_t i = 0; i < sample.size();) {
      const custrel::Utf8Step step = custrel::NextUtf8(bytes + i, sample.size() - i);
      // A step of length 0 would never advance, so the test must stop here instead of looping
      // forever.
      ASSERT_GE(step.length, 1u);
      // This equivalence holds because no sample contains EF BF BD, the valid encoding of U+FFFD
      // itself. Such a sample would be valid and still give the replacement code.
      EXPECT_EQ(step.valid, step.code != custrel::kReplacementCharacter);
      custrel::AppendUtf16(decoded, step.code);
      i += step.length;
    }
    ours += Hex(Utf16LeBytes(decoded)) + "\n";
  }
  const std::string script =
      "import sys\n"
      "for arg in sys.argv[1:]:\n"
      "    print(bytes.fromhex(arg).decode('utf-8', 'replace').encode('utf-16-le').hex())\n";
  EXPECT_EQ(ours, PythonLines(script, args));
}

TEST(CodingTest, Utf16StepsPairOnlyAHighSurrogateBeforeALowOne) {
  struct Case {
    std::u16string units;
    size_t left;  // units the step may see
    char32_t code;
    size_t length;
  } cases[] = {
      {{0xD83D, 0xDE00}, 2, 0x1F600, 2},
      {{0xD83D, 0xDE00}, 1, 0xD83D, 1},  // the pair's second unit lies beyond the end
      {{0xDE00, 0xD83D}, 2, 0xDE00, 1},
      {{0xD83D, 0xD83D}, 2, 0xD83D, 1},
      {{0xDBFF, 0xDFFF}, 2, 0x10FFFF, 2},
      {{u'a', 0xDC00}, 2, u'a', 1},
  };
  for (const Case &c : cases) {
    const custrel::Utf16Step step = custrel::NextUtf16(c.units.data(), c.left);
    EXPECT_EQ(step.code, c.code);
    EXPECT_EQ(step.length, c.length);
    if (step.length == 2) {
      char16_t back[2];
      // The pair must come back as it was: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
      // give D83D and lower ten DE00. Stopping on another count keeps unset units from being
      // compared.
      ASSERT_EQ(custrel::EncodeUtf16(step.code, back), 2u);
      EXPECT_EQ(std::u16string(back, 2), c.units.substr(0, 2));
    }
  }
}

}  // namespace
