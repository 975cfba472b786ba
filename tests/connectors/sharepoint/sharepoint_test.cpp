// The entries of SharePoint sets as their connector installs them: a farm backup's worker and
// its restore list of parts (judged in the engine's restore-list tests), and the new file in its
// folder that a SharePoint item's version is restored into.
#include "connectors/sharepoint/sharepoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "foundation/platform/hostpath.h"
#include "support/text_tools.h"

namespace {

namespace eng = custrel::engine;
namespace fs = std::filesystem;
namespace pf = custrel::platform;

TEST(SharePointEntries, AFarmBackupHasItsWorkerAndKeepsItsPartsApart) {
  custrel::connectors::InstallSharePoint();
  COracleBackupFileInfo item;
  std::unique_ptr<COracleBackupFileInfo::CBackupThread> farm(
      CreateBackupItemWorker(&item, CDirInfo::DB_SHAREPOINT_CRASH));
  EXPECT_NE(dynamic_cast<CSharePointCrashBackupThread *>(farm.get()), nullptr);
  const eng::CDatabaseTypeFunctions functions =
      eng::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_CRASH);
  EXPECT_EQ(functions.ListsBackupsApart, 1);
  EXPECT_NE(functions.FinishRestoreList, nullptr);
  // An item's file goes to the destination as it is.
  std::unique_ptr<COracleBackupFileInfo::CBackupThread> site(
      CreateBackupItemWorker(&item, CDirInfo::DB_SHAREPOINT_ITEM));
  EXPECT_NE(dynamic_cast<CSendAsIsBackupThread *>(site.get()), nullptr);
}

TEST(SharePointEntries, AnItemIsRestoredIntoANewFileOfItsFolder) {
  custrel_test::TextTempFolder dir("custrel_sharepoint");
  ASSERT_TRUE(dir.ok());
  custrel::connectors::InstallSharePoint();
  const eng::CDatabaseTypeFunctions functions =
      eng::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT_ITEM);
  ASSERT_NE(functions.VersionTarget, nullptr);
  const std::string folder = dir.File("site/lists");
  for (const char *end : {"", "/"}) {
    SCOPED_TRACE(end);
    const KString name(pf::FromHostPath(folder + end).c_str());
    const KString first = functions.VersionTarget(name);
    const KString second = functions.VersionTarget(name);
    std::string host;
    ASSERT_TRUE(pf::ToHostPath(static_cast<const char16_t *>(first), host));
    EXPECT_EQ(fs::path(host).parent_path(), fs::path(folder));
    EXPECT_EQ(fs::path(host).extension(), ".fwp");
    EXPECT_TRUE(first != second);
    // The folder is made; the temporary name that gave the file's name is not left behind.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

}  // namespace
