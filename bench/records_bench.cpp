// Speed of the send queue, whose every walk reads "queue.dat" again:
//   - QueueRead: one GetFirst on a queue of N records (one read of the file under its lock);
//   - QueueDrain: emptying a queue of N records as the upload loop does it: take the first record,
//     forget its file (read, delete, save under the lock), start again from the first record.
// N comes from CUSTREL_BENCH_QUEUE_RECORDS (5,000 for the reported figure); by default 200, so that
// the brief run of the test script only shows that the benchmark still works (the drain grows with
// the square of N).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "foundation/recordfiles.h"
#include "foundation/settings.h"
#include "tests/support/drive_path.h"

namespace {

using custrel_bench::EnvSize;

constexpr size_t kDefaultRecords = 200;

std::u16string W(const std::string &host) { return custrel_test::DefaultDrivePath(host); }

std::u16string Digits(size_t n) {
  std::u16string out;
  for (char c : std::to_string(n)) out.push_back(char16_t(c));
  return out;
}

std::u16string g_dataFolder;

KString HostTexts(int id) { return id == -29 ? KString(g_dataFolder.c_str()) : KString(); }

// The data of the run: a data folder for "queue.dat" and one local file per record. Made at first
// use, removed at the end of the program.
class BenchData {
 public:
  static BenchData &Get() {
    static BenchData data;
    return data;
  }
  bool ok() const { return ok_; }
  size_t records = 0;

  // Writes a queue of every record, as the engine's own adding leaves it.
  void WriteQueue() const {
    std::u16string text;
    for (size_t i = 0; i < records; ++i) {
      const std::u16string file = W(dir_ + "/archives/a" + std::to_string(i) + ".zip");
      const std::u16string name = u"Set_Full_20261226_" + Digits(i) + u".zip";
      text += u"Nightly set&3&" + file + u"&1&" + name + u"&" + name + u"\r\n";
    }
    std::ofstream out(dir_ + "/data/queue.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(text.data()),
              static_cast<std::streamsize>(text.size() * sizeof(char16_t)));
  }

 private:
  BenchData() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/custrel_records_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    records = EnvSize("CUSTREL_BENCH_QUEUE_RECORDS", kDefaultRecords);
    std::filesystem::create_directories(dir_ + "/data");
    std::filesystem::create_directories(dir_ + "/archives");
    std::filesystem::create_directories(dir_ + "/registry");
    for (size_t i = 0; i < records; ++i) {
      std::ofstream(dir_ + "/archives/a" + std::to_string(i) + ".zip") << "x";
    }
    setenv("CUSTREL_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    g_dataFolder = W(dir_ + "/data");
    CCustrelSettingStorage::lpGetByID = HostTexts;
    pConfDB = new CCustrelSettingStorage;
    ok_ = true;
  }
  ~BenchData() {
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  bool ok_ = false;
};

void BM_QueueRead(benchmark::State &state) {
  BenchData &data = BenchData::Get();
  if (!data.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  data.WriteQueue();
  CSendQueueDatabase queue;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.GetFirst());
  }
  if (queue.GetSize() != static_cast<int>(data.records)) state.SkipWithError("queue not read");
  state.counters["records"] = static_cast<double>(data.records);
}
BENCHMARK(BM_QueueRead)->Unit(benchmark::kMillisecond);

void BM_QueueDrain(benchmark::State &state) {
  BenchData &data = BenchData::Get();
  if (!data.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  size_t drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    data.WriteQueue();
    state.ResumeTiming();
    CSendQueueDatabase queue;
    for (KStringArray *record = queue.GetFirst(); record != nullptr; record = queue.GetFirst()) {
      const KString file = record->GetAt(2);
      if (queue.DeleteByUploadFilenameWithLock(file, 0) == 0) {
        state.SkipWithError("the queue could not be saved");
        return;
      }
      ++drained;
    }
  }
  if (drained != data.records * state.iterations()) state.SkipWithError("queue not drained");
  state.counters["records"] = static_cast<double>(data.records);
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(drained), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueDrain)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
