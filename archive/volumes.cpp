// Cutting a file into volumes, and the batch file that joins them again.
#include "archive/volumes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"

namespace {

// Cuts a file into numbered volumes, copies a single range of a file, and writes and reads the
// batch file that joins volumes. SplitFile wraps one CSplitRun, whose Run settles the sizes,
// clears old volumes and calls CopyVolume for one range after another. The list of names links the
// steps: CopyVolume adds each volume, then GenerateMergeFile builds its copy commands from that
// list and appends the batch itself, so it has to come last. Questions and progress reach the
// caller through Ask.
constexpr unsigned kSplitBufferSize = 50010;
constexpr unsigned kSplitPiece = 50000;
constexpr unsigned kVolumePiece = 32768;
constexpr uint64_t kMaxVolumeSize = 100000000;
constexpr uint64_t kMinVolumeBytes = 10000;
constexpr int kMaxOldVolumes = 999;
constexpr int kErrnoNoFile = 2;

// Without a callback the answer is 0, which stops the split at the disk-full questions but lets it
// go on after a finished volume, where only 1 stops.
int Ask(SplitFileInfo *info, int code, int value) {
  return info->Callback != nullptr ? info->Callback(info, code, value) : 0;
}

bool Cancelled(const int *cancel) { return cancel != nullptr && *cancel != 0; }

// Truncates an existing file. While the handle is open, others may read the file but not write to
// it.
CFileHandle CreateShared(const char16_t *path) {
  return CFileAPI::open(path,
                        CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC |
                            CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                        CFileAPI::SHARE_DENYWR, 0);
}

KString VolumeName(const KString &base, uint64_t index) {
  KString name;
  name.Format(u"%s.%I64u", base, index);
  return name;
}

// A name as the batch carries it: without its folder, '%' doubled. False when the name holds a
// character that would end the quoted name or the line.
bool BatchName(const char16_t *path, KString &out) {
  out = GetShortFileName(path);
  for (int i = 0; i < out.GetLength(); ++i) {
    const char16_t ch = out[i];
    if (ch == u'"' || ch == u'\r' || ch == u'\n' || ch == 0) return false;
  }
  out.Replace(u"%", u"%%");
  return true;
}

KString Quoted(const KString &name) {
  KString out(u"\"");
  out += name;
  out += u"\"";
  return out;
}

// The state of one split, closed and freed on every way out.
class CSplitRun {
 public:
  CSplitRun(SplitFileInfo *info, KStringArray &names, int *cancel)
      : m_Info(info), m_Names(names), m_Cancel(cancel) {}
  ~CSplitRun() {
    m_Source.close();
    m_Volume.close();
  }
  CSplitRun(const CSplitRun &) = delete;
  CSplitRun &operator=(const CSplitRun &) = delete;

  int Run();

 private:
  int CopyVolume(uint64_t start, uint64_t bytes, const KString &path);

  SplitFileInfo *m_Info;
  KStringArray &m_Names;
  int *m_Cancel;
  std::unique_ptr<BYTE[]> m_Buffer;
  CFileHandle m_Source;
  CFileHandle m_Volume;
  uint64_t m_Length = 0;
  uint64_t m_Copied = 0;
};

int CSplitRun::Run() {
  m_Buffer.reset(new (std::nothrow) BYTE[kSplitBufferSize]);
  if (!m_Buffer) return SPLIT_NO_MEMORY;

  if (m_Info->SourceFile.IsEmpty()) return SPLIT_OPEN_SOURCE;
  m_Source = CFileAPI::open_rb(m_Info->SourceFile);
  if (m_Source.IsFailed()) return SPLIT_OPEN_SOURCE;
  const int64_t length = m_Source.length();
  if (length < 0) return SPLIT_SOURCE_LENGTH;
  m_Length = static_cast<uint64_t>(length);

  // The 10 extra bytes make up for the rounded-down quotient: 100000 bytes in 4 volumes give a
  // size of 25010 and, below, 100000 / 25010 + 1 = 4 volumes, the last holding 24970. The size is
  // written back into the caller's structure.
  if (m_Info->VolumeCount != 0) m_Info->VolumeSize = m_Length / m_Info->VolumeCount + 10;
  // A size of 0 would divide by zero below.
  if (m_Info->VolumeSize == 0 || m_Info->VolumeSize > kMaxVolumeSize) return SPLIT_BAD_SIZE;
  if (m_Info->VolumeCount != 0 && m_Length / m_Info->VolumeCount < kMinVolumeBytes) {
    return SPLIT_BAD_SIZE;
  }
  const uint64_t size = m_Info->VolumeSize;

  if (m_Info->SplitAlways == 0 && m_Length < size) {
    m_Names.Add(m_Info->SourceFile);
    return SPLIT_OK;
  }

  // When the length is an exact multiple of the size, the last volume is empty: 100000 bytes at
  // 50000 give volumes of 50000, 50000 and 0.
  const uint64_t count = m_Length / size + 1;
  KString base = m_Info->TargetFolder;
  const int folderLength = base.GetLength();
  if (folderLength == 0 || (base[folderLength - 1] != u'\\' && base[folderLength - 1] != u'/')) {
    base += u"\\";
  }
  base += GetShortFileName(m_Info->SourceFile);

  // Volumes of an earlier split of the same file.
  for (int i = 0; i < kMaxOldVolumes; ++i) {
    const KString old = VolumeName(base, static_cast<uint64_t>(i));
    // A missing number ends the search only past count: with a count of 3, gaps at 0 to 3 are
    // passed over and a missing 4 stops. Other errors, such as a file in use, do not end it.
    if (CFileAPI::remove_file(old) != 0 && errno == kErrnoNoFile &&
        static_cast<uint64_t>(i) > count) {
      break;
    }
  }

  for (uint64_t i = 0; i < count; ++i) {
    uint64_t freeBytes = 0;
    if (GetDiscFreeSpace(m_Info->TargetFolder, &freeBytes, nullptr) != 0 && freeBytes < size &&
        Ask(m_Info, SPLIT_CALLBACK_DISK_FULL, 0) == 0) {
      return SPLIT_STOPPED;
    }
    const uint64_t start = i * size;
    const uint64_t bytes = i + 1 < count ? size : m_Length - start;
    const KString path = VolumeName(base, i);
    const int code = CopyVolume(start, bytes, path);
    if (code != SPLIT_OK) return code;
    if (i + 1 < count && Ask(m_Info, SPLIT_CALLBACK_VOLUME_DONE, 0) == 1) return SPLIT_STOPPED;
  }

  if (CMergeFile::GenerateMergeFile(base, base, m_Names) == 0) return SPLIT_READ_OR_BATCH;
  return SPLIT_OK;
}

// Copies one range into a new volume, starting over with a fresh file as long as a write fails and
// the callback answers other than 0. A cancel or a read error leaves m_Volume open for the
// destructor to close.
int CSplitRun::CopyVolume(uint64_t start, uint64_t bytes, const KString &path) {
  bool listed = false;
  for (;;) {
    m_Volume = CreateShared(path);
    if (m_Volume.IsFailed()) return SPLIT_CREATE_VOLUME;
    if (!listed) {
      m_Names.Add(path);
      listed = true;
    }
    // A repeated attempt finds the source position somewhere inside the range, so each pass seeks
    // back to its start.
    if (m_Source.seek(static_cast<int64_t>(start), 0) != static_cast<int64_t>(start)) {
      return SPLIT_READ_OR_BATCH;
    }
    m_Copied = start;
    uint64_t left = bytes;
    bool rewrite = false;
    unsigned piece;
    // A piece below 50000 ends the loop. A range of 100000 bytes takes three passes, 50000, 50000
    // and 0, the last only reporting progress; an empty range takes one.
    do {
      piece = static_cast<unsigned>(std::min<uint64_t>(kSplitPiece, left));
      if (Cancelled(m_Cancel)) return SPLIT_CANCELLED;
      if (piece != 0 && m_Source.read(m_Buffer.get(), piece) != static_cast<int>(piece)) {
        return SPLIT_READ_OR_BATCH;
      }
      if (Cancelled(m_Cancel)) return SPLIT_CANCELLED;
      if (piece != 0 && m_Volume.write(m_Buffer.get(), piece) != static_cast<int>(piece)) {
        m_Volume.close();
        CFileAPI::remove_file(path);
        if (Ask(m_Info, SPLIT_CALLBACK_DISK_FULL, 0) == 0) return SPLIT_WRITE_VOLUME;
        rewrite = true;
        break;
      }
      left -= piece;
      m_Copied += piece;
      // The whole of an empty source counts as copied.
      const int percent = m_Length == 0 ? 100
                                        : static_cast<int>(static_cast<double>(m_Copied) /
                                                           static_cast<double>(m_Length) * 100.0);
      Ask(m_Info, SPLIT_CALLBACK_PROGRESS, percent);
    } while (piece == kSplitPiece);
    if (rewrite) continue;
    m_Volume.close();
    return SPLIT_OK;
  }
}

}  // namespace

// Any exception inside the run becomes SPLIT_NO_MEMORY. By the time the error callback is called,
// the run's destructor has closed both files.
int SplitFile(SplitFileInfo *info, int *result, KStringArray &names, int *cancel) {
  int code;
  try {
    names.RemoveAll();
    if (info == nullptr) {
      code = SPLIT_OPEN_SOURCE;
    } else {
      CSplitRun run(info, names, cancel);
      code = run.Run();
    }
  } catch (...) {
    code = SPLIT_NO_MEMORY;
  }
  if (code != SPLIT_OK && info != nullptr) Ask(info, SPLIT_CALLBACK_ERROR, code);
  if (result != nullptr) *result = code;
  return code;
}

// Returns the number of bytes copied, which is below length when the source ends early, or -1 on
// failure.
int64_t CreateVolumeFile(const char16_t *source, int64_t offset, int64_t length,
                         const char16_t *target) {
  if (target == nullptr || *target == 0) return -1;
  CFileHandle in;
  CFileHandle out;
  int64_t copied = -1;
  if (source != nullptr && *source != 0 && offset >= 0 && length >= 0) {
    in = CFileAPI::open_rb(source);
    if (in.IsOK()) out = CreateShared(target);
  }
  if (out.IsOK() && in.seek(offset, 0) == offset) {
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kVolumePiece]);
    if (buffer) {
      copied = 0;
      while (copied < length) {
        const unsigned want =
            static_cast<unsigned>(std::min<int64_t>(kVolumePiece, length - copied));
        const int got = in.read(buffer.get(), want);
        if (got < 0) {
          copied = -1;
          break;
        }
        if (got == 0) break;
        if (out.write(buffer.get(), static_cast<unsigned>(got)) != got) {
          copied = -1;
          break;
        }
        copied += got;
      }
    }
  }
  in.close();
  // Closing can be the first step to report a failed write, so its result counts too.
  if (out.close() != 0) copied = -1;
  if (copied < 0) CFileAPI::remove_file(target);
  return copied;
}

const KString CMergeFile::MERGE_FILE_EXTENSION(u"bat");
const KString CMergeFile::MERGE_FILE_HEADER(u"REM %d\n");
const KString CMergeFile::MERGE_FILE_COPY(u"copy /B ");
const KString CMergeFile::MERGE_FILE_JOIN(u"+");
const KString CMergeFile::MERGE_FILE_BLANK(u" ");

// Writes one copy command per ten volumes, each after the first starting with the target built so
// far. For 23 volumes the commands take 0 to 9, then the target plus 10 to 19, then the target
// plus 20 to 22. The order of the list is the order of the joined data.
int CMergeFile::GenerateMergeFile(const char16_t *basePath, const char16_t *targetPath,
                                  KStringArray &volumes) {
  if (basePath == nullptr || *basePath == 0 || targetPath == nullptr) return 0;
  KString target;
  if (!BatchName(targetPath, target)) return 0;
  const KString quotedTarget = Quoted(target);
  const int count = volumes.GetSize();

  KString text;
  text.Format(MERGE_FILE_HEADER, count);
  for (int first = 0; first < count; first += 10) {
    text += MERGE_FILE_COPY;
    if (first != 0) {
      text += quotedTarget;
      text += MERGE_FILE_JOIN;
    }
    const int last = std::min(count, first + 10);
    for (int i = first; i < last; ++i) {
      KString name;
      if (!BatchName(volumes[i], name)) return 0;
      if (i != first) text += MERGE_FILE_JOIN;
      text += Quoted(name);
    }
    text += MERGE_FILE_BLANK;
    text += quotedTarget;
    text += u"\r\n";
  }

  KString batch;
  batch.Format(u"%s.%s", basePath, MERGE_FILE_EXTENSION);
  CFileHandle file = CreateShared(batch);
  if (file.IsFailed()) return 0;
  const int written = CFileAPI::write_string(file, text, CHARSET_ANSI);
  const int closed = CFileAPI::close(file);
  if (written == 0 || closed != 0) {
    CFileAPI::remove_file(batch);
    return 0;
  }
  // Added after the count was taken, so the number in the header covers the volumes only.
  volumes.Add(batch);
  return 1;
}

// Reads the number back from the first line, so "REM 12" gives 12. -1 means that the file did not
// open or that no space follows the first word; 0 is also the answer when no line could be read.
int CMergeFile::GetNumberOfVolumeFiles(const char16_t *batchPath) {
  if (batchPath == nullptr || *batchPath == 0) return -1;
  CFileHandle file = CFileAPI::open(
      batchPath, CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
      CFileAPI::SHARE_DENYNO, 0);
  if (file.IsFailed()) return -1;
  char line[2600] = {};
  const int got = CFileAPI::get_string(file, line, sizeof line);
  CFileAPI::close(file);
  if (got == 0) return 0;
  const char *p = line;
  while (*p != 0 && *p != ' ' && *p != '\r' && *p != '\n') ++p;
  if (*p != ' ') return -1;
  ++p;
  // The number as the run-time library's atoi reads it.
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    // Stopping once past the limit keeps a long row of digits from overflowing the 64-bit value,
    // which is then clamped to 2147483647.
    if (value > INT32_MAX) break;
  }
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int>(negative ? -value : value);
}
