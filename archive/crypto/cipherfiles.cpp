/*
 * Carries bytes from a source file to a replacement target by way of a queue of 1 MiB. The source
 * and the target are opened first, then the caller alternates Read and Write, and Commit flushes
 * the queue and puts the target in place. An object destroyed without Commit abandons the target
 * and drops what is still queued. For plaintext output the mark has to be set before the first
 * Write.
 */
#include "archive/crypto/cipherfiles.h"

#include <openssl/crypto.h>
#include <algorithm>

#include <cstring>

#include "foundation/fileapi.h"

namespace custrel::crypto {

CCipherFiles::~CCipherFiles() {
  // Also runs after a successful Commit, so Abandon must leave a committed target alone.
  m_Target.Abandon();
  Wipe();
}

// Plaintext on its way to the target does not stay in freed memory.
void CCipherFiles::Wipe() {
  if (m_Plaintext && m_OutSize != 0) OPENSSL_cleanse(m_Out.data(), m_OutSize);
  m_OutSize = 0;
}

const char16_t *CCipherFiles::Open(const char16_t *source, const char16_t *target,
                                   const CCipherFileTexts &texts) {
  if (!OpenSource(source)) return texts.openInput;
  if (!OpenTarget(target)) return texts.openOutput;
  return nullptr;
}

bool CCipherFiles::OpenSource(const char16_t *path) {
  if (path == nullptr || *path == 0) return false;
  CFileHandle opened = CFileAPI::open_rb(path);
  if (opened.IsFailed()) return false;
  m_Source = opened;
  return true;
}

bool CCipherFiles::OpenTarget(const char16_t *path) {
  if (path == nullptr || *path == 0 || !m_Out.Reserve(kBufferSize)) return false;
  return m_Target.Open(path) != 0;
}

int64_t CCipherFiles::SourceLength() { return CFileAPI::length(m_Source); }

int64_t CCipherFiles::Read(void *buffer, size_t size) {
  auto *at = static_cast<uint8_t *>(buffer);
  size_t done = 0;
  while (done < size) {
    const unsigned ask = static_cast<unsigned>(std::min<size_t>(size - done, kBufferSize));
    const int got = CFileAPI::read_full(m_Source, at + done, ask);
    if (got < 0) return -1;
    done += static_cast<size_t>(got);
    if (static_cast<unsigned>(got) < ask) break;
  }
  return static_cast<int64_t>(done);
}

bool CCipherFiles::Write(const void *bytes, size_t size) {
  const auto *from = static_cast<const uint8_t *>(bytes);
  // Going straight out is allowed only while the queue is empty; otherwise these bytes would
  // overtake the queued ones.
  if (m_OutSize == 0 && size >= kBufferSize)
    return m_Target.Write(from, static_cast<unsigned>(size)) != 0;
  if (!m_Out && size > 0) return false;  // no target was opened
  while (size > 0) {
    const size_t n = std::min(size, kBufferSize - m_OutSize);
    std::memcpy(m_Out.data() + m_OutSize, from, n);
    m_OutSize += n;
    from += n;
    size -= n;
    if (m_OutSize == kBufferSize && !Flush()) return false;
  }
  return true;
}

bool CCipherFiles::Flush() {
  const bool ok =
      m_OutSize == 0 || m_Target.Write(m_Out.data(), static_cast<unsigned>(m_OutSize)) != 0;
  // The queue is emptied even when the write failed, so a failed Flush cannot be repeated.
  Wipe();
  return ok;
}

bool CCipherFiles::Commit() {
  if (!Flush()) return false;
  CFileAPI::close(m_Source);
  return m_Target.Commit() != 0;
}

}  // namespace custrel::crypto
