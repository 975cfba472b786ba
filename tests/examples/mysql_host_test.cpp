// The example host as a user runs it, against a private MariaDB server: small databases (awkward
// names among them, one without tables) backed up into a disk destination, dropped, restored
// from the destination alone, and CHECKSUM TABLE equal; the password from the environment and
// from a file, never from the command line; a wrong password fails the run without showing it; an
// archive cut short in the destination restores no part of a table.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  // The host's command line.
  std::string HostLine(const std::string &arguments) {
    return std::string("'") + CUSTREL_MYSQL_HOST_FILE + "' " + arguments + " --destination '" +
           dir.File("destination") + "' --data '" + dir.File("data") + "' --socket '" +
           server->Socket() + "' --user hostuser --quiet";
  }
  // The host's command with its exit code; what it printed, both streams.
  std::string Host(const std::string &arguments, int &rc) {
    return RunShellLine(HostLine(arguments) + " 2>&1", &rc);
  }
  // The host started in the background, its output in the file; its process.
  pid_t StartHost(const std::string &arguments, const std::string &output) {
    const std::string line = "exec " + HostLine(arguments) + " >'" + output + "' 2>&1";
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
      return -1;
    return pid;
  }
  // The files below a folder whose names match, as paths.
  std::vector<std::string> Find(const std::string &folder, const std::string &part) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(part) != std::string::npos)
        found.push_back(it->path().string());
    return found;
  }
  // The sessions of the destination ("YYYYMMDD_hhmmss") whose archives have no catalog there.
  std::set<std::string> SessionsWithoutCatalog() {
    std::set<std::string> archives, catalogs;
    for (const auto &entry : fs::directory_iterator(dir.File("destination"))) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 22 || name[8] != '_' || name[15] != '_') continue;
      (entry.path().extension() == ".ocf" ? catalogs : archives).insert(name.substr(0, 15));
    }
    std::set<std::string> missing;
    for (const std::string &session : archives)
      if (!catalogs.count(session)) missing.insert(session);
    return missing;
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

TEST_F(MySQLHostTest, FoldersAndArchivesAreTheUsersAlone) {
  // A backup of the whole server holds mysql.global_priv's password hashes.
  const mode_t mask = umask(022);
  setenv("CUSTREL_MYSQL_PASSWORD", kPassword, 1);
  int rc = -1;
  const std::string out = Host("backup --database mysql --database store", rc);
  umask(mask);
  ASSERT_EQ(rc, 0) << out;
  struct stat st {};
  for (const char *folder : {"data", "destination"}) {
    ASSERT_EQ(stat(dir.File(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  int files = 0;
  for (const auto &entry : fs::directory_iterator(dir.File("destination"))) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 3);  // the two databases' archives and the catalog
}

TEST_F(MySQLHostTest, RunThatWasKilledLeavesNothingForTheNext) {
  // The last database of the listing is large enough that the run is met while it dumps it,
  // once the first database's archive is in the destination.
  ASSERT_EQ(server->Sql("CREATE DATABASE zzz; CREATE TABLE zzz.rows (id INT PRIMARY KEY, v "
                        "VARCHAR(120)) ENGINE=InnoDB; INSERT INTO zzz.rows SELECT seq, "
                        "REPEAT(MD5(seq), 3) FROM zzz.seq_1_to_300000;"),
            "");
  setenv("CUSTREL_MYSQL_PASSWORD", kPassword, 1);
  const std::string tmp = dir.File("tmp");
  // A run ended by a signal removes the connector's option file on its way out.
  pid_t pid = StartHost("backup --database store --database zzz", dir.File("first.out"));
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3000 && Find(tmp, "my.cnf").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(Find(tmp, "my.cnf").size(), 1u);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(Find(tmp, "my.cnf").empty());

  // A run killed outright leaves its files where they were.
  pid = StartHost("backup --database store --database zzz", dir.File("second.out"));
  ASSERT_GT(pid, 0);
  bool met = false;
  for (int i = 0; i < 5000 && !met; ++i) {
    met = !SessionsWithoutCatalog().empty() && !Find(tmp, "rows.txt").empty();
    if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(met) << ReadBytes(dir.File("second.out"));
  EXPECT_FALSE(Find(tmp, "my.cnf").empty());

  // The next run takes them away: the dump folders, the host folders, and the archives of the
  // set's session that wrote no catalog. It begins in a later second than the killed one (whose
  // archive names it would take otherwise).
  // An archive without a catalog that no session of this set began (another set's, in the same
  // folder) stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(WriteBytes(dir.File("destination/20200101_000000_00001.dat.0"), "other"));
  int rc = -1;
  const std::string out = Host("backup --database store", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Find(tmp, "rows.txt").empty());
  EXPECT_TRUE(Find(tmp, "my.cnf").empty());
  EXPECT_TRUE(Find(tmp, "custrel-host-").empty());
  EXPECT_EQ(SessionsWithoutCatalog(), std::set<std::string>{"20200101_000000"});
  const std::string log = ReadBytes(dir.File("data/Catalogs/MySQL/MySQL.log"));
  EXPECT_NE(log.find("REMOVED_FILE\t"), std::string::npos) << log;
}

TEST_F(MySQLHostTest, RestoreTakesEachDatabaseFromTheNewestSessionThatHoldsItWhole) {
  setenv("CUSTREL_MYSQL_PASSWORD", kPassword, 1);
  int rc = -1;
  std::string out = Host("backup --database store --database nothing", rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string first = Checksums();
  // A later session that holds the store but fails for a database that the server does not
  // have, and a last one that holds nothing at all.
  ASSERT_EQ(server->Sql("INSERT INTO store.counts VALUES (1000);"), "");
  const std::string second = Checksums();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  out = Host("backup --database store --database nosuch", rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ERROR\tFailed: nosuch"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  out = Host("backup --database nosuch", rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ERROR\tFailed: nosuch"), std::string::npos) << out;
  std::vector<std::string> sessions;
  for (const auto &entry : fs::directory_iterator(dir.File("destination")))
    if (entry.path().extension() == ".ocf")
      sessions.push_back(entry.path().filename().string().substr(0, 15));
  std::sort(sessions.begin(), sessions.end());
  ASSERT_EQ(sessions.size(), 3u);

  // The newest session holding a database is the second: its store comes back.
  ASSERT_EQ(server->Sql("DROP DATABASE store; DROP DATABASE nothing;"), "");
  out = Host("restore", rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(Checksums(), second) << out;
  EXPECT_EQ(server->Sql("SHOW DATABASES LIKE 'nothing';"), "") << out;

  // Without the second session's volume the first session's store comes back, and "nothing"
  // from the first as well.
  for (const auto &entry : fs::directory_iterator(dir.File("destination")))
    if (entry.path().filename().string().rfind(sessions[1], 0) == 0 &&
        entry.path().extension() != ".ocf")
      fs::remove(entry.path());
  out = Host("restore --database store --database nothing", rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(Checksums(), first) << out;
  EXPECT_EQ(server->Sql("SHOW DATABASES LIKE 'nothing';"), "nothing\n") << out;

  // A session named by the host is the only one taken: there the store is not whole.
  ASSERT_EQ(server->Sql("INSERT INTO store.counts VALUES (2000);"), "");
  const std::string now = Checksums();
  out = Host("restore --database store --session " + sessions[1], rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ERROR\tThe archive of the database store was not restored"),
            std::string::npos)
      << out;
  EXPECT_EQ(Checksums(), now);
  out = Host("restore --session " + sessions[0], rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(Checksums(), first) << out;
  out = Host("restore --session 19990101_000000", rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("no session 19990101_000000 (its sessions: " + sessions[2]), std::string::npos)
      << out;
  out = Host("restore --database gone", rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ERROR\tNo session of the set holds the database gone"), std::string::npos)
      << out;
}

TEST_F(MySQLHostTest, EveryLineOfTheSessionLogCarriesItsText) {
  setenv("CUSTREL_MYSQL_PASSWORD", kPassword, 1);
  int rc = -1;
  std::string out = Host("backup --database store --database nothing", rc);
  ASSERT_EQ(rc, 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Host("backup --database store --database nosuch", rc);
  Host("restore --database store", rc);
  for (const auto &entry : fs::directory_iterator(dir.File("destination")))
    if (entry.path().extension() != ".ocf" && entry.path().filename() != "hotcopy.dat")
      fs::remove(entry.path());
  Host("restore --database store", rc);
  const std::string log = ReadBytes(dir.File("data/Catalogs/MySQL/MySQL.log"));
  ASSERT_NE(log.find("RESTORE_MESSAGE"), std::string::npos) << log;
  ASSERT_NE(log.find("SENT FILE"), std::string::npos) << log;
  std::istringstream lines(log);
  std::string line, previous;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t tab = line.find('\t');
    const std::string type = line.substr(0, tab);
    const std::string text = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    // The one blank line after a failure's reason is the only one without a text.
    const bool closing = type == "ERROR" && text == " " && previous.rfind("ERROR\t> ", 0) == 0;
    if (!closing) {
      EXPECT_NE(text.find_first_not_of(' '), std::string::npos) << line;
    }
    EXPECT_NE(text.rfind(" (", 0), 0u) << line;
    previous = line;
  }
}

}  // namespace
