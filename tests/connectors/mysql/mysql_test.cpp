// MySQL sets against a private MariaDB server: two databases (one empty) backed up into item
// archives, read back by the independent reader, the database dropped and restored table by
// table as the host does, CHECKSUM TABLE equal; every column type and awkward names; a failed
// logon, a server connection that goes away during a dump, a table restore that fails; the
// restore run that hands the restored archives to the host, and archives that come back only in
// part.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors/mysqlbackup.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/itemarchive.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/dynlib.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "support/item_session.h"
#include "support/mariadb_server.h"
#include "support/net_tools.h"
#include "support/tool_scripts.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::ItemSession;
using custrel_test::MariaDBServer;
using custrel_test::NarrowAscii;

const char kPassword[] = "p'w \"x\\ -p";

std::string Quote(const std::string &name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

KString FromUtf8(const std::string &text) {
  return KString(CImmutableUNICODEString(text.c_str(), 65001));
}

const std::string kOddTable = "it's \"odd\" `name` \xc3\xbc\xe6\xbc\xa2";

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

// A database that uses what a server holds beside its tables' rows: a sequence that a default
// takes values from, a foreign key, triggers (two on one event, in their order), a procedure, a
// function, a view on a view that uses the function, an event, a system-versioned table with its
// history, and columns that are invisible, of the types UUID, INET4, INET6, BIT and POINT, and
// generated. Its own character set and comment differ from the server's.
const char kMarket[] = R"(
DROP DATABASE IF EXISTS market;
CREATE DATABASE market CHARACTER SET latin1 COMMENT 'the shop''s ledger';
USE market;
CREATE SEQUENCE order_numbers START WITH 100 INCREMENT BY 5;
SELECT NEXTVAL(order_numbers), NEXTVAL(order_numbers);
CREATE TABLE parent (id INT PRIMARY KEY, name VARCHAR(30)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE child (
  id INT PRIMARY KEY DEFAULT NEXTVAL(order_numbers),
  parent INT,
  created TIMESTAMP(6) INVISIBLE DEFAULT CURRENT_TIMESTAMP(6),
  token UUID, v4 INET4, v6 INET6, flags BIT(5), place POINT NULL,
  twice INT AS (id * 2) VIRTUAL,
  CONSTRAINT child_parent FOREIGN KEY (parent) REFERENCES parent (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE audit (n INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(60)) ENGINE=InnoDB
  DEFAULT CHARSET=utf8mb4;
CREATE TABLE prices (id INT PRIMARY KEY, price DECIMAL(8,2)) ENGINE=InnoDB WITH SYSTEM VERSIONING;
CREATE TRIGGER child_added AFTER INSERT ON child FOR EACH ROW
  INSERT INTO audit (what) VALUES (CONCAT('child ', NEW.id, ' für ', NEW.parent));
CREATE TRIGGER child_added_too AFTER INSERT ON child FOR EACH ROW
  INSERT INTO audit (what) VALUES ('second');
CREATE TRIGGER parent_named BEFORE UPDATE ON parent FOR EACH ROW SET NEW.name = TRIM(NEW.name);
INSERT INTO parent VALUES (1, 'Müller'), (2, 'Łukasz');
INSERT INTO child (id, parent, created, token, v4, v6, flags, place) VALUES
  (1, 1, '2024-02-29 12:00:00.123456', 'e0e1c1a2-0252-11f2-aeac-02fc00000001', '10.0.0.1',
   '2001:db8::1', b'10101', POINT(1, 2)),
  (2, 2, '2024-03-01 00:00:00', NULL, NULL, NULL, NULL, NULL);
INSERT INTO prices VALUES (1, 9.99), (2, 5.00);
UPDATE prices SET price = 10.49 WHERE id = 1;
DELETE FROM prices WHERE id = 2;
DELIMITER //
CREATE PROCEDURE add_parent(IN n INT, IN label VARCHAR(30)) BEGIN INSERT INTO parent VALUES (n, label); END//
CREATE FUNCTION doubled(n INT) RETURNS INT DETERMINISTIC RETURN n * 2//
DELIMITER ;
CREATE VIEW parents AS SELECT id, doubled(id) AS twice, name FROM parent;
CREATE VIEW named_parents AS SELECT name FROM parents WHERE name <> 'ä';
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM audit;
)";

class MySQLTest : public ::testing::Test {
 protected:
  // One server for the program: the connector reads where the server is once per process.
  static void SetUpTestSuite() {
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
    const std::string out = server.Sql(kSchema, &rc);
    ASSERT_EQ(rc, 0) << out;
    pConfDB->SetValue(u"MySQLBackupModuleFolder",
                      custrel_test::DefaultDrivePath(CUSTREL_MYSQL_MODULE_FOLDER).c_str());
    session.set.Database.DatabaseType = u"MYSQL";
    session.set.UserName = u"backup";
    session.set.Password = FromUtf8(kPassword);
  }
  void TearDown() override { custrel::platform::SetPrivateTempBase(nullptr); }
  void Select(std::initializer_list<const char16_t *> names) {
    for (const char16_t *name : names) items.Add(new COracleTableSpaceInfo(name, u"ONLINE"));
  }
  // The checksums and definitions of the database's tables, one line each.
  std::string State(const std::string &database) {
    std::string out;
    for (const std::string &table : {kOddTable, std::string("plain")}) {
      const std::string name = Quote(database) + "." + Quote(table);
      out += server.Sql("CHECKSUM TABLE " + name + " EXTENDED; SHOW CREATE TABLE " + name + ";");
    }
    return out;
  }
  // Extracts the archive of a database; the folder of each table's dump files by table name.
  std::map<std::string, std::string> Extract(const std::string &database, std::string &lines) {
    COracleBackedUpFileInfo *entry = session.Entry(database);
    std::map<std::string, std::string> tables;
    if (entry == nullptr) return tables;
    const std::string target = session.dir.File("restore/" + database);
    lines = session.Read(NarrowAscii(entry->ArchiveName), entry->VolumeCount, target);
    // The database's own files (its options and objects) stand beside the tables' folders.
    if (fs::exists(target))
      for (const auto &folder : fs::directory_iterator(target))
        if (folder.is_directory())
          tables[folder.path().filename().string()] = folder.path().string();
    return tables;
  }
  // Backs up the database alone and extracts its archive: the folders of its tables' dump files.
  std::map<std::string, std::string> BackUpAndExtract(const char16_t *database) {
    Select({database});
    EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
    std::string lines;
    const std::map<std::string, std::string> tables = Extract(NarrowAscii(database), lines);
    EXPECT_FALSE(tables.empty()) << lines;
    return tables;
  }
  // The database's own part of an extracted archive, the file alone in a folder of its own (as
  // the host gets it); empty when the archive has none.
  std::string DatabasePart(const std::string &extracted, const std::string &file) {
    if (!fs::exists(extracted + "/" + file)) return std::string();
    const std::string folder = extracted + "." + file;
    fs::create_directories(folder);
    fs::copy_file(extracted + "/" + file, folder + "/" + file,
                  fs::copy_options::overwrite_existing);
    return folder;
  }
  // mariadb-dump of the database with its routines, triggers and events.
  std::string Dump(const std::string &database) {
    return custrel_test::RunShellLine(
        "mariadb-dump --no-defaults -uroot --socket='" + server.Socket() +
        "' --routines --triggers --events --skip-dump-date " + database + " 2>&1");
  }
  // The market's state beside what mariadb-dump shows: the history of its versioned table.
  std::string History() {
    return server.Sql(
        "SELECT id, price, row_start, row_end FROM market.prices FOR SYSTEM_TIME ALL ORDER BY "
        "row_start, id;");
  }
  // The market's foreign key refuses a child without its parent.
  bool ChildNeedsItsParent() {
    return server.Sql("INSERT INTO market.child (id, parent) VALUES (77, 99);")
               .find("ERROR 1452") != std::string::npos;
  }
  // The tables that restores made under names of their own and left in the market.
  std::string ScratchTables() {
    return server.Sql(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        "'market' AND TABLE_NAME LIKE 'restore%';");
  }
  void MakeMarket() {
    int rc = 0;
    const std::string out = server.Sql(kMarket, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  int Restore(const std::string &database, const std::string &table, const std::string &folder) {
    const std::u16string windows = pf::FromHostPath(folder);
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
    for (const char *database : databases) {
      COracleBackedUpFileInfo *entry = session.Entry(database);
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
  void HostRestoresTables(
      std::function<void(const std::string &table, const std::string &folder)> damage = {}) {
    session.host.onMessage = [this, damage](int code, long parameter) {
      if (code != 211) return;
      const KStringArray &list = *reinterpret_cast<const KStringArray *>(parameter);
      for (int i = 0; i < list.GetSize(); ++i) {
        handed.push_back(NarrowAscii(list[i]));
        std::string file;
        ASSERT_TRUE(pf::ToHostPath(static_cast<const char16_t *>(list[i]), file));
        const std::string target = session.dir.File("tables/" + std::to_string(handed.size()));
        const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
        const std::string lines = custrel_test::RunShellLine(
            "python3 '" + std::string(source != nullptr ? source : ".") +
            "/tools/read_item_archive.py' --extract '" + target + "' --stream '" + file + "' 2>&1");
        readerLines.push_back(lines);
        const size_t at = lines.find("\n3 '");
        ASSERT_NE(at, std::string::npos) << lines;
        const std::string database = lines.substr(at + 4, lines.find("'\n", at + 4) - at - 4);
        // A database without tables is made by a restore without a table name; so are its
        // options, before the tables, and its objects, after them.
        if (!fs::exists(target)) {
          databaseResults[database] = Restore(database, "", target);
          continue;
        }
        const std::string options = DatabasePart(target, "database.txt");
        if (!options.empty()) databaseResults[database] = Restore(database, "", options);
        // The sequences first, as the archive has them: a table's default may use one.
        std::vector<fs::path> folders;
        for (const auto &folder : fs::directory_iterator(target))
          if (folder.is_directory()) folders.push_back(folder.path());
        std::stable_partition(folders.begin(), folders.end(), [](const fs::path &folder) {
          return fs::exists(folder / "sequence.txt");
        });
        for (const fs::path &folder : folders) {
          const std::string table = folder.filename().string();
          if (damage) damage(table, folder.string());
          tableResults[table] = Restore(database, table, folder.string());
        }
        const std::string objects = DatabasePart(target, "objects.txt");
        if (!objects.empty()) objectResults[database] = Restore(database, "", objects);
      }
    };
  }

  static MariaDBServer *shared;
  MariaDBServer &server = *shared;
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
  std::map<std::string, int> tableResults, databaseResults, objectResults;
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
  EXPECT_EQ(log.find("p'w"), std::string::npos);

  std::string lines;
  EXPECT_TRUE(Extract("empty", lines).empty());
  EXPECT_EQ(lines.substr(0, 20), "16 \n3 'empty'\n4 ''\n5");
  EXPECT_EQ(lines.find("\n1 "), std::string::npos) << lines;
  const std::map<std::string, std::string> tables = Extract("shop", lines);
  ASSERT_EQ(tables.size(), 2u) << lines;
  ASSERT_EQ(tables.count(kOddTable), 1u) << lines;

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

// A backup run logs on once: the compatibility check, the listing and the backup share the
// log-on that the run keeps from its begin to its end (the table checks of the dump make their
// own connections, as in a backup alone). Outside a run each step logs on by itself.
TEST_F(MySQLTest, ABackupRunLogsOnOnce) {
  ASSERT_EQ(server.Sql("SET GLOBAL userstat = 1;"), "");
  // The connections that the set's account has made so far.
  auto connections = [this] {
    const std::string out = server.Sql(
        "SELECT TOTAL_CONNECTIONS FROM information_schema.USER_STATISTICS WHERE USER = 'backup';");
    return out.empty() ? 0 : std::stoi(out);
  };
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(CDirInfo::DB_MYSQL);
  ASSERT_NE(functions.BeginBackupRun, nullptr);
  ASSERT_NE(functions.EndBackupRun, nullptr);
  Select({u"shop"});
  int before = connections();
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  const int backupAlone = connections() - before;
  EXPECT_GE(backupAlone, 1);

  KStringArray output;
  ClassLinkList2<COracleTableSpaceInfo> listed;
  before = connections();
  functions.BeginBackupRun(session.set);
  EXPECT_EQ(session.set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);
  EXPECT_EQ(session.set.GetListOfTablespaces(listed), 1);
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  functions.EndBackupRun(session.set);
  EXPECT_EQ(connections() - before, backupAlone);
  // The run's end logs off (the server ends the connection's thread a moment later).
  std::string open;
  for (int i = 0; i < 200 && open != "0\n"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = server.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'backup';");
  }
  EXPECT_EQ(open, "0\n");

  before = connections();
  EXPECT_EQ(session.set.IsDatabaseCompatible(output), CDirInfo::DB_COMPATIBLE);
  EXPECT_EQ(session.set.GetListOfTablespaces(listed), 1);
  EXPECT_EQ(connections() - before, 2);
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();
}

TEST_F(MySQLTest, FailedTableRestoreLeavesTheTableAsItWas) {
  const std::map<std::string, std::string> tables = BackUpAndExtract(u"shop");
  ASSERT_EQ(tables.count("plain"), 1u);
  const std::string before = State("shop");
  struct Case {
    const char *what;
    std::string rows;  // the rows file of the dump, damaged
    std::string table;
  };
  const Case cases[] = {
      {"a row with a field too many", "1\tx\textra\n", "plain"},
      {"a value the column cannot take", "notanumber\tx\n", "plain"},
      {"a name over 255 bytes", "1\tx\n", std::string(256, 'n')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = session.dir.File("damaged");
    fs::create_directories(folder);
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
  const KString probe = GenerateTempFileName();
  std::string probeHost;
  ASSERT_TRUE(pf::ToHostPath(static_cast<const char16_t *>(probe), probeHost));
  RemoveFile(probe);
  const fs::path temp = fs::path(probeHost).parent_path();
  auto listing = [&] {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(temp)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = listing();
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
    if (code != 103 || killer.joinable()) return;
    custrel_test::RunShellLine(
        "(" + server.Client() +
        " -e 'LOCK TABLES shop.plain WRITE; SELECT SLEEP(20);' >/dev/null 2>&1 &)");
    for (int i = 0; i < 200; ++i) {
      if (server.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                     "'SELECT SLEEP%';") == "1\n")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    killer = std::thread([&] {
      for (int i = 0; i < 400 && !killed; ++i) {
        const std::string id = server.Sql(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE USER='backup' AND STATE LIKE "
            "'Waiting for%';");
        if (!id.empty() && id.find_first_not_of("0123456789\n") == std::string::npos) {
          server.Sql("KILL CONNECTION " + id.substr(0, id.find('\n')) + ";");
          killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      // The lock holder is let go.
      const std::string holder = server.Sql(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%' LIMIT 1;");
      if (!holder.empty())
        server.Sql("KILL CONNECTION " + holder.substr(0, holder.find('\n')) + ";");
    });
  };
  Select({u"shop", u"empty"});
  const int begun = session.set.RunMySQLBackup(0, items, 0);
  if (killer.joinable()) killer.join();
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
  CMySQLBackupAPI::CStrings three, four;
  for (const char *s : {"rows", "t1", "shop"}) three.Add(s);
  for (const char *s : {"rows", "t2", "shop", "Table is marked as crashed"}) four.Add(s);
  EXPECT_EQ(CDirInfo::MySQLBackupCallback(0, "t1", "/nowhere", &three, &data), 1);
  EXPECT_EQ(CDirInfo::MySQLBackupCallback(0, "t2", "/nowhere", &four, &data), 1);
  const std::string empty = session.dir.File("emptyfolder");
  fs::create_directories(empty);
  EXPECT_EQ(CDirInfo::MySQLBackupCallback(1, "t3", empty.c_str(), &four, &data), 1);
  const std::string log = session.Log();
  EXPECT_NE(log.find("Failed: shop\\t1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Unknown error\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Table is marked as crashed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed: shop\\t3\r\n"), std::string::npos) << log;
  EXPECT_EQ(data.ItemCount, 0u);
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
  EXPECT_EQ(session.set.RunMySQLRestore(request), 0) << session.Log();
  // One file per database in the restore folder, numbered in the order of the request's files,
  // and the folder gone afterwards.
  ASSERT_EQ(handed.size(), 2u);
  const std::string folder = handed[0].substr(0, handed[0].rfind('\\'));
  EXPECT_EQ(handed[0], folder + "\\0.dat");
  EXPECT_EQ(handed[1], folder + "\\1.dat");
  std::string hostFolder;
  ASSERT_TRUE(pf::ToHostPath(FromUtf8(folder), hostFolder));
  EXPECT_FALSE(fs::exists(hostFolder));
  EXPECT_EQ(State("shop"), before);
  EXPECT_EQ(tableResults.size(), 2u);
  // The empty database's archive holds its opening records only.
  EXPECT_NE(readerLines[1].find("3 'empty'"), std::string::npos) << readerLines[1];
  EXPECT_EQ(readerLines[1].find("\n1 "), std::string::npos) << readerLines[1];
  EXPECT_EQ(databaseResults["empty"], 1);
  EXPECT_EQ(server.Sql("SHOW DATABASES LIKE 'empty';"), "empty\n");
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();
}

TEST_F(MySQLTest, TableThatFailsInTheRestoreRunIsLeftAsItWasAndFailsTheRun) {
  Select({u"shop"});
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  // A change after the backup shows whether the table was replaced.
  ASSERT_EQ(server.Sql("UPDATE shop.plain SET h = 'changed' WHERE n < 10;"), "");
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
    handed.clear();
    tableResults.clear();
    HostRestoresTables();
    session.host.answer = [&c](int code, long) { return code == 9 ? c.answer : 1u; };
    CRestoreInfo request;
    Request(request, {"shop", "empty"});
    EXPECT_EQ(session.set.RunMySQLRestore(request), 1);
    EXPECT_EQ(handed.size(), c.handed);
    if (!handed.empty()) {
      EXPECT_EQ(handed[0].substr(handed[0].size() - 6), "\\1.dat");
    }
    EXPECT_TRUE(tableResults.empty());
    EXPECT_EQ(State("shop"), before);
    ASSERT_TRUE(custrel_test::WriteBytes(volume, original));
  }
  session.host.answer = nullptr;
  EXPECT_NE(session.Log().find("The archive of the database shop was not restored"),
            std::string::npos);
}

TEST_F(MySQLTest, DatabaseComesBackWithItsKeysTriggersRoutinesViewsEventsAndSequences) {
  MakeMarket();
  const std::string before = Dump("market");
  ASSERT_NE(before.find("CREATE SEQUENCE"), std::string::npos) << before;
  const std::string history = History();
  Select({u"market"});
  ASSERT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  const std::string log = session.Log();
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << log;
  EXPECT_NE(log.find("Database market: 5 tables"), std::string::npos) << log;
  ASSERT_EQ(server.Sql("DROP DATABASE market;"), "");

  HostRestoresTables();
  CRestoreInfo request;
  Request(request, {"market"});
  EXPECT_EQ(session.set.RunMySQLRestore(request), 0) << session.Log();
  EXPECT_EQ(tableResults.size(), 5u);
  for (const auto &[table, result] : tableResults) EXPECT_EQ(result, 1) << table;
  EXPECT_EQ(databaseResults["market"], 1);
  EXPECT_EQ(objectResults["market"], 1);
  EXPECT_EQ(Dump("market"), before);
  EXPECT_EQ(History(), history);
  EXPECT_EQ(server.Sql("SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE "
                       "SCHEMA_NAME = 'market';"),
            "the shop's ledger\n");
  // The keys hold, the triggers fire once each, the default takes the sequence's next value.
  EXPECT_EQ(server.Sql("INSERT INTO market.child (parent) VALUES (2); SELECT COUNT(*) FROM "
                       "market.audit; SELECT MAX(id) > 105 FROM market.child;"),
            "6\n1\n");
  EXPECT_TRUE(ChildNeedsItsParent());
  EXPECT_EQ(server.Sql("DELETE FROM market.parent WHERE id = 1; SELECT COUNT(*) FROM "
                       "market.child WHERE parent = 1;"),
            "0\n");
  EXPECT_EQ(ScratchTables(), "");
}

TEST_F(MySQLTest, TablesRestoredOverTheirDatabaseKeepItWhole) {
  MakeMarket();
  const std::map<std::string, std::string> tables = BackUpAndExtract(u"market");
  ASSERT_EQ(tables.size(), 5u);
  const std::string before = Dump("market");
  // The table that others refer to, the table with a foreign key, the one with triggers.
  for (const char *table : {"order_numbers", "parent", "child", "prices"})
    EXPECT_EQ(Restore("market", table, tables.at(table)), 1) << table << session.Log();
  EXPECT_EQ(Dump("market"), before);
  EXPECT_NE(server.Sql("SHOW CREATE TABLE market.child;").find("REFERENCES `parent` (`id`)"),
            std::string::npos);
  EXPECT_EQ(server.Sql("INSERT INTO market.parent VALUES (3, 'x'); INSERT INTO market.child "
                       "(id, parent) VALUES (3, 3); SELECT COUNT(*) FROM market.audit;"),
            "6\n");
  EXPECT_TRUE(ChildNeedsItsParent());
  EXPECT_EQ(ScratchTables(), "");
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();
}

TEST_F(MySQLTest, SwapThatFailsPutsTheOldTableBackWithItsKeysAndTriggers) {
  MakeMarket();
  const std::map<std::string, std::string> tables = BackUpAndExtract(u"market");
  ASSERT_EQ(tables.size(), 5u);
  // A change after the backup shows whether a table was replaced.
  ASSERT_EQ(server.Sql("UPDATE market.parent SET name = 'changed';"), "");
  const std::string before = Dump("market");
  // A trigger that cannot be made fails the restore after the tables changed names: the parent
  // has other tables' keys referring to it, the child its own keys and triggers.
  const std::string bad =
      "TRIGGER\tbroken\t\tutf8mb4\tutf8mb4_general_ci\t\tCREATE TRIGGER "
      "broken AFTER INSERT ON %s FOR EACH ROW NOT A STATEMENT\n";
  for (const char *table : {"parent", "child"}) {
    SCOPED_TRACE(table);
    const std::string folder = session.dir.File(std::string("damaged-") + table);
    fs::copy(tables.at(table), folder, fs::copy_options::recursive);
    std::string record = bad;
    record.replace(record.find("%s"), 2, table);
    custrel_test::WriteBytes(folder + "/triggers.txt",
                             custrel_test::ReadBytes(folder + "/triggers.txt") + record);
    EXPECT_EQ(Restore("market", table, folder), 0);
    EXPECT_EQ(Dump("market"), before);
  }
  const std::string log = session.Log();
  EXPECT_NE(log.find("Cannot restore the table market.parent"), std::string::npos) << log;
  EXPECT_NE(log.find("The TRIGGER broken cannot be made"), std::string::npos) << log;
  EXPECT_TRUE(ChildNeedsItsParent());
  EXPECT_EQ(ScratchTables(), "");
}

TEST_F(MySQLTest, ForgedObjectRecordsRunNoOtherStatement) {
  const std::map<std::string, std::string> tables = BackUpAndExtract(u"shop");
  ASSERT_EQ(tables.count("plain"), 1u);
  const std::string before = State("shop");
  struct Case {
    const char *what;
    const char *file;
    std::string content;
    std::string table;  // empty: the database's own folder
  };
  const std::string drop = "DROP TABLE shop.plain";
  const Case cases[] = {
      {"an object that is no CREATE", "objects.txt",
       "VIEW\tv\t\tutf8mb4\tutf8mb4_general_ci\t\t" + drop + "\n", ""},
      {"an object of an unknown kind", "objects.txt",
       "TABLE\tv\t\tutf8mb4\tutf8mb4_general_ci\t\tCREATE TABLE shop.x (n INT)\n", ""},
      {"a trigger that is no CREATE", "triggers.txt",
       "TRIGGER\tt\t\tutf8mb4\tutf8mb4_general_ci\t\t" + drop + "\n", "plain"},
      {"options of another database", "database.txt", "CREATE DATABASE `other`", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = session.dir.File("forged");
    fs::remove_all(folder);
    if (c.table.empty())
      fs::create_directories(folder);
    else
      fs::copy(tables.at(c.table), folder, fs::copy_options::recursive);
    custrel_test::WriteBytes(folder + "/" + c.file, c.content);
    EXPECT_EQ(Restore("shop", c.table, folder), 0);
    EXPECT_EQ(State("shop"), before);
  }
  EXPECT_EQ(server.Sql("SHOW DATABASES LIKE 'other';"), "");
}

TEST_F(MySQLTest, TableWhoseRowsCannotComeBackFailsTheBackup) {
  // Rows that a CHECK constraint of their own table refuses (taken in while the checks were
  // off) do not load again: the backup says so instead of "Succeeded".
  ASSERT_EQ(server.Sql("CREATE TABLE shop.checked (n INT PRIMARY KEY, CONSTRAINT positive CHECK "
                       "(n > 0)); SET SESSION check_constraint_checks = 0; INSERT INTO "
                       "shop.checked VALUES (1), (-1);"),
            "");
  Select({u"shop"});
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  const std::string log = session.Log();
  EXPECT_NE(session.set.IsProcessHasErrors(), 0) << log;
  EXPECT_NE(log.find("Failed: shop\\checked\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot be restored"), std::string::npos) << log;
  EXPECT_NE(log.find("Table shop\\plain: "), std::string::npos) << log;
}

TEST_F(MySQLTest, DatabaseThatTheServerDoesNotHaveFailsTheBackup) {
  session.set.TablespacesToBackup = u"shop;nosuch";
  Select({u"shop"});  // the run's listing had only this one
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  std::string log = session.Log();
  EXPECT_NE(session.set.IsProcessHasErrors(), 0) << log;
  EXPECT_NE(log.find("ERROR\tFailed: nosuch\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Database shop: 2 tables"), std::string::npos) << log;
  // Named to the library itself, it fails the same way.
  CDirInfo::FreeListOfTablespaces(items);
  Select({u"gone"});
  session.set.TablespacesToBackup = u"";
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  log = session.Log();
  EXPECT_NE(log.find("Failed: gone\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("The server has no database gone"), std::string::npos) << log;
  EXPECT_EQ(session.Entry("gone"), nullptr);
}

TEST_F(MySQLTest, DumpFolderOfARunThatDiedGoesWithTheNextRun) {
  // Two earlier runs' dump folders with a table's rows: one of a run that died, one of a run
  // that is still at work (its lock held on another thread).
  std::string dumps;
  ASSERT_TRUE(pf::ToHostPath(pf::GetPrivateTempFolder() + u"mysql-dumps", dumps));
  for (const char *run : {"dead", "alive"}) {
    fs::create_directories(dumps + "/" + run + "/0");
    custrel_test::WriteBytes(dumps + "/" + run + "/0/rows.txt", "1\tsecret\n");
  }
  std::atomic<int> state{0};
  std::thread holder([&] {
    CLockSemaphore lock(u"custrel-mysql-dump-alive", 0);
    if (lock.Lock(5000) == 0) return;
    state = 1;
    while (state == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.UnLock();
  });
  while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Select({u"shop"});
  EXPECT_EQ(session.set.RunMySQLBackup(0, items, 0), 1);
  state = 2;
  holder.join();
  EXPECT_EQ(session.set.IsProcessHasErrors(), 0) << session.Log();
  EXPECT_FALSE(fs::exists(dumps + "/dead"));
  EXPECT_TRUE(fs::exists(dumps + "/alive/0/rows.txt"));
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(dumps)) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{dumps + "/alive"});
  fs::remove_all(dumps);
}

// A server that asks for a file in answer to an ordinary statement gets nothing: the listing's
// and the dump's connection do not offer LOCAL INFILE at all, and the restore's offers only the
// file that the library itself names in its LOAD DATA.
TEST(MySQLLocalInfileTest, ServerThatAsksForAFileGetsNothing) {
  custrel_test::TextTempFolder dir("mysql_infile");
  ASSERT_TRUE(dir.ok());
  const std::string secret = dir.File("secret");
  ASSERT_TRUE(custrel_test::WriteBytes(secret, "the key is 1234\n"));
  custrel_test::BackgroundProgram server(
      "python3 " + custrel_test::Quoted(custrel_test::ToolPath("mysql_infile_server.py")) + " " +
          custrel_test::Quoted(dir.path()) + " " + custrel_test::Quoted(secret),
      dir.File("server.log"));
  for (int i = 0; i < 2000 && !fs::exists(dir.File("port")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string port = custrel_test::ReadBytes(dir.File("port"));
  ASSERT_FALSE(port.empty()) << custrel_test::ReadBytes(dir.File("server.log"));
  void *module = pf::LoadModule(
      pf::FromHostPath(std::string(CUSTREL_MYSQL_MODULE_FOLDER) + "/libcustrelmysql.so").c_str());
  void *symbol = pf::ModuleSymbol(module, CUSTREL_MYSQL_BACKUP_ENTRY);
  ASSERT_NE(symbol, nullptr);
  CreateMySQLBackupAPIFunction create = nullptr;
  std::memcpy(&create, &symbol, sizeof symbol);
  {
    std::unique_ptr<CMySQLBackupAPI> api(create());
    ASSERT_EQ(api->Logon("u", "p", 0, "127.0.0.1", static_cast<unsigned>(std::stoi(port)), nullptr,
                         nullptr),
              1)
        << api->GetLastError();
    CMySQLBackupAPI::CStrings names;
    EXPECT_EQ(api->GetDatabaseList(names), 0);
    EXPECT_EQ(api->RestoreTable("db", "", ""), 0);
    EXPECT_NE(std::string(api->GetLastError()).find("did not offer"), std::string::npos)
        << api->GetLastError();
  }
  std::string report;
  for (int i = 0; i < 500; ++i) {
    report = custrel_test::ReadBytes(dir.File("report"));
    if (std::count(report.begin(), report.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The connections end in any order; each line names its own.
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"1 local=0 sent=0", "2 local=1 sent=0"})) << report;
}

}  // namespace
