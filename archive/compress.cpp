#include "archive/compress.h"
#include "archive/compress_memory.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "archive/blockdeflate.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/memblock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/replacementfile.h"

namespace pf = custrel::platform;

namespace {

// The layout of the compressed whole file and the memory the functions work in (page buffers, so
// that reads from the page cache into them run at full speed).
constexpr unsigned int kCompressPiece = 229376;   // source bytes per sync-flushed piece
constexpr unsigned int kCompressBuffer = 262144;  // the input buffer of compression
constexpr unsigned int kInflateRead = 16384;      // source bytes read per step of inflation
constexpr unsigned int kInflateOutput = 32768;    // bytes produced per inflate call at most
constexpr unsigned int kCrcPiece = 1 << 20;       // bytes per read of GetFileCRC
constexpr DWORD kDataStep = 10240;                // initial size and grow step of UnCompressData
constexpr int kCompressionLevel = 9;

// A deflate or inflate stream that is ended when it goes out of scope.
class CZStream {
 public:
  explicit CZStream(bool deflating) : m_Deflating(deflating) {}
  CZStream(const CZStream &) = delete;
  CZStream &operator=(const CZStream &) = delete;
  ~CZStream() {
    if (!m_Ready) return;
    if (m_Deflating) {
      deflateEnd(&m_Stream);
    } else {
      inflateEnd(&m_Stream);
    }
  }

  bool Init() {
    const int result =
        m_Deflating ? deflateInit(&m_Stream, kCompressionLevel) : inflateInit(&m_Stream);
    m_Ready = result == Z_OK;
    return m_Ready;
  }
  z_stream &operator*() { return m_Stream; }
  z_stream *operator->() { return &m_Stream; }
  z_stream *get() { return &m_Stream; }

 private:
  z_stream m_Stream{};
  bool m_Deflating;
  bool m_Ready = false;
};

// Where inflated bytes go.
class CInflateSink {
 public:
  virtual ~CInflateSink() = default;
  virtual int Put(const BYTE *bytes, unsigned int size) = 0;
};

enum class CInflateStep { More, End, Failed };

// The bytes that end every piece of a stream that CompressFile writes: the empty stored block of
// a sync flush.
constexpr BYTE kFlushMarker[4] = {0x00, 0x00, 0xFF, 0xFF};

// Inflates the input that the stream holds into a fixed output area, handing each call's output
// to the sink, until the input is used up and inflate holds nothing more, or the stream ends.
// The loop runs on while the output area comes back full, since inflate may still hold output
// when the input is gone. Bytes after the end of a finished stream stay in the stream's input.
CInflateStep InflateAvailable(z_stream &stream, BYTE *output, CInflateSink &sink) {
  for (;;) {
    stream.next_out = output;
    stream.avail_out = kInflateOutput;
    const int settled = stream.data_type;
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible; a dictionary cannot be supplied.
    if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR)) {
      return CInflateStep::Failed;
    }
    // A call that could do nothing still moves inflate's state past a block boundary it had
    // reached (its data_type loses the boundary mark), so the call before it tells where the
    // stream stands.
    if (result == Z_BUF_ERROR) stream.data_type = settled;
    const unsigned int produced = kInflateOutput - stream.avail_out;
    if (produced > 0 && !sink.Put(output, produced)) return CInflateStep::Failed;
    if (result == Z_STREAM_END) return CInflateStep::End;
    if (stream.avail_out != 0) {
      // inflate stops short of a full area only when it has used all its input.
      return stream.avail_in == 0 ? CInflateStep::More : CInflateStep::Failed;
    }
  }
}

// Follows the last four bytes of the input given to inflate.
class CInputTail {
 public:
  void Add(const BYTE *bytes, size_t size) {
    for (size_t i = size > 4 ? size - 4 : 0; i < size; ++i) {
      std::memmove(m_Bytes, m_Bytes + 1, 3);
      m_Bytes[3] = bytes[i];
      if (m_Count < 4) ++m_Count;
    }
  }
  bool EndsWithFlush() const { return m_Count == 4 && std::memcmp(m_Bytes, kFlushMarker, 4) == 0; }

 private:
  BYTE m_Bytes[4] = {};
  size_t m_Count = 0;
};

// Whether the input, used up without the stream's end, is a whole unfinished stream as
// CompressFile writes it: inflate waits for the next block and the input ends with the marker of
// a sync flush. A stream cut anywhere else (within a block, its header or the trailer of a
// finished stream, or right after the zlib header) is not whole.
bool IsWholeUnfinishedStream(const z_stream &stream, const CInputTail &tail) {
  constexpr int kAtBlockBoundary = 128;  // data_type: inflate waits for a block header
  return (stream.data_type & kAtBlockBoundary) != 0 && tail.EndsWithFlush();
}

class CFileSink : public CInflateSink {
 public:
  CFileSink(CReplacementFile *target, CFileIDs *ids) : m_Target(target), m_Ids(ids) {}
  int Put(const BYTE *bytes, unsigned int size) override {
    if (m_Target != nullptr && !m_Target->Write(bytes, size)) return 0;
    if (m_Ids != nullptr) m_Ids->AppendBlock(bytes, size);
    return 1;
  }

 private:
  CReplacementFile *m_Target;
  CFileIDs *m_Ids;
};

// Deflates what read hands out (a count, 0 at the end, -1 on a read error) in sync-flushed
// pieces into out, the pieces compressed side by side. 1 when everything was read and taken.
template <typename Read, typename Put>
int DeflatePieces(Read read, Put out, CFileIDs *ids) {
  pf::CPageBuffer inBuffer(kCompressBuffer);
  if (!inBuffer) return 0;
  CBlockDeflater deflater;
  if (!deflater.Begin(
          kCompressionLevel, CBlockDeflater::SYNC_STREAM, 0,
          [&](const unsigned char *bytes, size_t size) {
            return size <= UINT32_MAX && out(bytes, static_cast<unsigned int>(size));
          },
          kCompressPiece)) {
    return 0;
  }
  for (;;) {
    const int n = read(inBuffer.data(), kCompressPiece);
    if (n < 0) return 0;
    if (n == 0) break;
    if (!deflater.Add(inBuffer.data(), static_cast<size_t>(n))) return 0;
    if (ids != nullptr) ids->AppendBlock(inBuffer.data(), static_cast<DWORD>(n));
  }
  return deflater.End();
}

int CompressFileImpl(const char16_t *source, const char16_t *target, CFileIDs *ids) {
  if (source == nullptr || target == nullptr) return 0;
  CAutoCloseFileHandle input(CFileAPI::open_rb(source));
  if (input.IsFailed()) return 0;
  CReplacementFile output;
  if (!output.Open(target)) return 0;
  const int done = DeflatePieces(
      [&](BYTE *buffer, unsigned int size) { return CFileAPI::read_full(input, buffer, size); },
      [&](const BYTE *bytes, unsigned int size) { return output.Write(bytes, size); }, ids);
  if (!done) return 0;
  input.close();
  return output.Commit();
}

int UnCompressFileImpl(const char16_t *source, const char16_t *target, CFileIDs *ids) {
  if (source == nullptr) return 0;
  CAutoCloseFileHandle input(CFileAPI::open_rb(source));
  if (input.IsFailed()) return 0;
  CReplacementFile output;
  if (target != nullptr && !output.Open(target)) return 0;

  pf::CPageBuffer inBuffer(kInflateRead);
  pf::CPageBuffer outBuffer(kInflateOutput);
  if (!inBuffer || !outBuffer) return 0;
  CZStream stream(false);
  if (!stream.Init()) return 0;

  CFileSink sink(target != nullptr ? &output : nullptr, ids);
  CInputTail tail;
  bool any = false;  // an empty file holds no stream at all
  bool ended = false;
  for (;;) {
    const int n = CFileAPI::read(input, inBuffer.data(), kInflateRead);
    if (n < 0) return 0;
    if (n == 0) break;
    if (ended) return 0;  // nothing may follow a finished stream
    any = true;
    stream->next_in = inBuffer.data();
    stream->avail_in = static_cast<uInt>(n);
    tail.Add(inBuffer.data(), static_cast<size_t>(n));
    const CInflateStep step = InflateAvailable(*stream, outBuffer.data(), sink);
    if (step == CInflateStep::Failed) return 0;
    if (step == CInflateStep::End) {
      if (stream->avail_in != 0) return 0;
      ended = true;  // the next read must find the end of the file
    }
  }
  // A file cut short is a failure, not a shorter file.
  if (any && !ended && !IsWholeUnfinishedStream(*stream, tail)) return 0;
  input.close();
  return target != nullptr ? output.Commit() : 1;
}

// Takes inflated bytes into a block while the block stays within a limit.
class CLimitedBlockSink : public CInflateSink {
 public:
  CLimitedBlockSink(CDynamicMemoryBlock &block, uint64_t limit) : m_Block(block), m_Limit(limit) {}
  int Put(const BYTE *bytes, unsigned int size) override {
    if (static_cast<uint64_t>(m_Block.GetSize()) + size > m_Limit) {
      m_Exceeded = true;
      return 0;
    }
    return m_Block.Append(bytes, size);
  }
  bool Exceeded() const { return m_Exceeded; }

 private:
  CDynamicMemoryBlock &m_Block;
  uint64_t m_Limit;
  bool m_Exceeded = false;
};

int InflateBytes(const BYTE *bytes, size_t size, CDynamicMemoryBlock &block,
                 uint64_t limit = UINT64_MAX, bool *exceeded = nullptr) {
  if (exceeded != nullptr) *exceeded = false;
  if (size == 0) return 1;
  if (size > UINT32_MAX) return 0;
  pf::CPageBuffer outBuffer(kInflateOutput);
  if (!outBuffer) return 0;
  CZStream stream(false);
  if (!stream.Init()) return 0;
  stream->next_in = const_cast<BYTE *>(bytes);
  stream->avail_in = static_cast<uInt>(size);
  CInputTail tail;
  tail.Add(bytes, size);
  CLimitedBlockSink sink(block, limit);
  const DWORD before = block.GetSize();
  const CInflateStep step = InflateAvailable(*stream, outBuffer.data(), sink);
  if (exceeded != nullptr) *exceeded = sink.Exceeded();
  const bool whole = step == CInflateStep::End
                         ? stream->avail_in == 0  // nothing after the end
                         : step == CInflateStep::More && IsWholeUnfinishedStream(*stream, tail);
  if (whole) return 1;
  block.SetFilledSize(before);  // the caller's block takes only a whole stream
  return 0;
}

int UnCompressDataImpl(const char16_t *source, CDynamicMemoryBlock &block) {
  if (source == nullptr) return 0;
  CDynamicMemoryBlock data(kDataStep, kDataStep);
  if (!data.AppendFile(source)) return 0;
  return InflateBytes(data.GetData(), data.GetSize(), block);
}

int UnCompressDataLimitedImpl(const char16_t *source, CDynamicMemoryBlock &block, uint64_t limit) {
  if (source == nullptr) return 0;
  // Deflate never grows its input by more than a few bytes per block, so a file much larger
  // than the limit cannot fit: it is refused before it is read into memory.
  _stat64 st{};
  if (CFileAPI::stat(source, &st) != 0) return 0;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit + limit / 64 + 1024) return -1;
  CDynamicMemoryBlock data(kDataStep, kDataStep);
  if (!data.AppendFile(source)) return 0;
  bool exceeded = false;
  if (InflateBytes(data.GetData(), data.GetSize(), block, limit, &exceeded)) return 1;
  return exceeded ? -1 : 0;
}

int GetFileCRCImpl(const char16_t *path, DWORD &crc) {
  crc = 0;
  if (path == nullptr) return 0;
  std::FILE *file = pf::OpenHostFile(path, "rb");
  if (file == nullptr) return 0;
  pf::CPageBuffer buffer(kCrcPiece);
  if (!buffer) {
    std::fclose(file);
    return 0;
  }
  DWORD value = 0;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, kCrcPiece, file);
    if (n == 0) break;
    value = patch_crc32(value, buffer.data(), static_cast<unsigned int>(n));
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return 0;  // a file that could not be read whole has no CRC
  crc = value;
  return 1;
}

}  // namespace

// ---- CFileIDs ----

CFileIDs::CFileIDs() : CRC32(0), Adler32(0), Length(0) {}

CFileIDs::CFileIDs(const CFileIDs &other) = default;
CFileIDs &CFileIDs::operator=(const CFileIDs &other) = default;

void CFileIDs::Clear() {
  CRC32 = 0;
  Adler32 = 0;
  Length = 0;
}

void CFileIDs::AppendBlock(const BYTE *bytes, DWORD length) {
  CRC32 = patch_crc32(CRC32, bytes, length);
  Adler32 = patch_adler32(Adler32, bytes, length);
  Length += length;
}

int CFileIDs::operator==(const CFileIDs &other) const {
  return CRC32 == other.CRC32 && Adler32 == other.Adler32 && Length == other.Length ? 1 : 0;
}

// ---- checksums ----

DWORD patch_crc32(DWORD crc, const BYTE *bytes, unsigned int length) {
  if (bytes == nullptr) return 0;
  if (length == 0) return crc;
  return static_cast<DWORD>(libdeflate_crc32(crc, bytes, length));
}

DWORD patch_adler32(DWORD adler, const BYTE *bytes, unsigned int length) {
  if (bytes == nullptr) return 1;
  if (length == 0) return adler;
  // A start value that no Adler-32 can have is reduced in zlib's own way, which depends on the
  // length: such values keep going through zlib.
  constexpr DWORD kBase = 65521;
  if ((adler & 0xFFFF) >= kBase || (adler >> 16) >= kBase) {
    return static_cast<DWORD>(adler32(adler, bytes, length));
  }
  return static_cast<DWORD>(libdeflate_adler32(adler, bytes, length));
}

// ---- whole files ----
// Nothing may leave these functions by exception: a failure of any kind is a result of 0.

int GetFileCRC(const char16_t *path, DWORD &crc) {
  try {
    return GetFileCRCImpl(path, crc);
  } catch (...) {
    crc = 0;
    return 0;
  }
}

int CompressFile(const char16_t *source, const char16_t *target, CFileIDs *ids) {
  try {
    return CompressFileImpl(source, target, ids);
  } catch (...) {
    return 0;
  }
}

int UnCompressFile(const char16_t *source, const char16_t *target, CFileIDs *ids) {
  try {
    return UnCompressFileImpl(source, target, ids);
  } catch (...) {
    return 0;
  }
}

int UnCompressData(const char16_t *source, CDynamicMemoryBlock &block) {
  try {
    return UnCompressDataImpl(source, block);
  } catch (...) {
    return 0;
  }
}

// ---- in memory ----

int CompressBytes(const BYTE *bytes, size_t size, std::string &packed) {
  packed.clear();
  try {
    size_t at = 0;
    return DeflatePieces(
        [&](BYTE *buffer, unsigned int room) {
          const size_t n = std::min<size_t>(room, size - at);
          if (n > 0) std::memcpy(buffer, bytes + at, n);
          at += n;
          return static_cast<int>(n);
        },
        [&](const BYTE *out, unsigned int n) {
          packed.append(reinterpret_cast<const char *>(out), n);
          return 1;
        },
        nullptr);
  } catch (...) {
    packed.clear();
    return 0;
  }
}

int UnCompressBytes(const BYTE *bytes, size_t size, CDynamicMemoryBlock &block) {
  try {
    return InflateBytes(bytes, size, block);
  } catch (...) {
    return 0;
  }
}

int UnCompressDataLimited(const char16_t *source, CDynamicMemoryBlock &block, uint64_t limit) {
  try {
    return UnCompressDataLimitedImpl(source, block, limit);
  } catch (...) {
    return 0;
  }
}
