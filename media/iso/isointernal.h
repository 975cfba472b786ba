// Helpers shared by the parts of the ISO-9660 writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/kstring.h"
#include "foundation/strconv.h"
#include "media/isofileapi.h"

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

// Even byte counts, as records and system use fields are laid out.
inline int RoundEven(int n) { return (n + 1) & ~1; }

// The "." and ".." records (identifier bytes 00h and 01h) and folder records.
inline bool IsDotEntry(const CISOFileAPI::directory_entry *e) {
  return e->isorec.name_len[0] == 1 && e->isorec.name[0] == 0;
}
inline bool IsDotDotEntry(const CISOFileAPI::directory_entry *e) {
  return e->isorec.name_len[0] == 1 && e->isorec.name[0] == 1;
}
inline bool IsFolderEntry(const CISOFileAPI::directory_entry *e) {
  return (e->isorec.flags[0] & kFlagDirectory) != 0;
}

// Sorts the directories of a path table and numbers them from 1 in that order (into the member
// index), again until no number changes: the order rests on the parents' numbers.
template <typename Less>
void NumberInPathOrder(std::vector<CISOFileAPI::directory *> &order,
                       WORD CISOFileAPI::directory::*index, Less less) {
  for (bool changed = true; changed;) {
    std::stable_sort(order.begin(), order.end(), less);
    changed = false;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i]->*index != i + 1) {
        order[i]->*index = static_cast<WORD>(i + 1);
        changed = true;
      }
    }
  }
}

// The text after the last '\' or '/' (the whole text when there is none).
KString LastComponent(const KString &path);

// Places the Rock Ridge continuation blocks of an entry's area in its directory's continuation
// buffer, whose first byte lies at the medium's byte address base, and points the area's
// continuation entries at them; position is the buffer's next free byte.
void PlaceContinuationBlocks(CISOFileAPI::directory_entry *entry, std::vector<BYTE> &buffer,
                             uint64_t base, int &position);

// The text in the ANSI code page.
inline std::string ToAnsi(const char16_t *text) {
  const CImmutableANSIString bytes(text != nullptr ? text : u"");
  return std::string(bytes.GetData(), size_t(bytes.GetLength()));
}

// The run-time library's text for one of its error numbers.
const char16_t *CrtErrorText(int error);

}  // namespace custrel::iso
