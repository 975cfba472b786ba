// CBlockDeflater: deflates a sequence of blocks on worker threads and hands the outputs over in
// their order, always on the caller's thread (the sink may write to a file that only the caller
// touches).
//
// Threads: the automatic sequences (a thread count of 0) of the whole process share one pool of
// workers, as many as AutomaticThreads, started by the first sequence that begins and stopped when
// the last one ends. The workers take the blocks of all those sequences, the oldest first, and each
// sequence keeps at most two blocks per worker of its share in the pool (the workers divided by the
// sequences that have blocks there) and four more, so that sequences that come and go always share
// the whole pool: one running alone gets every worker, eight running at once about an eighth each,
// and the last one left gets every worker again. A sequence given a count of its own has that many
// workers of its own.
//
// Sync stream: the blocks make one unfinished zlib stream. The first block carries the zlib
// header that deflateInit writes for the level; every further block is raw deflate data made
// with the previous 32 KiB of the stream's input as its dictionary; every block ends with a sync
// flush, and the stream is never finished. Blocks longer than the block size are cut into pieces
// of that size. The bytes depend on the level, the block size and the blocks handed over, never
// on the number of threads, so one thread (which compresses on the caller's thread) and fifteen
// write the same file.
//
// Whole streams: every block becomes a complete zlib stream of its own (framed volumes).
//
// Memory: at most two blocks per worker of a sequence's share and four more are in flight, each
// with its input and its output.
// After a failure (deflate, no memory, a sink that refused) every later call fails; blocks not yet
// handed to the sink are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CBlockDeflater {
 public:
  enum Form { SYNC_STREAM, WHOLE_STREAMS };
  // Takes one block's output; nonzero when it was taken.
  using Sink = std::function<int(const unsigned char *bytes, size_t size)>;
  // Called on the thread that compresses each block, just before it does (tests).
  using BlockHook = void (*)();

  static constexpr size_t kDefaultBlockSize = 131072;

  CBlockDeflater();
  CBlockDeflater(const CBlockDeflater &) = delete;
  CBlockDeflater &operator=(const CBlockDeflater &) = delete;
  // Leaves the workers (stopping its own, or the shared ones when it is the last to use them);
  // output not yet handed to the sink is dropped.
  ~CBlockDeflater();

  // Starts a sequence at the level (-1 to 9). threads 0 compresses on the shared workers (see
  // above; with an automatic count of 1 on the caller's thread); any other count is used as it is,
  // 1 compressing on the caller's thread. Nonzero on success.
  int Begin(int level, Form form, unsigned threads, Sink sink,
            size_t blockSize = kDefaultBlockSize);
  // Hands a block over (a copy is taken). Nonzero while nothing has failed.
  int Add(const void *data, size_t size);
  // Returns when every block handed over went through the sink. Nonzero while nothing failed.
  int Flush();
  // Flushes, then stops the workers. The result of the flush; the object may be begun again.
  int End();
  // The most that the blocks handed over and not yet through the sink can still produce.
  uint64_t PendingBound() const;
  // The threads that may compress this sequence's blocks (1: the caller's thread; an automatic
  // sequence: the shared workers, which other sequences use as well).
  unsigned Threads() const;

  // The size of the shared pool: the setting, or without one (0) the machine's processors. A new
  // setting takes effect the next time the pool starts, once every automatic sequence has ended.
  static unsigned AutomaticThreads();
  static void SetAutomaticThreads(unsigned threads);
  // A hook for tests (null: none).
  static void SetBlockHook(BlockHook hook);

 private:
  struct State;
  std::unique_ptr<State> m_State;
};
