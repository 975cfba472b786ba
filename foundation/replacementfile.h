// Rewriting a file so that a failure never leaves it half written.
#pragma once

#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// The new contents of a file. A local target is written to a new file beside it, named
// "<target>.<8 hex digits>.tmp" and created exclusively, which takes the old file's place (flushed
// and renamed over it) only once everything was written and the file closed; a target of a
// virtual file system is written in place (created or truncated). Unless committed, whatever was
// written goes away with the object.
class CReplacementFile {
 public:
  CReplacementFile() = default;
  CReplacementFile(const CReplacementFile &) = delete;
  CReplacementFile &operator=(const CReplacementFile &) = delete;
  ~CReplacementFile() { Abandon(); }

  // 1 when the file to write is open. An existing local target must be one that could be opened
  // for writing now: not a folder, and not held open by a handle that refuses writers.
  int Open(const char16_t *target);

  // The open file, for writers of their own.
  const CFileHandle &GetHandle() const { return m_File; }

  // 1 when every byte was written.
  int Write(const BYTE *bytes, unsigned int size);

  // Closes the file and puts it in the target's place. 0 (and nothing left behind) on failure.
  int Commit();

  // Closes the file and removes what was written.
  void Abandon();

 private:
  KString m_Target;
  KString m_Written;  // the file written so far, removed unless committed
  CFileHandle m_File;
  bool m_Temporary = false;
};
