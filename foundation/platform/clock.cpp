/*
 * Routes time readings and sleeps to an installed clock or, when none is set, to one backed by the
 * system. The installed pointer is atomic and not owned here. FakeClock keeps its times behind a
 * mutex, so one thread can advance it while others read.
 */
#include "foundation/platform/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace custrel::platform {

namespace {

class RealClock final : public Clock {
 public:
  int64_t WallTicks() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // One second is 10000000 ticks, so 1.5 s gives 15000000.
    return int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  }
  uint64_t MonotonicMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  }
  void SleepMs(uint32_t ms) override {
    // 2500 ms becomes 2 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in req, so the next
    // round sleeps only the rest.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }
};

RealClock &Real() {
  static RealClock clock;
  return clock;
}

std::atomic<Clock *> g_clock{nullptr};

}  // namespace

Clock &GetClock() {
  Clock *c = g_clock.load(std::memory_order_acquire);
  return c ? *c : Real();
}

void SetClock(Clock *clock) { g_clock.store(clock, std::memory_order_release); }

struct FakeClock::State {
  std::mutex mutex;
  int64_t wall;
  uint64_t mono;
  uint64_t slept = 0;
};

FakeClock::FakeClock(int64_t wallTicks, uint64_t monotonicMs)
    : m_State(new State{{}, wallTicks, monotonicMs}) {}

FakeClock::~FakeClock() { delete m_State; }

int64_t FakeClock::WallTicks() {
  std::lock_guard<std::mutex> g(m_State->mutex);
  return m_State->wall;
}

uint64_t FakeClock::MonotonicMs() {
  std::lock_guard<std::mutex> g(m_State->mutex);
  return m_State->mono;
}

void FakeClock::SleepMs(uint32_t ms) {
  std::lock_guard<std::mutex> g(m_State->mutex);
  m_State->slept += ms;
  m_State->mono += ms;
  // One millisecond is 10000 ticks; both times move together under the lock.
  m_State->wall += int64_t(ms) * 10000;
}

void FakeClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> g(m_State->mutex);
  m_State->mono += ms;
  m_State->wall += int64_t(ms) * 10000;
}

uint64_t FakeClock::SleptMs() const {
  std::lock_guard<std::mutex> g(m_State->mutex);
  return m_State->slept;
}

}  // namespace custrel::platform
