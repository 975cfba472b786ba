// A whole backup of a plain-files set through the run of a backup into the S3 destination on
// s3rver, and its restore from what the destination lists once the local catalogs are gone;
// s3cmd, a client independent of ours, finds the archives under the set's keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "storage/storageinfo.h"
#include "support/plain_sessions.h"
#include "support/s3_servers.h"
#include "tests/support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace custrel_test;

TEST(S3BackupTest, ASetIsBackedUpIntoS3AndRestoredFromIt) {
  TextTempFolder dir("custrel_s3backup");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(S3cmdInstalled());
  // scripts/ceph-s3 names a RADOS gateway and a new bucket on it; otherwise s3rver stands in.
  const char *peerPort = std::getenv("CUSTREL_S3_PEER_PORT");
  const bool peer = peerPort != nullptr && *peerPort != 0;
  std::unique_ptr<S3rver> server;
  std::string bucket = "ledgerbucket", access = S3rver::kKey, secret = S3rver::kKey, s3cfg;
  unsigned port = 0;
  if (peer) {
    port = static_cast<unsigned>(std::atoi(peerPort));
    bucket = std::getenv("CUSTREL_S3_PEER_BUCKET");
    access = std::getenv("CUSTREL_S3_PEER_ACCESS_KEY");
    secret = std::getenv("CUSTREL_S3_PEER_SECRET_KEY");
    s3cfg = std::getenv("CUSTREL_S3_PEER_S3CFG");
  } else {
    if (S3rverProgram().empty())
      GTEST_SKIP() << "s3rver is not installed (scripts/test installs it)";
    server = std::make_unique<S3rver>(dir, "s3", bucket);
    ASSERT_TRUE(server->ready()) << server->Log();
    port = server->port();
    s3cfg = server->Config();
  }
  PlainSessions sessions;
  sessions.Start(dir, "s3backup-test",
                 {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}}, {},
                 nullptr);
  CDirInfo *set = sessions.set;
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_FTP;
  set->StorageInfo.FTPLogon.Host = WideText("aws://127.0.0.1/" + bucket);
  set->StorageInfo.FTPLogon.Port = static_cast<int>(port);
  set->StorageInfo.FTPLogon.User = WideText(access);
  set->StorageInfo.FTPLogon.Password = WideText(secret);
  ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  const std::string accounts = Noise(70000, 1), orders = Noise(140000, 2);
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), accounts));
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));

  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  // The set's stub and its full backup's marker lie in the bucket beside the archives.
  int rc = -1;
  RunShellLine("HOME=" + Quoted(dir.path()) + " s3cmd -c " + Quoted(s3cfg) +
                   " --signature-v2 --no-progress get --force " +
                   Quoted("s3://" + bucket + "/sets/Ledger") + " " + Quoted(dir.File("stub")) +
                   " 2>&1",
               &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(" ", ReadBytes(dir.File("stub")));
  if (!peer) {
    // s3rver keeps each object as "<key>._S3rver_object" in its folder.
    const std::string suffix = "._S3rver_object";
    int markers = 0, catalogs = 0, archives = 0;
    const fs::path objects = dir.File("s3/data/ledgerbucket/db/Ledger");
    for (const auto &entry : fs::directory_iterator(objects)) {
      const std::string name = entry.path().filename().string();
      if (name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const std::string key = name.substr(0, name.size() - suffix.size());
      markers += key.rfind("full_backup_", 0) == 0 ? 1 : 0;
      catalogs += key.find(".ocf") != std::string::npos ? 1 : 0;
      archives += key.find(".dbf.") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1, markers);
    EXPECT_EQ(1, catalogs);
    EXPECT_EQ(2, archives);
  }

  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), "lost"));
  fs::remove(dir.File("files/orders.dbf"));
  set->DeleteCatalogFiles();
  CRestoreInfo request;
  GoOnRestoreHost host;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  EXPECT_FALSE(sessions.LinesOf("DOWNLOADED_FILE").empty()) << sessions.Log();
  for (const auto &[name, bytes] :
       {std::pair{"accounts.dbf", &accounts}, {"orders.dbf", &orders}}) {
    WriteBytes(dir.File(std::string("expected-") + name), *bytes);
    RunCommand("cmp " + Quoted(dir.File(std::string("expected-") + name)) + " " +
                   Quoted(dir.File(std::string("files/") + name)),
               &rc);
    EXPECT_EQ(0, rc) << name;
  }
  sessions.Stop();
}

}  // namespace
