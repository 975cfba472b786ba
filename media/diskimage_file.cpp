// The image file of the disk-image generators: the plain sector image, or the block-compressed
// container (its layout is in include/media/diskimage.h).
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/coding.h"
#include "media/diskimage.h"
#include "media/diskimage_internal.h"

namespace {

constexpr DWORD kSector = 512;
constexpr DWORD kBlockBytes = 15 * kSector;  // at most 15 sectors in one block
constexpr DWORD kStreamBufferBytes = 32768;
constexpr DWORD kCompressBufferBytes = 32768;
constexpr DWORD kIndexEntries = 16384;
constexpr DWORD kIndexBytes = kIndexEntries * 8;
constexpr DWORD kHeaderBytes = 17;
constexpr uint64_t kLargeImage = 0x2000000;  // 32 MiB
constexpr DWORD kSmallMagic1 = 0x5A83B120, kSmallMagic2 = 0x98F15C6C;
constexpr DWORD kLargeMagic1 = 0x1963AFC6, kLargeMagic2 = 0x8EA4B391;
constexpr BYTE kStoredFlag = 0x80;
// A block is stored compressed only when that saves more than this.
constexpr DWORD kCompressionGain = 64;
// A plain image leaves zero runs of this size or more as a hole.
constexpr uint64_t kHoleBytes = 1 << 20;
constexpr uint64_t kDefaultContainerLimit = uint64_t{1} << 32;

std::atomic<uint64_t> g_containerLimit{0};

uint64_t ContainerLimit() {
  const uint64_t limit = g_containerLimit.load(std::memory_order_relaxed);
  return limit != 0 ? limit : kDefaultContainerLimit;
}

// The size is 8 whole blocks, 61440 bytes, so that the steps of WriteZeroData split into full zero
// blocks, for which WriteBlock keeps a ready compressed copy.
const BYTE kZeros[kBlockBytes * 8] = {};

bool IsZero(const BYTE *data, DWORD bytes) {
  return bytes <= sizeof kZeros && std::memcmp(data, kZeros, bytes) == 0;
}

z_stream *Stream(void *p) { return static_cast<z_stream *>(p); }

}  // namespace

namespace custrel::media {

void SetImageContainerLimit(uint64_t bytes) {
  g_containerLimit.store(bytes, std::memory_order_relaxed);
}

uint64_t GetImageContainerLimit() { return ContainerLimit(); }

}  // namespace custrel::media

CFileSystemImageGenerator::~CFileSystemImageGenerator() { CloseDiscImageFile(); }

void CFileSystemImageGenerator::InitFileInfo() {
  // Nothing is freed here: the constructor uses this for the first values, and CloseDiscImageFile
  // calls it after releasing the buffers.
  m_hImageFile.Reset();
  m_nCompressionLevel = 0;
  m_nImageSize = 0;
  m_nWrittenBytes = 0;
  m_pIndex = nullptr;
  m_nIndexUsed = 0;
  m_pStreamBuffer = nullptr;
  m_nStreamFill = 0;
  m_nFileOffset = 0;
  m_pDeflate = nullptr;
  m_pZeroBlock = nullptr;
  m_nZeroBlockSize = 0;
  m_bFailed = 0;
}

int CFileSystemImageGenerator::OpenDiscImageFile(const char16_t *file, DWORD compressionLevel,
                                                 const char16_t *typeText, uint64_t imageSize) {
  // A failure after the file was opened leaves it open. GenerateImage relies on that to tell
  // whether a file was made that it has to delete.
  CloseDiscImageFile();
  if (file == nullptr || *file == 0) return 0;
  m_hImageFile =
      CFileAPI::open(file,
                     CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_CREAT |
                         CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_WRONLY,
                     CFileAPI::SHARE_DENYWR, 0);
  if (m_hImageFile.IsFailed()) return 0;
  m_nCompressionLevel = compressionLevel;
  m_nImageSize = imageSize;
  m_pStreamBuffer = new (std::nothrow) BYTE[kStreamBufferBytes];
  if (m_pStreamBuffer == nullptr) return 0;
  if (compressionLevel == 0) return 1;

  const bool large = imageSize >= kLargeImage;
  BYTE header[kHeaderBytes] = {};
  // The 17 bytes are the first magic at 0, four 16-bit characters of type text at 4, the byte 1 at
  // 12 and the second magic at 13. A longer type text is cut, a shorter one filled up with zeros.
  custrel::Put32(header, large ? kLargeMagic1 : kSmallMagic1);
  const int typeLength = KString::SafeStrlen(typeText);
  for (int i = 0; i < 4; ++i)
    custrel::Put16(header + 4 + 2 * i, i < typeLength ? static_cast<uint16_t>(typeText[i]) : 0);
  header[12] = 1;
  custrel::Put32(header + 13, large ? kLargeMagic2 : kSmallMagic2);
  if (!WriteStream(header, kHeaderBytes)) return 0;
  if (large) {
    m_pIndex = new (std::nothrow) BYTE[kIndexBytes]();
    if (m_pIndex == nullptr) return 0;
    // The zeros only reserve the place of the index. The blocks then start at 17 + 131072 =
    // 131089, and CloseDiscImageFile comes back to write the real entries.
    if (!WriteStream(m_pIndex, kIndexBytes)) return 0;
  }
  return 1;
}

int CFileSystemImageGenerator::WriteData(const void *data, DWORD bytes) {
  if (bytes % kSector != 0 || m_hImageFile.IsFailed() || m_bFailed) return 0;
  if (bytes == 0) return 1;
  if (data == nullptr) return 0;
  const BYTE *at = static_cast<const BYTE *>(data);
  if (m_nCompressionLevel == 0) {
    m_nWrittenBytes += bytes;
    return WriteStream(at, bytes);
  }
  // Each call starts a new block: 20 sectors become blocks of 15 and 5, and the next call does not
  // fill up the second one. WriteBlock counts the written bytes itself, unlike the plain path
  // above.
  while (bytes > 0) {
    const DWORD block = bytes < kBlockBytes ? bytes : kBlockBytes;
    if (!WriteBlock(at, block)) return 0;
    at += block;
    bytes -= block;
  }
  return 1;
}

int CFileSystemImageGenerator::WriteZeroData(uint64_t untilBytes) {
  if (m_hImageFile.IsFailed() || m_bFailed) return 0;
  // The argument is a position in the image, not a count, and is rounded down to a sector. A
  // position already passed writes nothing and succeeds.
  if (untilBytes % kSector != 0) untilBytes -= untilBytes % kSector;
  // The stream must be flushed before the jump, because buffered bytes belong at the present
  // position. If that fails, m_bFailed is set and the loop below returns 0.
  if (m_nCompressionLevel == 0 && untilBytes > m_nWrittenBytes &&
      untilBytes - m_nWrittenBytes >= kHoleBytes && FlushStream()) {
    // Jump over the run and write its last sector: the file system keeps the rest as a hole.
    const uint64_t last = m_nFileOffset + (untilBytes - m_nWrittenBytes) - kSector;
    if (CFileAPI::seek(m_hImageFile, static_cast<int64_t>(last), 0) == static_cast<int64_t>(last)) {
      m_nFileOffset = last;
      m_nWrittenBytes = untilBytes - kSector;
    } else if (CFileAPI::seek(m_hImageFile, static_cast<int64_t>(m_nFileOffset), 0) !=
               static_cast<int64_t>(m_nFileOffset)) {
      m_bFailed = 1;
      return 0;
    }
  }
  while (m_nWrittenBytes < untilBytes) {
    const uint64_t left = untilBytes - m_nWrittenBytes;
    const DWORD step = left < sizeof kZeros ? static_cast<DWORD>(left) : DWORD{sizeof kZeros};
    if (!WriteData(kZeros, step)) return 0;
  }
  return 1;
}

int CFileSystemImageGenerator::CloseDiscImageFile() {
  int result = 1;
  if (m_hImageFile.IsOK()) {
    // The stream goes out before the seek to the index, or its bytes would land in the wrong
    // place. After an earlier failure the writes are left out; the call that failed has already
    // returned 0, and this result does not repeat it.
    if (!m_bFailed && !FlushStream()) result = 0;
    if (m_pIndex != nullptr && !m_bFailed) {
      // Entries that no block took point behind the image.
      const DWORD end = static_cast<DWORD>(m_nImageSize / kSector);
      for (DWORD i = m_nIndexUsed; i < kIndexEntries; ++i) {
        custrel::Put32(m_pIndex + i * 8, end);
        custrel::Put32(m_pIndex + i * 8 + 4, 0);
      }
      // The index is written directly, since WriteStream would count it as new bytes behind the
      // blocks.
      if (CFileAPI::seek(m_hImageFile, kHeaderBytes, 0) != kHeaderBytes ||
          CFileAPI::write(m_hImageFile, m_pIndex, kIndexBytes) != static_cast<int>(kIndexBytes))
        result = 0;
    }
    if (CFileAPI::close(m_hImageFile) != 0) result = 0;
  }
  if (m_pDeflate != nullptr) {
    deflateEnd(Stream(m_pDeflate));
    delete Stream(m_pDeflate);
  }
  delete[] m_pIndex;
  delete[] m_pStreamBuffer;
  delete[] m_pZeroBlock;
  InitFileInfo();
  return result;
}

// ---- the stream ----

int CFileSystemImageGenerator::FlushStream() {
  if (m_nStreamFill == 0) return 1;
  const DWORD fill = m_nStreamFill;
  // Cleared before the write, so a failed buffer is not kept for another try.
  m_nStreamFill = 0;
  if (CFileAPI::write(m_hImageFile, m_pStreamBuffer, fill) != static_cast<int>(fill)) {
    m_bFailed = 1;
    return 0;
  }
  return 1;
}

int CFileSystemImageGenerator::WriteStream(const void *bytes, DWORD size) {
  if (m_bFailed || m_pStreamBuffer == nullptr) return 0;
  if (m_nCompressionLevel != 0 && m_nFileOffset + size > ContainerLimit()) {
    AddErrorText(u"The compressed image would pass %I64u bytes, which its index cannot address",
                 ContainerLimit());
    m_bFailed = 1;
    return 0;
  }
  const BYTE *at = static_cast<const BYTE *>(bytes);
  // The offset counts buffered bytes as well, so WriteBlock can take it as the place of the next
  // block. With 30000 bytes held and 4000 coming, the 30000 are flushed and the 4000 start a new
  // buffer; pieces of 32768 or more that do not fit go straight to the file.
  m_nFileOffset += size;
  if (m_nStreamFill + size <= kStreamBufferBytes) {
    std::memcpy(m_pStreamBuffer + m_nStreamFill, at, size);
    m_nStreamFill += size;
    return 1;
  }
  if (!FlushStream()) return 0;
  if (size < kStreamBufferBytes) {
    std::memcpy(m_pStreamBuffer, at, size);
    m_nStreamFill = size;
    return 1;
  }
  if (CFileAPI::write(m_hImageFile, at, size) != static_cast<int>(size)) {
    m_bFailed = 1;
    return 0;
  }
  return 1;
}

// ---- the container's blocks ----

int CFileSystemImageGenerator::CompressBlock(const BYTE *data, DWORD bytes, BYTE *out,
                                             DWORD &outSize) {
  z_stream *stream = Stream(m_pDeflate);
  int code = Z_OK;
  if (stream == nullptr) {
    stream = new (std::nothrow) z_stream();
    if (stream == nullptr) return 0;
    stream->zalloc = CZLibMemoryManager::DoCalloc;
    stream->zfree = CZLibMemoryManager::DoFree;
    stream->opaque = &m_ZLibPool;
    // Window bits of 13 give a window of 8192 bytes, enough to span a whole block of 7680.
    code = deflateInit2(stream, static_cast<int>(m_nCompressionLevel), Z_DEFLATED, 13, 6,
                        Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
      delete stream;
      AddErrorText(u"Cannot compress the image: zlib error %d", code);
      return 0;
    }
    // Stored only after a successful start, so CloseDiscImageFile never ends a stream that was not
    // set up.
    m_pDeflate = stream;
  } else {
    // A reset stream writes the same bytes as a new one with the same parameters.
    code = deflateReset(stream);
  }
  if (code == Z_OK) {
    stream->next_in = const_cast<Bytef *>(data);
    stream->avail_in = bytes;
    stream->next_out = out;
    stream->avail_out = kCompressBufferBytes;
    // The whole block is packed in one call, as the output buffer is over four times the size of a
    // block; any code but Z_STREAM_END is therefore a failure.
    code = deflate(stream, Z_FINISH);
  }
  if (code != Z_STREAM_END) {
    AddErrorText(u"Cannot compress the image: zlib error %d", code);
    return 0;
  }
  outSize = kCompressBufferBytes - stream->avail_out;
  return 1;
}

int CFileSystemImageGenerator::WriteBlock(const BYTE *data, DWORD bytes) {
  BYTE compressed[kCompressBufferBytes];
  const BYTE *stored = data;
  DWORD storedSize = bytes;
  // At most 15, which leaves the top bit free for kStoredFlag.
  BYTE sectors = static_cast<BYTE>(bytes / kSector);
  const bool zeroBlock = bytes == kBlockBytes && IsZero(data, bytes);
  if (zeroBlock && m_pZeroBlock != nullptr) {
    stored = m_pZeroBlock;
    storedSize = m_nZeroBlockSize;
  } else {
    DWORD size = 0;
    if (!CompressBlock(data, bytes, compressed, size)) {
      m_bFailed = 1;
      return 0;
    }
    // A full block of 7680 bytes is stored compressed at 7615 bytes or less; at 7616 it stays raw.
    if (size + kCompressionGain < bytes) {
      stored = compressed;
      storedSize = size;
      if (zeroBlock) {
        // Lack of memory is no error here: the next zero block is simply compressed again.
        m_pZeroBlock = new (std::nothrow) BYTE[size];
        if (m_pZeroBlock != nullptr) {
          std::memcpy(m_pZeroBlock, compressed, size);
          m_nZeroBlockSize = size;
        }
      }
    }
  }
  if (stored == data) sectors |= kStoredFlag;

  if (m_pIndex != nullptr && m_nIndexUsed < kIndexEntries) {
    const uint64_t step =
        m_nImageSize / kIndexEntries > kSector ? m_nImageSize / kIndexEntries : uint64_t{kSector};
    // An entry is due once the image position reaches its multiple of the step. For 1 GiB the step
    // is 65536: with full blocks, entry 1 goes to the block at 69120, the first one at or after
    // 65536, and holds sector 135. One block takes at most one entry.
    if (m_nWrittenBytes >= uint64_t{m_nIndexUsed} * step) {
      BYTE *entry = m_pIndex + m_nIndexUsed * 8;
      custrel::Put32(entry, static_cast<DWORD>(m_nWrittenBytes / kSector));
      // Taken before the block is written, so it points at the 3-byte block header. The limit in
      // WriteStream keeps container offsets within 32 bits by default.
      custrel::Put32(entry + 4, static_cast<DWORD>(m_nFileOffset));
      ++m_nIndexUsed;
    }
  }
  BYTE header[3];
  custrel::Put16(header, static_cast<uint16_t>(storedSize));
  header[2] = sectors;
  if (!WriteStream(header, sizeof header) || !WriteStream(stored, storedSize)) return 0;
  m_nWrittenBytes += bytes;
  return 1;
}
