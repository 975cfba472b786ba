// KString: the engine's string of 16-bit text (UTF-16 units), shared between copies by a
// reference count and copied only when a copy is about to change (copy on write).
//
// The object holds one pointer, the address of its first character. In front of the characters,
// in the same heap block, lies a KStringData header (reference count, length, capacity); the
// characters are always followed by one zero unit. Every empty string that owns no buffer points
// to the shared empty buffer KString::kstr_InitData, whose count is -1.
//
// Formatting follows the Windows wide-printf conventions (see KFormatArg and KString::FormatV).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "custrel_export.h"
#include "foundation/wintypes.h"

class KString;
class KStringArray;

// The header in front of a string's characters.
struct KStringData {
  int32_t nRefs;         // number of strings sharing the buffer; -1 locked or the empty buffer
  int32_t nDataLength;   // length in characters, without the terminating zero
  int32_t nAllocLength;  // characters that fit before the terminating zero

  // The characters behind the header.
  char16_t *data() { return reinterpret_cast<char16_t *>(this + 1); }
};
static_assert(sizeof(KStringData) == 12, "the header is three 32-bit integers");

// The shared empty buffer: a header followed by a zero character.
struct KStringEmptyBuffer {
  KStringData header;
  char16_t zero[2];
};

// One argument of a formatting call, tagged with its real type.
//
// The variadic formatting templates (KString::Format and the logging helpers of other modules)
// turn each argument into a KFormatArg and hand the array to a non-template formatter such as
// KString::FormatV(format, args, count). A helper of another module follows the same pattern:
//
//   template <typename... Args> void Log(const char16_t *format, const Args &...args) {
//     const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
//     KString text;
//     text.FormatV(format, list, sizeof...(Args));
//     ...
//   }
//
// (the trailing KFormatArg() only keeps the array from being empty; it is not counted).
//
// Kinds and what they are made from:
//   Signed, Unsigned  every integer type and enum, with its width in bytes (bool and char count as
//                     integers; char16_t is a Char16)
//   Double            float, double, long double (kept as double)
//   Text16            char16_t const * (may be null) and a KString (its character pointer)
//   Text8             char const *, unsigned char const *, signed char const * (8-bit text)
//   Char16            char16_t
//   Pointer           any other object pointer and nullptr
// The object does not own text: a Text16 or Text8 argument must outlive the formatting call.
struct KFormatArg {
  enum Kind : uint8_t { None, Signed, Unsigned, Double, Text16, Text8, Char16, Pointer };

  Kind kind = None;
  uint8_t size = 0;  // width in bytes of an integer argument
  union {
    int64_t i;
    uint64_t u;
    double d;
    const char16_t *s16;
    const char *s8;
    const void *p;
    char16_t c;
  };

  constexpr KFormatArg() : i(0) {}

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char16_t> &&
                                             std::is_signed_v<T>,
                                         int> = 0>
  constexpr KFormatArg(T v) : kind(Signed), size(sizeof(T)), i(static_cast<int64_t>(v)) {}

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char16_t> &&
                                             !std::is_signed_v<T>,
                                         int> = 0>
  constexpr KFormatArg(T v) : kind(Unsigned), size(sizeof(T)), u(static_cast<uint64_t>(v)) {}

  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  constexpr KFormatArg(T v) : KFormatArg(static_cast<std::underlying_type_t<T>>(v)) {}

  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  constexpr KFormatArg(T v) : kind(Double), size(sizeof(double)), d(static_cast<double>(v)) {}

  constexpr KFormatArg(char16_t v) : kind(Char16), size(sizeof(char16_t)), c(v) {}
  constexpr KFormatArg(const char16_t *v) : kind(Text16), size(sizeof(void *)), s16(v) {}
  constexpr KFormatArg(char16_t *v) : kind(Text16), size(sizeof(void *)), s16(v) {}
  constexpr KFormatArg(const char *v) : kind(Text8), size(sizeof(void *)), s8(v) {}
  constexpr KFormatArg(char *v) : kind(Text8), size(sizeof(void *)), s8(v) {}
  KFormatArg(const unsigned char *v)
      : kind(Text8), size(sizeof(void *)), s8(reinterpret_cast<const char *>(v)) {}
  KFormatArg(unsigned char *v)
      : kind(Text8), size(sizeof(void *)), s8(reinterpret_cast<const char *>(v)) {}
  KFormatArg(const signed char *v)
      : kind(Text8), size(sizeof(void *)), s8(reinterpret_cast<const char *>(v)) {}
  KFormatArg(signed char *v)
      : kind(Text8), size(sizeof(void *)), s8(reinterpret_cast<const char *>(v)) {}
  constexpr KFormatArg(std::nullptr_t) : kind(Pointer), size(sizeof(void *)), p(nullptr) {}
  template <typename T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char16_t> &&
                                             !std::is_same_v<std::remove_cv_t<T>, char> &&
                                             !std::is_same_v<std::remove_cv_t<T>, unsigned char> &&
                                             !std::is_same_v<std::remove_cv_t<T>, signed char>,
                                         int> = 0>
  constexpr KFormatArg(T *v) : kind(Pointer), size(sizeof(void *)), p(v) {}
  // A KString passes as its text.
  KFormatArg(const KString &v);
};

// A new string of both texts (a null right text appends nothing).
CUSTREL_API KString operator+(const KString &left, const char16_t *right);

class CUSTREL_API KString {
 public:
  // Construction and assignment.
  KString();
  KString(const char16_t *text);
  // The pointer is taken as a pointer to 16-bit text (no code-page conversion).
  KString(const unsigned char *text);
  KString(const KString &other);
  KString(char16_t ch, int count);
  // The value in fixed-point notation with the given number of digits after the point.
  KString(double value, int digits);
  ~KString();

  void Init();
  KString &operator=(const KString &other);
  KString &operator=(const char16_t *text);
  KString &operator=(const unsigned char *text);

  // Access.
  int GetLength() const { return GetData()->nDataLength; }
  int GetAllocLength() const { return GetData()->nAllocLength; }
  BOOL IsEmpty() const { return GetData()->nDataLength == 0; }
  char16_t GetAt(int index) const { return m_pchData[index]; }
  // Any integer type as index, so that an unsigned index does not compete with the built-in
  // subscript of the character pointer.
  template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  char16_t operator[](I index) const {
    return m_pchData[index];
  }
  operator const char16_t *() const { return m_pchData; }
  void SetAt(int index, char16_t ch);
  // Exact comparison unit by unit (a null pointer counts as empty).
  bool operator==(const char16_t *text) const;
  bool operator!=(const char16_t *text) const;
  static int SafeStrlen(const char16_t *text);

  // Appending.
  KString &operator+=(const char16_t *text);
  KString &operator+=(char16_t ch);
  KString operator+(char16_t ch) const;
  friend KString operator+(const KString &left, const char16_t *right);

  // Direct access to the buffer.
  char16_t *GetBuffer(int minLength);
  char16_t *GetBufferSetLength(int length);
  void ReleaseBuffer(int length = -1);
  void FreeExtra();
  char16_t *LockBuffer();
  void UnlockBuffer();
  void Empty();

  // Search: a character index or -1.
  int Find(char16_t ch) const;
  int Find(char16_t ch, int start) const;
  int Find(const char16_t *text) const;
  int Find(const char16_t *text, int start) const;
  int ReverseFind(char16_t ch) const;

  // Editing.
  int Replace(char16_t oldCh, char16_t newCh);
  int Replace(const char16_t *oldText, const char16_t *newText);
  void ReplaceNoCase(const char16_t *oldText, const char16_t *newText);
  int Insert(int index, char16_t ch);
  int Insert(int index, const char16_t *text);
  KString &MakeUpper();
  KString &MakeLower();
  void TrimLeft();
  void TrimRight();
  void TrimLeft(char16_t ch);
  void TrimRight(char16_t ch);
  void TrimRight(const char16_t *set);
  void RemoveLastSymbol(char16_t ch);
  void RemoveLastPathSymbol();
  void CheckCorrectPath();
  // The free IsSubFolder with this string as the folder: path begins with it without regard to
  // case, is longer, and has a separator where the folder ends ("C:\ab" is not inside "C:\a").
  int IsSubFolder(const char16_t *path) const;

  // Sub-strings and splitting.
  KString Left(int count) const;
  KString Right(int count) const;
  KString Mid(int first) const;
  KString Mid(int first, int count) const;
  // This string becomes the characters of src at indexes from - 1 through to, both included.
  void Substr(const char16_t *src, int from, int to);
  int DivideOnParts(KStringArray &array, char16_t separator) const;
  int GetNextFormBlock(KString &out, int n, char16_t separator) const;
  KString GetLimitSubStr(char16_t separator, int n) const;

  // Numbers, sizes and GUIDs.
  int IsNumber() const;
  double GetDoubleSum() const;
  void InsertThousandSeparator(char16_t separator);
  // This string becomes the value in decimal with ',' every three digits; returns it.
  KString &FormatBigNumber(uint64_t value);
  // This string becomes the value in fixed point with ',' every three digits; returns it.
  KString &FormatStrSum(double value, int digits);
  static KString FormatSize(uint64_t size);
  static KString FormatGUID(const GUID &guid);
  static int ConvertStringToGUID(const char16_t *text, GUID *guid);
  static KString GenerateUniqueID();

  // Formatting by the Windows wide-printf rules: %s 16-bit text ("(null)" for null), %S and %hs
  // 8-bit text in the ANSI code page, %ls and %ws 16-bit text, %c a 16-bit character, %C and %hc
  // an 8-bit character; d i u x X o with the size prefixes h, l, ll, I32, I64, I, j, z, t (32 bits
  // when none is given; the format decides the width, so a 64-bit argument to %d is cut to
  // 32 bits); e E f F g G a A; %p; %%; flags "-+0 #", width and precision, also "*". %n prints
  // nothing. Numbers use the C locale's '.'. The result is never cut.
  // Where an argument's real type differs from what the conversion reads, the argument is read by
  // its value: text prints as text whatever its width, an integer given to a floating conversion
  // is converted to a double, a double given to an integer conversion is truncated (0 when out of
  // range), a missing argument counts as zero (null text prints "(null)").
  template <typename... Args>
  KString &Format(const char16_t *format, const Args &...args) {
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    return FormatV(format, list, sizeof...(Args));
  }
  KString &FormatV(const char16_t *format, const KFormatArg *args, size_t count);

  // Conversion from bytes in a code page (0 the ANSI code page, 65001 UTF-8).
  void InitFromANSI(const char *bytes, unsigned codePage);
  static KString GetStringFromANSI(const char *bytes, unsigned codePage);
  // Plain copies of 16-bit text; the count is not used.
  void InitFromUNICODE(const char16_t *text, unsigned count);
  static KString GetStringFromUNICODE(const char16_t *text, unsigned count);

  // The shared empty buffer (count -1, length 0, capacity 0, then a zero character).
  static KStringEmptyBuffer kstr_InitData;

 protected:
  char16_t *m_pchData;

  KStringData *GetData() const { return reinterpret_cast<KStringData *>(m_pchData) - 1; }
  bool IsInitData() const { return GetData() == &kstr_InitData.header; }
  void AllocBuffer(int length);
  void Release();
  static void Release(KStringData *data);
  static void FreeData(KStringData *data);
  void CopyBeforeWrite();
  void AllocBeforeWrite(int length);
  void AssignCopy(int length, const char16_t *text);
  void AllocCopy(KString &target, int count, int index, int extra) const;
  void ConcatCopy(int length1, const char16_t *text1, int length2, const char16_t *text2);
  void ConcatInPlace(int length, const char16_t *text);
};

static_assert(sizeof(KString) == sizeof(void *), "a KString is one pointer");

inline KFormatArg::KFormatArg(const KString &v)
    : kind(Text16), size(sizeof(void *)), s16(static_cast<const char16_t *>(v)) {}

// The case tables: 65,536 entries mapping every 16-bit unit to its upper-case form (upper not 0)
// or lower-case form (upper 0). Built once, from the "C.UTF-8" locale.
CUSTREL_C_API const char16_t *GetQuickCharTable(int upper);
// Compares the upper-case forms unit by unit; -1, 0 or 1. '_' sorts after every letter.
// A null pointer counts as an empty text.
CUSTREL_C_API int CompareStringsNoCase(const char16_t *a, const char16_t *b);
// Compares at most n units the same way; 0 for n = 0, otherwise the difference of the upper-case
// forms at the first unit that differs, at the end of a, or at the n-th unit.
CUSTREL_C_API int CompareStringsNoCaseLen(const char16_t *a, const char16_t *b, unsigned n);

// Debug output: does nothing.
template <typename... Args>
inline void PrintDebugString(const char16_t *, const Args &...) {}
