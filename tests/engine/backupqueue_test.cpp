// The backup queue: the two classes of items, the limit of parallel items, a slow item that does
// not hold back the others, and the update of the local patch archive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// What the test workers share: the order in which they started, and a gate per item.
struct CWorkLog {
  // Guards the list below: workers append to it from their own threads while the test thread
  // copies it. The two counters are atomics and are used without it.
  std::mutex lock;
  std::vector<std::string> started;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
};
// Workers receive only their item, so they reach the current fixture's log through this pointer,
// which SetUp aims anew for each test.
CWorkLog *g_log = nullptr;
std::atomic<int> g_refuse{0};  // the factory makes no worker while set

// A test item: its worker runs until the item's gate opens.
class CTestItem : public COracleBackupFileInfo {
 public:
  // With open left true the worker ends as soon as it has logged itself; with false it keeps its
  // slot until the test sets Open. RemoveSource decides the item's class in the queue.
  CTestItem(const char *name, int removeSource, bool open = true) : Name(name), Open(open) {
    RemoveSource = removeSource;
  }
  std::string Name;
  std::atomic<bool> Open;
};

class CTestWorker : public COracleBackupFileInfo::CBackupThread {
 public:
  using CBackupThread::CBackupThread;
  DWORD Run() override {
    // The cast holds because the tests here queue nothing but CTestItem objects while MakeWorker
    // is installed.
    auto *item = static_cast<CTestItem *>(Item);
    const int now = ++g_log->running;
    int peak = g_log->peak.load();
    // A failed exchange reloads peak, so the loop ends either when this worker has stored its
    // count or when another has stored one at least as high. With now 2 and peak 1 it stores 2;
    // with now 1 and peak 2 it does nothing.
    while (now > peak && !g_log->peak.compare_exchange_weak(peak, now)) {
    }
    {
      std::lock_guard<std::mutex> guard(g_log->lock);
      g_log->started.push_back(item->Name);
    }
    while (!item->Open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counting out before the return means a thread seen as finished is no longer in running, so
    // its successor cannot push peak above the real number of parallel items.
    --g_log->running;
    return 0;
  }
};

COracleBackupFileInfo::CBackupThread *MakeWorker(COracleBackupFileInfo *item, int) {
  if (g_refuse.load() != 0) return nullptr;
  return new CTestWorker(item);
}

class BackupQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log;
    g_refuse = 0;
    // The factory is a static member shared by all catalogs, hence TearDown sets it back to null.
    COracleCatalogFile::CreateWorker = &MakeWorker;
  }
  void TearDown() override { COracleCatalogFile::CreateWorker = nullptr; }
  // Returns a copy, so callers can index and count the names without holding the lock.
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> guard(log.lock);
    return log.started;
  }
  // Waits (at most ten seconds) until the condition holds.
  template <class F>
  bool WaitFor(F condition) {
    for (int i = 0; i < 5000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The condition may have come true during the last sleep, so it is tested once more.
    return condition();
  }

  CWorkLog log;
  CDirInfo set;
};

TEST_F(BackupQueueTest, DatabaseFilesGoFirstWithinTheLimit) {
  for (int limit : {1, 0, -3}) {  // a limit below 1 still lets one item run
    // Both workers of the previous round have ended by now, so the list is cleared without the
    // lock.
    log.started.clear();
    set.MaxActiveBackupThreads = limit;
    COracleCatalogFile catalog;
    catalog.MarkStartProcessPoint(&set);
    // The temporary item is queued first, so a start of the database item before it can only come
    // from the class order, not from the order of adding. Both gates are shut so that whichever
    // starts keeps its slot.
    auto *temporary = new CTestItem("temporary", 2, false);
    auto *database = new CTestItem("database", 0, false);
    catalog.AddFileToBackupQueue(temporary);
    catalog.AddFileToBackupQueue(database);

    // No queue thread runs in this test; each pass is made by hand, so a start can be tied to one
    // pass. The worker logs from its own thread, hence the wait.
    catalog.ProcessBackupQueue();
    ASSERT_TRUE(WaitFor([&] { return Started().size() == 1; }));
    EXPECT_EQ(Started()[0], "database") << limit;
    catalog.ProcessBackupQueue();
    EXPECT_EQ(temporary->Worker, nullptr) << "the limit is taken";

    database->Open = true;
    // The slot counts as free only once the thread has finished, so the next pass must not come
    // earlier.
    ASSERT_TRUE(WaitFor([&] { return database->IsThreadFinished() != 0; }));
    catalog.ProcessBackupQueue();
    ASSERT_TRUE(WaitFor([&] { return Started().size() == 2; }));
    EXPECT_EQ(Started()[1], "temporary");
    temporary->Open = true;
    ASSERT_TRUE(WaitFor([&] { return temporary->IsThreadFinished() != 0; }));
    EXPECT_EQ(log.peak.load(), 1);
    log.peak = 0;
  }
}

TEST_F(BackupQueueTest, SlowItemDoesNotHoldBackTheOthers) {
  set.MaxActiveBackupThreads = 2;
  COracleCatalogFile catalog;
  catalog.MarkStartProcessPoint(&set);
  // Without a queue thread there is nothing to wait for.
  catalog.AddFileToBackupQueue(new CTestItem("never", 0, false));
  catalog.WaitForAllBackupThreads();
  // Marking again drops the item queued above: "never" is missing from the five starts counted at
  // the end.
  catalog.MarkStartProcessPoint(&set);
  EXPECT_TRUE(Started().empty());

  auto *slow = new CTestItem("slow", 0, false);
  catalog.AddFileToBackupQueue(slow);
  std::vector<CTestItem *> quick;
  for (int i = 0; i < 4; ++i) {
    // i % 2 gives 0, 1, 0, 1, so both classes are mixed. The gates are open, and the four items
    // pass one after another through the slot that the slow one leaves.
    quick.push_back(new CTestItem(("quick" + std::to_string(i)).c_str(), i % 2));
    catalog.AddFileToBackupQueue(quick.back());
  }
  ASSERT_NE(catalog.StartBackupQueue(), 0);
  ASSERT_TRUE(WaitFor([&] {
    for (CTestItem *item : quick) {
      if (item->IsThreadFinished() == 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(slow->IsThreadRunning(), 1);
  EXPECT_LE(log.peak.load(), 2);

  // The wait below blocks this thread, so the gate has to be opened from another one, late enough
  // for the wait to have begun in the usual case.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow->Open = true;
  });
  catalog.WaitForAllBackupThreads();
  opener.join();
  EXPECT_EQ(slow->IsThreadFinished(), 1);
  EXPECT_EQ(catalog.StopBackupQueue(), 1);
  EXPECT_EQ(catalog.IsStopBackupQueue(), 0);
  EXPECT_EQ(Started().size(), 5u);
}

TEST_F(BackupQueueTest, ItemWithoutWorkerIsTriedAgainAndQueuedLateItemsRun) {
  set.MaxActiveBackupThreads = 4;
  COracleCatalogFile catalog;
  catalog.MarkStartProcessPoint(&set);
  auto *item = new CTestItem("retried", 0);
  catalog.AddFileToBackupQueue(item);
  g_refuse = 1;
  catalog.ProcessBackupQueue();
  // A pass that gets null from the factory leaves the item in the queue without a worker, and a
  // later pass asks again.
  EXPECT_EQ(item->Worker, nullptr);
  g_refuse = 0;
  ASSERT_NE(catalog.StartBackupQueue(), 0);
  auto *late = new CTestItem("late", 1);
  catalog.AddFileToBackupQueue(late);
  catalog.StopBackupQueue();  // the thread runs a pass after it is asked to stop
  EXPECT_NE(late->Worker, nullptr);
  // Stopping the queue ends the passes, not the workers already started, so their ends are awaited
  // separately.
  ASSERT_TRUE(WaitFor([&] { return item->IsThreadFinished() && late->IsThreadFinished(); }));
}

TEST_F(BackupQueueTest, CatalogWithRunningQueueThreadCanGo) {
  set.MaxActiveBackupThreads = 2;
  auto catalog = std::make_unique<COracleCatalogFile>();
  catalog->MarkStartProcessPoint(&set);
  catalog->AddFileToBackupQueue(new CTestItem("one", 0));
  ASSERT_NE(catalog->StartBackupQueue(), 0);
  EXPECT_EQ(catalog->StartBackupQueue(), 0) << "one queue thread per catalog";
  catalog.reset();  // the queue thread must not outlive the catalog it walks
  // Zero is accepted too, since the catalog may go before the worker has logged its start.
  EXPECT_LE(Started().size(), 1u);
}

TEST_F(BackupQueueTest, ArchiveNamesFromManyThreadsAreUnique) {
  COracleCatalogFile catalog;
  catalog.MarkStartProcessPoint(&set);
  std::vector<std::vector<std::u16string>> names(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; each thread then writes only to
    // its own list, and the lists are read after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        KString archive, stored;
        ASSERT_EQ(catalog.ConstructArchiveFileNames(u"C:\\d\\f.dbf", archive, stored), 1);
        names[t].push_back(static_cast<const char16_t *>(archive));
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  std::set<std::u16string> all;
  for (const auto &list : names) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2000u);
  KString archive, stored;
  catalog.ConstructArchiveFileNames(u"x", archive, stored);
  // The lowest seven digits of an ID are the counter, so the remainder drops the time stamp: 4
  // threads times 500 names, plus this one, is 2001.
  EXPECT_EQ(CCatalogFileNameParser::GetID(archive) % 10000000ULL, 2001u);
}

TEST_F(BackupQueueTest, NewPatchDatabasesGoIntoTheLocalPatchArchive) {
  TextTempFolder dir("backupqueue_patch");
  ASSERT_TRUE(dir.ok());
  const std::string archive = dir.File("set.zip");
  set.StorageInfo.ArchiveFileName = Wide(archive).c_str();
  COracleCatalogFile catalog;
  catalog.MarkStartProcessPoint(&set);
  EXPECT_EQ(catalog.UpdateLocalPatchArchive(), 1) << "nothing to put";

  const std::string patch = dir.File("users.pdb");
  ASSERT_TRUE(WriteBytes(patch, "patch-bytes"));
  auto *item = new CTestItem("users", 0);
  // StoredName becomes the entry's name in the archive, with the backslash turned into a slash;
  // NewPatchDatabase is the file on disk that supplies the bytes.
  item->StoredName = u"ora\\users01.dbf";
  item->NewPatchDatabase = Wide(patch).c_str();
  catalog.AddFileToBackupQueue(item);
  // An item without a patch database adds no entry, so the listing below has exactly one line.
  catalog.AddFileToBackupQueue(new CTestItem("plain", 0));
  ASSERT_EQ(catalog.UpdateLocalPatchArchive(), 1);
  int rc = -1;
  EXPECT_EQ(custrel_test::RunCommand("unzip -Z1 '" + archive + "'", &rc), "ora/users01.dbf\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(custrel_test::RunCommand("bsdtar -xOf '" + archive + "'"), "patch-bytes");

  catalog.DeleteNewPatchDBFile();
  EXPECT_TRUE(ReadBytes(patch).empty());
}

}  // namespace
