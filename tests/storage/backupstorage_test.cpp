// The destination factory and the abstract destination: the class a description selects,
// opening and closing through the factory, the once-per-process main-thread work, the local
// storage folder, destination locks shared with another process (the busy wait on the fake
// clock), catalog downloads with their check, the single-media mirror, quick download, and the
// path mirror of the copy destinations.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "storage/backupstorage.h"
#include "storage/storagefactory.h"
#include "support/folder_storage.h"
#include "support/helper_process.h"
#include "support/storage_session.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace cs = custrel::storage;
using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

// ---- the choice of class ----

TEST(StorageFactoryTest, TheDescriptionSelectsTheClass) {
  struct Case {
    int type;
    const char16_t *server;
    const char16_t *tapeHost;
    const char16_t *folder;
    cs::StorageKind kind;
  };
  const Case cases[] = {
      {0, u"", u"", u"", cs::StorageKind::None},
      {1, u"", u"", u"", cs::StorageKind::Disk},
      {1, u"", u"", u"D:\\CD:\\", cs::StorageKind::Disk},
      {1, u"", u"", u"CD:Writer 1", cs::StorageKind::DiskWriter},
      {1, u"", u"", u"cd:writer", cs::StorageKind::DiskWriter},
      {2, u"", u"", u"", cs::StorageKind::AspiTape},
      {2, u"", u"tapehost", u"", cs::StorageKind::NetworkTape},
      {3, u"AWS://bucket", u"", u"", cs::StorageKind::AmazonS3},
      {3, u"azu://account", u"", u"", cs::StorageKind::Azure},
      {3, u"Gs://bucket", u"", u"", cs::StorageKind::Google},
      {3, u"gs:/bucket", u"", u"", cs::StorageKind::Ftp},
      {3, u"ftp.example.org", u"", u"", cs::StorageKind::Ftp},
      {3, u"aws:/", u"", u"", cs::StorageKind::Ftp},
      {4, u"", u"", u"", cs::StorageKind::None},
      {5, u"", u"", u"", cs::StorageKind::Smtp},
      {6, u"", u"", u"", cs::StorageKind::SysMail},
      {7, u"", u"", u"CD:Writer", cs::StorageKind::Copy},
      {8, u"aws://x", u"", u"", cs::StorageKind::FtpCopy},
      {9, u"", u"", u"", cs::StorageKind::None},
      {-1, u"", u"", u"", cs::StorageKind::None},
  };
  for (const Case &c : cases) {
    CBackupStorageInfo info;
    info.StorageType = static_cast<CBackupStorageInfo::CStorageType>(c.type);
    info.FTPLogon.Host = c.server;
    info.Tape.Host = c.tapeHost;
    info.DiskDevice.Folder = c.folder;
    EXPECT_EQ(cs::GetStorageKind(info), c.kind)
        << c.type << " " << AsciiText(c.server) << " " << AsciiText(c.folder);
  }
}

// A destination made by the factory of the tests, with counters of its own.
struct Made {
  int made = 0, opens = 0, closes = 0, deleted = 0, mainThreadRuns = 0, hardware = -1;
  int failOpen = 0;
  int network = 0;
};
Made *g_made = nullptr;

class CountedStorage : public custrel_test::TestStorageBase {
 public:
  CountedStorage(CBackupStorageInfo &info, const char16_t *key) : TestStorageBase(&info, key) {
    opened = 0;
    ++g_made->made;
  }
  ~CountedStorage() override { ++g_made->deleted; }
  int DoOpen(KStringArray &errors) override {
    ++g_made->opens;
    if (g_made->failOpen != 0) {
      errors.Add(u"cannot open");
      return 0;
    }
    opened = 1;
    return 1;
  }
  void DoClose() override {
    ++g_made->closes;
    opened = 0;
  }
  int SendFile(const char16_t *, const char16_t *, const char16_t *, KStringArray &) override {
    return 1;
  }
  int SetHardwareCompression(int enabled) override {
    g_made->hardware = enabled;
    return 1;
  }
  int IsNetworkConnectedStorage() override { return g_made->network; }
  void PerformMainThreadInitialization() override { ++g_made->mainThreadRuns; }
};

CBackupStorage *MakeCounted(CBackupStorageInfo &info) {
  if (info.StorageType == CBackupStorageInfo::STORAGE_DISK)
    return new CountedStorage(info, u"CountedDisk");
  if (info.StorageType == CBackupStorageInfo::STORAGE_COPY)
    return new CountedStorage(info, u"CountedCopy");
  return nullptr;
}

class StorageFactoryOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_made = &made;
    previous = cs::SetStorageFactory(&MakeCounted);
  }
  void TearDown() override {
    cs::SetStorageFactory(previous);
    g_made = nullptr;
  }
  Made made;
  cs::StorageFactory previous = nullptr;
};

TEST_F(StorageFactoryOpenTest, OpeningAndClosing) {
  struct Case {
    const char *what;
    int type;
    const char16_t *folder;
    const char *error;  // empty: opened
    int made;
  };
  const Case cases[] = {
      {"a folder without a backslash", 1, u"D:", "Storage isn't configured to be opened.", 0},
      {"type 4", 4, u"D:\\x", "Storage isn't configured to be opened.", 0},
      {"a type without a destination", 5, nullptr, "Unknown storage type - 5. Contact support!", 0},
      {"a disk", 1, u"D:\\x", "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    made = Made{};
    CBackupStorageInfo info;
    info.StorageType = static_cast<CBackupStorageInfo::CStorageType>(c.type);
    if (c.folder != nullptr) info.DiskDevice.Folder = c.folder;
    info.Mail.SMTPServer = u"smtp";
    info.Mail.Recipients = u"a@b";
    info.HardwareCompression = 0;
    KStringArray errors;
    CBackupStorage *storage = info.OpenStorage(errors);
    EXPECT_EQ(made.made, c.made);
    if (*c.error != 0) {
      EXPECT_EQ(storage, nullptr);
      ASSERT_EQ(errors.GetSize(), 1);
      EXPECT_EQ(AsciiText(errors[0]), c.error);
    } else {
      ASSERT_NE(storage, nullptr);
      EXPECT_EQ(info.GetStorage(), storage);
      EXPECT_EQ(errors.GetSize(), 0);
      EXPECT_EQ(made.hardware, 0);
      EXPECT_EQ(AsciiText(storage->GetKey()), "CountedDisk");
      // The destination carries a copy of the description.
      EXPECT_EQ(AsciiText(storage->DiskDevice.Folder), "D:\\x");
      EXPECT_EQ(storage->GetStorage(), nullptr);
    }
    info.CloseStorage();
    EXPECT_EQ(made.deleted, made.made);
    EXPECT_EQ(info.GetStorage(), nullptr);
  }

  // A second opening closes the first destination before it makes the next.
  made = Made{};
  CBackupStorageInfo info;
  info.DiskDevice.Folder = u"D:\\x";
  KStringArray errors;
  ASSERT_NE(info.OpenStorage(errors), nullptr);
  ASSERT_NE(info.OpenStorage(errors), nullptr);
  EXPECT_EQ(made.made, 2);
  EXPECT_EQ(made.closes, 1);
  EXPECT_EQ(made.deleted, 1);
  // A failed opening leaves no destination.
  made.failOpen = 1;
  EXPECT_EQ(info.OpenStorage(errors), nullptr);
  EXPECT_EQ(info.GetStorage(), nullptr);
  EXPECT_EQ(made.deleted, made.made);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), "cannot open");
  // The description's destructor closes what is open.
  made.failOpen = 0;
  {
    CBackupStorageInfo scoped;
    scoped.DiskDevice.Folder = u"D:\\y";
    ASSERT_NE(scoped.OpenStorage(errors), nullptr);
    // A copy does not take the opened destination over.
    CBackupStorageInfo copy(scoped);
    EXPECT_EQ(copy.GetStorage(), nullptr);
    copy = scoped;
    EXPECT_EQ(copy.GetStorage(), nullptr);
  }
  EXPECT_EQ(made.deleted, made.made);
}

TEST_F(StorageFactoryOpenTest, MainThreadWorkRunsOncePerKind) {
  CBackupStorageInfo a, b, c, mail;
  a.DiskDevice.Folder = u"D:\\a";
  b.DiskDevice.Folder = u"D:\\b";
  c.StorageType = CBackupStorageInfo::STORAGE_COPY;
  mail.StorageType = CBackupStorageInfo::STORAGE_SMTP;
  a.DoMainThreadInitialization();
  b.DoMainThreadInitialization();
  EXPECT_EQ(made.mainThreadRuns, 1);
  c.DoMainThreadInitialization();
  EXPECT_EQ(made.mainThreadRuns, 2);
  mail.DoMainThreadInitialization();  // no destination of that type: skipped
  EXPECT_EQ(made.mainThreadRuns, 2);
  EXPECT_EQ(made.deleted, made.made);
}

TEST(StorageFolderTest, TheLocalStorageFolderSitsBesideTheProgram) {
  custrel_test::TextTempFolder dir("storagefolder");
  ASSERT_TRUE(dir.ok());
  const KString before = GetCurrentModuleFileName();
  struct Case {
    const char *programFolder;
    const char *expected;
  };
  const Case cases[] = {
      {"P/Bin", "P/cache"}, {"Q/bIN", "Q/cache"}, {"R", "R/cache"}, {"S/binary", "S/binary/cache"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.programFolder);
    fs::create_directories(dir.File(c.programFolder));
    const std::string program = dir.File(std::string(c.programFolder) + "/host.bin");
    WriteBytes(program, "x");
    ASSERT_EQ(SetCurrentModuleFileName(DefaultDrivePath(program).c_str()), 1);
    const KString folder = CBackupStorageInfo::GetLocalStorageFolder(u"cache");
    EXPECT_EQ(std::u16string(folder), DefaultDrivePath(dir.File(c.expected)) + u"\\");
    EXPECT_TRUE(fs::is_directory(dir.File(c.expected)));
  }
  SetCurrentModuleFileName(before);
}

// ---- destination locks ----

class LockedStorage : public custrel_test::TestStorageBase {
 public:
  LockedStorage(CBackupStorageInfo &info, const char16_t *lockName)
      : TestStorageBase(&info, u"Locked"), lockName_(lockName) {
    opened = 0;
  }
  int SendFile(const char16_t *, const char16_t *, const char16_t *, KStringArray &) override {
    return 1;
  }
  KString GetLockSemaphoreName() override { return lockName_; }
  int DoOpen(KStringArray &errors) override {
    if (failOpen != 0) {
      errors.Add(u"no");
      return 0;
    }
    opened = 1;
    return 1;
  }
  using CBackupStorage::LockStorage;
  int failOpen = 0;

 private:
  KString lockName_;
};

// Takes the destination lock "Orvanta" + argv[0], creates the file argv[1], waits to be killed.
CUSTREL_TEST_HELPER(hold_storage_lock) {
  if (argc < 2) return 10;
  const std::string name = std::string("Orvanta") + argv[0];
  CLockSemaphore lock(std::u16string(name.begin(), name.end()).c_str(), 1);
  if (lock.Lock(0xFFFFFFFF) == 0) return 11;
  if (!custrel_test::WriteBytes(argv[1], "locked")) return 12;
  for (;;) pause();
}

bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 2000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The holders are killed, so the named locks that their library made at load (under this
// process's own lock prefix) have no last user to remove their files: this process removes what
// is left under its prefix when it ends.
void RemoveLockFilesOfThisProcess() {
  const std::string prefix = "storage-test-" + std::to_string(getpid()) + "-";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      std::filesystem::remove(entry.path(), ec);
  }
}

class StorageLockTest : public custrel_test::StorageSessionTest {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RemoveLockFilesOfThisProcess); });
    StorageSessionTest::SetUp();
    custrel::platform::SetClock(&clock);
    custrel_test::HostTexts()[3095] = u"The destination is busy.";
  }
  void TearDown() override {
    if (holder > 0) {
      kill(holder, SIGKILL);
      custrel_test::WaitHelper(holder);
    }
    custrel::platform::SetClock(nullptr);
    StorageSessionTest::TearDown();
  }
  void Hold(const std::string &name) {
    const std::string marker = dir.File("locked-" + std::to_string(++holds));
    holder = custrel_test::StartHelper("hold_storage_lock", {name, marker});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(WaitForFile(marker));
  }
  void EndHolder() {
    kill(holder, SIGKILL);
    custrel_test::WaitHelper(holder);
    holder = -1;
  }
  custrel::platform::FakeClock clock;
  pid_t holder = -1;
  int holds = 0;
};

TEST_F(StorageLockTest, OpenWaitsWhileAnotherProcessHoldsTheDestination) {
  Hold("Disk_D_backup");
  // The host cancels at the first question: 0 after one test, no text.
  {
    LockedStorage storage(set.StorageInfo, u"Disk\\D_backup");
    host.queue[1] = {0};
    KStringArray errors;
    EXPECT_EQ(storage.Open(errors), 0);
    EXPECT_EQ(errors.GetSize(), 0);
    EXPECT_EQ(host.Count(1), 1);
    EXPECT_EQ(storage.IsOpened(), 0);
    // Status text 3095 went to the host while it waited.
    bool busyShown = false;
    for (long id : host.Parameters(27)) busyShown = busyShown || id == 3095;
    for (long id : host.Parameters(0)) busyShown = busyShown || id == 3095;
    EXPECT_TRUE(busyShown);
    // A lock name that differs only in case is another lock.
    LockedStorage other(set.StorageInfo, u"disk\\D_backup");
    EXPECT_EQ(other.Open(errors), 1);
    other.Close();
  }
  // The host goes on; the holder ends during the wait, and Open then takes the lock.
  host.messages.clear();
  host.hooks[1] = [this](long) {
    if (host.Count(1) == 3) EndHolder();
  };
  LockedStorage storage(set.StorageInfo, u"Disk\\D_backup");
  KStringArray errors;
  EXPECT_EQ(storage.Open(errors), 1);
  EXPECT_GE(host.Count(1), 3);
  EXPECT_GE(clock.SleptMs(), 3000u);
  host.hooks.clear();
  // While this process holds it, another process finds it busy.
  Hold("Other");
  EXPECT_EQ(CLockedBackupStorageArray::GetInstance().IsLocked(u"Other"), 1);
  EXPECT_EQ(CLockedBackupStorageArray::GetInstance().IsLocked(u"Third"), 0);
  storage.Close();
  EXPECT_EQ(storage.IsOpened(), 0);
}

// Takes the list lock of the destination locks within two seconds: exit code 0, else 1.
CUSTREL_TEST_HELPER(take_list_lock) {
  CLockSemaphore list(u"OrvantaLockedBackupStoragesLock", 1);
  if (list.Lock(2000) == 0) return 1;
  list.UnLock();
  return 0;
}

TEST_F(StorageLockTest, AfterFourHoursTheWaitGoesOnWithoutHoldingTheListLock) {
  Hold("Long");
  LockedStorage storage(set.StorageInfo, u"Long");
  std::atomic<int> result{-1};
  std::thread opener([&] {
    KStringArray errors;
    result = storage.Open(errors);
  });
  // 14,400 tests, one a second on the fake clock, then the wait without limit.
  for (int i = 0; i < 20000 && host.Count(1) < 14400; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host.Count(1), 14400);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Another process still gets the list lock while this one waits for the destination.
  EXPECT_EQ(custrel_test::RunHelper("take_list_lock"), 0);
  EXPECT_EQ(result, -1);
  EndHolder();
  opener.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(host.Count(1), 14400);
  storage.Close();
}

TEST_F(StorageLockTest, LocksAreSharedByNameAndReleasedOnFailure) {
  CLockedBackupStorageArray &locks = CLockedBackupStorageArray::GetInstance();
  // A backslash and an underscore name one lock.
  EXPECT_EQ(locks.GetLock(u"a\\b"), locks.GetLock(u"a_b"));
  EXPECT_NE(locks.GetLock(u"a_b"), locks.GetLock(u"A_b"));
  EXPECT_EQ(AsciiText(locks.GetLock(u"x\\y\\z")->GetName()), "Orvantax_y_z");

  // A failed DoOpen releases the lock at once: another process can take it.
  LockedStorage failing(set.StorageInfo, u"Shared");
  failing.failOpen = 1;
  KStringArray errors;
  EXPECT_EQ(failing.Open(errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  Hold("Shared");
  // And LockStorage, which does not wait, finds it busy.
  LockedStorage other(set.StorageInfo, u"Shared");
  EXPECT_EQ(other.LockStorage(u"Shared"), 0);
  EndHolder();
  EXPECT_EQ(other.LockStorage(u"Shared"), 1);
  // A copy holds no lock: destroying it leaves the original's lock held.
  {
    LockedStorage copy(other);
    (void)copy;
  }
  Hold("Shared2");
  EXPECT_EQ(locks.IsLocked(u"Shared2"), 1);
  EndHolder();

  // A kind without a lock name opens without a lock.
  LockedStorage free(set.StorageInfo, u"");
  EXPECT_EQ(free.Open(errors), 1);
  EXPECT_EQ(host.Count(1), 0);
}

// ---- catalog downloads ----

class CatalogDownloadTest : public custrel_test::StorageSessionTest {
 protected:
  // A zip archive with one entry and the comment, made by python's zipfile.
  void MakeZip(const std::string &path, const std::string &comment) {
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('files.txt', 'a catalog ' * 40)\n"
        "    z.comment = sys.argv[2].encode()\n";
    Python(script, {path, comment});
  }
  void Python(const std::string &script, const std::vector<std::string> &args) {
    int rc = -1;
    custrel_test::RunPythonScript(dir, script, args, &rc);
    ASSERT_EQ(rc, 0);
  }
  std::string LocalCatalog(const char16_t *name) {
    std::string path = custrel_test::NarrowAscii(set.GetCatalogFN(name)).substr(2);
    for (char &ch : path)
      if (ch == '\\') ch = '/';
    return path;
  }
};

class ListedStorage : public custrel_test::FolderStorage {
 public:
  using CBackupStorage::DownloadSingleMediaCatalogFiles;
  using FolderStorage::FolderStorage;
};

TEST_F(CatalogDownloadTest, CatalogsAreFetchedCheckedAndMirrored) {
  MakeZip(Remote("good.ocf"), "header\nAccounts");
  MakeZip(Remote("nofeed.ocf"), "Accounts");
  MakeZip(Remote("other.ocf"), "header\nAnother set");
  WriteBytes(Remote("notzip.ocf"), "plain bytes");
  WriteBytes(Remote("archive.zip"), "not a catalog");
  // A listed name that would lead out of the catalog folder is never fetched.
  MakeZip(Remote("..\\evil.ocf"), "header\nAccounts");
  // A local catalog that the destination no longer has.
  const std::string stale = LocalCatalog(u"stale.ocf");
  fs::create_directories(fs::path(stale).parent_path());
  WriteBytes(stale, "old");

  ListedStorage storage(&set.StorageInfo, dir.File("remote"));
  KStringArray files;
  EXPECT_EQ(storage.DownloadSingleMediaCatalogFiles(0, files), 0);
  // Only the set's own catalog is kept and listed; the others are deleted again.
  ASSERT_EQ(files.GetSize(), 1);
  EXPECT_EQ(std::u16string(files[0]), std::u16string(set.GetCatalogFN(u"good.ocf")));
  EXPECT_EQ(ReadBytes(LocalCatalog(u"good.ocf")), ReadBytes(Remote("good.ocf")));
  for (const char16_t *gone : {u"nofeed.ocf", u"other.ocf", u"notzip.ocf", u"archive.zip"})
    EXPECT_FALSE(fs::exists(LocalCatalog(gone))) << AsciiText(gone);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(fs::path(stale).parent_path().parent_path() / "evil.ocf"));
  EXPECT_NE(Log().find("not a plain file name, not fetched"), std::string::npos) << Log();
  EXPECT_NE(Log().find("REMOVED_FILE\t"), std::string::npos);
  EXPECT_NE(Log().find("stale.ocf"), std::string::npos);
  EXPECT_NE(Log().find("DOWNLOADED_FILE\t"), std::string::npos);
  EXPECT_NE(Log().find("other.ocf: the archive belongs to another backup set"), std::string::npos)
      << Log();
  EXPECT_EQ(host.Count(22), 4);
  EXPECT_EQ(host.Count(20), 4);
  EXPECT_EQ(host.Count(2), 1);  // the length of the one catalog that stays

  // With onlyChanged, a local copy of the listed size is listed without a fetch.
  host.messages.clear();
  files.RemoveAll();
  fs::remove(Remote("nofeed.ocf"));
  fs::remove(Remote("other.ocf"));
  fs::remove(Remote("notzip.ocf"));
  EXPECT_EQ(storage.DownloadCatalogFiles(1, files), 0);
  ASSERT_EQ(files.GetSize(), 1);
  EXPECT_EQ(host.Count(22), 0);
  EXPECT_EQ(host.Count(2), 0);
  EXPECT_EQ(host.Count(20), 0);

  // A host that cancels ends the walk.
  host.answers[1] = 0;
  files.RemoveAll();
  EXPECT_EQ(storage.DownloadCatalogFiles(0, files), 0);
  EXPECT_EQ(files.GetSize(), 0);
}

// A destination whose listing or downloads can be made to fail; a failed download leaves part
// of the file where it was to go.
class FlakyStorage : public ListedStorage {
 public:
  using ListedStorage::ListedStorage;
  int RestartFileListPosition(int refresh) override {
    return listingFails ? 0 : ListedStorage::RestartFileListPosition(refresh);
  }
  int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context,
                      int fullPath) override {
    const int listed = ListedStorage::GetNextFileName(file, cancelled, context, fullPath);
    if (listed != 0) last = custrel_test::NarrowAscii(file.Name);
    return listed;
  }
  int DownloadCurrentFile(const char16_t *local, KStringArray &errors) override {
    if (failDownloads.count(last) == 0) return ListedStorage::DownloadCurrentFile(local, errors);
    WriteBytes(custrel_test::DefaultHostPath(local), "part");
    return 0;
  }
  bool listingFails = false;
  std::set<std::string> failDownloads;
  std::string last;
};

// The set's local catalogs go only for a whole listing with every catalog in hand, and each one
// is replaced only by a fetched copy that passed the check.
TEST_F(CatalogDownloadTest, LocalCatalogsStayUnlessAWholeCheckedReplacementIsInHand) {
  struct Case {
    const char *what;
    bool listingFails, downloadFails, cancel, damagedRemote;
    bool staleRemoved;
    int result;  // a catalog that could not be fetched fails the download
  };
  const Case cases[] = {
      {"listing fails", true, false, false, false, false, 0},
      {"a download fails", false, true, false, false, false, HT_DOWNLOAD_FAILED},
      {"the host cancels", false, false, true, false, false, 0},
      {"the destination's copy is damaged", false, false, false, true, true, 0},
  };
  const std::string good = LocalCatalog(u"good.ocf"), stale = LocalCatalog(u"stale.ocf");
  fs::create_directories(fs::path(good).parent_path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.File("remote"));
    fs::create_directories(dir.File("remote"));
    if (c.damagedRemote) {
      WriteBytes(Remote("good.ocf"), "plain bytes");
    } else {
      MakeZip(Remote("good.ocf"), "header\nAccounts");
    }
    WriteBytes(good, "the local catalog");
    WriteBytes(stale, "a catalog the destination no longer lists");
    host.messages.clear();
    host.answers[1] = c.cancel ? 0 : 1;
    FlakyStorage storage(&set.StorageInfo, dir.File("remote"));
    storage.listingFails = c.listingFails;
    if (c.downloadFails) storage.failDownloads.insert("good.ocf");
    KStringArray files;
    const size_t logged = Log().size();
    EXPECT_EQ(storage.DownloadSingleMediaCatalogFiles(0, files), c.result);
    const std::string lines = Log().substr(logged);
    EXPECT_EQ(c.result != 0,
              lines.find("ERROR\tgood.ocf: the catalog could not be fetched") != std::string::npos)
        << lines;
    EXPECT_EQ(0, files.GetSize());
    EXPECT_EQ("the local catalog", ReadBytes(good));
    EXPECT_EQ(!c.staleRemoved, fs::exists(stale));
    // Nothing of a fetch stays beside the catalogs.
    for (const auto &entry : fs::directory_iterator(fs::path(good).parent_path()))
      EXPECT_EQ(".ocf", entry.path().extension().string()) << entry.path();
  }
  host.answers[1] = 1;
  EXPECT_NE(Log().find("The destination's catalogs were not all fetched"), std::string::npos)
      << Log();
}

TEST_F(CatalogDownloadTest, AnArchiveDeclaringAHugeSizeIsRefused) {
  // A zip whose central records claim about 4 GiB unpacked for each of three tiny entries
  // (python writes the archive, the test patches the declared sizes).
  const std::string script =
      "import struct, sys, zipfile\n"
      "p = sys.argv[1]\n"
      "with zipfile.ZipFile(p, 'w') as z:\n"
      "    for n in 'abc':\n"
      "        z.writestr(n, 'y')\n"
      "    z.comment = b'h\\nAccounts'\n"
      "b = bytearray(open(p, 'rb').read())\n"
      "c = b.find(b'PK\\x01\\x02')\n"
      "while c >= 0:\n"
      "    b[c+24:c+28] = struct.pack('<I', 0xFFFFFFF0)\n"
      "    c = b.find(b'PK\\x01\\x02', c + 4)\n"
      "open(p, 'wb').write(b)\n";
  Python(script, {Remote("huge.ocf")});
  ListedStorage storage(&set.StorageInfo, dir.File("remote"));
  KStringArray files;
  storage.DownloadCatalogFiles(0, files);
  EXPECT_EQ(files.GetSize(), 0);
  EXPECT_FALSE(fs::exists(LocalCatalog(u"huge.ocf")));
  EXPECT_NE(Log().find("huge.ocf: the archive declares"), std::string::npos) << Log();
}

// ---- quick download and the base answers ----

class QuickStorage : public custrel_test::FolderStorage {
 public:
  QuickStorage(CBackupStorageInfo *info, std::string folder, std::string archive)
      : FolderStorage(info, std::move(folder)), archive_(std::move(archive)) {
    m_QuickDownloadSource = u"source";
  }
  int QuickDownlloadPrepare() override {
    ++prepared;
    std::error_code ec;
    fs::copy_file(archive_, custrel_test::DefaultHostPath(m_QuickDownloadFile),
                  fs::copy_options::overwrite_existing, ec);
    return ec ? 0 : 1;
  }
  using CBackupStorage::GenerateTargetFileNameFromPathName;
  using CBackupStorage::QuickDownloadFile;
  const KString &QuickFile() const { return m_QuickDownloadFile; }
  int prepared = 0;

 private:
  std::string archive_;
};

TEST_F(CatalogDownloadTest, QuickDownloadTakesFilesFromThePreparedArchive) {
  const std::string archive = dir.File("quick.zip");
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('one.zip', 'first file ' * 100)\n"
      "    z.writestr('two.zip', 'second')\n";
  Python(script, {archive});
  QuickStorage storage(&set.StorageInfo, dir.File("remote"), archive);
  const std::u16string one = DefaultDrivePath(dir.File("local/one.zip"));
  const std::u16string two = DefaultDrivePath(dir.File("local/two.zip"));
  const std::u16string three = DefaultDrivePath(dir.File("local/three.zip"));
  EXPECT_EQ(storage.QuickDownloadFile(one.c_str(), 1100), 1);
  EXPECT_EQ(ReadBytes(dir.File("local/one.zip")).size(), 1100u);
  EXPECT_EQ(storage.QuickDownloadFile(two.c_str(), 99), 0);  // another size: not unpacked
  EXPECT_FALSE(fs::exists(dir.File("local/two.zip")));
  EXPECT_EQ(storage.QuickDownloadFile(three.c_str(), 1), 0);
  EXPECT_EQ(storage.prepared, 1);
  // Closing deletes the prepared archive.
  const std::string quick = custrel_test::DefaultHostPath(storage.QuickFile());
  EXPECT_TRUE(fs::exists(quick));
  storage.Close();
  EXPECT_FALSE(fs::exists(quick));
}

TEST_F(CatalogDownloadTest, BaseAnswersAndThePathMirror) {
  QuickStorage storage(&set.StorageInfo, dir.File("remote"), "");
  KString a, b;
  KStringArray errors;
  EXPECT_EQ(storage.DownloadRepairInformation(a, b, errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), "Cannot read repair information from this backup storage.");
  EXPECT_EQ(storage.DeleteCurrentFile(), 0);
  EXPECT_EQ(storage.IsSupportVerify(), 0);
  EXPECT_EQ(storage.GetLocalDownloadFolder(a), 0);
  EXPECT_EQ(storage.GetPreviousBackupSessionRemovalInformation(errors, 3), 0);
  int flag = 0;
  KString blocks;
  EXPECT_EQ(storage.ProcessBackupFile(u"s", u"n", nullptr, flag, nullptr, blocks, errors), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(storage.GetTransferMessageCode(), 19);

  struct Case {
    const char16_t *path, *root;
    char16_t separator;
    const char16_t *expected;
  };
  const Case cases[] = {
      {u"C:\\a\\f.txt", u"R", u'/', u"R/C/a/f.txt"},
      {u"\\\\srv\\share\\f", u"R/", u'/', u"R/srv/share/f"},
      {u"D:\\x", u"\\\\host\\copy\\", u'\\', u"\\\\host\\copy\\D\\x"},
      {u"f", u"", u'/', u"/f"},
  };
  for (const Case &c : cases) {
    char16_t buffer[256];
    char16_t *out = buffer;
    KString root(c.root);
    storage.GenerateTargetFileNameFromPathName(out, c.path, root, c.separator);
    EXPECT_EQ(std::u16string(buffer), c.expected);
    EXPECT_EQ(*out, 0);
    EXPECT_EQ(out, buffer + std::u16string(c.expected).size());
  }
}

}  // namespace
