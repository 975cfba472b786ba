// Whole backups of a plain-files set through the run of a backup into the Azure destination on
// azurite, and the restore into a new folder from what the destination lists once the local
// catalogs are gone; curl with a signature of its own reads the container, a second full backup
// lists in a session folder of its own, a purge empties the container, and a wrong key fails the
// session with the service's refusal in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/settings.h"
#include "storage/azurestorage.h"
#include "storage/storageinfo.h"
#include "support/azure_requests.h"
#include "support/azurite_server.h"
#include "support/plain_sessions.h"
#include "tests/support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace custrel_test;

class RestoreHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    if (code == PM_ARCHIVES_MISSING) return 5;
    if (code == PM_VOLUME_NOT_RESTORED) return 0;
    return 1;
  }
};

std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class AzureBackupTest : public ::testing::Test {
 protected:
  // Starts azurite and the set "Ledger" with its Azure destination; false where azurite is not
  // installed.
  bool Start(const std::string &key = Azurite::kKey) {
    if (!dir.ok()) return false;
    server = std::make_unique<Azurite>(dir, "azurite");
    if (!server->ready()) return false;
    sessions.Start(dir, "azurebackup-test",
                   {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}}, {},
                   nullptr);
    pConfDB->SetValue(u"AzureStorageLibrary", U(CUSTREL_AZURE_FILE).c_str());
    set = sessions.set;
    set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_FTP;
    set->StorageInfo.FTPLogon.Host =
        WideText("azu://http://127.0.0.1:" + std::to_string(server->port()));
    set->StorageInfo.FTPLogon.User = WideText(Azurite::kAccount);
    set->StorageInfo.FTPLogon.Password = WideText(key);
    started = set->Save() == CDirInfo::SAVE_OK;
    return started;
  }
  void TearDown() override {
    if (started) sessions.Stop();
  }

  // What the destination lists of the set's container: full names.
  std::vector<std::string> Listed() {
    CBackupStorageAzure storage(set->StorageInfo);
    KStringArray errors;
    std::vector<std::string> names;
    if (storage.Open(errors) == 0) return {"open failed: " + AsciiText(errors[0])};
    storage.RestartFileListPosition(1);
    CDiskFileInfo file;
    while (storage.GetNextFileName(file, nullptr, nullptr, 1) != 0)
      names.push_back(AsciiText(file.Name));
    storage.Close();
    return names;
  }
  // The blob names of the container as curl, signing on its own, lists them.
  std::string CurlListing() {
    return SendSigned(*server,
                      {"GET",
                       "/devstoreaccount1/backupsetledger",
                       {{"restype", "container"}, {"comp", "list"}},
                       {}},
                      Azurite::kKey);
  }

  TextTempFolder dir{"custrel_azurebackup"};
  std::unique_ptr<Azurite> server;
  PlainSessions sessions;
  CDirInfo *set = nullptr;
  bool started = false;
};

std::string Folder(const std::string &name) { return name.substr(0, name.rfind('/')); }

TEST_F(AzureBackupTest, ASetIsBackedUpIntoAzureAndRestoredIntoANewFolder) {
  if (!Start()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  const std::string accounts = Noise(70000, 1), orders = Noise(140000, 2);
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), accounts));
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));

  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  // The service holds the stub of the full backup, the catalog and both archives.
  const std::string blobs = CurlListing();
  EXPECT_NE(blobs.find("HTTP 200"), std::string::npos) << blobs;
  EXPECT_NE(blobs.find("<Name>full_backup_"), std::string::npos) << blobs;
  EXPECT_NE(blobs.find(".ocf"), std::string::npos) << blobs;
  int archives = 0;
  for (size_t at = blobs.find(".dbf."); at != std::string::npos; at = blobs.find(".dbf.", at + 1))
    ++archives;
  EXPECT_EQ(archives, 2) << blobs;
  // The destination lists them in the session folder of the stub, the stub itself not.
  const std::vector<std::string> first = Listed();
  ASSERT_FALSE(first.empty());
  for (const std::string &name : first) {
    EXPECT_EQ(name.rfind("Ledger/Ledger ", 0), 0u) << name;
    EXPECT_EQ(name.find("full_backup_"), std::string::npos) << name;
  }

  fs::remove(dir.File("files/orders.dbf"));
  set->DeleteCatalogFiles();
  sessions.plain.restoreFolder = dir.File("restored");
  fs::create_directories(dir.File("restored"));
  CRestoreInfo request;
  RestoreHost host;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  EXPECT_FALSE(sessions.LinesOf("DOWNLOADED_FILE").empty()) << sessions.Log();
  int rc = -1;
  for (const auto &[name, bytes] :
       {std::pair{"accounts.dbf", &accounts}, {"orders.dbf", &orders}}) {
    WriteBytes(dir.File(std::string("expected-") + name), *bytes);
    RunCommand("cmp " + Quoted(dir.File(std::string("expected-") + name)) + " " +
                   Quoted(dir.File(std::string("restored/") + name)),
               &rc);
    EXPECT_EQ(0, rc) << name;
  }
}

TEST_F(AzureBackupTest, ASecondFullBackupListsInASessionFolderOfItsOwnAndAPurgeEmptiesAll) {
  if (!Start()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), Noise(30000, 3)));
  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  const std::vector<std::string> first = Listed();
  ASSERT_FALSE(first.empty());
  // The service's times count whole seconds: the second backup begins in a later one.
  const int64_t began = std::time(nullptr);
  while (std::time(nullptr) == began) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), Noise(30000, 4)));
  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  const std::vector<std::string> both = Listed();
  // The blobs of the first session keep their names; its folder is no longer the newest stub's
  // (a second stub of the same minute replaces the first, which leaves that session before
  // every stub).
  std::set<std::string> firstBlobs, firstFolders, secondFolders;
  for (const std::string &name : first) firstBlobs.insert(name.substr(name.rfind('/') + 1));
  for (const std::string &name : both)
    (firstBlobs.count(name.substr(name.rfind('/') + 1)) != 0 ? firstFolders : secondFolders)
        .insert(Folder(name));
  std::string all;
  for (const std::string &name : both) all += name + "\n";
  ASSERT_EQ(secondFolders.size(), 1u) << all;
  EXPECT_EQ(secondFolders.begin()->rfind("Ledger/Ledger ", 0), 0u) << *secondFolders.begin();
  for (const std::string &folder : firstFolders)
    EXPECT_NE(folder, *secondFolders.begin()) << "the sessions share " << folder;

  CBackupStorageAzure storage(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(storage.Open(errors), 1);
  EXPECT_EQ(storage.PurgeBackupStorage(errors), 1);
  EXPECT_EQ(errors.GetSize(), 0);
  storage.Close();
  EXPECT_TRUE(Listed().empty());
}

TEST_F(AzureBackupTest, AWrongKeyFailsTheSessionWithTheServicesRefusal) {
  if (!Start(custrel::azure::Base64("a key that is not the account's")))
    GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), Noise(3000, 5)));
  EXPECT_NE(sessions.Backup(0), 1);
  const std::string log = sessions.Log();
  EXPECT_NE(log.find("HTTP status 403"), std::string::npos) << log;
  EXPECT_EQ(log.find(AsciiText(set->StorageInfo.FTPLogon.Password)), std::string::npos);
}

}  // namespace
