// The FAT image generator: the image of a FAT12, FAT16 or FAT32 disk (a floppy or a hard-disk
// partition) made from a boot-sector file that the host supplies and the tree of its base.
//
// The boot sector's parameters are filled in for the requested size (512-byte sectors, two FATs;
// FAT12 and FAT16 with one reserved sector and a fixed root of 512 entries, 224 on a 2,880-sector
// floppy; FAT32 with 32 reserved sectors, the root from cluster 2, FSInfo in sector 1 and a copy
// of the boot sector in sector 6). Folders and files lie in contiguous cluster chains in the
// order of the tree; every entry has an 8.3 short name of the generator's own (the basis name of
// the long name with a numeric tail "~n" where it does not fit, is not exact or is taken) and,
// where the name is not that short name exactly, long-name entries.
//
// The generator never writes an image that readers would take wrongly:
//   - a child whose path in the image, as a reader names it on a drive ("X:\" and the path),
//     reaches 255 characters, and a file of 4 GiB or more, are left out with an error text;
//   - a fixed root that would need more entries than it holds fails the generation with a text;
//   - a tree that does not fit into the image size fails with a text, and so does a FAT16 size
//     whose clusters a reader would count as FAT12, or a FAT32 size counted as FAT16;
//   - dates before 1980 are written as 1 January 1980, dates after 2107 as the last one FAT holds;
//   - FAT32: the free-cluster count and the next free cluster of the template's FSInfo sectors
//     (1 and its copy 7) are set for the image.
// Every FAT32 generation leaves the text "ConvertFAT32BootSector: <total sectors>, <image
// size>" in the error texts, also when it succeeds: it is a note, not a failure.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"
#include "media/diskimage.h"

class CUSTREL_API CFATImageGenerator : public CFileSystemImageGenerator {
 public:
  // FAT types.
  enum : DWORD { FAT12 = 1, FAT16 = 2, FAT32 = 3 };
  // Results of GenerateImage.
  enum : int {
    GENERATE_OK = 0,
    GENERATE_NO_BOOT_SECTOR = 1,   // the boot-sector file cannot be opened
    GENERATE_BAD_BOOT_SECTOR = 2,  // too short, or without 55h AAh at bytes 510-511
    GENERATE_NO_MEMORY = 3,
    GENERATE_NO_IMAGE_FILE = 4,  // the image file cannot be created
    GENERATE_FAILED = 5,         // see the error texts; no image file is left
  };

  // One run of data clusters: a local file, or bytes the generator made (a directory, a link).
  class CUSTREL_API CBlockInfo {
   public:
    CBlockInfo();
    CBlockInfo(const CBlockInfo &) = delete;
    CBlockInfo &operator=(const CBlockInfo &) = delete;
    virtual ~CBlockInfo();

    KString m_SourcePath;  // empty: the bytes are in m_Data
    CDynamicMemoryBlock m_Data;
    uint64_t m_nLength;      // whole clusters (the fixed root: exactly its size)
    uint64_t m_nDataLength;  // the bytes of the source or of m_Data; zeros follow
    DWORD m_nStartCluster;   // 0 for the fixed root
  };

  explicit CFATImageGenerator(DWORD fatType);
  ~CFATImageGenerator() override;

  // Writes the image; compressionLevel 0 gives the plain sector image, 1-9 the container. The
  // boot-sector file holds 512 bytes (FAT12, FAT16) or 16,384 bytes (FAT32, 32 sectors), the
  // first sector ending with 55h AAh. The volume label is cut to 11 characters. Returns one of
  // the GENERATE_ results.
  int GenerateImage(const char16_t *imageFile, const char16_t *bootSectorFile,
                    const char16_t *volumeLabel, uint64_t imageSize,
                    DWORD compressionLevel) override;
  // The image size in 512-byte sectors for the current tree, chosen so that the layout of that
  // size holds it; FFFFFFFFh when no cluster size up to 32,768 bytes keeps the cluster count
  // within the type's limit.
  DWORD GetImageSize() override;

  DWORD GetFATType() const { return m_nFATType; }

 protected:
  struct CGeneration;  // the state of one generation (FAT, boot area, names)

  int PrepareFolderToWrite(CObject *folder, DWORD &nextCluster, DWORD parentCluster, bool root,
                           const KString &imagePath);
  // Takes the block, gives it its clusters from nextCluster on and chains them.
  int PrepareFileToWrite(CBlockInfo *block, DWORD &nextCluster);
  int AssignShortNames(CObject *folder, const KString &readerPath, const KString &imagePath);
  int GetShortFN(const KString &linkText, CDynamicMemoryBlock &shortPath);
  int ChainClusters(DWORD first, DWORD count);
  int OccupyFATCluster(DWORD cluster, DWORD value);
  int WriteFATHeader();
  int WriteDataBlocks();
  int AppendZeroBytes();

  ClassLinkList2<CBlockInfo> m_Blocks;
  DWORD m_nFATSize;  // bytes of one FAT
  DWORD m_nFATType;
  CGeneration *m_pGeneration;
};
