// Data protection over the user's key file: AES-256-GCM under the key, the entropy as associated
// data. A blob is a version byte, a random 12-byte nonce, the ciphertext and the 16-byte tag.
#include "archive/crypto/dataprotection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/platform/random.h"
#include "foundation/platform/userkey.h"

namespace pf = custrel::platform;

struct CWinCryptAPI::CRecord {
  // Looked up once in the constructor; Encrypt and Decrypt load the key from this folder again on
  // each call.
  std::string folder;
};

namespace {

constexpr BYTE kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// 1 + 12 + 16 = 29, so 10 bytes of data make a blob of 39, and Decrypt refuses anything shorter
// than 29.
constexpr size_t kOverhead = 1 + kNonce + kTag;

struct UserKey {
  // Wipes the key on every way out of Encrypt and Decrypt, early returns included.
  ~UserKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
  unsigned char bytes[pf::kUserKeyLength];
};

// Runs AES-256-GCM over the input into output; false when the cipher fails or the tag does not
// match on decryption.
bool Gcm(bool encrypt, const unsigned char *key, const unsigned char *nonce,
         const CWinCryptAPI::DATA_BLOB *entropy, const unsigned char *in, size_t size,
         unsigned char *out, unsigned char *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) == 1;
  // A null output makes the bytes associated data: the tag covers them, but they are not
  // encrypted. Encryption and decryption must feed the version first and then the entropy, or the
  // tag will not match.
  ok = ok && EVP_CipherUpdate(ctx, nullptr, &n, &kVersion, 1) == 1;
  if (ok && entropy != nullptr && entropy->cbData > 0)
    ok = EVP_CipherUpdate(ctx, nullptr, &n, entropy->pbData, int(entropy->cbData)) == 1;
  // On decryption the text reaches out before the tag is checked, so the caller must discard it
  // when the result is false.
  if (ok && size > 0) ok = EVP_CipherUpdate(ctx, out, &n, in, int(size)) == 1;
  // EVP_CipherFinal_ex compares the tag, so the expected one must be set before it. On encryption
  // the tag exists only afterwards.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + size, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool UsableEntropy(const CWinCryptAPI::DATA_BLOB *entropy) {
  // A null blob and an empty one both mean no entropy; a length without a pointer is refused.
  return entropy == nullptr || entropy->cbData == 0 || entropy->pbData != nullptr;
}

}  // namespace

CWinCryptAPI::CWinCryptAPI() : m_pRecord(new (std::nothrow) CRecord) {
  if (m_pRecord != nullptr) m_pRecord->folder = pf::UserKeyFolder();
}

CWinCryptAPI::~CWinCryptAPI() { delete m_pRecord; }

int CWinCryptAPI::Encrypt(const unsigned char *data, unsigned long size, DATA_BLOB &out,
                          DATA_BLOB *entropy) {
  // Cleared, not freed: a result of an earlier call has to go through Free first.
  out = DATA_BLOB();
  // The limit keeps the whole blob, overhead included, within the int that OpenSSL takes for
  // lengths.
  if (m_pRecord == nullptr || (data == nullptr && size > 0) || !UsableEntropy(entropy) ||
      size > 0x7FFFFFFFul - kOverhead)
    return 0;
  UserKey key;
  if (pf::LoadUserKey(m_pRecord->folder, key.bytes, true) != pf::UserKeyResult::Ok) return 0;
  auto *blob = static_cast<BYTE *>(std::malloc(size + kOverhead));
  if (blob == nullptr) return 0;
  blob[0] = kVersion;
  // The nonce fills bytes 1 to 12, the ciphertext starts at 13 and the tag at 13 + size. Decrypt
  // relies on the same offsets.
  unsigned char *nonce = blob + 1;
  unsigned char *cipher = nonce + kNonce;
  // GCM needs a nonce that does not repeat under one key, so each call draws a new one and equal
  // data gives different blobs.
  if (!pf::GetRandomBytes(nonce, kNonce) ||
      !Gcm(true, key.bytes, nonce, entropy, data, size, cipher, cipher + size)) {
    std::free(blob);
    return 0;
  }
  out.cbData = DWORD(size + kOverhead);
  out.pbData = blob;
  return 1;
}

int CWinCryptAPI::Decrypt(unsigned char *data, unsigned long size, DATA_BLOB &out,
                          DATA_BLOB *entropy) {
  out = DATA_BLOB();
  if (m_pRecord == nullptr || data == nullptr || size < kOverhead || size > 0x7FFFFFFFul ||
      data[0] != kVersion || !UsableEntropy(entropy))
    return 0;
  UserKey key;
  if (pf::LoadUserKey(m_pRecord->folder, key.bytes, false) != pf::UserKeyResult::Ok) return 0;
  const size_t plainSize = size - kOverhead;
  // One byte more than the text, so that an empty text still has a buffer of its own.
  auto *plain = static_cast<BYTE *>(std::malloc(plainSize + 1));
  if (plain == nullptr) return 0;
  unsigned char tag[kTag];
  std::memcpy(tag, data + 1 + kNonce + plainSize, kTag);
  if (!Gcm(false, key.bytes, data + 1, entropy, data + 1 + kNonce, plainSize, plain, tag)) {
    OPENSSL_cleanse(plain, plainSize + 1);
    std::free(plain);
    return 0;
  }
  out.cbData = DWORD(plainSize);
  out.pbData = plain;
  return 1;
}

void CWinCryptAPI::Free(DATA_BLOB &blob) {
  if (blob.pbData != nullptr) {
    // The content may be decrypted text, so it is wiped while cbData still tells its length.
    OPENSSL_cleanse(blob.pbData, blob.cbData);
    std::free(blob.pbData);
  }
  blob = DATA_BLOB();
}

int CWinCryptAPI::IsAvailable() {
  if (m_pRecord == nullptr) return 0;
  const unsigned char zeros[10] = {};
  DATA_BLOB out;
  // A trial run through the key, the random bytes and the cipher, so a 1 means that a real Encrypt
  // has just worked.
  const int ok = Encrypt(zeros, sizeof zeros, out, nullptr);
  Free(out);
  return ok;
}
