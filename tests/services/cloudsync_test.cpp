// The synchronisation of a local folder with an Azure destination over the folder-backed
// cloud-storage library: a flagged set sends what the container lacks, fetches what only the
// container holds and removes what its deleted-archive list names, each with its log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/settings.h"
#include "services/storagesync.h"
#include "storage/deletedlist.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;

// Widens byte by byte with no decoding, so the result is right for ASCII text only.
std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// Brings Compare into public reach so that the test can call it as a step of its own, and gives
// OnSetLocked an empty body, so a locked set causes no reaction here.
class HostSync : public CBackupStorageSimpleSync {
 public:
  using CBackupStorageSimpleSync::CBackupStorageSimpleSync;
  using CBackupStorageSimpleSync::Compare;
  void OnSetLocked(const CSetInfo &) override {}
};

class CloudSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("cloudsync", m_Dir.File("registry"));
    for (const char *folder : {"data", "local", "account"})
      fs::create_directories(m_Dir.File(folder));
    // Text -29 is the data folder: the set's log turns up below it, at Catalogs/<name>/<name>.log,
    // which is where LogLines reads.
    HostTexts() = {{-29, pf::FromHostPath(m_Dir.File("data"))}, {3505, u"Synchronisation"}};
    MakeSettings();
    pConfDB->SetValue(u"AzureStorageLibrary", U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
    m_Local.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_Local.DiskDevice.Folder = DefaultDrivePath(m_Dir.File("local") + "/").c_str();
    m_Remote.StorageType = CBackupStorageInfo::STORAGE_FTP;
    m_Remote.FTPLogon.Host = u"azu://";
    m_Remote.FTPLogon.User = WideText(m_Dir.File("account"));
    m_Remote.FTPLogon.Password = u"key";
  }
  void TearDown() override {
    DeleteSettings();
    ReleaseOwnStores();
    HostTexts().clear();
  }
  // The fill byte marks the side a file came from, 'L' for local and 'R' for remote, so its
  // content later shows which copy survived.
  void Plant(const std::string &path, size_t size, char fill) {
    fs::create_directories(fs::path(m_Dir.File(path)).parent_path());
    ASSERT_TRUE(WriteBytes(m_Dir.File(path), std::string(size, fill)));
  }
  // "TYPE name" of the synchronisation's lines in the set's log.
  std::vector<std::string> LogLines(const std::string &name) {
    std::istringstream in(ReadBytes(m_Dir.File("data/Catalogs/" + name + "/" + name + ".log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // getline strips only the LF, so the CR of a CR LF ending has to go by hand.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string type = line.substr(0, tab);
      if (type != "SENT FILE" && type != "DOWNLOADED_FILE" && type != "REMOVED_FILE") continue;
      const std::string name = line.substr(tab + 1);
      // Keeps the part after the last separator of either kind: "SENT FILE<tab>/x/Alpha/sent.zip"
      // gives "SENT FILE sent.zip". A name without a separator stays whole, as npos + 1 is 0.
      lines.push_back(type + " " + name.substr(name.find_last_of("/\\") + 1));
    }
    // Sorted so that the order in which the files were handled does not matter to the comparison.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TextTempFolder m_Dir{"custrel_cloudsync"};
  CBackupStorageInfo m_Local;
  CBackupStorageInfo m_Remote;
};

TEST_F(CloudSyncTest, AFlaggedSetSendsFetchesAndRemovesThroughTheContainer) {
  CDirInfo set;
  set.Description = u"Alpha";
  set.RemoteSyncEnabled = 1;
  ASSERT_EQ(CDirInfo::SAVE_OK, set.Save());
  CDeletedArchiveList deleted(&set);
  // Without this entry gone.zip would look just like fetched.zip, a file that only the container
  // holds, and would be downloaded.
  ASSERT_TRUE(deleted.Add(u"gone.zip"));
  Plant("local/Alpha/sent.zip", 30, 'L');
  // Both copies of same.zip are 20 bytes long but differ in content. The local one must keep its
  // 'L' bytes, and the log must not name the file at all.
  Plant("local/Alpha/same.zip", 20, 'L');
  Plant("account/backupsetalpha/same.zip", 20, 'R');
  Plant("account/backupsetalpha/fetched.zip", 50, 'R');
  Plant("account/backupsetalpha/gone.zip", 60, 'R');

  HostSync sync(m_Local, m_Remote, 0);
  // The scan goes on after StartScan returns, so its state is polled every 5 ms until it ends.
  // Only then are the errors and the result read, and a failed scan ends the test before Compare.
  sync.StartScan();
  while (sync.IsScanStarted() != 0) pf::SleepMs(5);
  KStringArray errors;
  sync.GetScanErrors(errors);
  ASSERT_EQ(1, sync.IsScanOK()) << AsciiText(errors.GetSize() > 0 ? errors[0] : KString());
  sync.Compare();
  sync.CloseScan();

  EXPECT_EQ(ReadBytes(m_Dir.File("account/backupsetalpha/sent.zip")), std::string(30, 'L'));
  EXPECT_EQ(ReadBytes(m_Dir.File("local/Alpha/fetched.zip")), std::string(50, 'R'));
  EXPECT_EQ(ReadBytes(m_Dir.File("local/Alpha/same.zip")), std::string(20, 'L'));
  EXPECT_FALSE(fs::exists(m_Dir.File("account/backupsetalpha/gone.zip")));
  EXPECT_FALSE(fs::exists(m_Dir.File("local/Alpha/gone.zip")));
  EXPECT_EQ((std::vector<std::string>{"DOWNLOADED_FILE fetched.zip", "REMOVED_FILE gone.zip",
                                      "SENT FILE sent.zip"}),
            LogLines("Alpha"));
}

}  // namespace
