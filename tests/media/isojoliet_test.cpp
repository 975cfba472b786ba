// The Joliet tree: UCS-2 names made of the exact names of the folder listing, the
// supplementary volume descriptor, its path tables and directories whose file records share the
// data of the ISO-9660 tree, name clashes, and images read back by isoinfo, osirrox and 7z.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::Be16;
using custrel_test::Be32;
using custrel_test::GenerateInto;
using custrel_test::ImageRecord;
using custrel_test::LastText;
using custrel_test::Le16;
using custrel_test::Le32;
using custrel_test::MemoryImageStorage;
using custrel_test::Q;
using custrel_test::ReadBytes;
using custrel_test::ReadRecords;
using custrel_test::RunCommand;
using custrel_test::SourceTree;
using custrel_test::TestISOWriter;
using custrel_test::WriteImageFile;

// UCS-2 big-endian bytes of an ASCII text.
std::string Ucs2(const std::string &text) {
  std::string out;
  for (char c : text) {
    // Big-endian order puts the high byte first, and for ASCII it is zero. Names with other
    // characters are spelled out as bytes in the tests.
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

// The records of the Joliet root directory.
std::vector<ImageRecord> JolietRoot(const MemoryImageStorage &out, unsigned svdSector = 17) {
  // Sector 17 is right only without a boot record, which would push the Joliet descriptor to 18.
  // The root record at byte 156 gives the directory's extent and size.
  const unsigned char *root = out.Sector(svdSector) + 156;
  return ReadRecords(out.Sector(Le32(root + 2)), Le32(root + 10));
}

std::string Text(const unsigned char *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

TEST(ISOJoliet, ConvertToUnicode) {
  // The size counts bytes, two for each character, and the whole size is filled: 8 bytes for "ab"
  // are two characters and four zeros, and 7 bytes are three characters and one zero. A null text
  // means that the buffer holds the text and is converted in place. Byte 0x80 is the euro sign in
  // Windows-1252, hence U+20AC.
  const struct {
    const char *what;
    std::string buffer;
    const char *text;
    int size;
    std::string expected;
  } cases[] = {
      {"a text", std::string(8, 'x'), "ab", 8, Ucs2("ab") + std::string(4, '\0')},
      {"cut at half the size", std::string(6, 'x'), "abcdef", 6, Ucs2("abc")},
      {"an odd size ends in zero", std::string(7, 'x'), "abcdefgh", 7, Ucs2("abc") + '\0'},
      {"the buffer itself", "ab  ", nullptr, 4, Ucs2("ab")},
      {"characters Joliet cannot hold", std::string(12, 'x'), "*/:;?\\", 12, Ucs2("______")},
      {"the ANSI code page", std::string(2, 'x'), "\x80", 2, std::string("\x20\xAC", 2)},
  };
  for (const auto &c : cases) {
    // A copy, because the function writes into the buffer and, with a null text, reads from it as
    // well.
    std::string buffer = c.buffer;
    TestISOWriter::convert_to_unicode(reinterpret_cast<unsigned char *>(buffer.data()), c.size,
                                      c.text);
    EXPECT_EQ(buffer.substr(0, size_t(c.size)), c.expected) << c.what;
  }
}

TEST(ISOJoliet, NamesAreTheListingsNames) {
  SourceTree tree;
  // Six characters longer than a Joliet name may be here, so that the cut to 64 shows.
  const std::string seventy(70, 'j');
  tree.File(seventy, "seventy");
  tree.File("ver;2.txt", "version");
  tree.File("\xd0\x96\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c.txt", "cyrillic");  // not in Windows-1252
  tree.File("caf\xc3\xa9.txt", "cafe");
  TestISOWriter iso(1, 0);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> root = JolietRoot(out);
  std::set<std::string> names;
  // The first two records are "." and "..", whose identifiers are single bytes and not UCS-2; they
  // are checked separately below.
  for (size_t i = 2; i < root.size(); ++i) names.insert(root[i].identifier);
  EXPECT_EQ(names, (std::set<std::string>{
                       Ucs2(std::string(64, 'j')), Ucs2("ver_2.txt"),
                       std::string("\x04\x16\x04\x38\x04\x37\x04\x3D\x04\x4C", 10) + Ucs2(".txt"),
                       Ucs2("caf") + std::string("\x00\xE9", 2) + Ucs2(".txt")}));
  EXPECT_EQ(root[0].identifier, std::string(1, '\0'));
  EXPECT_EQ(root[1].identifier, std::string(1, '\1'));
  // Joliet records: 34 bytes and the name, no system use fields.
  for (const ImageRecord &r : root) {
    // A record has 33 fixed bytes and is padded to an even length. The one-byte identifiers give
    // 33 + 1 = 34 without padding. A UCS-2 name has an even length and needs one pad byte, so "ab"
    // with its 4 bytes would give 38.
    EXPECT_EQ(r.length, r.identifier.size() == 1 ? 34u : 34u + r.identifier.size());
    EXPECT_TRUE(r.systemUse.empty());
  }
}

TEST(ISOJoliet, DescriptorTablesAndDirectories) {
  SourceTree tree;
  tree.File("alpha/inner.txt", "inner");
  tree.File("beta.txt", "beta");
  TestISOWriter iso(1, 0);
  iso.systemId = u"LINUX";
  iso.copyrightFileId = u"COPYRIGHT-TEXT-THAT-IS-LONG";
  iso.volumeId = u"A VOLUME NAME LONGER THAN SIXTEEN";
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);

  // Primary descriptor, the Joliet descriptor, the terminator.
  const unsigned char *pvd = out.Sector(16);
  const unsigned char *svd = out.Sector(17);
  EXPECT_EQ(out.Sector(18)[0], 255);
  EXPECT_EQ(svd[0], 2);
  EXPECT_EQ(Text(svd + 1, 6), std::string("CD001\x01", 6));
  // These three bytes are the escape sequence for UCS-2 level 3, by which readers tell a Joliet
  // descriptor from another supplementary one. In the primary descriptor the same place is zero.
  EXPECT_EQ(Text(svd + 88, 3), "\x25\x2F\x45");
  // The field is filled up with blanks in UCS-2, not with zeros: 5 letters and 11 blanks are 16
  // characters in 32 bytes.
  EXPECT_EQ(Text(svd + 8, 32), Ucs2("LINUX" + std::string(11, ' ')));
  // The field has room for half as many characters as the primary descriptor's, so the volume name
  // is cut after 16.
  EXPECT_EQ(Text(svd + 40, 32), Ucs2("A VOLUME NAME LO"));
  EXPECT_EQ(Text(svd + 318, 128), Ucs2("CUSTREL TESTS" + std::string(51, ' ')));
  // The field has an odd size of 37 bytes: 18 characters fit, and the byte left over is zero. This
  // is the odd case from ConvertToUnicode.
  EXPECT_EQ(Text(svd + 702, 37), Ucs2("COPYRIGHT-TEXT-THA") + '\0');
  // Everything else as in the primary descriptor: sizes, dates, the application use.
  EXPECT_EQ(Text(svd + 80, 8), Text(pvd + 80, 8));
  EXPECT_EQ(Text(svd + 120, 12), Text(pvd + 120, 12));
  EXPECT_EQ(Text(svd + 813, 2048 - 813), Text(pvd + 813, 2048 - 813));
  EXPECT_EQ(Text(pvd + 88, 3), std::string(3, '\0'));

  // Its path tables: the root and "alpha", with UCS-2 names.
  const unsigned size = Le32(svd + 132);
  // A path table record has 8 bytes before its name. The root has a one-byte name and a pad byte,
  // 10 in all; "alpha" needs 8 and its 10 bytes of UCS-2.
  EXPECT_EQ(size, 10u + 8 + 10);
  EXPECT_EQ(Le32(svd + 140), Le32(pvd + 140) + 4);  // after the ISO tables of 2 sectors each
  // Both tables hold the same records, the first with little-endian numbers and the second with
  // big-endian ones. The location of the second is itself stored big-endian.
  const unsigned char *l = out.Sector(Le32(svd + 140));
  const unsigned char *m = out.Sector(Be32(svd + 148));
  EXPECT_EQ(l[0], 1);
  EXPECT_EQ(l[8], 0);
  // The second record starts at byte 10, after the root's. Its first byte is the name's length in
  // bytes, not characters; the parent's number lies at 10 + 6 and the name at 10 + 8.
  EXPECT_EQ(l[10], 10);
  EXPECT_EQ(Le16(l + 16), 1u);
  EXPECT_EQ(Text(l + 18, 10), Ucs2("alpha"));
  EXPECT_EQ(Be16(m + 16), 1u);
  EXPECT_EQ(Text(m + 18, 10), Ucs2("alpha"));

  // Its directories follow the ISO-9660 ones; file records point at the same data.
  const unsigned char *isoRoot = pvd + 156;
  const std::vector<ImageRecord> iso9660 = ReadRecords(out.Sector(Le32(isoRoot + 2)), 2048);
  const std::vector<ImageRecord> joliet = JolietRoot(out);
  ASSERT_EQ(joliet.size(), 4u);
  // The root's extent appears in the descriptor, in the path table and in the directory's own "."
  // record, and all three must agree.
  EXPECT_EQ(Le32(svd + 158), Le32(l + 2));
  EXPECT_EQ(joliet[0].extent, Le32(svd + 158));
  EXPECT_GT(joliet[0].extent, iso9660[0].extent);
  EXPECT_EQ(joliet[2].identifier, Ucs2("alpha"));
  EXPECT_EQ(joliet[3].identifier, Ucs2("beta.txt"));
  // Both trees sort "alpha" before "beta.txt", so index 3 is the same file in each. Equal extents
  // show that its data is stored once.
  EXPECT_EQ(joliet[3].extent, iso9660[3].extent);
  EXPECT_EQ(joliet[3].size, 4u);
  const std::vector<ImageRecord> alpha = ReadRecords(out.Sector(joliet[2].extent), 2048);
  ASSERT_EQ(alpha.size(), 3u);
  EXPECT_EQ(alpha[0].extent, joliet[2].extent);
  // The ".." record of a folder in the root leads back to the Joliet root, not to the ISO-9660
  // one.
  EXPECT_EQ(alpha[1].extent, joliet[0].extent);
  EXPECT_EQ(alpha[2].identifier, Ucs2("inner.txt"));
  EXPECT_EQ(Text(out.Sector(alpha[2].extent), 5), "inner");
  EXPECT_EQ(iso.messageTexts.GetSize(), 0) << LastText(iso.messageTexts);
}

TEST(ISOJoliet, NamesThatWouldBeWrittenAlikeStopTheRun) {
  // The names differ in the source but would be the same after conversion: two names of 65
  // characters lose the one that differs, and "?" is written as "_".
  const struct {
    const char *what;
    std::string first, second;
  } cases[] = {
      {"equal in their first 64 characters", std::string(64, 'q') + "1",
       std::string(64, 'q') + "2"},
      {"equal once Joliet's characters are replaced", "a?b.txt", "a_b.txt"},
  };
  for (const auto &c : cases) {
    SourceTree tree;
    tree.File(c.first, "1");
    tree.File(c.second, "2");
    TestISOWriter iso(1, 0);
    MemoryImageStorage out(&iso);
    EXPECT_FALSE(GenerateInto(iso, tree.WinRoot(), out)) << c.what;
    EXPECT_EQ(LastText(iso.errorTexts), "Joliet tree sort failed.") << c.what;
    EXPECT_NE(LastText(iso.messageTexts).find("have the same Joliet name"), std::string::npos)
        << c.what;
    // The clash is found while the tree is sorted, before the first sector goes out, so the
    // storage is still empty.
    EXPECT_TRUE(out.m_Bytes.empty());
  }
}

TEST(ISOJoliet, WithRockRidgeBothTreesDescribeOneData) {
  SourceTree tree;
  tree.File("shared.bin", std::string(5000, 's'));
  TestISOWriter iso(1, 1);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  const unsigned char *pvd = out.Sector(16);
  const std::vector<ImageRecord> iso9660 =
      ReadRecords(out.Sector(Le32(pvd + 158)), Le32(pvd + 166));
  const std::vector<ImageRecord> joliet = JolietRoot(out);
  ASSERT_EQ(iso9660.size(), 3u);
  ASSERT_EQ(joliet.size(), 3u);
  EXPECT_EQ(joliet[2].extent, iso9660[2].extent);
  // Rock Ridge fields belong to the ISO-9660 records only; the Joliet record of the same file has
  // none.
  EXPECT_FALSE(iso9660[2].systemUse.empty());
  EXPECT_TRUE(joliet[2].systemUse.empty());
  // Directories, the Joliet directories, the extension record, then the data.
  EXPECT_EQ(iso9660[2].extent, joliet[0].extent + 2);
}

TEST(ISOJoliet, ReadersShowTheJolietNames) {
  NEED_TOOLS("isoinfo", "osirrox", "7z", "diff");
  SourceTree tree;
  tree.File("Readme First.txt", "read me");
  tree.File("\xd0\x96\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c/\xd0\x94\xd0\xb0.txt", "cyrillic");
  tree.File("caf\xc3\xa9/menu.txt", "menu");
  tree.File("lower/case/file.name.with.dots", "dots");
  TestISOWriter iso(1, 0);
  const std::string image = tree.Temp("joliet.iso");
  ASSERT_TRUE(WriteImageFile(iso, tree.WinRoot(), image)) << LastText(iso.errorTexts);

  int rc = -1;
  const std::string info = RunCommand("isoinfo -d -i " + Q(image) + " 2>&1", &rc);
  EXPECT_NE(info.find("Joliet with UCS level 3 found"), std::string::npos) << info;
  // The lambda stores the exit code in the shared rc, so rc has to be checked before the next
  // command overwrites it.
  const auto listing = [&](const std::string &charset) {
    return RunCommand("isoinfo -J -j " + charset + " -l -i " + Q(image) + " 2>&1", &rc);
  };
  // isoinfo shows the names in a single-byte character set of its own.
  const std::string latin1 = listing("iso8859-1");
  EXPECT_EQ(rc, 0);
  // The bracket in front and the blank behind pin the name at both ends, so a shortened or
  // extended name does not match.
  for (const std::string &name : {std::string("Readme First.txt"), std::string("menu.txt"),
                                  std::string("file.name.with.dots"), std::string("caf\xe9")})
    EXPECT_NE(latin1.find("]  " + name + " "), std::string::npos) << name << "\n" << latin1;
  const std::string cyrillic = listing("cp1251");
  // These are the Cyrillic names of the tree as cp1251 bytes, one for each letter. The first is
  // the file of two letters, the second its folder of five.
  EXPECT_NE(cyrillic.find("]  \xc4\xe0.txt "), std::string::npos) << cyrillic;
  EXPECT_NE(cyrillic.find("]  \xc6\xe8\xe7\xed\xfc "), std::string::npos) << cyrillic;

  // osirrox reads the Joliet tree back into a copy equal to the source.
  const std::string copy = tree.Temp("copy");
  // Rock Ridge is turned off and Joliet on, so that the names in the copy can only come from the
  // Joliet tree.
  const std::string extract = RunCommand(
      "osirrox -rockridge off -joliet on -indev " + Q(image) + " -extract / " + Q(copy) + " 2>&1",
      &rc);
  EXPECT_EQ(rc, 0) << extract;
  // diff returns 0 only if both trees have the same names and contents, so this covers the data as
  // well as the names.
  const std::string diff = RunCommand("diff -r " + Q(tree.Root()) + " " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << diff;
  // Entries of a folder without write permission cannot be deleted, so the extracted copy is made
  // writable again.
  RunCommand("chmod -R u+w " + Q(copy));

  // 7z prefers the Joliet names as well.
  const std::string sevenZip = RunCommand("7z l " + Q(image) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(sevenZip.find("Readme First.txt"), std::string::npos) << sevenZip;
}

}  // namespace
