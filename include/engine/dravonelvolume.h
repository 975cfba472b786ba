// CDravonelVolume: the reader and writer of one database volume file. Database files and the
// outputs of database tools are stored as zlib-compressed volumes, written while the data is
// produced. Two layouts, told apart by the first four bytes:
//
// Plain stream (type 1): the whole file is one zlib stream (RFC 1950 header, deflate data),
// begun at the set's compression level; every block is compressed and flushed with
// Z_SYNC_FLUSH, so the file ends on a byte boundary after each block. The stream is never
// finished (no final block, no Adler-32 trailer); a reader stops at the end of the file. Blocks
// written without compression are stored as raw bytes one after the other (no zlib header) and
// are read back without inflation.
//
// Framed blocks (type 2), numbers little-endian:
//   offset 0        4 bytes   magic E3 49 AF 45 (0x45AF49E3)
//   offset 4        4 bytes   frame marker C7 51 AD 93 (0x93AD51C7)
//   offset 8        4 bytes   L, the length of the frame's data
//   offset 12       L bytes   the frame's data: one complete zlib stream
//   then further frames (marker, length, data) up to the end of the file.
// A frame holds at most 104,857,600 bytes of data and is inflated with a fresh inflate state.
// Blocks handed over with the compress flag are stored as a complete zlib stream of their own,
// under the stored length; blocks handed over without it must already be complete streams.
//
// Writing compresses blocks on worker threads and writes their outputs in order (see
// CBlockDeflater): a plain stream's compressed blocks are cut into pieces of 128 KiB, each begun
// with the previous 32 KiB of the stream's input as its dictionary and ended with a sync flush;
// a framed volume's frames are compressed side by side. The bytes written do not depend on the
// number of threads. Data handed to Write may still be in flight: GetPosition and Close wait for
// it, and a failure met on the way fails a later Write or Close.
//
// Reading inflates through ISA-L, which reads the same streams as zlib (checking each stream's
// zlib header as zlib does) at about twice its speed.
//
// Results: nonzero (or a byte count) on success, 0 (or -1 from Read) on failure; the object
// stays usable for Close after any failure. A volume is never shared: a copy starts closed with
// its own empty state, and assignment changes nothing in the target.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

// zlib's stream record (z_stream); its layout is the zlib library's.
struct z_stream_s;
class CBlockDeflater;

class CUSTREL_API CDravonelVolume {
 public:
  enum Type { PLAIN_STREAM = 1, FRAMED_BLOCKS = 2 };

  static constexpr DWORD kMagic = 0x45AF49E3;
  static constexpr DWORD kFrameMarker = 0x93AD51C7;
  static constexpr DWORD kMaxFrameLength = 104857600;  // 0x6400000

  CDravonelVolume();
  // Starts closed, with a zero stream state and an empty buffer of its own.
  CDravonelVolume(const CDravonelVolume &other);
  // Leaves this volume's file, stream state and buffer as they are.
  CDravonelVolume &operator=(const CDravonelVolume &other);
  // Writes what is still in flight (as Close) and closes an open file.
  virtual ~CDravonelVolume();

  // Creates (or truncates) the file for writing with a deflate stream of the given level (0 to
  // 9, or -1 for zlib's default); a framed volume starts with its magic. threads compress the
  // blocks (0: the process's shared pool of workers, which the volumes written at the same time
  // split among them as they come and go; 1: on the caller's thread). Nonzero on success.
  int Create(const char16_t *path, int level, Type type, unsigned threads = 0);
  // The size of the shared pool of automatic volumes (0: the machine's processors), for the
  // process; it takes effect when the pool next starts (no automatic volume being written).
  static void SetCompressionThreads(unsigned threads);
  // Opens an existing volume for reading and finds its type: a file whose first four bytes are
  // the magic is framed (reading goes on at offset 4), any other file is a plain stream read
  // from offset 0. Nonzero on success.
  int Open(const char16_t *path);
  // Appends one block (a block of 0 bytes writes nothing and succeeds). Plain stream: the bytes
  // as they are, or with compress the output of CompressBlock. Framed: the marker, the stored
  // length and the stored bytes (with compress a complete zlib stream made of the block). A
  // frame longer than a reader accepts is refused. Compressed blocks may still be in flight when
  // it returns. Nonzero while every byte handed over so far was taken (a failure of a block
  // still in flight fails a later call).
  int Write(const void *data, unsigned int length, int compress);
  // Delivers up to length bytes (at most 2^31 - 1): raw file bytes without the inflate flag,
  // inflated bytes with it. The number delivered, 0 at the end of the volume, -1 on an error (a
  // volume made by Create, a damaged stream, a truncated or damaged frame).
  int Read(void *buffer, unsigned int length, int inflateFlag);
  // Restarts reading at the first block of a volume opened for reading. Nonzero on success.
  int Rewind();
  // Writes what is still in flight and closes the file. 1, or 0 when data handed to Write could
  // not be written whole.
  int Close();
  int IsOpened() const;
  // The current position in the file (while writing: the volume's size so far); -1 when no
  // file is open. While writing it waits for the blocks in flight.
  int64_t GetPosition();
  // While writing: at least the size the volume will have once the blocks in flight are written,
  // without waiting for them; otherwise GetPosition.
  int64_t GetPositionBound();

  // Compresses one block into output with the running deflate stream, ending with a sync flush.
  // The stream's output total (total_out) is set to 0 first, so afterwards it holds the bytes
  // produced in this call, found at the start of output. Nonzero when deflate took the whole
  // block and its flushed output fitted the buffer.
  static int CompressBlock(const void *data, unsigned int length, z_stream_s &stream,
                           CMemoryBuffer &output);

 private:
  struct CInflater;
  int WriteFrame(const void *bytes, DWORD stored);
  int ReadFrameHeader(DWORD &frameLength);

  CFileHandle m_File;
  CInflater *m_Inflater;  // the reader's state and input buffer, made by Open
  CBlockDeflater *m_Deflater;
  int m_Writing;
  int m_Type;
};
