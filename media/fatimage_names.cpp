/*
 * Converts UTF-16 names into the space-padded 8+3 byte form of FAT directory entries, and builds
 * the long-name entries that accompany it. ExactShortName tests whether a name can be stored
 * unchanged, while Generate derives a short name and claims it in the set of taken names that
 * Reserve also fills. The short name must be final before FormLongNameEntries runs, because each
 * long entry carries its checksum. Volume labels use the same 11 bytes but treat them as one field
 * without an extension.
 */
#include "media/fatimage_names.h"

#include <cstring>

#include "foundation/coding.h"

namespace custrel::media {

namespace {

// The characters of the bytes 80h-FFh of code page 437.
constexpr char16_t kOemHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A deleted entry begins with E5h: a name that begins with that byte stores 05h instead.
constexpr BYTE kDeletedMark = 0xE5;
constexpr BYTE kDeletedStandIn = 0x05;

// ASCII characters that short names may hold besides letters and digits.
bool IsShortNameAscii(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  // strchr also matches the terminating zero of the list, so a zero character has to be ruled out
  // first.
  return c != 0 && std::strchr("!#$%&'()-@^_`{}~", static_cast<char>(c)) != nullptr;
}

// Excess characters are cut at 8 and 3 bytes and short parts stay blank-padded. The E5h swap comes
// last, as it concerns the stored first byte.
void Fill(ShortName &out, const std::string &base, const std::string &ext) {
  std::memset(out.bytes, ' ', sizeof out.bytes);
  std::memcpy(out.bytes, base.data(), base.size() < 8 ? base.size() : 8);
  std::memcpy(out.bytes + 8, ext.data(), ext.size() < 3 ? ext.size() : 3);
  if (out.bytes[0] == kDeletedMark) out.bytes[0] = kDeletedStandIn;
}

}  // namespace

// ASCII passes through unchanged, control characters included, so callers filter those themselves.
// On failure out keeps its old value.
bool ToOemByte(char16_t c, BYTE &out) {
  if (c < 0x80) {
    out = static_cast<BYTE>(c);
    return true;
  }
  // The table index is the byte minus 80h: 00E9 stands at index 2 and gives 82h.
  for (int i = 0; i < 128; ++i) {
    if (kOemHigh[i] == c) {
      out = static_cast<BYTE>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Undoes the padding and the 05h substitution. The result is still in OEM bytes, not Unicode, and
// has no dot when the extension is blank.
std::string ShortName::Text() const {
  std::string text(reinterpret_cast<const char *>(bytes), 8);
  if (!text.empty() && static_cast<BYTE>(text[0]) == kDeletedStandIn)
    text[0] = static_cast<char>(kDeletedMark);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string ext(reinterpret_cast<const char *>(bytes + 8), 3);
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!ext.empty()) {
    text.push_back('.');
    text.append(ext);
  }
  return text;
}

// Lower case is refused rather than converted, and out is written only on success. Nothing is
// reserved here.
bool ShortNameTable::ExactShortName(const KString &name, ShortName &out) {
  const int length = name.GetLength();
  // 12 is 8 base characters, the dot and 3 extension characters.
  if (length == 0 || length > 12) return false;
  const int dot = name.Find(u'.');
  const int baseLength = dot < 0 ? length : dot;
  const int extLength = dot < 0 ? 0 : length - dot - 1;
  if (baseLength < 1 || baseLength > 8 || extLength > 3 || (dot >= 0 && extLength == 0))
    return false;
  std::string base, ext;
  for (int i = 0; i < length; ++i) {
    // Only the first dot is skipped; a second one reaches the character test and fails it.
    if (i == dot) continue;
    const char16_t c = name[i];
    if (!IsShortNameAscii(c)) return false;
    (i < baseLength ? base : ext).push_back(static_cast<char>(c));
  }
  Fill(out, base, ext);
  return true;
}

// False means the name was already taken; the set is then unchanged.
bool ShortNameTable::Reserve(const ShortName &name) { return m_Taken.insert(name.Key()).second; }

// A successful result is already reserved, so reserving it again would return false. Lower case
// alone does not count as a loss: "readme.txt" becomes README.TXT if that is free.
bool ShortNameTable::Generate(const KString &longName, ShortName &out) {
  KString upper(longName);
  upper.MakeUpper();
  // The name in the OEM code page: blanks dropped, '.' kept, what short names cannot hold as
  // '_' (a loss).
  std::string converted;
  bool lossy = false;
  bool dropped = false;
  for (int i = 0; i < upper.GetLength(); ++i) {
    const char16_t c = upper[i];
    BYTE b = 0;
    if (c == u' ') {
      dropped = true;
    } else if (c == u'.') {
      converted.push_back('.');
    } else if (c < 0x80) {
      if (IsShortNameAscii(c)) {
        converted.push_back(static_cast<char>(c));
      } else {
        converted.push_back('_');
        lossy = true;
      }
    } else if (ToOemByte(c, b)) {
      converted.push_back(static_cast<char>(b));
    } else {
      converted.push_back('_');
      lossy = true;
      // A character beyond the 16-bit plane is one loss, not two.
      if (IsSurrogate(c) && c < 0xDC00 && i + 1 < upper.GetLength() && upper[i + 1] >= 0xDC00 &&
          upper[i + 1] <= 0xDFFF)
        ++i;
    }
  }
  // Leading dots would leave the base empty, so they go, and their removal forces a numeric tail.
  size_t start = 0;
  while (start < converted.size() && converted[start] == '.') ++start;
  if (start > 0) dropped = true;
  const std::string rest = converted.substr(start);
  std::string base;
  size_t at = 0;
  while (at < rest.size() && rest[at] != '.' && base.size() < 8) base.push_back(rest[at++]);
  std::string ext;
  const size_t lastDot = rest.rfind('.');
  if (lastDot != std::string::npos && lastDot >= base.size()) ext = rest.substr(lastDot + 1, 3);
  // A name made only of dots or blanks ends up here and becomes "_~1" if that is free.
  if (base.empty()) {
    base.push_back('_');
    lossy = true;
  }
  std::string candidate = base;
  if (!ext.empty()) {
    candidate.push_back('.');
    candidate.append(ext);
  }
  // Comparing with rest also catches what was cut without setting a flag: a long base, a long
  // extension, an inner dot or a trailing dot.
  const bool fits = !lossy && !dropped && candidate == rest;
  if (fits) {
    Fill(out, base, ext);
    if (Reserve(out)) return true;
  }
  // The base shrinks as the tail grows, so both fit in 8 bytes: "Long document.text" tries
  // LONGDO~1.TEX first and LONGD~10.TEX at the tenth attempt. The longest tail, ~999999, still
  // leaves one base character.
  for (int n = 1; n <= 999999; ++n) {
    std::string tail(1, '~');
    tail.append(std::to_string(n));
    const size_t keep = base.size() < 8 - tail.size() ? base.size() : 8 - tail.size();
    std::string name(base, 0, keep);
    name.append(tail);
    Fill(out, name, ext);
    if (Reserve(out)) return true;
  }
  return false;
}

BYTE ShortNameChecksum(const ShortName &name) {
  BYTE sum = 0;
  // Rotates the sum right by one bit, then adds the byte modulo 256, which makes the order of
  // bytes matter. After 41h, a byte 42h gives A0h + 42h = E2h.
  for (BYTE b : name.bytes) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + b);
  return sum;
}

// The caller supplies 32 bytes in out for each entry. An empty name or one above 255 units fails
// before out or entries is touched.
bool FormLongNameEntries(const KString &name, const ShortName &shortName, BYTE *out, int &entries) {
  const int length = name.GetLength();
  if (length == 0 || length > 255) return false;
  entries = LongNameEntryCount(name);
  const BYTE checksum = ShortNameChecksum(shortName);
  for (int part = 0; part < entries; ++part) {
    // Entries are stored in reverse: the first 13 units go into the last slot, next to where the
    // short entry follows.
    BYTE *entry = out + (entries - 1 - part) * 32;
    std::memset(entry, 0, 32);
    // Sequence numbers start at 1, and 40h marks the entry with the end of the name, which comes
    // first in out.
    entry[0] = static_cast<BYTE>((part + 1) | (part + 1 == entries ? 0x40 : 0));
    entry[11] = 0x0F;
    entry[13] = checksum;
    for (int k = 0; k < 13; ++k) {
      const int index = part * 13 + k;
      // One zero unit follows the name and FFFFh fills the remainder; a name that exactly fills
      // its last entry gets neither.
      const uint16_t unit =
          index < length ? static_cast<uint16_t>(name[index]) : (index == length ? 0 : 0xFFFF);
      // The 13 units sit in three runs, at offsets 1-10, 14-25 and 28-31, around the attribute,
      // checksum and other fixed fields. Unit 5 lands at 14 and unit 11 at 28.
      const int offset = k < 5 ? 1 + 2 * k : (k < 11 ? 14 + 2 * (k - 5) : 28 + 2 * (k - 11));
      Put16(entry + offset, unit);
    }
  }
  return true;
}

// False means the label is empty or all blanks, and out then holds 11 spaces.
bool MakeLabel(const KString &label, ShortName &out) {
  KString upper(label.GetLength() > 11 ? label.Left(11) : label);
  upper.MakeUpper();
  std::memset(out.bytes, ' ', sizeof out.bytes);
  bool blank = true;
  for (int i = 0; i < upper.GetLength(); ++i) {
    const char16_t c = upper[i];
    BYTE b = '_';
    // Blanks are kept in labels, unlike in Generate, while a dot becomes '_' because there is no
    // extension to separate.
    if (c == u' ' || (c < 0x80 && IsShortNameAscii(c))) {
      b = static_cast<BYTE>(c);
    } else if (c >= 0x80 && !ToOemByte(c, b)) {
      b = '_';
    }
    if (b != ' ') blank = false;
    out.bytes[i] = b;
  }
  if (out.bytes[0] == kDeletedMark) out.bytes[0] = kDeletedStandIn;
  return !blank;
}

}  // namespace custrel::media
