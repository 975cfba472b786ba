// Exchange storage groups through our ESE client library (plugins/ese/) over a fixture storage
// group: whole runs of a backup into the disk destination and of a restore from it, the restored
// files compared with the fixture's by cmp, the library's journal of calls in the order the
// engine makes them; a logs-only run; a database whose identifier changed since the backup; an
// injected failure of each call; a catalog name that would leave the restore folder; no library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/exchange/esebackup.h"
#include "connectors/exchange/exchange.h"
#include "connectors/exchangelog.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/ese_fixture.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/session_log.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::DefaultHostPath;
using custrel_test::EseFixture;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

const char kGroup[] = "EXCH01.First Storage Group";

std::string Narrow(const char16_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// Answers 1 to everything but the questions of an Exchange run, which get `question`.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (code == PM_EXCHANGE_QUESTION) {
      questions.push_back(Narrow(reinterpret_cast<const char16_t *>(parameter)));
      return question;
    }
    if (code == PM_RESTORE_FOLDER)
      restoreFolder = Narrow(*reinterpret_cast<const KString *>(parameter));
    if (code == PM_RESTORE_FOLDER_DONE) return keepFolder ? 0 : 1;
    return code == PM_RESTORE_FOLDER ? restoreAnswer : 1;
  }
  std::mutex mutex;
  std::vector<std::string> questions;
  std::string restoreFolder;
  unsigned question = 1;
  unsigned restoreAnswer = 1;
  bool keepFolder = false;
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("exchange-test", dir.File("registry"));
    for (const char *sub : {"data", "remote", "private"}) fs::create_directories(dir.File(sub));
    pf::SetPrivateTempBase(dir.File("private").c_str());
    custrel_test::HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                                 {2906, u"Succeeded"},
                                 {2907, u"Failed"},
                                 {151, u"The volume cannot be written"},
                                 {21261, u"The database %s cannot be restored (0x%08X)"},
                                 {21262, u"The file %s cannot be copied: %s (%u). Again?"},
                                 {21263, u"The backup of %s cannot begin (0x%08X)"},
                                 {21264, u"The log files cannot be listed (0x%08X)"},
                                 {21266, u"The logs cannot be truncated (0x%08X)"},
                                 {21267, u"The restore cannot be completed (0x%08X)"},
                                 {21268, u"The storage group cannot be backed up (0x%08X)"},
                                 {21269, u"The storage group cannot be restored (0x%08X)"},
                                 {21270, u"The file %s cannot be opened (0x%08X)"},
                                 {21271, u"Some volumes were not restored"},
                                 {21273, u"The database %s has a new identifier. Go on?"},
                                 {21327, u"Restore folder %s"},
                                 {27037, u"No storage group"},
                                 {27215, u"%s: %d s, %.1f KB/s"}};
    custrel_test::MakeSettings();
    CCustrelState::confInfo = CConfigurationInfo();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    fixture = std::make_unique<EseFixture>(dir.File("fixture"));
    original = fixture->Files();
    ASSERT_TRUE(custrel_test::SetInformationStoreValue(
        u"CustomBackupApiDll", DefaultDrivePath(CUSTREL_ESE_MODULE_FILE).c_str()));
    set = new CDirInfo;
    set->Description = u"Ledger";
    set->Database.DatabaseType = u"MSEXCHANGE";
    set->Database.InstanceName = u"EXCH01.First Storage Group";
    set->CompressLevel = 6;
    set->MaxActiveBackupThreads = 2;
    set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set->StorageInfo.DiskDevice.Folder = DefaultDrivePath(dir.File("remote") + "/").c_str();
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  }
  void TearDown() override {
    delete set;
    fixture.reset();
    pf::SetPrivateTempBase(nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // A session of the set; the main archive of the one before is made old enough not to wait.
  int Backup(int type) {
    set->SetMainCatalogFileName();
    const std::string archive = DefaultHostPath(set->StorageInfo.ArchiveFileName);
    std::error_code ec;
    if (fs::exists(archive, ec))
      fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    return set->RunBackup(type, &host, 0);
  }
  // A restore of every file of the last restore point; adjust may change the chosen files.
  int Restore(const std::function<void(CRestoreInfo &)> &adjust = {}) {
    CRestoreInfo request;
    request.LoadCatalogFileInfoArray(set);
    EXPECT_GT(request.GetCatalogs().GetCount(), 0u);
    if (request.GetCatalogs().GetCount() == 0) return -1;
    KString characterSet;
    request.RestoreMode = 0;
    request.ConstructListOfFilesToRestore(request.GetCatalogs().GetHeadNode()->item, characterSet,
                                          0);
    for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
      EXPECT_EQ(node->item->FileType, 3);
      node->item->Selected = 1;
      ++chosen;
    }
    if (adjust) adjust(request);
    return set->RunRestore(request, &host);
  }
  std::string Log() { return ReadBytes(DefaultHostPath(set->GetLogFileName())); }
  // The lines of the log's last session, each "type\ttext" with the time stamp taken out.
  std::vector<std::string> Lines() {
    return custrel_test::LastSessionLines(DefaultHostPath(set->GetLogFileName()));
  }
  bool Logged(const std::string &line) {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool HasError() {
    for (const std::string &line : Lines())
      if (line.rfind("ERROR\t", 0) == 0) return true;
    return false;
  }
  std::string LastLine() {
    const std::vector<std::string> lines = Lines();
    return lines.empty() ? std::string() : lines.back();
  }
  // The entries of the set's catalogs: source name and archive name, of the last session only
  // when last is set.
  std::vector<std::pair<std::string, std::string>> Entries(bool last = false) {
    KStringArray catalogs;
    set->GetCatalogFiles(catalogs);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int c = 0; c < catalogs.GetSize(); ++c) {
      COracleCatalogFile catalog;
      EXPECT_EQ(catalog.Load(catalogs[c]), 1);
      if (last) entries.clear();
      for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile()) {
        EXPECT_EQ(e->FileType, 3);
        EXPECT_EQ(e->Differential, 0);
        EXPECT_GE(e->VolumeCount, 1);
        entries.emplace_back(Narrow(e->SourceName), Narrow(e->ArchiveName));
      }
    }
    return entries;
  }
  // cmp of each file of the storage group's folder with the fixture's bytes: the names that
  // differ or are missing (the checkpoint, which a restore rewrites, aside).
  std::vector<std::string> Differing() {
    std::vector<std::string> differing;
    for (const auto &[name, bytes] : original) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".chk") == 0) continue;
      const std::string saved = dir.File("saved." + name);
      WriteBytes(saved, bytes);
      int rc = -1;
      custrel_test::RunShellLine("cmp -s '" + saved + "' '" + fixture->group + "/" + name + "'",
                                 &rc);
      if (rc != 0) differing.push_back(name);
    }
    return differing;
  }
  // The journal's calls that the engine made, a run of equal calls given once.
  std::vector<std::string> EngineCalls() {
    std::vector<std::string> calls;
    for (const std::string &call : fixture->Calls())
      if (call.rfind("replayed", 0) != 0 && call.rfind("attached", 0) != 0) calls.push_back(call);
    return calls;
  }
  bool Journaled(const std::string &line) {
    const std::vector<std::string> lines = fixture->JournalLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TextTempFolder dir{"custrel_exchange"};
  std::unique_ptr<EseFixture> fixture;
  std::map<std::string, std::string> original;
  Host host;
  CDirInfo *set = nullptr;
  int chosen = 0;
};

// The calls of one enumeration of the local server; inner comes between the prepare and the
// release of its instances.
std::vector<std::string> Enumeration(const std::vector<std::string> &inner = {}) {
  std::vector<std::string> calls = {"HrESEBackupRestoreGetNodes", "HrESEBackupRestoreGetRegistered",
                                    "ESEBackupRestoreFreeRegisteredInfo", "HrESEBackupPrepare"};
  calls.insert(calls.end(), inner.begin(), inner.end());
  for (const char *call :
       {"ESEBackupFreeInstanceInfo", "HrESEBackupEnd", "ESEBackupRestoreFreeNodes"})
    calls.push_back(call);
  return calls;
}

std::vector<std::string> ReadFile(int times = 1) {
  std::vector<std::string> calls;
  for (int i = 0; i < times; ++i)
    for (const char *call : {"HrESEBackupOpenFile", "HrESEBackupReadFile", "HrESEBackupCloseFile"})
      calls.push_back(call);
  return calls;
}

// A run of equal calls given once, as the journal's calls are read.
std::vector<std::string> Collapsed(const std::vector<std::string> &calls) {
  std::vector<std::string> out;
  for (const std::string &call : calls)
    if (out.empty() || out.back() != call) out.push_back(call);
  return out;
}

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ExchangeTest, FullBackupAndRestoreBringTheStorageGroupBack) {
  ASSERT_EQ(Backup(0), 1) << Log();
  EXPECT_FALSE(HasError()) << Log();
  EXPECT_EQ(LastLine(), "RESULT\t2906");
  // The listing of the items, then the backup: four streams, the logs, the truncation.
  EXPECT_EQ(EngineCalls(),
            Joined({Enumeration(),
                    Enumeration(Joined({{"HrESEBackupSetup"},
                                        ReadFile(4),
                                        {"HrESEBackupGetLogAndPatchFiles", "ESEBackupFree"},
                                        ReadFile(3),
                                        {"HrESEBackupTruncateLogs", "HrESEBackupInstanceEnd"}}))}));
  EXPECT_TRUE(Journaled("HrESEBackupSetup 1 1 -> 0x00000000"));
  EXPECT_TRUE(Journaled("HrESEBackupInstanceEnd 1 -> 0x00000000"));
  // Every call reached the session log, but for the successful reads.
  EXPECT_TRUE(Logged("SQL_OUPUT\t0x00000000 on HrESEBackupSetup: execute")) << Log();
  EXPECT_FALSE(Logged("SQL_OUPUT\t0x00000000 on HrESEBackupReadFile: execute"));

  // The catalog names each stream by its database and each log by its storage group, the
  // archives numbered from 1 within the session.
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 7u);
  const std::string first = fixture->Ascii(fixture->WindowsFile("priv1.edb"));
  EXPECT_EQ(entries[0].first,
            "Mailbox Store (EXCH01) - {" + fixture->databases[0].guid + "}|" + first);
  EXPECT_EQ(entries[4].first,
            "First Storage Group|" + fixture->Ascii(fixture->WindowsFile("E00.log")));
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string &archive = entries[i].second;
    ASSERT_EQ(archive.size(), 25u) << archive;
    EXPECT_EQ(archive.substr(15), "_0000" + std::to_string(i + 1) + ".dat") << archive;
    EXPECT_TRUE(fs::exists(dir.File("remote/" + archive + ".0"))) << archive;
  }
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.rfind("BACKUP_STAT\t", 0) == 0 &&
                                   l.find(" KB/s") != std::string::npos;
                          }),
            7);
  // A good run sends the set database.
  EXPECT_TRUE(fs::exists(dir.File("remote/hotcopy.dat")));
  // The truncation kept the current log only.
  EXPECT_FALSE(fs::exists(fixture->group + "/E0000001.log"));
  EXPECT_TRUE(fs::exists(fixture->group + "/E00.log"));

  // The databases are lost; the restore brings back the streams and replays the logs.
  WriteBytes(fixture->group + "/priv1.edb", "damaged");
  fs::remove(fixture->group + "/pub1.stm");
  fixture->ClearJournal();
  ASSERT_EQ(Restore(), 0) << Log();
  EXPECT_EQ(chosen, 7);
  EXPECT_FALSE(HasError()) << Log();
  EXPECT_EQ(Differing(), std::vector<std::string>{}) << Log();
  std::vector<std::string> restore = {"HrESERestoreOpen"};
  for (int database = 0; database < 2; ++database)
    for (const char *call : {"HrESERestoreAddDatabase", "ESEBackupFree", "HrESERestoreOpenFile"})
      restore.push_back(call);
  for (int log = 0; log < 3; ++log)
    for (const char *call : {"HrESERestoreOpenFile", "HrESERestoreCloseFile"})
      restore.push_back(call);
  for (const char *call :
       {"HrESERestoreSaveEnvironment", "HrESERestoreComplete", "HrESERestoreClose"})
    restore.push_back(call);
  EXPECT_EQ(EngineCalls(), Collapsed(restore));
  const std::string folder = host.restoreFolder;
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(Journaled("HrESERestoreComplete " + folder + " " + folder +
                        " First Storage Group 1 -> 0x00000000"));
  EXPECT_TRUE(Journaled("HrESERestoreOpen EXCH01 Microsoft Information Store First Storage Group " +
                        folder + " -> 0x00000000"));
  EXPECT_TRUE(Journaled("attached Mailbox Store (EXCH01)"));
  EXPECT_TRUE(Journaled("attached Public Folder Store (EXCH01)"));
  // The host let the engine delete the restore folder.
  EXPECT_FALSE(
      fs::exists(DefaultHostPath(KString(std::u16string(folder.begin(), folder.end()).c_str()))));
  EXPECT_TRUE(host.questions.empty());
}

TEST_F(ExchangeTest, ALogsOnlyRunWritesOnlyTheLogs) {
  ASSERT_EQ(Backup(0), 1) << Log();
  // Exchange wrote a log since.
  WriteBytes(fixture->group + "/E0000003.log", custrel_test::Noise(30000, 99));
  fixture->ClearJournal();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Backup(1), 1) << Log();
  EXPECT_FALSE(HasError()) << Log();
  EXPECT_TRUE(Journaled("HrESEBackupSetup 1 2 -> 0x00000000"));
  for (const std::string &line : fixture->JournalLines())
    EXPECT_TRUE(line.find(".edb") == std::string::npos && line.find(".stm") == std::string::npos)
        << line;
  const auto entries = Entries(true);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto &[source, archive] : entries) {
    EXPECT_EQ(source.rfind("First Storage Group|", 0), 0u) << source;
    EXPECT_EQ(source.substr(source.size() - 4), ".log") << source;
  }
  EXPECT_EQ(entries[0].second.substr(15), "_00001.dat");
}

// The server knows a database under a new identifier since the backup: the engine takes it
// anew, asks, and adds the database again on a reopened restore.
TEST_F(ExchangeTest, ADatabaseWithANewIdentifierIsLookedUpAgain) {
  ASSERT_EQ(Backup(0), 1) << Log();
  const std::string before = fixture->databases[0].guid;
  fixture->databases[0].guid = "0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9";
  fixture->WriteDescription();
  fs::remove(fixture->group + "/priv1.stm");
  fixture->ClearJournal();
  ASSERT_EQ(Restore(), 0) << Log();
  EXPECT_FALSE(HasError()) << Log();
  EXPECT_EQ(Differing(), std::vector<std::string>{});
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(host.questions[0], "The database Mailbox Store (EXCH01) has a new identifier. Go on?");
  const std::vector<std::string> calls = EngineCalls();
  const std::vector<std::string> expected =
      Joined({{"HrESERestoreOpen", "HrESERestoreAddDatabase"},
              Enumeration(),
              {"HrESERestoreSaveEnvironment", "HrESERestoreClose", "HrESERestoreReopen",
               "HrESERestoreAddDatabase"}});
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
  EXPECT_TRUE(
      Journaled("HrESERestoreAddDatabase Mailbox Store (EXCH01) {" + before + "} -> 0xC7FE1F42"));
  EXPECT_TRUE(Journaled("HrESERestoreAddDatabase Mailbox Store (EXCH01) {" +
                        fixture->databases[0].guid + "} -> 0x00000000"));
  // The database added before the reopen is still attached by the completion.
  EXPECT_TRUE(Journaled("attached Public Folder Store (EXCH01)"));
}

TEST_F(ExchangeTest, TheHostDecliningTheNewIdentifierFailsTheRestore) {
  ASSERT_EQ(Backup(0), 1) << Log();
  fixture->databases[0].guid = "0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9";
  fixture->WriteDescription();
  host.question = 0;
  EXPECT_EQ(Restore(), 1) << Log();
  EXPECT_TRUE(Logged("ERROR\tThe database Mailbox Store (EXCH01) cannot be restored (0xC7FE1F42)"))
      << Log();
  EXPECT_FALSE(Journaled("HrESERestoreComplete"));
  EXPECT_EQ(EngineCalls().back(), "HrESERestoreClose");
}

// A host that declines the restore folder ends the restore before anything is done; one that
// keeps the folder afterwards finds the restored files there.
TEST_F(ExchangeTest, TheHostDecidesOnTheRestoreFolder) {
  ASSERT_EQ(Backup(0), 1) << Log();
  fixture->ClearJournal();
  host.restoreAnswer = 0;
  EXPECT_EQ(Restore(), 0) << Log();
  EXPECT_FALSE(HasError()) << Log();
  EXPECT_FALSE(Journaled("HrESERestoreOpen"));
  EXPECT_TRUE(fixture->JournalLines().size() <= 1);

  host.restoreAnswer = 1;
  host.keepFolder = true;
  ASSERT_EQ(Restore(), 0) << Log();
  const std::string folder = DefaultHostPath(
      KString(std::u16string(host.restoreFolder.begin(), host.restoreFolder.end()).c_str()));
  EXPECT_TRUE(fs::exists(folder + "/E00.log")) << folder;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Every call that fails fails the run with an "ERROR" line; none passes for a success.
TEST_F(ExchangeTest, AFailedBackupCallFailsTheRun) {
  // The listing of the items enumerates first: "#2" is the backup's own call.
  for (const char *fault :
       {"HrESEBackupRestoreGetNodes#2", "HrESEBackupPrepare#2", "HrESEBackupSetup",
        "HrESEBackupOpenFile#3", "HrESEBackupReadFile#2", "HrESEBackupCloseFile#5",
        "HrESEBackupGetLogAndPatchFiles", "HrESEBackupTruncateLogs", "HrESEBackupInstanceEnd",
        "HrESEBackupEnd#2", "HrESEBackupRestoreGetNodes", "HrESEBackupPrepare"}) {
    SCOPED_TRACE(fault);
    fixture->ClearJournal();
    fixture->Faults(std::string(fault) + "=0x80004005\n");
    EXPECT_EQ(Backup(0), 0) << Log();
    EXPECT_TRUE(HasError()) << Log();
    EXPECT_EQ(LastLine(), "RESULT\t2907");
    EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
    // The set database goes only after a storage group whose files are all stored (logs that
    // could not be truncated are only reported).
    EXPECT_EQ(fs::exists(dir.File("remote/hotcopy.dat")),
              std::string(fault) == "HrESEBackupTruncateLogs");
    fs::remove(dir.File("remote/hotcopy.dat"));
    // A storage group whose files failed is ended as failed (a failed truncation only reports).
    const std::string name(fault);
    if (name.rfind("HrESEBackupOpenFile", 0) == 0 || name.rfind("HrESEBackupReadFile", 0) == 0 ||
        name.rfind("HrESEBackupCloseFile", 0) == 0 || name == "HrESEBackupGetLogAndPatchFiles") {
      EXPECT_TRUE(Journaled("HrESEBackupInstanceEnd 0 -> 0x00000000"));
    }
  }
}

TEST_F(ExchangeTest, AFailedRestoreCallFailsTheRestore) {
  ASSERT_EQ(Backup(0), 1) << Log();
  for (const char *fault :
       {"HrESERestoreOpen", "HrESERestoreAddDatabase#2", "HrESERestoreOpenFile#4",
        "HrESERestoreCloseFile#2", "HrESERestoreSaveEnvironment", "HrESERestoreComplete",
        "HrESERestoreClose"}) {
    SCOPED_TRACE(fault);
    fixture->ClearJournal();
    fixture->Faults(std::string(fault) + "=0x80004005\n");
    EXPECT_EQ(Restore(), 1) << Log();
    EXPECT_TRUE(HasError()) << Log();
    // Every context opened was closed.
    const std::vector<std::string> calls = EngineCalls();
    if (std::string(fault) != "HrESERestoreOpen") {
      EXPECT_EQ(calls.back(), "HrESERestoreClose");
    }
  }
}

// A copy into place that fails is asked about; given up, it fails the restore.
TEST_F(ExchangeTest, AGivenUpCopyFailsTheRestore) {
  ASSERT_EQ(Backup(0), 1) << Log();
  // The database's stream is now to go below a file, where nothing can be written.
  const std::string blocked = fixture->root + "/blocker/pub1.edb";
  WriteBytes(fixture->root + "/blocker", "a file");
  std::string description = ReadBytes(fixture->root + "/fixture.txt");
  const std::string from = fixture->Ascii(fixture->WindowsFile("pub1.edb"));
  ASSERT_NE(description.find(from), std::string::npos);
  description.replace(description.find(from), from.size(),
                      fixture->Ascii(DefaultDrivePath(blocked)));
  WriteBytes(fixture->root + "/fixture.txt", description);
  host.question = 0;
  EXPECT_EQ(Restore(), 1) << Log();
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(host.questions[0].rfind(
                "The file " + fixture->Ascii(DefaultDrivePath(blocked)) + " cannot be copied", 0),
            0u)
      << host.questions[0];
  EXPECT_TRUE(HasError());
  EXPECT_FALSE(Journaled("HrESERestoreComplete"));
}

// A name from the catalog that would leave the restore folder restores nothing at all.
TEST_F(ExchangeTest, ACatalogNameLeavingTheRestoreFolderIsRefused) {
  ASSERT_EQ(Backup(0), 1) << Log();
  for (const char16_t *source : {u"C:\\..\\..\\escaped.edb", u"C:\\a\\..\\..\\..\\escaped.edb",
                                 u"C:\\\\server\\escaped.edb", u"C:\\D:\\escaped.edb"}) {
    SCOPED_TRACE(Narrow(source));
    fixture->ClearJournal();
    EXPECT_EQ(Restore([&](CRestoreInfo &request) {
                request.GetFiles().GetHeadNode()->item->SourceName = source;
              }),
              1)
        << Log();
    EXPECT_TRUE(HasError()) << Log();
    EXPECT_FALSE(Journaled("HrESERestoreOpen"));
    for (const std::string &folder : {dir.File(""), dir.File("private"), dir.path() + "/.."})
      EXPECT_FALSE(fs::exists(folder + "/escaped.edb")) << folder;
  }
  // A log's recorded name gives only its file name below the folder.
  fixture->ClearJournal();
  EXPECT_EQ(Restore([&](CRestoreInfo &request) {
              for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr;
                   node = node->next)
                if (node->item->ItemName == u"First Storage Group") node->item->SourceName = u"..";
            }),
            1)
      << Log();
  EXPECT_FALSE(Journaled("HrESERestoreOpen"));
}

TEST_F(ExchangeTest, WithoutALibraryTheRunFailsAndSaysSo) {
  const std::string missing = dir.File("missing/libcustrelese.so");
  ASSERT_TRUE(custrel_test::SetInformationStoreValue(u"CustomBackupApiDll",
                                                     DefaultDrivePath(missing).c_str()));
  EXPECT_EQ(Backup(0), 0) << Log();
  const std::string text = "SQL_OUPUT\t0x00000001 on LoadLibrary: '" +
                           fixture->Ascii(DefaultDrivePath(missing)) +
                           "' file cannot be loaded: 126 (";
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
    return line.rfind(text, 0) == 0 &&
           line.find("). MS Exchange backups will NOT work!") != std::string::npos;
  })) << Log();
  EXPECT_TRUE(Logged("SQL_OUPUT\t0x00000001 on HrESEBackupRestoreGetNodes: No DLL was loaded."))
      << Log();
  EXPECT_EQ(LastLine(), "RESULT\t2907");
}

// Without the Information Store's value, the setting "ESEBackupModuleFile" names the library.
TEST_F(ExchangeTest, TheSettingNamesTheLibrary) {
  ASSERT_TRUE(custrel_test::SetInformationStoreValue(u"CustomBackupApiDll", nullptr));
  std::vector<std::string> log;
  auto record = [](LONG code, const char16_t *caption, const char16_t *detail, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(
        std::to_string(code) + " " + Narrow(caption) + " " + Narrow(detail));
  };
  {
    CESEBackupAPI api(record, &log, nullptr);
    EXPECT_EQ(api.IsLoaded(), 0);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(
        log[0],
        R"(0 Load ESE Backup API DLL \Program Files\Microsoft\Exchange Server\Bin\esebcli2.dll)");
  }
  pConfDB->SetValue(u"ESEBackupModuleFile", DefaultDrivePath(CUSTREL_ESE_MODULE_FILE).c_str());
  log.clear();
  CESEBackupAPI api(record, &log, nullptr);
  EXPECT_EQ(api.IsLoaded(), 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "0 Load ESE Backup API DLL " +
                        Narrow(DefaultDrivePath(CUSTREL_ESE_MODULE_FILE).c_str()));
}

// A stream below the drive's Program Files\Exchsrvr comes back to the same relative path below the
// restore folder, one elsewhere keeps its whole path without the drive; a log goes there by its
// name; a name that would leave the folder has no place.
TEST(ExchangeRestoreTargets, PlacesBelowTheRestoreFolder) {
  const KString folder = u"C:\\restore\\Ledger";
  struct Case {
    const char16_t *source;
    int stream;
    const char *target;  // empty: refused
  } cases[] = {
      {u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.edb", 1,
       "C:\\restore\\Ledger\\mdbdata\\priv1.edb"},
      {u"D:\\program files\\EXCHSRVR\\mdbdata\\priv1.stm", 1,
       "C:\\restore\\Ledger\\mdbdata\\priv1.stm"},
      {u"E:\\Exchange\\SG1\\pub1.edb", 1, "C:\\restore\\Ledger\\Exchange\\SG1\\pub1.edb"},
      {u"E:\\Exchange\\.\\SG1\\\\pub1.edb", 1, "C:\\restore\\Ledger\\Exchange\\SG1\\pub1.edb"},
      {u"C:\\Program Files\\Exchsrvr\\mdbdata\\E00.log", 0, "C:\\restore\\Ledger\\E00.log"},
      {u"C:\\..\\x.edb", 1, ""},
      {u"C:\\a\\..\\..\\x.edb", 1, ""},
      {u"C:\\\\x.edb", 1, ""},
      {u"C:\\D:\\x.edb", 1, ""},
      {u"C:\\", 1, ""},
      {u"C:", 1, ""},
      {u"C:\\logs\\..", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Narrow(c.source));
    KString target = u"left over";
    EXPECT_EQ(ExchangeRestoreTarget(folder, c.source, c.stream, target), *c.target != 0 ? 1 : 0);
    EXPECT_EQ(Narrow(target), c.target);
  }
}

// Only "<name> - {<36-character GUID>}" names a database stream; anything else is a log's item.
TEST(ExchangeRestoreTargets, DatabaseStreamItems) {
  struct Case {
    const char16_t *item;
    const char *database;  // null: not a stream
  } cases[] = {
      {u"Mailbox Store (EXCH01) - {6F9619FF-8B86-D011-B42D-00C04FC964FF}",
       "Mailbox Store (EXCH01)"},
      {u" - {6F9619FF-8B86-D011-B42D-00C04FC964FF}", ""},
      {u"Store - {6F9619FF-8B86-D011-B42D-00C04FC964F}", nullptr},
      {u"Store - {6F9619FF-8B86-D011-B42D-00C04FC964FFF}", nullptr},
      {u"Store - {6F9619FF-8B86-D011-B42D-00C04FC964FF} ", nullptr},
      {u"Store - {not a guid at all, but thirty-six}", nullptr},
      {u"First Storage Group", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Narrow(c.item));
    KString database;
    GUID guid{};
    EXPECT_EQ(IsExchangeDatabaseStream(c.item, database, guid), c.database != nullptr ? 1 : 0);
    if (c.database != nullptr) {
      EXPECT_EQ(Narrow(database), c.database);
      EXPECT_EQ(Narrow(KString::FormatGUID(guid)), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    }
  }
}

// The client's own sequences, beside the runs: names once each, a selection, the multi-strings
// of the pool, a database list whose streams and copies do not pair.
TEST_F(ExchangeTest, TheClientsSequences) {
  fixture->WriteDescription("group|First Storage Group|7|" + fixture->Ascii(fixture->windowsGroup) +
                            "\ngroup|Second|8|" + fixture->Ascii(fixture->windowsGroup) + "\n");
  std::vector<std::string> log;
  auto record = [](LONG code, const char16_t *caption, const char16_t *detail, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(
        std::to_string(code) + " " + Narrow(caption) + " " + Narrow(detail));
  };
  auto message = [](int, void *, HRESULT, void *) { return 0; };
  CExchangeBackupAPIv2 api(record, &log, nullptr, message, nullptr);
  ASSERT_EQ(api.IsLoaded(), 1);
  KStringArray names;
  ASSERT_EQ(api.EnumStorageGroupNames(nullptr, names), 0);
  ASSERT_EQ(names.GetSize(), 2);
  EXPECT_EQ(Narrow(names[0]), kGroup);
  EXPECT_EQ(Narrow(names[1]), "EXCH01.Second");
  EXPECT_NE(std::find(log.begin(), log.end(), "0 EXCHANGE SERVER EXCH01"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "0 APPLICATION Title Microsoft Exchange Server. EndPoint Microsoft "
                      "Information Store"),
            log.end());

  KStringArray databases;
  int found = 0;
  ASSERT_EQ(api.EnumDatabaseNames(nullptr, u"EXCH01.First Storage Group", databases, &found), 0);
  EXPECT_EQ(found, 1);
  ASSERT_EQ(databases.GetSize(), 2);
  EXPECT_EQ(Narrow(databases[1]), "Public Folder Store (EXCH01)");
  GUID guid{};
  EXPECT_EQ(api.FindDatabaseGuid(nullptr, u"EXCH01.First Storage Group",
                                 u"Public Folder Store (EXCH01)", guid),
            1);
  EXPECT_EQ(Narrow(KString::FormatGUID(guid)), fixture->databases[1].guid);
  EXPECT_EQ(api.FindDatabaseGuid(nullptr, u"EXCH01.First Storage Group", u"None", guid), 0);

  // A selection of one database: its two streams and the logs.
  fixture->WriteDescription();
  struct Seen {
    std::vector<std::string> files;
  } seen;
  KStringArray selection;
  selection.Add(u"Public Folder Store (EXCH01)");
  auto file = [](CExchangeBackupAPIv2 *, HCCX, const char16_t *, const char16_t *path,
                 DATABASE_BACKUP_INFO *database, void *user) -> HRESULT {
    static_cast<Seen *>(user)->files.push_back((database != nullptr ? "db " : "log ") +
                                               Narrow(path).substr(Narrow(path).rfind('\\') + 1));
    return 0;
  };
  ASSERT_EQ(api.BackupStorageGroup(nullptr, u"EXCH01.First Storage Group", &selection,
                                   custrel::ese::kBackupTypeFull, file, &seen),
            0);
  EXPECT_EQ(seen.files, (std::vector<std::string>{"db pub1.edb", "db pub1.stm", "log E00.log",
                                                  "log E0000001.log", "log E0000002.log"}));
  // A storage group that no server has is no success.
  EXPECT_NE(api.BackupStorageGroup(nullptr, u"EXCH01.Third", nullptr, custrel::ese::kBackupTypeFull,
                                   file, &seen),
            0);

  KStringArray strings;
  strings.Add(u"a");
  strings.Add(u"bc");
  const WCHAR *multi = api.AllocMultiString(strings);
  EXPECT_EQ(std::u16string(multi, 6), std::u16string(u"a\0bc\0\0", 6));
  EXPECT_EQ(SplitMultiString(multi).GetSize(), 2);

  ClassLinkList2<CExchangeBackupAPIv2::CDatabaseInfo> list;
  auto *uneven = list.Add(new CExchangeBackupAPIv2::CDatabaseInfo);
  uneven->Name = u"Mailbox Store (EXCH01)";
  uneven->StreamNames.Add(u"C:\\x.edb");
  uneven->SourceFiles.Add(u"C:\\a.edb");
  uneven->SourceFiles.Add(u"C:\\b.edb");
  fs::create_directories(dir.File("logs"));
  fixture->ClearJournal();
  EXPECT_EQ(api.RestoreStorageGroup(u"EXCH01", u"First Storage Group",
                                    DefaultDrivePath(dir.File("logs")).c_str(), list, nullptr, 0),
            87);
  EXPECT_EQ(EngineCalls(), (std::vector<std::string>{"HrESERestoreOpen", "HrESERestoreClose"}));
  list.RemoveAll(1);
}

}  // namespace
