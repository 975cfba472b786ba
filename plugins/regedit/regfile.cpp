/*
 * Reads a ".reg" file into changes and writes keys and values back as text that the same reader
 * takes. ParseRegFile has DecodeLines check the header and split the text, then walks the lines: a
 * bracketed line sets the current key, and each other entry goes through ReadQuoted for its name
 * and ParseData for its data. For writing, KeyLine and ValueLine give UTF-16 text, which
 * EncodeText turns into file bytes. ValueLine picks a quoted or dword form only where it keeps the
 * data exactly and otherwise writes hex. No state outlives a call.
 */
#include "plugins/regedit/regfile.h"
#include "foundation/coding.h"

#include <cstring>

#include "foundation/platform/codepage.h"

namespace pf = custrel::platform;

namespace regedit {

namespace {

constexpr char16_t kVersion5Header[] = u"Windows Registry Editor Version 5.00";
constexpr char kRegedit4Header[] = "REGEDIT4";
// Hex lists are wrapped as the system's editor wraps them, so that lines stay short.
constexpr size_t kLineWidth = 77;

bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
// Valid only for characters that IsHex accepts. The order of the tests relies on digits coming
// before capitals and capitals before small letters.
int HexValue(char16_t c) {
  if (c <= u'9') return c - u'0';
  if (c >= u'a') return c - u'a' + 10;
  return c - u'A' + 10;
}

std::u16string Ascii(const char *s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

// The bytes of the file as lines of text; false when it has neither header.
bool DecodeLines(const std::string &bytes, std::vector<std::u16string> &lines) {
  std::u16string text;
  // The array's size counts the terminating zero, so one unit is taken off.
  const size_t h5 = sizeof(kVersion5Header) / sizeof(char16_t) - 1;
  if (bytes.size() >= 2 + 2 * h5 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text = custrel::Utf16FromLE(reinterpret_cast<const BYTE *>(bytes.data()) + 2,
                                (bytes.size() - 2) / 2);
    if (text.compare(0, h5, kVersion5Header) != 0) return false;
  } else if (bytes.compare(0, 8, kRegedit4Header) == 0) {
    // The first call has no buffer and only asks for the length; the second fills the text.
    const int n = pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, bytes.data(),
                                          static_cast<int>(bytes.size()), nullptr, 0);
    text.resize(static_cast<size_t>(n));
    if (n > 0)
      pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                              text.data(), n);
  } else {
    return false;
  }
  size_t start = 0;
  // Runs one step past the end so that the last line is stored without a line end too. '\r' and
  // '\n' each end a line, so "a\r\nb" gives "a", "" and "b"; ParseRegFile skips the empty ones.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\r' && text[i] != u'\n') continue;
    lines.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return true;
}

// A quoted text from pos (at the opening quote): '\' makes the next character literal.
bool ReadQuoted(const std::u16string &line, size_t &pos, std::u16string &out) {
  if (pos >= line.size() || line[pos] != u'"') return false;
  for (++pos; pos < line.size(); ++pos) {
    char16_t c = line[pos];
    if (c == u'"') {
      ++pos;
      return true;
    }
    if (c == u'\\' && pos + 1 < line.size()) c = line[++pos];
    out.push_back(c);
  }
  return false;
}

// Commas and blanks are skipped wherever they stand between pairs, and an empty list is valid and
// gives no data. Each byte needs two digits, so "a,0b" is refused.
bool ReadHexList(const std::u16string &s, size_t pos, std::vector<uint8_t> &out) {
  while (pos < s.size()) {
    if (s[pos] == u',' || s[pos] == u' ' || s[pos] == u'\t') {
      ++pos;
      continue;
    }
    if (pos + 1 >= s.size() || !IsHex(s[pos]) || !IsHex(s[pos + 1])) return false;
    out.push_back(static_cast<uint8_t>(HexValue(s[pos]) * 16 + HexValue(s[pos + 1])));
    pos += 2;
  }
  return true;
}

// Fills kind, type and data from the text behind the '='. On false, c may be half filled, and
// ParseRegFile drops it.
bool ParseData(const std::u16string &s, Change &c) {
  if (s == u"-") {
    c.kind = Change::kDeleteValue;
    return true;
  }
  c.kind = Change::kValue;
  if (!s.empty() && s[0] == u'"') {
    size_t pos = 0;
    std::u16string text;
    if (!ReadQuoted(s, pos, text)) return false;
    c.type = 1;
    custrel::AppendUtf16LE(c.data, text);
    // The stored text carries its terminating zero unit, which QuotedText asks for on the way out:
    // "A" becomes 41 00 00 00.
    c.data.push_back(0);
    c.data.push_back(0);
    return true;
  }
  if (s.compare(0, 6, u"dword:") == 0) {
    // The prefix takes 6 characters, so these bounds allow one to eight digits, which just fit 32
    // bits.
    if (s.size() < 7 || s.size() > 14) return false;
    uint32_t v = 0;
    for (size_t i = 6; i < s.size(); ++i) {
      if (!IsHex(s[i])) return false;
      v = v * 16 + static_cast<uint32_t>(HexValue(s[i]));
    }
    c.type = 4;
    // Lowest byte first, as Get32 reads it back in ValueLine: dword:1f gives 1f 00 00 00.
    for (int i = 0; i < 4; ++i) c.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return true;
  }
  if (s.compare(0, 4, u"hex:") == 0) {
    c.type = 3;
    return ReadHexList(s, 4, c.data);
  }
  if (s.compare(0, 4, u"hex(") == 0) {
    const size_t close = s.find(u"):", 4);
    // The type's digits start at 4, so a bracket at 5 to 12 means one to eight of them: "hex(7):"
    // has it at 5.
    if (close == std::u16string::npos || close == 4 || close > 12) return false;
    uint32_t t = 0;
    for (size_t i = 4; i < close; ++i) {
      if (!IsHex(s[i])) return false;
      t = t * 16 + static_cast<uint32_t>(HexValue(s[i]));
    }
    c.type = t;
    return ReadHexList(s, close + 2, c.data);
  }
  return false;
}

// The reverse of ReadQuoted: a\b becomes a\\b, and reading it gives a\b again.
std::u16string Escape(const std::u16string &s) {
  std::u16string out;
  for (char16_t ch : s) {
    if (ch == u'\\' || ch == u'"') out.push_back(u'\\');
    out.push_back(ch);
  }
  return out;
}

// A text value that a quoted form keeps exactly: whole UTF-16 units ending in one zero, with no
// other zero and no line end, and (for the ANSI form) only characters that the code page holds.
bool QuotedText(const std::vector<uint8_t> &data, Form form, std::u16string &text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  // Stops before the last unit, which is tested separately as the terminator. 41 00 00 00 gives
  // "A"; 00 00 alone gives an empty text, which is valid.
  for (size_t i = 0; i + 2 < data.size(); i += 2) {
    const char16_t ch = static_cast<char16_t>(custrel::Get16(&data[i]));
    if (ch == 0 || ch == u'\r' || ch == u'\n') return false;
    text.push_back(ch);
  }
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
  // An empty text skips the trial conversion, whose result of 0 would look like a failure.
  if (form == Form::kRegedit4 && !text.empty()) {
    BOOL used = 0;
    std::string bytes(text.size() * 2 + 4, '\0');
    const int n =
        pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text.data(), static_cast<int>(text.size()),
                                bytes.data(), static_cast<int>(bytes.size()), nullptr, &used);
    // A set flag means that a character was replaced by a default one, so the quoted form would
    // lose it.
    if (n <= 0 || used) return false;
  }
  return true;
}

}  // namespace

// On false, changes still holds the entries read before the bad line, so the caller must look at
// the result before applying any of them.
bool ParseRegFile(const std::string &bytes, std::vector<Change> &changes, std::string &error) {
  std::vector<std::u16string> lines;
  if (!DecodeLines(bytes, lines)) {
    error = "the file is not a registry file";
    return false;
  }
  bool haveKey = false;
  std::u16string current;
  // Starts behind the header line, which DecodeLines has already checked.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::u16string line = lines[i];
    if (line.empty()) continue;
    const size_t number = i;
    if (line.front() == u'[') {
      if (line.back() != u']' || line.size() < 3) {
        error = "a key line without its closing bracket at line " + std::to_string(number);
        return false;
      }
      Change c;
      c.kind = line[1] == u'-' ? Change::kDeleteKey : Change::kKey;
      // Cuts "[" or "[-" from the front, then the closing bracket. The length test above leaves at
      // least that bracket to remove.
      c.key = line.substr(c.kind == Change::kDeleteKey ? 2 : 1);
      c.key.pop_back();
      current = c.key;
      // A deleted key takes no values: a value line after "[-...]" is refused until another key is
      // opened.
      haveKey = c.kind == Change::kKey;
      changes.push_back(c);
      continue;
    }
    // Tested before lines are joined, so a comment that ends in a backslash does not swallow the
    // next line.
    if (line.front() == u';') continue;  // a comment
    // A lone backslash before empty lines continues into nothing: the value is empty then and
    // refused below, like any other value that cannot be read.
    while (!line.empty() && line.back() == u'\\' && i + 1 < lines.size()) {
      line.pop_back();
      // The continuation may follow a "\r\n" line end, which leaves an empty line between.
      ++i;
      if (lines[i].empty() && i + 1 < lines.size()) ++i;
      // Drops the indent of a wrapped line, such as the two blanks that ValueLine writes.
      size_t start = lines[i].find_first_not_of(u" \t");
      if (start != std::u16string::npos) line += lines[i].substr(start);
    }
    if (!haveKey) {
      error = "a value outside a key at line " + std::to_string(number);
      return false;
    }
    Change c;
    c.key = current;
    size_t pos = 0;
    if (line.empty()) {
      error = "a value that cannot be read at line " + std::to_string(number);
      return false;
    }
    // '@' stands for the default value, whose name stays empty; ValueLine writes '@' for an empty
    // name.
    if (line[0] == u'@') {
      pos = 1;
    } else if (!ReadQuoted(line, pos, c.name)) {
      error = "a value name without its closing quote at line " + std::to_string(number);
      return false;
    }
    if (pos >= line.size() || line[pos] != u'=' || !ParseData(line.substr(pos + 1), c)) {
      error = "a value that cannot be read at line " + std::to_string(number);
      return false;
    }
    changes.push_back(c);
  }
  return true;
}

// The path is not escaped, because ParseRegFile takes the text between the brackets as it stands.
std::u16string KeyLine(const std::u16string &path) { return u"[" + path + u"]\r\n"; }

std::u16string ValueLine(const std::u16string &name, uint32_t type,
                         const std::vector<uint8_t> &data, Form form) {
  // Built piece by piece: a text put in front of a temporary string is taken by the optimiser
  // for an overlapping copy.
  std::u16string line;
  if (name.empty()) {
    line = u"@";
  } else {
    line = u"\"";
    line += Escape(name);
    line += u"\"";
  }
  line += u"=";
  std::u16string text;
  // A text that fails QuotedText falls through to the hex form as "hex(1):", which keeps its bytes
  // unchanged. A type 4 value that is not 4 bytes long likewise becomes "hex(4):".
  if (type == 1 && QuotedText(data, form, text)) return line + u"\"" + Escape(text) + u"\"\r\n";
  if (type == 4 && data.size() == 4) {
    char buffer[16];
    const uint32_t v = custrel::Get32(data.data());
    std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
    return line + Ascii(buffer) + u"\r\n";
  }
  char prefix[24];
  if (type == 3)
    std::snprintf(prefix, sizeof prefix, "hex:");
  else
    std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
  line += Ascii(prefix);
  // The name and prefix count towards the first line's width, so a long name leaves room for fewer
  // pairs.
  size_t width = line.size();
  for (size_t i = 0; i < data.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    line += Ascii(pair);
    width += 2;
    // Both comma and wrap need another pair to follow, so the value never ends in a backslash that
    // would draw in the next line.
    if (i + 1 < data.size()) {
      line += u",";
      ++width;
      // With "a"=hex: the width starts at 8 and grows by 3 a pair, so the first line breaks after
      // 23 pairs (8 + 69 = 77). Later lines start at 2 for the indent and take 25.
      if (width >= kLineWidth) {
        line += u"\\\r\n  ";
        width = 2;
      }
    }
  }
  return line + u"\r\n";
}

// Adds no header line: the caller's text must begin with the one that DecodeLines expects for the
// form.
std::string EncodeText(const std::u16string &text, Form form) {
  std::string out;
  if (form == Form::kVersion5) {
    out.reserve(2 + text.size() * 2);
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(0xFE));
    custrel::AppendUtf16LE(out, text);
    return out;
  }
  if (text.empty()) return out;
  out.resize(text.size() * 2 + 4);
  const int n =
      pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text.data(), static_cast<int>(text.size()),
                              out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  // A failed conversion gives an empty result, with no other sign of the error.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::u16string FromUtf8(const std::string &text) {
  // UTF-8 never needs more UTF-16 units than it has bytes; the extra unit keeps the buffer from
  // being empty.
  std::u16string out(text.size() + 1, u'\0');
  const int n =
      pf::MultiByteToWideChar(pf::kUtf8CodePage, 0, text.data(), static_cast<int>(text.size()),
                              out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string ToUtf8(const std::u16string &text) {
  // One UTF-16 unit takes at most 3 bytes, and a surrogate pair takes 4 for its two units.
  std::string out(text.size() * 3 + 1, '\0');
  const int n =
      pf::WideCharToMultiByte(pf::kUtf8CodePage, 0, text.data(), static_cast<int>(text.size()),
                              out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace regedit
