// How text fares on its way into a file of one of the engine's character sets and back.
#pragma once

#include <cstdint>

#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

namespace custrel {

// The length (units for UTF-16, bytes for the 8-bit sets) that the text takes in a file of the
// character set, or -1 when the reader would not give it back as it is: a character that the
// set cannot hold (the ANSI code page's '?', an unpaired surrogate in UTF-8) comes back as
// another, and a null character ends the line. atLineStart: the reader of UTF-16 text drops a
// U+FEFF or U+FFFE that begins a line, taking it for a byte-order mark.
int64_t StoredLength(const KString &text, CStringCharSetMode mode, bool atLineStart);

}  // namespace custrel
