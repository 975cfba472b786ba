// The zip reader.
#include "archive/unzfile.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/compress.h"
#include "archive/zip_internal.h"
#include "foundation/fileapi.h"
#include "foundation/platform/pagebuffer.h"

namespace pf = custrel::platform;
using namespace custrel::zip;

namespace {

constexpr DWORD kReadBufferSize = 131072;
// The usual upper bound of the directory window; ReadWindow exceeds it only for a single request
// that is larger.
constexpr DWORD kWindowLimit = 102400;
constexpr DWORD kSearchLimit = 65535;
constexpr DWORD kSaveBuffer = 102400;
// The size of a buffer on the stack in SaveCurrentFileOnMem, so raising it costs stack space.
constexpr DWORD kMemChunk = 32000;
// The fixed part of a central directory entry, before its name, extra field and comment. Open uses
// it to bound the entry count.
constexpr DWORD kMinCentralSize = 46;

// Reads up to n bytes at pos; the count read (which may be short at the end of the file), or -1.
int ReadAt(CFileHandle &file, int64_t pos, void *buffer, unsigned n) {
  // Each read seeks first, so readers of different parts of the file do not depend on where the
  // last one left the position.
  if (file.seek(pos, 0) != pos) return -1;
  return CFileAPI::read_full(file, buffer, n);
}

// Whether an end record at pos fits the file as a whole: its comment ends where the file ends,
// and the directory it names (of one disk) lies right before it and begins with an entry.
bool IsWholeEndRecord(CFileHandle &file, int64_t pos, int64_t length) {
  BYTE end[kEndRecordSize];
  if (pos + kEndRecordSize > length ||
      ReadAt(file, pos, end, kEndRecordSize) != static_cast<int>(kEndRecordSize))
    return false;
  // A signature that merely occurs inside a comment will rarely carry a length that leads exactly
  // to the end of the file. A record with an empty comment passes only when it is the last thing
  // in the file.
  if (pos + kEndRecordSize + Get16(end + 20) != length) return false;
  // The directory is looked for at pos - size and not at the offset in the record, so an archive
  // with bytes put in front of it passes as well.
  const int64_t size = Get32(end + 12);
  if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || size < kMinCentralSize || size > pos)
    return false;
  BYTE first[4];
  return ReadAt(file, pos - size, first, 4) == 4 && Get32(first) == kCentralSignature;
}

}  // namespace

// The state of an entry open for reading, taken from the pool in one block.
struct CUnzFile::CReadState {
  z_stream stream;
  // Non-zero once inflateInit2 has succeeded, so that CloseCurrentFile calls inflateEnd only for a
  // stream that needs it.
  int streamInitialised;
  BYTE *buffer;      // kReadBufferSize bytes of compressed data, on a page of their own
  int64_t position;  // file position of the next compressed bytes (leading bytes included)
  int64_t localExtraPosition;
  DWORD localExtraSize;
  DWORD crc;
  DWORD expectedCrc;
  // Compressed bytes not yet read from the file; bytes waiting in the buffer are already taken
  // off.
  uint64_t compressedLeft;
  // Bytes still to be delivered by the size in the directory. Zero means that the entry was read
  // whole, which the CRC check and the save methods rely on.
  uint64_t uncompressedLeft;
  uint64_t delivered;
  DWORD method;
};

// Every entry name (with '\\' separators) in directory order, and the indexes of the entries by
// the upper-case form of their names.
struct CUnzFile::CNameIndex {
  // The position in this list is the entry's index in the directory, because the walk that fills
  // it starts at entry 0 and skips none.
  std::vector<std::u16string> names;
  // Names that differ only in case share one list, kept in directory order.
  std::unordered_map<std::u16string, std::vector<DWORD>> byUpper;
};

namespace {

// Maps each UTF-16 unit by itself through the table, so the key has as many units as the text.
// Index and lookups must both use it, or equal names would miss each other.
std::u16string UpperKey(const char16_t *text) {
  const char16_t *table = GetQuickCharTable(1);
  std::u16string key;
  for (; *text != 0; ++text) key.push_back(table[*text]);
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CZipFileInfo

CZipFileInfo::CZipFileInfo() : FilesNumber(0), UncompressedSize(0), CompressedSize(0) {}

CZipFileInfo::CZipFileInfo(const CZipFileInfo &other) = default;
CZipFileInfo &CZipFileInfo::operator=(const CZipFileInfo &other) = default;

CZipFileInfo::~CZipFileInfo() {}

// ---------------------------------------------------------------------------------------------
// CUnzFile

CUnzFile::CUnzFile()
    : m_window(0, 1024), m_offsets(nullptr), m_readState(nullptr), m_nameIndex(nullptr) {
  Reset();
}

// A copy starts closed and empty. The file handle, the offsets and the read state belong to one
// reader, and sharing them would release them twice.
CUnzFile::CUnzFile(const CUnzFile &)
    : m_window(0, 1024), m_offsets(nullptr), m_readState(nullptr), m_nameIndex(nullptr) {
  Reset();
}

// Assignment leaves the target as it is, with its own file still open.
CUnzFile &CUnzFile::operator=(const CUnzFile &) { return *this; }

CUnzFile::~CUnzFile() { Close(); }

// Sets the fields to their closed state without releasing anything, so the owner must free the
// offsets, the read state and the name index and close the file beforehand. It does not touch
// m_nameIndex.
void CUnzFile::Reset() {
  m_file.Reset();
  m_currentValid = 0;
  m_count = 0;
  m_index = 0;
  m_leading = 0;
  m_currentLocalOffset = 0;
  m_centralSize = 0;
  m_endPos = 0;
  m_window.Reset();
  m_window.SetFilledSize(0);
  m_windowOffset = 0;
  m_offsets = nullptr;
  m_info = unz_file_info_s();
  m_readState = nullptr;
  m_comment.Empty();
  m_codePage = 65001;
  // The number of leading elements of m_offsets that hold a real offset; those from here on must
  // not be used yet.
  m_known = 0;
}

// The read state goes first, while the pool and the file it uses are still there. Closing a reader
// that is not open is harmless, and Open does so at its start.
int CUnzFile::Close() {
  if (m_readState != nullptr) CloseCurrentFile();
  if (m_file.IsOK()) m_file.close();
  if (m_offsets != nullptr) m_pool.Free(m_offsets);
  delete m_nameIndex;
  m_nameIndex = nullptr;
  Reset();
  return 1;
}

int CUnzFile::Open(const char16_t *path) {
  Close();
  if (path == nullptr) return 0;
  m_file = CFileAPI::open_rb(path);
  if (m_file.IsFailed()) {
    m_file.Reset();
    return 0;
  }
  bool bad = false;
  const int64_t length = m_file.length();

  // The end record, searched from the back over at most the last 65,535 bytes. The archive's
  // comment may hold the bytes of an end record's signature (it is text of the user's): the record
  // taken is the one nearest the end whose comment reaches the end of the file exactly and whose
  // directory ends where it begins; without such a record, the signature nearest the end.
  int64_t endPos = -1;
  bool variant = false;
  if (length > 4) {
    int64_t nearest = -1;
    bool nearestVariant = false;
    // Lowest position searched. For a file of 3000 bytes it is 0, and the windows are [1972,
    // 3000), [948, 1976) and [0, 952).
    const int64_t limit = length > kSearchLimit ? length - kSearchLimit : 0;
    int64_t windowEnd = length;
    int64_t windowStart = length - 1028 > limit ? length - 1028 : limit;
    BYTE window[1028];
    for (;;) {
      const unsigned n = static_cast<unsigned>(windowEnd - windowStart);
      if (ReadAt(m_file, windowStart, window, n) != static_cast<int>(n)) break;
      for (int i = static_cast<int>(n) - 4; i >= 0 && endPos < 0; --i) {
        const DWORD v = Get32(window + i);
        if (v != kEndSignature && v != kLargeEndSignature) continue;
        // The search runs backwards, so the first signature met is the one nearest the end. It is
        // kept as the fallback while the search goes on for a record that fits.
        if (nearest < 0) {
          nearest = windowStart + i;
          nearestVariant = v == kLargeEndSignature;
        }
        if (IsWholeEndRecord(m_file, windowStart + i, length)) {
          endPos = windowStart + i;
          variant = v == kLargeEndSignature;
        }
      }
      if (endPos >= 0 || windowStart == limit) break;
      // Neighbouring windows overlap by four bytes, so a signature that straddles the border lies
      // whole in one of them.
      windowEnd = windowStart + 4;
      windowStart = windowStart - 1024 > limit ? windowStart - 1024 : limit;
    }
    if (endPos < 0) {
      endPos = nearest;
      variant = nearestVariant;
    }
  }
  // Position 0 is refused along with "not found", since a directory has to lie before the record.
  if (endPos <= 0) bad = true;

  DWORD count = 0;
  if (!bad) {
    // Fields past the end of the file read as 0.
    BYTE end[kEndRecordSize];
    std::memset(end, 0, sizeof end);
    const int got = ReadAt(m_file, endPos, end, kEndRecordSize);
    if (got < 0) bad = true;
    const DWORD disk = Get16(end + 4);
    const DWORD directoryDisk = Get16(end + 6);
    DWORD countHere;
    DWORD total;
    // The variant record holds one 32-bit count where the common one holds two 16-bit counts; the
    // fields from offset 12 on are read alike.
    if (variant) {
      countHere = total = Get32(end + 8);
    } else {
      countHere = Get16(end + 8);
      total = Get16(end + 10);
    }
    const int64_t size = Get32(end + 12);
    const int64_t offset = Get32(end + 16);
    const DWORD commentLength = Get16(end + 20);
    if (countHere != total || disk != 0 || directoryDisk != 0 || size == 0 ||
        endPos < offset + size)
      bad = true;
    // Each central entry takes at least 46 bytes: a count that the directory cannot hold is a
    // damaged end record.
    if (!bad && (total == 0 ||
                 static_cast<uint64_t>(total) * kMinCentralSize > static_cast<uint64_t>(size)))
      bad = true;
    if (!bad) {
      count = total;
      m_centralSize = size;
      m_endPos = endPos;
      // The bytes in front of the archive, by which the offsets stored in it fall short. With the
      // end record at 1500, a directory offset of 900 and a size of 100, it is 500, and
      // ReadLocalHeader adds it to each local offset.
      m_leading = endPos - offset - size;
      if (commentLength != 0) {
        std::unique_ptr<char[]> text(new (std::nothrow) char[commentLength + 1]);
        if (text == nullptr) {
          bad = true;
        } else {
          const int n = ReadAt(m_file, endPos + kEndRecordSize, text.get(), commentLength);
          if (n < 0) {
            bad = true;
          } else {
            // Fewer bytes than announced may have been read, so the terminator goes after those
            // that arrived.
            text[n] = 0;
            m_comment = KString::GetStringFromANSI(text.get(), 65001);
          }
        }
      }
    }
  }
  if (!bad) {
    // One offset for each entry, filled in as the directory is walked. The count was checked
    // against the directory's size before, so a damaged record cannot ask for an arbitrary amount
    // here.
    m_offsets = static_cast<DWORD *>(m_pool.Calloc(count, sizeof(DWORD)));
    if (m_offsets == nullptr) bad = true;
  }
  if (bad) {
    if (m_offsets != nullptr) m_pool.Free(m_offsets);
    m_file.close();
    Reset();
    return 0;
  }
  m_count = count;
  // Only the first entry's offset, 0, is known without reading. The result below also depends on
  // that entry's header being readable.
  m_known = 1;
  return GoToFirstFile() == 0 ? 1 : 0;
}

// Makes the window hold the directory bytes [offset, offset + need).
int CUnzFile::ReadWindow(int64_t offset, int64_t need) {
  // Offsets count from the start of the directory, not of the file. A range that leaves the
  // directory is an error, whatever bytes follow it.
  if (offset < 0 || need < 0 || offset + need > m_centralSize) return -103;
  if (offset >= m_windowOffset &&
      offset + need <= m_windowOffset + static_cast<int64_t>(m_window.GetSize()))
    return 0;
  int64_t allocate = m_centralSize + 1 < kWindowLimit ? m_centralSize + 1 : kWindowLimit;
  // An entry with long fields (up to three of 65,535 bytes) gets a window that holds it whole.
  if (need > allocate) allocate = need;
  // The buffer may be reallocated here and is refilled below, so pointers into the window do not
  // survive a call that has to read.
  if (m_window.GetAllocatedSize() < allocate &&
      m_window.ResizeBuffer(static_cast<DWORD>(allocate)) == 0)
    return -101;
  const int64_t rest = m_centralSize - offset;
  // Reads as much as fits and not just what is needed, so that the following entries come from the
  // same window. In a directory of 300,000 bytes, offset 250,000 has 50,000 left and these are
  // read.
  const unsigned n = static_cast<unsigned>(allocate < rest ? allocate : rest);
  // Emptying the window first keeps a failed read from passing off old bytes as those of the new
  // range.
  m_window.SetFilledSize(0);
  // The directory ends where the end record begins, so its start is found from there and the
  // leading bytes need no separate addition.
  const int got = ReadAt(m_file, m_endPos - m_centralSize + offset, m_window.GetData(), n);
  if (got < 0) return -1;
  m_window.SetFilledSize(static_cast<DWORD>(got));
  m_windowOffset = offset;
  return got >= need ? 0 : -103;
}

// Decodes the directory entry at m_index into m_info. Its offset must be known already. The entry
// becomes current only when everything was read and the signature is right; on failure there is no
// valid current entry.
int CUnzFile::ReadCurrentHeader() {
  m_currentValid = 0;
  if (m_offsets == nullptr || m_index >= m_count) return -100;
  const int64_t offset = m_offsets[m_index];
  if (offset >= m_centralSize) return -103;
  // The full length is not known until the fixed part has been read, so a first request takes up
  // to 256 bytes and a second one asks for the whole entry.
  const int64_t first = m_centralSize - offset < 256 ? m_centralSize - offset : 256;
  int code = ReadWindow(offset, first);
  if (code != 0) return code;
  const BYTE *p = m_window.GetData() + (offset - m_windowOffset);
  const int64_t available = m_window.GetSize() - (offset - m_windowOffset);
  // The version at offset 6 decides how long the header is, so these bytes must be there before it
  // is looked at.
  if (available < 8) return -103;

  int result = 0;
  unz_file_info_s info;
  if (Get32(p) != kCentralSignature) result = -103;
  info.version = Get16(p + 4);
  DWORD version = Get16(p + 6);
  unsigned codePage = 0;
  // This bit only marks the name as UTF-8. It is taken out so that the version compares equal to
  // the plain numbers that the size functions and ReadLocalHeader work with.
  if ((version & kUtf8VersionBit) != 0) {
    codePage = 65001;
    version &= ~kUtf8VersionBit;
  }
  info.version_needed = version;
  const bool wideTime = VersionHasWideTime(version);
  const bool wideSizes = VersionHasWideSizes(version);
  const int headerSize = GetSizeOfHeaderForVersion(1, version);
  if (available < headerSize) return -103;
  info.flag = Get16(p + 8);
  info.compression_method = Get16(p + 10);
  uint64_t value = 0;
  // Time and sizes are wider in some versions, so the fields from here on are found by moving q
  // along and not by fixed offsets.
  const BYTE *q = GetWide(p + 12, value, wideTime);
  info.time = static_cast<int64_t>(value);
  info.crc = Get32(q);
  info.reserved = 0;
  q = GetWide(q + 4, info.compressed_size, wideSizes);
  q = GetWide(q, info.uncompressed_size, wideSizes);
  info.size_filename = Get16(q);
  info.size_file_extra = Get16(q + 2);
  info.size_file_comment = Get16(q + 4);
  info.disk_num_start = Get16(q + 6);
  info.internal_fa = Get16(q + 8);
  info.external_fa = Get32(q + 10);
  const int64_t localOffset = Get32(q + 14);

  const int64_t total = headerSize + static_cast<int64_t>(info.size_filename) +
                        info.size_file_extra + info.size_file_comment;
  code = ReadWindow(offset, total);
  if (code != 0) return code;
  // The second ReadWindow may have moved the window, so the pointer is worked out again.
  p = m_window.GetData() + (offset - m_windowOffset);
  // The name is decoded from a copy of its own length: the writer takes names of up to 65,535
  // bytes.
  const std::string name(reinterpret_cast<const char *>(p + headerSize), info.size_filename);
  info.name = KString::GetStringFromANSI(name.c_str(), codePage);

  m_info = info;
  m_codePage = codePage;
  m_currentLocalOffset = localOffset;
  if (result == 0) {
    m_currentValid = 1;
    // The next entry's offset follows from this one's version and lengths.
    if (m_index + 1 < m_count && m_index + 1 >= m_known) {
      // An entry at offset 0 with a 46-byte header, a 10-byte name and neither extra field nor
      // comment puts the next one at 56.
      m_offsets[m_index + 1] = static_cast<DWORD>(offset + total);
      m_known = m_index + 2;
    }
  }
  return result;
}

int CUnzFile::GoToFirstFile() {
  if (m_offsets == nullptr) {
    m_currentValid = 0;
    return -100;
  }
  m_index = 0;
  m_offsets[0] = 0;
  return ReadCurrentHeader();
}

int CUnzFile::GoToNextFile() {
  // At the last entry this gives -102 and the current entry stays valid, so callers can tell the
  // end from damage.
  if (m_currentValid == 0 || m_index + 1 >= m_count) return -102;
  // Works from m_info, which must therefore describe the entry at m_index; LocateFile restores the
  // two together for this reason.
  const int64_t next = static_cast<int64_t>(m_offsets[m_index]) +
                       GetSizeOfHeaderForVersion(1, m_info.version_needed) + m_info.size_filename +
                       m_info.size_file_extra + m_info.size_file_comment;
  if (next >= m_centralSize) {
    m_currentValid = 0;
    return -103;
  }
  m_offsets[m_index + 1] = static_cast<DWORD>(next);
  if (m_known < m_index + 2) m_known = m_index + 2;
  ++m_index;
  return ReadCurrentHeader();
}

// Entries before the current one have been passed already, so their offsets are known. It does not
// ask for a valid current entry, so one can step back from an entry that failed.
int CUnzFile::GoToPrevFile() {
  if (m_offsets == nullptr || m_index == 0) return -102;
  --m_index;
  return ReadCurrentHeader();
}

int CUnzFile::GoToFile(DWORD index) {
  if (m_offsets == nullptr || index >= m_count) return -100;
  if (index >= m_known) {
    // Walk forward from the last entry whose offset is known.
    m_index = m_known - 1;
    int code = ReadCurrentHeader();
    while (code == 0 && m_index < index) code = GoToNextFile();
    return code;
  }
  m_index = index;
  return ReadCurrentHeader();
}

// Walks the whole directory once and thereby moves the current entry, which the caller must
// restore. When memory runs out m_nameIndex stays null, and LocateFile compares names one by one.
void CUnzFile::BuildNameIndex() {
  CNameIndex *index = new (std::nothrow) CNameIndex;
  if (index == nullptr) return;
  try {
    index->names.reserve(m_count);
    // The walk that a lookup would make: it ends at the first entry that cannot be read.
    for (int code = GoToFirstFile(); code == 0; code = GoToNextFile()) {
      KString current = m_info.name;
      current.Replace(u'/', u'\\');
      const char16_t *text = current;
      // The number is taken before the name is added below, so it is the position that the name
      // will have in names.
      index->byUpper[UpperKey(text)].push_back(static_cast<DWORD>(index->names.size()));
      index->names.emplace_back(text);
    }
  } catch (const std::bad_alloc &) {
    delete index;
    return;
  }
  m_nameIndex = index;
}

// Makes the entry with this name current, or leaves the current one unchanged and gives -102. The
// name has to use '\\' as separator: entry names are converted before they are compared, the given
// one is not.
int CUnzFile::LocateFile(const char16_t *name, int caseSensitive) {
  if (m_currentValid == 0 || name == nullptr) return -102;
  const DWORD savedIndex = m_index;
  const unz_file_info_s savedInfo = m_info;
  const int64_t savedLocal = m_currentLocalOffset;
  const unsigned savedCodePage = m_codePage;
  auto restore = [&]() {
    m_index = savedIndex;
    m_info = savedInfo;
    m_currentLocalOffset = savedLocal;
    m_codePage = savedCodePage;
    m_currentValid = 1;
  };
  // The index is built at the first lookup and kept until Close; building it has moved the current
  // entry.
  if (m_nameIndex == nullptr) {
    BuildNameIndex();
    restore();
  }
  if (m_nameIndex != nullptr) {
    // The first entry in directory order whose name matches, as a walk from the first entry
    // finds it.
    try {
      const auto found = m_nameIndex->byUpper.find(UpperKey(name));
      if (found != m_nameIndex->byUpper.end()) {
        for (DWORD i : found->second) {
          // The list holds names equal but for case. With "A.txt" at 0 and "a.TXT" at 1, a search
          // for "a.TXT" gives 1 when case counts and 0 when it does not.
          if (caseSensitive != 0 && m_nameIndex->names[i] != name) continue;
          if (GoToFile(i) == 0) return 0;
          break;
        }
      }
      restore();
      return -102;
    } catch (const std::bad_alloc &) {
      restore();
    }
  }
  // Reached only when there is no index or memory ran out while it was searched; this walk gives
  // the same first match.
  int code = GoToFirstFile();
  while (code == 0) {
    KString current = m_info.name;
    current.Replace(u'/', u'\\');
    const bool same =
        caseSensitive != 0 ? current == name : CompareStringsNoCase(current, name) == 0;
    if (same) return 0;
    code = GoToNextFile();
  }
  restore();
  return -102;
}

int CUnzFile::GetCurrentFileInfo(unz_file_info_s *info) {
  if (m_currentValid == 0) return -103;
  if (info != nullptr) {
    *info = m_info;
    // Only the caller's copy is converted; m_info keeps the separators as stored.
    info->name.Replace(u'/', u'\\');
  }
  return 0;
}

// Reads and checks the current entry's local header; gives where its data and extra field are.
int CUnzFile::ReadLocalHeader(int64_t &dataOffset, DWORD &localExtraSize) {
  // Stored (0) and deflated (8) are the two methods that ReadCurrentFile can handle.
  if (m_info.compression_method != 0 && m_info.compression_method != 8) return -103;
  const DWORD version = m_info.version_needed;
  if (version != 10 && version != 20 && version != 30 && version != 31 && version != 32)
    return -103;
  const int headerSize = GetSizeOfHeaderForVersion(0, version);
  const bool wideTime = VersionHasWideTime(version);
  const bool wideSizes = VersionHasWideSizes(version);
  BYTE header[42];
  const int64_t at = m_leading + m_currentLocalOffset;
  const int got = ReadAt(m_file, at, header, static_cast<unsigned>(headerSize));
  if (got < 0) return -1;
  if (got != headerSize) return -103;
  if (Get32(header) != kLocalSignature) return -103;
  // The CRC follows the time field, which puts it at offset 14, or at 18 with a wide time.
  const BYTE *q = header + 10 + (wideTime ? 8 : 4);
  const DWORD method = Get16(header + 8);
  const DWORD crc = Get32(q);
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  q = GetWide(q + 4, compressedSize, wideSizes);
  q = GetWide(q, uncompressedSize, wideSizes);
  const DWORD nameLength = Get16(q);
  localExtraSize = Get16(q + 2);
  // The local header must agree with the directory, though the name is compared by length only. An
  // entry whose local header leaves the CRC and sizes zero, to give them after the data, is
  // refused unless the directory has zeros too.
  if (method != m_info.compression_method || crc != m_info.crc ||
      compressedSize != m_info.compressed_size || uncompressedSize != m_info.uncompressed_size ||
      nameLength != m_info.size_filename)
    return -103;
  // The extra field's length is taken from the local header because it may differ from the one in
  // the directory.
  dataOffset = at + headerSize + nameLength + localExtraSize;
  return 0;
}

// Prepares the current entry for ReadCurrentFile and closes an entry still open. m_readState is
// set only at the end, so each failure has to release what was allocated up to then.
int CUnzFile::OpenCurrentFile() {
  if (m_currentValid == 0) return -100;
  if (m_readState != nullptr) CloseCurrentFile();
  int64_t dataOffset = 0;
  DWORD localExtraSize = 0;
  const int code = ReadLocalHeader(dataOffset, localExtraSize);
  if (code != 0) return code;
  CReadState *state = static_cast<CReadState *>(m_pool.Malloc(sizeof(CReadState)));
  if (state == nullptr) return -101;
  state->buffer = static_cast<BYTE *>(pf::AllocatePages(kReadBufferSize));
  if (state->buffer == nullptr) {
    m_pool.Free(state);
    return -101;
  }
  std::memset(&state->stream, 0, sizeof state->stream);
  state->streamInitialised = 0;
  state->position = dataOffset;
  state->localExtraSize = localExtraSize;
  state->localExtraPosition = dataOffset - localExtraSize;
  state->crc = 0;
  state->expectedCrc = m_info.crc;
  state->compressedLeft = m_info.compressed_size;
  state->uncompressedLeft = m_info.uncompressed_size;
  state->delivered = 0;
  state->method = m_info.compression_method;
  if (state->method == 8) {
    state->stream.zalloc = PoolAlloc;
    state->stream.zfree = CZLibMemoryManager::DoFree;
    // zlib allocates from this reader's pool through this pointer, so the pool must stay in place
    // until inflateEnd.
    state->stream.opaque = &m_pool;
    // Negative window bits select raw deflate data, since zip entries carry no zlib header or
    // checksum.
    if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) {
      pf::FreePages(state->buffer);
      m_pool.Free(state);
      return -101;
    }
    state->streamInitialised = 1;
  }
  m_readState = state;
  return 0;
}

// Gives the number of bytes produced, 0 when nothing is left, or a negative code. The count may be
// smaller than asked for, and an error discards the count of bytes produced in the same call.
// Input left in the buffer waits for the next call.
int CUnzFile::ReadCurrentFile(void *buffer, unsigned int length) {
  CReadState *state = m_readState;
  if (state == nullptr) return -100;
  if (length == 0) return 0;
  if (buffer == nullptr) return -100;
  // The count is returned as an int, so one call is bounded by what an int can hold.
  if (length > 0x7FFFFFFFu) length = 0x7FFFFFFFu;
  // Delivers no more than the size in the directory, even if the compressed data would go on.
  if (length > state->uncompressedLeft) length = static_cast<unsigned int>(state->uncompressedLeft);
  z_stream &stream = state->stream;
  stream.next_out = static_cast<Bytef *>(buffer);
  stream.avail_out = length;
  int produced = 0;
  while (stream.avail_out > 0) {
    if (stream.avail_in == 0 && state->compressedLeft > 0) {
      // An entry of 300,000 compressed bytes is read in pieces of 131,072, 131,072 and 37,856.
      const unsigned n = state->compressedLeft < kReadBufferSize
                             ? static_cast<unsigned>(state->compressedLeft)
                             : kReadBufferSize;
      if (ReadAt(m_file, state->position, state->buffer, n) != static_cast<int>(n)) return -1;
      state->position += n;
      state->compressedLeft -= n;
      stream.next_in = state->buffer;
      stream.avail_in = n;
    }
    unsigned got = 0;
    int err = Z_OK;
    if (state->method == 0) {
      if (stream.avail_in == 0) break;
      got = stream.avail_in < stream.avail_out ? stream.avail_in : stream.avail_out;
      std::memcpy(stream.next_out, stream.next_in, got);
      stream.next_in += got;
      stream.avail_in -= got;
      stream.next_out += got;
      stream.avail_out -= got;
    } else {
      const uLong before = stream.total_out;
      err = inflate(&stream, Z_SYNC_FLUSH);
      // uLong has 32 bits on some platforms; the unsigned difference stays right when total_out
      // wraps.
      got = static_cast<unsigned>(stream.total_out - before);
    }
    if (got != 0) {
      // next_out has moved past the new bytes already, so they begin got bytes before it.
      state->crc = patch_crc32(state->crc, stream.next_out - got, got);
      state->uncompressedLeft -= got;
      state->delivered += got;
      produced += static_cast<int>(got);
    }
    // The stream may end before the announced size is reached. That is not an error here; the
    // callers notice it by uncompressedLeft.
    if (err == Z_STREAM_END) return produced;
    if (err == Z_BUF_ERROR && got == 0 && stream.avail_in == 0 && state->compressedLeft == 0)
      break;  // the compressed bytes are used up
    // A positive code such as Z_NEED_DICT must not be returned as it is, for the caller would take
    // it for a byte count.
    if (err != Z_OK) return err < 0 ? err : Z_DATA_ERROR;
  }
  return produced;
}

int CUnzFile::CloseCurrentFile() {
  CReadState *state = m_readState;
  if (state == nullptr) return -100;
  int code = 0;
  // The CRC covers the whole entry, so it is compared only after the last byte was delivered;
  // closing an entry read in part gives 0.
  if (state->uncompressedLeft == 0 && state->crc != state->expectedCrc) code = -104;
  if (state->streamInitialised != 0) inflateEnd(&state->stream);
  pf::FreePages(state->buffer);
  m_pool.Free(state);
  m_readState = nullptr;
  return code;
}

int64_t CUnzFile::Tell() const {
  return m_readState != nullptr ? static_cast<int64_t>(m_readState->delivered) : -1;
}

int CUnzFile::Eof() const {
  // With no entry open this answers 1, so a loop that waits for the end stops.
  return m_readState == nullptr || m_readState->uncompressedLeft == 0 ? 1 : 0;
}

int CUnzFile::GetLocalExtrafield(void *buffer, unsigned int length) {
  CReadState *state = m_readState;
  if (state == nullptr) return -100;
  // A null buffer asks for the size of the extra field. Reading it between calls does not disturb
  // ReadCurrentFile, which seeks to its own position each time.
  if (buffer == nullptr) return static_cast<int>(state->localExtraSize);
  const unsigned n = length < state->localExtraSize ? length : state->localExtraSize;
  if (n == 0) return 0;
  const int got = ReadAt(m_file, state->localExtraPosition, buffer, n);
  return got == static_cast<int>(n) ? got : -1;
}

// Adds the sizes to those already in info, so a total for this archive alone needs a fresh object.
// It leaves the last entry current, or fails at the first header that cannot be read.
int CUnzFile::GetFileInfo(CZipFileInfo &info) {
  info.FilesNumber = m_count;
  info.Comment = m_comment;
  if (GoToFirstFile() != 0) return 0;
  for (DWORD i = 0; i < m_count; ++i) {
    info.UncompressedSize += static_cast<int64_t>(m_info.uncompressed_size);
    info.CompressedSize += static_cast<int64_t>(m_info.compressed_size);
    if (i + 1 < m_count && GoToNextFile() != 0) return 0;
  }
  return 1;
}

int CUnzFile::SaveCurrentFileOnDisk(const char16_t *path, void *buffer, unsigned int bufferLength) {
  if (path == nullptr) return 0;
  pf::CPageBuffer own;
  // Without a usable buffer from the caller it takes its own, released on return.
  if (buffer == nullptr || bufferLength == 0) {
    if (!own.Allocate(kSaveBuffer)) return 0;
    buffer = own.data();
    bufferLength = kSaveBuffer;
  }
  // The entry is opened first, so that a target that exists is not touched for a bad entry.
  if (OpenCurrentFile() != 0) return 0;
  CFileHandle target = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  if (target.IsFailed()) {
    CloseCurrentFile();
    return 0;
  }
  bool ok = true;
  for (;;) {
    const int n = ReadCurrentFile(buffer, bufferLength);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (target.write(buffer, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // Must be read before CloseCurrentFile frees the state. It catches data that ended early, for
  // which no CRC is compared.
  if (m_readState->uncompressedLeft != 0) ok = false;
  // Corrupt data never counts as extracted.
  if (CloseCurrentFile() != 0) ok = false;
  // Closing can report a write error that the writes did not show, so its result counts too.
  if (target.close() != 0) ok = false;
  // Removed only after the target is closed; a file that was there before the call is gone as
  // well.
  if (!ok) CFileAPI::remove_file(path);
  return ok ? 1 : 0;
}

// Appends the entry to what the block holds, then a terminator. On failure the size is set back,
// so the earlier contents stay and the partial data is dropped.
int CUnzFile::SaveCurrentFileOnMem(CDynamicMemoryBlock &block) {
  const DWORD before = block.GetSize();
  bool ok = OpenCurrentFile() == 0;
  if (ok) {
    BYTE chunk[kMemChunk];
    for (;;) {
      const int n = ReadCurrentFile(chunk, kMemChunk);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      if (block.Append(chunk, static_cast<DWORD>(n)) == 0) {
        ok = false;
        break;
      }
    }
    if (m_readState->uncompressedLeft != 0) ok = false;
    if (CloseCurrentFile() != 0) ok = false;
  }
  // A failed or corrupt entry leaves only the terminator behind.
  if (!ok) block.SetFilledSize(before);
  block.AppendNull();
  return ok ? 1 : 0;
}

// Joins folder and entry name into a path, or gives 0 with an empty path for a name that is empty,
// starts with a separator, names a drive or has a ".." part. "C:\out" and "dir/a.txt" give
// "C:\out\dir\a.txt".
int CUnzFile::GetExtractPath(const char16_t *folder, const char16_t *entryName, KString &path) {
  path.Empty();
  if (entryName == nullptr || entryName[0] == 0) return 0;
  KString name(entryName);
  name.Replace(u'/', u'\\');
  const int length = name.GetLength();
  if (name[0] == u'\\') return 0;
  if (length >= 2 && name[1] == u':') return 0;
  // No part of the name may lead upwards.
  int start = 0;
  // Runs one step past the last character so that the final part is checked too. In "a\..\b" the
  // part from 2 to 4 is refused, while "a..b" passes as a single part of four characters.
  for (int i = 0; i <= length; ++i) {
    if (i == length || name[i] == u'\\') {
      if (i - start == 2 && name[start] == u'.' && name[start + 1] == u'.') return 0;
      start = i + 1;
    }
  }
  // A null or empty folder gives the entry's name alone, without a separator in front, so the path
  // stays relative.
  KString result(folder != nullptr ? folder : u"");
  if (!result.IsEmpty() && result[result.GetLength() - 1] != u'\\' &&
      result[result.GetLength() - 1] != u'/')
    result += u'\\';
  result += name;
  path = result;
  return 1;
}
