// The base of the disk-image generators: the tree of local files and folders that a host puts
// into an image, the error texts of a generation, and the image file that a generator writes.
//
// The tree: AddFile and AddDirectory place local files at paths in the image; folders come into
// being through the files below them (an empty folder is not represented). Names are compared
// without regard to case, so a second file of the same name in a folder adds nothing.
//
// The image file is written in whole 512-byte sectors: with compression level 0 the plain sector
// image; with any other level the block-compressed container, little-endian:
//   header (17 bytes): first magic (5A83B120h small, 1963AFC6h large), the first four UTF-16
//     characters of the file-system type text ("FAT1", "FAT3"), the byte 1, second magic
//     (98F15C6Ch small, 8EA4B391h large). An image is large from 32 MiB on.
//   index (large images only, 131,072 bytes at offset 17): 16,384 entries {image sector, file
//     offset of the block header}, spread over the image at least image size / 16,384 bytes
//     apart; entries that no block took hold {image size / 512, 0}.
//   blocks, one after the other: stored length (16 bits), sector byte (bits 0-6 the sectors of
//     the block, 1 to 15; 80h: stored uncompressed), then the data: a zlib stream that inflates
//     to the block's sectors, or the sectors themselves. A block is compressed on its own, so a
//     reader can start at any indexed block.
// The index holds 32-bit file offsets: a container that would pass 4 GiB is refused with an
// error text, and the generation fails.
#pragma once

#include <cstdint>

#include "archive/zipfile.h"
#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileSystemImageGenerator {
 public:
  // One file or folder of the image. An object is a folder exactly when its source path is
  // empty; a link object holds, as its data, the short path of its target in the image.
  class CUSTREL_API CObject {
   public:
    // The object takes the information (its name is the info's name), the source path, the
    // link target and the flags. A folder gets the current time as its modification time; a
    // link gets the length of its target text as its size.
    CObject(const CFileSearcher::CFileInfo &info, const char16_t *source, const char16_t *link,
            DWORD flags);
    CObject(const CObject &) = delete;
    CObject &operator=(const CObject &) = delete;
    virtual ~CObject();

    // A walk over the children with the list's cursor, in the order they were added.
    CObject *GetFirstChild();
    CObject *GetNextChild();
    // The child whose name has the same length and is equal without regard to case, or null.
    CObject *FindChild(const char16_t *name) const;
    // Appends a child named by info's name; null when memory is short.
    CObject *AddChild(const CFileSearcher::CFileInfo &info, const char16_t *source,
                      const char16_t *link, DWORD flags);
    int IsFolder() const { return m_SourcePath.IsEmpty() ? 1 : 0; }
    int IsLink() const { return m_LinkTarget.IsEmpty() ? 0 : 1; }
    const KString &GetName() const { return m_Info.Name; }

    // The bytes of this folder's directory: for every child a short entry and the long-name
    // entries its name may need (1 + (length + 12) / 13: 13 characters to an entry), plus "."
    // and "..", 32 bytes each, rounded up to whole clusters.
    uint64_t GetFolderDataSize(DWORD clusterBytes) const;
    // The clusters of this object and everything below it: a file its size in clusters (0 when
    // empty), a folder its directory's clusters and those of its children.
    uint64_t GetClusterCount(DWORD clusterBytes) const;

    CFileSearcher::CFileInfo m_Info;  // name, attributes (BAD_FILE_ATTR: none), size, time
    KString m_SourcePath;
    KString m_LinkTarget;
    DWORD m_nFlags;  // bit 1 (02h) is carried into the directory entry
    ClassLinkList2<CObject> m_Children;
  };

  CFileSystemImageGenerator();
  CFileSystemImageGenerator(const CFileSystemImageGenerator &) = delete;
  CFileSystemImageGenerator &operator=(const CFileSystemImageGenerator &) = delete;
  // Closes the image file (writing the index of a large container) and frees everything.
  virtual ~CFileSystemImageGenerator();

  // Adds one local file at a path in the image (the source path when pathInImage is null; a
  // drive "X:" and one leading separator are dropped; '\' and '/' separate). Missing folders
  // are made on the way. 1 when added, and when the folder already holds that name (nothing is
  // added then); 0 when the source cannot be read or is a folder, when a name of the path is
  // empty, "." or "..", or holds a character that no FAT name may hold, or when memory is short.
  virtual int AddFile(const char16_t *source, const char16_t *pathInImage, const char16_t *link,
                      DWORD flags);
  // Adds the files below a local folder at a path in the image (the folder's own path when null;
  // the root for ""). 0 at the first failure; a folder that cannot be listed counts as a
  // success only when it holds no entries.
  virtual int AddDirectory(const char16_t *folder, const char16_t *pathInImage);
  // Writes the image (see the generator).
  virtual int GenerateImage(const char16_t *imageFile, const char16_t *bootSectorFile,
                            const char16_t *volumeLabel, uint64_t imageSize,
                            DWORD compressionLevel) = 0;
  // The image size in 512-byte sectors that the generator suggests for the tree.
  virtual DWORD GetImageSize() = 0;

  // The error texts of every generation so far.
  KStringArray &GetGenerateErrorMessages() { return m_ErrorTexts; }

 protected:
  template <class... Args>
  void AddErrorText(const char16_t *format, const Args &...args) {
    KString text;
    text.Format(format, args...);
    m_ErrorTexts.Add(text);
  }

  // Closes an open image, then creates the file (replacing one of that name). Level 0: the plain
  // image; otherwise the container's header and, from 32 MiB on, an index of zeros. typeText: the
  // boot sector's file-system type text. 0 when the file cannot be made or written.
  int OpenDiscImageFile(const char16_t *file, DWORD compressionLevel, const char16_t *typeText,
                        uint64_t imageSize);
  // Appends whole sectors of the image (bytes a multiple of 512; else 0 and nothing written).
  int WriteData(const void *data, DWORD bytes);
  // Appends zero sectors up to the given uncompressed size of the image; a plain image leaves a
  // long run of zeros as a hole where the file system allows it.
  int WriteZeroData(uint64_t untilBytes);
  // Completes the index of a large container, closes the file and resets the image fields. 0
  // only when the last bytes or the index could not be written.
  int CloseDiscImageFile();
  // Non-zero while an image file is open (also after OpenDiscImageFile failed behind creating it).
  int IsDiscImageFileOpen() const { return m_hImageFile.IsOK(); }
  // The uncompressed bytes written since the image was opened.
  uint64_t GetWrittenBytesCount() const { return m_nWrittenBytes; }
  // Resets the image-file fields (nothing is closed or freed).
  void InitFileInfo();

  CObject m_Root;  // a folder with an empty name; the FAT generator's volume label

 private:
  int FlushStream();
  int WriteStream(const void *bytes, DWORD size);
  int WriteBlock(const BYTE *data, DWORD bytes);
  int CompressBlock(const BYTE *data, DWORD bytes, BYTE *out, DWORD &outSize);

  CFileHandle m_hImageFile;
  CZLibMemoryManager m_ZLibPool;
  DWORD m_nCompressionLevel;
  uint64_t m_nImageSize;
  uint64_t m_nWrittenBytes;
  BYTE *m_pIndex;  // 16,384 entries of 8 bytes for a large container
  DWORD m_nIndexUsed;
  BYTE *m_pStreamBuffer;  // 32 KB
  DWORD m_nStreamFill;
  uint64_t m_nFileOffset;  // the container's bytes so far, buffered ones included
  void *m_pDeflate;        // the block compressor, kept between blocks
  BYTE *m_pZeroBlock;      // a full block of zero sectors as the container stores it
  DWORD m_nZeroBlockSize;
  int m_bFailed;  // a write of this image failed: nothing more is written
  KStringArray m_ErrorTexts;
};
