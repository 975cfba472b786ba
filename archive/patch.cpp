/*
 * Creates and applies binary patches, which are lists of replace, skip and insert records placed
 * by offsets in the previous version, with a CRC-32 for each version. Creation either compares two
 * files byte by byte or, when the previous version is a block database, compares block
 * descriptions and writes a new database. Applying sorts the records, runs forward through the
 * previous version and checks both checksums before the target is changed. The result is then
 * written to a replacement file or, if the records allow it, straight into the target. A patch
 * made by comparison is applied once without a target to prove it.
 */
#include "archive/patch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/patch_guard.h"
#include "archive/patch_io.h"
#include "archive/patch_search.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/replacementfile.h"

namespace {

constexpr DWORD kSideBuffer = 100000;  // the buffer of each side of the byte comparison
constexpr DWORD kWindow = 4000;        // the comparison window
constexpr DWORD kRefillBelow = 8000;   // both buffers are refilled when one holds less unused
constexpr int kMinDifference = 25;     // shorter differences are replaced without a search
// Upper bound for the replacement lengths tried outside text: k stays below it, so 499 is the
// longest.
constexpr int kShiftSearch = 500;
// Size of the read-ahead in ReadNew and of the read and write buffers in GenerateResultFile.
constexpr int kApplyChunk = 1 << 20;
constexpr DWORD kChecksumRead = 1 << 20;  // bytes per read of a file whose CRC-32 is taken
// A file patched in place keeps the bytes it overwrites in memory until the result stands;
// records that overwrite more go through a temporary file.
constexpr int64_t kMostInPlaceUndo = 64 << 20;

// Gives null instead of throwing when memory is short, so callers test the pointer. The bytes are
// not initialised.
std::unique_ptr<BYTE[]> NewBuffer(size_t size) {
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[size]);
}

// Folds A to Z and leaves other characters alone. A null pointer gives an empty string.
std::u16string Lower(const char16_t *text) {
  std::u16string out;
  for (; text != nullptr && *text != 0; ++text) {
    const char16_t c = *text;
    out.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  }
  return out;
}

// The extension of the file name in lower case; false when the name has no '.'.
bool ExtensionOf(const char16_t *path, std::u16string &extension) {
  const std::u16string all = Lower(path);
  const size_t name = all.find_last_of(u"\\/");
  const size_t dot = all.rfind(u'.');
  // A dot before the last separator belongs to a folder: "a.b\c" has no extension, while "c." has
  // an empty one and returns true.
  if (dot == std::u16string::npos || (name != std::u16string::npos && dot < name)) return false;
  extension = all.substr(dot + 1);
  return true;
}

// Splits at semicolons and drops empty items. The terminating zero closes the last item, and list
// must not be null.
std::vector<std::u16string> SplitList(const char16_t *list) {
  std::vector<std::u16string> out;
  std::u16string item;
  for (const char16_t *c = list;; ++c) {
    if (*c == u';' || *c == 0) {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*c == 0) break;
    } else {
      item.push_back(*c);
    }
  }
  return out;
}

// A path without an extension is in no list.
bool InList(const std::vector<std::u16string> &list, const char16_t *path) {
  std::u16string extension;
  if (!ExtensionOf(path, extension)) return false;
  return std::find(list.begin(), list.end(), extension) != list.end();
}

// Static locals are built once, also when threads ask at the same moment.
const std::vector<std::u16string> &NotBlockModeList() {
  static const std::vector<std::u16string> list = SplitList(u"doc;xls");
  return list;
}

const std::vector<std::u16string> &ExcludeList() {
  static const std::vector<std::u16string> list =
      SplitList(u"zip;rar;arj;lzh;jar;cab;gz;ace;bz2;lha;taz;tgz;gif;jpeg;jpg;exe;dll;sys;ocx");
  return list;
}

size_t CommonPrefix(const BYTE *a, const BYTE *b, size_t count) {
  size_t i = 0;
  while (i + 4 <= count && std::memcmp(a + i, b + i, 4) == 0) i += 4;
  while (i < count && a[i] == b[i]) ++i;
  // Whole groups of four are passed first; the byte loop then finds the exact end inside the group
  // that differs.
  return i;
}

// The length up to and including the last byte in which the two differ.
size_t UpToLastDifference(const BYTE *a, const BYTE *b, size_t count) {
  while (count >= 4 && std::memcmp(a + count - 4, b + count - 4, 4) == 0) count -= 4;
  while (count > 0 && a[count - 1] == b[count - 1]) --count;
  // Zero means that the ranges are equal. GeneratePatchInfo calls this where the first byte
  // differs, so it gets at least 1 there and moves on.
  return count;
}

// One side of the byte comparison: the bytes of a file up to its common end, through a buffer.
class CCompareSide {
 public:
  // limit is the number of bytes this side may read in total, which keeps the common end out of
  // the comparison.
  bool Init(int64_t limit) {
    m_buffer = NewBuffer(kSideBuffer);
    m_limit = limit;
    return m_buffer != nullptr;
  }
  DWORD Unused() const { return m_filled - m_used; }
  // The pointer holds until the next Refill, which moves the bytes.
  const BYTE *Data() const { return m_buffer.get() + m_used; }
  // Feeds count bytes to the CRC and passes them.
  void Advance(DWORD count, DWORD &crc) {
    // Each byte must pass through here once and in order, or the CRC would not be that of the
    // file. count may not exceed Unused().
    crc = patch_crc32(crc, Data(), count);
    m_used += count;
  }
  // Moves the unused bytes to the front and reads up to the buffer's end, never past the
  // limit; reader(buffer, count) returns the number read or -1. False on an error or a file
  // that ends early.
  template <typename Reader>
  bool Refill(Reader reader) {
    const DWORD unused = Unused();
    // memmove, because the unused bytes can overlap their new place.
    std::memmove(m_buffer.get(), Data(), unused);
    m_used = 0;
    m_filled = unused;
    const int64_t want = std::min<int64_t>(kSideBuffer - unused, m_limit - m_read);
    // A full buffer or a reached limit counts as success, so the caller may refill near the end.
    if (want <= 0) return true;
    const int n = reader(m_buffer.get() + unused, static_cast<int>(want));
    if (n != want) return false;
    m_filled += static_cast<DWORD>(n);
    m_read += n;
    return true;
  }

 private:
  std::unique_ptr<BYTE[]> m_buffer;
  DWORD m_used = 0;
  DWORD m_filled = 0;
  int64_t m_read = 0;
  int64_t m_limit = 0;
};

// The bytes the next write of a file patched in place covers, and what stood there.
struct CUndo {
  int64_t offset;
  std::vector<BYTE> bytes;
};

// Whether the records only replace ranges, then either cut the tail or add to the end: the
// shape that a file rewritten where it lies can take without reading what it overwrote.
bool IsInPlaceShape(CPatchBlockList &list, int64_t previousLength, int64_t &overwritten) {
  // BODY may turn into CUT or APPEND, and neither leads back, so a patch that both cuts and
  // appends is refused.
  enum { BODY, CUT, APPEND } state = BODY;
  int64_t position = 0;
  overwritten = 0;
  for (CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext()) {
    const int64_t end = b->GetOffset() + int64_t(b->GetLen());
    switch (b->GetType()) {
      case PATCH_BLOCK_REPLACE:
        // Replaces must ascend without overlap and start no later than the old end. The last may
        // run past that end.
        if (state != BODY || b->GetOffset() < position || b->GetOffset() > previousLength)
          return false;
        position = end;
        // Counts just the bytes that existed: with a length of 100, a replace of 20 bytes at 90
        // overwrites 10.
        overwritten += std::max<int64_t>(0, std::min(end, previousLength) - b->GetOffset());
        break;
      case PATCH_BLOCK_SKIP:
        // The first skip has to reach the old end, since a skip in the middle would mean moving
        // all the bytes behind it.
        if (state == APPEND || b->GetOffset() < position || (state == BODY && end < previousLength))
          return false;
        state = CUT;
        position = std::max(position, end);
        break;
      case PATCH_BLOCK_INSERT:
        // Inserts must sit exactly at the old end, with no replace having run beyond it;
        // ApplyInPlace then writes them one after another from there.
        if (state == CUT || b->GetOffset() != previousLength || position > previousLength)
          return false;
        state = APPEND;
        break;
    }
  }
  return true;
}

// True when the seek lands on offset and all bytes are written. A length of 0 needs the seek
// alone.
bool WriteAt(CFileHandle &file, int64_t offset, const BYTE *bytes, DWORD length) {
  return file.seek(offset, 0) == offset &&
         (length == 0 || file.write(bytes, length) == static_cast<int>(length));
}

}  // namespace

// ---- CPatchProcessInfo ----

CPatchProcessInfo::CPatchProcessInfo(int64_t fileLength)
    : m_buffer(new (std::nothrow) BYTE[GetRealBufLen()]),
      m_pos(m_buffer),
      m_start(m_buffer),
      m_left(0),
      m_end(m_buffer),
      m_crcStart(m_buffer),
      m_read(0),
      m_length(fileLength) {}

CPatchProcessInfo::~CPatchProcessInfo() { delete[] m_buffer; }

// Call after filling the buffer from its start. The positions return to the front, while m_read
// keeps counting over the whole file.
void CPatchProcessInfo::SetFilled(DWORD filled) {
  filled = std::min(filled, GetRealBufLen());
  m_start = m_pos = m_crcStart = m_buffer;
  m_end = m_buffer + filled;
  m_left = filled;
}

DWORD CPatchProcessInfo::GetReadBytes() {
  // Marks where the next CalcCRC starts, so MoveBufPos and CalcCRC come after this call.
  m_crcStart = m_pos;
  return std::min(m_left, GetCmpSize());
}

void CPatchProcessInfo::MoveBufPos(DWORD n) {
  // Counts from m_start, not from the current position: a move by 10 followed by one by 4 ends at
  // 4. The end of the filled part is the limit.
  m_pos = m_start + std::min<int64_t>(n, m_end - m_start);
}

DWORD CPatchProcessInfo::GetEndPos(const BYTE *at, DWORD most) const {
  // Bytes between at and the end of the filled part, held to the range 0 to most.
  return static_cast<DWORD>(std::clamp<int64_t>(m_end - at, 0, most));
}

int64_t CPatchProcessInfo::GetReadLen(int64_t offset) const {
  // What the file still holds beyond offset, capped at the buffer size. It is negative when offset
  // lies past the end.
  return std::min<int64_t>(m_length - m_read - offset, GetRealBufLen());
}

// Takes the bytes passed since the mark into crc and books them as read. m_start moves along, so
// the next MoveBufPos counts from here. Without movement crc comes back unchanged.
DWORD CPatchProcessInfo::CalcCRC(DWORD crc) {
  if (m_pos <= m_crcStart) return crc;
  const DWORD count = static_cast<DWORD>(m_pos - m_crcStart);
  crc = patch_crc32(crc, m_crcStart, count);
  m_read += count;
  m_left -= std::min(m_left, count);
  m_start = m_crcStart = m_pos;
  return crc;
}

// ---- CPatch ----

CPatch::HostFileFunc CPatch::lpExcludeFunc = nullptr;
// Both hooks are static and so shared by all CPatch objects. While one is null, the default list
// decides.
CPatch::HostFileFunc CPatch::lpBlockModeFunc = nullptr;

// A length of -1 stands for no file open.
CPatch::CPatch()
    : m_previous(nullptr),
      m_input(nullptr),
      m_inputUsed(0),
      m_inputFilled(0),
      m_previousLength(-1),
      m_newLength(-1) {}

// The previous version belongs to the caller: CloseFiles forgets the pointer and does not delete
// it.
CPatch::~CPatch() {
  CloseFiles();
  delete[] m_input;
}

// Reads the new file through a read-ahead buffer and returns fewer than count bytes only at its
// end, or -1 on an error. m_file then stands beyond the bytes handed out, so a seek must be
// followed by emptying the buffer, as GenerateBlockPatchInfo does.
int CPatch::ReadNew(BYTE *to, DWORD count) {
  if (m_input == nullptr) {
    m_input = new (std::nothrow) BYTE[kApplyChunk];
    // Without memory for the buffer, reading goes on directly and just costs more calls.
    if (m_input == nullptr) return CFileAPI::read_full(m_file, to, count);
  }
  DWORD done = 0;
  while (done < count) {
    if (m_inputUsed == m_inputFilled) {
      const int n = CFileAPI::read_full(m_file, m_input, kApplyChunk);
      if (n < 0) return -1;
      if (n == 0) break;
      m_inputUsed = 0;
      m_inputFilled = static_cast<DWORD>(n);
    }
    const DWORD take = std::min(count - done, m_inputFilled - m_inputUsed);
    std::memcpy(to + done, m_input + m_inputUsed, take);
    m_inputUsed += take;
    done += take;
  }
  return static_cast<int>(done);
}

// Returns 0 for doc and xls and 1 for the rest, names without an extension included.
int CPatch::IsBlockModeFileDefault(const char16_t *path) {
  return InList(NotBlockModeList(), path) ? 0 : 1;
}

int CPatch::IsExcludeFileDefault(const char16_t *path) {
  return InList(ExcludeList(), path) ? 1 : 0;
}

int CPatch::IsBlockModeFile(const char16_t *path) {
  // The local copy makes the null test and the call use the same pointer.
  const HostFileFunc hook = lpBlockModeFunc;
  return hook != nullptr ? hook(path) : IsBlockModeFileDefault(path);
}

int CPatch::IsExcludeFile(const char16_t *path) {
  const HostFileFunc hook = lpExcludeFunc;
  return hook != nullptr ? hook(path) : IsExcludeFileDefault(path);
}

// The type steers GeneratePatchInfo: PSD widens the search range, text, DOC and XLS limit the
// short replacements to 2 bytes, and database files skip both the common end and the pair search.
CPatch::PatchFileTypes CPatch::DeterminateFileTypes(const char16_t *path) {
  std::u16string e;
  if (!ExtensionOf(path, e)) return PATCH_FILE_BINARY;
  if (e == u"txt" || e == u"htm" || e == u"cpp" || e == u"h" || e == u"html" || e == u"pl")
    return PATCH_FILE_TEXT;
  if (e == u"psd") return PATCH_FILE_PSD;
  if (e == u"doc") return PATCH_FILE_DOC;
  if (e == u"xls") return PATCH_FILE_XLS;
  if (e == u"dbf" || e == u"ora" || e == u"dbx") return PATCH_FILE_DATABASE;
  return PATCH_FILE_BINARY;
}

CPatchMode CPatch::GetPatchMode(CPatchPreviousVersionFile *previous) {
  DWORD crc = 0;
  uint64_t length = 0;
  const CPatchMode mode = CPatchAPIBlockDatabaseFile::IsBlockPatchDBFile(previous, crc, length)
                              ? PATCH_MODE_BLOCKS
                              : PATCH_MODE_COMPARE;
  // The test reads from the previous version, so it is put back to its start for the work that
  // follows.
  if (previous != nullptr) previous->Rewind();
  return mode;
}

// Remembers the previous version and, when creating, opens the new file. For applying, path is not
// opened here. After a 0 the caller still runs CloseFiles, because m_previous may already be set.
int CPatch::OpenFiles(CPatchPreviousVersionFile *previous, const char16_t *path, int forApplying) {
  CloseFiles();
  if (previous == nullptr) return 0;
  m_previous = previous;
  m_previousLength = previous->GetLength();
  if (path == nullptr || forApplying != 0) return 1;
  m_file = CFileAPI::open_rb(path);
  if (m_file.IsFailed()) return 0;
  m_newLength = m_file.length();
  return m_previousLength >= 0 && m_newLength >= 0;
}

void CPatch::CloseFiles() {
  if (m_file.IsOK()) m_file.close();
  m_file.Reset();
  // Drops read-ahead bytes, which would otherwise be handed out as the start of the next file.
  m_inputUsed = m_inputFilled = 0;
  m_previous = nullptr;
  m_previousLength = -1;
  m_newLength = -1;
}

// Fills header and list in the given mode without writing a patch file. On success in block mode
// blockFile names the new block database, which the caller then has to keep or remove; otherwise
// it is empty.
CPatchCode CPatch::CreatePatch(CPatchPreviousVersionFile *previous, const char16_t *newPath,
                               CPatchMode mode, CPatchAPIFile::CHeader &header,
                               CPatchBlockList &list, KString &blockFile) {
  return custrel::patchguard::Guarded(
      [&]() -> CPatchCode {
        blockFile.Empty();
        if (newPath == nullptr || OpenFiles(previous, newPath, 0) == 0) {
          CloseFiles();
          return PATCH_CODE_CANNOT_OPEN;
        }
        CPatchCode result = PATCH_CODE_FAILED;
        if (mode == PATCH_MODE_COMPARE) {
          // Growth beyond kMaxGrowth is refused before any comparing.
          if (m_newLength - m_previousLength > kMaxGrowth) {
            result = PATCH_CODE_NOT_SUITED;
          } else {
            result = GeneratePatchInfo(header, list, DeterminateFileTypes(newPath))
                         ? PATCH_CODE_CREATED
                         : PATCH_CODE_FAILED;
          }
        } else if (mode == PATCH_MODE_BLOCKS) {
          blockFile = GenerateTempFileName();
          if (!blockFile.IsEmpty()) {
            CPatchAPIBlockDatabaseFile newBlocks;
            int code = newBlocks.Create(blockFile) ? GenerateBlockPatchInfo(header, list, newBlocks)
                                                   : PATCH_CODE_FAILED;
            // The database gets the new CRC at closing, since it is known only once the whole new
            // file has been read. A failed close spoils the result.
            if (newBlocks.IsOpen() && newBlocks.Close(header.dwNewCRC) == 0)
              code = PATCH_CODE_FAILED;
            result = static_cast<CPatchCode>(code);
            // This covers both failure and "not suited", so no temporary file stays behind.
            if (result != PATCH_CODE_CREATED) {
              CFileAPI::remove_file(blockFile);
              blockFile.Empty();
            }
          }
        } else if (mode == PATCH_MODE_NO_PATCH) {
          result = PATCH_CODE_NOT_SUITED;
        }
        CloseFiles();
        return result;
      },
      PATCH_CODE_FAILED);
}

// Picks the mode from the previous version, writes the patch file and tests it.
CPatchCode CPatch::CreatePatch(CPatchPreviousVersionFile *previous, const char16_t *newPath,
                               const char16_t *patchPath, DWORD &records, KString &blockFile) {
  return custrel::patchguard::Guarded(
      [&]() -> CPatchCode {
        CPatchAPIFile::CHeader header;
        CPatchBlockList list;
        const CPatchMode mode = GetPatchMode(previous);
        CPatchCode result = CreatePatch(previous, newPath, mode, header, list, blockFile);
        // Read before Release empties the list; the check below depends on it too.
        records = list.GetSize();
        if (result == PATCH_CODE_CREATED &&
            CPatchAPIFile::CreatePatchFile(header, list, patchPath) == 0) {
          result = PATCH_CODE_FAILED;
        }
        list.Release();
        // Make sure that the patch just written gives the new file before anyone relies on it.
        if (result == PATCH_CODE_CREATED && mode == PATCH_MODE_COMPARE && records > 0 &&
            ApplyPatch(previous, patchPath, nullptr) != PATCH_CODE_APPLIED) {
          // With a null target ApplyPatch computes the result and its checksums without writing,
          // and a checksum mismatch counts as failure. Block mode is left out because its previous
          // version is a database, not the old bytes.
          result = PATCH_CODE_FAILED;
        }
        if (result == PATCH_CODE_FAILED) {
          if (patchPath != nullptr) CFileAPI::remove_file(patchPath);
          if (!blockFile.IsEmpty()) CFileAPI::remove_file(blockFile);
          blockFile.Empty();
        }
        return result;
      },
      PATCH_CODE_FAILED);
}

// Walks both files in windows. Equal bytes are passed; at a difference it tries a short
// replacement, then a search for a place where the two sides meet again, and last a replacement up
// to the last differing byte of the window. Record offsets count bytes of the previous version.
// Returns 1 on success and 0 on failure.
int CPatch::GeneratePatchInfo(CPatchAPIFile::CHeader &header, CPatchBlockList &list,
                              PatchFileTypes kind) {
  const int range = kind == PATCH_FILE_PSD ? 2000 : 250;
  const bool text = kind == PATCH_FILE_TEXT || kind == PATCH_FILE_DOC || kind == PATCH_FILE_XLS;
  CPatchPreviousVersionFile *previous = m_previous;

  int64_t commonEnd = 0;
  if (m_previousLength > 0 && m_newLength > 0 && kind != PATCH_FILE_DATABASE) {
    const int64_t compared = std::min(m_previousLength, m_newLength);
    // Becomes the length of the tail that both files share, which is left out of the comparison.
    commonEnd = compared;
    if (previous->GetLastDifferentPosition(commonEnd, m_file, compared) == 0) return 0;
    // A tail as long as both files means that they are equal.
    if (commonEnd == compared && m_previousLength == m_newLength) {
      // Equal files: no records, and the file's CRC-32 for both versions, so that the patch
      // applies.
      auto buffer = NewBuffer(kChecksumRead);
      if (!buffer || m_file.seek(0, 0) != 0) return 0;
      DWORD crc = 0;
      for (;;) {
        const int n = CFileAPI::read_full(m_file, buffer.get(), kChecksumRead);
        if (n < 0) return 0;
        if (n == 0) break;
        crc = patch_crc32(crc, buffer.get(), static_cast<unsigned>(n));
      }
      header = CPatchAPIFile::CHeader();
      header.dwPrevCRC = header.dwNewCRC = crc;
      return 1;
    }
  }
  // The search for the common end moved both files, so each goes back to its start.
  if (previous->Rewind() == 0 || m_file.seek(0, 0) != 0) return 0;
  header = CPatchAPIFile::CHeader();

  CCompareSide old, fresh;
  if (!old.Init(m_previousLength - commonEnd) || !fresh.Init(m_newLength - commonEnd)) return 0;
  auto readOld = [previous](BYTE *to, int count) { return previous->ReadFull(to, count); };
  CFileHandle file = m_file;
  auto readNew = [file](BYTE *to, int count) {
    return CFileAPI::read_full(file, to, static_cast<unsigned>(count));
  };
  custrel::patchsearch::CPairIndex index;
  int64_t offset = 0;

  for (;;) {
    // After this a window shorter than kWindow means that its side has nothing left to read, which
    // the branch for unequal windows relies on.
    if (old.Unused() < kRefillBelow || fresh.Unused() < kRefillBelow) {
      if (!old.Refill(readOld) || !fresh.Refill(readNew)) return 0;
    }
    const DWORD wp = std::min(old.Unused(), kWindow);
    const DWORD wn = std::min(fresh.Unused(), kWindow);
    if (wp == 0 && wn == 0) break;
    const BYTE *p = old.Data();
    const BYTE *n = fresh.Data();
    const DWORD shorter = std::min(wp, wn);
    const DWORD equal = static_cast<DWORD>(CommonPrefix(p, n, shorter));
    offset += equal;
    int ok = 1;
    DWORD moveOld = 0, moveNew = 0;
    // One window is used up without a difference. If the other is longer, its surplus is a cut or
    // an addition at the end: with 4000 old and 1500 new bytes, the record skips 2500.
    if (equal == shorter) {
      if (wp > wn) {
        ok = list.Add(PATCH_BLOCK_SKIP, offset, nullptr, static_cast<int>(wp - wn), 1);
        offset += wp - wn;
      } else if (wn > wp) {
        // offset stays, since inserted bytes take no room in the previous version.
        ok = list.Add(PATCH_BLOCK_INSERT, offset, n + equal, static_cast<int>(wn - equal), 1);
      }
      moveOld = wp;
      moveNew = wn;
    } else {
      p += equal;
      n += equal;
      const int rest = static_cast<int>(shorter - equal);
      int skip = -1, insert = -1;
      bool replaced = false;
      if (rest >= kMinDifference) {
        // Short replacements first: 1 and 2 bytes, then (outside text) up to the shift limit.
        const int shiftEnd = text ? 3 : std::max(3, std::min(rest - 21, kShiftSearch));
        // Looks for the shortest replacement after which both sides agree again at the same
        // distance. With rest at 25 the limit is 4, so k runs from 1 to 3; with 100 it runs to 78.
        for (int k = 1; k < shiftEnd; ++k) {
          if (custrel::patchsearch::Equal5(p + k, n + k)) {
            ok = list.Add(PATCH_BLOCK_REPLACE, offset, n, k, 1);
            offset += k;
            moveOld = moveNew = equal + static_cast<DWORD>(k);
            replaced = true;
            break;
          }
        }
        if (!replaced && kind != PATCH_FILE_DATABASE) {
          // The search covers at most range bytes of each side, less 5: 245 for most types and
          // 1995 for PSD when the windows are long enough.
          const int limit =
              std::min({static_cast<int>(wp - equal), range, static_cast<int>(wn - equal), range}) -
              5;
          int a = 0, b = 0;
          // a and b are the distances to the meeting point in the old and the new bytes; they
          // become the lengths to skip and to insert.
          if (index.Find(p, n, limit, text, a, b)) {
            skip = a;
            insert = b;
          }
        }
      }
      if (!replaced) {
        if (skip < 0) {
          // No meeting point was found, so all up to the last difference is replaced and the equal
          // bytes after it stay out of the record.
          skip = insert = static_cast<int>(UpToLastDifference(p, n, static_cast<size_t>(rest)));
        }
        // Equal lengths need one record. Otherwise 5 old bytes against 20 new ones become a skip
        // of 5 and an insert of 20 at the same offset.
        if (skip == insert) {
          ok = list.Add(PATCH_BLOCK_REPLACE, offset, n, insert, 1);
        } else {
          ok = list.Add(PATCH_BLOCK_SKIP, offset, nullptr, skip, 1) &&
               list.Add(PATCH_BLOCK_INSERT, offset, n, insert, 1);
        }
        // Moves by the old bytes alone, so that later offsets stay positions in the previous
        // version.
        offset += skip;
        moveOld = equal + static_cast<DWORD>(skip);
        moveNew = equal + static_cast<DWORD>(insert);
      }
    }
    if (ok == 0) return 0;
    // Records hold their data by now, and the sides may move on. Passing the bytes also builds the
    // two header checksums.
    old.Advance(moveOld, header.dwPrevCRC);
    fresh.Advance(moveNew, header.dwNewCRC);
  }

  // The common end, read on from where the comparison stopped.
  auto buffer = NewBuffer(kChecksumRead);
  if (!buffer) return 0;
  // The checksums cover whole files, so the shared tail counts too. Both files stand at its start
  // because Refill never reads past its limit.
  for (int n; (n = previous->ReadFull(buffer.get(), kChecksumRead)) != 0;) {
    if (n < 0) return 0;
    header.dwPrevCRC = patch_crc32(header.dwPrevCRC, buffer.get(), static_cast<unsigned>(n));
  }
  for (int n; (n = CFileAPI::read_full(m_file, buffer.get(), kChecksumRead)) != 0;) {
    if (n < 0) return 0;
    header.dwNewCRC = patch_crc32(header.dwNewCRC, buffer.get(), static_cast<unsigned>(n));
  }
  return 1;
}

// Reads as many new bytes as the old block has and returns 1 if the descriptions match, 0 if not
// and -1 on an error. read can be shorter at the end of the new file, or 0. buffer must hold
// wLength bytes.
int CPatch::IsEqualBlockData(const CPatchAPIBlockDatabaseFile::BlockInfo &previousBlock,
                             BYTE *buffer, DWORD &read, CPatchAPIFile::CHeader &header,
                             CPatchAPIBlockDatabaseFile &newBlocks) {
  const int n = ReadNew(buffer, previousBlock.wLength);
  if (n < 0) return -1;
  read = static_cast<DWORD>(n);
  if (n == 0) return 0;
  CPatchAPIBlockDatabaseFile::BlockInfo info;
  info.Compute(buffer, read);
  header.dwNewCRC = patch_crc32(header.dwNewCRC, buffer, read);
  // Written whether the block changed or not, since the new database has to describe the complete
  // new version.
  if (newBlocks.WriteBlock(info) == 0) return -1;
  return info == previousBlock ? 1 : 0;
}

// Builds the records from block descriptions, as the old bytes themselves are not at hand. The old
// CRC comes from the database and the new one is summed while reading.
int CPatch::GenerateBlockPatchInfo(CPatchAPIFile::CHeader &header, CPatchBlockList &list,
                                   CPatchAPIBlockDatabaseFile &newBlocks) {
  header = CPatchAPIFile::CHeader();
  uint64_t described = 0;
  if (CPatchAPIBlockDatabaseFile::IsBlockPatchDBFile(m_previous, header.dwPrevCRC, described) ==
      0) {
    return PATCH_CODE_FAILED;
  }
  if (m_newLength >= 0 && uint64_t(m_newLength) > described + uint64_t(kMaxGrowth))
    return PATCH_CODE_NOT_SUITED;
  if (m_file.seek(0, 0) != 0) return PATCH_CODE_FAILED;
  // The seek makes any read-ahead bytes stale.
  m_inputUsed = m_inputFilled = 0;

  BYTE buffer[CPatchAPIBlockDatabaseFile::kBlockSize];
  CPatchAPIBlockDatabaseFile::BlockInfo block;
  int64_t offset = 0;
  for (;;) {
    const int r = CPatchAPIBlockDatabaseFile::ReadBlock(m_previous, block);
    if (r < 0) return PATCH_CODE_FAILED;
    if (r == 0) break;
    DWORD read = 0;
    const int equal = IsEqualBlockData(block, buffer, read, header, newBlocks);
    if (equal < 0) return PATCH_CODE_FAILED;
    if (equal == 0) {
      // A changed block is replaced whole, since its description does not tell which bytes differ.
      if (!list.Add(PATCH_BLOCK_REPLACE, offset, buffer, static_cast<int>(read), 1))
        return PATCH_CODE_FAILED;
      // The new file ended inside this block: with wLength 500 and 200 bytes read, 200 are
      // replaced and 300 skipped at offset + 200.
      if (read < block.wLength && !list.Add(PATCH_BLOCK_SKIP, offset + read, nullptr,
                                            static_cast<int>(block.wLength - read), 1)) {
        return PATCH_CODE_FAILED;
      }
    }
    offset += block.wLength;
  }
  // What the new file has beyond the described blocks is added at the old end. offset stays there,
  // so these inserts share it and their order in the list matters.
  for (;;) {
    const int n = ReadNew(buffer, sizeof buffer);
    if (n < 0) return PATCH_CODE_FAILED;
    if (n == 0) break;
    header.dwNewCRC = patch_crc32(header.dwNewCRC, buffer, static_cast<unsigned>(n));
    if (newBlocks.WriteData(buffer, static_cast<DWORD>(n)) == 0) return PATCH_CODE_FAILED;
    if (!list.Add(PATCH_BLOCK_INSERT, offset, buffer, n, 1)) return PATCH_CODE_FAILED;
  }
  return PATCH_CODE_CREATED;
}

// Merges the previous version with the records, which must be sorted by offset because reading
// goes forward. Gives both checksums and the result's length. ApplyPatch passes an empty handle to
// get these without an output file.
int CPatch::GenerateResultFile(CPatchBlockList &list, CFileHandle target, DWORD &previousCrc,
                               DWORD &resultCrc, int64_t &resultLength) {
  previousCrc = resultCrc = 0;
  resultLength = 0;
  if (m_previous == nullptr || m_previous->Rewind() == 0) return 0;
  // The previous version is read forward in large pieces and the result written the same way:
  // a patch of scattered changes has records of a few bytes each, which would otherwise cost a
  // read and a write of their own.
  auto buffer = NewBuffer(kApplyChunk);
  custrel::patchio::CBufferedWriter out(target, kApplyChunk);
  if (!buffer || !out.IsReady()) return 0;
  int used = 0, filled = 0;  // of the previous version's bytes in the buffer
  int64_t position = 0;      // bytes of the previous version passed
  bool ended = false;
  // Everything that enters the result goes through here, which keeps its CRC and length complete.
  auto emit = [&](const BYTE *bytes, DWORD count) {
    resultCrc = patch_crc32(resultCrc, bytes, count);
    resultLength += count;
    return out.Put(bytes, count);
  };
  // Passes count bytes of the previous version (all of the rest for kAllTheRest), copying them
  // to the result when copy is set.
  auto pass = [&](int64_t count, bool copy) {
    while (count > 0 && !ended) {
      if (used == filled) {
        filled = m_previous->ReadFull(buffer.get(), kApplyChunk);
        used = 0;
        if (filled < 0) return false;
        if (filled == 0) {
          // An early end of the previous version is not an error here, as a replace may run past
          // it; a wrong file shows up in the checksums.
          ended = true;
          break;
        }
        // Summed when read, so skipped and replaced bytes count as well.
        previousCrc = patch_crc32(previousCrc, buffer.get(), static_cast<unsigned>(filled));
      }
      const int n = static_cast<int>(std::min<int64_t>(count, filled - used));
      if (copy && !emit(buffer.get() + used, static_cast<DWORD>(n))) return false;
      used += n;
      position += n;
      // kAllTheRest is a marker rather than a length and must stay unchanged until the file ends.
      if (count != CPatchPreviousVersionFile::kAllTheRest) count -= n;
    }
    return true;
  };
  for (CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext()) {
    // Copies up to the record, then drops old bytes and adds new ones by type. A replace of 3
    // bytes at 10 copies 10, drops 3 and emits 3; an insert there drops none.
    if (!pass(b->GetOffset() - position, true)) return 0;
    if (b->GetType() != PATCH_BLOCK_INSERT && !pass(b->GetLen(), false)) return 0;
    if (b->GetType() != PATCH_BLOCK_SKIP && !emit(b->GetData(), b->GetLen())) return 0;
  }
  // Copying the rest also completes the checksum of the previous version.
  return pass(CPatchPreviousVersionFile::kAllTheRest, true) && out.Flush() ? 1 : 0;
}

// Applies records already in memory. A null target only checks them, a suitable list is written
// into the target itself, and other lists go through a replacement file.
CPatchCode CPatch::ApplyPatch(CPatchPreviousVersionFile *previous, const char16_t *target,
                              CPatchAPIFile::CHeader &header, CPatchBlockList &list) {
  return custrel::patchguard::Guarded(
      [&]() -> CPatchCode {
        // Sorting comes first because the shape test and the merge both expect ascending offsets.
        if (OpenFiles(previous, target, 1) == 0 || list.Sort() == 0) {
          CloseFiles();
          return PATCH_CODE_CANNOT_OPEN;
        }
        auto checked = [&header](DWORD previousCrc, DWORD resultCrc) {
          return previousCrc == header.dwPrevCRC && resultCrc == header.dwNewCRC;
        };
        DWORD previousCrc = 0, resultCrc = 0;
        int64_t resultLength = 0;
        CPatchCode result = PATCH_CODE_IO_ERROR;
        int64_t overwritten = 0;
        // In place needs a known old length, the right shape and few enough overwritten bytes to
        // hold in memory for undoing.
        const bool inPlace =
            target != nullptr && previous->IsTrancateOnApply() == 0 && m_previousLength >= 0 &&
            IsInPlaceShape(list, m_previousLength, overwritten) && overwritten <= kMostInPlaceUndo;

        if (target == nullptr) {
          if (GenerateResultFile(list, CFileHandle(), previousCrc, resultCrc, resultLength)) {
            result = checked(previousCrc, resultCrc) ? PATCH_CODE_APPLIED
                                                     : PATCH_CODE_APPLIED_CRC_DIFFERS;
          }
        } else if (!inPlace) {
          // The result goes to a new file that takes the target's place only once both CRC-32
          // values check; the previous version is read meanwhile, also when it is the target.
          CReplacementFile out;
          if (out.Open(target) == 0) {
            result = PATCH_CODE_CANNOT_OPEN;
          } else if (GenerateResultFile(list, out.GetHandle(), previousCrc, resultCrc,
                                        resultLength)) {
            if (!checked(previousCrc, resultCrc)) {
              result = PATCH_CODE_APPLIED_CRC_DIFFERS;
            } else if (out.Commit()) {
              // When Commit fails, result keeps its first value, PATCH_CODE_IO_ERROR.
              result = PATCH_CODE_APPLIED;
            }
          }
        } else if (!GenerateResultFile(list, CFileHandle(), previousCrc, resultCrc, resultLength)) {
          result = PATCH_CODE_IO_ERROR;
        } else if (!checked(previousCrc, resultCrc)) {
          // Nothing was written yet: the file stays as it was.
          result = PATCH_CODE_APPLIED_CRC_DIFFERS;
        } else {
          // The dry run has matched both checksums and supplied the final length, so writing can
          // begin.
          result = ApplyInPlace(target, list, resultLength);
        }
        CloseFiles();
        return result;
      },
      PATCH_CODE_IO_ERROR);
}

// Expects a list that passed IsInPlaceShape. It first saves what the replaces will overwrite, then
// writes, and puts the old bytes and length back if a write fails.
CPatchCode CPatch::ApplyInPlace(const char16_t *target, CPatchBlockList &list,
                                int64_t resultLength) {
  // Other openers are denied writing while the records go in.
  CAutoCloseFileHandle file(CFileAPI::open(target, CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY,
                                           CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return PATCH_CODE_CANNOT_OPEN;
  const int64_t length = file.length();
  // With another length the offsets would not fit, so nothing is written.
  if (length != m_previousLength) return PATCH_CODE_IO_ERROR;
  // What the replaces overwrite is kept, so that a failed write can be undone.
  std::vector<CUndo> undo;
  try {
    for (CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext()) {
      // Inserts and skips overwrite no old bytes, and a replace starting at the old end has none
      // to save.
      if (b->GetType() != PATCH_BLOCK_REPLACE || b->GetOffset() >= length) continue;
      // Saves the part inside the old file: with a length of 100, a replace of 20 bytes at 90
      // keeps 10.
      CUndo saved{b->GetOffset(), std::vector<BYTE>(static_cast<size_t>(
                                      std::min<int64_t>(b->GetLen(), length - b->GetOffset())))};
      if (file.seek(saved.offset, 0) != saved.offset ||
          CFileAPI::read_full(file, saved.bytes.data(),
                              static_cast<unsigned>(saved.bytes.size())) !=
              static_cast<int>(saved.bytes.size())) {
        return PATCH_CODE_IO_ERROR;
      }
      undo.push_back(std::move(saved));
    }
  } catch (const std::bad_alloc &) {
    // The file is still unchanged here, so lack of memory needs no undoing.
    return PATCH_CODE_IO_ERROR;
  }
  bool ok = true;
  int64_t end = length;
  for (CPatchBlock *b = list.GetFirst(); ok && b != nullptr; b = list.GetNext()) {
    if (b->GetType() == PATCH_BLOCK_INSERT) {
      // Inserts share one offset, the old end, so end moves on to keep them from overwriting each
      // other.
      ok = WriteAt(file, end, b->GetData(), b->GetLen());
      end += b->GetLen();
    } else if (b->GetType() == PATCH_BLOCK_REPLACE) {
      ok = WriteAt(file, b->GetOffset(), b->GetData(), b->GetLen());
    }
  }
  // Carries out the skips: if the records skip from 80 in a file of 100, the result length is 80
  // and the tail is cut.
  if (ok && resultLength != file.length()) ok = file.chsize(resultLength) != 0;
  if (!ok) {
    for (const CUndo &saved : undo)
      WriteAt(file, saved.offset, saved.bytes.data(), static_cast<DWORD>(saved.bytes.size()));
    // Removes what was added past the old end, or brings back the length after a cut.
    file.chsize(length);
    return PATCH_CODE_IO_ERROR;
  }
  return PATCH_CODE_APPLIED;
}

// Reads the patch file and applies it; a null target makes it a check without writing.
CPatchCode CPatch::ApplyPatch(CPatchPreviousVersionFile *previous, const char16_t *patchPath,
                              const char16_t *target) {
  return custrel::patchguard::Guarded(
      [&]() -> CPatchCode {
        CPatchAPIFile file;
        if (patchPath == nullptr || file.Open(patchPath, 1) == 0) return PATCH_CODE_CANNOT_OPEN;
        CPatchAPIFile::CHeader header;
        CPatchBlockList list;
        CPatchCode result = PATCH_CODE_IO_ERROR;
        if (file.ReadFile(header, list)) {
          // header and list hold all that is needed, so the patch file is closed before the target
          // is touched.
          file.Close();
          result = ApplyPatch(previous, target, header, list);
        }
        list.Release();
        return result;
      },
      PATCH_CODE_IO_ERROR);
}
