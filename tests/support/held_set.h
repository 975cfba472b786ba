// A set held by another run of this process: a thread of its own locks the set of that name and
// keeps it until the object goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/dirinfo.h"

namespace custrel_test {

class HeldSet {
 public:
  explicit HeldSet(const char16_t *name) {
    thread_ = std::thread([this, set = KString(name)] {
      CDirInfo other;
      other.Description = set;
      Controller controller;
      const bool locked = other.LockBackupSet(&controller, nullptr) == CDirInfo::LOCK_DONE;
      std::unique_lock<std::mutex> lock(mutex_);
      locked_ = locked;
      ready_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return done_; });
      if (locked) other.UnLockBackupSet();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~HeldSet() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HeldSet(const HeldSet &) = delete;
  HeldSet &operator=(const HeldSet &) = delete;

  // Whether the other run got the set.
  bool locked() const { return locked_; }

 private:
  struct Controller : IProcessMessageController {
    unsigned ProcessMessage(int, long) override { return 1; }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false, done_ = false, locked_ = false;
  std::thread thread_;
};

}  // namespace custrel_test
