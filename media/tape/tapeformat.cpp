/*
 * Lays the fields of headers and labels into raw tape records and reads them back. The builders
 * clear the whole record before filling it, so unused bytes are 0. The parsers check nothing:
 * IsFileHeader or IsLabel must have accepted the record first.
 */
#include "media/tape/tapeformat.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/coding.h"
#include "foundation/platform/codepage.h"

namespace pf = custrel::platform;

namespace custrel::tape {

void PutAnsiField(const char16_t *text, BYTE *field, size_t width) {
  std::memset(field, 0, width);
  if (text == nullptr || *text == 0 || width == 0) return;
  // The first call only measures, the second converts. A null or empty text, or a failed
  // conversion, leaves the field all zeros; at a width of 480 at most 479 bytes are copied.
  const int size =
      pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  std::string bytes(static_cast<size_t>(size), '\0');
  pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  // The converted terminator is counted in size; the field keeps room for its own.
  const size_t length = std::min(std::strlen(bytes.c_str()), width - 1);
  std::memcpy(field, bytes.data(), length);
}

std::u16string GetAnsiField(const BYTE *field, size_t width) {
  const auto *bytes = reinterpret_cast<const char *>(field);
  // The search for the terminator stops at the width, so a full field is not overrun. The explicit
  // length also keeps a terminator out of the result.
  const size_t length = strnlen(bytes, width);
  if (length == 0) return {};
  const int size =
      pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, bytes, static_cast<int>(length), nullptr, 0);
  if (size <= 0) return {};
  std::u16string text(static_cast<size_t>(size), u'\0');
  pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, bytes, static_cast<int>(length), text.data(), size);
  return text;
}

void BuildFileHeader(const FileHeader &header, BYTE *out) {
  std::memset(out, 0, HEADER_SIZE);
  Put64(out, FILE_MAGIC);
  Put64(out + HEADER_SIZE_OFFSET, header.size);
  Put64(out + HEADER_TIME_OFFSET, static_cast<uint64_t>(header.time));
  Put64(out + HEADER_SECOND_MAGIC_OFFSET, FILE_MAGIC);
  PutAnsiField(header.description.c_str(), out + HEADER_DESCRIPTION_OFFSET,
               HEADER_DESCRIPTION_WIDTH);
  PutAnsiField(header.fileName.c_str(), out + HEADER_NAME_OFFSET, HEADER_NAME_WIDTH);
}

bool IsFileHeader(const BYTE *record, size_t count) {
  // The length is tested first, so the magics are not read from a record too short to hold them.
  return count >= HEADER_SIZE && Get64(record) == FILE_MAGIC &&
         Get64(record + HEADER_SECOND_MAGIC_OFFSET) == FILE_MAGIC;
}

FileHeader ParseFileHeader(const BYTE *record) {
  FileHeader header;
  header.size = Get64(record + HEADER_SIZE_OFFSET);
  header.time = static_cast<int64_t>(Get64(record + HEADER_TIME_OFFSET));
  header.description = GetAnsiField(record + HEADER_DESCRIPTION_OFFSET, HEADER_DESCRIPTION_WIDTH);
  header.fileName = GetAnsiField(record + HEADER_NAME_OFFSET, HEADER_NAME_WIDTH);
  return header;
}

uint64_t LabelIdentifier(int64_t time, int random1, int random2) {
  const auto high = static_cast<uint32_t>(static_cast<uint64_t>(time));
  // Multiplied unsigned, where overflow wraps instead of being undefined. Time 5 with the values 3
  // and 4 gives 0x000000050000000C.
  const auto low = static_cast<uint32_t>(random1) * static_cast<uint32_t>(random2);
  return (static_cast<uint64_t>(high) << 32) | low;
}

void BuildLabel(const char16_t *text, uint64_t identifier, BYTE *out) {
  std::memset(out, 0, LABEL_SIZE);
  Put64(out, LABEL_MAGIC);
  PutAnsiField(text, out + LABEL_TEXT_OFFSET, LABEL_TEXT_WIDTH);
  Put64(out + LABEL_ID_OFFSET, identifier);
}

bool IsLabel(const BYTE *record, size_t count) {
  // A longer record that starts with the magic is no label, and a shorter one is not read.
  return count == LABEL_SIZE && Get64(record) == LABEL_MAGIC;
}

std::u16string LabelText(const BYTE *record) {
  return GetAnsiField(record + LABEL_TEXT_OFFSET, LABEL_TEXT_WIDTH);
}

uint64_t LabelId(const BYTE *record) { return Get64(record + LABEL_ID_OFFSET); }

}  // namespace custrel::tape
