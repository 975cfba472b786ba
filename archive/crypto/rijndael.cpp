// AES-256 file encryption: CBC mode continuing from a random vector through a check block, with
// ciphertext stealing for a final partial block, so that the file is the source plus 32 bytes.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/cipherfiles.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/random.h"

namespace {

using custrel::crypto::CCipherFiles;

constexpr custrel::crypto::CCipherFileTexts kFileTexts{u"Cannot open input file",
                                                       u"Cannot open output file"};

constexpr int kBlock = 16;
constexpr int kKeyLength = 32;
constexpr size_t kPiece = CCipherFiles::kBufferSize;

// What the first block of every file decrypts to. Fixed once: stored files depend on it.
constexpr uint8_t kCheckBlock[kBlock] = {0x52, 0x4A, 0x44, 0x4C, 0x2D, 0x63, 0x75, 0x73,
                                         0x74, 0x72, 0x65, 0x6C, 0x9E, 0x37, 0x79, 0xB9};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A context of AES-256 in the mode, without padding; null when it cannot be made.
CipherContext MakeContext(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                          int encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return nullptr;
  return ctx;
}

// Runs whole blocks through the context; false when the cipher fails.
bool Blocks(EVP_CIPHER_CTX *ctx, const uint8_t *in, uint8_t *out, size_t size) {
  while (size > 0) {
    const int n = static_cast<int>(std::min<size_t>(size, 1u << 30));
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out, &produced, in, n) != 1 || produced != n) return false;
    in += n;
    out += n;
    size -= size_t(n);
  }
  return true;
}

// Holds the key and clears it when done.
struct KeyBuffer {
  explicit KeyBuffer(const char16_t *password)
      : bytes(CPasswordKeyProvider::GetKeyByPassword(password, kKeyLength)) {}
  ~KeyBuffer() {
    if (bytes != nullptr) OPENSSL_cleanse(bytes, kKeyLength);
    delete[] bytes;
  }
  uint8_t *bytes;
};

// A buffer of plaintext (zeroed, on a page as every large I/O buffer) cleared when it goes.
struct SecretBytes {
  explicit SecretBytes(size_t size) : bytes(size, true) {}
  ~SecretBytes() {
    if (bytes) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  uint8_t *data() { return bytes.data(); }
  explicit operator bool() const { return static_cast<bool>(bytes); }
  custrel::platform::CPageBuffer bytes;
};

}  // namespace

int CRijndaelProvider::Encrypt(const char16_t *source, const char16_t *target, const char16_t *,
                               const char16_t *password) {
  KeyBuffer key(password);
  if (key.bytes == nullptr) return Fail(u"Insufficient Memory");
  CCipherFiles files;
  if (const char16_t *error = files.Open(source, target, kFileTexts)) return Fail(error);
  uint8_t iv[kBlock];
  if (!custrel::platform::GetRandomBytes(iv, sizeof iv)) return Fail(u"Cannot encrypt data");
  CipherContext ctx = MakeContext(EVP_aes_256_cbc(), key.bytes, iv, 1);
  if (!ctx) return Fail(u"Cannot encrypt data");
  if (!files.Write(iv, sizeof iv)) return Fail(u"Cannot write data to output file");
  // The plaintext is the check block followed by the source. The last cipher block is held back
  // (at the front of the cipher buffer) until the end shows whether a partial block steals from
  // it; it goes out with the next piece in one write.
  SecretBytes plain(kPiece + kBlock);
  custrel::platform::CPageBuffer cipher(kPiece + 3 * kBlock);
  if (!plain || !cipher) return Fail(u"Insufficient Memory");
  uint8_t *const held = cipher.data();
  bool holding = false;
  std::memcpy(plain.data(), kCheckBlock, kBlock);
  size_t pending = kBlock;
  for (;;) {
    const int64_t got = files.Read(plain.data() + pending, kPiece);
    if (got < 0) return Fail(u"Cannot read data from input file");
    pending += size_t(got);
    const bool last = size_t(got) < kPiece;
    const size_t whole = pending - pending % kBlock;
    if (whole > 0) {
      if (!Blocks(ctx.get(), plain.data(), cipher.data() + kBlock, whole))
        return Fail(u"Cannot encrypt data");
      const bool written =
          holding ? files.Write(held, whole) : files.Write(cipher.data() + kBlock, whole - kBlock);
      if (!written) return Fail(u"Cannot write data to output file");
      std::memcpy(held, cipher.data() + whole, kBlock);
      holding = true;
      std::memmove(plain.data(), plain.data() + whole, pending - whole);
      pending -= whole;
    }
    if (last) break;
  }
  bool written;
  if (pending == 0) {
    written = files.Write(held, kBlock);
  } else {
    // Ciphertext stealing: the zero-padded tail chained to the held block, then the held
    // block's first bytes.
    std::memset(plain.data() + pending, 0, kBlock - pending);
    uint8_t tail[kBlock];
    if (!Blocks(ctx.get(), plain.data(), tail, kBlock)) return Fail(u"Cannot encrypt data");
    written = files.Write(tail, kBlock) && files.Write(held, pending);
  }
  if (!written || !files.Commit()) return Fail(u"Cannot write data to output file");
  SetLastErrorText(u"");
  return 1;
}

int CRijndaelProvider::Decode(const char16_t *source, const char16_t *target, const char16_t *,
                              const char16_t *password) {
  KeyBuffer key(password);
  if (key.bytes == nullptr) return Fail(u"Insufficient Memory");
  CCipherFiles files;
  files.SetPlaintextOutput();
  if (!files.OpenSource(source)) return Fail(kFileTexts.openInput);
  const int64_t length = files.SourceLength();
  // The vector and the check block at least; exactly those two stand for an empty source.
  if (length < 2 * kBlock) return Fail(u"Incorrect input file");
  if (!files.OpenTarget(target)) return Fail(kFileTexts.openOutput);
  uint8_t iv[kBlock];
  if (files.Read(iv, kBlock) != kBlock) return Fail(u"Cannot read data from input file");
  CipherContext chain = MakeContext(EVP_aes_256_cbc(), key.bytes, iv, 0);
  CipherContext single = MakeContext(EVP_aes_256_ecb(), key.bytes, nullptr, 0);
  if (!chain || !single) return Fail(u"Wrong password");
  // The body: whole blocks, of which the last one is the stolen pair's first half when a
  // partial block r ends the file.
  const uint64_t body = uint64_t(length) - kBlock;
  const size_t r = size_t(body % kBlock);
  uint64_t plainBlocks = body / kBlock - (r > 0 ? 1 : 0);  // decoded by the plain chain
  custrel::platform::CPageBuffer cipher(kPiece);
  SecretBytes plain(kPiece);
  if (!cipher || !plain) return Fail(u"Insufficient Memory");
  bool checked = false;
  // Writes decoded bytes, the first block compared with the check block and dropped.
  auto emit = [&](const uint8_t *bytes, size_t size) -> bool {
    if (!checked) {
      if (std::memcmp(bytes, kCheckBlock, kBlock) != 0) {
        SetLastErrorText(u"Wrong password");
        return false;
      }
      checked = true;
      bytes += kBlock;
      size -= kBlock;
    }
    if (!files.Write(bytes, size)) {
      SetLastErrorText(u"Cannot write data to output file");
      return false;
    }
    return true;
  };
  while (plainBlocks > 0) {
    const size_t n = size_t(std::min<uint64_t>(plainBlocks * kBlock, kPiece));
    if (files.Read(cipher.data(), n) != int64_t(n))
      return Fail(u"Cannot read data from input file");
    if (!Blocks(chain.get(), cipher.data(), plain.data(), n)) return Fail(u"Wrong password");
    if (!emit(plain.data(), n)) return 0;
    plainBlocks -= n / kBlock;
  }
  if (r > 0) {
    uint8_t pair[kBlock + kBlock];
    if (files.Read(pair, kBlock + r) != int64_t(kBlock + r))
      return Fail(u"Cannot read data from input file");
    uint8_t d[kBlock];
    if (!Blocks(single.get(), pair, d, kBlock)) return Fail(u"Wrong password");
    // The full block that was stolen from: its stored bytes, completed by the decryption.
    uint8_t completed[kBlock];
    std::memcpy(completed, pair + kBlock, r);
    std::memcpy(completed + r, d + r, kBlock - r);
    uint8_t out[kBlock + kBlock];
    if (!Blocks(chain.get(), completed, out, kBlock)) return Fail(u"Wrong password");
    for (size_t i = 0; i < r; ++i) out[kBlock + i] = uint8_t(d[i] ^ pair[kBlock + i]);
    const bool ok = emit(out, kBlock + r);
    OPENSSL_cleanse(d, sizeof d);
    OPENSSL_cleanse(out, sizeof out);
    if (!ok) return 0;
  }
  if (!files.Commit()) return Fail(u"Cannot write data to output file");
  SetLastErrorText(u"");
  return 1;
}
