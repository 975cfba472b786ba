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

std::atomic<unsigned> g_AutomaticSetting{0};
// Threads held by the automatic sequences now running, across the process.
std::atomic<unsigned> g_AutomaticBusy{0};

// What a block can grow to at most: stored blocks, the zlib header, a sync-flush marker.
uint64_t OutputBound(size_t size) {
  return static_cast<uint64_t>(size) + size / 1000 * 5 + (size >> 12) + 64;
}

// One block: its input, the dictionary it starts with and, once done, its output.
struct CJob {
  std::vector<unsigned char> input;
  std::vector<unsigned char> dictionary;
  std::vector<unsigned char> output;
  uint64_t bound = 0;    // the most its output can be
  bool first = false;    // the first block of a sync stream carries the zlib header
  bool claimed = false;  // a worker took it
  int status = 0;        // 0 while pending, 1 done, -1 failed
};

// A deflate state reused across blocks: raw for later blocks of a sync stream, zlib-wrapped for
// first blocks and whole streams.
class CDeflateState {
 public:
  CDeflateState() = default;
  CDeflateState(const CDeflateState &) = delete;
  CDeflateState &operator=(const CDeflateState &) = delete;
  ~CDeflateState() {
    if (m_Ready) deflateEnd(&m_Stream);
  }
  z_stream *Get(int level, bool raw) {
    if (m_Ready) return deflateReset(&m_Stream) == Z_OK ? &m_Stream : nullptr;
    m_Stream = z_stream{};
    if (deflateInit2(&m_Stream, level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    m_Ready = true;
    return &m_Stream;
  }

 private:
  z_stream m_Stream{};
  bool m_Ready = false;
};

// Compresses one block into its output. The states belong to the calling thread.
bool Compress(CJob &job, int level, CBlockDeflater::Form form, CDeflateState &raw,
              CDeflateState &wrapped) {
  if (job.input.size() > UINT_MAX) return false;
  const bool whole = form == CBlockDeflater::WHOLE_STREAMS;
  z_stream *stream = whole || job.first ? wrapped.Get(level, false) : raw.Get(level, true);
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

}  // namespace

struct CBlockDeflater::State {
  int level = Z_DEFAULT_COMPRESSION;
  Form form = SYNC_STREAM;
  size_t blockSize = kDefaultBlockSize;
  Sink sink;
  bool begun = false;
  bool failed = false;
  bool anyBlock = false;  // the zlib header went out with the first block
  unsigned threads = 1;
  unsigned automaticHeld = 0;         // threads taken from the automatic share
  std::vector<unsigned char> window;  // the last 32 KiB of a sync stream's input
  // The caller's own states, for one thread.
  CDeflateState raw;
  CDeflateState wrapped;

  // Shared with the workers, under lock.
  std::mutex lock;
  std::condition_variable work;            // a job to claim, or the end
  std::condition_variable done;            // a job finished
  std::deque<std::unique_ptr<CJob>> jobs;  // in the order of the stream
  bool stopping = false;
  uint64_t pendingBound = 0;
  std::vector<HANDLE> workers;

  static DWORD WorkerProc(LPVOID argument) {
    static_cast<State *>(argument)->RunWorker();
    return 0;
  }

  void RunWorker() {
    CDeflateState ownRaw;
    CDeflateState ownWrapped;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      CJob *job = nullptr;
      work.wait(guard, [&] {
        if (stopping) return true;
        for (auto &j : jobs) {
          if (!j->claimed) {
            job = j.get();
            return true;
          }
        }
        return false;
      });
      if (job == nullptr) return;  // stopping
      job->claimed = true;
      guard.unlock();
      const bool ok = Compress(*job, level, form, ownRaw, ownWrapped);
      guard.lock();
      job->status = ok ? 1 : -1;
      done.notify_all();
    }
  }

  void ReleaseShare() {
    if (automaticHeld != 0) g_AutomaticBusy -= automaticHeld;
    automaticHeld = 0;
  }

  void StopWorkers() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    work.notify_all();
    for (HANDLE worker : workers) {
      CThreadManager::WaitForThread(worker);
      pf::CloseHandle(worker);
    }
    workers.clear();
    std::lock_guard<std::mutex> guard(lock);
    jobs.clear();
    pendingBound = 0;
    stopping = false;
  }

  // Hands finished jobs at the head to the sink; with wait, until no job is left.
  bool Drain(bool wait) {
    for (;;) {
      std::unique_ptr<CJob> job;
      {
        std::unique_lock<std::mutex> guard(lock);
        if (jobs.empty()) return !failed;
        if (wait) {
          done.wait(guard, [&] { return jobs.front()->status != 0; });
        } else if (jobs.front()->status == 0) {
          return !failed;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
        pendingBound -= job->bound;
      }
      if (job->status < 0) failed = true;
      if (!failed && !job->output.empty() && !sink(job->output.data(), job->output.size())) {
        failed = true;
      }
    }
  }
};

CBlockDeflater::CBlockDeflater() : m_State(new State) {}

CBlockDeflater::~CBlockDeflater() {
  m_State->StopWorkers();
  m_State->ReleaseShare();
}

unsigned CBlockDeflater::AutomaticThreads() {
  const unsigned setting = g_AutomaticSetting.load();
  if (setting != 0) return std::min(setting, kMaxThreads);
  const unsigned processors = pf::GetProcessorCount();
  return std::clamp(processors, 1u, kMaxThreads);
}

void CBlockDeflater::SetAutomaticThreads(unsigned threads) { g_AutomaticSetting = threads; }

int CBlockDeflater::Begin(int level, Form form, unsigned threads, Sink sink, size_t blockSize) {
  End();
  State &s = *m_State;
  s.StopWorkers();
  s.ReleaseShare();
  s.begun = false;
  if (level < -1 || level > 9 || !sink || blockSize == 0 || blockSize > UINT_MAX) return 0;
  s.level = level;
  s.form = form;
  s.blockSize = blockSize;
  s.sink = std::move(sink);
  s.failed = false;
  s.anyBlock = false;
  s.window.clear();
  if (threads == 0) {
    // What the other automatic sequences do not hold, at least one thread.
    const unsigned wanted = AutomaticThreads();
    const unsigned busy = g_AutomaticBusy.load();
    threads = busy < wanted ? wanted - busy : 1;
    s.automaticHeld = threads;
    g_AutomaticBusy += threads;
  }
  s.threads = std::min(threads, kMaxThreads);
  if (s.threads > 1) {
    for (unsigned i = 0; i < s.threads; ++i) {
      HANDLE worker = CThreadManager::Create(&State::WorkerProc, &s, 0, 0);
      if (worker == nullptr) break;
      s.workers.push_back(worker);
    }
    // Fewer workers change nothing in the bytes, only the speed.
    if (s.workers.size() < 2) {
      s.StopWorkers();
      s.threads = 1;
    } else {
      s.threads = static_cast<unsigned>(s.workers.size());
    }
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
    if (s.workers.empty()) {
      if (!Compress(*job, s.level, s.form, s.raw, s.wrapped) ||
          !s.sink(job->output.data(), job->output.size())) {
        s.failed = true;
        return 0;
      }
      continue;
    }
    {
      std::unique_lock<std::mutex> guard(s.lock);
      // Two blocks per thread at most: the oldest must be through before another goes in.
      while (s.jobs.size() >= 2u * s.threads) {
        guard.unlock();
        if (!s.Drain(false)) return 0;
        guard.lock();
        if (s.jobs.size() >= 2u * s.threads) {
          s.done.wait(guard, [&] { return s.jobs.front()->status != 0; });
        }
      }
      job->bound = OutputBound(n);
      s.pendingBound += job->bound;
      s.jobs.push_back(std::move(job));
    }
    s.work.notify_one();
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
  s.StopWorkers();
  s.ReleaseShare();
  s.begun = false;
  return result;
}

uint64_t CBlockDeflater::PendingBound() const {
  std::lock_guard<std::mutex> guard(m_State->lock);
  return m_State->pendingBound;
}

unsigned CBlockDeflater::Threads() const { return m_State->threads; }
