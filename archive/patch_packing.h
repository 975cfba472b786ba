// Little-endian packing of the fields of the patch and block-signature files, and of the MD5
// words: every stored number is written and read here, whatever the machine's byte order.
#pragma once

#include <cstdint>

namespace custrel::packing {

inline uint16_t Get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t Get32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The low width bytes of a number (width 0 to 8).
inline uint64_t GetLow(const unsigned char *p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

inline uint64_t Get64(const unsigned char *p) { return GetLow(p, 8); }

inline void PutLow(unsigned char *p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value >>= 8) p[i] = static_cast<unsigned char>(value);
}

inline void Put16(unsigned char *p, uint16_t value) { PutLow(p, value, 2); }
inline void Put32(unsigned char *p, uint32_t value) { PutLow(p, value, 4); }
inline void Put64(unsigned char *p, uint64_t value) { PutLow(p, value, 8); }

}  // namespace custrel::packing
