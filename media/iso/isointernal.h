// Helpers shared by the parts of the ISO-9660 writer.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/kstring.h"
#include "foundation/strconv.h"

namespace custrel::iso {

constexpr unsigned kSector = 2048;

// Mode bits of the run-time library's status record.
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeFolder = 0x4000;
constexpr uint16_t kModeReadExecuteAll = 0555;

// File flags of a directory record (ECMA-119 9.1.6).
constexpr unsigned char kFlagExistence = 0x01;
constexpr unsigned char kFlagDirectory = 0x02;

// Whole sectors that hold the bytes.
inline uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }
// The bytes rounded up to whole sectors.
inline unsigned RoundToSector(unsigned bytes) {
  return static_cast<unsigned>(SectorsOf(bytes) * kSector);
}
// Whole sectors that hold the bytes, rounded up to an even number.
inline int EvenSectors(int bytes) {
  const int sectors = static_cast<int>(SectorsOf(static_cast<unsigned>(bytes)));
  return (sectors + 1) & ~1;
}

// The text in the ANSI code page.
inline std::string ToAnsi(const char16_t *text) {
  const CImmutableANSIString bytes(text != nullptr ? text : u"");
  return std::string(bytes.GetData(), size_t(bytes.GetLength()));
}

// The run-time library's text for one of its error numbers.
const char16_t *CrtErrorText(int error);

}  // namespace custrel::iso
