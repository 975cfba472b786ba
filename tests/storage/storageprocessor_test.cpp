// The storage processors' records, the factory, the scanner thread and the folder processor: the
// names of archives, sets that differ only in case, empty sets dropped, the folder scan (sets
// from subfolders, a ".zip" destination as one set), deletes (a failed one throws), the kinds
// without a processor, and a scanner destroyed while it scans.
#include "storage/storageprocessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/diskstorage.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessors.h"
#include "support/private_mount.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
using Processor = CBackupStorageProcessor;

class NeverCancelled : public CBackupStorageProcessorCallback {
 public:
  int IsCancelled() override { return 0; }
};

// "name size" of each archive, the folder part replaced by the set's own folder name.
std::vector<std::string> Archives(Processor::CSetInfo &set) {
  std::vector<std::string> out;
  for (auto *a = set.GetArchives().GetFirst(); a != nullptr; a = set.GetArchives().GetNext())
    out.push_back(AsciiText(a->GetName()) + " " + std::to_string(a->GetSize()));
  return out;
}

std::vector<std::string> SetNames(Processor::CStorageInfo &info) {
  std::vector<std::string> out;
  for (auto *s = info.GetSets().GetFirst(); s != nullptr; s = info.GetSets().GetNext())
    out.push_back(AsciiText(s->GetName()) + " " + std::to_string(s->GetUsed()));
  return out;
}

std::string Messages(const Processor::Exception &e) { return AsciiText(e.GetText()); }

class StorageProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("storproc", m_Dir.File("registry"));
    MakeSettings();
    fs::create_directories(m_Dir.File("dest"));
  }
  void TearDown() override {
    m_Info.CloseStorage();
    DeleteSettings();
    ReleaseOwnStores();
  }
  void Plant(const std::string &name, size_t size) {
    fs::create_directories(fs::path(m_Dir.File("dest/" + name)).parent_path());
    ASSERT_TRUE(WriteBytes(m_Dir.File("dest/" + name), std::string(size, 'z')));
  }
  // A processor on the folder destination named by the setting below the test's folder.
  Processor *Make(const std::string &setting) {
    m_Info.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_Info.DiskDevice.Folder = DefaultDrivePath(m_Dir.File(setting)).c_str();
    KStringArray errors;
    Processor *made = CBackupStorageProcessorFactory::Create(m_Info, m_Callback, errors);
    EXPECT_EQ(0, errors.GetSize()) << AsciiText(errors.GetSize() > 0 ? errors[0] : KString());
    return made;
  }

  TextTempFolder m_Dir{"custrel_storproc"};
  CBackupStorageInfo m_Info;
  NeverCancelled m_Callback;
};

TEST(StorageProcessorRecords, NamesSetsAndEmptySets) {
  const struct {
    const char16_t *name, *bare;
  } names[] = {{u"a/b\\c", u"c"}, {u"x\\y", u"y"}, {u"z", u"z"}, {u"bucket/k/a.zip", u"a.zip"}};
  for (const auto &n : names)
    EXPECT_EQ(AsciiText(n.bare), AsciiText(Processor::CArchive(n.name, 1).GetName()));

  Processor::CStorageInfo info;
  info.AddSetSize(u"beta", 5)->AddArchive(u"d\\b2", 3);
  info.GetSet(u"beta")->AddArchive(u"d\\B1", 2);
  info.AddSetSize(u"Alpha", 1);
  info.AddSetSize(u"alpha", 2);  // the same set
  info.AddSetSize(u"Empty", 0);
  info.AddSetSize(u"Negative", -4);
  info.AddRepairFile(u"r");
  info.SortAndRemoveEmptySets();
  EXPECT_EQ((std::vector<std::string>{"Alpha 3", "beta 5"}), SetNames(info));
  EXPECT_EQ((std::vector<std::string>{"B1 2", "b2 3"}), Archives(*info.GetSet(u"BETA")));
  EXPECT_EQ(1, info.HasRepairInfo());
  info.Init();
  EXPECT_EQ(0u, info.GetSets().GetCount());
  EXPECT_EQ(0, info.HasRepairInfo());

  KString bucket, key;
  Processor::CArchive(u"bucket/a/b", 1).SplitKey(bucket, key);
  EXPECT_EQ("bucket a/b", AsciiText(bucket) + " " + AsciiText(key));
  try {
    Processor::CArchive(u"plain.zip", 1).SplitKey(bucket, key);
    FAIL() << "a name without a slash was split";
  } catch (const Processor::Exception &e) {
    EXPECT_EQ("Invalid filename: plain.zip", Messages(e));
  }
}

TEST_F(StorageProcessorTest, FolderScanMakesASetOfEachSubfolder) {
  Plant("A/a1.zip", 10);
  Plant("A/a2.zip", 20);
  Plant("B/b1.zip", 30);
  Plant("B/b2.zip", 40);
  Plant("b/deeper/inner.zip", 7);  // the set B again; its subfolders are not entered
  Plant("loose.txt", 5);           // only in the total
  fs::create_directories(m_Dir.File("dest/Empty"));
  std::unique_ptr<Processor> processor(Make("dest\\"));
  ASSERT_NE(nullptr, processor);
  Processor::CStorageInfo info;
  processor->Scan(info);
  EXPECT_EQ(105u, info.TotalBytes);
  EXPECT_EQ(0u, info.ProductFolderBytes);
  info.SortAndRemoveEmptySets();
  EXPECT_EQ((std::vector<std::string>{"A 30", "B 70"}), SetNames(info));
  EXPECT_EQ((std::vector<std::string>{"A 0", "a1.zip 10", "a2.zip 20"}),
            Archives(*info.GetSet(u"A")));
  std::vector<std::string> b = Archives(*info.GetSet(u"B"));
  EXPECT_EQ(4u, b.size());  // two files and both folders of the set
  EXPECT_EQ(
      DefaultDrivePath(m_Dir.File("dest/A/a1.zip")),
      std::u16string(info.GetSet(u"A")->GetArchives().GetHeadNode()->next->item->GetFileName()));
}

TEST_F(StorageProcessorTest, AZipDestinationIsOneSetNamedAfterTheFile) {
  Plant("zipped/Backup.ZIP", 11);
  Plant("zipped/Backup.z01", 4);
  Plant("zipped/sub/other.zip", 100);  // a folder of a set is not entered
  std::unique_ptr<Processor> processor(Make("dest\\zipped\\Backup.ZIP"));
  ASSERT_NE(nullptr, processor);
  Processor::CStorageInfo info;
  processor->Scan(info);
  EXPECT_EQ(15u, info.TotalBytes);
  EXPECT_EQ(15u, info.ProductFolderBytes);
  info.SortAndRemoveEmptySets();
  EXPECT_EQ((std::vector<std::string>{"Backup 15"}), SetNames(info));
}

TEST_F(StorageProcessorTest, DeletesAndWhatTheFolderProcessorCannotDo) {
  Plant("A/a1.zip", 10);
  Plant("A/sub/x.zip", 1);
  std::unique_ptr<Processor> processor(Make("dest\\"));
  ASSERT_NE(nullptr, processor);
  Processor::CSetInfo set(u"A");
  processor->DeleteFileW(
      set, Processor::CArchive(DefaultDrivePath(m_Dir.File("dest/A/a1.zip")).c_str(), 10));
  EXPECT_FALSE(fs::exists(m_Dir.File("dest/A/a1.zip")));
  processor->DeleteFileW(
      set, Processor::CArchive(DefaultDrivePath(m_Dir.File("dest/A/sub")).c_str(), 0));
  EXPECT_FALSE(fs::exists(m_Dir.File("dest/A/sub")));
  // An archive that is already gone is no failure.
  processor->DeleteFileW(
      set, Processor::CArchive(DefaultDrivePath(m_Dir.File("dest/A/a1.zip")).c_str(), 10));

  NeverCancelled callback;
  CDiskStorageProcessor other(dynamic_cast<CBackupStorageDisk &>(*m_Info.GetStorage()), callback);
  const Processor::CArchive archive(DefaultDrivePath(m_Dir.File("dest/A/a1.zip")).c_str(), 1);
  for (int fetch = 0; fetch < 2; ++fetch) {
    try {
      if (fetch != 0)
        processor->DownloadFile(other, set, archive);
      else
        processor->UploadFile(other, set, archive);
      FAIL() << "the folder processor sent to another folder or fetched";
    } catch (const Processor::Exception &e) {
      EXPECT_EQ("Not implemented", Messages(e));
    }
  }
}

// A folder that cannot be removed (a file system is mounted on it) stays, and the delete throws:
// a caller never reports it as removed.
TEST_F(StorageProcessorTest, AFailedDeleteThrows) {
  Plant("A/a1.zip", 10);
  fs::create_directories(m_Dir.File("dest/A/held"));
  PrivateMount mount(m_Dir.File("dest/A/held"), "size=64k", false);
  if (!mount.ok()) GTEST_SKIP() << mount.reason();
  std::unique_ptr<Processor> processor(Make("dest\\"));
  ASSERT_NE(nullptr, processor);
  Processor::CSetInfo set(u"A");
  EXPECT_THROW(
      processor->DeleteFileW(
          set, Processor::CArchive(DefaultDrivePath(m_Dir.File("dest/A/held")).c_str(), 0)),
      Processor::Exception);
  EXPECT_TRUE(fs::exists(m_Dir.File("dest/A/held")));
}

TEST_F(StorageProcessorTest, KindsWithoutAProcessorGiveNullAndNoText) {
  const CBackupStorageInfo::CStorageType kinds[] = {CBackupStorageInfo::STORAGE_SMTP,
                                                    CBackupStorageInfo::STORAGE_SYSMAIL};
  for (const auto kind : kinds) {
    CBackupStorageInfo info;
    info.StorageType = kind;
    info.Mail.SMTPServer = u"127.0.0.1";
    info.Mail.Recipients = u"a@example.org";
    info.SystemMail.Recipients = u"a@example.org";
    KStringArray errors;
    EXPECT_EQ(nullptr, CBackupStorageProcessorFactory::Create(info, m_Callback, errors)) << kind;
    info.CloseStorage();
  }
  // A folder that cannot be opened gives the destination's reasons and no processor.
  m_Info.StorageType = CBackupStorageInfo::STORAGE_DISK;
  m_Info.DiskDevice.Folder = u"nobackslash";
  KStringArray errors;
  EXPECT_EQ(nullptr, CBackupStorageProcessorFactory::Create(m_Info, m_Callback, errors));
  EXPECT_GT(errors.GetSize(), 0);
}

// A scanner whose scan waits for the cancel flag: destroying it blocks until the scan noticed.
class WaitingScanner : public CBackupStorageScanner {
 public:
  explicit WaitingScanner(std::atomic<bool> &noticed) : m_Noticed(noticed) {}
  ~WaitingScanner() override { Stop(); }
  std::atomic<bool> started{false};

 protected:
  void LoadInformation() override {
    started = true;
    while (IsCancelled() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GetInfo().AddSetSize(u"seen", 1);
    m_Noticed = true;
  }

 private:
  std::atomic<bool> &m_Noticed;
};

TEST(StorageScanner, RunsOnItsThreadAndIsCancelledOnDestruction) {
  std::atomic<bool> noticed{false};
  {
    auto scanner = std::make_unique<WaitingScanner>(noticed);
    ASSERT_EQ(1, scanner->Start());
    while (!scanner->started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, scanner->IsStarted());
    EXPECT_EQ(0, scanner->Start());  // one scan at a time
    scanner.reset();                 // cancels and waits
    EXPECT_TRUE(noticed);
  }

  noticed = false;
  WaitingScanner scanner(noticed);
  ASSERT_EQ(1, scanner.Start());
  scanner.Cancel();
  while (scanner.IsStarted() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(noticed);
  EXPECT_NE(nullptr, scanner.GetInfo().GetSet(u"SEEN"));
  // Started again, the flag is cleared first.
  ASSERT_EQ(1, scanner.Start());
  EXPECT_EQ(0, scanner.IsCancelled());
}

}  // namespace
