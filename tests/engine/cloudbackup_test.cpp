// Whole sessions of a plain-files set through the Google destination over the folder-backed
// cloud-storage library: a backup and its restore into a new folder, and each failure the
// library reports (opening the container, an upload, a download) reaching the session's log as
// an "ERROR" line with the library's own text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/settings.h"
#include "storage/storageinfo.h"
#include "support/plain_sessions.h"
#include "tests/support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace custrel_test;

// Answers from fixed values so that a restore runs to its end unattended: 5 to missing archives, 0
// to a volume that was not restored and to a download retry, 1 to anything else.
class RestoreHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    if (code == PM_ARCHIVES_MISSING) return 5;
    if (code == PM_VOLUME_NOT_RESTORED || code == PM_DOWNLOAD_RETRY) return 0;
    return 1;
  }
};

// Widens byte by byte, which is right for ASCII text only.
std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class CloudBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Has to come first: the settings database and the set used below are ready only after the
    // sessions have started.
    sessions.Start(dir, "cloudbackup-test",
                   {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}},
                   {"account", "restored"}, nullptr);
    pConfDB->SetValue(u"GoogleStorageLibrary", U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
    set = sessions.set;
    set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_FTP;
    set->StorageInfo.FTPLogon.Host = u"gs://";
    set->StorageInfo.FTPLogon.User = WideText(dir.File("account"));
    set->StorageInfo.FTPLogon.Password = u"key";
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
    ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), accounts));
    ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));
  }
  void TearDown() override { sessions.Stop(); }

  // A line names the library call, the container or "*" for any, and then the error text. Each
  // call replaces the earlier lines, so an empty string ends the failures.
  void Inject(const std::string &lines) {
    ASSERT_TRUE(WriteBytes(dir.File("account/failures.txt"), lines));
  }
  // Looks for part of a line, as the session may put its own words around the library's text. Each
  // injected failure has a text of its own, so a line from an earlier session cannot satisfy a
  // later check.
  bool LoggedError(const std::string &text) const {
    for (const std::string &line : sessions.LinesOf("ERROR"))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Without the local catalogs, the restore fetches them from the destination first.
  int Restore(bool fetchCatalogs = true) {
    // With the local catalogs kept, a failing download hits the archives instead of the catalogs.
    // Mind the results: a restore succeeds with 0, a backup with 1.
    if (fetchCatalogs) set->DeleteCatalogFiles();
    sessions.plain.restoreFolder = dir.File("restored");
    CRestoreInfo request;
    RestoreHost host;
    return set->RunRestore(request, &host);
  }

  TextTempFolder dir{"custrel_cloudbackup"};
  PlainSessions sessions;
  // Points to the set of the sessions and is not deleted here.
  CDirInfo *set = nullptr;
  const std::string accounts = Noise(50000, 1), orders = Noise(90000, 2);
};

TEST_F(CloudBackupTest, ASetIsBackedUpIntoGoogleAndRestoredIntoANewFolder) {
  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  int stubs = 0, archives = 0;
  for (const auto &entry : fs::directory_iterator(dir.File("account/backupsetledger"))) {
    const std::string name = entry.path().filename().string();
    // The stub is known by its prefix, an archive by ".dbf." inside the name, so a plain
    // "accounts.dbf" would not count. One stub and an archive for each of the two files are
    // expected.
    stubs += name.rfind("full_backup_", 0) == 0 ? 1 : 0;
    archives += name.find(".dbf.") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(stubs, 1);
  EXPECT_EQ(archives, 2);

  ASSERT_EQ(Restore(), 0) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  EXPECT_EQ(ReadBytes(dir.File("restored/accounts.dbf")), accounts);
  EXPECT_EQ(ReadBytes(dir.File("restored/orders.dbf")), orders);
}

TEST_F(CloudBackupTest, EveryFailureOfTheLibraryIsAnErrorLineOfTheSession) {
  Inject("GetFileService backupsetledger the account is suspended\n");
  EXPECT_NE(sessions.Backup(0), 1);
  EXPECT_TRUE(LoggedError("the account is suspended")) << sessions.Log();

  // Replaces the first failure, so the container opens again and the session gets as far as its
  // uploads.
  Inject("Upload * the bucket's quota is used up\n");
  EXPECT_NE(sessions.Backup(0), 1);
  EXPECT_TRUE(LoggedError("the bucket's quota is used up")) << sessions.Log();

  Inject("");
  // A complete backup is needed here, because the restore below can fail at a download only if
  // there are archives to fetch.
  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  // The local catalogs name the archives, whose download fails.
  Inject("Download * the object is archived\n");
  EXPECT_NE(Restore(false), 0);
  EXPECT_TRUE(LoggedError("the object is archived")) << sessions.Log();
}

}  // namespace
