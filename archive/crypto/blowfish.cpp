// The Blowfish cipher as published (16 rounds), and the Blowfish file provider: a check block,
// then the source in 64 KiB pieces in ECB mode, the last block padded with zero bytes.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/crypto/blowfish_tables.h"
#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/cipherfiles.h"
#include "foundation/coding.h"
#include "foundation/platform/pagebuffer.h"

namespace {

using custrel::crypto::CCipherFiles;

// Encrypt and Decode share these texts, so a file that will not open is reported in the same words
// in both directions.
constexpr custrel::crypto::CCipherFileTexts kFileTexts{u"Can't open input file",
                                                       u"Can't open output file"};

constexpr int kRounds = 16;
constexpr int kKeyLength = 16;
// A multiple of 8, so a full piece encodes in place to exactly its own size. A shorter last piece
// grows by at most 7 bytes and still fits the buffer.
constexpr uint32_t kPiece = 65536;

// What the first 16 bytes of every file decrypt to. Fixed once: stored files depend on it.
constexpr uint8_t kCheckBlock[16] = {0x42, 0x46, 0x43, 0x4B, 0x2D, 0x63, 0x75, 0x73,
                                     0x74, 0x72, 0x65, 0x6C, 0x3C, 0x6E, 0xF3, 0x72};

// Zeroes a key or plaintext buffer when it goes.
void Wipe(void *bytes, size_t size) {
  // The volatile pointer keeps the compiler from dropping the stores as writes to memory that is
  // about to be freed.
  volatile auto *p = static_cast<volatile uint8_t *>(bytes);
  while (size-- > 0) *p++ = 0;
}

}  // namespace

CBlowFish::CBlowFish() : m_pPArray(new uint32_t[18]), m_pSBoxes(new uint32_t[4 * 256]) {
  // No key is mixed in yet: Initialize has to run before the first block is processed.
  std::memcpy(m_pPArray, custrel::crypto::kBlowfishInitialP, sizeof(uint32_t) * 18);
  std::memcpy(m_pSBoxes, custrel::crypto::kBlowfishInitialS, sizeof(uint32_t) * 4 * 256);
}

CBlowFish::~CBlowFish() {
  Wipe(m_pPArray, sizeof(uint32_t) * 18);
  Wipe(m_pSBoxes, sizeof(uint32_t) * 4 * 256);
  delete[] m_pPArray;
  delete[] m_pSBoxes;
}

uint32_t CBlowFish::F(uint32_t x) const {
  const uint32_t *s = m_pSBoxes;
  // The bytes of x, highest first, each index their own 256-word quarter of the flat array. For x
  // = 0x01020304 the words are s[1], s[256 + 2], s[512 + 3] and s[768 + 4]. The sums have to wrap
  // modulo 2^32, which uint32_t gives.
  return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) +
         s[768 + (x & 0xFF)];
}

void CBlowFish::EncipherBlock(uint32_t &left, uint32_t &right) const {
  uint32_t l = left, r = right;
  for (int i = 0; i < kRounds; ++i) {
    l ^= m_pPArray[i];
    r ^= F(l);
    std::swap(l, r);
  }
  // The loop also swaps after its last round. This swap takes that one back, so that P[16] meets r
  // and P[17] meets l.
  std::swap(l, r);
  r ^= m_pPArray[kRounds];
  l ^= m_pPArray[kRounds + 1];
  left = l;
  right = r;
}

void CBlowFish::DecipherBlock(uint32_t &left, uint32_t &right) const {
  uint32_t l = left, r = right;
  // The same network with the P words taken backwards: 17 down to 2 in the sixteen rounds, then 1
  // and 0 after the swap. This undoes EncipherBlock under the same tables.
  for (int i = kRounds + 1; i > 1; --i) {
    l ^= m_pPArray[i];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= m_pPArray[1];
  l ^= m_pPArray[0];
  left = l;
  right = r;
}

void CBlowFish::Initialize(const uint8_t *key, int length) {
  // Starting again from the published tables makes the result depend on this key alone, so an
  // object can be keyed more than once.
  std::memcpy(m_pPArray, custrel::crypto::kBlowfishInitialP, sizeof(uint32_t) * 18);
  std::memcpy(m_pSBoxes, custrel::crypto::kBlowfishInitialS, sizeof(uint32_t) * 4 * 256);
  if (key != nullptr && length > 0) {
    int at = 0;
    // The key bytes are read high byte first and repeat in a circle until 18 words, 72 bytes, are
    // covered. With a 16-byte key, words 0 to 3 take bytes 0 to 15 and word 4 starts at byte 0
    // again.
    for (int i = 0; i < 18; ++i) {
      uint32_t word = 0;
      for (int k = 0; k < 4; ++k) {
        word = (word << 8) | key[at];
        at = (at + 1) % length;
      }
      m_pPArray[i] ^= word;
    }
  }
  // Each result is stored in the tables and is also the input of the next step, while
  // EncipherBlock already reads the changed tables. The order, P first and then the S-boxes from
  // the start, is therefore part of the key schedule.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncipherBlock(l, r);
    m_pPArray[i] = l;
    m_pPArray[i + 1] = r;
  }
  for (int i = 0; i < 4 * 256; i += 2) {
    EncipherBlock(l, r);
    m_pSBoxes[i] = l;
    m_pSBoxes[i + 1] = r;
  }
}

uint32_t CBlowFish::GetOutputLength(uint32_t length) {
  // 13 gives 13 + (8 - 5) = 16, while 0 and 16 stay as they are.
  return length % 8 == 0 ? length : length + (8 - length % 8);
}

uint32_t CBlowFish::Encode(const uint8_t *source, uint8_t *target, uint32_t length) {
  const uint32_t rounded = GetOutputLength(length);
  if (length == 0) return 0;
  // The target needs room for the rounded length, not just for length. memmove allows the two
  // buffers to overlap, and the blocks are then enciphered where they lie.
  if (source != target) std::memmove(target, source, length);
  std::memset(target + length, 0, rounded - length);
  for (uint32_t i = 0; i < rounded; i += 8) {
    uint32_t l = custrel::Get32(target + i), r = custrel::Get32(target + i + 4);
    EncipherBlock(l, r);
    custrel::Put32(target + i, l);
    custrel::Put32(target + i + 4, r);
  }
  return rounded;
}

uint32_t CBlowFish::Decode(const uint8_t *source, uint8_t *target, uint32_t length) {
  const uint32_t rounded = GetOutputLength(length);
  // Whole blocks are moved and deciphered, so both buffers must hold the rounded length even when
  // length is smaller.
  if (source != target) std::memmove(target, source, rounded);
  for (uint32_t i = 0; i < rounded; i += 8) {
    uint32_t l = custrel::Get32(target + i), r = custrel::Get32(target + i + 4);
    DecipherBlock(l, r);
    custrel::Put32(target + i, l);
    custrel::Put32(target + i + 4, r);
  }
  return length;
}

namespace {

// The cipher under the password's key, or null when memory runs out.
std::unique_ptr<CBlowFish> CipherFor(const char16_t *password) {
  std::unique_ptr<uint8_t[]> key(CPasswordKeyProvider::GetKeyByPassword(password, kKeyLength));
  if (!key) return nullptr;
  std::unique_ptr<CBlowFish> cipher(new (std::nothrow) CBlowFish);
  if (cipher) cipher->Initialize(key.get(), kKeyLength);
  // Initialize has folded the key into the tables by now, so the key bytes go whether or not the
  // cipher could be allocated.
  Wipe(key.get(), kKeyLength);
  return cipher;
}

// A piece buffer (on a page, as every large I/O buffer) that is wiped when it goes.
struct PieceBuffer {
  PieceBuffer() : bytes(kPiece) {}
  ~PieceBuffer() {
    if (bytes) Wipe(bytes.data(), kPiece);
  }
  custrel::platform::CPageBuffer bytes;
};

}  // namespace

int CBlowFishProvider::Encrypt(const char16_t *source, const char16_t *target, const char16_t *,
                               const char16_t *password) {
  std::unique_ptr<CBlowFish> cipher = CipherFor(password);
  PieceBuffer piece;
  if (!cipher || !piece.bytes) return Fail(u"Insufficient Memory");
  CCipherFiles files;
  if (const char16_t *error = files.Open(source, target, kFileTexts)) return Fail(error);
  uint8_t check[16];
  // The encrypted check block in front is what lets Decode recognise a wrong password before it
  // writes any content.
  cipher->Encode(kCheckBlock, check, sizeof check);
  if (!files.Write(check, sizeof check)) return Fail(u"Can't write data to output file");
  // Every piece but the last is full, so only the file's last block is padded.
  for (;;) {
    const int64_t got = files.Read(piece.bytes.data(), kPiece);
    if (got < 0) return Fail(u"Can't read data from input file");
    if (got == 0) break;
    // The source's length is not stored: 13 bytes become 16 + 16 = 32 in the file, and Decode
    // gives back 16, the last three of them zero.
    const uint32_t n = cipher->Encode(piece.bytes.data(), piece.bytes.data(), uint32_t(got));
    if (!files.Write(piece.bytes.data(), n)) return Fail(u"Can't write data to output file");
    // Read fills the buffer unless the source ends, so a short piece is the last one. A source of
    // exact 64 KiB multiples ends at got == 0 instead.
    if (got < int64_t(kPiece)) break;
  }
  if (!files.Commit()) return Fail(u"Can't write data to output file");
  SetLastErrorText(u"");
  return 1;
}

int CBlowFishProvider::Decode(const char16_t *source, const char16_t *target, const char16_t *,
                              const char16_t *password) {
  std::unique_ptr<CBlowFish> cipher = CipherFor(password);
  PieceBuffer piece;
  if (!cipher || !piece.bytes) return Fail(u"Insufficient Memory");
  CCipherFiles files;
  // Has to precede the first Write, so that decoded bytes are wiped from the output queue whenever
  // it is emptied.
  files.SetPlaintextOutput();
  if (!files.OpenSource(source)) return Fail(kFileTexts.openInput);
  const int64_t length = files.SourceLength();
  if (length < 0) return Fail(u"Can't read data from input file");
  // Whole blocks only: leftover bytes would be decoded from whatever the buffer held before.
  if (length >= 16 && (length - 16) % 8 != 0) return Fail(u"Incorrect input file");
  if (!files.OpenTarget(target)) return Fail(kFileTexts.openOutput);
  uint8_t check[16];
  // A source under 16 bytes passes the length test above and fails here. One of exactly 16 bytes
  // gives an empty target.
  if (files.Read(check, sizeof check) != int64_t(sizeof check))
    return Fail(u"Can't read data from input file");
  cipher->Decode(check, check, sizeof check);
  // Returning without Commit abandons the replacement file, so the target is not replaced after a
  // wrong password.
  if (std::memcmp(check, kCheckBlock, sizeof check) != 0) return Fail(u"Wrong password");
  for (;;) {
    const int64_t got = files.Read(piece.bytes.data(), kPiece);
    if (got < 0) return Fail(u"Can't read data from input file");
    if (got == 0) break;
    cipher->Decode(piece.bytes.data(), piece.bytes.data(), uint32_t(got));
    if (!files.Write(piece.bytes.data(), size_t(got)))
      return Fail(u"Can't write data to output file");
    if (got < int64_t(kPiece)) break;
  }
  if (!files.Commit()) return Fail(u"Can't write data to output file");
  SetLastErrorText(u"");
  return 1;
}
