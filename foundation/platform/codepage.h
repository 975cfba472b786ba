// Conversions between 16-bit text and byte text in a code page, with the Windows calls' protocol:
//   - srcLen -1: the source is zero-terminated and the terminator is converted (and counted);
//   - dstLen 0: nothing is written and the result is the size needed;
//   - a destination too small: result 0, last error ERROR_INSUFFICIENT_BUFFER;
//   - any other failure: result 0 with the last error set (ERROR_INVALID_PARAMETER,
//     ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION).
//
// Code pages: 0 (kAnsiCodePage, also 3) is the engine's fixed "ANSI" code page, Windows-1252 by
// default, converted by our own table and never through the process locale; 1252 and 28591
// (ISO-8859-1) can also be named directly; 65001 is UTF-8.
//
// Single-byte code pages write '?' (or the caller's default character) for what they cannot
// hold. UTF-8 input that is malformed, overlong or an encoded surrogate becomes U+FFFD, once for
// each maximal invalid subpart; unpaired surrogates on the way out become U+FFFD (EF BF BD);
// characters above U+FFFF travel as surrogate pairs.
#pragma once

#include "foundation/platform/lasterror.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr unsigned kAnsiCodePage = 0;
constexpr unsigned kThreadAnsiCodePage = 3;
constexpr unsigned kWindows1252CodePage = 1252;
constexpr unsigned kLatin1CodePage = 28591;
constexpr unsigned kUtf8CodePage = 65001;

// Flags with the Windows values.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;  // fail on invalid input instead of U+FFFD
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;  // fail on unpaired surrogates (UTF-8 only)

int MultiByteToWideChar(unsigned codePage, DWORD flags, const char *src, int srcLen, char16_t *dst,
                        int dstLen);

// For UTF-8 defaultChar and usedDefault must be null (ERROR_INVALID_PARAMETER otherwise), as on
// Windows. For single-byte code pages *usedDefault (when given) tells whether any character was
// replaced.
int WideCharToMultiByte(unsigned codePage, DWORD flags, const char16_t *src, int srcLen, char *dst,
                        int dstLen, const char *defaultChar, BOOL *usedDefault);

// The code page that "ANSI" stands for: 1252 (the default) or 28591. Other values are ignored.
// Meant for tests; set it before threads convert text.
void SetAnsiCodePage(unsigned cp);
unsigned GetAnsiCodePage();

}  // namespace custrel::platform
