// Backed-up items and their workers: an item copied on its worker thread into volumes that
// python3's zlib reads back, volume cutting at the destination's size, the "send as is" worker,
// the host's progress messages, a failing source, a cancelled session, and the limit of parallel
// items through the real queue.
#include "engine/backupitems.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/sendqueue.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"
#include "support/drive_path.h"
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
std::string Narrow(const char16_t *s) { return custrel_test::NarrowAscii(s); }
std::string HostPath(const char16_t *win) { return custrel_test::DefaultHostPath(win); }

// The host: records codes with their parameters; code 103 may be held at a gate.
class Host : public IProcessMessageController {
 public:
  // Workers call this on their own threads, so the record is changed under the mutex. Code 1 is
  // the question whether to go on: the answer 0 cancels, 1 continues.
  unsigned ProcessMessage(int code, long parameter) override {
    std::unique_lock<std::mutex> guard(mutex);
    messages.emplace_back(code, parameter);
    if (code == 1) return cancel ? 0 : 1;
    if (code == 103 && gated) {
      ++running;
      if (running > peak) peak = running;
      changed.notify_all();
      // Waiting releases the mutex, so further workers can reach the gate and be counted while
      // this one is held. That is how peak can rise above one. Starts that arrive with the gate
      // open are not counted.
      changed.wait(guard, [this] { return !gated; });
    }
    // An item that started with the gate open was never added to running, so the test for a
    // positive count keeps its end message from taking the number below zero.
    if (code == 104 && running > 0) --running;
    return 1;
  }
  // Gives the progress codes 101 to 107 of one item in the order they arrived. The parameter tells
  // items apart when several run at once.
  std::vector<int> Codes(long parameter) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<int> out;
    for (auto &m : messages)
      if (m.first >= 101 && m.first <= 107 && m.second == parameter) out.push_back(m.first);
    return out;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, long>> messages;
  bool cancel = false;
  bool gated = false;
  int running = 0, peak = 0;
};

class BackupItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("backupitems-test", dir.File("registry"));
    for (const char *sub : {"data", "remote", "local"}) fs::create_directories(dir.File(sub));
    HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                   {2882, u"Sent %s"},
                   {27084, u"The volume cannot be written"},
                   {27215, u"%s: %d s, %.1f KB/s"}};
    custrel_test::MakeSettings();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    set.Description = u"Ledger";
    set.Database.DatabaseType = u"ORACLE";
    set.CompressLevel = 6;
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = DefaultDrivePath(dir.File("remote")).c_str();
    set.StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("ledger.zip")).c_str();
    storage.hardSplitting = 0;  // volumes are cut by the items, not by the destination
    // The set gets a pointer to the fixture's own storage. Members are destroyed in reverse order,
    // storage before set, so TearDown empties the slot first and no pointer to a dead object
    // remains.
    set.StorageInfo.*StorageSlot::slot = &storage;
    ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set.OpenLog(u"Test");
    // Volumes that the workers finish reach the destination through this queue, so it is bound
    // before a test can start a worker.
    BindSetSendQueue(&set, &queue);
    catalog.MarkStartProcessPoint(&set);
  }
  // The order matters. The backup queue stops first so that no worker adds volumes, then the send
  // queue is drained, and only then is it unbound from the set and the log closed that both may
  // still write to.
  void TearDown() override {
    catalog.StopBackupQueue();
    queue.WaitForSendThreadFinish(0);
    BindSetSendQueue(&set, nullptr);
    set.CloseLog();
    set.UnLockBackupSet();
    set.StorageInfo.*StorageSlot::slot = nullptr;
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // A local file with bytes that hardly compress; its Windows path.
  std::u16string Local(const std::string &name, size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on each run. Every third byte is the letter a and the rest
    // are pseudo-random, so about two thirds of the size survives compression: 350,000 bytes stay
    // near 233,000, enough for more than one volume of 100,000.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(i % 3 == 0 ? 'a' : (x & 0xff));
    }
    WriteBytes(dir.File("local/" + name), bytes);
    return DefaultDrivePath(dir.File("local/" + name));
  }
  // Starts the queue, waits for the items' threads and stops it again. An ASSERT that fails in
  // here ends only this helper, not the test that called it.
  void RunQueue() {
    ASSERT_EQ(catalog.StartBackupQueue(), 1);
    catalog.WaitForAllBackupThreads();
    catalog.StopBackupQueue();
  }
  // The worker's item: the single queued item holds this entry.
  COracleBackedUpFileInfo *Entry(const char *source) {
    // This walk moves the catalog's own position, so it must not be nested in another walk of the
    // same catalog. The first entry with the name wins, and null means there is none.
    for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile())
      if (Narrow(e->SourceName) == source) return e;
    return nullptr;
  }
  std::string Log() { return ReadBytes(dir.File("ledger.log")); }

  TextTempFolder dir{"backupitems"};
  // The order of these members is needed: storage is built from set and dir, and queue from set,
  // so both must exist before them.
  CDirInfo set;
  Host host;
  FolderStorage storage{&set.StorageInfo, dir.File("remote")};
  CSetSendQueue queue{set};
  COracleCatalogFile catalog;
};

TEST_F(BackupItemsTest, ItemIsCopiedIntoVolumesThatZlibReadsBack) {
  storage.volumeSize = 100000;
  const std::u16string source = Local("users01.dbf", 350000);
  ASSERT_EQ(BackupAndSendFile(catalog, &set, u"C:\\ora\\users01.dbf", source.c_str(), 0, 0, 0), 1);
  RunQueue();
  COracleBackedUpFileInfo *entry = Entry("C:\\ora\\users01.dbf");
  ASSERT_NE(entry, nullptr);
  EXPECT_GE(entry->VolumeCount, 2);
  EXPECT_EQ(entry->Differential, 0);
  const std::string archive = Narrow(entry->ArchiveName);
  ASSERT_EQ(static_cast<int>(storage.sent.size()), entry->VolumeCount);
  // Each volume is its own zlib stream (sync-flushed, never finished); joined they give the file.
  std::string script = "import zlib,sys\nout=b''\n";
  for (int i = 0; i < entry->VolumeCount; ++i) {
    EXPECT_EQ(storage.sent[i], archive + "." + std::to_string(i));
    // A decompressobj is used because it returns what a stream holds even if the stream has no end
    // mark; zlib.decompress would raise an error on such a volume.
    script += "out+=zlib.decompressobj().decompress(open('" +
              dir.File("remote/" + storage.sent[i]) + "','rb').read())\n";
  }
  // A whole copy is the file's own bytes.
  script += "src=open('" + dir.File("local/users01.dbf") +
            "','rb').read()\n"
            "print('same' if out==src else 'differ', len(out))\n";
  WriteBytes(dir.File("check.py"), script);
  EXPECT_EQ(RunShellLine("python3 '" + dir.File("check.py") + "'"), "same 350000\n");
  // Every volume but the last is past the volume size; the local volumes are gone once sent.
  for (int i = 0; i + 1 < entry->VolumeCount; ++i)
    EXPECT_GT(fs::file_size(dir.File("remote/" + storage.sent[i])), 100000u);
  EXPECT_TRUE(fs::exists(dir.File("local/users01.dbf")));
  const std::string log = Log();
  EXPECT_NE(log.find("BACKUP_STAT\t"), std::string::npos) << log;
  EXPECT_NE(log.find("users01.dbf: "), std::string::npos);
  EXPECT_EQ(set.IsProcessHasErrors(), 0) << log;
  // Progress of the item: start, percentages, end, all with the item as parameter.
  long item = 0;
  // One item was queued, so the parameter of its start message is the item whose codes are checked
  // next.
  for (auto &m : host.messages)
    if (m.first == 103) item = m.second;
  ASSERT_NE(item, 0);
  const std::vector<int> codes = host.Codes(item);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.front(), 103);
  EXPECT_EQ(codes.back(), 104);
  for (size_t i = 1; i + 1 < codes.size(); ++i) EXPECT_EQ(codes[i], 107);
}

TEST_F(BackupItemsTest, DataFileOfTheNextSessionGoesAsDifferentialCopy) {
  const std::u16string source = Local("system01.dbf", 200000);
  ASSERT_EQ(BackupAndSendFile(catalog, &set, u"C:\\ora\\system01.dbf", source.c_str(), 0, 0, 3), 1);
  RunQueue();
  ASSERT_EQ(Entry("C:\\ora\\system01.dbf")->Differential, 0);
  // The first session's record of the file has to be taken over before its new patch file is
  // deleted, since the next session's differential copy is made against it.
  ASSERT_EQ(catalog.UpdateLocalPatchArchive(), 1);
  catalog.DeleteNewPatchDBFile();

  // One changed block in the next session.
  std::string bytes = ReadBytes(dir.File("local/system01.dbf"));
  // With blocks of 2048 bytes, byte 5000 lies in block 2, which spans 4096 to 6143. The 2088 bytes
  // expected below are that one block and 40 bytes of header and record fields.
  bytes[5000] ^= 0x55;
  WriteBytes(dir.File("local/system01.dbf"), bytes);
  // Forgets the volumes of the first session, so the count and the name read below belong to the
  // second alone.
  storage.sent.clear();
  COracleCatalogFile next;
  next.MarkStartProcessPoint(&set);
  // The same call as in the first session except for the fifth argument, now 1, which permits a
  // differential copy.
  ASSERT_EQ(BackupAndSendFile(next, &set, u"C:\\ora\\system01.dbf", source.c_str(), 1, 0, 3), 1);
  ASSERT_EQ(next.StartBackupQueue(), 1);
  next.WaitForAllBackupThreads();
  next.StopBackupQueue();
  COracleBackedUpFileInfo *entry = next.GetFirstBackedFile();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Differential, 1);
  EXPECT_EQ(entry->VolumeCount, 1);
  ASSERT_EQ(storage.sent.size(), 1u);
  // A header and one record of the changed block (index 2).
  EXPECT_EQ(
      RunShellLine("python3 -c \"import zlib,struct;d=zlib.decompressobj().decompress(open('" +
                   dir.File("remote/" + storage.sent[0]) +
                   "','rb').read());print(len(d),struct.unpack('<I',d[28:32])[0])\""),
      "2088 2\n");
  next.DeleteNewPatchDBFile();
}

TEST_F(BackupItemsTest, VolumeEndsAfterTheBlockThatPassesTheSize) {
  const std::string block(50, 'x');
  // The volume's own head: what a volume holds beyond the blocks written into it.
  uint64_t head = 0;
  {
    // Measures the head instead of assuming it: 50 bytes are written and subtracted from the
    // position reached. The probe is then removed, so its volume is not sent and does not show up
    // among the names checked below.
    COracleBackupFileInfo probe;
    probe.Init(&set, nullptr);
    probe.VolumeType = CDravonelVolume::PLAIN_STREAM;
    ASSERT_EQ(probe.WriteStorageFile(block.data(), 50, 0, 0), 1);
    head = static_cast<uint64_t>(probe.Volume->GetPosition()) - 50;
    probe.CloseAndRemove();
  }
  COracleBackupFileInfo item;
  item.Init(&set, nullptr);
  item.ArchiveName = u"20260101_000000_00001.dat";
  item.VolumeType = CDravonelVolume::PLAIN_STREAM;
  // Room for the head and two blocks of 50. The first two writes reach exactly this size and leave
  // the volume open; one more byte passes it and closes the volume.
  storage.volumeSize = head + 100;
  ASSERT_EQ(item.WriteStorageFile(block.data(), 50, 0, 0), 1);
  ASSERT_EQ(item.WriteStorageFile(block.data(), 50, 0, 0), 1);  // exactly the size: stays open
  EXPECT_EQ(item.GetVolumeCount(), 0);
  ASSERT_EQ(item.WriteStorageFile(block.data(), 1, 0, 0), 1);  // past it: closed and queued
  EXPECT_EQ(item.GetVolumeCount(), 1);
  // The last argument forces the close: these 10 bytes are far below the size, yet the volume is
  // finished and counted.
  ASSERT_EQ(item.WriteStorageFile(block.data(), 10, 0, 1), 1);  // a new volume, closed as asked
  EXPECT_EQ(item.GetVolumeCount(), 2);
  EXPECT_EQ(item.CloseStorageFile(), 1);  // nothing open
  queue.WaitForSendThreadFinish(0);
  EXPECT_EQ(storage.sent, (std::vector<std::string>{"20260101_000000_00001.dat.0",
                                                    "20260101_000000_00001.dat.1"}));
  EXPECT_EQ(fs::file_size(dir.File("remote/20260101_000000_00001.dat.1")), 10u);
  // Without an opened destination nothing is written.
  set.StorageInfo.*StorageSlot::slot = nullptr;
  EXPECT_EQ(item.WriteStorageFile(block.data(), 10, 0, 0), 0);
  set.StorageInfo.*StorageSlot::slot = &storage;
}

TEST_F(BackupItemsTest, TheVolumeSizeIsAskedOncePerVolume) {
  COracleBackupFileInfo item;
  item.Init(&set, nullptr);
  item.ArchiveName = u"20260101_000000_00002.dat";
  item.VolumeType = CDravonelVolume::PLAIN_STREAM;
  storage.volumeSize = 4000;
  const std::string block(100, 'y');
  // Cleared here so that only questions asked by this item and by the sending of its volumes are
  // counted.
  storage.volumeSizeAsked = 0;
  // A volume closes on the block that passes 4,000 bytes. With no head that is the 41st block, at
  // 4,100 bytes, so 200 blocks make four such volumes and a fifth with the last 36. The bounds
  // below leave room for a head.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(item.WriteStorageFile(block.data(), 100, 0, 0), 1);
  ASSERT_EQ(item.CloseStorageFile(), 1);
  queue.WaitForSendThreadFinish(0);
  // 20,000 bytes in volumes of about 4,000: a handful of volumes, one question each (the send
  // queue asks once more for each volume it sends).
  const int volumes = item.GetVolumeCount();
  EXPECT_GE(volumes, 4);
  EXPECT_LE(volumes, 6);
  EXPECT_EQ(storage.volumeSizeAsked.load(), 2 * volumes);
  // A volume opened under another size keeps the size it was opened with.
  storage.volumeSize = 0;
  // Under size 0 the volume is not cut: this write leaves it open and the count unchanged.
  ASSERT_EQ(item.WriteStorageFile(block.data(), 100, 0, 0), 1);
  storage.volumeSize = 150;
  // The open volume now holds 200 bytes, past the new size of 150. It would be closed here if the
  // size were asked again on each write.
  ASSERT_EQ(item.WriteStorageFile(block.data(), 100, 0, 0), 1);
  EXPECT_EQ(item.GetVolumeCount(), volumes);
  ASSERT_EQ(item.CloseStorageFile(), 1);
  EXPECT_EQ(item.GetVolumeCount(), volumes + 1);
}

TEST_F(BackupItemsTest, SendAsIsWorkerAndCatalogOnlyNames) {
  set.Database.DatabaseType = u"MYSQL";
  const std::u16string dump = Local("dump.sql", 5000);
  // The dump is temporary and disappears once it is sent, so a copy is kept to compare the result
  // with.
  fs::copy_file(dir.File("local/dump.sql"), dir.File("expected.sql"));
  ASSERT_EQ(BackupAndSendFile(catalog, &set, u"shop", dump.c_str(), 0, 1, 0), 1);
  // A null source only records the names, with volume count 0.
  KStringArray names;
  names.Add(u"C:\\ora\\control01.ctl");
  names.Add(u"C:\\ora\\control02.ctl");
  // One call with a list of names makes one entry for each of them, and both get the same flag and
  // file type.
  ASSERT_EQ(BackupAndSendFile(catalog, &set, names, nullptr, 1, 0, 2), 1);
  RunQueue();
  // The source is deleted only after sending, so the checks of the remote file and of the missing
  // local one must wait for the send queue.
  queue.WaitForSendThreadFinish(0);
  ASSERT_EQ(storage.sent.size(), 1u);
  COracleBackedUpFileInfo *shop = Entry("shop");
  ASSERT_NE(shop, nullptr);
  // A file sent as is goes out under the bare archive name, without the .0 that a first volume
  // carries.
  EXPECT_EQ(storage.sent[0], Narrow(shop->ArchiveName));
  EXPECT_EQ(RunShellLine("cmp '" + dir.File("remote/" + storage.sent[0]) + "' '" +
                         dir.File("expected.sql") + "' && echo same"),
            "same\n");
  EXPECT_EQ(fs::file_size(dir.File("remote/" + storage.sent[0])), 5000u);
  EXPECT_FALSE(fs::exists(dir.File("local/dump.sql")));  // a temporary source goes once sent
  for (const char *name : {"C:\\ora\\control01.ctl", "C:\\ora\\control02.ctl"}) {
    COracleBackedUpFileInfo *e = Entry(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->VolumeCount, 0);
    EXPECT_EQ(e->Differential, 1);
    EXPECT_EQ(e->FileType, 2);
  }
  // The send-as-is worker reports no progress.
  for (auto &m : host.messages) EXPECT_TRUE(m.first < 101 || m.first > 107) << m.first;
}

TEST_F(BackupItemsTest, FailingSourceAndCancelledSession) {
  const std::u16string missing = DefaultDrivePath(dir.File("local/gone.dbf"));
  // Queuing a file that does not exist still returns 1. The failure appears only when the worker
  // opens the source, and then shows in the log, in the set's error state and as a volume count of
  // 0.
  ASSERT_EQ(BackupAndSendFile(catalog, &set, u"C:\\ora\\gone.dbf", missing.c_str(), 0, 0, 0), 1);
  RunQueue();
  COracleBackedUpFileInfo *entry = Entry("C:\\ora\\gone.dbf");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->VolumeCount, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("  - C:"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR\t \r\n"), std::string::npos) << log;
  EXPECT_EQ(set.IsProcessHasErrors(), 1);
  // A failed item must still send its end message after its start, exactly one of each, or a host
  // that counts running items would never see it finish.
  int starts = 0, ends = 0;
  for (auto &m : host.messages) {
    starts += m.first == 103;
    ends += m.first == 104;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);

  // After a cancel a worker starts nothing and deletes its temporary source.
  host.messages.clear();
  // From here the host answers 0 to code 1, which the worker takes as a cancel. The messages were
  // cleared just before, so the progress codes of the failed item are not mistaken for this one's.
  host.cancel = true;
  const std::u16string temp = Local("temp.dbf", 1000);
  ASSERT_EQ(BackupAndSendFile(catalog, &set, u"C:\\ora\\temp.dbf", temp.c_str(), 0, 1, 0), 1);
  RunQueue();
  EXPECT_FALSE(fs::exists(dir.File("local/temp.dbf")));
  for (auto &m : host.messages) EXPECT_TRUE(m.first < 101 || m.first > 107) << m.first;
  EXPECT_EQ(Entry("C:\\ora\\temp.dbf")->VolumeCount, 0);
}

TEST_F(BackupItemsTest, ParallelItemsStayWithinTheLimit) {
  // Four items against a limit of two, with each start held at the gate, so the queue has two more
  // items ready that it must hold back.
  set.MaxActiveBackupThreads = 2;
  host.gated = true;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "t" + std::to_string(i) + ".dbf";
    const std::u16string source = Local(name, 2000);
    // Widens the name character by character, which is right only for plain ASCII names such as
    // t0.dbf.
    const std::u16string stored = u"C:\\ora\\" + std::u16string(name.begin(), name.end());
    ASSERT_EQ(BackupAndSendFile(catalog, &set, stored.c_str(), source.c_str(), 0, 0, 0), 1);
  }
  ASSERT_EQ(catalog.StartBackupQueue(), 1);
  {
    std::unique_lock<std::mutex> guard(host.mutex);
    ASSERT_TRUE(host.changed.wait_for(guard, std::chrono::seconds(10),
                                      [this] { return host.running == 2; }));
  }
  // Both places are taken by now. The pause gives the queue time to start a third item if it
  // ignored the limit; peak would then be 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a queue pass or more
  {
    std::lock_guard<std::mutex> guard(host.mutex);
    EXPECT_EQ(host.peak, 2);
    // Changed under the mutex that the waiting workers test it with, so none of them can miss the
    // change between its test and its sleep. The notification follows once the lock is released.
    host.gated = false;
  }
  host.changed.notify_all();
  catalog.WaitForAllBackupThreads();
  catalog.StopBackupQueue();
  EXPECT_EQ(host.peak, 2);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "C:\\ora\\t" + std::to_string(i) + ".dbf";
    ASSERT_NE(Entry(name.c_str()), nullptr);
    EXPECT_EQ(Entry(name.c_str())->VolumeCount, 1) << name;
  }
}

TEST_F(BackupItemsTest, CatalogGoesLastAfterTheWorkers) {
  host.gated = true;  // the item's worker waits at its start
  const std::u16string source = Local("undo01.dbf", 3000);
  ASSERT_EQ(BackupAndSendFile(catalog, &set, u"C:\\ora\\undo01.dbf", source.c_str(), 0, 0, 0), 1);
  ASSERT_EQ(catalog.StartBackupQueue(), 1);
  // The call below waits for the item's worker, and that worker waits at the gate, so the gate has
  // to be opened from another thread; opened by the test itself after the call, both would wait
  // forever.
  std::thread release([this] {
    {
      std::unique_lock<std::mutex> guard(host.mutex);
      // Waits until the worker is really at the gate, so the catalog's call is made while an item
      // is queued or running and not after it has finished.
      host.changed.wait(guard, [this] { return host.running == 1; });
      host.gated = false;
    }
    host.changed.notify_all();
  });
  ASSERT_EQ(BackupAndSendBackupCatalogFile(catalog, &set), 1);
  release.join();
  catalog.WaitForAllBackupThreads();  // the catalog's own item
  catalog.StopBackupQueue();
  queue.WaitForSendThreadFinish(0);
  ASSERT_EQ(storage.sent.size(), 2u);
  const std::string last = storage.sent[1];
  EXPECT_EQ(last.substr(last.size() - 4), ".ocf");
  // Names begin with date and time, as in 20260101_000000_: 8 digits, an underscore, 6 digits and
  // another underscore make the 16 characters compared.
  EXPECT_EQ(storage.sent[0].substr(0, 16), last.substr(0, 16));  // the same session's names
  // The saved catalog holds the item with its volume, and loads again.
  COracleCatalogFile loaded;
  ASSERT_EQ(loaded.Load(DefaultDrivePath(dir.File("remote/" + last)).c_str()), 1);
  // One entry only: the saved catalog lists the data file but not itself.
  ASSERT_EQ(loaded.GetBackedFilesCount(), 1u);
  EXPECT_EQ(loaded.GetFirstBackedFile()->VolumeCount, 1);
}

TEST_F(BackupItemsTest, CopyOfAnItemSharesNoWorkerLinkOrVolume) {
  COracleBackupFileInfo item;
  item.Init(&set, u"C:\\ora\\a.dbf");
  item.ArchiveName = u"a";
  item.FileType = 3;
  item.VolumeCount = 4;
  COracleBackedUpFileInfo entry(u"a", u"a", 0, 3);
  item.AddBackedUpFileInfoPointer(&entry);
  // Opens a real volume before the copy is made, so that the null Volume of the copy proves
  // something. Two items holding one volume would both try to close it.
  ASSERT_EQ(item.OpenStorageFile(CDravonelVolume::FRAMED_BLOCKS), 1);
  COracleBackupFileInfo copy(item);
  EXPECT_EQ(Narrow(copy.Source), "C:\\ora\\a.dbf");
  EXPECT_EQ(copy.VolumeCount, 4);
  EXPECT_EQ(copy.VolumeType, CDravonelVolume::FRAMED_BLOCKS);
  EXPECT_EQ(copy.BackedFiles.GetCount(), 0u);
  EXPECT_EQ(copy.Volume, nullptr);
  EXPECT_EQ(copy.IsThreadStarted(), 0);
  // A failure path drops the open volume without sending it.
  const std::string local = HostPath(item.LocalVolume);
  EXPECT_TRUE(fs::exists(local));
  item.CloseAndRemove();
  EXPECT_FALSE(fs::exists(local));
  EXPECT_TRUE(storage.sent.empty());
}

TEST(TableSpaceInfo, CopiesAllFields) {
  COracleTableSpaceInfo users(u"USERS", u"READ ONLY");
  users.AddFileName(u"C:\\ora\\users01.dbf");
  users.AddFileName(u"C:\\ora\\users02.dbf");
  COracleTableSpaceInfo copy(users);
  // Starts with a name and type of its own, so the assignment has to overwrite them. The loop then
  // holds the copied and the assigned object to the same values, file list included.
  COracleTableSpaceInfo other(u"X", u"ONLINE");
  other = users;
  for (const COracleTableSpaceInfo *t : {&copy, &other}) {
    EXPECT_EQ(Narrow(t->GetName()), "USERS");
    EXPECT_EQ(Narrow(t->GetType()), "READ ONLY");
    ASSERT_EQ(t->GetDataFiles().GetSize(), 2);
    EXPECT_EQ(Narrow(t->GetDataFiles()[1]), "C:\\ora\\users02.dbf");
  }
}

}  // namespace
