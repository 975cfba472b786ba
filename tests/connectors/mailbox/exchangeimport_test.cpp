// The mailbox import on the fixture provider: the target mailbox looked for in the target
// server's organisation, folders created along a path, permission lists written onto new folders
// only (members found by their entry IDs, a shared display name refused with a warning, the
// "Default" and "Anonymous" rows kept), and address lists of 250 entries and more read page by
// page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/exchangeimport.h"
#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mailbox/permissionlist.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

using custrel_test::Utf8;

const char kServer[] =
    "profile\tBackup\n"
    "homemta\t/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA\n"
    "mailbox\tTarget\t/o=Org/ou=Site/cn=Recipients/cn=target\t5FF0\n"
    "folder\t\\Kept\n"
    "acl\tDefault\t5\t0\n"
    "gal\tChris\t00000000C1\n"
    "gal\tChris\t00000000C2\n"
    "gal\tDana\t00000000D1\n"
    "gal\tDana\t00000000D2\n"
    "gal\tEve\t00000000E1\n"
    "mailbox\tSource\t/o=Org/cn=source\t5EE0\n"
    "folder\t\\Inbox\n"
    "message\tE1\n"
    "prop\t0037001F\tHello\n";

struct CEntry {
  const char16_t *name;
  DWORD rights;
  std::vector<BYTE> id;
};

std::string List(const std::vector<CEntry> &entries) {
  std::vector<CPermissionEntry> list;
  for (const CEntry &e : entries) {
    CPermissionEntry entry;
    entry.name = e.name;
    entry.rights = e.rights;
    entry.entryId = e.id;
    list.push_back(entry);
  }
  CDynamicMemoryBlock block(0, 1024);
  EXPECT_NE(AppendPermissionList(block, list), 0);
  return std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize());
}

std::vector<BYTE> Id(BYTE last) { return {0, 0, 0, 0, last}; }

class ExchangeImportTest : public custrel_test::MapiLoggedOnTest {
 protected:
  static void Log(long, const char16_t *where, const char16_t *text, void *context) {
    static_cast<ExchangeImportTest *>(context)->m_Log.push_back(Utf8(where) + " " + Utf8(text));
  }
  long Folder(CExchangeImportAPI &import, const char16_t *parent, const char16_t *name,
              const std::string &list, int &incomplete) {
    return import.ImportFolder(parent, name, reinterpret_cast<const BYTE *>(list.data()),
                               static_cast<ULONG>(list.size()), incomplete);
  }
  // The folder's rows, "name:rights;" (the members' ids are the server's).
  std::string Acl(const char *path) {
    const std::string rows = m_Acl("Target", path);
    std::string out;
    for (size_t at = 0; at < rows.size();) {
      const size_t end = rows.find(';', at);
      const std::string row = rows.substr(at, end - at);
      out += row.substr(0, row.rfind(':')) + ";";
      at = end + 1;
    }
    return out;
  }

  std::vector<std::string> m_Log;
};

TEST_F(ExchangeImportTest, TheMailboxIsLookedForInTheTargetServersOrganisation) {
  Start(kServer);
  CExchangeImportAPI import(m_Session, u"/o=Other/ou=Far/cn=Recipients/cn=Target", Log, this);
  EXPECT_EQ(import.IsOpened(), 0);
  EXPECT_NE(Journal().find("| /O=ORG/OU=SITE/CN=RECIPIENTS/CN=TARGET flags="), std::string::npos);
  CExchangeImportAPI missing(m_Session, u"/o=Org/ou=Site/cn=Recipients/cn=nobody", Log, this);
  EXPECT_NE(missing.IsOpened(), 0);
  int incomplete = 0;
  EXPECT_NE(missing.ImportFolder(u"", u"Any", nullptr, 0, incomplete), 0);
}

TEST_F(ExchangeImportTest, AMessageCreatesEveryMissingFolderOfItsPath) {
  Start(kServer);
  CExchangeImportAPI import(m_Session, u"/o=Org/ou=Site/cn=Recipients/cn=target", Log, this);
  ASSERT_EQ(import.IsOpened(), 0);
  // A message file of the dump's own making, from the source mailbox.
  IMsgStore *server = ServerStore(m_Session);
  IMsgStore *store = nullptr;
  ASSERT_EQ(OpenMailboxStore(m_Session, server, "/o=Org/cn=SRV1", "/o=Org/cn=source", &store),
            S_OK);
  custrel_test::TestMailboxStorage storage(m_Folder, nullptr);
  custrel_test::TestCallback callback;
  custrel_test::TestDump dump(m_Session, &callback);
  EXPECT_EQ(dump.DumpMAPIFolder(store, nullptr, 0, &storage), 0);
  custrel::platform::UlRelease(store);
  custrel::platform::UlRelease(server);
  ASSERT_EQ(storage.m_Messages.size(), 1u);
  const std::string file = storage.m_Messages[0].file;
  Journal();
  EXPECT_EQ(import.ImportFile(u"\\Top\\Inbox\\Deep", u"Hello",
                              KString(CImmutableUNICODEString(file.c_str(), 65001))),
            0);
  EXPECT_EQ(Journal(),
            "CreateFolder \\Top\n"
            "CreateFolder \\Top\\Inbox\n"
            "CreateFolder \\Top\\Inbox\\Deep\n"
            "SaveChanges message \\Top\\Inbox\\Deep Hello\n");
}

TEST_F(ExchangeImportTest, PermissionsGoOnlyToNewFoldersAndToTheMembersOfTheirIds) {
  Start(kServer);
  CExchangeImportAPI import(m_Session, u"/o=Org/ou=Site/cn=Recipients/cn=target", Log, this);
  ASSERT_EQ(import.IsOpened(), 0);
  const std::string full = List(
      {{u"Default", 3, {}}, {u"Anonymous", 0, {}}, {u"Chris", 1147, Id(0xC2)}, {u"Eve", 2, {}}});
  int incomplete = 7;
  EXPECT_EQ(Folder(import, u"", u"New", full, incomplete), 0);
  EXPECT_EQ(incomplete, 0);
  // The second Chris by the entry ID the list kept; Eve, the one member of her name, by it.
  const std::string journal = Journal();
  EXPECT_NE(journal.find("row=1 rights=1147 entryid=00000000C2"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("entryid=00000000C1"), std::string::npos) << journal;
  EXPECT_EQ(Acl("\\New"), "Default:3;Anonymous:0;Chris:1147;Eve:2;") << journal;

  // A folder that exists keeps its permissions.
  incomplete = 0;
  EXPECT_EQ(Folder(import, u"", u"Kept", full, incomplete), 0);
  EXPECT_EQ(Acl("\\Kept"), "Default:5;");

  // A shared name without an id is refused with a warning; a member not in the list and the
  // "Default" row that cannot be removed leave the list incomplete, the rest is written.
  m_Log.clear();
  const std::string partial =
      List({{u"Anonymous", 4, {}}, {u"Dana", 1, {}}, {u"Nobody", 1, {}}, {u"Eve", 2, {}}});
  EXPECT_EQ(Folder(import, u"", u"Other", partial, incomplete), 0);
  EXPECT_EQ(incomplete, 1);
  ASSERT_EQ(m_Log.size(), 1u);
  EXPECT_EQ(m_Log[0],
            "WARNING The permissions of Dana on the folder \\Other are not restored: 2 members "
            "of the address book have that name");
  EXPECT_EQ(Acl("\\Other"), "Default:0;Anonymous:4;Eve:2;");

  // A list of fewer than four bytes changes nothing.
  incomplete = 0;
  EXPECT_EQ(Folder(import, u"", u"Short", std::string("\x01\x00\x00", 3), incomplete), 0);
  EXPECT_EQ(incomplete, 0);
  EXPECT_EQ(Acl("\\Short"), "Default:0;Anonymous:0;");
}

TEST_F(ExchangeImportTest, ALongAddressListIsSearchedPageByPageForEveryFolder) {
  std::string fixture = kServer;
  for (int i = 0; i < 300; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "gal\tMember %03d\t0000%06X\n", i, i);
    fixture += line;
  }
  Start(fixture);
  CExchangeImportAPI import(m_Session, u"/o=Org/ou=Site/cn=Recipients/cn=target", Log, this);
  ASSERT_EQ(import.IsOpened(), 0);
  const std::string list =
      List({{u"Default", 0, {}}, {u"Anonymous", 0, {}}, {u"Member 280", 9, {0, 0, 0, 0x01, 0x18}}});
  for (const char16_t *name : {u"First", u"Second"}) {
    int incomplete = 1;
    EXPECT_EQ(Folder(import, u"", name, list, incomplete), 0);
    EXPECT_EQ(incomplete, 0);
  }
  EXPECT_NE(Acl("\\First").find("Member 280:9;"), std::string::npos) << Acl("\\First");
  EXPECT_NE(Acl("\\Second").find("Member 280:9;"), std::string::npos) << Acl("\\Second");
}

}  // namespace
