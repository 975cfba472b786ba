// The whole-file compression of compress.h on bytes in memory, for files whose plain content
// must never reach the disk (the set database holds passwords).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/wintypes.h"

class CDynamicMemoryBlock;

// The bytes as CompressFile would write them. 1, or 0 when memory is short.
int CompressBytes(const BYTE *bytes, size_t size, std::string &packed);
// Appends the inflated content of the compressed bytes to block, as UnCompressData does for a
// file. 0 when memory is short or the stream is damaged.
int UnCompressBytes(const BYTE *bytes, size_t size, CDynamicMemoryBlock &block);
// UnCompressData for content from outside, which may inflate to any size: -1 (the block as it
// was) as soon as the inflated bytes would grow the block past limit bytes.
int UnCompressDataLimited(const char16_t *source, CDynamicMemoryBlock &block, uint64_t limit);
