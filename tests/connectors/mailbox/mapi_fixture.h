// The fixture-backed MAPI provider of the build, for the mailbox tests: the setting
// "MAPIProviderFile" names it, and the test loads its server from a fixture text and reads the
// calls it noted through the module's control functions. Each test has its own registry store,
// settings and named locks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connectors/exchangedump.h"
#include "foundation/platform/mapi.h"
#include "foundation/strconv.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/support/test_stores.h"
#include "tests/support/text_tools.h"

namespace custrel_test {

class MapiFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Folder.ok());
    UseOwnStores("mapi", m_Folder.File("registry"));
    MakeSettings();
    const std::string module = CUSTREL_MAPI_FIXTURE_FILE;
    pConfDB->SetValue(u"MAPIProviderFile", KString(CImmutableUNICODEString(module.c_str(), 65001)));
    // Profile administration selects the provider without starting MAPI.
    KStringArray none;
    CExchangeDumpAPI::GetMAPIProfiles(none);
    ASSERT_TRUE(custrel::platform::IsMAPIProviderSelected());
    m_Load = Control<int (*)(const char *)>("CustrelMAPIFixtureLoad");
    m_Error = Control<const char *(*)()>("CustrelMAPIFixtureError");
    m_Journal = Control<const char *(*)()>("CustrelMAPIFixtureJournal");
    m_Acl = Control<const char *(*)(const char *, const char *)>("CustrelMAPIFixtureAcl");
    m_Change =
        Control<int (*)(const char *, const char *, const char *)>("CustrelMAPIFixtureChange");
    m_InitHook = Control<void (*)(void (*)(void *), void *)>("CustrelMAPIFixtureSetInitHook");
    ASSERT_NE(m_Load, nullptr);
  }
  void TearDown() override {
    if (m_InitHook != nullptr) m_InitHook(nullptr, nullptr);
    if (m_Load != nullptr) m_Load("");
    DeleteSettings();
    ReleaseOwnStores();
  }

  template <class F>
  F Control(const char *name) {
    void *symbol = custrel::platform::MAPIProviderSymbol(name);
    F f = nullptr;
    if (symbol != nullptr) std::memcpy(&f, &symbol, sizeof f);
    return f;
  }

  void Load(const std::string &fixture) { ASSERT_EQ(m_Load(fixture.c_str()), 1) << m_Error(); }
  std::string Journal() { return m_Journal(); }

  // A logged-on session of the fixture's profile "Backup".
  IMAPISession *LogOn() {
    IMAPISession *session = nullptr;
    EXPECT_EQ(CExchangeDumpAPI::OpenMAPISessionProfileWithInit(u"Backup", session), 0);
    return session;
  }

  static IMsgStore *ServerStore(IMAPISession *session) { return PrivateStore(session); }

  TextTempFolder m_Folder{"custrel_mapi"};
  int (*m_Load)(const char *) = nullptr;
  const char *(*m_Error)() = nullptr;
  const char *(*m_Journal)() = nullptr;
  const char *(*m_Acl)(const char *, const char *) = nullptr;
  int (*m_Change)(const char *, const char *, const char *) = nullptr;
  void (*m_InitHook)(void (*)(void *), void *) = nullptr;
};

// A fixture test with a session of the profile "Backup" on the server that Start loads.
class MapiLoggedOnTest : public MapiFixtureTest {
 protected:
  void TearDown() override {
    if (m_Session != nullptr) CExchangeDumpAPI::CloseMAPISessionProfile(m_Session);
    m_Session = nullptr;
    MapiFixtureTest::TearDown();
  }
  void Start(const std::string &fixture) {
    Load(fixture);
    m_Session = LogOn();
    ASSERT_NE(m_Session, nullptr);
  }

  IMAPISession *m_Session = nullptr;
};

}  // namespace custrel_test
