// MySQL backup and restore: the MySQL backup library dumping a sample database against
// `mariadb-dump --single-transaction` of it into a file, and its table restore against
// `mariadb < dump.sql`, both on a private MariaDB server started for the run. The example host's
// whole road (a session of compressed archives into a disk destination, and the restore run from
// it) stands beside its like: `mariadb-dump | gzip -6` and `gunzip -c | mariadb`.
//   CUSTREL_MYSQL_BENCH_MB  size of the sample database's rows (default 100)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "connectors/mysqlbackup.h"
#include "foundation/platform/dynlib.h"
#include "foundation/platform/hostpath.h"
#include "tests/support/mariadb_server.h"

namespace {

namespace fs = std::filesystem;

// Compares a MySQL backup library and its example host with the MariaDB command-line tools on one
// private server. The shared fixture starts the server, loads the library and fills three tables,
// stopping at the first failure with a text in its error member. Every benchmark looks at that
// text first, since the server and the entry point may be missing otherwise. The library runs in
// this process through a logged-on object, while the tools and the host run as shell commands.
// Restores go into databases other than the sample, or start from a backup made before the clock
// runs.
struct MySQLBench {
  custrel_bench::CBenchFolder folder{"custrel_mysql_bench"};
  std::unique_ptr<custrel_test::MariaDBServer> server;
  CreateMySQLBackupAPIFunction create = nullptr;
  std::vector<std::string> tables;
  size_t megabytes = custrel_bench::EnvSize("CUSTREL_MYSQL_BENCH_MB", 100);
  std::string error;

  // A failed step leaves the later members unset, so create may be called only while error is
  // empty.
  MySQLBench() {
    if (!custrel_test::MariaDBServer::Installed()) {
      error = "mariadbd is not installed";
      return;
    }
    server = std::make_unique<custrel_test::MariaDBServer>();
    if (!server->Ready()) {
      error = "the server did not start";
      return;
    }
    void *module = custrel::platform::LoadModule(
        custrel::platform::FromHostPath(std::string(CUSTREL_MYSQL_MODULE_FOLDER) +
                                        "/libcustrelmysql.so")
            .c_str());
    void *symbol = custrel::platform::ModuleSymbol(module, CUSTREL_MYSQL_BACKUP_ENTRY);
    if (symbol == nullptr) {
      error = "the library cannot be loaded";
      return;
    }
    // Copied as bytes, because a cast from an object pointer to a function pointer is not
    // portable. The module stays loaded, as the objects made through it run its code.
    std::memcpy(&create, &symbol, sizeof symbol);
    // About 1 KB a row, in three tables of varied columns.
    const size_t rows = megabytes * 1024 / 3;
    std::string sql =
        "CREATE DATABASE sample; CREATE USER 'bench'@'localhost' IDENTIFIED BY 'bench';"
        "GRANT ALL PRIVILEGES ON *.* TO 'bench'@'localhost';";
    // The rows come from MariaDB's sequence tables, where seq_1_to_N yields the numbers 1 to N;
    // 100 MB gives 34,133 rows per table. Every tenth note is NULL, and the others hold a tab, a
    // newline and a backslash, so that dumps have characters to escape: row 7 is "n", tab, "7",
    // newline, backslash.
    for (const char *t : {"orders", "items", "notes"})
      sql += std::string("CREATE TABLE sample.") + t +
             " (id INT PRIMARY KEY, name VARCHAR(200), price DECIMAL(12,2), ratio DOUBLE, "
             "made DATETIME(3), body BLOB, note TEXT) ENGINE=InnoDB;"
             "INSERT INTO sample." +
             t +
             " SELECT seq, REPEAT(MD5(seq), 5), seq / 7, seq * 1.5e-3,"
             " FROM_UNIXTIME(1600000000 + seq), UNHEX(REPEAT(SHA2(seq, 512), 4)),"
             " IF(seq % 10 = 0, NULL, CONCAT('n\\t', seq, '\\n\\\\')) FROM sample.seq_1_to_" +
             std::to_string(rows) + ";";
    int rc = 0;
    const std::string out = server->Sql(sql, &rc);
    if (rc != 0) error = out;
    tables = {"orders", "items", "notes"};
  }

  // Returns an object that is ready to use, or null when it could not be made or Logon returned 0.
  // The caller owns it.
  std::unique_ptr<CMySQLBackupAPI> Logon() {
    std::unique_ptr<CMySQLBackupAPI> api(create());
    if (api != nullptr && api->Logon("bench", "bench", 0, nullptr, 0, nullptr, nullptr) == 0)
      api.reset();
    return api;
  }
  std::string Dump() const {
    // The client programs accept --no-defaults only as their first option. It keeps option files
    // on the machine from changing the run.
    return "mariadb-dump --no-defaults -ubench -pbench --socket='" + server->Socket() + "'";
  }
  std::string Client() const {
    return "mariadb --no-defaults -ubench -pbench --socket='" + server->Socket() + "'";
  }
  // The sample dumped with everything the host's backup takes, through gzip at its level.
  bool DumpThroughGzip(const std::string &file) const {
    const std::string line = Dump() + " --single-transaction --routines --triggers --events " +
                             "sample | gzip -6 > '" + file + "'";
    return std::system(line.c_str()) == 0;
  }
};

// Built by the first benchmark that asks for it, so registering the benchmarks starts no server.
MySQLBench &Bench() {
  static MySQLBench bench;
  return bench;
}

// Keeps each table's dump files below "kept/<table>".
int Keep(int success, const char *table, const char *folder, CMySQLBackupAPI::CStrings *,
         void *context) {
  if (success == 0) return 1;
  const fs::path target = fs::path(static_cast<const char *>(context)) / table;
  std::error_code ec;
  fs::create_directories(target, ec);
  for (const auto &file : fs::directory_iterator(folder, ec))
    fs::copy_file(file.path(), target / file.path().filename(),
                  fs::copy_options::overwrite_existing, ec);
  return 1;
}

// Leaves the dumped files where they are, so BM_LibraryBackup times the dump without any copying.
int Ignore(int, const char *, const char *, CMySQLBackupAPI::CStrings *, void *) { return 1; }

void Bytes(benchmark::State &state) {
  // The multiplication binds before the shift: 3 iterations of 100 MB give 300 shifted by 20, or
  // 314,572,800 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bench().megabytes) << 20);
}

void BM_LibraryBackup(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  // Logging on happens once, outside the loop. The mariadb-dump runs, by contrast, include process
  // start and connection each time.
  auto api = b.Logon();
  if (api == nullptr) return state.SkipWithError("no logon");
  const std::string folder = b.folder.File("dump");
  for (auto _ : state) {
    fs::create_directories(folder);
    // A new description for each run, while the folder stays the same, so later dumps go into the
    // one used before.
    CMySQLBackupAPI::CBackupInfo info;
    std::strcpy(info.Database, "sample");
    std::strcpy(info.Folder, folder.c_str());
    info.Callback = Ignore;
    if (api->Backup(info) == 0) return state.SkipWithError(api->GetLastError());
  }
  Bytes(state);
}

void BM_MariadbDumpIntoFile(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state)
    if (std::system(
            (b.Dump() + " --single-transaction sample > '" + b.folder.File("dump.sql") + "'")
                .c_str()) != 0)
      return state.SkipWithError("mariadb-dump failed");
  Bytes(state);
}

void BM_LibraryRestore(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  auto api = b.Logon();
  if (api == nullptr) return state.SkipWithError("no logon");
  const std::string kept = b.folder.File("kept");
  const std::string work = b.folder.File("work");
  fs::create_directories(work);
  CMySQLBackupAPI::CBackupInfo info;
  std::strcpy(info.Database, "sample");
  std::strcpy(info.Folder, work.c_str());
  info.Callback = Keep;
  // The cast only removes const to fit the field; Keep reads the path and does not change it.
  info.Context = const_cast<char *>(kept.c_str());
  // One backup, not timed, supplies the files for all iterations.
  if (api->Backup(info) == 0) return state.SkipWithError(api->GetLastError());
  for (auto _ : state)
    for (const std::string &table : b.tables)
      if (api->RestoreTable("restored_lib", table.c_str(), (kept + "/" + table).c_str()) == 0)
        return state.SkipWithError(api->GetLastError());
  Bytes(state);
}

void BM_MariadbRestoreFromFile(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const std::string dump = b.folder.File("restore.sql");
  if (std::system((b.Dump() + " --single-transaction sample > '" + dump + "'").c_str()) != 0)
    return state.SkipWithError("mariadb-dump failed");
  // A dump of a single named database contains no CREATE DATABASE or USE, so the target must exist
  // and be named on the command line. The dump drops each table before it creates it, so it can be
  // loaded again and again.
  std::system((b.Client() + " -e 'CREATE DATABASE IF NOT EXISTS restored_cli'").c_str());
  for (auto _ : state)
    if (std::system((b.Client() + " restored_cli < '" + dump + "'").c_str()) != 0)
      return state.SkipWithError("mariadb failed");
  Bytes(state);
}

// The common road with compression, like the host's: the dump through gzip at the host's level,
// and back.
void BM_MariadbDumpThroughGzip(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  // Takes routines, triggers and events along as well, to match the host's backup and not the
  // plain dump above.
  for (auto _ : state)
    if (!b.DumpThroughGzip(b.folder.File("dump.sql.gz")))
      return state.SkipWithError("mariadb-dump | gzip failed");
  Bytes(state);
}

void BM_GunzipIntoMariadb(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const std::string dump = b.folder.File("restore.sql.gz");
  if (!b.DumpThroughGzip(dump)) return state.SkipWithError("mariadb-dump | gzip failed");
  // A database of its own, so this restore does not meet the tables of the uncompressed one.
  std::system((b.Client() + " -e 'CREATE DATABASE IF NOT EXISTS restored_gz'").c_str());
  for (auto _ : state)
    if (std::system(("gunzip -c '" + dump + "' | " + b.Client() + " restored_gz").c_str()) != 0)
      return state.SkipWithError("gunzip | mariadb failed");
  Bytes(state);
}

// The example host as a user runs it, with a data folder and a destination of its own.
std::string HostRun(const MySQLBench &b, const std::string &command, const std::string &folder) {
  return std::string("'") + CUSTREL_MYSQL_HOST_FILE + "' " + command +
         " --database sample --quiet --destination '" + folder + "/destination' --data '" + folder +
         "/data' --socket '" + b.server->Socket() + "' --user bench >'" + folder + "/out.txt' 2>&1";
}

// The host's stores, locks and temporary files in the benchmark's folder.
void HostEnvironment(const MySQLBench &b) {
  static bool done = false;
  if (done) return;
  done = true;
  fs::create_directories(b.folder.File("host/tmp"));
  setenv("XDG_CONFIG_HOME", b.folder.File("host/config").c_str(), 1);
  setenv("TMPDIR", b.folder.File("host/tmp").c_str(), 1);
  setenv("CUSTREL_LOCK_PREFIX", ("mysqlbench-" + std::to_string(getpid()) + "-").c_str(), 1);
  unsetenv("CUSTREL_DATA_DIR");
  unsetenv("CUSTREL_REGISTRY_DIR");
  setenv("CUSTREL_MYSQL_PASSWORD", "bench", 1);
}

void BM_HostBackup(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  HostEnvironment(b);
  // Starts at 0 again whenever the benchmark library calls this function anew, so names such as
  // hostbackup0 come back. That is why each folder is removed after use.
  int run = 0;
  for (auto _ : state) {
    // A session of a set of its own each time, so that none waits for the one before.
    const std::string folder = b.folder.File("hostbackup" + std::to_string(run++));
    fs::create_directories(folder);
    if (std::system(HostRun(b, "backup", folder).c_str()) != 0)
      return state.SkipWithError("the example host's backup failed");
    // Deleting the folder is left out of the time.
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  Bytes(state);
}

void BM_HostRestore(benchmark::State &state) {
  MySQLBench &b = Bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  HostEnvironment(b);
  const std::string folder = b.folder.File("hostrestore");
  fs::create_directories(folder);
  // A single backup before the loop; every iteration restores from this same destination.
  if (std::system(HostRun(b, "backup", folder).c_str()) != 0)
    return state.SkipWithError("the example host's backup failed");
  for (auto _ : state)
    if (std::system(HostRun(b, "restore", folder).c_str()) != 0)
      return state.SkipWithError("the example host's restore failed");
  Bytes(state);
}

// Real time, because much of the work is done by the server and by child processes, whose
// processor time is not counted for this one.
BENCHMARK(BM_LibraryBackup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MariadbDumpIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryRestore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MariadbRestoreFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each host benchmark is followed by the gzip pipeline it is compared with, so the pairs stand
// together in the results.
BENCHMARK(BM_HostBackup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MariadbDumpThroughGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostRestore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GunzipIntoMariadb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
