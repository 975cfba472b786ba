// Buffered output of the patch code: the patch file's records and an applied result are written
// in large pieces, so that records of a few bytes cost no system call each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/filehandle.h"
#include "foundation/wintypes.h"

namespace custrel::patchio {

class CBufferedWriter {
 public:
  // A writer to a handle that is not open takes everything and writes nothing.
  CBufferedWriter(CFileHandle &file, size_t capacity)
      : m_file(file),
        m_buffer(file.IsOK() ? new (std::nothrow) BYTE[capacity] : nullptr),
        m_capacity(m_buffer ? capacity : 0) {}
  CBufferedWriter(const CBufferedWriter &) = delete;
  CBufferedWriter &operator=(const CBufferedWriter &) = delete;

  // False when the buffer could not be made for an open handle.
  bool IsReady() const { return m_file.IsFailed() || m_buffer != nullptr; }

  bool Put(const BYTE *bytes, size_t length) {
    if (m_file.IsFailed()) return true;
    if (m_used + length > m_capacity && !Flush()) return false;
    // What fills the buffer goes out directly, sparing a copy.
    if (length >= m_capacity) return WriteAll(bytes, length);
    std::memcpy(m_buffer.get() + m_used, bytes, length);
    m_used += length;
    return true;
  }

  bool Flush() {
    const bool ok = WriteAll(m_buffer.get(), m_used);
    m_used = 0;
    return ok;
  }

 private:
  bool WriteAll(const BYTE *bytes, size_t length) {
    while (length > 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(length, size_t(1) << 30));
      if (m_file.write(bytes, chunk) != static_cast<int>(chunk)) return false;
      bytes += chunk;
      length -= chunk;
    }
    return true;
  }

  CFileHandle &m_file;
  std::unique_ptr<BYTE[]> m_buffer;
  size_t m_capacity;
  size_t m_used = 0;
};

}  // namespace custrel::patchio
