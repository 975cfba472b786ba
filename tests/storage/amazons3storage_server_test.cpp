// The S3 destination against s3rver on loopback, s3cmd judging what lies in the bucket: the
// factory makes it from an "aws://" server text; archives, the repair file and the stubs go
// under their keys (below a folder when the text names one); the listing shows older
// generations in folders named after their full-backup markers; the remote command file goes to
// the set before a backup and leaves the bucket once carried out; the disable markers close the
// destination; a missing bucket is made when the host asks for it; a purge empties the set.
#include "storage/amazons3storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/filesearcher.h"
#include "net/upgradedownloader.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"
#include "support/drive_path.h"
#include "support/host_texts.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "support/update_archives.h"
#include "tests/support/text_tools.h"

using namespace custrel_test;

namespace {

std::string Lines(const KStringArray &errors) {
  std::string out;
  for (int i = 0; i < errors.GetSize(); ++i) out += NarrowText(errors[i]) + "\n";
  return out;
}

// What a destination sees of its set: the name, and the log of the deleted archives.
class SetHost : public IBackupStorageHost {
 public:
  SetHost(std::string name, std::string folder)
      : m_Name(std::move(name)), m_Folder(std::move(folder)) {}
  CDirInfo *GetBackupSet() override { return nullptr; }
  KString GetSetName() const override { return WideText(m_Name); }
  KString GetDisplayDescription() const override { return WideText(m_Name); }
  KString GetCatalogFN(const char16_t *name) const override {
    return KString(DefaultDrivePath(m_Folder + "/" + AsciiText(name)).c_str());
  }
  KString GetDiskLabelsDBFileName() const override { return GetCatalogFN(u"labels.dat"); }
  void GetCatalogFiles(KStringArray &) const override {}
  int WriteToLog(CLogType, const char16_t *) override { return 1; }
  int WriteToLog(CLogType, int) override { return 1; }
  void WriteMessageWithOutput(CLogType, int, const KStringArray &) override {}
  unsigned SendProcessMessage(int, long) override { return 1; }
  unsigned SendTextMessage(int, const char16_t *) override { return 1; }
  unsigned SendUploadTextMessage(int) override { return 1; }
  int SaveWithoutPasswords(const char16_t *) override { return 0; }
  // Records each command file handed over (its bytes and local path) and gives the answer.
  int RunPreBackupCommands(const char16_t *file) override {
    std::string path = NarrowText(file).substr(2);  // "C:" is "/"
    std::replace(path.begin(), path.end(), '\\', '/');
    Commands.push_back(ReadBytes(path));
    CommandFiles.push_back(path);
    return CommandsAnswer;
  }

  std::vector<std::string> Commands;
  std::vector<std::string> CommandFiles;
  int CommandsAnswer = 1;

 private:
  std::string m_Name;
  std::string m_Folder;
};

class S3StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    ASSERT_TRUE(S3cmdInstalled());
    UseOwnStores("s3storage", m_Dir.File("registry"));
    HostTexts() = {{3436, u"No bucket in the server text."},
                   {3437, u"No bucket found."},
                   {3439, u"Disabled."}};
    MakeSettings();
    // scripts/ceph-s3 names a RADOS gateway (which checks signatures as S3 does) and a new
    // bucket on it; otherwise s3rver stands in.
    const char *port = std::getenv("CUSTREL_S3_PEER_PORT");
    if (port != nullptr && *port != 0) {
      m_Port = static_cast<unsigned>(std::atoi(port));
      m_Access = std::getenv("CUSTREL_S3_PEER_ACCESS_KEY");
      m_Secret = std::getenv("CUSTREL_S3_PEER_SECRET_KEY");
      m_S3cfg = std::getenv("CUSTREL_S3_PEER_S3CFG");
      m_Bucket = std::getenv("CUSTREL_S3_PEER_BUCKET");
      return;
    }
    if (S3rverProgram().empty())
      GTEST_SKIP() << "s3rver is not installed (scripts/test installs it)";
    m_Server = std::make_unique<S3rver>(m_Dir, "s3", m_Bucket);
    ASSERT_TRUE(m_Server->ready()) << m_Server->Log();
    m_Port = m_Server->port();
    m_S3cfg = m_Server->Config();
  }
  void TearDown() override {
    m_Server.reset();
    DeleteSettings();
    ReleaseOwnStores();
    HostTexts().clear();
  }
  std::string S3cmd(const std::string &arguments, int *rc = nullptr) const {
    return RunShellLine("HOME=" + Quoted(m_Dir.path()) + " s3cmd -c " + Quoted(m_S3cfg) +
                            " --signature-v2 --no-progress " + arguments + " 2>&1",
                        rc);
  }
  CBackupStorageInfo Info(const std::string &rest) {
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_FTP;
    info.FTPLogon.Host = WideText("aws://127.0.0.1/" + rest);
    info.FTPLogon.Port = static_cast<int>(m_Port);
    info.FTPLogon.User = WideText(m_Access);
    info.FTPLogon.Password = WideText(m_Secret);
    return info;
  }
  void Put(const std::string &key, const std::string &bytes, std::string bucket = "") {
    if (bucket.empty()) bucket = m_Bucket;
    WriteBytes(m_Dir.File("put.bin"), bytes);
    int rc = -1;
    const std::string out = S3cmd(
        "put " + Quoted(m_Dir.File("put.bin")) + " " + Quoted("s3://" + bucket + "/" + key), &rc);
    ASSERT_EQ(0, rc) << out;
  }
  // The object's bytes as s3cmd gets them, or "(missing)".
  std::string Get(const std::string &key, std::string bucket = "") {
    if (bucket.empty()) bucket = m_Bucket;
    int rc = -1;
    S3cmd(
        "get --force " + Quoted("s3://" + bucket + "/" + key) + " " + Quoted(m_Dir.File("got.bin")),
        &rc);
    return rc == 0 ? ReadBytes(m_Dir.File("got.bin")) : "(missing)";
  }
  KString Local(const std::string &name, const std::string &bytes) {
    WriteBytes(m_Dir.File(name), bytes);
    return KString(DefaultDrivePath(m_Dir.File(name)).c_str());
  }
  std::vector<std::string> Listing(CBackupStorage &storage, int fullPath) {
    std::vector<std::string> names;
    if (storage.RestartFileListPosition(1) == 0) return {"(no listing)"};
    CDiskFileInfo file;
    while (storage.GetNextFileName(file, nullptr, nullptr, fullPath))
      names.push_back(NarrowText(file.Name) + " " + std::to_string(file.Stat.st_size));
    return names;
  }

  TextTempFolder m_Dir{"custrel_s3storage"};
  std::unique_ptr<S3rver> m_Server;
  unsigned m_Port = 0;
  std::string m_Access = S3rver::kKey;
  std::string m_Secret = S3rver::kKey;
  std::string m_S3cfg;
  std::string m_Bucket = "setbucket";
  SetHost m_Host{"Ledger", m_Dir.File("catalogs")};
};

TEST_F(S3StorageTest, ArchivesGoUnderTheSetsKeysAndComeBack) {
  CBackupStorageInfo info = Info(m_Bucket);
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  EXPECT_EQ(u"AmazonS3", storage->GetKey());
  EXPECT_EQ(" ", Get("sets/Ledger"));
  const std::string archive(300000, 'a');
  EXPECT_EQ(1, storage->SendFile(Local("a.zip", archive), u"00001.zip", u"", errors))
      << Lines(errors);
  EXPECT_EQ(1, storage->SendFile(Local("r.rep", "repair"), u"repair.rep", u"", errors));
  EXPECT_EQ(1, storage->SendFile(Local("k.bin", "keyed"), u"elsewhere/exact.bin", u"", errors));
  EXPECT_TRUE(Get("db/Ledger/00001.zip") == archive);
  EXPECT_EQ("repair", Get("repair/repair.rep"));
  EXPECT_EQ("keyed", Get("elsewhere/exact.bin"));

  EXPECT_EQ((std::vector<std::string>{m_Bucket + "/db/Ledger/00001.zip 300000"}),
            Listing(*storage, 1));
  ASSERT_EQ(1, storage->RestartFileListPosition(0));
  CDiskFileInfo file;
  ASSERT_EQ(1, storage->GetNextFileName(file, nullptr, nullptr, 0));
  EXPECT_EQ("00001.zip", NarrowText(file.Name));
  const std::string back = m_Dir.File("back.zip");
  ASSERT_EQ(1, storage->DownloadCurrentFile(KString(DefaultDrivePath(back).c_str()), errors));
  EXPECT_TRUE(ReadBytes(back) == archive);
  KString repair = KString(DefaultDrivePath(m_Dir.File("repair.back")).c_str()), none;
  ASSERT_EQ(1, storage->DownloadRepairInformation(repair, none, errors));
  EXPECT_EQ("repair", ReadBytes(m_Dir.File("repair.back")));
  // A full backup leaves its marker, which the listing does not show.
  ASSERT_EQ(1, storage->PrepareStorageForBackup(0, errors));
  EXPECT_EQ(1u, Listing(*storage, 0).size());
  EXPECT_EQ(1, storage->PurgeBackupStorage(errors)) << Lines(errors);
  EXPECT_EQ("(missing)", Get("db/Ledger/00001.zip"));
  info.CloseStorage();
}

TEST_F(S3StorageTest, TheRemoteCommandFileGoesToTheSetAndLeavesTheBucketOnceCarriedOut) {
  CBackupStorageInfo info = Info(m_Bucket);
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  const std::string key = "db/Ledger/custom_pre_backup_commands.txt";
  const std::string commands = "SET_REG_VALUE=MaxLogSize=91\r\nSEND_LOCAL_LOG\r\n";

  // Without a file in the bucket the set gets nothing.
  ASSERT_EQ(1, storage->PrepareStorageForBackup(1, errors));
  EXPECT_TRUE(m_Host.Commands.empty());

  // A file that the set could not carry out in full stays for the next backup; one that went
  // through is removed. The local copy never stays.
  struct Case {
    int answer;
    const char *remote;  // the object afterwards
  };
  const Case cases[] = {{0, "stays"}, {1, "(missing)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    Put(key, c.answer == 0 ? "stays" : commands);
    m_Host.Commands.clear();
    m_Host.CommandFiles.clear();
    m_Host.CommandsAnswer = c.answer;
    ASSERT_EQ(1, storage->PrepareStorageForBackup(1, errors));
    ASSERT_EQ(1u, m_Host.Commands.size());
    EXPECT_EQ(c.answer == 0 ? "stays" : commands, m_Host.Commands[0]);
    EXPECT_FALSE(std::filesystem::exists(m_Host.CommandFiles[0]));
    EXPECT_EQ(c.remote, Get(key));
  }
  EXPECT_TRUE(errors.GetSize() == 0) << Lines(errors);
  // An incremental run leaves no full-backup marker.
  EXPECT_EQ(0u, Listing(*storage, 0).size());
  info.CloseStorage();

  // A destination opened without a set runs nothing and leaves the file in place.
  Put(key, commands);
  m_Host.Commands.clear();
  CBackupStorageInfo loose = Info(m_Bucket);
  CBackupStorage *bare = loose.OpenStorage(errors);
  ASSERT_NE(nullptr, bare) << Lines(errors);
  ASSERT_EQ(1, bare->PrepareStorageForBackup(1, errors));
  EXPECT_TRUE(m_Host.Commands.empty());
  EXPECT_EQ(commands, Get(key));
  loose.CloseStorage();
}

TEST_F(S3StorageTest, OlderGenerationsAreListedInFoldersOfTheirMarkers) {
  Put("db/Ledger/A.zip", "aa");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put("db/Ledger/full_backup_20121225_2345.txt", " ");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put("db/Ledger/B.zip", "bbb");
  CBackupStorageInfo info = Info(m_Bucket);
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  EXPECT_EQ((std::vector<std::string>{m_Bucket + "/db/Ledger 25.12.2012 23.45/A.zip 2",
                                      m_Bucket + "/db/Ledger/B.zip 3"}),
            Listing(*storage, 1));
  // The older generation's archive is fetched by its name under the set's prefix.
  ASSERT_EQ(1, storage->RestartFileListPosition(0));
  CDiskFileInfo file;
  ASSERT_EQ(1, storage->GetNextFileName(file, nullptr, nullptr, 0));
  ASSERT_EQ(
      1, storage->DownloadCurrentFile(KString(DefaultDrivePath(m_Dir.File("A")).c_str()), errors));
  EXPECT_EQ("aa", ReadBytes(m_Dir.File("A")));
  info.CloseStorage();
}

// An open by a real set takes a signed update from the bucket (below the text's folder): it is
// unpacked into a dated folder of the data folder and leaves the bucket. An open for no set does
// not look.
TEST_F(S3StorageTest, AnOpenBySetTakesTheSignedUpdateOfTheBucket) {
  ScopedDataFolder data(m_Dir.File("data"));
  std::filesystem::create_directories(m_Dir.File("data"));
  ASSERT_TRUE(MakeUpdateKeys(m_Dir, "vendor"));
  pConfDB->SetValue(CUpgradeDownloader::PUBLIC_KEY_SETTING, Win(m_Dir.File("vendor.pub")));
  ASSERT_TRUE(MakeZip(m_Dir.File("automatic_upgrade.zip"), "Release 8", {{"notes.txt", "New"}}));
  ASSERT_TRUE(SignFile(m_Dir.File("automatic_upgrade.zip"), m_Dir.File("vendor.key")));
  const std::string zip = ReadBytes(m_Dir.File("automatic_upgrade.zip"));
  const std::string sig = ReadBytes(m_Dir.File("automatic_upgrade.zip.sig"));
  Put("site/automatic_upgrade.zip", zip);
  Put("site/automatic_upgrade.zip.sig", sig);
  auto updates = [&] {
    std::vector<std::string> folders;
    for (const auto &entry : std::filesystem::directory_iterator(m_Dir.File("data")))
      if (entry.is_directory()) folders.push_back(entry.path().filename().string());
    return folders;
  };
  {
    SetHost none("", m_Dir.File("catalogs"));
    CBackupStorageInfo info = Info(m_Bucket + "/site");
    info.SetStorageHost(&none);
    KStringArray errors;
    ASSERT_NE(nullptr, info.OpenStorage(errors)) << Lines(errors);
    info.CloseStorage();
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(zip, Get("site/automatic_upgrade.zip"));
  }
  CBackupStorageInfo info = Info(m_Bucket + "/site");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  ASSERT_NE(nullptr, info.OpenStorage(errors)) << Lines(errors);
  info.CloseStorage();
  const std::vector<std::string> folders = updates();
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ("New", ReadBytes(m_Dir.File("data/" + folders[0] + "/notes.txt")));
  EXPECT_EQ("(missing)", Get("site/automatic_upgrade.zip"));
}

TEST_F(S3StorageTest, DisableMarkersCloseTheDestination) {
  // A key that only begins with a marker's name disables nothing.
  Put("admin/Ledger.disable.old", "x");
  Put("admin/Other.disable", "x");
  {
    CBackupStorageInfo info = Info(m_Bucket);
    info.SetStorageHost(&m_Host);
    KStringArray errors;
    EXPECT_NE(nullptr, info.OpenStorage(errors)) << Lines(errors);
    info.CloseStorage();
  }
  for (const std::string marker : {"admin/Ledger.disable", "admin/disable_account.txt"}) {
    SCOPED_TRACE(marker);
    Put(marker, "");
    CBackupStorageInfo info = Info(m_Bucket);
    info.SetStorageHost(&m_Host);
    KStringArray errors;
    EXPECT_EQ(nullptr, info.OpenStorage(errors));
    EXPECT_NE(std::string::npos, Lines(errors).find("Disabled.")) << Lines(errors);
    S3cmd("del " + Quoted("s3://" + m_Bucket + "/" + marker));
  }
}

TEST_F(S3StorageTest, AFolderPrefixesEveryKeyAndAMissingBucketFailsTheOpen) {
  CBackupStorageInfo missing = Info("newbucket/team");
  missing.SetStorageHost(&m_Host);
  KStringArray errors;
  EXPECT_EQ(nullptr, missing.OpenStorage(errors));
  EXPECT_EQ("No bucket found.", NarrowText(errors[0]));

  CBackupStorageInfo info = Info(m_Bucket + "/team");
  info.SetStorageHost(&m_Host);
  errors.RemoveAll();
  auto *storage = dynamic_cast<CBackupStorageAmazonS3 *>(info.OpenStorage(errors));
  ASSERT_NE(nullptr, storage) << Lines(errors);
  EXPECT_EQ("team", NarrowText(storage->GetFolder()));
  EXPECT_EQ(1, storage->SendFile(Local("f.zip", "ff"), u"f.zip", u"", errors));
  EXPECT_EQ("ff", Get("team/db/Ledger/f.zip"));
  EXPECT_EQ(" ", Get("team/sets/Ledger"));
  EXPECT_EQ("(missing)", Get("sets/Ledger"));
  EXPECT_EQ((std::vector<std::string>{"f.zip 2"}), Listing(*storage, 0));
  info.CloseStorage();
}

TEST_F(S3StorageTest, ServerTextsAndVolumeSizes) {
  CBackupStorageInfo noBucket = Info("");
  noBucket.FTPLogon.Host = u"aws://127.0.0.1";
  KStringArray errors;
  EXPECT_EQ(nullptr, noBucket.OpenStorage(errors));
  EXPECT_EQ("No bucket in the server text.\n", Lines(errors));

  // Without a set the destination lists nothing unless a folder is named.
  CBackupStorageInfo loose = Info(m_Bucket);
  errors.RemoveAll();
  CBackupStorage *storage = loose.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  EXPECT_EQ(0, storage->RestartFileListPosition(1));
  EXPECT_EQ(uint64_t{6291456}, storage->GetDefaultVolumeSize());
  // An open for no set writes no set stub.
  EXPECT_EQ("(missing)", Get("sets/Ledger"));
  uint64_t free = 0;
  EXPECT_EQ(0, storage->GetFreeBytes(free));
  EXPECT_EQ(~uint64_t{0}, free);
  loose.CloseStorage();
}

}  // namespace
