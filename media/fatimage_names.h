// Names of FAT directory entries: the OEM code page of short names (437), the generator's own
// 8.3 short names, the long-name entries and the 11-byte label.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "foundation/kstring.h"
#include "foundation/wintypes.h"

namespace custrel::media {

// The byte of code page 437 for a character; false when the page has none.
bool ToOemByte(char16_t c, BYTE &out);

// The 11-byte name field of a short entry (8 + 3 bytes, padded with blanks).
struct ShortName {
  BYTE bytes[11];
  std::string Key() const { return std::string(reinterpret_cast<const char *>(bytes), 11); }
  // "BASE.EXT" (or "BASE") in the OEM code page, as a short path names it.
  std::string Text() const;
};

// The short names taken in one folder, and the naming of its children. Names that are short
// names exactly (ASCII, upper case, 8.3) keep themselves and are reserved first; every other
// name gets its basis name, with the first free numeric tail "~n" when the long name does not
// fit 8.3 or lost characters on the way, or when the basis is taken.
class ShortNameTable {
 public:
  // The exact short name of a name, if it is one.
  static bool ExactShortName(const KString &name, ShortName &out);
  // Takes a name for good (an exact name); false when it was taken already.
  bool Reserve(const ShortName &name);
  // Makes and takes the short name of a long name; false when no tail up to ~999999 is free.
  bool Generate(const KString &longName, ShortName &out);

 private:
  std::unordered_set<std::string> m_Taken;
};

// The checksum of a short name that its long-name entries carry.
BYTE ShortNameChecksum(const ShortName &name);

// The long-name entries of a name: (length + 12) / 13 entries of 32 bytes, the last part first
// (marked 40h), each with the checksum; the name's UTF-16 units, one zero unit when there is
// room, FFFFh after it. At most 255 units (20 entries); false for a longer or empty name.
bool FormLongNameEntries(const KString &name, const ShortName &shortName, BYTE *out, int &entries);
inline int LongNameEntryCount(const KString &name) { return (name.GetLength() + 12) / 13; }

// The 11 bytes of a volume label: upper case, code page 437, characters that a label may not
// hold as '_', padded with blanks. False for a label that is empty or only blanks.
bool MakeLabel(const KString &label, ShortName &out);

}  // namespace custrel::media
