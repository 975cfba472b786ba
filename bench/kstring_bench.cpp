// KString: copies, assignment, appending and formatting.
#include <benchmark/benchmark.h>

#include "foundation/kstring.h"

namespace {

// Times single KString operations on short texts typical of paths, archive names and log lines.
// Inputs are prepared before the timed loop, and DoNotOptimize keeps the compiler from dropping
// results that nothing reads.
const char16_t kPath[] = u"C:\\Program Files\\Dravonel\\Data\\backup-set-0001\\catalog.dat";

void BM_Copy(benchmark::State &state) {
  const KString source(kPath);
  for (auto _ : state) {
    KString copy(source);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy);

void BM_AssignShared(benchmark::State &state) {
  const KString source(kPath);
  KString target;
  for (auto _ : state) {
    target = source;
    benchmark::DoNotOptimize(target);
    // Makes the next assignment start from an empty string; its cost is part of the figure.
    target.Empty();
  }
}
BENCHMARK(BM_AssignShared);

void BM_AssignText(benchmark::State &state) {
  KString target(kPath);
  for (auto _ : state) {
    target = kPath;  // reuses the private buffer
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_AssignText);

// One iteration is 64 appends to a new string, so growth from empty is included.
void BM_AppendChars(benchmark::State &state) {
  for (auto _ : state) {
    KString s;
    for (int i = 0; i < 64; ++i) s += u'x';
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AppendChars);

void BM_AppendPathParts(benchmark::State &state) {
  for (auto _ : state) {
    KString s(u"C:\\Data");
    // The appended names carry no separator, so this call has to come before each append.
    s.CheckCorrectPath();
    s += u"backup-set-0001";
    s.CheckCorrectPath();
    s += u"catalog.dat";
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AppendPathParts);

void BM_FormatArchiveName(benchmark::State &state) {
  KString s;
  for (auto _ : state) {
    // Gives 20261226_071503_00042.zip; the widths pad 7 to 07 and 42 to 00042.
    s.Format(u"%04d%02d%02d_%02d%02d%02d_%05d.%s", 2026, 12, 26, 7, 15, 3, 42, u"zip");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatArchiveName);

void BM_FormatLogLine(benchmark::State &state) {
  const KString file(kPath);
  KString s;
  for (auto _ : state) {
    // %S takes the narrow text and %s the KString itself; the cast matches the 64 bits that %I64u
    // reads.
    s.Format(u"%s ( %I64u bytes ) %S", file, uint64_t(123456789012ull), "sent");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_FormatDouble(benchmark::State &state) {
  KString s;
  for (auto _ : state) {
    // Gives "1234.57 MB, 99.5%", covering fixed and shortest notation and the escaped percent
    // sign.
    s.Format(u"%.2f MB, %g%%", 1234.5678, 99.5);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatDouble);

void BM_FormatGUID(benchmark::State &state) {
  const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (auto _ : state) {
    KString s = KString::FormatGUID(g);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatGUID);

}  // namespace
