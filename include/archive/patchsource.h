// The previous version of a file as the patch engine reads it, and the block-signature file.
//
// The engine reads the previous version only through CPatchPreviousVersionFile: a plain file
// (which can also stand for a file patched in place), the current entry of a zip archive read as
// a forward stream, or a block-signature file that describes the previous version without its
// data. Positions are 64-bit throughout, so files and entries of 4 GiB and more read right.
//
// Block-signature file, little-endian: the 50-byte kind tag
// "PATCH API BLOCK DB57edf4a22be3c955ac49da2e2107b67a", the CRC-32 of the described file (4), its
// length (8, the sum of the record lengths), 38 zero bytes, then one 22-byte record per block in
// file order: the block's length (2, 1 to 4,096), its Adler-32 begun at 0 (4) and its MD5 (16).
// A file is taken for a block-signature file only when all of it agrees with itself: the tag,
// the zero bytes, whole records of valid lengths whose sum is the length, and an empty file's
// CRC-32 of 0.
#pragma once

#include <cstdint>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/wintypes.h"

class CUSTREL_API CPatchPreviousVersionFile {
 public:
  // Count for CopyData: everything from the read position on.
  static constexpr int64_t kAllTheRest = INT64_MAX;

  CPatchPreviousVersionFile();
  CPatchPreviousVersionFile(const CPatchPreviousVersionFile &other);
  CPatchPreviousVersionFile &operator=(const CPatchPreviousVersionFile &other);
  virtual ~CPatchPreviousVersionFile();

  // Moves the read position by seek, then reads up to count bytes: the number read, 0 at the
  // end, -1 on an error or a negative count.
  virtual int Read(int seek, BYTE *buffer, int count) = 0;
  // Back to the start; non-zero on success.
  virtual int Rewind() = 0;
  virtual int64_t Tell() = 0;
  // -1 when unknown.
  virtual int64_t GetLength() = 0;
  // Compares the last length bytes of this and the other file from their ends and stores in
  // result the number of equal bytes at the end; result is left as it was when all compared
  // bytes are equal. 0 on a read or seek error.
  virtual int GetLastDifferentPosition(int64_t &result, CFileHandle &other, int64_t length) = 0;
  // Moves count bytes (kAllTheRest: all) from the read position to the target when it is open,
  // continuing crc over them. A negative count moves nothing. 0 on a read or short write.
  virtual int CopyData(CFileHandle &target, int64_t count, DWORD &crc);
  virtual int SkipData(int64_t count);
  // Non-zero when a patch applied with this previous version writes a new target from scratch;
  // zero when this very file is patched in place.
  virtual int IsTrancateOnApply();

  // Reads until count bytes arrived or the end: the number read, -1 on an error.
  int ReadFull(BYTE *buffer, int count);
};

class CUSTREL_API CPatchPreviousVersionNormalFile : public CPatchPreviousVersionFile {
 public:
  // Opens the file for reading, others sharing it, and takes its length.
  CPatchPreviousVersionNormalFile(const char16_t *path, int inPlace);
  // A copy opens nothing; an assignment keeps the target's file.
  CPatchPreviousVersionNormalFile(const CPatchPreviousVersionNormalFile &other);
  CPatchPreviousVersionNormalFile &operator=(const CPatchPreviousVersionNormalFile &other);
  ~CPatchPreviousVersionNormalFile() override;

  int Read(int seek, BYTE *buffer, int count) override;
  int Rewind() override;
  int64_t Tell() override;
  // -1 when the file could not be opened.
  int64_t GetLength() override;
  // Reads both files backwards from their ends in windows of 64 KiB; the read position is
  // kept.
  int GetLastDifferentPosition(int64_t &result, CFileHandle &other, int64_t length) override;
  // In place no bytes move: the target and this file each move forward by the count.
  int CopyData(CFileHandle &target, int64_t count, DWORD &crc) override;
  // In place only the count of bytes passed changes.
  int SkipData(int64_t count) override;
  int IsTrancateOnApply() override;

  int IsOpen() const { return m_file.IsOK(); }

 protected:
  CFileHandle m_file;
  int m_inPlace;
  int64_t m_length;
  int64_t m_left;  // bytes not yet passed
};

class CUSTREL_API CPatchPreviousVersionCompressedFile : public CPatchPreviousVersionFile {
 public:
  static constexpr DWORD kWindowSize = 1000010;

  // Opens the reader's current entry; the window exists only when that succeeds. Neither the
  // reader nor the entry's information is owned.
  CPatchPreviousVersionCompressedFile(CUnzFile *zip, unz_file_info_s &info);
  // A copy opens nothing (its length is -1); an assignment keeps the target's entry.
  CPatchPreviousVersionCompressedFile(const CPatchPreviousVersionCompressedFile &other);
  CPatchPreviousVersionCompressedFile &operator=(const CPatchPreviousVersionCompressedFile &other);
  ~CPatchPreviousVersionCompressedFile() override;

  int Read(int seek, BYTE *buffer, int count) override;
  // Clears the positions; the entry is opened again on the next read.
  int Rewind() override;
  int64_t Tell() override;
  int64_t GetLength() override;
  // Inflates the entry from its start, compares its last length bytes with those of the other
  // file in chunks of 4,000 bytes, and rewinds.
  int GetLastDifferentPosition(int64_t &result, CFileHandle &other, int64_t length) override;

 protected:
  // Makes the bytes from the read position plus seek available (GetData): the number handed
  // out (at most count, up to the window's end), 0 at the end of the entry, -1 before the
  // window, past the end of the entry or on a read error.
  int ReadData(int seek, int count);
  const BYTE *GetData() const;

  CUnzFile *m_zip;
  unz_file_info_s *m_info;
  BYTE *m_window;
  uint64_t m_windowStart;
  uint64_t m_windowLength;
  uint64_t m_lastStart;
  uint64_t m_position;
  uint64_t m_streamed;  // bytes inflated since the entry was opened
};

// Writes a block-signature file and recognises one.
class CUSTREL_API CPatchAPIBlockDatabaseFile {
 public:
  static constexpr unsigned kBlockSize = 4096;
  static constexpr unsigned kTagSize = 50;
  static constexpr unsigned kHeaderSize = 100;
  static constexpr unsigned kRecordSize = 22;
  static const char kKindTag[kTagSize + 1];

  // One block's record.
  class CUSTREL_API BlockInfo {
   public:
    BlockInfo();
    // The record of the bytes (at most 4,096).
    void Compute(const BYTE *bytes, DWORD length);
    int operator==(const BlockInfo &other) const;
    WORD wLength;
    DWORD dwAdler32;
    BYTE md5[16];
  };

  CPatchAPIBlockDatabaseFile();
  // A copy opens nothing; an assignment keeps the target's file.
  CPatchAPIBlockDatabaseFile(const CPatchAPIBlockDatabaseFile &other);
  CPatchAPIBlockDatabaseFile &operator=(const CPatchAPIBlockDatabaseFile &other);
  virtual ~CPatchAPIBlockDatabaseFile();

  // Creates the file (others may read) with the tag and a zero header; non-zero when open.
  int Create(const char16_t *path);
  // Adds the record (a length of 0 or above 4,096 is refused); non-zero when it was taken.
  int WriteBlock(const BlockInfo &info);
  // One record per chunk of at most 4,096 bytes; 1 on success, also for 0 bytes.
  int WriteData(const BYTE *bytes, DWORD count);
  // Writes the CRC-32 and the total length into the header and closes; 1 on success, 0 (and
  // closed) otherwise.
  int Close(DWORD crc);
  int IsOpen() const { return m_file.IsOK(); }

  // 1 when the previous version is a consistent block-signature file: its CRC-32 and length
  // are handed back and the reader stands at the first record. 0 otherwise, crc and length
  // untouched.
  static int IsBlockPatchDBFile(CPatchPreviousVersionFile *file, DWORD &crc, uint64_t &length);
  // The next record from the reader: 1 read, 0 at the end, -1 on a short or invalid record or a
  // read error.
  static int ReadBlock(CPatchPreviousVersionFile *file, BlockInfo &info);

 private:
  CFileHandle m_file;
  uint64_t m_total;
  BYTE *m_buffer;
  DWORD m_buffered;
  int m_failed;
};
