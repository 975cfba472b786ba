// Oracle pieces of a backup: the PL/SQL block that prints the control-file re-creation script,
// the list of archived logs already backed up (the set's ".obfl" record file) and the collection
// of archived logs at the end of a session.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/recordfiles.h"

class CDirInfo;
class CLockSemaphore;

namespace custrel::connectors {

// The block sent through SQL*Plus: it prints the re-creation script, section by section, with
// every quoted name's quote characters doubled. Each line ends with a line feed.
CUSTREL_API KString GetCreateControlFileScript();

// Rows of path, size ("%I64u") and modification time (low 32 bits of the seconds since 1970).
// One lock, private to the process and without a time limit, guards every object of the class:
// it is held from LockAndLoad to SaveAndUnlock.
class CUSTREL_API COracleBackedFilesListDatabase : public CStructuredDatabase {
 public:
  // On the set's child file with the extension ".obfl"; nothing is loaded yet.
  explicit COracleBackedFilesListDatabase(const CDirInfo &set);
  // On any path (the set's file name is worked out the same way).
  explicit COracleBackedFilesListDatabase(const char16_t *path);
  ~COracleBackedFilesListDatabase() override;

  // Takes the lock and loads the file (a missing file leaves the list empty). 1 when loaded.
  int LockAndLoad();
  // Saves, releases the lock and returns the save's result.
  int SaveAndUnlock();
  // Appends a row for the file; 0 when the file cannot be examined.
  int AddFile(const char16_t *path);
  // 1 when a row has the path (without regard to case), its size and its time; 0 otherwise,
  // also when the file cannot be examined.
  int IsFileUnchanged(const char16_t *path);
  // Drops the rows whose file does not exist.
  void RemoveMissingFiles();

 private:
  static CLockSemaphore &Lock();
  int m_bLocked = 0;
};

// The size and modification time of a file; false when it cannot be examined (or is a folder).
CUSTREL_API bool GetArchivedLogStamp(const char16_t *path, int64_t &size, uint32_t &time);

// Makes the database archive its current log and queues every archived log that was not backed
// up before (file type 5). 1 on success.
CUSTREL_API int BackupOracleRedoLogs(CDirInfo &set);

}  // namespace custrel::connectors
