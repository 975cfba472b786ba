/*
 * Checks KStringArray from its storage growth up to its text files, against fixed expectations or
 * an independent reference: std::sort, a plain quadratic search or iconv. Make builds an array
 * from literals and Elements copies it out into plain strings, so one comparison covers both size
 * and content. The file tests share a fixture whose temporary folder holds their inputs and
 * outputs, and they check its ok() before using it. Paths are handed over in Unix and in Windows
 * form, and both must reach the same file.
 */
#include "foundation/kstringarray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "support/text_tools.h"

using custrel_test::ReadBytes;
using custrel_test::RunWithInput;
using custrel_test::TextTempFolder;
using custrel_test::Utf16LeBytes;
using custrel_test::WriteBytes;

namespace {

// Reads the protected storage fields.
struct ProbedArray : KStringArray {
  int Capacity() const { return m_nMaxSize; }
  int GrowBy() const { return m_nGrowBy; }
};

// Widens each byte to one unit without decoding, so it suits ASCII text and paths only.
std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Copies the text out, so later changes to the array do not reach the result. Each element is read
// up to its first zero unit.
std::vector<std::u16string> Elements(const KStringArray &a) {
  std::vector<std::u16string> out;
  for (int i = 0; i < a.GetSize(); ++i)
    out.emplace_back(static_cast<const char16_t *>(a.GetData()[i]));
  return out;
}

KStringArray Make(std::initializer_list<const char16_t *> items) {
  KStringArray a;
  for (const char16_t *s : items) a.Add(s);
  return a;
}

using Lines = std::vector<std::u16string>;

}  // namespace

TEST(KStringArrayTest, GrowsByAnEighthBetweenFourAndOneThousandTwentyFour) {
  ProbedArray a;
  EXPECT_EQ(a.GetSize(), 0);
  EXPECT_EQ(a.GetUpperBound(), -1);
  a.SetSize(100);
  EXPECT_EQ(a.Capacity(), 100);  // first storage: exactly the size
  // The array is full, so one more element needs new storage: an eighth of 100, rounded down to
  // 12, gives 112.
  a.Add(u"x");
  EXPECT_EQ(a.Capacity(), 112);
  EXPECT_EQ(a.GetUpperBound(), 100);
  a.SetSize(9000);
  // 9000 / 8 is 1125, above the limit of 1024, so the step is 1024. The jump to 9000 before it was
  // larger than one step and got exactly its size.
  a.SetSize(9001);
  EXPECT_EQ(a.Capacity(), 9000 + 1024);
  // Shrinking keeps the storage; FreeExtra is what cuts it down to the ten elements.
  a.SetSize(10);
  EXPECT_EQ(a.Capacity(), 9000 + 1024);
  a.FreeExtra();
  EXPECT_EQ(a.Capacity(), 10);
  // 10 / 8 is 1, which is raised to four: 10 + 4 = 14.
  a.SetSize(11);
  EXPECT_EQ(a.Capacity(), 14);  // at least four
  // The second argument stores a fixed step of 50. Twelve elements still fit into 14 slots, so the
  // step first shows at size 15, as 14 + 50 = 64.
  a.SetSize(12, 50);
  EXPECT_EQ(a.GrowBy(), 50);
  a.SetSize(15);
  EXPECT_EQ(a.Capacity(), 64);
  a.SetSize(200);
  EXPECT_EQ(a.Capacity(), 200);  // the size when larger than the step
  a.RemoveAll();
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(a.GetData(), nullptr);
  a.FreeExtra();
  EXPECT_EQ(a.GetData(), nullptr);
}

TEST(KStringArrayTest, InsertsRemovesAndCopiesElements) {
  KStringArray a = Make({u"a", u"b", u"c"});
  EXPECT_EQ(a.Add(KString(u"d")), 3);
  a.InsertAt(1, u"x", 2);
  EXPECT_EQ(Elements(a), (Lines{u"a", u"x", u"x", u"b", u"c", u"d"}));
  a.RemoveAt(1, 2);
  a.InsertEmpty(8, 2);  // beyond the size: grows to 10
  EXPECT_EQ(a.GetSize(), 10);
  EXPECT_EQ(Elements(a)[9], u"");
  a.SetSize(4);
  // A range running past the end is refused as a whole: index 3 exists, yet it is not removed
  // either.
  a.RemoveAt(3, 5);  // past the end: nothing
  EXPECT_EQ(a.GetSize(), 4);
  a.SetAtGrow(5, u"f");
  EXPECT_EQ(Elements(a), (Lines{u"a", u"b", u"c", u"d", u"", u"f"}));
  a.SetAt(4, KString(u"e"));
  a.SetAt(6, u"outside");  // not below the size: nothing
  EXPECT_EQ(a.GetLengthOfAllElements(), 6);

  // Own elements as sources, also where the storage moves.
  KStringArray b = Make({u"one", u"two"});
  // The source belongs to the storage that Add may replace, so its text must survive the move.
  // Forty additions outgrow the storage several times.
  for (int i = 0; i < 40; ++i) b.Add(b[0]);
  EXPECT_EQ(b.GetSize(), 42);
  EXPECT_EQ(Elements(b)[41], u"one");
  b.SetSize(2);
  // Making room moves the source from index 1 to 31, yet the 30 new elements at 0 to 29 must all
  // hold its text.
  b.InsertAt(0, b[1], 30);
  EXPECT_EQ(Elements(b)[29], u"two");
  b = Make({u"one", u"two"});
  // The array is inserted into itself, so the source must count as it was before the gap opened:
  // one, then one and two, then two.
  b.InsertAt(1, &b);
  EXPECT_EQ(Elements(b), (Lines{u"one", u"one", u"two", u"two"}));
  EXPECT_EQ(b.Append(b), 4);
  EXPECT_EQ(b.GetSize(), 8);
  // The cast selects the overload that takes an array; a null one inserts nothing.
  b.InsertAt(0, static_cast<const KStringArray *>(nullptr));
  EXPECT_EQ(b.GetSize(), 8);

  // Copies share the elements' buffers and compare equal until one changes.
  KStringArray c(b);
  EXPECT_EQ(static_cast<const char16_t *>(c[3]), static_cast<const char16_t *>(b[3]));
  EXPECT_TRUE(c == b);
  // Writing through ElementAt must first give c its own buffer, or b would change with it.
  c.ElementAt(3) += u"!";
  EXPECT_TRUE(c != b);
  EXPECT_EQ(Elements(b)[3], u"two");  // b keeps its text
  c = a;
  EXPECT_EQ(Elements(c), Elements(a));
  c.Copy(c);
  EXPECT_EQ(Elements(c), Elements(a));
  EXPECT_FALSE(Make({u"a"}) == Make({u"A"}));
}

TEST(KStringArrayTest, SearchesExactlyWithoutCaseAndBySubString) {
  KStringArray a = Make({u"Alpha", u"beta", u"ALPHA", u"alphabet", u"Gamma"});
  // Each row gives the search method, text, start index and expected index. FindSubString for pha
  // from 1 passes beta and ALPHA, since case counts, and stops at alphabet, index 3. A start at
  // the size (5) or below zero (-1) finds nothing.
  struct Case {
    int (KStringArray::*find)(const char16_t *, int) const;
    const char16_t *text;
    int start;
    int expected;
  } cases[] = {
      {&KStringArray::Find, u"ALPHA", 0, 2},         {&KStringArray::Find, u"alpha", 0, -1},
      {&KStringArray::Find, u"Alph", 0, -1},         {&KStringArray::FindNoCase, u"alpha", 0, 0},
      {&KStringArray::FindNoCase, u"alpha", 1, 2},   {&KStringArray::FindNoCase, u"alphab", 0, -1},
      {&KStringArray::FindFileName, u"GAMMA", 0, 4}, {&KStringArray::FindSubString, u"pha", 1, 3},
      {&KStringArray::FindSubString, u"bet", 0, 1},  {&KStringArray::FindSubString, u"xyz", 0, -1},
      {&KStringArray::Find, u"Gamma", 5, -1},        {&KStringArray::Find, u"Gamma", -1, -1},
  };
  // The message shows the first three units, so a text in the table needs at least that many.
  for (const Case &c : cases)
    EXPECT_EQ((a.*c.find)(c.text, c.start), c.expected) << std::string(c.text, c.text + 3);
  EXPECT_EQ(KStringArray().Find(u"x"), -1);
}

TEST(KStringArrayTest, SortsLinesFileNamesAndByCustomOrder) {
  KStringArray a = Make({u"b", u"_a", u"A", u"a2", u"B1", u"\u00E9", u"Z"});
  KStringArray shared(a);
  a.SortLines(1);
  EXPECT_EQ(Elements(a), (Lines{u"A", u"B1", u"Z", u"_a", u"a2", u"b", u"\u00E9"}));
  a.SortFilenames();
  // Without case '_' comes after every letter (upper case 'Z' is below '_').
  EXPECT_EQ(Elements(a), (Lines{u"A", u"a2", u"b", u"B1", u"Z", u"_a", u"\u00E9"}));
  // Sorting moved pointers only: the copy still shares every buffer.
  for (int i = 0; i < shared.GetSize(); ++i) {
    // The seven texts differ, so an exact search leads to the one element that must hold the same
    // buffer.
    int j = a.Find(shared[i]);
    ASSERT_GE(j, 0);
    EXPECT_EQ(static_cast<const char16_t *>(a[j]), static_cast<const char16_t *>(shared[i]));
  }

  // The comparer receives pointers to the KString elements. Longer text comes first; equal lengths
  // are in reverse caseless order, so _a, B1, a2 precede the single letters.
  a.SortCustom([](const void *x, const void *y) {
    const auto *p = static_cast<const KString *>(x);
    const auto *q = static_cast<const KString *>(y);
    return p->GetLength() != q->GetLength() ? q->GetLength() - p->GetLength()
                                            : -CompareStringsNoCase(*p, *q);
  });
  EXPECT_EQ(Elements(a), (Lines{u"_a", u"B1", u"a2", u"\u00E9", u"Z", u"b", u"A"}));

  // Larger sorts of names with a long shared prefix, differing near it and far behind it,
  // against the standard library's order of the (upper-case) units.
  const char16_t *upper = GetQuickCharTable(1);
  auto mapped = [upper](std::u16string s) {
    for (char16_t &c : s) c = upper[c];
    return s;
  };
  for (int caseSensitive = 0; caseSensitive < 2; ++caseSensitive) {
    KStringArray big;
    std::vector<std::u16string> expected;
    uint32_t seed = 7;
    for (int i = 0; i < 5000; ++i) {
      std::u16string s = u"C:\\Dir\\";
      for (int k = 0; k < i % 9; ++k) {
        seed = seed * 1664525u + 1013904223u;
        // Three bits give 0 to 7, one for each of the eight units, so the terminating zero is not
        // picked.
        s.push_back(static_cast<char16_t>(u"aAbB_z\u00E9\uFFFF"[(seed >> 24) & 7]));
      }
      big.Add(s.c_str());
      expected.push_back(caseSensitive ? s : mapped(s));
    }
    std::sort(expected.begin(), expected.end());
    big.SortLines(caseSensitive);
    std::vector<std::u16string> got = Elements(big);
    // Names differing only in case may come out in either order, so the result is mapped too
    // before comparing.
    if (!caseSensitive)
      for (auto &s : got) s = mapped(s);
    EXPECT_EQ(got, expected) << caseSensitive;
  }
}

TEST(KStringArrayTest, RemoveDuplicatesKeepsTheFirstInOrder) {
  KStringArray a = Make({u"a", u"A", u"b", u"a"});
  KStringArray exact(a);
  EXPECT_EQ(a.RemoveDuplicates(0), 2);
  EXPECT_EQ(Elements(a), (Lines{u"a", u"b"}));
  EXPECT_EQ(exact.RemoveDuplicates(1), 1);
  EXPECT_EQ(Elements(exact), (Lines{u"a", u"A", u"b"}));

  // Against the plain quadratic form over many near-equal names.
  for (int caseSensitive = 0; caseSensitive < 2; ++caseSensitive) {
    KStringArray big;
    uint32_t seed = 99;
    for (int i = 0; i < 3000; ++i) {
      std::u16string s;
      // One to four units drawn from six make repeats frequent: the 750 one-unit names have only
      // six spellings.
      for (int k = 0; k < 1 + i % 4; ++k) {
        seed = seed * 1664525u + 1013904223u;
        s.push_back(static_cast<char16_t>(u"aAbB\u00E9\u00C9"[(seed >> 24) % 6]));
      }
      big.Add(s.c_str());
    }
    KStringArray reference(big);
    int removed = 0;
    for (int i = 0; i < reference.GetSize(); ++i) {
      // A removal pulls the later elements down, so the search starts again at i + 1 until no
      // repeat of element i is left.
      for (;;) {
        int j = caseSensitive ? reference.Find(reference[i], i + 1)
                              : reference.FindNoCase(reference[i], i + 1);
        if (j < 0) break;
        reference.RemoveAt(j);
        ++removed;
      }
    }
    EXPECT_EQ(big.RemoveDuplicates(caseSensitive), removed);
    EXPECT_EQ(Elements(big), Elements(reference));
  }
}

class KStringArrayFileTest : public ::testing::Test {
 protected:
  std::u16string Path(const std::string &name) { return U(tmp_.File(name)); }
  // The same file in Windows form ("C:" maps to "/").
  std::u16string WindowsPath(const std::string &name) {
    // For example, /tmp/d/f becomes C:\tmp\d\f.
    std::u16string p = u"C:" + U(tmp_.File(name));
    std::replace(p.begin(), p.end(), u'/', u'\\');
    return p;
  }
  Lines Read(const std::string &bytes, int maxLine, CStringCharSetMode mode) {
    EXPECT_TRUE(WriteBytes(tmp_.File("read"), bytes));
    KStringArray a;
    EXPECT_EQ(a.ReadFromFile(Path("read").c_str(), maxLine, 1, mode), 1);
    return Elements(a);
  }
  TextTempFolder tmp_;
};

TEST_F(KStringArrayFileTest, WritesEachCharsetAsIconvReadsIt) {
  ASSERT_TRUE(tmp_.ok());
  const Lines text{u"first line", u"", u"caf\u00E9 \u20AC \u0160", u"\u4E2D\U0001F600 end"};
  KStringArray a;
  for (const auto &s : text) a.Add(s.c_str());
  // Every element is written with a line end, the last one too.
  std::u16string joined;
  for (const auto &s : text) joined += s + u"\r\n";
  ASSERT_TRUE(WriteBytes(tmp_.File("joined"), Utf16LeBytes(joined)));
  int rc = 0;
  const std::string utf8 = RunWithInput("iconv -f UTF-16LE -t UTF-8", tmp_.File("joined"), &rc);
  ASSERT_EQ(rc, 0);

  // The second argument chooses between replacing the file (0) and appending to it (1).
  ASSERT_EQ(a.SaveToFile(WindowsPath("u16").c_str(), 0, CHARSET_UTF16), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("u16")), Utf16LeBytes(joined));  // no byte-order signature
  EXPECT_EQ(RunWithInput("iconv -f UTF-16LE -t UTF-8", tmp_.File("u16"), &rc), utf8);
  ASSERT_EQ(a.SaveToFile(Path("u8").c_str(), 0, CHARSET_UTF8), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("u8")), utf8);

  // ANSI: what Windows-1252 holds, as iconv writes it; the rest as '?'.
  KStringArray ansi = Make({u"caf\u00E9 \u20AC \u0160 \u4E2D"});
  ASSERT_EQ(ansi.SaveToFile(Path("ansi").c_str(), 0, CHARSET_ANSI), 1);
  // The source is the expected text in UTF-8 with the '?' already in place; iconv only supplies
  // the Windows-1252 bytes.
  ASSERT_TRUE(WriteBytes(tmp_.File("ansi_src"), "caf\xC3\xA9 \xE2\x82\xAC \xC5\xA0 ?\r\n"));
  EXPECT_EQ(ReadBytes(tmp_.File("ansi")),
            RunWithInput("iconv -f UTF-8 -t CP1252", tmp_.File("ansi_src"), &rc));

  // Each file reads back to the same elements.
  for (auto [name, mode] : {std::pair{"u16", CHARSET_UTF16}, std::pair{"u8", CHARSET_UTF8}}) {
    KStringArray back;
    back.Add(u"old");
    EXPECT_EQ(back.ReadFromFile(WindowsPath(name).c_str(), 2000, 1, mode), 1);
    EXPECT_EQ(Elements(back), text) << name;
  }
  KStringArray back;
  EXPECT_EQ(back.ReadFromFile(Path("ansi").c_str(), 2000, 0, CHARSET_ANSI), 1);
  EXPECT_EQ(Elements(back), (Lines{u"caf\u00E9 \u20AC \u0160 ?"}));

  // Appending, and an empty array that leaves an empty file.
  ASSERT_EQ(ansi.SaveToFile(Path("u8").c_str(), 1, CHARSET_UTF8), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("u8")).size(),
            utf8.size() + std::string("caf\xC3\xA9 \xE2\x82\xAC \xC5\xA0 \xE4\xB8\xAD\r\n").size());
  EXPECT_EQ(KStringArray().SaveToFile(Path("u8").c_str(), 0, CHARSET_UTF8), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("u8")), "");
}

TEST_F(KStringArrayFileTest, SplitsLongLinesAndKeepsTheLastLine) {
  ASSERT_TRUE(tmp_.ok());
  const std::string line25 = "abcdefghijklmnopqrstuvwxy";
  // A limit of 10 leaves nine units per element, one place being kept back: 25 units split into 9,
  // 9 and 7.
  EXPECT_EQ(Read(line25 + "\r\n", 10, CHARSET_ANSI),
            (Lines{u"abcdefghi", u"jklmnopqr", u"stuvwxy"}));
  EXPECT_EQ(Read(Utf16LeBytes(U(line25) + u"\r\n"), 10, CHARSET_UTF16),
            (Lines{u"abcdefghi", u"jklmnopqr", u"stuvwxy"}));
  // The last line without "\r\n" is kept; a final "\r\n" adds no empty element; a bare "\n"
  // ends a line as well.
  EXPECT_EQ(Read("one\r\n\r\nthree\nfour", 100, CHARSET_UTF8),
            (Lines{u"one", u"", u"three", u"four"}));
  EXPECT_EQ(Read("one\r\n", 100, CHARSET_UTF8), (Lines{u"one"}));
  EXPECT_EQ(Read(Utf16LeBytes(u"one\r\n\r\nlast"), 100, CHARSET_UTF16),
            (Lines{u"one", u"", u"last"}));
  // The odd last byte is only half a unit and yields no element.
  EXPECT_EQ(Read(Utf16LeBytes(u"one\r\n") + "x", 100, CHARSET_UTF16), (Lines{u"one"}));
  EXPECT_EQ(Read("", 100, CHARSET_ANSI), Lines{});
}

TEST_F(KStringArrayFileTest, HandlesByteOrderSignaturesPerMode) {
  ASSERT_TRUE(tmp_.ok());
  EXPECT_EQ(Read("\xEF\xBB\xBFtext\r\nmore", 100, CHARSET_UTF8), (Lines{u"\uFEFFtext", u"more"}));
  EXPECT_EQ(Read(Utf16LeBytes(u"\uFEFFtext\r\nmore"), 100, CHARSET_UTF16),
            (Lines{u"text", u"more"}));
  // The first line loses both signature units, the second only the one at its start, so the FEFF
  // behind it remains as text.
  EXPECT_EQ(Read(Utf16LeBytes(u"\uFEFF\uFFFEtext\r\n\uFFFE\uFEFFx"), 100, CHARSET_UTF16),
            (Lines{u"text", u"\uFEFFx"}));
  EXPECT_EQ(Read("\xFF\xFEnot text", 100, CHARSET_ANSI), (Lines{u"\u00FF\u00FEnot text"}));
}

TEST_F(KStringArrayFileTest, RefusesBadArgumentsAndMissingFiles) {
  ASSERT_TRUE(tmp_.ok());
  ASSERT_TRUE(WriteBytes(tmp_.File("f"), "line\r\n"));
  KStringArray a = Make({u"kept"});
  const auto bad = static_cast<CStringCharSetMode>(3);
  EXPECT_EQ(a.ReadFromFile(Path("f").c_str(), 100, 0, bad), 0);
  EXPECT_EQ(a.ReadFromFile(Path("f").c_str(), 1, 0, CHARSET_ANSI), 0);  // no room for a unit
  EXPECT_EQ(a.ReadFromFile(nullptr, 100, 0, CHARSET_ANSI), 0);
  EXPECT_EQ(a.ReadFromFile(u"", 100, 0, CHARSET_ANSI), 0);
  EXPECT_EQ(Elements(a), (Lines{u"kept"}));
  EXPECT_EQ(a.ReadFromFile(Path("missing").c_str(), 100, 1, CHARSET_ANSI), 0);
  EXPECT_EQ(a.GetSize(), 0);  // emptied first, also when the read fails
  EXPECT_EQ(a.ReadFromFile(u"Q:\\unmapped\\f", 100, 0, CHARSET_ANSI), 0);

  a.Add(u"x");
  // The mode has to be checked before the file is opened, or an empty file would remain.
  EXPECT_EQ(a.SaveToFile(Path("bad").c_str(), 0, static_cast<CStringCharSetMode>(-1)), 0);
  // Empty content alone does not tell a missing file from an empty one; the access call below
  // does.
  EXPECT_EQ(ReadBytes(tmp_.File("bad")), "");
  EXPECT_EQ(access(tmp_.File("bad").c_str(), F_OK), -1);  // not even created
  EXPECT_EQ(a.SaveToFile(Path("no/such/dir").c_str(), 0, CHARSET_ANSI), 0);
  EXPECT_EQ(a.SaveToFile(nullptr, 0, CHARSET_ANSI), 0);
}

TEST_F(KStringArrayFileTest, RemoveFilesDeletesFromTheEnd) {
  ASSERT_TRUE(tmp_.ok());
  KStringArray files;
  for (const char *name : {"a", "b", "c"}) {
    ASSERT_TRUE(WriteBytes(tmp_.File(name), "x"));
    files.Add(WindowsPath(name).c_str());
  }
  files.InsertAt(1, Path("missing").c_str());
  ASSERT_EQ(mkdir(tmp_.File("dir").c_str(), 0700), 0);
  files.Add(Path("dir").c_str());  // a folder is not a file

  files.RemoveFiles(0, 1);
  EXPECT_EQ(access(tmp_.File("a").c_str(), F_OK), 0);
  EXPECT_EQ(files.GetSize(), 5);

  // The second argument of 1 drops the elements whose files were deleted; the two that could not
  // be deleted stay.
  files.RemoveFiles(1, 1);
  EXPECT_EQ(Elements(files), (Lines{Path("missing"), Path("dir")}));
  for (const char *name : {"a", "b", "c"}) EXPECT_NE(access(tmp_.File(name).c_str(), F_OK), 0);
  EXPECT_EQ(access(tmp_.File("dir").c_str(), F_OK), 0);

  ASSERT_TRUE(WriteBytes(tmp_.File("missing"), "x"));
  files.RemoveFiles(1, 0);
  EXPECT_EQ(files.GetSize(), 2);
  EXPECT_NE(access(tmp_.File("missing").c_str(), F_OK), 0);
}

// The text-file helpers go through the file layer: a file with the read-only attribute is read
// but neither written, appended to nor deleted.
TEST_F(KStringArrayFileTest, ReadOnlyFilesAreReadButNeverChanged) {
  ASSERT_TRUE(tmp_.ok());
  ASSERT_TRUE(WriteBytes(tmp_.File("kept"), "old line\r\n"));
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(WindowsPath("kept").c_str(), FILE_ATTRIBUTE_READONLY), 1);
  const KStringArray text = Make({u"new line"});
  struct Row {
    const char *what;
    std::function<int()> change;
  };
  // Each row must return 0 and leave the content alone. The third uses the Unix path although the
  // attribute was set through the Windows one, so both forms must find it.
  const Row rows[] = {
      {"save", [&] { return text.SaveToFile(WindowsPath("kept").c_str(), 0, CHARSET_ANSI); }},
      {"append", [&] { return text.SaveToFile(WindowsPath("kept").c_str(), 1, CHARSET_UTF8); }},
      {"save as UTF-16", [&] { return text.SaveToFile(Path("kept").c_str(), 0, CHARSET_UTF16); }},
      {"remove",
       [&] {
         // RemoveFiles reports through the list: an element that stays means the file was not
         // deleted, which the row turns into 0.
         KStringArray files = Make({WindowsPath("kept").c_str()});
         files.RemoveFiles(1, 1);
         return files.GetSize() == 0 ? 1 : 0;
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.change(), 0);
    EXPECT_EQ(ReadBytes(tmp_.File("kept")), "old line\r\n");
  }
  KStringArray back;
  EXPECT_EQ(back.ReadFromFile(WindowsPath("kept").c_str(), 100, 1, CHARSET_ANSI), 1);
  EXPECT_EQ(Elements(back), Lines{u"old line"});

  // Without the attribute the same calls work again.
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(WindowsPath("kept").c_str(), FILE_ATTRIBUTE_NORMAL), 1);
  EXPECT_EQ(text.SaveToFile(WindowsPath("kept").c_str(), 0, CHARSET_ANSI), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("kept")), "new line\r\n");
  KStringArray files = Make({WindowsPath("kept").c_str()});
  files.RemoveFiles(1, 1);
  EXPECT_EQ(files.GetSize(), 0);
  EXPECT_NE(access(tmp_.File("kept").c_str(), F_OK), 0);
}
