/*
 * Checks an archive against a detached signature and answers with an empty string or the reason
 * for refusal. CheckUpdateSignature loads the key, the signature and the archive in that order
 * through ReadWholeFile, so a bad key or signature is reported before the large file is read. Each
 * file is held in memory as a whole, which is why each read has a limit. OpenSSL objects belong to
 * unique_ptrs, and the thread's OpenSSL error queue is emptied after each group of calls.
 */
#include "net/upgradesignature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"

namespace custrel::net {

namespace {

constexpr size_t kSignatureSize = 64;
// A PEM public key takes about a hundred bytes; anything much larger is no key file.
constexpr uint64_t kKeyFileLimit = 64 * 1024;
constexpr unsigned kReadStep = 1u << 20;

// The whole file when it holds at most limit bytes; 0 when it cannot be read, -1 when larger.
int ReadWholeFile(const char16_t *path, uint64_t limit, std::string &bytes) {
  // The caller may use the bytes only after a result of 1: a read that fails midway leaves the
  // string at full length, partly zeros.
  bytes.clear();
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return 0;
  const int64_t length = file.length();
  // Tested before the cast, since a negative length would turn into a huge unsigned number and be
  // reported as too large.
  if (length < 0) return 0;
  if (static_cast<uint64_t>(length) > limit) return -1;
  bytes.resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < bytes.size()) {
    // A file of 2.5 MiB is read in steps of 1 MiB, 1 MiB and 0.5 MiB. The minimum is taken as
    // size_t, so a large remainder is not cut to 32 bits first.
    const unsigned step = static_cast<unsigned>(std::min<size_t>(kReadStep, bytes.size() - done));
    const int n = CFileAPI::read_full(file, bytes.data() + done, step);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  // The file grew while it was read: what was read is not what lies there.
  char extra = 0;
  return CFileAPI::read(file, &extra, 1) == 0 ? 1 : 0;
}

struct KeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

EVP_PKEY *ParsePublicKey(const std::string &pem) {
  // The BIO reads the string's own memory, so pem must outlive it. The key returned is the
  // caller's to free.
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

KString Reason(const char16_t *format, const char16_t *path) {
  KString text;
  text.Format(format, path);
  return text;
}

}  // namespace

KString CheckUpdateSignature(const char16_t *archive, const char16_t *signature,
                             const char16_t *publicKeyFile, uint64_t sizeLimit) {
  if (publicKeyFile == nullptr || *publicKeyFile == 0)
    return KString(
        u"no public key for automatic updates is configured (setting "
        u"\"AutomaticUpdatePublicKeyFile\")");
  std::string pem;
  if (ReadWholeFile(publicKeyFile, kKeyFileLimit, pem) != 1)
    return Reason(u"the public key file '%s' cannot be read", publicKeyFile);
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(ParsePublicKey(pem));
  // What OpenSSL noted of a failed parse must not stay behind for the next TLS call to read.
  ERR_clear_error();
  // PEM may equally hold an RSA or EC key, so a successful parse alone is not enough.
  if (key == nullptr || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return Reason(u"the file '%s' holds no Ed25519 public key", publicKeyFile);

  std::string signatureBytes;
  // Both tests are needed: 65 bytes exceed the limit and give -1, while 63 bytes read well and
  // fail on the size.
  if (ReadWholeFile(signature, kSignatureSize, signatureBytes) != 1 ||
      signatureBytes.size() != kSignatureSize)
    return KString(u"the archive has no Ed25519 signature (\"automatic_upgrade.zip.sig\")");

  std::string content;
  const int read = ReadWholeFile(archive, sizeLimit, content);
  if (read < 0) {
    KString text;
    text.Format(
        u"the archive is larger than the limit of %I64u bytes (setting "
        u"\"AutomaticUpdateSizeLimitMB\")",
        sizeLimit);
    return text;
  }
  if (read == 0) return Reason(u"the archive '%s' cannot be read", archive);

  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  const bool matches =
      context != nullptr &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(
          context.get(), reinterpret_cast<const unsigned char *>(signatureBytes.data()),
          signatureBytes.size(), reinterpret_cast<const unsigned char *>(content.data()),
          content.size()) == 1;
  ERR_clear_error();
  if (!matches)
    return Reason(u"its signature does not match the public key of '%s'", publicKeyFile);
  return KString();
}

}  // namespace custrel::net
