// The items, compatibility answers and archive-log test of Oracle and SQL Server sets, answered
// by the stand-ins for SQL*Plus and osql; a type whose connector is not there fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;

// Goes through the platform's own name conversion instead of casting each character as a plain
// narrowing would, so names come out in the form the host uses.
std::string Narrow(const KString &text) {
  return pf::NameToHost(static_cast<const char16_t *>(text));
}
// Stands in for the host's text table: id 151 gives "MSG151". Each id has a text, so no test
// depends on real wording.
KString HostText(int id) {
  KString text;
  text.Format(u"MSG%d", id);
  return text;
}

// Replies uses this statement as the key for its rows. A row carries three parts joined by '|':
// tablespace, status and data file.
const char kOracleList[] =
    "SELECT a.TABLESPACE_NAME||'|'||a.STATUS||'|'||b.FILE_NAME FROM SYS.DBA_TABLESPACES a, "
    "sys.dba_data_files b WHERE a.TABLESPACE_NAME=b.TABLESPACE_NAME";
const char kBlockQuery[] = "SELECT value FROM v$parameter WHERE UPPER(name)='DB_BLOCK_SIZE'";

// Each test files canned answers with Replies, calls into the shared set, and reads the outcome
// from the return value or, for listings, from items.
class DatabaseItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    setenv("CUSTREL_REGISTRY_DIR", tmp.File("registry").c_str(), 1);
    // The reset follows the new directory setting, so nothing held from an earlier test's registry
    // is carried into this one.
    pf::RegistryStoreReset();
    fs::create_directories(tmp.File("private"));
    pf::SetPrivateTempBase(tmp.File("private").c_str());
    CCustrelSettingStorage::lpGetByID = HostText;
    pConfDB = new CCustrelSettingStorage;
    // Without the variable the path is relative, so the tests then have to run from the directory
    // that holds "tests".
    const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
    const fs::path tools = fs::path(source != nullptr ? source : "tests") / "tools";
    fs::create_directories(tmp.File("tools"));
    // The overload without an error code throws when a source file is missing, which fails the
    // test here and not later as an unanswered query.
    for (const char *name : {"sqlplus", "osql", "standin_common.py"})
      fs::copy_file(tools / name, tmp.File("tools/") + name);
    pConfDB->SetValue(u"ISQL_PATH", pf::NameFromHost(tmp.File("tools/sqlplus")).c_str());
    pConfDB->SetValue(u"SQLPLUS_PATH", pf::NameFromHost(tmp.File("tools/osql")).c_str());
    setenv("STANDIN_REPLIES", tmp.File("replies.json").c_str(), 1);
    // These match the set's user name and password below. Tests that change set.Password to
    // "wrong" rely on the mismatch to get a refused login.
    setenv("STANDIN_USER", "scott", 1);
    setenv("STANDIN_PASSWORD", "tiger", 1);
    set.Database.DatabaseType = u"ORACLE";
    set.Database.InstanceName = u"ORCL";
    set.UserName = u"scott";
    set.Password = u"tiger";
    set.Description = u"Accounts";
  }
  void TearDown() override {
    // The list goes first, while the settings and the text hook are still in place; the globals
    // are then cleared so that no later test finds a dangling pointer.
    CDirInfo::FreeListOfTablespaces(items);
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    pf::SetPrivateTempBase(nullptr);
    pf::RegistryStoreReset();
    for (const char *name :
         {"CUSTREL_REGISTRY_DIR", "STANDIN_REPLIES", "STANDIN_USER", "STANDIN_PASSWORD"})
      unsetenv(name);
  }
  // The replies of the stand-ins: statement, its lines.
  void Replies(const std::vector<std::pair<std::string, std::vector<std::string>>> &replies) {
    // Escapes just what these replies contain: quotes, backslashes and newlines. C:\ora is written
    // as C:\\ora, and the line break after "USE master" as \n. Other control characters would pass
    // through raw and make the JSON invalid.
    auto quoted = [](const std::string &text) {
      std::string out = "\"";
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
          out += "\\n";
          continue;
        }
        out += c;
      }
      return out + "\"";
    };
    std::string json = "{";
    // One statement q with lines a and b becomes {"q":{"lines":["a","b"]}}. A statement with no
    // lines still gets an entry with an empty array, which means answered without rows, not
    // unknown.
    for (const auto &[statement, lines] : replies) {
      // A size above 1 means an entry already follows the opening brace, so the comma goes before
      // every entry but the first.
      if (json.size() > 1) json += ",";
      json += quoted(statement) + ":{\"lines\":[";
      for (size_t i = 0; i < lines.size(); ++i) json += (i ? "," : "") + quoted(lines[i]);
      json += "]}";
    }
    // The whole file is written anew, so each call replaces the earlier replies. A failed
    // assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(custrel_test::WriteBytes(tmp.File("replies.json"), json + "}"));
  }
  // "name status: file, file" per item.
  std::string Items() {
    std::string out;
    for (auto *n = items.GetHeadNode(); n != nullptr; n = n->next) {
      out += Narrow(n->item->GetName()) + " " + Narrow(n->item->GetType()) + ":";
      const KStringArray &files = n->item->GetDataFiles();
      for (int i = 0; i < files.GetSize(); ++i) out += " " + Narrow(files[i]);
      out += "\n";
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the set and the list that worked with files
  // below it.
  custrel_test::TextTempFolder tmp{"dbitems"};
  CDirInfo set;
  ClassLinkList2<COracleTableSpaceInfo> items;
};

TEST_F(DatabaseItemsTest, OracleTablespacesGatherTheirFilesInRowOrder) {
  {
    KRegistryKey home;
    ASSERT_EQ(
        ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORACLE\\HOME0", &home.hKey, 3, KEY_ALL_ACCESS),
        1);
    // The value name contains the set's instance, ORCL. The folder in RDBMS_CONTROL is the one
    // expected in front of data files that have no full path.
    ASSERT_EQ(ruSetValue(home, u"ORA_ORCL_AUTOSTART", u"TRUE"), 1);
    ASSERT_EQ(ruSetValue(home, u"RDBMS_CONTROL", u"C:\\oracle\\database"), 1);
  }
  // The USERS rows are not adjacent yet gather in one item, while "users" stays separate because
  // names are compared with case. Rows with one part or four are dropped. "E:users03.dbf" has a
  // drive but no backslash after it, so it counts as relative and gets the folder in front.
  Replies(
      {{kOracleList,
        {"SYSTEM|ONLINE|C:\\ora\\system01.dbf", "USERS|ONLINE|users01.dbf",
         "USERS|ONLINE|D:\\u\\users02.dbf", "users|OFFLINE|lower.dbf", "no parts here", "A|B|C|D",
         "USERS|ONLINE|E:users03.dbf", "USERS|ONLINE|/u01/oradata/ORCL/users04.dbf"}}});
  ASSERT_EQ(set.GetListOfTablespaces(items), 1);
  // A host path of a database on Linux stands as it is.
  EXPECT_EQ(Items(),
            "SYSTEM ONLINE: C:\\ora\\system01.dbf\n"
            "USERS ONLINE: C:\\oracle\\database\\users01.dbf D:\\u\\users02.dbf "
            "C:\\oracle\\database\\E:users03.dbf /u01/oradata/ORCL/users04.dbf\n"
            "users OFFLINE: C:\\oracle\\database\\lower.dbf\n");
  // A second listing starts from an empty list.
  ASSERT_EQ(set.GetListOfTablespaces(items), 1);
  // Three and not six: the second listing replaced the first one's items.
  EXPECT_EQ(items.GetCount(), 3u);
  // An answer without rows counts as a failed listing, not as a database with no tablespaces.
  Replies({{kOracleList, {}}});
  EXPECT_EQ(set.GetListOfTablespaces(items), 0);
}

TEST_F(DatabaseItemsTest, OracleBlockSizesAndFileSizes) {
  struct Case {
    const char *block;
    std::string fileQuery;  // empty: not asked
    std::vector<std::string> files;
    int expected;
  };
  // Accepted block sizes here run from 2048 to 65536 in multiples of 2048: 3000 is no multiple,
  // and 67584 is one (33 times 2048) but too large. The lower file limit is 128 KB in blocks,
  // rounded down: 131072 / 8192 = 16, and 131072 / 6144 gives 21. For the powers of two the upper
  // limit is one block short of 2 GB: 2147483648 / 8192 - 1 = 262143. The last case returns a file
  // of 300000 blocks, and that single row is enough for the out-of-range answer.
  const Case cases[] = {
      {"1024", "", {}, CDirInfo::DB_BLOCK_SIZE_UNSUPPORTED},
      {"3000", "", {}, CDirInfo::DB_BLOCK_SIZE_UNSUPPORTED},
      {"67584", "", {}, CDirInfo::DB_BLOCK_SIZE_UNSUPPORTED},
      {"8192x", "", {}, CDirInfo::DB_BLOCK_SIZE_UNSUPPORTED},
      {"2048", "SELECT * FROM file$ WHERE BLOCKS < 64 or BLOCKS > 1048575", {}, 0},
      {"6144", "SELECT * FROM file$ WHERE BLOCKS < 21 or BLOCKS > 349523", {}, 0},
      {"8192", "SELECT * FROM file$ WHERE BLOCKS < 16 or BLOCKS > 262143", {}, 0},
      {"32768", "SELECT * FROM file$ WHERE BLOCKS < 4 or BLOCKS > 65535", {}, 0},
      {"65536", "SELECT * FROM file$ WHERE BLOCKS < 2 or BLOCKS > 32767", {}, 0},
      {"8192",
       "SELECT * FROM file$ WHERE BLOCKS < 16 or BLOCKS > 262143",
       {"9  4  300000"},
       CDirInfo::DB_FILE_SIZE_OUT_OF_RANGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block);
    std::vector<std::pair<std::string, std::vector<std::string>>> replies = {
        {kBlockQuery, {c.block}}};
    // For a refused block size no file query is filed, since the check is expected to end before
    // asking it.
    if (!c.fileQuery.empty()) replies.push_back({c.fileQuery, c.files});
    Replies(replies);
    KStringArray output;
    EXPECT_EQ(set.IsDatabaseCompatible(output), c.expected);
  }
  // Not one line, or no answer: the database did not answer.
  for (const std::vector<std::string> &lines :
       {std::vector<std::string>{}, std::vector<std::string>{"8192", "8192"}}) {
    Replies({{kBlockQuery, lines}});
    KStringArray output;
    EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_NOT_ANSWERING);
  }
  set.Password = u"wrong";
  KStringArray output;
  EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_NOT_ANSWERING);
}

TEST_F(DatabaseItemsTest, ArchiveLogMode) {
  // The mode is compared whole and without regard to case: "NOARCHIVELOG" contains the wanted word
  // but must give 0. Exactly one line is needed, so two matching lines count as no.
  const std::pair<std::vector<std::string>, int> cases[] = {{{"ARCHIVELOG"}, 1},
                                                            {{"archivelog"}, 1},
                                                            {{"NOARCHIVELOG"}, 0},
                                                            {{"ARCHIVELOG", "ARCHIVELOG"}, 0},
                                                            {{}, 0}};
  for (const auto &[lines, expected] : cases) {
    Replies({{"SELECT log_mode FROM sys.v$database", lines}});
    // The message guards against the last case, whose empty list has no first line to print.
    EXPECT_EQ(set.IsArchiveLogModeEnabled(), expected) << (lines.empty() ? "" : lines[0]);
  }
}

TEST_F(DatabaseItemsTest, SQLServerDatabasesWithoutTempdb) {
  set.Database.DatabaseType = u"MSSQL";
  set.Database.InstanceName = u"SRV";
  // The first statement serves the listing and the second the compatibility check. Both spellings
  // of tempdb must disappear from the result, and the third part of each row ends up as the item's
  // data file.
  Replies({{"USE master\nSELECT name + '|ONLINE|STUB' FROM sysdatabases",
            {"master|ONLINE|STUB", "tempdb|ONLINE|STUB", "TEMPDB|ONLINE|STUB", "model|ONLINE|STUB",
             "msdb|ONLINE|STUB"}},
           {"USE master\nSELECT * FROM sysdatabases", {"master 1", "model 3"}}});
  ASSERT_EQ(set.GetListOfTablespaces(items), 1);
  EXPECT_EQ(Items(), "master ONLINE: STUB\nmodel ONLINE: STUB\nmsdb ONLINE: STUB\n");
  KStringArray output;
  EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);
  set.Password = u"wrong";
  EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_NOT_ANSWERING);
  EXPECT_EQ(set.GetListOfTablespaces(items), 0);
}

TEST_F(DatabaseItemsTest, TypesWithoutConnectorFail) {
  // Three SharePoint types and an unknown name must fare alike: an empty-handed listing, and a
  // compatibility answer that reports no database instead of passing as compatible.
  for (const char16_t *type :
       {u"SHAREPOINT", u"SHAREPOINT_ITEM", u"SHAREPOINT_CRASH", u"NONSENSE"}) {
    set.Database.DatabaseType = type;
    KStringArray output;
    EXPECT_EQ(set.GetListOfTablespaces(items), 0) << Narrow(type);
    EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_NOT_ANSWERING) << Narrow(type);
  }
}

// Exchange answers for its storage groups itself; without its client library nothing is listed.
TEST_F(DatabaseItemsTest, ExchangeIsCompatibleAndListsNothingWithoutItsLibrary) {
  set.Database.DatabaseType = u"MSEXCHANGE";
  set.Database.InstanceName = u"EXCH01.First Storage Group";
  KStringArray output;
  EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);
  EXPECT_EQ(set.GetListOfTablespaces(items), 0);
  EXPECT_EQ(items.GetCount(), 0u);
}

// Mailboxes are listed through MAPI; without a provider the layer is absent and nothing is listed.
TEST_F(DatabaseItemsTest, MailboxesAreCompatibleAndListNothingWithoutAProvider) {
  set.Database.DatabaseType = u"MAILBOX";
  set.Database.InstanceName = u"Backup";
  KStringArray output;
  // Compatibility and listing are independent: the set passes the check even though the listing
  // that follows returns 0.
  EXPECT_EQ(set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);
  EXPECT_EQ(set.GetListOfTablespaces(items), 0);
  EXPECT_EQ(items.GetCount(), 0u);
}

}  // namespace
