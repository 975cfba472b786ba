// Encryption providers: the interface every cipher of the library sits behind, the choice of a
// provider by name, and the holder through which the engine encrypts and decodes archives.
//
// The external encryption module (a shared object of ours, loaded on first use) hands out objects
// of this same interface through its C function "GetProvider". Everything the module needs of
// CSecurityProvider is therefore defined in this header, so that the module does not link the
// library.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstringarray.h"

class CUSTREL_API CSecurityProvider {
 public:
  // Length of each text field, terminator included.
  static constexpr int FIELD_LENGTH = 1024;

  CSecurityProvider() {
    m_LastError[0] = 0;
    m_PublicKeyRing[0] = 0;
    m_SecretKeyRing[0] = 0;
  }
  CSecurityProvider(const CSecurityProvider &other) = default;
  CSecurityProvider &operator=(const CSecurityProvider &other) = default;
  virtual ~CSecurityProvider() = default;

  // Each operation returns non-zero on success; a failure is described by GetLastErrorText.
  virtual int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
                      const char16_t *password) = 0;
  virtual int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
                     const char16_t *password) = 0;
  // Non-zero when a password alone protects a file; a description of the provider goes to the
  // buffer (FIELD_LENGTH characters) when one is given.
  virtual int IsOnlyPasswordProtection(char16_t *description) = 0;
  // The key names as consecutive zero-terminated names closed by an empty name, or null.
  virtual void AllocKeys(char16_t *&keys) = 0;
  // Releases what AllocKeys handed out and sets the pointer to null.
  virtual void FreeKeys(char16_t *&keys) = 0;
  virtual int GenerateKey(const char16_t *keyName, const char16_t *password, uint32_t size,
                          uint32_t flags) = 0;
  virtual int DeleteKey(const char16_t *keyName) = 0;
  virtual int ExportKeyToFile(const char16_t *keyName, const char16_t *path, int flags) = 0;
  virtual int ImportKeyFromFile(const char16_t *path) = 0;
  virtual const char16_t *GetLastErrorText() = 0;

  // Copies both paths into the fields. A path that does not fit (FIELD_LENGTH - 1 characters)
  // leaves its field empty rather than naming a shortened, different file.
  void SetKeyRingFileNames(const char16_t *publicRing, const char16_t *secretRing) {
    CopyField(m_PublicKeyRing, publicRing);
    CopyField(m_SecretKeyRing, secretRing);
  }
  // Copies the fields out into buffers of FIELD_LENGTH characters; either may be null.
  void GetKeyRingFileNames(char16_t *publicRing, char16_t *secretRing) const {
    if (publicRing != nullptr) CopyField(publicRing, m_PublicKeyRing);
    if (secretRing != nullptr) CopyField(secretRing, m_SecretKeyRing);
  }

 protected:
  void SetLastErrorText(const char16_t *text) { CopyField(m_LastError, text); }

  static void CopyField(char16_t *field, const char16_t *text) {
    int n = 0;
    if (text != nullptr) {
      while (n < FIELD_LENGTH && text[n] != 0) ++n;
      if (n == FIELD_LENGTH) n = 0;
      for (int i = 0; i < n; ++i) field[i] = text[i];
    }
    field[n] = 0;
  }

  char16_t m_LastError[FIELD_LENGTH];
  char16_t m_PublicKeyRing[FIELD_LENGTH];
  char16_t m_SecretKeyRing[FIELD_LENGTH];
};

// The module's export: a new provider, or null.
extern "C" {
using GetProviderFunction = CSecurityProvider *(*)();
}

// The choice of a provider by name.
class CUSTREL_API CCustrelCrypt {
 public:
  // "BLOWFISH", "AES" and "GNUPG" (without regard to case) give the built-in providers; when the
  // built-in one cannot be made the result is null, never another cipher. Any other name, and no
  // name, give the external module's provider, or null without the module. The provider's
  // keyring paths are "pubring" and "secring" in the data folder; GnuPG's home is "GnuPG\" there,
  // with its own keyrings (GnuPG keyrings left in the data folder by earlier releases move there).
  static CSecurityProvider *GetProvider(const char16_t *name);
  // Destroys the provider (when not null) and sets the pointer to null.
  static void Free(CSecurityProvider *&provider);
  // Non-zero when the external module hands out a provider.
  static int IsAvailable();
  // The key names of the external module's provider, sorted; their number. 0 (the array left as
  // it was) without a provider.
  static int GetKeys(KStringArray &keys);
};

// The holder through which the engine encrypts and decodes: the external module's provider, for
// one use, owned and released by the holder.
class CUSTREL_API CCustrelCryptProvider {
 public:
  CCustrelCryptProvider() : m_pProvider(CCustrelCrypt::GetProvider(nullptr)) {}
  CCustrelCryptProvider(const CCustrelCryptProvider &) = delete;
  CCustrelCryptProvider &operator=(const CCustrelCryptProvider &) = delete;
  virtual ~CCustrelCryptProvider() { CCustrelCrypt::Free(m_pProvider); }

  int IsAvailable() const { return m_pProvider != nullptr ? 1 : 0; }
  CSecurityProvider *operator->() const { return m_pProvider; }

 private:
  CSecurityProvider *m_pProvider;
};
