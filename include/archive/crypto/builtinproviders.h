// The built-in file ciphers: AES-256 in CBC mode with ciphertext stealing, and Blowfish in ECB
// mode, each under a key made from the password alone. Stored archives depend on both formats,
// which carry no salt, no key stretching and no integrity check: new sets use the external
// module instead.
#pragma once

#include <cstdint>

#include "archive/crypto/securityprovider.h"
#include "custrel_export.h"

// The published Blowfish cipher (16 rounds, tables from the digits of pi). A block is two 32-bit
// words read little-endian from its bytes 0-3 and 4-7; the FTP and agentless clients rely on that
// order on the wire.
class CUSTREL_API CBlowFish {
 public:
  CBlowFish();
  CBlowFish(const CBlowFish &) = delete;
  CBlowFish &operator=(const CBlowFish &) = delete;
  virtual ~CBlowFish();

  // The published key schedule over the key bytes (1 to 56 are meaningful; more are folded in).
  void Initialize(const uint8_t *key, int length);
  // The length rounded up to a multiple of 8.
  static uint32_t GetOutputLength(uint32_t length);
  // Copies length bytes into the target (which may be the source), zero-fills the last block and
  // enciphers every block. The rounded length; 0 for a length of 0.
  uint32_t Encode(const uint8_t *source, uint8_t *target, uint32_t length);
  // Copies and deciphers the rounded-up number of blocks (both buffers must hold them); returns
  // the length as given.
  uint32_t Decode(const uint8_t *source, uint8_t *target, uint32_t length);

  void EncipherBlock(uint32_t &left, uint32_t &right) const;
  void DecipherBlock(uint32_t &left, uint32_t &right) const;

 private:
  uint32_t F(uint32_t x) const;

  uint32_t *m_pPArray;  // 18 words
  uint32_t *m_pSBoxes;  // 4 x 256 words
};

// The key rule of the built-in providers: the CRC-32 of the password's ANSI bytes fills the key
// as little-endian words, then the first bytes of the password's UTF-16 text (as many as its ANSI
// length, at most the key's length) are copied over the start.
class CUSTREL_API CPasswordKeyProvider : public CSecurityProvider {
 public:
  int IsOnlyPasswordProtection(char16_t *description) override;
  void AllocKeys(char16_t *&keys) override;
  void FreeKeys(char16_t *&keys) override;
  int GenerateKey(const char16_t *, const char16_t *, uint32_t, uint32_t) override { return 0; }
  int DeleteKey(const char16_t *) override { return 0; }
  int ExportKeyToFile(const char16_t *, const char16_t *, int) override { return 0; }
  int ImportKeyFromFile(const char16_t *) override { return 0; }
  const char16_t *GetLastErrorText() override { return m_LastError; }

  // A new[] buffer of length bytes built by the rule above (the caller deletes it), or null.
  static uint8_t *GetKeyByPassword(const char16_t *password, int length);

 protected:
  explicit CPasswordKeyProvider(const char16_t *name) : m_Name(name) {}
  // Sets the error text; the result of a failed operation (0).
  int Fail(const char16_t *text) {
    SetLastErrorText(text);
    return 0;
  }

 private:
  const char16_t *m_Name;
};

// AES-256-CBC with ciphertext stealing: a random vector, an encrypted check block, then the
// source; the file is the source's length plus 32 bytes. An empty source gives the vector and
// the check block alone, and such a 32-byte file decodes to an empty file.
class CUSTREL_API CRijndaelProvider : public CPasswordKeyProvider {
 public:
  CRijndaelProvider() : CPasswordKeyProvider(u"Rijndael") {}
  int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
              const char16_t *password) override;
  int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
             const char16_t *password) override;
};

// Blowfish in ECB mode: an encrypted check block, then the source in 64 KiB pieces, the last
// block padded with zero bytes (the length is not stored).
class CUSTREL_API CBlowFishProvider : public CPasswordKeyProvider {
 public:
  CBlowFishProvider() : CPasswordKeyProvider(u"blowfish") {}
  int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
              const char16_t *password) override;
  int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
             const char16_t *password) override;
};
