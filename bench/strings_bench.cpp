// Speed of the string arrays and the string searcher at the sizes of a large backup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/kstringarray.h"
#include "foundation/strconv.h"

namespace {

// File names in a shuffled order, with mixed case.
const std::vector<std::u16string> &Names(int count) {
  static std::vector<std::u16string> names;
  // One list is cached for the latest count. Asking for another count rebuilds it and invalidates
  // the references into the old one, so a caller must not mix counts while it holds a reference.
  if (static_cast<int>(names.size()) != count) {
    names.clear();
    uint32_t seed = 2024;
    for (int i = 0; i < count; ++i) {
      // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The seed restarts at
      // 2024 on every rebuild, so a given count yields the same names each time.
      seed = seed * 1664525u + 1013904223u;
      std::string s = "C:\\Data\\Folder" + std::to_string(seed % 997) +
                      ((seed >> 12) & 1 ? "\\Report_" : "\\report_") +
                      std::to_string((seed >> 8) % 1000000) + ((seed >> 20) & 1 ? ".DOC" : ".txt");
      names.emplace_back(s.begin(), s.end());
    }
  }
  return names;
}

KStringArray MakeArray(int count) {
  KStringArray a;
  for (const auto &n : Names(count)) a.Add(n.c_str());
  return a;
}

void BM_CompareNoCase(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  KStringArray a = MakeArray(count);
  for (auto _ : state) {
    int sum = 0;
    // Neighbours share at least their first 14 characters, "C:\Data\Folder", so no pair is decided
    // at the start of the string. There is one comparison fewer than there are names.
    for (int i = 1; i < count; ++i) sum += CompareStringsNoCase(a[i - 1], a[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (count - 1));
}
BENCHMARK(BM_CompareNoCase)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SortFilenames(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  KStringArray source = MakeArray(count);
  for (auto _ : state) {
    // Each iteration needs an unsorted copy, as sorting the same array again would measure sorted
    // input. Copying is left out of the time.
    state.PauseTiming();
    KStringArray a(source);
    state.ResumeTiming();
    a.SortFilenames();
    benchmark::DoNotOptimize(a.GetData());
    state.PauseTiming();
    // Emptying the array while the clock is stopped leaves little for its destructor, which runs
    // with the clock on.
    a.RemoveAll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SortFilenames)->Arg(1000000)->Unit(benchmark::kMillisecond);

// 100,000 lines of which about half repeat an earlier line (in another case, for the no-case
// form).
void BM_RemoveDuplicates(benchmark::State &state) {
  const int count = 100000;
  const int caseSensitive = static_cast<int>(state.range(0));
  KStringArray source;
  const auto &names = Names(count / 2);
  for (int i = 0; i < count; ++i) {
    // 7919 has no common factor with 50000, so the first 50000 steps visit each name once and the
    // rest repeat that order: i = 7 and i = 50007 both give index 5433. The largest product,
    // 791,892,081, still fits an int.
    std::u16string s = names[static_cast<size_t>((i * 7919) % (count / 2))];
    // 50000 leaves remainder 2 when divided by 3, so the two copies of a name are never both
    // upper-cased. In about a third of the pairs neither is, and only those match exactly when
    // case counts.
    if (i % 3 == 0)
      for (char16_t &c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    source.Add(s.c_str());
  }
  for (auto _ : state) {
    state.PauseTiming();
    KStringArray a(source);
    state.ResumeTiming();
    benchmark::DoNotOptimize(a.RemoveDuplicates(caseSensitive));
    state.PauseTiming();
    a.RemoveAll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RemoveDuplicates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SearcherAdd(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto &names = Names(count);
  for (auto _ : state) {
    CQuickStringSearcher searcher(0);
    for (const auto &n : names) searcher.AddReference(n.c_str(), nullptr);
    benchmark::DoNotOptimize(searcher.GetReferenceCount());
    state.PauseTiming();
    searcher.Release();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SearcherAdd)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SearcherFind(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto &names = Names(count);
  CQuickStringSearcher searcher(0);
  int value = 0;
  // The loop below takes a non-null result as a hit, so the names get a real pointer here, while
  // BM_SearcherAdd, which looks nothing up, passes null.
  for (const auto &n : names) searcher.AddReference(n.c_str(), &value);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto &n : names) found += searcher.Find(n.c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SearcherFind)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
