// The dump of a server's mailboxes on the fixture provider: the server's names from the home
// message transfer agent, the mailbox table sorted with the public folders last, a listing, a
// selection, the mailbox threads (never more than four at once), a mailbox whose storage cannot
// be made, and display names that must not become paths as they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/exchangedump.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

namespace fs = std::filesystem;
using custrel_test::TestMailboxStorage;
using custrel_test::Utf8;

// The agent's name lies one component below its server. Cutting at the last "/cn=" leaves the path
// ending in "cn=SRV1", which is the server name the tests expect.
const char kMta[] = "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA";

// The profile line must say "Backup", because LogOn opens the session under that name. The
// mailboxes argument is either empty or a run of whole lines that each end in a newline, as
// Mailbox makes them.
std::string Server(const std::string &mta, const std::string &mailboxes) {
  return "profile\tBackup\nhomemta\t" + mta + "\n" + mailboxes;
}

// Each mailbox gets an Inbox with one message, whose Unicode subject (0037001F) carries the
// mailbox's name. The key identifies both the mailbox and its message, so a fixture gives each
// mailbox its own. An empty dn marks the entry that the dump shows as "Public Folders".
std::string Mailbox(const std::string &name, const std::string &dn, const std::string &key) {
  return "mailbox\t" + name + "\t" + dn + "\t" + key + "\nfolder\t\\Inbox\nmessage\t" + key +
         "\nprop\t0037001F\tHello " + name + "\n";
}

// A callback that gives every chosen mailbox a storage of the test and notes the reports and
// how many storages were open at once.
class DumpCallback : public CExchangeDumpAPI::CCallbackInfo {
 public:
  // Null names dump all mailboxes, while a filled array limits the dump to those it lists.
  DumpCallback(const custrel_test::TextTempFolder &folder, KStringArray *names)
      : CCallbackInfo(nullptr, nullptr, names), m_Folder(folder) {}
  // Mailbox threads call this at the same time, so the lock guards the lists and the maximum. The
  // name is noted before the refusal, so m_Opened also holds mailboxes that got no storage. The
  // caller receives a plain pointer and the callback keeps ownership.
  IExchangeMailboxStorage *OpenMailBox(const char16_t *name, const char16_t *) override {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Opened.push_back(Utf8(name));
    if (Utf8(name) == m_Refuse) return nullptr;
    m_Storages.push_back(std::make_unique<Storage>(m_Folder, this));
    // The count is atomic because CloseMailbox lowers it without taking m_Lock. The local copy
    // keeps the value this opening reached, even if another thread closes a storage before the
    // maximum is taken.
    const int open = ++m_Open;
    m_MostOpen = std::max(m_MostOpen, open);
    return m_Storages.back().get();
  }
  // Joins kind, result and text with spaces, so kind 6 with result 29 for Bob is noted as "6 29
  // Bob".
  int ReportError(int kind, long result, const char16_t *text) override {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Reports.push_back(std::to_string(kind) + " " + std::to_string(result) + " " + Utf8(text));
    return 1;
  }
  int IsTimeLimitReached() override { return 0; }

  class Storage : public TestMailboxStorage {
   public:
    Storage(const custrel_test::TextTempFolder &folder, DumpCallback *owner)
        : TestMailboxStorage(folder, nullptr), m_Owner(owner) {}
    // Closing only lowers the count. The storage itself stays in m_Storages, so a test can still
    // read its messages after the dump.
    int CloseMailbox() override {
      --m_Owner->m_Open;
      return 1;
    }
    DumpCallback *m_Owner;
  };

  const custrel_test::TextTempFolder &m_Folder;
  std::mutex m_Lock;
  // Held through pointers so that a storage keeps its address when the vector grows while other
  // threads are using theirs.
  std::vector<std::unique_ptr<Storage>> m_Storages;
  std::vector<std::string> m_Opened, m_Reports;
  // Set this before the dump starts, since the mailbox threads read it.
  std::string m_Refuse;
  std::atomic<int> m_Open{0};
  int m_MostOpen = 0;
};

class Dump : public CExchangeDumpAPI {
 public:
  // The object hands itself over as the log context before m_Lock and m_Log are constructed, so
  // Log must not run until construction is complete.
  Dump(IMAPISession *session, const char16_t *root, CCallbackInfo *callback)
      : CExchangeDumpAPI(session, root, callback, Log, this) {}
  static void Log(long result, const char16_t *where, const char16_t *text, void *context) {
    auto *self = static_cast<Dump *>(context);
    std::lock_guard<std::mutex> hold(self->m_Lock);
    self->m_Log.push_back(std::to_string(result) + " " + Utf8(where) + " " + Utf8(text));
  }
  // Takes no lock, so call it only once the dump has returned.
  bool Logged(const std::string &line) {
    return std::find(m_Log.begin(), m_Log.end(), line) != m_Log.end();
  }
  std::mutex m_Lock;
  std::vector<std::string> m_Log;
};

using MailboxDumpTest = custrel_test::MapiLoggedOnTest;

TEST_F(MailboxDumpTest, ServerNamesComeFromTheHomeMessageTransferAgent) {
  Start(Server(kMta, ""));
  Dump dump(m_Session, nullptr, nullptr);
  KString name;
  EXPECT_EQ(dump.GetServerDN(name), 0);
  EXPECT_EQ(Utf8(name), "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1");
  KString store;
  EXPECT_EQ(dump.GetMailBoxDN(store), 0);
  EXPECT_EQ(Utf8(store),
            "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft Private MDB");
  // Without a "/cn=" component the name stays as it was and the lookup is noted.
  CExchangeDumpAPI::CloseMAPISessionProfile(m_Session);
  // TearDown closes any session that is not null, so the closed one is cleared here before Start
  // logs on again.
  m_Session = nullptr;
  Start(Server("/o=Org/ou=Site/Server", ""));
  Dump other(m_Session, nullptr, nullptr);
  KString none;
  EXPECT_EQ(other.GetServerDN(none), 0);
  EXPECT_TRUE(none.IsEmpty());
  ASSERT_EQ(other.m_Log.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(other.m_Log[0].rfind("0 GetServerDN::strrchr 1, ", 0), 0u) << other.m_Log[0];
  EXPECT_NE(other.m_Log[0].find(", /o=Org/ou=Site/Server"), std::string::npos);
}

TEST_F(MailboxDumpTest, ListingNamesEveryMailboxAndThePublicFolders) {
  Start(Server(kMta, Mailbox("zoe", "/o=Org/cn=zoe", "01") +
                         Mailbox("Adam", "/o=Org/cn=adam", "02") + Mailbox("Public", "", "03")));
  KStringArray names;
  CExchangeDumpAPI::CCallbackInfo *callback = nullptr;
  class Listing : public CExchangeDumpAPI::CCallbackInfo {
   public:
    // The constructor that takes a reference makes the array the output of a listing, unlike the
    // pointer form, which passes a selection.
    explicit Listing(KStringArray &names) : CCallbackInfo(names) {}
    IExchangeMailboxStorage *OpenMailBox(const char16_t *, const char16_t *) override {
      ADD_FAILURE() << "a listing opens no storage";
      return nullptr;
    }
    int ReportError(int, long, const char16_t *) override { return 1; }
    int IsTimeLimitReached() override { return 0; }
  } listing(names);
  callback = &listing;
  Dump dump(m_Session, nullptr, callback);
  EXPECT_EQ(dump.DumpStockStore(1), 0);
  std::vector<std::string> got;
  for (int i = 0; i < names.GetSize(); ++i) got.push_back(Utf8(names[i]));
  // Sorting makes the check independent of the listing's order. Capitals sort before small
  // letters, so "Public Folders" comes before "zoe".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Adam", "Public Folders", "zoe"}));
  EXPECT_NE(Journal().find("GetMailboxTable /o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1"),
            std::string::npos);
}

TEST_F(MailboxDumpTest, SixMailboxesGoOnAtMostFourThreads) {
  std::string boxes;
  for (int i = 0; i < 6; ++i)
    boxes += Mailbox("user" + std::to_string(i), "/o=Org/cn=u" + std::to_string(i),
                     "1" + std::to_string(i));
  Start(Server(kMta, boxes + Mailbox("Public", "", "99")));
  DumpCallback callback(m_Folder, nullptr);
  Dump dump(m_Session, nullptr, &callback);
  EXPECT_EQ(dump.DumpStockStore(1), 0);
  std::vector<std::string> opened = callback.m_Opened;
  // The threads open their mailboxes in no fixed order.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"Public Folders", "user0", "user1", "user2", "user3",
                                              "user4", "user5"}));
  // Only the upper bound is checked, because timing decides how many storages really overlap.
  EXPECT_LE(callback.m_MostOpen, 4);
  EXPECT_TRUE(callback.m_Reports.empty());
  for (const auto &storage : callback.m_Storages) EXPECT_EQ(storage->m_Messages.size(), 1u);
}

TEST_F(MailboxDumpTest, ASelectionDumpsOnlyTheMailboxesItNames) {
  Start(
      Server(kMta, Mailbox("Ann", "/o=Org/cn=ann", "01") + Mailbox("Bob", "/o=Org/cn=bob", "02")));
  KStringArray names;
  // The capitals show that a selection matches display names without regard to case.
  names.Add(u"ANN");
  DumpCallback callback(m_Folder, &names);
  Dump dump(m_Session, nullptr, &callback);
  EXPECT_EQ(dump.DumpStockStore(1), 0);
  EXPECT_EQ(callback.m_Opened, (std::vector<std::string>{"Ann"}));
  // The public folders, which this server lacks, cannot be opened: a report of kind 1.
  EXPECT_EQ(callback.m_Reports.size(), 1u);
  EXPECT_EQ(callback.m_Reports[0].rfind("1 ", 0), 0u);
  EXPECT_NE(callback.m_Reports[0].find(" Public Folders"), std::string::npos);
}

TEST_F(MailboxDumpTest, AMailboxWithoutStorageFailsAloneAndIsReported) {
  Start(Server(kMta, Mailbox("Ann", "/o=Org/cn=ann", "01") + Mailbox("Bob", "/o=Org/cn=bob", "02") +
                         Mailbox("Public", "", "03")));
  DumpCallback callback(m_Folder, nullptr);
  callback.m_Refuse = "Bob";
  Dump dump(m_Session, nullptr, &callback);
  // A refused storage does not fail the whole dump, which still returns 0. Ann and the public
  // folders get their storages.
  EXPECT_EQ(dump.DumpStockStore(1), 0);
  EXPECT_EQ(callback.m_Storages.size(), 2u);
  EXPECT_EQ(callback.m_Reports, (std::vector<std::string>{"6 29 Bob"}));
  EXPECT_TRUE(dump.Logged("29 CallbackInfo->OpenMailBox Bob"));
}

TEST_F(MailboxDumpTest, DisplayNamesNeverLeadOutOfTheDumpFolder) {
  // Separators, colons and tabs become "_", and so does the second dot of "..": "a\..\b" turns
  // into "a_.__b". An empty name still yields a usable part, "_".
  const struct {
    const char16_t *name;
    const char *part;
  } cases[] = {{u"a\\..\\b", "a_.__b"},        {u"..", "._"}, {u"C:evil", "C_evil"},
               {u"x/y\tz", "x_y_z"},           {u"", "_"},    {u".", "_"},
               {u"Ann Example", "Ann Example"}};
  for (const auto &c : cases) EXPECT_EQ(Utf8(CExchangeDumpAPI::MailboxFolderPart(c.name)), c.part);

  // Both names reduce to "a_.__b", so the second mailbox must get a folder of its own.
  Start(Server(
      kMta, Mailbox("a\\..\\b", "/o=Org/cn=one", "01") + Mailbox("a/../b", "/o=Org/cn=two", "02")));
  const std::string root = m_Folder.File("dump");
  const KString rootPath(CImmutableUNICODEString(root.c_str(), 65001));
  DumpCallback callback(m_Folder, nullptr);
  Dump dump(m_Session, rootPath, &callback);
  IMsgStore *server = ServerStore(m_Session);
  ASSERT_NE(server, nullptr);
  // Called directly and one after the other, so the first mailbox takes the plain folder name and
  // the second gets "~2".
  EXPECT_EQ(dump.DumpMailbox(server, u"a\\..\\b", u"/o=Org/cn=one"), 0);
  EXPECT_EQ(dump.DumpMailbox(server, u"a/../b", u"/o=Org/cn=two"), 0);
  server->Release();
  std::vector<std::string> made;
  for (const auto &entry : fs::directory_iterator(root)) made.push_back(entry.path().filename());
  std::sort(made.begin(), made.end());
  // One folder each, both below the root; nothing beside it.
  EXPECT_EQ(made, (std::vector<std::string>{"a_.__b", "a_.__b~2"}));
  EXPECT_FALSE(fs::exists(m_Folder.File("b")));
}

}  // namespace
