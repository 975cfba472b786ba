// The block deflater under the volumes and whole-file compression: thread counts change no
// byte, python3's zlib reads what it writes, a failure stops the sequence at once, and the
// automatic sequences share one pool of workers as they come and go.
#include "archive/blockdeflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/locks.h"
#include "foundation/threadmanager.h"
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
      for (unsigned threads : {0u, 2u, 15u}) {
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
      "    raw, sizes = open(sys.argv[i], 'rb').read(), [int(n) for n in sys.argv[i + "
      "1].split(',')]\n"
      "    pos, out, ok = 0, b'', True\n"
      "    d = zlib.decompressobj()\n"
      "    for n in sizes:\n"
      "        piece = raw[pos:pos + n]\n"
      "        ok = ok and piece.endswith(b'\\0\\0\\xff\\xff') if sys.argv[i].endswith('sync') "
      "else ok\n"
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
  for (unsigned threads : {1u, 4u, 15u, 0u}) {
    SCOPED_TRACE(threads);
    CBlockDeflater deflater;
    int calls = 0;
    ASSERT_TRUE(deflater.Begin(
        1, CBlockDeflater::SYNC_STREAM, threads,
        [&](const unsigned char *, size_t) { return ++calls < 3 ? 1 : 0; }, 65536));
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

// The automatic count for one test, and the hook; both back to none at the end.
class CPoolSettings {
 public:
  CPoolSettings(unsigned threads, CBlockDeflater::BlockHook hook) {
    CBlockDeflater::SetAutomaticThreads(threads);
    CBlockDeflater::SetBlockHook(hook);
  }
  ~CPoolSettings() {
    CBlockDeflater::SetBlockHook(nullptr);
    CBlockDeflater::SetAutomaticThreads(0);
  }
};

// A gate in front of every block's compression: each block waits there until `target` blocks
// are inside at once (or a few seconds went by), so a test sees how many threads compress a
// sequence side by side, and whether the caller's thread is one of them.
struct CGate {
  std::mutex lock;
  std::condition_variable changed;
  std::thread::id caller;
  unsigned target = 0;
  unsigned inside = 0;
  unsigned peak = 0;
  unsigned blocks = 0;
  unsigned onCaller = 0;
  bool open = false;  // the target was reached (or the wait timed out): the rest pass at once

  void Reset(unsigned blocksAtOnce) {
    std::lock_guard<std::mutex> guard(lock);
    caller = std::this_thread::get_id();
    target = blocksAtOnce;
    inside = peak = blocks = onCaller = 0;
    open = false;
  }
};
CGate g_Gate;

void GateHook() {
  std::unique_lock<std::mutex> guard(g_Gate.lock);
  ++g_Gate.blocks;
  if (std::this_thread::get_id() == g_Gate.caller) ++g_Gate.onCaller;
  ++g_Gate.inside;
  g_Gate.peak = std::max(g_Gate.peak, g_Gate.inside);
  if (g_Gate.inside >= g_Gate.target) g_Gate.open = true;
  g_Gate.changed.notify_all();
  if (!g_Gate.changed.wait_for(guard, std::chrono::seconds(5), [] { return g_Gate.open; })) {
    g_Gate.open = true;
  }
  --g_Gate.inside;
}

size_t ProgramThreadCount() {
  CLockGuard<CLockSemaphore> guard(CThreadManager::ProgramThreadsLock);
  return CThreadManager::ProgramThreads.GetCount();
}

// A volume begun while another one is open gets the whole pool, not what the first left over:
// its blocks are compressed on every worker at once and never on its caller's thread. When the
// last sequence ends, no worker is left.
TEST(BlockDeflater, AVolumeBegunWhileAnotherIsOpenSharesEveryWorker) {
  const size_t threadsBefore = ProgramThreadCount();
  const std::string data = custrel_test::MixedBytes(8 * 65536, 3);
  Output expected;
  ASSERT_TRUE(Deflate(data, data.size(), CBlockDeflater::SYNC_STREAM, 1, 65536, expected));
  CPoolSettings settings(4, &GateHook);
  g_Gate.Reset(4);

  Output firstOut, secondOut;
  auto sinkOf = [](Output &out) {
    return [&out](const unsigned char *bytes, size_t size) {
      out.bytes.append(reinterpret_cast<const char *>(bytes), size);
      out.pieces.push_back(size);
      return 1;
    };
  };
  CBlockDeflater first, second;
  ASSERT_TRUE(first.Begin(6, CBlockDeflater::SYNC_STREAM, 0, sinkOf(firstOut), 65536));
  ASSERT_TRUE(second.Begin(6, CBlockDeflater::SYNC_STREAM, 0, sinkOf(secondOut), 65536));
  EXPECT_EQ(second.Threads(), 4u);
  ASSERT_TRUE(second.Add(data.data(), data.size()));
  ASSERT_TRUE(second.Flush());
  {
    std::lock_guard<std::mutex> guard(g_Gate.lock);
    EXPECT_EQ(g_Gate.blocks, 8u);
    EXPECT_EQ(g_Gate.peak, 4u);
    EXPECT_EQ(g_Gate.onCaller, 0u);
  }
  // The first one, begun before, compresses on the same workers and writes its own bytes.
  ASSERT_TRUE(first.Add(data.data(), data.size()));
  EXPECT_EQ(first.End(), 1);
  EXPECT_EQ(second.End(), 1);
  EXPECT_TRUE(firstOut.bytes == expected.bytes);
  EXPECT_TRUE(secondOut.bytes == expected.bytes);
  EXPECT_EQ(secondOut.pieces, expected.pieces);
  EXPECT_EQ(ProgramThreadCount(), threadsBefore);
}

// Sequences of every level and both forms at once on a small shared pool, begun and ended while
// the others run: each writes exactly what it writes alone on its caller's thread.
TEST(BlockDeflater, SequencesThatComeAndGoOnTheSharedPoolKeepTheirOwnBytes) {
  CPoolSettings settings(3, nullptr);
  struct Case {
    int level;
    CBlockDeflater::Form form;
    size_t blockSize;
    unsigned seed;
  } cases[] = {
      {1, CBlockDeflater::SYNC_STREAM, 65536, 11},    {6, CBlockDeflater::SYNC_STREAM, 131072, 12},
      {9, CBlockDeflater::SYNC_STREAM, 32769, 13},    {0, CBlockDeflater::WHOLE_STREAMS, 50000, 14},
      {6, CBlockDeflater::WHOLE_STREAMS, 131072, 15}, {-1, CBlockDeflater::SYNC_STREAM, 4096, 16}};
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  std::vector<std::string> data;
  std::vector<Output> alone(kCases);
  for (size_t i = 0; i < kCases; ++i) {
    data.push_back(custrel_test::MixedBytes(300000 + 70000 * i, cases[i].seed));
    ASSERT_TRUE(Deflate(data[i], 40000, cases[i].form, 1, cases[i].blockSize, alone[i]));
  }
  // Each thread writes its sequence three times over, so that sequences begin and end while
  // the others have blocks in the pool.
  std::vector<Output> pooled(kCases * 3);
  std::vector<int> ok(kCases * 3, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCases; ++i) {
    threads.emplace_back([&, i] {
      for (size_t round = 0; round < 3; ++round) {
        const size_t slot = i * 3 + round;
        ok[slot] =
            Deflate(data[i], 40000, cases[i].form, 0, cases[i].blockSize, pooled[slot]) ? 1 : 0;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (size_t slot = 0; slot < pooled.size(); ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(ok[slot], 1);
    EXPECT_TRUE(pooled[slot].bytes == alone[slot / 3].bytes);
  }
}

}  // namespace
