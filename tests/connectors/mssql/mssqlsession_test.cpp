// Whole sessions of a SQL Server set (database type 2) through the osql stand-in's server into
// the real disk destination and back: each database's stream through the virtual device set of
// the platform layer, the differential chain restored without recovery and recovered once,
// master through a single-user restart and a disk file, the ".bak" fallback, and hostile names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/dbitems.h"
#include "connectors/mssql/mssql.h"
#include "connectors/mssql/mssqlsession.h"
#include "connectors/toolentry.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/restoreinfo.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/vdi.h"
#include "foundation/services.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/mixed_data.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

std::string Narrow(const char16_t *s) { return custrel_test::NarrowAscii(s); }

// Plays the host that the engine asks during a run. The answers are fixed by message code, so no
// test waits for a person: 217 gives saveAnswer, 205 gives 0, 9 gives 3 and the rest give 1. The
// lock is there because the set runs with up to two backup threads, which may report at the same
// time.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    codes.push_back(code);
    if (code == 217) return saveAnswer;
    if (code == 205) return 0;  // a volume that failed is not tried again
    if (code == 9) return 3;    // the run gives up on volumes that were not restored
    // The long carries a pointer to UTF-16 text. It is copied into a std::string at once, so that
    // a test can read it after the run.
    if (code == 213) savedNotice = Narrow(reinterpret_cast<const char16_t *>(parameter));
    return 1;
  }
  std::mutex mutex;
  std::vector<int> codes;
  unsigned saveAnswer = 0;
  std::string savedNotice;
};

// The database file names of the stand-in's server.
std::string Encoded(const std::string &name) {
  // Letters and digits stay and other bytes become a percent sign and two hex digits: "x]; DROP"
  // gives "x%5D%3B%20DROP". The tool's server has to use the same rule, or the tests would read
  // and damage the wrong file. The unsigned char keeps bytes above 127 valid for isalnum.
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Escapes quotes and backslashes only. A name with a control character would make the state file
// invalid JSON, so such names must not go through Server().
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A test describes the server with Server(), backs up with Run(), and judges the result by the
// log, the catalog and the server's journal of statements. Restore tests then damage a database
// file, call Restore() and compare the bytes. The server, destination, tools and stores share one
// temporary folder, so tests leave nothing to each other.
class SQLServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("mssqlsession-test", dir.File("registry"));
    for (const char *sub : {"data", "remote", "tools", "private", "server", "vdi", "services"})
      fs::create_directories(dir.File(sub));
    fs::permissions(dir.File("vdi"), fs::perms::owner_all);
    pf::SetPrivateTempBase(dir.File("private").c_str());
    setenv("CUSTREL_VDI_DIR", dir.File("vdi").c_str(), 1);
    setenv("CUSTREL_SERVICES_DIR", dir.File("services").c_str(), 1);
    setenv("STANDIN_MSSQL_DIR", dir.File("server").c_str(), 1);
    setenv("STANDIN_DRIVE_D", dir.path().c_str(), 1);
    // The account must equal the set's UserName and Password below; change both places together.
    setenv("STANDIN_USER", "sa", 1);
    setenv("STANDIN_PASSWORD", "pass word", 1);
    pf::ResetServiceControls();
    // Several assertions search the log for these texts, for example "The backup stream failed: 0
    // -->" from 27248, so a changed wording here has to be changed there too.
    custrel_test::HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                                 {2906, u"Succeeded"},
                                 {2907, u"Failed"},
                                 {27248, u"The backup stream failed"},
                                 {27245, u"No virtual device"},
                                 {21325, u"No device for %s; save it as %s?"},
                                 {21326, u"Saved to %s"}};
    custrel_test::MakeSettings();
    custrel::connectors::InstallDatabaseTool();
    custrel::connectors::InstallDatabaseItems();
    custrel::connectors::InstallSQLServer();
    // The catalog makes its item workers through this pointer. For a SQL Server set,
    // CreateBackupItemWorker yields a CMSSQLBackupThread.
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
    const fs::path tools = fs::path(source != nullptr ? source : "tests") / "tools";
    for (const char *name : {"osql", "standin_common.py", "mssql_state.py"})
      fs::copy_file(tools / name, dir.File("tools/") + name);
    // Gives the copied tool its execute bit whatever mode the source file had.
    fs::permissions(dir.File("tools/osql"), fs::perms::owner_all);
    // The setting keeps its SQLPLUS_PATH name although it holds the path of osql here. It can be
    // set only after MakeSettings has made pConfDB.
    pConfDB->SetValue(u"SQLPLUS_PATH", pf::NameFromHost(dir.File("tools/osql")).c_str());
    pf::SetDriveMapping(u'D', std::u16string(dir.path().begin(), dir.path().end()).c_str());
    set = new CDirInfo;
    set->Description = u"Ledger";
    set->Database.DatabaseType = u"MSSQL";
    set->Database.InstanceName = u"DEFAULT SERVER";
    set->UserName = u"sa";
    set->Password = u"pass word";
    set->CompressLevel = 6;
    set->MaxActiveBackupThreads = 2;
    set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set->StorageInfo.DiskDevice.Folder = u"D:\\remote\\";
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  }
  // Runs even when SetUp stopped at a failed assertion, in which case set may still be null and
  // the delete does nothing. The set goes before the settings and stores are taken away.
  void TearDown() override {
    delete set;
    pf::SetDriveMapping(u'D', nullptr);
    pf::ResetServiceControls();
    // A default control undoes the missing device class that one of the tests asks for; it is
    // process-wide and would reach the tests after it.
    pf::SetVirtualDeviceTestControl({});
    for (const char *name : {"CUSTREL_VDI_DIR", "CUSTREL_SERVICES_DIR", "STANDIN_MSSQL_DIR",
                             "STANDIN_DRIVE_D", "STANDIN_USER", "STANDIN_PASSWORD"})
      unsetenv(name);
    pf::SetPrivateTempBase(nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // The server's databases (name and bytes) and extra members of its state.
  void Server(const std::vector<std::pair<std::string, std::string>> &databases,
              const std::string &extra = "") {
    std::string json = "{\"databases\": {";
    for (size_t i = 0; i < databases.size(); ++i) {
      if (i > 0) json += ", ";
      json += JsonString(databases[i].first) + ": {\"state\": \"ONLINE\"}";
      WriteBytes(DatabaseFile(databases[i].first), databases[i].second);
    }
    // The first brace closes the databases and the last one the whole state, so extra lands beside
    // "databases" and must start with a comma: {"databases": {"master": {"state": "ONLINE"}},
    // "refuse_device": ["sales"]}.
    WriteBytes(dir.File("server/state.json"), json + "}" + extra + "}");
  }
  // Changes a few members of the state (a JSON text's members, leading comma included).
  void AddToState(const std::string &members) {
    // Edits the file as it is now rather than writing it afresh, which keeps what the server
    // recorded during earlier runs. The last closing brace ends the outer object, so the new
    // members go in just before it.
    std::string state = ReadBytes(dir.File("server/state.json"));
    state.insert(state.rfind('}'), members);
    WriteBytes(dir.File("server/state.json"), state);
  }
  std::string DatabaseFile(const std::string &name) {
    return dir.File("server/" + Encoded(name) + ".mdf");
  }
  // The statements the server was sent, in order.
  std::vector<std::string> Journal() {
    // Each journal line is one JSON string. The loop skips the outer quotes, turns \n into a line
    // break and drops the backslash of other escapes, so \" gives a quote but \t would give a
    // plain t. A journal that does not exist reads as empty, which is why tests delete it to start
    // a fresh count.
    std::vector<std::string> out;
    std::ifstream in(dir.File("server/journal"));
    for (std::string line; std::getline(in, line);) {
      std::string text;
      for (size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] == '\\' && i + 2 < line.size()) {
          ++i;
          text += line[i] == 'n' ? '\n' : line[i];
        } else {
          text += line[i];
        }
      }
      out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> JournalStarting(const std::string &prefix) {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const std::string &s : Journal())
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
  // Type 0 is a full run and type 1 a differential one. The tests expect 1 for a run that worked
  // and 0 for one with a failed database; Restore() has the opposite sense, with 0 for success.
  int Run(int type) {
    set->SetMainCatalogFileName();
    const std::string archive = custrel_test::DefaultHostPath(set->StorageInfo.ArchiveFileName);
    std::error_code ec;
    // A catalog left by an earlier run is dated five minutes back, so the next run does not find
    // one written moments ago. On the first run there is no file and the step is skipped; the
    // error code keeps both calls from throwing.
    if (fs::exists(archive, ec))
      fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    return set->RunBackup(type, &host, 0);
  }
  std::string Log() { return ReadBytes(custrel_test::DefaultHostPath(set->GetLogFileName())); }
  // The newest catalog entry of a database: its differential flag and volume count (-1 none).
  std::pair<int, int> LastEntry(const std::string &name) {
    KStringArray catalogs;
    set->GetCatalogFiles(catalogs);
    // A later match overwrites an earlier one, so the result is the last entry in catalog order. A
    // pair of 0 and 1 means a full backup in one volume, 1 and 1 a differential one.
    std::pair<int, int> found{-1, -1};
    for (int c = 0; c < catalogs.GetSize(); ++c) {
      COracleCatalogFile catalog;
      EXPECT_EQ(catalog.Load(catalogs[c]), 1);
      for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile())
        if (e->FileType == 3 && Narrow(e->SourceName) == name)
          found = {e->Differential, e->VolumeCount};
    }
    return found;
  }
  // A restore of the chosen databases from the newest session.
  int Restore(const std::vector<std::string> &databases) {
    CRestoreInfo request;
    request.LoadCatalogFileInfoArray(set);
    EXPECT_GT(request.GetCatalogs().GetCount(), 0u);
    KString characterSet;
    // The head of the catalog list is taken as the newest session. The loop below then sets
    // Selected on each file, so no choice made while the list was built remains. A requested name
    // that the catalog lacks selects nothing and raises no error here.
    request.ConstructListOfFilesToRestore(request.GetCatalogs().GetHeadNode()->item, characterSet,
                                          0);
    for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
      const std::string name = Narrow(node->item->SourceName);
      node->item->Selected = 0;
      for (const std::string &d : databases)
        if (d == name) node->item->Selected = 1;
    }
    std::u16string instance = u"DEFAULT SERVER";
    std::copy(instance.begin(), instance.end(), request.NewInstanceName);
    // std::copy brings over the characters without a terminator, so the zero is written by hand.
    request.NewInstanceName[instance.size()] = 0;
    return set->RunRestore(request, &host);
  }
  // Slightly more than a second, so that two runs never fall into the same whole second of the
  // clock.
  void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  bool Same(const std::string &a, const std::string &b) {
    int rc = -1;
    // cmp ends with 0 only for equal files, so a missing file counts as different. The paths stand
    // in single quotes, which is sound because Encoded() turns an apostrophe in a name into %27.
    custrel_test::RunShellLine("cmp -s '" + a + "' '" + b + "'", &rc);
    return rc == 0;
  }

  TextTempFolder dir{"custrel_mssqlsession"};
  Host host;
  CDirInfo *set = nullptr;
};

bool HasError(const std::string &log) { return log.find("ERROR\t") != std::string::npos; }

TEST_F(SQLServerSession, AFullAndTwoDifferentialsComeBackThroughOneRecovery) {
  // sales has 6,000,000 bytes to lie above the 5,000,000 byte bound, below which a differential
  // run takes a database in full.
  Server({{"master", custrel_test::MixedBytes(300000, 1)},
          {"sales", custrel_test::MixedBytes(6000000, 2)}});
  ASSERT_EQ(Run(0), 1) << Log();
  EXPECT_FALSE(HasError(Log())) << Log();
  EXPECT_EQ(LastEntry("master"), std::make_pair(0, 1));
  EXPECT_EQ(LastEntry("sales"), std::make_pair(0, 1));
  // master first and alone, both in full.
  std::vector<std::string> backups = JournalStarting("BACKUP ");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].rfind("BACKUP DATABASE [master] TO VIRTUAL_DEVICE='bv_sqlback_", 0), 0u);
  EXPECT_NE(backups[1].find("[sales]"), std::string::npos);
  EXPECT_EQ(backups[1].find("DIFFERENTIAL"), std::string::npos);
  // The password went to the tool's standard input only.
  EXPECT_EQ(Log().find("pass word"), std::string::npos);

  std::string sales = ReadBytes(DatabaseFile("sales"));
  for (int round = 0; round < 2; ++round) {
    // Round 0 changes byte 1000 and round 1 byte 1001, and both changes stay. The copy made after
    // the loop holds both, so the restored file matches only if the last version was applied.
    sales[1000 + round] ^= 0x5A;
    WriteBytes(DatabaseFile("sales"), sales);
    NextSecond();
    ASSERT_EQ(Run(1), 1) << Log();
    EXPECT_FALSE(HasError(Log())) << Log();
    // master is always backed up in full; sales, above 5,000,000 bytes, differential.
    EXPECT_EQ(LastEntry("master").first, 0);
    EXPECT_EQ(LastEntry("sales"), std::make_pair(1, 1));
  }
  backups = JournalStarting("BACKUP DATABASE [sales]");
  // One full backup and two differential ones; index 2 is the last of them.
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_NE(backups[2].find("WITH DIFFERENTIAL, DESCRIPTION='Ledger'"), std::string::npos);

  fs::copy_file(DatabaseFile("sales"), dir.File("sales.original"));
  WriteBytes(DatabaseFile("sales"), "damaged");
  fs::remove(dir.File("server/journal"));
  ASSERT_EQ(Restore({"sales"}), 0) << Log();
  EXPECT_FALSE(HasError(Log())) << Log();
  std::vector<std::string> restores = JournalStarting("RESTORE ");
  // Three versions and one recovery. The versions are restored with NORECOVERY because SQL Server
  // accepts no further differential once a database is recovered.
  ASSERT_EQ(restores.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(restores[i].rfind("RESTORE DATABASE [sales] FROM VIRTUAL_DEVICE='bv_sqlback_", 0),
              0u);
    EXPECT_NE(restores[i].find("WITH NORECOVERY, REPLACE"), std::string::npos) << restores[i];
  }
  EXPECT_EQ(restores[3], "RESTORE DATABASE [sales] WITH RECOVERY");
  EXPECT_TRUE(Same(DatabaseFile("sales"), dir.File("sales.original")));
}

TEST_F(SQLServerSession, AChainStopsAtItsFirstFailedVersionWithoutRecovery) {
  Server({{"master", "m"}, {"sales", custrel_test::MixedBytes(5200000, 9)}});
  ASSERT_EQ(Run(0), 1) << Log();
  std::string sales = ReadBytes(DatabaseFile("sales"));
  for (int round = 0; round < 2; ++round) {
    sales[round] ^= 0x33;
    WriteBytes(DatabaseFile("sales"), sales);
    NextSecond();
    ASSERT_EQ(Run(1), 1) << Log();
  }
  ASSERT_EQ(LastEntry("sales"), std::make_pair(1, 1));
  // Added after the backups, so that only the restore meets it: the second RESTORE of sales fails.
  AddToState(", \"restore_fail_at\": {\"sales\": 2}");
  fs::remove(dir.File("server/journal"));
  Restore({"sales"});
  EXPECT_TRUE(HasError(Log()));
  // The second version failed: the third is not tried and nothing recovers the database.
  EXPECT_EQ(JournalStarting("RESTORE ").size(), 2u);
  EXPECT_TRUE(JournalStarting("RESTORE DATABASE [sales] WITH RECOVERY").empty());
  EXPECT_NE(ReadBytes(dir.File("server/state.json")).find("\"sales\": {\"state\": \"RESTORING\"}"),
            std::string::npos);
}

// One record of the server's backup history: a full backup (type D) that ended a day, 86,400
// seconds, ago. The description tells whose backup it is; "Ledger" is this set's own. Neither
// argument is escaped, so only plain names fit.
std::string FullBackupBy(const std::string &database, const std::string &description) {
  return "{\"database\": \"" + database + "\", \"type\": \"D\", \"description\": \"" + description +
         "\", \"finished\": " + std::to_string(std::time(nullptr) - 86400) + "}";
}

TEST_F(SQLServerSession, ARefusedDifferentialIsTakenInFullOnTheSameDevice) {
  // A full backup of sales by this set that the server will not build on.
  Server({{"master", "m"}, {"sales", custrel_test::MixedBytes(5500000, 3)}},
         ", \"history\": [" + FullBackupBy("sales", "Ledger") +
             "], \"refuse_differential\": [\"sales\"]");
  // The refusal is in the log, through the tool's error lines.
  Run(1);
  // Two statements for one database: the refused differential, then the full backup that replaces
  // it.
  const std::vector<std::string> backups = JournalStarting("BACKUP DATABASE [sales]");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_NE(backups[0].find("WITH DIFFERENTIAL"), std::string::npos);
  EXPECT_EQ(backups[1].find("DIFFERENTIAL"), std::string::npos);
  // The same device set: one session.
  const size_t device = backups[0].find("VIRTUAL_DEVICE");
  // Cuts out VIRTUAL_DEVICE='name' up to the next space in both statements; equal pieces mean that
  // the second reused the device set of the first.
  EXPECT_EQ(backups[0].substr(device, backups[0].find(' ', device) - device),
            backups[1].substr(device, backups[1].find(' ', device) - device));
  // The fallen-back backup counts as full.
  EXPECT_EQ(LastEntry("sales"), std::make_pair(0, 1));
}

TEST_F(SQLServerSession, ADifferentialRunTakesInFullWhatHasNoRecentFullBackupOfTheSet) {
  // sales was backed up in full by another set only; small is below 5,000,000 bytes.
  Server({{"master", "m"}, {"sales", custrel_test::MixedBytes(5500000, 3)}, {"small", "s"}},
         ", \"history\": [" + FullBackupBy("sales", "Other") + ", " +
             FullBackupBy("small", "Ledger") + "]");
  ASSERT_EQ(Run(1), 1) << Log();
  for (const std::string &b : JournalStarting("BACKUP "))
    EXPECT_EQ(b.find("DIFFERENTIAL"), std::string::npos) << b;
  // master, sales and small, each in full for a reason of its own: master always is, the full
  // backup of sales carries another set's description, and small has one byte.
  EXPECT_EQ(JournalStarting("BACKUP ").size(), 3u);
}

TEST_F(SQLServerSession, AStatementThatFailsAfterTheStreamLeavesNoBackup) {
  Server({{"master", "m"}, {"sales", "s"}}, ", \"fail_after_stream\": [\"sales\"]");
  // One failed database makes the whole run return 0, although master was backed up and keeps its
  // catalog entry.
  EXPECT_EQ(Run(0), 0) << Log();
  EXPECT_TRUE(HasError(Log()));
  EXPECT_NE(Log().find("The backup stream failed: 0 -->  [ sales, bv_sqlback_"), std::string::npos)
      << Log();
  // The entry without volumes is dropped when the catalog is loaded.
  EXPECT_EQ(LastEntry("sales").first, -1);
  EXPECT_EQ(LastEntry("master"), std::make_pair(0, 1));
}

TEST_F(SQLServerSession, MasterGoesThroughASingleUserRestartAndADiskFile) {
  Server({{"master", custrel_test::MixedBytes(200000, 4)}});
  ASSERT_EQ(Run(0), 1) << Log();
  CServiceManager manager(SC_MANAGER_ALL_ACCESS);
  ASSERT_EQ(
      manager.InstallDriver(u"MSSQLServer", pf::NameFromHost(dir.File("tools/osql")).c_str(), u"",
                            SERVICE_DEMAND_START, SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
      1);
  ASSERT_EQ(manager.StartDriver(u"MSSQLServer"), 1);
  // The service stops once the server was told to shut down.
  const std::string journal = dir.File("server/journal");
  // Counts raw journal lines, where the statement still has its JSON quotes. It captures only the
  // path, so the service callback that uses it does not depend on the fixture.
  auto shutdowns = [journal]() {
    int n = 0;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) n += line == "\"SHUTDOWN\"" ? 1 : 0;
    return n;
  };
  // Shared, because the callback below holds its captures as constant copies; through the pointer
  // it can still change the count, and the count lives as long as the callback.
  auto seen = std::make_shared<int>(0);
  // Plays the service. A start remembers how many SHUTDOWN statements were sent so far, and a
  // later query reports the service stopped once there are more. With the journal emptied before
  // the restore, the first SHUTDOWN makes 1 against 0 and stops it; the next start remembers 1, so
  // only a second SHUTDOWN stops it again.
  pf::SetServiceBehavior(nullptr, u"MSSQLServer", [=](const pf::ServiceRequest &request) {
    pf::ServiceAnswer answer;
    answer.state = request.state;
    if (request.kind == pf::ServiceRequest::Start) {
      answer.state = SERVICE_RUNNING;
      *seen = shutdowns();
    } else if (request.kind == pf::ServiceRequest::Control) {
      answer.state = SERVICE_STOPPED;
    } else if (request.state == SERVICE_RUNNING && shutdowns() > *seen) {
      answer.state = SERVICE_STOPPED;
    }
    return answer;
  });
  fs::copy_file(DatabaseFile("master"), dir.File("master.original"));
  WriteBytes(DatabaseFile("master"), "damaged");
  fs::remove(dir.File("server/journal"));
  ASSERT_EQ(Restore({"master"}), 0) << Log();
  EXPECT_FALSE(HasError(Log())) << Log();
  EXPECT_TRUE(Same(DatabaseFile("master"), dir.File("master.original")));
  const std::vector<std::vector<std::u16string>> starts =
      pf::StartRequests(nullptr, u"MSSQLServer");
  // The test's own StartDriver call may be in the list too, so the check looks at the last two
  // starts: single-user with -m, then a normal one.
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[starts.size() - 2], std::vector<std::u16string>{u"-m"});
  EXPECT_EQ(starts.back(), std::vector<std::u16string>{u""});
  const std::vector<std::string> restores = JournalStarting("RESTORE ");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].rfind("RESTORE DATABASE master FROM DISK = '", 0), 0u);
  EXPECT_EQ(JournalStarting("SHUTDOWN").size(), 2u);
  // The disk file was temporary.
  EXPECT_TRUE(JournalStarting("RESTORE DATABASE [").empty());
}

TEST_F(SQLServerSession, ADeviceThatCannotOpenSavesTheStreamAtTheFirstFreeCounter) {
  Server({{"master", "m"}, {"sales", custrel_test::MixedBytes(100000, 5)}});
  ASSERT_EQ(Run(0), 1) << Log();
  // Set only after the backup, which needs its device; the restore is then the one refused.
  AddToState(", \"refuse_device\": [\"sales\"]");
  fs::create_directories(dir.File("saves/MS SQL Server restores/Ledger"));
  // Occupies counter 00001, so the save has to move on to 00002 and leave this file as it was.
  const std::string taken = dir.File("saves/MS SQL Server restores/Ledger/sales_00001.bak");
  WriteBytes(taken, "an earlier save");
  pConfDB->SetValue(u"MSSQLRestoreDataFolder", u"D:\\saves");
  host.saveAnswer = 2;  // save into a file
  Restore({"sales"});
  EXPECT_EQ(ReadBytes(taken), "an earlier save");
  const std::string saved = dir.File("saves/MS SQL Server restores/Ledger/sales_00002.bak");
  const std::string stream = ReadBytes(saved);
  const std::string data = ReadBytes(DatabaseFile("sales"));
  // The saved stream is a header followed by the database's bytes, hence longer than the data,
  // with the data at its end.
  ASSERT_GT(stream.size(), data.size());
  EXPECT_EQ(stream.rfind("STANDIN-MSSQL-BACKUP D ", 0), 0u);
  EXPECT_EQ(stream.substr(stream.size() - data.size()), data);
  EXPECT_NE(host.savedNotice.find("sales_00002.bak"), std::string::npos) << host.savedNotice;
  // No recovery over a database that was not restored.
  EXPECT_TRUE(JournalStarting("RESTORE DATABASE [sales] WITH RECOVERY").empty());
}

TEST_F(SQLServerSession, AVirtualDeviceClassThatIsMissingFailsWithoutAQuestion) {
  Server({{"master", "m"}, {"sales", "s"}});
  pf::VirtualDeviceTestControl control;
  control.classMissing = true;
  pf::SetVirtualDeviceTestControl(control);
  EXPECT_EQ(Run(0), 0);
  // 80040154 is the COM error for a class that is not registered. The place after the database's
  // name is empty because no device was named.
  EXPECT_NE(Log().find("No virtual device: 80040154 -->  [ sales,  ]"), std::string::npos) << Log();
  EXPECT_TRUE(JournalStarting("BACKUP").empty());
}

TEST_F(SQLServerSession, TheExpectedSizeIsTheReservedSpaceInKilobytesOrMegabytes) {
  Server({{"master", "m"}});
  const struct {
    const char *values;
    // The first value under a "reserved" heading counts, in any letter case: 2048 KB gives
    // 2,097,152 and 7 MB gives 7,340,032. Another unit, another heading or a missing value gives
    // 0. In the last case 12 has no unit, so the search goes on to the second table, and 5 KB
    // gives 5120.
    uint64_t size;
  } cases[] = {{"\"reserved      data\", \"----------\", \"2048 KB       1024 KB\"", 2048u * 1024},
               {"\"Reserved\", \"----------\", \"  7 MB\"", 7u * 1048576},
               {"\"reserved\", \"----------\", \"3 GB\"", 0},
               {"\"unused\", \"----------\", \"3 KB\"", 0},
               {"\"reserved\", \"----------\"", 0},
               {"\"reserved\", \"----------\", \"12\", \"reserved\", \"--\", \"5 KB\"", 5120}};
  setenv("STANDIN_REPLIES", dir.File("replies.json").c_str(), 1);
  set->OpenLog(u"sizes");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.values);
    // The reply is keyed by the full text of the statement, line break included, so a change to
    // the size query has to be repeated here.
    WriteBytes(
        dir.File("replies.json"),
        std::string("{\"USE [sales]\\nEXEC [dbo].[sp_spaceused] NULL, DEFAULT\": {\"lines\": [") +
            c.values + "]}}");
    EXPECT_EQ(GetMSSQLDatabaseSize(*set, u"sales"), c.size);
  }
  set->CloseLog();
  // TearDown does not clear this variable, so it is removed here to keep later tests on the
  // server's normal replies.
  unsetenv("STANDIN_REPLIES");
}

TEST_F(SQLServerSession, HostileNamesAreQuotedOrRefused) {
  Server({{"master", "m"}, {"x]; DROP", "x"}, {"o'neil", "o"}});
  set->Description = u"Ledger's";
  ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  ASSERT_EQ(Run(0), 1) << Log();
  const std::vector<std::string> backups = JournalStarting("BACKUP ");
  std::string all;
  for (const std::string &b : backups) all += b + "\n";
  // Inside brackets only the closing bracket has to be doubled, so x]; DROP becomes [x]]; DROP]
  // while o'neil stays as it is. In the quoted description it is the apostrophe that is doubled.
  EXPECT_NE(all.find("BACKUP DATABASE [x]]; DROP] TO VIRTUAL_DEVICE='"), std::string::npos) << all;
  EXPECT_NE(all.find("BACKUP DATABASE [o'neil] TO VIRTUAL_DEVICE='"), std::string::npos) << all;
  EXPECT_NE(all.find("DESCRIPTION='Ledger''s'"), std::string::npos) << all;
  // The catalog keeps the name unquoted, as the server knows it.
  EXPECT_EQ(LastEntry("x]; DROP"), std::make_pair(0, 1));

  // A name with a line break runs nothing.
  fs::remove(dir.File("server/journal"));
  // The next calls are made outside a run, so the test opens and closes the log itself in order to
  // read the refusal from it afterwards.
  set->OpenLog(u"names");
  EXPECT_EQ(GetMSSQLDatabaseSize(*set, u"sales\nSHUTDOWN"), 0u);
  CMSSQLStatement statement(u"sales\r\nSHUTDOWN", MSSQL_FULL_BACKUP, set);
  statement.Prepare(u"bv_sqlback_1", MSSQL_FULL_BACKUP, 0);
  EXPECT_EQ(statement.Execute(), 0);
  set->CloseLog();
  EXPECT_TRUE(Journal().empty());
  EXPECT_NE(Log().find("holds a line break or a control character"), std::string::npos);
}

}  // namespace
