// The list of the machine's databases: the entries of a fixture service table (names that match
// and names that only look alike, drivers, a service too large for one enumeration call), a
// private MariaDB server that runs without a service, the storage groups of our ESE client
// library, the profiles of the fixture MAPI provider (MAPI's start given back), SharePoint's
// tools (the connector's own checks over the stand-ins of tests/tools); and the reloadable list's
// timing on a fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connectors/databaselist.h"
#include "connectors/databaselist_internal.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/toolpaths_internal.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localdbserver.h"
#include "foundation/platform/stores/services.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/ese_fixture.h"
#include "support/mariadb_server.h"
#include "support/sharepoint_tools.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::EseFixture;

using Entries = std::vector<std::string>;

std::string Narrow(const KString &text) {
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}

// "TYPE instance" of every entry, in order.
template <class List>
Entries Read(List &list) {
  Entries entries;
  for (CDatabaseDescriptionInfo *e = list.GetFirst(); e != nullptr; e = list.GetNext())
    entries.push_back(Narrow(e->DatabaseType) + " " + Narrow(e->InstanceName));
  return entries;
}

Entries Build() {
  CDatabaseList list;
  return Read(list);
}

const char kMapiServer[] = "profile\tBackup\nprofile\tOther\n";

class DatabaseListTest : public custrel_test::MapiFixtureTest {
 protected:
  void SetUp() override {
    MapiFixtureTest::SetUp();
    setenv("CUSTREL_SERVICES_DIR", m_Folder.File("services").c_str(), 1);
    pf::ResetServiceControls();
    // No server of the machine's own is asked.
    m_Lookup.systemctl = m_Folder.File("no-systemctl");
    m_Lookup.optionFiles = std::vector<std::string>{};
    m_Lookup.sockets = std::vector<std::string>{};
    pf::SetLocalMySQLLookup(&m_Lookup);
    Load(kMapiServer);
  }
  void TearDown() override {
    pf::SetClock(nullptr);
    SetSharePointToolHooks(nullptr);
    SetSharePointMigrateCheck(nullptr);
    m_Ese.reset();
    pf::SetLocalMySQLLookup(nullptr);
    pf::ResetServiceControls();
    unsetenv("CUSTREL_SERVICES_DIR");
    MapiFixtureTest::TearDown();
  }

  // Services of the local table, running or stopped.
  void AddServices(const std::vector<std::u16string> &names, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                   const char16_t *display = nullptr) {
    SC_HANDLE manager = pf::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    for (const std::u16string &name : names) {
      SC_HANDLE service = pf::CreateServiceW(
          manager, name.c_str(), display, SERVICE_ALL_ACCESS, type,
          type == SERVICE_KERNEL_DRIVER ? SERVICE_SYSTEM_START : SERVICE_DEMAND_START,
          SERVICE_ERROR_NORMAL, u"C:\\Program Files\\Server\\server.exe", nullptr, nullptr, nullptr,
          nullptr, nullptr);
      ASSERT_NE(service, nullptr) << pf::GetLastError();
      if (name.size() % 2 == 0 && type != SERVICE_KERNEL_DRIVER)
        pf::StartServiceW(service, 0, nullptr);
      pf::CloseServiceHandle(service);
    }
    pf::CloseServiceHandle(manager);
  }

  void WithoutMapi() { pConfDB->SetValue(u"MAPIProviderFile", u""); }

  // Our ESE client library as the Information Store's, over a fixture of two storage groups.
  void WithExchange() {
    m_Ese = std::make_unique<EseFixture>(m_Folder.File("ese"));
    const std::string group = m_Ese->Ascii(m_Ese->windowsGroup);
    m_Ese->WriteDescription("group|Second|8|" + group + "\n");
    ASSERT_TRUE(custrel_test::SetInformationStoreValue(
        u"CustomBackupApiDll", DefaultDrivePath(CUSTREL_ESE_MODULE_FILE).c_str()));
  }

  pf::LocalMySQLLookup m_Lookup;
  std::unique_ptr<EseFixture> m_Ese;
};

TEST_F(DatabaseListTest, TheServiceTableGivesItsDatabaseServers) {
  WithoutMapi();
  // Fillers make the enumeration take several calls; one service's entry alone is larger than
  // the first buffer (a name and a display name of 255 characters each).
  std::vector<std::u16string> names = {
      u"MSSQLServer",       u"mssql$Sales",   u"MSSQLServerOLAPService", u"MSSQL",  u"MSSQL$",
      u"OracleServiceORCL", u"OracleService", u"oracleserviceTest",      u"Oracle", u"mysql",
      u"MySqlRouter",       u"SQLAgent$Sales"};
  for (int i = 0; i < 14; ++i) names.push_back(u"Filler service " + std::u16string(1, u'a' + i));
  AddServices(names);
  const std::u16string longName(255, u'A');
  const std::u16string longDisplay(255, u'D');
  AddServices({longName}, SERVICE_WIN32_SHARE_PROCESS, longDisplay.c_str());
  AddServices({u"MSSQL$Driver"}, SERVICE_KERNEL_DRIVER);
  // In the table's order: names without regard to case.
  EXPECT_EQ(Build(), (Entries{"MSSQL ", "MSSQL Sales", "MSSQL DEFAULT SERVER", "MYSQL Server",
                              "ORACLE ", "ORACLE ORCL", "ORACLE Test"}));
}

TEST_F(DatabaseListTest, ARunningMariaDBServerIsListedWithoutAService) {
  WithoutMapi();
  if (!custrel_test::MariaDBServer::Installed()) GTEST_SKIP() << "MariaDB is not installed";
  {
    custrel_test::MariaDBServer server;
    ASSERT_TRUE(server.Ready()) << server.Diagnostics();
    m_Lookup.optionFiles =
        std::vector<std::string>{std::string(getenv("MARIADB_HOME")) + "/my.cnf"};
    pf::SetLocalMySQLLookup(&m_Lookup);
    EXPECT_EQ(Build(), Entries{"MYSQL Server"});
    // A service of the table as well: one entry.
    AddServices({u"OracleServiceXE", u"MySQL"});
    EXPECT_EQ(Build(), (Entries{"MYSQL Server", "ORACLE XE"}));
    server.Stop();
  }
  unsetenv("MARIADB_HOME");
  EXPECT_EQ(Build(), (Entries{"MYSQL Server", "ORACLE XE"}));
  SC_HANDLE manager = pf::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = pf::OpenServiceW(manager, u"MySQL", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  pf::DeleteService(service);
  pf::CloseServiceHandle(service);
  pf::CloseServiceHandle(manager);
  EXPECT_EQ(Build(), Entries{"ORACLE XE"});
}

TEST_F(DatabaseListTest, StorageGroupsProfilesAndSharePointFollowTheServices) {
  EXPECT_EQ(Build(), (Entries{"MAILBOX Backup", "MAILBOX Other"}));
  // MAPI was started for the list and given back.
  const std::string journal = Journal();
  EXPECT_NE(journal.find("MAPIInitialize\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("MAPIUninitialize\n", journal.find("MAPIInitialize")), std::string::npos)
      << journal;

  AddServices({u"MSSQL$Hr"});
  WithExchange();
  static const SharePointToolHooks administration = {
      [] { return 1; }, [] { return KString(u"C:\\SharePoint\\BIN\\stsadm.exe"); },
      [](const KString &) {}};
  SetSharePointToolHooks(&administration);
  EXPECT_EQ(Build(), (Entries{"MSSQL Hr", "MSEXCHANGE EXCH01.First Storage Group",
                              "MSEXCHANGE EXCH01.Second", "MAILBOX Backup", "MAILBOX Other",
                              "SHAREPOINT SITES", "SHAREPOINT_CRASH FULL"}));

  // The migration tool alone; MAPI that cannot start and an ESE library that fails add nothing.
  SetSharePointToolHooks(nullptr);
  SetSharePointMigrateCheck([] { return 1; });
  Load(std::string(kMapiServer) + "fail\tMAPIInitialize\t*\t80004005\n");
  m_Ese->Faults("HrESEBackupRestoreGetNodes=0x80004005\n");
  EXPECT_EQ(Build(), (Entries{"MSSQL Hr", "SHAREPOINT_ITEM SITES"}));
}

// The SharePoint connector puts its own check of the migration tool in place: the tool beside the
// administration tool lists SharePoint items, and its removal takes them off again.
TEST_F(DatabaseListTest, TheSharePointConnectorChecksForTheMigrationTool) {
  WithoutMapi();
  custrel::connectors::InstallSharePoint();
  const std::string tools = m_Folder.File("sharepoint/tools");
  custrel_test::UseSharePointStandIns(tools, m_Folder.File("sharepoint/farm"));
  EXPECT_EQ(Build(),
            (Entries{"SHAREPOINT SITES", "SHAREPOINT_CRASH FULL", "SHAREPOINT_ITEM SITES"}));
  std::filesystem::remove(tools + "/smigrate.exe");
  EXPECT_EQ(Build(), (Entries{"SHAREPOINT SITES", "SHAREPOINT_CRASH FULL"}));
  custrel_test::ReleaseSharePointStandIns();
}

// The build's length on the engine's clock: the migration tool's check stands in the build and
// lets the clock run on by a test's step.
pf::FakeClock *g_clock = nullptr;
uint64_t g_stepMs = 0;
int g_builds = 0;

int SlowCheck() {
  ++g_builds;
  g_clock->Advance(g_stepMs);
  return 1;
}

TEST_F(DatabaseListTest, AReloadableListKeepsASlowFirstBuild) {
  WithoutMapi();
  pf::FakeClock clock(0, 5000);
  pf::SetClock(&clock);
  g_clock = &clock;
  SetSharePointMigrateCheck(SlowCheck);
  struct Case {
    unsigned threshold;
    uint64_t stepMs;
    int builds;  // after three Loads
  } cases[] = {
      {0, 0, 3}, {0, 1, 1}, {2, 2000, 3}, {2, 2001, 1}, {60, 59999, 3}, {60, 60001, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + " s, " + std::to_string(c.stepMs) + " ms");
    CReloadableDatabaseList list(c.threshold);
    EXPECT_EQ(list.GetFirst(), nullptr);
    g_stepMs = c.stepMs;
    g_builds = 0;
    list.Load();
    CDatabaseDescriptionInfo *first = list.GetFirst();
    ASSERT_NE(first, nullptr);
    g_stepMs = 0;  // later builds are quick: only the first is measured
    list.Load();
    list.Load();
    EXPECT_EQ(g_builds, c.builds);
    EXPECT_EQ(Read(list), Entries{"SHAREPOINT_ITEM SITES"});
    // A kept list is the same list; a fresh one is another.
    if (c.builds == 1) {
      EXPECT_EQ(list.GetFirst(), first);
    }
  }

  // After ResetLoadState the next Load builds and measures again.
  CReloadableDatabaseList list(0);
  g_stepMs = 5;
  g_builds = 0;
  list.Load();
  list.Load();
  EXPECT_EQ(g_builds, 1);
  list.ResetLoadState();
  g_stepMs = 0;
  list.Load();
  list.Load();
  EXPECT_EQ(g_builds, 3);
  pf::SetClock(nullptr);
  g_clock = nullptr;
}

}  // namespace
