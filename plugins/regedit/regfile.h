// The ".reg" text of the registry editor: a parser into a list of changes and a writer of keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace regedit {

// One change that an imported file asks for, in the file's order.
struct Change {
  enum Kind { kKey, kDeleteKey, kValue, kDeleteValue } kind = kKey;
  std::u16string key;   // the full path, root name first
  std::u16string name;  // the value's name (empty: the default value)
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

enum class Form { kRegedit4, kVersion5 };

// Parses the whole file; false with a reason (and the line number) when any line does not fit,
// so that nothing of a damaged file is applied.
bool ParseRegFile(const std::string &bytes, std::vector<Change> &changes, std::string &error);

// Text writers for the export.
std::u16string KeyLine(const std::u16string &path);
std::u16string ValueLine(const std::u16string &name, uint32_t type,
                         const std::vector<uint8_t> &data, Form form);
// The file's bytes of the text in the form (a byte-order mark and UTF-16LE for version 5).
std::string EncodeText(const std::u16string &text, Form form);
std::u16string FromUtf8(const std::string &text);
std::string ToUtf8(const std::u16string &text);

}  // namespace regedit
