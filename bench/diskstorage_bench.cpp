// The disk and copy destinations at work, side by side with the programs a user would reach for:
// a whole backup session of eight files into a disk destination against gzip -6 of the same
// bytes, one file after another, and against "tar | pigz -6" of the eight files on every
// processor (into a file, as the session writes its volumes; run before each session); the
// restore of that session into a new folder against gzip -dc of the same files compressed, each
// into a file of its own (one after another, and all eight at once: "ratio_parallel"); and the
// copy destination's update of a large file with one block in a hundred changed against cp of
// the file. Each benchmark also reports its ratio to the other program ("ratio", lower is
// better; the session also "pigz_ratio"); the session also what it wrote into files
// ("written_MiB") and what of that reached the disk ("disk_MiB").
//
// Sizes: CUSTREL_DISK_BENCH_MB per session file (256 by default), CUSTREL_COPY_BENCH_MB for the
// copied file (1024 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/patchsource.h"
#include "bench/bench_support.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dirinfo.h"
#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/platform/hostpath.h"
#include "storage/copystorage.h"
#include "storage/storageinfo.h"
#include "tests/support/drive_path.h"
#include "tests/support/host_texts.h"
#include "tests/support/plain_files.h"
#include "tests/support/test_stores.h"

namespace {

namespace fs = std::filesystem;
using custrel_bench::CBenchFolder;
using custrel_test::DefaultDrivePath;

constexpr int kSessionFiles = 8;

class GoOn : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int, long) override { return 1; }
};

double Seconds(const std::chrono::steady_clock::time_point &from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// What the process has written so far by /proc/self/io (every thread of the process): the bytes
// it dirtied for the storage layer (write_bytes), and of those the bytes that a truncation or a
// deletion dropped again before they reached the disk (cancelled_write_bytes); -1 where the
// system does not count them.
struct CBytesWritten {
  int64_t Written = -1;
  int64_t Cancelled = -1;
};

CBytesWritten BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  CBytesWritten bytes;
  while (io >> key >> value) {
    if (key == "write_bytes:") bytes.Written = value;
    if (key == "cancelled_write_bytes:") bytes.Cancelled = value;
  }
  return bytes;
}

// Runs a shell line and gives its time in seconds.
double TimedShell(const std::string &line) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(line.c_str()) != 0) return -1;
  return Seconds(start);
}

// The stores, texts and settings of a set engine of the benchmark's own, in its folder.
class Engine {
 public:
  explicit Engine(const CBenchFolder &folder) {
    custrel_test::UseOwnStores("diskstorage-bench", folder.File("registry"));
    fs::create_directories(folder.File("data"));
    custrel_test::HostTexts() = {{-29, DefaultDrivePath(folder.File("data"))}};
    custrel_test::MakeSettings();
    CCustrelState::confInfo = CConfigurationInfo();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    custrel::platform::SetDriveMapping(
        u'D', std::u16string(folder.path().begin(), folder.path().end()).c_str());
  }
  ~Engine() {
    custrel::platform::SetDriveMapping(u'D', nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }
};

// The session's files and gzip's time for them, made once for every parallelism.
struct SessionFiles {
  CBenchFolder folder{"diskstorage_bench"};
  double gzipSeconds = -1;
  size_t megabytes = 0;
  SessionFiles() {
    megabytes = custrel_bench::EnvSize("CUSTREL_DISK_BENCH_MB", 256);
    fs::create_directories(folder.File("files"));
    for (int i = 0; i < kSessionFiles; ++i)
      custrel_bench::WriteMixedFile(folder.File("files/item" + std::to_string(i) + ".dbf"),
                                    uint64_t(megabytes) << 20, 100 + i);
    std::string line =
        "for f in '" + folder.File("files") + "'/*.dbf; do gzip -6 -c \"$f\" > /dev/null; done";
    gzipSeconds = TimedShell(line);
  }
  // tar | pigz -6 of the files into an archive of the folder, removed again: run beside each
  // session, so that both meet the machine in the same state.
  double PigzSeconds() {
    const std::string archive = folder.File("files.tar.gz");
    const double seconds =
        TimedShell("tar -cf - -C '" + folder.File("files") + "' . | pigz -6 > '" + archive + "'");
    std::error_code ec;
    fs::remove(archive, ec);
    return seconds;
  }
};

SessionFiles &GetSessionFiles() {
  static SessionFiles files;
  return files;
}

// The plain-files type over the session's files, and a set of that type with a disk destination
// in the folder (a name on the mapped drive "D:").
struct BenchSet {
  BenchSet(SessionFiles &files, const char16_t *name, const char16_t *destination, int parallel) {
    plain.folder = files.folder.File("files");
    previous = plain.Install(CDirInfo::DB_ORACLE);
    set.Description = name;
    set.CompressLevel = 6;
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = destination;
    set.MaxActiveBackupThreads = parallel;
    set.Save();
  }
  ~BenchSet() { plain.Uninstall(CDirInfo::DB_ORACLE, previous); }
  custrel_test::PlainFiles plain;
  custrel::engine::CDatabaseTypeFunctions previous;
  CDirInfo set;
};

void BM_DiskDestinationSession(benchmark::State &state) {
  SessionFiles &files = GetSessionFiles();
  Engine engine(files.folder);
  BenchSet bench(files, u"Bench", u"D:\\remote\\", static_cast<int>(state.range(0)));
  CDirInfo &set = bench.set;
  GoOn host;
  double sessionSeconds = 0;
  int64_t written = 0, cancelled = 0;
  double pigzSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(files.folder.File("remote"), ec);
    set.SetMainCatalogFileName();
    // The session before left the main archive just written: made older, the run does not wait.
    std::string archive;
    custrel::platform::ToHostPath(static_cast<const char16_t *>(set.StorageInfo.ArchiveFileName),
                                  archive);
    if (fs::exists(archive, ec))
      fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    const double pigz = files.PigzSeconds();
    pigzSeconds = pigz > 0 && pigzSeconds >= 0 ? pigzSeconds + pigz : -1;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const CBytesWritten before = BytesWritten();
    if (set.RunBackup(0, &host, 0) != 1) state.SkipWithError("the session failed");
    sessionSeconds += Seconds(start);
    const CBytesWritten after = BytesWritten();
    written += after.Written - before.Written;
    cancelled += after.Cancelled - before.Cancelled;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSessionFiles *
                          (int64_t(files.megabytes) << 20));
  if (files.gzipSeconds > 0 && state.iterations() > 0)
    state.counters["ratio"] = sessionSeconds / double(state.iterations()) / files.gzipSeconds;
  if (pigzSeconds > 0 && state.iterations() > 0) {
    state.counters["pigz_ratio"] = sessionSeconds / pigzSeconds;
    state.counters["pigz_s"] = pigzSeconds / double(state.iterations());
  }
  state.counters["gzip_s"] = files.gzipSeconds;
  // What a session wrote, in MiB: into files (the local volumes and catalogs, and what the
  // destination wrote of them once more), and of that what went to the disk, without what the
  // removal of local files dropped before it was written back.
  if (state.iterations() > 0 && BytesWritten().Written >= 0) {
    const double session = double(state.iterations()) * (1 << 20);
    state.counters["written_MiB"] = double(written) / session;
    state.counters["disk_MiB"] = double(written - cancelled) / session;
  }
}
BENCHMARK(BM_DiskDestinationSession)
    ->ArgName("parallel")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A full session of the eight files (made once, outside the timing), restored into a new folder
// on each iteration through the restore queues; gzip -dc decompresses the same files, compressed
// by gzip -6, into files of their own.
void BM_DiskDestinationRestore(benchmark::State &state) {
  SessionFiles &files = GetSessionFiles();
  Engine engine(files.folder);
  BenchSet bench(files, u"BenchRestore", u"D:\\restore-remote\\", kSessionFiles);
  CDirInfo &set = bench.set;
  custrel_test::PlainFiles &plain = bench.plain;
  GoOn host;
  std::error_code ec;
  fs::remove_all(files.folder.File("restore-remote"), ec);
  set.SetMainCatalogFileName();
  if (set.RunBackup(0, &host, 0) != 1) state.SkipWithError("the session failed");

  fs::create_directories(files.folder.File("gz"));
  fs::create_directories(files.folder.File("gunzipped"));
  const std::string gz = files.folder.File("gz");
  if (TimedShell("for f in '" + files.folder.File("files") + "'/*.dbf; do gzip -6 -c \"$f\" > '" +
                 gz + "'/$(basename \"$f\").gz; done") < 0)
    state.SkipWithError("gzip failed");
  const std::string gunzipOne =
      "gzip -dc \"$f\" > '" + files.folder.File("gunzipped") + "'/$(basename \"$f\" .gz)";
  const double gunzipSeconds = TimedShell("for f in '" + gz + "'/*.gz; do " + gunzipOne + "; done");
  // The same eight gzip -dc at once, each on a core of its own.
  const double parallelGunzipSeconds =
      TimedShell("for f in '" + gz + "'/*.gz; do " + gunzipOne + " & done; wait");

  plain.restoreFolder = files.folder.File("restored");
  double restoreSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(files.folder.File("restored"), ec);
    fs::create_directories(files.folder.File("restored"));
    plain.restored.clear();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    CRestoreInfo request;
    if (set.RunRestore(request, &host) != 0 || plain.restored.size() != kSessionFiles)
      state.SkipWithError("the restore failed");
    restoreSeconds += Seconds(start);
  }
  fs::remove_all(files.folder.File("restored"), ec);
  fs::remove_all(files.folder.File("gunzipped"), ec);
  fs::remove_all(gz, ec);
  fs::remove_all(files.folder.File("restore-remote"), ec);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSessionFiles *
                          (int64_t(files.megabytes) << 20));
  if (gunzipSeconds > 0 && state.iterations() > 0)
    state.counters["ratio"] = restoreSeconds / double(state.iterations()) / gunzipSeconds;
  if (parallelGunzipSeconds > 0 && state.iterations() > 0)
    state.counters["ratio_parallel"] =
        restoreSeconds / double(state.iterations()) / parallelGunzipSeconds;
  state.counters["gunzip_s"] = gunzipSeconds;
  state.counters["gunzip_parallel_s"] = parallelGunzipSeconds;
}
BENCHMARK(BM_DiskDestinationRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One block in a hundred of the file changes (a byte in it), at places that move on each call.
void ChangeBlocks(const std::string &path, uint64_t size, unsigned round) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const uint64_t blocks = size / 4096;
  for (uint64_t b = round % 100; b < blocks; b += 100) {
    file.seekp(std::streamoff(b * 4096 + 17));
    const char byte = static_cast<char>(round * 31 + b);
    file.write(&byte, 1);
  }
}

void BM_CopyDestinationUpdate(benchmark::State &state) {
  CBenchFolder folder("copystorage_bench");
  Engine engine(folder);
  const uint64_t size = uint64_t(custrel_bench::EnvSize("CUSTREL_COPY_BENCH_MB", 1024)) << 20;
  fs::create_directories(folder.File("src"));
  const std::string source = folder.File("src/big.dbf");
  custrel_bench::WriteMixedFile(source, size, 7);
  CDirInfo set;
  set.Description = u"Mirror";
  set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_COPY;
  set.StorageInfo.DiskDevice.Folder = u"D:\\mirror\\";
  CBackupStorageCopy copy(set.StorageInfo);
  KStringArray errors;
  copy.Open(errors);
  const std::u16string name = DefaultDrivePath(source);
  int flag = 0;
  KString database = DefaultDrivePath(folder.File("blocks0")).c_str();
  CFileToBackupInfo info;
  info.InitFromPath(name.c_str());
  copy.ProcessBackupFile(name.c_str(), name.c_str(), &info, flag, nullptr, database, errors);
  const double cpSeconds = TimedShell("cp '" + source + "' '" + folder.File("cp_copy") + "'");
  fs::remove(folder.File("cp_copy"));
  unsigned round = 0;
  double updateSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChangeBlocks(source, size, ++round);
    info.InitFromPath(name.c_str());
    CPatchPreviousVersionNormalFile previous(database, 0);
    KString next = DefaultDrivePath(folder.File("blocks" + std::to_string(round))).c_str();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (copy.ProcessBackupFile(name.c_str(), name.c_str(), &info, flag, &previous, next, errors) ==
        0)
      state.SkipWithError("the update failed");
    updateSeconds += Seconds(start);
    state.PauseTiming();
    CFileAPI::remove_file(database);
    database = next;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  if (cpSeconds > 0 && state.iterations() > 0)
    state.counters["ratio"] = updateSeconds / double(state.iterations()) / cpSeconds;
  state.counters["cp_s"] = cpSeconds;
}
BENCHMARK(BM_CopyDestinationUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
