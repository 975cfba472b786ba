// Whole-file compression and the engine's checksums.
//
// The compressed whole file is a zlib stream (RFC 1950/1951) made at level 9: it starts with the
// bytes 0x78 0xDA, the source is deflated in pieces of 229,376 bytes, each ending with a sync
// flush (an empty stored block 00 00 FF FF), and the stream is never finished (no final block, no
// Adler-32 trailer). An empty source gives an empty file. Reading accepts such streams, ending
// on the marker of a sync flush, as well as finished ones with nothing after them; a file that
// stops anywhere else, or has bytes after a finished stream, fails as a whole. A file cut exactly
// at the end of a piece is a whole stream of fewer pieces: compare CFileIDs to know that a file
// is the one written.
//
// Results: 1 on success, 0 on failure; nothing is thrown. A target that CompressFile or
// UnCompressFile writes on a local path is written to a temporary file beside it and moved over
// the old one only when every byte was written, so a failure leaves any earlier file as it was
// and never leaves a partial file behind.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"

class CDynamicMemoryBlock;

// A running identity of a file's contents: the CRC-32, the Adler-32 and the count of the bytes
// seen so far. A cleared object holds 0 in all three, so the Adler-32 here starts from 0 (not
// from RFC 1950's 1). The count wraps at 4 GiB.
class CUSTREL_API CFileIDs {
 public:
  CFileIDs();
  CFileIDs(const CFileIDs &other);
  CFileIDs &operator=(const CFileIDs &other);

  void Clear();
  // Continues both checksums over the bytes and adds the length to the count.
  void AppendBlock(const BYTE *bytes, DWORD length);
  // 1 when all three values are equal.
  int operator==(const CFileIDs &other) const;

  DWORD CRC32;
  DWORD Adler32;
  DWORD Length;
};

// CRC-32 of ISO 3309 (zlib's, reflected polynomial 0xEDB88320) continued from crc; start from 0.
// A null pointer gives 0; a length of 0 gives crc unchanged.
CUSTREL_C_API DWORD patch_crc32(DWORD crc, const BYTE *bytes, unsigned int length);
// Adler-32 of RFC 1950 continued from adler (1 for a fresh checksum). A null pointer gives 1; a
// length of 0 gives adler unchanged.
CUSTREL_C_API DWORD patch_adler32(DWORD adler, const BYTE *bytes, unsigned int length);

// The CRC-32 of a whole local file, read with the run-time library's stream functions. 0 (and crc
// 0) when the file cannot be opened or cannot be read to its end.
CUSTREL_C_API int GetFileCRC(const char16_t *path, DWORD &crc);

// Compresses the source into the target (see above). ids, when given, is continued over the
// source bytes.
CUSTREL_C_API int CompressFile(const char16_t *source, const char16_t *target, CFileIDs *ids);
// Inflates the source into the target; without a target the stream is only run through for the
// sake of ids, which, when given, is continued over the inflated bytes.
CUSTREL_C_API int UnCompressFile(const char16_t *source, const char16_t *target, CFileIDs *ids);
// Appends the inflated content of the source to block. 0 when the file cannot be read, memory is
// short or the stream is damaged or not whole; the block then holds what it held before.
CUSTREL_C_API int UnCompressData(const char16_t *source, CDynamicMemoryBlock &block);
