#include "foundation/platform/codepage.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/coding.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

std::atomic<unsigned> g_ansiCodePage{kWindows1252CodePage};

// Windows-1252, bytes 0x80..0x9F. The five bytes that the code page leaves unassigned (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) stand for the control characters of the same value, as on Windows.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

enum class Kind { kCp1252, kLatin1, kUtf8, kUnknown };

Kind KindOf(unsigned codePage) {
  if (codePage == kAnsiCodePage || codePage == kThreadAnsiCodePage)
    codePage = g_ansiCodePage.load(std::memory_order_relaxed);
  switch (codePage) {
    case kWindows1252CodePage: return Kind::kCp1252;
    case kLatin1CodePage: return Kind::kLatin1;
    case kUtf8CodePage: return Kind::kUtf8;
    default: return Kind::kUnknown;
  }
}

char16_t DecodeSingleByte(Kind kind, unsigned char b) {
  if (kind == Kind::kCp1252 && b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
  return b;
}

// The byte of a unit in a single-byte code page; false when the code page cannot hold it.
bool EncodeSingleByte(Kind kind, char16_t u, unsigned char &out) {
  if (kind == Kind::kLatin1) {
    if (u > 0xFF) return false;
    out = static_cast<unsigned char>(u);
    return true;
  }
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    out = static_cast<unsigned char>(u);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == u) {
      out = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Collects output: counts always, writes while there is room, notes an overflow.
template <typename T>
struct Sink {
  T *dst;
  int64_t cap;  // 0: count only
  int64_t n = 0;
  bool overflow = false;

  void Put(T v) {
    if (cap > 0) {
      if (n < cap)
        dst[n] = v;
      else
        overflow = true;
    }
    ++n;
  }
};

// Finishes a conversion by the Windows protocol.
template <typename T>
int Finish(const Sink<T> &sink) {
  if (sink.n > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(sink.n);
}

// UTF-8 decoding by the Unicode rule of maximal subparts: each maximal invalid subpart gives
// one U+FFFD. Returns false (invalid input) when strict and something was replaced.
bool DecodeUtf8(const unsigned char *s, int64_t len, Sink<char16_t> &out, bool strict) {
  for (int64_t i = 0; i < len;) {
    const Utf8Step step = NextUtf8(s + i, static_cast<size_t>(len - i));
    if (!step.valid && strict) return false;
    char16_t units[2];
    const size_t count = EncodeUtf16(step.code, units);
    for (size_t k = 0; k < count; ++k) out.Put(units[k]);
    i += static_cast<int64_t>(step.length);
  }
  return true;
}

// Unpaired surrogates become U+FFFD, or fail the conversion when strict.
bool EncodeUtf8(const char16_t *s, int64_t len, Sink<char> &out, bool strict) {
  for (int64_t i = 0; i < len;) {
    Utf16Step step = NextUtf16(s + i, static_cast<size_t>(len - i));
    if (IsSurrogate(step.code)) {
      if (strict) return false;
      step.code = kReplacementCharacter;
    }
    char bytes[4];
    const size_t count = custrel::EncodeUtf8(step.code, bytes);
    for (size_t k = 0; k < count; ++k) out.Put(bytes[k]);
    i += static_cast<int64_t>(step.length);
  }
  return true;
}

int64_t Length16(const char16_t *s) {
  int64_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The kind of the code page when the arguments of a conversion are sound (a source of srcLen
// units, -1 for one ending at its terminator; a target of dstLen units, 0 to ask for the size);
// otherwise Kind::kUnknown with the last error set to ERROR_INVALID_PARAMETER.
Kind CheckedKind(unsigned codePage, bool noSource, int srcLen, bool noTarget, int dstLen) {
  const Kind kind = KindOf(codePage);
  if (noSource || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && noTarget) ||
      kind == Kind::kUnknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Kind::kUnknown;
  }
  return kind;
}

}  // namespace

int MultiByteToWideChar(unsigned codePage, DWORD flags, const char *src, int srcLen, char16_t *dst,
                        int dstLen) {
  const Kind kind = CheckedKind(codePage, src == nullptr, srcLen, dst == nullptr, dstLen);
  if (kind == Kind::kUnknown) return 0;
  if (kind == Kind::kUtf8 && (flags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  int64_t len = srcLen == -1 ? static_cast<int64_t>(std::strlen(src)) + 1 : srcLen;
  const auto *s = reinterpret_cast<const unsigned char *>(src);
  Sink<char16_t> sink{dst, dstLen};
  if (kind == Kind::kUtf8) {
    if (!DecodeUtf8(s, len, sink, (flags & MB_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    for (int64_t i = 0; i < len; ++i) sink.Put(DecodeSingleByte(kind, s[i]));
  }
  return Finish(sink);
}

int WideCharToMultiByte(unsigned codePage, DWORD flags, const char16_t *src, int srcLen, char *dst,
                        int dstLen, const char *defaultChar, BOOL *usedDefault) {
  const Kind kind = CheckedKind(codePage, src == nullptr, srcLen, dst == nullptr, dstLen);
  if (kind == Kind::kUnknown) return 0;
  int64_t len = srcLen == -1 ? Length16(src) + 1 : srcLen;
  Sink<char> sink{dst, dstLen};
  if (kind == Kind::kUtf8) {
    if (defaultChar != nullptr || usedDefault != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (!EncodeUtf8(src, len, sink, (flags & WC_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    const char replacement = defaultChar != nullptr ? *defaultChar : '?';
    bool used = false;
    for (int64_t i = 0; i < len; ++i) {
      unsigned char b;
      if (EncodeSingleByte(kind, src[i], b)) {
        sink.Put(static_cast<char>(b));
      } else {
        sink.Put(replacement);
        used = true;
      }
    }
    if (usedDefault != nullptr) *usedDefault = used ? TRUE : FALSE;
  }
  return Finish(sink);
}

void SetAnsiCodePage(unsigned cp) {
  if (cp == kWindows1252CodePage || cp == kLatin1CodePage)
    g_ansiCodePage.store(cp, std::memory_order_relaxed);
}

unsigned GetAnsiCodePage() { return g_ansiCodePage.load(std::memory_order_relaxed); }

}  // namespace custrel::platform
