// The external encryption module: its export "GetProvider" hands out a provider of AES-256-GCM
// in chunks under a key stretched from the password (scrypt), or under a named data key of the
// keyring. The library passes host paths.
#include <new>
#include <string>
#include <vector>

#include "archive/crypto/securityprovider.h"
#include "plugins/cryptomodule/cryptmodule.h"

namespace {

namespace cm = custrel::cryptmodule;

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const char16_t *text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    uint32_t c = *text;
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[1]) - 0xDC00);
      ++text;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    uint32_t c = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
      c = (uint32_t(b & 0x1F) << 6) | (text[i + 1] & 0x3F);
      n = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < text.size()) {
      c = (uint32_t(b & 0x0F) << 12) | (uint32_t(text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      n = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < text.size()) {
      c = (uint32_t(b & 0x07) << 18) | (uint32_t(text[i + 1] & 0x3F) << 12) |
          (uint32_t(text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (c >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

class CModuleProvider : public CSecurityProvider {
 public:
  int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
              const char16_t *password) override {
    return Result(cm::EncryptFile(Utf8(source), Utf8(target), SecretRing(), Utf8(keyName),
                                  Utf8(password)));
  }
  int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
             const char16_t *password) override {
    return Result(cm::DecodeFile(Utf8(source), Utf8(target), SecretRing(), Utf8(keyName),
                                 Utf8(password)));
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
