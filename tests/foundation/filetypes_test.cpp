/*
 * Checks the stored list of file types: how it is read from a text file, changed, written back and
 * used to turn a selection into masks. A stored line holds title, extensions and mode, parted by
 * "&". The fixture gives each test a temporary data folder; Write puts filetype.dat there, and a
 * test then builds a CFileTypesDatabase on path_. The selection test passes no path, so the types
 * it expects come by way of HostStub, which hands out that folder as a setting.
 */
#include "foundation/filetypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "foundation/settings.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

namespace {

std::u16string g_dataFolder;

// Answers one id with the data folder and any other with an empty string. Being a plain function,
// it takes the folder from a global that SetUp fills first.
KString HostStub(int id) { return id == -29 ? KString(g_dataFolder.c_str()) : KString(); }

// "title|extensions|mode" of every entry, in order.
std::vector<std::u16string> Entries(CFileTypesDatabase &db) {
  std::vector<std::u16string> out;
  for (int i = 0; i < db.GetSize(); ++i) {
    CFileTypeInfo *e = db.GetType(i);
    KString text;
    text.Format(u"%s|%s|%d", e->Title, e->Extensions, e->PatchMode);
    out.emplace_back(text);
  }
  return out;
}

class FileTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    g_dataFolder = pf::FromHostPath(tmp_.path());
    CCustrelSettingStorage::lpGetByID = HostStub;
    pConfDB = new CCustrelSettingStorage;
    path_ = pf::FromHostPath(tmp_.File("filetype.dat"));
  }
  // Both globals outlive the test, so the storage is deleted and the stub unhooked before the next
  // test sets its own.
  void TearDown() override {
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
  }
  void Write(const std::string &bytes) {
    ASSERT_TRUE(WriteBytes(tmp_.File("filetype.dat"), bytes));
  }

  custrel_test::TextTempFolder tmp_;
  std::u16string path_;
};

TEST_F(FileTypes, LoadKeepsOneAllFilesEntryFirst) {
  // The stored "All files" line loses its *.txt and mode 5 to the fixed *.* and 0, and the other
  // titles come out sorted.
  Write("Pictures&*.jpg;*.png&2\r\nAAA&*.aaa&0\r\nAll files&*.txt&5\r\nDocs&*.doc&1\n");
  CFileTypesDatabase db(path_.c_str());
  EXPECT_EQ(Entries(db), (std::vector<std::u16string>{u"All files|*.*|0", u"AAA|*.aaa|0",
                                                      u"Docs|*.doc|1", u"Pictures|*.jpg;*.png|2"}));

  // Both *.* lines, X and Y, fold into the one "All files" entry, which takes mode 4 from the
  // later line.
  Write("X&*.*&3\nDocs&*.doc&1\nY&*.*&4\n");
  CFileTypesDatabase twice(path_.c_str());
  EXPECT_EQ(Entries(twice), (std::vector<std::u16string>{u"All files|*.*|4", u"Docs|*.doc|1"}));

  // A bad line stops the loading: the entries before it stay, without the check.
  for (const char *bad :
       {"Docs&*.doc&1\nTwo&fields\nLater&*.l&0\n", "Docs&*.doc&1\nFour&a&b&c\nLater&*.l&0\n"}) {
    Write(bad);
    CFileTypesDatabase partial(path_.c_str());
    EXPECT_EQ(partial.Load(), 0);  // and once more: the entries are appended again
    EXPECT_EQ(Entries(partial), (std::vector<std::u16string>{u"Docs|*.doc|1", u"Docs|*.doc|1"}));
  }
  CFileTypesDatabase missing(pf::FromHostPath(tmp_.File("none.dat")).c_str());
  EXPECT_EQ(missing.GetSize(), 0);
  EXPECT_EQ(missing.Load(), 0);
}

TEST_F(FileTypes, FindSetAndSave) {
  Write("Docs&*.doc;*.rtf&1\nbad.title&*.b&0\n");
  CFileTypesDatabase db(path_.c_str());
  EXPECT_EQ(db.FindByTitle(u"bad.title"), nullptr);  // read from the file, but not a good title
  EXPECT_EQ(db.FindByExtensions(u"*.b")->Title, u"bad.title");
  ASSERT_NE(db.FindByTitle(u"Docs"), nullptr);
  EXPECT_EQ(std::u16string(db.FindByTitle(u"Docs")->GetTitle()), u"Docs ( *.doc;*.rtf )");
  EXPECT_EQ(db.FindByTitle(u"docs"), nullptr);
  EXPECT_EQ(db.GetType(99), nullptr);

  EXPECT_EQ(db.Set(CFileTypeInfo(u"Any", u"*.*")), 0);
  EXPECT_EQ(db.Set(CFileTypeInfo(u"Evil", u"*.x&9\nInjected")), 0);  // the file could not hold it
  EXPECT_EQ(db.GetSize(), 3);
  EXPECT_EQ(db.Set(CFileTypeInfo(u"Docs", u"*.odt", 7)), 1);
  EXPECT_EQ(db.FindByTitle(u"Docs")->PatchMode, 1);  // the patch mode stays
  EXPECT_EQ(db.SetPatchMode(u"Docs", 3), 1);
  EXPECT_EQ(db.SetPatchMode(u"None", 3), 0);
  EXPECT_EQ(db.SaveType(CFileTypeInfo(u"Archives", u"*.zip;*.7z"), 0), 1);
  // SaveType writes the whole list, so the earlier changes to Docs (*.odt, mode 3) reach the file
  // too. Capitals sort before small letters, which puts bad.title last.
  EXPECT_EQ(ReadBytes(tmp_.File("filetype.dat")),
            "All files&*.*&0\r\nArchives&*.zip;*.7z&0\r\nDocs&*.odt&3\r\nbad.title&*.b&0\r\n");
  // With 1 as second argument the entry of that title is removed, though the extensions given
  // differ from the stored *.odt.
  EXPECT_EQ(db.SaveType(CFileTypeInfo(u"Docs", u""), 1), 1);
  CFileTypesDatabase back(path_.c_str());
  EXPECT_EQ(Entries(back), (std::vector<std::u16string>{
                               u"All files|*.*|0", u"Archives|*.zip;*.7z|0", u"bad.title|*.b|0"}));
  CFileTypesDatabase other(pf::FromHostPath(tmp_.File("other.dat")).c_str());
  other = back;
  EXPECT_EQ(other.GetPath(), back.GetPath());
  EXPECT_EQ(other.GetSize(), 0);  // assignment copies only the path

  EXPECT_EQ(CFileTypeInfo::IsGoodTitle(u"Music"), 1);
  for (const char16_t *title : {u"", u"a&b", u"a*", u"a?", u"a.b", u"a/b", u"a\\b"})
    EXPECT_EQ(CFileTypeInfo::IsGoodTitle(title), 0);
  EXPECT_TRUE(CFileTypeInfo(u"T", u"*.a", 1) == CFileTypeInfo(u"T", u"*.a", 2));
}

TEST_F(FileTypes, SelectionsBecomeMasks) {
  Write("Pictures&*.jpeg;*.JPG&0\nWeb&*.html;*.htm&0\n");
  KStringArray masks;
  ASSERT_EQ(CFileTypesUtil::GetExtsList(masks, u"Pictures|*.jpg"), 1);
  // The title gives *.jpeg and *.JPG; the selection's own *.jpg equals *.JPG but for case and is
  // dropped.
  ASSERT_EQ(masks.GetSize(), 2);
  EXPECT_EQ(masks[0], u"*.jpeg");  // the whole extension is kept
  EXPECT_EQ(masks[1], u"*.JPG");

  KStringArray web;
  // "web" repeats "Web" without regard to case and is dropped with the selection's duplicates.
  ASSERT_EQ(CFileTypesUtil::GetExtsList(web, u"Web|*.zip|web|Other"), 1);
  // Web gives two masks, *.zip stands for itself, and "Other", which is no stored title, passes
  // unchanged.
  ASSERT_EQ(web.GetSize(), 4);
  EXPECT_EQ(web[0], u"*.html");
  EXPECT_EQ(web[1], u"*.htm");
  EXPECT_EQ(web[2], u"*.zip");
  EXPECT_EQ(web[3], u"Other");
  KStringArray none;
  EXPECT_EQ(CFileTypesUtil::GetExtsList(none, u""), 0);

  KStringArray stored;
  stored.Add(u"*.html;*.htm");
  stored.Add(u"*.zip");
  // The way back: a mask text equal to a type's extensions becomes its title, while *.zip, which
  // no type has, stays.
  EXPECT_EQ(std::u16string(CFileTypesUtil::GetFileTypesAsString(stored)), u"Web|*.zip");
}

}  // namespace
