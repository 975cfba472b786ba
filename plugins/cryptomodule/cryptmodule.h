// The inner parts of the external encryption module: key derivation, the encrypted file format
// and the keyring. Paths are host paths (UTF-8); the library maps its own paths before a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace custrel::cryptmodule {

constexpr size_t kKeyLength = 32;
constexpr size_t kSaltLength = 16;

// Key bytes that are wiped when they go.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey &) = delete;
  SecretKey &operator=(const SecretKey &) = delete;
  ~SecretKey();
  uint8_t *data() { return bytes_; }
  const uint8_t *data() const { return bytes_; }

 private:
  uint8_t bytes_[kKeyLength] = {};
};

// The error of a failed operation, in the provider's words; empty on success.
using Error = std::string;

// The scrypt cost (log2 of N): CUSTREL_CRYPT_COST when it holds a number from 10 to 20, else 15
// (about 100 ms on a current machine). Files and keys record their own cost.
int StretchCost();
// scrypt (r = 8, p = 1) of the password's UTF-8 bytes. False when the cost is out of range or the
// derivation fails.
bool StretchPassword(const std::string &password, const uint8_t *salt, int cost, SecretKey &key);
// HKDF-SHA256 of the key, the salt and the label, length bytes.
bool ExpandKey(const SecretKey &key, const uint8_t *salt, const std::string &label, uint8_t *out,
               size_t length);
bool RandomBytes(uint8_t *out, size_t length);
// AES-256-GCM with a 12-byte nonce and a 16-byte tag behind the ciphertext (sealed is
// plain.size() + 16 bytes). Open fails when the tag does not match.
bool Seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
          const uint8_t *plain, size_t length, uint8_t *sealed);
bool Open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
          const uint8_t *sealed, size_t length, uint8_t *plain);

// Files: the whole contents of a file, and a file written beside its target, with mode 0600, and
// renamed over it only when complete.
// ReadWholeFile sets missing when the file is not there.
bool ReadWholeFile(const std::string &path, std::string &contents, bool *missing = nullptr);
bool WriteFileAtomically(const std::string &path, const std::string &contents);

// Encrypts or decodes one file: with a key name under that key of the keyring (unwrapped with the
// password), else under the password alone.
Error EncryptFile(const std::string &source, const std::string &target,
                  const std::string &secretRing, const std::string &keyName,
                  const std::string &password);
Error DecodeFile(const std::string &source, const std::string &target,
                 const std::string &secretRing, const std::string &keyName,
                 const std::string &password);

// The keyring: named data keys, each wrapped under its own password.
Error ListKeys(const std::string &secretRing, std::vector<std::string> &names);
Error GenerateKey(const std::string &secretRing, const std::string &name,
                  const std::string &password);
Error DeleteKey(const std::string &secretRing, const std::string &name);
Error ExportKey(const std::string &secretRing, const std::string &name, const std::string &path);
Error ImportKey(const std::string &secretRing, const std::string &path);
// The data key of the name, unwrapped with the password.
Error UnwrapKey(const std::string &secretRing, const std::string &name, const std::string &password,
                SecretKey &key);

}  // namespace custrel::cryptmodule
