// The key rule of the built-in providers, judged by python3's zlib.crc32 and codecs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "archive/crypto/builtinproviders.h"
#include "foundation/platform/codepage.h"
#include "support/text_tools.h"

namespace {

using custrel_test::HexBytes;

// The key by the rule, made by python3 from the password's UTF-16LE bytes in hex.
std::string PythonKey(const custrel_test::TextTempFolder &dir, const std::u16string &password,
                      int length, const char *codec) {
  static const char kScript[] = R"(import sys, zlib
units = bytes.fromhex(sys.argv[1]); n = int(sys.argv[2]); codec = sys.argv[3]
text = units.decode('utf-16-le')
ansi = text.encode(codec, errors='replace')
crc = zlib.crc32(ansi).to_bytes(4, 'little')
key = bytearray((crc * (n // 4 + 1))[:n])
copy = min(n, len(ansi), len(units) + 2)
key[:copy] = (units + b'\0\0')[:copy]
print(key.hex())
)";
  const std::string units = custrel_test::Utf16LeBytes(password);
  std::string out = custrel_test::RunPythonScript(
      dir, kScript, {HexBytes(units.data(), units.size()), std::to_string(length), codec});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string OurKey(const std::u16string &password, int length) {
  std::unique_ptr<uint8_t[]> key(CPasswordKeyProvider::GetKeyByPassword(password.c_str(), length));
  return key ? HexBytes(key.get(), size_t(length)) : std::string();
}

TEST(PasswordKey, MatchesTheRuleForBothKeyLengths) {
  custrel_test::TextTempFolder dir("custrel_key");
  ASSERT_TRUE(dir.ok());
  const std::u16string passwords[] = {u"",
                                      u"a",
                                      u"ab",
                                      u"secret",
                                      u"0123456789abcdef",
                                      u"0123456789abcdefX",
                                      u"a password that is longer than thirty-two characters",
                                      u"Z\u00fcrich \u20ac",
                                      u"\u03a9mega",
                                      u"\u65e5\u672c"};
  for (const std::u16string &password : passwords) {
    for (int length : {16, 32}) {
      SCOPED_TRACE(custrel_test::AsciiText(password.c_str()) + " / " + std::to_string(length));
      EXPECT_EQ(OurKey(password, length), PythonKey(dir, password, length, "cp1252"));
    }
  }
}

TEST(PasswordKey, ShortAndLongPasswordsAsDescribed) {
  // Two ASCII letters: the first letter's code and a zero byte, then the CRC-32 word's bytes.
  std::unique_ptr<uint8_t[]> key(CPasswordKeyProvider::GetKeyByPassword(u"ab", 32));
  EXPECT_EQ(key[0], 'a');
  EXPECT_EQ(key[1], 0);
  for (int i = 2; i < 32; ++i) EXPECT_EQ(key[i], key[4 + i % 4]) << i;
  // More than 32 characters: the first 16 UTF-16 units fill the key.
  std::unique_ptr<uint8_t[]> longKey(
      CPasswordKeyProvider::GetKeyByPassword(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 32));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(longKey[i], i % 2 == 0 ? 'A' + i / 2 : 0) << i;
}

TEST(PasswordKey, DependsOnTheAnsiCodePage) {
  custrel_test::TextTempFolder dir("custrel_key");
  ASSERT_TRUE(dir.ok());
  // The euro sign and the ligature lie in Windows-1252 but not in ISO 8859-1.
  const std::u16string password = u"\u20ac\u0153uvre";
  const unsigned saved = custrel::platform::GetAnsiCodePage();
  const std::string western = OurKey(password, 32);
  custrel::platform::SetAnsiCodePage(custrel::platform::kLatin1CodePage);
  const std::string latin1 = OurKey(password, 32);
  custrel::platform::SetAnsiCodePage(saved);
  EXPECT_EQ(western, PythonKey(dir, password, 32, "cp1252"));
  EXPECT_EQ(latin1, PythonKey(dir, password, 32, "latin-1"));
  EXPECT_NE(western, latin1);
}

}  // namespace
