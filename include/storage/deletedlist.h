// CDeletedArchiveList: the archives of a set that a destination deleted, kept in the file
// "deleted_files.dat" of the set's catalog folder (ANSI text, one bare file name per line, each
// ended by CR LF, only ever appended), so that a synchronisation removes such an archive from
// the remote side instead of bringing it back. Every process that uses the set's list takes the
// machine-wide lock "OrvantaSetDeletedArchiveListLock" followed by the set's name around each
// read or append.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/locks.h"
#include "storage/storagehost.h"

class CDirInfo;

class CUSTREL_API CDeletedArchiveList {
 public:
  // The list of the set behind the host (a list without a host holds nothing and takes nothing).
  explicit CDeletedArchiveList(IBackupStorageHost *host);
  // The list of the set (through its host); defined on the engine's floor
  // (engine/setstoragehost.cpp), which knows the set.
  explicit CDeletedArchiveList(CDirInfo *set);
  virtual ~CDeletedArchiveList();
  CDeletedArchiveList(const CDeletedArchiveList &) = delete;
  CDeletedArchiveList &operator=(const CDeletedArchiveList &) = delete;

  // Appends the name without its folder part ('/' or '\') on a line of its own (behind a line
  // end first when a crash cut the list inside its last line); true when every byte was written.
  bool Add(const KString &name);
  // True when a line of the list is the name without its folder part, compared without regard
  // to case; zero bytes end a line as a line end does. A list never written is not created.
  bool Contains(const KString &name);

  // The name without its folder: the text after the last '/', else after the last '\'.
  static KString GetBareName(const KString &name);

 protected:
  CLockSemaphore m_Lock;
  KString m_Path;
};
