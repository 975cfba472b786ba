// The set reaches its database's command-line tool only through the engine's table, and a backup
// item's worker comes from its type's entry.
#include "engine/dbtypes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace eng = custrel::engine;

namespace {

// What the fake tool saw last.
struct ToolCall {
  // Names the fake that ran last. A fresh ToolCall leaves it empty, which is how a test sees that
  // no fake was reached.
  std::u16string what;
  std::u16string text;
  std::u16string extra;
  // Stays -1 where the fake has no such argument. FakeUtil packs three values into it.
  int flag = -1;
  // Kept only to compare addresses, so that a call made for one set cannot pass as another's.
  const CDirInfo *set = nullptr;
};
// The fakes are plain functions with no object of their own, so they record here. SetUp resets it,
// otherwise a call from an earlier test would still show.
ToolCall g_call;

int FakeExec(CDirInfo &set, const char16_t *statement, KStringArray &output, int rowsOnly) {
  g_call = {u"exec", statement, u"", rowsOnly, &set};
  // The added row shows that the caller's own array reaches the tool, not a copy of it.
  output.Add(u"one row");
  return 1;
}
int FakeExecMatching(CDirInfo &set, const char16_t *statement, KStringArray &,
                     const char16_t *pattern, int rowsOnly) {
  // A u16string must not be built from a null pointer, so a null pattern is stored as a marker
  // text. That also keeps it apart from an empty pattern.
  g_call = {u"matching", statement, pattern != nullptr ? pattern : u"(none)", rowsOnly, &set};
  return 1;
}
int FakeServerManager(CDirInfo &set, const char16_t *statement, KStringArray &) {
  g_call = {u"srvmgr", statement, u"", -1, &set};
  return 1;
}
int FakeUtil(CDirInfo &set, const char16_t *script, const char16_t *commandLine, KStringArray &,
             const KStringArray &patterns, int rowsOnly, int scriptIsFile, const char16_t *) {
  // One number carries three arguments: hundreds for the count of patterns, tens for rowsOnly,
  // units for scriptIsFile. The digits stay readable while both flags are 0 or 1 and there are few
  // patterns.
  g_call = {u"util", script, commandLine, rowsOnly * 10 + scriptIsFile + patterns.GetSize() * 100,
            &set};
  return 1;
}
int FakeSharePoint() { return 1; }
KString FakeRestoreFolder(CDirInfo &set) {
  g_call = {u"folder", u"", u"", -1, &set};
  return KString(u"C:\\restore\\here");
}

// The installed functions outlive a single test, so SetUp keeps them and TearDown puts them back.
// Without that, later tests in the same process would still call the fakes.
class DatabaseToolTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("dbtypes", dir.File("registry"));
    custrel_test::MakeSettings();
    previous = eng::GetDatabaseToolFunctions();
    g_call = ToolCall();
  }
  void TearDown() override {
    eng::SetDatabaseToolFunctions(previous);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // As a member it is destroyed only after TearDown, so the registry folder is still there while
  // the stores are released.
  custrel_test::TextTempFolder dir{"custrel_dbtypes"};
  eng::CDatabaseToolFunctions previous;
};

TEST_F(DatabaseToolTable, EveryCallReachesTheInstalledToolWithItsArguments) {
  eng::CDatabaseToolFunctions tool;
  tool.ExecSQLExpression = FakeExec;
  tool.ExecSQLExpressionMatching = FakeExecMatching;
  tool.ExecOracleSRVMGRLExpression = FakeServerManager;
  tool.ExecSQLUtilWithCode = FakeUtil;
  tool.IsSharePointAPIAvailable = FakeSharePoint;
  tool.GetTemporaryRestoreFolder = FakeRestoreFolder;
  eng::SetDatabaseToolFunctions(tool);

  CDirInfo set;
  KStringArray output;
  EXPECT_EQ(set.ExecSQLExpression(u"select 1 from dual", output, 1), 1);
  EXPECT_EQ(g_call.what, u"exec");
  EXPECT_EQ(g_call.text, u"select 1 from dual");
  EXPECT_EQ(g_call.flag, 1);
  EXPECT_EQ(g_call.set, &set);
  ASSERT_EQ(output.GetSize(), 1);

  // The two overloads stay apart: a null pattern is the caller's, not "no pattern".
  EXPECT_EQ(set.ExecSQLExpression(u"selec 1", output, nullptr, 0), 1);
  EXPECT_EQ(g_call.what, u"matching");
  EXPECT_EQ(g_call.extra, u"(none)");
  EXPECT_EQ(set.ExecSQLExpression(u"selec 1", output, u"ORA-", 0), 1);
  EXPECT_EQ(g_call.extra, u"ORA-");

  EXPECT_EQ(set.ExecOracleSRVMGRLExpression(u"startup", output), 1);
  EXPECT_EQ(g_call.what, u"srvmgr");
  EXPECT_EQ(g_call.text, u"startup");

  KStringArray patterns;
  patterns.Add(u"Msg ");
  EXPECT_EQ(set.ExecSQLUtilWithCode(u"script", u"osql -i $(INPUT_FILE)", output, patterns, 1, 0,
                                    u"shown"),
            1);
  EXPECT_EQ(g_call.what, u"util");
  // The placeholder must arrive as written: the set passes the command line on without filling it
  // in.
  EXPECT_EQ(g_call.extra, u"osql -i $(INPUT_FILE)");
  // One pattern, rowsOnly 1 and scriptIsFile 0 give 100 + 10 + 0 = 110.
  EXPECT_EQ(g_call.flag, 110);

  EXPECT_EQ(set.IsSharePointAPIAvailable(), 1);
  EXPECT_EQ(KString(set.GetTemporaryRestoreFolder()), KString(u"C:\\restore\\here"));
  EXPECT_EQ(g_call.set, &set);
}

TEST_F(DatabaseToolTable, WithoutAnEntryEveryCallFails) {
  eng::SetDatabaseToolFunctions(eng::CDatabaseToolFunctions());
  CDirInfo set;
  KStringArray output;
  KStringArray patterns;
  EXPECT_EQ(set.ExecSQLExpression(u"select 1 from dual", output, 0), 0);
  EXPECT_EQ(set.ExecSQLExpression(u"select 1 from dual", output, u"ORA-", 0), 0);
  EXPECT_EQ(set.ExecOracleSRVMGRLExpression(u"startup", output), 0);
  EXPECT_EQ(set.ExecSQLUtilWithCode(u"script", u"osql", output, patterns, 0, 0, nullptr), 0);
  EXPECT_EQ(set.IsSharePointAPIAvailable(), 0);
  // This call returns a text and not a number, so its failure shows as an empty one.
  EXPECT_TRUE(set.GetTemporaryRestoreFolder().IsEmpty());
  EXPECT_EQ(output.GetSize(), 0);
  EXPECT_EQ(g_call.what, u"");
}

// Adds nothing but a type of its own, which dynamic_cast can tell from the engine's workers. Run
// is never started here.
class RecordingWorker : public COracleBackupFileInfo::CBackupThread {
 public:
  using CBackupThread::CBackupThread;
  DWORD Run() override { return 0; }
};

COracleBackupFileInfo::CBackupThread *MakeRecordingWorker(COracleBackupFileInfo *item) {
  // The caller owns the new worker; the test hands it to a unique_ptr.
  return new RecordingWorker(item);
}

// The backup queue's worker factory asks the type's entry; a type whose entry makes none sends
// the item's file as it is, and so does a type outside the table.
TEST(DatabaseTypeTable, AnItemsWorkerComesFromItsTypesEntry) {
  const int type = CDirInfo::DB_SHAREPOINT;
  // This test has no fixture to restore the entry, so it keeps the old one and sets it again as
  // its last step.
  const eng::CDatabaseTypeFunctions previous = eng::GetDatabaseTypeFunctions(type);
  COracleBackupFileInfo item;
  // Starts from the present entry, so that only the worker factory differs.
  eng::CDatabaseTypeFunctions functions = previous;
  functions.CreateBackupWorker = MakeRecordingWorker;
  eng::SetDatabaseTypeFunctions(type, functions);
  // Declared after the item, the worker is destroyed before the item it points to.
  std::unique_ptr<COracleBackupFileInfo::CBackupThread> worker(CreateBackupItemWorker(&item, type));
  EXPECT_NE(dynamic_cast<RecordingWorker *>(worker.get()), nullptr);
  EXPECT_EQ(worker->Item, &item);

  functions.CreateBackupWorker = nullptr;
  eng::SetDatabaseTypeFunctions(type, functions);
  // The first type has an entry whose factory was just cleared; 0 and 9 are asked without this
  // test setting an entry for them.
  for (const int asked : {type, 0, 9}) {
    SCOPED_TRACE(asked);
    worker.reset(CreateBackupItemWorker(&item, asked));
    EXPECT_NE(dynamic_cast<CSendAsIsBackupThread *>(worker.get()), nullptr);
  }
  eng::SetDatabaseTypeFunctions(type, previous);
}

}  // namespace
