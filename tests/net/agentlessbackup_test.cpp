// A whole backup of a remote computer's folder read through the agent of the build, and its
// restore: the plain-files set of the tests whose items are the files of "//computer\files",
// backed up (full, then differential) into a destination folder and restored into a local
// folder, byte-equal with the agent's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/dbtypes.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/platform/stores/remotehost.h"
#include "net/agentless.h"
#include "support/folder_storage.h"
#include "support/plain_sessions.h"
#include "tests/net/agentless_support.h"

namespace pf = custrel::platform;
namespace eng = custrel::engine;
using namespace custrel_test;
using CComputerData = CAgentlessFileSystem::CComputerData;
using CComputerInfo = CAgentlessFileSystem::CComputerInfo;

namespace {

std::string g_remote;
std::string g_agentFolder;  // "//computer\files"
std::string g_hostFolder;   // the same folder on this machine

KString Engine(const std::string &host) { return EnginePath(host); }
KString Wide(const std::string &text) { return AgentlessText(text); }

CBackupStorage *MakeDestination(CBackupStorageInfo &info) {
  if (info.StorageType != CBackupStorageInfo::STORAGE_DISK) return nullptr;
  return new FolderStorage(&info, g_remote);
}

// The items: every file of the agent's folder, named by the agentless path.
int ListRemoteItems(CDirInfo &, ClassLinkList2<COracleTableSpaceInfo> &items) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(g_hostFolder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    auto *item = new COracleTableSpaceInfo(Wide(name), u"ONLINE");
    item->AddFileName(Wide(g_agentFolder + "\\" + name));
    items.Add(item);
  }
  return 1;
}

class AgentlessBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    g_remote = m_Dir.File("remote");
    m_Sessions.Start(m_Dir, "agentless-backup",
                     {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}},
                     {"target", "engine", "computer/files"}, &MakeDestination);
    ASSERT_EQ(m_Sessions.set->Save(), CDirInfo::SAVE_OK);
    m_Previous = eng::GetDatabaseTypeFunctions(CDirInfo::DB_ORACLE);
    eng::CDatabaseTypeFunctions functions = m_Previous;
    functions.ListItems = &ListRemoteItems;
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, functions);

    m_Address = OwnLoopbackAddress();
    g_agentFolder = "//" + m_Address + "\\files";
    g_hostFolder = m_Dir.File("computer/files");
    pConfDB->SetValue(CComputerInfo::ENGINE_FOLDER_SETTING, Engine(CUSTREL_AGENT_FOLDER));
    ASSERT_TRUE(MakeAgentKeyPair(m_Dir.path(), "agent"));
    pf::LocalRemoteHost host;
    host.user = u"backup";
    host.password = u"secret";
    host.environment = {"CUSTREL_AGENT_ROOT=" + m_Dir.File("computer")};
    ASSERT_TRUE(pf::AddLocalRemoteHost(Wide(m_Address), host));
    CComputerData data;
    data.Address = Wide(m_Address);
    data.User = u"backup";
    data.Password = u"secret";
    data.Port = static_cast<int>(FreePort());
    data.PrivateKeyFile = Engine(m_Dir.File("agent.key"));
    data.CertificateFile = Engine(m_Dir.File("agent.crt"));
    data.ServiceName = u"CustrelAgentBackup";
    data.RemotePath = Engine(m_Dir.File("engine"));
    data.LogFile = Engine(m_Dir.File("connection.log"));
    ASSERT_EQ(data.IsValid(), 1);
    // The file layer keeps its file systems: this one claims only this test's address.
    auto *fs = new CAgentlessFileSystem;
    fs->AddComputer(data);
    ASSERT_EQ(CFileAPI::add_file_system(fs), 1);
  }
  void TearDown() override {
    // The connection's log tells what went wrong.
    if (HasFailure()) std::cerr << ReadBytes(m_Dir.File("connection.log"));
    pf::RemoveLocalRemoteHost(Wide(m_Address));
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, m_Previous);
    m_Sessions.Stop();
  }

  TextTempFolder m_Dir{"agentlessbackup"};
  PlainSessions m_Sessions;
  eng::CDatabaseTypeFunctions m_Previous;
  std::string m_Address;
};

TEST_F(AgentlessBackupTest, RemoteFolderBacksUpAndRestores) {
  // Large enough to keep a patch database, so that the second session is differential; the
  // small one travels whole with its open.
  ASSERT_TRUE(WriteBytes(g_hostFolder + "/accounts.dbf", Noise(70000, 1)));
  ASSERT_TRUE(WriteBytes(g_hostFolder + "/orders.dbf", Noise(1500000, 2)));
  ASSERT_TRUE(WriteBytes(g_hostFolder + "/small.dbf", Noise(3000, 3)));
  ASSERT_EQ(m_Sessions.Backup(0), 1) << m_Sessions.Log();
  std::string orders = ReadBytes(g_hostFolder + "/orders.dbf");
  for (size_t i = 700000; i < 700100; ++i) orders[i] = 'x';
  ASSERT_TRUE(WriteBytes(g_hostFolder + "/orders.dbf", orders));
  ASSERT_EQ(m_Sessions.Backup(1), 1) << m_Sessions.Log();
  EXPECT_EQ(m_Sessions.plain.backedUp,
            (std::vector<std::string>{"accounts.dbf", "orders.dbf", "small.dbf", "accounts.dbf",
                                      "orders.dbf", "small.dbf"}));

  m_Sessions.plain.restoreFolder = m_Dir.File("target");
  CRestoreInfo request;
  ScriptedHost host;
  ASSERT_EQ(m_Sessions.set->RunRestore(request, &host), 0) << m_Sessions.Log();
  for (const char *name : {"accounts.dbf", "orders.dbf", "small.dbf"})
    EXPECT_TRUE(ReadBytes(m_Dir.File(std::string("target/") + name)) ==
                ReadBytes(g_hostFolder + "/" + name))
        << name;
}

}  // namespace
