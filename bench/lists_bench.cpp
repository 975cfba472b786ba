// Speed of the block-allocated list and of the growable byte buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/lists.h"
#include "foundation/memblock.h"

namespace {

struct FileRecord {
  uint64_t size;
  uint32_t attributes;
  uint32_t crc;
  const char16_t *name;
};

// Fills a list of 1,000,000 plain records in blocks of 1,024, then walks it by index.
void BM_MassAllocList_Fill1M(benchmark::State &state) {
  for (auto _ : state) {
    ClassMassAllocList<FileRecord, 1024> list;
    for (uint32_t i = 0; i < 1000000; ++i) {
      FileRecord *r = list.GetNewItem();
      r->size = i;
      r->attributes = 0;
      r->crc = i * 2654435761u;
      r->name = nullptr;
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i < list.GetSize(); ++i) sum += list.GetAt(i)->size;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MassAllocList_Fill1M)->Unit(benchmark::kMillisecond);

// The same walk through the cursor.
void BM_MassAllocList_Cursor1M(benchmark::State &state) {
  ClassMassAllocList<FileRecord, 1024> list;
  for (uint32_t i = 0; i < 1000000; ++i) list.GetNewItem()->size = i;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (FileRecord *r = list.GetFirst(); r != nullptr; r = list.GetNext()) sum += r->size;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MassAllocList_Cursor1M)->Unit(benchmark::kMillisecond);

// Appends 10 KB pieces to a block (default grow step) until it holds 100 MB.
void BM_DynamicMemoryBlock_Append10KBTo100MB(benchmark::State &state) {
  std::vector<BYTE> piece(10 * 1024, 0x5a);
  const uint64_t total = 100ull * 1024 * 1024;
  for (auto _ : state) {
    CDynamicMemoryBlock block;
    while (block.GetSize() + piece.size() <= total) {
      if (block.Append(piece.data(), static_cast<DWORD>(piece.size())) == 0) {
        state.SkipWithError("append failed");
        break;
      }
    }
    benchmark::DoNotOptimize(block.GetData());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}
BENCHMARK(BM_DynamicMemoryBlock_Append10KBTo100MB)->Unit(benchmark::kMillisecond);

}  // namespace
