// CDirInfoDatabase: the set database, one record per backup set in one compressed text file.
// Readers walk it record by record; Save rewrites it whole, under a lock that all processes
// share, through a new file that replaces the old one.
#pragma once

#include "custrel_export.h"
#include "engine/dirinfo.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CUSTREL_API CDirInfoDatabase {
 public:
  // On the set database chosen by the host ("hotcopy.dat" in the data folder unless another
  // file was named). With autoDelete the database deletes the set that GetNext returned last at
  // the next GetNext and in its destructor.
  explicit CDirInfoDatabase(int autoDelete);
  CDirInfoDatabase(const char16_t *file, int autoDelete);
  // A copy has the same lines, paths and flag but no current set.
  CDirInfoDatabase(const CDirInfoDatabase &other);
  CDirInfoDatabase &operator=(const CDirInfoDatabase &other);
  virtual ~CDirInfoDatabase();

  // The lines of the next record without its header; 0 when there is none.
  int GetNext(KStringArray &lines);
  // A new set made of the next record (it becomes the current set); null at the end.
  CDirInfo *GetNext();
  static void Delete(CDirInfo *&set);

  int IsDatabaseExist() const;
  // The path is not empty and the file holds at least one readable record.
  int IsCorrectDatabase();
  // Copies the file to the backup path (the path followed by ".bak"), and back.
  int Backup();
  int Restore();

  // Adds, replaces or (stamp -1) removes the set.
  CDirInfo::CSaveError Save(CDirInfo *set);
  // 1 when the set database now holds the sets of the file, 0 otherwise (then it is unchanged).
  int ReplaceDatabaseFile(const char16_t *file);

  const KString &GetFileName() const { return m_FileName; }

  // The path of the set database that the host chose.
  static KString GetDefaultFileName();

 protected:
  // How reading the file went.
  enum CReadResult : int {
    READ_OK = 0,       // lines were read
    READ_MISSING = 1,  // there is no file
    READ_EMPTY = 2,    // the file holds nothing
    READ_FAILED = 3,   // the file exists but cannot be read, or is compressed but not whole
  };

  void Init(const char16_t *file, int autoDelete);
  // Reads the file into the lines; 1 when there is at least one line.
  int OpenDatabase();
  // Drops the lines, so that the next GetNext reads the file again.
  void CloseDatabase();
  CReadResult ReadFile();

  CDirInfo *m_pCurrent;
  KStringArray m_Lines;
  int m_nPosition;  // the first line of m_Lines not yet consumed
  int m_nHeaders;   // the record headers met since the file was read
  KString m_FileName;
  KString m_BackupFileName;
  int m_bAutoDelete;
};
