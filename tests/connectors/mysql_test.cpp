// MySQL sets against a private MariaDB server: two databases (one empty) backed up into item
// archives, read back by the independent reader, the database dropped and restored table by
// table as the host does, CHECKSUM TABLE equal; every column type and awkward names; a failed
// logon, a server connection that goes away during a dump, a table restore that fails; the
// restore run that hands the restored archives to the host, and archives that come back only in
// part.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/itemarchive.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "connectors/mysqlbackup.h"
#include "support/item_session.h"
#include "support/mariadb_server.h"

namespace {

namespace fs = std::filesystem;
namespace plat = custrel::platform;
using custrel_test::ItemSession;
using custrel_test::MariaDBServer;
using custrel_test::NarrowAscii;

// Holds a single quote, a double quote, a backslash, a space and text that looks like a -p option,
// so that a slip in quoting it for a command line or an option file fails the logon. kSchema
// creates the account with the same password in SQL escapes; change the two together.
const char kPassword[] = "p'w \"x\\ -p";

// Doubles a backtick inside the name, as MySQL requires in a quoted identifier: a`b becomes
// `a``b`. Without it the name of kOddTable would end at its first inner backtick.
std::string Quote(const std::string &name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// 65001 is the UTF-8 code page; the table names here hold characters outside ASCII.
KString FromUtf8(const std::string &text) {
  return KString(CImmutableUNICODEString(text.c_str(), 65001));
}

// The same name as the first table of kSchema, with the last two characters written as UTF-8
// bytes. The tests look it up as a folder name and as a table name, so the two spellings must stay
// equal.
const std::string kOddTable = "it's \"odd\" `name` \xc3\xbc\xe6\xbc\xa2";

// Begins by dropping what an earlier test left, since the server is shared. Row 1 leaves the other
// columns NULL, row 2 holds extreme values, tabs, line ends, zero bytes and a text that reads \N,
// which is how MySQL's text dumps write NULL, and row 3 holds empty strings, zeros and a zero
// date. The second table uses MyISAM, so a non-transactional table is covered too; its 3000 rows
// come from MariaDB's sequence engine.
const char kSchema[] = R"(
DROP DATABASE IF EXISTS shop;
DROP DATABASE IF EXISTS empty;
DROP USER IF EXISTS 'backup'@'localhost';
CREATE DATABASE shop;
CREATE DATABASE empty;
CREATE TABLE shop.`it's "odd" ``name`` ü漢` (
  id INT AUTO_INCREMENT PRIMARY KEY,
  `col ``tick`` "q" 'a'` VARCHAR(50) CHARACTER SET utf8mb4,
  l1 VARCHAR(20) CHARACTER SET latin1,
  ti TINYINT, si SMALLINT UNSIGNED, mi MEDIUMINT, bi BIGINT, de DECIMAL(30,10), f FLOAT,
  db DOUBLE, dt DATETIME(6), ts TIMESTAMP(3) NULL, da DATE, tm TIME(2), yr YEAR, ch CHAR(5),
  bn BINARY(4), vb VARBINARY(300), tx TEXT, lt LONGTEXT, bl BLOB, lb LONGBLOB,
  en ENUM('a','b c'), st SET('x','y','z')
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO shop.`it's "odd" ``name`` ü漢` (id) VALUES (1);
INSERT INTO shop.`it's "odd" ``name`` ü漢` VALUES (2, 'a\tb\nc\\d\r\0e ü漢😀', 'caf\xe9',
  -128, 65535, -8388608, -9223372036854775808, -12345678901234567890.0123456789, 3.14159,
  1.0000000000000002, '2024-02-29 23:59:59.123456', '2038-01-19 03:14:07.999', '1000-01-01',
  '-838:59:59.00', 1901, 'abc', UNHEX('00FF0A09'), UNHEX('00FF0A095C0D4E5C4E'), '\\N',
  REPEAT('ü', 300000), UNHEX(REPEAT('00FF5C0A090D', 1000)), REPEAT('xyz', 700000), 'b c', 'x,z');
INSERT INTO shop.`it's "odd" ``name`` ü漢` VALUES (3, '', '', 0, 0, 0, 0, 0, 0, 0,
  '0000-00-00 00:00:00', NULL, '9999-12-31', '00:00:00', 2155, '', UNHEX('00000000'), '', '',
  '', '', '', 'a', '');
-- A FLOAT that six digits do not hold.
INSERT INTO shop.`it's "odd" ``name`` ü漢` (id, f) VALUES (4, 1000 / 7);
CREATE TABLE shop.plain (n INT PRIMARY KEY, h CHAR(32)) ENGINE=MyISAM;
INSERT INTO shop.plain SELECT seq, MD5(seq) FROM shop.seq_1_to_3000;
CREATE USER 'backup'@'localhost' IDENTIFIED BY 'p\'w "x\\ -p';
GRANT ALL PRIVILEGES ON *.* TO 'backup'@'localhost';
)";

// Fixture with one shared server but a new session, folder and schema for each test. A test
// selects databases and runs RunMySQLBackup, then either takes the archives apart with Extract and
// calls Restore per table, or builds a request with Request, installs the host with
// HostRestoresTables and calls RunMySQLRestore. State, taken before and after, shows whether the
// tables changed.
class MySQLTest : public ::testing::Test {
 protected:
  // One server for the program: the connector reads where the server is once per process.
  static void SetUpTestSuite() {
    // Without an installed server the pointer stays null, and SetUp then skips the tests instead
    // of failing them.
    if (MariaDBServer::Installed()) shared = new MariaDBServer;
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (shared == nullptr) GTEST_SKIP() << "mariadbd is not installed";
    ASSERT_TRUE(server.Ready()) << server.Diagnostics();
    ASSERT_TRUE(session.locked);
    // Temporary files of this test only, so that their folder can be compared.
    fs::create_directories(session.dir.File("private"));
    custrel::platform::SetPrivateTempBase(session.dir.File("private").c_str());
    int rc = 0;
    // The client's text is the failure message. A fatal check in SetUp also keeps the test body
    // from running on a half-made schema.
    const std::string out = server.Sql(kSchema, &rc);
    ASSERT_EQ(rc, 0) << out;
    pConfDB->SetValue(u"MySQLBackupModuleFolder",
                      custrel_test::DefaultDrivePath(CUSTREL_MYSQL_MODULE_FOLDER).c_str());
    session.set.Database.DatabaseType = u"MYSQL";
    session.set.UserName = u"backup";
    session.set.Password = FromUtf8(kPassword);
  }
  // The base folder lies in this test's session folder, and the next test gets a new one, so the
  // setting must not outlive the test.
  void TearDown() override { custrel::platform::SetPrivateTempBase(nullptr); }
  // The names are kept in the order given; the tests that count or number archives rely on it.
  void Select(std::initializer_list<const char16_t *> names) {
    for (const char16_t *name : names) items.Add(new COracleTableSpaceInfo(name, u"ONLINE"));
  }
  // The checksums and definitions of the database's tables, one line each.
  std::string State(const std::string &database) {
    // Joins a checksum over the rows with the CREATE TABLE text, so a table with the right rows
    // but a changed column type, engine or character set still compares as different. The table
    // names are fixed: a table added to kSchema must be added here too, or its loss goes
    // unnoticed.
    std::string out;
    for (const std::string &table : {kOddTable, std::string("plain")}) {
      const std::string name = Quote(database) + "." + Quote(table);
      out += server.Sql("CHECKSUM TABLE " + name + " EXTENDED; SHOW CREATE TABLE " + name + ";");
    }
    return out;
  }
  // Extracts the archive of a database; the folder of each table's dump files by table name.
  std::map<std::string, std::string> Extract(const std::string &database, std::string &lines) {
    // Finds the catalog entry by database name and lets the reader unpack its volumes under
    // "restore/". The result is empty both when there is no entry and when the archive holds no
    // table, because the target folder is then not made; the reader's text in lines tells the two
    // apart.
    COracleBackedUpFileInfo *entry = session.Entry(database);
    std::map<std::string, std::string> tables;
    if (entry == nullptr) return tables;
    const std::string target = session.dir.File("restore/" + database);
    lines = session.Read(NarrowAscii(entry->ArchiveName), entry->VolumeCount, target);
    if (fs::exists(target))
      for (const auto &folder : fs::directory_iterator(target))
        tables[folder.path().filename().string()] = folder.path().string();
    return tables;
  }
  int Restore(const std::string &database, const std::string &table, const std::string &folder) {
    // The connector takes paths in Windows form, so the host folder is converted first. The result
    // is 1 for a restored table and 0 for a failed one.
    const std::u16string windows = plat::FromHostPath(folder);
    return session.set.RestoreMySQLTable(FromUtf8(database), FromUtf8(table), windows.c_str());
  }
  // A restore request of the databases' archives in the session's catalog, every one chosen;
  // their volumes are found in the destination folder, given as the local folder.
  void Request(CRestoreInfo &request, std::initializer_list<const char *> databases) {
    // The backup's uploads are done; the session's own destination object is not the restore's.
    session.Log();
    session.set.StorageInfo.*custrel_test::StorageSlot::slot = nullptr;
    request.SetCommonInternalVariables(&session.set);
    request.UseStorage = 0;
    request.LocalFolder = custrel_test::DefaultDrivePath(session.dir.File("remote") + "/").c_str();
    // The order of the names matters: the restore run numbers the files it hands over by their
    // position in the request, so the first database becomes 0.dat and the second 1.dat.
    for (const char *database : databases) {
      COracleBackedUpFileInfo *entry = session.Entry(database);
      // A fatal check in a helper leaves only the helper. The calling test goes on with a shorter
      // request, and its later checks may fail as well.
      ASSERT_NE(entry, nullptr) << database;
      CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
      file->SourceName = entry->SourceName;
      file->FileType = 3;
      file->Selected = 1;
      file->AddNewVersion(entry->ArchiveName, u"session", entry->Differential, entry->VolumeCount);
    }
  }
  // The host's part of a restore run: each archive handed over (process message 211) is read by
  // the independent reader into a folder per table, and each table goes to RestoreMySQLTable;
  // `damage` may spoil a table's files first. The names handed over and the reader's lines are
  // kept.
  void HostRestoresTables(std::function<void(const std::string &table, const std::string &folder)>
                              damage = {}) {
    // The handler runs later, during RunMySQLRestore, so it holds its own copy of damage; a
    // reference to the parameter would be dead by then. For code 211 the number passed is the
    // address of a string array; for other codes it must not be read that way.
    session.host.onMessage = [this, damage](int code, long parameter) {
      if (code != 211) return;
      const KStringArray &list = *reinterpret_cast<const KStringArray *>(parameter);
      for (int i = 0; i < list.GetSize(); ++i) {
        // Stored before the target folder is named, so the first archive is unpacked into
        // "tables/1", the second into "tables/2".
        handed.push_back(NarrowAscii(list[i]));
        std::string file;
        ASSERT_TRUE(plat::ToHostPath(static_cast<const char16_t *>(list[i]), file));
        const std::string target = session.dir.File("tables/" + std::to_string(handed.size()));
        const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
        const std::string lines = custrel_test::RunShellLine(
            "python3 '" + std::string(source != nullptr ? source : ".") +
            "/tools/read_item_archive.py' --extract '" + target + "' --stream '" + file + "' 2>&1");
        readerLines.push_back(lines);
        // The reader prints the database name on a line such as 3 'empty'. In "16 \n3 'empty'\n"
        // the match is at index 3, the name starts four characters on, at 7, the closing quote is
        // at 12, and 12 - 3 - 4 gives the five letters of the name.
        const size_t at = lines.find("\n3 '");
        ASSERT_NE(at, std::string::npos) << lines;
        const std::string database = lines.substr(at + 4, lines.find("'\n", at + 4) - at - 4);
        // A database without tables is made by a restore without a table name.
        if (!fs::exists(target)) {
          databaseResults[database] = Restore(database, "", target);
          continue;
        }
        for (const auto &folder : fs::directory_iterator(target)) {
          const std::string table = folder.path().filename().string();
          // Runs after unpacking and before the restore, so the damage reaches the dump files but
          // not the archive.
          if (damage) damage(table, folder.path().string());
          // Keyed by table name alone, which is enough while only one database of kSchema has
          // tables; two tables of the same name would overwrite each other's result.
          tableResults[table] = Restore(database, table, folder.path().string());
        }
      }
    };
  }

  static MariaDBServer *shared;
  MariaDBServer &server = *shared;
  // The message texts the connector looks up by number. The log checks below search for these
  // texts with their places filled in: 21299 gives "Database shop: 2 tables", 21294 gives "Cannot
  // restore the table shop.plain". A changed wording here needs the same change there.
  ItemSession session{"mysql",
                      {{3395, u"Cannot begin the archive"},
                       {3396, u"Cannot close the archive"},
                       {3403, u"Cannot write the record"},
                       {21293, u"Cannot log on to the MySQL server"},
                       {21294, u"Cannot restore the table %s.%s"},
                       {21295, u"Failed: %s"},
                       {21296, u"No dump file"},
                       {21298, u"Table %s: %s"},
                       {21299, u"Database %s: %d tables, %s"}}};
  ClassLinkList2<COracleTableSpaceInfo> items;
  std::vector<std::string> handed, readerLines;
  std::map<std::string, int> tableResults, databaseResults;
};

MariaDBServer *MySQLTest::shared = nullptr;

TEST_F(MySQLTest, DatabasesAreBackedUpDroppedAndRestoredTableByTable) {
  ClassLinkList2<COracleTableSpaceInfo> listed;
  ASSERT_EQ(session.set.GetListOfTablespaces(listed), 1);
  std::set<std::string> names;
  for (auto *n = listed.GetHeadNode(); n != nullptr; n = n->next) {
    names.insert(NarrowAscii(n->item->GetName()));
    EXPECT_EQ(NarrowAscii(n->item->GetType()), "ONLINE");
  }
  // The server's own information_schema must not be offered for backup.
  EXPECT_TRUE(names.count("shop") && names.count("empty") && !names.count("information_schema"));
  KStringArray output;
  EXPECT_EQ(session.set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);

  const std::string before = State("shop");
  Select({u"shop", u"empty"});
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 2);
  const std::string log = session.Log();
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << log;
  EXPECT_NE(log.find("Database shop: 2 tables"), std::string::npos) << log;
  EXPECT_NE(log.find("Database empty: 0 tables"), std::string::npos) << log;
  EXPECT_NE(log.find("Table shop\\plain: "), std::string::npos) << log;
  // These are the first characters of kPassword; the log must not show them.
  EXPECT_EQ(log.find("p'w"), std::string::npos);

  std::string lines;
  EXPECT_TRUE(Extract("empty", lines).empty());
  // The 20 characters are the whole expected start: 4 for "16 " and its line end, 10 for the name
  // line, 5 for the line with the empty string, and the 5 that opens the next.
  EXPECT_EQ(lines.substr(0, 20), "16 \n3 'empty'\n4 ''\n5");
  EXPECT_EQ(lines.find("\n1 "), std::string::npos) << lines;
  const std::map<std::string, std::string> tables = Extract("shop", lines);
  ASSERT_EQ(tables.size(), 2u) << lines;
  ASSERT_EQ(tables.count(kOddTable), 1u) << lines;

  // A successful DROP prints nothing, so text here means that the database may still be there and
  // the restore would prove little.
  ASSERT_EQ(server.Sql("DROP DATABASE shop;"), "");
  for (const auto &[table, folder] : tables) EXPECT_EQ(Restore("shop", table, folder), 1) << table;
  EXPECT_EQ(State("shop"), before);
  // Restoring over the tables keeps them whole, and leaves no table of its own behind.
  for (const auto &[table, folder] : tables) EXPECT_EQ(Restore("shop", table, folder), 1) << table;
  EXPECT_EQ(State("shop"), before);
  EXPECT_EQ(server.Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='shop';"),
            "2\n");
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();
}

TEST_F(MySQLTest, FailedTableRestoreLeavesTheTableAsItWas) {
  Select({u"shop"});
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  std::string lines;
  const std::map<std::string, std::string> tables = Extract("shop", lines);
  ASSERT_EQ(tables.count("plain"), 1u) << lines;
  const std::string before = State("shop");
  // The table definition always comes from the dump of plain; table is only the name the restore
  // is asked to write to.
  struct Case {
    const char *what;
    std::string rows;  // the rows file of the dump, damaged
    std::string table;
  };
  // The table has two columns, an INT and a CHAR(32). The first row brings three fields, the
  // second a word for the INT. The third row is good, so only the name can fail: 256 bytes, one
  // over the limit.
  const Case cases[] = {
      {"a row with a field too many", "1\tx\textra\n", "plain"},
      {"a value the column cannot take", "notanumber\tx\n", "plain"},
      {"a name over 255 bytes", "1\tx\n", std::string(256, 'n')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = session.dir.File("damaged");
    fs::create_directories(folder);
    // The folder is used again by each case, hence the overwriting. With the genuine definition
    // beside it, the rows file is the only damaged part.
    fs::copy_file(tables.at("plain") + "/table.sql", folder + "/table.sql",
                  fs::copy_options::overwrite_existing);
    custrel_test::WriteBytes(folder + "/rows.txt", c.rows);
    EXPECT_EQ(Restore("shop", c.table, folder), 0);
    EXPECT_EQ(State("shop"), before);
  }
  EXPECT_EQ(server.Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='shop';"),
            "2\n");
  const std::string log = session.Log();
  EXPECT_NE(log.find("ERROR\t"), std::string::npos);
  EXPECT_NE(log.find("Cannot restore the table shop.plain"), std::string::npos) << log;
  EXPECT_NE(log.find("longer than 255 bytes"), std::string::npos) << log;
}

TEST_F(MySQLTest, FailedLogonLeavesNoDumpFolderAndNoPassword) {
  // A generated name is used only to learn which folder temporary files go to. The probe is
  // removed before the first listing, or it would count as a file that was there before.
  const KString probe = GenerateTempFileName();
  std::string probeHost;
  ASSERT_TRUE(plat::ToHostPath(static_cast<const char16_t *>(probe), probeHost));
  RemoveFile(probe);
  const fs::path temp = fs::path(probeHost).parent_path();
  auto listing = [&] {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(temp)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = listing();
  // Carries a word that occurs nowhere else in the expected log, so that the search for it below
  // finds a leaked password even if its quotes were escaped.
  session.set.Password = u"wrong \"secret\"";
  Select({u"shop"});
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 0);
  EXPECT_EQ(listing(), before);
  const std::string log = session.Log();
  EXPECT_NE(log.find("ERROR\t"), std::string::npos);
  EXPECT_NE(log.find("Cannot log on to the MySQL server\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Access denied"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(session.Entry("shop"), nullptr);
  KStringArray output;
  EXPECT_EQ(session.set.IsDatabaseCompatible(output), CDirInfo::DB_NOT_ANSWERING);
}

TEST_F(MySQLTest, ConnectionLostDuringADumpFailsThatDatabaseOnly) {
  // When the archive of the first database is begun (message 103), another client holds a lock
  // on one of its tables; the dump's connection is killed while it waits for it.
  bool killed = false;
  std::thread killer;
  session.host.onMessage = [&](int code, long) {
    // A joinable thread means the lock was already set up, so the message for the second database
    // is ignored.
    if (code != 103 || killer.joinable()) return;
    custrel_test::RunShellLine("(" + server.Client() +
                               " -e 'LOCK TABLES shop.plain WRITE; SELECT SLEEP(20);' >/dev/null 2>&1 &)");
    // Waits for the SLEEP to show up, which proves that the LOCK TABLES before it has been
    // granted. The limit is 200 rounds of 25 ms, about 5 seconds plus the time of the queries.
    for (int i = 0; i < 200; ++i) {
      if (server.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                     "'SELECT SLEEP%';") == "1\n")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A thread of its own is needed because the dump goes on, and reaches the lock, only after
    // this handler returns.
    killer = std::thread([&] {
      for (int i = 0; i < 400 && !killed; ++i) {
        const std::string id = server.Sql(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE USER='backup' AND STATE LIKE "
            "'Waiting for%';");
        // Only digits and line ends count as an answer, so an error text from the client is never
        // taken for a connection number. With several lines, such as "12\n15\n", the first number
        // is used.
        if (!id.empty() && id.find_first_not_of("0123456789\n") == std::string::npos) {
          server.Sql("KILL CONNECTION " + id.substr(0, id.find('\n')) + ";");
          killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      // The lock holder is let go.
      const std::string holder = server.Sql(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%' LIMIT 1;");
      // Done whether or not the dump was killed; otherwise the lock would last until the 20-second
      // sleep ends and hold up later statements on the table.
      if (!holder.empty()) server.Sql("KILL CONNECTION " + holder.substr(0, holder.find('\n')) + ";");
    });
  };
  Select({u"shop", u"empty"});
  const int begun = session.set.RunMySQLBackup(0, items, 0);
  // Must come before the checks and before the locals go: the thread uses them by reference, and
  // destroying a joinable std::thread ends the program. If message 103 never came there is nothing
  // to join.
  if (killer.joinable()) killer.join();
  // The result counts the databases whose archive was begun, so the failed one is included; the
  // failure shows in the log and in the missing catalog entry.
  EXPECT_EQ(begun, 2);
  EXPECT_TRUE(killed);
  const std::string log = session.Log();
  EXPECT_NE(log.find("ERROR\t"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed: shop\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Database shop:"), std::string::npos) << log;
  EXPECT_NE(log.find("Database empty: 0 tables"), std::string::npos) << log;
  EXPECT_EQ(session.Entry("shop"), nullptr);
  EXPECT_NE(session.Entry("empty"), nullptr);
}

TEST_F(MySQLTest, FailedTableOfTheLibraryIsLoggedWithItsReason) {
  CExchangeDumpData data;
  data.Set = &session.set;
  ASSERT_EQ(OpenExchangeBackupArchive(&data, u"shop", u"", 0), 1);
  // The lists hold a kind, the table, the database and, in the longer one, the reason. Without a
  // reason the log must say "Unknown error".
  CMySQLBackupAPI::CStrings three, four;
  for (const char *s : {"rows", "t1", "shop"}) three.Add(s);
  for (const char *s : {"rows", "t2", "shop", "Table is marked as crashed"}) four.Add(s);
  EXPECT_EQ(CDirInfo::MySQLBackupCallback(0, "t1", "/nowhere", &three, &data), 1);
  EXPECT_EQ(CDirInfo::MySQLBackupCallback(0, "t2", "/nowhere", &four, &data), 1);
  const std::string empty = session.dir.File("emptyfolder");
  fs::create_directories(empty);
  // Here the call reports 1 instead of 0, but the folder holds no files; the table must still be
  // logged as failed.
  EXPECT_EQ(CDirInfo::MySQLBackupCallback(1, "t3", empty.c_str(), &four, &data), 1);
  const std::string log = session.Log();
  EXPECT_NE(log.find("Failed: shop\\t1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Unknown error\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Table is marked as crashed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed: shop\\t3\r\n"), std::string::npos) << log;
  EXPECT_EQ(data.ItemCount, 0u);
  // The test opened this archive itself, outside a backup run, so it also has to close and remove
  // it.
  data.Item.CloseAndRemove();
}

TEST_F(MySQLTest, RestoreRunHandsTheArchivesToTheHostWhichRestoresEveryTable) {
  Select({u"shop", u"empty"});
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 2);
  const std::string before = State("shop");
  ASSERT_EQ(server.Sql("DROP DATABASE shop; DROP DATABASE empty;"), "");
  HostRestoresTables();
  CRestoreInfo request;
  Request(request, {"shop", "empty"});
  session.Log();
  // Mind the opposite senses: RunMySQLRestore gives 0 for success and 1 for failure, while
  // RestoreMySQLTable gives 1 for success.
  EXPECT_EQ(session.set.RunMySQLRestore(request), 0) << session.Log();
  // One file per database in the restore folder, numbered in the order of the request's files,
  // and the folder gone afterwards.
  ASSERT_EQ(handed.size(), 2u);
  const std::string folder = handed[0].substr(0, handed[0].rfind('\\'));
  EXPECT_EQ(handed[0], folder + "\\0.dat");
  EXPECT_EQ(handed[1], folder + "\\1.dat");
  std::string hostFolder;
  ASSERT_TRUE(plat::ToHostPath(FromUtf8(folder), hostFolder));
  EXPECT_FALSE(fs::exists(hostFolder));
  EXPECT_EQ(State("shop"), before);
  EXPECT_EQ(tableResults.size(), 2u);
  // The empty database's archive holds its opening records only.
  EXPECT_NE(readerLines[1].find("3 'empty'"), std::string::npos) << readerLines[1];
  EXPECT_EQ(readerLines[1].find("\n1 "), std::string::npos) << readerLines[1];
  EXPECT_EQ(databaseResults["empty"], 1);
  // Asks the server itself, since the stored result is only what the connector reported.
  EXPECT_EQ(server.Sql("SHOW DATABASES LIKE 'empty';"), "empty\n");
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();
}

TEST_F(MySQLTest, TableThatFailsInTheRestoreRunIsLeftAsItWasAndFailsTheRun) {
  Select({u"shop"});
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  // A change after the backup shows whether the table was replaced.
  ASSERT_EQ(server.Sql("UPDATE shop.plain SET h = 'changed' WHERE n < 10;"), "");
  // Taken after the update, so it holds the nine changed rows, n from 1 to 9. The other table
  // still equals its backup, so one comparison shows that it was restored and that plain was left
  // alone.
  const std::string before = State("shop");
  HostRestoresTables([](const std::string &table, const std::string &folder) {
    if (table == "plain") custrel_test::WriteBytes(folder + "/rows.txt", "1\tx\textra\n");
  });
  CRestoreInfo request;
  Request(request, {"shop"});
  EXPECT_EQ(session.set.RunMySQLRestore(request), 1);
  EXPECT_EQ(tableResults["plain"], 0);
  EXPECT_EQ(tableResults[kOddTable], 1);
  EXPECT_EQ(State("shop"), before);
  EXPECT_NE(session.Log().find("Cannot restore the table shop.plain"), std::string::npos);
}

TEST_F(MySQLTest, ArchiveWithAMissingVolumeReachesNoTable) {
  Select({u"shop", u"empty"});
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 2);
  session.Log();
  COracleBackedUpFileInfo *entry = session.Entry("shop");
  ASSERT_NE(entry, nullptr);
  // With a single volume, removing the file ending in ".0" takes away the whole archive.
  ASSERT_EQ(entry->VolumeCount, 1);
  const std::string volume = session.dir.File("remote/" + NarrowAscii(entry->ArchiveName) + ".0");
  const std::string original = custrel_test::ReadBytes(volume);
  const std::string before = State("shop");
  struct Case {
    const char *what;
    unsigned answer;  // to the question about missing archives: 5 goes on, 3 gives up
    size_t handed;    // the archives handed to the host: only the empty database's, or none
  };
  const Case cases[] = {
      {"the host goes on without the volume", 5, 1},
      {"the host gives up", 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(volume);
    // The handler only appends to these lists, so results of the case before would spoil the
    // counts.
    handed.clear();
    tableResults.clear();
    HostRestoresTables();
    // Code 9 is the question about missing archives; other messages get 1. The lambda refers to
    // the loop's case, so it must not be kept after the loop, which is why it is reset below.
    session.host.answer = [&c](int code, long) { return code == 9 ? c.answer : 1u; };
    CRestoreInfo request;
    Request(request, {"shop", "empty"});
    EXPECT_EQ(session.set.RunMySQLRestore(request), 1);
    EXPECT_EQ(handed.size(), c.handed);
    if (!handed.empty()) {
      // The last six characters are the separator and the file name. The empty database keeps its
      // number 1 although number 0 was never handed over.
      EXPECT_EQ(handed[0].substr(handed[0].size() - 6), "\\1.dat");
    }
    EXPECT_TRUE(tableResults.empty());
    EXPECT_EQ(State("shop"), before);
    // Puts the volume back, so that the next case starts from a complete backup and can remove it
    // again.
    ASSERT_TRUE(custrel_test::WriteBytes(volume, original));
  }
  session.host.answer = nullptr;
  EXPECT_NE(session.Log().find("The archive of the database shop was not restored"),
            std::string::npos);
}

}  // namespace
