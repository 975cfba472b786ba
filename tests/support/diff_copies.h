// Differential copies made by hand, from the layout of their stream: the 28-byte header that
// records the file's size (and the pair of the file's first 65,536 bytes after the copy), and
// the records of 2,060 bytes (block index, the block's previous pair, the block's new bytes).
#pragma once

#include <cstdint>
#include <string>

#include "engine/patchdb.h"

namespace custrel_test {

// The header of a copy; head: the first 65,536 bytes of the file after the copy.
inline std::string Header(uint64_t size, DWORD magic = kDiffCopyMagic, unsigned blockSize = 2048,
                          const std::string &head = std::string()) {
  std::string h(28, '\0');
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, magic, 4);
  put(4, blockSize, 2);
  put(6, size >> 32, 2);
  put(24, size & 0xFFFFFFFF, 4);
  if (!head.empty()) {
    CPatchBlockChecksum pair;
    pair.Compute(reinterpret_cast<const BYTE *>(head.data()), static_cast<unsigned>(head.size()));
    put(16, pair.Crc32, 4);
    put(20, pair.Adler32, 4);
  }
  return h;
}

// A record of block index filled with one byte, with no previous pair.
inline std::string Record(DWORD index, char fill) {
  std::string r(12, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(index >> (8 * i));
  return r + std::string(2048, fill);
}

// A record of block index of the new content, made against the previous content of the file.
inline std::string Record(DWORD index, const std::string &now, const std::string &before) {
  auto block = [&](const std::string &data) {
    const size_t at = static_cast<size_t>(index) * 2048;
    std::string b = at < data.size() ? data.substr(at, 2048) : std::string();
    b.resize(2048, '\0');
    return b;
  };
  std::string r = Record(index, '\0');
  if (static_cast<size_t>(index) * 2048 < before.size()) {
    const std::string old = block(before);
    CPatchBlockChecksum pair;
    pair.Compute(reinterpret_cast<const BYTE *>(old.data()), 2048);
    for (int i = 0; i < 4; ++i) {
      r[4 + i] = static_cast<char>(pair.Crc32 >> (8 * i));
      r[8 + i] = static_cast<char>(pair.Adler32 >> (8 * i));
    }
  }
  return r.substr(0, 12) + block(now);
}

}  // namespace custrel_test
