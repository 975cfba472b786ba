// The records of the engine's own tape format: the 1,536-byte file header in front of every
// archive, the 1,024-byte tape label in a tape file of its own, and the 102,400-byte data
// records padded to whole 512-byte units. All fields are little-endian; the texts are in the
// ANSI code page, zero-terminated, and every byte that no field covers is 0.
//
// A tape: the label record and a file mark; then per archive its header record, its data records
// and a file mark. Only the header knows an archive's real length, since its last record is
// padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/wintypes.h"

namespace custrel::tape {

constexpr uint64_t FILE_MAGIC = 0xE4739F12A4B8C561ull;
constexpr uint64_t LABEL_MAGIC = 0xA8C4F2B1E9D4E769ull;

constexpr DWORD HEADER_SIZE = 1536;
constexpr DWORD LABEL_SIZE = 1024;
constexpr DWORD RECORD_SIZE = 102400;
constexpr DWORD PAD_UNIT = 512;

// The file header's fields.
constexpr size_t HEADER_SIZE_OFFSET = 8;
constexpr size_t HEADER_TIME_OFFSET = 16;
constexpr size_t HEADER_SECOND_MAGIC_OFFSET = 24;
constexpr size_t HEADER_DESCRIPTION_OFFSET = 32;
constexpr size_t HEADER_DESCRIPTION_WIDTH = 480;  // byte 511 is always 0
constexpr size_t HEADER_NAME_OFFSET = 512;
constexpr size_t HEADER_NAME_WIDTH = 1024;
// The longest set description, in characters, that a header can carry.
constexpr size_t MAX_DESCRIPTION_LENGTH = HEADER_DESCRIPTION_WIDTH - 1;

// The label's fields.
constexpr size_t LABEL_TEXT_OFFSET = 8;
constexpr size_t LABEL_TEXT_WIDTH = 1008;
constexpr size_t LABEL_ID_OFFSET = 1016;

// What a file header holds.
struct FileHeader {
  uint64_t size = 0;           // the archive's length in bytes
  int64_t time = 0;            // when it was written, seconds since 1970-01-01 00:00 UTC
  std::u16string description;  // the backup set's description
  std::u16string fileName;     // the archive's name without folder
};

// Lays the header into out (HEADER_SIZE bytes). A text longer than its field keeps the bytes
// that fit before the terminator.
void BuildFileHeader(const FileHeader &header, BYTE *out);
// True when count bytes at record hold a header: at least HEADER_SIZE bytes with FILE_MAGIC at
// offsets 0 and 24.
bool IsFileHeader(const BYTE *record, size_t count);
// The fields of a header record (HEADER_SIZE bytes); a text without its terminator ends at its
// field's end.
FileHeader ParseFileHeader(const BYTE *record);

// The identifier of a labelling: the low 32 bits of the time in the high half, the product of
// two values of the run-time library's pseudo-random sequence in the low half.
uint64_t LabelIdentifier(int64_t time, int random1, int random2);
// Lays the label into out (LABEL_SIZE bytes); a text longer than 1,007 bytes is cut there.
void BuildLabel(const char16_t *text, uint64_t identifier, BYTE *out);
// True when count is exactly LABEL_SIZE and the record starts with LABEL_MAGIC.
bool IsLabel(const BYTE *record, size_t count);
std::u16string LabelText(const BYTE *record);
uint64_t LabelId(const BYTE *record);

// The length that a data record of count bytes takes on the tape: count rounded up to the next
// multiple of PAD_UNIT.
constexpr DWORD PaddedLength(DWORD count) { return (count + PAD_UNIT - 1) / PAD_UNIT * PAD_UNIT; }

// Texts in and out of a zero-terminated ANSI field of the given width (the terminator included).
void PutAnsiField(const char16_t *text, BYTE *field, size_t width);
std::u16string GetAnsiField(const BYTE *field, size_t width);

}  // namespace custrel::tape
