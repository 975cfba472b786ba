// The S3 drive and file system against s3rver on loopback: a bucket filled by s3cmd (a client
// independent of ours) is listed, stat'ed and read through the file layer below "\\AWS\<name>";
// every change is refused; the key tree is rebuilt only after 15 minutes of the injected clock;
// the cache reuses a copy only for the version it was made from and deletes only its own copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "net/amazons3drive.h"
#include "support/drive_path.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using namespace custrel_test;
namespace pf = custrel::platform;

namespace {

// A drive description of mode 0600 (the drive refuses others).
std::string Description(const std::string &name, const std::string &cache, unsigned port,
                        const std::string &extra = "") {
  // The caller's extra lines go last, so each one must bring its own newline. ALLOW_DRIVE=1 stands
  // as a whole line because the description test finds that exact text and replaces or erases it.
  // The bucket name must equal the one that SetUp gives to S3rver.
  return "NAME=" + name + "\nLOCAL_PATH=" + NarrowText(DefaultDrivePath(cache).c_str()) +
         "\nUSERNAME=S3RVER\nPASSWORD=S3RVER\nHOST=127.0.0.1\nPORT=" + std::to_string(port) +
         "\nBUCKET=drivebucket\nALLOW_DRIVE=1\n" + extra;
}

// The chmod sets exactly 0600 whatever the umask is, and it has to come before a drive reads the
// file.
void WritePrivate(const std::string &path, const std::string &bytes) {
  WriteBytes(path, bytes);
  chmod(path.c_str(), 0600);
}

// The drive's protected steps, for the cases that need no server.
class OpenDrive : public CAmazonS3Drive {
 public:
  using CAmazonS3Drive::ConstructChildItem;
  using CAmazonS3Drive::FindCacheItem;
  using CAmazonS3Drive::m_Tree;
  using CAmazonS3Drive::ReleaseClient;
  using CAmazonS3Drive::TakeClient;
  // The tree counts as built now, so that lookups do not list the bucket.
  void MarkBuilt() { m_TreeBuildTime = pf::WallSeconds(); }
};

// Gives the names of the direct children in the order the node holds them, unsorted, so a
// comparison with this result also checks that order.
std::vector<std::string> Names(const CAmazonS3Drive::CFileObject &node) {
  std::vector<std::string> out;
  for (const auto &child : node.Children) out.push_back(NarrowText(child->Name));
  return out;
}

// Turns an entry into one comparable string: a folder ends in a backslash, a file is followed by a
// space and its size, as in "\\AWS\store\db\top.txt 3". The context must be the vector that Scan
// passes in.
int CollectEntry(const CFileSearcher::CFileInfo &info, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(
      NarrowText(info.Name) + (info.IsFolder() ? "\\" : " " + std::to_string(info.Stat.st_size)));
  // With 1 returned the search goes on to the next entry.
  return 1;
}

class S3DriveTest : public ::testing::Test {
 protected:
  // The order matters: the skip comes before anything global is replaced, and the clock is in
  // place before the file system exists, so the drives see the injected time from their start. A
  // failed assertion or a skip here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    if (S3rverProgram().empty())
      GTEST_SKIP() << "s3rver is not installed (scripts/test installs it)";
    UseOwnStores("s3drive", m_Dir.File("registry"));
    MakeSettings();
    // The bucket created here is the one that the descriptions name, and the server works inside
    // the test's own folder.
    m_Server = std::make_unique<S3rver>(m_Dir, "s3", "drivebucket");
    ASSERT_TRUE(m_Server->ready()) << m_Server->Log();
    ASSERT_TRUE(S3cmdInstalled());
    // The engine's clock starts seven minutes behind, so that a jump of 15 minutes stays within
    // the skew that the server allows its clients' dates.
    m_Clock = std::make_unique<pf::FakeClock>(pf::WallTicks() - int64_t{420} * 10000000);
    // The clock is handed over as a plain pointer and stays owned by the fixture, so TearDown has
    // to take it back before m_Clock is destroyed. From 420 seconds behind, a jump of 901 seconds
    // ends 481 seconds ahead of real time.
    pf::SetClock(m_Clock.get());
    m_FileSystem = new CAmazonS3FileSystem;
    ASSERT_EQ(1, CFileAPI::add_file_system(m_FileSystem));
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too. A null server then means that SetUp
    // stopped before it replaced the stores or the clock, so there is nothing to put back.
    if (m_Server == nullptr) return;
    // The file system goes first, while the injected clock and the server are still there for
    // whatever its drives do at their end.
    Unregister();
    pf::SetClock(nullptr);
    m_Server.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // Takes the file system out of the file layer and deletes it. Tests call this midway to play the
  // end of a process, and TearDown calls it again, so the pointer is cleared and a second call
  // does nothing.
  void Unregister() {
    if (m_FileSystem == nullptr) return;
    // The slot is emptied before the delete; otherwise the file layer would keep a pointer to a
    // destroyed object.
    for (auto &entry : CFileAPI::FileSystemObjects)
      if (entry == m_FileSystem) entry = nullptr;
    delete m_FileSystem;
    m_FileSystem = nullptr;
  }
  // Puts an object through s3cmd.
  void Put(const std::string &key, const std::string &bytes) {
    WriteBytes(m_Dir.File("put.bin"), bytes);
    // Starting at -1 makes a call that never sets the code count as a failure.
    int rc = -1;
    const std::string out = m_Server->S3cmd(
        "put " + Quoted(m_Dir.File("put.bin")) + " " + Quoted("s3://drivebucket/" + key), &rc);
    // A failed ASSERT in a helper returns from the helper only; the calling test is marked as
    // failed but runs on.
    ASSERT_EQ(0, rc) << out;
  }
  // Whether s3cmd finds the object (s3rver refuses s3cmd's signature of a bucket listing).
  bool Exists(const std::string &key) {
    // The --force option lets s3cmd overwrite exists.bin from an earlier call, which it would
    // otherwise refuse, making a present object look absent. Since an error of any other kind also
    // gives false, a test that expects absence should first see true for the same key.
    int rc = -1;
    m_Server->S3cmd(
        "get --force " + Quoted("s3://drivebucket/" + key) + " " + Quoted(m_Dir.File("exists.bin")),
        &rc);
    return rc == 0;
  }
  // The cache folder is "cache-" plus the drive name, which Cache() relies on to find the copies.
  // A second call with the same name writes the same path again, so a drive can be added anew over
  // its old cache.
  std::string DescriptionFile(const std::string &name, const std::string &extra = "") {
    const std::string path = m_Dir.File("amazon_drive_" + name + ".ini");
    WritePrivate(path, Description(name, m_Dir.File("cache-" + name), m_Server->port(), extra));
    return path;
  }
  void AddDrive(const std::string &name, const std::string &extra = "") {
    ASSERT_EQ(1, m_FileSystem->AddDrive(WideText(DescriptionFile(name, extra)))) << name;
  }
  // A failed open gives the text "(failed)" instead of an empty string, so that it can't be
  // mistaken for an empty file.
  std::string ReadAll(const char16_t *path) {
    CFileHandle file = CFileAPI::open_rb(path);
    if (file.IsFailed()) return "(failed)";
    std::string out;
    char buffer[4096];
    // The loop ends on 0 and on a negative result alike, so a read error shows up as shortened
    // content in the caller's comparison.
    for (int n; (n = file.read(buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    CFileAPI::close(file);
    return out;
  }
  // Collects the entries at all depths below the folder, with full paths. Sorting makes the result
  // independent of the search order; it goes by character code, so "PC1" comes before "db".
  std::vector<std::string> Scan(const char16_t *folder) {
    std::vector<std::string> found;
    ScanDirectory(folder, u"*.*", 1, CollectEntry, &found);
    std::sort(found.begin(), found.end());
    return found;
  }
  // The file part is given with forward slashes and with the names as listed, for example
  // "PC1/hotcopy/Set/list.cat" for the key "PC1/db/Set/list.cat".
  std::string Cache(const std::string &name, const std::string &file) const {
    return m_Dir.File("cache-" + name) + "/" + file;
  }

  // Declared first and therefore destroyed last, after the members that use files in it.
  TextTempFolder m_Dir{"custrel_s3drive"};
  std::unique_ptr<S3rver> m_Server;
  std::unique_ptr<pf::FakeClock> m_Clock;
  // Owned by the fixture although the file layer also points to it; Unregister is the place that
  // deletes it.
  CAmazonS3FileSystem *m_FileSystem = nullptr;
};

TEST_F(S3DriveTest, TheBucketIsListedAndReadThroughTheFileLayer) {
  Put("PC1/file/Set A/00001.zip", "zip bytes");
  Put("PC1/db/Set A/catalog.cat", "catalog");
  Put("db/top.txt", "top");
  AddDrive("store");
  // The set folders "file" and "db" below a first folder show as "ov" and "hotcopy"; a first
  // folder called "db" keeps its name.
  EXPECT_EQ((std::vector<std::string>{
                "\\\\AWS\\store\\PC1\\", "\\\\AWS\\store\\PC1\\hotcopy\\",
                "\\\\AWS\\store\\PC1\\hotcopy\\Set A\\",
                "\\\\AWS\\store\\PC1\\hotcopy\\Set A\\catalog.cat 7", "\\\\AWS\\store\\PC1\\ov\\",
                "\\\\AWS\\store\\PC1\\ov\\Set A\\", "\\\\AWS\\store\\PC1\\ov\\Set A\\00001.zip 9",
                "\\\\AWS\\store\\db\\", "\\\\AWS\\store\\db\\top.txt 3"}),
            Scan(u"\\\\AWS\\store\\"));
  // "set a" here and "STORE" below differ in case from the listed names, so lookups must ignore
  // case in both the drive name and the path.
  EXPECT_EQ("zip bytes", ReadAll(u"\\\\AWS\\store\\PC1\\ov\\set a\\00001.zip"));
  EXPECT_EQ("catalog", ReadAll(u"\\\\AWS\\STORE\\PC1\\hotcopy\\Set A\\catalog.cat"));
  _stat64 st{};
  ASSERT_EQ(0, CFileAPI::stat(u"\\\\AWS\\store\\db\\top.txt", &st));
  EXPECT_EQ(3, st.st_size);
  // This many seconds after 1970 falls in November 2023, so a time left at zero would fail.
  EXPECT_GE(st.st_mtime, int64_t{1700000000});
  EXPECT_EQ(-1, CFileAPI::stat(u"\\\\AWS\\store\\db\\missing.txt", &st));
  // A folder of the tree can be listed but not opened as a file.
  EXPECT_EQ("(failed)", ReadAll(u"\\\\AWS\\store\\PC1\\ov"));
  // A mask with a trailing '*' picks names by their beginning.
  KStringArray names;
  // Unlike Scan, this listing gives bare file names without their folder.
  GetDirectoryListing(u"\\\\AWS\\store\\PC1\\ov\\Set A", u"000*", names,
                      CFileSearcher::SEARCH_FILES);
  ASSERT_EQ(1, names.GetSize());
  EXPECT_EQ("00001.zip", NarrowText(names.GetAt(0)));
}

TEST_F(S3DriveTest, EveryChangeIsRefused) {
  Put("d/object.bin", "object");
  AddDrive("ro");
  const char16_t *path = u"\\\\AWS\\ro\\d\\object.bin";
  // Three ways to ask for writing: read and write, create, and truncate. Each must fail at the
  // open.
  for (const int mode : {int{CFileAPI::OPEN_RDWR}, CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT,
                         CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_TRUNC}) {
    SCOPED_TRACE(mode);
    errno = 0;
    CFileHandle file = CFileAPI::open(path, mode, CFileAPI::SHARE_DENYNO, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(file.IsFailed());
  }
  // Opening for reading succeeds, which gives a valid handle to try the write on.
  CFileHandle file = CFileAPI::open_rb(path);
  ASSERT_TRUE(file.IsOK());
  // A successful call need not reset errno, so it is cleared before each step whose error code is
  // checked. The expected 2 is ENOENT.
  errno = 0;
  EXPECT_EQ(-1, CFileAPI::write(file, "x", 1));
  EXPECT_EQ(2, errno);
  CFileAPI::close(file);
  errno = 0;
  // Called on the file system itself, where 0 is the refusal; the write through the file layer
  // reports its refusal as -1.
  EXPECT_EQ(0, m_FileSystem->rename_file(path, nullptr, u"\\\\AWS\\ro\\d\\other.bin"));
  EXPECT_EQ(2, errno);
  errno = 0;
  EXPECT_EQ(0, m_FileSystem->set_file_time(path, 1, 1));
  EXPECT_EQ(2, errno);
  // Without ALLOW_DELETE the object stays.
  EXPECT_NE(0, CFileAPI::remove_file(path));
  EXPECT_TRUE(Exists("d/object.bin"));
}

TEST_F(S3DriveTest, DeleteActsOnTheListedKey) {
  Put("PC1/db/Set/old.cat", "old");
  // Proves that Exists can find this key, so that the false after the removal means something.
  ASSERT_TRUE(Exists("PC1/db/Set/old.cat"));
  AddDrive("del", "ALLOW_DELETE=1\n");
  // The object listed as "hotcopy" is the key with "db".
  EXPECT_EQ(0, CFileAPI::remove_file(u"\\\\AWS\\del\\PC1\\hotcopy\\Set\\old.cat"));
  EXPECT_FALSE(Exists("PC1/db/Set/old.cat"));
  EXPECT_NE(0, CFileAPI::remove_file(u"\\\\AWS\\del\\PC1\\hotcopy\\Set\\nothing.cat"));
}

TEST_F(S3DriveTest, TheTreeIsRebuiltAfterFifteenMinutesOfTheClock) {
  Put("a/first.bin", "1");
  AddDrive("clock");
  EXPECT_EQ((std::vector<std::string>{"\\\\AWS\\clock\\a\\", "\\\\AWS\\clock\\a\\first.bin 1"}),
            Scan(u"\\\\AWS\\clock\\"));
  // This goes straight to the server through s3cmd, so the drive can learn of it only by listing
  // the bucket again.
  Put("a/second.bin", "22");
  // Advance takes milliseconds. At 899 seconds the tree is still the old one, with the folder and
  // one file; 2 more seconds make 901, past the limit of 900, and the next scan shows the second
  // file.
  m_Clock->Advance(899 * 1000);
  EXPECT_EQ(2u, Scan(u"\\\\AWS\\clock\\").size());
  m_Clock->Advance(2 * 1000);
  EXPECT_EQ((std::vector<std::string>{"\\\\AWS\\clock\\a\\", "\\\\AWS\\clock\\a\\first.bin 1",
                                      "\\\\AWS\\clock\\a\\second.bin 2"}),
            Scan(u"\\\\AWS\\clock\\"));
}

TEST_F(S3DriveTest, ACopyIsReusedOnlyForTheVersionItWasMadeFrom) {
  Put("v/data.cat", "version-1");
  AddDrive("etag");
  EXPECT_EQ("version-1", ReadAll(u"\\\\AWS\\etag\\v\\data.cat"));
  // The cached copy lies under the drive's cache folder at the same relative path as in the
  // listing.
  EXPECT_EQ("version-1", ReadBytes(Cache("etag", "v/data.cat")));
  // The object changes to the same size: the next tree shows the new ETag and the copy is
  // downloaded again.
  Put("v/data.cat", "version-2");
  // Both contents are 9 bytes long, so size can't tell them apart. The jump passes the 900 seconds
  // of the tree, without which the drive would still hold the old ETag.
  m_Clock->Advance(901 * 1000);
  EXPECT_EQ("version-2", ReadAll(u"\\\\AWS\\etag\\v\\data.cat"));
}

TEST_F(S3DriveTest, PreLoadCachesTheCatalogsOnly) {
  Put("PC1/file/Set/00001.zip", "archive");
  Put("PC1/file/Set/index.ocf", "ocf");
  Put("PC1/db/Set/list.cat", "cat");
  AddDrive("pre");
  // With 0 nothing is downloaded, not even a folder; with 1 the .ocf and .cat objects are fetched
  // and the .zip is left out.
  EXPECT_EQ(0u, m_FileSystem->PreLoad(0));
  EXPECT_FALSE(std::filesystem::exists(Cache("pre", "PC1")));
  EXPECT_EQ(0u, m_FileSystem->PreLoad(1));
  // The cache uses the listed names "ov" and "hotcopy", not the "file" and "db" of the keys.
  EXPECT_EQ("ocf", ReadBytes(Cache("pre", "PC1/ov/Set/index.ocf")));
  EXPECT_EQ("cat", ReadBytes(Cache("pre", "PC1/hotcopy/Set/list.cat")));
  EXPECT_FALSE(std::filesystem::exists(Cache("pre", "PC1/ov/Set/00001.zip")));
}

TEST_F(S3DriveTest, ArchiveCopiesExpireAndOnlyTheDrivesOwnFilesAreDeleted) {
  Put("s/00001.zip", "archive");
  Put("s/index.ocf", "ocf");
  AddDrive("exp", "KEEP_TIMEOUT=30\n");
  // A file of someone else in the cache folder, older than any expiry.
  WriteBytes(Cache("exp", "mine.zip"), "not the drive's");
  std::filesystem::last_write_time(
      Cache("exp", "mine.zip"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  EXPECT_EQ("archive", ReadAll(u"\\\\AWS\\exp\\s\\00001.zip"));
  EXPECT_EQ("ocf", ReadAll(u"\\\\AWS\\exp\\s\\index.ocf"));
  // The closed archive copy shows its expiry, 30 minutes ahead, in its file times.
  struct stat st {};
  ASSERT_EQ(0, ::stat(Cache("exp", "s/00001.zip").c_str(), &st));
  // KEEP_TIMEOUT counts minutes, so 30 gives 1800 seconds. WallSeconds reads the injected clock,
  // which is what the drive used too; the tolerance of 2 covers rounding to whole seconds.
  EXPECT_NEAR(static_cast<double>(pf::WallSeconds() + 1800), static_cast<double>(st.st_mtime), 2);
  Unregister();  // the drive's end deletes the copies it tracks
  EXPECT_FALSE(std::filesystem::exists(Cache("exp", "s/00001.zip")));
  // The catalog copy outlives the drive; of the two copies made here, only the archive's is
  // deleted.
  EXPECT_TRUE(std::filesystem::exists(Cache("exp", "s/index.ocf")));
  EXPECT_TRUE(std::filesystem::exists(Cache("exp", "mine.zip")));

  // A copy left by an earlier process is deleted by the next one once its time has come.
  m_FileSystem = new CAmazonS3FileSystem;
  ASSERT_EQ(1, CFileAPI::add_file_system(m_FileSystem));
  AddDrive("exp", "KEEP_TIMEOUT=30\n");
  EXPECT_EQ("archive", ReadAll(u"\\\\AWS\\exp\\s\\00001.zip"));
  const std::string copy = Cache("exp", "s/00001.zip");
  // Another process ends without its end running: its copy and record stay.
  const std::string record = ReadBytes(Cache("exp", ".custrel-s3-copies"));
  Unregister();
  // The copy and the record are put back after Unregister, since the drive's end deletes the
  // copies it tracks.
  WriteBytes(copy, "archive");
  WriteBytes(Cache("exp", ".custrel-s3-copies"), record);
  // 31 minutes is one more than the KEEP_TIMEOUT of 30, so the recorded copy is now due.
  m_Clock->Advance(31 * 60 * 1000);
  m_FileSystem = new CAmazonS3FileSystem;
  ASSERT_EQ(1, CFileAPI::add_file_system(m_FileSystem));
  // Nothing is read after this, so adding the drive is enough to delete the expired copy. The file
  // that isn't in the record and the catalog stay.
  AddDrive("exp", "KEEP_TIMEOUT=30\n");
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::exists(Cache("exp", "mine.zip")));
  EXPECT_TRUE(std::filesystem::exists(Cache("exp", "s/index.ocf")));
}

TEST_F(S3DriveTest, DescriptionsAreCheckedAndTheFiftyFirstDriveIsRefused) {
  // Three good descriptions and one that is not allowed.
  std::filesystem::create_directories(m_Dir.File("drives"));
  for (const std::string name : {"one", "two", "three"})
    WritePrivate(m_Dir.File("drives/amazon_drive_" + name + ".ini"),
                 Description(name, m_Dir.File("cache-" + name), m_Server->port()));
  std::string off = Description("off", m_Dir.File("cache-off"), m_Server->port());
  // 13 is the length of "ALLOW_DRIVE=1" without its newline, so the line stays a line.
  off.replace(off.find("ALLOW_DRIVE=1"), 13, "ALLOW_DRIVE=0");
  WritePrivate(m_Dir.File("drives/amazon_drive_off.ini"), off);
  // Its name lacks the "amazon_drive_" beginning of the others, and it must not be counted among
  // the 3 drives added.
  WritePrivate(m_Dir.File("drives/other.ini"), Description("other", m_Dir.File("c"), 1));
  EXPECT_EQ(3u, m_FileSystem->AddDrives(
                    WideText(NarrowText(DefaultDrivePath(m_Dir.File("drives")).c_str()))));

  struct Case {
    const char *what;
    std::string text;
    mode_t mode;
  };
  std::string portZero = Description("p", m_Dir.File("c"), m_Server->port());
  portZero.replace(portZero.find("PORT="),
                   portZero.find('\n', portZero.find("PORT=")) - portZero.find("PORT="), "PORT=0");
  std::string noAllow = Description("n", m_Dir.File("c"), m_Server->port());
  // 14 includes the newline, so the whole line goes.
  noAllow.erase(noAllow.find("ALLOW_DRIVE=1\n"), 14);
  const Case cases[] = {
      {"readable by others", Description("r", m_Dir.File("c"), m_Server->port()), 0644},
      {"readable by the group", Description("g", m_Dir.File("c"), m_Server->port()), 0640},
      {"port 0", portZero, 0600},
      {"no ALLOW_DRIVE", noAllow, 0600},
      {"a name with a separator", Description("a\\b", m_Dir.File("c"), m_Server->port()), 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_Dir.File("case.ini");
    WriteBytes(path, c.text);
    // The same file serves all cases, so the mode is set anew in each round, after the text is
    // written.
    chmod(path.c_str(), c.mode);
    // A fresh drive for each case keeps an earlier error text from satisfying the check.
    CAmazonS3Drive drive;
    EXPECT_EQ(0, drive.Init(WideText(path)));
    EXPECT_FALSE(drive.GetInitError().IsEmpty());
  }
  // Up to 50 drives.
  for (int i = 3; i < CAmazonS3FileSystem::kMaxDrives; ++i)
    ASSERT_EQ(1, m_FileSystem->AddDrive(WideText(DescriptionFile("d" + std::to_string(i)))));
  // Three drives came from the folder and d3 to d49 add 47, which makes 50; this one is the
  // fifty-first.
  EXPECT_EQ(0, m_FileSystem->AddDrive(WideText(DescriptionFile("last"))));
  EXPECT_EQ(50u, m_FileSystem->GetDrives());
}

TEST_F(S3DriveTest, WithAllClientsBusyAnOpenFailsAtOnce) {
  Put("k/x.cat", "x");
  const std::string path = DescriptionFile("busy");
  // The drive is used directly, without the file layer, because the test needs its protected
  // client slots.
  OpenDrive drive;
  ASSERT_EQ(1, drive.Init(WideText(path)));
  // A slot's lock belongs to a thread (and a thread may take it again): 255 threads hold one
  // slot each.
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < CAmazonS3Drive::kClientCount; ++i) {
    holders.emplace_back([&] {
      const int slot = drive.TakeClient();
      // Counted only once the slot is held, so when the count reaches kClientCount no slot is
      // free.
      ++taken;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The release has to happen on the thread that took the slot, which is why the holders wait
      // here instead of returning the slot number.
      drive.ReleaseClient(slot);
    });
  }
  while (taken < CAmazonS3Drive::kClientCount)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  KString local;
  CFileHandle file = drive.Open(WideText("\\\\AWS\\busy\\k\\x.cat"), local);
  // An EXPECT and not an ASSERT: leaving the test here would destroy threads that are still
  // joinable, which ends the process.
  EXPECT_TRUE(file.IsFailed());
  done = true;
  // The joins make sure that the slots are released before the same open is tried again.
  for (auto &holder : holders) holder.join();
  file = drive.Open(WideText("\\\\AWS\\busy\\k\\x.cat"), local);
  EXPECT_TRUE(file.IsOK());
  // Close gets the local path that Open filled in together with the handle.
  drive.Close(file, local);
}

// ---- without a server ----

TEST(S3DriveRules, RootsClaimOnlyTheirOwnPaths) {
  TextTempFolder dir("custrel_s3drive_rules");
  const std::string ini = dir.File("amazon_drive_a.ini");
  // No server listens for this drive; Init needs only a valid description, and a port other than
  // 0.
  WritePrivate(ini, Description("A", dir.File("cache"), 9));
  CAmazonS3Drive drive;
  ASSERT_EQ(1, drive.Init(WideText(ini)));
  // The "AWS" part must match in case, while the drive name may differ in it. The name must also
  // end at a separator or at the end of the path, so drive "A" doesn't claim "\\AWS\AB".
  const struct {
    const char16_t *path;
    int claimed;
  } cases[] = {
      {u"\\\\AWS\\A", 1},    {u"\\\\AWS\\a\\x\\y", 1}, {u"\\\\AWS\\A\\", 1},
      {u"\\\\AWS\\AB", 0},   {u"\\\\AWS\\AB\\x", 0},   {u"\\\\aws\\A\\x", 0},
      {u"\\\\AwS\\A\\x", 0}, {u"\\\\AWS", 0},          {u"C:\\AWS\\A", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.claimed, drive.IsOurPath(c.path)) << NarrowText(c.path);
}

TEST(S3DriveRules, KeysThatCouldLeaveTheCacheNeverEnterTheTree) {
  // The drive is never initialised; the keys go straight into the step that builds the tree.
  OpenDrive drive;
  for (const char *key : {"../escape.zip", "a/../../b.zip", "/lead.zip", "a\\..\\b.zip", "c:/x.zip",
                          "a//b.zip", "ok/./x.zip", "fine/name.zip", "marker/"}) {
    CAmazonS3API::CObjectInfo object;
    object.Key = WideText(key);
    object.Size = 1;
    drive.ConstructChildItem(object);
  }
  // Seven of the nine keys are refused as a whole: not even the harmless first parts "a" and "ok"
  // remain as folders.
  EXPECT_EQ((std::vector<std::string>{"fine", "marker"}), Names(drive.m_Tree));
  EXPECT_EQ((std::vector<std::string>{"name.zip"}), Names(*drive.m_Tree.Children[0]));
  // A key that ends in a slash makes an empty folder, without a nameless child.
  EXPECT_TRUE(drive.m_Tree.Children[1]->Children.empty());
}

TEST(S3DriveRules, MasksMatchAsTheFileLayerAsks) {
  // The cases show that case is ignored, that '?' stands for exactly one character ("abcd" fails
  // "a?c"), that a mask without wildcards must cover the whole name, and that "*.*" also takes
  // names without a dot.
  const struct {
    const char16_t *name;
    const char16_t *mask;
    int matched;
  } cases[] = {
      {u"Backup.ZIP", u"*.zip", 1}, {u"noext", u"*.zip", 0}, {u"a.tar.zip", u"*.zip", 1},
      {u"Set01.cat", u"set*", 1},   {u"se.cat", u"set*", 0}, {u"abc", u"a?C", 1},
      {u"abcd", u"a?c", 0},         {u"Exact", u"exact", 1}, {u"Exact", u"exac", 0},
      {u"anything", u"*.*", 1},     {u"anything", u"*", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.matched, CAmazonS3Drive::MatchMask(c.name, c.mask))
        << NarrowText(c.name) << " " << NarrowText(c.mask);
}

}  // namespace
