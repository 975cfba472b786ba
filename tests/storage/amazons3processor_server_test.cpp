// The S3 storage processor against s3rver, with s3cmd planting the tree and judging what lies in
// the buckets: the scan takes the set archives of the own bucket below the destination's folder
// and the repair files of every bucket; deletes, fetches into a folder processor's folder and
// sends under the set's key; failures throw the service's outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "storage/diskstorage.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessors.h"
#include "support/s3_peer.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
using Processor = CBackupStorageProcessor;

// Answers 0 on each poll, so no storage operation in these tests stops early on a cancel request.
class NeverCancelled : public CBackupStorageProcessorCallback {
 public:
  int IsCancelled() override { return 0; }
};

// Joins the factory's error texts, one a line. It is streamed into an assertion, so gtest
// evaluates it only when that assertion fails.
std::string Lines(const KStringArray &errors) {
  std::string out;
  for (int i = 0; i < errors.GetSize(); ++i) out += AsciiText(errors[i]) + "\n";
  return out;
}

// Holds one S3 processor and one folder processor for a test body to play against each other.
// Remote() and Local() build them on demand, and the fixture owns both.
class S3ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("s3proc", m_Dir.File("registry"));
    MakeSettings();
    m_Peer = std::make_unique<S3Peer>(m_Dir, "procbucket", std::vector<std::string>{"otherbucket"});
    // A non-empty reason means the peer cannot be used, so the test is skipped instead of failed.
    // The skip returns from here and the body never runs, but gtest still calls TearDown, which
    // must cope with a half-finished setup.
    if (!m_Peer->reason().empty()) GTEST_SKIP() << m_Peer->reason();
    fs::create_directories(m_Dir.File("local"));
  }
  void TearDown() override {
    m_Remote.CloseStorage();
    m_Local.CloseStorage();
    m_Peer.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // The returned pointer is borrowed from m_RemoteProcessor and dies with the next call. It is
  // null if creation failed or gave another type. ASSERT macros need a void function, so the
  // failure is only recorded here and callers must check for null before use.
  CAmazonS3StorageProcessor *Remote(const std::string &rest) {
    m_Remote = m_Peer->Info(rest);
    KStringArray errors;
    Processor *made = CBackupStorageProcessorFactory::Create(m_Remote, m_Callback, errors);
    EXPECT_NE(nullptr, made) << Lines(errors);
    m_RemoteProcessor.reset(made);
    return dynamic_cast<CAmazonS3StorageProcessor *>(made);
  }
  CDiskStorageProcessor *Local() {
    m_Local.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_Local.DiskDevice.Folder = DefaultDrivePath(m_Dir.File("local") + "/").c_str();
    KStringArray errors;
    Processor *made = CBackupStorageProcessorFactory::Create(m_Local, m_Callback, errors);
    EXPECT_NE(nullptr, made) << Lines(errors);
    m_LocalProcessor.reset(made);
    return dynamic_cast<CDiskStorageProcessor *>(made);
  }
  // Turns a call's outcome into a string, so that a missing exception fails the comparison with a
  // readable text. Only the processor's own exception type is caught; another type escapes and
  // fails the test.
  static std::string Expect(const std::function<void()> &call) {
    try {
      call();
    } catch (const Processor::Exception &e) {
      return AsciiText(e.GetText());
    }
    return "(nothing thrown)";
  }

  // Members are destroyed in reverse order: the processors go first, then the infos and the
  // callback they were created with, and the folder last.
  TextTempFolder m_Dir{"custrel_s3proc"};
  std::unique_ptr<S3Peer> m_Peer;
  NeverCancelled m_Callback;
  CBackupStorageInfo m_Remote;
  CBackupStorageInfo m_Local;
  std::unique_ptr<Processor> m_RemoteProcessor;
  std::unique_ptr<Processor> m_LocalProcessor;
};

TEST_F(S3ProcessorTest, ATreePlantedByS3cmdScansToItsSetsAndSizes) {
  const std::string own = m_Peer->bucket();
  // An empty bucket means the peer's own. sets/file/Alpha/a.zip is planted in both buckets with
  // different sizes, 10 and 5, so taking the wrong one would show in Alpha's sum.
  const struct {
    const char *key;
    size_t size;
    const char *bucket;
  } planted[] = {
      {"sets/file/Alpha/a.zip", 10, ""},
      {"sets/db/Alpha/b.zip", 20, ""},
      {"sets/DB/beta/c.zip", 30, ""},
      {"sets/file/Alpha/deep/d.zip", 40, ""},
      {"other/file/Alpha/x.zip", 1, ""},
      {"sets/file/Gamma", 2, ""},
      {"sets/repair/r.rep", 3, ""},
      {"x/repair/y/r.rep", 4, ""},
      {"sets/file/Alpha/a.zip", 5, "otherbucket"},
      {"x/REPAIR/z.rep", 6, "otherbucket"},
      {"sets/db/..\\..\\evil/e.zip", 7, ""},  // names that would lead out of a local folder
      {"sets/db/Alpha/a\\..\\..\\e.zip", 8, ""},
  };
  uint64_t total = 0;
  for (const auto &p : planted) {
    ASSERT_EQ("", m_Peer->Put(p.key, std::string(p.size, 'k'), p.bucket));
    total += p.size;
  }
  CAmazonS3StorageProcessor *remote = Remote(own + "/sets");
  ASSERT_NE(nullptr, remote);
  Processor::CStorageInfo info;
  remote->Scan(info);
  // The total covers every planted object, also those that end up in no set: 136 bytes over both
  // buckets, with the two climbing names included.
  EXPECT_EQ(total, info.TotalBytes);
  info.SortAndRemoveEmptySets();
  std::vector<std::string> seen;
  for (auto *s = info.GetSets().GetFirst(); s != nullptr; s = info.GetSets().GetNext()) {
    seen.push_back(AsciiText(s->GetName()) + " " + std::to_string(s->GetUsed()));
    for (auto *a = s->GetArchives().GetFirst(); a != nullptr; a = s->GetArchives().GetNext())
      seen.push_back("  " + AsciiText(a->GetFileName()) + " " + std::to_string(a->GetSize()));
  }
  // Alpha gathers the file and db branches and the deeper folder: 10 + 20 + 40 = 70. The
  // upper-case DB branch counts as well, which gives beta its 30. Gamma is an object where a set's
  // folder would be, so it yields no set. The order is not that of the keys, where sets/db would
  // come before sets/file.
  EXPECT_EQ((std::vector<std::string>{"Alpha 70", "  " + own + "/sets/file/Alpha/a.zip 10",
                                      "  " + own + "/sets/db/Alpha/b.zip 20",
                                      "  " + own + "/sets/file/Alpha/deep/d.zip 40", "beta 30",
                                      "  " + own + "/sets/DB/beta/c.zip 30"}),
            seen);
  std::vector<std::string> repairs;
  for (int i = 0; i < info.GetRepairFiles().GetSize(); ++i)
    repairs.push_back(AsciiText(info.GetRepairFiles()[i]));
  // Sorting makes the check independent of the order in which buckets are scanned. The expected
  // list relies on the own bucket's name sorting after "otherbucket".
  std::sort(repairs.begin(), repairs.end());
  // x/repair/y/r.rep is left out: it lies one folder below repair, while the two files found lie
  // directly in it.
  EXPECT_EQ((std::vector<std::string>{"otherbucket/x/REPAIR/z.rep", own + "/sets/repair/r.rep"}),
            repairs);
}

TEST_F(S3ProcessorTest, SendsFetchesAndDeletesArchives) {
  const std::string own = m_Peer->bucket();
  CAmazonS3StorageProcessor *remote = Remote(own + "/sets");
  CDiskStorageProcessor *local = Local();
  ASSERT_NE(nullptr, remote);
  ASSERT_NE(nullptr, local);
  const std::string bytes(70000, 's');
  fs::create_directories(m_Dir.File("local/Alpha"));
  ASSERT_TRUE(WriteBytes(m_Dir.File("local/Alpha/a.zip"), bytes));
  Processor::CSetInfo set(u"Alpha");
  const std::u16string path = DefaultDrivePath(m_Dir.File("local/Alpha/a.zip"));
  // The sending side is the processor the call is made on, and the target is its argument. The key
  // is built from the destination's folder, "db", the set's name and the file's name.
  local->UploadFile(*remote, set, Processor::CArchive(path.c_str(), 70000));
  EXPECT_TRUE(m_Peer->Get("sets/db/Alpha/a.zip") == bytes);

  // A folder entry sends nothing; a vanished file throws "file not found".
  local->UploadFile(*remote, set,
                    Processor::CArchive(DefaultDrivePath(m_Dir.File("local/Alpha")).c_str(), 0));
  EXPECT_EQ(AsciiText(GetSystemErrorText(2)), Expect([&] {
              local->UploadFile(
                  *remote, set,
                  Processor::CArchive(DefaultDrivePath(m_Dir.File("local/gone.zip")).c_str(), 1));
            }));

  // Fetched into the folder of the set, under the key's last part.
  const KString name = WideText(own + "/sets/db/Alpha/a.zip");
  Processor::CSetInfo other(u"Copied");
  // The local folder comes from the set passed in, not from the key: an object under Alpha lands
  // in Copied, which did not exist before.
  remote->DownloadFile(*local, other, Processor::CArchive(name, 70000));
  EXPECT_TRUE(ReadBytes(m_Dir.File("local/Copied/a.zip")) == bytes);
  // Another target gets nothing.
  remote->DownloadFile(*remote, other, Processor::CArchive(name, 70000));

  // S3 as the source works through DownloadFile only; UploadFile in this direction throws.
  EXPECT_EQ("Not implemented",
            Expect([&] { remote->UploadFile(*local, set, Processor::CArchive(name, 1)); }));
  // An archive name here is the bucket, a slash and the key. Without a slash there is no key, so
  // the name is refused.
  EXPECT_EQ("Invalid filename: a.zip",
            Expect([&] { remote->DeleteFileW(set, Processor::CArchive(u"a.zip", 1)); }));
  // A fetch whose set or file name would lead out of the set's local folder is refused.
  Processor::CSetInfo climbing(u"..\\x");
  // The set's name is checked too, although the error quotes the archive's name. Followed
  // literally, "..\x" would lead from local to x beside it, which is checked below.
  EXPECT_EQ("Invalid filename: " + AsciiText(name),
            Expect([&] { remote->DownloadFile(*local, climbing, Processor::CArchive(name, 1)); }));
  EXPECT_EQ("Invalid filename: " + own + "/sets/db/Alpha/..", Expect([&] {
              remote->DownloadFile(*local, set,
                                   Processor::CArchive(WideText(own + "/sets/db/Alpha/.."), 1));
            }));
  EXPECT_FALSE(fs::exists(m_Dir.File("x")));
  const std::string missing = Expect([&] {
    remote->DownloadFile(*local, set, Processor::CArchive(WideText(own + "/sets/db/none.zip"), 1));
  });
  // rfind with position 0 tests for a prefix, as the rest of the message is the service's own
  // wording.
  EXPECT_EQ(0u, missing.rfind("404: NoSuchKey - ", 0)) << missing;
  // A failed fetch must leave no file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(m_Dir.File("local/Alpha/none.zip")));
  const std::string nobucket =
      Expect([&] { remote->DeleteFileW(set, Processor::CArchive(u"nosuchbucket/k", 1)); });
  EXPECT_EQ(0u, nobucket.rfind("404: NoSuchBucket - ", 0)) << nobucket;

  // This comes last because the fetches above need the object.
  remote->DeleteFileW(set, Processor::CArchive(name, 70000));
  EXPECT_EQ("(missing)", m_Peer->Get("sets/db/Alpha/a.zip"));
}

}  // namespace
