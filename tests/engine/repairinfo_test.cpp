/*
 * Runs a backup set's SendRepairInformationFile and reads back what it wrote, through
 * CRepairInformationFile or through a python3 container script. The fixture gives the run its own
 * stores, settings and temporary folder, saves two sets, writes a key ring, then locks set_ and
 * opens its log before a test sends anything. The value of REPAIR_AUTO_SAVE_KEY then decides the
 * way: a folder gets two copies, while "STORAGE" sends through the set's destination. The middle
 * test sends nothing and lets the reader walk containers made by the script.
 */
#include "engine/repairinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/winregistrybackup.h"
#include "foundation/fileutil.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "module/module.h"
#include "storage/storageinfo.h"
#include "support/drive_path.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace fs = std::filesystem;
using custrel_test::DefaultDrivePath;
using custrel_test::HostTexts;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

using custrel_test::ToolPath;

namespace {

class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    // Sending has a thread that the tests wait for with WaitForSendThreadFinish, so messages may
    // arrive while the test's own thread is also reporting.
    std::lock_guard<std::mutex> guard(mutex);
    // With code 0 the parameter is the number of a status text; the folder test expects 3122 as
    // the first one.
    if (code == 0) statusTexts.push_back(static_cast<int>(parameter));
    return 1;
  }
  std::mutex mutex;
  std::vector<int> statusTexts;
};

class RepairInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    for (const char *f : {"data", "out", "remote"}) fs::create_directories(tmp_.File(f));
    custrel_test::UseOwnStores("repairinfo", tmp_.File("registry"));
    // Entry -29 is the path of the data folder, where secring is written below and where the
    // folder test later finds hotcopy.dat.
    HostTexts() = {{-29, DefaultDrivePath(tmp_.File("data"))}, {3123, u"Cannot copy to %s"}};
    custrel_test::MakeSettings();
    // Temporary files of the test's own, so that counting them is safe beside other tests.
    fs::create_directories(tmp_.File("private"));
    custrel::platform::SetPrivateTempBase(tmp_.File("private").c_str());
    pConfDB->SetValue(CWinRegistryBackup::EDITOR_FILE_SETTING,
                      DefaultDrivePath(CUSTREL_REGEDIT_FILE).c_str());
    pConfDB->SetValue(u"EncryptionModuleFolder",
                      DefaultDrivePath(CUSTREL_CRYPT_MODULE_FOLDER).c_str());
    // The order matters: the schedules are expected as "Tape;Local;". The password is the text
    // that the storage test searches for in what was sent.
    for (const char16_t *name : {u"Tape", u"Local"}) {
      CDirInfo set;
      set.Description = name;
      set.StorageInfo.Security.Password = u"s3cret-word";
      ASSERT_EQ(set.Save(), CDirInfo::SAVE_OK);
    }
    // The folder test expects this ring as the third entry, so its absence from the keyless file
    // in the storage test means that it was held back.
    ASSERT_TRUE(WriteBytes(tmp_.File("data/secring"), "secret ring"));
    // set_ is filled by hand and not loaded from the database; it shares the description "Local"
    // with a saved set.
    set_.Description = u"Local";
    set_.StorageInfo.ArchiveFileName = DefaultDrivePath(tmp_.File("local.zip")).c_str();
    // The lock comes before the log. With local.zip as the archive, the log is local.log beside
    // it, which is what Log() reads.
    ASSERT_EQ(set_.LockBackupSet(&host_, nullptr), CDirInfo::LOCK_DONE);
    set_.OpenLog(u"Test");
  }
  void TearDown() override {
    // The send thread goes first, because it may still use the log, the lock and the storage that
    // the next lines take away.
    set_.WaitForSendThreadFinish(0);
    set_.CloseLog();
    set_.UnLockBackupSet();
    // The slot is a pointer to a member of StorageInfo. Clearing it keeps set_, which outlives the
    // test body, from holding the address of a test's local storage object.
    set_.StorageInfo.*custrel_test::StorageSlot::slot = nullptr;
    custrel::platform::SetPrivateTempBase(nullptr);
    custrel_test::DeleteSettings();
    HostTexts().clear();
    custrel_test::ReleaseOwnStores();
  }
  std::string Log() { return ReadBytes(tmp_.File("local.log")); }
  // Returns the script's output and ignores its exit status; a test that needs the status calls
  // RunCommand with rc itself.
  std::string Container(const std::string &command, const std::string &file) {
    return RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " " +
                      command + " " + custrel_test::Quoted(file));
  }

  // Members are destroyed in reverse order, so the folder and the host outlive the set that uses
  // them.
  TextTempFolder tmp_{"custrel_repairinfo"};
  Host host_;
  CDirInfo set_;
};

// A folder setting (without its final separator) gives two equal copies, which the reader walks,
// searches and saves from; the schedules of both sets come out of the saved set database.
TEST_F(RepairInfoTest, FolderCopiesAreReadBack) {
  pConfDB->SetValue(CBackupSettingNames::REPAIR_AUTO_SAVE_KEY,
                    DefaultDrivePath(tmp_.File("out")).c_str());
  set_.SendRepairInformationFile();
  const std::string first = tmp_.File("out/repair0.rep"), second = tmp_.File("out/repair1.rep");
  ASSERT_TRUE(fs::exists(first));
  EXPECT_EQ(ReadBytes(first), ReadBytes(second));
  // The copies hold the sets' passwords: they are the owner's alone.
  for (const std::string &copy : {first, second})
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(host_.statusTexts.front(), 3122);

  CRepairInformationFile file;
  ASSERT_EQ(file.Open(DefaultDrivePath(first).c_str()), 1);
  KString name;
  CDynamicMemoryBlock content;
  std::string names;
  // GetNext gives 1 for an entry, 0 for a damaged one and -1 at the end. The loop stops on both of
  // the last two, so the checks after it show that the end was reached and that it stays the end.
  while (file.GetNext(name, content) == 1)
    names += custrel_test::AsciiText(GetShortFileName(name)) + ";";
  EXPECT_EQ(names, "hotcopy.dat;repair00.reg;secring;");
  EXPECT_EQ(file.GetNext(name, content), -1);
  EXPECT_EQ(file.GetNext(name, content), -1);

  // Find starts from the first entry although the walk has just reached the end, and it ignores
  // case: HOTCOPY is a prefix of hotcopy.dat.
  ASSERT_EQ(file.Find(u"HOTCOPY", name, content), 1);
  EXPECT_EQ(custrel_test::AsciiText(GetShortFileName(name)), "hotcopy.dat");
  EXPECT_EQ(file.Find(u"dirs.dat", name, content), 0);
  const std::string saved = tmp_.File("saved.dat");
  ASSERT_EQ(file.Save(u"hotcopy.dat", DefaultDrivePath(saved).c_str()), 1);
  EXPECT_EQ(ReadBytes(saved), ReadBytes(tmp_.File("data/hotcopy.dat")));

  ClassLinkList2<KStringArray> sets;
  ASSERT_EQ(file.ReadSchedulerInformation(sets), 1);
  std::string descriptions;
  for (KStringArray *values = sets.GetFirst(); values != nullptr; values = sets.GetNext()) {
    // The size is asserted before the values are indexed. Value 0 is the set's description.
    ASSERT_EQ(values->GetSize(), 11);
    descriptions += custrel_test::AsciiText((*values)[0]) + ";";
    EXPECT_FALSE((*values)[1].IsEmpty());  // perType
  }
  EXPECT_EQ(descriptions, "Tape;Local;");
  file.Close();
  EXPECT_EQ(file.Open(DefaultDrivePath(tmp_.File("missing.rep")).c_str()), 0);
}

// Entries that python3 writes: the first whose last component begins with the name is found,
// names without a separator are passed over, and a damaged entry is an error of GetNext.
TEST_F(RepairInfoTest, FindTakesTheFirstPrefixAndSkipsBareNames) {
  const std::string file = tmp_.File("crafted.rep");
  int rc = 0;
  // The hex word is the magic that Open accepts, followed by pairs of entry name and content.
  // Single quotes keep the shell from changing the backslashes.
  RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " write " +
                 custrel_test::Quoted(file) +
                 " e491af37 hotcopy.dat text:bare 'C:\\x\\hotcopy.dat.old' text:old "
                 "'C:\\y/hotcopy.dat' text:new"
                 " '' text:bad",
             &rc);
  ASSERT_EQ(rc, 0);
  CRepairInformationFile reader;
  ASSERT_EQ(reader.Open(DefaultDrivePath(file).c_str()), 1);
  KString name;
  CDynamicMemoryBlock content;
  // The bare hotcopy.dat is passed over and hotcopy.dat.old is taken, since it begins with the
  // name. The exact match in C:\y comes later and is not reached.
  ASSERT_EQ(reader.Find(u"hotcopy.dat", name, content), 1);
  EXPECT_EQ(custrel_test::AsciiText(name), "C:\\x\\hotcopy.dat.old");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(content.GetData()), content.GetSize()),
            "old");
  // Find has moved the position, so the count of three good entries, the bare one among them,
  // needs a fresh start.
  ASSERT_EQ(reader.ResetEnumeration(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.GetNext(name, content), 1);
  EXPECT_EQ(reader.GetNext(name, content), 0);  // the entry with an empty name
  RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " write " +
                 custrel_test::Quoted(file) + " e491af34 'C:\\x' text:x",
             &rc);
  EXPECT_EQ(reader.Open(DefaultDrivePath(file).c_str()), 0);  // another magic
}

// "storage": nothing for a local set; for a destination, the file goes through the send queue,
// encrypted with the set's key, or, without a key, without passwords and secret key ring.
TEST_F(RepairInfoTest, StorageGetsOnlyWhatMayLeave) {
  pConfDB->SetValue(CBackupSettingNames::REPAIR_AUTO_SAVE_KEY, u"STORAGE");
  // Counts the files in the temporary folder. A probe name is made just to learn which folder that
  // is, and it is removed before counting so that it does not count itself.
  const auto tempFiles = [] {
    const KString probe = GenerateTempFileName();
    const std::string folder = fs::path(custrel_test::HostOfDefaultDrive(probe)).parent_path();
    RemoveFile(probe);
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  const auto before = tempFiles();
  set_.SendRepairInformationFile();  // a local set
  EXPECT_EQ(tempFiles(), before);
  EXPECT_TRUE(fs::is_empty(tmp_.File("remote")));

  set_.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
  set_.StorageInfo.DiskDevice.Folder = DefaultDrivePath(tmp_.File("remote")).c_str();
  // The keyed pass comes first and deletes what it sent; what lies in the remote folder after the
  // loop therefore comes from the keyless pass.
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "with a key" : "without a key");
    set_.StorageInfo.Security.KeyName = keyed ? u"set-key" : u"";
    // The destination is opened from the description as it now stands.
    custrel_test::FolderStorage storage(&set_.StorageInfo, tmp_.File("remote"));
    set_.StorageInfo.*custrel_test::StorageSlot::slot = &storage;
    set_.SendRepairInformationFile();
    // The storage object lives for one pass. The thread must be done with it before the slot is
    // cleared and the object is destroyed.
    set_.WaitForSendThreadFinish(0);
    set_.StorageInfo.*custrel_test::StorageSlot::slot = nullptr;
    if (!keyed) break;
    // Never in the clear: what reached the destination, if anything, is no container python3
    // can read, and holds neither the names nor the passwords.
    for (const auto &e : fs::directory_iterator(tmp_.File("remote"))) {
      int rc = 0;
      RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " read " +
                     custrel_test::Quoted(e.path().string()),
                 &rc);
      EXPECT_NE(rc, 0) << e.path();
      const std::string bytes = ReadBytes(e.path().string());
      EXPECT_EQ(bytes.find("hotcopy.dat"), std::string::npos);
      EXPECT_EQ(bytes.find("s3cret-word"), std::string::npos);
      fs::remove(e.path());
    }
  }
  const std::string sent = tmp_.File("remote/repair.rep");
  ASSERT_TRUE(fs::exists(sent)) << Log();
  const std::string list = Container("read", sent);
  EXPECT_EQ(list.find("secring"), std::string::npos) << list;
  const std::string sets =
      RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " text " +
                 custrel_test::Quoted(sent) + " hotcopy.dat");
  // The set's section is still there while its password is gone: the secrets are taken out, not
  // the whole set.
  EXPECT_NE(sets.find("[Local]"), std::string::npos) << sets;
  EXPECT_EQ(sets.find("s3cret-word"), std::string::npos);
  EXPECT_NE(Log().find("without passwords"), std::string::npos);
}

}  // namespace
