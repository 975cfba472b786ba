// The patch engine: makes a patch file from two versions of a file and applies one to the
// previous version.
//
// Two methods. Byte comparison reads the previous and the new file side by side and records the
// inserted, skipped and replaced ranges, with a bounded search for data that moved. The block
// method needs only a block-signature file of the previous version: every 4,096-byte block of
// the new file whose signature differs is replaced whole, and a block-signature file of the new
// version is written on the way.
//
// Applying checks the previous version's CRC-32 from the header and the result's CRC-32 before
// the result takes the target's place: a new target is written to a temporary file beside it and
// renamed over it; a file patched in place is rewritten where it lies only when the records just
// replace ranges, cut its tail or add to its end, and through a temporary file otherwise. A
// failed application leaves the target as it was.
#pragma once

#include <cstdint>

#include "archive/patchfile.h"
#include "archive/patchsource.h"
#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

enum CPatchMode {
  PATCH_MODE_COMPARE = 1,   // byte comparison with the previous data
  PATCH_MODE_BLOCKS = 2,    // blocks against a block-signature file
  PATCH_MODE_NO_PATCH = 3,  // answered with PATCH_CODE_NOT_SUITED
};

// A read buffer for the byte comparison of a file: a 100,000-byte buffer, the position in it,
// and the part of it that still has to be fed to the CRC-32.
class CUSTREL_API CPatchProcessInfo {
 public:
  explicit CPatchProcessInfo(int64_t fileLength);
  CPatchProcessInfo(const CPatchProcessInfo &) = delete;
  CPatchProcessInfo &operator=(const CPatchProcessInfo &) = delete;
  virtual ~CPatchProcessInfo();

  static constexpr DWORD GetRealBufLen() { return 100000; }
  // The comparison window.
  static constexpr DWORD GetCmpSize() { return 4000; }

  BYTE *GetBuffer() const { return m_buffer; }
  BYTE *GetPos() const { return m_pos; }
  BYTE *GetStart() const { return m_start; }
  BYTE *GetEnd() const { return m_end; }
  DWORD GetLeft() const { return m_left; }
  int64_t GetRead() const { return m_read; }
  int64_t GetLength() const { return m_length; }

  // Takes the bytes [0, filled) of the buffer as unread, starting at its beginning.
  void SetFilled(DWORD filled);
  // Remembers the current position for the CRC and returns min(bytes left, window).
  DWORD GetReadBytes();
  // The current position becomes the start of the unread part plus n.
  void MoveBufPos(DWORD n);
  // min(end - at, most).
  DWORD GetEndPos(const BYTE *at, DWORD most) const;
  // min(length - read - offset, buffer length): how much the next read may ask for.
  int64_t GetReadLen(int64_t offset) const;
  // Feeds the bytes between the remembered and the current position to the CRC and counts
  // them as read.
  DWORD CalcCRC(DWORD crc);

 private:
  BYTE *m_buffer;
  BYTE *m_pos;
  BYTE *m_start;
  DWORD m_left;
  BYTE *m_end;
  BYTE *m_crcStart;
  int64_t m_read;
  int64_t m_length;
};

class CUSTREL_API CPatch {
 public:
  // How byte comparison treats a file, by its extension.
  enum PatchFileTypes {
    PATCH_FILE_BINARY = 0,
    PATCH_FILE_TEXT = 1,
    PATCH_FILE_PSD = 2,
    PATCH_FILE_DOC = 3,
    PATCH_FILE_XLS = 4,
    PATCH_FILE_DATABASE = 5,
  };

  // A host's decision for a path: non-zero for yes.
  typedef int (*HostFileFunc)(const char16_t *path);
  static HostFileFunc lpExcludeFunc;
  static HostFileFunc lpBlockModeFunc;

  // A new file that is longer than the previous version by more than this is not patched.
  static constexpr int64_t kMaxGrowth = 200000000;

  CPatch();
  CPatch(const CPatch &) = delete;
  CPatch &operator=(const CPatch &) = delete;
  virtual ~CPatch();

  // Fills the header and the record list. With the block method the block-signature file of
  // the new version is written to a new temporary file whose path is handed back (the caller
  // owns it); the path is empty otherwise or on failure.
  CPatchCode CreatePatch(CPatchPreviousVersionFile *previous, const char16_t *newPath,
                         CPatchMode mode, CPatchAPIFile::CHeader &header, CPatchBlockList &list,
                         KString &blockFile);
  // The whole job: the method follows the previous version (a block-signature file or the
  // data), the patch file is written and, for byte comparison, tried. A failed job leaves no
  // patch file.
  CPatchCode CreatePatch(CPatchPreviousVersionFile *previous, const char16_t *newPath,
                         const char16_t *patchPath, DWORD &records, KString &blockFile);

  // Applies the records (sorted by offset and type) to the previous version. With a null target
  // only the CRC-32 values are checked. PATCH_CODE_APPLIED on success;
  // PATCH_CODE_APPLIED_CRC_DIFFERS when the previous version or the result is not the one the
  // header names; the target is then left as it was.
  CPatchCode ApplyPatch(CPatchPreviousVersionFile *previous, const char16_t *target,
                        CPatchAPIFile::CHeader &header, CPatchBlockList &list);
  CPatchCode ApplyPatch(CPatchPreviousVersionFile *previous, const char16_t *patchPath,
                        const char16_t *target);

  static int IsBlockModeFile(const char16_t *path);
  static int IsExcludeFile(const char16_t *path);
  static int IsBlockModeFileDefault(const char16_t *path);
  static int IsExcludeFileDefault(const char16_t *path);

  static PatchFileTypes DeterminateFileTypes(const char16_t *path);
  static CPatchMode GetPatchMode(CPatchPreviousVersionFile *previous);

 protected:
  int OpenFiles(CPatchPreviousVersionFile *previous, const char16_t *path, int forApplying);
  void CloseFiles();
  int GeneratePatchInfo(CPatchAPIFile::CHeader &header, CPatchBlockList &list, PatchFileTypes kind);
  int GenerateBlockPatchInfo(CPatchAPIFile::CHeader &header, CPatchBlockList &list,
                             CPatchAPIBlockDatabaseFile &newBlocks);
  // Reads length bytes of the new file (fewer at its end) and compares their record with the
  // previous block's; the bytes also go to the new CRC and, when there are any, to the new
  // block-signature file. 1 equal, 0 different, -1 on an error; read gets the count read.
  int IsEqualBlockData(const CPatchAPIBlockDatabaseFile::BlockInfo &previousBlock, BYTE *buffer,
                       DWORD &read, CPatchAPIFile::CHeader &header,
                       CPatchAPIBlockDatabaseFile &newBlocks);
  // Runs the records over the previous version, writing the result to the target when it is
  // open; the CRC-32 values of the previous version and of the result are handed back.
  int GenerateResultFile(CPatchBlockList &list, CFileHandle target, DWORD &previousCrc,
                         DWORD &resultCrc, int64_t &resultLength);
  // Rewrites the file where it lies: the replaces, the inserts at its end, then its new length.
  // The overwritten bytes are put back and the old length restored when a write fails.
  CPatchCode ApplyInPlace(const char16_t *target, CPatchBlockList &list, int64_t resultLength);

  // Reads up to count bytes of the new file through a buffer (the block method reads it in
  // blocks of at most 4,096 bytes): the number read, fewer only at its end, -1 on an error.
  int ReadNew(BYTE *to, DWORD count);

  CPatchPreviousVersionFile *m_previous;
  CFileHandle m_file;
  BYTE *m_input;  // the buffer of ReadNew, made on first use
  DWORD m_inputUsed;
  DWORD m_inputFilled;
  int64_t m_previousLength;
  int64_t m_newLength;
};
