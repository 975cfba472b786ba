#include "archive/blockdeflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/platform/sysinfo.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace pf = custrel::platform;

namespace {

constexpr size_t kWindow = 32768;  // the dictionary each block of a sync stream starts with
constexpr unsigned kMaxThreads = 256;
constexpr unsigned kSlack =
    4;  // blocks a pooled sequence may have beyond two per worker of its share

std::atomic<unsigned> g_AutomaticSetting{0};
std::atomic<CBlockDeflater::BlockHook> g_BlockHook{nullptr};

// What a block can grow to at most: stored blocks, the zlib header, a sync-flush marker.
uint64_t OutputBound(size_t size) {
  return static_cast<uint64_t>(size) + size / 1000 * 5 + (size >> 12) + 64;
}

// The sequence a job belongs to: it is told when one of its jobs is done.
struct COwner {
  std::condition_variable done;  // waited on under the pool's lock
};

// One block: its input, the dictionary it starts with and, once done, its output.
struct CJob {
  std::vector<unsigned char> input;
  std::vector<unsigned char> dictionary;
  std::vector<unsigned char> output;
  uint64_t bound = 0;  // the most its output can be
  int level = Z_DEFAULT_COMPRESSION;
  CBlockDeflater::Form form = CBlockDeflater::SYNC_STREAM;
  bool first = false;       // the first block of a sync stream carries the zlib header
  int status = 0;           // 0 while pending, 1 done, -1 failed
  COwner *owner = nullptr;  // the sequence that waits for it
};

// A deflate state reused across blocks, raw (later blocks of a sync stream) or zlib-wrapped
// (first blocks and whole streams). The blocks of a pool's workers come from sequences of any
// level: a block of another level starts a fresh state, so that the bytes stay the level's own.
class CDeflateState {
 public:
  CDeflateState() = default;
  CDeflateState(const CDeflateState &) = delete;
  CDeflateState &operator=(const CDeflateState &) = delete;
  ~CDeflateState() { End(); }
  z_stream *Get(int level, bool raw) {
    if (m_Ready && m_Level == level) {
      return deflateReset(&m_Stream) == Z_OK ? &m_Stream : nullptr;
    }
    End();
    m_Stream = z_stream{};
    if (deflateInit2(&m_Stream, level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    m_Ready = true;
    m_Level = level;
    return &m_Stream;
  }

 private:
  void End() {
    if (m_Ready) deflateEnd(&m_Stream);
    m_Ready = false;
  }

  z_stream m_Stream{};
  bool m_Ready = false;
  int m_Level = 0;
};

// Compresses one block into its output. The states belong to the calling thread.
bool Compress(CJob &job, CDeflateState &raw, CDeflateState &wrapped) {
  if (const CBlockDeflater::BlockHook hook = g_BlockHook.load()) hook();
  if (job.input.size() > UINT_MAX) return false;
  const bool whole = job.form == CBlockDeflater::WHOLE_STREAMS;
  z_stream *stream = whole || job.first ? wrapped.Get(job.level, false) : raw.Get(job.level, true);
  if (stream == nullptr) return false;
  if (!job.dictionary.empty() &&
      deflateSetDictionary(stream, job.dictionary.data(),
                           static_cast<uInt>(job.dictionary.size())) != Z_OK) {
    return false;
  }
  try {
    job.output.resize(static_cast<size_t>(OutputBound(job.input.size())));
  } catch (const std::bad_alloc &) {
    return false;
  }
  const int flush = whole ? Z_FINISH : Z_SYNC_FLUSH;
  stream->next_in = job.input.data();
  stream->avail_in = static_cast<uInt>(job.input.size());
  size_t produced = 0;
  for (;;) {
    const size_t room = std::min<size_t>(job.output.size() - produced, UINT_MAX);
    stream->next_out = job.output.data() + produced;
    stream->avail_out = static_cast<uInt>(room);
    const int result = deflate(stream, flush);
    produced += room - stream->avail_out;
    if (whole ? result == Z_STREAM_END
              : (result == Z_OK || result == Z_BUF_ERROR) && stream->avail_in == 0 &&
                    stream->avail_out != 0) {
      break;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    // The bound is generous; should it still be short, the output grows and deflate goes on.
    try {
      job.output.resize(job.output.size() + job.output.size() / 2 + 64);
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  job.output.resize(produced);
  std::vector<unsigned char>().swap(job.input);
  std::vector<unsigned char>().swap(job.dictionary);
  return true;
}

// Worker threads that compress the jobs of the sequences attached to them, the oldest job first.
// The first sequence to attach starts the workers and the last to go stops them, so that no
// thread is left once the volumes are written. Each sequence keeps its own jobs in order and hands
// their outputs over itself; the pool only compresses them.
class CPool {
 public:
  CPool() = default;
  CPool(const CPool &) = delete;
  CPool &operator=(const CPool &) = delete;
  ~CPool() { Stop(); }

  // Attaches a sequence. The first one starts up to threads workers (fewer when the system
  // gives fewer); later ones find the workers as they are. The number of workers.
  unsigned Attach(unsigned threads) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Users++ == 0) {
      // Workers of an earlier round that are still winding down see the new round and leave.
      ++m_Round;
      for (unsigned i = 0; i < threads; ++i) {
        auto *start = new (std::nothrow) CStart{this, m_Round};
        HANDLE worker =
            start != nullptr ? CThreadManager::Create(&WorkerProc, start, 0, 0) : nullptr;
        if (worker == nullptr) {
          delete start;
          break;
        }
        m_Handles.push_back(worker);
      }
      m_Workers = static_cast<unsigned>(m_Handles.size());
    }
    return m_Workers;
  }

  // Detaches a sequence that has no job left in the pool; the last one stops the workers and
  // waits for them.
  void Detach() {
    std::vector<HANDLE> leaving;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      if (m_Users == 0 || --m_Users != 0) return;
      ++m_Round;
      leaving.swap(m_Handles);
      m_Workers = 0;
    }
    m_Work.notify_all();
    Join(leaving);
  }

  // Queues a job (under the lock) for the next free worker.
  void Queue(CJob *job) { m_Pending.push_back(job); }
  void WakeOne() { m_Work.notify_one(); }

  // Removes the jobs of the owner that no worker took yet (under the lock).
  void Unqueue(const COwner *owner) {
    m_Pending.erase(std::remove_if(m_Pending.begin(), m_Pending.end(),
                                   [&](const CJob *job) { return job->owner == owner; }),
                    m_Pending.end());
  }

  std::mutex m_Lock;
  // Under the lock: the jobs no worker took yet, the workers of this round, and the sequences
  // that have jobs in the pool (they share the workers).
  std::deque<CJob *> m_Pending;
  unsigned m_Workers = 0;
  unsigned m_BusySequences = 0;

 private:
  struct CStart {
    CPool *pool;
    uint64_t round;
  };

  static DWORD WorkerProc(LPVOID argument) {
    const CStart start = *static_cast<CStart *>(argument);
    delete static_cast<CStart *>(argument);
    start.pool->Run(start.round);
    return 0;
  }

  void Run(uint64_t round) {
    CDeflateState raw;
    CDeflateState wrapped;
    std::unique_lock<std::mutex> guard(m_Lock);
    for (;;) {
      m_Work.wait(guard, [&] { return m_Round != round || !m_Pending.empty(); });
      if (m_Round != round) return;
      CJob *job = m_Pending.front();
      m_Pending.pop_front();
      guard.unlock();
      const bool ok = Compress(*job, raw, wrapped);
      guard.lock();
      job->status = ok ? 1 : -1;
      job->owner->done.notify_all();
    }
  }

  static void Join(std::vector<HANDLE> &handles) {
    for (HANDLE worker : handles) {
      CThreadManager::WaitForThread(worker);
      pf::CloseHandle(worker);
    }
    handles.clear();
  }

  void Stop() {
    std::vector<HANDLE> leaving;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      ++m_Round;
      leaving.swap(m_Handles);
      m_Workers = 0;
      m_Users = 0;
    }
    m_Work.notify_all();
    Join(leaving);
  }

  std::condition_variable m_Work;  // a job to take, or a new round
  uint64_t m_Round = 0;            // under the lock
  unsigned m_Users = 0;            // under the lock
  std::vector<HANDLE> m_Handles;   // under the lock
};

// The workers that every automatic sequence of the process shares.
CPool &SharedPool() {
  static CPool pool;
  return pool;
}

}  // namespace

struct CBlockDeflater::State : COwner {
  int level = Z_DEFAULT_COMPRESSION;
  Form form = SYNC_STREAM;
  size_t blockSize = kDefaultBlockSize;
  Sink sink;
  bool begun = false;
  bool failed = false;
  bool anyBlock = false;  // the zlib header went out with the first block
  unsigned threads = 1;
  std::vector<unsigned char> window;  // the last 32 KiB of a sync stream's input
  // The caller's own states, for a sequence compressed on its thread.
  CDeflateState raw;
  CDeflateState wrapped;
  // The pool that compresses the blocks (null: the caller's thread does): the shared one of the
  // automatic sequences, or the sequence's own for a count of its own.
  CPool *pool = nullptr;
  std::unique_ptr<CPool> ownPool;
  std::deque<std::unique_ptr<CJob>> jobs;  // in the order of the stream; under the pool's lock
  std::atomic<uint64_t> pendingBound{0};

  // The jobs this sequence may have in the pool at once: two per worker of its share (the
  // workers shared evenly among the sequences that have jobs there), and a few more, so that the
  // workers do not run dry while the sequence's own thread is late to hand over its next block.
  size_t Limit() const {
    const unsigned sharing = pool->m_BusySequences + (jobs.empty() ? 1 : 0);
    const unsigned share = std::max(1u, (pool->m_Workers + sharing - 1) / sharing);
    return 2u * share + kSlack;
  }

  // Drops the jobs not yet through the sink (waiting for those a worker is compressing) and
  // leaves the pool.
  void LeavePool() {
    if (pool == nullptr) return;
    {
      std::unique_lock<std::mutex> guard(pool->m_Lock);
      pool->Unqueue(this);
      // The jobs left are being compressed or done; a worker writes into them until it is done.
      done.wait(guard, [&] {
        return std::all_of(jobs.begin(), jobs.end(),
                           [](const std::unique_ptr<CJob> &job) { return job->status != 0; });
      });
      if (!jobs.empty()) --pool->m_BusySequences;
      jobs.clear();
    }
    pendingBound = 0;
    pool->Detach();
    pool = nullptr;
    ownPool.reset();
  }

  // Hands finished jobs at the head to the sink; with wait, until no job is left.
  bool Drain(bool wait) {
    if (pool == nullptr) return !failed;
    for (;;) {
      std::unique_ptr<CJob> job;
      {
        std::unique_lock<std::mutex> guard(pool->m_Lock);
        if (jobs.empty()) return !failed;
        if (wait) {
          done.wait(guard, [&] { return jobs.front()->status != 0; });
        } else if (jobs.front()->status == 0) {
          return !failed;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
        if (jobs.empty()) --pool->m_BusySequences;
      }
      pendingBound -= job->bound;
      if (job->status < 0) failed = true;
      if (!failed && !job->output.empty() && !sink(job->output.data(), job->output.size())) {
        failed = true;
      }
    }
  }
};

CBlockDeflater::CBlockDeflater() : m_State(new State) {}

CBlockDeflater::~CBlockDeflater() { m_State->LeavePool(); }

unsigned CBlockDeflater::AutomaticThreads() {
  const unsigned setting = g_AutomaticSetting.load();
  if (setting != 0) return std::min(setting, kMaxThreads);
  const unsigned processors = pf::GetProcessorCount();
  return std::clamp(processors, 1u, kMaxThreads);
}

void CBlockDeflater::SetAutomaticThreads(unsigned threads) { g_AutomaticSetting = threads; }

void CBlockDeflater::SetBlockHook(BlockHook hook) { g_BlockHook = hook; }

int CBlockDeflater::Begin(int level, Form form, unsigned threads, Sink sink, size_t blockSize) {
  End();
  State &s = *m_State;
  s.LeavePool();
  s.begun = false;
  if (level < -1 || level > 9 || !sink || blockSize == 0 || blockSize > UINT_MAX) return 0;
  s.level = level;
  s.form = form;
  s.blockSize = blockSize;
  s.sink = std::move(sink);
  s.failed = false;
  s.anyBlock = false;
  s.window.clear();
  s.threads = 1;
  if (threads == 0) {
    // The shared workers, as many as the automatic count (the count of the round they started
    // in); a count of one compresses on the caller's thread.
    const unsigned wanted = AutomaticThreads();
    if (wanted > 1) {
      s.pool = &SharedPool();
      s.threads = s.pool->Attach(wanted);
    }
  } else if (threads > 1) {
    s.ownPool.reset(new (std::nothrow) CPool);
    if (s.ownPool != nullptr) {
      s.pool = s.ownPool.get();
      s.threads = s.pool->Attach(std::min(threads, kMaxThreads));
    }
  }
  // Fewer workers change nothing in the bytes, only the speed: without any (or with only one of
  // a count of its own) the caller's thread compresses.
  if (s.pool != nullptr && (s.threads == 0 || (s.ownPool != nullptr && s.threads < 2))) {
    s.LeavePool();
    s.threads = 1;
  }
  s.begun = true;
  return 1;
}

int CBlockDeflater::Add(const void *data, size_t size) {
  State &s = *m_State;
  if (!s.begun || s.failed) return 0;
  if (size == 0) return 1;
  if (data == nullptr) return 0;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  const size_t piece = s.form == SYNC_STREAM ? s.blockSize : size;
  if (s.form == WHOLE_STREAMS && size > UINT_MAX) return 0;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    auto job = std::unique_ptr<CJob>(new (std::nothrow) CJob);
    if (job == nullptr) {
      s.failed = true;
      return 0;
    }
    job->level = s.level;
    job->form = s.form;
    job->owner = &s;
    try {
      job->input.assign(bytes + at, bytes + at + n);
      if (s.form == SYNC_STREAM) {
        job->first = !s.anyBlock;
        job->dictionary = s.window;
        // The window follows the stream's input: the last 32 KiB of what went in so far.
        if (n >= kWindow) {
          s.window.assign(bytes + at + n - kWindow, bytes + at + n);
        } else {
          s.window.insert(s.window.end(), bytes + at, bytes + at + n);
          if (s.window.size() > kWindow) {
            s.window.erase(s.window.begin(),
                           s.window.begin() + static_cast<ptrdiff_t>(s.window.size() - kWindow));
          }
        }
      }
    } catch (const std::bad_alloc &) {
      s.failed = true;
      return 0;
    }
    s.anyBlock = true;
    if (s.pool == nullptr) {
      if (!Compress(*job, s.raw, s.wrapped) || !s.sink(job->output.data(), job->output.size())) {
        s.failed = true;
        return 0;
      }
      continue;
    }
    {
      std::unique_lock<std::mutex> guard(s.pool->m_Lock);
      // The oldest must be through before another goes in once the sequence has its share.
      while (s.jobs.size() >= s.Limit()) {
        s.done.wait(guard, [&] { return s.jobs.front()->status != 0; });
        guard.unlock();
        if (!s.Drain(false)) return 0;
        guard.lock();
      }
      job->bound = OutputBound(n);
      s.pendingBound += job->bound;
      if (s.jobs.empty()) ++s.pool->m_BusySequences;
      s.pool->Queue(job.get());
      s.jobs.push_back(std::move(job));
    }
    s.pool->WakeOne();
    if (!s.Drain(false)) return 0;
  }
  return 1;
}

int CBlockDeflater::Flush() {
  State &s = *m_State;
  if (!s.begun) return 0;
  return s.Drain(true) ? 1 : 0;
}

int CBlockDeflater::End() {
  State &s = *m_State;
  if (!s.begun) return 0;
  const int result = Flush();
  s.LeavePool();
  s.begun = false;
  return result;
}

uint64_t CBlockDeflater::PendingBound() const { return m_State->pendingBound.load(); }

unsigned CBlockDeflater::Threads() const { return m_State->threads; }
