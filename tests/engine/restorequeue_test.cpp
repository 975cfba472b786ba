// The restore queues: plain-files sets backed up in real sessions (a full one and differential
// ones) and restored through the queues, judged by cmp: over the library's disk destination
// into a new folder (plainly and encrypted by the module, a wrong password first), over a tape
// that lists its volumes out of order, and with a volume gone from the destination (the copy of
// the current file put back). Beside them the order of a file's volumes, a request without
// files, names of a listing that would leave the download folder, the user's copies in a local
// folder, a damaged volume on a tape, copies refused or met interleaved, independent files
// applied at once, the SQL Server reader's handshake, and the zero bytes that Blowfish leaves
// behind a decoded volume.
#include "engine/restoreinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/securityprovider.h"
#include "connectors/mssql/mssql.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/cipherpadding.h"
#include "engine/configuration.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/dravonelvolume.h"
#include "foundation/fileapi.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"
#include "support/diff_copies.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/plain_files.h"
#include "support/plain_sessions.h"
#include "support/storage_session.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace eng = custrel::engine;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::DefaultHostPath;
using custrel_test::FailingDownloadStorage;
using custrel_test::FolderStorage;
using custrel_test::Header;
using custrel_test::NarrowAscii;
using custrel_test::Noise;
using custrel_test::PlainFiles;
using custrel_test::ReadBytes;
using custrel_test::Record;
using custrel_test::RunCommand;
using custrel_test::ScriptedHost;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The kind of destination the factory makes for the set's disk type.
enum class Kind { kFolder, kFailingDownloads, kTape, kNone };
Kind g_kind = Kind::kFolder;
std::string g_remote;
std::atomic<int> g_opened{0};
std::atomic<int> g_listings{0};

// A tape: the folder's files, listed in reverse order of their names, read once from the start.
class TapeStorage : public FolderStorage {
 public:
  using FolderStorage::FolderStorage;
  int IsSequentialAccess() override { return 1; }
  int RestartFileListPosition(int refresh) override {
    ++g_listings;
    const int done = FolderStorage::RestartFileListPosition(refresh);
    std::vector<std::string> names;
    CDiskFileInfo file;
    while (FolderStorage::GetNextFileName(file, nullptr, nullptr, 0) != 0)
      names.push_back(NarrowAscii(file.Name));
    std::sort(names.rbegin(), names.rend());
    order = names;
    at = 0;
    return done;
  }
  int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context, int) override {
    if (cancelled != nullptr && cancelled(context) != 0) return 0;
    if (at >= order.size()) return 0;
    // Position the folder's listing on the name, so that its download takes that file.
    FolderStorage::RestartFileListPosition(0);
    CDiskFileInfo listed;
    while (FolderStorage::GetNextFileName(listed, nullptr, nullptr, 0) != 0)
      if (NarrowAscii(listed.Name) == order[at]) break;
    file = listed;
    ++at;
    return 1;
  }
  std::vector<std::string> order;
  size_t at = 0;
};

CBackupStorage *MakeDestination(CBackupStorageInfo &info) {
  if (info.StorageType != CBackupStorageInfo::STORAGE_DISK) return nullptr;
  ++g_opened;
  if (g_kind == Kind::kNone) return nullptr;
  if (g_kind == Kind::kTape) return new TapeStorage(&info, g_remote);
  if (g_kind == Kind::kFailingDownloads) return new FailingDownloadStorage(&info, g_remote);
  return new FolderStorage(&info, g_remote);
}

std::string GetShortName(const KString &path) {
  const std::string name = NarrowAscii(path);
  return name.substr(name.find_last_of("\\/") + 1);
}

// A compressed plain-stream volume of the bytes.
bool WriteVolume(const std::string &path, const std::string &bytes) {
  CDravonelVolume volume;
  const std::u16string name = DefaultDrivePath(path);
  return volume.Create(name.c_str(), 6, CDravonelVolume::PLAIN_STREAM) != 0 &&
         volume.Write(bytes.data(), static_cast<unsigned>(bytes.size()), 1) != 0 &&
         volume.Close() != 0;
}

// A chosen file of the request with one version (full unless told) of so many volumes.
CRestoreInfo::CFileInfo *ChooseFile(CRestoreInfo &request, const char16_t *source, int type,
                                    const char16_t *archive, int volumes, int differential = 0) {
  auto *file = request.GetFiles().Add(new CRestoreInfo::CFileInfo);
  file->SourceName = source;
  file->FileType = type;
  file->Selected = 1;
  file->AddNewVersion(archive, u"tag", differential, volumes);
  return file;
}

bool SameFiles(const std::string &a, const std::string &b) {
  int rc = -1;
  RunCommand("cmp -s '" + a + "' '" + b + "'", &rc);
  return rc == 0;
}

class RestoreQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_remote = dir.File("remote");
    g_kind = Kind::kFolder;
    g_opened = 0;
    g_listings = 0;
    sessions.Start(dir, "restorequeue-test",
                   {{2461, u"Restore"},
                    {27091, u"The volume %s cannot be restored"},
                    {2980, u"The destination cannot be opened"},
                    {374, u"No encryption provider is available"},
                    {2493, u"The archive %s cannot be decoded"},
                    {27097, u"Applying %s to %s"}},
                   {"session1", "session2"}, &MakeDestination);
    set = sessions.set;
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
    // Answers of the host that would otherwise retry for ever.
    host.answers[PM_ARCHIVES_MISSING] = 5;
    host.answers[PM_VOLUME_NOT_RESTORED] = 0;
    host.answers[PM_DECODE_RETRY] = 0;
  }
  void TearDown() override { sessions.Stop(); }

  int Backup(int type) { return sessions.Backup(type); }
  // The set held for a run of the queues by hand, with its log open; and let go.
  void Open(const char16_t *title) {
    ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set->SetMainCatalogFileName();
    set->OpenLog(title);
  }
  void Close() {
    set->CloseLog();
    set->UnLockBackupSet();
  }
  struct Chosen {
    const char *name;  // in the folder "restored", backed up as the archive of that name
    int volumes;
    int differential = 0;
  };
  // Binds the request to the set, lets it look in the folder "local" (when asked), chooses the
  // files with one version each and queues them: the number of queues.
  int QueueFiles(CRestoreInfo &request, const std::vector<Chosen> &files, bool local = true) {
    request.SetCommonInternalVariables(set);
    if (local) request.LocalFolder = DefaultDrivePath(dir.File("local")).c_str();
    for (const Chosen &file : files) {
      const std::string name = file.name;
      ChooseFile(request, DefaultDrivePath(dir.File("restored/" + name)).c_str(), 3,
                 std::u16string(name.begin(), name.end()).c_str(), file.volumes, file.differential);
    }
    return set->DBPrepareRestoreFileQueueByCertainFileType(request, 3);
  }
  // The host's standing answer to a message, changed while the run may ask it.
  void Answer(int code, unsigned answer) {
    std::lock_guard<std::mutex> guard(host.mutex);
    host.answers[code] = answer;
  }
  void Write(const std::string &name, const std::string &bytes) {
    ASSERT_TRUE(WriteBytes(dir.File("files/" + name), bytes));
  }
  // Keeps the files as they are now in a folder of their own.
  void Snapshot(const std::string &folder) {
    for (const auto &entry : fs::directory_iterator(dir.File("files")))
      fs::copy_file(entry.path(), dir.File(folder + "/" + entry.path().filename().string()),
                    fs::copy_options::overwrite_existing);
  }
  // Three sessions: a full one and two differential ones, with files that grow, shrink, change
  // in places and stay; sizes that are not multiples of 2,048.
  void BackUpThreeTimes() {
    Write("grows.dbf", Noise(70001, 1));
    Write("shrinks.dbf", Noise(200001, 2));
    Write("changes.dbf", Noise(100007, 3));
    Write("stays.dbf", Noise(131073, 4));
    // Under the patch database's 65,536-byte head a file is copied whole in every session.
    Write("small.dbf", Noise(5001, 6));
    ASSERT_EQ(Backup(0), 1) << Log();
    Snapshot("session1");
    std::string changes = ReadBytes(dir.File("files/changes.dbf"));
    for (size_t i = 5000; i < 5100; ++i) changes[i] = 'x';
    Write("changes.dbf", changes);
    Write("grows.dbf", Noise(70001, 1) + Noise(9000, 5));
    ASSERT_EQ(Backup(1), 1) << Log();
    Snapshot("session2");
    changes[100006] = 'y';
    changes[70000] = 'z';
    Write("changes.dbf", changes);
    Write("shrinks.dbf", Noise(200001, 2).substr(0, 150003));
    Write("small.dbf", Noise(3003, 7));
    ASSERT_EQ(Backup(1), 1) << Log();
  }
  std::string Log() { return sessions.Log(); }
  std::vector<std::string> LinesOf(const std::string &type) { return sessions.LinesOf(type); }
  std::vector<std::string> TemporaryFiles() { return sessions.TemporaryFiles(); }
  // The volumes of a file in the destination, session after session, as the catalogs name them
  // (with ".pgp" where the destination holds them encrypted).
  std::vector<std::string> VolumesOf(const std::string &file) {
    KStringArray catalogs;
    set->GetCatalogFiles(catalogs);
    std::vector<std::string> names;
    for (int c = 0; c < catalogs.GetSize(); ++c) {
      COracleCatalogFile catalog;
      if (catalog.Load(catalogs[c]) == 0) continue;
      for (COracleBackedUpFileInfo *entry = catalog.GetFirstBackedFile(); entry != nullptr;
           entry = catalog.GetNextBackedFile()) {
        const std::string source = NarrowAscii(entry->SourceName);
        if (source.size() < file.size() ||
            source.compare(source.size() - file.size(), file.size(), file) != 0)
          continue;
        for (int v = 0; v < entry->VolumeCount; ++v) {
          std::string name = NarrowAscii(entry->ArchiveName) + "." + std::to_string(v);
          if (!fs::exists(g_remote + "/" + name)) name += ".pgp";
          names.push_back(name);
        }
      }
    }
    return names;
  }
  // Restores the last restore point into the folder "restored" and compares every file.
  void RestoreIntoANewFolder(CRestoreInfo &request) {
    plain.restoreFolder = dir.File("restored");
    const std::vector<std::string> before = TemporaryFiles();
    ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
    for (const char *name : {"grows.dbf", "shrinks.dbf", "changes.dbf", "stays.dbf", "small.dbf"})
      EXPECT_TRUE(SameFiles(dir.File(std::string("restored/") + name),
                            dir.File(std::string("files/") + name)))
          << name;
    EXPECT_EQ(plain.restored.size(), 5u);
    EXPECT_TRUE(LinesOf("ERROR").empty()) << Log();
    EXPECT_EQ(TemporaryFiles(), before);
  }

  TextTempFolder dir{"restorequeue"};
  custrel_test::PlainSessions sessions;
  PlainFiles &plain = sessions.plain;
  ScriptedHost host;
  CDirInfo *set = nullptr;
};

TEST_F(RestoreQueueTest, ThreeSessionsComeBackIntoANewFolderFromTheDiskDestination) {
  custrel::storage::SetStorageFactory(nullptr);
  BackUpThreeTimes();
  CRestoreInfo request;
  RestoreIntoANewFolder(request);
  // The sources were not touched, and nothing was missing.
  EXPECT_EQ(host.Count(PM_ARCHIVES_MISSING), 0);
}

TEST_F(RestoreQueueTest, EncryptedSessionsDecodeOnceTheHostGivesTheRightPassword) {
  {
    CCustrelCryptProvider provider;
    ASSERT_EQ(provider.IsAvailable(), 1);
    ASSERT_NE(provider->GenerateKey(u"ledger-key", u"right horse", 0, 0), 0);
  }
  set->StorageInfo.Security.KeyName = u"ledger-key";
  set->StorageInfo.Security.Password = u"right horse";
  BackUpThreeTimes();
  for (const std::string &name : VolumesOf("stays.dbf"))
    EXPECT_EQ(name.substr(name.size() - 4), ".pgp") << name;
  CRestoreInfo request;
  request.Security.KeyName = u"ledger-key";
  request.Security.Password = u"wrong horse";
  // The first decoding fails; the host mends the password and has it tried again.
  host.answers.erase(PM_DECODE_RETRY);
  host.hooks[PM_DECODE_RETRY] = [&](long) { request.Security.Password = u"right horse"; };
  RestoreIntoANewFolder(request);
  EXPECT_EQ(host.Count(PM_DECODE_RETRY), 1);
}

TEST_F(RestoreQueueTest, ATapeThatListsVolumesOutOfOrderTakesASecondPass) {
  Write("orders.dbf", Noise(140001, 7));
  ASSERT_EQ(Backup(0), 1) << Log();
  std::string orders = ReadBytes(dir.File("files/orders.dbf"));
  orders[77777] = 'q';
  Write("orders.dbf", orders);
  ASSERT_EQ(Backup(1), 1) << Log();
  ASSERT_EQ(VolumesOf("orders.dbf").size(), 2u);

  g_kind = Kind::kTape;
  g_listings = 0;
  plain.restoreFolder = dir.File("restored");
  CRestoreInfo request;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
  EXPECT_TRUE(SameFiles(dir.File("restored/orders.dbf"), dir.File("files/orders.dbf")));
  // The differential volume comes first on the tape: the second pass brings the rest.
  EXPECT_EQ(g_listings.load(), 2);
  EXPECT_EQ(host.Count(PM_ARCHIVES_MISSING), 0);
  EXPECT_TRUE(LinesOf("ERROR").empty()) << Log();
}

TEST_F(RestoreQueueTest, AMissingVolumeIsNamedAndTheTargetKeepsTheLastGoodVersion) {
  BackUpThreeTimes();
  const std::vector<std::string> volumes = VolumesOf("changes.dbf");
  ASSERT_EQ(volumes.size(), 3u);
  fs::remove(g_remote + "/" + volumes[2]);
  host.answers[PM_ARCHIVES_MISSING] = 3;  // give up
  plain.restoreFolder = dir.File("restored");
  CRestoreInfo request;
  EXPECT_EQ(set->RunRestore(request, &host), 1);
  EXPECT_EQ(LinesOf("NOT_FOUND_BACKUP_ARCHIVE"),
            std::vector<std::string>{"NOT_FOUND_BACKUP_ARCHIVE\t" + volumes[2]});
  EXPECT_TRUE(SameFiles(dir.File("restored/changes.dbf"), dir.File("session2/changes.dbf")));
  for (const char *name : {"grows.dbf", "shrinks.dbf", "stays.dbf"})
    EXPECT_TRUE(SameFiles(dir.File(std::string("restored/") + name),
                          dir.File(std::string("files/") + name)))
        << name;
  // The host was shown exactly that name.
  ASSERT_EQ(host.Count(PM_ARCHIVES_MISSING), 1);
}

// A full copy of a file that begins with the bytes of a differential copy's header is still a
// full copy: the catalog says so, and it comes back whole; so does an empty file (an empty
// volume).
TEST_F(RestoreQueueTest, TheCatalogNotTheBytesSaysWhatACopyIs) {
  Write("header.dbf", std::string("\x4F\x50\x34\xE2\x00\x08", 6) + Noise(4 * 2048 - 6, 8));
  Write("empty.dbf", "");
  ASSERT_EQ(Backup(0), 1) << Log();
  plain.restoreFolder = dir.File("restored");
  CRestoreInfo request;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
  for (const char *name : {"header.dbf", "empty.dbf"})
    EXPECT_TRUE(SameFiles(dir.File(std::string("restored/") + name),
                          dir.File(std::string("files/") + name)))
        << name;
  EXPECT_TRUE(LinesOf("ERROR").empty()) << Log();
}

// A volume that fails stops its file there: the volume after it is not applied on its own.
TEST_F(RestoreQueueTest, AVolumeAfterAFailedOneIsNotApplied) {
  fs::create_directories(dir.File("local"));
  // A zlib header, then bytes that inflate refuses.
  ASSERT_TRUE(WriteBytes(dir.File("local/a.dbf.0"), std::string("\x78\x9c", 2) + Noise(4096, 6)));
  ASSERT_TRUE(WriteVolume(dir.File("local/a.dbf.1"), Noise(2048, 7)));
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set->SetMainCatalogFileName();
  set->OpenLog(u"Order");
  CRestoreInfo request;
  ASSERT_EQ(QueueFiles(request, {{"a.dbf", 2}}), 1);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_INCOMPLETE);
  EXPECT_EQ(request.GetQueues().GetHeadNode()->item->GetRestoredCount(), 0);
  // The applier's own line, then the volume's; nothing of the volume after it.
  const std::vector<std::string> errors = LinesOf("ERROR");
  ASSERT_EQ(errors.size(), 2u) << Log();
  EXPECT_EQ(errors[1], "ERROR\tThe volume a.dbf.0 cannot be restored");
  request.DeleteAllInternalInfo();
  set->CloseLog();
  set->UnLockBackupSet();
}

// A destination that cannot be opened: the reasons are logged, and the host gives the run up.
TEST_F(RestoreQueueTest, ADestinationThatDoesNotOpenLeavesEveryVolumeMissing) {
  Write("orders.dbf", Noise(5000, 1));
  ASSERT_EQ(Backup(0), 1) << Log();
  const std::vector<std::string> volumes = VolumesOf("orders.dbf");
  ASSERT_EQ(volumes.size(), 1u);
  g_kind = Kind::kNone;
  host.answers[PM_ARCHIVES_MISSING] = 3;
  plain.restoreFolder = dir.File("restored");
  CRestoreInfo request;
  EXPECT_EQ(set->RunRestore(request, &host), 1);
  EXPECT_EQ(LinesOf("NOT_FOUND_BACKUP_ARCHIVE"),
            std::vector<std::string>{"NOT_FOUND_BACKUP_ARCHIVE\t" + volumes[0]});
  const std::vector<std::string> errors = LinesOf("ERROR");
  ASSERT_FALSE(errors.empty()) << Log();
  EXPECT_EQ(errors.front(), "ERROR\tThe destination cannot be opened") << Log();
  EXPECT_FALSE(fs::exists(dir.File("restored/orders.dbf")));
}

TEST_F(RestoreQueueTest, ARequestWithoutFilesOpensNoDestination) {
  CRestoreInfo request;
  request.SetCommonInternalVariables(set);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_DONE);
  EXPECT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 3), 0);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_DONE);
  EXPECT_EQ(g_opened.load(), 0);
}

// A file's volumes run from its oldest version to its newest; only chosen files of the type
// asked for are queued, and an archive name that is no plain file name queues nothing.
TEST_F(RestoreQueueTest, TheVolumesOfAFileRunFromItsOldestVersion) {
  struct Version {
    const char16_t *archive;
    int differential, volumes;
  };
  const struct {
    const char *what;
    int type, selected;
    std::vector<Version> versions;  // newest first, as the catalogs give them
    std::vector<std::string> expected;
  } cases[] = {
      {"full, differential, differential",
       3,
       1,
       {{u"archive3", 1, 1}, {u"archive2", 1, 1}, {u"archive1", 0, 2}},
       {"archive1.0", "archive1.1", "archive2.0", "archive3.0"}},
      {"not chosen", 3, 0, {{u"archive1", 0, 1}}, {}},
      {"another type", 4, 1, {{u"archive1", 0, 1}}, {}},
      {"an archive name with a folder", 3, 1, {{u"..\\archive1", 0, 1}}, {}},
      {"no volumes", 3, 1, {{u"archive1", 0, 0}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CRestoreInfo request;
    request.SetCommonInternalVariables(set);
    auto *file = request.GetFiles().Add(new CRestoreInfo::CFileInfo);
    file->SourceName = u"C:\\data\\orders.dbf";
    file->FileType = c.type;
    file->Selected = c.selected;
    for (const Version &v : c.versions)
      file->AddNewVersion(v.archive, u"tag", v.differential, v.volumes);
    EXPECT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 3),
              c.expected.empty() ? 0 : 1);
    std::vector<std::string> volumes;
    for (auto *node = request.GetQueues().GetHeadNode(); node != nullptr; node = node->next) {
      for (int i = 0; i < node->item->Volumes.GetSize(); ++i) {
        volumes.push_back(NarrowAscii(node->item->Volumes[i]));
        // Each volume knows its version.
        EXPECT_EQ(node->item->GetVersionOfVolume(i)->ArchiveName.Left(8),
                  node->item->Volumes[i].Left(8));
      }
    }
    EXPECT_EQ(volumes, c.expected);
  }
}

// A listing that offers names with separators or a drive colon after a volume's name: those
// are not fetched, the plain ones are.
class ListingStorage : public custrel_test::TestStorageBase {
 public:
  explicit ListingStorage(CBackupStorageInfo *info) : TestStorageBase(info, u"Listing") {}
  int SendFile(const char16_t *, const char16_t *, const char16_t *, KStringArray &) override {
    return 0;
  }
  int RestartFileListPosition(int) override {
    at = 0;
    return 1;
  }
  int GetNextFileName(CDiskFileInfo &file, int (*)(void *), void *, int) override {
    if (at >= names.size()) return 0;
    file.Name = KString(names[at++].c_str());
    return 1;
  }
  int DownloadCurrentFile(const char16_t *local, KStringArray &) override {
    downloads.push_back(DefaultHostPath(local));
    return WriteBytes(DefaultHostPath(local), "volume") ? 1 : 0;
  }
  std::vector<std::u16string> names;
  std::vector<std::string> downloads;
  size_t at = 0;
};

TEST_F(RestoreQueueTest, ListedNamesThatLeaveTheDownloadFolderAreNotFetched) {
  fs::create_directories(dir.File("local"));
  ListingStorage storage(&set->StorageInfo);
  storage.names = {u"a.dbf.0",    u"a.dbf.0.pgp",    u"a.dbf.0.\\..\\..\\evil",
                   u"a.dbf.0./x", u"a.dbf.0.C:evil", u"a.dbf.00",
                   u"b.dbf.0",    u"a.dbf.0.ocf"};
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set->SetMainCatalogFileName();
  set->OpenLog(u"Listing");
  CRestoreInfo request;
  request.SetCommonInternalVariables(set);
  request.SetStorage(&storage);
  request.LocalFolder = DefaultDrivePath(dir.File("local")).c_str();
  KStringArray files;
  EXPECT_EQ(request.DownloadBackupArchive(u"a.dbf.0", files), 2u);
  // Into the run's own folder, side by side; the local folder is the user's and stays as it is.
  ASSERT_EQ(storage.downloads.size(), 2u);
  const fs::path runFolder = fs::path(storage.downloads[0]).parent_path();
  EXPECT_EQ(storage.downloads, (std::vector<std::string>{(runFolder / "a.dbf.0").string(),
                                                         (runFolder / "a.dbf.0.pgp").string()}));
  EXPECT_NE(runFolder, fs::path(dir.File("local")));
  EXPECT_TRUE(fs::is_empty(dir.File("local")));
  EXPECT_EQ(LinesOf("ERROR").size(), 3u) << Log();
  std::vector<std::string> written;
  for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.path().filename() == "evil" || entry.path().filename() == "x")
      written.push_back(entry.path().string());
  EXPECT_TRUE(written.empty());
  request.SetStorage(nullptr);
  // The run's folder goes with the run's data.
  request.DeleteAllInternalInfo();
  EXPECT_FALSE(fs::exists(runFolder));
  set->CloseLog();
  set->UnLockBackupSet();
}

// A volume that the destination holds plainly and encrypted comes down twice: the host is asked
// which to take, and when it gives up, both downloads go.
TEST_F(RestoreQueueTest, AVolumeListedTwiceIsAQuestionForTheHost) {
  fs::create_directories(dir.File("local"));
  ListingStorage storage(&set->StorageInfo);
  storage.names = {u"a.dbf.0", u"a.dbf.0.pgp"};
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  CRestoreInfo request;
  request.SetCommonInternalVariables(set);
  request.SetStorage(&storage);
  request.LocalFolder = DefaultDrivePath(dir.File("local")).c_str();
  ChooseFile(request, DefaultDrivePath(dir.File("restored/a.dbf")).c_str(), 3, u"a.dbf", 1);
  ASSERT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 3), 1);
  std::vector<std::string> asked;
  host.answers[PM_ARCHIVES_MISSING] = 3;
  host.hooks[PM_ARCHIVES_MISSING] = [&](long parameter) {
    const auto *names = reinterpret_cast<const KStringArray *>(parameter);
    for (int i = 0; i < names->GetSize(); ++i) asked.push_back(NarrowAscii((*names)[i]));
  };
  EXPECT_EQ(request.DownLoadAndRestoreArchiveFromDisk(request.GetQueues().GetHeadNode()->item, 0),
            CRestoreInfo::RAC_NOT_FOUND);
  EXPECT_EQ(asked, std::vector<std::string>{"a.dbf.0"});
  EXPECT_TRUE(fs::is_empty(dir.File("local")));
  EXPECT_FALSE(fs::exists(dir.File("restored/a.dbf")));
  request.SetStorage(nullptr);
  set->UnLockBackupSet();
}

// In a local folder the plain volume is taken when both forms lie there.
TEST_F(RestoreQueueTest, ALocalFolderGivesThePlainVolumeFirst) {
  const struct {
    const char *what;
    std::vector<std::string> present;
    std::vector<std::string> found;
  } cases[] = {{"plain", {"v.0"}, {"v.0"}},
               {"encrypted", {"v.0.pgp"}, {"v.0.pgp"}},
               {"both", {"v.0", "v.0.pgp"}, {"v.0"}},
               {"neither", {"v.00"}, {}}};
  CRestoreInfo request;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.File(std::string("local-") + c.what);
    fs::create_directories(folder);
    for (const std::string &name : c.present) ASSERT_TRUE(WriteBytes(folder + "/" + name, "x"));
    KStringArray files;
    request.GetLocalBackupArchivesList((DefaultDrivePath(folder) + u"\\").c_str(), u"v.0", files);
    std::vector<std::string> found;
    for (int i = 0; i < files.GetSize(); ++i) found.push_back(GetShortName(files[i]));
    EXPECT_EQ(found, c.found);
  }
}

// A host that stops the run: nothing is applied, and the run says it was cancelled.
TEST_F(RestoreQueueTest, ACancelledRunAppliesNothing) {
  fs::create_directories(dir.File("local"));
  ASSERT_TRUE(WriteVolume(dir.File("local/a.dbf.0"), Noise(2048, 3)));
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  host.answers[PM_GO_ON] = 0;
  CRestoreInfo request;
  ASSERT_EQ(QueueFiles(request, {{"a.dbf", 1}}), 1);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_CANCELLED);
  EXPECT_FALSE(fs::exists(dir.File("restored/a.dbf")));
  EXPECT_EQ(host.Count(PM_ARCHIVES_MISSING), 0);
  request.DeleteAllInternalInfo();
  set->UnLockBackupSet();
}

// A file whose newest volume is missing is not restored in part: whether the host gives up,
// goes on without it or cancels, the copy of the file as it was comes back, and the copy folder
// is left empty; the files restored whole keep their restored content.
TEST_F(RestoreQueueTest, AFileRestoredInPartGetsItsCopyBack) {
  BackUpThreeTimes();
  fs::create_directories(dir.File("session3"));
  Snapshot("session3");
  const std::vector<std::string> volumes = VolumesOf("changes.dbf");
  ASSERT_EQ(volumes.size(), 3u);
  fs::remove(g_remote + "/" + volumes[2]);
  const std::string copies = dir.File("copies");
  plain.onRestore = [&](CDirInfo &, CRestoreInfo &request) {
    request.CopyFolder = DefaultDrivePath(copies).c_str();
  };
  // The file as it is before the restore.
  const std::string current = Noise(90001, 30);
  const struct {
    const char *what;
    unsigned answer;  // to the list of missing volumes
    bool cancel;      // and the host cancels then
  } cases[] = {{"given up", 3, false}, {"gone on without it", 5, false}, {"cancelled", 1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Write("changes.dbf", current);
    host.answers.erase(PM_GO_ON);
    host.answers.erase(PM_ARCHIVES_MISSING);
    host.queue[PM_ARCHIVES_MISSING] = {c.answer};
    host.hooks[PM_ARCHIVES_MISSING] = [&](long) {
      if (c.cancel) Answer(PM_GO_ON, 0);
    };
    CRestoreInfo request;
    EXPECT_EQ(set->RunRestore(request, &host), 1);
    EXPECT_EQ(ReadBytes(dir.File("files/changes.dbf")), current);
    for (const char *name : {"grows.dbf", "shrinks.dbf", "stays.dbf", "small.dbf"})
      EXPECT_TRUE(SameFiles(dir.File(std::string("files/") + name),
                            dir.File(std::string("session3/") + name)))
          << name;
    EXPECT_TRUE(fs::is_empty(copies));
  }
  host.hooks.erase(PM_ARCHIVES_MISSING);
}

// The volumes in a local folder are the user's: a restore reads them and leaves them as they
// were, whether the destination's download of the same volume comes through or breaks off.
TEST_F(RestoreQueueTest, TheUsersCopiesInALocalFolderAreReadAndLeftAsTheyWere) {
  const std::string content = Noise(5000, 8);
  fs::create_directories(dir.File("local"));
  ASSERT_TRUE(WriteVolume(dir.File("local/a.dbf.0"), content));
  fs::copy_file(dir.File("local/a.dbf.0"), g_remote + "/a.dbf.0");
  const std::string copy = ReadBytes(dir.File("local/a.dbf.0"));
  host.answers[PM_DOWNLOAD_RETRY] = 0;
  const struct {
    const char *what;
    Kind kind;
  } cases[] = {{"the download comes through", Kind::kFolder},
               {"the download breaks off", Kind::kFailingDownloads}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_kind = c.kind;
    fs::remove_all(dir.File("restored"));
    Open(u"Local copies");
    const std::vector<std::string> before = TemporaryFiles();
    CRestoreInfo request;
    ASSERT_EQ(QueueFiles(request, {{"a.dbf", 1}}), 1);
    EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_DONE) << Log();
    EXPECT_EQ(ReadBytes(dir.File("restored/a.dbf")), content);
    EXPECT_EQ(ReadBytes(dir.File("local/a.dbf.0")), copy);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.File("local")), {}).size(), 1u);
    request.DeleteAllInternalInfo();
    EXPECT_EQ(TemporaryFiles(), before);
    Close();
  }
}

// A tape that holds a damaged first volume after the second: the damaged one is met once, and
// its file gets no further pass (the host would be asked the same question for ever).
TEST_F(RestoreQueueTest, AFailedVolumeOnATapeEndsItsFilesPasses) {
  ASSERT_TRUE(WriteBytes(g_remote + "/a.dbf.0", std::string("\x78\x9c", 2) + Noise(4096, 6)));
  ASSERT_TRUE(WriteVolume(g_remote + "/a.dbf.1", Noise(2048, 7)));
  g_kind = Kind::kTape;
  // A host that cancels after a few questions, so that a run that asks for ever ends.
  host.hooks[PM_VOLUME_NOT_RESTORED] = [&](long) {
    if (host.Count(PM_VOLUME_NOT_RESTORED) > 3) Answer(PM_GO_ON, 0);
  };
  Open(u"Tape");
  CRestoreInfo request;
  ASSERT_EQ(QueueFiles(request, {{"a.dbf", 2}}, false), 1);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_INCOMPLETE);
  EXPECT_EQ(host.Count(PM_VOLUME_NOT_RESTORED), 1);
  EXPECT_EQ(g_listings.load(), 1);
  EXPECT_EQ(request.GetQueues().GetHeadNode()->item->GetRestoredCount(), 0);
  request.DeleteAllInternalInfo();
  Close();
  host.hooks.erase(PM_VOLUME_NOT_RESTORED);
}

// A differential copy whose header records a size that its records never reach is refused
// after its last volume, and the target keeps the length it had before the copy.
TEST_F(RestoreQueueTest, ARefusedCopyLeavesTheTargetAtItsLengthBefore) {
  const std::string before = Noise(3000000, 11);
  fs::create_directories(dir.File("restored"));
  fs::create_directories(dir.File("local"));
  ASSERT_TRUE(WriteBytes(dir.File("restored/big.dbf"), before));
  // One record: the block that holds the file's end, now full.
  ASSERT_TRUE(WriteVolume(dir.File("local/big.dbf.0"),
                          Header(4000000) + Record(1464, std::string(3000320, 'z'), before)));
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  Open(u"Refused copy");
  CRestoreInfo request;
  ASSERT_EQ(QueueFiles(request, {{"big.dbf", 1, 1}}), 1);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_INCOMPLETE);
  EXPECT_EQ(fs::file_size(dir.File("restored/big.dbf")), before.size());
  EXPECT_EQ(host.Count(PM_VOLUME_NOT_RESTORED), 1);
  EXPECT_FALSE(LinesOf("ERROR").empty()) << Log();
  request.DeleteAllInternalInfo();
  Close();
}

// Two differential copies met interleaved on a tape (the second volume of one after the other's
// first): each is applied with what its own header recorded.
TEST_F(RestoreQueueTest, CopiesMetInterleavedOnATapeKeepTheirOwnSizes) {
  const std::string q = Noise(10240, 21);
  std::string qNow = q + Noise(1760, 22);
  qNow[100] = static_cast<char>(qNow[100] ^ 1);
  const std::string p = Noise(6144, 23);
  std::string pNow = p;
  pNow[3000] = static_cast<char>(pNow[3000] ^ 1);
  fs::create_directories(dir.File("restored"));
  ASSERT_TRUE(WriteBytes(dir.File("restored/q.dbf"), q));
  ASSERT_TRUE(WriteBytes(dir.File("restored/p.dbf"), p));
  // The tape holds q.dbf.1, q.dbf.0, p.dbf.0 in this order.
  ASSERT_TRUE(WriteVolume(g_remote + "/q.dbf.0", Header(qNow.size()) + Record(0, qNow, q)));
  ASSERT_TRUE(WriteVolume(g_remote + "/q.dbf.1", Record(5, qNow, q)));
  ASSERT_TRUE(WriteVolume(g_remote + "/p.dbf.0", Header(pNow.size()) + Record(1, pNow, p)));
  g_kind = Kind::kTape;
  Open(u"Interleaved copies");
  CRestoreInfo request;
  ASSERT_EQ(QueueFiles(request, {{"q.dbf", 2, 1}, {"p.dbf", 1, 1}}, false), 2);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_DONE) << Log();
  EXPECT_TRUE(ReadBytes(dir.File("restored/q.dbf")) == qNow);
  EXPECT_TRUE(ReadBytes(dir.File("restored/p.dbf")) == pNow);
  EXPECT_EQ(g_listings.load(), 2);
  request.DeleteAllInternalInfo();
  Close();
}

// Independent files are applied at once: the host, holding the first file's "applying" text,
// meets the second file's, unless the setting allows one restore thread.
TEST_F(RestoreQueueTest, IndependentFilesAreAppliedAtOnce) {
  fs::create_directories(dir.File("local"));
  ASSERT_TRUE(WriteVolume(dir.File("local/a.dbf.0"), Noise(3000, 1)));
  ASSERT_TRUE(WriteVolume(dir.File("local/b.dbf.0"), Noise(3000, 2)));
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  const struct {
    const char16_t *threads;
    bool atOnce;
    int waitMs;  // how long the first file's text waits for the second's
  } cases[] = {{u"4", true, 60000}, {u"1", false, 1000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(NarrowAscii(c.threads));
    pConfDB->SetValue(u"RestoreThreads", c.threads);
    fs::remove_all(dir.File("restored"));
    std::mutex mutex;
    std::condition_variable changed;
    bool secondBegan = false;
    bool met = false;
    host.hooks[PM_RESTORE_TEXT + 1] = [&](long parameter) {
      const std::string text = NarrowAscii(reinterpret_cast<const char16_t *>(parameter));
      std::unique_lock<std::mutex> lock(mutex);
      if (text.find("Applying b.dbf.0") != std::string::npos) {
        secondBegan = true;
        changed.notify_all();
      } else if (text.find("Applying a.dbf.0") != std::string::npos) {
        met = changed.wait_for(lock, std::chrono::milliseconds(c.waitMs),
                               [&] { return secondBegan; });
      }
    };
    Open(u"At once");
    CRestoreInfo request;
    ASSERT_EQ(QueueFiles(request, {{"a.dbf", 1}, {"b.dbf", 1}}), 2);
    EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_DONE) << Log();
    EXPECT_EQ(met, c.atOnce);
    EXPECT_EQ(ReadBytes(dir.File("restored/a.dbf")), Noise(3000, 1));
    EXPECT_EQ(ReadBytes(dir.File("restored/b.dbf")), Noise(3000, 2));
    request.DeleteAllInternalInfo();
    Close();
    host.hooks.erase(PM_RESTORE_TEXT + 1);
  }
  pConfDB->SetValue(u"RestoreThreads", u"");
}

// A host that cancels while a file's first volume is applied (by then the second one was handed
// over): the second one is left, and the run ends cancelled.
TEST_F(RestoreQueueTest, ACancelLeavesTheVolumesStillWaiting) {
  fs::create_directories(dir.File("local"));
  ASSERT_TRUE(WriteVolume(dir.File("local/a.dbf.0"), Noise(3000, 1)));
  ASSERT_TRUE(WriteVolume(dir.File("local/a.dbf.1"), Noise(3000, 2)));
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  host.hooks[PM_RESTORE_TEXT + 1] = [&](long parameter) {
    const std::string text = NarrowAscii(reinterpret_cast<const char16_t *>(parameter));
    if (text.find("Applying a.dbf.0") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Answer(PM_GO_ON, 0);
  };
  Open(u"Cancel");
  CRestoreInfo request;
  ASSERT_EQ(QueueFiles(request, {{"a.dbf", 2}}), 1);
  EXPECT_EQ(request.ProcessQueue(), CRestoreInfo::RFQ_CANCELLED);
  EXPECT_EQ(request.GetQueues().GetHeadNode()->item->GetRestoredCount(), 1);
  request.DeleteAllInternalInfo();
  Close();
  host.hooks.erase(PM_RESTORE_TEXT + 1);
}

// ---- SQL Server: the volumes go to the reader thread of the database type ----

std::mutex g_readMutex;
std::string g_read;                 // what the reader took from the volumes
std::vector<int> g_readerVerdicts;  // what the reader reports, volume after volume (then 1)

DWORD FakeReader(LPVOID argument) {
  auto *queue = static_cast<CRestoreInfo::CRestoreFileQueue *>(argument);
  size_t volume = 0;
  for (;;) {
    // Waits for the engine to hand over a volume (or to end the version).
    while (queue->EndOfVolume != 0) pf::SleepMs(5);
    if (queue->Volume.IsOpened() == 0) return 0;
    char buffer[4096];
    int n;
    while ((n = queue->Volume.Read(buffer, sizeof buffer, 1)) > 0) {
      std::lock_guard<std::mutex> guard(g_readMutex);
      g_read.append(buffer, static_cast<size_t>(n));
    }
    queue->ReaderResult = volume < g_readerVerdicts.size() ? g_readerVerdicts[volume] : 1;
    ++volume;
    queue->EndOfVolume = 1;
  }
}

// SQL Server's entry as its connector installs it, for a test to add its reader and restart.
eng::CDatabaseTypeFunctions SqlServerEntry() {
  custrel::connectors::InstallSQLServer();
  return eng::GetDatabaseTypeFunctions(CDirInfo::DB_MSSQL);
}

TEST_F(RestoreQueueTest, SqlServerVolumesCountWhenTheReaderSaysSo) {
  const struct {
    const char *what;
    bool reader;
    std::vector<int> verdicts;
    int restored;
  } cases[] = {{"both taken", true, {}, 2},
               {"the second refused", true, {1, 0}, 1},
               {"no reader", false, {}, 0}};
  fs::create_directories(dir.File("local"));
  for (int v = 0; v < 2; ++v)
    ASSERT_TRUE(WriteVolume(dir.File("local/sales.bak." + std::to_string(v)),
                            "part " + std::to_string(v) + ";"));
  set->Database.DatabaseType = u"MSSQL";
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;  // local archives only
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set->SetMainCatalogFileName();
  set->OpenLog(u"SQL Server");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    eng::CDatabaseTypeFunctions functions = SqlServerEntry();
    functions.RestoreThreadProc = c.reader ? &FakeReader : nullptr;
    const eng::CDatabaseTypeFunctions previous =
        eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, functions);
    g_read.clear();
    g_readerVerdicts = c.verdicts;
    CRestoreInfo request;
    request.SetCommonInternalVariables(set);
    request.LocalFolder = DefaultDrivePath(dir.File("local")).c_str();
    ChooseFile(request, u"sales", 3, u"sales.bak", 2);
    ASSERT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 3), 1);
    request.ProcessQueue();
    const CRestoreInfo::CRestoreFileQueue *queue = request.GetQueues().GetHeadNode()->item;
    EXPECT_EQ(queue->GetRestoredCount(), c.restored);
    EXPECT_EQ(queue->RestoreThread, nullptr);
    if (c.reader) {
      EXPECT_EQ(g_read, "part 0;part 1;");
    }
    request.DeleteAllInternalInfo();
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, previous);
  }
  set->CloseLog();
  set->UnLockBackupSet();
}

// A queue dropped while its reader waits for the next volume lets the reader end first.
TEST_F(RestoreQueueTest, ADroppedSqlServerQueueLetsItsReaderEnd) {
  fs::create_directories(dir.File("local"));
  ASSERT_TRUE(WriteVolume(dir.File("local/sales.bak.0"), "sales;"));
  set->Database.DatabaseType = u"MSSQL";
  eng::CDatabaseTypeFunctions functions = SqlServerEntry();
  functions.RestoreThreadProc = &FakeReader;
  const eng::CDatabaseTypeFunctions previous =
      eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, functions);
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  g_read.clear();
  g_readerVerdicts.clear();
  {
    CRestoreInfo request;
    request.SetCommonInternalVariables(set);
    ChooseFile(request, u"sales", 3, u"sales.bak", 2);
    ASSERT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 3), 1);
    CRestoreInfo::CRestoreFileQueue *queue = request.GetQueues().GetHeadNode()->item;
    EXPECT_EQ(request.RestoreBackupArchive(DefaultDrivePath(dir.File("local/sales.bak.0")).c_str(),
                                           queue, 0),
              1);
    EXPECT_NE(queue->RestoreThread, nullptr);
    EXPECT_EQ(g_read, "sales;");
  }  // the request goes with its queue, the reader still waiting for volume 1
  eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, previous);
  set->UnLockBackupSet();
}

int FakeRestart(CDirInfo &, const char16_t *) { return 1; }

// master is restored in a run of its own after the queues made before it, when the host agrees.
TEST_F(RestoreQueueTest, SqlServerMasterIsRestoredAlone) {
  fs::create_directories(dir.File("local"));
  for (const char *name : {"sales", "master", "orders"})
    ASSERT_TRUE(
        WriteVolume(dir.File(std::string("local/") + name + ".bak.0"), std::string(name) + ";"));
  set->Database.DatabaseType = u"MSSQL";
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set->SetMainCatalogFileName();
  set->OpenLog(u"SQL Server");
  eng::CDatabaseTypeFunctions functions = SqlServerEntry();
  functions.RestoreThreadProc = &FakeReader;
  functions.RestartServer = &FakeRestart;
  const eng::CDatabaseTypeFunctions previous =
      eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, functions);
  const struct {
    const char *what;
    unsigned answer;
    std::string readByThen, readAtEnd;
    int queued, left;
  } cases[] = {{"restored", 1, "sales;master;", "sales;master;orders;", 3, 1},
               {"declined", 0, "", "sales;orders;", 2, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host.answers[PM_QUESTION] = c.answer;
    g_read.clear();
    g_readerVerdicts.clear();
    CRestoreInfo request;
    request.SetCommonInternalVariables(set);
    request.LocalFolder = DefaultDrivePath(dir.File("local")).c_str();
    for (const char16_t *name : {u"sales", u"master", u"orders"}) {
      ChooseFile(request, name, 3, (std::u16string(name) + u".bak").c_str(), 1);
    }
    EXPECT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 3), c.queued);
    EXPECT_EQ(g_read, c.readByThen);
    EXPECT_EQ(static_cast<int>(request.GetQueues().GetCount()), c.left);
    request.ProcessQueue();
    EXPECT_EQ(g_read, c.readAtEnd);
    request.DeleteAllInternalInfo();
  }
  eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, previous);
  set->CloseLog();
  set->UnLockBackupSet();
}

// Parameter and password files (types 1 and 7) are kept inside the catalog: their versions are
// copied from the files a catalog load unpacked, and queue no volume.
TEST_F(RestoreQueueTest, FilesKeptInTheCatalogAreCopiedFromWhatItUnpacked) {
  ASSERT_TRUE(WriteBytes(dir.File("unpacked"), "db_name=ORCL\n"));
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set->SetMainCatalogFileName();
  set->OpenLog(u"Parameter files");
  CRestoreInfo request;
  request.SetCommonInternalVariables(set);
  const struct {
    std::string target, source;
  } files[] = {{"restored/dbs/initORCL.ora", "unpacked"}, {"restored/orapwORCL", "gone"}};
  for (const auto &f : files) {
    auto *file = request.GetFiles().Add(new CRestoreInfo::CFileInfo);
    file->SourceName = DefaultDrivePath(dir.File(f.target)).c_str();
    file->FileType = f.target == "restored/orapwORCL" ? 7 : 1;
    file->Selected = 1;
    file->AddNewVersion(DefaultDrivePath(dir.File(f.source)).c_str(), u"tag", 0, 1);
  }
  EXPECT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 1), 0);
  EXPECT_EQ(set->DBPrepareRestoreFileQueueByCertainFileType(request, 7), 0);
  EXPECT_EQ(request.GetQueues().GetCount(), 0u);
  EXPECT_TRUE(SameFiles(dir.File("restored/dbs/initORCL.ora"), dir.File("unpacked")));
  EXPECT_FALSE(fs::exists(dir.File("restored/orapwORCL")));
  EXPECT_EQ(LinesOf("ERROR").size(), 1u) << Log();
  set->CloseLog();
  set->UnLockBackupSet();
}

// The archive-log destinations come from the newest version of every chosen parameter file;
// with a new instance name the form used names it instead of the set's.
TEST_F(RestoreQueueTest, OracleLogDestinationsComeFromTheParameterFiles) {
  ASSERT_TRUE(WriteBytes(dir.File("init.ora"),
                         "# log_archive_dest_1='LOCATION=/old'\r\n"
                         "*.log_archive_dest_1='LOCATION=/u01/orcl/arch'\r\n"
                         "log_archive_dest_2 = \"SERVICE=standby_ORCL\"\r\n"
                         "log_archive_format=arch_%t_%s.arc\r\n"
                         "db_name=ORCL\r\n"));
  ASSERT_TRUE(WriteBytes(dir.File("older.ora"), "log_archive_dest_1='LOCATION=/older'\r\n"));
  set->Database.InstanceName = u"ORCL";
  CRestoreInfo request;
  request.SetCommonInternalVariables(set);
  std::u16string copy = u"COPY";
  std::copy(copy.begin(), copy.end(), request.NewInstanceName);
  auto *file = request.GetFiles().Add(new CRestoreInfo::CFileInfo);
  file->FileType = 1;
  file->Selected = 1;
  file->AddNewVersion(DefaultDrivePath(dir.File("init.ora")).c_str(), u"new", 0, 1);
  file->AddNewVersion(DefaultDrivePath(dir.File("older.ora")).c_str(), u"old", 0, 1);
  EXPECT_EQ(NarrowAscii(request.GetOracleLogDestinations()), "/u01/orcl/arch");
  std::vector<std::string> read, used;
  for (auto *node = request.GetLogDestinations().GetHeadNode(); node != nullptr;
       node = node->next) {
    read.push_back(NarrowAscii(node->item->Original));
    used.push_back(NarrowAscii(node->item->Current));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"LOCATION=/u01/orcl/arch", "SERVICE=standby_ORCL"}));
  EXPECT_EQ(used, (std::vector<std::string>{"LOCATION=/u01/COPY/arch", "SERVICE=standby_COPY"}));
}

// ---- the zero bytes behind a volume that Blowfish decoded ----

TEST_F(RestoreQueueTest, BlowfishPaddingIsCutWhereTheVolumeEnds) {
  const struct {
    const char *what;
    CDravonelVolume::Type type;  // or a file of raw bytes (type 0)
    size_t size;
    bool cut;
  } cases[] = {{"a plain stream", CDravonelVolume::PLAIN_STREAM, 70001, true},
               {"framed blocks", CDravonelVolume::FRAMED_BLOCKS, 33333, true},
               {"raw bytes that end in zeros", static_cast<CDravonelVolume::Type>(0), 1001, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = dir.File("volume.0");
    const std::u16string originalPath = DefaultDrivePath(original);
    std::string data = Noise(c.size, 9);
    if (c.type == 0) {
      data.append(3, '\0');
      ASSERT_TRUE(WriteBytes(original, data));
    } else {
      CDravonelVolume volume;
      ASSERT_NE(volume.Create(originalPath.c_str(), 6, c.type), 0);
      ASSERT_NE(volume.Write(data.data(), static_cast<unsigned>(data.size()), 1), 0);
      ASSERT_NE(volume.Close(), 0);
    }
    const std::u16string sealed = DefaultDrivePath(dir.File("volume.0.pgp"));
    const std::u16string decoded = DefaultDrivePath(dir.File("decoded"));
    CBlowFishProvider blowfish;
    ASSERT_NE(blowfish.Encrypt(originalPath.c_str(), sealed.c_str(), u"", u"secret"), 0)
        << NarrowAscii(blowfish.GetLastErrorText());
    ASSERT_NE(blowfish.Decode(sealed.c_str(), decoded.c_str(), u"", u"secret"), 0);
    const auto before = fs::file_size(dir.File("decoded"));
    ASSERT_EQ(before % 8, 0u);
    // A volume whose length is a multiple of 8 has no padding to lose.
    const bool padded = fs::file_size(original) % 8 != 0;
    EXPECT_EQ(eng::CutCipherPadding(decoded.c_str()), c.cut && padded ? 1 : 0);
    if (c.cut) {
      EXPECT_TRUE(SameFiles(dir.File("decoded"), original));
    } else {
      EXPECT_EQ(fs::file_size(dir.File("decoded")), before);
    }
  }
}

}  // namespace
