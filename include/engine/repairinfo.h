// CRepairInformationFile: reads a repair information file, a configuration backup made so that
// the installation can be rebuilt (see CBackupRestoreConfiguration for its form): its entries one
// by one, an entry by file name, an entry saved to disk, and the schedules of the saved sets.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"

class CUSTREL_API CRepairInformationFile {
 public:
  CRepairInformationFile();
  // A copy starts closed; assignment closes the target.
  CRepairInformationFile(const CRepairInformationFile &other);
  CRepairInformationFile &operator=(const CRepairInformationFile &other);
  virtual ~CRepairInformationFile();

  // 1 when the file exists, can be read and begins with the magic. The container is inflated
  // into memory, its magic checked first and its size limited as for a restore
  // (CBackupRestoreConfiguration::ReadContainer).
  int Open(const char16_t *file);
  void Close();
  // Back to the first entry; 1 when the magic is there.
  int ResetEnumeration();
  // 1 with the next entry; -1 at the end (and again after it); 0 on an error (a name length
  // outside 1 to 260, a content above 1,048,576 bytes, a short read, no memory).
  int GetNext(KString &name, CDynamicMemoryBlock &content);
  // 1 with the first entry whose last path component begins with name (without regard to case);
  // entries whose path has no separator are passed over. 0 when there is none.
  int Find(const char16_t *name, KString &entryName, CDynamicMemoryBlock &content);
  // Find, then the content written to file. 1 on success.
  int Save(const char16_t *name, const char16_t *file);
  // One array per set of the saved set database: the description, then the schedule's values
  // (the eleven keys "Desc", "perType", ... "perRepeatFullDays"; several lines of one key joined
  // by line feeds). 1 on success.
  int ReadSchedulerInformation(ClassLinkList2<KStringArray> &sets);

  // count empty strings in values; for each line "key=value" whose key is one of keys (case
  // counts), the value appended to that key's string, behind a line feed when it holds one.
  static void GetSetInfo(KStringArray &lines, KStringArray &values, const char16_t **keys,
                         unsigned count);

 private:
  int ReadSetInfo(ClassLinkList2<KStringArray> &sets, const char16_t **keys, unsigned count);

  CDynamicMemoryBlock m_Container;  // the inflated container, empty while closed
  DWORD m_nPosition = 0;            // the reading position in it
};
