// A 32-bit counter that every process of the user shares: a small file below /dev/shm, mapped
// into each process and changed with atomic operations. Its name follows the named locks'
// (CUSTREL_LOCK_PREFIX goes first), so that parallel test runs never share one. The file is made
// on first use with the value 0 and is removed by the last process that closes it, so a counter
// starts from 0 again once no process holds it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace custrel::platform {

class SharedCounter {
 public:
  // The counter of this name; nothing is opened before the first use.
  explicit SharedCounter(const char *name);
  // Unmaps the counter; the last process to close it removes its file.
  ~SharedCounter();
  SharedCounter(const SharedCounter &) = delete;
  SharedCounter &operator=(const SharedCounter &) = delete;

  // Adds delta atomically and returns the new value; a decrease stops at 0. 0 when the counter
  // cannot be opened.
  uint32_t Add(int32_t delta);
  // The current value (0 when the counter cannot be opened).
  uint32_t Get();
  // Unmaps now, as the destructor does; the next use opens the counter again.
  void Close();

  // The host path of the counter's file (for tests).
  std::string Path() const;

 private:
  bool Open();

  std::string m_Name;
  std::mutex m_Mutex;
  int m_Fd = -1;
  uint32_t *m_Value = nullptr;
};

}  // namespace custrel::platform
