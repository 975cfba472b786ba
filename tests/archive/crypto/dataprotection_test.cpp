// Data protection for the current user over the per-user key file: round trips, and refusals of
// another entropy, another user's key file, unsafe key files and altered blobs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/crypto/crypto_files.h"
#include "archive/crypto/dataprotection.h"
#include "support/text_tools.h"

namespace {

using Blob = CWinCryptAPI::DATA_BLOB;

int Mode(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    UseKeyFolder("keys");
  }
  void TearDown() override { unsetenv("CUSTREL_DATAPROTECTION_DIR"); }
  void UseKeyFolder(const std::string &name) {
    setenv("CUSTREL_DATAPROTECTION_DIR", dir.File(name).c_str(), 1);
  }
  static Blob EntropyOf(std::string &bytes) {
    Blob b;
    b.cbData = DWORD(bytes.size());
    b.pbData = reinterpret_cast<BYTE *>(bytes.data());
    return b;
  }
  // Protects the text; the protected bytes, or "" when that failed.
  static std::string Protect(const std::string &text, Blob *entropy) {
    CWinCryptAPI api;
    Blob out;
    if (api.Encrypt(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out,
                    entropy) == 0)
      return std::string();
    std::string bytes(reinterpret_cast<const char *>(out.pbData), out.cbData);
    api.Free(out);
    EXPECT_EQ(out.pbData, nullptr);
    EXPECT_EQ(out.cbData, 0u);
    return bytes;
  }
  // Reads protected bytes back: 1 with the text, or 0.
  static int Unprotect(std::string blob, Blob *entropy, std::string *text = nullptr) {
    CWinCryptAPI api;
    Blob out;
    const int ok =
        api.Decrypt(reinterpret_cast<unsigned char *>(blob.data()), blob.size(), out, entropy);
    if (ok != 0 && text != nullptr)
      *text = std::string(reinterpret_cast<char *>(out.pbData), out.cbData);
    if (ok == 0) {
      EXPECT_EQ(out.pbData, nullptr);
    }
    api.Free(out);
    return ok;
  }

  custrel_test::CryptoFolder dir;
};

TEST_F(DataProtection, RoundTripsWithAndWithoutEntropy) {
  std::string salt = "task account";
  Blob entropy = EntropyOf(salt);
  for (const std::string &text : {std::string(), std::string("s3cret"), std::string(5000, 'q')}) {
    for (Blob *e : {static_cast<Blob *>(nullptr), &entropy}) {
      SCOPED_TRACE(std::to_string(text.size()) + (e != nullptr ? " with entropy" : ""));
      const std::string blob = Protect(text, e);
      ASSERT_FALSE(blob.empty());
      EXPECT_EQ(blob.find("s3cret"), std::string::npos);
      EXPECT_NE(Protect(text, e), blob);  // a new nonce each time
      std::string back;
      ASSERT_EQ(Unprotect(blob, e, &back), 1);
      EXPECT_EQ(back, text);
    }
  }
  EXPECT_EQ(Mode(dir.File("keys")), 0700);
  EXPECT_EQ(Mode(dir.File("keys/userkey")), 0600);
  CWinCryptAPI api;
  EXPECT_NE(api.IsAvailable(), 0);
}

TEST_F(DataProtection, AnotherEntropyOrAnAlteredBlobIsRefused) {
  std::string salt = "one", other = "two", empty;
  Blob entropy = EntropyOf(salt), otherEntropy = EntropyOf(other), emptyEntropy = EntropyOf(empty);
  const std::string blob = Protect("account password", &entropy);
  const std::string plain = Protect("account password", nullptr);
  ASSERT_FALSE(blob.empty());
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(Unprotect(blob, &otherEntropy), 0);
  EXPECT_EQ(Unprotect(blob, nullptr), 0);
  EXPECT_EQ(Unprotect(plain, &entropy), 0);
  EXPECT_EQ(Unprotect(plain, &emptyEntropy), 1);  // an empty entropy is no entropy
  for (size_t at : {size_t(0), size_t(1), size_t(12), size_t(13), blob.size() - 1}) {
    SCOPED_TRACE(at);
    std::string altered = blob;
    altered[at] ^= 0x20;
    EXPECT_EQ(Unprotect(altered, &entropy), 0);
  }
  for (size_t keep : {size_t(0), size_t(10), size_t(28), blob.size() - 1}) {
    SCOPED_TRACE(keep);
    EXPECT_EQ(Unprotect(blob.substr(0, keep), &entropy), 0);
  }
}

TEST_F(DataProtection, OnlyTheUsersOwnPrivateKeyFileOpensABlob) {
  const std::string blob = Protect("account password", nullptr);
  ASSERT_FALSE(blob.empty());
  // Another key file (as another user's would be) does not open it, and reading makes no key.
  UseKeyFolder("elsewhere");
  EXPECT_EQ(Unprotect(blob, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
  ASSERT_FALSE(Protect("x", nullptr).empty());
  EXPECT_EQ(Unprotect(blob, nullptr), 0);

  // The right key in a file that others may read, or in an open folder, is not used.
  UseKeyFolder("keys");
  ASSERT_EQ(Unprotect(blob, nullptr), 1);
  ::chmod(dir.File("keys/userkey").c_str(), 0644);
  EXPECT_EQ(Unprotect(blob, nullptr), 0);
  ::chmod(dir.File("keys/userkey").c_str(), 0600);
  ::chmod(dir.File("keys").c_str(), 0755);
  EXPECT_EQ(Unprotect(blob, nullptr), 0);
  ::chmod(dir.File("keys").c_str(), 0700);
  ASSERT_EQ(Unprotect(blob, nullptr), 1);
  if (::geteuid() == 0) {
    // A key file that belongs to another user.
    ASSERT_EQ(::chown(dir.File("keys/userkey").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Unprotect(blob, nullptr), 0);
    ASSERT_EQ(::chown(dir.File("keys/userkey").c_str(), 0, 0), 0);
    EXPECT_EQ(Unprotect(blob, nullptr), 1);
  }
}

TEST_F(DataProtection, WithoutAKeyStoreEveryCallFails) {
  custrel_test::WriteBytes(dir.File("plainfile"), "x");
  UseKeyFolder("plainfile/keys");
  CWinCryptAPI api;
  EXPECT_EQ(api.IsAvailable(), 0);
  const unsigned char data[4] = {1, 2, 3, 4};
  Blob out;
  EXPECT_EQ(api.Encrypt(data, sizeof data, out, nullptr), 0);
  EXPECT_EQ(out.pbData, nullptr);
  api.Free(out);
}

}  // namespace
