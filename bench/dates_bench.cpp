// Speed of the FILETIME to C time conversion: one iteration converts 1,000,000 file times.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/kdateutil.h"

namespace {

constexpr int kCount = 1000000;

std::vector<FILETIME> MakeFileTimes() {
  std::vector<FILETIME> times(kCount);
  // Spread over 2000 to 2030, with fractions of a second, plus some out of range.
  uint64_t ticks = 125911584000000000ULL;
  uint64_t state = 88172645463325252ULL;
  for (int i = 0; i < kCount; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const uint64_t v = (i % 64 == 0) ? state : ticks + state % 9467280000000000ULL;
    times[i] = FILETIME{uint32_t(v & 0xFFFFFFFFu), uint32_t(v >> 32)};
  }
  return times;
}

void BM_FileTimeToUnixTime(benchmark::State &state) {
  const std::vector<FILETIME> times = MakeFileTimes();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const FILETIME &ft : times) sum += KDateUtil::FileTimeToUnixTime(ft);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FileTimeToUnixTime)->Unit(benchmark::kMillisecond);

}  // namespace
