// CPageBuffer: the buffer of a large read or write (64 KiB and more), whose first byte starts a
// memory page.
//
// The kernel copies between the page cache and a buffer much faster when the buffer starts on a
// page: here a 1 MiB read into a buffer 16 bytes past a page (where the allocator puts a large
// new[] or std::vector) takes about two and a half times as long. Every large I/O buffer of the
// library is therefore one of these. The memory comes from the aligned operator new, so that the
// sanitizers watch it as any other heap block.
#pragma once

#include <cstddef>

namespace custrel::platform {

// The machine's page size, the alignment of every CPageBuffer.
size_t PageSize();

// The memory of a page buffer for a holder that keeps a plain pointer (a member of a public class,
// a block taken from a pool): size bytes (at least one) starting on a page, zero-filled when asked;
// null when memory is short. FreePages gives it back (null does nothing).
void *AllocatePages(size_t size, bool zeroed = false) noexcept;
void FreePages(void *memory) noexcept;

class CPageBuffer {
 public:
  CPageBuffer() noexcept = default;
  // Allocate(size, zeroed); check with operator bool.
  explicit CPageBuffer(size_t size, bool zeroed = false) noexcept { Allocate(size, zeroed); }
  CPageBuffer(CPageBuffer &&other) noexcept;
  CPageBuffer &operator=(CPageBuffer &&other) noexcept;
  CPageBuffer(const CPageBuffer &) = delete;
  CPageBuffer &operator=(const CPageBuffer &) = delete;
  ~CPageBuffer() { Free(); }

  // Frees what the buffer held and takes size bytes (at least one), zero-filled when asked.
  // false, with the buffer empty, when memory is short.
  bool Allocate(size_t size, bool zeroed = false) noexcept;
  // At least size bytes: the buffer as it is when it is large enough, otherwise a new one (the
  // old content is dropped). false, with the buffer empty, when memory is short.
  bool Reserve(size_t size) noexcept {
    return (m_Data != nullptr && m_Size >= size) || Allocate(size);
  }
  void Free() noexcept;

  unsigned char *data() const noexcept { return m_Data; }
  char *chars() const noexcept { return reinterpret_cast<char *>(m_Data); }
  size_t size() const noexcept { return m_Size; }
  explicit operator bool() const noexcept { return m_Data != nullptr; }

 private:
  unsigned char *m_Data = nullptr;
  size_t m_Size = 0;
};

}  // namespace custrel::platform
