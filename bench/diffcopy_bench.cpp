// Database copies against their previous session, in one run over the same file: the full copy
// (no previous patch database, so the whole file goes into the volume) against the differential
// copy of the same file with 1% of its 2 KiB blocks rewritten in scattered places (seeded block
// indices), both with their new patch database; then the application of the differential copy's
// volumes to the previous version, as a restore does it (every block checked first), against
// "cp" of the whole changed file. The differential copy is also set against "xdelta3 -e -s", which
// encodes the changed file against the previous version. The tools run as child processes, so all
// figures are wall-clock times.
//
// Counters: stream_bytes (the bytes handed to the volumes), volume_bytes (the volume files on
// disk, compressed at level 6), changed_blocks. The peak resident memory of the differential
// copy (VmHWM, reset through /proc/self/clear_refs before each run) goes to peak_MB, for a quarter
// of the file's size and for the whole of it: the two should be alike.
//
// The file's size in MB comes from CUSTREL_DIFF_BENCH_MB (default 64). The previous session (the
// first full copy and the local patch archive), the changed version and the restore target are
// made outside the timings; the applied file is compared with the changed one once.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dravonelvolume.h"
#include "engine/patchdb.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/hosttexts.h"
#include "foundation/kstringarray.h"

namespace {

constexpr int kTypeOracle = 1;
constexpr int kVolumeLevel = 6;
const char16_t kStoredName[] = u"ORA\\users01.dbf";

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

uint64_t FileSize(const std::string &path) {
  std::error_code error;
  const uintmax_t n = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(n);
}

void RemoveFiles(std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  paths.clear();
}

// An item whose copy goes into one real volume file "<base>.0"; it counts the bytes handed to
// it and removes the new patch database it was given unless that was taken over.
class CBenchItem : public IPatchCopyItem {
 public:
  CBenchItem(std::string base, std::string archive)
      : base_(std::move(base)), archive_(std::move(archive)) {}
  ~CBenchItem() override {
    volume_.Close();
    if (!newPatchDB.empty()) CFileAPI::remove_file(newPatchDB.c_str());
  }
  int WriteStorageFile(const void *data, unsigned int length, int compress, int) override {
    if (!volume_.IsOpened()) {
      volumes.push_back(base_ + "." + std::to_string(volumes.size()));
      if (volume_.Create(Wide(volumes.back()).c_str(), kVolumeLevel,
                         CDravonelVolume::PLAIN_STREAM) == 0)
        return 0;
    }
    streamBytes += length;
    return volume_.Write(data, length, compress);
  }
  void UpdatePercent(int) override {}
  KString GetLocalPatchArchive() override { return KString(Wide(archive_).c_str()); }
  void SetNewPatchDatabase(const char16_t *path, const char16_t *) override {
    newPatchDB = path != nullptr ? path : u"";
  }
  int Finish() { return volume_.IsOpened() ? volume_.Close() : 1; }

  uint64_t VolumeBytes() const {
    uint64_t total = 0;
    for (const std::string &v : volumes) total += FileSize(v);
    return total;
  }

  std::vector<std::string> volumes;
  std::u16string newPatchDB;
  uint64_t streamBytes = 0;

 private:
  std::string base_, archive_;
  CDravonelVolume volume_;
};

// One file in its two versions, with the local patch archive of the session that copied the
// original and a kept differential copy of the changed version.
struct CDataSet {
  uint64_t size = 0;
  std::string original, changed, archive, volumeBase, target;
  std::vector<uint32_t> blocks;          // the rewritten blocks, in increasing order
  std::vector<std::string> diffVolumes;  // the kept differential copy
  std::string error;                     // empty when the set is ready
};

// Writes the changed version: the original with each listed block rewritten with new mixed
// content, 1 MB at a time.
bool WriteChanged(const CDataSet &set) {
  std::ifstream in(set.original, std::ios::binary);
  std::ofstream out(set.changed, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(99);
  std::vector<char> chunk(size_t(1) << 20);
  uint64_t offset = 0;
  size_t next = 0;
  while (in && out) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    for (; next < set.blocks.size(); ++next) {
      const uint64_t at = uint64_t(set.blocks[next]) * kPatchBlockSize;
      if (at >= offset + n) break;
      const size_t length = std::min<size_t>(kPatchBlockSize, offset + n - at);
      const std::string fresh = custrel_test::MixedBytes(rng, length);
      std::memcpy(chunk.data() + (at - offset), fresh.data(), length);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    offset += n;
  }
  return bool(out) && offset == set.size;
}

// Runs one copy of source against the archive into volumes at base (timed by the caller).
struct CCopyRun {
  int rc = -1;
  int differential = -1;
  uint64_t streamBytes = 0, volumeBytes = 0;
  std::vector<std::string> volumes;
};

CCopyRun Copy(const std::string &source, const std::string &archive, const std::string &base,
              bool keepPatchDB = false) {
  CBenchItem item(base, archive);
  CCopyRun run;
  run.rc = BackupDatabaseFileWithPatch(Wide(source).c_str(), kStoredName, item, &run.differential);
  if (item.Finish() == 0 && run.rc == 0) run.rc = HT_VOLUME_NOT_WRITTEN;
  run.streamBytes = item.streamBytes;
  run.volumeBytes = item.VolumeBytes();
  run.volumes = item.volumes;
  if (keepPatchDB && run.rc == 0) {
    KStringArray files, names;
    files.Add(item.newPatchDB.c_str());
    names.Add(kStoredName);
    if (UpdateLocalPatchArchive(Wide(archive).c_str(), files, names) != 1)
      run.rc = HT_VOLUME_NOT_WRITTEN;
  }
  return run;
}

bool SameContent(const std::string &a, const std::string &b) {
  if (FileSize(a) != FileSize(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ca(size_t(1) << 20), cb(size_t(1) << 20);
  while (fa && fb) {
    fa.read(ca.data(), static_cast<std::streamsize>(ca.size()));
    fb.read(cb.data(), static_cast<std::streamsize>(cb.size()));
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ca.data(), cb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

// Puts the original content back into the listed blocks of the target (the only ones that the
// application writes) and its original length.
bool RestoreTarget(const CDataSet &set) {
  std::ifstream in(set.original, std::ios::binary);
  std::fstream out(set.target, std::ios::binary | std::ios::in | std::ios::out);
  char block[kPatchBlockSize];
  for (uint32_t index : set.blocks) {
    const std::streamoff at = static_cast<std::streamoff>(index) * kPatchBlockSize;
    in.seekg(at);
    in.read(block, kPatchBlockSize);
    const std::streamsize n = in.gcount();
    in.clear();
    out.seekp(at);
    out.write(block, n);
  }
  out.close();
  if (!out) return false;
  std::error_code error;
  if (FileSize(set.target) != set.size) std::filesystem::resize_file(set.target, set.size, error);
  return !error;
}

// Applies the kept differential copy to the target as a restore does: checked up to the
// target's length. 1 when every volume was applied.
int ApplyDifferential(const CDataSet &set) {
  CAutoCloseFileHandle file(CFileAPI::open(Wide(set.target).c_str(),
                                           CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY,
                                           CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  const long long limit = file.length();
  CDBVolumeApplier applier;
  for (size_t i = 0; i < set.diffVolumes.size(); ++i) {
    if (applier.ApplyDBVolumeToSourceFile(kTypeOracle, file, Wide(set.diffVolumes[i]).c_str(), 1,
                                          static_cast<int>(i), limit) == 0)
      return 0;
  }
  return 1;
}

class CBenchFiles {
 public:
  CBenchFiles() {
    megabytes = custrel_bench::EnvSize("CUSTREL_DIFF_BENCH_MB", 64);
    std::random_device seed;
    folder = (std::filesystem::temp_directory_path() /
              ("custrel_diffcopy_bench_" + std::to_string(seed())))
                 .string();
    std::filesystem::create_directories(folder);
  }
  ~CBenchFiles() {
    sets.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The set of the file's size divided by divisor, made on first use.
  CDataSet &Set(int divisor) {
    std::unique_ptr<CDataSet> &slot = sets[divisor];
    if (slot == nullptr) slot = Make(divisor);
    return *slot;
  }

  std::string File(const std::string &name) const { return folder + "/" + name; }

  size_t megabytes = 0;
  std::string folder;

 private:
  std::unique_ptr<CDataSet> Make(int divisor) {
    auto set = std::make_unique<CDataSet>();
    std::string tag("d");
    tag += std::to_string(divisor);
    set->size = (uint64_t(megabytes) << 20) / static_cast<uint64_t>(divisor);
    set->original = File(tag + "_original.dbf");
    set->changed = File(tag + "_changed.dbf");
    set->archive = File(tag + "_patch.zip");
    set->volumeBase = File(tag + "_copy");
    set->target = File(tag + "_target.dbf");
    if (!custrel_bench::WriteMixedFile(set->original, set->size)) {
      set->error = "cannot write the original file";
      return set;
    }
    // 1% of the blocks, at distinct seeded places.
    const uint64_t total = (set->size + kPatchBlockSize - 1) / kPatchBlockSize;
    const uint64_t count = std::max<uint64_t>(1, total / 100);
    std::mt19937_64 rng(2026);
    std::vector<bool> picked(total);
    while (set->blocks.size() < count) {
      const uint64_t index = rng() % total;
      if (picked[index]) continue;
      picked[index] = true;
      set->blocks.push_back(static_cast<uint32_t>(index));
    }
    std::sort(set->blocks.begin(), set->blocks.end());
    if (!WriteChanged(*set)) {
      set->error = "cannot write the changed file";
      return set;
    }
    // The previous session: a full copy of the original and its patch database archived.
    CCopyRun first = Copy(set->original, set->archive, set->volumeBase + "_first", true);
    RemoveFiles(first.volumes);
    if (first.rc != 0 || first.differential != 0) {
      set->error = "the first full copy failed";
      return set;
    }
    // The differential copy that the restore applies.
    CCopyRun diff = Copy(set->changed, set->archive, set->volumeBase + "_kept");
    set->diffVolumes = diff.volumes;
    if (diff.rc != 0 || diff.differential != 1 ||
        diff.streamBytes != kDiffHeaderSize + uint64_t(kDiffRecordSize) * set->blocks.size()) {
      set->error = "the differential copy does not hold exactly the changed blocks";
      return set;
    }
    return set;
  }

  std::map<int, std::unique_ptr<CDataSet>> sets;
};

CBenchFiles &Files() {
  static CBenchFiles files;
  return files;
}

void SetCopyCounters(benchmark::State &state, const CDataSet &set, const CCopyRun &run) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(set.size));
  state.counters["stream_bytes"] = static_cast<double>(run.streamBytes);
  state.counters["volume_bytes"] = static_cast<double>(run.volumeBytes);
  state.counters["changed_blocks"] = static_cast<double>(set.blocks.size());
}

// The full copy of the original (no patch archive), or the differential copy of the changed
// version against the previous session's patch database.
void RunCopyBenchmark(benchmark::State &state, bool differential) {
  CBenchFiles &f = Files();
  CDataSet &set = f.Set(1);
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  const std::string source = differential ? set.changed : set.original;
  const std::string archive = differential ? set.archive : f.File("no_patch.zip");
  const std::string base = set.volumeBase + (differential ? "_diff" : "_full");
  CCopyRun run;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveFiles(run.volumes);
    state.ResumeTiming();
    run = Copy(source, archive, base);
    ok = ok && run.rc == 0 && run.differential == (differential ? 1 : 0);
  }
  RemoveFiles(run.volumes);
  if (!ok) state.SkipWithError("the copy failed or was not of the expected kind");
  SetCopyCounters(state, set, run);
}

void BM_FullCopy(benchmark::State &state) { RunCopyBenchmark(state, false); }
void BM_DiffCopy(benchmark::State &state) { RunCopyBenchmark(state, true); }

// range(0): the divisor of the file's size (4: a quarter, 1: the whole).
void BM_DiffCopyPeakMemory(benchmark::State &state) {
  CBenchFiles &f = Files();
  CDataSet &set = f.Set(static_cast<int>(state.range(0)));
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  CCopyRun run;
  bool ok = true;
  double peak = 0, before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveFiles(run.volumes);
    before = custrel_bench::StatusMegabytes("VmRSS:");
    custrel_bench::ResetPeak();
    state.ResumeTiming();
    run = Copy(set.changed, set.archive, set.volumeBase + "_peak");
    state.PauseTiming();
    peak = std::max(peak, custrel_bench::PeakMegabytes());
    ok = ok && run.rc == 0 && run.differential == 1;
    state.ResumeTiming();
  }
  RemoveFiles(run.volumes);
  if (!ok) state.SkipWithError("the differential copy failed");
  SetCopyCounters(state, set, run);
  state.counters["file_MB"] = static_cast<double>(set.size >> 20);
  state.counters["rss_before_MB"] = before;
  state.counters["peak_MB"] = peak;
}

// The application of the differential copy to the previous version, restored between runs.
void BM_ApplyDiff(benchmark::State &state) {
  CBenchFiles &f = Files();
  CDataSet &set = f.Set(1);
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  // Once, untimed: the applied file must equal the changed one, and the restore between runs
  // must give the original back.
  std::error_code error;
  std::filesystem::copy_file(set.original, set.target,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error || ApplyDifferential(set) != 1 || !SameContent(set.target, set.changed)) {
    state.SkipWithError("the applied file differs from the changed file");
    return;
  }
  if (!RestoreTarget(set) || !SameContent(set.target, set.original)) {
    state.SkipWithError("the target cannot be brought back to the original");
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    ok = ok && RestoreTarget(set);
    state.ResumeTiming();
    ok = ok && ApplyDifferential(set) == 1;
  }
  if (!ok) state.SkipWithError("the application failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(set.size));
  state.counters["changed_blocks"] = static_cast<double>(set.blocks.size());
}

// The whole changed file copied by cp, its previous copy removed between runs.
void BM_CopyWithCp(benchmark::State &state) {
  CBenchFiles &f = Files();
  CDataSet &set = f.Set(1);
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  const std::string output = f.File("cp_output.dbf");
  const std::string command = "cp '" + set.changed + "' '" + output + "'";
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    state.ResumeTiming();
    ok = ok && std::system(command.c_str()) == 0;
  }
  ok = ok && FileSize(output) == set.size;
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  if (!ok) state.SkipWithError("cp failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(set.size));
}

// The changed file encoded against the original by xdelta3, the yardstick of a differential copy.
void BM_Xdelta3Encode(benchmark::State &state) {
  CBenchFiles &f = Files();
  CDataSet &set = f.Set(1);
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  const std::string output = f.File("xdelta3.vcdiff");
  const std::string command =
      "xdelta3 -e -f -s '" + set.original + "' '" + set.changed + "' '" + output + "'";
  bool ok = true;
  for (auto _ : state) ok = ok && std::system(command.c_str()) == 0;
  state.counters["delta_bytes"] = static_cast<double>(FileSize(output));
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  if (!ok) state.SkipWithError("xdelta3 failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(set.size));
}

#define CUSTREL_DIFF_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

CUSTREL_DIFF_BENCH(BM_FullCopy);
CUSTREL_DIFF_BENCH(BM_DiffCopy);
CUSTREL_DIFF_BENCH(BM_DiffCopyPeakMemory)->Arg(4)->Arg(1);
CUSTREL_DIFF_BENCH(BM_ApplyDiff);
CUSTREL_DIFF_BENCH(BM_CopyWithCp);
CUSTREL_DIFF_BENCH(BM_Xdelta3Encode);

}  // namespace
