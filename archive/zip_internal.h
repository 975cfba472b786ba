// The signatures and field widths of the zip layout, shared by the writer and the reader; the
// little-endian fields themselves are read and written with the shared coding helpers.
#pragma once

#include <cstdint>

#include "archive/zipfile.h"
#include "foundation/coding.h"
#include "foundation/wintypes.h"

namespace custrel::zip {

constexpr DWORD kLocalSignature = 0x04034b50;
constexpr DWORD kCentralSignature = 0x02014b50;
constexpr DWORD kEndSignature = 0x06054b50;
constexpr DWORD kLargeEndSignature = 0x06074b50;
constexpr DWORD kEndRecordSize = 22;
constexpr DWORD kUtf8VersionBit = 0x80;
// Entries above which the end record takes the variant form with a 32-bit count.
constexpr DWORD kStandardEndLimit = 60000;
// Largest name, extra field or comment that a 16-bit length holds.
constexpr DWORD kMaxFieldLength = 65535;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// The fields, for the units that use this namespace.
using custrel::Get16;
using custrel::Get32;
using custrel::Get64;
using custrel::Put16;
using custrel::Put32;
using custrel::Put64;

// Writes a value of 4 or 8 bytes and returns the position after it.
inline BYTE *PutWide(BYTE *p, uint64_t v, bool wide) {
  if (wide) {
    Put64(p, v);
    return p + 8;
  }
  Put32(p, static_cast<DWORD>(v));
  return p + 4;
}
inline const BYTE *GetWide(const BYTE *p, uint64_t &v, bool wide) {
  v = wide ? Get64(p) : Get32(p);
  return p + (wide ? 8 : 4);
}

// Field widths announced by a version-needed value (without the UTF-8 bit).
inline bool VersionHasWideTime(DWORD version) { return version == 31 || version == 32; }
inline bool VersionHasWideSizes(DWORD version) { return version == 30 || version == 32; }

// zlib's allocation hook for the zip streams: memory from the pool, not cleared (zlib needs no
// cleared memory, and clearing the deflate state of every small entry again costs a fifth of the
// time of writing it).
inline void *PoolAlloc(void *pool, unsigned int items, unsigned int size) {
  const uint64_t total = static_cast<uint64_t>(items) * size;
  if (total > kMax32) return nullptr;
  return CZLibMemoryManager::DoMalloc(pool, static_cast<unsigned int>(total));
}

}  // namespace custrel::zip
