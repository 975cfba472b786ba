/*
 * Hands out page-aligned heap memory, either as a plain pointer or owned by a movable buffer. Both
 * ways go through the same allocate and free pair, and the buffer keeps its pointer and size in
 * step: null goes with zero.
 */
#include "foundation/platform/pagebuffer.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace custrel::platform {

namespace {

// The smallest page of the machines the library runs on, should the system not say.
constexpr size_t kFallbackPageSize = 4096;

}  // namespace

size_t PageSize() {
  static const size_t size = [] {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is turned down.
    const long reported = ::sysconf(_SC_PAGESIZE);
    // An alignment must be a power of two.
    if (reported <= 0 || (reported & (reported - 1)) != 0) return kFallbackPageSize;
    return static_cast<size_t>(reported);
  }();
  return size;
}

CPageBuffer::CPageBuffer(CPageBuffer &&other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr)), m_Size(std::exchange(other.m_Size, 0)) {}

CPageBuffer &CPageBuffer::operator=(CPageBuffer &&other) noexcept {
  if (this != &other) {
    Free();
    m_Data = std::exchange(other.m_Data, nullptr);
    m_Size = std::exchange(other.m_Size, 0);
  }
  return *this;
}

void *AllocatePages(size_t size, bool zeroed) noexcept {
  if (size == 0) size = 1;
  void *memory = ::operator new(size, std::align_val_t(PageSize()), std::nothrow);
  if (memory != nullptr && zeroed) std::memset(memory, 0, size);
  return memory;
}

void FreePages(void *memory) noexcept {
  // Aligned delete must be given the alignment used by new; PageSize is fixed after its first
  // call, so the two agree.
  if (memory != nullptr) ::operator delete(memory, std::align_val_t(PageSize()));
}

bool CPageBuffer::Allocate(size_t size, bool zeroed) noexcept {
  Free();
  m_Data = static_cast<unsigned char *>(AllocatePages(size, zeroed));
  if (m_Data == nullptr) return false;
  // Mirrors the rounding in AllocatePages, so a request for 0 reports 1.
  m_Size = size == 0 ? 1 : size;
  return true;
}

void CPageBuffer::Free() noexcept {
  FreePages(m_Data);
  m_Data = nullptr;
  m_Size = 0;
}

}  // namespace custrel::platform
