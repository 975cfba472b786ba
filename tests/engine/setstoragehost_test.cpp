// What a set's destinations see of it: every set binds its description to a host of its own
// (also after a copy or an assignment), and the host answers with the set's names, folders,
// log, host messages and password-free set database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/dirinfo.h"
#include "foundation/settings.h"
#include "storage/deletedlist.h"
#include "storage/storagehost.h"
#include "support/storage_session.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::ReadBytes;

TEST(SetStorageHostTest, EverySetBindsItsDescriptionToAHostOfItsOwn) {
  CDirInfo a;
  ASSERT_NE(a.GetStorageHost(), nullptr);
  EXPECT_EQ(a.StorageInfo.GetStorageHost(), a.GetStorageHost());
  EXPECT_EQ(a.GetStorageHost()->GetBackupSet(), &a);

  CDirInfo copied(a);
  EXPECT_NE(copied.GetStorageHost(), a.GetStorageHost());
  EXPECT_EQ(copied.StorageInfo.GetStorageHost(), copied.GetStorageHost());
  EXPECT_EQ(copied.GetStorageHost()->GetBackupSet(), &copied);

  CDirInfo assigned;
  IBackupStorageHost *own = assigned.GetStorageHost();
  assigned = a;
  EXPECT_EQ(assigned.GetStorageHost(), own);
  EXPECT_EQ(assigned.StorageInfo.GetStorageHost(), own);

  // A description that a set takes over follows that set's host.
  CBackupStorageInfo loose;
  EXPECT_EQ(loose.GetStorageHost(), nullptr);
  loose.AssociateBackupSet(&a);
  EXPECT_EQ(loose.GetStorageHost(), a.GetStorageHost());
  EXPECT_EQ(loose.GetBackupSet(), &a);
  loose.AssociateBackupSet(nullptr);
  EXPECT_EQ(loose.GetStorageHost(), nullptr);
  EXPECT_EQ(loose.GetBackupSet(), nullptr);
}

class SetStorageHostSessionTest : public custrel_test::StorageSessionTest {};

TEST_F(SetStorageHostSessionTest, TheHostAnswersForTheSet) {
  IBackupStorageHost &host = *set.GetStorageHost();
  EXPECT_EQ(AsciiText(host.GetSetName()), "Accounts");
  EXPECT_EQ(AsciiText(host.GetDisplayDescription()), "Accounts");
  EXPECT_EQ(host.GetCatalogFN(u"a.ocf"), set.GetCatalogFN(u"a.ocf"));
  EXPECT_EQ(host.GetDiskLabelsDBFileName(), set.GetDiskLabelsDBFileName());

  // Each kind of line goes under the log's own word; an error line marks the session.
  struct Case {
    IBackupStorageHost::CLogType type;
    const char16_t *text;
    const char *line;  // as the log holds it, up to the time stamp
  };
  const Case cases[] = {
      {IBackupStorageHost::LOG_WARNING, u"w1", "WARNING\t"},
      {IBackupStorageHost::LOG_REMOVED_FILE, u"r1", "REMOVED_FILE\t"},
      {IBackupStorageHost::LOG_PATCH_INFO, u"p1", "PATCH_INFO\t"},
      {IBackupStorageHost::LOG_DOWNLOADED_FILE, u"d1", "DOWNLOADED_FILE\t"},
      {IBackupStorageHost::LOG_ERROR, u"e1", "ERROR\t"},
  };
  EXPECT_EQ(set.IsProcessHasErrors(), 0);
  for (const Case &c : cases) {
    EXPECT_EQ(host.WriteToLog(c.type, c.text), 1);
    const std::string log = Log();
    const size_t at = log.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.line;
    EXPECT_NE(log.find(AsciiText(c.text), at), std::string::npos) << c.line;
  }
  EXPECT_EQ(set.IsProcessHasErrors(), 1);
  EXPECT_EQ(set.IsProcessHasWarnings(), 1);

  // The host's messages reach the set's controller.
  host.SendProcessMessage(4711, 5);
  ASSERT_EQ(this->host.Parameters(4711).size(), 1u);
  EXPECT_EQ(this->host.Parameters(4711)[0], 5);

  // The set database leaves without its passwords.
  set.Password = u"Set-Secret-17";
  const std::string file = dir.File("local/set.dat");
  ASSERT_EQ(host.SaveWithoutPasswords(custrel_test::DefaultDrivePath(file).c_str()), 1);
  const std::string saved = ReadBytes(file);
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(
      AsciiText(custrel_test::FromUtf16LeBytes(saved.substr(2)).c_str()).find("Set-Secret-17"),
      std::string::npos);

  // The deleted-archive list of the set, made from the set or from its host, is one list.
  CDeletedArchiveList bySet(&set);
  ASSERT_TRUE(bySet.Add(u"old.zip"));
  EXPECT_TRUE(CDeletedArchiveList(&host).Contains(u"old.zip"));
}

TEST_F(SetStorageHostSessionTest, TheHostCarriesOutARemoteCommandFileOnTheSet) {
  IBackupStorageHost &host = *set.GetStorageHost();
  const std::string file = dir.File("local/commands.txt");
  ASSERT_TRUE(custrel_test::WriteBytes(
      file, "SET_REG_VALUE=MaxLogSize=91\r\nSET_REG_VALUE=GnuPGProgramPath=/tmp/x\r\n"));
  EXPECT_EQ(host.RunPreBackupCommands(custrel_test::DefaultDrivePath(file).c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(AsciiText(pConfDB->GetValue(u"MaxLogSize")), "91");
  // Each line is reported in the set's log; the refused one also as a warning.
  const std::string log = Log();
  EXPECT_NE(log.find("EXT_COMMAND_REPORT\tSET_REG_VALUE=MaxLogSize=91"), std::string::npos);
  EXPECT_NE(log.find("WARNING\t> Refused: "), std::string::npos);
  EXPECT_TRUE(AsciiText(pConfDB->GetValue(u"GnuPGProgramPath")).find("/tmp/x") ==
              std::string::npos);

  // A file that cannot be read carries out nothing.
  EXPECT_EQ(host.RunPreBackupCommands(
                custrel_test::DefaultDrivePath(dir.File("local/absent.txt")).c_str()),
            0);
}

}  // namespace
