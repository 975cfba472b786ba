// Conversions between the engine's UTF-16 text and byte text, a small growable 16-bit string,
// and a hash table that maps many strings (file names) to caller values.
//
// Code pages are Windows code page numbers: 0 for the ANSI code page, 65001 for UTF-8.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

// A heap copy of zero-terminated byte text, made at construction. Copies own their own buffer.
// A null text counts as empty.
class CUSTREL_API CImmutableANSIString {
 public:
  // A copy of the bytes; the code page is not used.
  CImmutableANSIString(const char *text);
  CImmutableANSIString(const char *text, unsigned codePage);
  // The text converted into the code page (0 when not given), with its terminator.
  CImmutableANSIString(const char16_t *text);
  CImmutableANSIString(const char16_t *text, unsigned codePage);
  CImmutableANSIString(const CImmutableANSIString &other);
  CImmutableANSIString &operator=(const CImmutableANSIString &other);
  ~CImmutableANSIString();

  operator const char *() const { return m_pData; }
  const char *GetData() const { return m_pData; }
  // Bytes before the terminator.
  int GetLength() const;

 private:
  void Init(const char *text, unsigned codePage);
  void Init(const char16_t *text, unsigned codePage);

  char *m_pData;
};

// A heap copy of zero-terminated UTF-16 text, made at construction. Copies own their own buffer.
// A null text counts as empty.
class CUSTREL_API CImmutableUNICODEString {
 public:
  // The bytes converted from the code page (0 when not given), with their terminator.
  CImmutableUNICODEString(const char *text);
  CImmutableUNICODEString(const char *text, unsigned codePage);
  // A copy of the units; the code page is not used.
  CImmutableUNICODEString(const char16_t *text);
  CImmutableUNICODEString(const char16_t *text, unsigned codePage);
  CImmutableUNICODEString(const CImmutableUNICODEString &other);
  CImmutableUNICODEString &operator=(const CImmutableUNICODEString &other);
  ~CImmutableUNICODEString();

  operator const char16_t *() const { return m_pData; }
  // The units as bytes.
  const BYTE *GetData() const { return reinterpret_cast<const BYTE *>(m_pData); }
  // 16-bit units before the terminator.
  int GetLength() const;

 private:
  void Init(const char *text, unsigned codePage);
  void Init(const char16_t *text, unsigned codePage);

  char16_t *m_pData;
};

// A minimal growable 16-bit string. Indexing at or beyond the end gives a reference to the
// object's own zero unit.
class CUSTREL_API wstring {
 public:
  static constexpr int npos = -1;

  wstring();
  wstring(const wstring &other);
  wstring(const char16_t *text);
  ~wstring();

  wstring &operator=(const wstring &other);
  wstring &append(const char16_t *text);
  wstring &operator+=(const wstring &other);
  wstring &operator+=(char16_t ch);
  wstring operator+(const char16_t *text) const;
  wstring operator+(char16_t ch) const;
  wstring operator+(const wstring &other) const;

  // The zero-terminated length (0 without buffer).
  int length() const;
  // The buffer (the zero unit when there is none).
  const char16_t *c_str() const { return m_pBuffer != nullptr ? m_pBuffer : &m_zero; }
  char16_t &operator[](int i);
  int find(char16_t ch) const;
  int find_last_of(char16_t ch) const;
  // From start, count characters (-1: to the end); empty when start is not below the length.
  wstring substr(int start, int count = npos) const;
  bool operator==(const wstring &other) const;
  bool operator!=(const wstring &other) const { return !(*this == other); }

 protected:
  // Replaces (append false) or extends the text; a failed allocation leaves the string as it
  // was and returns false.
  bool Set(bool append, const char16_t *text);
  bool Set(bool append, char16_t ch);
  // The empty string in a buffer of capacity 64.
  void Init();
  void Free();

  char16_t *m_pBuffer;
  int m_nCapacity;
  char16_t m_zero;

 private:
  bool Set(bool append, const char16_t *text, int count);
};

// Maps many strings to caller values through 4,096 buckets, with or without regard to case.
// Entries of a bucket are allocated 32 at a time; one 32-bit id is compared before any string.
// A searcher owns its buckets: it is not copied, and assigning one copies nothing.
class CUSTREL_API CQuickStringSearcher {
 public:
  struct CInfo {
    const char16_t *pString;
    void *pValue;
    DWORD dwID;
  };

  static constexpr DWORD kBucketCount = 4096;

  explicit CQuickStringSearcher(int caseSensitive);
  CQuickStringSearcher(const CQuickStringSearcher &) = delete;
  CQuickStringSearcher &operator=(const CQuickStringSearcher &) { return *this; }
  virtual ~CQuickStringSearcher();

  // The 32-bit id of a text: a CRC-32 register started at 0 over one byte per unit (the low byte
  // of the unit, or of its upper-case form when case does not count), inverted. 0xFFFFFFFF for
  // an empty or null text.
  static DWORD GenerateFileNameID(const char16_t *text, int caseSensitive);
  DWORD GenerateFileNameID(const char16_t *text) const {
    return GenerateFileNameID(text, m_bCaseSensitive);
  }

  // Adds an entry for a string the caller keeps alive (the pointer is stored, not copied).
  // A null text adds nothing.
  void AddReference(const char16_t *text, void *value);
  // Keeps a copy of text and adds a reference to it, with value, or with the copy's own
  // character pointer when value is null.
  void AddString(const char16_t *text, void *value);
  // The value of the first entry equal to text; null when there is none.
  void *Find(const char16_t *text) const;
  // Empties all buckets and the kept array.
  void Release();

  KStringArray &GetStringArray() { return m_strings; }
  const KStringArray &GetStringArray() const { return m_strings; }
  DWORD GetReferenceCount() const { return m_nCount; }

 protected:
  // One bucket: a block list of entries, read without moving its cursor.
  class CBucket : public ClassMassAllocList<CInfo, 32> {
   public:
    // The first entry with the id for which same(entry) holds, block by block; null if none.
    template <class Same>
    const CInfo *Find(DWORD id, Same same) const {
      DWORD left = m_count;
      for (DWORD b = 0; b < m_blockCount && left > 0; ++b) {
        const CInfo *items = m_blocks[b]->items;
        DWORD n = left < 32 ? left : 32;
        for (DWORD i = 0; i < n; ++i)
          if (items[i].dwID == id && same(items[i])) return &items[i];
        left -= n;
      }
      return nullptr;
    }
  };

  CBucket *m_pBuckets;
  KStringArray m_strings;
  int m_bCaseSensitive;
  DWORD m_nCount;
};
