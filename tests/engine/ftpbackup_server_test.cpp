// Whole backups of a plain-files set through the run of a backup into the FTP destination on
// pyftpdlib, and the restore through the run of a restore into a new folder from what the
// destination lists once the local catalogs are gone; curl, a client independent of ours, lists
// what lies on the server: the set folder with its check files, the set database in the root
// (without the set's passwords), and the dated folder that the second full backup moved the
// first one's archives into.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "net/networksocket.h"
#include "storage/ftpstorage.h"
#include "storage/storageinfo.h"
#include "support/ftp_servers.h"
#include "support/plain_sessions.h"
#include "tests/support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace custrel_test;

// Goes on without archives it is told are missing and gives up a volume that failed.
class RestoreHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    if (code == PM_ARCHIVES_MISSING) return 5;
    if (code == PM_VOLUME_NOT_RESTORED) return 0;
    return 1;
  }
};

std::vector<std::string> Folders(const std::string &root) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(root))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The server a set backs up into: its host text, port and account, the folder it serves, and the
// curl command line (without the path) that lists it.
struct Peer {
  std::string Host;
  unsigned Port = 0;
  std::string User;
  std::string Password;
  std::string Root;
  std::string Curl;
};

void BackUpAndRestore(const TextTempFolder &dir, const Peer &server) {
  PlainSessions sessions;
  sessions.Start(
      dir, "ftpbackup-test",
      {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}, {-18, u"1"}}, {},
      nullptr);
  CDirInfo *set = sessions.set;
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_FTP;
  set->StorageInfo.FTPLogon.Host = WideText(server.Host);
  set->StorageInfo.FTPLogon.Port = static_cast<int>(server.Port);
  set->StorageInfo.FTPLogon.User = WideText(server.User);
  set->StorageInfo.FTPLogon.Password = WideText(server.Password);
  ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  const std::string accounts = Noise(70000, 1), orders = Noise(140000, 2);
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), accounts));
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));

  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  const std::string root = server.Root + "/hotcopy";
  EXPECT_EQ(std::vector<std::string>{"Ledger"}, Folders(root));
  const std::string &curl = server.Curl;
  const std::string first = RunCommand(curl + "/hotcopy/Ledger/");
  int archives = 0, checks = 0;
  for (size_t start = 0, end; (end = first.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string name = first.substr(start, end - start);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    const bool check = name.size() > 4 && name.compare(name.size() - 4, 4, ".crc") == 0;
    checks += check ? 1 : 0;
    archives += !check && name.find(".dbf.") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(2, archives) << first;
  EXPECT_GE(checks, archives + 1) << first;
  // The set database travels without the set's passwords.
  const std::string database = ReadBytes(root + "/hotcopy.dat");
  ASSERT_FALSE(database.empty()) << RunCommand(curl + "/hotcopy/");
  EXPECT_EQ(std::string::npos, database.find("peerpass"));
  EXPECT_NE(std::string::npos, database.find(std::string("L\0e\0d\0g\0e\0r", 11)));
  EXPECT_EQ(std::string::npos, database.find(std::string("p\0e\0e\0r\0p\0a\0s\0s", 15)));

  // A second full backup moves the first one's archives into the dated sibling folder.
  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  const std::vector<std::string> folders = Folders(root);
  ASSERT_EQ(2u, folders.size()) << RunCommand(curl + "/hotcopy/");
  EXPECT_EQ("Ledger", folders[0]);
  EXPECT_EQ(1, CBackupStorageFtp::IsOldFilesPrefix(WideText(folders[1].substr(6)))) << folders[1];
  std::string movedPath;
  for (const char c : folders[1]) movedPath += c == ' ' ? std::string("%20") : std::string(1, c);
  const std::string moved = RunCommand(curl + "/hotcopy/" + movedPath + "/");
  EXPECT_NE(std::string::npos, moved.find(".dbf.")) << moved;

  // The restore fetches the catalogs and the archives from the server into a new folder.
  set->DeleteCatalogFiles();
  sessions.plain.restoreFolder = dir.File("restored");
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
  sessions.Stop();
}

TEST(FtpBackupTest, ASetIsBackedUpIntoPyftpdlibAndRestoredFromItIntoANewFolder) {
  TextTempFolder dir("custrel_ftpbackup");
  ASSERT_TRUE(dir.ok());
  if (!HasPyFtpdLib()) GTEST_SKIP() << "pyftpdlib is not installed (scripts/deps.sh has it)";
  PyFtpServer server(dir, "ftp");
  ASSERT_TRUE(server.ready()) << server.Log();
  BackUpAndRestore(dir, {"127.0.0.1", server.port(), "peer", "peerpass", server.root(),
                         "curl -4 -sS --max-time 60 -l -u peer:peerpass ftp://127.0.0.1:" +
                             std::to_string(server.port())});
}

TEST(FtpBackupTest, ASetIsBackedUpIntoVsftpdOverImplicitTLSAndRestoredFromIt) {
  TextTempFolder dir("custrel_ftpbackup_tls");
  ASSERT_TRUE(dir.ok());
  if (!HasVsftpd()) GTEST_SKIP() << "vsftpd is not installed (scripts/deps.sh has it)";
  ASSERT_TRUE(MakeTestCertificates(dir));
  VsftpdServer server(dir, "vsftpd");
  ASSERT_TRUE(server.ready());
  CNetworkSocket::SetDefaultTrust(WideText(dir.File("ca.pem")), nullptr);
  BackUpAndRestore(dir,
                   {"localhost(ssl)", server.port(), "anonymous", "ledger-secret", server.root(),
                    "curl -4 -sS --max-time 60 -l --cacert " + Quoted(dir.File("ca.pem")) +
                        " ftps://localhost:" + std::to_string(server.port())});
  CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
}

}  // namespace
