/*
 * Checks string conversion buffers, a growing wide string and a name-to-value searcher, with
 * zlib's CRC-32 as the independent reference for the searcher's ids. Copies are compared by text
 * and, for the conversion buffers, also by address, so shared storage fails even when the text is
 * right. The searcher tests build on one another: first the id of a name, then two names with
 * equal ids, then a load of thousands of names. No state is shared between tests, so they can run
 * in any order.
 */
#include "foundation/strconv.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads the protected growth state of a wstring.
struct ProbedWstring : wstring {
  using wstring::wstring;
  int Capacity() const { return m_nCapacity; }
};

std::u16string Str(const wstring &s) { return std::u16string(s.c_str()); }

// The id as zlib computes it: CRC-32 of one byte per unit, register started at 0 (zlib's
// crc32 inverts its start value and its result).
DWORD ZlibId(const std::u16string &text, bool caseSensitive) {
  // An empty vector may hand out a null data pointer, for which zlib's crc32 returns 0 whatever
  // the start value, so the empty id is given directly.
  if (text.empty()) return 0xFFFFFFFFu;
  const char16_t *upper = GetQuickCharTable(1);
  std::vector<unsigned char> bytes;
  // Folding looks up the whole 16-bit unit and must come before the cast, which keeps the low
  // byte: with case kept, U+0141 contributes 0x41.
  for (char16_t u : text) bytes.push_back(static_cast<unsigned char>(caseSensitive ? u : upper[u]));
  return static_cast<DWORD>(crc32(0xFFFFFFFFul, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

TEST(ImmutableStringTest, ConvertsIntoOwnedBuffers) {
  CImmutableANSIString empty(u"");
  EXPECT_EQ(empty.GetLength(), 0);
  EXPECT_EQ(empty.GetData()[0], 0);
  CImmutableANSIString fromNull(static_cast<const char16_t *>(nullptr));
  EXPECT_STREQ(fromNull, "");

  // ANSI: Windows-1252 with '?' for what it cannot hold.
  CImmutableANSIString ansi(u"caf\u00E9 \u20AC \u0100");
  EXPECT_STREQ(ansi, "caf\xE9 \x80 ?");
  EXPECT_EQ(ansi.GetLength(), 8);

  // UTF-8 and back, with a supplementary character.
  const char16_t *text = u"na\u00EFve \u4E2D\u6587 \U0001F600!";
  CImmutableANSIString utf8(text, 65001);
  EXPECT_STREQ(utf8, "na\xC3\xAFve \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80!");
  CImmutableUNICODEString back(utf8.GetData(), 65001);
  EXPECT_EQ(std::u16string(back), std::u16string(text));
  // The length counts UTF-16 units, not characters: the supplementary character takes a surrogate
  // pair, which makes 12 units here and 19 bytes in UTF-8.
  EXPECT_EQ(back.GetLength(), static_cast<int>(std::u16string(text).size()));
  EXPECT_EQ(std::memcmp(back.GetData(), text, 2 * std::u16string(text).size()), 0);

  // Byte and unit copies ignore the code page.
  EXPECT_STREQ(CImmutableANSIString("\x80 bytes", 65001), "\x80 bytes");
  EXPECT_EQ(std::u16string(CImmutableUNICODEString(u"units", 1252)), u"units");
  // With no code page given, bytes are read as Windows-1252: 0x80 is the euro sign, while 0x9D has
  // no character there and passes through as U+009D.
  EXPECT_EQ(std::u16string(CImmutableUNICODEString("\x80\x9D")), u"\u20AC\u009D");

  // Copies and assignments own their buffers.
  CImmutableANSIString copy(ansi);
  EXPECT_NE(copy.GetData(), ansi.GetData());
  EXPECT_STREQ(copy, ansi);
  copy = utf8;
  EXPECT_NE(copy.GetData(), utf8.GetData());
  EXPECT_STREQ(copy, utf8);
  // Self-assignment must keep the text; releasing the old buffer before copying from it would lose
  // the source.
  copy = copy;
  EXPECT_STREQ(copy, utf8);
  CImmutableUNICODEString ucopy(back);
  EXPECT_NE(static_cast<const char16_t *>(ucopy), static_cast<const char16_t *>(back));
  // The temporary dies at the end of this statement, so the next check needs ucopy to hold a
  // buffer that outlives it.
  ucopy = CImmutableUNICODEString(u"other");
  EXPECT_EQ(std::u16string(ucopy), u"other");
}

TEST(WstringTest, GrowsInStepsOfSixtyFourAndIndexesSafely) {
  ProbedWstring s;
  EXPECT_EQ(s.length(), 0);
  EXPECT_EQ(s.Capacity(), 64);
  std::u16string sixtyThree(63, u'x');
  ProbedWstring a(sixtyThree.c_str());
  EXPECT_EQ(a.Capacity(), 64);
  // Capacity includes the terminating zero: 63 units plus the zero fill 64 exactly, while 64 units
  // need 65 and go up to the next step, 128.
  ProbedWstring b((sixtyThree + u"y").c_str());
  EXPECT_EQ(b.Capacity(), 128);
  EXPECT_EQ(b.length(), 64);
  EXPECT_EQ(b[64], 0);
  b[64] = u'z';  // the zero unit, not the text
  EXPECT_EQ(b.length(), 64);
  // The 'z' written through b[64] must not show up in later reads outside the text, whether past
  // the end or at a negative index.
  EXPECT_EQ(b[1000], 0);
  EXPECT_EQ(b[-1], 0);
  b[0] = u'X';
  EXPECT_EQ(b.c_str()[0], u'X');

  // Appending to itself across a reallocation.
  b += b;
  EXPECT_EQ(b.length(), 128);
  EXPECT_EQ(b.Capacity(), 192);
  EXPECT_EQ(b.c_str()[64], u'X');
  b = b;
  EXPECT_EQ(b.length(), 128);
}

TEST(WstringTest, EditsSearchesAndCuts) {
  wstring letters(u"abcdefg");
  EXPECT_EQ(Str(letters.substr(2, 3)), u"cde");
  // A start equal to the length is valid and gives an empty string. A count past the end is cut,
  // so (5, 10) yields the two units left.
  EXPECT_EQ(Str(letters.substr(7, 1)), u"");
  EXPECT_EQ(Str(letters.substr(2)), u"cdefg");
  EXPECT_EQ(Str(letters.substr(5, 10)), u"fg");
  EXPECT_EQ(Str(letters.substr(0, 0)), u"");

  wstring path(u"C:\\dir\\file.txt");
  EXPECT_EQ(path.find(u'\\'), 2);
  EXPECT_EQ(path.find_last_of(u'\\'), 6);
  EXPECT_EQ(path.find(u'?'), wstring::npos);
  EXPECT_EQ(path.find_last_of(u'?'), -1);

  wstring joined = wstring(u"ab") + u"cd";
  joined = joined + u'e';
  joined += u'f';
  joined.append(u"g").append(nullptr);
  EXPECT_TRUE(joined == letters);
  EXPECT_FALSE(joined != letters);
  EXPECT_TRUE(joined + wstring(u"h") != letters);
  wstring copy(joined);
  copy += wstring(u"!");
  EXPECT_EQ(Str(copy), u"abcdefg!");
  EXPECT_EQ(Str(joined), u"abcdefg");
  EXPECT_EQ(Str(wstring(nullptr)), u"");
}

TEST(QuickStringSearcherTest, IdsAreTheCrcOfOneBytePerUnit) {
  const std::u16string names[] = {u"a", u"readme.txt", u"C:\\Program Files\\App\\data.bin",
                                  u"\u00E9t\u00E9 \u0141\u00F3d\u017A", u"mIxEd_CaSe-123"};
  for (const std::u16string &name : names) {
    EXPECT_EQ(CQuickStringSearcher::GenerateFileNameID(name.c_str(), 1), ZlibId(name, true));
    EXPECT_EQ(CQuickStringSearcher::GenerateFileNameID(name.c_str(), 0), ZlibId(name, false));
  }
  EXPECT_EQ(CQuickStringSearcher::GenerateFileNameID(u"", 1), 0xFFFFFFFFu);
  EXPECT_EQ(CQuickStringSearcher::GenerateFileNameID(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(CQuickStringSearcher::GenerateFileNameID(u"Report.DOC", 0),
            CQuickStringSearcher::GenerateFileNameID(u"REPORT.doc", 0));
  EXPECT_NE(CQuickStringSearcher::GenerateFileNameID(u"Report.DOC", 1),
            CQuickStringSearcher::GenerateFileNameID(u"REPORT.doc", 1));
  CQuickStringSearcher noCase(0);
  EXPECT_EQ(noCase.GenerateFileNameID(u"x.TXT"),
            CQuickStringSearcher::GenerateFileNameID(u"X.txt", 0));
}

TEST(QuickStringSearcherTest, FindsValuesWithAndWithoutCase) {
  CQuickStringSearcher exact(1), noCase(0);
  EXPECT_EQ(exact.Find(u"anything"), nullptr);

  // U+0141 and U+0241 share their low byte: equal ids, told apart by the strings.
  const char16_t *l1 = u"a\u0141.txt";
  const char16_t *l2 = u"a\u0241.txt";
  // The lookups below test a collision only if the ids really are equal, so the test stops here
  // when they are not.
  ASSERT_EQ(CQuickStringSearcher::GenerateFileNameID(l1, 1),
            CQuickStringSearcher::GenerateFileNameID(l2, 1));
  int v1 = 1, v2 = 2, v3 = 3;
  exact.AddReference(l1, &v1);
  exact.AddReference(l2, &v2);
  EXPECT_EQ(exact.Find(u"a\u0141.txt"), &v1);
  EXPECT_EQ(exact.Find(u"a\u0241.txt"), &v2);
  EXPECT_EQ(exact.Find(u"A\u0141.TXT"), nullptr);
  EXPECT_EQ(exact.Find(u"a\u0141.tx"), nullptr);
  EXPECT_EQ(exact.GetReferenceCount(), 2u);
  EXPECT_EQ(exact.GetStringArray().GetSize(), 0);  // references are not copied

  noCase.AddString(u"Folder\\ReadMe.TXT", &v3);
  // A null value makes Find return the searcher's own copy of the name, in its original case. That
  // pointer leads into the string array, so it must not be used after Release empties the array.
  noCase.AddString(u"second", nullptr);
  EXPECT_EQ(noCase.Find(u"FOLDER\\readme.txt"), &v3);
  const auto *own = static_cast<const char16_t *>(noCase.Find(u"SECOND"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::u16string(own), u"second");
  EXPECT_EQ(own, static_cast<const char16_t *>(noCase.GetStringArray()[1]));
  EXPECT_EQ(noCase.GetStringArray().GetSize(), 2);

  noCase.Release();
  EXPECT_EQ(noCase.GetReferenceCount(), 0u);
  EXPECT_EQ(noCase.GetStringArray().GetSize(), 0);
  EXPECT_EQ(noCase.Find(u"second"), nullptr);
  noCase.AddString(u"again", &v1);
  EXPECT_EQ(noCase.Find(u"AGAIN"), &v1);

  CQuickStringSearcher other(1);
  other = noCase;  // copies nothing
  EXPECT_EQ(other.GetReferenceCount(), 0u);
}

TEST(QuickStringSearcherTest, HoldsManyNamesPerBucket) {
  CQuickStringSearcher searcher(0);
  std::vector<std::u16string> names;
  const int count = 30000;  // about seven entries per bucket, some buckets past one block
  for (int i = 0; i < count; ++i) {
    std::string n = "Dir" + std::to_string(i % 97) + "\\file_" + std::to_string(i) + ".dat";
    names.emplace_back(n.begin(), n.end());
  }
  // Values start at 1 because a null value would make Find return the stored name instead, and
  // entry 0 would then fail.
  for (int i = 0; i < count; ++i)
    searcher.AddString(names[i].c_str(), reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
  EXPECT_EQ(searcher.GetReferenceCount(), static_cast<DWORD>(count));
  for (int i = 0; i < count; ++i) {
    // Only ASCII letters are raised, so "Dir5\file_5.dat" is looked up as "DIR5\FILE_5.DAT" and
    // must still give 6.
    std::u16string upper = names[i];
    for (char16_t &c : upper)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    ASSERT_EQ(searcher.Find(upper.c_str()), reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)))
        << i;
  }
  EXPECT_EQ(searcher.Find(u"Dir1\\file_99999.dat"), nullptr);
}
