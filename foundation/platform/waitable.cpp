#include "foundation/platform/waitable.h"

#include <chrono>

#include "foundation/platform/lasterror.h"

namespace custrel::platform {

WaitableObject::~WaitableObject() { m_Tag.store(0, std::memory_order_relaxed); }

void WaitableObject::Release() {
  if (m_Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

WaitableObject *WaitableObject::FromHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  auto *object = static_cast<WaitableObject *>(handle);
  if (object->m_Tag.load(std::memory_order_relaxed) != kLiveTag) return nullptr;
  return object;
}

DWORD CompletionObject::Wait(DWORD ms) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  if (ms == INFINITE) {
    m_Changed.wait(lock, [this] { return m_Complete; });
    return WAIT_OBJECT_0;
  }
  if (!m_Changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Complete; })) {
    return WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

void CompletionObject::Complete(DWORD exitCode) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Complete) return;
  m_Complete = true;
  m_ExitCode = exitCode;
  m_Changed.notify_all();
}

bool CompletionObject::IsComplete() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Complete;
}

DWORD CompletionObject::ExitCode() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Complete ? m_ExitCode : STILL_ACTIVE;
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
