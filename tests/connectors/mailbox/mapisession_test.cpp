// MAPI sessions, profiles and the store and folder helpers, against the fixture-backed provider:
// the path rules (well-known names, the '@' fallback, doubled separators, case folding of A to Z
// only), the administrator's store opening, the global address list, the profile calls and the
// machine's "PreFirstRun" value around MAPI's start.
#include <gtest/gtest.h>

#include <string>

#include "connectors/exchangedump.h"
#include "connectors/mailbox/mapihelpers.h"
#include "foundation/fileutil.h"
#include "foundation/platform/mapi.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "foundation/sysutil.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::MapiFixtureTest;

const char kServer[] =
    "profile\tBackup\n"
    "profile\tOther\n"
    "homemta\t/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA\n"
    "storekey\tprivate\tAA01\n"
    "storekey\tpublic\tBB02\n"
    "mailbox\tAnn\t/o=Org/ou=Site/cn=Recipients/cn=ann\t5101\n"
    "wellknown\t35E00102\t\\Top of Information Store\n"
    "inbox\t\\Top of Information Store\\Inbox\n"
    "folder\t\\Top of Information Store\\Inbox\n"
    "folder\t\\Top of Information Store\\Reports\n"
    "folder\t\\Top of Information Store\\REPORTS\n"
    "folder\t\\Top of Information Store\\\xC3\x84rger\n"
    "folder\t\\@Odd\\Child\n"
    "mailbox\tPublic Folders\t\t5202\n"
    "folder\t\\Shared\n"
    "gal\tAnn\t0000000001\n"
    "gal\tBob\t0000000002\n";

std::string Narrow(const KString &text) {
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}

class MapiSessionTest : public MapiFixtureTest {
 protected:
  void SetUp() override {
    MapiFixtureTest::SetUp();
    Load(kServer);
    m_Session = LogOn();
    ASSERT_NE(m_Session, nullptr);
    m_Server = ServerStore();
    ASSERT_NE(m_Server, nullptr);
    ASSERT_EQ(
        OpenMailboxStore(m_Session, m_Server, "/o=Org/ou=Site/cn=SRV1/cn=Microsoft Private MDB",
                         "/o=Org/ou=Site/cn=Recipients/cn=ann", &m_Mailbox),
        S_OK);
    Journal();
  }
  void TearDown() override {
    pf::UlRelease(m_Mailbox);
    pf::UlRelease(m_Server);
    if (m_Session != nullptr) CExchangeDumpAPI::CloseMAPISessionProfile(m_Session);
    MapiFixtureTest::TearDown();
  }

  IMsgStore *ServerStore() { return custrel_test::PrivateStore(m_Session); }

  // The display name of the folder a path names, or the failure as "error XXXXXXXX".
  std::string Resolve(const char16_t *path) {
    IMAPIFolder *folder = nullptr;
    const HRESULT result = OpenFolderByPath(m_Mailbox, u'\\', path, &folder);
    if (FAILED(result)) {
      char text[32];
      std::snprintf(text, sizeof text, "error %08X", static_cast<unsigned>(result));
      return text;
    }
    SPropValue *name = nullptr;
    std::string out = "?";
    if (SUCCEEDED(pf::HrGetOneProp(folder, PR_DISPLAY_NAME_W, &name))) {
      out = "[" + Narrow(name->Value.lpszW) + "]";
      pf::MAPIFreeBuffer(name);
    }
    folder->Release();
    return out;
  }

  IMAPISession *m_Session = nullptr;
  IMsgStore *m_Server = nullptr;
  IMsgStore *m_Mailbox = nullptr;
};

TEST_F(MapiSessionTest, FolderPathsFollowTheRules) {
  struct Case {
    const char16_t *path;
    const char *expected;
  };
  const Case cases[] = {
      // A well-known name, then a name in another case.
      {u"@PR_IPM_SUBTREE_ENTRYID\\inbox", "[Inbox]"},
      {u"\\\\@pr_ipm_subtree_entryid\\\\\\INBOX\\", "[Inbox]"},
      // The inbox through the receive folder.
      {u"@PR_IPM_INBOX_ENTRYID", "[Inbox]"},
      {u"@Pr_Ipm_Inbox_EntryId", "[Inbox]"},
      // '@' names that are no well-known names are folder names of the root.
      {u"@Odd\\Child", "[Child]"},
      {u"\\@ODD", "[@Odd]"},
      // A well-known name whose store property is missing: no fallback to the root.
      {u"@PR_IPM_WASTEBASKET_ENTRYID", "error 8004010F"},
      {u"@PR_IPM_WASTEBASKET_ENTRYID\\Inbox", "error 8004010F"},
      // The root.
      {u"", "[]"},
      {u"\\\\\\", "[]"},
      // Ordinary names: doubled separators, A to Z folded, nothing else folded.
      {u"Top of Information Store\\\\Inbox", "[Inbox]"},
      {u"TOP OF INFORMATION STORE\\INBOX", "[Inbox]"},
      {u"Top of Information Store\\\u00C4rger", "[\xC4rger]"},
      {u"Top of Information Store\\\u00E4rger", "error 800B0001"},
      // Two names that differ in case only: the first in table order.
      {u"Top of Information Store\\reports", "[Reports]"},
      {u"Top of Information Store\\Missing", "error 800B0001"},
      {u"Nowhere\\Inbox", "error 800B0001"},
  };
  for (const Case &c : cases) EXPECT_EQ(Resolve(c.path), c.expected) << Narrow(c.path);
  // A first component of 260 characters or more is no well-known name.
  const KString longName = KString(u"@PR_IPM_SUBTREE_ENTRYID") + KString(u'x', 240);
  EXPECT_EQ(Resolve(longName), "error 800B0001");
}

TEST_F(MapiSessionTest, HelpersAnswerInvalidArgumentsForNullOutputs) {
  ULONG size = 7;
  EXPECT_EQ(GetFolderEntryIDByPathW(m_Mailbox, u'\\', u"x", &size, nullptr), E_INVALIDARG);
  EXPECT_EQ(OpenFolderByPath(m_Mailbox, u'\\', u"x", nullptr), E_INVALIDARG);
  EXPECT_EQ(FindSubfolderEntryIDW(nullptr, u"x", nullptr, nullptr), E_INVALIDARG);
  ENTRYID *id = reinterpret_cast<ENTRYID *>(&size);
  EXPECT_EQ(GetWellKnownFolderEntryIDW(m_Mailbox, u"@PR_NOT_A_NAME", &size, &id),
            EXCHANGE_E_NOT_FOUND);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(id, nullptr);
  // An empty path gives the root as a null entry ID.
  size = 7;
  id = reinterpret_cast<ENTRYID *>(&size);
  EXPECT_EQ(GetFolderEntryIDByPathW(m_Mailbox, u'\\', u"\\\\", &size, &id), S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(id, nullptr);
}

TEST_F(MapiSessionTest, MailboxStoresAreOpenedWithAdministratorRights) {
  // The mailbox of SetUp: the flags of the entry ID and of the opening.
  IMsgStore *store = nullptr;
  ASSERT_EQ(OpenMailboxStore(m_Session, m_Server, "/o=Org/cn=SRV1/cn=Microsoft Private MDB",
                             "/o=Org/ou=Site/cn=Recipients/cn=ann", &store),
            S_OK);
  std::string journal = Journal();
  EXPECT_NE(journal.find("CreateStoreEntryID /o=Org/cn=SRV1/cn=Microsoft Private MDB | "
                         "/o=Org/ou=Site/cn=Recipients/cn=ann flags=9"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("OpenMsgStore kind=S flags=177"), std::string::npos) << journal;
  ASSERT_EQ(LogoffMailboxStore(&store), S_OK);
  EXPECT_EQ(store, nullptr);
  EXPECT_NE(Journal().find("StoreLogoff Ann flags=1"), std::string::npos);
  EXPECT_EQ(LogoffMailboxStore(&store), 0);
  EXPECT_EQ(LogoffMailboxStore(nullptr), 0);
  // An empty mailbox name opens the public folders.
  ASSERT_EQ(OpenMailboxStore(m_Session, m_Server, "/o=Org/cn=SRV1", "", &store), S_OK);
  EXPECT_NE(Journal().find("flags=11"), std::string::npos);
  SPropValue *key = nullptr;
  ASSERT_EQ(pf::HrGetOneProp(store, PR_STORE_RECORD_KEY, &key), S_OK);
  EXPECT_EQ(key->Value.bin.cb, 2u);
  EXPECT_EQ(key->Value.bin.lpb[0], 0x52);
  pf::MAPIFreeBuffer(key);
  store->Release();
  // A mailbox the server does not hold, and missing arguments.
  EXPECT_EQ(OpenMailboxStore(m_Session, m_Server, "/o=Org", "/o=Org/cn=nobody", &store),
            EXCHANGE_E_NOT_FOUND);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(OpenMailboxStore(nullptr, m_Server, "/o=Org", "x", &store), E_INVALIDARG);
  EXPECT_EQ(OpenMailboxStore(m_Session, m_Server, nullptr, "x", &store), E_INVALIDARG);
}

TEST_F(MapiSessionTest, GlobalAddressListIsTheExchangeContainerWithIdZero) {
  IAddrBook *book = nullptr;
  ASSERT_EQ(m_Session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &book), S_OK);
  ULONG size = 0;
  ENTRYID *id = nullptr;
  ASSERT_EQ(GetGlobalAddressListEntryID(book, &size, &id), S_OK);
  EXPECT_NE(Journal().find("AB GetHierarchyTable flags=9"), std::string::npos);
  ULONG type = 0;
  IUnknown *gal = nullptr;
  ASSERT_EQ(book->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type, &gal), S_OK);
  EXPECT_EQ(type, static_cast<ULONG>(MAPI_ABCONT));
  IMAPITable *contents = nullptr;
  ASSERT_EQ(static_cast<IABContainer *>(gal)->GetContentsTable(0, &contents), S_OK);
  ULONG count = 0;
  contents->GetRowCount(0, &count);
  EXPECT_EQ(count, 2u);
  contents->Release();
  gal->Release();
  pf::MAPIFreeBuffer(id);
  book->Release();
}

TEST_F(MapiSessionTest, ProfilesAreListedCreatedAndDeleted) {
  KStringArray names;
  ASSERT_EQ(CExchangeDumpAPI::GetMAPIProfiles(names), S_OK);
  ASSERT_EQ(names.GetSize(), 2);
  EXPECT_EQ(Narrow(names[0]), "Backup");
  EXPECT_EQ(Narrow(names[1]), "Other");
  // Null server and mailbox names: the computer's name and the user's.
  ASSERT_EQ(CExchangeDumpAPI::CreateMAPIProfile(u"New", nullptr, nullptr), S_OK);
  const std::string journal = Journal();
  EXPECT_NE(journal.find("CreateMsgService MSEMS"), std::string::npos) << journal;
  const std::string configured =
      "6607001E=" + Narrow(GetUserNameW()) + " 6608001E=" + Narrow(GetHostName());
  EXPECT_NE(journal.find(configured), std::string::npos) << journal;
  ASSERT_EQ(CExchangeDumpAPI::CreateMAPIProfile(u"Named", u"EXCH01", u"ann"), S_OK);
  EXPECT_NE(Journal().find("6607001E=ann 6608001E=EXCH01"), std::string::npos);
  names.RemoveAll();
  CExchangeDumpAPI::GetMAPIProfiles(names);
  EXPECT_EQ(names.GetSize(), 4);
  EXPECT_EQ(CExchangeDumpAPI::DeleteMAPIProfile(u"New"), S_OK);
  EXPECT_EQ(CExchangeDumpAPI::DeleteMAPIProfile(u"New"), MAPI_E_NOT_FOUND);
  // The wizard: one service name, a buffer of 256 characters starting empty.
  KString made;
  ASSERT_EQ(CExchangeDumpAPI::CreateProfileWithLaunchWizard(nullptr, 5, made), S_OK);
  EXPECT_EQ(Narrow(made), "Wizard Profile");
  EXPECT_NE(Journal().find("LAUNCHWIZARD flags=5 services=MSEMS, size=256 first=0"),
            std::string::npos);
}

TEST_F(MapiSessionTest, DefaultLogonFallsBackToTheLogonDialog) {
  IMAPISession *session = nullptr;
  ASSERT_EQ(CExchangeDumpAPI::OpenDefaultMAPISession(session), S_OK);
  ASSERT_NE(session, nullptr);
  session->Release();
  // No profile is the default: the second logon names an empty profile and may ask the user.
  const std::string journal = Journal();
  EXPECT_NE(journal.find("MAPILogonEx null flags=66\nMAPILogonEx \"\" flags=19"), std::string::npos)
      << journal;
}

TEST_F(MapiSessionTest, RowReadersGiveEmptyAndZeroForMissingProperties) {
  char name8[] = "Ann";
  char16_t name16[] = u"Bob";
  SPropValue values[3];
  std::memset(values, 0, sizeof values);
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = name8;
  values[1].ulPropTag = PR_SUBJECT_W;
  values[1].Value.lpszW = name16;
  values[2].ulPropTag = PR_MESSAGE_SIZE;
  values[2].Value.ul = 42;
  const SRow row = {0, 3, values};
  EXPECT_EQ(Narrow(CExchangeDumpAPI::GetPropStringA(row, PR_DISPLAY_NAME_A)), "Ann");
  EXPECT_EQ(Narrow(CExchangeDumpAPI::GetPropStringW(row, PR_SUBJECT_W)), "Bob");
  EXPECT_EQ(CExchangeDumpAPI::GetPropULONG(row, PR_MESSAGE_SIZE), 42u);
  EXPECT_TRUE(CExchangeDumpAPI::GetPropStringW(row, PR_DISPLAY_NAME_W).IsEmpty());
  // The tag must match exactly: the 8-bit form of a UTF-16 column is no match.
  EXPECT_TRUE(
      CExchangeDumpAPI::GetPropStringA(row, CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_STRING8)).IsEmpty());
  EXPECT_EQ(CExchangeDumpAPI::GetPropULONG(row, PR_ATTACH_NUM), 0u);
}

// What the hook saw of the machine's value while MAPI started.
struct HookView {
  bool present = true;
  std::string value;
};

void LookAtPreFirstRun(void *context) {
  auto *view = static_cast<HookView *>(context);
  HKEY key = nullptr;
  char16_t value[256] = {};
  view->present = ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", &key, 2, KEY_READ) &&
                  ruGetValue(key, u"PreFirstRun", value, sizeof value);
  view->value = Narrow(value);
  if (key != nullptr) pf::RegCloseKey(key);
}

TEST_F(MapiSessionTest, PreFirstRunIsSetAsideWhileMapiStarts) {
  HKEY key = nullptr;
  ASSERT_TRUE(ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", &key, 1, KEY_ALL_ACCESS));
  ASSERT_TRUE(ruSetValue(key, u"PreFirstRun", u"wizard;1"));
  HookView view;
  m_InitHook(LookAtPreFirstRun, &view);
  ASSERT_EQ(CExchangeDumpAPI::MAPIInit(), S_OK);
  pf::MAPIUninitialize();
  EXPECT_FALSE(view.present);
  char16_t value[256] = {};
  ASSERT_TRUE(ruGetValue(key, u"PreFirstRun", value, sizeof value));
  EXPECT_EQ(Narrow(value), "wizard;1");
  // Without the value nothing is written.
  pf::RegDeleteValueW(key, u"PreFirstRun");
  ASSERT_EQ(CExchangeDumpAPI::MAPIInit(), S_OK);
  pf::MAPIUninitialize();
  EXPECT_FALSE(ruGetValue(key, u"PreFirstRun", value, sizeof value));
  pf::RegCloseKey(key);
}

TEST_F(MapiSessionTest, WithoutAProviderMapiIsAbsent) {
  pConfDB->SetValue(u"MAPIProviderFile", u"");
  KStringArray names;
  EXPECT_EQ(CExchangeDumpAPI::GetMAPIProfiles(names), E_NOTIMPL);
  EXPECT_EQ(CExchangeDumpAPI::MAPIInit(), E_NOTIMPL);
  IMAPISession *session = nullptr;
  EXPECT_EQ(CExchangeDumpAPI::OpenMAPISessionProfileWithInit(u"Backup", session), E_NOTIMPL);
  EXPECT_EQ(session, nullptr);
  KString made;
  EXPECT_EQ(CExchangeDumpAPI::CreateProfileWithLaunchWizard(nullptr, 0, made), E_NOTIMPL);
  EXPECT_EQ(names.GetSize(), 0);
  // The layer's own helpers still work.
  void *buffer = nullptr;
  EXPECT_EQ(pf::MAPIAllocateBuffer(16, &buffer), S_OK);
  void *more = nullptr;
  EXPECT_EQ(pf::MAPIAllocateMore(32, buffer, &more), S_OK);
  pf::MAPIFreeBuffer(buffer);
  // And the fixture again for TearDown.
  pConfDB->SetValue(u"MAPIProviderFile",
                    KString(CImmutableUNICODEString(CUSTREL_MAPI_FIXTURE_FILE, 65001)));
  CExchangeDumpAPI::GetMAPIProfiles(names);
}

}  // namespace
