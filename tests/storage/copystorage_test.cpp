// The copy destination: a tree mirrored below the destination folder with its times and modes
// (python3's os.stat judges), a changed large file patched in place against the old copy's block
// database, the fall-back to a full copy when the patch fails, a failed copy that leaves no
// half-written mirror file, names that would climb out of the mirror, vanished sources, and the
// storage catalog written when the session sends its catalog file.
#include "storage/copystorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/patchsource.h"
#include "engine/dirinfo.h"
#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "foundation/fileutil.h"
#include "foundation/platform/hostpath.h"
#include "storage/storageinfo.h"
#include "support/destination_set.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::RunPythonScript;
using custrel_test::RunShellLine;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Goes on until told to stop; then every poll (code 1) answers stop.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (code == 1 && stopAfterPolls >= 0 && polls++ >= stopAfterPolls) return 0;
    return 1;
  }
  std::mutex mutex;
  int stopAfterPolls = -1;
  int polls = 0;
};

// Bytes that hardly compress, from a seed.
std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (char &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

class CopyStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fs::create_directories(dir.File("src"));
    fixture = std::make_unique<custrel_test::DestinationSet>(
        dir, "copystorage-test", std::map<int, std::u16string>{}, &host,
        CBackupStorageInfo::STORAGE_COPY, u"D:\\mirror\\");
    set = fixture->set;
    ASSERT_TRUE(fixture->bound);
    set->OpenLog(u"Mirror");
  }
  void TearDown() override {
    set->CloseLog();
    fixture.reset();
  }

  // The Windows name of a source file and the host path of its copy.
  std::u16string Source(const std::string &name) {
    return DefaultDrivePath(dir.File("src/" + name));
  }
  std::string Mirrored(const std::string &name) {
    return dir.File("mirror/C") + dir.path() + "/src/" + name;
  }
  // Hands one source file over, with its record read from the file.
  int Process(CBackupStorageCopy &copy, const std::string &name, void *previous,
              KString &blockDatabase, KStringArray &errors) {
    CFileToBackupInfo info;
    info.InitFromPath(Source(name).c_str());
    int flag = 7;
    const int result = copy.ProcessBackupFile(Source(name).c_str(), Source(name).c_str(), &info,
                                              flag, previous, blockDatabase, errors);
    EXPECT_EQ(flag, 0);
    return result;
  }
  std::string Log() {
    std::string host;
    pf::ToHostPath(static_cast<const char16_t *>(set->GetLogFileName()), host);
    return ReadBytes(host);
  }
  int Cmp(const std::string &a, const std::string &b) {
    int rc = -1;
    RunShellLine("cmp -s '" + a + "' '" + b + "'", &rc);
    return rc;
  }

  TextTempFolder dir;
  Host host;
  std::unique_ptr<custrel_test::DestinationSet> fixture;
  CDirInfo *set = nullptr;
};

TEST_F(CopyStorageTest, MirrorsATreeWithTimesAndModes) {
  fs::create_directories(dir.File("src/a/b"));
  fs::create_directories(dir.File("src/a/empty"));
  ASSERT_TRUE(WriteBytes(dir.File("src/a/f1.txt"), "first file"));
  ASSERT_TRUE(WriteBytes(dir.File("src/a/b/f2.dat"), Noise(5000, 1)));
  fs::permissions(dir.File("src/a/f1.txt"), fs::perms(0640));
  fs::permissions(dir.File("src/a/b/f2.dat"), fs::perms(0600));
  RunShellLine("touch -d '2001-02-03 04:05:06' '" + dir.File("src/a/f1.txt") + "' '" +
               dir.File("src/a/b/f2.dat") + "'");
  RunShellLine("touch -d '2002-03-04 05:06:07' '" + dir.File("src/a/empty") + "'");

  CBackupStorageCopy copy(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(copy.Open(errors), 1);
  EXPECT_EQ(AsciiText(copy.GetRootFolder()), "D:\\mirror");
  KString none;
  for (const char *name : {"a/f1.txt", "a/b/f2.dat"}) {
    ASSERT_EQ(Process(copy, name, nullptr, none, errors), 1) << name;
  }
  // A name that ends in '\' is a folder: made, with its time, without data.
  CFileToBackupInfo folderInfo;
  folderInfo.InitFromPath(Source("a/empty").c_str());
  const std::u16string folderName = Source("a/empty") + u"\\";
  int flag = 1;
  ASSERT_EQ(copy.ProcessBackupFile(folderName.c_str(), folderName.c_str(), &folderInfo, flag,
                                   nullptr, none, errors),
            1);
  ASSERT_EQ(errors.GetSize(), 0);

  // python3 compares contents, modification times and permission bits of source and copy.
  int rc = -1;
  const std::string out =
      RunPythonScript(dir, R"PY(
import os, stat, sys
for src, dst in zip(sys.argv[1::2], sys.argv[2::2]):
    a, b = os.stat(src), os.stat(dst)
    same = int(a.st_mtime) == int(b.st_mtime) and stat.S_IMODE(a.st_mode) == stat.S_IMODE(b.st_mode)
    if stat.S_ISREG(a.st_mode):
        same = same and open(src, 'rb').read() == open(dst, 'rb').read()
    else:
        same = same and stat.S_ISDIR(b.st_mode)
    print(os.path.basename(src), 'same' if same else 'differs %o %o %d %d' % (a.st_mode, b.st_mode, a.st_mtime, b.st_mtime))
)PY",
                      {dir.File("src/a/f1.txt"), Mirrored("a/f1.txt"), dir.File("src/a/b/f2.dat"),
                       Mirrored("a/b/f2.dat"), dir.File("src/a/empty"), Mirrored("a/empty")},
                      &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "f1.txt same\nf2.dat same\nempty same\n");
  // One catalog line per file handed over.
  ASSERT_EQ(copy.GetCatalogLines().GetSize(), 3);
}

// The old copy's block database lets a changed large file be patched where it lies; the patch is
// taken only where it can apply (a block database of the copy's length, a copy above 64 KiB).
TEST_F(CopyStorageTest, ChangedLargeFileIsPatchedInPlace) {
  const struct {
    const char *name;
    size_t size;
    bool truncateCopy;  // the copy no longer has the recorded length
    bool patched;
  } cases[] = {{"large", 300000, false, true},
               {"at the limit", 65536, false, false},
               {"copy of another length", 300000, true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name =
        std::string("f_") + std::to_string(c.size) + (c.truncateCopy ? "t" : "");
    std::string bytes = Noise(c.size, 3);
    ASSERT_TRUE(WriteBytes(dir.File("src/" + name), bytes));
    CBackupStorageCopy copy(set->StorageInfo);
    KStringArray errors;
    ASSERT_EQ(copy.Open(errors), 1);
    KString first = DefaultDrivePath(dir.File(name + ".bdb1")).c_str();
    ASSERT_EQ(Process(copy, name, nullptr, first, errors), 1);
    ASSERT_TRUE(fs::exists(dir.File(name + ".bdb1")));  // the first copy's block database
    if (c.truncateCopy) fs::resize_file(Mirrored(name), c.size - 4096);
    const int64_t before = std::stoll(RunShellLine("stat -c %i '" + Mirrored(name) + "'"));

    // One block in a hundred changes.
    for (size_t at = 1000; at < bytes.size(); at += 100 * 4096) bytes[at] ^= 0x5a;
    ASSERT_TRUE(WriteBytes(dir.File("src/" + name), bytes));
    CPatchPreviousVersionNormalFile previous(DefaultDrivePath(dir.File(name + ".bdb1")).c_str(), 0);
    KString second = DefaultDrivePath(dir.File(name + ".bdb2")).c_str();
    ASSERT_EQ(Process(copy, name, &previous, second, errors), 1);
    EXPECT_EQ(Cmp(dir.File("src/" + name), Mirrored(name)), 0);
    std::string line = "Patch copy for D:\\mirror\\C" + dir.path() + "/src/" + name;
    for (char &ch : line)
      if (ch == '/') ch = '\\';
    EXPECT_EQ(Log().find(line) != std::string::npos, c.patched) << Log();
    if (c.patched) {
      const int64_t after = std::stoll(RunShellLine("stat -c %i '" + Mirrored(name) + "'"));
      EXPECT_EQ(after, before);  // the same file, written where it lies
    }
    // Either way the new copy's block database is where it was asked for.
    EXPECT_EQ(AsciiText(second), AsciiText(DefaultDrivePath(dir.File(name + ".bdb2")).c_str()));
    EXPECT_TRUE(fs::exists(dir.File(name + ".bdb2")));
  }
}

// A patch that cannot apply (the copy was changed behind the destination's back) falls back to a
// full copy; a full copy that fails too leaves no copy at all, never a half-patched one.
TEST_F(CopyStorageTest, FailedPatchLeavesAUsableMirror) {
  std::string bytes = Noise(400000, 5);
  ASSERT_TRUE(WriteBytes(dir.File("src/db"), bytes));
  CBackupStorageCopy copy(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(copy.Open(errors), 1);
  KString first = DefaultDrivePath(dir.File("db.bdb1")).c_str();
  ASSERT_EQ(Process(copy, "db", nullptr, first, errors), 1);

  // The copy changes where the source does not: its blocks no longer match the database.
  std::string tampered = ReadBytes(Mirrored("db"));
  tampered[200000] ^= 0x11;
  ASSERT_TRUE(WriteBytes(Mirrored("db"), tampered));
  bytes[5000] ^= 0x22;
  ASSERT_TRUE(WriteBytes(dir.File("src/db"), bytes));
  {
    CPatchPreviousVersionNormalFile previous(DefaultDrivePath(dir.File("db.bdb1")).c_str(), 0);
    KString second = DefaultDrivePath(dir.File("db.bdb2")).c_str();
    ASSERT_EQ(Process(copy, "db", &previous, second, errors), 1);
  }
  EXPECT_EQ(Cmp(dir.File("src/db"), Mirrored("db")), 0);
  EXPECT_NE(Log().find("Failed to patch "), std::string::npos);

  // Again, and the host stops the full copy after its first block.
  tampered = ReadBytes(Mirrored("db"));
  tampered[300000] ^= 0x11;
  ASSERT_TRUE(WriteBytes(Mirrored("db"), tampered));
  bytes[9000] ^= 0x33;
  ASSERT_TRUE(WriteBytes(dir.File("src/db"), bytes));
  host.stopAfterPolls = 0;
  CPatchPreviousVersionNormalFile previous(DefaultDrivePath(dir.File("db.bdb2")).c_str(), 0);
  KString third = DefaultDrivePath(dir.File("db.bdb3")).c_str();
  errors.RemoveAll();
  EXPECT_EQ(Process(copy, "db", &previous, third, errors), 0);
  EXPECT_EQ(errors.GetSize(), 1);
  EXPECT_FALSE(fs::exists(Mirrored("db")));  // gone: the next session copies it whole
  EXPECT_FALSE(fs::exists(dir.File("db.bdb3")));
}

TEST_F(CopyStorageTest, SourceProblemsAndVanishedSources) {
  CBackupStorageCopy copy(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(copy.Open(errors), 1);
  KString none;
  int flag = 1;
  // A name that climbs out of the mirror is refused, and nothing is written outside it.
  ASSERT_TRUE(WriteBytes(dir.File("src/evil"), "x"));
  const std::u16string evil = u"D:\\mirror\\..\\..\\escaped";
  EXPECT_EQ(copy.ProcessBackupFile(Source("evil").c_str(), evil.c_str(), nullptr, flag, nullptr,
                                   none, errors),
            0);
  EXPECT_EQ(errors.GetSize(), 1);
  EXPECT_FALSE(fs::exists(dir.File("mirror/escaped")));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "escaped"));

  // A source that cannot be opened leaves the existing copy in place and fails.
  ASSERT_TRUE(WriteBytes(dir.File("src/kept"), "version 1"));
  ASSERT_EQ(Process(copy, "kept", nullptr, none, errors), 1);
  const std::u16string missing = Source("nothing-here");
  errors.RemoveAll();
  EXPECT_EQ(copy.PatchCopyFile(missing.c_str(), DefaultDrivePath(Mirrored("kept")).c_str(), nullptr,
                               none),
            0);
  EXPECT_EQ(ReadBytes(Mirrored("kept")), "version 1");

  // A vanished source (no source path): its copy goes only when the description asks for it;
  // its catalog line is written either way.
  for (int fullSync : {0, 1}) {
    SCOPED_TRACE(fullSync);
    set->StorageInfo.DiskDevice.FullSyncOnCopy = fullSync;
    CBackupStorageCopy sync(set->StorageInfo);
    ASSERT_EQ(sync.Open(errors), 1);
    const std::u16string name = Source("kept");
    EXPECT_EQ(sync.ProcessBackupFile(nullptr, name.c_str(), nullptr, flag, nullptr, none, errors),
              1);
    EXPECT_EQ(fs::exists(Mirrored("kept")), fullSync == 0);
    EXPECT_EQ(sync.GetCatalogLines().GetSize(), 1);
  }
  EXPECT_NE(Log().find("REMOVED_FILE\t"), std::string::npos);
}

// The catalog file of the session receives the storage catalog of the files handled (python3's
// zlib and the UTF-16 text judge it); a catalog that cannot be written fails the send.
TEST_F(CopyStorageTest, CatalogIsWrittenWhenTheSessionSendsItsCatalog) {
  ASSERT_TRUE(WriteBytes(dir.File("src/one.txt"), "12345"));
  CBackupStorageCopy copy(set->StorageInfo);
  KStringArray errors;
  ASSERT_EQ(copy.Open(errors), 1);
  KString none;
  ASSERT_EQ(Process(copy, "one.txt", nullptr, none, errors), 1);
  fs::create_directories(dir.File("mirror/Z"));

  // Unwritable (a folder stands where the file would go): the lines stay for the next try.
  fs::create_directories(dir.File("taken.ocf"));
  const std::u16string bad = DefaultDrivePath(dir.File("taken.ocf"));
  EXPECT_EQ(copy.SendFile(bad.c_str(), u"backup.ocf", u"backup.ocf", errors), 0);
  EXPECT_GE(errors.GetSize(), 1);
  EXPECT_EQ(copy.GetCatalogLines().GetSize(), 1);

  const std::u16string local = DefaultDrivePath(dir.File("backup.ocf"));
  errors.RemoveAll();
  ASSERT_EQ(copy.SendFile(local.c_str(), u"backup.ocf", u"backup.ocf", errors), 1);
  EXPECT_EQ(copy.GetCatalogLines().GetSize(), 0);
  int rc = -1;
  const std::string text = RunPythonScript(dir, R"PY(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
for start in range(0, 64):
    try:
        text = zlib.decompressobj().decompress(data[start:])
        break
    except zlib.error:
        continue
print(text.decode('utf-16-le'), end='')
)PY",
                                           {dir.File("backup.ocf")}, &rc);
  ASSERT_EQ(rc, 0) << text;
  EXPECT_EQ(text.rfind("VERSION 2\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("&5&0&"), std::string::npos) << text;
  EXPECT_NE(text.find("one.txt\r\n"), std::string::npos) << text;
  // Anything else is not sent anywhere: the destination writes files only through slot 8.
  EXPECT_EQ(copy.SendFile(local.c_str(), u"20260101_000000_00001.dbf", u"x", errors), 1);
  EXPECT_FALSE(fs::exists(dir.File("mirror/20260101_000000_00001.dbf")));
}

}  // namespace
