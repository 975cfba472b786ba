/*
 * Holds strings in one raw block of storage and handles its growth, editing, searching, sorting
 * and reading from or writing to text files. Slots below the size hold constructed strings, while
 * slots from there up to the capacity are raw memory. Size changes pass mostly through SetSize,
 * and insertion, removal and sorting then shift elements as plain bytes, so each slot's ownership
 * must be followed by hand. Text files are read through a block reader that cuts them into lines,
 * and each line becomes one element.
 */
#include "foundation/kstringarray.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/pagebuffer.h"

// Elements move inside the storage as their bytes (one character pointer each): a move leaves
// every reference count as it was.
static_assert(sizeof(KString) == sizeof(const char16_t *));

namespace {

// The ranges may overlap, as they do when InsertEmpty and RemoveAt shift a tail, hence memmove.
// Afterwards the source slots still hold the old bytes but no longer own them: they must be
// overwritten or abandoned, never destroyed.
void MoveBytes(KString *to, const KString *from, int count) {
  if (count > 0)
    std::memmove(static_cast<void *>(to), static_cast<const void *>(from),
                 static_cast<size_t>(count) * sizeof(KString));
}

// The text must end with a zero unit.
size_t Length16(const char16_t *text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Lengths are compared first, so memcmp stays inside both texts, and a zero unit within a string
// is compared like any other.
bool SameUnits(const KString &element, const char16_t *text, int length) {
  return element.GetLength() == length &&
         std::memcmp(static_cast<const char16_t *>(element), text,
                     static_cast<size_t>(length) * sizeof(char16_t)) == 0;
}

// Order of the 16-bit unit values.
bool UnitsLess(const char16_t *a, const char16_t *b) {
  // Both texts need a closing zero. For "ab" and "abc" the loop stops at index 2, where 0 < 'c'
  // puts the shorter text first.
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a < *b;
}

// Any mode but UTF-8 gives the ANSI code page, so callers must deal with UTF-16 before they ask.
unsigned CodePageOf(CStringCharSetMode mode) {
  return mode == CHARSET_UTF8 ? custrel::platform::kUtf8CodePage : custrel::platform::kAnsiCodePage;
}

bool IsCharSet(CStringCharSetMode mode) {
  return mode == CHARSET_ANSI || mode == CHARSET_UTF8 || mode == CHARSET_UTF16;
}

// Reads a file of the file layer a block at a time, for the line readers below.
class BlockReader {
 public:
  // Keeps a reference to the file, which must therefore outlive the reader.
  explicit BlockReader(const CFileHandle &file) : m_File(file), m_Block(kBlockSize) {}

  // The next byte, or -1 at the end of the file or after a read error.
  int Next() {
    // Equal positions mean the block is used up. Both start at 0, so the first call reads the
    // first block.
    if (m_Pos == m_End && !Fill()) return -1;
    return m_Block.data()[m_Pos++];
  }
  bool Failed() const { return m_Failed; }

  // Reads at most max units of UTF-16LE, up to and including U+000A; returns the number read (0
  // at the end of the file or after a read error). A last odd byte counts for nothing.
  size_t ReadUnitLine(char16_t *out, size_t max) {
    size_t n = 0;
    while (n < max) {
      const int low = Next();
      if (low < 0) break;
      const int high = Next();
      if (high < 0) break;
      // The low byte comes first: 0x0A then 0x00 gives 0x000A, whatever the byte order of the
      // machine.
      const char16_t unit = static_cast<char16_t>(low | (high << 8));
      out[n++] = unit;
      if (unit == u'\n') break;
    }
    return n;
  }

  // As fgets: at most size - 1 bytes, up to and including '\n', then a zero byte; false when
  // nothing was read.
  bool ReadByteLine(char *out, int size) {
    int n = 0;
    // One byte of the buffer stays reserved for the closing zero written below.
    while (n < size - 1) {
      const int c = Next();
      if (c < 0) break;
      out[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    out[n] = 0;
    return n > 0;
  }

 private:
  bool Fill() {
    // A failure is final: no further read is tried once one has failed.
    if (m_Failed) return false;
    // A block that could not be allocated fails the reading as a read error would.
    const int got = m_Block ? CFileAPI::read(m_File, m_Block.data(), kBlockSize) : -1;
    if (got < 0) m_Failed = true;
    // A count of 0 is the end of the file and leaves m_Failed unset, which is how Failed tells a
    // plain end from an error.
    if (got <= 0) return false;
    m_Pos = 0;
    m_End = static_cast<size_t>(got);
    return true;
  }

  static constexpr unsigned kBlockSize = 65536;

  const CFileHandle &m_File;
  custrel::platform::CPageBuffer m_Block;
  size_t m_Pos = 0;
  size_t m_End = 0;
  bool m_Failed = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage

KString *KStringArray::AllocData(int n) {
  // Gives raw memory with no strings constructed in it, and throws std::bad_alloc when there is
  // none.
  return static_cast<KString *>(::operator new(static_cast<size_t>(n) * sizeof(KString)));
}

// Runs no destructors. The elements must have been destroyed, or their bytes moved elsewhere,
// before this call.
void KStringArray::FreeData() {
  ::operator delete(static_cast<void *>(m_pData));
  m_pData = nullptr;
}

// The slots must be raw or hold bytes already moved away, because whatever they contain is
// overwritten without being released.
void KStringArray::ConstructElements(int first, int count) {
  for (int i = 0; i < count; ++i) new (static_cast<void *>(m_pData + first + i)) KString();
}

void KStringArray::DestroyElements(int first, int count) {
  for (int i = 0; i < count; ++i) m_pData[first + i].~KString();
}

// newCapacity must be at least m_nSize. The new block is allocated before anything changes, so a
// throw leaves the array as it was; the old block is then freed without destructors, since its
// strings now live in the new one.
void KStringArray::MoveStorage(int newCapacity) {
  KString *data = AllocData(newCapacity);
  MoveBytes(data, m_pData, m_nSize);
  FreeData();
  m_pData = data;
  m_nMaxSize = newCapacity;
}

KStringArray::KStringArray() : m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0) {}

KStringArray::KStringArray(const KStringArray &other)
    : m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0) {
  // Only the elements are taken over; the growth step stays 0 here.
  Copy(other);
}

KStringArray &KStringArray::operator=(const KStringArray &other) {
  Copy(other);
  return *this;
}

KStringArray::~KStringArray() {
  DestroyElements(0, m_nSize);
  FreeData();
}

void KStringArray::Copy(const KStringArray &other) {
  // Without this test the work would be wasted on assigning every element to itself.
  if (this == &other) return;
  SetSize(other.m_nSize);
  for (int i = 0; i < m_nSize; ++i) m_pData[i] = other.m_pData[i];
}

// A growBy of -1 keeps the present step. Elements that survive keep their values, and new ones are
// empty strings.
void KStringArray::SetSize(int newSize, int growBy) {
  if (growBy != -1) m_nGrowBy = growBy;
  // A negative size changes no element, though a growBy given with it has already been stored.
  if (newSize < 0) return;
  // Size 0 also gives the storage back, unlike RemoveAt, which keeps the capacity.
  if (newSize == 0) {
    DestroyElements(0, m_nSize);
    FreeData();
    m_nSize = 0;
    m_nMaxSize = 0;
    return;
  }
  // The first allocation is exact; spare room is added only when an existing block has to grow.
  if (m_pData == nullptr) {
    m_pData = AllocData(newSize);
    ConstructElements(0, newSize);
    m_nSize = newSize;
    m_nMaxSize = newSize;
    return;
  }
  if (newSize <= m_nMaxSize) {
    if (newSize > m_nSize)
      ConstructElements(m_nSize, newSize - m_nSize);
    else
      DestroyElements(newSize, m_nSize - newSize);
    m_nSize = newSize;
    return;
  }
  int step = m_nGrowBy;
  // Without a set step the array grows by an eighth of its size, held between 4 and 1024: 16
  // elements give 4, 100 give 12, 10000 give 1024.
  if (step == 0) step = std::clamp(m_nSize / 8, 4, 1024);
  // Computed in 64 bits because the sum can pass INT_MAX. With size and capacity 100, a request
  // for 101 gives 112, while a request for 500 gives exactly 500.
  int64_t capacity = static_cast<int64_t>(m_nMaxSize) + step;
  if (capacity < newSize) capacity = newSize;
  if (capacity > INT_MAX) capacity = INT_MAX;
  MoveStorage(static_cast<int>(capacity));
  ConstructElements(m_nSize, newSize - m_nSize);
  m_nSize = newSize;
}

void KStringArray::FreeExtra() {
  if (m_nSize == m_nMaxSize) return;
  // An array emptied by RemoveAt still has its block, which is released here rather than replaced
  // by one of size 0.
  if (m_nSize == 0) {
    FreeData();
    m_nMaxSize = 0;
    return;
  }
  MoveStorage(m_nSize);
}

int64_t KStringArray::GetLengthOfAllElements() const {
  // The sum is 64 bits wide because many int lengths together can exceed an int.
  int64_t total = 0;
  for (int i = 0; i < m_nSize; ++i) total += m_pData[i].GetLength();
  return total;
}

// ---------------------------------------------------------------------------------------------
// Elements

void KStringArray::SetAt(int i, const char16_t *text) {
  // An index outside the array is ignored; SetAtGrow is the variant that extends it.
  if (i >= 0 && i < m_nSize) m_pData[i] = text;
}

void KStringArray::SetAt(int i, const KString &text) {
  if (i >= 0 && i < m_nSize) m_pData[i] = text;
}

void KStringArray::SetAtGrow(int i, const char16_t *text) {
  if (i < 0) return;
  if (i >= m_nSize) {
    // i + 1 would overflow an int here, so the request is treated as one for too much memory.
    if (i == INT_MAX) throw std::bad_alloc();
    // Slots between the old end and i become empty strings: setting index 5 in an array of 2 gives
    // size 6 with 2 to 4 empty.
    SetSize(i + 1);
  }
  m_pData[i] = text;
}

void KStringArray::SetAtGrow(int i, const KString &text) {
  if (i < 0) return;
  if (i >= m_nSize) {
    if (i == INT_MAX) throw std::bad_alloc();
    // The text may be one of our own elements, which growing moves.
    std::less<const KString *> before;
    // std::less orders even pointers into unrelated objects, which the built-in < does not
    // promise. When text lies inside the storage, a copy is taken first, because the reference
    // would dangle once SetSize frees the old block.
    if (m_pData != nullptr && !before(&text, m_pData) && before(&text, m_pData + m_nMaxSize)) {
      KString keep(text);
      SetSize(i + 1);
      m_pData[i] = keep;
      return;
    }
    SetSize(i + 1);
  }
  m_pData[i] = text;
}

int KStringArray::Add(const char16_t *text) {
  int index = m_nSize;
  SetAtGrow(index, text);
  return index;
}

int KStringArray::Add(const KString &text) {
  int index = m_nSize;
  SetAtGrow(index, text);
  return index;
}

int KStringArray::Append(const KStringArray &other) {
  int first = m_nSize;
  // Read before SetSize, because when other is this array its m_nSize grows with it.
  int count = other.m_nSize;
  if (count == 0) return first;
  if (static_cast<int64_t>(first) + count > INT_MAX) throw std::bad_alloc();
  SetSize(first + count);
  // other may be this array: its first count elements are still in place.
  for (int k = 0; k < count; ++k) m_pData[first + k] = other.m_pData[k];
  return first;
}

void KStringArray::InsertEmpty(int i, int count) {
  if (i < 0 || count <= 0) return;
  // At or past the end there is nothing to shift: growing creates both the gap and the wanted
  // elements. Size 3, i 5 and count 2 give size 7.
  if (i >= m_nSize) {
    if (static_cast<int64_t>(i) + count > INT_MAX) throw std::bad_alloc();
    SetSize(i + count);
    return;
  }
  if (static_cast<int64_t>(m_nSize) + count > INT_MAX) throw std::bad_alloc();
  // With size 5, i 1 and count 2, the size becomes 7, the four elements from index 1 move to index
  // 3, and slots 1 and 2 are constructed anew. Those two still hold bytes of strings that now live
  // further up, so they must not be destroyed.
  int oldSize = m_nSize;
  SetSize(oldSize + count);
  // The empty elements made at the end own nothing, so their slots may simply be overwritten.
  MoveBytes(m_pData + i + count, m_pData + i, oldSize - i);
  ConstructElements(i, count);
}

void KStringArray::InsertAt(int i, const KString &text, int count) {
  if (i < 0 || count <= 0) return;
  // text may be an element of this array, and InsertEmpty moves elements, so the value is secured
  // first.
  KString keep(text);
  InsertEmpty(i, count);
  for (int k = 0; k < count; ++k) m_pData[i + k] = keep;
}

void KStringArray::InsertAt(int i, const char16_t *text, int count) {
  if (i < 0 || count <= 0) return;
  KString keep(text);
  InsertEmpty(i, count);
  for (int k = 0; k < count; ++k) m_pData[i + k] = keep;
}

void KStringArray::InsertAt(int i, const KStringArray *other) {
  if (other == nullptr || other->m_nSize == 0 || i < 0) return;
  // Opening the gap would shift the very elements being read, so a copy serves as the source.
  if (other == this) {
    KStringArray copy(*this);
    InsertAt(i, &copy);
    return;
  }
  int count = other->m_nSize;
  InsertEmpty(i, count);
  for (int k = 0; k < count; ++k) m_pData[i + k] = other->m_pData[k];
}

void KStringArray::RemoveAt(int i, int count) {
  // Removes the whole range or nothing. Comparing i with m_nSize - count avoids the overflow that
  // i + count could cause.
  if (i < 0 || count <= 0 || i > m_nSize - count) return;
  // The removed strings are released before the tail slides over them. With size 5, i 1 and count
  // 2, the two elements from index 3 move to index 1, and the capacity stays.
  DestroyElements(i, count);
  MoveBytes(m_pData + i, m_pData + i + count, m_nSize - i - count);
  m_nSize -= count;
}

// ---------------------------------------------------------------------------------------------
// Search and comparison

int KStringArray::Find(const char16_t *text, int start) const {
  if (start < 0 || start >= m_nSize) return -1;
  // Null is searched for as the empty text, so it finds the first empty element.
  if (text == nullptr) text = u"";
  int length = static_cast<int>(Length16(text));
  for (int i = start; i < m_nSize; ++i)
    if (SameUnits(m_pData[i], text, length)) return i;
  return -1;
}

// The lengths must agree before the slower comparison without case is tried.
int KStringArray::FindNoCase(const char16_t *text, int start) const {
  if (start < 0 || start >= m_nSize) return -1;
  if (text == nullptr) text = u"";
  int length = static_cast<int>(Length16(text));
  for (int i = start; i < m_nSize; ++i)
    if (m_pData[i].GetLength() == length && CompareStringsNoCase(m_pData[i], text) == 0) return i;
  return -1;
}

int KStringArray::FindFileName(const char16_t *text, int start) const {
  return FindNoCase(text, start);
}

int KStringArray::FindSubString(const char16_t *text, int start) const {
  if (start < 0 || start >= m_nSize) return -1;
  if (text == nullptr) text = u"";
  for (int i = start; i < m_nSize; ++i)
    if (m_pData[i].Find(text) >= 0) return i;
  return -1;
}

int KStringArray::operator==(const KStringArray &other) const {
  // Equality covers the elements and their order, with case; capacity and growth step play no
  // part.
  if (m_nSize != other.m_nSize) return 0;
  for (int i = 0; i < m_nSize; ++i)
    if (!SameUnits(m_pData[i], other.m_pData[i], other.m_pData[i].GetLength())) return 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Sorting and cleaning

void KStringArray::SortCustom(CompareFunc compare) {
  if (compare == nullptr || m_nSize < 2) return;
  // Pointers are sorted instead of the elements, so compare sees intact strings throughout, and a
  // throw from it leaves the array unchanged. compare must be a consistent ordering, and elements
  // it calls equal may end in either order.
  std::vector<const KString *> order(static_cast<size_t>(m_nSize));
  for (int i = 0; i < m_nSize; ++i) order[static_cast<size_t>(i)] = m_pData + i;
  std::sort(order.begin(), order.end(),
            [compare](const KString *a, const KString *b) { return compare(a, b) < 0; });
  // The new block keeps the old capacity, and each string moves into it exactly once, so the old
  // block can be freed without destructors.
  KString *data = AllocData(m_nMaxSize);
  for (int i = 0; i < m_nSize; ++i) MoveBytes(data + i, order[static_cast<size_t>(i)], 1);
  FreeData();
  m_pData = data;
}

void KStringArray::SortLines(int caseSensitive) {
  if (m_nSize < 2) return;
  const char16_t *upper = caseSensitive != 0 ? nullptr : GetQuickCharTable(1);
  // Null upper means units are compared as they are; otherwise each is mapped through the table
  // first.
  auto unit = [upper](char16_t c) -> uint64_t { return upper != nullptr ? upper[c] : c; };

  // The compared forms of all elements share a prefix of `common` units. Each element gets a key
  // of the four (compared) units behind that prefix, zeros after its end, so that most
  // comparisons are decided in the contiguous key array without touching the texts.
  const char16_t *first = m_pData[0];
  // Starts from the whole first element and shrinks with each further one, so common never exceeds
  // the length of any element. "line10", "line2" and "line1" give 4.
  size_t common = static_cast<size_t>(m_pData[0].GetLength());
  for (int i = 1; i < m_nSize && common > 0; ++i) {
    const char16_t *s = m_pData[i];
    size_t limit = std::min(common, static_cast<size_t>(m_pData[i].GetLength()));
    size_t k = 0;
    while (k < limit && unit(s[k]) == unit(first[k])) ++k;
    common = k;
  }
  struct Item {
    uint64_t key;
    const char16_t *text;
  };
  std::vector<Item> items(static_cast<size_t>(m_nSize));
  for (int i = 0; i < m_nSize; ++i) {
    const char16_t *s = m_pData[i];
    uint64_t key = 0;
    bool ended = false;
    for (size_t k = 0; k < 4; ++k) {
      // The read stays within the text: common is at most its length, where the closing zero
      // stands, and nothing is read once a zero was met.
      char16_t c = ended ? 0 : s[common + k];
      if (c == 0) ended = true;
      // The first unit lands in the highest 16 bits, so comparing keys as numbers compares units
      // from left to right. Behind "line", "1" gives 0x0031000000000000, "10" gives
      // 0x0031003000000000 and "2" gives 0x0032000000000000, hence the order line1, line10, line2.
      key = (key << 16) | (ended ? 0 : unit(c));
    }
    items[static_cast<size_t>(i)] = Item{key, s};
  }
  // The keys order the units behind the prefix; equal keys fall back to the whole comparison,
  // from the end of the shared prefix.
  if (upper == nullptr) {
    std::sort(items.begin(), items.end(), [common](const Item &a, const Item &b) {
      if (a.key != b.key) return a.key < b.key;
      return UnitsLess(a.text + common, b.text + common);
    });
  } else {
    std::sort(items.begin(), items.end(), [common](const Item &a, const Item &b) {
      if (a.key != b.key) return a.key < b.key;
      return CompareStringsNoCase(a.text + common, b.text + common) < 0;
    });
  }
  // Puts the character pointers back into the slots: the elements move, no count changes.
  for (int i = 0; i < m_nSize; ++i)
    std::memcpy(static_cast<void *>(m_pData + i), &items[static_cast<size_t>(i)].text,
                sizeof(const char16_t *));
}

// Returns the number of elements removed. Without case, "a", "B", "A", "b" becomes "a", "B" and
// the result is 2.
int KStringArray::RemoveDuplicates(int caseSensitive) {
  if (m_nSize < 2) return 0;
  const char16_t *upper = caseSensitive != 0 ? nullptr : GetQuickCharTable(1);
  const int n = m_nSize;

  // A hash of each element (of its upper-case form without regard to case).
  std::vector<uint32_t> hashes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char16_t *s = m_pData[i];
    int length = m_pData[i].GetLength();
    uint32_t h = 2166136261u;
    for (int k = 0; k < length; ++k) {
      char16_t u = upper != nullptr ? upper[s[k]] : s[k];
      // The product wraps at 32 bits. Different texts may share a hash, so a match is always
      // confirmed by equal.
      h = (h ^ u) * 16777619u;
    }
    hashes[static_cast<size_t>(i)] = h ^ static_cast<uint32_t>(length);
  }
  auto equal = [&](int a, int b) {
    const KString &x = m_pData[a];
    const KString &y = m_pData[b];
    int length = x.GetLength();
    if (y.GetLength() != length) return false;
    const char16_t *p = x;
    const char16_t *q = y;
    if (upper == nullptr)
      return std::memcmp(p, q, static_cast<size_t>(length) * sizeof(char16_t)) == 0;
    for (int k = 0; k < length; ++k)
      if (upper[p[k]] != upper[q[k]]) return false;
    return true;
  };

  // Open addressing over the indexes of the elements kept so far: the first of equal elements
  // is kept, every later one is dropped, and the order stays.
  size_t tableSize = 16;
  while (tableSize < static_cast<size_t>(n) * 2) tableSize *= 2;
  std::vector<int> table(tableSize, -1);
  std::vector<bool> drop(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    uint32_t h = hashes[static_cast<size_t>(i)];
    size_t slot = (h * 2654435761u) & (tableSize - 1);
    while (true) {
      int kept = table[slot];
      if (kept < 0) {
        table[slot] = i;
        break;
      }
      // The stored hashes are compared first, which spares most comparisons of unequal texts.
      if (hashes[static_cast<size_t>(kept)] == h && equal(kept, i)) {
        drop[static_cast<size_t>(i)] = true;
        break;
      }
      slot = (slot + 1) & (tableSize - 1);
    }
  }

  int write = 0;
  for (int i = 0; i < n; ++i) {
    if (drop[static_cast<size_t>(i)]) {
      // Dropped strings are destroyed here and kept ones slide down. write never passes i, so its
      // slot was already vacated, and the slots beyond the new size end up raw.
      m_pData[i].~KString();
    } else {
      if (write != i) MoveBytes(m_pData + write, m_pData + i, 1);
      ++write;
    }
  }
  m_nSize = write;
  return n - write;
}

void KStringArray::RemoveFiles(int deleteFiles, int dropDeleted) {
  if (deleteFiles == 0) return;
  // Goes from the end so that RemoveAt shifts only elements already handled. A file that could not
  // be removed keeps its element.
  for (int i = m_nSize - 1; i >= 0; --i) {
    // Through the file layer, which keeps a read-only file.
    if (CFileAPI::remove_file(m_pData[i]) == 0 && dropDeleted != 0) RemoveAt(i, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Text files

int KStringArray::ReadFromFile(const char16_t *path, int maxLine, int clear,
                               CStringCharSetMode mode) {
  // Comes before the checks, so the array is emptied even when the path or the mode is then
  // refused.
  if (clear != 0) RemoveAll();
  if (path == nullptr || *path == 0 || !IsCharSet(mode)) return 0;
  // fgets makes no progress with room for less than one character.
  if (maxLine < 2) return 0;
  // The line buffer: maxLine * 2 + 2 bytes.
  std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[static_cast<size_t>(maxLine) + 1]);
  if (!buffer) return 0;
  CFileHandle file =
      CFileAPI::open(path, CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return 0;
  auto reader = std::make_unique<BlockReader>(file);

  if (mode == CHARSET_UTF16) {
    char16_t *line = buffer.get();
    size_t got;
    // A line longer than maxLine - 1 units is spread over several elements: with maxLine 5,
    // "abcdefg" gives "abcd" and "efg".
    while ((got = reader->ReadUnitLine(line, static_cast<size_t>(maxLine) - 1)) > 0) {
      line[got] = 0;
      const char16_t *p = line;
      // A byte order mark is skipped at the start of every piece read, not just the first.
      if (*p == 0xFEFF) ++p;
      if (*p == 0xFFFE) ++p;
      // Counts up to the first zero unit, so a zero inside a line cuts off the rest of it.
      size_t length = Length16(p);
      if (length > 0 && p[length - 1] == u'\n') --length;
      if (length > 0 && p[length - 1] == u'\r') --length;
      // The element is added empty and then filled in place; an empty line stays as an empty
      // element.
      int index = Add(u"");
      if (length > 0) {
        char16_t *target = m_pData[index].GetBufferSetLength(static_cast<int>(length));
        std::memcpy(target, p, length * sizeof(char16_t));
      }
    }
  } else {
    const unsigned codePage = CodePageOf(mode);
    char *line = reinterpret_cast<char *>(buffer.get());
    while (reader->ReadByteLine(line, maxLine)) {
      size_t length = std::strlen(line);
      if (length > 0 && line[length - 1] == '\n') --length;
      if (length > 0 && line[length - 1] == '\r') --length;
      int index = Add(u"");
      if (length == 0) continue;
      // The first call only asks for the number of units, so the string gets its exact length
      // before the second call fills it.
      int units = custrel::platform::MultiByteToWideChar(codePage, 0, line,
                                                         static_cast<int>(length), nullptr, 0);
      // A line that cannot be converted remains as an empty element, so the elements after it keep
      // their positions.
      if (units <= 0) continue;
      char16_t *target = m_pData[index].GetBufferSetLength(units);
      int done = custrel::platform::MultiByteToWideChar(codePage, 0, line, static_cast<int>(length),
                                                        target, units);
      if (done != units) m_pData[index].Empty();
    }
  }
  // The readers stop alike at the end and on an error; this tells them apart. Lines read before an
  // error stay in the array although the result is 0.
  const bool failed = reader->Failed();
  CFileAPI::close(file);
  return failed ? 0 : 1;
}

int KStringArray::SaveToFile(const char16_t *path, int append, CStringCharSetMode mode) const {
  if (!IsCharSet(mode)) return 0;
  // Through the file layer, which refuses to write a read-only file.
  const int flags = CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY |
                    CFileAPI::OPEN_NOINHERIT |
                    (append != 0 ? CFileAPI::OPEN_APPEND : CFileAPI::OPEN_TRUNC);
  CFileHandle file = CFileAPI::open(path, flags, CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return 0;
  auto write = [&file](const std::string &data, size_t size) {
    // A write that stores fewer bytes than asked counts as a failure.
    return CFileAPI::write(file, data.data(), static_cast<unsigned>(size)) ==
           static_cast<int>(size);
  };
  bool ok = true;
  std::string bytes;
  if (mode == CHARSET_UTF16) {
    for (int i = 0; i < m_nSize && ok; ++i) {
      const char16_t *s = m_pData[i];
      size_t length = static_cast<size_t>(m_pData[i].GetLength());
      // Two extra units leave room for the CR and LF that follow each element, the last one
      // included.
      bytes.resize((length + 2) * 2);
      for (size_t k = 0; k < length; ++k) {
        // The bytes are split by hand so the file is little-endian on any machine: U+20AC is
        // written as AC 20.
        bytes[2 * k] = static_cast<char>(s[k] & 0xFF);
        bytes[2 * k + 1] = static_cast<char>(s[k] >> 8);
      }
      std::memcpy(&bytes[length * 2], "\r\0\n\0", 4);
      ok = write(bytes, bytes.size());
    }
  } else {
    const unsigned codePage = CodePageOf(mode);
    for (int i = 0; i < m_nSize && ok; ++i) {
      int length = m_pData[i].GetLength();
      // At most three bytes for each unit in UTF-8, one in the ANSI code page.
      int room = codePage == custrel::platform::kUtf8CodePage
                     ? (length > INT_MAX / 3 ? INT_MAX : length * 3)
                     : length;
      bytes.resize(static_cast<size_t>(room) + 2);
      int n = 0;
      // An empty element skips the conversion, whose result of 0 would otherwise be taken for an
      // error.
      if (length > 0) {
        n = custrel::platform::WideCharToMultiByte(codePage, 0, m_pData[i], length, bytes.data(),
                                                   room, nullptr, nullptr);
        // Stops at the first element that cannot be converted; those already written stay in the
        // file.
        if (n <= 0) {
          ok = false;
          break;
        }
      }
      bytes[static_cast<size_t>(n)] = '\r';
      bytes[static_cast<size_t>(n) + 1] = '\n';
      // Only the converted bytes and the line end are written, not the whole estimate: one unit
      // that takes 2 bytes in UTF-8 has room for 3 and writes 4 in total.
      size_t total = static_cast<size_t>(n) + 2;
      ok = write(bytes, total);
    }
  }
  // An error on closing also makes the save fail, since written data may be reported as lost only
  // then.
  if (CFileAPI::close(file) != 0) ok = false;
  return ok ? 1 : 0;
}
