// KString: buffer sharing, copy on write, locking, editing, search, numbers, GUIDs and case.
#include "foundation/kstring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kstring_internal.h"
#include "foundation/kstringarray.h"
#include "support/helper_process.h"

namespace {

// The conversion operator yields a pointer to the first character, and the header lies directly in
// front of it, so stepping back one KStringData reaches the counts. The result is valid only while
// the string keeps that buffer; the tests call this again after each change.
const KStringData *Header(const KString &s) {
  return reinterpret_cast<const KStringData *>(static_cast<const char16_t *>(s)) - 1;
}

// UTF-8 form of a string, for readable expectations.
std::string U8(const char16_t *s) {
  std::string out;
  // A null pointer gives an empty result. The loop ends at the first zero, so text behind a zero
  // inside the length is not shown.
  for (; s && *s; ++s) {
    char32_t c = *s;
    // Reading s[1] stays in bounds: s[0] is not zero, so s[1] is at worst the terminator, which
    // fails the range test. A surrogate without its partner falls through to the three-byte form.
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      // The low half is already used; without this step it would be written a second time as a
      // character of its own.
      ++s;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // é, 0xE9, becomes C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // €, 0x20AC, becomes E2 82 AC.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      // 0x1F600 becomes F0 9F 98 80.
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Compares addresses, not lengths: a string of length 0 that still has a private buffer is not
// "empty" here.
bool IsEmptyBuffer(const KString &s) { return Header(s) == &KString::kstr_InitData.header; }

TEST(KStringBuffer, LayoutEmptyBufferAndSharing) {
  // The object is a single pointer; lengths and reference count live in the buffer header.
  static_assert(sizeof(KString) == sizeof(void *));
  // A count of -1 marks a buffer that is not reference counted. Locked buffers carry the same
  // value.
  EXPECT_EQ(KString::kstr_InitData.header.nRefs, -1);
  EXPECT_EQ(KString::kstr_InitData.header.nDataLength, 0);
  EXPECT_EQ(KString::kstr_InitData.header.nAllocLength, 0);

  KString empty, fromNull(static_cast<const char16_t *>(nullptr)), fromEmpty(u""), none(u'x', 0);
  for (const KString *s : {&empty, &fromNull, &fromEmpty, &none}) {
    EXPECT_TRUE(IsEmptyBuffer(*s));
    EXPECT_EQ(static_cast<const char16_t *>(*s)[0], 0);
  }
  KString emptyCopy(empty);  // copying an empty string allocates nothing
  EXPECT_TRUE(IsEmptyBuffer(emptyCopy));
  // Still -1 after five strings have used it: neither taking nor copying the empty buffer touches
  // its count.
  EXPECT_EQ(KString::kstr_InitData.header.nRefs, -1);

  KString hello(u"hello");
  EXPECT_EQ(hello.GetLength(), 5);
  EXPECT_EQ(hello.GetAllocLength(), 8);  // n + 3
  EXPECT_EQ(Header(hello)->nRefs, 1);
  EXPECT_EQ(KString(u'z', 4).GetAllocLength(), 7);

  KString copy(hello);
  // Equal text pointers prove that the copy shares the buffer instead of duplicating the
  // characters.
  EXPECT_EQ(static_cast<const char16_t *>(copy), static_cast<const char16_t *>(hello));
  EXPECT_EQ(Header(hello)->nRefs, 2);
  KString assigned;
  assigned = hello;
  EXPECT_EQ(Header(hello)->nRefs, 3);
  assigned = assigned;  // same buffer: nothing
  EXPECT_EQ(Header(hello)->nRefs, 3);

  // The buffer has three owners here. The write moves copy to its own buffer, which leaves hello
  // and assigned: 3 - 1 = 2.
  copy.SetAt(0, u'j');  // copy before write
  EXPECT_EQ(U8(copy), "jello");
  EXPECT_EQ(U8(hello), "hello");
  EXPECT_EQ(Header(hello)->nRefs, 2);
  EXPECT_EQ(Header(copy)->nRefs, 1);
  copy.SetAt(2, 0);  // a zero cuts the length
  EXPECT_EQ(copy.GetLength(), 2);
  copy.SetAt(7, u'x');  // outside the text: nothing
  EXPECT_EQ(U8(copy), "je");

  // The unsigned char constructor takes 16-bit text.
  const char16_t wide[] = u"ab";
  // The pointer type says bytes, but the data is read as UTF-16 units. Read as single bytes, the
  // zero half of the first unit would end the text early.
  KString fromBytes(reinterpret_cast<const unsigned char *>(wide));
  EXPECT_EQ(U8(fromBytes), "ab");
  fromBytes = reinterpret_cast<const unsigned char *>(u"xyz");
  EXPECT_EQ(U8(fromBytes), "xyz");
}

TEST(KStringBuffer, AssignmentReusesPrivateBuffer) {
  KString s(u"abcdefgh");
  // Kept to show that a shorter text is written into the same buffer: eight characters were
  // allocated with room for 11, and three fit.
  const char16_t *before = s;
  s = u"xyz";
  EXPECT_EQ(static_cast<const char16_t *>(s), before);
  EXPECT_EQ(U8(s), "xyz");
  // Source and destination overlap, so the assignment must neither release the buffer nor
  // overwrite characters before it has read them.
  s = static_cast<const char16_t *>(s) + 1;  // text inside its own buffer
  EXPECT_EQ(U8(s), "yz");
  s = static_cast<const char16_t *>(nullptr);
  EXPECT_EQ(s.GetLength(), 0);
  KString shared(u"abc"), other(shared);
  // The new text goes to a buffer of its own, and giving up the old one brings its count from 2
  // back to 1.
  other = u"q";  // shared: a new buffer
  EXPECT_EQ(U8(shared), "abc");
  EXPECT_EQ(Header(shared)->nRefs, 1);
  EXPECT_TRUE(s == u"");
  EXPECT_TRUE(shared == u"abc");
  EXPECT_FALSE(shared == u"abC");
  EXPECT_TRUE(shared != u"ab");
  // A null pointer compares equal to an empty string.
  EXPECT_TRUE(KString() == nullptr);
}

TEST(KStringBuffer, LockedBuffer) {
  KString s(u"locked");
  // Locking sets the count to -1, which takes the buffer out of sharing. Whoever holds p may write
  // through it, so no other string may point at the same characters.
  char16_t *p = s.LockBuffer();
  EXPECT_EQ(Header(s)->nRefs, -1);
  KString copy(s);  // a copy of a locked string is private
  EXPECT_NE(static_cast<const char16_t *>(copy), static_cast<const char16_t *>(s));
  EXPECT_EQ(Header(copy)->nRefs, 1);
  EXPECT_EQ(Header(s)->nRefs, -1);
  KString other;
  other = s;
  EXPECT_NE(static_cast<const char16_t *>(other), p);

  // The temporary's buffer could have been shared, but p must stay valid until the unlock, so the
  // three characters are copied into the locked buffer.
  s = KString(u"abc");  // assigning to a locked string copies into its own buffer
  EXPECT_EQ(static_cast<const char16_t *>(s), p);
  EXPECT_EQ(U8(s), "abc");
  EXPECT_EQ(Header(s)->nRefs, -1);

  // An unlocked string would go back to the static empty buffer, as full does below; a locked one
  // only sets its length to 0.
  s.Empty();  // keeps the locked buffer
  EXPECT_EQ(static_cast<const char16_t *>(s), p);
  EXPECT_EQ(s.GetLength(), 0);
  s.UnlockBuffer();
  EXPECT_EQ(Header(s)->nRefs, 1);
  // The length is already 0, so the call leaves the private buffer in place. A string can thus be
  // empty without using the static empty buffer.
  s.Empty();  // nothing at length 0
  EXPECT_EQ(static_cast<const char16_t *>(s), p);

  KString none;
  // Locking and unlocking an empty string must leave the static buffer's count at -1. A count of 1
  // there would make a buffer used by all empty strings look privately owned.
  none.LockBuffer();
  none.UnlockBuffer();
  EXPECT_EQ(KString::kstr_InitData.header.nRefs, -1);
  KString full(u"x");
  full.Empty();
  EXPECT_TRUE(IsEmptyBuffer(full));
}

TEST(KStringBuffer, GetBufferReleaseBufferFreeExtra) {
  KString s(u"abc"), shared(s);
  // The buffer is shared, so a private one is made even though only three characters are in use.
  // The capacity is 10 + 3 = 13, and the old text and length are carried over.
  char16_t *p = s.GetBuffer(10);
  EXPECT_NE(p, static_cast<const char16_t *>(shared));
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(s.GetAllocLength(), 13);
  // Ten digits and the terminator make 11 units. Writing through the pointer does not update the
  // length; ReleaseBuffer has to follow.
  std::memcpy(p, u"0123456789", 11 * sizeof(char16_t));
  // Without an argument the length is found by searching for the terminator, here 10; with an
  // argument the text is cut to that length.
  s.ReleaseBuffer();
  EXPECT_EQ(U8(s), "0123456789");
  s.ReleaseBuffer(4);
  EXPECT_EQ(U8(s), "0123");
  EXPECT_EQ(U8(shared), "abc");

  EXPECT_EQ(s.GetBuffer(2), static_cast<const char16_t *>(s));  // private and large enough
  // Sets the length at once and writes the terminator behind it. The characters between the old
  // and the new length are not checked, as nothing defines them here.
  s.GetBufferSetLength(6);
  EXPECT_EQ(s.GetLength(), 6);
  EXPECT_EQ(s[6], 0);

  // Shrinks the capacity from 13 to the usual spare room: 6 + 3 = 9.
  s.FreeExtra();
  EXPECT_EQ(s.GetAllocLength(), 9);
  KString empty;
  EXPECT_EQ(empty.GetBuffer(0)[0], 0);
  empty.ReleaseBuffer(0);
  EXPECT_TRUE(IsEmptyBuffer(empty));
  KString buffer;
  // Four units: "hey" and its terminator, which ReleaseBuffer(-1) needs to find the length.
  std::memcpy(buffer.GetBuffer(5), u"hey", 4 * sizeof(char16_t));
  buffer.ReleaseBuffer(-1);
  EXPECT_EQ(U8(buffer), "hey");
}

TEST(KStringBuffer, Appending) {
  KString s(u"ab");
  const char16_t *p = s;
  // "ab" has room for 2 + 3 = 5 characters, and "abcde" is exactly 5. The next append exceeds it,
  // so p is not compared again.
  s += u"cde";  // fits the 3 spare characters
  EXPECT_EQ(static_cast<const char16_t *>(s), p);
  s += u'f';
  EXPECT_EQ(U8(s), "abcdef");
  s += static_cast<const char16_t *>(nullptr);
  // The source is the buffer being extended. If a larger one is needed, the old characters must
  // stay alive until they have been copied twice.
  s += s;  // its own text
  EXPECT_EQ(U8(s), "abcdefabcdef");
  KString shared(s);
  shared += u"!";
  EXPECT_EQ(U8(s), "abcdefabcdef");
  EXPECT_EQ(U8(shared), "abcdefabcdef!");
  EXPECT_EQ(U8(KString(u"x") + u"yz"), "xyz");
  EXPECT_EQ(U8(KString(u"x") + u'y'), "xy");
  EXPECT_EQ(U8(KString() + static_cast<const char16_t *>(nullptr)), "");
  EXPECT_EQ(KString::SafeStrlen(nullptr), 0);
  EXPECT_EQ(KString::SafeStrlen(u"four"), 4);
}

TEST(KStringEdit, Search) {
  const KString s(u"abcabc");
  EXPECT_EQ(s.Find(u'b'), 1);
  // The search starts at index 2 and so misses the 'b' at 1, but the result still counts from the
  // beginning of the string.
  EXPECT_EQ(s.Find(u'b', 2), 4);
  EXPECT_EQ(s.Find(u'c', 6), -1);  // start equal to the length
  EXPECT_EQ(s.Find(u'z'), -1);
  EXPECT_EQ(s.Find(u"ca"), 2);
  EXPECT_EQ(s.Find(u"bc", 2), 4);
  EXPECT_EQ(s.Find(u"bc", 6), -1);
  EXPECT_EQ(s.Find(u"abcd"), -1);
  EXPECT_EQ(s.Find(static_cast<const char16_t *>(nullptr)), -1);
  EXPECT_EQ(s.ReverseFind(u'a'), 3);
  EXPECT_EQ(s.ReverseFind(u'q'), -1);
  EXPECT_EQ(KString().Find(u'a', 0), -1);
}

TEST(KStringEdit, Replace) {
  KString s(u"aaaa");
  // Matches do not overlap and new text is not searched again: "aaaa" has matches at 0 and 2, and
  // the resulting "aa" is left alone.
  EXPECT_EQ(s.Replace(u"aa", u"a"), 2);
  EXPECT_EQ(U8(s), "aa");
  // An empty or null search text replaces nothing; an empty one would otherwise match at every
  // position.
  EXPECT_EQ(s.Replace(u"", u"x"), 0);
  EXPECT_EQ(s.Replace(static_cast<const char16_t *>(nullptr), u"x"), 0);
  EXPECT_EQ(s.Replace(u"b", u"x"), 0);
  EXPECT_EQ(U8(s), "aa");

  KString path(u"C:\\a\\b"), shared(path);
  EXPECT_EQ(path.Replace(u"\\", u"\\\\"), 2);  // the search goes on behind the new text
  EXPECT_EQ(U8(path), "C:\\\\a\\\\b");
  EXPECT_EQ(U8(shared), "C:\\a\\b");
  // A null replacement deletes each match.
  EXPECT_EQ(path.Replace(u"\\\\", static_cast<const char16_t *>(nullptr)), 2);
  EXPECT_EQ(U8(path), "C:ab");

  EXPECT_EQ(shared.Replace(u'\\', u'/'), 2);
  EXPECT_EQ(U8(shared), "C:/a/b");
  // Replacing a character by itself reports 0, although the character occurs twice.
  EXPECT_EQ(shared.Replace(u'/', u'/'), 0);
  EXPECT_EQ(KString().Replace(u'a', u'b'), 0);
  KString list(u"a|b|");
  // SetAt with a zero cuts the string, while Replace with a zero keeps the length, which allows
  // lists separated by zeros.
  EXPECT_EQ(list.Replace(u'|', 0), 2);  // zeros stay inside the length
  EXPECT_EQ(list.GetLength(), 4);
  EXPECT_EQ(list[3], 0);

  KString mixed(u"One one ONE two");
  mixed.ReplaceNoCase(u"one", u"1");
  EXPECT_EQ(U8(mixed), "1 1 1 two");
  KString grow(u"xXx");
  // Three matches regardless of case, each turned into two characters, give six. Searching the
  // inserted text again would never end.
  grow.ReplaceNoCase(u"x", u"xx");  // the next test is behind the inserted text
  EXPECT_EQ(U8(grow), "xxxxxx");
  grow.ReplaceNoCase(u"", u"q");
  EXPECT_EQ(U8(grow), "xxxxxx");
}

TEST(KStringEdit, InsertTrimAndPaths) {
  KString s(u"ace");
  EXPECT_EQ(s.Insert(1, u'b'), 4);
  // Positions outside the text are moved to the nearest end: -5 inserts in front, 99 appends. The
  // return value is the new length, also when null inserts nothing.
  EXPECT_EQ(s.Insert(-5, u"_"), 5);
  EXPECT_EQ(s.Insert(99, u"!!"), 7);
  EXPECT_EQ(s.Insert(3, static_cast<const char16_t *>(nullptr)), 7);
  EXPECT_EQ(U8(s), "_abce!!");

  KString t(u"  \tx \t ");
  t.TrimRight();
  EXPECT_EQ(U8(t), "  \tx \t");  // tabs stay
  t.TrimLeft();
  EXPECT_EQ(U8(t), "\tx \t");
  // The argument is a set of characters in no particular order, not a suffix.
  t.TrimRight(u"\t ");
  EXPECT_EQ(U8(t), "\tx");
  KString dots(u"..a..");
  dots.TrimLeft(u'.');
  dots.TrimRight(u'.');
  EXPECT_EQ(U8(dots), "a");

  KString folder(u"C:\\data");
  // Adds the closing backslash only when it is missing, so repeated calls are harmless.
  folder.CheckCorrectPath();
  EXPECT_EQ(U8(folder), "C:\\data\\");
  folder.CheckCorrectPath();
  EXPECT_EQ(U8(folder), "C:\\data\\");
  // The string is the parent and the argument the candidate; the common beginning is compared
  // without regard to case.
  EXPECT_EQ(folder.IsSubFolder(u"c:\\DATA\\x"), 1);
  EXPECT_EQ(folder.IsSubFolder(u"C:\\data\\"), 0);  // not longer
  EXPECT_EQ(folder.IsSubFolder(u"C:\\other\\x"), 0);
  EXPECT_EQ(folder.IsSubFolder(nullptr), 0);
  folder.RemoveLastPathSymbol();
  EXPECT_EQ(U8(folder), "C:\\data");
  // Removes the last character only if it equals the argument; 'x' does not match the final 'a'.
  folder.RemoveLastSymbol(u'x');
  EXPECT_EQ(U8(folder), "C:\\data");
  KString empty;
  // An empty path stays empty instead of turning into "\", which would name a root folder.
  empty.CheckCorrectPath();
  EXPECT_TRUE(IsEmptyBuffer(empty));
}

TEST(KStringEdit, SubStrings) {
  const KString s(u"hello");
  // A negative start becomes 0 without shortening the count, so {-2, 2} gives "he" and not "". A
  // count past the end is cut: {3, 10} leaves 5 - 3 = 2 characters.
  struct Case {
    int first, count;
    const char *want;
  } cases[] = {{0, 5, "hello"}, {1, 3, "ell"}, {7, 3, ""}, {3, 10, "lo"},
               {-2, 2, "he"},   {2, -1, ""},   {5, 1, ""}};
  for (const Case &c : cases)
    EXPECT_EQ(U8(s.Mid(c.first, c.count)), c.want) << c.first << "," << c.count;
  EXPECT_EQ(U8(s.Mid(2)), "llo");
  EXPECT_EQ(U8(s.Mid(9)), "");
  EXPECT_EQ(U8(s.Left(2)), "he");
  EXPECT_EQ(U8(s.Left(-1)), "");
  EXPECT_EQ(U8(s.Right(3)), "llo");
  // Whole-string results share the buffer.
  EXPECT_EQ(static_cast<const char16_t *>(s.Left(10)), static_cast<const char16_t *>(s));
  EXPECT_EQ(static_cast<const char16_t *>(s.Right(5)), static_cast<const char16_t *>(s));
  EXPECT_EQ(static_cast<const char16_t *>(s.Mid(0, 5)), static_cast<const char16_t *>(s));

  KString sub;
  // The two positions count differently: the first from 1, the last from 0 and inclusive. So 2, 3
  // takes indexes 1 to 3, a first of 0 also starts at index 0, and 4, 2 is empty because index 3
  // lies behind 2.
  sub.Substr(u"abcdef", 2, 3);  // indexes 1 through 3
  EXPECT_EQ(U8(sub), "bcd");
  sub.Substr(u"abc", 0, 9);
  EXPECT_EQ(U8(sub), "abc");
  sub.Substr(u"abc", 4, 2);
  EXPECT_EQ(U8(sub), "");
  const char16_t unterminated[3] = {u'x', u'y', u'z'};  // only indexes up to "to" are read
  sub.Substr(unterminated, 1, 1);
  EXPECT_EQ(U8(sub), "xy");
}

TEST(KStringEdit, FormBlocks) {
  const KString s(u"a;bb;;c");
  KString out(u"old");
  EXPECT_EQ(s.GetNextFormBlock(out, 0, u';'), 1);
  EXPECT_EQ(U8(out), "a");
  EXPECT_EQ(s.GetNextFormBlock(out, 1, u';'), 1);
  EXPECT_EQ(U8(out), "bb");
  // Two separators in a row enclose an empty block that exists: the result is 1, which tells it
  // apart from a block past the end.
  EXPECT_EQ(s.GetNextFormBlock(out, 2, u';'), 1);
  EXPECT_EQ(U8(out), "");
  EXPECT_EQ(s.GetNextFormBlock(out, 3, u';'), 1);
  EXPECT_EQ(U8(out), "c");
  out = u"kept";
  EXPECT_EQ(s.GetNextFormBlock(out, 4, u';'), 0);
  EXPECT_EQ(U8(out), "kept");
  // Returns the block itself, so an empty block and a missing one look the same; use
  // GetNextFormBlock where that matters.
  EXPECT_EQ(U8(s.GetLimitSubStr(u';', 3)), "c");
  EXPECT_EQ(U8(s.GetLimitSubStr(u';', 9)), "");
  EXPECT_EQ(U8(KString(u"x;").GetLimitSubStr(u';', 1)), "");

  KStringArray parts;
  parts.Add(u"kept");
  // The result is the array's size afterwards, not the number of parts: one old entry plus "a",
  // "b" and the empty part behind the last ';'.
  EXPECT_EQ(KString(u"a;b;").DivideOnParts(parts, u';'), 4);  // appended, not cleared
  ASSERT_EQ(parts.GetSize(), 4);
  EXPECT_EQ(U8(parts[1]), "a");
  EXPECT_EQ(U8(parts[2]), "b");
  EXPECT_EQ(U8(parts[3]), "");
  // An empty string has no parts and returns 0, even though the array holds four entries.
  EXPECT_EQ(KString().DivideOnParts(parts, u';'), 0);
  EXPECT_EQ(parts.GetSize(), 4);
  KStringArray one;
  EXPECT_EQ(KString(u";").DivideOnParts(one, u';'), 2);
}

TEST(KStringEdit, CaseMappingAndComparison) {
  KString s(u"Straße Ärger ÿ ǆ ω i");
  KString shared(s);
  s.MakeUpper();
  EXPECT_EQ(U8(s), "STRAßE ÄRGER Ÿ Ǆ Ω I");  // one unit for one unit: ß stays
  EXPECT_EQ(U8(shared), "Straße Ärger ÿ ǆ ω i");
  s.MakeLower();
  EXPECT_EQ(U8(s), "straße ärger ÿ ǆ ω i");

  // The tables are indexed by UTF-16 unit; 0 selects lower case, and 1 as well as 5 give upper
  // case. Surrogates map to themselves, so characters outside the 16-bit range survive case
  // mapping.
  const char16_t *upper = GetQuickCharTable(1);
  const char16_t *lower = GetQuickCharTable(0);
  EXPECT_EQ(upper[u'a'], u'A');
  EXPECT_EQ(lower[u'Z'], u'z');
  EXPECT_EQ(upper[u'_'], u'_');
  EXPECT_EQ(upper[0xD800], 0xD800);
  EXPECT_EQ(upper[u'я'], u'Я');
  EXPECT_EQ(GetQuickCharTable(5), upper);

  // Letters are compared in upper case, which decides where '_' (0x5F) sorts: behind 'Z' (0x5A).
  // In lower case, 'z' (0x7A) would be the greater one. Null counts as empty.
  struct Case {
    const char16_t *a, *b;
    int want;
  } cases[] = {
      {u"abc", u"ABC", 0}, {u"Äpfel", u"äPFEL", 0}, {u"a", u"b", -1},   {u"B", u"a", 1},
      {u"ab", u"abc", -1}, {u"abc", u"ab", 1},      {u"_", u"z", 1},    {u"a_b", u"aZb", 1},
      {u"", u"", 0},       {nullptr, u"", 0},       {u"x", nullptr, 1}, {u"Ω", u"ω", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CompareStringsNoCase(c.a, c.b), c.want) << U8(c.a) << " vs " << U8(c.b);
  }
  EXPECT_EQ(CompareStringsNoCaseLen(u"abcX", u"ABCy", 3), 0);
  // This function returns the difference of the upper-case units, not just -1, 0 or 1. A text that
  // ends early counts as 0 there, hence -'C' in the next check.
  EXPECT_EQ(CompareStringsNoCaseLen(u"abcX", u"ABCy", 4), int(u'X') - int(u'Y'));
  EXPECT_EQ(CompareStringsNoCaseLen(u"ab", u"abc", 5), -int(u'C'));
  EXPECT_EQ(CompareStringsNoCaseLen(u"ab", u"ab", 5), 0);
  EXPECT_EQ(CompareStringsNoCaseLen(u"a", u"b", 0), 0);
  EXPECT_EQ(CompareStringsNoCaseLen(u"_", u"a", 1), int(u'_') - int(u'A'));
}

// The tables are the same whatever the process locale says when they are built.
CUSTREL_TEST_HELPER(case_tables_in_turkish_locale) {
  // Turkish pairs 'i' with a dotted capital and 'I' with a dotless small letter, so tables built
  // from the locale would fail here. Set the locale before the first table request; 77 tells the
  // test to skip.
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) return 77;
  const char16_t *upper = GetQuickCharTable(1);
  const char16_t *lower = GetQuickCharTable(0);
  return (upper[u'i'] == u'I' && lower[u'I'] == u'i') ? 0 : 1;
}

TEST(KStringEdit, CaseTablesIgnoreProcessLocale) {
  const int rc = custrel_test::RunHelper("case_tables_in_turkish_locale");
  if (rc == 77) GTEST_SKIP() << "no tr_TR.UTF-8 locale on this system";
  EXPECT_EQ(rc, 0);
}

TEST(KStringNumbers, NumbersAndSums) {
  // A leading minus is allowed and an empty string counts as a number, but a decimal point or a
  // trailing space does not.
  EXPECT_EQ(KString(u"-12").IsNumber(), 1);
  EXPECT_EQ(KString().IsNumber(), 1);
  EXPECT_EQ(KString(u"1.5").IsNumber(), 0);
  EXPECT_EQ(KString(u"1 ").IsNumber(), 0);

  // Commas are skipped, as are leading spaces, and reading stops at the first character that
  // cannot continue the number: "-2.25e2xyz" gives -225. No number at all gives 0.
  EXPECT_DOUBLE_EQ(KString(u"1,234,567.5").GetDoubleSum(), 1234567.5);
  EXPECT_DOUBLE_EQ(KString(u"  -2.25e2xyz").GetDoubleSum(), -225.0);
  EXPECT_DOUBLE_EQ(KString(u"abc").GetDoubleSum(), 0.0);
  EXPECT_DOUBLE_EQ(KString().GetDoubleSum(), 0.0);

  EXPECT_EQ(U8(KString(3.14159, 2)), "3.14");
  // 2.5 lies exactly between 2 and 3, and the tie goes to the even digit. A negative digit count,
  // as in the next check, gives no decimals.
  EXPECT_EQ(U8(KString(2.5, 0)), "2");
  EXPECT_EQ(U8(KString(1.0, -3)), "1");
  EXPECT_EQ(U8(KString().FormatStrSum(1234567.891, 2)), "1,234,567.89");
  EXPECT_EQ(U8(KString().FormatStrSum(-123456.0, 1)), "-123,456.0");  // no ',' behind the sign
  EXPECT_EQ(U8(KString().FormatStrSum(999.0, 0)), "999");
  EXPECT_EQ(U8(KString().FormatBigNumber(0)), "0");
  EXPECT_EQ(U8(KString().FormatBigNumber(1000)), "1,000");
  // The largest 64-bit value, to show that no digit is lost to a signed or floating-point step.
  EXPECT_EQ(U8(KString().FormatBigNumber(18446744073709551615ull)), "18,446,744,073,709,551,615");
  KString text(u"12345");
  text.InsertThousandSeparator(u'\'');
  EXPECT_EQ(U8(text), "12'345");

  EXPECT_EQ(U8(KString::FormatSize(0)), "0 KB");
  // Sizes are rounded down: 1048575 bytes are just under 1024 KB and show as 1,023. Megabytes
  // start at exactly 1048576 bytes and are the largest unit used here, even for 5,000.
  EXPECT_EQ(U8(KString::FormatSize(1048575)), "1,023 KB");
  EXPECT_EQ(U8(KString::FormatSize(1048576)), "1 MB");
  EXPECT_EQ(U8(KString::FormatSize(5000ull * 1048576 + 5)), "5,000 MB");
}

// A ',' decimal point in the user's locale changes neither sums nor formatted numbers.
CUSTREL_TEST_HELPER(numbers_in_german_locale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return 77;
  // German uses ',' for decimals, so a conversion that follows the locale would stop at the '.'
  // and give 1234. The codes 1 and 2 show whether reading or writing failed.
  if (KString(u"1,234.5").GetDoubleSum() != 1234.5) return 1;
  if (KString().FormatStrSum(1234.5, 1) != u"1,234.5") return 2;
  return 0;
}

TEST(KStringNumbers, UserLocaleChangesNothing) {
  const int rc = custrel_test::RunHelper("numbers_in_german_locale");
  if (rc == 77) GTEST_SKIP() << "no de_DE.UTF-8 locale on this system";
  EXPECT_EQ(rc, 0);
}

TEST(KStringNumbers, Guids) {
  // The fourth group of the text is the first two bytes of Data4, the last group the remaining
  // six.
  const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const KString text = KString::FormatGUID(g);
  EXPECT_EQ(U8(text), "12345678-9ABC-DEF0-0123-456789ABCDEF");
  GUID back{};
  EXPECT_EQ(KString::ConvertStringToGUID(text, &back), 1);
  EXPECT_EQ(std::memcmp(&back, &g, sizeof g), 0);
  EXPECT_EQ(KString::ConvertStringToGUID(u"12345678-9abc-def0-0123-456789abcdef", &back), 1);
  EXPECT_EQ(std::memcmp(&back, &g, sizeof g), 0);

  GUID untouched{};
  // Braces, a missing digit, a wrong separator and empty text each break the required shape of 36
  // characters with hyphens at fixed places.
  for (const char16_t *bad :
       {u"{12345678-9ABC-DEF0-0123-456789ABCDEF}", u"12345678-9ABC-DEF0-0123-456789ABCDE",
        u"12345678-9ABC-DEF0+0123-456789ABCDEF", u""}) {
    EXPECT_EQ(KString::ConvertStringToGUID(bad, &untouched), 0) << U8(bad);
  }
  EXPECT_EQ(KString::ConvertStringToGUID(nullptr, &untouched), 0);
  EXPECT_EQ(KString::ConvertStringToGUID(text, nullptr), 0);
  // Only the shape decides the result; reading stops at a field that is no hexadecimal number.
  GUID partial = {0, 0, 0, {}};
  // The result is 1 although only Data1 was read, so success does not mean that every field was
  // set.
  EXPECT_EQ(KString::ConvertStringToGUID(u"0000000a-zzzz-0000-0000-000000000000", &partial), 1);
  EXPECT_EQ(partial.Data1, 10u);
  EXPECT_EQ(partial.Data2, 0);

  const KString a = KString::GenerateUniqueID(), b = KString::GenerateUniqueID();
  EXPECT_NE(U8(a), U8(b));
  for (const KString *id : {&a, &b}) {
    ASSERT_EQ(id->GetLength(), 36);
    EXPECT_EQ(id->GetAt(14), u'4');  // version 4
    // The first digit of the fourth group carries the variant bits 10xx, which leaves 8, 9, a or
    // b.
    EXPECT_NE(std::u16string_view(u"89ab").find(id->GetAt(19)), std::u16string_view::npos);
    for (int i = 0; i < 36; ++i) {
      const char16_t c = id->GetAt(i);
      // 32 digits in groups of 8-4-4-4-12 put the hyphens at these indexes.
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(c, u'-');
      else
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << U8(*id);
    }
    GUID parsed;
    EXPECT_EQ(KString::ConvertStringToGUID(*id, &parsed), 1);
    // FormatGUID writes capitals while generated IDs are in lower case, so the case is aligned
    // before comparing.
    EXPECT_EQ(U8(KString::FormatGUID(parsed).MakeLower()), U8(*id));
  }

  const KString fallback = KStringMakeFallbackID(0x01020304);
  EXPECT_EQ(fallback.GetLength(), 36);
  // The argument appears as the first group, eight hexadecimal digits with leading zeros.
  EXPECT_EQ(U8(fallback.Left(9)), "01020304-");
  EXPECT_EQ(fallback[13], u'-');
  EXPECT_EQ(fallback[18], u'-');
  EXPECT_EQ(fallback[23], u'-');
}

TEST(KStringConvert, FromAnsiAndUnicode) {
  KString s(u"old");
  s.InitFromANSI("caf\xE9 \x80", 0);  // Windows-1252
  EXPECT_EQ(U8(s), "café €");
  // 65001 is the UTF-8 code page: the two bytes C3 A9 become one character.
  s.InitFromANSI("caf\xC3\xA9", 65001);
  EXPECT_EQ(U8(s), "café");
  s.InitFromANSI(nullptr, 0);
  EXPECT_EQ(s.GetLength(), 0);
  // Four bytes become a surrogate pair, which U8 joins again.
  EXPECT_EQ(U8(KString::GetStringFromANSI("\xF0\x9F\x98\x80!", 65001)), "😀!");
  EXPECT_EQ(U8(KString::GetStringFromANSI("", 65001)), "");
  s.InitFromUNICODE(u"wide", 1);
  EXPECT_EQ(U8(s), "wide");
  EXPECT_EQ(U8(KString::GetStringFromUNICODE(u"text", 0)), "text");
}

TEST(KStringThreads, CopiesSharedAcrossThreads) {
  const KString original(u"shared between threads");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element.
  std::vector<KString> results(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&original, &results, t] {
      std::vector<KString> copies;
      for (int i = 0; i < 2000; ++i) {
        copies.push_back(original);
        KString other;
        other = copies.back();
        if (i % 64 == 0) {
          other += u'!';  // copy before write on this thread only
          if (other.GetLength() != original.GetLength() + 1) std::abort();
        }
        // Dropping the oldest copy makes every thread release references as well as add them, so a
        // count that is not atomic would soon drift.
        if (copies.size() > 16) copies.erase(copies.begin());
      }
      results[size_t(t)] = copies.back();
    });
  }
  for (std::thread &th : threads) th.join();
  // One for original and one for each of the eight results; all copies local to the threads are
  // gone after the joins. A lost or extra update would show here.
  EXPECT_EQ(Header(original)->nRefs, 9);
  for (const KString &r : results) EXPECT_EQ(U8(r), "shared between threads");
  results.clear();
  EXPECT_EQ(Header(original)->nRefs, 1);
}

}  // namespace
