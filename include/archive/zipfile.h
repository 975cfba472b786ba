// The zip writer of the engine and the block pool through which the zip classes hand memory to
// zlib.
//
// Archives follow the program's own variant of the zip layout: the record structure of zip (local
// header, entry data, central directory, end record) with a 64-bit count of seconds since 1970 in
// place of the DOS date and time, time and sizes widened to 8 bytes where the version-needed
// field says so (20: all 4 bytes, 31: 8-byte time, 30: 8-byte sizes, 32: both), bit 0x80 of the
// central version field for UTF-8 names and comments, and an end record of signature 0x06074b50
// with one 32-bit entry count for archives of more than 60,000 entries. There are no data
// descriptors: CRC and sizes are written into the local header afterwards. Entry data is stored
// (method 0) or raw deflate (method 8).
//
// Result codes: 0 success; -1 a write, read or seek failed, or a value does not fit the field
// that has to hold it; -100 wrong call; -101 no memory, or the temporary central-directory file
// could not be written.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/strconv.h"
#include "foundation/wintypes.h"

class CUnzFile;

// What a caller gives for a new entry.
struct zip_fileinfo {
  int64_t time;       // seconds since 1970 (UTC), as CFileAPI::stat gives the modification time
  DWORD internal_fa;  // written as 16 bits
  DWORD external_fa;
};

// One entry as the reader describes it (and as a copied entry is given to the writer): eighteen
// 32-bit words, the 64-bit values taking two each, then the name.
struct unz_file_info_s {
  DWORD version;         // version made by
  DWORD version_needed;  // without the UTF-8 bit 0x80
  DWORD flag;
  DWORD compression_method;
  int64_t time;  // as stored: seconds since 1970, or a DOS date and time
  DWORD crc;
  DWORD reserved;
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  DWORD size_filename;
  DWORD size_file_extra;
  DWORD size_file_comment;
  DWORD disk_num_start;
  DWORD internal_fa;
  DWORD external_fa;
  KString name;  // '\' separators when handed out by CUnzFile::GetCurrentFileInfo
};
typedef unz_file_info_s unz_file_info;

// A pool of memory blocks: a released block is kept and handed out again for a request it can
// hold, so that streams opened one after another reuse the same memory. The pool owns its blocks
// until it is destroyed. A copy starts with an empty pool of its own.
class CUSTREL_API CZLibMemoryManager {
 public:
  class CUSTREL_API CMemoryBlock {
   public:
    void *pData;
    DWORD dwSize;
    int bInUse;
  };

  CZLibMemoryManager();
  CZLibMemoryManager(const CZLibMemoryManager &other);
  CZLibMemoryManager &operator=(const CZLibMemoryManager &other);
  virtual ~CZLibMemoryManager();

  // Hooks in the shape of zlib's allocation functions; pool is a CZLibMemoryManager. A null pool
  // gives a null pointer, or does nothing.
  static void *DoMalloc(void *pool, unsigned int size);
  static void *DoCalloc(void *pool, unsigned int count, unsigned int size);
  static void DoFree(void *pool, void *pointer);

 protected:
  friend class CZipFile;
  friend class CUnzFile;
  void *Malloc(unsigned int size);
  void *Calloc(unsigned int count, unsigned int size);
  void Free(void *pointer);

  ClassLinkList2<CMemoryBlock> m_blocks;
};

class CUSTREL_API CZipFile {
 public:
  CZipFile();
  // A copy is a closed writer with nothing of its source's buffers, files or pool.
  CZipFile(const CZipFile &other);
  CZipFile &operator=(const CZipFile &other);
  virtual ~CZipFile();

  // Creates the archive (truncating an existing file; with append the file is kept and the new
  // entries follow its bytes). inMemoryDirectory 0 spools the central directory to a temporary
  // file. Non-zero when the archive is open.
  int Open(const char16_t *path, int append, int inMemoryDirectory, int utf8Names);
  int OpenNewFileInZip(const char16_t *name, const zip_fileinfo *info,
                       const unz_file_info_s *copied, int level, int largeSizes,
                       const void *localExtra, DWORD localExtraSize, const void *centralExtra,
                       DWORD centralExtraSize, const char16_t *comment);
  int OpenNewFileInZip(const char16_t *name, const zip_fileinfo *info, int level, int largeSizes);
  int WriteInFileInZip(const void *buffer, unsigned int length);
  int CloseFileInZip(const unz_file_info_s *copied = nullptr);
  int Close(const char16_t *comment = nullptr);

  int IsOpened() const { return m_file.IsOK(); }
  int64_t GetLength();
  DWORD GetInZipFilesNumber() const { return m_entriesClosed; }

  static DWORD GetInternalBufferSize() { return 131072; }
  // The number of entries per archive offered to callers (not enforced here).
  static DWORD GetInZipFilesLimit() { return 65000; }

  // Copies the reader's current entry (compressed bytes as they are) into a new entry of this
  // archive; an entry older than maxAge seconds (0: no limit) becomes an empty stored entry.
  // buffer holds GetInternalBufferSize() bytes. Non-zero on success.
  int CopyFileFromZipToZip(CUnzFile &source, const unz_file_info_s &info, void *buffer,
                           int64_t maxAge);
  // Copies every entry of the reader whose name is neither written here yet nor in skip.
  int AppendNotFoundFiles(CUnzFile &source, const CQuickStringSearcher &skip, int64_t maxAge);

  // Packs files into a new archive; 1 when it was written, 0 otherwise (no partial archive is
  // left). names are the names inside the archive (a leading drive "X:\" is cut when
  // namesFromPaths is non-zero); entries of secondArchive whose names are not yet written follow.
  static int CreateZIPArchive(const char16_t *path, int utf8Names, const KStringArray &files,
                              const KStringArray &names, int namesFromPaths,
                              const char16_t *comment, const char16_t *secondArchive);
  static int CreateZIPArchive(const char16_t *path, int utf8Names, const KStringArray &files,
                              const char16_t *comment);

 protected:
  // Room for zlib's stream record (checked against its real size where zlib is included).
  static constexpr unsigned kStreamStorage = 128;

  void Reset();
  int FlushBuffer();
  void AbandonEntry();

  alignas(16) unsigned char m_stream[kStreamStorage];
  int m_streamInitialised;
  int64_t m_pending;
  BYTE *m_buffer;
  int64_t m_localHeaderPos;
  BYTE *m_centralHeader;
  DWORD m_centralHeaderSize;
  DWORD m_flag;
  DWORD m_method;
  int64_t m_time;
  DWORD m_crc;
  int m_largeSizes;
  int64_t m_totalIn;
  int64_t m_totalOut;
  CFileHandle m_file;
  CDynamicMemoryBlock m_centralDir;
  CFileHandle m_tempFile;
  KString m_tempFileName;
  CQuickStringSearcher m_names;
  int m_entryOpen;
  DWORD m_entriesClosed;
  CZLibMemoryManager m_pool;
  unsigned m_codePage;
  // Open-entry details: a copied entry, and whether its time takes 8 bytes.
  int m_copiedEntry;
  int m_wideTime;
};
