// Folding a chain of patch files into one. The patches of a chain are linked by their CRC-32
// values: a patch's previous-version CRC is the new-version CRC of the patch before it. Merging
// works on the record lists alone and never reads the file versions.
//
// Each merged pair is checked before it is handed on: the records must make of the first
// version, byte for byte, what the two patches make of it one after the other (told by which
// bytes of the first version and which record bytes each result holds, so without the first
// version itself). Where the stretches of the intermediate version do not fold a pair right
// (records of other writers that overlap), the merged records are made afresh from that
// description. The check takes every patch to stay within the version it applies to, as the
// engine's patches do: a patch whose records reach past the end of its version gives bytes
// that depend on that version's length, which a chain does not record.
#pragma once

#include <cstdint>

#include "archive/patchfile.h"
#include "custrel_export.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

// A stretch of the intermediate version (between the two patches merged): copied unchanged from
// the previous version from origin on, or made by a record of the first patch (whose offset
// origin then is).
struct CMergePatchBlock {
  int64_t start;
  int64_t origin;
  int64_t length;
  const CPatchBlock *record;  // null for a copied stretch
};

// The stretches in ascending order of start; none of length 0.
class CUSTREL_API CMergePatchBlockList : public ClassMassAllocList<CMergePatchBlock, 4096> {
 public:
  // 0 when memory is short.
  int Add(int64_t start, int64_t origin, int64_t length, const CPatchBlock *record);
};

class CUSTREL_API CMergePatchFilesAPI {
 public:
  CMergePatchFilesAPI();
  // A copy has a piece buffer of its own.
  CMergePatchFilesAPI(const CMergePatchFilesAPI &other);
  CMergePatchFilesAPI &operator=(const CMergePatchFilesAPI &other);
  virtual ~CMergePatchFilesAPI();

  // Merges the chain (in chain order) and writes the patch file: PATCH_CODE_MERGED, or
  // PATCH_CODE_MERGE_FAILED with no file written.
  CPatchCode Do(const KStringArray &files, const char16_t *path);
  // Merges the chain into header and list; the list is emptied first and again on failure.
  CPatchCode Do(const KStringArray &files, CPatchAPIFile::CHeader &header, CPatchBlockList &list);

  // The chain from the file version with the CRC-32 crc: appended to sorted in chain order; the
  // files not taken are appended to rest.
  void SortPatchFiles(DWORD crc, const KStringArray &files, KStringArray &sorted,
                      KStringArray &rest);
  // Deletes the patch files whose header says 0 records and takes them out of the array; files
  // that cannot be read stay.
  static void RemoveEmptyPatchFiles(KStringArray &files);

 protected:
  // Merges first (V0 to V1) and second (V1 to V2, sorted by offset and type) into result (V0 to
  // V2) by the stretches of V1. 1 on success; 0 when memory is short. Do checks what it gives.
  int MergeBlocksLists(CPatchBlockList &first, CPatchBlockList &second, CPatchBlockList &result);
  // Adds the result records of one stretch from the records of second that fall on it.
  int AddResultBlocks(CPatchBlockList &result, const CMergePatchBlock &stretch,
                      CPatchBlock **records, DWORD count);
  // The index of the first file whose previous-version CRC is crc (nextCrc: its new-version
  // CRC), -1 when there is none; files that cannot be read are passed over.
  int FindPatchFileByCRC1(const KStringArray &files, DWORD crc, DWORD &nextCrc);

 private:
  int AddPiece(const BYTE *data, int64_t length);

  // Pieces of a stretch's new content: pairs of a data pointer and a 32-bit length.
  CDynamicMemoryBlock m_pieces;
};
