// The permission table of a folder against the fixture's server, and the permission list's
// reader with every length bounded by what remains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mailbox/permissionlist.h"
#include "connectors/mapifolderacls.h"
#include "foundation/coding.h"
#include "foundation/platform/mapi.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::MapiFixtureTest;

// An acl line gives name, rights, member ID and an optional entry ID in hex, so Bob has rights
// 1147, ID 17 and a five-byte entry ID. The noacl line leaves \Private without a permission table.
const char kServer[] =
    "profile\tBackup\n"
    "homemta\t/o=Org/cn=SRV1/cn=Microsoft MTA\n"
    "mailbox\tAnn\t/o=Org/cn=ann\t5101\n"
    "folder\t\\Shared\n"
    "acl\tDefault\t0\t0\n"
    "acl\tAnonymous\t0\t-1\n"
    "acl\tBob\t1147\t17\t0000000002\n"
    "folder\t\\Private\n"
    "noacl\n"
    "gal\tCarol\t0000000003\n";

class FolderAclsTest : public MapiFixtureTest {
 protected:
  void SetUp() override {
    MapiFixtureTest::SetUp();
    Load(kServer);
    m_Session = LogOn();
    m_Server = ServerStore(m_Session);
    ASSERT_EQ(OpenMailboxStore(m_Session, m_Server, "/o=Org/cn=SRV1", "/o=Org/cn=ann", &m_Store),
              S_OK);
    // Reading the journal empties it, so a test compares only the calls it made itself.
    Journal();
  }
  // This also runs when SetUp stopped at its ASSERT, with m_Store still null. The stores go before
  // the session they were opened through.
  void TearDown() override {
    pf::UlRelease(m_Store);
    pf::UlRelease(m_Server);
    if (m_Session != nullptr) CExchangeDumpAPI::CloseMAPISessionProfile(m_Session);
    MapiFixtureTest::TearDown();
  }
  // The caller owns the returned folder and must release it. EXPECT does not end the test, so a
  // failed lookup still returns.
  IMAPIFolder *Folder(const char16_t *path) {
    IMAPIFolder *folder = nullptr;
    EXPECT_EQ(OpenFolderByPath(m_Store, u'\\', path, &folder), S_OK);
    return folder;
  }
  IMAPISession *m_Session = nullptr;
  IMsgStore *m_Server = nullptr;
  IMsgStore *m_Store = nullptr;
};

TEST_F(FolderAclsTest, RowsAreReadAndChangedByRowLists) {
  IMAPIFolder *folder = Folder(u"\\Shared");
  CMAPIFolderACLs acls(folder);
  // Before the first row nothing can be changed.
  EXPECT_EQ(acls.ModifyCurrentRow(1), E_INVALIDARG);
  ULONG rights = 99, size = 0;
  KString name;
  BYTE *id = nullptr;
  ASSERT_EQ(acls.GetRows(&rights, &name, &size, &id), 0);
  EXPECT_EQ(name, u"Default");
  EXPECT_EQ(size, 0u);  // the row has no entry ID: the out-parameter keeps its value
  // The Default and Anonymous rows, IDs 0 and -1, accept new rights but cannot be removed.
  EXPECT_EQ(acls.RemoveCurrentRow(), E_INVALIDARG);
  EXPECT_EQ(acls.ModifyCurrentRow(1024), 0);
  ASSERT_EQ(acls.GetRows(&rights, &name, &size, &id), 0);
  EXPECT_EQ(name, u"Anonymous");
  EXPECT_EQ(acls.RemoveCurrentRow(), E_INVALIDARG);
  EXPECT_EQ(acls.ModifyCurrentRow(2), 0);
  // A null out-parameter is skipped, and the size is still delivered.
  ASSERT_EQ(acls.GetRows(&rights, &name, &size, nullptr), 0);
  EXPECT_EQ(name, u"Bob");
  EXPECT_EQ(rights, 1147u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(acls.ModifyCurrentRow(3), 0);
  // Changing a row leaves it current, so this removes the same Bob row.
  EXPECT_EQ(acls.RemoveCurrentRow(), 0);
  EXPECT_EQ(acls.GetRows(&rights, &name, &size, &id), MAPI_E_NOT_FOUND);
  // Running past the last row leaves no current row, as before the first GetRows.
  EXPECT_EQ(acls.ModifyCurrentRow(1), E_INVALIDARG);
  const BYTE carol[] = {0, 0, 0, 0, 3};
  // Adding needs no current row: the new member is named by entry ID, here Carol's from the
  // address list.
  EXPECT_EQ(acls.AddMember(7, 5, carol), 0);
  const std::string journal = Journal();
  // In MAPI's row lists 1 adds, 2 modifies and 4 removes; flags=0 keeps the rows not listed. The
  // refused calls leave no line.
  EXPECT_EQ(journal,
            "ModifyTable \\Shared flags=0 row=2 id=0 rights=1024\n"
            "ModifyTable \\Shared flags=0 row=2 id=-1 rights=2\n"
            "ModifyTable \\Shared flags=0 row=2 id=17 rights=3\n"
            "ModifyTable \\Shared flags=0 row=4 id=17\n"
            "ModifyTable \\Shared flags=0 row=1 rights=7 entryid=0000000003\n");
  // The server's own table must have changed too, not just the journal; 22 characters cover
  // Default's whole entry and the start of Anonymous.
  EXPECT_EQ(std::string(m_Acl("Ann", "\\Shared")).substr(0, 22), "Default:1024:0;Anonymo");
  folder->Release();
}

TEST_F(FolderAclsTest, AFolderWithoutATableHasNoRowsAndRefusesChanges) {
  IMAPIFolder *folder = Folder(u"\\Private");
  CMAPIFolderACLs acls(folder);
  EXPECT_EQ(acls.GetRows(nullptr, nullptr, nullptr, nullptr), E_NOINTERFACE);
  EXPECT_EQ(acls.AddMember(1, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(acls.RemoveCurrentRow(), E_INVALIDARG);
  folder->Release();
  // A null folder must behave like one without a table.
  CMAPIFolderACLs none(nullptr);
  EXPECT_EQ(none.GetRows(nullptr, nullptr, nullptr, nullptr), E_NOINTERFACE);
}

// Builds the bytes by hand, without AppendPermissionList, so that the reader is checked
// independently of the writer.
std::string List(std::initializer_list<std::pair<uint32_t, std::u16string>> entries) {
  std::string out;
  custrel::Append32(out, static_cast<uint32_t>(entries.size()));
  for (const auto &[rights, name] : entries) {
    custrel::Append32(out, rights);
    // The length counts bytes and includes the terminator: "Bob" gives 2 * (3 + 1) = 8.
    custrel::Append32(out, static_cast<uint32_t>(2 * (name.size() + 1)));
    for (char16_t c : name) custrel::Append16(out, c);
    custrel::Append16(out, 0);
  }
  return out;
}

TEST(PermissionListTest, ListsAreReadWithEveryLengthBounded) {
  const std::string good = List({{1, u"Eve"}, {2, u"Bob"}});
  EXPECT_EQ(good.size(), 4u + 2 * (8 + 8));  // "Eve": L = 8
  std::vector<CPermissionEntry> entries;
  std::string reason;
  ASSERT_TRUE(ParsePermissionList(reinterpret_cast<const BYTE *>(good.data()), good.size(), entries,
                                  &reason));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, u"Bob");
  std::string hugeCount = good;
  // Multiplied by an entry's 8 fixed bytes, this count would wrap to 0 in 32 bits and seem to fit.
  custrel::Put32(reinterpret_cast<BYTE *>(hugeCount.data()), 0x40000000);
  std::string longName = good;
  // Offset 8 is the first name's length, behind the count and the rights. The value is even, so
  // only the bounds check can refuse it.
  custrel::Put32(reinterpret_cast<BYTE *>(longName.data()) + 8, 0xFFFFFFF0);
  std::string oddName = good;
  // Seven bytes do fit, which leaves the odd length as the fault.
  custrel::Put32(reinterpret_cast<BYTE *>(oddName.data()) + 8, 7);
  std::string noTerminator = good;
  // Byte 18 starts the terminator of "Eve", whose text begins at 12 and takes 6 bytes.
  noTerminator[4 + 8 + 6] = 'x';
  const std::vector<std::pair<const char *, std::string>> bad = {
      {"shorter than its count", good.substr(0, 3)},
      {"cut in an entry", good.substr(0, good.size() - 1)},
      {"a count beyond the bytes", hugeCount},
      {"a name past the end", longName},
      {"a name of odd length", oddName},
      {"a name without terminator", noTerminator},
      {"bytes behind the entries", good + "zz"},
  };
  for (const auto &[what, bytes] : bad) {
    reason.clear();
    EXPECT_FALSE(ParsePermissionList(reinterpret_cast<const BYTE *>(bytes.data()), bytes.size(),
                                     entries, &reason))
        << what;
    EXPECT_FALSE(reason.empty()) << what;
    // The first case starts with two entries from the good list, so a failed read must clear old
    // results as well as partial ones.
    EXPECT_TRUE(entries.empty()) << what;
  }
  // The identities behind the entries are read back; a list without them still reads.
  CDynamicMemoryBlock block;
  CPermissionEntry a;
  a.rights = 5;
  a.name = u"Ann";
  a.entryId = {1, 2, 3};
  ASSERT_TRUE(AppendPermissionList(block, {a}));
  ASSERT_TRUE(ParsePermissionList(block.GetData(), block.GetSize(), entries, &reason)) << reason;
  EXPECT_EQ(entries[0].entryId, (std::vector<BYTE>{1, 2, 3}));
  // One byte less cuts into the identities, which must fail the whole list instead of passing as a
  // list without them.
  ASSERT_FALSE(ParsePermissionList(block.GetData(), block.GetSize() - 1, entries, &reason));
}

}  // namespace
