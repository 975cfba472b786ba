// The list of agentless computers and its encrypted file.
//
// The file: "CADB", a version byte (1), the key's kind (1: the random key of the settings store,
// 2: a key stretched from the caller's key text), the stretching's rounds (32 bits,
// little-endian; 0 for kind 1), its salt (16 bytes; zeros for kind 1), the nonce (12 bytes), then
// the AES-256-GCM cipher text of the list and its 16-byte tag; the 38 bytes before the cipher
// text are the cipher's additional data. The list is UTF-8 text: "ADBV2", then per computer
// "\n\nADDRESS=...\nUSER=...\nPASSWORD=...\nPORT=...\nSERVICE_NAME=...\nIDLE_TIMEOUT=...\nSSL=...
// \nPUBLIC_SSL=...\nSECRET_SSL=...\nREMOTE_PATH=...\n\nADD\n\n" (the log file is not kept).
//
// The earlier form, read for the move to this one and never written: the same text in ANSI after
// "ADBV1", zero-filled to whole 8-byte blocks and enciphered with Blowfish in ECB mode under the
// key text's ANSI bytes (32, zero-filled), the key text being the caller's or the MD5 of the
// user's name in capital hexadecimal.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/md5.h"
#include "foundation/coding.h"
#include "foundation/fileutil.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "net/agentless.h"

using CComputerData = CAgentlessFileSystem::CComputerData;

const char16_t *const CAgentlessDatabase::KEY_SETTING = u"AgentlessDatabaseKey";

namespace {

constexpr char kMagic[4] = {'C', 'A', 'D', 'B'};
constexpr BYTE kVersion = 1;
constexpr BYTE kStoredKey = 1;
constexpr BYTE kTextKey = 2;
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kHeaderSize = 4 + 1 + 1 + 4 + kSaltSize + kNonceSize;
constexpr size_t kTagSize = 16;
constexpr uint32_t kTextKeyRounds = 200000;
constexpr uint32_t kMaxTextKeyRounds = 10000000;
constexpr char kListMark[] = "ADBV2";
constexpr char kOldListMark[] = "ADBV1";
// Serialises the first save's making of the stored key among the user's processes.
constexpr const char16_t *kKeyLock = u"OrvantaAgentlessDatabaseKeyLock";

// Bytes that are wiped when they go.
class CSecretBytes : public std::vector<unsigned char> {
 public:
  using std::vector<unsigned char>::vector;
  CSecretBytes(const CSecretBytes &) = delete;
  CSecretBytes &operator=(const CSecretBytes &) = delete;
  ~CSecretBytes() {
    if (!empty()) OPENSSL_cleanse(data(), size());
  }
};

bool FromHex(const KString &text, unsigned char *out, size_t count) {
  if (text.GetLength() != static_cast<int>(count * 2)) return false;
  for (size_t i = 0; i < count * 2; ++i) {
    const char16_t c = text[static_cast<int>(i)];
    int v;
    if (c >= u'0' && c <= u'9') {
      v = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      v = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'F') {
      v = c - u'A' + 10;
    } else {
      return false;
    }
    out[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return true;
}

KString ToHex(const unsigned char *bytes, size_t count, bool capitals) {
  KString out;
  for (size_t i = 0; i < count; ++i) {
    KString pair;
    pair.Format(capitals ? u"%02X" : u"%02x", static_cast<unsigned>(bytes[i]));
    out += pair;
  }
  return out;
}

// The random key of the settings store; made (once, under the lock) when create is set.
bool StoredKey(bool create, unsigned char key[32]) {
  if (pConfDB == nullptr) return false;
  CLockSemaphore lock(kKeyLock, 0);
  CLockGuard<CLockSemaphore> guard(lock);
  KString text = pConfDB->GetValue(CAgentlessDatabase::KEY_SETTING);
  if (FromHex(text, key, 32)) return true;
  if (!create || RAND_bytes(key, 32) != 1) return false;
  text = ToHex(key, 32, false);
  pConfDB->SetValue(CAgentlessDatabase::KEY_SETTING, text);
  // The store may have refused the write: only a key that reads back is used.
  return pConfDB->GetValue(CAgentlessDatabase::KEY_SETTING) == text;
}

bool KeyFromText(const char16_t *keyText, const unsigned char *salt, uint32_t rounds,
                 unsigned char key[32]) {
  const KString text(keyText);
  const std::string bytes =
      custrel::Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(text.GetLength())),
                           custrel::LoneSurrogates::kReplace);
  return PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()), salt,
                           static_cast<int>(kSaltSize), static_cast<int>(rounds), EVP_sha256(), 32,
                           key) == 1;
}

bool HasKeyText(const char16_t *key) { return key != nullptr && key[0] != 0; }

// AES-256-GCM over the bytes, in place; the tag is written (encrypt) or checked (decrypt).
bool Cipher(bool encrypt, const unsigned char key[32], const unsigned char *header,
            unsigned char *bytes, size_t size, unsigned char tag[kTagSize]) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  const unsigned char *nonce = header + kHeaderSize - kNonceSize;
  int n = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
          1 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, header, static_cast<int>(kHeaderSize)) == 1;
  if (ok && size > 0)
    ok = EVP_CipherUpdate(ctx, bytes, &n, bytes, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(n) == size;
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  unsigned char rest[16];
  if (ok) ok = EVP_CipherFinal_ex(ctx, rest, &n) == 1 && n == 0;
  if (ok && encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The list's text of a file of the current form; false when it is not proved whole.
bool OpenCurrentForm(const BYTE *file, size_t size, const char16_t *keyText, CSecretBytes &text) {
  if (size < kHeaderSize + kTagSize || std::memcmp(file, kMagic, 4) != 0 || file[4] != kVersion)
    return false;
  unsigned char key[32];
  const uint32_t rounds = custrel::Get32(file + 6);
  bool haveKey = false;
  if (file[5] == kStoredKey) {
    haveKey = StoredKey(false, key);
  } else if (file[5] == kTextKey && HasKeyText(keyText) && rounds >= 1000 &&
             rounds <= kMaxTextKeyRounds) {
    haveKey = KeyFromText(keyText, file + 10, rounds, key);
  }
  if (!haveKey) return false;
  const size_t length = size - kHeaderSize - kTagSize;
  text.assign(file + kHeaderSize, file + kHeaderSize + length);
  unsigned char tag[kTagSize];
  std::memcpy(tag, file + size - kTagSize, kTagSize);
  const bool ok = Cipher(false, key, file, text.data(), text.size(), tag);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

// The earlier form's key text: the caller's, or the MD5 of the user's name.
KString OldKeyText(const char16_t *keyText) {
  if (HasKeyText(keyText)) return KString(keyText);
  const CImmutableANSIString name(GetUserNameW());
  md5_state_t state;
  md5_init(&state);
  md5_append(&state, reinterpret_cast<const unsigned char *>(name.GetData()), name.GetLength());
  unsigned char digest[16];
  md5_finish(&state, digest);
  return ToHex(digest, sizeof digest, true);
}

// The list's text of a file of the earlier form (its zero fill cut off).
void OpenOldForm(const BYTE *file, size_t size, const char16_t *keyText, CSecretBytes &text) {
  const CImmutableANSIString ansi(OldKeyText(keyText));
  uint8_t key[32] = {};
  std::memcpy(key, ansi.GetData(), std::min<size_t>(static_cast<size_t>(ansi.GetLength()), 32));
  CBlowFish cipher;
  cipher.Initialize(key, 32);
  OPENSSL_cleanse(key, sizeof key);
  text.assign(CBlowFish::GetOutputLength(static_cast<uint32_t>(size)), 0);
  if (size > 0) std::memcpy(text.data(), file, size);
  if (!text.empty()) cipher.Decode(text.data(), text.data(), static_cast<uint32_t>(size));
  const auto zero = std::find(text.begin(), text.end(), 0);
  text.resize(static_cast<size_t>(zero - text.begin()));
}

bool BeginsWith(const CSecretBytes &text, const char *mark) {
  const size_t n = std::strlen(mark);
  return text.size() >= n && std::memcmp(text.data(), mark, n) == 0;
}

}  // namespace

CAgentlessDatabase::CAgentlessDatabase() = default;
CAgentlessDatabase::~CAgentlessDatabase() { m_Computers.RemoveAll(1); }

int CAgentlessDatabase::Add(CComputerData &computer) {
  if (!computer.IsValid()) return 0;
  m_Computers.Add(new CComputerData(computer));
  return 1;
}

CComputerData *CAgentlessDatabase::GetFirst() { return m_Computers.GetFirst(); }
CComputerData *CAgentlessDatabase::GetNext() { return m_Computers.GetNext(); }
int CAgentlessDatabase::GetSize() const { return static_cast<int>(m_Computers.GetCount()); }

int CAgentlessDatabase::Read(const char16_t *file, const char16_t *key) {
  CDynamicMemoryBlock content;
  if (file == nullptr || !content.AppendFile(file)) return 0;
  CSecretBytes bytes;
  unsigned codePage = 65001;
  if (!OpenCurrentForm(content.GetData(), content.GetSize(), key, bytes) ||
      !BeginsWith(bytes, kListMark)) {
    OpenOldForm(content.GetData(), content.GetSize(), key, bytes);
    if (!BeginsWith(bytes, kOldListMark)) return 0;
    codePage = 0;
  }
  if (content.GetSize() > 0) OPENSSL_cleanse(content.GetData(), content.GetSize());
  bytes.push_back(0);
  KString text = KString::GetStringFromANSI(reinterpret_cast<const char *>(bytes.data()), codePage);

  // Every computer starts from the defaults: nothing of the one before carries over.
  CComputerData record;
  int start = 0;
  const int length = text.GetLength();
  while (start <= length) {
    int end = text.Find(u'\n', start);
    if (end < 0) end = length;
    KString line = text.Mid(start, end - start);
    start = end + 1;
    if (line.GetLength() > 0 && line[line.GetLength() - 1] == u'\r')
      line = line.Left(line.GetLength() - 1);
    const int eq = line.Find(u'=');
    const KString name = eq < 0 ? line : line.Left(eq);
    if (name == u"ADD") {
      Add(record);
      record.Reset();
      continue;
    }
    if (eq < 0) continue;
    const KString value = line.Mid(eq + 1);
    const int number =
        custrel::LeadingInt(static_cast<const char16_t *>(value), custrel::DecimalBlanks::kC);
    if (name == u"IDLE_TIMEOUT") {
      record.IdleTimeout = number;
    } else if (name == u"PUBLIC_SSL") {
      record.CertificateFile = value;
    } else if (name == u"SECRET_SSL") {
      record.PrivateKeyFile = value;
    } else if (name == u"PORT") {
      record.Port = number;
    } else if (name == u"SERVICE_NAME") {
      record.ServiceName = value;
    } else if (name == u"SSL") {
      record.SSL = number;
    } else if (name == u"ADDRESS") {
      record.Address = value;
    } else if (name == u"USER") {
      record.User = value;
    } else if (name == u"PASSWORD") {
      record.Password = value;
    } else if (name == u"REMOTE_PATH") {
      record.RemotePath = value;
    } else if (name == u"LOG_FILE") {
      record.LogFile = value;
    }
  }
  record.Reset();
  return 1;
}

int CAgentlessDatabase::Save(const char16_t *file, const char16_t *key) {
  if (file == nullptr) return 0;
  KString text(u"ADBV2");
  for (auto *node = m_Computers.GetHeadNode(); node != nullptr; node = node->next) {
    const CComputerData &c = *node->item;
    if (!c.IsValid()) return 0;
    KString block;
    block.Format(
        u"\n\nADDRESS=%s\nUSER=%s\nPASSWORD=%s\nPORT=%u\nSERVICE_NAME=%s\nIDLE_TIMEOUT=%u\nSSL=%u\n"
        u"PUBLIC_SSL=%s\nSECRET_SSL=%s\nREMOTE_PATH=%s\n\nADD\n\n",
        c.Address, c.User, c.Password, static_cast<unsigned>(c.Port), c.ServiceName,
        static_cast<unsigned>(c.IdleTimeout), static_cast<unsigned>(c.SSL), c.CertificateFile,
        c.PrivateKeyFile, c.RemotePath);
    text += block;
  }
  const std::string utf8 =
      custrel::Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(text.GetLength())),
                           custrel::LoneSurrogates::kReplace);
  CSecretBytes out(kHeaderSize + utf8.size() + kTagSize);
  unsigned char *header = out.data();
  std::memcpy(header, kMagic, 4);
  header[4] = kVersion;
  unsigned char keyBytes[32];
  bool haveKey;
  if (HasKeyText(key)) {
    header[5] = kTextKey;
    custrel::Put32(header + 6, kTextKeyRounds);
    haveKey = RAND_bytes(header + 10, static_cast<int>(kSaltSize)) == 1 &&
              KeyFromText(key, header + 10, kTextKeyRounds, keyBytes);
  } else {
    header[5] = kStoredKey;
    custrel::Put32(header + 6, 0);
    haveKey = StoredKey(true, keyBytes);
  }
  haveKey =
      haveKey && RAND_bytes(header + kHeaderSize - kNonceSize, static_cast<int>(kNonceSize)) == 1;
  if (!haveKey) return 0;
  if (!utf8.empty()) std::memcpy(out.data() + kHeaderSize, utf8.data(), utf8.size());
  OPENSSL_cleanse(const_cast<char *>(utf8.data()), utf8.size());
  const bool sealed = Cipher(true, keyBytes, header, out.data() + kHeaderSize, utf8.size(),
                             out.data() + kHeaderSize + utf8.size());
  OPENSSL_cleanse(keyBytes, sizeof keyBytes);
  if (!sealed) return 0;
  CReplacementFile target;
  if (!target.Open(file, true) || !target.Write(out.data(), static_cast<unsigned>(out.size())))
    return 0;
  return target.Commit();
}
