#include "foundation/platform/waitable.h"

#include <chrono>

#include "foundation/platform/lasterror.h"

namespace custrel::platform {

WaitableObject::~WaitableObject() { tag_.store(0, std::memory_order_relaxed); }

void WaitableObject::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

WaitableObject *WaitableObject::FromHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  auto *object = static_cast<WaitableObject *>(handle);
  if (object->tag_.load(std::memory_order_relaxed) != kLiveTag) return nullptr;
  return object;
}

DWORD CompletionObject::Wait(DWORD ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms == INFINITE) {
    changed_.wait(lock, [this] { return complete_; });
    return WAIT_OBJECT_0;
  }
  if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return complete_; })) {
    return WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

void CompletionObject::Complete(DWORD exitCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (complete_) return;
  complete_ = true;
  exitCode_ = exitCode;
  changed_.notify_all();
}

bool CompletionObject::IsComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_;
}

DWORD CompletionObject::ExitCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_ ? exitCode_ : STILL_ACTIVE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(ms);
}

BOOL CloseHandle(HANDLE handle) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Release();
  return TRUE;
}

}  // namespace custrel::platform
