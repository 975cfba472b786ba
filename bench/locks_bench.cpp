// Lock and thread costs. Every line of a session log takes a named lock, so the uncontended
// named pair is the figure that matters most. Contention between two processes is measured as
// two threads that each open the lock under its name through a lock object of their own: the
// same shared mutex and the same system calls as two processes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "foundation/locks.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace {

std::u16string BenchName(const char *base) {
  static const std::u16string suffix = [] {
    std::random_device device;
    std::string digits = std::to_string(device());
    return std::u16string(digits.begin(), digits.end());
  }();
  std::string text = std::string("custrel-bench-") + base + "-";
  return std::u16string(text.begin(), text.end()) + suffix;
}

void BM_UnnamedLockUnLock(benchmark::State &state) {
  CLockSemaphore lock;
  for (auto _ : state) {
    lock.Lock(0xFFFFFFFF);
    lock.UnLock();
  }
}
BENCHMARK(BM_UnnamedLockUnLock);

void BM_NamedLockUnLock(benchmark::State &state) {
  CLockSemaphore lock(BenchName("named").c_str(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    lock.Lock(0xFFFFFFFF);
    lock.UnLock();
  }
}
BENCHMARK(BM_NamedLockUnLock)->ArgName("global")->Arg(0)->Arg(1);

void BM_NamedGuard(benchmark::State &state) {
  CLockSemaphore lock(BenchName("guard").c_str(), 1);
  for (auto _ : state) {
    CLockGuard<CLockSemaphore> guard(lock);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NamedGuard);

void BM_NamedOpenClose(benchmark::State &state) {
  const std::u16string name = BenchName("open");
  CLockSemaphore keep(name.c_str(), 1);
  for (auto _ : state) {
    CLockSemaphore lock(name.c_str(), 1);
    benchmark::DoNotOptimize(&lock);
  }
}
BENCHMARK(BM_NamedOpenClose);

void BM_NamedContended(benchmark::State &state) {
  static const std::u16string name = BenchName("contended");
  CLockSemaphore lock(name.c_str(), 1);
  for (auto _ : state) {
    lock.Lock(0xFFFFFFFF);
    lock.UnLock();
  }
}
BENCHMARK(BM_NamedContended)->Threads(2)->UseRealTime();

DWORD NoWork(void *) { return 0; }

void BM_ThreadCreateAndWait(benchmark::State &state) {
  for (auto _ : state) {
    HANDLE thread = CThreadManager::Create(&NoWork, nullptr, 0, 0);
    CThreadManager::WaitForThread(thread);
    custrel::platform::CloseHandle(thread);
  }
}
BENCHMARK(BM_ThreadCreateAndWait)->UseRealTime();

}  // namespace
