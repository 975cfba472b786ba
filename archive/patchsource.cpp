/*
 * Reads the previous version of a file through one interface, whether it is a plain file or a zip
 * entry, and writes and checks block signature files. The base class builds ReadFull, CopyData and
 * SkipData on the virtual Read; the plain reader counts down the bytes left, while the zip reader
 * inflates forward through a sliding window. A signature file is made by Create, then WriteBlock
 * or WriteData, then Close, which fills in the header. IsBlockPatchDBFile checks such a file
 * through either reader and leaves it at the first record for ReadBlock.
 */
#include "archive/patchsource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/compress.h"
#include "archive/md5.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"

namespace {

constexpr int kCopyChunk = 65536;      // bytes per step of CopyData
constexpr int64_t kEndWindow = 65536;  // a window of the common-end search of plain files
constexpr int kEntryChunk = 4000;      // a chunk of the common-end search of zip entries
constexpr int kSeekCurrent = 1;
constexpr int kSeekEnd = 2;
constexpr size_t kSignatureBuffer = 65536;

// Gives null instead of throwing when memory runs out, so each caller tests the result. The bytes
// are not initialised.
std::unique_ptr<BYTE[]> NewBuffer(size_t size) {
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[size]);
}

// The index just after the last byte in which the two differ, 0 when they are equal.
size_t EndOfLastDifference(const BYTE *a, const BYTE *b, size_t count) {
  // Eight bytes at a time from the end; the byte loop then finds the exact place. With 10 bytes
  // differing only at index 3, the first step compares bytes 2 to 9 and stops, and the byte loop
  // goes from 10 down to 4.
  while (count >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a + count - 8, 8);
    std::memcpy(&y, b + count - 8, 8);
    if (x != y) break;
    count -= 8;
  }
  while (count > 0 && a[count - 1] == b[count - 1]) --count;
  return count;
}

}  // namespace

// ---- CPatchPreviousVersionFile ----

CPatchPreviousVersionFile::CPatchPreviousVersionFile() {}
CPatchPreviousVersionFile::CPatchPreviousVersionFile(const CPatchPreviousVersionFile &) {}
CPatchPreviousVersionFile &CPatchPreviousVersionFile::operator=(const CPatchPreviousVersionFile &) {
  return *this;
}
CPatchPreviousVersionFile::~CPatchPreviousVersionFile() {}

// Read may hand out less than asked before the end, so this repeats until count is met. A result
// below count means the data ended; an error gives -1 even after some bytes were read.
int CPatchPreviousVersionFile::ReadFull(BYTE *buffer, int count) {
  int done = 0;
  while (done < count) {
    const int n = Read(0, buffer + done, count - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Carries crc on over the bytes read, and writes them only if target is open. Data that ends
// before count still gives 1, so a caller that needs the full count must check Tell() afterwards.
int CPatchPreviousVersionFile::CopyData(CFileHandle &target, int64_t count, DWORD &crc) {
  if (count < 0) return 1;
  auto buffer = NewBuffer(kCopyChunk);
  if (!buffer) return 0;
  while (count > 0) {
    const int want = static_cast<int>(std::min<int64_t>(count, kCopyChunk));
    const int n = Read(0, buffer.get(), want);
    if (n < 0) return 0;
    if (n == 0) return 1;
    crc = patch_crc32(crc, buffer.get(), static_cast<unsigned>(n));
    if (target.IsOK() && target.write(buffer.get(), static_cast<unsigned>(n)) != n) return 0;
    // kAllTheRest is not a real count and stays as it is, so that copy runs until Read reports the
    // end or an error.
    if (count != kAllTheRest) count -= n;
  }
  return 1;
}

// Reads the bytes and drops them: the handle is not open, so CopyData writes nothing, and the crc
// is thrown away.
int CPatchPreviousVersionFile::SkipData(int64_t count) {
  CFileHandle none;
  DWORD crc = 0;
  return CopyData(none, count, crc);
}

int CPatchPreviousVersionFile::IsTrancateOnApply() { return 1; }

// ---- CPatchPreviousVersionNormalFile ----

CPatchPreviousVersionNormalFile::CPatchPreviousVersionNormalFile(const char16_t *path, int inPlace)
    : m_inPlace(inPlace), m_length(0), m_left(0) {
  // When the open fails, the length stays 0 and GetLength() tells the failure with -1.
  m_file = CFileAPI::open(path, CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY,
                          CFileAPI::SHARE_DENYNO, 0);
  if (m_file.IsOK()) {
    m_length = m_file.length();
    if (m_length < 0) m_length = 0;
    m_left = m_length;
  }
}

// The copy keeps the mode but opens no file; it does not share the other's handle, which the
// destructor would close.
CPatchPreviousVersionNormalFile::CPatchPreviousVersionNormalFile(
    const CPatchPreviousVersionNormalFile &other)
    : CPatchPreviousVersionFile(other), m_inPlace(other.m_inPlace), m_length(0), m_left(0) {}

CPatchPreviousVersionNormalFile &CPatchPreviousVersionNormalFile::operator=(
    const CPatchPreviousVersionNormalFile &) {
  return *this;
}

CPatchPreviousVersionNormalFile::~CPatchPreviousVersionNormalFile() {
  if (m_file.IsOK()) m_file.close();
}

// seek is relative to the current position and may be negative. m_left must follow both the seek
// and the bytes read, since Tell() and a copy of all the rest are worked out from it.
int CPatchPreviousVersionNormalFile::Read(int seek, BYTE *buffer, int count) {
  if (m_file.IsFailed() || count < 0) return -1;
  if (seek != 0) {
    if (m_file.seek(seek, kSeekCurrent) < 0) return -1;
    m_left -= seek;
  }
  const int n = CFileAPI::read_full(m_file, buffer, static_cast<unsigned>(count));
  if (n < 0) return -1;
  m_left -= n;
  return n;
}

int CPatchPreviousVersionNormalFile::Rewind() {
  if (m_file.IsFailed()) return 0;
  m_left = m_length;
  return m_file.seek(0, 0) == 0 ? 1 : 0;
}

int64_t CPatchPreviousVersionNormalFile::Tell() { return m_length - m_left; }

int64_t CPatchPreviousVersionNormalFile::GetLength() { return m_file.IsOK() ? m_length : -1; }

// Sets result to how many bytes at the end are equal, looking backwards window by window. With
// length 100000 and the last 70000 bytes equal, the first window shows no difference; the second
// covers the other 34464 bytes, its end is 30000, and result is 100000 - 30000 = 70000. When all
// the bytes compared are equal, result is not touched, so the caller must set it beforehand.
int CPatchPreviousVersionNormalFile::GetLastDifferentPosition(int64_t &result, CFileHandle &other,
                                                              int64_t length) {
  if (m_file.IsFailed() || other.IsFailed() || length < 0) return 0;
  const int64_t kept = m_file.tell();
  auto mine = NewBuffer(kEndWindow);
  auto theirs = NewBuffer(kEndWindow);
  if (!mine || !theirs || kept < 0) return 0;
  int ok = 1;
  for (int64_t looked = 0; looked < length;) {
    const int64_t step = std::min(kEndWindow, length - looked);
    looked += step;
    if (m_file.seek(-looked, kSeekEnd) < 0 || other.seek(-looked, kSeekEnd) < 0) {
      ok = 0;
      break;
    }
    const int a = CFileAPI::read_full(m_file, mine.get(), static_cast<unsigned>(step));
    const int b = CFileAPI::read_full(other, theirs.get(), static_cast<unsigned>(step));
    if (a < 0 || b < 0) {
      ok = 0;
      break;
    }
    const size_t end =
        EndOfLastDifference(mine.get(), theirs.get(), static_cast<size_t>(std::min(a, b)));
    if (end != 0) {
      result = looked - static_cast<int64_t>(end);
      break;
    }
  }
  // Puts this file back where it was, so m_left still holds. The other handle is left wherever the
  // search stopped.
  if (m_file.seek(kept, 0) != kept) ok = 0;
  return ok;
}

int CPatchPreviousVersionNormalFile::CopyData(CFileHandle &target, int64_t count, DWORD &crc) {
  // Turned into a real count first, because the in-place branch seeks by it and subtracts it from
  // m_left.
  if (count == kAllTheRest) count = m_left;
  if (m_inPlace == 0) return CPatchPreviousVersionFile::CopyData(target, count, crc);
  if (count <= 0) return 1;
  // In place, nothing is read or written: both handles move over the bytes, which stay as they are
  // in the target, and crc keeps the value it came with.
  m_left -= count;
  if (target.IsOK() && target.seek(count, kSeekCurrent) < 0) return 0;
  return m_file.seek(count, kSeekCurrent) < 0 ? 0 : 1;
}

int CPatchPreviousVersionNormalFile::SkipData(int64_t count) {
  if (m_inPlace == 0) return CPatchPreviousVersionFile::SkipData(count);
  // In place, a skip is only counted: Tell() and a later copy of all the rest take the bytes as
  // passed, while the handle does not move.
  if (count > 0) m_left -= count;
  return 1;
}

int CPatchPreviousVersionNormalFile::IsTrancateOnApply() { return m_inPlace == 0 ? 1 : 0; }

// ---- CPatchPreviousVersionCompressedFile ----

CPatchPreviousVersionCompressedFile::CPatchPreviousVersionCompressedFile(CUnzFile *zip,
                                                                         unz_file_info_s &info)
    : m_zip(zip), m_info(&info), m_window(nullptr), m_streamed(0) {
  // Opens the entry currently selected in the zip, which info must describe. A window that is not
  // null also means that the entry is open, so it is closed here if the window cannot be had. The
  // zip and info are not owned and must outlive this object.
  if (m_zip != nullptr && m_zip->OpenCurrentFile() == 0) {
    m_window = new (std::nothrow) BYTE[kWindowSize];
    if (m_window == nullptr) m_zip->CloseCurrentFile();
  }
  Rewind();
}

// The copy has no zip and no window, so its reads and GetLength() give -1 and its destructor has
// nothing to close.
CPatchPreviousVersionCompressedFile::CPatchPreviousVersionCompressedFile(
    const CPatchPreviousVersionCompressedFile &other)
    : CPatchPreviousVersionFile(other),
      m_zip(nullptr),
      m_info(other.m_info),
      m_window(nullptr),
      m_streamed(0) {
  Rewind();
}

CPatchPreviousVersionCompressedFile &CPatchPreviousVersionCompressedFile::operator=(
    const CPatchPreviousVersionCompressedFile &) {
  return *this;
}

CPatchPreviousVersionCompressedFile::~CPatchPreviousVersionCompressedFile() {
  if (m_window != nullptr) {
    delete[] m_window;
    m_zip->CloseCurrentFile();
  }
}

// Only resets the positions. m_streamed is kept on purpose: it tells the next ReadData that the
// entry has been partly inflated and must be reopened.
int CPatchPreviousVersionCompressedFile::Rewind() {
  m_windowStart = m_windowLength = m_lastStart = m_position = 0;
  return 1;
}

int64_t CPatchPreviousVersionCompressedFile::Tell() { return static_cast<int64_t>(m_position); }

int64_t CPatchPreviousVersionCompressedFile::GetLength() {
  return m_window != nullptr ? static_cast<int64_t>(m_info->uncompressed_size) : -1;
}

// Points into the window at the bytes of the last ReadData that returned more than 0; the next
// ReadData may move or overwrite them.
const BYTE *CPatchPreviousVersionCompressedFile::GetData() const {
  return m_window + (m_lastStart - m_windowStart);
}

// Moves by seek, makes up to count bytes available in the window and returns how many. One call
// gives no more than kWindowSize bytes when the window has to be refilled, so larger reads go
// through ReadFull.
int CPatchPreviousVersionCompressedFile::ReadData(int seek, int count) {
  if (m_window == nullptr || count < 0) return -1;
  // Checked before the unsigned sum below, which would otherwise wrap round for a position before
  // the start. Widening to 64 bits first lets the lowest int be negated.
  if (seek < 0 && uint64_t(-int64_t(seek)) > m_position) return -1;
  const uint64_t want = m_position + static_cast<uint64_t>(int64_t(seek));
  const uint64_t size = m_info->uncompressed_size;
  if (want > size) return -1;
  const uint64_t windowEnd = m_windowStart + m_windowLength;
  // A read that lies wholly in the window needs no inflating; this is also how short steps back
  // are served.
  if (m_windowLength > 0 && want >= m_windowStart && want + uint64_t(count) <= windowEnd) {
    m_lastStart = want;
    m_position = want + uint64_t(count);
    return count;
  }
  if (want == size) {
    m_position = want;
    return 0;
  }
  if (m_windowLength == 0 && m_windowStart == 0 && m_streamed != 0) {
    // After a rewind the entry is inflated again from its start.
    m_zip->CloseCurrentFile();
    m_streamed = 0;
    if (m_zip->OpenCurrentFile() != 0) return -1;
  }
  // Inflating only goes forward, so bytes that have left the window can be reached again only
  // after Rewind().
  if (want < m_windowStart) return -1;
  // Keeps the part of the window still wanted. If it held bytes 1000 to 1999 and want is 1900, the
  // last 100 bytes move to the front, the window starts at 1900 and the loop below fills up the
  // rest.
  if (want <= windowEnd) {
    const uint64_t keep = windowEnd - want;
    std::memmove(m_window, m_window + (want - m_windowStart), static_cast<size_t>(keep));
    m_windowStart = want;
    m_windowLength = keep;
  } else {
    // Forward past the window: inflate through the bytes in between.
    uint64_t at = windowEnd;
    // The window serves as scratch space here, so its old contents are lost and it is restarted
    // empty at want.
    while (at < want) {
      const unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(kWindowSize, want - at));
      const int n = m_zip->ReadCurrentFile(m_window, chunk);
      if (n <= 0) return -1;
      at += unsigned(n);
      m_streamed += unsigned(n);
    }
    m_windowStart = want;
    m_windowLength = 0;
  }
  // Fills the whole window, not just count bytes, so that small reads that follow come from
  // memory. It ends short only where the entry ends.
  while (m_windowLength < kWindowSize) {
    const int n = m_zip->ReadCurrentFile(m_window + m_windowLength,
                                         static_cast<unsigned>(kWindowSize - m_windowLength));
    if (n < 0) return -1;
    if (n == 0) break;
    m_windowLength += unsigned(n);
    m_streamed += unsigned(n);
  }
  const int handed = static_cast<int>(std::min<uint64_t>(uint64_t(count), m_windowLength));
  m_lastStart = want;
  m_position = want + uint64_t(handed);
  return handed;
}

int CPatchPreviousVersionCompressedFile::Read(int seek, BYTE *buffer, int count) {
  const int n = ReadData(seek, count);
  if (n > 0) std::memcpy(buffer, GetData(), static_cast<size_t>(n));
  return n;
}

// Gives the same result as the plain file's search, but goes forward, as an entry cannot be read
// from its end. Each later difference replaces the one found before. With length 10000 the chunks
// are 2000, 4000 and 4000; a last difference at offset 6500 gives end 501 in the third, found 6501
// and result 3499.
int CPatchPreviousVersionCompressedFile::GetLastDifferentPosition(int64_t &result,
                                                                  CFileHandle &other,
                                                                  int64_t length) {
  const int64_t size = GetLength();
  if (size < 0 || length < 0 || length > size || other.IsFailed()) return 0;
  auto mine = NewBuffer(kEntryChunk);
  auto theirs = NewBuffer(kEntryChunk);
  if (!mine || !theirs) return 0;
  Rewind();
  int ok = 0;
  do {
    // SkipData reports success even if the entry ends early, so the position is checked as well.
    if (SkipData(size - length) == 0 || Tell() != size - length) break;
    if (other.seek(-length, kSeekEnd) < 0) break;
    int64_t compared = 0;
    int64_t found = -1;
    bool failed = false;
    for (int64_t left = length; left > 0 && !failed;) {
      // The odd remainder goes first, which leaves whole chunks for the rest.
      const int chunk = compared == 0 && length % kEntryChunk != 0
                            ? static_cast<int>(length % kEntryChunk)
                            : kEntryChunk;
      const int a = ReadFull(mine.get(), chunk);
      const int b = CFileAPI::read_full(other, theirs.get(), static_cast<unsigned>(chunk));
      if (a != chunk || b != chunk) {
        failed = true;
        break;
      }
      const size_t end = EndOfLastDifference(mine.get(), theirs.get(), static_cast<size_t>(chunk));
      if (end != 0) found = compared + static_cast<int64_t>(end);
      compared += chunk;
      left -= chunk;
    }
    if (failed) break;
    if (found >= 0) result = length - found;
    ok = 1;
  } while (false);
  // Reached from every break above. The reader ends up at the start, not where the caller had it.
  Rewind();
  return ok;
}

// ---- CPatchAPIBlockDatabaseFile ----

const char CPatchAPIBlockDatabaseFile::kKindTag[kTagSize + 1] =
    "PATCH API BLOCK DB57edf4a22be3c955ac49da2e2107b67a";

CPatchAPIBlockDatabaseFile::BlockInfo::BlockInfo() : wLength(0), dwAdler32(0), md5{} {}

// Bytes past kBlockSize are left out of the length and both checksums; WriteData cuts its input so
// that this does not happen.
void CPatchAPIBlockDatabaseFile::BlockInfo::Compute(const BYTE *bytes, DWORD length) {
  if (length > kBlockSize) length = kBlockSize;
  wLength = static_cast<WORD>(length);
  dwAdler32 = patch_adler32(0, bytes, length);
  md5_state_t state;
  md5_init(&state);
  md5_append(&state, bytes, static_cast<int>(length));
  md5_finish(&state, md5);
}

// The cheap fields come first, so the MD5 is compared only when length and Adler-32 agree.
int CPatchAPIBlockDatabaseFile::BlockInfo::operator==(const BlockInfo &other) const {
  return wLength == other.wLength && dwAdler32 == other.dwAdler32 &&
         std::memcmp(md5, other.md5, 16) == 0;
}

CPatchAPIBlockDatabaseFile::CPatchAPIBlockDatabaseFile()
    : m_total(0), m_buffer(nullptr), m_buffered(0), m_failed(0) {}

CPatchAPIBlockDatabaseFile::CPatchAPIBlockDatabaseFile(const CPatchAPIBlockDatabaseFile &)
    : CPatchAPIBlockDatabaseFile() {}

CPatchAPIBlockDatabaseFile &CPatchAPIBlockDatabaseFile::operator=(
    const CPatchAPIBlockDatabaseFile &) {
  return *this;
}

CPatchAPIBlockDatabaseFile::~CPatchAPIBlockDatabaseFile() {
  if (m_file.IsOK()) m_file.close();
  delete[] m_buffer;
}

int CPatchAPIBlockDatabaseFile::Create(const char16_t *path) {
  if (m_file.IsOK()) m_file.close();
  m_total = 0;
  m_buffered = 0;
  m_failed = 0;
  if (m_buffer == nullptr) m_buffer = new (std::nothrow) BYTE[kSignatureBuffer];
  if (m_buffer == nullptr) return 0;
  m_file = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  if (m_file.IsFailed()) return 0;
  // The crc and length stay zero until Close writes them. A file with records that never got that
  // far is refused by IsBlockPatchDBFile, as its records add up to more than the stored 0.
  BYTE header[kHeaderSize] = {};
  std::memcpy(header, kKindTag, kTagSize);
  if (m_file.write(header, kHeaderSize) != static_cast<int>(kHeaderSize)) m_file.close();
  return m_file.IsOK();
}

int CPatchAPIBlockDatabaseFile::WriteBlock(const BlockInfo &info) {
  if (m_file.IsFailed() || m_failed != 0) return 0;
  if (info.wLength == 0 || info.wLength > kBlockSize) return 0;
  // Writes the buffer out when the next record would not fit. With the 22 bytes laid out below,
  // 2978 records take 65516 bytes and one more would need 65538.
  if (m_buffered + kRecordSize > kSignatureBuffer) {
    const DWORD pending = m_buffered;
    const int n = m_file.write(m_buffer, pending);
    m_buffered = 0;
    if (n != static_cast<int>(pending)) {
      // The buffered records are lost, so the failure is remembered and makes later writes and
      // Close fail too.
      m_failed = 1;
      return 0;
    }
  }
  BYTE *at = m_buffer + m_buffered;
  // Length at 0, Adler-32 at 2, MD5 at 6: ReadBlock takes the record apart by the same offsets.
  custrel::Put16(at, info.wLength);
  custrel::Put32(at + 2, info.dwAdler32);
  std::memcpy(at + 6, info.md5, 16);
  m_buffered += kRecordSize;
  // Counts the bytes described, not the bytes of the records; the check on reading compares
  // against this sum.
  m_total += info.wLength;
  return 1;
}

// Blocks are cut from the start of each call, so a count that is not a multiple of kBlockSize ends
// in a short block, even if more data follows in another call.
int CPatchAPIBlockDatabaseFile::WriteData(const BYTE *bytes, DWORD count) {
  if (count == 0) return 1;
  if (bytes == nullptr) return 0;
  BlockInfo info;
  for (DWORD done = 0; done < count;) {
    const DWORD chunk = std::min<DWORD>(kBlockSize, count - done);
    info.Compute(bytes + done, chunk);
    if (WriteBlock(info) == 0) return 0;
    done += chunk;
  }
  return 1;
}

// Writes out the last records first and the header fields after them, so the header is completed
// only once all records were written. The file is closed even after a failure, and an error from
// closing counts as one.
int CPatchAPIBlockDatabaseFile::Close(DWORD crc) {
  if (m_file.IsFailed()) return 0;
  int ok = m_failed == 0;
  if (ok && m_buffered > 0) {
    const DWORD pending = m_buffered;
    ok = m_file.write(m_buffer, pending) == static_cast<int>(pending);
    m_buffered = 0;
  }
  if (ok) {
    BYTE fields[12];
    custrel::Put32(fields, crc);
    custrel::Put64(fields + 4, m_total);
    ok = m_file.seek(kTagSize, 0) == kTagSize &&
         m_file.write(fields, sizeof fields) == static_cast<int>(sizeof fields);
  }
  if (m_file.close() != 0) ok = 0;
  return ok ? 1 : 0;
}

// Returns 1 for a record, 0 when the data ends exactly between records, and -1 for a read error, a
// record cut short or a length out of range. info changes only on 1.
int CPatchAPIBlockDatabaseFile::ReadBlock(CPatchPreviousVersionFile *file, BlockInfo &info) {
  BYTE raw[kRecordSize];
  const int n = file->ReadFull(raw, kRecordSize);
  if (n == 0) return 0;
  if (n != static_cast<int>(kRecordSize)) return -1;
  const WORD length = custrel::Get16(raw);
  if (length == 0 || length > kBlockSize) return -1;
  info.wLength = length;
  info.dwAdler32 = custrel::Get32(raw + 2);
  std::memcpy(info.md5, raw + 6, 16);
  return 1;
}

// Sets crc and length only on success. After a 0 the reader may stand anywhere, so the caller has
// to rewind it before using it for something else.
int CPatchAPIBlockDatabaseFile::IsBlockPatchDBFile(CPatchPreviousVersionFile *file, DWORD &crc,
                                                   uint64_t &length) {
  if (file == nullptr || file->Rewind() == 0) return 0;
  BYTE header[kHeaderSize];
  if (file->ReadFull(header, kTagSize) != static_cast<int>(kTagSize)) return 0;
  if (std::memcmp(header, kKindTag, kTagSize) != 0) return 0;
  if (file->ReadFull(header + kTagSize, kHeaderSize - kTagSize) !=
      static_cast<int>(kHeaderSize - kTagSize))
    return 0;
  // The tag's 50 bytes, 4 of crc and 8 of length end at 62; Create leaves the rest of the header
  // zero.
  for (unsigned i = 62; i < kHeaderSize; ++i) {
    if (header[i] != 0) return 0;
  }
  const DWORD storedCrc = custrel::Get32(header + kTagSize);
  const uint64_t storedLength = custrel::Get64(header + kTagSize + 4);
  // The records must be whole, valid and add up to the stored length.
  uint64_t sum = 0;
  BlockInfo info;
  for (;;) {
    const int r = ReadBlock(file, info);
    if (r < 0) return 0;
    if (r == 0) break;
    sum += info.wLength;
    // Stops as soon as the sum is too large, without reading the remaining records.
    if (sum > storedLength) return 0;
  }
  // An empty version must also have a crc of 0.
  if (sum != storedLength || (storedLength == 0 && storedCrc != 0)) return 0;
  // The header is read a second time only to leave the reader at the first record.
  if (file->Rewind() == 0 || file->ReadFull(header, kHeaderSize) != static_cast<int>(kHeaderSize))
    return 0;
  crc = storedCrc;
  length = storedLength;
  return 1;
}
