// The FTP storage processor against pyftpdlib, with curl planting the tree and fetching what was
// sent: the two set roots below the home folder, older sessions named with their old-files
// suffix, the image and repair files of a root, deletes (one that fails throws), and the send of
// a local archive through the folder processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "net/ftpclient.h"
#include "storage/diskstorage.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessors.h"
#include "support/ftp_servers.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
using Processor = CBackupStorageProcessor;

// Answers 0 to each question, so no scan, upload or delete in these tests is broken off halfway.
class NeverCancelled : public CBackupStorageProcessorCallback {
 public:
  int IsCancelled() override { return 0; }
};

// One session serves the whole test: SetUp logs m_Client on, and Make hands that client to the
// processors. A processor made in a test body is gone before TearDown logs off. TearDown also runs
// after a skip in SetUp, so it has to cope with a server that was not started.
class FtpProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("ftpproc", m_Dir.File("registry"));
    MakeSettings();
    if (!HasPyFtpdLib()) GTEST_SKIP() << "pyftpdlib is not installed (scripts/test installs it)";
    m_Server = std::make_unique<PyFtpServer>(m_Dir, "ftp");
    ASSERT_TRUE(m_Server->ready()) << m_Server->Log();
    CFTPclient::CProxyInfo proxy;
    ASSERT_EQ(1, m_Client.LogOnToServer(u"127.0.0.1", static_cast<int>(m_Server->port()), u"peer",
                                        u"peerpass", u"", proxy, 1));
    const KString home = m_Client.GetHomeFolder();
    m_Home = AsciiText(home);
    // The roots are formed by plain appending, so the home folder must end in a slash: "/" stays
    // as it is, while "/home/peer" would become "/home/peer/".
    if (m_Home.empty() || m_Home.back() != '/') m_Home += "/";
  }
  void TearDown() override {
    m_Client.LogOffServer();
    m_Server.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // The path is relative to the account's home folder and goes into the URL unchanged, so callers
  // write a space as %20.
  std::string Url(const std::string &path) const {
    return "ftp://127.0.0.1:" + std::to_string(m_Server->port()) + "/" + path;
  }
  // Sends size bytes to the server, making missing folders on the way. The scan tests judge files
  // by name and size, so the content is filler. A failed ASSERT in here leaves this helper but not
  // the test that called it.
  void Plant(const std::string &path, size_t size) {
    ASSERT_TRUE(WriteBytes(m_Dir.File("plant.bin"), std::string(size, 'p')));
    int rc = -1;
    const std::string out =
        RunCommand("curl -4 -sS --max-time 60 --ftp-create-dirs -u peer:peerpass -T " +
                       Quoted(m_Dir.File("plant.bin")) + " " + Quoted(Url(path)) + " 2>&1",
                   &rc);
    ASSERT_EQ(0, rc) << out;
  }
  // The roots end in a slash, as set and file names are appended to them. The scan counts what
  // lies below ov/ as ProductFolderBytes and what lies below hotcopy/ as DatabaseFolderBytes.
  std::unique_ptr<CFTPStorageProcessor> Make() {
    return std::make_unique<CFTPStorageProcessor>(m_Client, WideText(m_Home + "ov/"),
                                                  WideText(m_Home + "hotcopy/"),
                                                  WideText(m_Home + "hotcopy/"), m_Callback);
  }
  // Turns the processor's own exception into its text, so a test can compare messages. The fixed
  // text for a call that returns normally lets a test also ask merely whether something was
  // thrown. An exception of another type passes through and fails the test.
  static std::string Thrown(const std::function<void()> &call) {
    try {
      call();
    } catch (const Processor::Exception &e) {
      return AsciiText(e.GetText());
    }
    return "(nothing thrown)";
  }

  // Declared first and so destroyed last: the server is set up inside this folder and must be gone
  // before it is.
  TextTempFolder m_Dir{"custrel_ftpproc"};
  std::unique_ptr<PyFtpServer> m_Server;
  CFTPclient m_Client;
  std::string m_Home;
  NeverCancelled m_Callback;
};

TEST_F(FtpProcessorTest, ATreePlantedByCurlScansToItsSetsAndSizes) {
  Plant("hotcopy/SetA/a1.zip", 10);
  Plant("hotcopy/SetA%2001.02.2024%2010.30/a0.zip", 5);
  Plant("hotcopy/SetA/sub/x.zip", 3);  // in the totals, in no set
  Plant("hotcopy/repair.rep", 4);
  Plant("hotcopy/image.ISO", 7);
  Plant("hotcopy/SetA%2001.02.2024%20xx.30/odd.zip", 8);  // no suffix: a set of that name
  Plant("ov/SetB/b.zip", 6);
  Plant("loose.txt", 2);
  Plant("other/SetC/c.zip", 9);  // not below a root: no set
  std::unique_ptr<CFTPStorageProcessor> processor = Make();
  Processor::CStorageInfo info;
  processor->Scan(info);
  // Files outside the roots count here too: 10 + 5 + 3 + 4 + 7 + 8 below hotcopy/, 6 below ov/,
  // and 2 + 9 elsewhere make 54.
  EXPECT_EQ(54u, info.TotalBytes);
  // The image, the repair file and the file in the subfolder are part of this sum: 10 + 5 + 3 + 4
  // + 7 + 8 = 37.
  EXPECT_EQ(37u, info.DatabaseFolderBytes);
  EXPECT_EQ(6u, info.ProductFolderBytes);
  // The planted name ends in .ISO, so the extension is matched without regard to case.
  EXPECT_EQ(7u, info.ImageFileBytes);
  ASSERT_EQ(1, info.GetRepairFiles().GetSize());
  EXPECT_EQ(m_Home + "hotcopy/repair.rep", AsciiText(info.GetRepairFiles()[0]));
  // Gives the sets and their archives a fixed order; without it the comparison below would depend
  // on the order in which the server lists its folders.
  info.SortAndRemoveEmptySets();
  std::vector<std::string> seen;
  for (auto *s = info.GetSets().GetFirst(); s != nullptr; s = info.GetSets().GetNext()) {
    seen.push_back(AsciiText(s->GetName()) + " " + std::to_string(s->GetUsed()));
    for (auto *a = s->GetArchives().GetFirst(); a != nullptr; a = s->GetArchives().GetNext())
      seen.push_back("  " + AsciiText(a->GetFileName()) + " " + std::to_string(a->GetSize()));
  }
  const std::string h = m_Home;
  // SetA joins the current folder and the dated one: 10 + 5 = 15. The folders themselves are
  // entries of size 0 and stand behind the files, so deleting in list order empties a folder
  // before it is removed. Within the files the dated folder comes first, because a space sorts
  // before a slash.
  EXPECT_EQ((std::vector<std::string>{
                "SetA 15", "  " + h + "hotcopy/SetA 01.02.2024 10.30/a0.zip 5",
                "  " + h + "hotcopy/SetA/a1.zip 10", "  " + h + "hotcopy/SetA 0",
                "  " + h + "hotcopy/SetA 01.02.2024 10.30 0", "SetA 01.02.2024 xx.30 8",
                "  " + h + "hotcopy/SetA 01.02.2024 xx.30/odd.zip 8",
                "  " + h + "hotcopy/SetA 01.02.2024 xx.30 0", "SetB 6",
                "  " + h + "ov/SetB/b.zip 6", "  " + h + "ov/SetB 0"}),
            seen);
}

TEST_F(FtpProcessorTest, SendsThroughTheFolderProcessorAndDeletes) {
  std::unique_ptr<CFTPStorageProcessor> processor = Make();
  CBackupStorageInfo local;
  local.StorageType = CBackupStorageInfo::STORAGE_DISK;
  local.DiskDevice.Folder = DefaultDrivePath(m_Dir.File("local") + "/").c_str();
  fs::create_directories(m_Dir.File("local/SetA"));
  const std::string bytes(50000, 'f');
  ASSERT_TRUE(WriteBytes(m_Dir.File("local/SetA/a.zip"), bytes));
  KStringArray errors;
  std::unique_ptr<Processor> disk(
      CBackupStorageProcessorFactory::Create(local, m_Callback, errors));
  ASSERT_NE(nullptr, disk);
  Processor::CSetInfo set(u"SetA");
  // The disk processor reads the local file and the FTP processor passed to it is the target. The
  // archive's size is given as 1 although the file has 50000 bytes, and the whole file is still
  // expected on the server.
  disk->UploadFile(
      *processor, set,
      Processor::CArchive(DefaultDrivePath(m_Dir.File("local/SetA/a.zip")).c_str(), 1));
  int rc = -1;
  RunCommand("curl -4 -sS --max-time 60 -u peer:peerpass " + Quoted(Url("hotcopy/SetA/a.zip")) +
                 " -o " + Quoted(m_Dir.File("back.zip")),
             &rc);
  ASSERT_EQ(0, rc);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 50000 bytes.
  EXPECT_TRUE(ReadBytes(m_Dir.File("back.zip")) == bytes);
  // A folder sends nothing; a vanished file throws "file not found".
  disk->UploadFile(*processor, set,
                   Processor::CArchive(DefaultDrivePath(m_Dir.File("local/SetA")).c_str(), 0));
  EXPECT_EQ(AsciiText(GetSystemErrorText(2)), Thrown([&] {
              disk->UploadFile(
                  *processor, set,
                  Processor::CArchive(DefaultDrivePath(m_Dir.File("local/none.zip")).c_str(), 1));
            }));
  EXPECT_EQ("Not implemented", Thrown([&] {
              processor->DownloadFile(
                  *disk, set, Processor::CArchive(WideText(m_Home + "hotcopy/SetA/a.zip"), 1));
            }));

  // The file goes, then its empty folder; a name that is neither throws.
  processor->DeleteFileW(set, Processor::CArchive(WideText(m_Home + "hotcopy/SetA/a.zip"), 1));
  // Size 0 marks a folder, as in the scan. It has to follow the file, since the folder must be
  // empty to be removed.
  processor->DeleteFileW(set, Processor::CArchive(WideText(m_Home + "hotcopy/SetA"), 0));
  EXPECT_FALSE(fs::exists(m_Server->root() + "/hotcopy/SetA"));
  // The wording may come from the server, so the test asks merely that something is thrown.
  EXPECT_NE("(nothing thrown)", Thrown([&] {
              processor->DeleteFileW(set,
                                     Processor::CArchive(WideText(m_Home + "hotcopy/none"), 0));
            }));
  local.CloseStorage();
}

TEST_F(FtpProcessorTest, TheFactoryPutsTheProcessorOnAnFtpDestination) {
  Plant("hotcopy/SetA/a1.zip", 10);
  Plant("ov/SetB/b1.zip", 20);
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_FTP;
  info.FTPLogon.Host = u"127.0.0.1";
  info.FTPLogon.Port = static_cast<int>(m_Server->port());
  info.FTPLogon.User = u"peer";
  info.FTPLogon.Password = u"peerpass";
  KStringArray errors;
  std::unique_ptr<Processor> made(CBackupStorageProcessorFactory::Create(info, m_Callback, errors));
  auto *processor = dynamic_cast<CFTPStorageProcessor *>(made.get());
  // Create may leave the error list empty, so its first entry is read after a check of the size.
  ASSERT_NE(nullptr, processor) << (errors.GetSize() > 0 ? AsciiText(errors[0]) : "");
  Processor::CStorageInfo scan;
  processor->Scan(scan);
  scan.SortAndRemoveEmptySets();
  std::vector<std::string> sets;
  for (auto *s = scan.GetSets().GetFirst(); s != nullptr; s = scan.GetSets().GetNext())
    sets.push_back(AsciiText(s->GetName()) + " " + std::to_string(s->GetUsed()));
  EXPECT_EQ(sets, (std::vector<std::string>{"SetA 10", "SetB 20"}));
  EXPECT_EQ(scan.DatabaseFolderBytes, 10u);
  EXPECT_EQ(scan.ProductFolderBytes, 20u);
  // What is sent goes into the destination's own root.
  EXPECT_EQ(AsciiText(processor->GetRemoteFolder(Processor::CSetInfo(u"SetC"))),
            m_Home + "hotcopy/SetC");
  made.reset();
  info.CloseStorage();
}

}  // namespace
