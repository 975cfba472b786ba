// The AES-256 file provider, judged by openssl (plain CBC for whole blocks) and by OpenSSL's
// AES-256-CBC-CTS in its "CS2" form for the files that end in a partial block.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

const char16_t kPassword[] = u"correct horse";

std::string KeyHex(const char16_t *password) {
  std::unique_ptr<uint8_t[]> key(CPasswordKeyProvider::GetKeyByPassword(password, 32));
  return HexBytes(key.get(), 32);
}

// The body after the vector, decrypted by OpenSSL's ciphertext-stealing CBC ("CS2": the last two
// blocks swapped when the last one is partial).
std::string CtsDecrypt(const std::string &file, const std::string &keyHex) {
  std::vector<unsigned char> key(32);
  for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC-CTS", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  char mode[] = "CS2";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
      OSSL_PARAM_construct_end()};
  const auto *iv = reinterpret_cast<const unsigned char *>(file.data());
  std::string out(file.size(), '\0');
  int n = 0, m = 0;
  bool ok = cipher != nullptr && ctx != nullptr &&
            EVP_CipherInit_ex2(ctx, cipher, key.data(), iv, 0, params) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n, iv + 16,
                             int(file.size() - 16)) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return "cts failed";
  out.resize(size_t(n + m));
  return out;
}

// The body decrypted by the openssl program as plain CBC without padding.
std::string OpensslDecrypt(const CryptoFolder &dir, const std::string &file,
                           const std::string &keyHex) {
  WriteBytes(dir.File("body"), file.substr(16));
  int rc = -1;
  custrel_test::RunCommand("openssl enc -d -aes-256-cbc -nopad -K " + keyHex + " -iv " +
                               HexBytes(file.data(), 16) + " -in '" + dir.File("body") +
                               "' -out '" + dir.File("plain") + "'",
                           &rc);
  EXPECT_EQ(rc, 0);
  std::string plain = ReadBytes(dir.File("plain"));
  std::filesystem::remove(dir.File("body"));
  std::filesystem::remove(dir.File("plain"));
  return plain;
}

// Writes a source of mixed bytes ("src") and encrypts it ("enc"); the source's bytes.
std::string EncryptSample(const CryptoFolder &dir, CRijndaelProvider &aes, size_t size,
                          unsigned seed) {
  const std::string data = custrel_test::MixedBytes(size, seed);
  WriteBytes(dir.File("src"), data);
  EXPECT_EQ(aes.Encrypt(dir.Path("src").c_str(), dir.Path("enc").c_str(), nullptr, kPassword), 1);
  return data;
}

TEST(RijndaelProvider, EverySizeRoundTripsAndMatchesOpenssl) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string keyHex = KeyHex(kPassword);
  std::string checkBlock;
  for (size_t size :
       {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(32), size_t(33),
        size_t(65536), size_t(1) << 20, (size_t(1) << 20) + 17, size_t(3) * 1000 * 1000 + 5}) {
    SCOPED_TRACE(size);
    const std::string data = custrel_test::MixedBytes(size, unsigned(size));
    WriteBytes(dir.File("src"), data);
    CRijndaelProvider aes;
    ASSERT_EQ(aes.Encrypt(dir.Path("src").c_str(), dir.Path("enc").c_str(), u"", kPassword), 1)
        << custrel_test::AsciiText(aes.GetLastErrorText());
    const std::string file = ReadBytes(dir.File("enc"));
    ASSERT_EQ(file.size(), size + 32);
    const std::string plain =
        size % 16 == 0 ? OpensslDecrypt(dir, file, keyHex) : CtsDecrypt(file, keyHex);
    ASSERT_EQ(plain.size(), size + 16);
    EXPECT_TRUE(plain.substr(16) == data);
    if (checkBlock.empty()) checkBlock = plain.substr(0, 16);
    EXPECT_EQ(HexBytes(plain.data(), 16), HexBytes(checkBlock.data(), 16));

    ASSERT_EQ(aes.Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), u"", kPassword), 1)
        << custrel_test::AsciiText(aes.GetLastErrorText());
    EXPECT_TRUE(ReadBytes(dir.File("dec")) == data);
    EXPECT_EQ(custrel_test::AsciiText(aes.GetLastErrorText()), "");
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"dec", "enc", "src"}));
}

TEST(RijndaelProvider, TwoEncryptionsDifferInEveryBlock) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  WriteBytes(dir.File("src"), std::string(100, 'x'));
  CRijndaelProvider aes;
  ASSERT_EQ(aes.Encrypt(dir.Path("src").c_str(), dir.Path("a").c_str(), nullptr, kPassword), 1);
  ASSERT_EQ(aes.Encrypt(dir.Path("src").c_str(), dir.Path("b").c_str(), nullptr, kPassword), 1);
  const std::string a = ReadBytes(dir.File("a")), b = ReadBytes(dir.File("b"));
  ASSERT_EQ(a.size(), b.size());
  for (size_t at = 0; at + 16 <= a.size(); at += 16)
    EXPECT_NE(a.substr(at, 16), b.substr(at, 16)) << at;
  for (const char *name : {"a", "b"}) {
    ASSERT_EQ(aes.Decode(dir.Path(name).c_str(), dir.Path("out").c_str(), nullptr, kPassword), 1);
    EXPECT_EQ(ReadBytes(dir.File("out")), std::string(100, 'x'));
  }
}

TEST(RijndaelProvider, BadInputIsRefusedAndLeavesNoTarget) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  CRijndaelProvider aes;
  EncryptSample(dir, aes, 5000, 3);
  const std::string file = ReadBytes(dir.File("enc"));
  std::string alteredVector = file, alteredCheck = file;
  alteredVector[3] ^= 0x01;
  alteredCheck[20] ^= 0x80;
  struct Case {
    const char *name;
    std::string bytes;  // the file to decode
    const char16_t *password;
    const char *error;
  };
  const Case cases[] = {
      {"wrong password", file, u"correct horse!", "Wrong password"},
      {"empty password", file, u"", "Wrong password"},
      {"altered vector", alteredVector, kPassword, "Wrong password"},
      {"altered check block", alteredCheck, kPassword, "Wrong password"},
      {"31 bytes", file.substr(0, 31), kPassword, "Incorrect input file"},
      {"32 bytes under another password", file.substr(0, 32), u"other", "Wrong password"},
      {"32 bytes of noise", std::string(32, '\x5a'), kPassword, "Wrong password"},
      {"1 byte", file.substr(0, 1), kPassword, "Incorrect input file"},
      {"empty", std::string(), kPassword, "Incorrect input file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("in"), c.bytes);
    EXPECT_EQ(aes.Decode(dir.Path("in").c_str(), dir.Path("out").c_str(), nullptr, c.password), 0);
    EXPECT_EQ(custrel_test::AsciiText(aes.GetLastErrorText()), c.error);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"enc", "in", "src"}));
  }
  // A target that was there already stays as it was.
  WriteBytes(dir.File("out"), "kept");
  EXPECT_EQ(aes.Decode(dir.Path("enc").c_str(), dir.Path("out").c_str(), nullptr, u"other"), 0);
  EXPECT_EQ(ReadBytes(dir.File("out")), "kept");

  EXPECT_EQ(aes.Encrypt(dir.Path("missing").c_str(), dir.Path("x").c_str(), nullptr, kPassword), 0);
  EXPECT_EQ(custrel_test::AsciiText(aes.GetLastErrorText()), "Cannot open input file");
  EXPECT_EQ(aes.Decode(dir.Path("missing").c_str(), dir.Path("x").c_str(), nullptr, kPassword), 0);
  EXPECT_EQ(custrel_test::AsciiText(aes.GetLastErrorText()), "Cannot open input file");
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_EQ(aes.Encrypt(dir.Path("src").c_str(), dir.Path("folder").c_str(), nullptr, kPassword),
            0);
  EXPECT_EQ(custrel_test::AsciiText(aes.GetLastErrorText()), "Cannot open output file");
  EXPECT_EQ(aes.Decode(dir.Path("enc").c_str(), dir.Path("folder").c_str(), nullptr, kPassword), 0);
  EXPECT_EQ(custrel_test::AsciiText(aes.GetLastErrorText()), "Cannot open output file");
}

TEST(RijndaelProvider, AlteredDataIsNotDetectedByTheFormat) {
  // The stored format has no integrity check: a changed byte of the data garbles its block and
  // the next one and nothing else. New sets use the external module, which refuses such files.
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  CRijndaelProvider aes;
  const std::string data = EncryptSample(dir, aes, 4096, 9);
  std::string file = ReadBytes(dir.File("enc"));
  file[32 + 16 * 10 + 5] ^= 0x04;
  WriteBytes(dir.File("enc"), file);
  ASSERT_EQ(aes.Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), nullptr, kPassword), 1);
  const std::string out = ReadBytes(dir.File("dec"));
  ASSERT_EQ(out.size(), data.size());
  for (size_t block = 0; block < data.size() / 16; ++block) {
    const bool same = out.substr(block * 16, 16) == data.substr(block * 16, 16);
    EXPECT_EQ(same, block != 10 && block != 11) << block;
  }
}

TEST(RijndaelProvider, ShortReadsOfTheSourceInsertNothing) {
  CryptoFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = custrel_test::MixedBytes(300001, 5);
  auto &trickle = custrel_test::RegisteredFileSystem<custrel_test::FaultyFileSystem>();
  trickle.Clear();
  trickle.maxRead = 1000;
  const std::u16string source = trickle.Path(u"src");
  trickle.files[source] = data;
  CRijndaelProvider aes;
  ASSERT_EQ(aes.Encrypt(source.c_str(), dir.Path("enc").c_str(), nullptr, kPassword), 1)
      << custrel_test::AsciiText(aes.GetLastErrorText());
  EXPECT_EQ(ReadBytes(dir.File("enc")).size(), data.size() + 32);
  ASSERT_EQ(aes.Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), nullptr, kPassword), 1);
  EXPECT_TRUE(ReadBytes(dir.File("dec")) == data);
}

TEST(RijndaelProvider, DescribesItselfAndKeepsNoKeys) {
  CRijndaelProvider aes;
  char16_t description[CSecurityProvider::FIELD_LENGTH] = {u'x'};
  EXPECT_EQ(aes.IsOnlyPasswordProtection(description), 1);
  EXPECT_EQ(custrel_test::AsciiText(description), "Rijndael");
  EXPECT_EQ(aes.IsOnlyPasswordProtection(nullptr), 1);
  char16_t *keys = nullptr;
  aes.AllocKeys(keys);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(custrel_test::AsciiText(keys), "Rijndael");
  EXPECT_EQ(keys[9], 0);  // the list ends with an empty name
  aes.FreeKeys(keys);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(aes.GenerateKey(u"k", u"p", 0, 0), 0);
  EXPECT_EQ(aes.DeleteKey(u"k"), 0);
  EXPECT_EQ(aes.ExportKeyToFile(u"k", u"C:\\x", 0), 0);
  EXPECT_EQ(aes.ImportKeyFromFile(u"C:\\x"), 0);
}

}  // namespace
