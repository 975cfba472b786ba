#include "engine/dravonelvolume.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

#include "archive/blockdeflate.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/platform/pagebuffer.h"

using custrel::Get32;
using custrel::Put32;

namespace pf = custrel::platform;

namespace {

constexpr DWORD kReadBufferSize = 0x40000;  // the least input buffer of an inflating read
constexpr DWORD kReadPiece = 10240;         // the least piece of a plain stream read at once
constexpr DWORD kFrameSlack = 10240;        // room kept beyond a frame's data in the buffer

// Whether the two bytes open a zlib stream that a reader can inflate without a dictionary: method
// 8, a window of at most 32 KiB, a header check that holds (RFC 1950), no preset dictionary.
bool IsZlibHeader(const BYTE *head) {
  const unsigned cmf = head[0], flg = head[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// Writes every byte; 1 when all were written.
int WriteAll(CFileHandle &file, const void *bytes, unsigned int size) {
  if (size == 0) return 1;
  if (size > static_cast<unsigned int>(INT_MAX)) return 0;
  return file.write(bytes, size) == static_cast<int>(size) ? 1 : 0;
}

}  // namespace

// The reader's inflate state (ISA-L's, which reads the same zlib streams at twice zlib's speed)
// and its input buffer, which only grows. The buffer starts on a page, so that reads from the page
// cache into it run at full speed.
struct CDravonelVolume::CInflater {
  inflate_state state;
  bool atStart;  // no byte of the current stream was taken yet: its header is checked first
  bool open;     // a frame's stream was begun and has not ended
  pf::CPageBuffer buffer;

  void Reset() {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;
    atStart = true;
    open = false;
  }
};

CDravonelVolume::CDravonelVolume()
    : m_Inflater(nullptr), m_Deflater(nullptr), m_Writing(0), m_Type(0) {}

CDravonelVolume::CDravonelVolume(const CDravonelVolume &) : CDravonelVolume() {}

CDravonelVolume &CDravonelVolume::operator=(const CDravonelVolume &) { return *this; }

CDravonelVolume::~CDravonelVolume() {
  Close();
  delete m_Deflater;
  delete m_Inflater;
}

int CDravonelVolume::Create(const char16_t *path, int level, Type type, unsigned threads) {
  Close();
  m_Writing = 1;
  m_Type = type;
  if (type != PLAIN_STREAM && type != FRAMED_BLOCKS) return 0;
  if (level < -1 || level > 9) return 0;
  if (m_Deflater == nullptr) m_Deflater = new (std::nothrow) CBlockDeflater;
  if (m_Deflater == nullptr) return 0;
  m_File = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  if (m_File.IsFailed()) return 0;
  if (type == FRAMED_BLOCKS) {
    BYTE magic[4];
    Put32(magic, kMagic);
    if (!WriteAll(m_File, magic, sizeof magic)) {
      m_File.close();
      return 0;
    }
  }
  // The outputs reach the sink in order, on this thread, in Write, GetPosition and Close.
  CBlockDeflater::Sink sink;
  if (type == FRAMED_BLOCKS) {
    sink = [this](const unsigned char *bytes, size_t size) {
      return size <= kMaxFrameLength ? WriteFrame(bytes, static_cast<DWORD>(size)) : 0;
    };
  } else {
    sink = [this](const unsigned char *bytes, size_t size) {
      return size <= UINT_MAX ? WriteAll(m_File, bytes, static_cast<unsigned int>(size)) : 0;
    };
  }
  const auto form =
      type == FRAMED_BLOCKS ? CBlockDeflater::WHOLE_STREAMS : CBlockDeflater::SYNC_STREAM;
  if (!m_Deflater->Begin(level, form, threads, std::move(sink))) {
    m_File.close();
    return 0;
  }
  return 1;
}

void CDravonelVolume::SetCompressionThreads(unsigned threads) {
  CBlockDeflater::SetAutomaticThreads(threads);
}

int CDravonelVolume::CompressBlock(const void *data, unsigned int length, z_stream_s &stream,
                                   CMemoryBuffer &output) {
  // Room for the block even when it does not compress at all, with the sync-flush marker.
  const uint64_t room = static_cast<uint64_t>(length) + length / 10 + 20;
  if (room > UINT32_MAX) return 0;
  if (!output.Allocate(static_cast<DWORD>(room))) return 0;
  stream.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  stream.avail_in = length;
  stream.next_out = output.GetData();
  stream.avail_out = static_cast<uInt>(room);
  stream.total_out = 0;
  const int result = deflate(&stream, Z_SYNC_FLUSH);
  // With output room left over, deflate has taken all input and written the whole flush.
  return result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0 ? 1 : 0;
}

// Writes one frame: the marker, the stored length and the stored bytes.
int CDravonelVolume::WriteFrame(const void *bytes, DWORD stored) {
  BYTE header[8];
  Put32(header, kFrameMarker);
  Put32(header + 4, stored);
  if (!WriteAll(m_File, header, sizeof header)) return 0;
  return WriteAll(m_File, bytes, stored);
}

int CDravonelVolume::Write(const void *data, unsigned int length, int compress) {
  if (length == 0) return 1;
  if (m_File.IsFailed() || !m_Writing || data == nullptr || m_Deflater == nullptr) return 0;
  if (compress) return m_Deflater->Add(data, length);
  // Stored bytes follow every compressed block handed over before them.
  if (!m_Deflater->Flush()) return 0;
  if (m_Type == FRAMED_BLOCKS) {
    // A frame that no reader accepts would make the rest of the volume unreadable.
    if (length > kMaxFrameLength) return 0;
    return WriteFrame(data, length);
  }
  return WriteAll(m_File, data, length);
}

int CDravonelVolume::Open(const char16_t *path) {
  Close();
  m_Writing = 0;
  m_Type = 0;
  if (m_Inflater == nullptr) m_Inflater = new (std::nothrow) CInflater;
  if (m_Inflater == nullptr) return 0;
  m_Inflater->Reset();
  m_File = CFileAPI::open_rb(path);
  if (m_File.IsFailed()) return 0;
  BYTE head[4];
  if (CFileAPI::read_full(m_File, head, sizeof head) == 4 && Get32(head) == kMagic) {
    m_Type = FRAMED_BLOCKS;
  } else {
    m_Type = PLAIN_STREAM;
    if (m_File.seek(0, 0) != 0) return 0;
  }
  return 1;
}

// Reads the next frame's header. 1 with the length of its data, 0 at the end of the volume, -1
// for a short header, a wrong marker or a length out of range.
int CDravonelVolume::ReadFrameHeader(DWORD &frameLength) {
  BYTE header[8];
  const int n = CFileAPI::read_full(m_File, header, sizeof header);
  if (n == 0) return 0;
  if (n != static_cast<int>(sizeof header)) return -1;
  if (Get32(header) != kFrameMarker) return -1;
  frameLength = Get32(header + 4);
  // An empty frame holds no zlib stream at all.
  if (frameLength == 0 || frameLength > kMaxFrameLength) return -1;
  return 1;
}

int CDravonelVolume::Read(void *buffer, unsigned int length, int inflateFlag) {
  if (m_File.IsFailed() || m_Writing) return -1;
  if (length > static_cast<unsigned int>(INT_MAX)) length = INT_MAX;
  if (!inflateFlag) return m_File.read(buffer, length);
  if (buffer == nullptr && length != 0) return -1;
  if (m_Inflater == nullptr) return -1;
  CInflater &inflater = *m_Inflater;
  pf::CPageBuffer &input = inflater.buffer;
  if (!input.Reserve(kReadBufferSize)) return -1;
  inflate_state &state = inflater.state;
  BYTE *out = static_cast<BYTE *>(buffer);
  unsigned int delivered = 0;
  for (;;) {
    if (delivered < length) {
      if (inflater.atStart && state.avail_in >= 2) {
        if (!IsZlibHeader(state.next_in)) return -1;
        inflater.atStart = false;
      }
      // Called also without input left: inflate may still hold output of the input it took.
      state.next_out = out + delivered;
      state.avail_out = length - delivered;
      const int result = isal_inflate(&state);
      delivered = length - state.avail_out;
      if (result != ISAL_DECOMP_OK) return -1;  // damaged data, a wrong checksum
      if (state.block_state == ISAL_BLOCK_FINISH) {
        if (m_Type != FRAMED_BLOCKS) return static_cast<int>(delivered);  // a finished stream
        // The frame is done; bytes after its stream are not part of the volume's data.
        inflater.Reset();
      } else if (delivered < length && state.avail_in != 0) {
        return -1;  // inflate stops short of the output's end only when its input is used up
      }
    }
    if (delivered >= length) return static_cast<int>(delivered);

    // Every input byte is used up and more output is wanted.
    if (m_Type == FRAMED_BLOCKS) {
      // A frame whose data ended inside its zlib stream is damaged.
      if (inflater.open) return -1;
      DWORD frameLength = 0;
      const int header = ReadFrameHeader(frameLength);
      if (header <= 0) return header == 0 ? static_cast<int>(delivered) : -1;
      if (!input.Reserve(frameLength + kFrameSlack)) return -1;
      if (CFileAPI::read_full(m_File, input.data(), frameLength) != static_cast<int>(frameLength)) {
        return -1;  // a truncated frame
      }
      state.next_in = input.data();
      state.avail_in = frameLength;
      inflater.open = true;
      // A frame too short to hold a zlib header is no stream.
      if (frameLength < 2) return -1;
    } else {
      DWORD piece = length - delivered;
      if (piece < kReadPiece) piece = kReadPiece;
      if (piece > input.size()) piece = static_cast<DWORD>(input.size());
      const int n = CFileAPI::read_full(m_File, input.data(), piece);
      if (n < 0) return -1;
      if (n == 0) return static_cast<int>(delivered);  // the end of the volume
      state.next_in = input.data();
      state.avail_in = static_cast<uint32_t>(n);
    }
  }
}

int CDravonelVolume::Rewind() {
  if (m_File.IsFailed() || m_Writing || m_Inflater == nullptr) return 0;
  m_Inflater->Reset();
  const int64_t start = m_Type == FRAMED_BLOCKS ? 4 : 0;
  return m_File.seek(start, 0) == start ? 1 : 0;
}

int CDravonelVolume::Close() {
  int result = 1;
  // What is still in flight goes to the file before it closes.
  if (m_Writing && m_Deflater != nullptr && m_File.IsOK() && !m_Deflater->End()) result = 0;
  if (m_File.IsOK()) m_File.close();
  return result;
}

int CDravonelVolume::IsOpened() const { return m_File.IsOK(); }

int64_t CDravonelVolume::GetPosition() {
  if (m_File.IsFailed()) return -1;
  if (m_Writing && m_Deflater != nullptr) m_Deflater->Flush();
  return m_File.tell();
}

int64_t CDravonelVolume::GetPositionBound() {
  if (m_File.IsFailed()) return -1;
  if (!m_Writing || m_Deflater == nullptr) return m_File.tell();
  const int64_t written = m_File.tell();
  if (written < 0) return written;
  const uint64_t pending = m_Deflater->PendingBound();
  return pending > static_cast<uint64_t>(INT64_MAX - written)
             ? INT64_MAX
             : written + static_cast<int64_t>(pending);
}
