// The copy of an open Oracle data file through the copy driver: the database reads the file and
// writes it into the driver's device, and the driver makes an output file of it (compressed, and
// for a differential copy reduced against the previous patch database) whose blocks go into the
// item's volumes unchanged.
//
// The driver's output file (numbers little-endian): an optional 28-byte header that begins with
// the magic 0xE234504F (block size 16 bits, bits 32 to 47 of the file size, the four checksum
// fields of a differential copy, bits 0 to 31 of the size), then records up to the end of the
// file, each a 13-byte head (tag 0xA6, start, length, the number of data bytes) and its data.
#pragma once

#include <cstdint>
#include <vector>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

class COracleBackupFileInfo;

namespace custrel::connectors {

class CUSTREL_API COracleDriverOutputFile {
 public:
  // One record of the file.
  class CUSTREL_API CHeader {
   public:
    DWORD Start = 0;
    DWORD Length = 0;
    int64_t Offset = 0;  // where the record's data begin in the file
    DWORD DataLength = 0;
  };

  static constexpr DWORD kMagic = 0xE234504F;
  static constexpr unsigned kHeaderSize = 28;
  static constexpr unsigned kRecordHeadSize = 13;
  static constexpr BYTE kTag = 0xA6;
  // The largest record the engine takes: what one frame of a volume may hold.
  static constexpr DWORD kMaxDataLength = 104857600;

  // Reads the index of the file. A short record head, a tag other than 0xA6, a record whose
  // data run past the end of the file or one too large for a volume's frame fails the file.
  COracleDriverOutputFile(const char16_t *path, int compressionLevel);
  ~COracleDriverOutputFile();
  COracleDriverOutputFile(const COracleDriverOutputFile &) = delete;
  COracleDriverOutputFile &operator=(const COracleDriverOutputFile &) = delete;

  // False for a failed or empty file; true with a header; else true only when every record
  // starts where the one before it ends.
  int IsConsistent() const;
  int GetCount() const { return static_cast<int>(m_Records.size()); }
  // The file begins with the magic; GetHeader gives its 28 bytes (all zeros without it).
  int HasHeader() const { return m_bHeader; }
  const BYTE *GetHeader() const { return m_Header; }
  // The next record's data in *data (valid until the next call) and their size in *size: 1, or
  // 0 after the last record (the file is rewound then), -1 on a read or memory failure. Without
  // a header the first record's data come compressed (zlib, at the constructor's level).
  int GetNextBlock(const BYTE **data, DWORD *size);

 private:
  CFileHandle m_File;
  int m_bFailed = 0;
  int m_bHeader = 0;
  int m_Level;
  BYTE m_Header[kHeaderSize] = {};
  std::vector<CHeader> m_Records;
  size_t m_Next = 0;
  DWORD m_Largest = 0;
  std::vector<BYTE> m_Buffer;
  std::vector<BYTE> m_Packed;
};

// The progress of a copy from the driver's 32-bit count of processed bytes: the full count grows
// across the count's wraps (a poll a second meets every one of them), and the percentage is taken
// in 64 bits against the whole size, so that files of 4 GiB and more are counted right.
class CUSTREL_API COracleDriverProgress {
 public:
  // Takes a reported count; true when the count moved.
  bool Advance(DWORD reported);
  uint64_t GetProcessed() const { return m_Processed; }
  // processed * 100 / size, at most 100; 0 for a size of 0.
  static int Percent(uint64_t processed, uint64_t size);

 private:
  bool m_bSeen = false;
  uint64_t m_Processed = 0;
};

// The setting of the seconds a copy may go without progress before it is stopped, and its
// default.
constexpr const char16_t *kDriverStallSetting = u"OracleDriverCopyStallSeconds";
constexpr int kDriverStallDefaultSeconds = 180;
// The setting that names the driver program (default: "custrel-hotcopy" in the library's module
// folder).
constexpr const char16_t *kDriverFileSetting = u"HotCopyDriverFile";

// The driver copy of one data file item into its volumes (see COracleBackupThread): 0, or the
// message number of the failure; *differential receives whether the volumes hold a differential
// copy. The driver's service, its file and the extracted patch database are removed whatever
// happens.
CUSTREL_API int CopyDataFileThroughDriver(COracleBackupFileInfo *item, const char16_t *storedName,
                                          int *differential);

}  // namespace custrel::connectors
