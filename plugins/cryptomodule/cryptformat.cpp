// Key derivation and the encrypted file format of the external module.
//
// A file is a 56-byte header and then chunks. The header: the magic "CUSTRELX", the version (1),
// the mode (1: the password alone, 2: a data key of the keyring), the scrypt cost, r and p (mode
// 1), three zero bytes, the chunk size (32 bits, little-endian), four zero bytes, a random 16-byte
// salt, and 16 check bytes derived from the key and the first 40 header bytes (a wrong password
// shows there). Each chunk is up to chunk-size bytes of AES-256-GCM ciphertext and its tag; its
// nonce is the chunk's number (64 bits, big-endian) and a final flag (32 bits), its associated
// data the header. Reordered, dropped, added or altered chunks, and a file cut anywhere, fail.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plugins/cryptomodule/cryptmodule.h"

namespace custrel::cryptmodule {

namespace {

constexpr char kMagic[8] = {'C', 'U', 'S', 'T', 'R', 'E', 'L', 'X'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kModePassword = 1;
constexpr uint8_t kModeKeyring = 2;
constexpr size_t kHeader = 56;
// The bytes before the check value: 8 magic, version, mode, 3 scrypt settings, 3 zeros, 4 chunk
// size, 4 zeros and 16 salt make 40. It is also the offset of the check bytes, so 40 + 16 gives
// kHeader.
constexpr size_t kHeaderSigned = 40;
constexpr size_t kTag = 16;
// DecodeFile accepts just this size, so another value here would make files already written
// unreadable.
constexpr uint32_t kChunk = 65536;
constexpr int kScryptR = 8;
constexpr int kScryptP = 1;
// Bounds for log2 of N, so N runs from 1024 to 1048576. At r = 8 the upper bound already takes 128
// * 8 * 2^20 bytes, 1 GiB, for one derivation.
constexpr int kMinCost = 10;
constexpr int kMaxCost = 20;

struct KdfFree {
  void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Shared by scrypt and HKDF, which differ in name and params alone. The context holds its own
// reference to the algorithm, so kdf can be released before the derivation runs.
bool Derive(const char *name, OSSL_PARAM *params, uint8_t *out, size_t length) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  return ctx && EVP_KDF_derive(ctx.get(), out, length, params) == 1;
}

// Runs one message in either direction. tag is an output when sealing and an input when opening.
// On a failed open, out may already hold unverified plaintext, so a caller must not use it unless
// the result is true.
bool Gcm(bool seal, const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
         const uint8_t *in, size_t length, uint8_t *out, uint8_t *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1;
  // A null output pointer tells OpenSSL that the input is associated data: authenticated, but not
  // encrypted.
  ok = ok && (aadLength == 0 || EVP_CipherUpdate(ctx, nullptr, &n, aad, int(aadLength)) == 1);
  ok = ok && (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1);
  // The expected tag has to be set before the final call, because that call makes the comparison.
  // When sealing, the tag exists only after the final call, hence the mirrored step below.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + length, &n) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_Fd(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { Close(); }
  int get() const { return m_Fd; }
  void Reset(int fd) {
    Close();
    m_Fd = fd;
  }
  // Forgets the descriptor before closing it, so that a failed close is not repeated by the
  // destructor. Holding no descriptor counts as success. Commit needs the result, since a delayed
  // write error may surface at close.
  bool Close() {
    const int fd = m_Fd;
    m_Fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_Fd;
};

// Fills the buffer unless the file ends first; -1 on an error.
ssize_t ReadFull(int fd, uint8_t *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A count below size therefore means the end of the file, not just a short read. The chunk
    // loops and ReadWholeFile depend on this.
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

// A write may take fewer bytes than asked, so the rest is offered again until nothing is left.
// False can leave part of the bytes written.
bool WriteFull(int fd, const uint8_t *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

// A new file beside the target (mode 0600) that takes the target's place only when committed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  // A non-empty m_Temp marks a file not yet committed, so every early return in the callers
  // removes its partial output.
  ~PendingFile() {
    if (!m_Temp.empty()) {
      m_Fd.Close();
      ::unlink(m_Temp.c_str());
    }
  }
  // Tries up to 16 random names and retries only when the name is taken; another error ends it at
  // once. Bytes 0a 1b 2c 3d give the suffix ".0a1b2c3d.tmp", 13 characters. The file lies in the
  // target's own folder, so the later rename stays within one file system.
  bool Create(const std::string &target) {
    target_ = target;
    for (int attempt = 0; attempt < 16; ++attempt) {
      uint8_t tag[4];
      if (!RandomBytes(tag, sizeof tag)) return false;
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x.tmp", tag[0], tag[1], tag[2], tag[3]);
      const std::string name = target + suffix;
      const int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        m_Fd.Reset(fd);
        // Recorded only once the open has succeeded, so the destructor cannot unlink a file that
        // belongs to someone else.
        m_Temp = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  int fd() const { return m_Fd.get(); }
  bool Commit() {
    // The order matters: the data is flushed to disk and the descriptor closed without error
    // before the rename makes the file visible under the target's name. On failure m_Temp stays
    // set and the destructor removes the file.
    if (::fsync(m_Fd.get()) != 0 || !m_Fd.Close() || ::rename(m_Temp.c_str(), target_.c_str()) != 0)
      return false;
    m_Temp.clear();
    return true;
  }

 private:
  std::string target_, m_Temp;
  Fd m_Fd;
};

// A chunk buffer wiped when it goes.
struct Buffer {
  // Sized once and not grown, as a reallocation would leave an unwiped copy behind. The chunk
  // loops swap the vectors of two Buffers, and each vector is still wiped by the one that ends up
  // holding it.
  explicit Buffer(size_t size) : bytes(size) {}
  ~Buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  uint8_t *data() { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

// Chunk 258 as the last one gives 00 00 00 00 00 00 01 02, 00 00 00 01. With the flag in the
// nonce, a file cut at a chunk boundary fails, because its new last chunk was sealed with the flag
// 0.
void ChunkNonce(uint64_t index, bool final, uint8_t nonce[12]) {
  for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(index >> (56 - 8 * i));
  nonce[8] = nonce[9] = nonce[10] = 0;
  nonce[11] = final ? 1 : 0;
}

// The file key and the header's check bytes from the master key (a stretched password or a
// data key) and the header.
bool FileKeys(const SecretKey &master, const uint8_t *header, SecretKey &fileKey, uint8_t *check) {
  const uint8_t *salt = header + 24;
  // Built with an explicit length, since the header contains zero bytes that would end a C string.
  const std::string label(reinterpret_cast<const char *>(header), kHeaderSigned);
  // Different labels give unrelated outputs from one master key, so the check bytes can stand in
  // the file without giving away the file key. The random salt makes a new file key for each file,
  // which lets the chunk numbers start at 0 every time.
  return ExpandKey(master, salt, "custrel file key", fileKey.data(), kKeyLength) &&
         ExpandKey(master, salt, "custrel file check" + label, check, 16);
}

}  // namespace

// OPENSSL_cleanse rather than memset, which may be optimised away on an object about to end.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

int StretchCost() {
  const char *text = std::getenv("CUSTREL_CRYPT_COST");
  if (text != nullptr && *text != 0) {
    char *end = nullptr;
    const long cost = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "12" is taken, while "12x", "25" and an
    // overflowing value fall back to 15.
    if (end != nullptr && *end == 0 && cost >= kMinCost && cost <= kMaxCost) return int(cost);
  }
  return 15;
}

bool StretchPassword(const std::string &password, const uint8_t *salt, int cost, SecretKey &key) {
  // Checked before the shift and the memory sum below, both of which depend on it.
  if (cost < kMinCost || cost > kMaxCost) return false;
  uint64_t n = uint64_t(1) << cost;
  uint32_t r = kScryptR, p = kScryptP;
  // scrypt needs about 128 * r * N bytes: at cost 15 that is 128 * 8 * 32768, or 32 MiB. The extra
  // 16 MiB covers its smaller buffers; OpenSSL's default limit of 32 MiB would refuse this cost.
  uint64_t maxmem = 128 * r * n + (uint64_t(1) << 24);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char *>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt),
                                        kSaltLength),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  return Derive("SCRYPT", params, key.data(), kKeyLength);
}

bool ExpandKey(const SecretKey &key, const uint8_t *salt, const std::string &label, uint8_t *out,
               size_t length) {
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()), kKeyLength),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), kSaltLength),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char *>(label.data()), label.size()),
                         OSSL_PARAM_construct_end()};
  return Derive("HKDF", params, out, length);
}

bool RandomBytes(uint8_t *out, size_t length) { return RAND_bytes(out, int(length)) == 1; }

bool Seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
          const uint8_t *plain, size_t length, uint8_t *sealed) {
  return Gcm(true, key, nonce, aad, aadLength, plain, length, sealed, sealed + length);
}

bool Open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
          const uint8_t *sealed, size_t length, uint8_t *plain) {
  // length excludes the tag, which lies directly behind the ciphertext. It is copied because
  // sealed is const and Gcm takes a writable tag.
  uint8_t tag[kTag];
  std::memcpy(tag, sealed + length, kTag);
  return Gcm(false, key, nonce, aad, aadLength, sealed, length, plain, tag);
}

bool ReadWholeFile(const std::string &path, std::string &contents, bool *missing) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read straight after the open, before another call can change it. This tells an absent
  // file from one that cannot be opened.
  if (missing != nullptr) *missing = fd.get() < 0 && errno == ENOENT;
  if (fd.get() < 0) return false;
  contents.clear();
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    contents.append(reinterpret_cast<const char *>(buffer), size_t(n));
    if (size_t(n) < sizeof buffer) break;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

bool WriteFileAtomically(const std::string &path, const std::string &contents) {
  // The folder of a keyring or key file is made private when it is missing.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    // Makes each level in turn: for "/a/b/key" the folder is "/a/b", and the stops at 2 and 4 make
    // "/a" and then "/a/b". Starting at 1 skips the root's slash, and a level that exists already
    // is accepted.
    for (size_t at = 1; at <= folder.size(); ++at) {
      if (at != folder.size() && folder[at] != '/') continue;
      if (::mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  PendingFile file;
  return file.Create(path) &&
         WriteFull(file.fd(), reinterpret_cast<const uint8_t *>(contents.data()),
                   contents.size()) &&
         file.Commit();
}

Error EncryptFile(const std::string &source, const std::string &target,
                  const std::string &secretRing, const std::string &keyName,
                  const std::string &password) {
  if (password.empty()) return "No password given";
  uint8_t header[kHeader] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  header[8] = kVersion;
  header[9] = keyName.empty() ? kModePassword : kModeKeyring;
  // Lowest byte first: 65536 is stored as 00 00 01 00.
  for (int i = 0; i < 4; ++i) header[16 + i] = uint8_t(kChunk >> (8 * i));
  if (!RandomBytes(header + 24, kSaltLength)) return "Cannot encrypt data";
  SecretKey master;
  if (keyName.empty()) {
    const int cost = StretchCost();
    // The scrypt settings must be in place before FileKeys runs, as the check bytes cover them. In
    // keyring mode these three bytes stay zero.
    header[10] = uint8_t(cost);
    header[11] = kScryptR;
    header[12] = kScryptP;
    if (!StretchPassword(password, header + 24, cost, master)) return "Cannot derive the key";
  } else {
    Error error = UnwrapKey(secretRing, keyName, password, master);
    if (!error.empty()) return error;
  }
  SecretKey fileKey;
  // Fills the last 16 header bytes. From here the header is complete and must not change, because
  // every chunk takes all 56 bytes as associated data.
  if (!FileKeys(master, header, fileKey, header + kHeaderSigned)) return "Cannot derive the key";

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return "Cannot open input file";
  PendingFile out;
  if (!out.Create(target)) return "Cannot open output file";
  if (!WriteFull(out.fd(), header, kHeader)) return "Cannot write data to output file";
  // Two chunk buffers: the next chunk is read before the current one is sealed, so that the last
  // chunk is known as such.
  Buffer current(kChunk), next(kChunk), sealed(kChunk + kTag);
  // An empty source gives 0 here and still yields one final chunk that is just a tag, so its
  // encrypted file is 56 + 16 = 72 bytes.
  ssize_t have = ReadFull(in.get(), current.data(), kChunk);
  if (have < 0) return "Cannot read data from input file";
  for (uint64_t index = 0;; ++index) {
    ssize_t following = 0;
    // Only a full chunk can have a successor. A source of 70000 bytes gives chunks of 65536 and
    // 4464; one of exactly 65536 reads 0 bytes next, so its single full chunk is the final one.
    if (size_t(have) == kChunk) {
      following = ReadFull(in.get(), next.data(), kChunk);
      if (following < 0) return "Cannot read data from input file";
    }
    const bool final = following == 0;
    uint8_t nonce[12];
    ChunkNonce(index, final, nonce);
    if (!Seal(fileKey.data(), nonce, header, kHeader, current.data(), size_t(have), sealed.data()))
      return "Cannot encrypt data";
    if (!WriteFull(out.fd(), sealed.data(), size_t(have) + kTag))
      return "Cannot write data to output file";
    if (final) break;
    std::swap(current.bytes, next.bytes);
    have = following;
  }
  if (!out.Commit()) return "Cannot write data to output file";
  return Error();
}

Error DecodeFile(const std::string &source, const std::string &target,
                 const std::string &secretRing, const std::string &keyName,
                 const std::string &password) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return "Cannot open input file";
  uint8_t header[kHeader];
  const ssize_t got = ReadFull(in.get(), header, kHeader);
  if (got < 0) return "Cannot read data from input file";
  if (size_t(got) < kHeader || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return "Incorrect input file";
  uint32_t chunk = 0;
  for (int i = 0; i < 4; ++i) chunk |= uint32_t(header[16 + i]) << (8 * i);
  if (header[8] != kVersion) return "The file was written by a newer version";
  if (chunk != kChunk || (header[9] != kModePassword && header[9] != kModeKeyring))
    return "Incorrect input file";
  SecretKey master;
  if (header[9] == kModePassword) {
    // The cost comes from the file and sets the memory and time of the derivation, so it is
    // bounded before any stretching.
    if (header[11] != kScryptR || header[12] != kScryptP || header[10] < kMinCost ||
        header[10] > kMaxCost)
      return "Incorrect input file";
    if (password.empty()) return "No password given";
    if (!StretchPassword(password, header + 24, header[10], master)) return "Cannot derive the key";
  } else {
    // The header records the mode but not the key's name, so the caller has to supply it.
    if (keyName.empty()) return "The file was encrypted with a key of the keyring: name the key";
    Error error = UnwrapKey(secretRing, keyName, password, master);
    if (!error.empty()) return error;
  }
  SecretKey fileKey;
  uint8_t check[16];
  if (!FileKeys(master, header, fileKey, check)) return "Cannot derive the key";
  // Compared in constant time, before the target's temporary file is made. Altering one of the
  // first 40 header bytes that passed the tests above also ends here, as the check bytes depend on
  // them.
  if (CRYPTO_memcmp(check, header + kHeaderSigned, sizeof check) != 0) return "Wrong password";

  PendingFile out;
  if (!out.Create(target)) return "Cannot open output file";
  Buffer current(kChunk + kTag), next(kChunk + kTag), plain(kChunk);
  ssize_t have = ReadFull(in.get(), current.data(), kChunk + kTag);
  if (have < 0) return "Cannot read data from input file";
  for (uint64_t index = 0;; ++index) {
    // Even an empty file has one tag, so a file that stops right after the header is refused
    // instead of decoding to nothing.
    if (size_t(have) < kTag) return "The file is damaged or truncated";
    ssize_t following = 0;
    if (size_t(have) == kChunk + kTag) {
      following = ReadFull(in.get(), next.data(), kChunk + kTag);
      if (following < 0) return "Cannot read data from input file";
    }
    // The end of the input decides the flag. After a cut, a chunk sealed with 0 is opened with 1;
    // with data added behind a full last chunk, one sealed with 1 is opened with 0. Either way the
    // tag does not match.
    const bool final = following == 0;
    uint8_t nonce[12];
    ChunkNonce(index, final, nonce);
    const size_t length = size_t(have) - kTag;
    if (!Open(fileKey.data(), nonce, header, kHeader, current.data(), length, plain.data()))
      return "The file is damaged or truncated";
    // Each chunk is written after its tag has matched, and to the temporary file. The target is
    // replaced only once the final chunk has passed, so damage late in the file leaves an existing
    // target as it was.
    if (!WriteFull(out.fd(), plain.data(), length)) return "Cannot write data to output file";
    if (final) break;
    std::swap(current.bytes, next.bytes);
    have = following;
  }
  if (!out.Commit()) return "Cannot write data to output file";
  return Error();
}

}  // namespace custrel::cryptmodule
