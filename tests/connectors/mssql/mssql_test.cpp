// The entry of SQL Server sets as its connector installs it: its worker, master restored alone
// after the host's answer, one volume at a time through the type's reader, only the newest
// backups when the host asks for the latest. The restore queue and the operations around a file
// run these steps against stand-ins in the engine's tests.
#include "connectors/mssql/mssql.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"

namespace {

namespace eng = custrel::engine;

TEST(SQLServerEntry, HoldsTheStepsThatNeedNoVirtualDevice) {
  custrel::connectors::InstallSQLServer();
  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(CDirInfo::DB_MSSQL);

  COracleBackupFileInfo item;
  std::unique_ptr<COracleBackupFileInfo::CBackupThread> worker(
      CreateBackupItemWorker(&item, CDirInfo::DB_MSSQL));
  EXPECT_NE(dynamic_cast<CMSSQLBackupThread *>(worker.get()), nullptr);

  ASSERT_NE(functions.RestoredAlone, nullptr);
  const struct {
    const char16_t *database;
    int question;
  } cases[] = {{u"master", 27159}, {u"MASTER", 27159}, {u"sales", 0}, {u"masters", 0}};
  for (const auto &c : cases) {
    CRestoreInfo::CFileInfo file;
    file.SourceName = c.database;
    EXPECT_EQ(functions.RestoredAlone(file), c.question);
  }

  CRestoreInfo request;
  ASSERT_NE(functions.OneVolumeAtATime, nullptr);
  EXPECT_EQ(functions.OneVolumeAtATime(request), 1);
  EXPECT_EQ(functions.VolumesToReader, 1);
  EXPECT_EQ(functions.HonoursLatestOnly, 1);
  EXPECT_NE(functions.PrepareFile, nullptr);
  EXPECT_NE(functions.FinishFile, nullptr);
  // The listing and the check are the database items' (connectors/dbitems.cpp).
  EXPECT_NE(functions.ListItems, nullptr);
  EXPECT_NE(functions.IsCompatible, nullptr);
}

}  // namespace
