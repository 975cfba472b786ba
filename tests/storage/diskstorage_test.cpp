// The disk destination on a mapped drive ("D:" is the test's folder): the destination folder of
// a setting, opening and its failures (a setting without a backslash, a folder that cannot be
// made, a read-only and a full file system, a writer unit that is not there), the writability
// probe, sending, listing, downloading and deleting, the purge and its limits, and the check of
// the files written.
#include "storage/diskstorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "storage/deletedlist.h"
#include "storage/storageinfo.h"
#include "support/destination_set.h"
#include "support/private_mount.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Answers every question with go on; a retry after a failed upload (code 13) only so many
// times.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++seen[code];
    return code == 13 ? (seen[code] <= retries ? 1 : 0) : 1;
  }
  std::mutex mutex;
  std::map<int, int> seen;
  int retries = 0;
};

class DiskStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fixture = std::make_unique<custrel_test::DestinationSet>(
        dir, "diskstorage-test",
        std::map<int, std::u16string>{{2575, u"The folder needs a backslash"},
                                      {3152, u"The CD-ROM drive cannot be written\nInsert a disk"},
                                      {3153, u"Checking the folder"},
                                      {3332, u"No backup disc in the writer\nInsert one"},
                                      {3373, u"Files written to the destination are missing"}},
        &host, CBackupStorageInfo::STORAGE_DISK, u"D:\\remote\\");
    set = fixture->set;
    ASSERT_TRUE(fixture->bound);
  }
  void TearDown() override { fixture.reset(); }
  void Folder(const std::u16string &folder) { set->StorageInfo.DiskDevice.Folder = folder.c_str(); }
  std::set<std::string> Names(const std::string &folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir.File(folder), ec))
      names.insert(entry.path().filename().string());
    return names;
  }
  // A local file to send, of the given size.
  std::u16string Local(const std::string &name, size_t size) {
    EXPECT_TRUE(WriteBytes(dir.File("local_" + name), std::string(size, 'x')));
    return custrel_test::DefaultDrivePath(dir.File("local_" + name));
  }

  TextTempFolder dir;
  Host host;
  std::unique_ptr<custrel_test::DestinationSet> fixture;
  CDirInfo *set = nullptr;
};

TEST_F(DiskStorageTest, DestinationFolderIsTheSettingUpToItsLastBackslash) {
  const struct {
    const char16_t *setting, *folder;
  } cases[] = {{u"D:\\Backup\\x", u"D:\\Backup\\"},
               {u"D:\\Backup\\", u"D:\\Backup\\"},
               {u"\\\\srv\\share\\b\\f.zip", u"\\\\srv\\share\\b\\"},
               {u"nobackslash", u""}};
  for (const auto &c : cases) {
    Folder(c.setting);
    CBackupStorageDisk disk(set->StorageInfo);
    EXPECT_EQ(AsciiText(disk.GetDestinationFolder()), AsciiText(c.folder)) << AsciiText(c.setting);
  }
}

// Each setting that cannot be opened gives its reason, and no folder appears where none could
// be made.
TEST_F(DiskStorageTest, OpenFailures) {
  ASSERT_TRUE(WriteBytes(dir.File("plain"), "a file, not a folder"));
  const struct {
    const char *name;
    const char16_t *setting;
    std::vector<std::string> reasons;  // empty: no reason of its own
  } cases[] = {
      {"no backslash", u"D:", {"The folder needs a backslash"}},
      {"below a file",
       u"D:\\plain\\sub\\",
       {AsciiText(GetSystemErrorText(pf::ERROR_PATH_NOT_FOUND))}},
      {"unmapped drive",
       u"Q:\\backup\\",
       {AsciiText(GetSystemErrorText(pf::ERROR_PATH_NOT_FOUND))}},
      {"short folder", u"D\\", {AsciiText(GetSystemErrorText(pf::ERROR_PATH_NOT_FOUND))}},
      {"writer unit that is not there", u"CD:Recorder\\", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Folder(c.setting);
    CBackupStorageDisk disk(set->StorageInfo);
    KStringArray errors;
    EXPECT_EQ(disk.Open(errors), 0);
    EXPECT_EQ(disk.IsOpened(), 0);
    std::vector<std::string> got;
    for (int i = 0; i < errors.GetSize(); ++i) got.push_back(AsciiText(errors[i]));
    EXPECT_EQ(got, c.reasons);
  }
  EXPECT_TRUE(fs::is_regular_file(dir.File("plain")));

  // The writer road without a unit: read-only with the lines of its message, nothing to send.
  Folder(u"CD:Recorder\\");
  CBackupStorageDisk writer(set->StorageInfo);
  KStringArray errors;
  EXPECT_EQ(writer.IsReadOnly(errors), 1);
  ASSERT_EQ(errors.GetSize(), 2);
  EXPECT_EQ(AsciiText(errors[0]), "No backup disc in the writer");
  EXPECT_EQ(AsciiText(errors[1]), "Insert one");
  EXPECT_EQ(writer.SendFile(Local("a", 3).c_str(), u"a", u"a", errors), 0);
  EXPECT_EQ(AsciiText(writer.GetLockSemaphoreName()), "");
}

// A folder written with '/' is taken as the file layer takes paths: a host path ("/srv/x/") as
// it is, a drive path ("D:/x/") with its drive. Either opens, holds the archives, lists and
// deletes them; the host's root is a drive root that is never purged.
TEST_F(DiskStorageTest, FoldersWrittenWithSlashesAreTakenAsTheFileLayerTakesThem) {
  const std::string host = dir.File("host path");
  const struct {
    std::u16string setting;
    std::string folder;  // the destination folder, in the engine's form
    std::string files;   // the host folder that receives the archives
  } cases[] = {
      // The drive table's longest root gives the letter: the test's folder is "D:".
      {std::u16string(host.begin(), host.end()) + u"/", "D:\\host path\\", "host path"},
      {u"D:/remote/sub/", "D:\\remote\\sub\\", "remote/sub"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    Folder(c.setting);
    CBackupStorageDisk disk(set->StorageInfo);
    EXPECT_EQ(AsciiText(disk.GetDestinationFolder()), c.folder);
    KStringArray errors;
    ASSERT_EQ(disk.Open(errors), 1) << (errors.GetSize() > 0 ? AsciiText(errors[0]) : "");
    ASSERT_EQ(disk.SendFile(Local("h", 12).c_str(), u"20260101_000000_00001.zip", u"x", errors), 1);
    EXPECT_EQ(ReadBytes(dir.File(c.files + "/20260101_000000_00001.zip")), std::string(12, 'x'));
    ASSERT_EQ(disk.RestartFileListPosition(1), 1);
    CDiskFileInfo file;
    ASSERT_EQ(disk.GetNextFileName(file, nullptr, nullptr, 0), 1);
    EXPECT_EQ(AsciiText(file.Name), "20260101_000000_00001.zip");
    EXPECT_EQ(disk.DeleteCurrentFile(), 1);
    EXPECT_FALSE(fs::exists(dir.File(c.files + "/20260101_000000_00001.zip")));
    disk.Close();
  }
  Folder(u"/");
  CBackupStorageDisk root(set->StorageInfo);
  EXPECT_EQ(AsciiText(root.GetDestinationFolder()), "C:\\");
  KStringArray errors;
  EXPECT_EQ(root.PurgeBackupStorage(errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), AsciiText(GetSystemErrorText(pf::ERROR_ACCESS_DENIED)));
}

TEST_F(DiskStorageTest, WritabilityProbeAndMissingFolder) {
  // A missing folder is made with its parents; the probe leaves nothing behind.
  Folder(u"D:\\deep\\er\\remote\\");
  {
    CBackupStorageDisk disk(set->StorageInfo);
    KStringArray errors;
    ASSERT_EQ(disk.Open(errors), 1);
    EXPECT_EQ(disk.IsOpened(), 1);
    EXPECT_EQ(AsciiText(disk.GetLockSemaphoreName()), "");  // a plain folder takes no lock
    EXPECT_TRUE(Names("deep/er/remote").empty());
  }
  // A probe file that was there is left in place, with its contents.
  ASSERT_TRUE(WriteBytes(dir.File("deep/er/remote/dskwrite.tmp"), "kept"));
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  EXPECT_EQ(disk.IsReadOnly(errors), 0);
  EXPECT_EQ(ReadBytes(dir.File("deep/er/remote/dskwrite.tmp")), "kept");
}

TEST_F(DiskStorageTest, ReadOnlyFileSystem) {
  fs::create_directories(dir.File("ro"));
  custrel_test::PrivateMount mount(dir.File("ro"), "size=64k", true);
  if (!mount.ok()) GTEST_SKIP() << mount.reason();
  Folder(u"D:\\ro\\");
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  EXPECT_EQ(disk.Open(errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), AsciiText(GetSystemErrorText(pf::ERROR_WRITE_PROTECT)));
  EXPECT_TRUE(Names("ro").empty());
}

// On a file system with too little room the upload fails with the disk-full text, after the
// host was asked whether to try again; nothing half-written stands under the target's name.
TEST_F(DiskStorageTest, FullFileSystem) {
  fs::create_directories(dir.File("full"));
  custrel_test::PrivateMount mount(dir.File("full"), "size=256k", false);
  if (!mount.ok()) GTEST_SKIP() << mount.reason();
  Folder(u"D:\\full\\");
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(disk.Open(errors), 1);
  uint64_t free = 0;
  ASSERT_EQ(disk.GetFreeBytes(free), 1);
  EXPECT_LE(free, 256u * 1024u);

  host.retries = 2;  // two more tries, then the host gives up
  EXPECT_EQ(disk.UploadFile(Local("big", 1 << 20).c_str(), u"20260101_000000_00001.dbf.0",
                            u"20260101_000000_00001.dbf", 0),
            0);
  EXPECT_EQ(host.seen[13], 3);
  EXPECT_TRUE(Names("full").empty());
  // The send itself, past the free-space test: the copy refuses, and leaves no file.
  EXPECT_EQ(disk.SendFile(Local("big2", 1 << 20).c_str(), u"x.0", u"x", errors), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_DISK_FULL);
  EXPECT_TRUE(Names("full").empty());
  // What fits goes.
  EXPECT_EQ(disk.UploadFile(Local("small", 1000).c_str(), u"small.0", u"small", 0), 1);
  EXPECT_EQ(Names("full"), std::set<std::string>{"small.0"});
}

// The disk destination with the SendFile uses that an upload allows, for the tests.
class DiskWithUse : public CBackupStorageDisk {
 public:
  using CBackupStorageDisk::CBackupStorageDisk;
  int SendMoving(const std::u16string &local, const char16_t *target, KStringArray &errors) {
    m_LocalFileUse = LOCAL_FILE_MOVE;
    const int sent = SendFile(local.c_str(), target, target, errors);
    m_LocalFileUse = LOCAL_FILE_COPY;
    return sent;
  }
};

std::pair<uint64_t, uint64_t> Identity(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

unsigned Mode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// On the local volume's file system the sender's own volume takes the target's place as the
// file it is (a file that may change later is copied, as everywhere).
TEST_F(DiskStorageTest, TheSendersOwnVolumeTakesTheTargetsPlaceOnItsFileSystem) {
  fs::create_directories(dir.File("one"));
  custrel_test::PrivateMount mount(dir.File("one"), "size=4m", false);
  if (!mount.ok()) GTEST_SKIP() << mount.reason();
  fs::create_directories(dir.File("one/queue"));
  fs::create_directories(dir.File("one/remote"));
  Folder(u"D:\\one\\remote\\");
  DiskWithUse disk(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(disk.Open(errors), 1);
  const std::string volume = dir.File("one/queue/v1.dat");
  std::string bytes(700 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  ASSERT_TRUE(WriteBytes(volume, bytes));
  ASSERT_EQ(chmod(volume.c_str(), 0644), 0);
  const std::u16string local = custrel_test::DefaultDrivePath(volume);

  ASSERT_EQ(disk.UploadFile(local.c_str(), u"copied.0", u"copied", 0), 1);
  EXPECT_NE(Identity(dir.File("one/remote/copied.0")), Identity(volume));
  EXPECT_EQ(ReadBytes(dir.File("one/remote/copied.0")), bytes);
  EXPECT_EQ(Mode(dir.File("one/remote/copied.0")), 0600u);
  ASSERT_TRUE(fs::remove(dir.File("one/remote/copied.0")));

  // The sender's own: it arrives whole, as the same file, under the owner-only mode a copy has;
  // the local name stays until the sender removes it.
  disk.SetLocalFilesDisposable(1);
  ASSERT_EQ(disk.UploadFile(local.c_str(), u"20260101_000000_00001.dbf.0",
                            u"20260101_000000_00001.dbf", 0),
            1);
  const std::string target = dir.File("one/remote/20260101_000000_00001.dbf.0");
  EXPECT_EQ(Identity(target), Identity(volume));
  EXPECT_EQ(ReadBytes(target), bytes);
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(disk.GetWrittenFiles().GetCount(), 2u);
  ASSERT_TRUE(fs::remove(volume));
  EXPECT_EQ(ReadBytes(target), bytes);

  // Sent again after a send whose end the host did not hear: the link stands there already.
  const std::string again = dir.File("one/queue/v2.dat");
  ASSERT_TRUE(WriteBytes(again, "second volume"));
  fs::create_hard_link(again, dir.File("one/remote/again.0"));
  EXPECT_EQ(disk.UploadFile(custrel_test::DefaultDrivePath(again).c_str(), u"again.0", u"again", 0),
            1);
  EXPECT_EQ(ReadBytes(dir.File("one/remote/again.0")), "second volume");

  // An older file of the name is replaced whole, and the new one is the user's alone, as a copy
  // over it would be.
  ASSERT_TRUE(WriteBytes(dir.File("one/remote/hotcopy.zip"), "the old one"));
  ASSERT_EQ(chmod(dir.File("one/remote/hotcopy.zip").c_str(), 0640), 0);
  const std::string third = dir.File("one/queue/v3.dat");
  ASSERT_TRUE(WriteBytes(third, "the new one"));
  EXPECT_EQ(disk.UploadFile(custrel_test::DefaultDrivePath(third).c_str(), u"hotcopy.zip",
                            u"hotcopy.zip", 0),
            1);
  EXPECT_EQ(ReadBytes(dir.File("one/remote/hotcopy.zip")), "the new one");
  EXPECT_EQ(Mode(dir.File("one/remote/hotcopy.zip")), 0600u);

  // The file sent onto itself is still refused.
  EXPECT_EQ(disk.SendFile(u"D:\\one\\remote\\again.0", u"again.0", u"again", errors), 0);
  EXPECT_EQ(ReadBytes(dir.File("one/remote/again.0")), "second volume");
  EXPECT_EQ(Names("one/remote"),
            (std::set<std::string>{"20260101_000000_00001.dbf.0", "again.0", "hotcopy.zip"}));

  // The upload's own temporary copy moves: its name goes, its file stands at the target.
  const std::string copy = dir.File("one/queue/v4.pgp");
  ASSERT_TRUE(WriteBytes(copy, bytes));
  const auto before = Identity(copy);
  ASSERT_EQ(disk.SendMoving(custrel_test::DefaultDrivePath(copy), u"moved.0.pgp", errors), 1);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Identity(dir.File("one/remote/moved.0.pgp")), before);
  EXPECT_EQ(ReadBytes(dir.File("one/remote/moved.0.pgp")), bytes);
}

// A destination on another file system than the local volume takes a copy of it, whole.
TEST_F(DiskStorageTest, AnotherFileSystemTakesACopyOfTheSendersOwnVolume) {
  fs::create_directories(dir.File("other"));
  custrel_test::PrivateMount mount(dir.File("other"), "size=2m", false);
  if (!mount.ok()) GTEST_SKIP() << mount.reason();
  Folder(u"D:\\other\\");
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(disk.Open(errors), 1);
  disk.SetLocalFilesDisposable(1);
  const std::u16string local = Local("volume", 300000);
  ASSERT_EQ(disk.UploadFile(local.c_str(), u"v.0", u"v", 0), 1);
  EXPECT_NE(Identity(dir.File("other/v.0")), Identity(dir.File("local_volume")));
  EXPECT_EQ(ReadBytes(dir.File("other/v.0")), std::string(300000, 'x'));
  EXPECT_EQ(ReadBytes(dir.File("local_volume")), std::string(300000, 'x'));
}

TEST_F(DiskStorageTest, SendListDownloadAndDelete) {
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(disk.Open(errors), 1);
  // The target's file-name part names the file in the destination folder.
  ASSERT_EQ(disk.SendFile(Local("a", 10).c_str(), u"sub\\a.zip", u"a.zip", errors), 1);
  ASSERT_EQ(disk.SendFile(Local("b", 20).c_str(), u"b.zip", u"b.zip", errors), 1);
  ASSERT_EQ(disk.SendFile(Local("c", 30).c_str(), u"c.zip", u"c.zip", errors), 1);
  // A file sent onto itself is refused and stays whole.
  EXPECT_EQ(disk.SendFile(u"D:\\remote\\c.zip", u"c.zip", u"c.zip", errors), 0);
  EXPECT_EQ(ReadBytes(dir.File("remote/c.zip")), std::string(30, 'x'));
  fs::create_directories(dir.File("remote/folder"));  // folders are not listed
  // Host names that a Windows path could not hold: as paths they would lead elsewhere.
  ASSERT_TRUE(WriteBytes(dir.File("remote/..\\escape"), "x"));
  ASSERT_TRUE(WriteBytes(dir.File("remote/x:y"), "x"));
  EXPECT_EQ(Names("remote"),
            (std::set<std::string>{"a.zip", "b.zip", "c.zip", "folder", "..\\escape", "x:y"}));

  ASSERT_EQ(disk.RestartFileListPosition(1), 1);
  fs::remove(dir.File("remote/b.zip"));  // gone between the listing and the walk: skipped
  std::map<std::string, int64_t> listed;
  CDiskFileInfo file;
  while (disk.GetNextFileName(file, nullptr, nullptr, 0) != 0)
    listed[AsciiText(file.Name)] = file.Stat.st_size;
  EXPECT_EQ(listed, (std::map<std::string, int64_t>{{"a.zip", 10}, {"c.zip", 30}}));

  // Full paths with '/'; the download copies the file last returned.
  ASSERT_EQ(disk.RestartFileListPosition(0), 1);
  ASSERT_EQ(disk.GetNextFileName(file, nullptr, nullptr, 1), 1);
  EXPECT_EQ(AsciiText(file.Name), "D:/remote/a.zip");
  const std::u16string back = custrel_test::DefaultDrivePath(dir.File("back.zip"));
  ASSERT_EQ(disk.DownloadCurrentFile(back.c_str(), errors), 1);
  EXPECT_EQ(ReadBytes(dir.File("back.zip")), std::string(10, 'x'));
  KString folder;
  EXPECT_EQ(disk.GetLocalDownloadFolder(folder), 1);
  EXPECT_EQ(AsciiText(folder), "D:\\remote\\");

  // Deleting the file last returned; the set's list of deleted archives keeps its name.
  ASSERT_EQ(disk.DeleteCurrentFile(), 1);
  EXPECT_FALSE(fs::exists(dir.File("remote/a.zip")));
  EXPECT_TRUE(CDeletedArchiveList(set).Contains(u"a.zip"));
  EXPECT_FALSE(CDeletedArchiveList(set).Contains(u"c.zip"));
  EXPECT_TRUE(fs::exists(dir.File("remote/..\\escape")));
  // A cancel callback that answers nonzero ends the walk.
  ASSERT_EQ(disk.RestartFileListPosition(0), 1);
  EXPECT_EQ(disk.GetNextFileName(
                file, [](void *) { return 1; }, nullptr, 0),
            0);
}

TEST_F(DiskStorageTest, DeleteIsRefusedBeforeAListingAndOnARelativeFolder) {
  const struct {
    const char16_t *setting;
    bool list;
    DWORD error;
  } cases[] = {{u"D:\\remote\\", false, pf::ERROR_INVALID_HANDLE},
               {u"remote\\", true, pf::ERROR_ACCESS_DENIED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(AsciiText(c.setting));
    Folder(c.setting);
    CBackupStorageDisk disk(set->StorageInfo);
    if (c.list) {
      fs::create_directories(dir.File("remote"));
      ASSERT_TRUE(WriteBytes(dir.File("remote/a.zip"), "a"));
      // The relative folder is taken from the current folder: list the test's own.
      const fs::path before = fs::current_path();
      fs::current_path(dir.path());
      ASSERT_EQ(disk.RestartFileListPosition(1), 1);
      CDiskFileInfo file;
      const int listed = disk.GetNextFileName(file, nullptr, nullptr, 0);
      fs::current_path(before);
      ASSERT_EQ(listed, 1);
    }
    pf::SetLastError(0);
    EXPECT_EQ(disk.DeleteCurrentFile(), 0);
    EXPECT_EQ(pf::GetLastError(), c.error);
  }
  EXPECT_TRUE(fs::exists(dir.File("remote/a.zip")));
}

// The purge removes the set's archives, catalogs and set files of the folder, never another
// file of it, never a folder below it, and never anything of a drive or share root.
TEST_F(DiskStorageTest, PurgeRemovesOnlyTheSetsFiles) {
  set->StorageInfo.ArchiveFileName = u"C:\\data\\Ledger.zip";
  fs::create_directories(dir.File("remote/keep"));
  const std::vector<std::string> ours = {"20260101_120000_00001.dbf.0",
                                         "20260101_120000_00002.dbf.3.pgp",
                                         "20260101_120000_00003.ocf",
                                         "backup.ocf",
                                         "hotcopy.dat",
                                         "repair.rep",
                                         "Ledger.zip",
                                         "Ledger.zip.001"};
  const std::vector<std::string> theirs = {"notes.txt", "2026_photos.jpg", "Ledger.zipper",
                                           "keep/20260101_120000_00009.dbf.0"};
  for (const std::string &name : ours) ASSERT_TRUE(WriteBytes(dir.File("remote/" + name), "o"));
  for (const std::string &name : theirs) ASSERT_TRUE(WriteBytes(dir.File("remote/" + name), "t"));
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(disk.PurgeBackupStorage(errors), 1);
  EXPECT_EQ(errors.GetSize(), 0);
  EXPECT_EQ(Names("remote"),
            (std::set<std::string>{"notes.txt", "2026_photos.jpg", "Ledger.zipper", "keep"}));
  EXPECT_TRUE(fs::exists(dir.File("remote/keep/20260101_120000_00009.dbf.0")));

  // Roots are refused outright.
  ASSERT_TRUE(WriteBytes(dir.File("backup.ocf"), "root"));
  for (const char16_t *root : {u"D:\\", u"D:\\x.zip", u"\\\\srv\\share\\"}) {
    SCOPED_TRACE(AsciiText(root));
    Folder(root);
    CBackupStorageDisk rootDisk(set->StorageInfo);
    KStringArray refused;
    EXPECT_EQ(rootDisk.PurgeBackupStorage(refused), 0);
    EXPECT_GE(refused.GetSize(), 1);
  }
  EXPECT_TRUE(fs::exists(dir.File("backup.ocf")));
}

// The end-of-session check reports a missing file and a file of the wrong size, once each.
TEST_F(DiskStorageTest, VerifyWrittenFilesReportsMissingAndShortFiles) {
  CBackupStorageDisk disk(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(disk.Open(errors), 1);
  for (const char *name : {"a.zip", "b.zip", "c.zip"})
    ASSERT_EQ(disk.UploadFile(Local(name, 100).c_str(), Wide(name).c_str(), Wide(name).c_str(), 0),
              1);
  // The set database is never checked.
  ASSERT_EQ(disk.UploadFile(Local("db", 100).c_str(), u"hotcopy.dat", u"hotcopy.dat", 0), 1);
  fs::remove(dir.File("remote/a.zip"));
  fs::remove(dir.File("remote/hotcopy.dat"));
  ASSERT_TRUE(WriteBytes(dir.File("remote/b.zip"), "short"));
  EXPECT_EQ(disk.VerifyWrittenFiles(), 2u);
  EXPECT_EQ(disk.VerifyWrittenFiles(), 0u);  // the list was emptied
}

}  // namespace
