// A stop for the database tool runs of one thread, for a caller that must not wait without end
// for a tool another thread started (the driver copy's statement, once the copy stalled).
#pragma once

#include <atomic>

namespace custrel::connectors {

// While it is in place, every tool run of the thread that made it ends its tool (the tool's
// process group is killed) as soon as the flag is nonzero, and fails.
class CToolRunStop {
 public:
  explicit CToolRunStop(const std::atomic<int> &flag);
  ~CToolRunStop();
  CToolRunStop(const CToolRunStop &) = delete;
  CToolRunStop &operator=(const CToolRunStop &) = delete;

 private:
  const std::atomic<int> *m_pPrevious;
};

}  // namespace custrel::connectors
