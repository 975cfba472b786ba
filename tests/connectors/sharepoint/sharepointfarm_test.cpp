// SharePoint farm sets against the stsadm stand-in: the farm's parts backed up into private
// folders and their files copied by the farm's workers, the backup histories in the set's local
// zip (a differential chosen from it), a file that cannot be read, and the restore that gives
// each part a numbered folder with its history and ids for the host's farm restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/unzfile.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/sharepointapi.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/coding.h"
#include "foundation/platform/hostpath.h"
#include "support/drive_path.h"
#include "support/item_session.h"
#include "support/sharepoint_tools.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::ItemSession;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::WriteBytes;
using Properties = CSharePointServiceBackupAPI::CCrashRestoreProperties;

std::string Narrow(const char16_t *text) { return custrel_test::Utf8Of(text); }

std::string Host(const char16_t *path) { return custrel_test::HostPathOf(path); }
std::string Quote(const std::string &text) { return custrel_test::ShellQuoted(text); }

class SharePointFarm : public ::testing::Test {
 protected:
  ItemSession session{"sharepoint_farm",
                      {{600, u"Cannot open the farm file"},
                       {3393, u"The backup history is not saved"},
                       {3395, u"Cannot begin the archive"},
                       {3396, u"Cannot close the archive"},
                       {3403, u"Cannot copy the farm file"},
                       {3499, u"No new backup folder"},
                       {3517, u"Restored"}}};

  void SetUp() override {
    ASSERT_TRUE(session.locked);
    custrel::connectors::InstallSharePoint();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    session.set.Database.DatabaseType = u"SHAREPOINT_CRASH";
    session.set.MaxActiveBackupThreads = 2;
    custrel_test::UseSharePointStandIns(session.dir.File("tools"), session.dir.File("farm"),
                                        session.dir.File("trace.jsonl"));
    ASSERT_TRUE(WriteBytes(session.dir.File("farm/farm.json"),
                           R"({"components": {"": ["farm.bak", "config.bak"],
                                              "Farm\\Web": ["web.bak"],
                                              "Farm\\Lost": ["ok.bak", "@lost.bak"]}})"));
  }
  void TearDown() override { custrel_test::ReleaseSharePointStandIns(); }

  // The catalog entries of the last run as "source=differential" lines, sorted.
  std::vector<std::string> Catalog() {
    session.Log();
    std::vector<std::string> lines;
    COracleCatalogFile &catalog = session.set.GetCatalog();
    DWORD index = 0;
    for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile())
      if (index++ >= earlier && e->FileType == 3)
        lines.push_back(Narrow(e->SourceName) + "=" + std::to_string(e->Differential));
    std::sort(lines.begin(), lines.end());  // the folders are listed in no fixed order
    return lines;
  }

  // A run of the farm backup with the catalog's queue running, as the run of a backup has it.
  int Run(int type) {
    COracleCatalogFile &catalog = session.set.GetCatalog();
    catalog.StartBackupQueue();
    const int parts = session.set.RunSharePointCrashBackup(type, items, 0);
    catalog.StopBackupQueue();
    return parts;
  }

  // The next run's entries follow those of the runs before.
  void NewSession() {
    session.Log();
    earlier = session.set.GetCatalog().GetBackedFilesCount();
  }

  std::string LastBackupMethod() {
    const std::string trace = ReadBytes(session.dir.File("trace.jsonl"));
    const size_t at = trace.rfind("\"-backupmethod\", \"");
    return at == std::string::npos ? "" : trace.substr(at + 18, trace.find('"', at + 18) - at - 18);
  }

  std::string Members() {
    return RunCommand("zipinfo -1 " + Quote(session.dir.File("ledger.zip")));
  }

  ClassLinkList2<COracleTableSpaceInfo> items;
  DWORD earlier = 0;
};

TEST_F(SharePointFarm, TheWholeFarmIsOnePartAndItsHistoryChoosesTheDifferential) {
  EXPECT_EQ(Run(0), 1);
  EXPECT_EQ(LastBackupMethod(), "full");
  EXPECT_EQ(Catalog(), (std::vector<std::string>{
                           "SERVER|spbr0000\\data\\config.bak=0", "SERVER|spbr0000\\farm.bak=0",
                           "SERVER|spbr0000\\spbackup.xml=0", "SERVER|spbrtoc.xml=0"}))
      << session.Log();
  EXPECT_EQ(Members(), "ALL.xml\n");

  // The next run finds the history by its exact name: a differential, which the tool accepts
  // only over the full backup that history names.
  NewSession();
  EXPECT_EQ(Run(1), 1);
  EXPECT_EQ(LastBackupMethod(), "differential");
  const std::vector<std::string> second = Catalog();
  ASSERT_EQ(second.size(), 4u) << session.Log();
  EXPECT_EQ(second[0], "SERVER|spbr0001\\data\\config.bak=1");
  EXPECT_EQ(second[3], "SERVER|spbrtoc.xml=0");
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();

  // A run of type 0 is full whatever the zip holds; a part without a member is full too, and
  // the members of the other parts stay.
  NewSession();
  EXPECT_EQ(Run(0), 1);
  EXPECT_EQ(LastBackupMethod(), "full");
  session.set.TablespacesToBackup = u"Farm\\Web";
  NewSession();
  EXPECT_EQ(Run(1), 1);
  EXPECT_EQ(LastBackupMethod(), "full");
  EXPECT_EQ(Members(), "Farm/Web.xml\nALL.xml\n");  // as zipinfo shows the name
  NewSession();
  EXPECT_EQ(Run(1), 1);
  EXPECT_EQ(LastBackupMethod(), "differential");
}

TEST_F(SharePointFarm, AFarmFileThatCannotBeReadIsNotRecorded) {
  session.set.TablespacesToBackup = u"Farm\\Lost";
  EXPECT_EQ(Run(0), 1);
  const std::string log = session.Log();
  EXPECT_NE(log.find("ERROR\tCannot open the farm file"), std::string::npos) << log;
  EXPECT_EQ(Catalog(), (std::vector<std::string>{"Farm\\Lost|spbr0000\\ok.bak=0",
                                                 "Farm\\Lost|spbr0000\\spbackup.xml=0",
                                                 "Farm\\Lost|spbrtoc.xml=0"}));
}

TEST_F(SharePointFarm, AFailedToolBackupQueuesNothingAndKeepsTheHistory) {
  EXPECT_EQ(Run(0), 1);
  const std::string before = Members();
  NewSession();
  // A differential of a part that has no full backup fails in the tool.
  session.set.TablespacesToBackup = u";Farm\\Web";
  ASSERT_TRUE(WriteBytes(session.dir.File("farm/farm.json"), R"({"fail": {"farm": "No room"}})"));
  EXPECT_EQ(Run(1), 2);
  EXPECT_TRUE(Catalog().empty());
  const std::string log = session.Log();
  EXPECT_NE(log.find("ERROR\t> No room"), std::string::npos) << log;
  EXPECT_EQ(Members(), before);
}

TEST_F(SharePointFarm, ARestoreGivesEachPartItsNumberedFolder) {
  session.set.TablespacesToBackup = u";Farm\\Web";
  EXPECT_EQ(Run(0), 2);
  session.Log();
  session.set.StorageInfo.*custrel_test::StorageSlot::slot = nullptr;
  CRestoreInfo request;
  request.SetCommonInternalVariables(&session.set);
  request.UseStorage = 0;
  request.LocalFolder = custrel_test::DefaultDrivePath(session.dir.File("remote") + "/").c_str();
  COracleCatalogFile &catalog = session.set.GetCatalog();
  for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile()) {
    if (e->FileType != 3) continue;
    CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
    const int bar = e->SourceName.Find(u'|');
    file->ItemName = e->SourceName.Left(bar);
    file->SourceName = e->SourceName.Mid(bar + 1);
    file->FileType = 3;
    file->Selected = 1;
    file->AddNewVersion(e->ArchiveName, u"session", e->Differential, e->VolumeCount);
  }
  // A name from a catalog that would climb out of the restore folder is refused.
  CRestoreInfo::CFileInfo *hostile = request.AddNewFileInfo();
  hostile->ItemName = u"Farm\\Web";
  hostile->SourceName = u"..\\..\\evil.bak";
  hostile->FileType = 3;
  hostile->Selected = 1;
  hostile->AddNewVersion(
      request.GetFiles().GetHeadNode()->item->Versions.GetHeadNode()->item->ArchiveName, u"session",
      0, 1);

  std::vector<std::string> seen;
  std::string root;
  session.host.answer = [&](int code, long parameter) -> unsigned {
    if (code == 214) root = Host(*reinterpret_cast<const KString *>(parameter));
    if (code != 216) return 1;
    Properties &farm = *reinterpret_cast<Properties *>(parameter);
    const std::string folder = Host(farm.BackupFolder);
    seen.push_back(Narrow(farm.Item) + " " + fs::path(folder).filename().string() + " " +
                   std::to_string(farm.BackupIds.GetSize()) + " " +
                   (fs::exists(folder + "/spbrtoc.xml") ? "history" : "none"));
    // The host's part: the tool's restore of that folder.
    CSharePointServiceBackupAPI api;
    EXPECT_EQ(api.CrashRestore(farm), 1) << Narrow(api.GetOutput()[0]);
    return 1;
  };
  EXPECT_EQ(session.set.RunSharePointCrashRestore(request), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{" 0 1 history", "Farm\\Web 1 1 history"}));
  EXPECT_NE(session.Log().find("evil.bak\" is not restored"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path() / "evil.bak"));
  const std::string restores = RunCommand(
      "python3 -c 'import json,sys; print([r[\"files\"] for r in "
      "json.load(open(sys.argv[1]))[\"restores\"]])' " +
      Quote(session.dir.File("farm/farm.json")));
  EXPECT_EQ(restores, "[['data', 'farm.bak', 'spbackup.xml'], ['spbackup.xml', 'web.bak']]\n");
  // The restore folder was handed to the host, which removes it once the tool has restored.
  if (!root.empty()) fs::remove_all(root);
}

TEST(SharePointHistory, ValuesOfEachBackupInDocumentOrder) {
  custrel_test::TextTempFolder dir("custrel_sharepoint_history");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char *xml;
    int result;
    std::string values;
  };
  const Case cases[] = {
      {"<Root><SPBackupRestoreHistory><SPHistoryObject><SPId>a</SPId></SPHistoryObject>"
       "<SPHistoryObject><Other/></SPHistoryObject><SPHistoryObject><SPId>b</SPId>"
       "</SPHistoryObject></SPBackupRestoreHistory></Root>",
       1, "a,b,"},
      {"<Root><Other/></Root>", 0, ""},
      {"", 0, ""},
  };
  for (const Case &c : cases) {
    WriteBytes(dir.File("spbrtoc.xml"), c.xml);
    KStringArray values;
    EXPECT_EQ(ReadSharePointHistoryValues(
                  KString(pf::FromHostPath(dir.File("spbrtoc.xml")).c_str()), u"SPId", values),
              c.result);
    std::string joined;
    for (int i = 0; i < values.GetSize(); ++i) joined += Narrow(values[i]) + ",";
    EXPECT_EQ(joined, c.values);
  }
}

}  // namespace
