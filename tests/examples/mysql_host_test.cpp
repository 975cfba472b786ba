// The example host as a user runs it, against a private MariaDB server: small databases (awkward
// names among them, one without tables) backed up into a disk destination, dropped, restored
// from the destination alone, and CHECKSUM TABLE equal; the password from the environment and
// from a file, never from the command line; a wrong password fails the run without showing it; an
// archive cut short in the destination restores no part of a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/mariadb_server.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using custrel_test::MariaDBServer;
using custrel_test::ReadBytes;
using custrel_test::RunShellLine;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

const char kPassword[] = "s3cr'et \"pw\" $HOME";

const char kSchema[] = R"(
CREATE DATABASE store CHARACTER SET utf8mb4;
CREATE DATABASE nothing;
CREATE TABLE store.`line "items" ``x`` ü` (
  id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2), at DATETIME(3), raw VARBINARY(16),
  note TEXT NULL
) ENGINE=InnoDB;
INSERT INTO store.`line "items" ``x`` ü` SELECT seq, CONCAT('Ware ', seq, ' 漢'), seq / 7,
  TIMESTAMP '2024-02-29 12:00:00' + INTERVAL seq SECOND, UNHEX(MD5(seq)),
  IF(seq % 3 = 0, NULL, 'a\tb\nc\\d') FROM store.seq_1_to_2000;
CREATE TABLE store.counts (n INT PRIMARY KEY) ENGINE=MyISAM;
INSERT INTO store.counts SELECT seq FROM store.seq_1_to_500;
CREATE DATABASE `odd ``db`` "x" ü`;
CREATE TABLE `odd ``db`` "x" ü`.t (k VARCHAR(10) PRIMARY KEY, v DOUBLE);
INSERT INTO `odd ``db`` "x" ü`.t VALUES ('a', 1.5), ('b', NULL);
CREATE USER 'hostuser'@'localhost' IDENTIFIED BY 's3cr\'et "pw" $HOME';
GRANT ALL PRIVILEGES ON *.* TO 'hostuser'@'localhost';
)";

class MySQLHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MariaDBServer::Installed()) GTEST_SKIP() << "mariadbd is not installed";
    server = std::make_unique<MariaDBServer>();
    ASSERT_TRUE(server->Ready()) << server->Diagnostics();
    ASSERT_TRUE(dir.ok());
    int rc = 0;
    ASSERT_EQ(server->Sql(kSchema, &rc), "");
    ASSERT_EQ(rc, 0);
    // The host's stores, locks and temporary files are this test's own.
    fs::create_directories(dir.File("tmp"));
    setenv("TMPDIR", dir.File("tmp").c_str(), 1);
    setenv("CUSTREL_REGISTRY_DIR", dir.File("registry").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    const std::string prefix = "mysqlhost-" + std::to_string(getpid()) + "-";
    setenv("CUSTREL_LOCK_PREFIX", prefix.c_str(), 1);
    unsetenv("CUSTREL_DATA_DIR");
  }
  void TearDown() override {
    unsetenv("CUSTREL_MYSQL_PASSWORD");
    unsetenv("TMPDIR");
  }
  // The host's command with its exit code; what it printed, both streams.
  std::string Host(const std::string &arguments, int &rc) {
    const std::string line = std::string("'") + CUSTREL_MYSQL_HOST_FILE + "' " + arguments +
                             " --destination '" + dir.File("destination") + "' --data '" +
                             dir.File("data") + "' --socket '" + server->Socket() +
                             "' --user hostuser --quiet 2>&1";
    return RunShellLine(line, &rc);
  }
  // Backs up the database "store"; its archive's volume, the largest file of the destination
  // (empty when the backup failed).
  fs::path BackUpStore() {
    setenv("CUSTREL_MYSQL_PASSWORD", kPassword, 1);
    int rc = -1;
    const std::string out = Host("backup --database store", rc);
    EXPECT_EQ(rc, 0) << out;
    fs::path volume;
    if (rc != 0) return volume;
    for (const auto &entry : fs::directory_iterator(dir.File("destination")))
      if (volume.empty() || entry.file_size() > fs::file_size(volume)) volume = entry.path();
    return volume;
  }
  std::string Checksums() {
    return server->Sql(
        "CHECKSUM TABLE store.`line \"items\" ``x`` ü`, store.counts, `odd ``db`` \"x\" ü`.t "
        "EXTENDED;");
  }

  std::unique_ptr<MariaDBServer> server;
  TextTempFolder dir{"custrel_mysqlhost"};
};

TEST_F(MySQLHostTest, BacksUpDropsAndRestoresTheDatabases) {
  const std::string before = Checksums();
  ASSERT_NE(before.find("store.counts"), std::string::npos) << before;
  setenv("CUSTREL_MYSQL_PASSWORD", kPassword, 1);
  int rc = -1;
  std::string out =
      Host("backup --database store --database nothing --database 'odd `db` \"x\" ü'", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("session result: 2906"), std::string::npos) << out;
  EXPECT_NE(out.find("Database store: 2 tables"), std::string::npos) << out;
  EXPECT_NE(out.find("Database nothing: 0 tables"), std::string::npos) << out;
  ASSERT_EQ(server->Sql(
                "DROP DATABASE store; DROP DATABASE nothing; DROP DATABASE `odd ``db`` \"x\" ü`;"),
            "");

  // The restore takes the password from a file, and the set's catalogs from the destination: the
  // data folder is gone.
  fs::remove_all(dir.File("data"));
  unsetenv("CUSTREL_MYSQL_PASSWORD");
  ASSERT_TRUE(WriteBytes(dir.File("password"), std::string(kPassword) + "\n"));
  out = Host("restore --password-file '" + dir.File("password") + "'", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("3 table(s) restored, 0 failed"), std::string::npos) << out;
  EXPECT_EQ(Checksums(), before);
  EXPECT_EQ(server->Sql("SHOW DATABASES LIKE 'nothing';"), "nothing\n") << out;
  // The host leaves nothing in its temporary folder, and nothing shows the password.
  for (const auto &entry : fs::recursive_directory_iterator(dir.File("tmp")))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  for (const auto &entry : fs::recursive_directory_iterator(dir.File("data"))) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") {
      EXPECT_EQ(ReadBytes(entry.path().string()).find("s3cr"), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(out.find("s3cr"), std::string::npos) << out;
}

TEST_F(MySQLHostTest, RefusesAPasswordOnTheCommandLineAndFailsOnAWrongOne) {
  struct Case {
    const char *what;
    const char *arguments;
    const char *password;  // in the environment, or null
    int rc;
    const char *shows;
  };
  const Case cases[] = {
      {"a password option", "backup --password secret", nullptr, 2,
       "not taken from the command line"},
      {"a password option with its value", "backup --password=secret", nullptr, 2,
       "not taken from the command line"},
      {"a value with a line break", "backup --set 'a\nb'", kPassword, 2, "control character"},
      {"a wrong password", "backup --database store", "wrong secret", 1, "Cannot log on"},
      {"no session to restore from", "restore", kPassword, 1, "no session catalog"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.password != nullptr)
      setenv("CUSTREL_MYSQL_PASSWORD", c.password, 1);
    else
      unsetenv("CUSTREL_MYSQL_PASSWORD");
    int rc = -1;
    const std::string out = Host(c.arguments, rc);
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
}

TEST_F(MySQLHostTest, ArchiveCutShortInTheDestinationRestoresNoPartOfATable) {
  const fs::path volume = BackUpStore();
  ASSERT_FALSE(volume.empty());
  fs::resize_file(volume, fs::file_size(volume) * 3 / 5);
  // A change after the backup shows whether a table was replaced.
  ASSERT_EQ(server->Sql("UPDATE store.`line \"items\" ``x`` ü` SET price = 0 WHERE id < 5;"), "");
  const std::string before = Checksums();
  int rc = -1;
  const std::string out = Host("restore", rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(Checksums(), before) << out;
}

// Rewrites a volume of an item archive: its opening records stay, the records after them are
// the given ones ("tag:name" for a name, "tag=text" for bytes, "cut" for part of a header), as
// one zlib stream.
const char kRewrite[] = R"(
import struct, sys, zlib
path = sys.argv[1]
stream = zlib.decompressobj().decompress(open(path, "rb").read())
pos = 0
for _ in range(5):
    tag, length = struct.unpack_from("<IQ", stream, pos)
    pos += 12 + length
out = bytearray(stream[:pos])
for record in sys.argv[2:]:
    if record == "cut":
        out += b"\x02\x00\x00\x00\x10"
        continue
    if ":" in record:
        tag, text = record.split(":", 1)
        payload = text.encode("utf-16-le")
    else:
        tag, text = record.split("=", 1)
        payload = text.encode()
    out += struct.pack("<IQ", int(tag), len(payload)) + payload
open(path, "wb").write(zlib.compress(bytes(out)))
)";

TEST_F(MySQLHostTest, HostileArchiveGetsAClearErrorAndChangesNothing) {
  const fs::path volume = BackUpStore();
  ASSERT_FALSE(volume.empty());
  const std::string original = ReadBytes(volume.string());
  ASSERT_TRUE(WriteBytes(dir.File("rewrite.py"), kRewrite));
  const std::string before = Checksums();
  struct Case {
    const char *what;
    const char *records;
    const char *shows;
  };
  const Case cases[] = {
      {"a file name that climbs out", "1:counts 6:../../../evil 2=1", "outside a table"},
      {"a file name with a folder", "1:counts 6:sub/evil 2=1", "outside a table"},
      {"a file before any table", "6:table.sql 2=x", "outside a table"},
      {"data without a file name", "1:counts 2=x", "data without a file name"},
      {"an unknown record", "1:counts 99=x", "unknown record"},
      {"a file without its data", "1:counts 6:table.sql", "a file without its data"},
      {"a file without its data before the next table", "1:counts 6:table.sql 1:other",
       "a file without its data"},
      {"a record cut in its header", "1:counts 6:table.sql cut", "cut inside a record header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteBytes(volume.string(), original));
    RunShellLine("python3 '" + dir.File("rewrite.py") + "' '" + volume.string() + "' " + c.records);
    int rc = -1;
    const std::string out = Host("restore", rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    EXPECT_EQ(Checksums(), before);
  }
  // Nothing was written outside the host's own folders.
  for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename(), "evil") << entry.path();
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "evil"));
}

}  // namespace
