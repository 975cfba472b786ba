// The zip writer and the block pool of the zip classes.
#include "archive/zipfile.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/compress.h"
#include "archive/unzfile.h"
#include "archive/zip_internal.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/pagebuffer.h"

namespace pf = custrel::platform;
using namespace custrel::zip;

// Builds zip archives entry by entry and gives zlib memory from a pool that reuses its blocks.
// Open comes first, then OpenNewFileInZip, WriteInFileInZip and CloseFileInZip for each entry, and
// Close last. Entry data passes through m_buffer, deflated or as it is, and FlushBuffer moves it
// to m_file. The central record is begun when an entry opens, completed when it closes, and held
// in memory or in a temporary file until Close writes the directory and the end record. The
// header-size functions give the field widths that both header layouts depend on.
static_assert(sizeof(z_stream) <= 128 && alignof(z_stream) <= 16,
              "the writer's room for the deflate stream");

namespace {

// Every place that hands m_buffer to deflate or to a read uses this as the limit, so it must not
// exceed what Open allocates.
constexpr DWORD kBufferSize = 131072;
constexpr DWORD kDirectoryStep = 32768;

// The z_stream lives in raw bytes of the writer. No constructor runs there, so the bytes must be
// zeroed before zlib's first use; Reset and OpenNewFileInZip both do that.
z_stream *Stream(unsigned char *storage) { return reinterpret_cast<z_stream *>(storage); }

// The general-purpose flag of a new entry for a compression level.
DWORD FlagForLevel(int level) {
  // These values occupy bits 1 and 2 of the flag word. They only describe the effort spent: level
  // 9 gives 2, level 1 gives 6, and level 6 or a stored entry gives 0. A reader does not need them
  // to inflate the data.
  if (level == 8 || level == 9) return 2;
  if (level == 2) return 4;
  if (level == 1) return 6;
  return 0;
}

// Converts text (null counts as empty) to the archive's code page.
CImmutableANSIString Encode(const char16_t *text, unsigned codePage) {
  return CImmutableANSIString(text != nullptr ? text : u"", codePage);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CZLibMemoryManager

CZLibMemoryManager::CZLibMemoryManager() {}

// A copy starts with an empty pool. Sharing the block pointers would make two destructors free the
// same memory.
CZLibMemoryManager::CZLibMemoryManager(const CZLibMemoryManager &) {}

// The target keeps its own blocks, since live zlib streams may still point into them.
CZLibMemoryManager &CZLibMemoryManager::operator=(const CZLibMemoryManager &) { return *this; }

// Frees the memory of every block, in use or not, so a stream that draws on this pool must be
// ended before the pool goes.
CZLibMemoryManager::~CZLibMemoryManager() {
  for (CMemoryBlock *block = m_blocks.GetFirst(); block != nullptr; block = m_blocks.GetNext()) {
    std::free(block->pData);
    block->pData = nullptr;
  }
  m_blocks.RemoveAll(1);
}

// The three static functions have the shape of zlib's callbacks: the opaque pointer comes back as
// pool. A null pool yields null, which zlib treats as being out of memory.
void *CZLibMemoryManager::DoMalloc(void *pool, unsigned int size) {
  return pool != nullptr ? static_cast<CZLibMemoryManager *>(pool)->Malloc(size) : nullptr;
}

void *CZLibMemoryManager::DoCalloc(void *pool, unsigned int count, unsigned int size) {
  return pool != nullptr ? static_cast<CZLibMemoryManager *>(pool)->Calloc(count, size) : nullptr;
}

void CZLibMemoryManager::DoFree(void *pool, void *pointer) {
  if (pool != nullptr) static_cast<CZLibMemoryManager *>(pool)->Free(pointer);
}

// Takes the first free block that is large enough, not the best fitting one: a request for 90
// bytes may occupy a free block of 65536 if that comes earlier in the list. Contents of a reused
// block are left as they were. Only when no block fits does the pool grow.
void *CZLibMemoryManager::Malloc(unsigned int size) {
  for (auto *node = m_blocks.GetHeadNode(); node != nullptr; node = node->next) {
    CMemoryBlock *block = node->item;
    if (block->bInUse == 0 && block->dwSize >= size) {
      block->bInUse = 1;
      return block->pData;
    }
  }
  // A request for 0 bytes still allocates one, because malloc(0) may return null and that would
  // look like a failure.
  void *data = std::malloc(size != 0 ? size : 1);
  if (data == nullptr) return nullptr;
  CMemoryBlock *block = new (std::nothrow) CMemoryBlock{data, size, 1};
  if (block == nullptr) {
    // Without a list entry neither Free nor the destructor could ever find this memory, so it is
    // given back at once.
    std::free(data);
    return nullptr;
  }
  m_blocks.Add(block);
  return data;
}

void *CZLibMemoryManager::Calloc(unsigned int count, unsigned int size) {
  // The product is formed in 64 bits so that it cannot wrap: 65536 times 65536 gives 4294967296,
  // which is refused, where 32-bit arithmetic would have given 0.
  const uint64_t total = static_cast<uint64_t>(count) * size;
  if (total > 0xFFFFFFFFull) return nullptr;
  void *data = Malloc(static_cast<unsigned int>(total));
  // Clearing is needed even after the first allocation, as Malloc may hand out a block still
  // holding an earlier user's data.
  if (data != nullptr) std::memset(data, 0, static_cast<size_t>(total));
  return data;
}

// Only marks the block as free; the memory stays in the list for the next Malloc, so a deflate
// stream opened for a later entry can take over the blocks of the one before. A pointer the pool
// does not know is ignored.
void CZLibMemoryManager::Free(void *pointer) {
  if (pointer == nullptr) return;
  for (auto *node = m_blocks.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->pData == pointer) {
      node->item->bInUse = 0;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// CUnzFile::GetSizeOfHeader (shared by the writer and the reader)

int CUnzFile::GetSizeOfHeader(int central, int largeSizes, int64_t time, DWORD *version) {
  // Times up to 2147483647 fit the 4-byte field, and so does 4294967295, which is let through as a
  // special case. A time of 2147483648 or 4294967296 selects the 8-byte field.
  const bool wideTime = time > 2147483647LL && time != 4294967295LL;
  DWORD v;
  if (wideTime) {
    // The version number itself tells a reader which widths were used, so the four combinations
    // need four distinct values.
    v = largeSizes != 0 ? 32 : 31;
  } else {
    v = largeSizes != 0 ? 30 : 20;
  }
  if (version != nullptr) *version = v;
  return GetSizeOfHeaderForVersion(central, v);
}

// A wide time adds 4 bytes and the two wide sizes add 4 each. A central header with both is 46 + 4
// + 8 = 58 bytes, a local one 30 + 4 + 8 = 42.
int CUnzFile::GetSizeOfHeaderForVersion(int central, DWORD version) {
  int size = central != 0 ? 46 : 30;
  if (VersionHasWideTime(version)) size += 4;
  if (VersionHasWideSizes(version)) size += 8;
  return size;
}

// ---------------------------------------------------------------------------------------------
// CZipFile

CZipFile::CZipFile() : m_centralDir(kDirectoryStep, kDirectoryStep), m_names(0) {
  // Reset frees both pointers, so they have to be null before it runs for the first time.
  m_buffer = nullptr;
  m_centralHeader = nullptr;
  Reset();
}

CZipFile::CZipFile(const CZipFile &) : m_centralDir(kDirectoryStep, kDirectoryStep), m_names(0) {
  m_buffer = nullptr;
  m_centralHeader = nullptr;
  Reset();
}

CZipFile &CZipFile::operator=(const CZipFile &other) {
  // A writer's buffers, files and pool are its own; assigning copies none of them.
  (void)other;
  return *this;
}

CZipFile::~CZipFile() {
  // Close refuses to work while an entry is open, so an unfinished entry is dropped first. The
  // entries closed before it still get their directory and end record.
  if (IsOpened() != 0) {
    if (m_entryOpen != 0) AbandonEntry();
    Close(nullptr);
  }
  AbandonEntry();
  pf::FreePages(m_buffer);
  m_buffer = nullptr;
}

// Returns every member to the closed state. It wipes the deflate stream without ending it, so
// AbandonEntry or CloseFileInZip must have ended it already; otherwise its pool blocks would stay
// marked as in use.
void CZipFile::Reset() {
  std::memset(m_stream, 0, sizeof m_stream);
  m_streamInitialised = 0;
  m_pending = 0;
  pf::FreePages(m_buffer);
  m_buffer = nullptr;
  m_localHeaderPos = 0;
  delete[] m_centralHeader;
  m_centralHeader = nullptr;
  m_centralHeaderSize = 0;
  m_flag = 0;
  m_method = 0;
  m_time = 0;
  m_crc = 0;
  m_largeSizes = 0;
  m_totalIn = 0;
  m_totalOut = 0;
  m_file.Reset();
  m_centralDir.Reset();
  m_tempFile.Reset();
  m_tempFileName.Empty();
  m_names.Release();
  m_entryOpen = 0;
  m_entriesClosed = 0;
  m_codePage = 0;
  m_copiedEntry = 0;
  m_wideTime = 0;
}

// Drops the entry's state in memory but does not touch the file: a local header and data already
// written stay there, without a central record that points to them. The flags and null pointers
// make a second call harmless.
void CZipFile::AbandonEntry() {
  if (m_streamInitialised != 0) {
    deflateEnd(Stream(m_stream));
    m_streamInitialised = 0;
  }
  delete[] m_centralHeader;
  m_centralHeader = nullptr;
  m_centralHeaderSize = 0;
  m_entryOpen = 0;
}

// This is the current write position. Bytes still waiting in m_buffer are not included, and an
// appended archive counts the bytes that were there before.
int64_t CZipFile::GetLength() {
  if (m_file.IsFailed()) return -1;
  return m_file.tell();
}

int CZipFile::Open(const char16_t *path, int append, int inMemoryDirectory, int utf8Names) {
  if (IsOpened() != 0) {
    AbandonEntry();
    Close(nullptr);
  }
  Reset();
  // 65001 is the UTF-8 code page and 0 the system's ANSI code page. The choice holds for names and
  // comments alike until the archive is closed.
  m_codePage = utf8Names != 0 ? 65001 : 0;
  // The buffer of the archive's writes starts on a page, as every large I/O buffer does.
  m_buffer = static_cast<BYTE *>(pf::AllocatePages(kBufferSize + 1));
  if (m_buffer == nullptr) return 0;
  int flags =
      CFileAPI::OPEN_BINARY | CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_NOINHERIT;
  // An appended archive keeps the file's bytes; the new entries and their directory follow
  // them, and every offset is the entry's position in the file.
  if (append == 0) flags |= CFileAPI::OPEN_TRUNC;
  m_file = CFileAPI::open(path, flags, CFileAPI::SHARE_DENYWR, 0);
  if (m_file.IsFailed()) {
    pf::FreePages(m_buffer);
    m_buffer = nullptr;
    return 0;
  }
  // Opening leaves the position at the start, so without this seek the first new entry would
  // overwrite the kept bytes.
  if (append != 0 && m_file.seek(0, 2) < 0) {
    m_file.close();
    Reset();
    return 0;
  }
  // With a temporary file the central records do not pile up in memory; later code tells the two
  // modes apart by whether m_tempFile is open.
  if (inMemoryDirectory == 0) {
    m_tempFileName = GenerateTempFileName();
    if (!m_tempFileName.IsEmpty())
      m_tempFile = CFileAPI::open_wb(m_tempFileName, CFileAPI::SHARE_DENYWR, 0);
    if (m_tempFile.IsFailed()) {
      if (!m_tempFileName.IsEmpty()) CFileAPI::remove_file(m_tempFileName);
      m_file.close();
      Reset();
      return 0;
    }
  }
  return 1;
}

int CZipFile::OpenNewFileInZip(const char16_t *name, const zip_fileinfo *info, int level,
                               int largeSizes) {
  return OpenNewFileInZip(name, info, nullptr, level, largeSizes, nullptr, 0, nullptr, 0, nullptr);
}

int CZipFile::OpenNewFileInZip(const char16_t *name, const zip_fileinfo *info,
                               const unz_file_info_s *copied, int level, int largeSizes,
                               const void *localExtra, DWORD localExtraSize,
                               const void *centralExtra, DWORD centralExtraSize,
                               const char16_t *comment) {
  // Entries cannot overlap: the previous one must be closed first, since buffer, stream and header
  // are shared. This refusal returns before anything changes, so an entry already open can go on.
  if (name == nullptr || m_entryOpen != 0 || IsOpened() == 0 || m_buffer == nullptr) return -100;
  if (localExtra == nullptr) localExtraSize = 0;
  if (centralExtra == nullptr) centralExtraSize = 0;
  const int64_t time = info != nullptr ? info->time : 0;
  const DWORD internalAttr = info != nullptr ? info->internal_fa : 0;
  const DWORD externalAttr = info != nullptr ? info->external_fa : 0;

  CImmutableANSIString nameBytes = Encode(name, m_codePage);
  CImmutableANSIString commentBytes = Encode(comment, m_codePage);
  const DWORD nameLength = static_cast<DWORD>(nameBytes.GetLength());
  const DWORD commentLength = static_cast<DWORD>(commentBytes.GetLength());
  // The layout holds these lengths in 16 bits.
  if (nameLength > kMaxFieldLength || commentLength > kMaxFieldLength ||
      localExtraSize > kMaxFieldLength || centralExtraSize > kMaxFieldLength)
    return -100;

  DWORD version = 0;
  const DWORD headerSize =
      static_cast<DWORD>(CUnzFile::GetSizeOfHeader(1, largeSizes, time, &version));
  // Taken from the version instead of testing the time again, so that the offsets CloseFileInZip
  // patches agree with the header size computed here.
  m_wideTime = VersionHasWideTime(version) ? 1 : 0;
  m_largeSizes = largeSizes != 0 ? 1 : 0;
  m_time = time;
  m_copiedEntry = copied != nullptr ? 1 : 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  // A copied entry brings data that is already compressed, along with its method, CRC and sizes.
  // Its caller has to pass the same information to CloseFileInZip too, or the record would end up
  // with a CRC and a size taken from the compressed bytes.
  if (copied == nullptr) {
    m_crc = 0;
    m_method = level != 0 ? 8 : 0;
    m_flag = FlagForLevel(level);
  } else {
    m_crc = copied->crc;
    m_method = copied->compression_method;
    m_flag = 0;
    compressedSize = copied->compressed_size;
    uncompressedSize = copied->uncompressed_size;
  }

  int code = 0;
  m_localHeaderPos = m_file.tell();
  m_totalIn = 0;
  m_totalOut = 0;
  m_pending = 0;
  // Offsets are 32-bit fields: an entry that begins at 4 GiB or later cannot be recorded.
  if (m_localHeaderPos < 0 || static_cast<uint64_t>(m_localHeaderPos) > kMax32) code = -1;

  delete[] m_centralHeader;
  // The fixed part, name, extra field and comment lie in one block, so that closing the entry can
  // store the record with a single write or append.
  m_centralHeaderSize = headerSize + nameLength + centralExtraSize + commentLength;
  m_centralHeader = code == 0 ? new (std::nothrow) BYTE[m_centralHeaderSize + 1] : nullptr;
  if (code == 0 && m_centralHeader == nullptr) code = -101;

  if (code == 0) {
    BYTE *p = m_centralHeader;
    Put32(p, kCentralSignature);
    Put16(p + 4, 0);
    Put16(p + 6, version | (m_codePage == 65001 ? kUtf8VersionBit : 0));
    Put16(p + 8, m_flag);
    Put16(p + 10, m_method);
    p = PutWide(p + 12, static_cast<uint64_t>(time), m_wideTime != 0);
    Put32(p, m_crc);
    p = PutWide(p + 4, compressedSize, m_largeSizes != 0);
    p = PutWide(p, uncompressedSize, m_largeSizes != 0);
    Put16(p, nameLength);
    Put16(p + 2, centralExtraSize);
    Put16(p + 4, commentLength);
    Put16(p + 6, 0);
    Put16(p + 8, internalAttr);
    Put32(p + 10, externalAttr);
    // The cast loses nothing, as a position above the 32-bit limit has already set code and
    // skipped this block.
    Put32(p + 14, static_cast<DWORD>(m_localHeaderPos));
    p += 18;
    std::memcpy(p, nameBytes.GetData(), nameLength);
    for (DWORD i = 0; i < nameLength; ++i)
      if (p[i] == '\\') p[i] = '/';
    p += nameLength;
    if (centralExtraSize != 0) std::memcpy(p, centralExtra, centralExtraSize);
    p += centralExtraSize;
    if (commentLength != 0) std::memcpy(p, commentBytes.GetData(), commentLength);

    // The local header: the same fields without the UTF-8 bit; CRC and sizes are rewritten
    // when the entry is closed. It goes to the file in one write with the name (as stored in the
    // central entry) and the local extra field.
    const DWORD localTotal =
        static_cast<DWORD>(CUnzFile::GetSizeOfHeader(0, largeSizes, time, nullptr)) + nameLength +
        localExtraSize;
    // Typical headers fit on the stack; only a long name or extra field needs the heap. With
    // narrow fields the fixed part takes 30 bytes, leaving 482 for both.
    BYTE small[512];
    std::unique_ptr<BYTE[]> large;
    if (localTotal > sizeof small) large.reset(new (std::nothrow) BYTE[localTotal]);
    BYTE *local = localTotal > sizeof small ? large.get() : small;
    if (local == nullptr) {
      code = -101;
    } else {
      BYTE *q = local;
      Put32(q, kLocalSignature);
      Put16(q + 4, version);
      Put16(q + 6, m_flag);
      Put16(q + 8, m_method);
      q = PutWide(q + 10, static_cast<uint64_t>(time), m_wideTime != 0);
      Put32(q, m_crc);
      q = PutWide(q + 4, compressedSize, m_largeSizes != 0);
      q = PutWide(q, uncompressedSize, m_largeSizes != 0);
      Put16(q, nameLength);
      Put16(q + 2, localExtraSize);
      q += 4;
      if (nameLength != 0) std::memcpy(q, m_centralHeader + headerSize, nameLength);
      if (localExtraSize != 0) std::memcpy(q + nameLength, localExtra, localExtraSize);
      if (m_file.write(local, localTotal) != static_cast<int>(localTotal)) code = -1;
    }
  }

  z_stream *stream = Stream(m_stream);
  std::memset(m_stream, 0, sizeof m_stream);
  // Set for stored and copied entries too: WriteInFileInZip uses next_out and avail_out as its
  // cursor into m_buffer even when deflate is not involved.
  stream->next_out = m_buffer;
  stream->avail_out = kBufferSize;
  if (code == 0 && m_method == 8 && copied == nullptr) {
    stream->zalloc = PoolAlloc;
    stream->zfree = CZLibMemoryManager::DoFree;
    stream->opaque = &m_pool;
    // Negative window bits ask zlib for a raw deflate stream without its own header and checksum,
    // since the zip headers carry the method and the CRC.
    code = deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    if (code == Z_OK) m_streamInitialised = 1;
  }

  // The searcher keeps names with '\' separators: a name written with '/' is the same entry.
  KString wide(name);
  wide.Replace(u'/', u'\\');
  m_names.AddString(wide, nullptr);

  if (code == 0) {
    m_entryOpen = 1;
  } else {
    AbandonEntry();
  }
  return code;
}

// Writes out the filled part of m_buffer and rewinds the stream's output to its start. m_pending
// equals the bytes between the start and next_out, so both must change together. After a failed
// write nothing is rewound.
int CZipFile::FlushBuffer() {
  if (m_pending > 0) {
    if (m_file.write(m_buffer, static_cast<unsigned int>(m_pending)) != static_cast<int>(m_pending))
      return -1;
  }
  m_pending = 0;
  z_stream *stream = Stream(m_stream);
  stream->next_out = m_buffer;
  stream->avail_out = kBufferSize;
  return 0;
}

int CZipFile::WriteInFileInZip(const void *buffer, unsigned int length) {
  if (m_entryOpen == 0) return -100;
  if (length == 0) return 0;
  // Tested after the length, so a null buffer with length 0 counts as an empty write and succeeds.
  if (buffer == nullptr) return -100;
  // 4-byte size fields cannot hold 4 GiB or more: refuse instead of writing a corrupt entry.
  if (m_largeSizes == 0 && static_cast<uint64_t>(m_totalIn) + length > kMax32) return -1;
  const BYTE *bytes = static_cast<const BYTE *>(buffer);
  // The CRC covers the whole input before any of it is compressed. After a failed call the same
  // bytes must not be passed again, or they would be counted twice.
  m_crc = patch_crc32(m_crc, bytes, length);
  z_stream *stream = Stream(m_stream);
  stream->next_in = const_cast<Bytef *>(bytes);
  stream->avail_in = length;
  while (stream->avail_in > 0) {
    if (stream->avail_out == 0 && FlushBuffer() != 0) return -1;
    if (m_streamInitialised != 0) {
      // Only the differences are added up. Where uLong has 32 bits zlib's totals wrap, yet the
      // unsigned difference stays right: from 4294967290 to 10 is 16.
      const uLong inBefore = stream->total_in;
      const uLong outBefore = stream->total_out;
      const int err = deflate(stream, Z_NO_FLUSH);
      const int64_t produced = static_cast<int64_t>(stream->total_out - outBefore);
      m_pending += produced;
      m_totalOut += produced;
      m_totalIn += static_cast<int64_t>(stream->total_in - inBefore);
      if (err != Z_OK) return err;
    } else {
      // Without deflate the data is copied in pieces as large as the remaining room. With 1000
      // bytes of room and 3000 of input, the first pass copies 1000, the next one flushes and
      // copies the other 2000.
      const unsigned n =
          stream->avail_in < stream->avail_out ? stream->avail_in : stream->avail_out;
      std::memcpy(stream->next_out, stream->next_in, n);
      stream->next_in += n;
      stream->avail_in -= n;
      stream->next_out += n;
      stream->avail_out -= n;
      m_pending += n;
      m_totalOut += n;
      m_totalIn += n;
    }
  }
  return 0;
}

int CZipFile::CloseFileInZip(const unz_file_info_s *copied) {
  if (m_entryOpen == 0) return -100;
  int code = 0;
  z_stream *stream = Stream(m_stream);
  if (m_streamInitialised != 0) {
    stream->next_in = nullptr;
    stream->avail_in = 0;
    // Z_FINISH has to be repeated: Z_OK means that deflate still holds output and needs more room,
    // and only Z_STREAM_END says that all of it has been delivered.
    for (;;) {
      if (stream->avail_out == 0 && FlushBuffer() != 0) {
        code = -1;
        break;
      }
      const uLong outBefore = stream->total_out;
      const int err = deflate(stream, Z_FINISH);
      const int64_t produced = static_cast<int64_t>(stream->total_out - outBefore);
      m_pending += produced;
      m_totalOut += produced;
      if (err == Z_STREAM_END) break;
      if (err != Z_OK) {
        code = err;
        break;
      }
    }
  }
  // Writes the last partly filled buffer, for stored entries as well. It must precede the header
  // patch below, which relies on the file position being the end of the entry's data.
  if (code == 0 && FlushBuffer() != 0) code = -1;
  if (m_streamInitialised != 0) {
    deflateEnd(stream);
    m_streamInitialised = 0;
  }

  DWORD crc = m_crc;
  uint64_t compressedSize = static_cast<uint64_t>(m_totalOut);
  uint64_t uncompressedSize = static_cast<uint64_t>(m_totalIn);
  // For a copied entry m_crc and m_totalIn describe the compressed bytes that passed through, so
  // the original entry's values replace them.
  if (copied != nullptr) {
    crc = copied->crc;
    m_method = copied->compression_method;
    compressedSize = copied->uncompressed_size != 0 ? copied->compressed_size : 0;
    uncompressedSize = copied->uncompressed_size;
  }
  // Sizes that the chosen width cannot hold would make a silently corrupt archive.
  if (code == 0 && m_largeSizes == 0 && (compressedSize > kMax32 || uncompressedSize > kMax32))
    code = -1;

  // Twelve bytes precede the time in the central header, so the CRC follows at 12 + 4 = 16, or at
  // 12 + 8 = 20 with a wide time.
  const DWORD crcOffset = m_wideTime != 0 ? 20 : 16;
  BYTE *p = m_centralHeader;
  Put16(p + 10, m_method);
  Put32(p + crcOffset, crc);
  p = PutWide(p + crcOffset + 4, compressedSize, m_largeSizes != 0);
  PutWide(p, uncompressedSize, m_largeSizes != 0);

  bool recorded = false;
  if (code == 0) {
    if (m_tempFile.IsOK()) {
      if (m_tempFile.write(m_centralHeader, m_centralHeaderSize) !=
          static_cast<int>(m_centralHeaderSize))
        code = -101;
    } else {
      // Grow the directory block by doubling, so that many entries do not copy it over and
      // over in fixed steps.
      const uint64_t need = static_cast<uint64_t>(m_centralDir.GetSize()) + m_centralHeaderSize;
      if (need > m_centralDir.GetAllocatedSize() && need <= kMax32) {
        // With 32768 bytes allocated, 32700 used and a record of 100, need is 32800 and the block
        // grows to 65536. Close to the 32-bit limit doubling is given up and only the needed size
        // is requested.
        uint64_t grow = static_cast<uint64_t>(m_centralDir.GetAllocatedSize()) * 2;
        if (grow < need) grow = need;
        if (grow > kMax32 - kDirectoryStep) grow = need;
        m_centralDir.ResizeBuffer(static_cast<DWORD>(grow));
      }
      if (m_centralDir.Append(m_centralHeader, m_centralHeaderSize) == 0) code = -101;
    }
    recorded = code == 0;
  }
  delete[] m_centralHeader;
  m_centralHeader = nullptr;

  if (code == 0) {
    const int64_t here = m_file.tell();
    // Room for the widest case, a 4-byte CRC and two 8-byte sizes; narrow sizes use 12 of the 20
    // bytes.
    BYTE fields[20];
    Put32(fields, crc);
    BYTE *q = PutWide(fields + 4, compressedSize, m_largeSizes != 0);
    q = PutWide(q, uncompressedSize, m_largeSizes != 0);
    const unsigned n = static_cast<unsigned>(q - fields);
    // In the local header the time begins at 10, which puts the CRC at 14 or 18. Seeking back
    // matters as much as the write: the next local header, or the directory, goes wherever the
    // position is left.
    if (here < 0 || m_file.seek(m_localHeaderPos + (m_wideTime != 0 ? 18 : 14), 0) < 0 ||
        m_file.write(fields, n) != static_cast<int>(n) || m_file.seek(here, 0) != here)
      code = -1;
  }
  // Only an entry whose central record was kept counts, so that the end record never claims
  // more entries than the directory holds.
  if (recorded) ++m_entriesClosed;
  m_entryOpen = 0;
  m_copiedEntry = 0;
  return code;
}

// A refusal with -100 leaves the archive open, so the caller can close the entry or shorten the
// comment and try again. Past these checks the writer ends up closed whether or not writing
// succeeds.
int CZipFile::Close(const char16_t *comment) {
  if (IsOpened() == 0 || m_entryOpen != 0) return -100;
  CImmutableANSIString commentBytes = Encode(comment, m_codePage);
  const DWORD commentLength = static_cast<DWORD>(commentBytes.GetLength());
  if (commentLength > kMaxFieldLength) return -100;

  int code = 0;
  // Must be read before the directory is written, because the end record stores where the
  // directory begins.
  const int64_t directoryOffset = m_file.tell();
  if (directoryOffset < 0) code = -1;
  const DWORD signature = m_entriesClosed > kStandardEndLimit ? kLargeEndSignature : kEndSignature;
  uint64_t directorySize = 0;
  if (code == 0) {
    if (m_tempFile.IsOK()) {
      if (m_tempFile.seek(0, 0) != 0) code = -1;
      while (code == 0) {
        // m_buffer is free for this use: no entry is open, and closing one has flushed its data.
        const int n = m_tempFile.read(m_buffer, kBufferSize);
        if (n < 0) {
          code = -1;
        } else if (n == 0) {
          break;
        } else if (m_file.write(m_buffer, static_cast<unsigned>(n)) != n) {
          code = -1;
        } else {
          directorySize += static_cast<uint64_t>(n);
        }
      }
    } else {
      directorySize = m_centralDir.GetSize();
      if (directorySize != 0 && m_file.write(m_centralDir.GetData(), m_centralDir.GetSize()) !=
                                    static_cast<int>(m_centralDir.GetSize()))
        code = -1;
    }
  }
  // Done after a failure too, so the temporary file does not outlive the archive. It is closed
  // before it is removed.
  if (m_tempFile.IsOK()) {
    m_tempFile.close();
    CFileAPI::remove_file(m_tempFileName);
  }
  // The end record holds the directory's offset and size in 32 bits.
  if (code == 0 && (static_cast<uint64_t>(directoryOffset) > kMax32 || directorySize > kMax32))
    code = -1;
  if (code == 0) {
    BYTE end[kEndRecordSize];
    Put32(end, signature);
    Put16(end + 4, 0);
    Put16(end + 6, 0);
    // Both forms fill bytes 8 to 11: the standard one repeats a 16-bit count, the large one stores
    // a single 32-bit count. The different signature tells a reader which to expect, and all later
    // fields keep their places.
    if (signature == kEndSignature) {
      Put16(end + 8, m_entriesClosed);
      Put16(end + 10, m_entriesClosed);
    } else {
      Put32(end + 8, m_entriesClosed);
    }
    Put32(end + 12, static_cast<DWORD>(directorySize));
    Put32(end + 16, static_cast<DWORD>(directoryOffset));
    Put16(end + 20, commentLength);
    if (m_file.write(end, kEndRecordSize) != static_cast<int>(kEndRecordSize)) code = -1;
    if (code == 0 && commentLength != 0 &&
        m_file.write(commentBytes.GetData(), commentLength) != static_cast<int>(commentLength))
      code = -1;
  }
  pf::FreePages(m_buffer);
  m_buffer = nullptr;
  // A failing close counts as a failure of the archive, but an earlier error is not replaced by
  // it.
  if (m_file.close() != 0 && code == 0) code = -1;
  Reset();
  return code;
}
