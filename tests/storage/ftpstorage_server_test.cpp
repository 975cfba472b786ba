// The FTP destination against pyftpdlib on loopback, with the server's own folder and curl as the
// independent judges of what lies on the server: the factory makes it from a plain server text;
// it logs on to the first server of the text that accepts the account; archives go into the set
// folder below the root, the set database into the root, each with its check file named after
// the CRC-32 that python's zlib gives; the listing shows the root, the set folder and its
// moved-archives folders and no check file; purge empties the set's own folders only.
#include "storage/ftpstorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/filetobackup.h"
#include "foundation/fileapi.h"
#include "foundation/platform/clock.h"
#include "storage/ftpcopystorage.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"
#include "support/drive_path.h"
#include "support/ftp_servers.h"
#include "support/host_texts.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using namespace custrel_test;

namespace {

// Ends each message with a newline, so one message compares as "text\n" and an empty list as "".
std::string Lines(const KStringArray &errors) {
  std::string out;
  for (int i = 0; i < errors.GetSize(); ++i) out += NarrowText(errors[i]) + "\n";
  return out;
}

// A host with scripted answers that records what the storage asks of it. The tests set the public
// fields before the calls they steer and read the recorded ones afterwards. The name given here is
// the set's name, which the storage uses for its folder on the server.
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
  // Keeps warnings alone, in the order written; other types of line are accepted and dropped, so
  // tests can count the warnings exactly.
  int WriteToLog(CLogType type, const char16_t *text) override {
    if (type == LOG_WARNING) Warnings.push_back(NarrowText(text));
    return 1;
  }
  int WriteToLog(CLogType, int) override { return 1; }
  void WriteMessageWithOutput(CLogType, int, const KStringArray &) override {}
  // Code 1 asks whether to go on, and 0 is the answer that cancels. With CancelAt at 10 the first
  // nine questions get 1, the tenth and later ones 0. Other codes are not counted.
  unsigned SendProcessMessage(int code, long) override {
    if (code != 1) return 1;
    ++Asked;
    return Asked >= CancelAt ? 0 : 1;
  }
  int IsSetRunning() const override { return Running; }
  // Records every code, but answers just code 37, the question about redirecting uploads, with the
  // scripted value. The default answer 0 declines.
  unsigned SendTextMessage(int code, const char16_t *) override {
    TextCodes.push_back(code);
    return code == 37 ? RedirectAnswer : 1;
  }
  unsigned SendUploadTextMessage(int) override { return 1; }
  int SaveWithoutPasswords(const char16_t *) override { return 0; }
  // Turns the path back into one of this system: "C:\tmp\x" loses its first two characters and
  // becomes "/tmp/x". The content is read during the call, so the test does not depend on the file
  // outliving it.
  int RunPreBackupCommands(const char16_t *file) override {
    std::string path = NarrowText(file).substr(2);  // "C:" is "/"
    std::replace(path.begin(), path.end(), '\\', '/');
    Commands.push_back(ReadBytes(path));
    return 1;
  }

  std::vector<std::string> Commands;
  std::vector<std::string> Warnings;
  std::vector<int> TextCodes;
  unsigned RedirectAnswer = 0;
  int Running = 0;
  int Asked = 0;
  // Far above the 1200 questions of the longest test, so a host cancels just when a test lowers
  // it.
  int CancelAt = 1 << 30;

 private:
  std::string m_Name;
  std::string m_Folder;
};

class FtpStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    if (!HasPyFtpdLib()) GTEST_SKIP() << "pyftpdlib is not installed (scripts/deps.sh has it)";
    UseOwnStores("ftpstorage", m_Dir.File("registry"));
    // Check files are written.
    HostTexts() = {{-18, u"1"}};
    MakeSettings();
    m_Server = std::make_unique<PyFtpServer>(m_Dir, "ftp");
    ASSERT_TRUE(m_Server->ready()) << m_Server->Log();
    // The host's catalog and label file names point into this folder.
    std::filesystem::create_directories(m_Dir.File("catalogs"));
  }
  void TearDown() override {
    m_Server.reset();
    DeleteSettings();
    ReleaseOwnStores();
    HostTexts().clear();
  }
  // Servers are separated by semicolons and share one port, that of the test's server. The host is
  // left unset: tests that need the set's name call SetStorageHost before they open the storage.
  CBackupStorageInfo Info(const std::string &servers, const char *password = "peerpass") {
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_FTP;
    info.FTPLogon.Host = WideText(servers);
    info.FTPLogon.Port = static_cast<int>(m_Server->port());
    info.FTPLogon.User = u"peer";
    info.FTPLogon.Password = WideText(password);
    return info;
  }
  // Writes a file into the test's folder and returns its path in the drive form the storage takes.
  // A second call with the same name replaces the content.
  KString Local(const std::string &name, const std::string &bytes) {
    WriteBytes(m_Dir.File(name), bytes);
    return KString(DefaultDrivePath(m_Dir.File(name)).c_str());
  }
  // The files below the server's folder, as paths from it, sorted.
  std::vector<std::string> ServerFiles() const {
    // Regular files alone are collected, so an empty folder left on the server does not show here;
    // tests that care about folders ask for them separately.
    std::vector<std::string> files;
    const std::filesystem::path root(m_Server->root());
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // Writes straight into the server's folder, not over FTP, so that the planted state does not
  // rest on the client under test.
  void PutOnServer(const std::string &path, const std::string &bytes) const {
    const std::filesystem::path full = std::filesystem::path(m_Server->root()) / path;
    std::filesystem::create_directories(full.parent_path());
    WriteBytes(full.string(), bytes);
  }
  // Walks the listing from its start and returns "name size" entries. With fullPath the names read
  // like "/hotcopy/Sales/00001.zip", without it like "00001.zip". A listing that cannot be started
  // gives a marker entry, which keeps it apart from an empty one. Sorting removes the dependence
  // on the server's order.
  std::vector<std::string> Listing(CBackupStorage &storage, int fullPath) {
    std::vector<std::string> names;
    if (storage.RestartFileListPosition(1) == 0) return {"(no listing)"};
    CDiskFileInfo file;
    while (storage.GetNextFileName(file, nullptr, nullptr, fullPath))
      names.push_back(NarrowText(file.Name) + " " + std::to_string(file.Stat.st_size));
    std::sort(names.begin(), names.end());
    return names;
  }
  // The path begins with a slash. One that ends in a slash makes curl return the folder's listing,
  // otherwise the file's content.
  std::string Curl(const std::string &path) const {
    return RunCommand("curl -4 -sS --max-time 60 -u peer:peerpass " +
                      Quoted("ftp://127.0.0.1:" + std::to_string(m_Server->port()) + path));
  }

  TextTempFolder m_Dir{"custrel_ftpstorage"};
  std::unique_ptr<PyFtpServer> m_Server;
  // Its initializer calls m_Dir, so it must stay declared after it.
  SetHost m_Host{"Sales", m_Dir.File("catalogs")};
};

TEST(FtpStorageNamesTest, MovedArchivesSuffixAndSetFolders) {
  struct Case {
    const char16_t *text;
    int suffix;
  } cases[] = {
      {u" 01.02.2024 10.30", 1}, {u" 31.12.1999 00.00", 1},
      {u" 01.02.2024 10.3", 0},  {u" 01.02.2024 10.300", 0},
      {u"_01.02.2024 10.30", 0}, {u" 01-02.2024 10.30", 0},
      {u" 0a.02.2024 10.30", 0}, {u"", 0},
  };
  // The accepted form is exactly 17 characters: a space, the date with dots, a space, and the time
  // with a dot. The refused cases are one digit short, one too long, or have a wrong separator or
  // a letter where a digit belongs.
  for (const Case &c : cases) EXPECT_EQ(c.suffix, CBackupStorageFtp::IsOldFilesPrefix(c.text));
  EXPECT_EQ(0, CBackupStorageFtp::IsOldFilesPrefix(nullptr));
  struct Folder {
    const char16_t *name;
    int taken;
  } folders[] = {
      {u"Sales", 1},  {u"sales", 1},     {u"Sales 01.02.2024 10.30", 1},
      {u"Sales2", 0}, {u"Sales old", 0}, {u"Sales Europe", 0},
      {u"Sale", 0},   {u"My Sales", 0},
  };
  // The name matches without regard to case and may be followed by nothing but the moved-archives
  // suffix. A mere common beginning is not enough: "Sales Europe" may be another set, whose files
  // a purge of "Sales" would otherwise delete.
  for (const Folder &f : folders)
    EXPECT_EQ(f.taken, CBackupStorageFtp::IsSetFolder(KString(f.name), KString(u"Sales")))
        << NarrowText(f.name);
  // An empty set name takes no folder, so a missing name cannot make foreign folders count as the
  // set's.
  EXPECT_EQ(0, CBackupStorageFtp::IsSetFolder(KString(u"Sales"), KString()));
}

TEST_F(FtpStorageTest, ArchivesGoIntoTheSetFolderWithTheirCheckFiles) {
  CBackupStorageInfo info = Info("127.0.0.1");
  // Set before the storage is opened, as the set's folder name comes from the host.
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  EXPECT_EQ(u"Ftp", storage->GetKey());
  const std::string archive(300000, 'a');
  ASSERT_EQ(1, storage->SendFile(Local("a.zip", archive), u"00001.zip", u"00001.zip", errors))
      << Lines(errors);
  ASSERT_EQ(1, storage->SendFile(Local("h.dat", "database"), u"hotcopy.dat", u"", errors))
      << Lines(errors);

  const std::string crc = RunCommand(std::string(SystemPython()) +
                                     " -c 'import zlib,sys; print(\"%08X\" % "
                                     "zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                                     Quoted(m_Dir.File("a.zip")));
  // The first 8 characters are the hex digits; the rest of the output is the newline that print
  // adds.
  const std::string crcName = "hotcopy/Sales/00001.zip." + crc.substr(0, 8) + ".crc";
  const std::string dbCrc = RunCommand(std::string(SystemPython()) +
                                       " -c 'import zlib,sys; print(\"%08X\" % "
                                       "zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                                       Quoted(m_Dir.File("h.dat")));
  // The order is that of sorted bytes, in which the capital S of "Sales" comes before the small h
  // of "hotcopy.dat".
  EXPECT_EQ((std::vector<std::string>{"hotcopy/Sales/00001.zip", crcName, "hotcopy/hotcopy.dat",
                                      "hotcopy/hotcopy.dat." + dbCrc.substr(0, 8) + ".crc"}),
            ServerFiles());
  // The checksum stands in the check file's name; its content is a single newline.
  EXPECT_EQ("\n", ReadBytes(m_Server->root() + "/" + crcName));
  EXPECT_TRUE(ReadBytes(m_Server->root() + "/hotcopy/Sales/00001.zip") == archive);
  // curl sees the same folder.
  const std::string listed = Curl("/hotcopy/Sales/");
  EXPECT_NE(std::string::npos, listed.find("00001.zip")) << listed;
  EXPECT_NE(std::string::npos, listed.find(".crc")) << listed;

  // The 8 bytes of the set database are the text "database". Both check files lie on the server
  // but are missing from the listing.
  EXPECT_EQ((std::vector<std::string>{"/hotcopy/Sales/00001.zip 300000", "/hotcopy/hotcopy.dat 8"}),
            Listing(*storage, 1));
  ASSERT_EQ(1, storage->RestartFileListPosition(0));
  CDiskFileInfo file;
  std::string back;
  // DownloadCurrentFile has no name argument: it fetches the entry that GetNextFileName returned
  // last, so it must be called inside the loop, before the next step.
  while (storage->GetNextFileName(file, nullptr, nullptr, 0)) {
    if (NarrowText(file.Name) != "00001.zip") continue;
    const std::string path = m_Dir.File("back.zip");
    ASSERT_EQ(1, storage->DownloadCurrentFile(KString(DefaultDrivePath(path).c_str()), errors))
        << Lines(errors);
    back = ReadBytes(path);
  }
  EXPECT_TRUE(back == archive);
  info.CloseStorage();
}

TEST_F(FtpStorageTest, ListingTakesTheSetsFoldersOnlyAndIgnoresCheckFiles) {
  PutOnServer("hotcopy/repair.rep", "r");
  PutOnServer("hotcopy/Sales/00002.zip", "22");
  PutOnServer("hotcopy/Sales/00002.zip.0000ABCD.crc", "\n");
  PutOnServer("hotcopy/Sales 01.02.2024 10.30/00001.zip", "1");
  PutOnServer("hotcopy/Sales2/x.zip", "x");
  PutOnServer("hotcopy/Sales old/y.zip", "y");
  PutOnServer("hotcopy/Sales Europe/z.zip", "z");
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  // The check file of 00002.zip is left out, and so are the three folders whose names merely begin
  // like the set's. The dated folder sorts first because a space comes before a slash.
  EXPECT_EQ((std::vector<std::string>{"/hotcopy/Sales 01.02.2024 10.30/00001.zip 1",
                                      "/hotcopy/Sales/00002.zip 2", "/hotcopy/repair.rep 1"}),
            Listing(*storage, 1));

  // Purge empties the set's folders, check files too, and removes them; "Sales Europe" and
  // the others stay, as do the files of the root.
  EXPECT_EQ(1, storage->PurgeBackupStorage(errors)) << Lines(errors);
  EXPECT_EQ((std::vector<std::string>{"hotcopy/Sales Europe/z.zip", "hotcopy/Sales old/y.zip",
                                      "hotcopy/Sales2/x.zip", "hotcopy/repair.rep"}),
            ServerFiles());
  // ServerFiles shows no folders, so their removal is checked separately.
  EXPECT_FALSE(std::filesystem::exists(m_Server->root() + "/hotcopy/Sales"));
  EXPECT_FALSE(std::filesystem::exists(m_Server->root() + "/hotcopy/Sales 01.02.2024 10.30"));
  info.CloseStorage();
}

TEST_F(FtpStorageTest, LogsOnToTheFirstServerThatAcceptsTheAccount) {
  // 127.0.0.2 has no server on the port (the server listens on 127.0.0.1 only).
  {
    CBackupStorageInfo info = Info("127.0.0.2;127.0.0.1");
    KStringArray errors;
    CBackupStorage *storage = info.OpenStorage(errors);
    ASSERT_NE(nullptr, storage) << Lines(errors);
    EXPECT_EQ(1, storage->IsOpened());
    info.CloseStorage();
  }
  // A server that refuses the account (the same port on 127.0.0.2 with another password): the
  // destination goes on to the next, and the first one's refusal is not left in the messages.
  {
    // It takes the same port number on another loopback address, because the storage info holds
    // one port for the whole list of servers.
    PyFtpServer refusing(m_Dir, "refusing", "--password other", "", "127.0.0.2", m_Server->port());
    ASSERT_TRUE(refusing.ready()) << refusing.Log();
    CBackupStorageInfo info = Info("127.0.0.2;127.0.0.1");
    KStringArray errors;
    // The cast gives access to the client, whose messages are not part of the general storage
    // interface.
    auto *storage = dynamic_cast<CBackupStorageFtp *>(info.OpenStorage(errors));
    ASSERT_NE(nullptr, storage) << Lines(errors);
    EXPECT_EQ(std::string::npos, Lines(storage->GetClient().GetMessages()).find("530"))
        << Lines(storage->GetClient().GetMessages());
    info.CloseStorage();
    // Proves that the first server was really asked. Without this the missing 530 above would also
    // hold if the storage had skipped it.
    EXPECT_NE(std::string::npos, refusing.Log().find("USER 'peer' failed login")) << refusing.Log();
  }
  // No server accepts a wrong password: the open fails with the server's reply.
  {
    CBackupStorageInfo info = Info("127.0.0.1", "wrong");
    KStringArray errors;
    EXPECT_EQ(nullptr, info.OpenStorage(errors));
    // 530 is FTP's reply for a failed login.
    EXPECT_NE(std::string::npos, Lines(errors).find("530")) << Lines(errors);
  }
}

TEST_F(FtpStorageTest, AFullBackupMovesTheEarlierArchivesAndRunsTheCommandFile) {
  PutOnServer("hotcopy/Sales/00001.zip", "one");
  PutOnServer("hotcopy/Sales/00001.zip.12345678.crc", "\n");
  PutOnServer("hotcopy/Sales/custom_pre_backup_commands.txt", "commands");
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  // A differential run carries out the command file (removed once carried out) and moves
  // nothing.
  ASSERT_EQ(1, storage->PrepareStorageForBackup(1, errors)) << Lines(errors);
  // The host received the content of the file that was planted on the server, and it was run once.
  EXPECT_EQ((std::vector<std::string>{"commands"}), m_Host.Commands);
  EXPECT_EQ(
      (std::vector<std::string>{"hotcopy/Sales/00001.zip", "hotcopy/Sales/00001.zip.12345678.crc"}),
      ServerFiles());
  // A full run moves every file of the set folder into the dated sibling folder, which the
  // listing shows with the set's files.
  ASSERT_EQ(1, storage->PrepareStorageForBackup(0, errors)) << Lines(errors);
  // The archive and its check file have moved together. The archive sorts first, as its name is
  // the beginning of the other's.
  const std::vector<std::string> files = ServerFiles();
  ASSERT_EQ(2u, files.size());
  const std::string moved = files[0].substr(0, files[0].rfind('/'));
  // "hotcopy/Sales" is 13 characters long, so what remains is the suffix with its leading space.
  // The date is that of the run, which is why the form is checked and not a fixed text.
  EXPECT_EQ(1, CBackupStorageFtp::IsOldFilesPrefix(WideText(moved.substr(13)))) << moved;
  EXPECT_EQ(moved + "/00001.zip", files[0]);
  EXPECT_EQ((std::vector<std::string>{"/" + moved + "/00001.zip 3"}), Listing(*storage, 1));
  EXPECT_FALSE(std::filesystem::exists(m_Server->root() + "/hotcopy/Sales/00001.zip"));
  info.CloseStorage();
}

TEST_F(FtpStorageTest, RepairInformationComesFromTheRoot) {
  PutOnServer("hotcopy/repair.rep", "repair");
  // The set database lies sealed in the root, under its name with .pgp added. The plain
  // hotcopy.dat in the set's folder is a decoy that must not be taken in its place.
  PutOnServer("hotcopy/hotcopy.dat.pgp", "sealed");
  PutOnServer("hotcopy/Sales/hotcopy.dat", "not this one");
  // The repair file is older than the set database, so the database stays.
  RunCommand("touch -d '2020-01-01 10:00' " + Quoted(m_Server->root() + "/hotcopy/repair.rep"));
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  // Both names are handed over as variables because the call may change them: the database's comes
  // back with .pgp added when the sealed file was the one fetched.
  KString repair(DefaultDrivePath(m_Dir.File("repair.back")).c_str());
  KString database(DefaultDrivePath(m_Dir.File("database.back")).c_str());
  ASSERT_EQ(1, storage->DownloadRepairInformation(repair, database, errors)) << Lines(errors);
  EXPECT_EQ("repair", ReadBytes(m_Dir.File("repair.back")));
  EXPECT_EQ("sealed", ReadBytes(m_Dir.File("database.back.pgp")));
  EXPECT_EQ(NarrowText(KString(DefaultDrivePath(m_Dir.File("database.back.pgp")).c_str())),
            NarrowText(database));
  info.CloseStorage();
}

TEST_F(FtpStorageTest, QuotasWarnOnceAndRefuseAboveTheMaximum) {
  // The account holds 900,000 bytes; the warning quota is 1 MB, the maximum 2 MB.
  PutOnServer("other/old.bin", std::string(900000, 'o'));
  // The quotas are given as text, in megabytes. They cover the whole account: the planted file
  // lies outside the storage's root and still counts.
  pConfDB->SetValue(u"FTPStorageWarningQuota", u"1");
  pConfDB->SetValue(u"FTPStorageMaximumQuota", u"2");
  pConfDB->SetValue(u"FTPStorageMaximumText", u"Account full.");
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  const KString part = Local("part.zip", std::string(100000, 'p'));
  const KString big = Local("big.zip", std::string(1000000, 'b'));
  // 900,000 + 100,000 bytes come to 1,000,000, which is not above the warning quota, so no warning
  // is expected yet. The second part takes the account to about 1,100,000 and over it.
  EXPECT_EQ(1, storage->SendFile(part, u"00001.zip", u"00001.zip", errors)) << Lines(errors);
  EXPECT_TRUE(m_Host.Warnings.empty());
  EXPECT_EQ(1, storage->SendFile(part, u"00002.zip", u"00002.zip", errors)) << Lines(errors);
  EXPECT_EQ(1, storage->SendFile(part, u"00003.zip", u"00003.zip", errors)) << Lines(errors);
  // Above the warning quota the warning line (and an empty one) is written once.
  EXPECT_EQ(2u, m_Host.Warnings.size());
  EXPECT_EQ("", m_Host.Warnings.back());
  // Cleared so that the refusal's text can be compared as the sole message.
  errors.RemoveAll();
  // About 1,200,000 bytes are stored, and another 1,000,000 would make 2,200,000, above the
  // maximum of 2 MB. The message is the configured text, and the check below shows that no part of
  // the file was left behind.
  EXPECT_EQ(0, storage->SendFile(big, u"00004.zip", u"00004.zip", errors));
  EXPECT_EQ("Account full.\n", Lines(errors));
  EXPECT_FALSE(std::filesystem::exists(m_Server->root() + "/hotcopy/Sales/00004.zip"));
  // Log archives and the set database are never refused.
  EXPECT_EQ(1, storage->SendFile(big, u"log_00001.zip", u"log_00001.zip", errors));
  EXPECT_EQ(1, storage->SendFile(big, u"hotcopy.dat", u"hotcopy.dat", errors));
  // Two more files of 1,000,000 bytes have gone up since, and the count still stands at 2: the
  // warning is not repeated for the same storage.
  EXPECT_EQ(2u, m_Host.Warnings.size());
  info.CloseStorage();
}

TEST_F(FtpStorageTest, ArchivesGoUpAndComeBackOverImplicitTLSToVsftpd) {
  if (!HasVsftpd()) GTEST_SKIP() << "vsftpd is not installed (scripts/deps.sh has it)";
  ASSERT_TRUE(MakeTestCertificates(m_Dir));
  // The trust setting is shared by all sockets of the process, so the end of the test sets it back
  // for the tests that follow.
  CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
  VsftpdServer server(m_Dir, "vsftpd");
  ASSERT_TRUE(server.ready());
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_FTP;
  // The "(ssl)" behind the host's name asks for TLS from the first byte of the connection.
  info.FTPLogon.Host = u"localhost(ssl)";
  info.FTPLogon.Port = static_cast<int>(server.port());
  info.FTPLogon.User = u"anonymous";
  info.FTPLogon.Password = u"x";
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  const std::string archive(200000, 't');
  ASSERT_EQ(1, storage->SendFile(Local("t.zip", archive), u"00001.zip", u"00001.zip", errors))
      << Lines(errors);
  EXPECT_TRUE(ReadBytes(server.root() + "/hotcopy/Sales/00001.zip") == archive);
  ASSERT_EQ(1, storage->RestartFileListPosition(1));
  CDiskFileInfo file;
  // The first entry is the archive itself, though its check file lies in the same folder: the
  // listing passes over that one.
  ASSERT_EQ(1, storage->GetNextFileName(file, nullptr, nullptr, 0));
  EXPECT_EQ("00001.zip", NarrowText(file.Name));
  const std::string back = m_Dir.File("t.back");
  ASSERT_EQ(1, storage->DownloadCurrentFile(KString(DefaultDrivePath(back).c_str()), errors))
      << Lines(errors);
  EXPECT_TRUE(ReadBytes(back) == archive);
  EXPECT_EQ(1, storage->PurgeBackupStorage(errors)) << Lines(errors);
  EXPECT_FALSE(std::filesystem::exists(server.root() + "/hotcopy/Sales"));
  info.CloseStorage();
  CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
}

TEST_F(FtpStorageTest, ARunningSetTriesFiveTimesHalfAMinuteApartUntilTheHostCancels) {
  // The waits advance this clock and take no real time; without it the test would last two
  // minutes. The clock is a local object, so it has to be taken out again before the test returns.
  custrel::platform::FakeClock clock(0, 1000);
  custrel::platform::SetClock(&clock);
  // Gives the cancel message a known wording, which the second part looks for.
  HostTexts()[357] = u"Cancelled by the host.";
  m_Host.Running = 1;
  // 127.0.0.2 has no server on the port: every attempt fails at once.
  {
    CBackupStorageInfo info = Info("127.0.0.2");
    info.SetStorageHost(&m_Host);
    KStringArray errors;
    EXPECT_EQ(nullptr, info.OpenStorage(errors));
    // Four waits of 300 steps of 100 ms, the host asked after each.
    EXPECT_EQ(1200, m_Host.Asked);
    // 4 waits x 300 steps x 100 ms = 120000 ms. Five attempts have four waits between them, and
    // none follows the last.
    EXPECT_EQ(120000u, clock.SleptMs());
    // The first 34 characters are exactly this sentence; further text may follow it.
    EXPECT_EQ("No FTP server accepted the log-on.", Lines(errors).substr(0, 34)) << Lines(errors);
  }
  // The host's counter still stands at 1200. Left so, the first question of the next part would
  // already be past CancelAt and cancel at once.
  m_Host.Asked = 0;
  m_Host.CancelAt = 10;
  {
    CBackupStorageInfo info = Info("127.0.0.2");
    info.SetStorageHost(&m_Host);
    KStringArray errors;
    EXPECT_EQ(nullptr, info.OpenStorage(errors));
    // Nine steps of the first wait are allowed and the tenth is cancelled. No further question
    // follows, so the cancel ends the whole open and not just the one wait.
    EXPECT_EQ(10, m_Host.Asked);
    EXPECT_EQ("Cancelled by the host.", Lines(errors).substr(0, 22)) << Lines(errors);
  }
  custrel::platform::SetClock(nullptr);
}

TEST_F(FtpStorageTest, UploadsGoToTheRedirectFolderOnceTheHostAgrees) {
  // The setting names the folder, but it takes effect only if the host agrees when asked with code
  // 37.
  pConfDB->SetValue(u"RedirectFTPTransfersToDiskFolder",
                    KString(DefaultDrivePath(m_Dir.File("redirect")).c_str()));
  const KString archive = Local("r.zip", "archive");
  // The host says no: the uploads go to the server, and the host is asked once.
  {
    CBackupStorageInfo info = Info("127.0.0.1");
    info.SetStorageHost(&m_Host);
    KStringArray errors;
    CBackupStorage *storage = info.OpenStorage(errors);
    ASSERT_NE(nullptr, storage) << Lines(errors);
    ASSERT_EQ(1, storage->SendFile(archive, u"00001.zip", u"00001.zip", errors)) << Lines(errors);
    ASSERT_EQ(1, storage->SendFile(archive, u"00002.zip", u"00002.zip", errors)) << Lines(errors);
    // Two uploads and one question: the storage keeps the host's answer as long as it is open.
    EXPECT_EQ(std::vector<int>{37}, m_Host.TextCodes);
    info.CloseStorage();
  }
  // After a refusal the redirect folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("redirect")));
  // What lies on the server now is the baseline for the second part, which must leave it
  // unchanged.
  const std::vector<std::string> sent = ServerFiles();
  // Answer 2: archives go below the set's folder name, the set database into the folder itself;
  // nothing more reaches the server.
  m_Host.RedirectAnswer = 2;
  // A newly opened storage asks the host again, so the changed answer takes effect here.
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  ASSERT_EQ(1, storage->SendFile(archive, u"00003.zip", u"00003.zip", errors)) << Lines(errors);
  ASSERT_EQ(1, storage->SendFile(Local("d.dat", "db"), u"hotcopy.dat", u"", errors))
      << Lines(errors);
  // The set's folder is made on the way, and the archive keeps its name.
  EXPECT_EQ("archive", ReadBytes(m_Dir.File("redirect/Sales/00003.zip")));
  EXPECT_EQ("db", ReadBytes(m_Dir.File("redirect/hotcopy.dat")));
  EXPECT_EQ(sent, ServerFiles());
  info.CloseStorage();
}

TEST_F(FtpStorageTest, DuplicatesOfUploadsLieInTheSetsFolderAndGoWithTheirArchives) {
  // The folder for the duplicates stands before the first upload, and the setting's name ends in
  // the name of the set it applies to.
  std::filesystem::create_directories(m_Dir.File("dup"));
  pConfDB->SetValue(u"duplicate_ftp_storage_Sales",
                    KString(DefaultDrivePath(m_Dir.File("dup")).c_str()));
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  ASSERT_EQ(1, storage->SendFile(Local("a.zip", "first"), u"00001.zip", u"00001.zip", errors));
  ASSERT_EQ(1, storage->SendFile(Local("h.dat", "db1"), u"hotcopy.dat", u"", errors));
  // The duplicate lies directly in the configured folder, without the set's name as a subfolder.
  EXPECT_EQ("first", ReadBytes(m_Dir.File("dup/00001.zip")));
  EXPECT_TRUE(m_Host.Warnings.empty());
  // An archive's duplicate is never overwritten (three warning lines; the upload stands); the
  // set database's is.
  ASSERT_EQ(1, storage->SendFile(Local("b.zip", "second"), u"00001.zip", u"00001.zip", errors));
  ASSERT_EQ(1, storage->SendFile(Local("h2.dat", "db2"), u"hotcopy.dat", u"", errors));
  // The two copies now differ: the server has the new archive, and the local folder still has the
  // first one. The warnings below tell the user about it.
  EXPECT_EQ("first", ReadBytes(m_Dir.File("dup/00001.zip")));
  EXPECT_EQ("second", ReadBytes(m_Server->root() + "/hotcopy/Sales/00001.zip"));
  EXPECT_EQ("db2", ReadBytes(m_Dir.File("dup/hotcopy.dat")));
  // One line names the archive, one begins with "> ", and an empty one closes the group. The
  // replaced database adds none.
  ASSERT_EQ(3u, m_Host.Warnings.size());
  EXPECT_NE(std::string::npos, m_Host.Warnings[0].find("00001.zip")) << m_Host.Warnings[0];
  EXPECT_EQ("> ", m_Host.Warnings[1].substr(0, 2));
  EXPECT_EQ("", m_Host.Warnings[2]);
  // Deleting the archive on the server removes its duplicate too.
  ASSERT_EQ(1, storage->RestartFileListPosition(1));
  CDiskFileInfo file;
  while (storage->GetNextFileName(file, nullptr, nullptr, 0) != 0)
    if (NarrowText(file.Name) == "00001.zip") {
      // Deletes the entry that GetNextFileName returned last, after which the loop walks on
      // through the rest of the listing.
      ASSERT_EQ(1, storage->DeleteCurrentFile());
    }
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("dup/00001.zip")));
  EXPECT_FALSE(std::filesystem::exists(m_Server->root() + "/hotcopy/Sales/00001.zip"));
  // Only the duplicate of the deleted archive goes; the set database's stays.
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File("dup/hotcopy.dat")));
  info.CloseStorage();
}

TEST_F(FtpStorageTest, CatalogsComeFromTheSigningServiceWhenItHasThem) {
  ASSERT_TRUE(MakeTestCertificates(m_Dir));
  // The service is reached over HTTPS with a certificate made for the test, so its authority has
  // to be trusted first, and the setting is taken back at the end.
  CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
  HttpsServer web(m_Dir, "web");
  ASSERT_TRUE(web.ready());
  HostTexts()[-27] = WideText("$(DATA)," + web.Url("/catalogs"));
  // The server holds the catalog; the service's archive holds one of the same size.
  PutOnServer("hotcopy/Sales/00001.ocf", "from-the-ftp");
  // The listed size is 11 bytes, while the service's entry of that name has 26. For 00001.ocf both
  // texts have 12 bytes but differ, so the content fetched shows where it came from.
  PutOnServer("hotcopy/Sales/00002.ocf", "only-on-ftp");
  int rc = -1;
  // Builds the archive that the service hands out, one entry with the listed size and one with
  // another.
  RunPythonScript(m_Dir, R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('00001.ocf', 'from-service')
    z.writestr('00002.ocf', 'longer than the listed one')
)PY",
                  {web.File("catalogs.zip")}, &rc);
  ASSERT_EQ(0, rc);
  CBackupStorageInfo info = Info("127.0.0.1");
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  CBackupStorage *storage = info.OpenStorage(errors);
  ASSERT_NE(nullptr, storage) << Lines(errors);
  ASSERT_EQ(1, storage->RestartFileListPosition(1));
  CDiskFileInfo file;
  std::vector<std::string> fetched;
  while (storage->GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    // Into a temporary file, as the engine's catalog download does.
    const std::string path = m_Dir.File("fetched-" + NarrowText(file.Name) + ".tmp");
    ASSERT_EQ(1, storage->DownloadCurrentFile(KString(DefaultDrivePath(path).c_str()), errors))
        << Lines(errors);
    fetched.push_back(ReadBytes(path));
  }
  // Sorted because the order of the listing is the server's.
  std::sort(fetched.begin(), fetched.end());
  // An entry of another size than the listing's is not the catalog: that one comes over FTP.
  EXPECT_EQ((std::vector<std::string>{"from-service", "only-on-ftp"}), fetched);
  // The request is signed with the password as python's hmac computes it.
  const std::string check = RunPythonScript(m_Dir, R"PY(
import base64, hashlib, hmac, sys
line = open(sys.argv[1]).read().splitlines()[0]
parts = line.split('|')
request = '|'.join(parts[:3]).encode()
mac = base64.b64encode(hmac.new(b'peerpass', request, hashlib.sha1).digest()).decode()
print(parts[1], parts[2], parts[3], 'signed' if parts[4] == mac else 'wrong', end='')
)PY",
                                            {web.File("catalogs.log")}, &rc);
  // The signature covers the first three fields of the request line, joined by "|", and is the
  // base64 of their HMAC-SHA1 keyed with the FTP password. The set's name is the second of these
  // fields; the user follows them and is not part of the signed text.
  EXPECT_EQ("GET_CATALOG_FILES Sales peer signed", check);
  info.CloseStorage();
  CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
}

// A copy destination of the tests that writes the catalog of a folder tree on the server.
class ScanningFtpCopy : public CBackupStorageFtpCopy {
 public:
  using CBackupStorageFtpCopy::CBackupStorageFtpCopy;
  // ScanFTPDirectory is given no file, so the catalog file must be open in the member before the
  // walk starts. It is closed afterwards so that the test can read the complete text.
  void Scan(const KString &textFile, const KString &folder) {
    m_CatalogFile = OpenCatalogFile(textFile);
    ASSERT_TRUE(m_CatalogFile.IsOK());
    ScanFTPDirectory(folder);
    CFileAPI::close(m_CatalogFile);
  }
};

TEST_F(FtpStorageTest, TheCopyDestinationMirrorsTheSetsFilesWithTheirCatalog) {
  CBackupStorageInfo info = Info("127.0.0.1");
  // Info fills in a plain FTP destination; the type has to be changed before the storage is
  // opened, as the factory chooses the class by it.
  info.StorageType = CBackupStorageInfo::STORAGE_FTP_COPY;
  info.SetStorageHost(&m_Host);
  KStringArray errors;
  auto *copy = dynamic_cast<CBackupStorageFtpCopy *>(info.OpenStorage(errors));
  ASSERT_NE(nullptr, copy) << Lines(errors);
  const std::string bytes(150000, 'm');
  const KString source = Local("a.txt", bytes);
  std::filesystem::create_directories(m_Dir.File("folder"));
  CFileToBackupInfo fileInfo, folderInfo;
  ASSERT_NE(0, fileInfo.InitFromPath(source));
  ASSERT_NE(0, folderInfo.InitFromPath(KString(DefaultDrivePath(m_Dir.File("folder")).c_str())));
  KString none;
  // A value other than 0, so the check for 0 after the upload proves that the call sets it.
  int flag = 7;
  // The first upload finds no folder: the folders are made and the upload repeated.
  ASSERT_EQ(1, copy->ProcessBackupFile(source, u"C:\\Data\\a.txt", &fileInfo, flag, nullptr, none,
                                       errors))
      << Lines(errors);
  EXPECT_EQ(0, flag);
  // The trailing backslash and the folder's info make this a folder: nothing is uploaded, and
  // "C:\Data\Empty\" becomes the folder C/Data/Empty below the set's.
  ASSERT_EQ(1, copy->ProcessBackupFile(source, u"C:\\Data\\Empty\\", &folderInfo, flag, nullptr,
                                       none, errors))
      << Lines(errors);
  // The drive letter turns into a folder without its colon, and the rest of the path follows below
  // it.
  EXPECT_TRUE(ReadBytes(m_Server->root() + "/hotcopy/Sales/C/Data/a.txt") == bytes);
  EXPECT_TRUE(std::filesystem::is_directory(m_Server->root() + "/hotcopy/Sales/C/Data/Empty"));
  const std::string listed = Curl("/hotcopy/Sales/C/Data/");
  EXPECT_NE(std::string::npos, listed.find("a.txt")) << listed;
  EXPECT_NE(std::string::npos, listed.find("Empty")) << listed;
  // A name that climbs out of the set's folder is refused and gets no line.
  EXPECT_EQ(0, copy->ProcessBackupFile(source, u"C:\\..\\..\\Other\\a.txt", &fileInfo, flag,
                                       nullptr, none, errors));
  // From hotcopy/Sales/C the two steps upwards would lead to hotcopy, so an unchecked name would
  // have made this folder beside the set's own.
  EXPECT_FALSE(std::filesystem::exists(m_Server->root() + "/hotcopy/Other"));
  // One line for the file and one for the folder. The refused name has none, so the catalog does
  // not claim a file that is not on the server.
  ASSERT_EQ(2, copy->GetCatalogLines().GetSize());
  // The first & ends the time, which varies; from there the size 150000 and the first attribute
  // field make exactly 10 characters.
  EXPECT_EQ("&150000&0&", NarrowText(copy->GetCatalogLines()[0])
                              .substr(NarrowText(copy->GetCatalogLines()[0]).find('&'), 10));

  errors.RemoveAll();
  // The copy destination cannot fetch files, and says so in a message instead of failing silently.
  EXPECT_EQ(0,
            copy->DownloadCurrentFile(KString(DefaultDrivePath(m_Dir.File("x")).c_str()), errors));
  EXPECT_EQ("No implemented\n", Lines(errors));
  // A catalog that cannot be written (a folder stands in its place) fails the send and keeps the
  // lines; the next send writes them.
  std::filesystem::create_directories(m_Dir.File("taken.ocf"));
  errors.RemoveAll();
  EXPECT_EQ(0, copy->SendFile(KString(DefaultDrivePath(m_Dir.File("taken.ocf")).c_str()),
                              u"backup.ocf", u"backup.ocf", errors));
  EXPECT_GE(errors.GetSize(), 1);
  // The lines are dropped only after a successful write, so a failed send loses nothing and can be
  // repeated.
  EXPECT_EQ(2, copy->GetCatalogLines().GetSize());
  const std::string catalog = m_Dir.File("backup.ocf");
  // The local file does not exist yet: sending a name with .ocf makes the copy destination write
  // its collected lines to this path first.
  ASSERT_EQ(1, copy->SendFile(KString(DefaultDrivePath(catalog).c_str()), u"backup.ocf",
                              u"backup.ocf", errors));
  EXPECT_EQ(0, copy->GetCatalogLines().GetSize());
  // The compressed text stands behind a header, so the script tries the first 64 offsets until one
  // of them unpacks. The text is UTF-16, and its line ends become "|" to make whole lines easy to
  // search for.
  const std::string text = RunPythonScript(m_Dir, R"PY(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
for start in range(0, 64):
    try:
        text = zlib.decompressobj().decompress(data[start:])
        break
    except zlib.error:
        continue
print(text.decode('utf-16-le').replace('\r\n', '|'), end='')
)PY",
                                           {catalog});
  EXPECT_EQ(0u, text.rfind("VERSION 2|", 0)) << text;
  // The name is the last field of its line, so the search text runs from the & before it to the
  // line's end. A name cut short or continued would not match.
  EXPECT_NE(std::string::npos, text.find("&C:\\Data\\a.txt|")) << text;
  EXPECT_NE(std::string::npos, text.find("&C:\\Data\\Empty\\|")) << text;
  // Other files go nowhere.
  const std::vector<std::string> mirrored = ServerFiles();
  // Reported as a success although nothing is sent: the copy destination holds the mirrored files
  // themselves, so a backup's archives have no place there.
  EXPECT_EQ(1, copy->SendFile(source, u"00001.zip", u"00001.zip", errors));
  EXPECT_EQ(mirrored, ServerFiles());
  info.CloseStorage();
}

TEST_F(FtpStorageTest, TheCopyDestinationsScanTurnsRemotePathsBackIntoLocalOnes) {
  PutOnServer("hotcopy/Sales/C/Data/a.txt", "12345");
  PutOnServer("hotcopy/Sales/server/share/f", "xy");
  CBackupStorageInfo info = Info("127.0.0.1");
  info.StorageType = CBackupStorageInfo::STORAGE_FTP_COPY;
  info.SetStorageHost(&m_Host);
  // Made directly, not through the factory, because the test needs the subclass that opens up the
  // scan. The test therefore calls Open and Close on it itself.
  ScanningFtpCopy copy(info);
  KStringArray errors;
  ASSERT_EQ(1, copy.Open(errors)) << Lines(errors);
  const std::string textFile = m_Dir.File("scan.txt");
  copy.Scan(KString(DefaultDrivePath(textFile).c_str()), copy.GetFullFTPPath());
  const std::string raw = ReadBytes(textFile);
  std::string text;
  // Takes the low byte of each UTF-16 unit, which is enough because the names here are plain
  // ASCII.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) text += raw[i];
  std::vector<std::string> names;
  size_t start = 0;
  // Each line ends in CR LF, so the next one starts two characters behind the end found.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = text.substr(start, end - start);
    // The name, behind the time, the size and two attribute fields; a file's size before it.
    const size_t name = line.rfind("&0&0&");
    // The version line has no such fields and is kept whole.
    if (name == std::string::npos) {
      names.push_back(line);
      continue;
    }
    const std::string size = line.substr(line.find('&') + 1, name - line.find('&') - 1);
    // The 5 skipped characters are "&0&0&". A line like "T&5&0&0&C:\Data\a.txt" gives
    // "C:\Data\a.txt 5", while a folder, known by its trailing backslash, is kept without a size.
    names.push_back(line.substr(name + 5) + (line.back() == '\\' ? "" : " " + size));
  }
  std::sort(names.begin(), names.end());
  // A first folder of one letter becomes a drive, "C:\", and a longer one a network server,
  // "\\server\". Every folder on the way has a line of its own, above the start folder none.
  EXPECT_EQ(
      (std::vector<std::string>{"C:\\", "C:\\Data\\", "C:\\Data\\a.txt 5", "VERSION 2",
                                "\\\\server\\", "\\\\server\\share\\", "\\\\server\\share\\f 2"}),
      names);
  copy.Close();
}

}  // namespace
