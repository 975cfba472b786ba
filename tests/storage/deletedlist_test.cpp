// The deleted-archive list: what Add writes, and that Contains matches whole lines only.
#include "storage/deletedlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "foundation/platform/hostpath.h"
#include "foundation/settings.h"
#include "tests/support/host_texts.h"
#include "tests/support/text_tools.h"

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;

class DeletedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::HostTexts()[-29] = custrel::platform::FromHostPath(dir.path());
    CCustrelSettingStorage::lpGetByID = custrel_test::HostTextStub;
    pConfDB = new CCustrelSettingStorage;
    set.Description = u"Ledger";
  }
  void TearDown() override {
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    custrel_test::HostTexts().clear();
  }
  std::string ListFile() const { return dir.File("Catalogs/Ledger/deleted_files.dat"); }

  TextTempFolder dir{"custrel_deleted"};
  CDirInfo set;
};

TEST_F(DeletedListTest, AddsBareNamesInAnsiLines) {
  CDeletedArchiveList list(&set);
  EXPECT_TRUE(list.Add(u"D:\\backup\\old\\b_1.zip"));
  EXPECT_TRUE(list.Add(u"ftp/folder/\u00C4rger.zip"));
  EXPECT_TRUE(list.Add(u"plain.zip"));
  EXPECT_TRUE(list.Add(u"mixed\\x/y.zip"));  // the last '/' wins over any '\'
  // cp1252: 0xC4 is the A with diaeresis.
  EXPECT_EQ(ReadBytes(ListFile()), "b_1.zip\r\n\xC4rger.zip\r\nplain.zip\r\ny.zip\r\n");
}

TEST_F(DeletedListTest, ContainsWholeLinesOnlyWithoutRegardToCase) {
  CDeletedArchiveList list(&set);
  EXPECT_FALSE(list.Contains(u"b_1.zip"));
  struct stat st {};
  EXPECT_NE(stat(ListFile().c_str(), &st), 0);  // asking creates nothing

  ASSERT_TRUE(list.Add(u"folder\\b_1.zip"));
  ASSERT_TRUE(list.Add(u"\u00C4rger.zip"));
  struct Case {
    const char16_t *name;
    bool deleted;
  };
  const Case cases[] = {
      {u"b_1.zip", true},
      {u"B_1.ZIP", true},
      {u"C:\\elsewhere\\b_1.zip", true},  // asked with a folder: the bare name counts
      {u"remote/b_1.zip", true},
      {u"_1.zip", false},  // a part of a line is no match
      {u"b_1", false},
      {u"b_1.zip\r\n\u00C4rger.zip", false},
      {u"\u00E4rger.zip", true},
      {u"", false},
      {u"folder\\", false},
  };
  CDeletedArchiveList other(&set);  // a second list of the same set reads the same file
  for (const Case &c : cases) {
    SCOPED_TRACE(custrel_test::AsciiText(c.name));
    EXPECT_EQ(list.Contains(c.name), c.deleted);
    EXPECT_EQ(other.Contains(c.name), c.deleted);
  }
}

// A list cut by a crash (its last line without a line end, zero bytes where the system had not
// written the data yet) keeps every name: a name added then stands on a line of its own, and the
// names behind zero bytes are still read.
TEST_F(DeletedListTest, ListsCutByACrashKeepEveryName) {
  struct Case {
    const char *what;
    std::string before;
    std::vector<const char16_t *> found;
  };
  const Case cases[] = {
      {"a last line without its line end", "a_1.zip\r\nb_2.zip", {u"a_1.zip", u"b_2.zip"}},
      {"zero bytes at the end", std::string("a_1.zip\r\n\0\0\0\0", 13), {u"a_1.zip"}},
      {"zero bytes inside",
       std::string("a_1.zip\r\n\0\0b_2.zip\r\n", 20),
       {u"a_1.zip", u"b_2.zip"}},
      {"a zero byte behind a name",
       std::string("a_1.zip\0\r\nb_2.zip", 17),
       {u"a_1.zip", u"b_2.zip"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CDeletedArchiveList list(&set);
    ASSERT_TRUE(list.Add(u"first.zip"));  // makes the folder
    ASSERT_TRUE(custrel_test::WriteBytes(ListFile(), c.before));
    ASSERT_TRUE(list.Add(u"folder\\new_3.zip"));
    EXPECT_TRUE(list.Contains(u"new_3.zip"));
    for (const char16_t *name : c.found)
      EXPECT_TRUE(list.Contains(name)) << custrel_test::AsciiText(name);
    EXPECT_FALSE(list.Contains(u"b_2.zipnew_3.zip"));
    const std::string after = ReadBytes(ListFile());
    EXPECT_EQ(after.substr(after.size() - 12), "\nnew_3.zip\r\n") << "a line of its own";
  }
}

}  // namespace
