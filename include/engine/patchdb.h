// Whole and differential copies of database files, and the patch database that records what a
// file looked like at the previous session.
//
// A file is cut into blocks of 2048 bytes from its start (the last one padded with zeros); a
// block's checksum pair is its CRC-32 and its Adler-32, both begun at 0.
//
// Patch database (numbers 32-bit little-endian): 1, 2345, the CRC-32 and the Adler-32 of the
// file's first 65,536 bytes, then one pair (CRC-32, Adler-32) per block. A file shorter than
// 65,536 bytes has an empty patch database. One is usable as a base only when its length is a
// multiple of 8 and it begins with 01 00 00 00 29 09 00 00.
//
// Full copy: the file's blocks, the last one padded, nothing else.
// Differential copy: a 28-byte header (magic 0xE234504F, block size 2048 as 16 bits, bits 32 to
// 47 of the size, the previous and the current pair of the first 65,536 bytes, bits 0 to 31 of
// the size), then a record of 2060 bytes per changed block in increasing order: block index,
// the previous pair (0, 0 when the previous patch database had none) and the new 2048 bytes.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/hosttexts.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CDravonelVolume;

constexpr unsigned kPatchBlockSize = 2048;
constexpr unsigned kPatchHeadLength = 65536;  // the bytes whose pair heads a patch database
constexpr unsigned kPatchChunkSize = 131072;  // bytes read from a source or a volume at once
constexpr unsigned kPatchChunkBlocks = kPatchChunkSize / kPatchBlockSize;
constexpr DWORD kPatchDBFirstWord = 1;
constexpr DWORD kPatchDBSecondWord = 2345;
constexpr DWORD kDiffCopyMagic = 0xE234504F;
constexpr unsigned kDiffHeaderSize = 28;
constexpr unsigned kDiffRecordSize = 12 + kPatchBlockSize;  // 2060
constexpr unsigned kDiffRecordsPerPiece = 63;               // records read at once at restore

// The copies report their faults by the host texts HT_PATCH_* and HT_VOLUME_NOT_WRITTEN
// (foundation/hosttexts.h).

// The checksum pair of one block.
class CUSTREL_API CPatchBlockChecksum {
 public:
  DWORD Crc32 = 0;
  DWORD Adler32 = 0;

  // The pair of length bytes (a block, or the first 65,536 bytes of a file).
  void Compute(const BYTE *bytes, unsigned int length);
  // 1 when either value differs.
  int IsDifferent(const CPatchBlockChecksum &other) const {
    return Crc32 != other.Crc32 || Adler32 != other.Adler32;
  }
};

// What a copy needs of the item that it backs up (the database item of the session catalog
// offers these).
class CUSTREL_API IPatchCopyItem {
 public:
  virtual ~IPatchCopyItem();
  // Appends a block to the item's current volume (compressed when compress is nonzero, the
  // volume closed afterwards when closeAfter is nonzero). Nonzero on success.
  virtual int WriteStorageFile(const void *data, unsigned int length, int compress,
                               int closeAfter) = 0;
  // The progress of the copy in percent.
  virtual void UpdatePercent(int percent) = 0;
  // The set's local patch archive (its main archive path).
  virtual KString GetLocalPatchArchive() = 0;
  // Records the new patch database made for the item (path and stored name); an empty path
  // clears it.
  virtual void SetNewPatchDatabase(const char16_t *path, const char16_t *storedName) = 0;
};

// Copies the source into the item's volumes: differential against the previous patch database
// of storedName in the local patch archive when a usable one is found, else whole. With a stored
// name a new patch database is made and handed to the item. *differential receives 1 for a
// differential copy, 0 for a full one. 0 on success, else a message number.
CUSTREL_API int BackupDatabaseFileWithPatch(const char16_t *source, const char16_t *storedName,
                                            IPatchCopyItem &item, int *differential);

// Unpacks the member storedName of the local patch archive into a new temporary file whose path
// goes to path. Nonzero when a usable patch database was unpacked (else no file is left).
// Callers on several threads are serialised.
CUSTREL_API int ExtractCurrentPatchDatabase(const char16_t *localPatchArchive,
                                            const char16_t *storedName, KString &path);

// 1 when the file is a usable base of a differential copy.
CUSTREL_API int IsUsablePatchDatabase(const char16_t *path);

// Puts the new patch databases (files[i] under the member name names[i]) into the local patch
// archive: a new archive is written beside it with the new members and every old member of
// another name, and takes its place. 1 on success (also when there is nothing to put); on failure
// the local patch archive is removed, so that the next session copies every file whole.
CUSTREL_API int UpdateLocalPatchArchive(const char16_t *localPatchArchive,
                                        const KStringArray &files, const KStringArray &names);

// 1 when the decompressed content of the volume begins with the differential header's magic
// (how the restore of an Oracle set tells a differential copy from a full one).
CUSTREL_API int IsDifferentialCopyVolume(const char16_t *volume);

// What the application of volumes at restore reports to (the set of the restore).
class CUSTREL_API IDBVolumeApplyHost {
 public:
  virtual ~IDBVolumeApplyHost();
  // Polls the host (process message 1) after each piece.
  virtual void PollHost() = 0;
  // A failed volume: the message number, the block index and the low 32 bits of the block's
  // offset (both 0 outside a record). The host logs the "ERROR" line and the restore message
  // (message text and " [%u, %u]").
  virtual void ReportApplyError(int message, DWORD blockIndex, DWORD offsetLow) = 0;
};

// Applies the volumes of a full or differential copy, in order, to the open target file. One
// object serves the volumes of one target: it keeps the file size that the differential header
// records, and the target is brought to that size after the records of each volume have been
// verified and written, as far as the copy can mean it so far (the target's length before the
// copy, or the end of the last record). Once the last volume of a copy is applied, CompleteCopy
// checks the whole copy.
class CUSTREL_API CDBVolumeApplier {
 public:
  explicit CDBVolumeApplier(IDBVolumeApplyHost *host = nullptr);
  CDBVolumeApplier(const CDBVolumeApplier &other);
  CDBVolumeApplier &operator=(const CDBVolumeApplier &other);
  virtual ~CDBVolumeApplier();

  // Applies one volume (volumeIndex 0 is the first of a copy, which carries a differential
  // header). type is the set's database type (4: a differential volume is appended; 7: applied
  // as plain data). Blocks whose offset lies below verifyLimit are checked against the previous
  // version first (a negative limit checks nothing). 1 on success; 0 on failure, reported to the
  // host, with the target set back to the length it had before.
  int ApplyDBVolumeToSourceFile(int type, const CFileHandle &target, const char16_t *volume,
                                int differential, int volumeIndex, long long verifyLimit);

  // Reads and checks the 28-byte header of a differential copy and remembers the size it
  // records. 0, or a message number.
  int IsCorrectOraclePatchHeader(CDravonelVolume &volume, const CFileHandle &target);

  // After the last volume of a copy: a differential copy must reach the size its header records
  // (at most the larger of the target's length before the copy and the end of its last record;
  // a larger claim is refused with 27092), and the first 65,536 bytes of the target must have
  // the checksum pair that the header records for them (27095 otherwise). 1 when the copy is
  // whole, also for a full copy; 0 on failure, reported to the host with block 0, with the target
  // set back to the length it had at the copy's first volume.
  int CompleteCopy(const CFileHandle &target);

  // The size recorded by the last header read, -1 before one.
  int64_t GetRecordedSize() const { return m_RecordedSize; }

 private:
  int ApplyPlain(CDravonelVolume &volume, const CFileHandle &target);
  int ApplyRecords(CDravonelVolume &volume, const CFileHandle &target, long long verifyLimit,
                   DWORD &blockIndex, DWORD &offsetLow);
  int FitRecordedSize(const CFileHandle &target);
  int64_t GetMeaningfulSize() const;
  bool FitsRecordedSize(const CFileHandle &target) const;

  IDBVolumeApplyHost *m_Host;
  int64_t m_RecordedSize;
  CPatchBlockChecksum m_HeadNow;  // the header's pair of the first 65,536 bytes after the copy
  int64_t m_CopyStartLength = 0;  // the target's length when the copy's first volume came
  int64_t m_RecordEnd = 0;        // the end of the highest block that the copy's records wrote
};
