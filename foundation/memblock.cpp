/*
 * Collects bytes in a growable buffer, loads and saves whole files, expands templates, and keeps
 * many small copies in large blocks. In the growable buffer every append checks the 32-bit total,
 * enlarges the allocation if needed, and only then advances the filled size. The block storage
 * builds on the same buffer but starts another block instead of growing one, so pointers it has
 * handed out stay valid until it is released. The string array on top keeps a list of such
 * pointers, and its list and storage have to be emptied together.
 */
#include "foundation/memblock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/codepage.h"

namespace {

// Stands in when a block was given a step of 0, which would otherwise be a division by zero in
// ResizeBuffer.
constexpr DWORD kDefaultGrowStep = 1024;

size_t TextLength(const char16_t *text) { return std::char_traits<char16_t>::length(text); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// CDynamicMemoryBlock

CDynamicMemoryBlock::CDynamicMemoryBlock(DWORD initialSize, DWORD growStep)
    : m_data(nullptr), m_allocated(0), m_filled(0), m_step(growStep) {
  // The constructor cannot report a failed allocation; it shows only as a null data pointer, which
  // AllocateBlock tests for.
  if (initialSize > 0) AllocateBuffer(initialSize);
}

CDynamicMemoryBlock::CDynamicMemoryBlock(const CDynamicMemoryBlock &other)
    : m_data(nullptr), m_allocated(0), m_filled(0), m_step(other.m_step) {
  // AllocateBuffer rounds up past the requested size, so a copy gets more room than its source:
  // 1024 allocated bytes with a step of 1024 become 2048.
  if (AllocateBuffer(other.m_allocated) != 0) Append(other.m_data, other.m_filled);
}

CDynamicMemoryBlock &CDynamicMemoryBlock::operator=(const CDynamicMemoryBlock &other) {
  if (this == &other) return *this;
  // The old content is dropped first, and this block keeps its own growth step.
  if (AllocateBuffer(other.m_allocated) != 0) Append(other.m_data, other.m_filled);
  return *this;
}

CDynamicMemoryBlock::~CDynamicMemoryBlock() { Reset(); }

void CDynamicMemoryBlock::Reset() {
  std::free(m_data);
  m_data = nullptr;
  m_allocated = 0;
  m_filled = 0;
}

int CDynamicMemoryBlock::ResizeBuffer(DWORD n) {
  const uint64_t step = m_step != 0 ? m_step : kDefaultGrowStep;
  // Always rounds to the next multiple above n, even when n is one already: with step 1024, 1000
  // gives 1024 and 1024 gives 2048. The result is never 0, so realloc is never asked for an empty
  // block.
  const uint64_t size = (n / step + 1) * step;
  if (size > UINT32_MAX) return 0;
  // realloc keeps the first min(filled, new size) bytes, as a fresh buffer and a copy would,
  // without copying where the allocator can grow the block in place.
  void *data = std::realloc(m_data, static_cast<size_t>(size));
  // On failure realloc leaves the old block alone, so the content and the sizes are still valid.
  if (data == nullptr) return 0;
  m_data = static_cast<BYTE *>(data);
  m_allocated = static_cast<DWORD>(size);
  // The new size may be smaller than the old one, and the filled part must never reach past the
  // allocation.
  if (m_filled > m_allocated) m_filled = m_allocated;
  return 1;
}

int CDynamicMemoryBlock::AllocateBuffer(DWORD n) {
  // Resetting first discards the content and spares realloc from copying it.
  Reset();
  return ResizeBuffer(n);
}

// Cannot go past the allocation; raising the size declares bytes as filled without writing them.
void CDynamicMemoryBlock::SetFilledSize(DWORD n) { m_filled = std::min(n, m_allocated); }

int CDynamicMemoryBlock::Append(const void *bytes, DWORD n) {
  // Tested before the null check, so appending nothing succeeds even with a null pointer, as when
  // an empty block is copied.
  if (n == 0) return 1;
  if (bytes == nullptr) return 0;
  const uint64_t needed = static_cast<uint64_t>(m_filled) + n;
  if (needed > UINT32_MAX) return 0;
  // bytes must not point into this block, because growing may move the buffer before the copy is
  // made.
  if (needed > m_allocated && ResizeBuffer(static_cast<DWORD>(needed)) == 0) return 0;
  std::memcpy(m_data + m_filled, bytes, n);
  m_filled += n;
  return 1;
}

int CDynamicMemoryBlock::AppendNull() {
  // Two zero bytes, enough to end 16-bit text, and they count towards the filled size.
  static const BYTE zero[2] = {0, 0};
  return Append(zero, sizeof(zero));
}

int CDynamicMemoryBlock::AppendANSIString(const char *text) {
  // Null counts as empty text and succeeds. The closing zero is not appended.
  if (text == nullptr) return 1;
  const size_t length = std::char_traits<char>::length(text);
  if (length > UINT32_MAX) return 0;
  return Append(text, static_cast<DWORD>(length));
}

int CDynamicMemoryBlock::AppendANSIString(const KString &text) {
  const int length = text.GetLength();
  if (length == 0) return 1;
  const char16_t *units = text;
  // A single-byte code page gives one byte per unit; ask for the size all the same.
  const int bytes = custrel::platform::WideCharToMultiByte(
      custrel::platform::kAnsiCodePage, 0, units, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return 0;
  const uint64_t needed = static_cast<uint64_t>(m_filled) + static_cast<uint64_t>(bytes);
  if (needed > UINT32_MAX) return 0;
  if (needed > m_allocated && ResizeBuffer(static_cast<DWORD>(needed)) == 0) return 0;
  // Converts straight into the free part of the buffer, and the filled size moves only after
  // success, so a failure leaves the content as it was.
  const int written = custrel::platform::WideCharToMultiByte(
      custrel::platform::kAnsiCodePage, 0, units, length,
      reinterpret_cast<char *>(m_data + m_filled), bytes, nullptr, nullptr);
  if (written <= 0) return 0;
  m_filled += static_cast<DWORD>(written);
  return 1;
}

int CDynamicMemoryBlock::AppendUNICODEString(const char16_t *text) {
  if (text == nullptr) return 1;
  // The length is doubled in 64 bits so that the limit is tested before the value is narrowed.
  const uint64_t bytes = static_cast<uint64_t>(TextLength(text)) * sizeof(char16_t);
  if (bytes > UINT32_MAX) return 0;
  return Append(text, static_cast<DWORD>(bytes));
}

int CDynamicMemoryBlock::AppendUNICODEString(const KString &text) {
  const char16_t *units = text;
  return Append(units, static_cast<DWORD>(text.GetLength()) * sizeof(char16_t));
}

namespace {

char16_t UnitAt(const BYTE *data, DWORD index) {
  char16_t unit;
  // Copied byte by byte because the buffer is a plain byte array, not an array of char16_t.
  std::memcpy(&unit, data + static_cast<size_t>(index) * sizeof(char16_t), sizeof(unit));
  return unit;
}

KString TextOfUnits(const BYTE *data, DWORD first, DWORD count) {
  KString text;
  if (count == 0) return text;
  char16_t *buffer = text.GetBufferSetLength(static_cast<int>(count));
  std::memcpy(buffer, data + static_cast<size_t>(first) * sizeof(char16_t),
              count * sizeof(char16_t));
  text.ReleaseBuffer(static_cast<int>(count));
  return text;
}

}  // namespace

// Splits the content as UTF-16 lines, adds them to the array and returns their number. The block
// is altered: the terminator stays appended and line feeds become zeros, so a second call would
// see the first line alone.
int CDynamicMemoryBlock::GetStringArray(KStringArray &array) {
  // A stray last byte would make the terminator straddle the end of the data: pad it first.
  if ((m_filled & 1) != 0) {
    static const BYTE zero = 0;
    if (Append(&zero, 1) == 0) return 0;
  }
  if (AppendNull() == 0) return 0;
  const DWORD units = m_filled / sizeof(char16_t);  // the last unit is the zero just appended
  // Text that starts with a zero holds no lines; without this test one empty element would be
  // added.
  if (UnitAt(m_data, 0) == 0) return 0;
  int added = 0;
  DWORD start = 0;
  for (;;) {
    DWORD end = start;  // the line feed, or the zero that ends the text
    while (end < units && UnitAt(m_data, end) != 0 && UnitAt(m_data, end) != u'\n') ++end;
    const bool lineFeed = end < units && UnitAt(m_data, end) == u'\n';
    if (lineFeed)
      std::memset(m_data + static_cast<size_t>(end) * sizeof(char16_t), 0, sizeof(char16_t));
    DWORD length = end - start;
    // "a\r\nb" has its line feed at unit 2: the length 2 drops to 1 for the carriage return,
    // giving "a", and the next round starts at unit 3 and gives "b".
    if (length > 0 && UnitAt(m_data, start + length - 1) == u'\r') --length;
    array.Add(TextOfUnits(m_data, start, length));
    ++added;
    // A line feed right before the terminating zero ends the work, so a final line break adds no
    // empty element, while an empty line in the middle does.
    if (!lineFeed || end + 1 >= units || UnitAt(m_data, end + 1) == 0) break;
    start = end + 1;
  }
  return added;
}

// ---------------------------------------------------------------------------------------------
// CDynamicMemoryBlock: whole files and templates

namespace {

// The number of template bytes read at a time. A token is looked for within one such piece.
constexpr DWORD kTemplatePiece = 10240;
constexpr DWORD kTokenTail = 20;
constexpr char16_t kFileBodyPrefix[] = u"FILE_BODY_";
constexpr int kFileBodyPrefixLength = 10;

// The index of the token in names when values holds its value, else -1.
int FindValue(const KStringArray &names, const KStringArray &values, const KString &token) {
  // The names may outnumber the values; a name without a value counts as not found.
  const int index = names.Find(token, 0);
  return index >= 0 && index < values.GetSize() ? index : -1;
}

}  // namespace

int CDynamicMemoryBlock::AppendFile(const char16_t *path) {
  if (path == nullptr) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return 0;
  const int64_t length = CFileAPI::length(file);
  if (length < 0) return 0;
  // The block counts in 32 bits: a file that does not fit fails rather than being read short.
  const uint64_t needed = static_cast<uint64_t>(m_filled) + static_cast<uint64_t>(length) + 1;
  if (needed > UINT32_MAX) return 0;
  if (needed > m_allocated && ResizeBuffer(static_cast<DWORD>(needed)) == 0) return 0;
  // Reads directly behind the present content. After a short read the filled size is unchanged, so
  // the partial bytes do not count.
  if (CFileAPI::read_full(file, m_data + m_filled, static_cast<unsigned int>(length)) != length)
    return 0;
  m_filled += static_cast<DWORD>(length);
  return 1;
}

int CDynamicMemoryBlock::Save(const char16_t *path) const {
  if (path == nullptr) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  DWORD written = 0;
  while (written < m_filled) {
    // Limited to 2^30 bytes so that the count fits the int that write returns.
    const unsigned int chunk = std::min<DWORD>(m_filled - written, 1u << 30);
    const int n = CFileAPI::write(file, m_data + written, chunk);
    if (n <= 0) break;
    written += static_cast<DWORD>(n);
  }
  return written == m_filled ? 1 : 0;
}

int CDynamicMemoryBlock::AppendFileWithVariables(const char16_t *templatePath,
                                                 const KStringArray &names,
                                                 const KStringArray &values) {
  const KStringArray none;
  return AppendFileWithVariables(templatePath, names, values, none, none);
}

int CDynamicMemoryBlock::AppendFileWithVariables(const char16_t *templatePath,
                                                 const KStringArray &names,
                                                 const KStringArray &values,
                                                 const KStringArray &textNames,
                                                 const KStringArray &textValues) {
  // Copies the template and replaces each "$(...)" it knows, looking first in names and then in
  // textNames. A failure returns 0 but leaves whatever was appended by then in the block.
  if (templatePath == nullptr) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_rb(templatePath));
  if (file.IsFailed()) return 0;
  std::vector<BYTE> piece(kTemplatePiece);
  BYTE *buffer = piece.data();
  // Follows how much of the template has been dealt with, which can be less than has been read.
  int64_t position = 0;  // the file position of buffer[0]
  for (;;) {
    const int n = CFileAPI::read(file, buffer, kTemplatePiece);
    if (n < 0) return 0;
    if (n == 0) break;
    const DWORD count = static_cast<DWORD>(n);
    // For "ab$(X)cd" open is 2 and close is 5: "ab" is appended, the token has 4 characters, and
    // reading resumes at position 6, with "cd".
    DWORD open = 0;  // the first "$(", or count
    while (open + 1 < count && !(buffer[open] == '$' && buffer[open + 1] == '(')) ++open;
    if (open + 1 >= count) {
      if (Append(buffer, count) == 0) return 0;
      position += count;
      continue;
    }
    DWORD close = open + 2;
    while (close < count && buffer[close] != ')') ++close;
    if (close < count) {
      if (Append(buffer, open) == 0) return 0;
      KString token;
      // The brackets and the dollar sign belong to the token, so the entries in names must be
      // written as "$(X)", not "X".
      const DWORD tokenLength = close - open + 1;
      char16_t *units = token.GetBufferSetLength(static_cast<int>(tokenLength));
      for (DWORD i = 0; i < tokenLength; ++i) units[i] = buffer[open + i];
      token.ReleaseBuffer(static_cast<int>(tokenLength));
      int result = 1;
      const int index = FindValue(names, values, token);
      if (index >= 0) {
        const KString value = values.GetAt(index);
        // A value that starts with this prefix names a file, whose content is inserted as it is,
        // without expanding tokens in it.
        if (value.GetLength() >= kFileBodyPrefixLength &&
            std::char_traits<char16_t>::compare(value, kFileBodyPrefix, kFileBodyPrefixLength) ==
                0) {
          const KString bodyPath = value.Mid(kFileBodyPrefixLength);
          AppendFile(bodyPath);  // a missing file inserts nothing
        } else {
          result = AppendANSIString(value);
        }
      } else {
        const int textIndex = FindValue(textNames, textValues, token);
        if (textIndex >= 0) {
          result = AppendANSIString(textValues.GetAt(textIndex));
        } else {
          result = Append(buffer + open, tokenLength);  // the token as written
        }
      }
      if (result == 0) return 0;
      position += close + 1;
    } else if (count == kTemplatePiece && count - open < kTokenTail) {
      // The token may go on in the next piece: read it again from its "$(".
      if (Append(buffer, open) == 0) return 0;
      // The test above puts open near the end of a full piece, so it is greater than 0 and each
      // repeated read moves forward.
      position += open;
    } else {
      if (Append(buffer, count) == 0) return 0;
      position += count;
      continue;
    }
    // The piece was read beyond the part handled, so the file goes back to the first byte still to
    // be treated.
    if (CFileAPI::seek(file, position, 0) != position) return 0;
  }
  if (AppendNull() == 0) return 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// CMemoryBuffer

CMemoryBuffer::CMemoryBuffer() : m_block(0, kDefaultGrowStep) {}

CMemoryBuffer::~CMemoryBuffer() = default;

int CMemoryBuffer::Allocate(DWORD n) {
  // Room that is already large enough is kept with its content; otherwise AllocateBuffer discards
  // the content.
  if (m_block.GetAllocatedSize() >= n) return 1;
  return m_block.AllocateBuffer(n);
}

// ---------------------------------------------------------------------------------------------
// CBigBlockMemoryStorage

CBigBlockMemoryStorage::CBigBlockMemoryStorage(DWORD blockSize) : m_blockSize(blockSize) {}

CBigBlockMemoryStorage &CBigBlockMemoryStorage::operator=(const CBigBlockMemoryStorage &other) {
  // Only the block size is taken over; the blocks of either object stay where they are.
  m_blockSize = other.m_blockSize;
  return *this;
}

CBigBlockMemoryStorage::~CBigBlockMemoryStorage() { Release(); }

CDynamicMemoryBlock *CBigBlockMemoryStorage::AllocateBlock(DWORD n) {
  CDynamicMemoryBlock *block = new CDynamicMemoryBlock(n, 0);
  // Data is null for n above 0 only when the allocation failed. The block is deleted before the
  // throw, as no list owns it yet.
  if (n > 0 && block->GetData() == nullptr) {
    delete block;
    throw std::bad_alloc();
  }
  return m_blocks.Add(block);
}

void *CBigBlockMemoryStorage::Add(const void *bytes, DWORD n, int noNewBlock) {
  if (bytes == nullptr && n > 0) return nullptr;
  // Only the last block is considered; room left in earlier blocks is not used again.
  CDynamicMemoryBlock *last = nullptr;
  if (m_blocks.GetTailNode() != nullptr) {
    last = m_blocks.GetTailNode()->item;
  } else if (m_blocks.GetHeadNode() != nullptr) {
    last = m_blocks.GetHeadNode()->item;
  }
  const bool fits =
      last != nullptr && static_cast<uint64_t>(last->GetSize()) + n < last->GetAllocatedSize();
  if (!fits) {
    if (noNewBlock != 0) return nullptr;
    // An item larger than the block size gets a block of its own size. The rounding in
    // ResizeBuffer leaves at least one byte beyond n, which keeps to the strict comparison above.
    last = AllocateBlock(std::max(m_blockSize, n));
    if (last->GetData() == nullptr) throw std::bad_alloc();
  }
  // Taken before the filled size moves on, this is where the copy starts and what the caller
  // receives.
  BYTE *copy = last->GetData() + last->GetSize();
  if (n > 0) std::memcpy(copy, bytes, n);
  last->SetFilledSize(last->GetSize() + n);
  return copy;
}

char16_t *CBigBlockMemoryStorage::AddString(const char16_t *text) {
  static const char16_t empty[1] = {0};
  if (text == nullptr) text = empty;
  // The closing zero is stored as well: "abc" takes (3 + 1) * 2 = 8 bytes.
  const uint64_t bytes = (static_cast<uint64_t>(TextLength(text)) + 1) * sizeof(char16_t);
  if (bytes > UINT32_MAX) throw std::bad_alloc();
  return static_cast<char16_t *>(Add(text, static_cast<DWORD>(bytes), 0));
}

void CBigBlockMemoryStorage::Release() { m_blocks.RemoveAll(1); }

// ---------------------------------------------------------------------------------------------
// CBigBlockStringArray

CBigBlockStringArray::CBigBlockStringArray(DWORD blockSize) : m_storage(blockSize) {}

CBigBlockStringArray &CBigBlockStringArray::operator=(const CBigBlockStringArray &other) {
  m_storage = other.m_storage;
  return *this;
}

CBigBlockStringArray::~CBigBlockStringArray() { Release(); }

int CBigBlockStringArray::Add(const char16_t *text) {
  char16_t *copy = m_storage.AddString(text);
  if (copy == nullptr) return -1;
  *m_strings.GetNewItem() = copy;
  return static_cast<int>(m_strings.GetSize());
}

const char16_t *CBigBlockStringArray::GetAt(int index) const {
  // Turned away before the cast, which would make a negative index a very large one.
  if (index < 0) return nullptr;
  char16_t **item = m_strings.GetAt(static_cast<DWORD>(index));
  return item != nullptr ? *item : nullptr;
}

void CBigBlockStringArray::Release() {
  // The list holds pointers into the storage, so it is emptied before the memory behind them goes.
  m_strings.Release();
  m_storage.Release();
}
