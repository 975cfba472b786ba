// Rewriting a file so that a failure never leaves it half written.
#pragma once

#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// The new contents of a file. A local target is written to a new file in its folder (the folder
// of the file its symbolic links lead to), made with mode 0600 under a short name of its own and
// locked while it is written; only once everything was written and the file closed does it take
// the old file's place, with the old file's owner, group, mode and attributes (see
// MoveFileOverTarget). Leftovers of earlier rewrites of the same file whose writers died go when
// the next one starts. A target of a virtual file system is written in place (created or
// truncated). Unless committed, whatever was written goes away with the object.
class CReplacementFile {
 public:
  CReplacementFile() = default;
  CReplacementFile(const CReplacementFile &) = delete;
  CReplacementFile &operator=(const CReplacementFile &) = delete;
  ~CReplacementFile() { Abandon(); }

  // 1 when the file to write is open. An existing local target must be one that could be opened
  // for writing now: not a folder, and not held open by a handle that refuses writers. With
  // ownerOnly the finished file has mode 0600 whatever the old one had (it holds secrets).
  int Open(const char16_t *target, bool ownerOnly = false);

  // The open file, for writers of their own.
  const CFileHandle &GetHandle() const { return m_File; }

  // 1 when every byte was written.
  int Write(const BYTE *bytes, unsigned int size);

  // Closes the file and puts it in the target's place. 0 (and nothing left behind) on failure.
  int Commit();

  // Closes the file and removes what was written.
  void Abandon();

 private:
  KString m_Target;   // the file replaced: the target after its symbolic links
  KString m_Written;  // the file written so far, removed unless committed
  CFileHandle m_File;
  int m_Lock = -1;  // holds the lock of the temporary file while it is written
  bool m_Temporary = false;
  bool m_OwnerOnly = false;
};
