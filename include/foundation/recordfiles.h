// Record files: small text files of the program that hold lists of records of text fields (the
// send queue "queue.dat", the disk labels "labels.dsk", the key hints "hints.dat" and others).
//
//   CDBParser            reads such a file into records, line by line or block by block;
//   CStructuredDatabase  keeps the records of one file in memory, with a cursor, and writes them
//                        back;
//   CDiskLabelsDatabase, CSendQueueDatabase, CKeysHintDatabase   the program's record files.
//
// The line format (the one the program's files use): the file's text in the database's character
// set, no header; one record per line, its fields joined by '&', each line ended by "\r\n". Nothing
// is escaped, so a field can hold neither '&' nor a line break, and a line is read back whole only
// up to MAX_RECORD_LINE units (bytes in the 8-bit sets) without its line end. A record that could
// not be read back as itself is refused with ERROR_INVALID_DATA as the thread's last error: one
// with a character that the set cannot hold (ANSI's '?', an unpaired surrogate in UTF-8), a null
// character, or a UTF-16 line that would begin with U+FEFF or U+FFFE (read as a byte-order mark).
//
// A database is written to a new file beside the old one, which takes the old file's place only
// once every byte was written and flushed: a failed write or a crash leaves the old file whole.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"

class CDirInfo;

// How a record file is laid out.
enum CParseType : int {
  PARSE_BLOCKS = 1,  // "[title]" lines open blocks; every non-empty line of a block is a field
  PARSE_LINES = 2,   // one record per line, fields joined by '&'
};

// Reads a record file. The whole file is read by Parse; GetNextLine then hands out one record at
// a time.
class CUSTREL_API CDBParser {
 public:
  // Nothing is read yet.
  CDBParser(const char16_t *path, CStringCharSetMode mode);
  // Copies every field, the lines read so far included.
  CDBParser(const CDBParser &other);
  CDBParser &operator=(const CDBParser &other);
  virtual ~CDBParser();

  // Reads the whole file into lines (at most 2,000 units a line with its terminator; a longer
  // line comes as several). For blocks, moves on to the first title line. 0 when the file cannot
  // be read, else 1.
  int Parse(CParseType type);
  // Empties fields and fills it with the next record: 1 when a record was produced, -1 at the
  // end. An empty line gives a record without fields; a block without fields ends the reading.
  int GetNextLine(KStringArray &fields);
  // The title of the block that GetNextLine read last.
  KString GetIniBlockTitle() const { return m_BlockTitle; }
  KString GetFilename() const { return m_FileName; }
  // Drops the lines read.
  void CloseFile();

 protected:
  // 1 for a title line ('[' first, ']' last), whose title then becomes the next block's title.
  int IsIniSeparator(const KString &line);

  KString m_FileName;
  KString m_BlockTitle;
  KString m_NextBlockTitle;
  CStringCharSetMode m_CharsetMode;
  KStringArray m_Lines;
  int m_nNextLine;
  CParseType m_ParseType;
};

// The records of one record file in memory, in file order, with a cursor. Every record holds
// exactly GetItemWidth() fields. There is no lock here: the owner of a shared file takes it.
class CUSTREL_API CStructuredDatabase {
 public:
  // The longest line of a record (without its "\r\n") that is read back whole: in units for
  // UTF-16, in bytes for the 8-bit sets.
  static constexpr int MAX_RECORD_LINE = 1997;

  // Loads the file (with this class's Load) when loadNow is not 0.
  CStructuredDatabase(const char16_t *path, CParseType type, unsigned width, int loadNow,
                      CStringCharSetMode mode);
  // A database owns its records and is not copied by construction.
  CStructuredDatabase(const CStructuredDatabase &) = delete;
  // Takes the path, character set, parse type and record width of other; the records stay.
  CStructuredDatabase &operator=(const CStructuredDatabase &other);
  virtual ~CStructuredDatabase();

  // Reads the file in place of the records: longer records are dropped, shorter ones padded with
  // empty fields. 1 on success; 0 when the file cannot be read (the records stay as they were).
  virtual int Load();
  // Writes every record (see the top of this file). 1 on success; 0 when the file cannot be
  // written, a write fails or a record cannot be stored (the old file is then left as it was).
  virtual int Save();
  // Moves the cursor to the first record and returns it; null when there is none.
  virtual KStringArray *GetFirst();
  // Moves the cursor on and returns that record; null at the end.
  virtual KStringArray *GetNext();
  // Appends a heap record, which the database then owns: 1. A record of another width, or one
  // that cannot be stored, is not taken (the caller keeps it): 0.
  virtual int Add(KStringArray *record);
  // Deletes the first record (walking with GetFirst and GetNext) whose field at index equals the
  // value exactly; 1 when one was deleted. index must be below the record width.
  virtual int Delete(int index, const char16_t *value);
  // Deletes the first record equal to the given one field by field; 1 when one was deleted.
  virtual int Delete(const KStringArray &record);

  // The record at a 0-based index (the cursor moves to it), or null.
  KStringArray *GetAt(int index);
  int GetSize() const { return static_cast<int>(m_Records.GetCount()); }
  unsigned GetItemWidth() const { return m_nItemWidth; }
  KString GetFilename() const { return m_FileName; }
  // Deletes all records.
  void Release();

 protected:
  // Load and Save on another file and character set (the database's own stay as they are).
  int LoadFile(const char16_t *path, CStringCharSetMode mode);
  int SaveFile(const char16_t *path);
  // 1 when the record's fields can be written and read back as the same record.
  int IsStorable(const KStringArray &record) const;

  KString m_FileName;
  CStringCharSetMode m_CharsetMode;
  CParseType m_ParseType;
  unsigned m_nItemWidth;
  ClassLinkList2<KStringArray> m_Records;
};

// The labels of the removable disks that a set's archives were written to ("labels.dsk"):
// records of five fields, the archive's file name and the disk's label first.
class CUSTREL_API CDiskLabelsDatabase : public CStructuredDatabase {
 public:
  // On the set's label file (defined with the set, which knows the file's name).
  explicit CDiskLabelsDatabase(CDirInfo *set);
  // On any path. Both load the file.
  explicit CDiskLabelsDatabase(const char16_t *path);

  // Adds the record (file name of path, label, three empty fields) and returns it; null when it
  // cannot be stored. Nothing is saved.
  KStringArray *AddLabel(const char16_t *path, const char16_t *label);
  // Appends the label of every record whose file name begins with name (without regard to case)
  // unless labels already holds it; returns the number of records that matched.
  int GetLabels(const char16_t *name, KStringArray &labels);
};

// The send queue of archives waiting for upload ("queue.dat" in the data folder), shared by
// every set and process of the user. Records of six fields: set, kind, local file, remove after
// sending, upload name, upload name again. Every reading and rewriting of the file happens under
// the named lock.
class CUSTREL_API CSendQueueDatabase : public CStructuredDatabase {
 public:
  // "OrvantaSendQueueDatabaseLock" in the user's own namespace.
  static CLockSemaphore lock;

  // Reads the queue.
  CSendQueueDatabase();
  ~CSendQueueDatabase() override;

  // Reads the queue again, then returns its first record.
  KStringArray *GetFirst() override;
  KStringArray *GetNext() override;

  // Under the lock: reads the queue and, while the local files of all queued records take less
  // than the size limit, appends the record and saves the queue (up to 10 tries). 1 when the
  // record was added and saved.
  int AddWithLock(const char16_t *set, int kind, const char16_t *file, int removeAfterSending,
                  const char16_t *name1, const char16_t *name2);
  // Under the lock: reads the queue, deletes the local file when removeFile is not 0, forgets
  // every record of that local file and saves the queue; the result of the save.
  int DeleteByUploadFilenameWithLock(const char16_t *file, int removeFile);

  // Deletes the queue file and the queue folder; returns 1.
  static int DeleteDataBase();
  // A new file name (".dat") in the queue folder, which is made when missing.
  static KString GetTempLocalFileName();

 protected:
  // Under the lock: makes sure the queue folder exists, loads the file and forgets the records
  // whose local file no longer exists (the file is not rewritten). The result of the load.
  int Read();
};

// The password hints of encryption keys ("hints.dat" in the data folder, stored compressed):
// records of two fields, key and hint.
class CUSTREL_API CKeysHintDatabase : public CStructuredDatabase {
 public:
  // Loads the hints.
  CKeysHintDatabase();

  // The hint of the first record of the key (exact comparison); empty when there is none.
  KString GetHint(const char16_t *key);
  // Forgets the key's first hint; a non-empty hint then replaces a remaining hint of the key or
  // is added. Nothing is saved. 0 (nothing changed) when the key or hint cannot be stored.
  int AddHint(const char16_t *key, const char16_t *hint);

  // Decompresses the stored file and reads it (older files hold ANSI text; only records with a
  // key are kept from those). 0 when the file cannot be read.
  int Load() override;
  // Writes the records as UTF-16 text and stores it compressed; the result of the compression.
  int Save() override;
};
