/*
 * Holds the string classes that convert between 8-bit and 16-bit text, a growable 16-bit string,
 * and a hash lookup from strings to pointers. The two immutable classes own a terminated copy made
 * once by Init. The growable string sends its changes through one Set method, which decides
 * whether to reuse or replace the buffer. The searcher picks a bucket by a checksum of the text
 * and then compares the text itself.
 */
#include "foundation/strconv.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/platform/codepage.h"

namespace {

size_t Length16(const char16_t *text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Null becomes an empty string, so the result is never null; GetLength and the copy constructors
// rely on that. The caller owns the array and frees it with delete[].
char *CopyBytes(const char *text) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text) + 1;
  char *copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

char16_t *CopyUnits(const char16_t *text) {
  if (text == nullptr) text = u"";
  size_t n = Length16(text) + 1;
  char16_t *copy = new char16_t[n];
  std::memcpy(copy, text, n * sizeof(char16_t));
  return copy;
}

// The table of the published CRC-32 (reflected polynomial 0xEDB88320).
constexpr std::array<DWORD, 256> MakeCrcTable() {
  std::array<DWORD, 256> table{};
  for (DWORD i = 0; i < 256; ++i) {
    DWORD c = i;
    // Eight steps, one for each bit of the index. For 128, seven shifts bring c down to 1, and the
    // eighth finds the low bit set and gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<DWORD, 256> kCrcTable = MakeCrcTable();

}  // namespace

// ---------------------------------------------------------------------------------------------
// CImmutableANSIString

CImmutableANSIString::CImmutableANSIString(const char *text) : m_pData(nullptr) {
  Init(text, custrel::platform::kAnsiCodePage);
}

CImmutableANSIString::CImmutableANSIString(const char *text, unsigned codePage) : m_pData(nullptr) {
  Init(text, codePage);
}

CImmutableANSIString::CImmutableANSIString(const char16_t *text) : m_pData(nullptr) {
  Init(text, custrel::platform::kAnsiCodePage);
}

CImmutableANSIString::CImmutableANSIString(const char16_t *text, unsigned codePage)
    : m_pData(nullptr) {
  Init(text, codePage);
}

CImmutableANSIString::CImmutableANSIString(const CImmutableANSIString &other)
    : m_pData(CopyBytes(other.m_pData)) {}

CImmutableANSIString &CImmutableANSIString::operator=(const CImmutableANSIString &other) {
  if (this != &other) {
    // The copy is made before the old text is freed, so the object keeps its text if the
    // allocation throws.
    char *copy = CopyBytes(other.m_pData);
    delete[] m_pData;
    m_pData = copy;
  }
  return *this;
}

CImmutableANSIString::~CImmutableANSIString() { delete[] m_pData; }

int CImmutableANSIString::GetLength() const { return static_cast<int>(std::strlen(m_pData)); }

// 8-bit text is copied byte for byte; the code page has no effect.
void CImmutableANSIString::Init(const char *text, unsigned) { m_pData = CopyBytes(text); }

// Overwrites m_pData without freeing it, so it may be called only while the object owns no text,
// as in the constructors.
void CImmutableANSIString::Init(const char16_t *text, unsigned codePage) {
  if (text == nullptr) text = u"";
  // With a length of -1 the count includes the terminator, so "abc" gives 4 in a single-byte code
  // page and n is the full size of the buffer.
  int n =
      custrel::platform::WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    m_pData = CopyBytes("");
    return;
  }
  m_pData = new char[static_cast<size_t>(n)];
  // If the second pass does not yield the measured size, the text becomes empty and no partial
  // conversion is kept.
  if (custrel::platform::WideCharToMultiByte(codePage, 0, text, -1, m_pData, n, nullptr, nullptr) !=
      n)
    m_pData[0] = 0;
  m_pData[n - 1] = 0;
}

// ---------------------------------------------------------------------------------------------
// CImmutableUNICODEString

CImmutableUNICODEString::CImmutableUNICODEString(const char *text) : m_pData(nullptr) {
  Init(text, custrel::platform::kAnsiCodePage);
}

CImmutableUNICODEString::CImmutableUNICODEString(const char *text, unsigned codePage)
    : m_pData(nullptr) {
  Init(text, codePage);
}

CImmutableUNICODEString::CImmutableUNICODEString(const char16_t *text) : m_pData(nullptr) {
  Init(text, custrel::platform::kAnsiCodePage);
}

CImmutableUNICODEString::CImmutableUNICODEString(const char16_t *text, unsigned codePage)
    : m_pData(nullptr) {
  Init(text, codePage);
}

CImmutableUNICODEString::CImmutableUNICODEString(const CImmutableUNICODEString &other)
    : m_pData(CopyUnits(other.m_pData)) {}

CImmutableUNICODEString &CImmutableUNICODEString::operator=(const CImmutableUNICODEString &other) {
  if (this != &other) {
    char16_t *copy = CopyUnits(other.m_pData);
    delete[] m_pData;
    m_pData = copy;
  }
  return *this;
}

CImmutableUNICODEString::~CImmutableUNICODEString() { delete[] m_pData; }

int CImmutableUNICODEString::GetLength() const { return static_cast<int>(Length16(m_pData)); }

// Mirrors the conversion in the other direction: n counts 16-bit units with the terminator, and a
// failure in either pass leaves an empty string.
void CImmutableUNICODEString::Init(const char *text, unsigned codePage) {
  if (text == nullptr) text = "";
  int n = custrel::platform::MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (n <= 0) {
    m_pData = CopyUnits(u"");
    return;
  }
  m_pData = new char16_t[static_cast<size_t>(n)];
  if (custrel::platform::MultiByteToWideChar(codePage, 0, text, -1, m_pData, n) != n)
    m_pData[0] = 0;
  m_pData[n - 1] = 0;
}

void CImmutableUNICODEString::Init(const char16_t *text, unsigned) { m_pData = CopyUnits(text); }

// ---------------------------------------------------------------------------------------------
// wstring

wstring::wstring() : m_pBuffer(nullptr), m_nCapacity(0), m_zero(0) { Init(); }

wstring::wstring(const wstring &other) : m_pBuffer(nullptr), m_nCapacity(0), m_zero(0) {
  Init();
  Set(false, other.c_str());
}

wstring::wstring(const char16_t *text) : m_pBuffer(nullptr), m_nCapacity(0), m_zero(0) {
  Init();
  Set(false, text);
}

wstring::~wstring() { Free(); }

void wstring::Init() {
  m_zero = 0;
  // One unit more than the capacity and zeroed, so the string is terminated from the start. If
  // memory runs out, the capacity is 0 and the next Set tries to allocate again.
  m_pBuffer = new (std::nothrow) char16_t[65]();
  m_nCapacity = m_pBuffer != nullptr ? 64 : 0;
}

void wstring::Free() {
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_nCapacity = 0;
}

bool wstring::Set(bool append, const char16_t *text) {
  return Set(append, text, text != nullptr ? static_cast<int>(Length16(text)) : 0);
}

bool wstring::Set(bool append, char16_t ch) { return Set(append, &ch, 1); }

// Returns false with the old text intact when the size would be too large or memory runs out. The
// operators ignore this result, so a failed append leaves the string unchanged.
bool wstring::Set(bool append, const char16_t *text, int count) {
  int current = append ? length() : 0;
  int64_t needed = static_cast<int64_t>(current) + count;
  if (needed + 1 > m_nCapacity) {
    // Rounds up to a multiple of 64 with room for the terminator. A text of 63 units still fits
    // the first 64; one of 64 needs 65, and (64 + 65) / 64 * 64 gives 128.
    int64_t capacity = (needed + 65) / 64 * 64;
    if (capacity >= INT_MAX) return false;
    // The buffer is zeroed, so this branch needs no terminator of its own.
    char16_t *buffer = new (std::nothrow) char16_t[static_cast<size_t>(capacity) + 1]();
    if (buffer == nullptr) return false;
    if (current > 0) std::memcpy(buffer, m_pBuffer, static_cast<size_t>(current) * 2);
    // The text may lie in the old buffer, which is freed only after the copy.
    if (count > 0) std::memcpy(buffer + current, text, static_cast<size_t>(count) * 2);
    delete[] m_pBuffer;
    m_pBuffer = buffer;
    m_nCapacity = static_cast<int>(capacity);
  } else {
    // The source may be part of this same buffer, as when a string is appended to itself, so the
    // move has to allow overlap.
    if (count > 0) std::memmove(m_pBuffer + current, text, static_cast<size_t>(count) * 2);
    m_pBuffer[needed] = 0;
  }
  return true;
}

wstring &wstring::operator=(const wstring &other) {
  if (this != &other) Set(false, other.c_str());
  return *this;
}

wstring &wstring::append(const char16_t *text) {
  Set(true, text);
  return *this;
}

wstring &wstring::operator+=(const wstring &other) {
  Set(true, other.c_str());
  return *this;
}

wstring &wstring::operator+=(char16_t ch) {
  Set(true, ch);
  return *this;
}

wstring wstring::operator+(const char16_t *text) const {
  wstring result(*this);
  result.Set(true, text);
  return result;
}

wstring wstring::operator+(char16_t ch) const {
  wstring result(*this);
  result.Set(true, ch);
  return result;
}

wstring wstring::operator+(const wstring &other) const {
  wstring result(*this);
  result.Set(true, other.c_str());
  return result;
}

// Counts up to the first zero unit on each call, so a zero written through operator[] shortens the
// string.
int wstring::length() const {
  return m_pBuffer != nullptr ? static_cast<int>(Length16(m_pBuffer)) : 0;
}

char16_t &wstring::operator[](int i) {
  if (i >= 0 && i < length()) return m_pBuffer[i];
  // An index out of range gets a spare unit, set back to 0 each time, so a value stored there
  // earlier is not read back and the text is not touched.
  m_zero = 0;
  return m_zero;
}

int wstring::find(char16_t ch) const {
  const char16_t *s = c_str();
  for (int i = 0; s[i] != 0; ++i)
    if (s[i] == ch) return i;
  return npos;
}

int wstring::find_last_of(char16_t ch) const {
  const char16_t *s = c_str();
  int found = npos;
  for (int i = 0; s[i] != 0; ++i)
    if (s[i] == ch) found = i;
  return found;
}

// A start outside the text gives an empty string, and npos or too large a count takes the rest.
// From "abcdef", start 2 and count 3, take begins as 4 and is cut to 3, which gives "cde".
wstring wstring::substr(int start, int count) const {
  wstring result;
  int len = length();
  if (start < 0 || start >= len) return result;
  int take = len - start;
  if (count != npos && count < take) take = count < 0 ? 0 : count;
  result.Set(false, m_pBuffer + start, take);
  return result;
}

bool wstring::operator==(const wstring &other) const {
  const char16_t *a = c_str();
  const char16_t *b = other.c_str();
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// ---------------------------------------------------------------------------------------------
// CQuickStringSearcher

CQuickStringSearcher::CQuickStringSearcher(int caseSensitive)
    : m_pBuckets(new CBucket[kBucketCount]), m_bCaseSensitive(caseSensitive), m_nCount(0) {}

CQuickStringSearcher::~CQuickStringSearcher() {
  Release();
  delete[] m_pBuckets;
}

// Runs a table-driven CRC over the low byte of each unit. Units that differ only in the high byte,
// such as U+0041 and U+0141 in the case-sensitive form, give the same value, so equal ids do not
// prove equal texts.
DWORD CQuickStringSearcher::GenerateFileNameID(const char16_t *text, int caseSensitive) {
  if (text == nullptr || *text == 0) return 0xFFFFFFFFu;
  DWORD reg = 0;
  if (caseSensitive != 0) {
    for (; *text != 0; ++text)
      reg = (reg >> 8) ^ kCrcTable[(reg ^ static_cast<BYTE>(*text)) & 0xFF];
  } else {
    const char16_t *upper = GetQuickCharTable(1);
    for (; *text != 0; ++text)
      reg = (reg >> 8) ^ kCrcTable[(reg ^ static_cast<BYTE>(upper[*text])) & 0xFF];
  }
  return ~reg;
}

// Keeps the pointer and makes no copy, so the text must outlive the entry and stay unchanged.
// Duplicates are not looked for; each call adds an entry.
void CQuickStringSearcher::AddReference(const char16_t *text, void *value) {
  if (text == nullptr) return;
  DWORD id = GenerateFileNameID(text, m_bCaseSensitive);
  // The mask selects a valid bucket evenly only if kBucketCount is a power of two. Find must use
  // the same mask and the same case setting.
  CInfo *entry = m_pBuckets[id & (kBucketCount - 1)].GetNewItem();
  entry->pString = text;
  entry->pValue = value;
  entry->dwID = id;
  ++m_nCount;
}

void CQuickStringSearcher::AddString(const char16_t *text, void *value) {
  if (text == nullptr) return;
  int index = m_strings.Add(text);
  const char16_t *copy = m_strings.GetData()[index];
  // The entry points into the copy held by m_strings, which must stay in place until Release.
  // Without a value the copy itself becomes the value, so that a successful Find does not return
  // null.
  AddReference(copy, value != nullptr ? value : const_cast<char16_t *>(copy));
}

// Null means not found, but also an entry that AddReference stored with a null value.
void *CQuickStringSearcher::Find(const char16_t *text) const {
  if (m_nCount == 0 || text == nullptr) return nullptr;
  DWORD id = GenerateFileNameID(text, m_bCaseSensitive);
  const CBucket &bucket = m_pBuckets[id & (kBucketCount - 1)];
  const CInfo *entry;
  if (m_bCaseSensitive != 0) {
    // The texts are compared as well, because different texts can share an id.
    entry = bucket.Find(id, [text](const CInfo &e) {
      const char16_t *a = e.pString;
      const char16_t *b = text;
      while (*a != 0 && *a == *b) {
        ++a;
        ++b;
      }
      return *a == *b;
    });
  } else {
    entry = bucket.Find(
        id, [text](const CInfo &e) { return CompareStringsNoCase(e.pString, text) == 0; });
  }
  return entry != nullptr ? entry->pValue : nullptr;
}

// Entries go before the strings, so that no bucket is left pointing at freed text. The buckets
// themselves remain, and the searcher can be filled again.
void CQuickStringSearcher::Release() {
  for (DWORD i = 0; i < kBucketCount; ++i) m_pBuckets[i].Release();
  m_strings.RemoveAll();
  m_nCount = 0;
}
