/*
 * Checks the conversions between byte strings and UTF-16 against iconv and Python, and against
 * fixed cases where those tools differ or give no answer. A sample is written to a temporary
 * folder and piped through the outside tool, and its output is compared with what Decode or Encode
 * returns for the same sample. The ANSI code page is a setting shared by the tests, so the fixture
 * puts Windows-1252 back after each one. The last test covers the calling rules: lengths, size
 * queries and the error left by a failing call.
 */
#include "foundation/platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/platform/lasterror.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::FromUtf16LeBytes;
using custrel_test::RunWithInput;
using custrel_test::TextTempFolder;
using custrel_test::Utf16LeBytes;
using custrel_test::WriteBytes;

namespace {

// The five byte values to which Windows-1252 assigns no character. The conversion under test maps
// them to the control units of the same value and back, whereas the outside tools reject them, so
// the tests handle them apart.
bool IsCp1252Unassigned(unsigned b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// Asks for the size with a null target, then converts into a buffer of exactly that size; both
// calls must report the same count. The explicit length lets zero bytes through as data.
std::u16string Decode(unsigned codePage, const std::string &bytes) {
  int n = pf::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                  nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  int m = pf::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                  out.data(), n);
  EXPECT_EQ(n, m);
  return out;
}

// Works in two calls like Decode. Both receive usedDefault, so the caller sees the value left by
// the converting call; the UTF-8 tests leave it null.
std::string Encode(unsigned codePage, const std::u16string &text, BOOL *usedDefault = nullptr) {
  int n = pf::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, usedDefault);
  std::string out(static_cast<size_t>(n), '\0');
  int m = pf::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                  out.data(), n, nullptr, usedDefault);
  EXPECT_EQ(n, m);
  return out;
}

class CodePageTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so a test that switches to Latin-1 cannot change what code page
  // 0 means for the next one.
  void TearDown() override { pf::SetAnsiCodePage(pf::kWindows1252CodePage); }
  TextTempFolder tmp_;
};

}  // namespace

TEST_F(CodePageTest, AnsiDecodesEveryByteAsIconvCp1252) {
  ASSERT_TRUE(tmp_.ok());
  std::string all, assigned;
  for (unsigned b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    // iconv stops with an error on an unassigned byte, so only the other 251 go to it.
    if (!IsCp1252Unassigned(b)) assigned.push_back(static_cast<char>(b));
  }
  ASSERT_TRUE(WriteBytes(tmp_.File("in"), assigned));
  int rc = 0;
  std::u16string expected =
      FromUtf16LeBytes(RunWithInput("iconv -f CP1252 -t UTF-16LE", tmp_.File("in"), &rc));
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(expected.size(), assigned.size());

  std::u16string ours = Decode(pf::kAnsiCodePage, all);
  ASSERT_EQ(ours.size(), 256u);
  // Index into iconv's output, which has no entries for the unassigned bytes. It moves on only for
  // assigned ones: byte 0x80 is entry 128, 0x81 is skipped, and 0x82 is entry 129.
  size_t k = 0;
  for (unsigned b = 0; b < 256; ++b) {
    char16_t want = IsCp1252Unassigned(b) ? static_cast<char16_t>(b) : expected[k++];
    EXPECT_EQ(ours[b], want) << "byte " << b;
  }
  // The code page named by its number converts alike, and every unit goes back to its byte.
  EXPECT_EQ(Decode(pf::kWindows1252CodePage, all), ours);
  // Starts as TRUE so that the check for FALSE proves the call wrote it; the encoding test below
  // starts from FALSE for the same reason.
  BOOL used = TRUE;
  EXPECT_EQ(Encode(pf::kAnsiCodePage, ours, &used), all);
  EXPECT_EQ(used, FALSE);
}

TEST_F(CodePageTest, AnsiEncodesTheWholeBmpAsPythonWithQuestionMarks) {
  ASSERT_TRUE(tmp_.ok());
  std::u16string text;
  for (unsigned u = 1; u < 0x10000; ++u) {
    // Surrogates standing alone are not valid UTF-16, and Python's strict decoding would fail on
    // them.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    if (IsCp1252Unassigned(u)) continue;  // Python has no byte for them; Windows keeps them
    text.push_back(static_cast<char16_t>(u));
  }
  ASSERT_TRUE(WriteBytes(tmp_.File("in"), Utf16LeBytes(text)));
  int rc = 0;
  // Python's 'replace' puts '?' for a character without a byte. Matching it means no similar
  // letter is chosen: U+0100 becomes '?' and not 'A'.
  std::string expected = RunWithInput(
      "python3 -c \"import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
      ".decode('utf-16-le').encode('cp1252', 'replace'))\"",
      tmp_.File("in"), &rc);
  ASSERT_EQ(rc, 0);
  BOOL used = FALSE;
  EXPECT_EQ(Encode(pf::kAnsiCodePage, text, &used), expected);
  EXPECT_EQ(used, TRUE);

  // The caller's default character and the five control units.
  const char16_t euroAndOmega[] = {0x20AC, 0x03A9, 0x0081, 0x009D};
  char out[4];
  used = FALSE;
  EXPECT_EQ(pf::WideCharToMultiByte(0, 0, euroAndOmega, 4, out, 4, "#", &used), 4);
  // The euro sign has byte 80, the omega has none and takes the caller's '#', and the two control
  // units keep their values. The output has no terminator, hence the length of 4.
  EXPECT_EQ(std::string(out, 4), std::string("\x80#\x81\x9D", 4));
  EXPECT_EQ(used, TRUE);
  // A surrogate pair has no byte: each unit becomes '?'.
  EXPECT_EQ(Encode(0, u"a\U0001F600b"), "a??b");
}

TEST_F(CodePageTest, AnsiCanStandForLatin1) {
  pf::SetAnsiCodePage(pf::kLatin1CodePage);
  EXPECT_EQ(pf::GetAnsiCodePage(), pf::kLatin1CodePage);
  std::string all;
  std::u16string units;
  for (unsigned b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    units.push_back(static_cast<char16_t>(b));
  }
  // In Latin-1 a unit and its byte have the same number, so the expected text needs no outside
  // tool.
  EXPECT_EQ(Decode(0, all), units);
  EXPECT_EQ(Encode(0, units), all);
  // Both characters have bytes in Windows-1252 but not in Latin-1, so the question marks prove
  // that the switch also reaches encoding.
  EXPECT_EQ(Encode(0, u"\u20AC\u0152"), "??");
  pf::SetAnsiCodePage(437);  // not offered: ignored
  EXPECT_EQ(pf::GetAnsiCodePage(), pf::kLatin1CodePage);
}

TEST_F(CodePageTest, Utf8DecodingReplacesMaximalSubpartsAsPython) {
  ASSERT_TRUE(tmp_.ok());
  // The bars keep the cases apart. A broken sequence gives one U+FFFD for its longest valid
  // beginning: E2 82 gives one, but E0 80 80 gives three, because 80 cannot follow E0 and each
  // byte then fails by itself.
  std::string sample =
      "plain ASCII, \xC3\xA9t\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF|"
      "\x80|\xBF\xBF|\xC0\x80|\xC1\xBF|\xE0\x80\x80|\xE0\x9F\xBF|\xF0\x80\x80\x80|"
      "\xF0\x8F\xBF\xBF|\xED\xA0\x80|\xED\xBF\xBF|\xED\x9F\xBF|\xF4\x90\x80\x80|"
      "\xF5\x80|\xF8\x88\x80\x80\x80|\xFE\xFF|\xE2\x82|\xE2\x82x|\xF0\x9F\x98x|"
      "\xC2|\xDF\xC2\xA9|\xE1\x80\xE1\x80\x80|\xF1\x80\x80|\xEF\xBB\xBF|";
  // Pushed separately because a zero inside the literal would end the string there.
  sample.push_back('\0');
  sample += "after zero \xF0\x9F\x98";  // truncated at the very end
  // A deterministic spread of mostly high bytes, to reach the many ways of failing.
  uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so each run produces the same bytes and a failure can
    // be repeated.
    seed = seed * 1103515245u + 12345u;
    unsigned v = (seed >> 16) & 0xFF;
    // Values below 0x40 are swapped for bytes at the edges of the UTF-8 rules: v = 5 picks F0. The
    // mask removes the sign extension where char is signed.
    if (v < 0x40) v = "\x80\xBF\xC2\xE0\xED\xF0\xF4\x41"[v & 7] & 0xFF;
    sample.push_back(static_cast<char>(v | ((seed >> 8) & 1 ? 0x80 : 0)));
  }
  ASSERT_TRUE(WriteBytes(tmp_.File("in"), sample));
  int rc = 0;
  std::u16string expected = FromUtf16LeBytes(
      RunWithInput("python3 -c \"import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
                   ".decode('utf-8', 'replace').encode('utf-16-le'))\"",
                   tmp_.File("in"), &rc));
  ASSERT_EQ(rc, 0);
  // Two empty results would compare equal, so the reference must hold something.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Decode(pf::kUtf8CodePage, sample), expected);
}

TEST_F(CodePageTest, Utf8EncodingMatchesIconvAndReplacesLoneSurrogates) {
  ASSERT_TRUE(tmp_.ok());
  // Covers the limits of the encoded lengths: U+07FF is the last with two bytes, U+0800 the first
  // with three, U+FFFF the last with three and U+10000 the first with four.
  std::u16string text =
      u"ASCII \u00E9\u07FF\u0800\u20AC\uFFFD\uFFFF \U00010000\U0001F600\U0010FFFF";
  ASSERT_TRUE(WriteBytes(tmp_.File("in"), Utf16LeBytes(text)));
  int rc = 0;
  std::string expected = RunWithInput("iconv -f UTF-16LE -t UTF-8", tmp_.File("in"), &rc);
  ASSERT_EQ(rc, 0);
  std::string ours = Encode(pf::kUtf8CodePage, text);
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(Decode(pf::kUtf8CodePage, ours), text);

  const std::string fffd = "\xEF\xBF\xBD";
  // Each surrogate without a partner gives one U+FFFD. In the last case the first D83D stands
  // alone, while the second pairs with DE00 to form U+1F600, so a failed match must not swallow
  // the unit after it.
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {{0xD800}, fffd},
      {{0xDC00}, fffd},
      {{0xD800, u'a'}, fffd + "a"},
      {{u'a', 0xDFFF}, "a" + fffd},
      {{0xDC00, 0xD800}, fffd + fffd},
      {{0xD83D, 0xD83D, 0xDE00}, fffd + "\xF0\x9F\x98\x80"},
  };
  for (const Case &c : cases) EXPECT_EQ(Encode(pf::kUtf8CodePage, c.in), c.out);
}

TEST_F(CodePageTest, FollowsTheWindowsCallProtocol) {
  char16_t wide[8];
  // -1: zero-terminated, the terminator converted and counted.
  EXPECT_EQ(pf::MultiByteToWideChar(65001, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(pf::MultiByteToWideChar(65001, 0, "abc", -1, wide, 8), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
  // The same letter takes one byte in Windows-1252 and two in UTF-8; the terminator makes it 2
  // here and 3 below.
  EXPECT_EQ(pf::WideCharToMultiByte(0, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 2);
  EXPECT_EQ(pf::WideCharToMultiByte(65001, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
  // An explicit length converts no terminator.
  EXPECT_EQ(pf::MultiByteToWideChar(0, 0, "abc", 2, wide, 8), 2);

  struct Failure {
    const char *what;
    // The lambdas capture nothing and so convert to plain function pointers; each brings its own
    // buffer.
    int (*call)();
    DWORD error;
  } failures[] = {
      {"too small",
       [] {
         // "abc" with its terminator needs 4 units, one more than there is room for.
         char16_t w[3];
         return pf::MultiByteToWideChar(0, 0, "abc", -1, w, 3);
       },
       pf::ERROR_INSUFFICIENT_BUFFER},
      {"too small out",
       [] {
         // The euro sign takes 3 bytes in UTF-8, so a buffer of 2 fails instead of receiving part
         // of the character.
         char n[2];
         return pf::WideCharToMultiByte(65001, 0, u"\u20AC", 1, n, 2, nullptr, nullptr);
       },
       pf::ERROR_INSUFFICIENT_BUFFER},
      {"null source",
       [] {
         char16_t w[8];
         return pf::MultiByteToWideChar(0, 0, nullptr, -1, w, 8);
       },
       pf::ERROR_INVALID_PARAMETER},
      {"zero length",
       [] {
         // A length of 0 is an error, not an empty conversion; only -1 asks for the terminator to
         // be searched.
         char16_t w[8];
         return pf::MultiByteToWideChar(0, 0, "a", 0, w, 8);
       },
       pf::ERROR_INVALID_PARAMETER},
      {"null target", [] { return pf::MultiByteToWideChar(0, 0, "a", 1, nullptr, 8); },
       pf::ERROR_INVALID_PARAMETER},
      {"unknown code page",
       [] {
         char16_t w[8];
         return pf::MultiByteToWideChar(12345, 0, "a", 1, w, 8);
       },
       pf::ERROR_INVALID_PARAMETER},
      {"default character with UTF-8",
       [] {
         char n[8];
         return pf::WideCharToMultiByte(65001, 0, u"a", 1, n, 8, "?", nullptr);
       },
       pf::ERROR_INVALID_PARAMETER},
      {"strict decoding",
       [] {
         // C0 80 is an overlong form of zero. Without the flag it is replaced by U+FFFD; with it
         // the whole call fails.
         char16_t w[8];
         return pf::MultiByteToWideChar(65001, pf::MB_ERR_INVALID_CHARS, "a\xC0\x80", 3, w, 8);
       },
       pf::ERROR_NO_UNICODE_TRANSLATION},
      {"strict encoding",
       [] {
         char n[8];
         const char16_t lone[] = {0xD800};
         return pf::WideCharToMultiByte(65001, pf::WC_ERR_INVALID_CHARS, lone, 1, n, 8, nullptr,
                                        nullptr);
       },
       pf::ERROR_NO_UNICODE_TRANSLATION},
      {"flag UTF-8 does not take",
       [] {
         char16_t w[8];
         return pf::MultiByteToWideChar(65001, 1, "a", 1, w, 8);
       },
       pf::ERROR_INVALID_FLAGS},
  };
  for (const Failure &f : failures) {
    // Clears the error first, since neighbouring rows expect the same code and one left from the
    // row before could pass for a new one.
    pf::SetLastError(0);
    EXPECT_EQ(f.call(), 0) << f.what;
    EXPECT_EQ(pf::GetLastError(), f.error) << f.what;
  }
}
