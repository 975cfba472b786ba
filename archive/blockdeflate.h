// CBlockDeflater: deflates a sequence of blocks on worker threads and hands the outputs over in
// their order, always on the caller's thread (the sink may write to a file that only the caller
// touches).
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
// Memory: at most two blocks per thread are in flight, each with its input and its output.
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

  static constexpr size_t kDefaultBlockSize = 131072;

  CBlockDeflater();
  CBlockDeflater(const CBlockDeflater &) = delete;
  CBlockDeflater &operator=(const CBlockDeflater &) = delete;
  // Stops the workers; output not yet handed to the sink is dropped.
  ~CBlockDeflater();

  // Starts a sequence at the level (-1 to 9). threads 0 takes the automatic count (see
  // AutomaticThreads), which shares the machine's processors among the sequences running at the
  // same time; any other count is used as it is. Nonzero on success.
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
  // The threads compressing this sequence (1: on the caller's thread).
  unsigned Threads() const;

  // The thread count that an automatic sequence asks for: the setting, or without one (0) the
  // machine's processors. Sequences running at the same time share the processors: one that
  // begins while others hold them gets what is left, at least one thread.
  static unsigned AutomaticThreads();
  static void SetAutomaticThreads(unsigned threads);

 private:
  struct State;
  std::unique_ptr<State> m_State;
};
