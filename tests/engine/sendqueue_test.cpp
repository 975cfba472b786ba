// The send queue of a set: queueing and sending on the background thread, the size limit, whole
// and split uploads (the volumes reassembled by cat and compared by cmp), failed uploads with
// their retries and what the background thread still sends after a failure, a queued archive
// that is gone, a damaged queue record, and the host's answers for archives left queued.
#include "engine/sendqueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/recordfiles.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::RunShellLine;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

using custrel_test::FolderStorage;
using custrel_test::HostTexts;
using custrel_test::StorageSlot;

class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    codes.push_back(code);
    if (code == 30) {
      auto *choice = reinterpret_cast<CSetSendQueue::CSendQueueChoice *>(parameter);
      choice->StopWhenUnsent = stopWhenUnsent;
      return queueAnswer;
    }
    if (code == 6) shown.push_back(static_cast<int>(parameter));
    auto it = answers.find(code);
    return it != answers.end() ? it->second : 1;
  }
  int Count(int code) {
    int n = 0;
    for (int c : codes) n += c == code;
    return n;
  }
  std::mutex mutex;
  std::vector<int> codes, shown;
  std::map<int, unsigned> answers;
  unsigned queueAnswer = 1;
  int stopWhenUnsent = 0;
};

class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("sendqueue-test", dir.File("registry"));
    fs::create_directories(dir.File("data"));
    fs::create_directories(dir.File("remote"));
    fs::create_directories(dir.File("local"));
    HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                   {3388, u"The send queue is full."},
                   {2882, u"Sent %s"},
                   {2447, u"Sending queued archives"},
                   {2451, u"Queued archives were not sent."},
                   {2798, u"Cannot send %s as %s"}};
    custrel_test::MakeSettings();
    set.Description = u"Accounts";
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = DefaultDrivePath(dir.File("remote")).c_str();
    set.StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("accounts.zip")).c_str();
    set.StorageInfo.*StorageSlot::slot = &storage;
    ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set.OpenLog(u"Test");
  }
  void TearDown() override {
    queue.WaitForSendThreadFinish(0);
    set.CloseLog();
    set.UnLockBackupSet();
    set.StorageInfo.*StorageSlot::slot = nullptr;
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // A local file of that size with varied bytes; its Windows path.
  std::u16string Local(const std::string &name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    WriteBytes(dir.File("local/" + name), bytes);
    return DefaultDrivePath(dir.File("local/" + name));
  }
  // Queues a record of this set directly, as an earlier session left it.
  void Leave(const std::u16string &file, const char16_t *name, int remove = 0) {
    CSendQueueDatabase db;
    ASSERT_EQ(db.AddWithLock(u"Accounts", 3, file.c_str(), remove, name, name), 1);
  }
  std::string Log() { return ReadBytes(dir.File("accounts.log")); }
  std::string Remote(const std::string &name) { return dir.File("remote/" + name); }

  TextTempFolder dir{"sendqueue"};
  CDirInfo set;
  Host host;
  FolderStorage storage{&set.StorageInfo, dir.File("remote")};
  CSetSendQueue queue{set};
};

TEST_F(SendQueueTest, QueuedFilesGoOnTheSendThreadAndAreForgotten) {
  queue.SetBackgroundSend(1);
  const std::u16string a = Local("a.dat", 1234), b = Local("b.dat", 10);
  ASSERT_EQ(queue.AddToSendQueue(a.c_str(), u"a.zip", 1), 1);
  ASSERT_EQ(queue.AddToSendQueue(b.c_str(), u"b.zip", 0), 1);
  queue.WaitForSendThreadFinish(0);
  EXPECT_EQ(queue.IsSendThreadWorking(), 0);
  EXPECT_EQ(
      RunShellLine("cmp '" + dir.File("local/b.dat") + "' '" + Remote("b.zip") + "' && echo same"),
      "same\n");
  EXPECT_EQ(fs::file_size(Remote("a.zip")), 1234u);
  EXPECT_FALSE(fs::exists(dir.File("local/a.dat")));  // removed once sent
  EXPECT_TRUE(fs::exists(dir.File("local/b.dat")));
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 0u);
  EXPECT_EQ(queue.GetBytesSent(), 1244u);
  const std::string log = Log();
  EXPECT_NE(log.find("SENT FILE\tSent a.zip ( 1,234 )\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SENT FILE\tSent b.zip ( 10 )\r\n"), std::string::npos);
  EXPECT_EQ(set.IsProcessHasErrors(), 0);

  // Without background sending the file goes on the calling thread.
  queue.SetBackgroundSend(0);
  const std::u16string c = Local("c.dat", 5);
  ASSERT_EQ(queue.AddToSendQueue(c.c_str(), u"c.zip", 0), 1);
  EXPECT_TRUE(fs::exists(Remote("c.zip")));

  // A set without a destination to send to queues nothing and drops a file to be removed.
  set.StorageInfo.DiskDevice.Folder = u"nofolder";
  const std::u16string d = Local("d.dat", 5);
  EXPECT_EQ(queue.AddToSendQueue(d.c_str(), u"d.zip", 1), 0);
  EXPECT_FALSE(fs::exists(dir.File("local/d.dat")));
}

TEST_F(SendQueueTest, SizeLimitCountsQueuedFilesOnly) {
  pConfDB->SetValue(u"QueueSizeLimit", u"1");
  storage.failAll = true;
  storage.failing.clear();
  const std::u16string small = Local("small.dat", 900 * 1024), big = Local("big.dat", 5 << 20);
  ASSERT_EQ(queue.AddToSendQueue(small.c_str(), u"small.zip", 0), 1);
  EXPECT_EQ(queue.AddToSendQueue(big.c_str(), u"big.zip", 0), 1);  // the new file does not count
  const std::u16string next = Local("next.dat", 10);
  EXPECT_EQ(queue.AddToSendQueue(next.c_str(), u"next.zip", 1), 0);
  EXPECT_FALSE(fs::exists(dir.File("local/next.dat")));
  EXPECT_NE(Log().find("ERROR\tThe send queue is full.\r\nERROR\t\r\n"), std::string::npos);
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 2u);
  EXPECT_EQ(set.IsProcessHasErrors(), 1);
}

TEST_F(SendQueueTest, LargeArchivesGoAsVolumesWithAMergeBatch) {
  storage.volumeSize = 70000;
  const struct {
    const char *name;
    size_t size;
    int hard;
    int volumes;  // 0: sent whole
  } cases[] = {
      {"whole.zip", 90000, 1, 0},                                 // below the threshold of 98,000
      {"three.zip", 150000, 1, 3},   {"even.zip", 140000, 1, 3},  // the third volume is empty
      {"notes.txt", 150000, 1, 0},                                // text is never split
      {"nosplit.zip", 150000, 0, 0},  // the destination takes no split files
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    storage.hardSplitting = c.hard;
    storage.sent.clear();
    const std::u16string file = Local(std::string("src_") + c.name, c.size);
    const std::u16string name(c.name, c.name + std::string(c.name).size());
    ASSERT_EQ(queue.UploadFile(file.c_str(), name.c_str(), name.c_str(), 0), 1);
    const std::string source = dir.File(std::string("local/src_") + c.name);
    if (c.volumes == 0) {
      EXPECT_EQ(storage.sent, std::vector<std::string>{c.name});
      continue;
    }
    std::vector<std::string> expected{std::string(c.name) + ".bat"};
    std::string parts;
    for (int i = 0; i < c.volumes; ++i) {
      expected.push_back(std::string(c.name) + "." + std::to_string(i));
      parts += " '" + Remote(expected.back()) + "'";
    }
    EXPECT_EQ(storage.sent, expected);
    EXPECT_EQ(RunShellLine("cat" + parts + " | cmp - '" + source + "' && echo same"), "same\n");
    const std::string batch = ReadBytes(Remote(std::string(c.name) + ".bat"));
    EXPECT_EQ(batch.rfind("REM " + std::to_string(c.volumes), 0), 0u) << batch;
    EXPECT_FALSE(fs::exists(source + ".bat"));  // the local batch is removed
  }
  EXPECT_EQ(fs::file_size(Remote("even.zip.2")), 0u);
}

TEST_F(SendQueueTest, AfterAFailureTheThreadSendsOnlyInformationAndLogCopies) {
  storage.failing = {"a.zip"};
  storage.maxAttempts = 3;
  storage.showErrorDialog = 1;
  Leave(Local("a.dat", 10), u"a.zip");
  Leave(Local("b.dat", 10), u"b.zip");
  Leave(Local("log.txt", 10), u"log_20260304_0506.txt");
  Leave(Local("set.dat", 10), u"hotcopy.dat");
  queue.SendFailedBackupArchives(0);
  // Three tries of a.zip while the host goes on (code 13); b.zip is not tried.
  EXPECT_EQ(storage.attempts, (std::vector<std::string>{"a.zip", "a.zip", "a.zip",
                                                        "log_20260304_0506.txt", "hotcopy.dat"}));
  EXPECT_EQ(host.Count(13), 2);
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 2u);
  EXPECT_NE(Log().find(" as a.zip\r\n"), std::string::npos);
  EXPECT_NE(Log().find("ERROR\t> the folder refused the file\r\n"), std::string::npos);

  // The end of a session tries every record; a host that says stop at code 13 ends the retries.
  storage.attempts.clear();
  host.answers[13] = 0;
  queue.SendFailedBackupArchives(1);
  EXPECT_EQ(storage.attempts, (std::vector<std::string>{"a.zip", "b.zip"}));
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 1u);

  // A stop answer to code 1 sends nothing.
  storage.attempts.clear();
  storage.failing.clear();
  host.answers[1] = 0;
  queue.SendFailedBackupArchives(1);
  EXPECT_TRUE(storage.attempts.empty());
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 1u);
}

TEST_F(SendQueueTest, AnArchiveToEncryptIsNeverSentInTheClear) {
  storage.Security.KeyName = u"key-7";
  const std::u16string archive = Local("e.dat", 10), text = Local("e.txt", 10);
  // Encrypted (".pgp") or refused, but never the plain archive.
  queue.UploadFile(archive.c_str(), u"e.zip", u"e.zip", 0);
  for (const std::string &name : storage.attempts) EXPECT_NE(name, "e.zip");
  // Text and catalog files go unencrypted.
  storage.attempts.clear();
  storage.sent.clear();
  EXPECT_EQ(queue.UploadFile(text.c_str(), u"log_1.txt", u"log_1.txt", 0), 1);
  EXPECT_EQ(queue.UploadFile(text.c_str(), u"backup.ocf", u"backup.ocf", 0), 1);
  EXPECT_EQ(storage.sent, (std::vector<std::string>{"log_1.txt", "backup.ocf"}));
}

TEST_F(SendQueueTest, AQueuedArchiveThatIsGoneIsAnError) {
  const std::u16string file = Local("gone.dat", 10);
  Leave(file, u"gone.zip");
  fs::remove(dir.File("local/gone.dat"));
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 1u);
  queue.SendFailedBackupArchives(1);
  EXPECT_TRUE(storage.attempts.empty());
  EXPECT_NE(Log().find("ERROR\tThe queued archive gone.zip"), std::string::npos) << Log();
  EXPECT_EQ(set.IsProcessHasErrors(), 1);
  EXPECT_EQ(queue.GetFailedBackupArchivesCount(), 0u);  // reported once, then forgotten
}

TEST_F(SendQueueTest, ADamagedRecordIsReportedWhenTheQueueIsRewritten) {
  Leave(Local("kept.dat", 10), u"kept.zip");
  // A line of seven fields: the queue cannot read it back as a record.
  const std::string queuePath = dir.File("data/queue.dat");
  std::string bytes = ReadBytes(queuePath);
  for (char c : std::string("Accounts&3&x&0&y&y&extra\r\n")) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  ASSERT_TRUE(WriteBytes(queuePath, bytes));
  storage.failAll = true;
  const std::u16string file = Local("new.dat", 10);
  ASSERT_EQ(queue.AddToSendQueue(file.c_str(), u"new.zip", 0), 1);
  const std::string log = Log();
  EXPECT_NE(
      log.find("ERROR\tA record of the send queue cannot be read back (7 fields instead of 6) "
               "and is dropped: Accounts&3&x&0&y&y&extra\r\n"),
      std::string::npos)
      << log;
  int rc = -1;
  const std::string text = custrel_test::RunWithInput("iconv -f UTF-16LE -t UTF-8", queuePath, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("kept.zip"), std::string::npos);
  EXPECT_NE(text.find("new.zip"), std::string::npos);
}

TEST_F(SendQueueTest, HostChoicesForArchivesLeftQueued) {
  // No queued records: the host is never asked.
  int type = 1;
  EXPECT_EQ(queue.SendQueuedBackupArchives(type), 1);
  EXPECT_EQ(host.Count(30), 0);

  const struct {
    unsigned answer;
    int stopWhenUnsent;
    bool fail;
    int result;
    unsigned left;
    int type;
  } cases[] = {
      {static_cast<unsigned>(-1), 0, false, 0, 2, 1},
      {2, 0, false, 1, 2, 1},
      {3, 0, false, 1, 0, 0},  // dropped one by one; the run becomes a full one
      {0, 0, false, 0, 0, 1},  // sent, and the backup does not run
      {1, 0, false, 1, 0, 1},
      {1, 1, true, 0, 2, 1},  // unsent and the host asked to stop then
      {1, 0, true, 1, 2, 1},
      {9, 0, false, 1, 2, 1},  // passed over
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    Leave(Local("x.dat", 10), u"x.zip", 1);
    Leave(Local("y.dat", 10), u"y.zip", 1);
    host.codes.clear();
    host.shown.clear();
    host.queueAnswer = c.answer;
    host.stopWhenUnsent = c.stopWhenUnsent;
    storage.failAll = c.fail;
    queue.SetBackgroundSend(1);
    type = 1;
    EXPECT_EQ(queue.SendQueuedBackupArchives(type), c.result);
    EXPECT_EQ(queue.GetBackgroundSend(), 1);
    EXPECT_EQ(host.Count(30), 1);
    EXPECT_EQ(queue.GetFailedBackupArchivesCount(), c.left);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(host.shown,
              c.result == 0 && c.stopWhenUnsent ? std::vector<int>{2451} : std::vector<int>{});
    if (c.answer == 3) {
      EXPECT_FALSE(fs::exists(dir.File("local/x.dat")));
    }
    storage.failAll = false;
    queue.SendFailedBackupArchives(1);
  }
}

}  // namespace
