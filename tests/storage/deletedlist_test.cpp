// The deleted-archive list: what Add writes, and that Contains matches whole lines only.
#include "storage/deletedlist.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
