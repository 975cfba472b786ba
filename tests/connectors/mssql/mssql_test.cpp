// The entry of SQL Server sets as its connector installs it: its backup, restore and worker, the
// reader of a version and the restart of the instance, master restored alone after the host's
// answer, one volume at a time through the type's reader, only the newest backups when the host
// asks for the latest. The sessions themselves run against the osql stand-in's server in
// mssqlsession_test.cpp.
#include "connectors/mssql/mssql.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"

namespace {

namespace eng = custrel::engine;

TEST(SQLServerEntry, HoldsTheBackupTheRestoreAndTheQueueSteps) {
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
  EXPECT_NE(functions.Backup, nullptr);
  EXPECT_NE(functions.Restore, nullptr);
  EXPECT_NE(functions.RestartServer, nullptr);
  EXPECT_NE(functions.RestoreThreadProc, nullptr);
}

}  // namespace
