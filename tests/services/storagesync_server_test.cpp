// The synchronisation of a local folder with s3rver, s3cmd planting and judging the bucket: every
// branch of the merge walk of sets and archives (local only, remote only, both, sizes that
// differ, deleted on the local side, a set locked by another run) with the lines of each set's
// log; a remote copy of another size never replaces the whole local one; a delete that fails
// ends the comparison and logs nothing; the dated repair files, encrypted by the remote side's
// key when it has one, and their history.
#include "services/storagesync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/crypto/securityprovider.h"
#include "engine/configbackup.h"
#include "engine/configuration.h"
#include "engine/dirinfo.h"
#include "foundation/kdateutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/settings.h"
#include "net/amazons3.h"
#include "storage/deletedlist.h"
#include "support/held_set.h"
#include "support/s3_peer.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;

// Records the sets that were skipped as locked; Compare is the host's to call.
class HostSync : public CBackupStorageSimpleSync {
 public:
  using CBackupStorageSimpleSync::CBackupStorageSimpleSync;
  using CBackupStorageSimpleSync::Compare;
  void OnSetLocked(const CSetInfo &set) override { Locked.push_back(AsciiText(set.GetName())); }
  std::vector<std::string> Locked;
};

class StorageSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("storsync", m_Dir.File("registry"));
    fs::create_directories(m_Dir.File("data"));
    fs::create_directories(m_Dir.File("local"));
    HostTexts() = {{-29, custrel::platform::FromHostPath(m_Dir.File("data"))},
                   {3505, u"Synchronisation"},
                   {2743, u"The configuration cannot be saved."}};
    MakeSettings();
    m_Peer = std::make_unique<S3Peer>(m_Dir, "syncbucket");
    if (!m_Peer->reason().empty()) GTEST_SKIP() << m_Peer->reason();
    m_Local.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_Local.DiskDevice.Folder = DefaultDrivePath(m_Dir.File("local") + "/").c_str();
    m_Remote = m_Peer->Info(m_Peer->bucket() + "/sets");
  }
  void TearDown() override {
    m_Peer.reset();
    DeleteSettings();
    ReleaseOwnStores();
    HostTexts().clear();
  }
  // A set of the set database, with remote synchronisation on or off, and the names its
  // deleted-archive list holds.
  void MakeSet(const char16_t *name, int flagged, const std::vector<std::string> &deleted = {}) {
    CDirInfo set;
    set.Description = name;
    set.RemoteSyncEnabled = flagged;
    ASSERT_EQ(CDirInfo::SAVE_OK, set.Save());
    CDeletedArchiveList list(&set);
    for (const std::string &d : deleted) ASSERT_TRUE(list.Add(WideText(d)));
  }
  void Local(const std::string &name, size_t size) {
    fs::create_directories(fs::path(m_Dir.File("local/" + name)).parent_path());
    ASSERT_TRUE(WriteBytes(m_Dir.File("local/" + name), std::string(size, 'L')));
  }
  void Remote(const std::string &key, size_t size) {
    ASSERT_EQ("", m_Peer->Put("sets/" + key, std::string(size, 'R')));
  }
  std::string RemoteBytes(const std::string &key) { return m_Peer->Get("sets/" + key); }
  // Those of the keys below "sets/" that the bucket holds, as s3cmd finds them.
  std::vector<std::string> Held(const std::vector<std::string> &keys) {
    std::vector<std::string> held;
    for (const std::string &key : keys)
      if (RemoteBytes(key) != "(missing)") held.push_back(key);
    return held;
  }
  // Removes the bucket with all it holds.
  void DropBucket() {
    CAmazonS3API client;
    client.SetLoginInfo(WideText(m_Peer->access()), WideText(m_Peer->secret()), u"127.0.0.1",
                        m_Peer->port(), nullptr);
    const KString bucket = WideText(m_Peer->bucket());
    ClassLinkList2<CAmazonS3API::CObjectInfo> objects;
    ASSERT_EQ(1, client.ListObjects(bucket, objects, u""));
    for (auto *o = objects.GetFirst(); o != nullptr; o = objects.GetNext())
      ASSERT_EQ(1, client.DeleteObject(bucket, o->Key));
    ASSERT_EQ(1, client.DeleteBucket(bucket));
  }
  // "TYPE name" of the synchronisation's lines in the set's log (the name without its folder).
  std::vector<std::string> LogLines(const char16_t *setName) {
    const std::string name = AsciiText(setName);
    const std::string path = m_Dir.File("data/Catalogs/" + name + "/" + name + ".log");
    std::istringstream in(ReadBytes(path));

    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string type = line.substr(0, tab);
      if (type != "SENT FILE" && type != "DOWNLOADED_FILE" && type != "REMOVED_FILE") continue;
      const size_t cut = line.find_last_of("/\\");
      lines.push_back(type + " " + line.substr(cut + 1));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // Scans both sides to the end.
  void Scan(HostSync &sync) {
    sync.StartScan();
    while (sync.IsScanStarted() != 0) pf::SleepMs(5);
    KStringArray errors;
    sync.GetScanErrors(errors);
    ASSERT_EQ(1, sync.IsScanOK()) << AsciiText(errors.GetSize() > 0 ? errors[0] : KString());
    ASSERT_EQ(0, sync.IsScanCancelled());
  }
  static std::string Today() {
    SYSTEMTIME today{};
    KDateUtil::TimeToSystemTime(pf::WallSeconds(), today);
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", today.wYear, today.wMonth, today.wDay);
    return text;
  }

  TextTempFolder m_Dir{"custrel_storsync"};
  std::unique_ptr<S3Peer> m_Peer;
  CBackupStorageInfo m_Local;
  CBackupStorageInfo m_Remote;
};

TEST_F(StorageSyncTest, EveryBranchOfTheMergeWalk) {
  MakeSet(u"Alpha", 1, {"gone.zip", "full_backup_20240101_1200.txt"});
  MakeSet(u"Beta", 0);
  MakeSet(u"Gamma", 1);
  MakeSet(u"Epsilon", 0);
  Local("Alpha/sent.zip", 30);      // local only: sent
  Local("Alpha/same.zip", 20);      // on both sides alike: left alone
  Local("Alpha/differs.zip", 100);  // the remote copy is cut short: the local one replaces it
  Remote("db/Alpha/same.zip", 20);
  Remote("db/Alpha/differs.zip", 40);
  Remote("db/Alpha/fetched.zip", 50);                   // remote only: fetched
  Remote("db/Alpha/gone.zip", 60);                      // deleted locally: removed
  Remote("db/Alpha/full_backup_20240101_1200.txt", 1);  // a marker is never removed
  Local("Beta/unsent.zip", 10);                         // not flagged: neither sent nor compared
  Remote("db/Beta/unfetched.zip", 11);
  Local("Gamma/held.zip", 12);     // locked by another run: skipped
  Remote("db/Epsilon/e.zip", 13);  // no local folder: fetched, logged in the set's log
  Remote("db/Omega/o.zip", 14);    // no local set: fetched without log lines

  HostSync sync(m_Local, m_Remote, 0);
  Scan(sync);
  {
    HeldSet held(u"Gamma");
    ASSERT_TRUE(held.locked());
    sync.Compare();
  }
  sync.CloseScan();

  EXPECT_EQ((std::vector<std::string>{"Gamma"}), sync.Locked);
  const std::vector<std::string> kept{
      "db/Alpha/differs.zip", "db/Alpha/fetched.zip", "db/Alpha/full_backup_20240101_1200.txt",
      "db/Alpha/same.zip",    "db/Alpha/sent.zip",    "db/Beta/unfetched.zip",
      "db/Epsilon/e.zip",     "db/Omega/o.zip"};
  std::vector<std::string> asked = kept;
  for (const char *gone : {"db/Alpha/gone.zip", "db/Beta/unsent.zip", "db/Gamma/held.zip"})
    asked.push_back(gone);
  EXPECT_EQ(kept, Held(asked));
  EXPECT_EQ(std::string(100, 'L'), RemoteBytes("db/Alpha/differs.zip"));
  EXPECT_EQ(std::string(100, 'L'), ReadBytes(m_Dir.File("local/Alpha/differs.zip")));
  EXPECT_EQ(std::string(30, 'L'), RemoteBytes("db/Alpha/sent.zip"));
  EXPECT_EQ(std::string(50, 'R'), ReadBytes(m_Dir.File("local/Alpha/fetched.zip")));
  // The marker that the deleted-archive list names is neither removed nor fetched.
  EXPECT_FALSE(fs::exists(m_Dir.File("local/Alpha/full_backup_20240101_1200.txt")));
  EXPECT_FALSE(fs::exists(m_Dir.File("local/Alpha/gone.zip")));
  EXPECT_FALSE(fs::exists(m_Dir.File("local/Beta/unfetched.zip")));
  EXPECT_EQ(std::string(13, 'R'), ReadBytes(m_Dir.File("local/Epsilon/e.zip")));
  EXPECT_EQ(std::string(14, 'R'), ReadBytes(m_Dir.File("local/Omega/o.zip")));

  EXPECT_EQ((std::vector<std::string>{"DOWNLOADED_FILE fetched.zip", "REMOVED_FILE gone.zip",
                                      "SENT FILE differs.zip", "SENT FILE sent.zip"}),
            LogLines(u"Alpha"));
  EXPECT_EQ((std::vector<std::string>{"DOWNLOADED_FILE e.zip"}), LogLines(u"Epsilon"));
  EXPECT_TRUE(LogLines(u"Beta").empty());
  EXPECT_TRUE(LogLines(u"Gamma").empty());
}

TEST_F(StorageSyncTest, WithTheDeletedListIgnoredARemovedArchiveIsFetched) {
  MakeSet(u"Alpha", 1, {"gone.zip"});
  Local("Alpha/kept.zip", 5);
  Remote("db/Alpha/kept.zip", 5);
  Remote("db/Alpha/gone.zip", 6);
  HostSync sync(m_Local, m_Remote, 1);
  Scan(sync);
  sync.Compare();
  EXPECT_EQ(std::string(6, 'R'), ReadBytes(m_Dir.File("local/Alpha/gone.zip")));
  EXPECT_EQ(std::string(6, 'R'), RemoteBytes("db/Alpha/gone.zip"));
  EXPECT_EQ((std::vector<std::string>{"DOWNLOADED_FILE gone.zip"}), LogLines(u"Alpha"));
}

// The bucket goes between the scan and the comparison: the delete fails, the comparison ends with
// the service's outcome, and no line says the archive was removed.
TEST_F(StorageSyncTest, AFailedDeleteEndsTheComparisonWithoutALogLine) {
  MakeSet(u"Alpha", 1, {"gone.zip"});
  Local("Alpha/kept.zip", 5);
  Remote("db/Alpha/kept.zip", 5);
  Remote("db/Alpha/gone.zip", 6);
  HostSync sync(m_Local, m_Remote, 0);
  Scan(sync);
  DropBucket();
  try {
    sync.Compare();
    FAIL() << "the failed delete was not reported";
  } catch (const CBackupStorageProcessor::Exception &e) {
    EXPECT_EQ(0u, AsciiText(e.GetText()).rfind("404: NoSuchBucket - ", 0))
        << AsciiText(e.GetText());
  }
  EXPECT_TRUE(LogLines(u"Alpha").empty());
}

TEST_F(StorageSyncTest, RepairFilesAreDatedAndTheOldestGoBeyondTen) {
  for (int day = 1; day <= 12; ++day) {
    char key[64];
    std::snprintf(key, sizeof key, "repair/syncrepair_202401%02d.rep", day);
    Remote(key, 3);
  }
  Remote("repair/other.rep", 3);
  MakeSet(u"Alpha", 1);
  HostSync sync(m_Local, m_Remote, 0);
  Scan(sync);
  sync.SaveRepairInformation();
  std::vector<std::string> expected;
  for (int day = 3; day <= 12; ++day) {
    char key[64];
    std::snprintf(key, sizeof key, "repair/syncrepair_202401%02d.rep", day);
    expected.push_back(key);
  }
  expected.push_back("repair/other.rep");
  expected.push_back("repair/syncrepair_" + Today() + ".rep");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> asked = expected;
  asked.push_back("repair/syncrepair_20240101.rep");
  asked.push_back("repair/syncrepair_20240102.rep");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(expected, Held(asked));
  // The file sent is a saved configuration, and no local copy stays.
  WriteBytes(m_Dir.File("repair.rep"), RemoteBytes("repair/syncrepair_" + Today() + ".rep"));
  CDynamicMemoryBlock block;
  DWORD magic = 0;
  EXPECT_EQ(0, CBackupRestoreConfiguration::ReadContainer(
                   DefaultDrivePath(m_Dir.File("repair.rep")).c_str(), block, magic));
  EXPECT_EQ(CBackupRestoreConfiguration::kMagic, magic);
  for (const auto &entry : fs::recursive_directory_iterator(m_Dir.File("data")))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("syncrepair_"));
}

TEST_F(StorageSyncTest, TheRepairFileTravelsEncryptedByTheRemoteKey) {
  setenv("CUSTREL_CRYPT_COST", "10", 1);
  pConfDB->SetValue(u"EncryptionModuleFolder",
                    DefaultDrivePath(CUSTREL_CRYPT_MODULE_FOLDER).c_str());
  {
    CCustrelCryptProvider provider;
    ASSERT_EQ(1, provider.IsAvailable());
    ASSERT_EQ(1, provider->GenerateKey(u"sync-key", u"pw-7", 256, 0))
        << AsciiText(provider->GetLastErrorText());
  }
  m_Remote.Security.KeyName = u"sync-key";
  m_Remote.Security.Password = u"pw-7";
  HostSync sync(m_Local, m_Remote, 0);
  Scan(sync);
  sync.SaveRepairInformation();
  const std::string key = "repair/syncrepair_" + Today() + ".rep";
  EXPECT_EQ((std::vector<std::string>{key + ".pgp"}), Held({key, key + ".pgp"}));
  WriteBytes(m_Dir.File("sent.pgp"), RemoteBytes(key + ".pgp"));
  {
    CCustrelCryptProvider provider;
    ASSERT_EQ(1, provider->Decode(DefaultDrivePath(m_Dir.File("sent.pgp")).c_str(),
                                  DefaultDrivePath(m_Dir.File("plain.rep")).c_str(), u"sync-key",
                                  u"pw-7"))
        << AsciiText(provider->GetLastErrorText());
  }
  CDynamicMemoryBlock block;
  DWORD magic = 0;
  EXPECT_EQ(0, CBackupRestoreConfiguration::ReadContainer(
                   DefaultDrivePath(m_Dir.File("plain.rep")).c_str(), block, magic));
  unsetenv("CUSTREL_CRYPT_COST");
}

// A side whose destination cannot be opened: its scanner is cancelled, its reasons are the scan
// errors, and the scan is not good.
TEST_F(StorageSyncTest, ASideThatCannotBeOpenedCancelsItsScan) {
  m_Local.DiskDevice.Folder = u"nobackslash";
  HostSync sync(m_Local, m_Remote, 0);
  sync.StartScan();
  while (sync.IsScanStarted() != 0) pf::SleepMs(5);
  EXPECT_EQ(0, sync.IsScanOK());
  EXPECT_EQ(1, sync.IsScanCancelled());
  EXPECT_EQ(nullptr, sync.GetLocalScanner().GetProcessor());
  EXPECT_NE(nullptr, sync.GetRemoteScanner().GetProcessor());
  KStringArray errors;
  sync.GetScanErrors(errors);
  EXPECT_GT(errors.GetSize(), 0);
  sync.CloseScan();
  EXPECT_EQ(nullptr, sync.GetRemoteScanner().GetProcessor());
  EXPECT_EQ(nullptr, m_Remote.GetStorage());
}

// The remote side of the pair is the configuration's backup service provider.
TEST_F(StorageSyncTest, TheRemoteSideIsTheServiceProvidersAccount) {
  const KString saved = CCustrelState::GetConfigFile();
  const std::string file = m_Dir.File("config.dat");
  CCustrelState::SetFileNames(CCustrelState::GetSetsFile(), DefaultDrivePath(file).c_str());
  CBackupServiceProviderInfo &provider = CCustrelState::confInfo.ServiceProvider;
  provider.Text1 = u"account";
  provider.Text2 = u"secret";
  provider.Text3 = u"aws://127.0.0.1/syncbucket";
  provider.Value2 = 4567;
  ASSERT_EQ(1, CCustrelState::confInfo.Save(nullptr));
  provider = CBackupServiceProviderInfo();
  CLocalRemoteBackupStorages pair;
  CLocalRemoteBackupStorages copy(pair);
  CCustrelState::SetFileNames(CCustrelState::GetSetsFile(), saved);
  for (CLocalRemoteBackupStorages *p : {&pair, &copy}) {
    const CBackupStorageInfo &remote = p->GetRemote();
    EXPECT_EQ(CBackupStorageInfo::STORAGE_FTP, remote.StorageType);
    EXPECT_EQ("account", AsciiText(remote.FTPLogon.User));
    EXPECT_EQ("secret", AsciiText(remote.FTPLogon.Password));
    EXPECT_EQ("aws://127.0.0.1/syncbucket", AsciiText(remote.FTPLogon.Host));
    EXPECT_EQ(4567, remote.FTPLogon.Port);
  }
  CCustrelState::confInfo.ServiceProvider = CBackupServiceProviderInfo();
}

}  // namespace
