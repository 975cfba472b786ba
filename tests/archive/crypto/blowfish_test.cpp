// The Blowfish cipher and its file provider: the published test vectors (each half's bytes
// reversed, as this cipher stores them) and openssl's Blowfish (legacy provider) as the judge.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/crypto_files.h"
#include "support/mixed_data.h"
#include "support/text_tools.h"
#include "tests/support/memory_fs.h"

namespace {

using custrel_test::CryptoFolder;
using custrel_test::HexBytes;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

// The wrong-password case further down differs from this only in its last character, 4 instead of
// 3.
const char16_t kPassword[] = u"tr0ub4dor&3";

// Takes two digits at a time, so "4ef9" gives the bytes 4e and f9. An odd last digit would be
// dropped without notice, and stoi throws on a pair that does not start with a hex digit.
std::string FromHex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes of every 32-bit word reversed: between the published big-endian halves and ours.
std::string SwapWords(std::string bytes) {
  // The bytes 4e f9 97 45 become 45 97 f9 4e. Swapping twice restores the input, so the same
  // helper serves both directions; a tail of fewer than four bytes stays as it is.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
  return bytes;
}

// The pointer leads into the string's own buffer, so it is good only while that string lives and
// is not resized.
const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

TEST(BlowFish, PublishedVectorsWithEachHalfReversed) {
  struct Vector {
    const char *key, *plain, *cipher;
  };
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
      {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
  };
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.key);
    const std::string key = FromHex(v.key);
    CBlowFish cipher;
    cipher.Initialize(U8(key), int(key.size()));
    // The published plain text goes in with its halves reversed, and the result is reversed back
    // before it is compared with the published cipher text. The key is used in its published
    // order.
    std::string block = SwapWords(FromHex(v.plain));
    std::string out(8, '\0');
    EXPECT_EQ(cipher.Encode(U8(block), reinterpret_cast<uint8_t *>(out.data()), 8), 8u);
    EXPECT_EQ(HexBytes(SwapWords(out).data(), 8), v.cipher);
    // Deciphers in place and overwrites the cipher text, so the comparison with the published
    // value has to come before this call.
    EXPECT_EQ(cipher.Decode(U8(out), reinterpret_cast<uint8_t *>(out.data()), 8), 8u);
    EXPECT_EQ(out, block);
  }
}

TEST(BlowFish, BufferLengthsPaddingAndInPlace) {
  // Lengths round up to whole blocks of 8: 9 bytes need two blocks, thus 16, while 8 stays 8 and 0
  // stays 0.
  for (auto [in, out] :
       {std::pair{0u, 0u}, {1u, 8u}, {7u, 8u}, {8u, 8u}, {9u, 16u}, {65535u, 65536u}})
    EXPECT_EQ(CBlowFish::GetOutputLength(in), out) << in;
  CBlowFish cipher;
  const std::string key = "sixteen byte key";
  cipher.Initialize(U8(key), 16);
  // Ten bytes give two blocks; the six bytes behind the data were zero before enciphering.
  std::string buffer = "0123456789" + std::string(6, '\x55');
  // The same memory is source and target. It has to hold the rounded length of 16, not just the
  // ten data bytes, because whole blocks are written.
  auto *bytes = reinterpret_cast<uint8_t *>(buffer.data());
  EXPECT_EQ(cipher.Encode(bytes, bytes, 10), 16u);
  EXPECT_EQ(cipher.Decode(bytes, bytes, 16), 16u);
  // The filler was 0x55, so zeros here can only come from the padding that Encode put in.
  EXPECT_EQ(buffer, "0123456789" + std::string(6, '\0'));
  // A length of 0 touches nothing.
  std::string untouched(8, 'u');
  EXPECT_EQ(cipher.Encode(U8(key), reinterpret_cast<uint8_t *>(untouched.data()), 0), 0u);
  EXPECT_EQ(untouched, std::string(8, 'u'));
  // Decode gives back the length as asked, deciphering the whole block.
  std::string two(16, '\0');
  // The temporary source string lives until the end of this statement, which is long enough for
  // the call.
  cipher.Encode(U8(std::string("abcdefghijklmnop")), reinterpret_cast<uint8_t *>(two.data()), 16);
  std::string back(16, '\0');
  // Ten bytes reach into the second block, so the target needs room for 16 although the return
  // value is 10.
  EXPECT_EQ(cipher.Decode(U8(two), reinterpret_cast<uint8_t *>(back.data()), 10), 10u);
  EXPECT_EQ(back, "abcdefghijklmnop");
}

// The provider's file judged by openssl: the check block, then the zero-padded source, each
// block enciphered alone under the password's key.
TEST(BlowFishProvider, FilesMatchOpensslAndDecodeWithTheirPadding) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  // The caller owns the returned array, hence the array form of unique_ptr. Its 16 bytes become
  // the 32 hex digits that openssl takes as the key.
  std::unique_ptr<uint8_t[]> key(CPasswordKeyProvider::GetKeyByPassword(kPassword, 16));
  const std::string keyHex = HexBytes(key.get(), 16);
  // Filled by the first size and compared with the later ones: under one password the deciphered
  // check block must not depend on the data.
  std::string checkBlock;
  // The sizes lie on both sides of a block boundary and of 65536. Size 0 gives a file that holds
  // the check block alone, 16 bytes.
  for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(65535),
                      size_t(65536), size_t(65537), size_t(200003)}) {
    SCOPED_TRACE(size);
    const std::string data = custrel_test::MixedBytes(size, unsigned(size) + 1);
    WriteBytes(dir.File("src"), data);
    CBlowFishProvider bf;
    ASSERT_EQ(bf.Encrypt(dir.Path("src").c_str(), dir.Path("enc").c_str(), u"", kPassword), 1)
        << custrel_test::AsciiText(bf.GetLastErrorText());
    const std::string file = ReadBytes(dir.File("enc"));
    const size_t padded = CBlowFish::GetOutputLength(uint32_t(size));
    // For 9 source bytes the file has 16 + 16 = 32 bytes.
    ASSERT_EQ(file.size(), 16 + padded);

    // openssl works on big-endian halves, so the file is swapped before it is deciphered and the
    // result swapped back afterwards.
    WriteBytes(dir.File("swapped"), SwapWords(file));
    int rc = -1;
    // Blowfish sits in openssl's legacy provider, and naming one provider means that the default
    // one must be named too. Without -nopad openssl would take the last block for its own kind of
    // padding and reject the zeros.
    custrel_test::RunCommand(
        "openssl enc -d -bf-ecb -provider legacy -provider default -nopad -K " + keyHex + " -in '" +
            dir.File("swapped") + "' -out '" + dir.File("plain") + "'",
        &rc);
    ASSERT_EQ(rc, 0);
    const std::string plain = SwapWords(ReadBytes(dir.File("plain")));
    if (checkBlock.empty()) checkBlock = plain.substr(0, 16);
    EXPECT_EQ(HexBytes(plain.data(), 16), HexBytes(checkBlock.data(), 16));
    const std::string withPadding = data + std::string(padded - size, '\0');
    // Compared as a bool so that a failure does not print up to 200 KB of binary data.
    EXPECT_TRUE(plain.substr(16) == withPadding);

    ASSERT_EQ(bf.Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), u"", kPassword), 1)
        << custrel_test::AsciiText(bf.GetLastErrorText());
    // Decode does not cut the padding off: a source of 9 bytes comes back as 16. Whoever needs the
    // exact length must keep it elsewhere.
    EXPECT_TRUE(ReadBytes(dir.File("dec")) == withPadding);
  }
}

TEST(BlowFishProvider, EqualBlocksGiveEqualCipherBlocks) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  // Three blocks, the first and third alike. Behind the 16-byte check block they start at offsets
  // 16, 24 and 32 of the encrypted file.
  WriteBytes(dir.File("src"), "ABCDEFGH12345678ABCDEFGH");
  CBlowFishProvider bf;
  ASSERT_EQ(bf.Encrypt(dir.Path("src").c_str(), dir.Path("enc").c_str(), nullptr, kPassword), 1);
  const std::string file = ReadBytes(dir.File("enc"));
  ASSERT_EQ(file.size(), 40u);
  EXPECT_EQ(file.substr(16, 8), file.substr(32, 8));
  EXPECT_NE(file.substr(16, 8), file.substr(24, 8));
}

TEST(BlowFishProvider, BadInputIsRefusedAndLeavesNoTarget) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  WriteBytes(dir.File("src"), custrel_test::MixedBytes(1000, 4));
  CBlowFishProvider bf;
  ASSERT_EQ(bf.Encrypt(dir.Path("src").c_str(), dir.Path("enc").c_str(), nullptr, kPassword), 1);
  const std::string file = ReadBytes(dir.File("enc"));
  std::string alteredCheck = file;
  // Byte 5 lies within the 16-byte check block, so the damage shows up as a wrong password.
  alteredCheck[5] ^= 0x10;
  struct Case {
    const char *name;
    std::string bytes;
    const char16_t *password;
    const char *error;
  };
  // The good file has 16 + 1000 = 1016 bytes. Without its last three it has 1013, no multiple of
  // 8, while the check block and password are still right; ten bytes do not even fill the check
  // block.
  const Case cases[] = {
      {"wrong password", file, u"tr0ub4dor&4", "Wrong password"},
      {"altered check block", alteredCheck, kPassword, "Wrong password"},
      {"not whole blocks", file.substr(0, file.size() - 3), kPassword, "Incorrect input file"},
      {"check block cut short", file.substr(0, 10), kPassword, "Can't read data from input file"},
      {"empty", std::string(), kPassword, "Can't read data from input file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("in"), c.bytes);
    EXPECT_EQ(bf.Decode(dir.Path("in").c_str(), dir.Path("out").c_str(), nullptr, c.password), 0);
    EXPECT_EQ(custrel_test::AsciiText(bf.GetLastErrorText()), c.error);
    // Neither "out" nor a temporary file may remain after a refusal.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"enc", "in", "src"}));
  }
  EXPECT_EQ(bf.Encrypt(dir.Path("missing").c_str(), dir.Path("x").c_str(), nullptr, kPassword), 0);
  EXPECT_EQ(custrel_test::AsciiText(bf.GetLastErrorText()), "Can't open input file");
  // A folder that already bears the target's name keeps the output file from being opened.
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_EQ(bf.Decode(dir.Path("enc").c_str(), dir.Path("folder").c_str(), nullptr, kPassword), 0);
  EXPECT_EQ(custrel_test::AsciiText(bf.GetLastErrorText()), "Can't open output file");
}

TEST(BlowFishProvider, ShortReadsPadOnlyTheLastBlock) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = custrel_test::MixedBytes(150001, 8);
  auto &trickle = custrel_test::RegisteredFileSystem<custrel_test::FaultyFileSystem>();
  trickle.Clear();
  // With at most 1000 bytes a read, the source takes at least 151 reads, so a read that returns
  // less than asked must not be taken for the end of the data.
  trickle.maxRead = 1000;
  const std::u16string source = trickle.Path(u"src");
  trickle.files[source] = data;
  CBlowFishProvider bf;
  ASSERT_EQ(bf.Encrypt(source.c_str(), dir.Path("enc").c_str(), nullptr, kPassword), 1)
      << custrel_test::AsciiText(bf.GetLastErrorText());
  EXPECT_EQ(ReadBytes(dir.File("enc")).size(), 16 + CBlowFish::GetOutputLength(150001));
  ASSERT_EQ(bf.Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), nullptr, kPassword), 1);
  // 150001 is 18750 blocks and one byte, so exactly seven zeros follow the data, and none may
  // appear in between.
  EXPECT_TRUE(ReadBytes(dir.File("dec")) == data + std::string(7, '\0'));
}

TEST(BlowFishProvider, DescribesItselfAndKeepsNoKeys) {
  CBlowFishProvider bf;
  char16_t description[CSecurityProvider::FIELD_LENGTH] = {};
  EXPECT_EQ(bf.IsOnlyPasswordProtection(description), 1);
  EXPECT_EQ(custrel_test::AsciiText(description), "blowfish");
  char16_t *keys = nullptr;
  bf.AllocKeys(keys);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(custrel_test::AsciiText(keys), "blowfish");
  // The name takes places 0 to 7 and its terminator place 8; the second zero at 9 ends the list of
  // names.
  EXPECT_EQ(keys[9], 0);
  // FreeKeys also sets the caller's pointer to null, so the block cannot be used by mistake
  // afterwards.
  bf.FreeKeys(keys);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(bf.GenerateKey(u"k", u"p", 0, 0), 0);
}

}  // namespace
