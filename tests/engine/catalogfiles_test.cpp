// The catalog files of a set: their listing, the host's own list, the restore points their names
// encode (against GNU date in pinned time zones) and their download from the set's destination.
#include "engine/dirinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"
#include "support/folder_storage.h"
#include "support/held_set.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::AsciiText;
using custrel_test::HostTexts;
using custrel_test::RunShellLine;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The time zone of the process for one test (each test runs in a process of its own).
void PinTimeZone(const std::string &zone) {
  // The C library takes up a changed TZ only after tzset, and the restore-point test pins five
  // zones one after another in the same process.
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

// Seconds since 1970 of a local minute in the zone, as GNU date computes them.
int64_t GnuDateSeconds(const std::string &zone, const std::string &when) {
  // The TZ prefix belongs to the shell line alone, so the answer does not depend on the zone
  // pinned for the process. A nonzero exit code gives -1. For "UTC" and "2025-01-02 03:04" the
  // result is 1735787040.
  int rc = -1;
  const std::string out =
      RunShellLine("TZ='" + zone + "' date -d '" + when + "' +%s 2>/dev/null", &rc);
  return rc == 0 ? std::stoll(out) : -1;
}

// The block is read as a packed array of 64-bit seconds and its size is in bytes: 16 bytes are two
// points, and an empty block gives an empty vector.
std::vector<int64_t> Points(CDynamicMemoryBlock &list) {
  const auto *values = reinterpret_cast<const int64_t *>(list.GetData());
  return std::vector<int64_t>(values, values + list.GetSize() / sizeof(int64_t));
}

// What the test destination was asked and answers.
struct CatalogSource {
  // Handed back unchanged as the result of each catalog download, so a test picks success or an
  // error code here.
  int answer = 0;
  std::vector<int> asked;  // the first argument of each call
};
// The storage factory is a plain function that receives only the storage info, so the destination
// reaches the running test's source through this global. It must be set before a download, because
// the destination uses it without a null check.
CatalogSource *g_source = nullptr;
bool g_failOpen = false;

class CatalogDestination : public custrel_test::TestStorageBase {
 public:
  explicit CatalogDestination(CBackupStorageInfo *info) : TestStorageBase(info, u"Catalogs") {}
  int SendFile(const char16_t *, const char16_t *, const char16_t *, KStringArray &) override {
    return 0;
  }
  // A failed open is an added error text together with the result 0; with the flag off, the base
  // class opens as usual.
  int DoOpen(KStringArray &errors) override {
    if (!g_failOpen) return TestStorageBase::DoOpen(errors);
    errors.Add(u"unreachable");
    return 0;
  }
  int DownloadCatalogFiles(int onlyChanged, KStringArray &) override {
    g_source->asked.push_back(onlyChanged);
    return g_source->answer;
  }
};

// Only the disk type gets a destination, so a test has to leave the set at STORAGE_DISK for a
// download to reach the source.
CBackupStorage *MakeDestination(CBackupStorageInfo &info) {
  return info.StorageType == CBackupStorageInfo::STORAGE_DISK ? new CatalogDestination(&info)
                                                              : nullptr;
}

// Records the messages in the order they arrive and answers each with 1. The lock keeps the list
// whole should messages come from more than one thread.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    seen.emplace_back(code, parameter);
    return 1;
  }
  std::mutex mutex;
  std::vector<std::pair<int, long>> seen;
};

class CatalogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("catalogfiles-test", dir.File("registry"));
    HostTexts() = {{-29, custrel_test::DefaultDrivePath(dir.path())}};
    custrel_test::MakeSettings();
    CCustrelState::SetFileNames(Wide(dir.File("hotcopy.dat")).c_str(), u"");
    // The factory is global to the process; the one replaced here is kept for TearDown to put
    // back.
    previousFactory = custrel::storage::SetStorageFactory(&MakeDestination);
    g_source = &source;
    g_failOpen = false;
    set.Description = u"Ledger";
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = custrel_test::DefaultDrivePath(dir.File("remote")).c_str();
    // The set itself names the folder, so the files a test writes are where the set will look for
    // them.
    folder = custrel_test::DefaultHostPath(set.GetCatalogFolder());
  }
  void TearDown() override {
    // The factory goes back first, so that no destination can be made once the source pointer is
    // null.
    custrel::storage::SetStorageFactory(previousFactory);
    g_source = nullptr;
    // A test's fake clock is a local variable that is already gone by now, so the global pointer
    // to it must not stay behind.
    pf::SetClock(nullptr);
    CCustrelState::SetFileNames(u"", u"");
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }
  // A failed assertion leaves only this helper, not the calling test, which runs on with the
  // failure recorded. The content is a mere two bytes because the tests here depend on the names.
  void Catalog(const std::string &name) { ASSERT_TRUE(WriteBytes(folder + name, "PK")); }
  // Keeps the order in which the set reports its files, since the tests compare order as well as
  // content.
  std::vector<std::string> Listed() {
    KStringArray files;
    set.GetCatalogFiles(files);
    std::vector<std::string> names;
    for (int i = 0; i < files.GetSize(); ++i)
      names.push_back(custrel_test::DefaultHostPath(files[i]));
    return names;
  }

  // Declared first and therefore destroyed last, after the set and the host that worked with the
  // folder.
  TextTempFolder dir;
  CDirInfo set;
  std::string folder;  // the catalog folder as a host path, with its final '/'
  CatalogSource source;
  Host host;
  custrel::storage::StorageFactory previousFactory = nullptr;
};

// Each name's minute is read as local time of the zone; names of one minute are one point; a
// name without a time and other files of the folder add none.
TEST_F(CatalogFilesTest, RestorePointsAreTheLocalMinutesOfTheNames) {
  // The rows pick minutes where a wrong offset shows: Berlin in winter, in summer and shortly
  // before the clocks go back, New York half an hour before they go forward, a zone at +5:30, and
  // Lord Howe, whose summer time shifts by only half an hour. In the UTC row 03:04:05 and 03:04:59
  // share the minute 03:04, so two names give one point.
  struct Zone {
    const char *zone;
    std::vector<std::string> names;    // "YYYYMMDD_hhmmss_counter" before ".ocf"
    std::vector<std::string> minutes;  // the expected points, as GNU date reads them
  } zones[] = {
      {"UTC", {"20250102_030405_00001", "20250102_030459_00007"}, {"2025-01-02 03:04"}},
      {"Europe/Berlin",
       {"20240131_235900_00001", "20240701_120000_00002", "20241027_013000_00001"},
       {"2024-01-31 23:59", "2024-07-01 12:00", "2024-10-27 01:30"}},
      {"America/New_York",
       {"19991231_235959_00001", "20000101_000000_00001", "20240310_013000_00003"},
       {"1999-12-31 23:59", "2000-01-01 00:00", "2024-03-10 01:30"}},
      {"Asia/Kolkata", {"20240229_174500_00001"}, {"2024-02-29 17:45"}},
      {"Australia/Lord_Howe",
       {"20240115_080000_00001", "20240615_080000_00001"},
       {"2024-01-15 08:00", "2024-06-15 08:00"}},
  };
  for (const Zone &z : zones) {
    SCOPED_TRACE(z.zone);
    PinTimeZone(z.zone);
    // Names left from the previous zone would add their own points, so each row starts with an
    // empty folder.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string &name : z.names) Catalog(name + ".ocf");
    Catalog("backup.ocf");
    Catalog("20240101_000000_00001.zip");
    std::vector<int64_t> expected;
    for (const std::string &minute : z.minutes) expected.push_back(GnuDateSeconds(z.zone, minute));
    CDynamicMemoryBlock list;
    // The returned count and the content of the block are checked separately, as a caller relies
    // on both agreeing.
    EXPECT_EQ(set.GetListOfRestorePoints(list), static_cast<int>(expected.size()));
    EXPECT_EQ(Points(list), expected);
  }
}

TEST_F(CatalogFilesTest, BackupTimeOfANameWithoutTimeIsZero) {
  PinTimeZone("UTC");
  // The first name loses its 5 seconds and gives the full minute 03:04. The last one has a date of
  // seven digits instead of eight, so it counts as a name without a time and gives 0, not a time
  // read from shifted digits.
  const struct {
    const char16_t *name;
    int64_t seconds;
  } cases[] = {
      {u"20250102_030405_00001.ocf", GnuDateSeconds("UTC", "2025-01-02 03:04")},
      {u"backup.ocf", 0},
      {u"", 0},
      {u"2025010_030405_00001.ocf", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(AsciiText(c.name));
    EXPECT_EQ(CDirInfo::GetBackupTimeOfCatalogFile(c.name), c.seconds);
  }
}

TEST_F(CatalogFilesTest, CustomListReplacesTheFolderUntilEmptied) {
  PinTimeZone("UTC");
  // Written with the later day first, so the ascending order expected below comes from the listing
  // and not from the order of creation.
  Catalog("20250103_000000_00001.ocf");
  Catalog("20250101_000000_00001.ocf");
  EXPECT_EQ(Listed(), (std::vector<std::string>{folder + "20250101_000000_00001.ocf",
                                                folder + "20250103_000000_00001.ocf"}));
  KStringArray custom;
  // No such files are created: the custom list is reported as given, without a look at the disk.
  custom.Add(u"C:\\elsewhere\\20250301_101000_00002.ocf");
  custom.Add(u"C:\\elsewhere\\20250201_101000_00001.ocf");
  set.SetCustomCatalogFilesList(custom);
  // March stays before February, so unlike the folder's listing a custom list is not sorted.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/elsewhere/20250301_101000_00002.ocf",
                                                "/elsewhere/20250201_101000_00001.ocf"}));
  // The points follow the list's order.
  CDynamicMemoryBlock list;
  ASSERT_EQ(set.GetListOfRestorePoints(list), 2);
  EXPECT_EQ(Points(list), (std::vector<int64_t>{GnuDateSeconds("UTC", "2025-03-01 10:10"),
                                                GnuDateSeconds("UTC", "2025-02-01 10:10")}));
  KStringArray none;
  // An empty list does not mean "no catalogs"; it takes the custom list away and the folder counts
  // again.
  set.SetCustomCatalogFilesList(none);
  EXPECT_EQ(Listed().size(), 2u);
  EXPECT_EQ(Listed().front(), folder + "20250101_000000_00001.ocf");
}

TEST_F(CatalogFilesTest, LocalSetHasOnePointAtTheTimeOfTheCall) {
  // The clock counts in units of 100 nanoseconds: 17356896000000000 / 10000000 is 1735689600
  // seconds.
  pf::FakeClock clock(17356896000000000LL);  // 2025-01-01 00:00:00 UTC
  pf::SetClock(&clock);
  Catalog("20240101_000000_00001.ocf");
  // Without a storage the catalog written above adds no point, although its name holds a valid
  // time.
  set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  CDynamicMemoryBlock list;
  ASSERT_EQ(set.GetListOfRestorePoints(list), 1);
  EXPECT_EQ(Points(list), std::vector<int64_t>{1735689600});
  // The step is in milliseconds, so 90000 moves the point by 90 seconds to 1735689690. It is not
  // cut to the minute, and the reused block holds one point again, not two.
  clock.Advance(90000);
  ASSERT_EQ(set.GetListOfRestorePoints(list), 1);
  EXPECT_EQ(Points(list), std::vector<int64_t>{1735689690});
}

TEST_F(CatalogFilesTest, ExistenceAndDeletion) {
  EXPECT_EQ(set.IsCatalogFilesExist(), 0);
  Catalog("notes.txt");
  EXPECT_EQ(set.IsCatalogFilesExist(), 0);
  Catalog("20250101_000000_00001.ocf");
  Catalog("20250102_000000_00001.OCF");
  // The label file goes together with the catalogs, while a file of another kind in the same
  // folder survives the deletion.
  ASSERT_TRUE(WriteBytes(folder + "labels.dsk", "labels"));
  EXPECT_EQ(set.IsCatalogFilesExist(), 1);
  set.DeleteCatalogFiles();
  EXPECT_EQ(set.IsCatalogFilesExist(), 0);
  EXPECT_FALSE(fs::exists(folder + "labels.dsk"));
  EXPECT_TRUE(fs::exists(folder + "notes.txt"));
}

TEST_F(CatalogFilesTest, DownloadOpensLocksAndClosesWhatItTook) {
  // An error code from the destination must pass through unchanged and still leave the set
  // unlocked, its storage closed and no process counted, just as after success.
  for (int answer : {0, 2917}) {
    SCOPED_TRACE(answer);
    source.answer = answer;
    host.seen.clear();
    // The 7 has no meaning of its own; it shows that the argument reaches the destination as
    // given, which the check after the loop confirms for both rounds.
    EXPECT_EQ(set.DownloadCatalogFiles(7, &host), answer);
    EXPECT_EQ(set.IsThisLocked(), 0);
    EXPECT_EQ(set.StorageInfo.GetStorage(), nullptr);
    EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), 0u);
    EXPECT_EQ(host.seen, (std::vector<std::pair<int, long>>{{0, 2962}, {20, 2902}}));
  }
  EXPECT_EQ(source.asked, (std::vector<int>{7, 7}));

  // When the destination cannot be opened, the result is 1286, the lock is given back, and the
  // destination is never asked: the count stays at the two calls from the loop.
  g_failOpen = true;
  EXPECT_EQ(set.DownloadCatalogFiles(0, &host), 1286);
  EXPECT_EQ(set.IsThisLocked(), 0);
  EXPECT_EQ(source.asked.size(), 2u);
}

TEST_F(CatalogFilesTest, DownloadWithinTheRunThatHoldsTheSet) {
  // Lock and download are given the same controller, and that is how the download recognises the
  // run it belongs to.
  ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  KStringArray errors;
  CBackupStorage *storage = set.StorageInfo.OpenStorage(errors);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(set.DownloadCatalogFiles(1, &host), 0);
  // Still the run's: locked once, the same destination open.
  EXPECT_EQ(set.IsThisLocked(), 1);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), 1u);
  // The same pointer shows that the download neither closed the run's destination nor opened a
  // second one.
  EXPECT_EQ(set.StorageInfo.GetStorage(), storage);
  set.UnLockBackupSet();
  EXPECT_EQ(set.IsThisLocked(), 0);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), 0u);
  set.StorageInfo.CloseStorage();

  // Another controller of this process is another run: it locks for itself.
  Host other;
  ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  EXPECT_EQ(set.DownloadCatalogFiles(1, &other), 0);
  // Here the download had to open the destination itself, so it also closed it, unlike above where
  // the run had opened it.
  EXPECT_EQ(set.StorageInfo.GetStorage(), nullptr);
  set.UnLockBackupSet();
}

TEST_F(CatalogFilesTest, DownloadOfABusySetGives1345) {
  // Holds a set of the same description as the fixture's, which is what makes that set busy. The
  // refusal comes before the destination is asked and before the host gets a message.
  custrel_test::HeldSet other(u"Ledger");
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(set.DownloadCatalogFiles(0, &host), 1345);
  EXPECT_TRUE(source.asked.empty());
  EXPECT_TRUE(host.seen.empty());
}

}  // namespace
