// Split volumes and their merge batch.
//
// A large file is cut into volumes of a fixed size, named after the source's file name followed
// by '.' and the volume number from 0 (report.zip.0, report.zip.1, ...). There are always
// length / size + 1 volumes, so the last one holds the remainder and is empty when the length is
// a multiple of the size. Beside the volumes lies a Windows batch file (ANSI text, "<base>.bat")
// that joins them again with "copy /B": its first line is "REM <number of volumes>", then one
// copy line for every ten volumes, each line after the first starting from the target joined so
// far. Names in the batch are written without their folders, in double quotes, with '%' doubled
// so that the command interpreter takes it literally.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

struct SplitFileInfo;

// The host's callback of a split: (description, code, value), see the codes below. Without a
// callback every question is answered 0.
using SplitFileCallback = int (*)(SplitFileInfo *info, int code, int value);

// Callback codes of SplitFile.
enum {
  SPLIT_CALLBACK_PROGRESS = 1,     // value: percentage 0..100 of the source copied; answer ignored
  SPLIT_CALLBACK_ERROR = 2,        // value: the result code of a failed split; answer ignored
  SPLIT_CALLBACK_DISK_FULL = 3,    // too little free space, or a volume write fell short;
                                   // non-zero goes on (after a short write: writes it again)
  SPLIT_CALLBACK_VOLUME_DONE = 4,  // a volume other than the last is finished; 1 stops
};

// Result codes of SplitFile.
enum {
  SPLIT_OK = 0,
  SPLIT_CANCELLED = -1,       // the cancel flag was set
  SPLIT_NO_MEMORY = 352,      // the copy buffer cannot be allocated
  SPLIT_STOPPED = 357,        // the host did not agree to go on
  SPLIT_OPEN_SOURCE = 600,    // the source path is empty or the source cannot be opened
  SPLIT_SOURCE_LENGTH = 603,  // the source's length cannot be taken
  SPLIT_CREATE_VOLUME = 604,  // a volume file cannot be created
  SPLIT_READ_OR_BATCH = 605,  // a read fell short, or the merge batch cannot be written
  SPLIT_WRITE_VOLUME = 606,   // a volume write fell short and was not written again
  SPLIT_BAD_SIZE = 1902,      // volume size 0 or above 100,000,000 bytes, or volumes below
                              // 10,000 bytes when a number of volumes is asked for
};

// What the host asks SplitFile to do.
struct SplitFileInfo {
  KString SourceFile;
  KString TargetFolder;
  // Bytes per volume. When VolumeCount is given, SplitFile sets it to length / count + 10.
  uint64_t VolumeSize = 0;
  // The number of volumes wanted; 0 when VolumeSize is given.
  uint64_t VolumeCount = 0;
  // Non-zero: split even when the file fits in one volume.
  int SplitAlways = 0;
  SplitFileCallback Callback = nullptr;
};

// Cuts the source into volumes in the target folder and writes the merge batch beside them.
// names is emptied first; on success it holds the volumes' full paths in order followed by the
// batch's path, or the source path alone when no split was needed. The result code is returned
// and, when result is given, stored there too. cancel (may be null) is polled before every read
// and write. Volumes written before a failure stay; the next split of the same file deletes the
// old volumes first. Never throws.
CUSTREL_C_API int SplitFile(SplitFileInfo *info, int *result, KStringArray &names, int *cancel);

// Copies up to length bytes of the source from offset into a new target file (others may read).
// The number of bytes copied (0 for an offset past the end), or -1 on any failure, in which case
// the target is deleted.
CUSTREL_C_API int64_t CreateVolumeFile(const char16_t *source, int64_t offset, int64_t length,
                                       const char16_t *target);

// Writes and reads the merge batch. Only static members.
class CUSTREL_API CMergeFile {
 public:
  // The texts of the batch.
  static const KString MERGE_FILE_EXTENSION;  // "bat"
  static const KString MERGE_FILE_HEADER;     // "REM %d\n"
  static const KString MERGE_FILE_COPY;       // "copy /B "
  static const KString MERGE_FILE_JOIN;       // "+"
  static const KString MERGE_FILE_BLANK;      // " "

  CMergeFile() {}
  CMergeFile(const CMergeFile &) {}
  CMergeFile &operator=(const CMergeFile &) { return *this; }

  // Writes "<basePath>.bat" joining the volumes into the target (both written by file name only)
  // and appends the batch's path to volumes. 1 when written; 0 when the batch cannot be created
  // or written, or a name holds a character that a batch line cannot carry (a double quote or
  // a line break).
  static int GenerateMergeFile(const char16_t *basePath, const char16_t *targetPath,
                               KStringArray &volumes);
  // The number of volumes named in the batch's first line: the decimal number after its first
  // blank. -1 when the file cannot be opened or the line holds no blank; 0 for an empty file.
  static int GetNumberOfVolumeFiles(const char16_t *batchPath);
};
