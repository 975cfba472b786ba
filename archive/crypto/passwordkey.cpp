// The key rule and the key list shared by the built-in providers.
#include <algorithm>
#include <cstring>
#include <new>

#include "archive/compress.h"
#include "archive/crypto/builtinproviders.h"
#include "foundation/strconv.h"

namespace {

// The key list of a built-in provider is one 512-byte block holding the provider's name.
constexpr size_t kKeyListBytes = 512;

}  // namespace

uint8_t *CPasswordKeyProvider::GetKeyByPassword(const char16_t *password, int length) {
  if (length <= 0) return nullptr;
  if (password == nullptr) password = u"";
  auto *key = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
  if (key == nullptr) return nullptr;
  std::memset(key, 0, static_cast<size_t>(length));
  const CImmutableANSIString ansi(password);
  const int ansiLength = ansi.GetLength();
  if (length >= 4) {
    const DWORD crc =
        patch_crc32(0, reinterpret_cast<const BYTE *>(ansi.GetData()), unsigned(ansiLength));
    for (int i = 0; i + 4 <= length; i += 4) {
      key[i] = BYTE(crc);
      key[i + 1] = BYTE(crc >> 8);
      key[i + 2] = BYTE(crc >> 16);
      key[i + 3] = BYTE(crc >> 24);
    }
  }
  // The ANSI length counts bytes of the UTF-16 text here; stored files depend on it. Under a
  // multi-byte code page it can exceed the text, so the copy stops at the text's terminator.
  const int unitBytes = 2 * (KString::SafeStrlen(password) + 1);
  const int copy = std::min({length, ansiLength, unitBytes});
  for (int i = 0; i < copy; ++i) {
    const char16_t unit = password[i / 2];
    key[i] = (i % 2 == 0) ? BYTE(unit & 0xFF) : BYTE(unit >> 8);
  }
  return key;
}

int CPasswordKeyProvider::IsOnlyPasswordProtection(char16_t *description) {
  if (description != nullptr) CopyField(description, m_Name);
  return 1;
}

void CPasswordKeyProvider::AllocKeys(char16_t *&keys) {
  keys = new (std::nothrow) char16_t[kKeyListBytes / sizeof(char16_t)]();
  if (keys == nullptr) return;
  const int n = KString::SafeStrlen(m_Name);
  for (int i = 0; i < n; ++i) keys[i] = m_Name[i];
}

void CPasswordKeyProvider::FreeKeys(char16_t *&keys) {
  delete[] keys;
  keys = nullptr;
}
