// The update's downloaders against real servers on loopback: pyftpdlib for the FTP kind and npm's
// s3rver for the Amazon S3 kind (s3cmd, a second client, looks at the bucket). A signed archive
// is unpacked into its dated folder, deleted on the server, and its log is sent; an unsigned
// archive, a wrong signature, an entry that leaves the folder and a damaged zip each change
// nothing of the update folders and keep the remote archive; no archive on the server is silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"
#include "net/upgradedownloader.h"
#include "support/drive_path.h"
#include "support/ftp_servers.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "support/update_archives.h"

using namespace custrel_test;

namespace {

// The names in a folder, sorted (empty for a missing folder).
std::vector<std::string> Names(const std::string &folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto &e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The ways an archive is refused on the server's side: each keeps the remote archive.
struct RefusedCase {
  const char *title;
  ZipEntries entries;
  const char *prepare;  // shell steps on the archive and its signature in the staging folder
  const char *expected;
};

const RefusedCase kRefused[] = {
    {"unsigned", {{"a.txt", "a"}}, "rm automatic_upgrade.zip.sig", "has no Ed25519 signature"},
    {"wrong signature",
     {{"a.txt", "a"}},
     "openssl pkeyutl -sign -rawin -inkey ../stranger.key -in automatic_upgrade.zip "
     "-out automatic_upgrade.zip.sig",
     "its signature does not match"},
    {"parent folder entry", {{"a.txt", "a"}, {"..\\evil.txt", "x"}}, "", "could leave the update"},
    {"damaged zip",
     {{"a.txt", "a"}},
     "head -c 30 automatic_upgrade.zip > cut && mv cut automatic_upgrade.zip && openssl pkeyutl "
     "-sign -rawin -inkey ../vendor.key -in automatic_upgrade.zip -out automatic_upgrade.zip.sig",
     "cannot be read as a zip archive"},
};

class UpgradeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("upgradeserver", m_Dir.File("registry"));
    MakeSettings();
    m_Data = std::make_unique<ScopedDataFolder>(m_Dir.File("data"));
    std::filesystem::create_directories(m_Dir.File("data"));
    ASSERT_TRUE(MakeUpdateKeys(m_Dir, "vendor"));
    ASSERT_TRUE(MakeUpdateKeys(m_Dir, "stranger"));
    pConfDB->SetValue(CUpgradeDownloader::PUBLIC_KEY_SETTING, Win(m_Dir.File("vendor.pub")));
  }
  void TearDown() override {
    m_Data.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // "automatic_upgrade.zip" and its signature in the staging folder, after the shell steps.
  void Stage(const ZipEntries &entries, const std::string &prepare = "") {
    std::filesystem::remove_all(Staged(""));
    std::filesystem::create_directories(Staged(""));
    ASSERT_TRUE(MakeZip(Staged("automatic_upgrade.zip"), "Release 7", entries));
    ASSERT_TRUE(SignFile(Staged("automatic_upgrade.zip"), m_Dir.File("vendor.key")));
    if (!prepare.empty()) {
      int rc = -1;
      RunCommand("cd " + Quoted(Staged("")) + " && " + prepare + " 2>&1", &rc);
      ASSERT_EQ(0, rc);
    }
  }
  std::string Staged(const std::string &name) const { return m_Dir.File("staged/" + name); }
  std::string Data(const std::string &name) const { return m_Dir.File("data/" + name); }
  // The data folder's update folders (their names, without the logs).
  std::vector<std::string> UpdateFolders() const {
    std::vector<std::string> folders;
    for (const std::string &name : Names(m_Dir.File("data")))
      if (std::filesystem::is_directory(Data(name))) folders.push_back(name);
    return folders;
  }

  TextTempFolder m_Dir{"custrel_upgradeserver"};
  std::unique_ptr<ScopedDataFolder> m_Data;
};

class UpgradeFTPTest : public UpgradeServerTest {
 protected:
  void SetUp() override {
    UpgradeServerTest::SetUp();
    if (HasFatalFailure()) return;
    m_Server = std::make_unique<PyFtpServer>(m_Dir, "ftp");
    if (!m_Server->ready()) GTEST_SKIP() << "pyftpdlib cannot start here";
    std::filesystem::create_directories(Remote(""));
  }
  void TearDown() override {
    m_Server.reset();
    UpgradeServerTest::TearDown();
  }
  // A file of the server's folder "/backups".
  std::string Remote(const std::string &name) const {
    return m_Server->root() + "/backups/" + name;
  }
  void Publish(const std::string &name = "automatic_upgrade.zip") {
    std::filesystem::copy_file(Staged("automatic_upgrade.zip"), Remote(name));
    if (std::filesystem::exists(Staged("automatic_upgrade.zip.sig")))
      std::filesystem::copy_file(Staged("automatic_upgrade.zip.sig"), Remote(name + ".sig"));
  }
  // One downloader's run on a fresh connection; its log lines in log.
  int Process(std::string &log) {
    CFTPclient client;
    CFTPclient::CProxyInfo proxy;
    if (client.LogOnToServer(u"127.0.0.1", static_cast<int>(m_Server->port()), u"peer", u"peerpass",
                             u"", proxy, 1) == 0) {
      log = "log-on failed: " + Joined(client.GetMessages());
      return -1;
    }
    CUpgradeFTPDownloader downloader(client, KString(u"/backups"));
    const int result = downloader.Process();
    log = Joined(downloader.GetMessages());
    client.LogOffServer();
    return result;
  }

  std::unique_ptr<PyFtpServer> m_Server;
};

TEST_F(UpgradeFTPTest, ASignedArchiveIsUnpackedDeletedOnTheServerAndItsLogIsSent) {
  Stage({{"bin/", ""}, {"bin/custrel-upgrade_new", "#!/bin/sh\n"}, {"notes.txt", "New things"}});
  // Its name in other letters is the same archive.
  Publish("Automatic_Upgrade.ZIP");
  // A waiting file of an earlier run goes out with the log, and a sent one stays unsent.
  WriteBytes(Data("AutomaticUpdate_20240101_000000.dat"), "earlier");
  WriteBytes(Data("AutomaticUpdate_20231231_000000.log.sent"), "sent before");

  std::string log;
  ASSERT_EQ(1, Process(log)) << log;
  const std::vector<std::string> folders = UpdateFolders();
  ASSERT_EQ(1u, folders.size()) << log;
  const std::string folder = Data(folders[0]);
  EXPECT_EQ("New things", ReadBytes(folder + "/notes.txt"));
  EXPECT_EQ("#!/bin/sh\n", ReadBytes(folder + "/bin/custrel-upgrade_new"));
  EXPECT_TRUE(StartsWith(log, "File '/backups/Automatic_Upgrade.ZIP' downloaded to '")) << log;
  EXPECT_NE(std::string::npos, log.find("Upgrade title: Release 7\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Deleted remote file /backups/Automatic_Upgrade.ZIP\n"));

  // The server holds the two sent files and no archive; the local ones carry ".sent".
  EXPECT_EQ((std::vector<std::string>{"AutomaticUpdate_20240101_000000.dat", folders[0] + ".log"}),
            Names(m_Server->root() + "/backups"));
  EXPECT_EQ(log, [&] {
    std::string text = ReadBytes(Remote(folders[0] + ".log"));
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
      text.replace(at, 2, "\n");
    return text;
  }());
  EXPECT_EQ((std::vector<std::string>{"AutomaticUpdate_20231231_000000.log.sent",
                                      "AutomaticUpdate_20240101_000000.dat.sent", folders[0],
                                      folders[0] + ".log.sent"}),
            Names(m_Dir.File("data")));
  // Nothing of the download stays in the temporary folder.
  for (const std::string &name : Names(m_Dir.File("data")))
    EXPECT_EQ(std::string::npos, name.find(".partial"));
}

TEST_F(UpgradeFTPTest, ARefusedArchiveChangesNothingAndStaysOnTheServer) {
  for (const RefusedCase &c : kRefused) {
    SCOPED_TRACE(c.title);
    Stage(c.entries, c.prepare);
    std::filesystem::remove_all(Remote(""));
    std::filesystem::create_directories(Remote(""));
    Publish();
    const std::string archiveSum = Sha256(Remote("automatic_upgrade.zip"));
    std::string log;
    EXPECT_EQ(0, Process(log));
    EXPECT_NE(std::string::npos, log.find(c.expected)) << log;
    EXPECT_NE(std::string::npos, log.find("The update archive stays on the server.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Deleted remote file")) << log;
    EXPECT_TRUE(UpdateFolders().empty()) << log;
    EXPECT_EQ(archiveSum, Sha256(Remote("automatic_upgrade.zip")));
    EXPECT_FALSE(std::filesystem::exists("/evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("evil.txt")));
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("data/evil.txt")));
  }
}

TEST_F(UpgradeFTPTest, NoArchiveLogsNothingAndStillSendsTheWaitingLogs) {
  WriteBytes(Remote("other.zip"), "not the update");
  WriteBytes(Data("AutomaticUpdate_20240101_000000.log"), "waiting\r\n");
  std::string log;
  EXPECT_EQ(0, Process(log));
  EXPECT_EQ("", log);
  EXPECT_EQ((std::vector<std::string>{"AutomaticUpdate_20240101_000000.log", "other.zip"}),
            Names(Remote("")));
  EXPECT_EQ("waiting\r\n", ReadBytes(Remote("AutomaticUpdate_20240101_000000.log")));
  EXPECT_EQ((std::vector<std::string>{"AutomaticUpdate_20240101_000000.log.sent"}),
            Names(m_Dir.File("data")));
}

TEST_F(UpgradeFTPTest, AMissingFolderIsLogged) {
  CFTPclient client;
  CFTPclient::CProxyInfo proxy;
  ASSERT_NE(0, client.LogOnToServer(u"127.0.0.1", static_cast<int>(m_Server->port()), u"peer",
                                    u"peerpass", u"", proxy, 1));
  CUpgradeFTPDownloader downloader(client, KString(u"/nowhere"));
  EXPECT_EQ(0, downloader.Process());
  EXPECT_EQ("Cannot CWD to /nowhere\n", Joined(downloader.GetMessages()));
  // The folder cannot take the log either: it waits for the next opening.
  EXPECT_EQ("Cannot CWD to /nowhere\r\n",
            ReadBytes(HostOfDefaultDrive(downloader.GetLogFileName())));
  client.LogOffServer();
}

class UpgradeS3Test : public UpgradeServerTest {
 protected:
  void SetUp() override {
    UpgradeServerTest::SetUp();
    if (HasFatalFailure()) return;
    if (S3rverProgram().empty())
      GTEST_SKIP() << "s3rver is not installed (scripts/test installs it)";
    m_Server = std::make_unique<S3rver>(m_Dir, "s3", "updates");
    ASSERT_TRUE(m_Server->ready()) << m_Server->Log();
    m_S3.SetLoginInfo(u"S3RVER", u"S3RVER", u"127.0.0.1", m_Server->port(), nullptr);
    m_Buckets.Add(u"other");
    m_Buckets.Add(u"updates");
  }
  void TearDown() override {
    m_Server.reset();
    UpgradeServerTest::TearDown();
  }
  // s3cmd's upload of the staged archive and its signature below the prefix.
  void Publish(const std::string &prefix) {
    for (const char *name : {"automatic_upgrade.zip", "automatic_upgrade.zip.sig"}) {
      if (!std::filesystem::exists(Staged(name))) continue;
      int rc = -1;
      const std::string out =
          m_Server->S3cmd("put " + Quoted(Staged(name)) + " s3://updates/" + prefix + name, &rc);
      ASSERT_EQ(0, rc) << out;
    }
  }
  // The keys of the bucket, listed by a client of their own.
  std::vector<std::string> Keys() {
    CAmazonS3API lister(m_S3);
    ClassLinkList2<CAmazonS3API::CObjectInfo> list;
    EXPECT_EQ(1, lister.ListObjects(u"updates", list, u""));
    std::vector<std::string> keys;
    for (auto *o = list.GetFirst(); o != nullptr; o = list.GetNext())
      keys.push_back(NarrowText(o->Key));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The keys once the listing shows the expected ones (s3rver under load lists a fresh object
  // late at times), or the last listing after five seconds.
  std::vector<std::string> KeysOnceListed(const std::vector<std::string> &expected) {
    std::vector<std::string> keys = Keys();
    for (int i = 0; i < 50 && keys != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      keys = Keys();
    }
    return keys;
  }
  void RemoveAllKeys() {
    CAmazonS3API remover(m_S3);
    for (const std::string &key : Keys())
      EXPECT_EQ(1,
                remover.DeleteObject(u"updates", KString::GetStringFromANSI(key.c_str(), 65001)));
  }
  int Process(const char16_t *key, std::string &log) {
    CUpgradeAmazonS3Downloader downloader(m_S3, m_Buckets, KString(key));
    const int result = downloader.Process();
    log = Joined(downloader.GetMessages());
    return result;
  }

  std::unique_ptr<S3rver> m_Server;
  CAmazonS3API m_S3;
  KStringArray m_Buckets;
};

TEST_F(UpgradeS3Test, ASignedArchiveIsUnpackedDeletedAndItsLogGoesBelowTheFolder) {
  Stage({{"notes.txt", "New things"}});
  Publish("set1/");
  std::string log;
  ASSERT_EQ(1, Process(u"set1/automatic_upgrade.zip", log)) << log;
  const std::vector<std::string> folders = UpdateFolders();
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ("New things", ReadBytes(Data(folders[0] + "/notes.txt")));
  EXPECT_TRUE(StartsWith(log, "File 'set1/automatic_upgrade.zip' downloaded to '")) << log;
  EXPECT_NE(std::string::npos, log.find("Deleted remote file set1/automatic_upgrade.zip\n"));
  EXPECT_NE(std::string::npos, log.find("Deleted remote file set1/automatic_upgrade.zip.sig\n"));
  const std::vector<std::string> logs{"set1/upgradelogs/" + folders[0] + ".log"};
  EXPECT_EQ(logs, KeysOnceListed(logs));
  int rc = -1;
  const std::string got = m_Server->S3cmd(
      "get s3://updates/set1/upgradelogs/" + folders[0] + ".log " + Quoted(m_Dir.File("got.log")),
      &rc);
  ASSERT_EQ(0, rc) << got;
  EXPECT_EQ(ReadBytes(Data(folders[0] + ".log.sent")), ReadBytes(m_Dir.File("got.log")));
}

TEST_F(UpgradeS3Test, ARefusedArchiveChangesNothingAndStaysInTheBucket) {
  for (const RefusedCase &c : kRefused) {
    SCOPED_TRACE(c.title);
    Stage(c.entries, c.prepare);
    Publish("set1/");
    std::vector<std::string> published{"set1/automatic_upgrade.zip"};
    if (std::filesystem::exists(Staged("automatic_upgrade.zip.sig")))
      published.push_back("set1/automatic_upgrade.zip.sig");
    std::string log;
    EXPECT_EQ(0, Process(u"set1/automatic_upgrade.zip", log));
    EXPECT_NE(std::string::npos, log.find(c.expected)) << log;
    EXPECT_TRUE(UpdateFolders().empty()) << log;
    // The archive and its signature stay; only logs came. Which logs a listing shows right
    // after their upload varies: s3rver under load lists a fresh object late at times.
    std::vector<std::string> after = Keys();
    after.erase(
        std::remove_if(after.begin(), after.end(),
                       [](const std::string &key) { return StartsWith(key, "set1/upgradelogs/"); }),
        after.end());
    EXPECT_EQ(published, after);
    RemoveAllKeys();
  }
}

TEST_F(UpgradeS3Test, NoSuchKeyIsSilentAndAKeyWithoutAFolderSendsNoLogs) {
  WriteBytes(Data("AutomaticUpdate_20240101_000000.log"), "waiting\r\n");
  std::string log;
  EXPECT_EQ(0, Process(u"automatic_upgrade.zip", log));
  EXPECT_EQ("", log);
  EXPECT_TRUE(Keys().empty());
  // At the bucket's top there is no folder for the logs: they wait for a destination with one.
  EXPECT_EQ(std::vector<std::string>{"AutomaticUpdate_20240101_000000.log"},
            Names(m_Dir.File("data")));
  EXPECT_EQ(0, Process(u"set1/automatic_upgrade.zip", log));
  EXPECT_EQ("", log);
  const std::vector<std::string> logs{"set1/upgradelogs/AutomaticUpdate_20240101_000000.log"};
  EXPECT_EQ(logs, KeysOnceListed(logs));
}

TEST_F(UpgradeS3Test, AnotherFailureIsLoggedInThreeLines) {
  m_Buckets.Add(u"missing-bucket");
  std::string log;
  EXPECT_EQ(0, Process(u"set1/automatic_upgrade.zip", log));
  EXPECT_TRUE(StartsWith(log, "Cannot download 'set1/automatic_upgrade.zip' to '")) << log;
  EXPECT_NE(std::string::npos, log.find("\n> NoSuchBucket\n> ")) << log;
}

}  // namespace
