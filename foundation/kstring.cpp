// KString: buffers, copy on write, search, editing, numbers and GUIDs.
#include "foundation/kstring.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/kstring_internal.h"
#include "foundation/platform/casemap.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/cnumber.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/random.h"

// Every string without a buffer of its own points here, so an empty string costs no allocation.
// The count of -1 marks it as neither counted nor freed, and the capacity of 0 makes any write of
// text take a new buffer first. Its zero must never be overwritten, since all empty strings read
// it.
KStringEmptyBuffer KString::kstr_InitData = {{-1, 0, 0}, {0, 0}};

// m_pchData points just behind a header, and GetData() goes from there back to the header. The
// empty buffer must have the same layout as the allocated ones for this to work.
static_assert(offsetof(KStringEmptyBuffer, zero) == sizeof(KStringData),
              "the empty buffer's zero follows its header");

namespace {

// The longest text a buffer can hold: its capacity (length + 3) must fit the header's int32.
constexpr int kMaxLength = 0x7FFFFFFF - 8;

// A count above 1 means shared, 1 means a single owner, and a negative count means a locked buffer
// or the empty one. The acquire order pairs with the decrement in Release: whoever sees the count
// fall to 1 also sees what the former owners did before letting go.
int32_t LoadRefs(const KStringData *data) {
  return __atomic_load_n(&data->nRefs, __ATOMIC_ACQUIRE);
}

// The sum is formed in 64 bits, so two large int lengths cannot wrap to a negative value before
// the limit is tested.
int CheckedSum(int a, int b) {
  if (int64_t(a) + int64_t(b) > kMaxLength) throw std::bad_alloc();
  return a + b;
}

// memmove rather than memcpy, because source and target may overlap: TrimLeft shifts text within
// one buffer. A count of 0 or less touches neither pointer, so null is allowed then.
void CopyUnits(char16_t *dst, const char16_t *src, int count) {
  if (count > 0) std::memmove(dst, src, size_t(count) * sizeof(char16_t));
}

const char16_t *UpperTable() {
  static const char16_t *table = GetQuickCharTable(1);
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffers

void KString::Init() { m_pchData = kstr_InitData.header.data(); }

// Overwrites m_pchData without releasing what it pointed to, so call it only on a string that
// holds no buffer. The units before the terminator are left uninitialized for the caller to fill.
// Length 5 gives capacity 8 and room for 9 units, the ninth for a terminator at full capacity.
void KString::AllocBuffer(int length) {
  if (length <= 0) {
    Init();
    return;
  }
  if (length > kMaxLength) throw std::bad_alloc();
  const int capacity = length + 3;
  const size_t bytes = sizeof(KStringData) + (size_t(capacity) + 1) * sizeof(char16_t);
  auto *data = static_cast<KStringData *>(::operator new(bytes));
  data->nRefs = 1;
  data->nDataLength = length;
  data->nAllocLength = capacity;
  data->data()[length] = 0;
  m_pchData = data->data();
}

void KString::FreeData(KStringData *data) { ::operator delete(data); }

// Drops one reference. The test is for 0 or less because a locked buffer goes from -1 to -2 and
// must be freed as well.
void KString::Release(KStringData *data) {
  if (data == &kstr_InitData.header) return;
  if (__atomic_sub_fetch(&data->nRefs, 1, __ATOMIC_ACQ_REL) <= 0) FreeData(data);
}

void KString::Release() {
  KStringData *data = GetData();
  // The string is moved to the empty buffer first, so it never points to memory that the next call
  // may free.
  Init();
  Release(data);
}

// Gives this string a buffer of its own if others share the current one. The empty buffer passes
// the test with its -1 and stays in place, so a caller must know that the text is not empty, or
// check IsInitData(), before it writes.
void KString::CopyBeforeWrite() {
  KStringData *old = GetData();
  if (LoadRefs(old) <= 1) return;
  KString fresh;
  fresh.AllocBuffer(old->nDataLength);
  CopyUnits(fresh.m_pchData, m_pchData, old->nDataLength);
  // After the swap fresh holds the old buffer, and its destructor drops that reference. Since the
  // allocation came earlier, an exception leaves this string unchanged. Other methods here use the
  // same pattern.
  std::swap(m_pchData, fresh.m_pchData);
}

// Makes room for length units but does not keep the text when a new buffer is needed. The old
// buffer is released before the new one exists, so text to be stored afterwards must not come from
// it. A buffer that is reused keeps its old nDataLength.
void KString::AllocBeforeWrite(int length) {
  KStringData *data = GetData();
  if (LoadRefs(data) > 1 || length > data->nAllocLength) {
    Release();
    AllocBuffer(length);
  }
}

// Replaces the text, reusing the buffer when it is unshared and large enough. A locked buffer
// counts as unshared, so a pointer from LockBuffer stays valid as long as the new text fits.
void KString::AssignCopy(int length, const char16_t *text) {
  if (length < 0) length = 0;
  KStringData *data = GetData();
  if (LoadRefs(data) > 1 || length > data->nAllocLength) {
    // A new buffer first: the text may lie in the old one.
    KString fresh;
    fresh.AllocBuffer(length);
    CopyUnits(fresh.m_pchData, text, length);
    std::swap(m_pchData, fresh.m_pchData);
    return;
  }
  if (IsInitData()) return;  // length is 0 here
  CopyUnits(m_pchData, text, length);
  data->nDataLength = length;
  m_pchData[length] = 0;
}

// Puts count units from index on into target, followed by extra zero units that count as part of
// the length: count 3 and extra 2 give length 5. The target must hold no buffer yet, and the
// caller must keep index and count inside this text.
void KString::AllocCopy(KString &target, int count, int index, int extra) const {
  const int length = CheckedSum(count, extra);
  if (length <= 0) {
    target.Init();
    return;
  }
  target.AllocBuffer(length);
  CopyUnits(target.m_pchData, m_pchData + index, count);
  for (int i = count; i < length; ++i) target.m_pchData[i] = 0;
}

// Joins two texts into a new buffer. The string must hold no buffer yet, as AllocBuffer would lose
// it; callers use a fresh KString.
void KString::ConcatCopy(int length1, const char16_t *text1, int length2, const char16_t *text2) {
  const int length = CheckedSum(length1, length2);
  if (length <= 0) return;
  AllocBuffer(length);
  CopyUnits(m_pchData, text1, length1);
  CopyUnits(m_pchData + length1, text2, length2);
}

void KString::ConcatInPlace(int length, const char16_t *text) {
  if (length <= 0) return;
  KStringData *data = GetData();
  const int total = CheckedSum(data->nDataLength, length);
  // The empty buffer never gets through here: its capacity is 0 and total is at least 1. "abc" in
  // a new buffer has capacity 6, so "def" still fits in place, while one more unit moves the text
  // to a buffer of capacity 10.
  if (LoadRefs(data) < 2 && total <= data->nAllocLength) {
    CopyUnits(m_pchData + data->nDataLength, text, length);
    data->nDataLength = total;
    m_pchData[total] = 0;
    return;
  }
  KString fresh;
  // The old buffer lives on until fresh is destroyed, so text may point into this string itself.
  fresh.ConcatCopy(data->nDataLength, m_pchData, length, text);
  std::swap(m_pchData, fresh.m_pchData);
}

// ---------------------------------------------------------------------------------------------
// Construction and assignment

KString::KString() { Init(); }

// Null and "" both leave the string on the shared empty buffer.
KString::KString(const char16_t *text) {
  Init();
  const int length = SafeStrlen(text);
  if (length > 0) {
    AllocBuffer(length);
    CopyUnits(m_pchData, text, length);
  }
}

KString::KString(const unsigned char *text) {
  Init();
  if (text == nullptr) return;
  // The bytes are 16-bit units, possibly not aligned for char16_t.
  int length = 0;
  for (;; ++length) {
    char16_t unit;
    // memcpy reads a unit from any address, where a char16_t pointer would need an aligned one.
    // The text ends at a whole zero unit, not at a single zero byte.
    std::memcpy(&unit, text + size_t(length) * 2, sizeof unit);
    if (unit == 0) break;
    if (length >= kMaxLength) throw std::bad_alloc();
  }
  if (length > 0) {
    AllocBuffer(length);
    std::memcpy(m_pchData, text, size_t(length) * 2);
  }
}

KString::KString(const KString &other) {
  KStringData *data = other.GetData();
  if (LoadRefs(data) >= 0) {
    // Relaxed order is enough: other holds a reference during the call, so the count cannot reach
    // 0 meanwhile.
    __atomic_add_fetch(&data->nRefs, 1, __ATOMIC_RELAXED);
    m_pchData = other.m_pchData;
    return;
  }
  // A negative count is never raised. The empty buffer is simply pointed to again, and a locked
  // buffer has its text copied, so that writes through the locked pointer do not show up in this
  // string.
  Init();
  if (data->nDataLength > 0) {
    AllocBuffer(data->nDataLength);
    CopyUnits(m_pchData, other.m_pchData, data->nDataLength);
  }
}

KString::KString(char16_t ch, int count) {
  Init();
  if (count < 1) return;
  AllocBuffer(count);
  for (int i = 0; i < count; ++i) m_pchData[i] = ch;
}

KString::KString(double value, int digits) {
  Init();
  Format(u"%.*f", digits < 0 ? 0 : digits, value);
}

KString::~KString() { Release(GetData()); }

KString &KString::operator=(const KString &other) {
  // Covers self-assignment as well as two strings that already share a buffer; there is no count
  // to change in either case.
  if (m_pchData == other.m_pchData) return *this;
  KStringData *own = GetData();
  KStringData *src = other.GetData();
  // This string's own buffer is locked, so the text is copied into it instead of swapping the
  // buffer away under the holder of the pointer.
  if (LoadRefs(own) < 0 && !IsInitData()) {
    AssignCopy(src->nDataLength, other.m_pchData);
  } else if (LoadRefs(src) >= 0) {
    // The new reference is taken before the old buffer is released.
    __atomic_add_fetch(&src->nRefs, 1, __ATOMIC_RELAXED);
    m_pchData = other.m_pchData;
    Release(own);
  } else {
    // The source is locked or empty and cannot be shared, so its text is copied.
    AssignCopy(src->nDataLength, other.m_pchData);
  }
  return *this;
}

KString &KString::operator=(const char16_t *text) {
  AssignCopy(SafeStrlen(text), text);
  return *this;
}

KString &KString::operator=(const unsigned char *text) {
  // The copy brings the possibly unaligned units into a proper buffer, and it still holds the text
  // if the source lay in this string.
  KString copy(text);
  AssignCopy(copy.GetLength(), copy.m_pchData);
  return *this;
}

// Null counts as an empty text. A length beyond the limit throws, so the result always fits an
// int.
int KString::SafeStrlen(const char16_t *text) {
  if (text == nullptr) return 0;
  const size_t length = std::char_traits<char16_t>::length(text);
  if (length > size_t(kMaxLength)) throw std::bad_alloc();
  return int(length);
}

void KString::SetAt(int index, char16_t ch) {
  if (index < 0 || index >= GetLength()) return;  // nothing to store outside the text
  CopyBeforeWrite();
  m_pchData[index] = ch;
  // A stored zero ends the text at its first zero: "abcd" with a zero at index 1 gets length 1.
  // Replace with a zero character, in contrast, keeps the length.
  if (ch == 0) GetData()->nDataLength = SafeStrlen(m_pchData);
}

// Compares up to the first zero, not by stored length, so units behind an inner zero are ignored.
// Null equals only a string of length 0.
bool KString::operator==(const char16_t *text) const {
  if (text == nullptr) return GetLength() == 0;
  const char16_t *p = m_pchData;
  for (; *p == *text; ++p, ++text) {
    if (*p == 0) return true;
  }
  return false;
}

bool KString::operator!=(const char16_t *text) const { return !(*this == text); }

// ---------------------------------------------------------------------------------------------
// Appending

KString &KString::operator+=(const char16_t *text) {
  ConcatInPlace(SafeStrlen(text), text);
  return *this;
}

KString &KString::operator+=(char16_t ch) {
  // A zero character is appended like any other and counts in the length.
  ConcatInPlace(1, &ch);
  return *this;
}

KString KString::operator+(char16_t ch) const {
  KString result;
  result.ConcatCopy(GetLength(), m_pchData, 1, &ch);
  return result;
}

KString operator+(const KString &left, const char16_t *right) {
  KString result;
  result.ConcatCopy(left.GetLength(), left.m_pchData, KString::SafeStrlen(right), right);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Direct buffer access

char16_t *KString::GetBuffer(int minLength) {
  // Returns an unshared buffer with room for minLength units, keeping text and length. A caller
  // that changes the length must then call ReleaseBuffer. With minLength 0 an empty string may
  // return the shared empty buffer, which must not be written.
  if (minLength < 0) minLength = 0;
  KStringData *data = GetData();
  if (LoadRefs(data) > 1 || minLength > data->nAllocLength) {
    const int length = data->nDataLength;
    KString fresh;
    fresh.AllocBuffer(minLength > length ? minLength : length);
    if (!fresh.IsInitData()) {
      // The terminator is copied along, because AllocBuffer set its own at the requested length,
      // which may lie further on. The length is then set back to that of the text.
      CopyUnits(fresh.m_pchData, m_pchData, length + 1);
      fresh.GetData()->nDataLength = length;
    }
    std::swap(m_pchData, fresh.m_pchData);
  }
  return m_pchData;
}

// Units added beyond the old text are uninitialized until the caller writes them; the terminator
// at length is already set.
char16_t *KString::GetBufferSetLength(int length) {
  if (length < 0) length = 0;
  GetBuffer(length);
  if (!IsInitData()) {
    GetData()->nDataLength = length;
    m_pchData[length] = 0;
  }
  return m_pchData;
}

// Fixes the length after writes through GetBuffer. With -1 it is found by looking for the first
// zero, not going beyond the capacity; other values are limited to 0 through the capacity. Index
// nAllocLength is valid, as each buffer has one unit more than its capacity.
void KString::ReleaseBuffer(int length) {
  CopyBeforeWrite();
  if (IsInitData()) return;
  KStringData *data = GetData();
  if (length == -1) {
    length = 0;
    while (length < data->nAllocLength && m_pchData[length] != 0) ++length;
  }
  if (length < 0) length = 0;
  if (length > data->nAllocLength) length = data->nAllocLength;
  data->nDataLength = length;
  m_pchData[length] = 0;
}

void KString::FreeExtra() {
  KStringData *data = GetData();
  if (data->nDataLength == data->nAllocLength) return;
  KString fresh;
  // The new buffer has the usual 3 spare units: 10 units of text left in a buffer made for 1000 go
  // from capacity 1003 to 13.
  fresh.AllocBuffer(data->nDataLength);
  CopyUnits(fresh.m_pchData, m_pchData, data->nDataLength);
  std::swap(m_pchData, fresh.m_pchData);
}

// GetBuffer first makes the buffer unshared, so -1 replaces a count that stood for this string
// alone. From then on copies of the string take the text and not the buffer.
char16_t *KString::LockBuffer() {
  char16_t *p = GetBuffer(0);
  if (!IsInitData()) __atomic_store_n(&GetData()->nRefs, -1, __ATOMIC_RELAXED);
  return p;
}

// Call this only after LockBuffer. The count is set to 1 without looking, which is right for a
// locked buffer with its one owner but would drop the other owners of a shared one.
void KString::UnlockBuffer() {
  if (!IsInitData()) __atomic_store_n(&GetData()->nRefs, 1, __ATOMIC_RELAXED);
}

void KString::Empty() {
  KStringData *data = GetData();
  if (data->nDataLength == 0) return;
  // An ordinary buffer is given up; a locked one stays and is only cut to length 0, as its pointer
  // is still in use.
  if (LoadRefs(data) >= 0) {
    Release();
  } else {
    data->nDataLength = 0;
    m_pchData[0] = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Search

int KString::Find(char16_t ch) const { return Find(ch, 0); }

// Searches by length, so zeros within the text can be found and passed. A start beyond the end
// gives -1, which GetNextFormBlock relies on.
int KString::Find(char16_t ch, int start) const {
  const int length = GetLength();
  if (start < 0) start = 0;
  for (int i = start; i < length; ++i) {
    if (m_pchData[i] == ch) return i;
  }
  return -1;
}

int KString::Find(const char16_t *text) const { return Find(text, 0); }

int KString::Find(const char16_t *text, int start) const {
  const int length = GetLength();
  if (text == nullptr) return -1;
  if (start < 0) start = 0;
  // Because of this test an empty search text is found at start only while start lies inside the
  // text; in an empty string nothing is found.
  if (start >= length) return -1;
  const size_t pos = std::u16string_view(m_pchData, size_t(length)).find(text, size_t(start));
  return pos == std::u16string_view::npos ? -1 : int(pos);
}

int KString::ReverseFind(char16_t ch) const {
  for (int i = GetLength() - 1; i >= 0; --i) {
    if (m_pchData[i] == ch) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Editing

int KString::Replace(char16_t oldCh, char16_t newCh) {
  if (oldCh == newCh || IsEmpty()) return 0;
  int count = 0;
  const int length = GetLength();
  for (int i = 0; i < length; ++i) {
    if (m_pchData[i] != oldCh) continue;
    // The copy waits for the first match, so a string without one goes on sharing its buffer.
    if (count++ == 0) CopyBeforeWrite();
    m_pchData[i] = newCh;
  }
  return count;  // a zero stored this way keeps the length (lists of zero-terminated texts)
}

// A null newText deletes the matches. The result is built apart, as source, oldText and newText
// may all lie in this buffer, which must stay unchanged until the search ends. "aXbX" with "X" to
// "YY" collects "a", "YY", "b", "YY" and returns 2.
int KString::Replace(const char16_t *oldText, const char16_t *newText) {
  const int oldLength = SafeStrlen(oldText);
  if (oldLength == 0) return 0;
  int pos = Find(oldText);
  if (pos < 0) return 0;
  const int newLength = SafeStrlen(newText);
  // Each match is replaced and the search goes on behind the inserted text, which is the same as
  // going on behind the match in the original text.
  const std::u16string_view source(m_pchData, size_t(GetLength()));
  std::u16string result;
  int count = 0;
  size_t from = 0;
  for (size_t match = size_t(pos); match != std::u16string_view::npos;
       match = source.find(std::u16string_view(oldText, size_t(oldLength)), from)) {
    result.append(source.substr(from, match - from));
    result.append(newText ? newText : u"", size_t(newLength));
    from = match + size_t(oldLength);
    ++count;
  }
  result.append(source.substr(from));
  if (result.size() > size_t(kMaxLength)) throw std::bad_alloc();
  AssignCopy(int(result.size()), result.data());
  return count;
}

void KString::ReplaceNoCase(const char16_t *oldText, const char16_t *newText) {
  const int oldLength = SafeStrlen(oldText);
  if (oldLength == 0) return;
  const int length = GetLength();
  const int newLength = SafeStrlen(newText);
  std::u16string result;
  bool replaced = false;
  int from = 0;
  // from marks the end of the last match and pos the place being tested. With "ab" to "x", "cabAB"
  // matches at 1 and 3 and gives "cxx". An oldText longer than the string never enters the loop.
  for (int pos = 0; pos <= length - oldLength;) {
    if (CompareStringsNoCaseLen(m_pchData + pos, oldText, unsigned(oldLength)) == 0) {
      result.append(m_pchData + from, size_t(pos - from));
      result.append(newText ? newText : u"", size_t(newLength));
      pos += oldLength;
      from = pos;
      replaced = true;
    } else {
      ++pos;
    }
  }
  if (!replaced) return;
  result.append(m_pchData + from, size_t(length - from));
  if (result.size() > size_t(kMaxLength)) throw std::bad_alloc();
  AssignCopy(int(result.size()), result.data());
}

// Puts the character at index, limited to 0 through the length, and returns the new length. The
// text always moves to a new buffer, so pointers taken earlier are no longer valid.
int KString::Insert(int index, char16_t ch) {
  const char16_t text[2] = {ch, 0};
  const int length = GetLength();
  if (index < 0) index = 0;
  if (index > length) index = length;
  KString fresh;
  fresh.AllocBuffer(CheckedSum(length, 1));
  CopyUnits(fresh.m_pchData, m_pchData, index);
  fresh.m_pchData[index] = text[0];
  CopyUnits(fresh.m_pchData + index + 1, m_pchData + index, length - index);
  std::swap(m_pchData, fresh.m_pchData);
  return GetLength();
}

int KString::Insert(int index, const char16_t *text) {
  const int insertLength = SafeStrlen(text);
  const int length = GetLength();
  if (insertLength == 0) return length;
  if (index < 0) index = 0;
  if (index > length) index = length;
  // The old buffer remains until the swap, so text may be part of this string.
  KString fresh;
  fresh.AllocBuffer(CheckedSum(length, insertLength));
  CopyUnits(fresh.m_pchData, m_pchData, index);
  CopyUnits(fresh.m_pchData + index, text, insertLength);
  CopyUnits(fresh.m_pchData + index + insertLength, m_pchData + index, length - index);
  std::swap(m_pchData, fresh.m_pchData);
  return GetLength();
}

KString &KString::MakeUpper() {
  if (IsEmpty()) return *this;
  // Must come before the loop, or the mapping would change every string that shares the buffer.
  // The table maps unit to unit, so the length stays the same; the loop ends at the first zero.
  CopyBeforeWrite();
  const char16_t *table = UpperTable();
  for (char16_t *p = m_pchData; *p; ++p) *p = table[*p];
  return *this;
}

KString &KString::MakeLower() {
  if (IsEmpty()) return *this;
  CopyBeforeWrite();
  static const char16_t *table = GetQuickCharTable(0);
  for (char16_t *p = m_pchData; *p; ++p) *p = table[*p];
  return *this;
}

void KString::TrimLeft() { TrimLeft(u' '); }

void KString::TrimRight() { TrimRight(u' '); }

void KString::TrimLeft(char16_t ch) {
  const int length = GetLength();
  int skip = 0;
  while (skip < length && m_pchData[skip] == ch) ++skip;
  if (skip == 0) return;
  CopyBeforeWrite();
  // The extra unit is the terminator: for "  ab" 3 units move down by 2.
  CopyUnits(m_pchData, m_pchData + skip, length - skip + 1);
  GetData()->nDataLength = length - skip;
}

void KString::TrimRight(char16_t ch) {
  int length = GetLength();
  const int old = length;
  while (length > 0 && m_pchData[length - 1] == ch) --length;
  if (length == old) return;
  CopyBeforeWrite();
  GetData()->nDataLength = length;
  m_pchData[length] = 0;
}

// Here set is a list of characters, each of which is trimmed, in any order, and not a suffix to
// match.
void KString::TrimRight(const char16_t *set) {
  if (set == nullptr || *set == 0) return;
  const std::u16string_view chars(set);
  int length = GetLength();
  const int old = length;
  while (length > 0 && chars.find(m_pchData[length - 1]) != std::u16string_view::npos) --length;
  if (length == old) return;
  CopyBeforeWrite();
  GetData()->nDataLength = length;
  m_pchData[length] = 0;
}

// Removes at most one character, unlike TrimRight: "a\\\\" keeps its first backslash.
void KString::RemoveLastSymbol(char16_t ch) {
  const int length = GetLength();
  if (length == 0 || m_pchData[length - 1] != ch) return;
  CopyBeforeWrite();
  GetData()->nDataLength = length - 1;
  m_pchData[length - 1] = 0;
}

void KString::RemoveLastPathSymbol() { RemoveLastSymbol(u'\\'); }

// An empty path stays empty instead of becoming a lone backslash.
void KString::CheckCorrectPath() {
  const int length = GetLength();
  if (length > 0 && m_pchData[length - 1] != u'\\') *this += u'\\';
}

// ---------------------------------------------------------------------------------------------
// Sub-strings and splitting

KString KString::Left(int count) const {
  if (count < 0) count = 0;
  // The whole text is returned as a copy of the string, which shares the buffer unless it is
  // locked.
  if (count >= GetLength()) return *this;
  KString result;
  AllocCopy(result, count, 0, 0);
  return result;
}

KString KString::Right(int count) const {
  const int length = GetLength();
  if (count < 0) count = 0;
  if (count >= length) return *this;
  KString result;
  AllocCopy(result, count, length - count, 0);
  return result;
}

// A negative first counts as 0 here too. When first lies beyond the end the count turns negative,
// and the other Mid returns an empty string.
KString KString::Mid(int first) const { return Mid(first, GetLength() - (first < 0 ? 0 : first)); }

KString KString::Mid(int first, int count) const {
  const int length = GetLength();
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first > length) return KString();
  if (count > length - first) count = length - first;
  if (first == 0 && count == length) return *this;
  KString result;
  AllocCopy(result, count, first, 0);
  return result;
}

// from counts from 1, while to is a zero-based index that is included: "abcdef" with 2 and 3 gives
// units 1 to 3, "bcd". A range beyond the end of src is cut, and one that starts there gives an
// empty text.
void KString::Substr(const char16_t *src, int from, int to) {
  int start = from - 1;
  if (start < 0) start = 0;
  if (src == nullptr || to < start) {
    AssignCopy(0, nullptr);
    return;
  }
  // Only the units up to index to are read, so src need not be terminated beyond them.
  int available = 0;
  while (available <= to && src[available] != 0) ++available;
  const int end = to < available ? to : available - 1;
  AssignCopy(end >= start ? end - start + 1 : 0, src + start);
}

// Gets block n, counted from 0: in "a;b;c" block 1 starts at 2, behind the first separator, and
// ends at 3, giving "b". Too few separators return 0 and leave out alone. An empty block, such as
// block 1 of "a;", returns 1.
int KString::GetNextFormBlock(KString &out, int n, char16_t separator) const {
  int start = 0;
  if (n > 0) {
    int pos = -1;
    for (int k = 0; k < n; ++k) {
      pos = Find(separator, pos + 1);
      if (pos < 0) return 0;
    }
    start = pos + 1;
  }
  int end = Find(separator, start);
  if (end < 0) end = GetLength();
  out = Mid(start, end - start);
  return 1;
}

// A missing block and an empty one both give an empty string; use GetNextFormBlock to tell them
// apart.
KString KString::GetLimitSubStr(char16_t separator, int n) const {
  KString out;
  if (!GetNextFormBlock(out, n, separator)) out.Empty();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers, sizes and GUIDs

int KString::IsNumber() const {
  for (const char16_t *p = m_pchData; *p; ++p) {
    // Digits and minus signs pass wherever they stand, so a decimal point or a plus sign gives 0,
    // while an empty string gives 1.
    if (!((*p >= u'0' && *p <= u'9') || *p == u'-')) return 0;
  }
  return 1;
}

double KString::GetDoubleSum() const {
  std::string bytes;
  bytes.reserve(size_t(GetLength()));
  for (const char16_t *p = m_pchData; *p; ++p) {
    // Thousand separators as FormatStrSum inserts them are skipped: "1,234.50" is parsed as
    // "1234.50".
    if (*p == u',') continue;
    if (*p >= 0x80) break;  // no number goes on past a character outside ASCII
    bytes.push_back(char(*p));
  }
  return custrel::platform::ParseDoubleC(bytes.c_str());
}

void KString::InsertThousandSeparator(char16_t separator) {
  int pos = Find(u'.');
  if (pos < 0) pos = GetLength();
  // A leading sign is no digit: no separator goes between it and the first digit.
  const int first = (GetLength() > 0 && (m_pchData[0] == u'-' || m_pchData[0] == u'+')) ? 1 : 0;
  // Going from right to left keeps the positions still to come valid after each insertion. In
  // "-1234567.89" the point is at 8, so separators go in at 5 and 2, giving "-1,234,567.89";
  // "-123" stops at 1 and gets none.
  for (pos -= 3; pos > first; pos -= 3) Insert(pos, separator);
}

KString &KString::FormatBigNumber(uint64_t value) {
  Format(u"%I64u", value);
  InsertThousandSeparator(u',');
  return *this;
}

KString &KString::FormatStrSum(double value, int digits) {
  *this = KString(value, digits);
  InsertThousandSeparator(u',');
  return *this;
}

// Whole units, rounded down: 1023 bytes give "0 KB", 1048575 give "1,023 KB" and 1048576 give "1
// MB". Larger sizes stay in MB.
KString KString::FormatSize(uint64_t size) {
  KString number, result;
  if (size < 1048576) {
    number.FormatBigNumber(size / 1024);
    result.Format(u"%s KB", number);
  } else {
    number.FormatBigNumber(size / 1048576);
    result.Format(u"%s MB", number);
  }
  return result;
}

// Gives 36 characters in upper case without braces, the form that ConvertStringToGUID accepts.
KString KString::FormatGUID(const GUID &guid) {
  KString result;
  result.Format(u"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return result;
}

namespace {

int HexValue(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
  if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
  return -1;
}

// Reads up to width hexadecimal digits at *p; false when there is none.
bool ReadHex(const char16_t *&p, int width, uint32_t &value) {
  // p is left behind the last digit taken, so the caller can test the separator next. With a width
  // of at most 8 the value fits 32 bits.
  value = 0;
  int digits = 0;
  for (; digits < width && HexValue(*p) >= 0; ++digits, ++p)
    value = value * 16 + uint32_t(HexValue(*p));
  return digits > 0;
}

}  // namespace

// Returns 0, with guid untouched, for null, a length other than 36 or misplaced dashes. A return
// of 1 tells only that this outline matched.
int KString::ConvertStringToGUID(const char16_t *text, GUID *guid) {
  if (text == nullptr || guid == nullptr) return 0;
  // The length test comes first because the next line reads fixed positions up to 23.
  if (SafeStrlen(text) != 36) return 0;
  if (text[8] != u'-' || text[13] != u'-' || text[18] != u'-' || text[23] != u'-') return 0;
  // The fields are read in order, as the GUID format gives them; reading stops at the first
  // field that does not match, and the fields after it keep their values.
  const char16_t *p = text;
  uint32_t v;
  if (!ReadHex(p, 8, v)) return 1;
  guid->Data1 = v;
  if (*p++ != u'-' || !ReadHex(p, 4, v)) return 1;
  guid->Data2 = uint16_t(v);
  if (*p++ != u'-' || !ReadHex(p, 4, v)) return 1;
  guid->Data3 = uint16_t(v);
  if (*p++ != u'-') return 1;
  for (int i = 0; i < 8; ++i) {
    // The dash at position 23 stands between the second and third byte of Data4.
    if (i == 2 && *p++ != u'-') return 1;
    if (!ReadHex(p, 2, v)) return 1;
    guid->Data4[i] = uint8_t(v);
  }
  return 1;
}

KString KStringMakeFallbackID(uint32_t timeLow) {
  // The C run-time library's generator: seed * 214013 + 2531011, 15 bits per number.
  uint32_t seed = timeLow;
  auto next = [&seed]() {
    seed = seed * 214013u + 2531011u;
    return (seed >> 16) & 0x7FFF;
  };
  // Two 15-bit numbers multiply to less than 2^30, so the product fits and prints as 8 digits. The
  // order in which the two calls run does not affect it.
  uint32_t a = next() * next();
  uint32_t b = next() * next();
  uint32_t c = next() * next();
  KString id;
  id.Format(u"%08x%08x%08x%08x", timeLow, a, b, c);
  // Each position counts the dashes already inserted, so the order matters: 32 digits become
  // groups of 8, 4, 4, 4 and 12.
  id.Insert(8, u'-');
  id.Insert(13, u'-');
  id.Insert(18, u'-');
  id.Insert(23, u'-');
  return id;
}

KString KString::GenerateUniqueID() {
  unsigned char bytes[16];
  if (!custrel::platform::GetRandomBytes(bytes, sizeof bytes)) {
    return KStringMakeFallbackID(uint32_t(custrel::platform::WallSeconds()));
  }
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  // Only the top 4 bits are replaced, so 0xABCD becomes 0x4BCD. The next line sets the top 2 bits
  // in the same way: 0xFF becomes 0xBF.
  guid.Data3 = uint16_t((guid.Data3 & 0x0FFF) | 0x4000);   // version 4: random
  guid.Data4[0] = uint8_t((guid.Data4[0] & 0x3F) | 0x80);  // the standard variant
  return FormatGUID(guid).MakeLower();
}

// ---------------------------------------------------------------------------------------------
// Conversion

void KString::InitFromANSI(const char *bytes, unsigned codePage) {
  const size_t size = bytes ? std::strlen(bytes) : 0;
  if (size == 0) {
    AssignCopy(0, nullptr);
    return;
  }
  if (size > size_t(kMaxLength)) throw std::bad_alloc();
  // A code page never gives more 16-bit units than it has bytes.
  KString converted;
  char16_t *buffer = converted.GetBuffer(int(size));
  // The size leaves out the terminating zero, so the output has none either; ReleaseBuffer sets it
  // from the number of units. A result of 0 or less gives an empty string.
  const int units =
      custrel::platform::MultiByteToWideChar(codePage, 0, bytes, int(size), buffer, int(size));
  converted.ReleaseBuffer(units > 0 ? units : 0);
  *this = converted;
}

KString KString::GetStringFromANSI(const char *bytes, unsigned codePage) {
  KString result;
  result.InitFromANSI(bytes, codePage);
  return result;
}

void KString::InitFromUNICODE(const char16_t *text, unsigned) { *this = text; }

KString KString::GetStringFromUNICODE(const char16_t *text, unsigned) { return KString(text); }

// ---------------------------------------------------------------------------------------------
// Case tables and case-insensitive comparison

const char16_t *GetQuickCharTable(int upper) {
  return upper ? custrel::platform::UpperCaseTable() : custrel::platform::LowerCaseTable();
}

// Orders by upper-cased code units, not by the rules of a language. Null compares like an empty
// text.
int CompareStringsNoCase(const char16_t *a, const char16_t *b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  const char16_t *table = UpperTable();
  for (;; ++a, ++b) {
    const char16_t ua = table[*a], ub = table[*b];
    if (ua != ub) return ua < ub ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int CompareStringsNoCaseLen(const char16_t *a, const char16_t *b, unsigned n) {
  if (n == 0) return 0;
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  const char16_t *table = UpperTable();
  for (unsigned i = 0;; ++i) {
    // Returns the difference of the upper-cased units, not just -1 or 1: "a" against "C" gives 65
    // - 67 = -2. Comparison ends at the first difference, at a zero or after n units, so neither
    // text is read beyond its end.
    const int diff = int(table[a[i]]) - int(table[b[i]]);
    if (diff != 0 || a[i] == 0 || i + 1 == n) return diff;
  }
}
