// The files of one encryption or decoding: the source read in large pieces (each read filled
// before it is handed on, so that a short read of the system never shows up as the end of a
// piece), and the target written through a replacement file, which only takes the target's place
// once everything was written. A failed run leaves neither a partial nor a decrypted target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/filehandle.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/replacementfile.h"

namespace custrel::crypto {

// The words a provider reports its files' errors in.
struct CCipherFileTexts {
  const char16_t *openInput;
  const char16_t *openOutput;
};

class CCipherFiles {
 public:
  static constexpr unsigned kBufferSize = 1u << 20;

  CCipherFiles() = default;
  CCipherFiles(const CCipherFiles &) = delete;
  CCipherFiles &operator=(const CCipherFiles &) = delete;
  ~CCipherFiles();

  // Opens the source, then the target: null, or the text of the one that failed.
  const char16_t *Open(const char16_t *source, const char16_t *target,
                       const CCipherFileTexts &texts);
  bool OpenSource(const char16_t *path);
  bool OpenTarget(const char16_t *path);
  // The source's length in bytes, -1 when it cannot be told.
  int64_t SourceLength();
  // Fills the buffer unless the source ends first: the number of bytes read, -1 on an error.
  int64_t Read(void *buffer, size_t size);
  // Plaintext on its way to the target is wiped from the buffer once written.
  void SetPlaintextOutput() { m_Plaintext = true; }
  // Queues the bytes for the target (a large piece goes straight out); false when a write failed.
  bool Write(const void *bytes, size_t size);
  // Writes what is queued and puts the target in place; false when that fails.
  bool Commit();

 private:
  bool Flush();
  void Wipe();

  CAutoCloseFileHandle m_Source;
  CReplacementFile m_Target;
  custrel::platform::CPageBuffer m_Out;  // kBufferSize bytes queued for the target
  size_t m_OutSize = 0;
  bool m_Plaintext = false;
};

}  // namespace custrel::crypto
