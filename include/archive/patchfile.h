// The patch file: the differences between two versions of a file as records that insert, skip
// or replace byte ranges of the previous version, with the CRC-32 of both versions.
//
// Layout, all numbers little-endian. A 14-byte header: the record count (4 bytes, at most
// 10,000,000), the format version (2 bytes, 1), the CRC-32 of the previous version and that of
// the new version (4 bytes each). Then runs of records to the end of the file. A run starts with
// the 5 tag bytes D3 45 B1 14 94, a descriptor byte (type * 10 + offset width - 1) * 8 and the
// length of every record of the run (4 bytes); each record is its offset in the previous version
// (its low "offset width" bytes, 2 to 8) followed by its bytes (none for a skip).
//
// The reader takes offset bytes that begin like the tag for the start of a run when the whole
// tag follows. So that no record is ever taken for a run, the writer gives an offset whose bytes
// begin like the tag one byte more than it needs (that byte is 0, which the tag has nowhere);
// an offset whose low five bytes are the tag itself cannot be written at all and is refused.
//
// Records of one type at one offset are applied in their order; the writer joins inserts, and
// replaces, that share an offset into one record, so that their order survives the file's sort.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

// What a record does at its offset in the previous version.
enum PatchBlockType {
  PATCH_BLOCK_INSERT = 0,   // its bytes go in before the previous version's byte at the offset
  PATCH_BLOCK_SKIP = 1,     // that many bytes of the previous version are left out
  PATCH_BLOCK_REPLACE = 2,  // that many bytes are left out and its bytes stand in their place
};

// Results of every patch operation.
enum CPatchCode {
  PATCH_CODE_FAILED = 0,
  PATCH_CODE_CREATED = 1,
  PATCH_CODE_CANNOT_OPEN = 3,
  PATCH_CODE_APPLIED = 4,
  PATCH_CODE_APPLIED_CRC_DIFFERS = 5,
  PATCH_CODE_IO_ERROR = 6,
  PATCH_CODE_MERGED = 7,
  PATCH_CODE_MERGE_FAILED = 8,
  PATCH_CODE_NOT_SUITED = 9,
};

class CPatchBlockList;

// One record. Its buffer belongs to the list that made it: neither destroying a record nor a
// copy of one frees it (CPatchBlockList::Release does).
class CUSTREL_API CPatchBlock {
 public:
  CPatchBlock();
  CPatchBlock(const CPatchBlock &other);
  CPatchBlock &operator=(const CPatchBlock &other);
  virtual ~CPatchBlock();

  PatchBlockType GetType() const { return m_type; }
  DWORD GetLen() const { return m_length; }
  int64_t GetOffset() const { return m_offset; }
  // Null for a skip.
  const BYTE *GetData() const { return m_data; }
  void Print() const {}

 protected:
  friend class CPatchBlockList;
  // Appends length bytes (null: nothing is copied, the length only grows); the buffer grows in
  // large steps. 0 when memory runs out or the length would pass 32 bits.
  int AddData(const BYTE *bytes, DWORD length);
  // Cuts the buffer down to the record's length.
  void ShrinkBuffer();
  void ReleaseBuffer();

  PatchBlockType m_type;
  DWORD m_length;
  int64_t m_offset;
  BYTE *m_data;
  DWORD m_capacity;
};

// The records of one patch, kept in blocks of 4,096 in the order of their addition, with an
// optional array of them in a sort order that GetFirst and GetNext then walk.
class CUSTREL_API CPatchBlockList : public ClassMassAllocList<CPatchBlock, 4096> {
 public:
  // A comparison of two records: negative, zero or positive.
  typedef int (*CompareFunc)(const CPatchBlock *a, const CPatchBlock *b);

  CPatchBlockList();
  // A copy starts empty and an assignment keeps the target's records: lists own their records.
  CPatchBlockList(const CPatchBlockList &other);
  CPatchBlockList &operator=(const CPatchBlockList &other);
  virtual ~CPatchBlockList();

  // Adds a record, or with merge the last record takes it when it can: one of its type at its
  // offset, or a skip or replace that begins at its end or inside it and ends no earlier; the
  // new bytes are appended (a skip grows by the length). A length of 0 adds nothing. 0 when
  // memory runs out or the call is invalid (unknown type, negative length, bytes missing).
  int Add(PatchBlockType type, int64_t offset, const BYTE *data, int length, int merge);
  int Add(const CPatchBlock *block, int merge);

  // By offset, then by type; records that tie keep the order of their addition.
  int Sort();
  // By the given comparison, stable as Sort.
  int CustomSort(CompareFunc compare);

  CPatchBlock *GetFirst();
  CPatchBlock *GetNext();
  DWORD GetSize() const { return m_count; }
  // Frees every record's buffer, the sort array and the records.
  void Release();
  void Print();

  // In the array sorted by Sort, the first record [offset, offset + length) with
  // offset + length >= start and offset <= end; it becomes the cursor. Null when none.
  CPatchBlock *GetFirstOverlappedBlock(int64_t start, int64_t end);

  // The comparisons of Sort and of the file's write order (length, type, offset).
  static int CompareOffsetType(const CPatchBlock *a, const CPatchBlock *b);
  static int CompareWriteOrder(const CPatchBlock *a, const CPatchBlock *b);

 private:
  friend class CPatchAPIFile;
  // Add with a length of the full 32 bits that records and the file allow.
  int AddRecord(PatchBlockType type, int64_t offset, const BYTE *data, DWORD length, int merge);
  int MakeSorted(CompareFunc compare, int byOffset);
  void ReleaseSorted();

  CPatchBlock **m_sorted;
  int64_t *m_sortedEnds;  // running maximum of offset + length along an offset sort
  DWORD m_sortedCount;
  DWORD m_sortedCursor;
};

// Reads and writes patch files.
class CUSTREL_API CPatchAPIFile {
 public:
  // The 14-byte header in memory.
  class CUSTREL_API CHeader {
   public:
    CHeader();
    DWORD dwRecords;
    DWORD dwPrevCRC;
    DWORD dwNewCRC;
    WORD wVersion;
  };

  // Why the last operation failed.
  enum CFileError {
    FILE_ERROR_NONE = 0,
    FILE_ERROR_NOT_OPEN,
    FILE_ERROR_SHORT_HEADER,
    FILE_ERROR_TOO_MANY_RECORDS,
    FILE_ERROR_TRUNCATED,
    FILE_ERROR_BAD_RUN,
    FILE_ERROR_LENGTH_PAST_END,
    FILE_ERROR_COUNT_MISMATCH,
    FILE_ERROR_UNWRITABLE_OFFSET,
    FILE_ERROR_RECORD_TOO_LONG,
    FILE_ERROR_READ,
    FILE_ERROR_WRITE,
    FILE_ERROR_NO_MEMORY,
    FILE_ERROR_OFFSET_OUT_OF_RANGE,
  };

  static constexpr DWORD kMaxRecords = 10000000;
  static constexpr unsigned kHeaderSize = 14;
  static constexpr unsigned kRunHeaderSize = 10;
  static const BYTE kRunTag[5];

  CPatchAPIFile();
  // A copy opens nothing of its own; an assignment keeps the target's file.
  CPatchAPIFile(const CPatchAPIFile &other);
  CPatchAPIFile &operator=(const CPatchAPIFile &other);
  virtual ~CPatchAPIFile();

  // Closes what was open, then opens for reading or creates the file (others may read).
  // Non-zero on success.
  int Open(const char16_t *path, int forReading);
  int Close();

  // 0 when the file is not open, the header is short, or it claims more than 10,000,000
  // records (the count is then set to 0).
  int ReadHeader(CHeader &header);
  // The header in the order count, version, previous CRC, new CRC; 1 when all 14 bytes went out.
  int SaveHeader(const CHeader &header);

  // Sets the count and the version, writes the header and the records in the write order
  // (joining inserts, and replaces, that share an offset); sorts the list in the write order.
  // 1 on success; 0 with the reason in GetLastError.
  int WriteFile(CHeader &header, CPatchBlockList &list);
  // Reads the whole file into the list and sorts it by offset and type. 0 on damage (a short
  // header or record, a run the writer never makes, a length past the end of the file, a record
  // count other than the header's, a record below offset 0 or ending past the largest offset) with
  // the reason in GetLastError; the records read so far stay in the list for the caller to release.
  int ReadFile(CHeader &header, CPatchBlockList &list);

  CFileError GetLastError() const { return m_lastError; }
  static const char16_t *GetErrorText(CFileError error);

  static int CreatePatchFile(CHeader &header, CPatchBlockList &list, const char16_t *path);
  // Reads a patch file and walks its records (nothing is printed). 1 when it reads.
  static int Print(const char16_t *path);

  // The offset width a record at this offset is written with (2 to 8), or 0 when no width
  // reads back right.
  static int GetOffsetWidth(int64_t offset);

 private:
  int Fail(CFileError error);

  CFileHandle m_file;
  CFileError m_lastError;
};
