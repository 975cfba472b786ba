// The disk destination on a CD/DVD writer ("CD:" and the unit's title), over a simulated
// writer whose disc is an image file: a plain-files set backed up onto an empty CD and restored
// from it, the lock that sets of one unit share, and a foreign disc that makes the open fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/restoreinfo.h"
#include "media/aspimanager.h"
#include "media/cdrecorderex.h"
#include "media/cdrecorderpath.h"
#include "media/isofileapi.h"
#include "storage/diskstorage.h"
#include "tests/media/disc_support.h"
#include "tests/media/iso_support.h"
#include "tests/support/plain_sessions.h"

namespace {

using custrel_test::NarrowAscii;
using custrel_test::Noise;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;
using disc_test::DiscBus;
using disc_test::Medium;

// Gives the answer 1 to every message, so a restore that asks something goes on without a person.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int, long) override { return 1; }
};

// The title of the simulated writer as the unit manager reads it.
KString WriterTitle() {
  // Asks the unit manager afresh on each call. The first unit of type 5 wins, and without one the
  // result is an empty string.
  CASPIManager manager;
  manager.Init();
  for (auto *unit = manager.GetFirstUnit(); unit != nullptr; unit = manager.GetNextUnit())
    if (unit->m_nDeviceType == 5) return unit->m_Title;
  return KString();
}

class DiskOnWriterTest : public ::testing::Test {
 protected:
  // The sessions come first because they make the set that is then changed. Only after Save do the
  // writer's folder and the instance name stand in the stored set.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Text 3332 has a line break. A failed open turns it into one error per line, so the
    // foreign-disc test counts two errors and compares the first with the part before the break.
    sessions.Start(dir, "diskcd-test",
                   {{2461, u"Restore"},
                    {3288, u"Full backup"},
                    {3332, u"The disc is not a backup disc.\nInsert a blank disc."},
                    {3329, u"This disc holds backup archives."}},
                   {}, nullptr);
    set = sessions.set;
    set->StorageInfo.DiskDevice.Folder = CCDRecorderPath::MakePath(WriterTitle());
    set->Database.InstanceName = u"ORCL";
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
    // The lengths differ, so a file restored under the other's name would fail the comparison.
    ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), Noise(70000, 1)));
    ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), Noise(140000, 2)));
  }
  void TearDown() override { sessions.Stop(); }

  // Declared first, so the simulated bus exists before the other members and outlives them. SetUp
  // already needs it to read the writer's title.
  DiscBus sim{Medium::CdR, 300000, false};
  TextTempFolder dir{"custrel_diskcd"};
  custrel_test::PlainSessions sessions;
  // Borrowed from sessions and not deleted here.
  CDirInfo *set = nullptr;
};

TEST_F(DiskOnWriterTest, APlainFilesSetIsBackedUpOntoACdAndRestoredFromIt) {
  ASSERT_FALSE(NarrowAscii(set->StorageInfo.DiskDevice.Folder).empty());
  ASSERT_EQ(sessions.Backup(0), 1) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  // The disc got its first session and the archives behind it; its tray is free again.
  EXPECT_GE(sim.disc->Tracks().size(), 3u);
  EXPECT_FALSE(sim.disc->Locked());
  // Read before the damage below: one file is then overwritten with four bytes and the other
  // removed, so the restore has to replace one and recreate the other.
  const std::string accounts = ReadBytes(dir.File("files/accounts.dbf"));
  const std::string orders = ReadBytes(dir.File("files/orders.dbf"));
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), "lost"));
  std::filesystem::remove(dir.File("files/orders.dbf"));
  set->DeleteCatalogFiles();

  CRestoreInfo request;
  Host host;
  // Success is 0 here, while Backup above reports it as 1.
  ASSERT_EQ(set->RunRestore(request, &host), 0) << sessions.Log();
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary contents.
  EXPECT_TRUE(ReadBytes(dir.File("files/accounts.dbf")) == accounts);
  EXPECT_TRUE(ReadBytes(dir.File("files/orders.dbf")) == orders);
  // A restore that fetched nothing from the destination would fail here.
  EXPECT_FALSE(sessions.LinesOf("DOWNLOADED_FILE").empty());
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
}

TEST_F(DiskOnWriterTest, SetsOfOneWriterShareItsLock) {
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_DISK;
  info.DiskDevice.Folder = set->StorageInfo.DiskDevice.Folder;
  CBackupStorageDisk disk(info);
  // Only spaces within the title become underscores; the one after "DiskLock" stays.
  KString expected = WriterTitle();
  expected.Replace(u' ', u'_');
  EXPECT_EQ("DiskLock " + NarrowAscii(expected), NarrowAscii(disk.GetLockSemaphoreName()));
  // A title that matches no unit gives an empty lock name.
  info.DiskDevice.Folder = u"CD:NO SUCH UNIT\\";
  CBackupStorageDisk missing(info);
  EXPECT_TRUE(missing.GetLockSemaphoreName().IsEmpty());
}

TEST_F(DiskOnWriterTest, AForeignDiscMakesTheOpenFail) {
  sim.disc->InsertBlank(Medium::DvdPlusRw, 100000);
  {
    // The inner block ends the burner before the destination opens the same writer.
    custrel_test::SourceTree tree;
    tree.File("photo.jpg", "not a backup");
    CCDRecorderEx burner;
    burner.Init();
    burner.SelectUnitBySCSI(0, 2, 0);
    CISOFileAPI iso(u"PHOTOS", u"OTHER", 0, 0);
    const std::u16string root = tree.WinRoot();
    ASSERT_TRUE(burner.BurnNewSession(std::string(root.begin(), root.end()).c_str(), iso));
    burner.LoadMedium();
  }
  // An ISO 9660 volume's descriptors begin at sector 16, so an equal sector afterwards shows that
  // the refused open did not overwrite them.
  const auto before = sim.disc->Sector(16);
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_DISK;
  info.DiskDevice.Folder = set->StorageInfo.DiskDevice.Folder;
  CBackupStorageDisk disk(info);
  KStringArray errors;
  EXPECT_EQ(0, disk.DoOpen(errors));
  ASSERT_EQ(2, errors.GetSize());
  EXPECT_EQ("The disc is not a backup disc.", NarrowAscii(errors[0]));
  EXPECT_EQ(before, sim.disc->Sector(16));
}

}  // namespace
