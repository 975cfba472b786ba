// Deleting and downloading chosen files of a set's disk destination ("D:" is the test's folder),
// with the host's answers to a download target that exists, and names of the listing that
// would reach outside the folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/dirinfo.h"
#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "foundation/fileutil.h"
#include "storage/diskstorage.h"
#include "storage/storagefactory.h"
#include "support/destination_set.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Plays the program's side of the message channel: it adds up the announced download sizes, counts
// the questions about existing targets and answers them with whatever the test put in existsReply.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    // The long carries the address of a 64-bit size, so it has to be cast back to a pointer before
    // it is read.
    if (code == PM_DOWNLOAD_SIZE) total += *reinterpret_cast<int64_t *>(parameter);
    if (code == PM_DOWNLOAD_EXISTS) {
      ++asked;
      return existsReply;
    }
    // Other messages get a nonzero answer, because a set treats 0 as a cancelled process.
    return 1;
  }
  int64_t total = 0;
  int asked = 0;
  unsigned existsReply = 0;
};

// A disk destination that names the archives of earlier sessions out of the history.
class HistoryDisk : public CBackupStorageDisk {
 public:
  using CBackupStorageDisk::CBackupStorageDisk;
  // Replaces the base class's own selection with two fixed entries, one a full path and one a bare
  // name, so both forms go through the deletion. The unnamed argument has no influence here.
  int GetPreviousBackupSessionRemovalInformation(KStringArray &archives, unsigned) override {
    archives.Add(u"D:\\remote\\20110301_100000_00001.arc");
    archives.Add(u"backup_20110301.ocf");
    return 1;
  }
};

CBackupStorage *MakeHistoryDisk(CBackupStorageInfo &info) { return new HistoryDisk(info); }

// Builds a list entry as a listing would give it. Stat is zeroed first, so the size is its only
// field with a meaning.
CFileSearcher::CFileInfo Chosen(const char16_t *name, int64_t size) {
  CFileSearcher::CFileInfo info;
  info.Name = name;
  info.Attributes = 0x20;
  info.Stat = {};
  info.Stat.st_size = size;
  return info;
}

class StorageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The map supplies the message texts that the set looks up by number, and the set's disk
    // destination is D:\remote\, which is the folder "remote" below dir.
    fixture = std::make_unique<custrel_test::DestinationSet>(
        dir, "versionhistory-test",
        std::map<int, std::u16string>{{3336, u"Delete"},
                                      {3337, u"Download"},
                                      {3339, u"Cannot delete"},
                                      {3340, u"Deleting %s"},
                                      {27223, u"Downloading %s"},
                                      {2600, u"Cannot download %s"}},
        &host, CBackupStorageInfo::STORAGE_DISK, u"D:\\remote\\");
    ASSERT_TRUE(fixture->bound);
    set = fixture->set;
    fs::create_directories(dir.File("remote"));
    fs::create_directories(dir.File("down"));
    // On this platform a backslash is an ordinary character, so "..\escape" is one file inside
    // remote. Each file holds its first character ten times: a.zip is "aaaaaaaaaa", which later
    // shows where a downloaded file came from.
    for (const char *name : {"a.zip", "b.zip", "c.zip", "..\\escape"})
      ASSERT_TRUE(WriteBytes(dir.File(std::string("remote/") + name), std::string(10, name[0])));
  }
  // Returns a sorted set, so comparisons don't depend on the order in which the directory is read.
  std::set<std::string> Names(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.File(folder)))
      names.insert(entry.path().filename().string());
    return names;
  }

  // The order of these members matters: the fixture is given dir and host, and as members are
  // destroyed in reverse order it goes before both.
  TextTempFolder dir{"custrel_vh"};
  Host host;
  std::unique_ptr<custrel_test::DestinationSet> fixture;
  CDirInfo *set = nullptr;
};

TEST_F(StorageFilesTest, DeletesOnlyTheChosenFiles) {
  CFilesToBackupArray files;
  files.Add(Chosen(u"a.zip", 10), 0);
  // The file on disk is c.zip, so its removal shows that names are matched without regard to case.
  files.Add(Chosen(u"C.ZIP", 10), 0);
  // A chosen name that the destination lacks doesn't turn the result into a failure.
  files.Add(Chosen(u"missing.zip", 10), 0);
  EXPECT_EQ(set->DeleteFilesFromStorage(files), 1);
  EXPECT_EQ(Names("remote"), (std::set<std::string>{"b.zip", "..\\escape"}));
}

TEST_F(StorageFilesTest, DownloadAsksOnceForTimeStampsAndRefusesClimbingNames) {
  ASSERT_TRUE(WriteBytes(dir.File("down/a.zip"), "old"));
  ASSERT_TRUE(WriteBytes(dir.File("down/b.zip"), "old"));
  CFilesToBackupArray files;
  files.Add(Chosen(u"a.zip", 10), 0);
  files.Add(Chosen(u"b.zip", 20), 0);
  files.Add(Chosen(u"..\\escape", 30), 0);
  host.existsReply = 5;  // time stamps for this and every later clash
  EXPECT_EQ(set->DownloadFilesFromStorage(files,
                                          custrel_test::DefaultDrivePath(dir.File("down")).c_str()),
            1);
  EXPECT_EQ(host.total, 60);  // every chosen file counts, also one the listing never gives
  // Both a.zip and b.zip clash, yet the answer 5 to the first question also settles the second.
  EXPECT_EQ(host.asked, 1);
  const std::set<std::string> names = Names("down");
  EXPECT_EQ(ReadBytes(dir.File("down/a.zip")), "old");
  EXPECT_EQ(ReadBytes(dir.File("down/b.zip")), "old");
  // Two old files plus one time-stamped copy of each make four; the climbing name adds none.
  EXPECT_EQ(names.size(), 4u);
  for (const std::string &n : names) {
    if (n == "a.zip" || n == "b.zip") continue;
    EXPECT_TRUE(n.rfind("a.", 0) == 0 || n.rfind("b.", 0) == 0) << n;
    EXPECT_EQ(ReadBytes(dir.File("down/" + n)), std::string(10, n[0])) << n;
  }
  // Nothing was written beside the chosen folder.
  EXPECT_FALSE(fs::exists(dir.File("escape")));
  EXPECT_FALSE(fs::exists(dir.File("..\\escape")));

  // Skip (0) keeps the existing file; any other answer overwrites it.
  for (unsigned reply : {0u, 2u}) {
    // With reply 2 the file ends up as ten c's, so neither the earlier 5 nor the 0 of the round
    // before outlives its own download call.
    host.existsReply = reply;
    CFilesToBackupArray one;
    one.Add(Chosen(u"c.zip", 10), 0);
    // Written anew in each round, so that the second one starts from a clash with "old" too.
    ASSERT_TRUE(WriteBytes(dir.File("down/c.zip"), "old"));
    set->DownloadFilesFromStorage(one, custrel_test::DefaultDrivePath(dir.File("down")).c_str());
    EXPECT_EQ(ReadBytes(dir.File("down/c.zip")), reply == 0 ? "old" : std::string(10, 'c'));
  }
}

// Runs the history clean-up once per case and compares what is left in remote and of the local
// catalog. Removing an archive takes its .001 and .enc companions along, while .arcx and the name
// with a bare trailing dot only look similar and must stay.
TEST_F(StorageFilesTest, VersionHistoryDeletesArchivesWithVolumesAndLocalCatalogs) {
  // Has to be in place before OpenStorage, which then creates a HistoryDisk; the former factory is
  // put back at the end.
  const auto previous = custrel::storage::SetStorageFactory(&MakeHistoryDisk);
  const char *names[] = {"20110301_100000_00001.arc",
                         "20110301_100000_00001.arc.001",
                         "20110301_100000_00001.arc.enc",
                         "20110301_100000_00001.arcx",
                         "20110301_100000_00001.arc.",
                         "backup_20110301.ocf",
                         "b.zip"};
  struct Case {
    const char *what;
    int days;
    bool warning;
    bool removed;
  };
  // The warning stays with the session, so its case comes last.
  const Case cases[] = {{"kept days 0", 0, false, false},
                        {"a clean session", 3, false, true},
                        {"a session with a warning", 3, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *name : names)
      ASSERT_TRUE(WriteBytes(dir.File(std::string("remote/") + name), "x"));
    // The local copy of the catalog that HistoryDisk names; an empty file is enough, since only
    // its existence is checked.
    const KString localCatalog = set->GetCatalogFN(u"backup_20110301.ocf");
    MakeDirectoryForFile(localCatalog);
    CFileHandle local = CFileAPI::open_wb(localCatalog, CFileAPI::SHARE_DENYNO, 0);
    ASSERT_TRUE(local.IsOK());
    CFileAPI::close(local);
    KStringArray errors;
    ASSERT_NE(set->StorageInfo.OpenStorage(errors), nullptr);
    set->ConstructSessionVersionManagementData(c.days);
    // Logged after the history data is set up and before the deletion is prepared, so a warning
    // that comes late in a session must still hold the deletion back.
    if (c.warning) set->WriteToLog(CDirInfo::WAR_TYPE, u"late");
    if (set->PrepareDeleteOutOfVersionHistoryBackupArchives() != 0)
      set->PerformDeleteOutOfVersionHistoryBackupArchives();
    set->StorageInfo.CloseStorage();
    // The list of archives is empty afterwards in every case, whether or not something was
    // deleted.
    EXPECT_EQ(set->GetVersionHistoryArchives().GetSize(), 0);
    std::set<std::string> expected(std::begin(names), std::end(names));
    if (c.removed) {
      for (const char *gone : {"20110301_100000_00001.arc", "20110301_100000_00001.arc.001",
                               "20110301_100000_00001.arc.enc", "backup_20110301.ocf"})
        expected.erase(gone);
    }
    // These come from SetUp and are untouched; b.zip is already among the names.
    expected.insert({"..\\escape", "a.zip", "c.zip"});
    EXPECT_EQ(Names("remote"), expected);
    EXPECT_EQ(IsFileExist(localCatalog), c.removed ? 0 : 1);
  }
  custrel::storage::SetStorageFactory(previous);
}

}  // namespace
