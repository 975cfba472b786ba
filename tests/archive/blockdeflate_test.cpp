// The block deflater under the volumes and whole-file compression: thread counts change no
// byte, python3's zlib reads what it writes, and a failure stops the sequence at once.
#include "archive/blockdeflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/mixed_data.h"
#include "support/text_tools.h"

namespace {

using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

struct Output {
  std::string bytes;
  std::vector<size_t> pieces;  // the size of each output the sink took
};

// Deflates data handed over in writes of the given size; false when a call failed.
bool Deflate(const std::string &data, size_t write, CBlockDeflater::Form form, unsigned threads,
             size_t blockSize, Output &out) {
  CBlockDeflater deflater;
  const bool begun = deflater.Begin(
      6, form, threads,
      [&](const unsigned char *bytes, size_t size) {
        out.bytes.append(reinterpret_cast<const char *>(bytes), size);
        out.pieces.push_back(size);
        return 1;
      },
      blockSize);
  if (!begun) return false;
  for (size_t at = 0; at < data.size(); at += write) {
    if (!deflater.Add(data.data() + at, std::min(write, data.size() - at))) return false;
  }
  return deflater.End() == 1 && deflater.PendingBound() == 0;
}

TEST(BlockDeflater, BlockSizesAndThreadsChangeNothingThatZlibReads) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = custrel_test::MixedBytes(700000, 5);
  ASSERT_TRUE(WriteBytes(dir.File("src"), data));
  struct Case {
    size_t blockSize;
    size_t write;
  } cases[] = {{1000, 1000}, {32768, 100000}, {32769, 32769}, {131072, 700000}, {229376, 5000}};
  std::vector<std::string> args = {dir.File("src")};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blockSize);
    for (auto form : {CBlockDeflater::SYNC_STREAM, CBlockDeflater::WHOLE_STREAMS}) {
      Output first;
      ASSERT_TRUE(Deflate(data, c.write, form, 1, c.blockSize, first));
      for (unsigned threads : {2u, 15u}) {
        Output other;
        ASSERT_TRUE(Deflate(data, c.write, form, threads, c.blockSize, other));
        EXPECT_TRUE(other.bytes == first.bytes) << threads << " threads";
        EXPECT_EQ(other.pieces, first.pieces);
      }
      const std::string name = dir.File(std::to_string(c.blockSize) +
                                        (form == CBlockDeflater::SYNC_STREAM ? ".sync" : ".whole"));
      ASSERT_TRUE(WriteBytes(name, first.bytes));
      std::string sizes;
      for (size_t n : first.pieces) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
      args.insert(args.end(), {name, sizes});
    }
  }
  // A sync stream: one unfinished stream, each block ending on a flush. Whole streams: each
  // output a complete stream of its own.
  int rc = 0;
  const std::string out = RunPythonScript(
      dir,
      "import sys, zlib\n"
      "src = open(sys.argv[1], 'rb').read()\n"
      "for i in range(2, len(sys.argv), 2):\n"
      "    raw, sizes = open(sys.argv[i], 'rb').read(), [int(n) for n in sys.argv[i + 1].split(',')]\n"
      "    pos, out, ok = 0, b'', True\n"
      "    d = zlib.decompressobj()\n"
      "    for n in sizes:\n"
      "        piece = raw[pos:pos + n]\n"
      "        ok = ok and piece.endswith(b'\\0\\0\\xff\\xff') if sys.argv[i].endswith('sync') else ok\n"
      "        if sys.argv[i].endswith('whole'):\n"
      "            d = zlib.decompressobj()\n"
      "        out += d.decompress(piece)\n"
      "        ok = ok and d.eof == sys.argv[i].endswith('whole') and not d.unused_data\n"
      "        pos += n\n"
      "    print('ok' if ok and out == src and pos == len(raw) else 'BAD ' + sys.argv[i])\n",
      args, &rc);
  EXPECT_EQ(rc, 0);
  std::string expected;
  for (size_t i = 1; i < args.size(); i += 2) expected += "ok\n";
  EXPECT_EQ(out, expected);
}

// The sink refuses its third output: nothing more reaches it and every later call fails.
TEST(BlockDeflater, ARefusingSinkStopsTheSequence) {
  const std::string data = custrel_test::MixedBytes(2000000, 9);
  for (unsigned threads : {1u, 4u, 15u}) {
    SCOPED_TRACE(threads);
    CBlockDeflater deflater;
    int calls = 0;
    ASSERT_TRUE(deflater.Begin(1, CBlockDeflater::SYNC_STREAM, threads,
                               [&](const unsigned char *, size_t) { return ++calls < 3 ? 1 : 0; },
                               65536));
    bool failed = false;
    for (size_t at = 0; at < data.size() && !failed; at += 65536) {
      failed = deflater.Add(data.data() + at, std::min<size_t>(65536, data.size() - at)) == 0;
    }
    EXPECT_EQ(deflater.Flush(), 0);
    EXPECT_EQ(deflater.Add("x", 1), 0);
    EXPECT_EQ(deflater.End(), 0);
    EXPECT_EQ(calls, 3);
  }
  // Calls out of order and levels out of range.
  CBlockDeflater idle;
  EXPECT_EQ(idle.Add("x", 1), 0);
  EXPECT_EQ(idle.Flush(), 0);
  auto sink = [](const unsigned char *, size_t) { return 1; };
  EXPECT_EQ(idle.Begin(10, CBlockDeflater::SYNC_STREAM, 1, sink), 0);
  EXPECT_EQ(idle.Begin(-2, CBlockDeflater::WHOLE_STREAMS, 1, sink), 0);
  EXPECT_EQ(idle.Begin(6, CBlockDeflater::SYNC_STREAM, 1, sink, 0), 0);
  EXPECT_EQ(idle.Begin(6, CBlockDeflater::SYNC_STREAM, 3, sink), 1);
  EXPECT_EQ(idle.Add("", 0), 1);
  EXPECT_EQ(idle.End(), 1);
}

}  // namespace
