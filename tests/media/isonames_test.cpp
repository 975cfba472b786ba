// The ISO-9660 writer's name rules and directory order: the identifiers made of long names
// under each option, the order of records, and the numbering that makes equal identifiers of
// one directory unique.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::TestISOWriter;

struct NameCase {
  const char *name;
  bool folder;
  const char *identifier;
};

TEST(ISONames, DefaultRules) {
  const std::string forty(40, 'q');
  const std::string thirty(30, 'w');
  const NameCase cases[] = {
      {"readme", false, "README.;1"},
      {"My File.txt", false, "MY_FILE.TXT;1"},
      {"archive.tar.gz", false, "ARCHIVE.TGZ;1"},
      {"paper.ps.gz", false, "PAPER.PSZ;1"},
      {".profile", false, "_PROFILE.;1"},
      {"setup.files", true, "SETUP.FILES"},
      {"a.verylongextensionname", false, "A.VERYLONGEXTENSIONNAME;1"},
      {forty.c_str(), false, nullptr},   // the first 30 characters, then ".;1"
      {thirty.c_str(), false, nullptr},  // loses its last letter the same way
      {".", true, "\x00"},
      {"..", true, "\x01"},
      // Only digits, letters, "_", "#" and "~" pass; bytes above 127 become "_".
      {"a+b=c.txt", false, "A_B_C.TXT;1"},
      {"caf\xe9.txt", false, "CAF_.TXT;1"},
      {"hash#tilde~.txt", false, "HASH#TILDE~.TXT;1"},
      // Dots other than the extension dot become "_".
      {"a.b.c", false, "A_B.C;1"},
      {"x.tar.bz2", false, "X_TAR.BZ2;1"},
      // A dot that ends the name, or that "~" follows, is no extension dot.
      {"backup.~1~", false, "BACKUP_~1~.;1"},
      {"note.", false, "NOTE_.;1"},
      // Folders get neither "." nor a version.
      {"docs", true, "DOCS"},
      {forty.c_str(), true, nullptr},  // 31 characters
      // The version of a source name is not kept by default.
      {"list.txt;2", false, "LIST.TXT_2;1"},
  };
  for (const NameCase &c : cases) {
    TestISOWriter iso;
    const std::string got = iso.Identifier(c.name, c.folder);
    std::string want;
    if (c.identifier != nullptr) {
      want = c.identifier[0] == 0 ? std::string(1, '\0') : c.identifier;
    } else if (!c.folder) {
      std::string upper(c.name);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      want = upper.substr(0, std::min<size_t>(upper.size(), 31) - 1) + ".;1";
    } else {
      want = std::string(31, 'Q');
    }
    EXPECT_EQ(got, want) << "name '" << c.name << "'" << (c.folder ? " (folder)" : "");
  }
}

TEST(ISONames, Options) {
  struct OptionCase {
    void (*set)(TestISOWriter &);
    const char *name;
    bool folder;
    const char *identifier;
  };
  const OptionCase cases[] = {
      {[](TestISOWriter &w) { w.allowLowercase = 1; }, "Mixed.Txt", false, "Mixed.Txt;1"},
      {[](TestISOWriter &w) { w.omitVersion = 1; }, "a.txt", false, "A.TXT"},
      {[](TestISOWriter &w) { w.omitPeriod = 1; }, "readme", false, "README;1"},
      {[](TestISOWriter &w) { w.translateHashAndTilde = 1; }, "a#b~c.txt", false, "ABC.TXT;1"},
      {[](TestISOWriter &w) { w.relaxedNames = 1; }, "a+b=c.txt", false, "A+B=C.TXT;1"},
      {[](TestISOWriter &w) { w.relaxedNames = 1; }, "a/b;c.txt", false, "A_B_C.TXT;1"},
      {[](TestISOWriter &w) { w.allowLeadingDots = 1; }, ".profile", false, ".PROFILE;1"},
      {[](TestISOWriter &w) { w.allowMultipleDots = 1; }, "a.b.c", false, "A.B.C;1"},
      {[](TestISOWriter &w) { w.keepFileVersions = 1; }, "list.txt;2", false, "LIST.TXT;2"},
      {[](TestISOWriter &w) { w.keepFileVersions = 1; }, "list.txt;40000", false,
       "LIST.TXT_40000;1"},
      // Without the long-name rules: 8 characters before the dot and 3 after it.
      {[](TestISOWriter &w) { w.longIsoNames = 0; }, "longfilename.text", false, "LONGFILE.TEX;1"},
      {[](TestISOWriter &w) {
         w.longIsoNames = 0;
         w.isoLevel = 2;
       },
       "longfilename.text", false, "LONGFILENAME.TEXT;1"},
      {[](TestISOWriter &w) { w.isoNameLength = 12; }, "abcdefghijklmnop", false, "ABCDEFGHIJK.;1"},
  };
  for (const OptionCase &c : cases) {
    TestISOWriter iso;
    c.set(iso);
    EXPECT_EQ(iso.Identifier(c.name, c.folder), c.identifier) << "name '" << c.name << "'";
  }
}

TEST(ISONames, RecordOrder) {
  TestISOWriter iso;
  CISOFileAPI::directory_entry *list =
      iso.List({"a_", "ab", "a.b", "a", "b", "Z", "a1"});  // A_.;1 AB.;1 A.B;1 A.;1 ...
  ASSERT_EQ(iso.sort_directory(&list, 0), 0);
  // At the first difference ";" comes first, then ".", then the lower byte.
  EXPECT_EQ(TestISOWriter::Identifiers(list),
            (std::vector<std::string>{"A.;1", "A.B;1", "A1.;1", "AB.;1", "A_.;1", "B.;1", "Z.;1"}));
}

TEST(ISONames, ComparisonChangesNothing) {
  TestISOWriter iso;
  CISOFileAPI::directory_entry *list = iso.List({"data file.txt", "data_file.txt"});
  CISOFileAPI::directory_entry *a = list;
  CISOFileAPI::directory_entry *b = list->next;
  EXPECT_EQ(TestISOWriter::compare_dirs(&a, &b), 0);
  EXPECT_EQ(TestISOWriter::compare_dirs(&b, &a), 0);
  EXPECT_EQ(TestISOWriter::Identifiers(list),
            (std::vector<std::string>{"DATA_FILE.TXT;1", "DATA_FILE.TXT;1"}));
}

TEST(ISONames, EqualIdentifiersAreNumbered) {
  struct NumberCase {
    std::vector<std::string> names;
    std::vector<std::string> identifiers;  // after the sort, as a set
  };
  const NumberCase cases[] = {
      {{"data file.txt", "data_file.txt"}, {"DATA_FIL1.TXT;1", "DATA_FILE.TXT;1"}},
      {{"a b.txt", "a+b.txt", "a=b.txt"}, {"A_1.TXT;1", "A_2.TXT;1", "A_B.TXT;1"}},
      // The first number makes a name that another file has: numbering goes on until every
      // identifier of the directory differs.
      {{"DATA_FIL1.TXT", "data file.txt", "data_file.txt"},
       {"DATA_FIL1.TXT;1", "DATA_FIL2.TXT;1", "DATA_FILE.TXT;1"}},
  };
  for (const NumberCase &c : cases) {
    TestISOWriter iso;
    CISOFileAPI::directory_entry *list = iso.List(c.names);
    EXPECT_EQ(iso.sort_directory(&list, 0), 0);
    const std::vector<std::string> got = TestISOWriter::Identifiers(list);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(c.identifiers.begin(), c.identifiers.end()));
    EXPECT_EQ(iso.messageTexts.GetSize(), 0);
  }
}

TEST(ISONames, FoldersAreNumberedBeforeTheirLastCharacter) {
  TestISOWriter iso;
  CISOFileAPI::directory_entry *list = nullptr;
  CISOFileAPI::directory_entry **link = &list;
  for (const char *name : {"a b", "a_b"}) {
    CISOFileAPI::directory_entry *e = iso.NewEntry();
    e->name = name;
    e->isorec.flags[0] = 2;
    e->isorec.name_len[0] = static_cast<BYTE>(iso.iso9660_file_length(name, e, 1));
    *link = e;
    link = &e->next;
  }
  EXPECT_EQ(iso.sort_directory(&list, 0), 0);
  EXPECT_EQ(TestISOWriter::Identifiers(list), (std::vector<std::string>{"A1B", "A_B"}));
}

TEST(ISONames, ClashesThatNumbersCannotResolveFail) {
  // Each name becomes "_.;1": nine get a number before the dot, and the tenth would need two
  // digits where there is room for one.
  TestISOWriter iso;
  CISOFileAPI::directory_entry *list =
      iso.List({"!", "$", "%", "&", "'", "(", ")", "+", ",", "-", "=", "@"});
  const int failures = iso.sort_directory(&list, 0);
  EXPECT_GT(failures, 0);
  ASSERT_GT(iso.messageTexts.GetSize(), 0);
  EXPECT_NE(custrel_test::LastText(iso.messageTexts).find("have the same ISO9660 name"),
            std::string::npos);
  std::set<std::string> numbered;
  for (const std::string &id : TestISOWriter::Identifiers(list))
    if (id != "_.;1") numbered.insert(id);
  EXPECT_EQ(numbered, (std::set<std::string>{"1.;1", "2.;1", "3.;1", "4.;1", "5.;1", "6.;1", "7.;1",
                                             "8.;1", "9.;1"}));
}

}  // namespace
