// SharePoint site and web sets against the tool stand-ins: the farm address from the set's name,
// the listing and the check, site and web backups into item archives sent to a folder
// destination (the web set's manifests in its local zip, judged by zipinfo), and the restores
// that hand the files back to the host, which runs the tools' restores on them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/unzfile.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/sharepointapi.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/coding.h"
#include "foundation/platform/hostpath.h"
#include "foundation/sysutil.h"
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

// Text from the program is turned into UTF-8 here, so that assertions can compare it with plain
// literals and print it on failure.
std::string Narrow(const char16_t *text) { return custrel_test::Utf8Of(text); }

std::string Host(const char16_t *path) { return custrel_test::HostPathOf(path); }
std::string Quote(const std::string &text) { return custrel_test::ShellQuoted(text); }

class SharePointSites : public ::testing::Test {
 protected:
  ItemSession session{"sharepoint_sites",
                      {{3395, u"Cannot begin the archive"},
                       {3396, u"Cannot close the archive"},
                       {3517, u"Restored"},
                       {21295, u"Failed: %s"},
                       {21298, u"Stored %s: %s"},
                       {21303, u"The set names no SharePoint address"}}};

  void SetUp() override {
    ASSERT_TRUE(session.locked);
    custrel::connectors::InstallSharePoint();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    custrel_test::UseSharePointStandIns(session.dir.File("tools"), session.dir.File("farm"));
    session.set.Description = u"Portal@portal 8080";
  }
  void TearDown() override {
    // The session's lock is named after the set's name: it is released under that name.
    session.set.Description = u"Ledger";
    custrel_test::ReleaseSharePointStandIns();
  }

  void Farm(const std::string &json) {
    ASSERT_TRUE(WriteBytes(session.dir.File("farm/farm.json"), json));
  }

  // The list is emptied first, so a second call within one test replaces the selection instead of
  // adding to it.
  void Items(std::initializer_list<const char16_t *> names) {
    items.RemoveAll(1);
    for (const char16_t *name : names) items.Add(new COracleTableSpaceInfo(name, u"ONLINE"));
  }

  // Evaluates a Python expression on the farm's JSON, which is bound to s. Apostrophes become
  // double quotes before the script is quoted for the shell, so s['sites'] arrives as s["sites"]
  // and an expression cannot hold an apostrophe of its own. The result ends with the newline that
  // print adds, and expected values must include it.
  std::string FarmValue(std::string expression) {
    for (char &c : expression) c = c == '\'' ? '"' : c;
    return RunCommand(
        "python3 -c " +
        Quote("import json,sys; s=json.load(open(sys.argv[1])); print(" + expression + ")") + " " +
        Quote(session.dir.File("farm/farm.json")));
  }

  // A restore request of the catalog's archives of the sources, every one chosen; their volumes
  // are found in the destination folder, given as the local folder.
  void Request(CRestoreInfo &request, std::initializer_list<const char *> sources) {
    session.Log();
    // The set's storage object is detached and is not put back here, so a backup that needs the
    // destination has to run before this call.
    session.set.StorageInfo.*custrel_test::StorageSlot::slot = nullptr;
    request.SetCommonInternalVariables(&session.set);
    request.UseStorage = 0;
    request.LocalFolder = custrel_test::DefaultDrivePath(session.dir.File("remote") + "/").c_str();
    for (const char *source : sources) {
      COracleBackedUpFileInfo *entry = session.Entry(source);
      // A fatal assertion leaves only this helper. The test itself goes on, with a request that
      // holds the files added so far.
      ASSERT_NE(entry, nullptr) << source;
      CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
      file->SourceName = entry->SourceName;
      file->FileType = 3;
      file->Selected = 1;
      // The archive's name and its number of volumes are taken from the catalog entry the backup
      // made, so the restore looks for exactly the files that run sent.
      file->AddNewVersion(entry->ArchiveName, u"session", entry->Differential, entry->VolumeCount);
    }
  }

  ClassLinkList2<COracleTableSpaceInfo> items;
};

// Without "@" the address is the local host. With it, the text after the first "@" counts:
// "web@two" keeps its second "@", and "intranet 8080" becomes intranet:8080. Nothing after the
// "@", a quote or a tab gives an empty address, which callers have to treat as no address.
TEST(SharePointAddress, TheFarmAddressComesFromTheSetsName) {
  struct Case {
    const char16_t *name;
    std::string address;
  };
  const std::string local = "http://" + Narrow(GetHostName()) + "/";
  const Case cases[] = {
      {u"Portal", local},
      {u"Portal@", ""},
      {u"Portal@intranet 8080", "http://intranet:8080/"},
      {u"Portal@web@two", "http://web@two/"},
      {u"Portal@a\"b", ""},
      {u"Portal@a\tb", ""},
  };
  for (const Case &c : cases) {
    CDirInfo set;
    set.Description = c.name;
    // The name is streamed with the failure because the loop runs all cases through this one line.
    EXPECT_EQ(Narrow(set.GetSharePointServerURL()), c.address) << Narrow(c.name);
  }
}

// The database type decides what is listed: site addresses for SHAREPOINT, component paths for
// SHAREPOINT_CRASH.
TEST_F(SharePointSites, SitesAndComponentsAreListedThroughTheTool) {
  // A tree row holds depth, name and whether the component can be chosen. "Farm" and "Config"
  // cannot, so they are not listed, yet "Farm" still begins the paths below it: "Content" at depth
  // 2 under "Web App" becomes Farm\Web App\Content.
  Farm(R"({"sites": {"http://portal:8080/": "", "http://portal:8080/sites/hr": ""},
           "tree": [[0, "Farm", false], [1, "Config", false], [1, "Web App", true],
                    [2, "Content", true], [1, "Search", true]]})");
  session.set.Database.DatabaseType = u"SHAREPOINT";
  KStringArray output;
  EXPECT_EQ(session.set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);
  ClassLinkList2<COracleTableSpaceInfo> listed;
  ASSERT_EQ(session.set.GetListOfTablespaces(listed), 1);
  std::string names;
  for (auto *node = listed.GetHeadNode(); node != nullptr; node = node->next)
    names += Narrow(node->item->GetName()) + ",";
  EXPECT_EQ(names, "http://portal:8080/,http://portal:8080/sites/hr,");

  session.set.Database.DatabaseType = u"SHAREPOINT_CRASH";
  // The site addresses are dropped before the second listing, so the names compared next come from
  // the component tree alone.
  listed.RemoveAll(1);
  ASSERT_EQ(session.set.GetListOfTablespaces(listed), 1);
  names.clear();
  for (auto *node = listed.GetHeadNode(); node != nullptr; node = node->next)
    names += Narrow(node->item->GetName()) + ",";
  EXPECT_EQ(names, "Farm\\Web App,Farm\\Web App\\Content,Farm\\Search,");

  // An empty address: one "ERROR" line. Without the tool the set cannot be backed up.
  session.set.Database.DatabaseType = u"SHAREPOINT_ITEM";
  session.set.Description = u"Portal@";
  listed.RemoveAll(1);
  EXPECT_EQ(session.set.GetListOfTablespaces(listed), 0);
  const std::string log = session.Log();
  // Equal first and last positions mean the line is not repeated. They are also equal when it is
  // absent, so the next check is needed to show that it was written.
  EXPECT_EQ(log.find("ERROR\tThe set names no SharePoint address"),
            log.rfind("ERROR\tThe set names no SharePoint address"));
  EXPECT_NE(log.find("ERROR\tThe set names no SharePoint address"), std::string::npos) << log;
  // The tool's path is a static member that outlives a call. It is emptied along with removing the
  // file, so that a path found earlier cannot answer for the missing tool.
  CSharePointServiceBackupAPI::ToolPath.Empty();
  fs::remove(session.dir.File("tools/stsadm.exe"));
  EXPECT_EQ(session.set.IsDatabaseCompatible(output), CDirInfo::DB_NOT_ANSWERING);
}

TEST_F(SharePointSites, SitesAreBackedUpWholeAndHandedBackToTheHost) {
  Farm(
      R"({"sites": {"http://portal:8080/": "root site", "http://portal:8080/sites/hr": "hr site"}})");
  session.set.Database.DatabaseType = u"SHAREPOINT";
  Items({u"http://portal:8080/", u"http://portal:8080/sites/gone", u"http://portal:8080/sites/hr"});
  // The result counts the items worked on, failed ones included: three here, although one site
  // does not exist. Failures show in the log and in the missing catalog entry.
  EXPECT_EQ(session.set.RunSharePointBackup(0, items, 0), 3);
  const std::string log = session.Log();
  EXPECT_NE(log.find("Stored http://portal:8080/sites/hr: "), std::string::npos) << log;
  // The missing site fails with the tool's words and the run goes on.
  EXPECT_NE(log.find("ERROR\tFailed: http://portal:8080/sites/gone\r\n"
                     "ERROR\t> The site http://portal:8080/sites/gone could not be found.\r\n"
                     "ERROR\t \r\n"),
            std::string::npos)
      << log;
  ASSERT_NE(session.Entry("http://portal:8080/"), nullptr);
  EXPECT_EQ(session.Entry("http://portal:8080/sites/gone"), nullptr);
  EXPECT_EQ(session.Entry("http://portal:8080/")->FileType, 3);
  EXPECT_EQ(session.Entry("http://portal:8080/")->Differential, 0);

  std::vector<std::string> restored;
  std::string folder;
  // The meaning of the parameter depends on the code: 214 brings the restore folder as a string,
  // 212 one restored file. The file has to be read inside this call, because the folder is gone
  // once the run returns, as checked below. Returning 1 accepts.
  session.host.answer = [&](int code, long parameter) -> unsigned {
    if (code == 214) folder = Host(*reinterpret_cast<const KString *>(parameter));
    if (code == 212) {
      auto *file = reinterpret_cast<CRestoreInfo::CFileInfo *>(parameter);
      restored.push_back(Narrow(file->SourceName) + "=" + ReadBytes(Host(file->NewName)));
      // The host's part: the tool's restore from the file.
      CSharePointServiceBackupAPI api;
      // The copy goes to a new address, so finding "hr site" there proves the tool's restore,
      // where the original address would have held that text anyway.
      const KString copy = file->SourceName + u"copy";
      EXPECT_EQ(api.Restore(file->NewName, copy, 0), 1);
    }
    return 1;
  };
  CRestoreInfo request;
  Request(request, {"http://portal:8080/", "http://portal:8080/sites/hr"});
  EXPECT_EQ(session.set.RunSharePointRestore(request), 0) << session.Log();
  // The files reach the host in the order in which the request names them.
  EXPECT_EQ(restored, (std::vector<std::string>{"http://portal:8080/=root site",
                                                "http://portal:8080/sites/hr=hr site"}));
  EXPECT_FALSE(folder.empty());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(FarmValue("s['sites']['http://portal:8080/sites/hrcopy']"), "hr site\n");

  // A host that declines the folder: nothing is restored.
  restored.clear();
  session.host.answer = [&](int code, long) -> unsigned { return code == 214 ? 0 : 1; };
  CRestoreInfo declined;
  Request(declined, {"http://portal:8080/"});
  // The result is 0 here just as after a complete restore, so the empty list is what shows that no
  // file was handed over.
  EXPECT_EQ(session.set.RunSharePointRestore(declined), 0);
  EXPECT_TRUE(restored.empty());
}

// A run of type 1 marks its entries as differential and one of type 0 does not. The missing web
// stands between two good ones to show that a failure does not end the run.
TEST_F(SharePointSites, WebsArePackagesWithTheirManifestsInTheLocalZip) {
  Farm(R"({"webs": {"http://portal:8080/web": {"Docs/a.txt": "alpha"},
                    "http://portal:8080/other": {"b.txt": "beta"}}})");
  session.set.Database.DatabaseType = u"SHAREPOINT_ITEM";
  Items({u"http://portal:8080/web", u"http://portal:8080/missing", u"http://portal:8080/other"});
  EXPECT_EQ(session.set.RunSharePointItemBackup(1, items, 0), 3);
  const std::string log = session.Log();
  EXPECT_NE(log.find("ERROR\tFailed: http://portal:8080/missing"), std::string::npos) << log;
  ASSERT_NE(session.Entry("http://portal:8080/web"), nullptr);
  EXPECT_EQ(session.Entry("http://portal:8080/web")->Differential, 1);
  int rc = -1;
  const std::string zip = session.dir.File("ledger.zip");
  const std::string listing = RunCommand("zipinfo -1 " + Quote(zip), &rc);
  ASSERT_EQ(rc, 0) << listing;
  // Member names are the addresses with each colon and slash replaced by an underscore: "://"
  // gives three, the port's colon one and the path's slash one. The failed web adds no member.
  EXPECT_EQ(listing, "http___portal_8080_web\nhttp___portal_8080_other\n");
  // The member is the web's manifest as the package holds it.
  CUnzFile local;
  ASSERT_EQ(local.Open(KString(pf::FromHostPath(zip).c_str())), 1);
  // Success is 0 for this call, while Open answers 1 and SaveCurrentFileOnMem a nonzero value.
  ASSERT_EQ(local.LocateFile(u"http___portal_8080_web", 1), 0);
  CDynamicMemoryBlock manifest;
  ASSERT_NE(local.SaveCurrentFileOnMem(manifest), 0);
  const std::string text(reinterpret_cast<const char *>(manifest.GetData()), manifest.GetSize());
  EXPECT_NE(text.find("<File Name=\"a.txt\" Src=\"00000000.dat\" />"), std::string::npos) << text;

  // A run that collects no manifest leaves the local zip as it is; a web whose package has
  // none is still backed up.
  const std::string before = ReadBytes(zip);
  // This replaces the whole farm, so the first two webs no longer exist in it. The restore further
  // down can only draw on the archives made before.
  Farm(R"({"webs": {"http://portal:8080/bare": {"c.txt": "gamma", "-no-manifest": true}}})");
  Items({u"http://portal:8080/missing", u"http://portal:8080/bare"});
  EXPECT_EQ(session.set.RunSharePointItemBackup(0, items, 0), 2);
  // The bytes are compared rather than the member list, so a zip rewritten with the same members
  // would be noticed too.
  EXPECT_EQ(ReadBytes(zip), before);
  ASSERT_NE(session.Entry("http://portal:8080/bare"), nullptr) << session.Log();
  EXPECT_EQ(session.Entry("http://portal:8080/bare")->Differential, 0);

  std::vector<std::string> packages;
  // Code 211 brings a list of folders, one for each web. The packages are opened during the call,
  // while their folders are there; other codes are simply accepted.
  session.host.answer = [&](int code, long parameter) -> unsigned {
    if (code != 211) return 1;
    const KStringArray &list = *reinterpret_cast<const KStringArray *>(parameter);
    for (int i = 0; i < list.GetSize(); ++i) {
      // Each web comes back as a package in a folder of its own.
      const std::string folder = Host(list[i]);
      for (const auto &entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().extension(), ".fwp");
        // The package is a cabinet, and cabextract with -p prints the manifest instead of writing
        // a file into the folder being walked.
        packages.push_back(
            RunCommand("cabextract -q -p -F manifest.xml " + Quote(entry.path().string())));
        CSharePointServiceBackupAPI api;
        const KString package(pf::FromHostPath(entry.path().string()).c_str());
        // The farm records each restore, which gives the count of 2 checked at the end.
        EXPECT_EQ(api.MigrateRestore(package, u"http://portal:8080/copy", 0), 1);
      }
    }
    return 1;
  };
  CRestoreInfo request;
  Request(request, {"http://portal:8080/web", "http://portal:8080/other"});
  EXPECT_EQ(session.set.RunSharePointItemRestore(request), 0) << session.Log();
  ASSERT_EQ(packages.size(), 2u);
  // The manifest names the web it came from, so this shows that the two packages were not mixed up
  // and that they follow the request's order.
  EXPECT_NE(packages[0].find("Url=\"http://portal:8080/web\""), std::string::npos) << packages[0];
  EXPECT_NE(packages[1].find("Url=\"http://portal:8080/other\""), std::string::npos);
  EXPECT_EQ(FarmValue("len(s['restores'])"), "2\n");
}

}  // namespace
