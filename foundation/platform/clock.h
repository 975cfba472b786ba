// The one clock of the engine: every wall-time reading, monotonic reading, sleep and timed wait
// goes through it. Tests put a fake clock in its place so that long waits run at once.
#pragma once

#include <cstdint>

namespace custrel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: 100-nanosecond ticks since 1 January 1970 UTC.
  virtual int64_t WallTicks() = 0;
  // Milliseconds from a monotonic clock; only differences between readings mean anything.
  virtual uint64_t MonotonicMs() = 0;
  // Sleeps for the given milliseconds (a fake clock advances its time instead).
  virtual void SleepMs(uint32_t ms) = 0;
};

// The clock in force: the real one unless a test installed another.
Clock &GetClock();
// Installs a clock (nullptr restores the real one). The caller keeps the object alive.
void SetClock(Clock *clock);

// Shorthands over GetClock().
inline int64_t WallTicks() { return GetClock().WallTicks(); }
inline uint64_t MonotonicMs() { return GetClock().MonotonicMs(); }
inline void SleepMs(uint32_t ms) { GetClock().SleepMs(ms); }
// Seconds since 1 January 1970 UTC.
inline int64_t WallSeconds() { return WallTicks() / 10000000; }

// A clock that tests drive: time moves only when the test advances it or the engine sleeps.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wallTicks = 0, uint64_t monotonicMs = 0);
  int64_t WallTicks() override;
  uint64_t MonotonicMs() override;
  void SleepMs(uint32_t ms) override;
  void Advance(uint64_t ms);
  uint64_t SleptMs() const;

 private:
  struct State;
  State *m_State;

 public:
  ~FakeClock() override;
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;
};

}  // namespace custrel::platform
