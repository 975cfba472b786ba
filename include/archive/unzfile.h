// The zip reader of the engine: reads the archives that CZipFile writes and plain zip archives
// that keep to their subset (stored or deflated entries, no encryption, no data descriptors).
//
// Result codes: 0 success; -1 a seek or read failed; -100 wrong call (no current entry, index
// out of range, no entry open); -101 no memory; -102 end of the list or name not found; -103 bad
// archive (end record, central entry or local header inconsistent, unsupported method, a field
// that points outside the archive); -104 CRC mismatch at the end of an entry.
#pragma once

#include <cstdint>

#include "archive/zipfile.h"
#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

// A summary of an archive: entries, the sums of the sizes, the comment.
class CUSTREL_API CZipFileInfo {
 public:
  CZipFileInfo();
  CZipFileInfo(const CZipFileInfo &other);
  CZipFileInfo &operator=(const CZipFileInfo &other);
  virtual ~CZipFileInfo();

  int64_t FilesNumber;
  int64_t UncompressedSize;
  int64_t CompressedSize;
  KString Comment;
};

class CUSTREL_API CUnzFile {
 public:
  CUnzFile();
  // A copy is a closed reader with a pool of its own.
  CUnzFile(const CUnzFile &other);
  CUnzFile &operator=(const CUnzFile &other);
  virtual ~CUnzFile();

  // 1 when the archive is open and its first entry is current.
  int Open(const char16_t *path);
  int Close();

  int IsOpened() const { return m_file.IsOK(); }
  int IsInZipFileOpened() const { return m_readState != nullptr; }
  DWORD GetFilesNumber() const { return m_count; }
  DWORD GetCurrentFilePosition() const { return m_index; }
  KString GetComment() const { return m_comment; }

  int GoToFirstFile();
  int GoToNextFile();
  int GoToPrevFile();
  int GoToFile(DWORD index);
  int LocateFile(const char16_t *name, int caseSensitive);

  int GetCurrentFileInfo(unz_file_info_s *info);
  int OpenCurrentFile();
  // Bytes delivered, 0 at the end, or a negative code.
  int ReadCurrentFile(void *buffer, unsigned int length);
  int CloseCurrentFile();
  int64_t Tell() const;
  int Eof() const;
  int GetLocalExtrafield(void *buffer, unsigned int length);

  int GetFileInfo(CZipFileInfo &info);
  // Non-zero when the whole entry was written to the file with a matching CRC-32; otherwise the
  // file is removed.
  int SaveCurrentFileOnDisk(const char16_t *path, void *buffer, unsigned int bufferLength);
  // Appends the entry and then a 16-bit zero; non-zero when the whole entry was read with a
  // matching CRC-32 (otherwise only the zero is appended).
  int SaveCurrentFileOnMem(CDynamicMemoryBlock &block);

  // The size of a header's fixed part (central or local) and the version that announces its
  // field widths.
  static int GetSizeOfHeader(int central, int largeSizes, int64_t time, DWORD *version);
  // The fixed size for a version read from an archive: 8-byte time for 31 and 32, 8-byte sizes
  // for 30 and 32.
  static int GetSizeOfHeaderForVersion(int central, DWORD version);

  // The path at which an entry is to be extracted below folder: folder, a separator and the
  // entry name with '\' separators. 0 (and path empty) when the name could leave the folder: an
  // empty name, a ".." part, a drive letter, a leading separator, or a zero character.
  static int GetExtractPath(const char16_t *folder, const char16_t *entryName, KString &path);

 protected:
  friend class CZipFile;
  struct CReadState;
  struct CNameIndex;

  void Reset();
  int ReadCurrentHeader();
  int ReadWindow(int64_t offset, int64_t need);
  int ReadLocalHeader(int64_t &dataOffset, DWORD &localExtraSize);
  void BuildNameIndex();

  CFileHandle m_file;
  int m_currentValid;
  DWORD m_count;
  DWORD m_index;
  int64_t m_leading;
  int64_t m_currentLocalOffset;
  int64_t m_centralSize;
  int64_t m_endPos;
  CDynamicMemoryBlock m_window;
  int64_t m_windowOffset;
  DWORD *m_offsets;
  unz_file_info_s m_info;
  CReadState *m_readState;
  CZLibMemoryManager m_pool;
  KString m_comment;
  unsigned m_codePage;
  // How far the offset table is known: entries 0 .. m_known - 1.
  DWORD m_known;
  // The names of the entries by their upper-case form, built by the first LocateFile, so that
  // looking up every name of a large archive does not walk the directory each time.
  CNameIndex *m_nameIndex;
};
