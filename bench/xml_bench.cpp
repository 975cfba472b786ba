// The XML reader on a 1 MB S3 bucket listing (ListBucketResult), as the S3 destination reads it.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/memblock.h"
#include "foundation/xmlreader.h"

namespace {

// A listing of at least minSize bytes, with escaped keys as S3 sends them; ends with a zero byte.
CDynamicMemoryBlock MakeListing(size_t minSize, int *entries) {
  // The header counts towards minSize, and the loop adds whole entries only, so the result passes
  // minSize by less than one entry plus the closing tag.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>backup-bucket</Name><Prefix>sets/</Prefix><KeyCount>1000</KeyCount>"
      "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>\n";
  int i = 0;
  while (xml.size() < minSize) {
    // The index keeps keys and sizes distinct: entry 2 gets the key ending in session_2.zip and
    // the size 104857600 + 2 * 4099 = 104865798.
    xml +=
        "  <Contents>\n    <Key>sets/machine-01/2026 &amp; archive/session_" + std::to_string(i) +
        ".zip</Key>\n    <LastModified>2026-12-01T10:20:00.000Z</LastModified>\n"
        "    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>\n    <Size>" +
        std::to_string(104857600 + i * 4099) +
        "</Size>\n    <Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a"
        "</ID><DisplayName>backup</DisplayName></Owner>\n"
        "    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n";
    ++i;
  }
  xml += "</ListBucketResult>\n";
  *entries = i;
  CDynamicMemoryBlock block(0, 10240);
  block.Append(xml.data(), static_cast<DWORD>(xml.size()));
  // The zero byte is appended separately because xml.size() leaves out the string's own
  // terminator.
  const BYTE zero = 0;
  block.Append(&zero, 1);
  return block;
}

// The listing is built once, before the loop, so the timing covers the reader's construction,
// Load, one path lookup and the reader's destruction.
void BM_LoadS3Listing1MB(benchmark::State &state) {
  int entries = 0;
  const CDynamicMemoryBlock block = MakeListing(1 << 20, &entries);
  for (auto _ : state) {
    CXMLReader reader;
    if (reader.Load(block) != 1) state.SkipWithError("the listing did not parse");
    // Handing the lookup's result to DoNotOptimize stops the compiler from dropping it as unused.
    benchmark::DoNotOptimize(reader.GetChildByPath(u"ListBucketResult/Contents/Key"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.GetSize()));
  state.counters["entries"] = entries;
}
BENCHMARK(BM_LoadS3Listing1MB)->Unit(benchmark::kMillisecond);

}  // namespace
