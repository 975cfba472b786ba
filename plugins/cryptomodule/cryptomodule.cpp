// The external encryption module: its export "GetProvider" hands out a provider of AES-256-GCM
// in chunks under a key stretched from the password (scrypt), or under a named data key of the
// keyring. The library passes host paths.
#include <new>
#include <string>
#include <vector>

#include "archive/crypto/securityprovider.h"
#include "foundation/coding.h"
#include "plugins/cryptomodule/cryptmodule.h"

namespace {

namespace cm = custrel::cryptmodule;

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const char16_t *text) {
  return text == nullptr
             ? std::string()
             : custrel::Utf16ToUtf8(std::u16string_view(text), custrel::LoneSurrogates::kReplace);
}

// UTF-8 to UTF-16; each ill-formed sequence becomes U+FFFD.
std::u16string Utf16(const std::string &text) { return custrel::Utf8ToUtf16(text); }

class CModuleProvider : public CSecurityProvider {
 public:
  int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
              const char16_t *password) override {
    return Result(
        cm::EncryptFile(Utf8(source), Utf8(target), SecretRing(), Utf8(keyName), Utf8(password)));
  }
  int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
             const char16_t *password) override {
    return Result(
        cm::DecodeFile(Utf8(source), Utf8(target), SecretRing(), Utf8(keyName), Utf8(password)));
  }
  // A password alone is enough; named keys of the keyring are offered besides.
  int IsOnlyPasswordProtection(char16_t *description) override {
    if (description != nullptr) CopyField(description, u"AES-256-GCM");
    return 1;
  }
  void AllocKeys(char16_t *&keys) override {
    keys = nullptr;
    std::vector<std::string> names;
    if (!Result(cm::ListKeys(SecretRing(), names)) || names.empty()) return;
    std::u16string block;
    for (const std::string &name : names) block += Utf16(name) + u'\0';
    block += u'\0';
    keys = new (std::nothrow) char16_t[block.size()];
    if (keys != nullptr) block.copy(keys, block.size());
  }
  void FreeKeys(char16_t *&keys) override {
    delete[] keys;
    keys = nullptr;
  }
  // The size is 0 or 256 (bits of the data key); no flags are defined.
  int GenerateKey(const char16_t *keyName, const char16_t *password, uint32_t size,
                  uint32_t flags) override {
    if ((size != 0 && size != 256) || flags != 0) return Result("Unsupported key size");
    return Result(cm::GenerateKey(SecretRing(), Utf8(keyName), Utf8(password)));
  }
  int DeleteKey(const char16_t *keyName) override {
    return Result(cm::DeleteKey(SecretRing(), Utf8(keyName)));
  }
  // The exported key stays sealed under its password; the flags are not used.
  int ExportKeyToFile(const char16_t *keyName, const char16_t *path, int) override {
    return Result(cm::ExportKey(SecretRing(), Utf8(keyName), Utf8(path)));
  }
  int ImportKeyFromFile(const char16_t *path) override {
    return Result(cm::ImportKey(SecretRing(), Utf8(path)));
  }
  const char16_t *GetLastErrorText() override { return m_LastError; }

 private:
  std::string SecretRing() const { return Utf8(m_SecretKeyRing); }
  int Result(const cm::Error &error) {
    SetLastErrorText(Utf16(error).c_str());
    return error.empty() ? 1 : 0;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CSecurityProvider *GetProvider() {
  return new (std::nothrow) CModuleProvider;
}
