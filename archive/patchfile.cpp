/*
 * Holds the records of a patch in memory and converts them to and from the patch file's binary
 * form. Callers fill a CPatchBlockList, which owns the bytes of its records and can lay a sorted
 * view over them without moving them; CPatchAPIFile writes that list out or fills one from a file.
 * In the file, records of equal type, length and offset width share one run header, so a record
 * itself is only an offset and, except for skips, its data. The writer therefore regroups the list
 * by length, and the reader sorts the result back by offset. Failures come back as 0, with the
 * reason kept in the file object.
 */
#include "archive/patchfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/patch_io.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"

namespace {

// Buffer steps of a growing record: large, so that a long run of merged changes reallocates
// seldom.
constexpr uint64_t kSmallNeed = 2097152;
// A need of up to 2 MiB is met in steps of 100 KiB, up to 10 MiB in steps of 256 KiB, and beyond
// that in steps of 1 MiB.
constexpr uint64_t kMediumNeed = 10485760;
constexpr uint64_t kSmallStep = 102400;
constexpr uint64_t kMediumStep = 262144;
constexpr uint64_t kLargeStep = 1048576;

constexpr size_t kIoBuffer = 65536;

// A range test: it relies on the numeric order of the enumerators, so a new type has to lie
// between these two to be accepted.
bool IsType(int type) { return type >= PATCH_BLOCK_INSERT && type <= PATCH_BLOCK_REPLACE; }

// A skip carries a length but no bytes, in memory as in the file.
bool HasData(PatchBlockType type) { return type != PATCH_BLOCK_SKIP; }

// Reads through a buffer and can step back to an earlier position.
class CRecordReader {
 public:
  // The handle must already stand at the given position, since the first fill reads from wherever
  // the file is.
  CRecordReader(CFileHandle &file, int64_t position, int64_t length)
      : m_file(file), m_start(position), m_length(length) {}

  int64_t Position() const { return m_start + static_cast<int64_t>(m_used); }
  int64_t Remaining() const { return m_length - Position(); }

  // The number of bytes read (short only at the end), -1 on a read error.
  int64_t Read(BYTE *target, size_t count) {
    // An error wins over a partial result: -1 is returned even if some bytes were already copied
    // to the target.
    size_t done = 0;
    while (done < count) {
      if (m_used == m_filled && !Fill()) return m_error ? -1 : static_cast<int64_t>(done);
      const size_t take = std::min(count - done, m_filled - m_used);
      std::memcpy(target + done, m_buffer + m_used, take);
      m_used += take;
      done += take;
    }
    return static_cast<int64_t>(done);
  }

  // A position inside the buffer, its end included, only moves the cursor. Anything else seeks and
  // empties the buffer; m_filled must become 0 there, because the next Fill adds it to m_start.
  bool MoveTo(int64_t position) {
    if (position >= m_start && position <= m_start + static_cast<int64_t>(m_filled)) {
      m_used = static_cast<size_t>(position - m_start);
      return true;
    }
    if (m_file.seek(position, 0) != position) return false;
    m_start = position;
    m_used = m_filled = 0;
    return true;
  }

 private:
  bool Fill() {
    // The buffer's old contents are passed over first, so that m_start again names the file
    // position of m_buffer[0].
    m_start += static_cast<int64_t>(m_filled);
    m_used = m_filled = 0;
    const int n = CFileAPI::read_full(m_file, m_buffer, sizeof m_buffer);
    if (n < 0) m_error = true;
    if (n <= 0) return false;
    m_filled = static_cast<size_t>(n);
    return true;
  }

  CFileHandle &m_file;
  int64_t m_start;
  int64_t m_length;
  BYTE m_buffer[kIoBuffer];
  size_t m_used = 0;
  size_t m_filled = 0;
  // Stays set once a read has failed, which lets Read tell an error from the end of the file.
  bool m_error = false;
};

// A record on its way to the file: either a record of the list or a join of several.
struct COutRecord {
  PatchBlockType type;
  DWORD length;
  int64_t offset;
  // Borrowed from the list or from a joined buffer, either of which must outlive the record; null
  // for a skip.
  const BYTE *data;
};

// Fewer than five bytes are compared with the tag's beginning only, so a match at a small width
// means "perhaps a tag", not "a tag".
bool StartsLikeTag(const BYTE *bytes, int width) {
  return std::memcmp(bytes, CPatchAPIFile::kRunTag, static_cast<size_t>(std::min(width, 5))) == 0;
}

}  // namespace

// ---- CPatchBlock ----

CPatchBlock::CPatchBlock()
    : m_type(PATCH_BLOCK_INSERT), m_length(0), m_offset(0), m_data(nullptr), m_capacity(0) {}

// Copies share one data buffer, and the destructor frees nothing. The buffer must be released
// through one of them only, and growing one may leave the other with an outdated pointer.
CPatchBlock::CPatchBlock(const CPatchBlock &other) = default;
CPatchBlock &CPatchBlock::operator=(const CPatchBlock &other) = default;
CPatchBlock::~CPatchBlock() {}

// Null bytes grow the length alone, which is how skips are counted. On failure the record is left
// as it was.
int CPatchBlock::AddData(const BYTE *bytes, DWORD length) {
  const uint64_t need = uint64_t(m_length) + length;
  if (need > UINT32_MAX) return 0;
  if (bytes != nullptr && need > m_capacity) {
    const uint64_t step = need <= kSmallNeed    ? kSmallStep
                          : need <= kMediumNeed ? kMediumStep
                                                : kLargeStep;
    // Rounds the missing part up to whole steps: an empty record needing 150000 bytes gets two
    // steps of 102400, so 204800. Near the 32-bit limit the exact need is used instead, since the
    // capacity is a DWORD.
    uint64_t capacity = m_capacity + (need - m_capacity + step - 1) / step * step;
    if (capacity > UINT32_MAX) capacity = need;
    BYTE *grown = static_cast<BYTE *>(std::realloc(m_data, static_cast<size_t>(capacity)));
    if (grown == nullptr) return 0;
    m_data = grown;
    m_capacity = static_cast<DWORD>(capacity);
  }
  if (bytes != nullptr) std::memcpy(m_data + m_length, bytes, length);
  m_length = static_cast<DWORD>(need);
  return 1;
}

void CPatchBlock::ShrinkBuffer() {
  // A length of 0 is left alone because realloc to size 0 may free the block, and a null result
  // would then be mistaken for a failed shrink.
  if (m_data == nullptr || m_capacity == m_length || m_length == 0) return;
  // A failed shrink keeps the larger buffer, which is still good.
  if (BYTE *cut = static_cast<BYTE *>(std::realloc(m_data, m_length))) {
    m_data = cut;
    m_capacity = m_length;
  }
}

void CPatchBlock::ReleaseBuffer() {
  std::free(m_data);
  m_data = nullptr;
  m_capacity = 0;
}

// ---- CPatchBlockList ----

CPatchBlockList::CPatchBlockList()
    : m_sorted(nullptr), m_sortedEnds(nullptr), m_sortedCount(0), m_sortedCursor(0) {}

// A copy starts empty and an assignment changes nothing: copied records would share their buffers,
// and both lists would free them in Release.
CPatchBlockList::CPatchBlockList(const CPatchBlockList &) : CPatchBlockList() {}

CPatchBlockList &CPatchBlockList::operator=(const CPatchBlockList &) { return *this; }

CPatchBlockList::~CPatchBlockList() { Release(); }

int CPatchBlockList::Add(PatchBlockType type, int64_t offset, const BYTE *data, int length,
                         int merge) {
  if (length < 0) return 0;
  return AddRecord(type, offset, data, static_cast<DWORD>(length), merge);
}

// The bytes are copied, so the caller may reuse its buffer afterwards. A count of 0 succeeds
// without adding a record.
int CPatchBlockList::AddRecord(PatchBlockType type, int64_t offset, const BYTE *data, DWORD count,
                               int merge) {
  if (!IsType(type)) return 0;
  if (count == 0) return 1;
  if (HasData(type) && data == nullptr) return 0;
  const BYTE *bytes = HasData(type) ? data : nullptr;

  CPatchBlock *last = m_count > 0 ? Item(m_count - 1) : nullptr;
  if (merge != 0 && last != nullptr) {
    const int64_t lastEnd = last->m_offset + int64_t(last->m_length);
    const int64_t newEnd = offset + int64_t(count);
    const bool sameType = last->m_type == type;
    const bool ranges = sameType && type != PATCH_BLOCK_INSERT;
    // Records apply one after the other, each passing its length from where the one before
    // left off. So a record of the same type at the last one's offset, or one that begins at
    // its end or inside it (and ends no earlier), applies as the last record grown by the new
    // bytes: they are appended. A replace does not take a skip at its offset: its length would
    // no longer be that of its bytes. A record that begins before the last one applies before
    // it and stays apart.
    const bool append =
        (last->m_offset == offset && sameType) ||
        (ranges && offset > last->m_offset && lastEnd >= offset && lastEnd <= newEnd);
    // The last record grows by the whole count, even where the ranges overlap: a skip of 10 at 100
    // followed by a skip of 10 at 105 becomes a skip of 20 at 100. A join too long for 32 bits
    // becomes a separate record instead.
    if (append && uint64_t(last->m_length) + count <= UINT32_MAX)
      return last->AddData(bytes, count);
  }

  try {
    // The last record will normally grow no more once another follows it, so its spare capacity is
    // given back.
    if (last != nullptr) last->ShrinkBuffer();
    CPatchBlock *block = GetNewItem();
    block->m_type = type;
    block->m_offset = offset;
    // AddData works from the current length, buffer and capacity, so these have to be cleared
    // before it runs.
    block->m_length = 0;
    block->m_data = nullptr;
    block->m_capacity = 0;
    if (block->AddData(bytes, count) == 0) {
      // Keep no empty record behind.
      --m_count;
      return 0;
    }
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return 1;
}

int CPatchBlockList::Add(const CPatchBlock *block, int merge) {
  if (block == nullptr) return 0;
  return AddRecord(block->m_type, block->m_offset, block->m_data, block->m_length, merge);
}

// Besides sorting, WriteFile uses a result of 0 to recognise records that may be joined.
int CPatchBlockList::CompareOffsetType(const CPatchBlock *a, const CPatchBlock *b) {
  if (a->m_offset != b->m_offset) return a->m_offset < b->m_offset ? -1 : 1;
  if (a->m_type != b->m_type) return a->m_type < b->m_type ? -1 : 1;
  return 0;
}

// Puts records that can share a run header next to each other, with offsets ascending among them.
int CPatchBlockList::CompareWriteOrder(const CPatchBlock *a, const CPatchBlock *b) {
  if (a->m_length != b->m_length) return a->m_length < b->m_length ? -1 : 1;
  if (a->m_type != b->m_type) return a->m_type < b->m_type ? -1 : 1;
  if (a->m_offset != b->m_offset) return a->m_offset < b->m_offset ? -1 : 1;
  return 0;
}

int CPatchBlockList::Sort() { return MakeSorted(&CompareOffsetType, 1); }

// A list sorted this way has no table of running ends, so GetFirstOverlappedBlock looks through it
// record by record.
int CPatchBlockList::CustomSort(CompareFunc compare) {
  if (compare == nullptr) return 0;
  return MakeSorted(compare, 0);
}

// Sorts an array of pointers and leaves the records in place. Records added later do not show up
// in GetFirst and GetNext until the next sort. An empty list succeeds without an array.
int CPatchBlockList::MakeSorted(CompareFunc compare, int byOffset) {
  ReleaseSorted();
  if (m_count == 0) return 1;
  m_sorted = new (std::nothrow) CPatchBlock *[m_count];
  if (m_sorted == nullptr) return 0;
  for (DWORD i = 0; i < m_count; ++i) m_sorted[i] = Item(i);
  // The sort must be stable: records that compare equal keep the order of their addition, on which
  // joining in WriteFile depends.
  std::stable_sort(
      m_sorted, m_sorted + m_count,
      [compare](const CPatchBlock *a, const CPatchBlock *b) { return compare(a, b) < 0; });
  m_sortedCount = m_count;
  m_sortedCursor = 0;
  if (byOffset != 0) {
    // Offsets ascend but ends need not: the running maximum of the ends is what a search for
    // the first overlapping record can halve.
    m_sortedEnds = new (std::nothrow) int64_t[m_count];
    // Without memory for this table the sort still succeeds, and the overlap search falls back to
    // its linear walk.
    if (m_sortedEnds != nullptr) {
      int64_t most = INT64_MIN;
      for (DWORD i = 0; i < m_count; ++i) {
        // Records 0-100, 10-15 and 200-210 give 100, 100, 210: ascending, although the single ends
        // are not.
        most = std::max(most, m_sorted[i]->m_offset + int64_t(m_sorted[i]->m_length));
        m_sortedEnds[i] = most;
      }
    }
  }
  return 1;
}

void CPatchBlockList::ReleaseSorted() {
  delete[] m_sorted;
  delete[] m_sortedEnds;
  m_sorted = nullptr;
  m_sortedEnds = nullptr;
  m_sortedCount = 0;
  m_sortedCursor = 0;
}

CPatchBlock *CPatchBlockList::GetFirst() {
  // Without a sorted view the walk follows the base class's own order.
  if (m_sorted == nullptr) return ClassMassAllocList::GetFirst();
  m_sortedCursor = 0;
  return m_sortedCount > 0 ? m_sorted[0] : nullptr;
}

CPatchBlock *CPatchBlockList::GetNext() {
  if (m_sorted == nullptr) return ClassMassAllocList::GetNext();
  if (m_sortedCursor + 1 >= m_sortedCount) return nullptr;
  return m_sorted[++m_sortedCursor];
}

// Ranges that only touch count as overlapping: a record ending exactly at start is found. The
// cursor is left on the result, so GetNext continues from there, but it does not test for overlap;
// the caller has to check the records that follow.
CPatchBlock *CPatchBlockList::GetFirstOverlappedBlock(int64_t start, int64_t end) {
  if (m_sorted == nullptr || m_sortedCount == 0) return nullptr;
  DWORD index = m_sortedCount;
  if (m_sortedEnds != nullptr) {
    // The running maximum first reaches start at a record whose own end does so, hence the entry
    // found is itself the first candidate. With ends 100, 100, 210 and start 150 that is index 2.
    const int64_t *found = std::lower_bound(m_sortedEnds, m_sortedEnds + m_sortedCount, start);
    index = static_cast<DWORD>(found - m_sortedEnds);
  } else {
    // Another sort order: look at every record.
    for (DWORD i = 0; i < m_sortedCount; ++i) {
      const CPatchBlock *b = m_sorted[i];
      if (b->m_offset + int64_t(b->m_length) >= start && b->m_offset <= end) {
        index = i;
        break;
      }
    }
  }
  // In offset order, if this record begins after end, so do those behind it, and nothing overlaps.
  if (index >= m_sortedCount || m_sorted[index]->m_offset > end) return nullptr;
  m_sortedCursor = index;
  return m_sorted[index];
}

void CPatchBlockList::Release() {
  ReleaseSorted();
  // Buffers go before the base class gives up the items, since the destructor of a record does not
  // free its data.
  for (DWORD i = 0; i < m_count; ++i) Item(i)->ReleaseBuffer();
  ClassMassAllocList::Release();
}

void CPatchBlockList::Print() {
  for (CPatchBlock *block = GetFirst(); block != nullptr; block = GetNext()) block->Print();
}

// ---- CPatchAPIFile ----

const BYTE CPatchAPIFile::kRunTag[5] = {0xD3, 0x45, 0xB1, 0x14, 0x94};

CPatchAPIFile::CHeader::CHeader() : dwRecords(0), dwPrevCRC(0), dwNewCRC(0), wVersion(0) {}

CPatchAPIFile::CPatchAPIFile() : m_lastError(FILE_ERROR_NONE) {}
// A copy starts closed and without an error; the handle is not shared between objects.
CPatchAPIFile::CPatchAPIFile(const CPatchAPIFile &) : CPatchAPIFile() {}
CPatchAPIFile &CPatchAPIFile::operator=(const CPatchAPIFile &) { return *this; }
CPatchAPIFile::~CPatchAPIFile() { Close(); }

// Returns 0 so that callers can record the reason and leave in one statement.
int CPatchAPIFile::Fail(CFileError error) {
  m_lastError = error;
  return 0;
}

// Closes a file that is still open from an earlier call before opening the new one.
int CPatchAPIFile::Open(const char16_t *path, int forReading) {
  Close();
  m_lastError = FILE_ERROR_NONE;
  m_file = forReading != 0 ? CFileAPI::open_rb(path)
                           : CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  if (m_file.IsFailed()) return Fail(FILE_ERROR_NOT_OPEN);
  return 1;
}

int CPatchAPIFile::Close() {
  if (m_file.IsOK()) m_file.close();
  return 1;
}

// Leaves the file just behind the header, where ReadFile starts its buffered reader. The version
// is handed on without being checked.
int CPatchAPIFile::ReadHeader(CHeader &header) {
  if (m_file.IsFailed()) return Fail(FILE_ERROR_NOT_OPEN);
  BYTE raw[kHeaderSize];
  const int n = CFileAPI::read_full(m_file, raw, kHeaderSize);
  if (n < 0) return Fail(FILE_ERROR_READ);
  if (n != static_cast<int>(kHeaderSize)) return Fail(FILE_ERROR_SHORT_HEADER);
  header.dwRecords = custrel::Get32(raw);
  header.wVersion = custrel::Get16(raw + 4);
  header.dwPrevCRC = custrel::Get32(raw + 6);
  header.dwNewCRC = custrel::Get32(raw + 10);
  // The count is cleared as well, so a caller that ignores the failure does not go on with it.
  if (header.dwRecords > kMaxRecords) {
    header.dwRecords = 0;
    return Fail(FILE_ERROR_TOO_MANY_RECORDS);
  }
  return 1;
}

// Fields are packed one by one at fixed places (0, 4, 6 and 10), which keeps struct padding and
// member order out of the file.
int CPatchAPIFile::SaveHeader(const CHeader &header) {
  if (m_file.IsFailed()) return Fail(FILE_ERROR_NOT_OPEN);
  BYTE raw[kHeaderSize];
  custrel::Put32(raw, header.dwRecords);
  custrel::Put16(raw + 4, header.wVersion);
  custrel::Put32(raw + 6, header.dwPrevCRC);
  custrel::Put32(raw + 10, header.dwNewCRC);
  if (m_file.write(raw, kHeaderSize) != static_cast<int>(kHeaderSize))
    return Fail(FILE_ERROR_WRITE);
  return 1;
}

// Gives the bytes needed to store an offset, at least 2, or 0 if it cannot be stored. The reader
// recognises a new run by the tag standing where an offset would be, so no offset may look like
// one. For example 0x45D3 is stored as D3 45, the tag's first two bytes; it gets width 3, and the
// added 00 differs from the tag's B1.
int CPatchAPIFile::GetOffsetWidth(int64_t offset) {
  const uint64_t value = static_cast<uint64_t>(offset);
  int width = 2;
  while (width < 8 && (value >> (8 * width)) != 0) ++width;
  BYTE low[8];
  custrel::Put64(low, value);
  if (!StartsLikeTag(low, width)) return width;
  // Below five bytes the next byte is 0 and the tag's byte there is not.
  return width < 5 ? width + 1 : 0;
}

// Runs in two phases: records are joined, ordered and checked first, so an overlong record, too
// many records or an unwritable offset fails before the header goes out. The header's count and
// version are set here; its checksums are the caller's.
int CPatchAPIFile::WriteFile(CHeader &header, CPatchBlockList &list) {
  if (m_file.IsFailed()) return Fail(FILE_ERROR_NOT_OPEN);
  m_lastError = FILE_ERROR_NONE;
  try {
    // Records in the order of their addition, then grouped by offset and type with that order
    // kept, so that inserts (and replaces) of one offset can be joined in it.
    std::vector<const CPatchBlock *> added;
    added.reserve(list.GetSize());
    list.CustomSort(&CPatchBlockList::CompareOffsetType);
    for (const CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext())
      added.push_back(b);

    std::vector<COutRecord> out;
    // The pointers in out refer to these arrays. Growth of the vector moves the owners but not the
    // arrays, so the pointers stay valid until the writing is done.
    std::vector<std::unique_ptr<BYTE[]>> joined;
    out.reserve(added.size());
    for (size_t i = 0; i < added.size();) {
      const CPatchBlock *first = added[i];
      size_t j = i + 1;
      uint64_t total = first->GetLen();
      // Records with data at one offset must become one, because the sort by length below would
      // otherwise reorder them: 5 bytes inserted at 100 and then 2 more would be written with the
      // 2 first. Skips stay apart.
      if (HasData(first->GetType())) {
        while (j < added.size() && CPatchBlockList::CompareOffsetType(added[j], first) == 0) {
          total += added[j]->GetLen();
          ++j;
        }
      }
      // Checked before the allocation and the cast to DWORD below, as the run header has only 32
      // bits for the length.
      if (total > UINT32_MAX) return Fail(FILE_ERROR_RECORD_TOO_LONG);
      if (j - i == 1) {
        out.push_back({first->GetType(), first->GetLen(), first->GetOffset(), first->GetData()});
      } else {
        joined.emplace_back(new BYTE[total]);
        BYTE *at = joined.back().get();
        for (size_t k = i; k < j; ++k) {
          std::memcpy(at, added[k]->GetData(), added[k]->GetLen());
          at += added[k]->GetLen();
        }
        out.push_back(
            {first->GetType(), static_cast<DWORD>(total), first->GetOffset(), joined.back().get()});
      }
      i = j;
    }
    if (out.size() > kMaxRecords) return Fail(FILE_ERROR_TOO_MANY_RECORDS);
    // The same order as CompareWriteOrder, here for the joined records: equal length and type come
    // together and need one run header.
    std::stable_sort(out.begin(), out.end(), [](const COutRecord &a, const COutRecord &b) {
      if (a.length != b.length) return a.length < b.length;
      if (a.type != b.type) return a.type < b.type;
      return a.offset < b.offset;
    });
    std::vector<int> widths(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      widths[i] = GetOffsetWidth(out[i].offset);
      if (widths[i] == 0) return Fail(FILE_ERROR_UNWRITABLE_OFFSET);
    }
    list.CustomSort(&CPatchBlockList::CompareWriteOrder);

    // The number after joining, which can be smaller than the list's size; the reader compares its
    // own count with it.
    header.dwRecords = static_cast<DWORD>(out.size());
    header.wVersion = 1;
    if (SaveHeader(header) == 0) return 0;
    custrel::patchio::CBufferedWriter writer(m_file, kIoBuffer);
    if (!writer.IsReady()) return Fail(FILE_ERROR_NO_MEMORY);
    for (size_t i = 0; i < out.size(); ++i) {
      const COutRecord &r = out[i];
      // Width can change back and forth within one length and type: 0x45D2 takes 2 bytes, 0x45D3
      // takes 3 and 0x45D4 takes 2 again, which makes three runs.
      if (i == 0 || r.length != out[i - 1].length || r.type != out[i - 1].type ||
          widths[i] != widths[i - 1]) {
        BYTE run[kRunHeaderSize];
        std::memcpy(run, kRunTag, 5);
        // Type and width share one byte whose low three bits are 0. Type value 1 with width 3
        // gives (10 + 2) * 8 = 96; the reader gets 96 / 80 = 1 and 96 % 80 / 8 + 1 = 3 back.
        run[5] = static_cast<BYTE>((r.type * 10 + widths[i] - 1) * 8);
        custrel::Put32(run + 6, r.length);
        if (!writer.Put(run, kRunHeaderSize)) return Fail(FILE_ERROR_WRITE);
      }
      BYTE offset[8];
      custrel::Put64(offset, static_cast<uint64_t>(r.offset));
      // Little-endian order puts the low bytes first, so cutting after the width drops only zeros.
      if (!writer.Put(offset, static_cast<size_t>(widths[i]))) return Fail(FILE_ERROR_WRITE);
      if (HasData(r.type) && !writer.Put(r.data, r.length)) return Fail(FILE_ERROR_WRITE);
    }
    // The writer does not flush on destruction; without this call the last buffered records would
    // be lost.
    if (!writer.Flush()) return Fail(FILE_ERROR_WRITE);
  } catch (const std::bad_alloc &) {
    return Fail(FILE_ERROR_NO_MEMORY);
  }
  return 1;
}

// Adds to whatever the list already holds. On failure the records read so far remain in it,
// unsorted.
int CPatchAPIFile::ReadFile(CHeader &header, CPatchBlockList &list) {
  if (ReadHeader(header) == 0) return 0;
  m_lastError = FILE_ERROR_NONE;
  const int64_t fileLength = m_file.length();
  if (fileLength < 0) return Fail(FILE_ERROR_READ);
  try {
    // Kept on the heap because the reader contains its 64 KiB buffer.
    auto reader = std::make_unique<CRecordReader>(m_file, int64_t(kHeaderSize), fileLength);
    std::vector<BYTE> data;
    DWORD records = 0;
    BYTE head[5];
    for (;;) {
      // The start of a run: the tag and its descriptor, or (at the start) the descriptor alone.
      int64_t n = reader->Read(head, 5);
      if (n < 0) return Fail(FILE_ERROR_READ);
      if (n == 0) break;
      if (n < 5) return Fail(FILE_ERROR_TRUNCATED);
      // Later runs always arrive here with their tag, since the record loop ends only at a tag or
      // at the end of the file.
      if (std::memcmp(head, kRunTag, 5) == 0) {
        n = reader->Read(head, 5);
        if (n < 0) return Fail(FILE_ERROR_READ);
        if (n < 5) return Fail(FILE_ERROR_TRUNCATED);
      }
      const unsigned descriptor = head[0];
      const unsigned type = descriptor / 80;
      const int width = static_cast<int>((descriptor % 80) / 8) + 1;
      const DWORD length = custrel::Get32(head + 1);
      // Ten width codes fit under each type, but only those for 2 to 8 bytes are valid. A length
      // of 0 is refused too, as AddRecord would accept it without adding anything.
      if (descriptor % 8 != 0 || !IsType(static_cast<int>(type)) || width < 2 || width > 8 ||
          length == 0)
        return Fail(FILE_ERROR_BAD_RUN);
      const PatchBlockType kind = static_cast<PatchBlockType>(type);
      // Stops a false length before memory of that size is requested. It is tested again for each
      // record, as the remainder shrinks.
      if (HasData(kind) && int64_t(length) > reader->Remaining())
        return Fail(FILE_ERROR_LENGTH_PAST_END);

      // The records of the run, until the next run or the end.
      for (;;) {
        const int64_t start = reader->Position();
        BYTE offset[8];
        n = reader->Read(offset, static_cast<size_t>(width));
        if (n < 0) return Fail(FILE_ERROR_READ);
        if (n == 0) break;
        if (n < width) return Fail(FILE_ERROR_TRUNCATED);
        // With a width of 2, the bytes D3 45 may be an offset or the start of the next tag, and
        // only five bytes can settle it. A full tag is left unread for the outer loop; otherwise
        // the reader returns to just behind the offset.
        if (StartsLikeTag(offset, width)) {
          BYTE probe[5];
          if (!reader->MoveTo(start)) return Fail(FILE_ERROR_READ);
          n = reader->Read(probe, 5);
          if (n < 0) return Fail(FILE_ERROR_READ);
          if (n == 5 && std::memcmp(probe, kRunTag, 5) == 0) {
            if (!reader->MoveTo(start)) return Fail(FILE_ERROR_READ);
            break;
          }
          if (!reader->MoveTo(start + width)) return Fail(FILE_ERROR_READ);
        }
        const BYTE *bytes = nullptr;
        if (HasData(kind)) {
          if (int64_t(length) > reader->Remaining()) return Fail(FILE_ERROR_TRUNCATED);
          // One buffer serves all records and only grows, which works because the list takes a
          // copy.
          if (data.size() < length) data.resize(length);
          n = reader->Read(data.data(), length);
          if (n < 0) return Fail(FILE_ERROR_READ);
          if (n < int64_t(length)) return Fail(FILE_ERROR_TRUNCATED);
          bytes = data.data();
        }
        // Tested before adding, so a file with more records than its header states cannot fill the
        // list beyond that count.
        if (records >= header.dwRecords) return Fail(FILE_ERROR_COUNT_MISMATCH);
        const int64_t at = static_cast<int64_t>(custrel::GetLow(offset, width));
        // A range no file can have; its end would not even be a number.
        if (at < 0 || at > INT64_MAX - int64_t(length)) return Fail(FILE_ERROR_OFFSET_OUT_OF_RANGE);
        // Merging is off so that list entries and counted records match one to one. Type, length
        // and data are already checked, which leaves memory as the reason for a failure.
        if (list.AddRecord(kind, at, bytes, length, 0) == 0) return Fail(FILE_ERROR_NO_MEMORY);
        ++records;
      }
    }
    if (records != header.dwRecords) return Fail(FILE_ERROR_COUNT_MISMATCH);
    // Restores offset order and builds the table that GetFirstOverlappedBlock searches.
    if (list.Sort() == 0) return Fail(FILE_ERROR_NO_MEMORY);
  } catch (const std::bad_alloc &) {
    return Fail(FILE_ERROR_NO_MEMORY);
  }
  return 1;
}

// The texts are string literals, so the caller must not free them. Values outside the enumeration
// get the last one.
const char16_t *CPatchAPIFile::GetErrorText(CFileError error) {
  switch (error) {
    case FILE_ERROR_NONE: return u"no error";
    case FILE_ERROR_NOT_OPEN: return u"the patch file is not open";
    case FILE_ERROR_SHORT_HEADER: return u"the patch file is shorter than its header";
    case FILE_ERROR_TOO_MANY_RECORDS:
      return u"the patch file claims more records than a patch may hold";
    case FILE_ERROR_TRUNCATED: return u"the patch file ends inside a run or a record";
    case FILE_ERROR_BAD_RUN:
      return u"the patch file holds a run of an unknown type, width or length";
    case FILE_ERROR_LENGTH_PAST_END:
      return u"a record of the patch file is longer than the rest of the file";
    case FILE_ERROR_COUNT_MISMATCH:
      return u"the patch file holds another number of records than its header";
    case FILE_ERROR_UNWRITABLE_OFFSET:
      return u"a record's offset cannot be told apart from a run tag";
    case FILE_ERROR_RECORD_TOO_LONG: return u"a record is longer than a patch file can hold";
    case FILE_ERROR_READ: return u"the patch file cannot be read";
    case FILE_ERROR_WRITE: return u"the patch file cannot be written";
    case FILE_ERROR_NO_MEMORY: return u"not enough memory for the patch";
    case FILE_ERROR_OFFSET_OUT_OF_RANGE: return u"a record of the patch file lies outside any file";
  }
  return u"unknown error";
}

// The file object is local, so the caller learns only success or failure, not the error code. The
// header comes back with its count and version filled in.
int CPatchAPIFile::CreatePatchFile(CHeader &header, CPatchBlockList &list, const char16_t *path) {
  CPatchAPIFile file;
  if (file.Open(path, 0) == 0) return 0;
  const int ok = file.WriteFile(header, list);
  file.Close();
  return ok != 0 ? 1 : 0;
}

int CPatchAPIFile::Print(const char16_t *path) {
  CPatchAPIFile file;
  if (file.Open(path, 1) == 0) return 0;
  CHeader header;
  CPatchBlockList list;
  const int ok = file.ReadFile(header, list);
  // Printed even after a failed read, which shows the records that came before the error.
  list.Print();
  return ok;
}
