// The copy of a database file into the volumes of its item: whole, or as the blocks that changed
// since the patch database of the previous session.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/patchdb.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/pagebuffer.h"

using custrel::Put16;
using custrel::Put32;

namespace pf = custrel::platform;

namespace {

// Bytes read from the source at once. They are copied in chunks of kPatchChunkSize, each one
// write to the volume, so that volumes end where they always did.
constexpr unsigned kCopyReadSize = 1 << 20;
static_assert(kCopyReadSize % kPatchChunkSize == 0 && kCopyReadSize >= kPatchHeadLength);

// The working memory of one copy, taken once. The source is read into a page buffer: reads from
// the page cache into a buffer that does not start on a page take much longer.
struct CCopyBuffers {
  pf::CPageBuffer chunk{kCopyReadSize};
  BYTE records[kPatchChunkBlocks * kDiffRecordSize];
  BYTE pairs[kPatchChunkBlocks * 8];     // the new pairs, as written to the patch database
  BYTE previous[kPatchChunkBlocks * 8];  // the previous pairs of the same blocks
};

// Copies one chunk: its pairs go to the new patch database (the last chunk of a file is padded
// with zeros to whole blocks for them); the volume gets the chunk's own bytes, so that a full
// copy gives the file back at its size, or for a differential copy the records of the blocks
// whose pair changed. 0, or the message number of the failure.
int CopyChunk(CCopyBuffers &buffers, BYTE *chunk, unsigned int length, DWORD &blocksDone,
              CFileHandle &newDB, CFileHandle &previousDB, bool differential,
              IPatchCopyItem &item) {
  const unsigned int bytes = length;
  if (length % kPatchBlockSize != 0) {
    const unsigned int padded = (length / kPatchBlockSize + 1) * kPatchBlockSize;
    std::memset(chunk + length, 0, padded - length);
    length = padded;
  }
  const unsigned int blocks = length / kPatchBlockSize;

  if (newDB.IsOK() || differential) {
    for (unsigned int i = 0; i < blocks; ++i) {
      CPatchBlockChecksum pair;
      pair.Compute(chunk + i * kPatchBlockSize, kPatchBlockSize);
      Put32(buffers.pairs + i * 8, pair.Crc32);
      Put32(buffers.pairs + i * 8 + 4, pair.Adler32);
    }
  }
  if (newDB.IsOK() && newDB.write(buffers.pairs, blocks * 8) != static_cast<int>(blocks * 8)) {
    return HT_VOLUME_NOT_WRITTEN;
  }

  int written = 1;
  if (!differential) {
    written = item.WriteStorageFile(chunk, bytes, 1, 0);
  } else {
    // Pairs that the previous patch database does not hold count as missing.
    int got = CFileAPI::read_full(previousDB, buffers.previous, blocks * 8);
    if (got < 0) got = 0;
    const unsigned int known = static_cast<unsigned int>(got) / 8;
    std::memset(buffers.previous + known * 8, 0, (blocks - known) * 8);
    unsigned int records = 0;
    for (unsigned int i = 0; i < blocks; ++i) {
      const bool changed =
          i >= known || std::memcmp(buffers.pairs + i * 8, buffers.previous + i * 8, 8) != 0;
      if (!changed) continue;
      BYTE *record = buffers.records + records * kDiffRecordSize;
      Put32(record, blocksDone + i);
      std::memcpy(record + 4, buffers.previous + i * 8, 8);
      std::memcpy(record + 12, chunk + i * kPatchBlockSize, kPatchBlockSize);
      ++records;
    }
    if (records != 0)
      written = item.WriteStorageFile(buffers.records, records * kDiffRecordSize, 1, 0);
  }
  if (written == 0) return HT_VOLUME_NOT_WRITTEN;
  blocksDone += blocks;
  return 0;
}

}  // namespace

int BackupDatabaseFileWithPatch(const char16_t *source, const char16_t *storedName,
                                IPatchCopyItem &item, int *differential) {
  int isDifferential = 0;
  if (differential != nullptr) *differential = 0;
  if (source == nullptr) return HT_PATCH_SOURCE_OPEN;

  CAutoCloseFileHandle file(CFileAPI::open_rb(source));
  if (file.IsFailed())
    file = CFileAPI::open(source,
                          CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                          CFileAPI::SHARE_DENYNO, 0);
  if (file.IsFailed()) return HT_PATCH_SOURCE_OPEN;

  std::unique_ptr<CCopyBuffers> buffers(new (std::nothrow) CCopyBuffers);
  if (buffers == nullptr || !buffers->chunk) return HT_PATCH_SOURCE_READ;

  const int64_t size = file.length();
  BYTE header[kDiffHeaderSize] = {};
  Put32(header, kDiffCopyMagic);
  Put16(header + 4, static_cast<uint16_t>(kPatchBlockSize));
  const uint64_t usize = size > 0 ? static_cast<uint64_t>(size) : 0;
  Put16(header + 6, static_cast<uint16_t>(usize >> 32));
  Put32(header + 24, static_cast<DWORD>(usize));

  const bool named = storedName != nullptr && *storedName != 0;
  KString newPath;
  CAutoCloseFileHandle newDB;
  if (named) {
    item.SetNewPatchDatabase(nullptr, nullptr);
    newPath = GenerateTempFileName();
    if (!newPath.IsEmpty()) newDB = CFileAPI::open_wb(newPath, CFileAPI::SHARE_DENYWR, 0);
  }

  // The pair of the first 65,536 bytes heads the new patch database. Those bytes stay the start
  // of the first chunk: the pair and the blocks copied come from one reading, so that the pair
  // that the restore checks holds also for a file that changes while it is copied.
  unsigned int carried = 0;
  if (newDB.IsOK()) {
    const int n = CFileAPI::read_full(file, buffers->chunk.data(), kPatchHeadLength);
    if (n > 0) carried = static_cast<unsigned int>(n);
    bool keep = false;
    if (n == static_cast<int>(kPatchHeadLength)) {
      CPatchBlockChecksum head;
      head.Compute(buffers->chunk.data(), kPatchHeadLength);
      Put32(header + 16, head.Crc32);
      Put32(header + 20, head.Adler32);
      BYTE first[16];
      Put32(first, kPatchDBFirstWord);
      Put32(first + 4, kPatchDBSecondWord);
      Put32(first + 8, head.Crc32);
      Put32(first + 12, head.Adler32);
      keep = newDB.write(first, 16) == 16;
    }
    if (!keep) newDB.close();
    if (n < 0 && file.seek(0, 0) != 0) {
      newDB.close();
      if (!newPath.IsEmpty()) CFileAPI::remove_file(newPath);
      return HT_PATCH_SOURCE_READ;
    }
  }

  int result = 0;
  KString previousPath;
  CAutoCloseFileHandle previousDB;
  if (newDB.IsOK() && named &&
      ExtractCurrentPatchDatabase(item.GetLocalPatchArchive(), storedName, previousPath) != 0) {
    previousDB = CFileAPI::open_rb(previousPath);
    BYTE head[8];
    if (previousDB.IsOK() && previousDB.seek(8, 0) == 8 &&
        CFileAPI::read_full(previousDB, head, 8) == 8) {
      std::memcpy(header + 8, head, 8);
      if (item.WriteStorageFile(header, kDiffHeaderSize, 1, 0) == 0)
        result = HT_VOLUME_NOT_WRITTEN;
      else
        isDifferential = 1;
    } else {
      previousDB.close();
    }
  }

  int64_t bytesDone = 0;
  DWORD blocksDone = 0;
  while (result == 0) {
    int got = CFileAPI::read_full(file, buffers->chunk.data() + carried, kCopyReadSize - carried);
    if (got < 0) {
      result = HT_PATCH_SOURCE_READ;
      break;
    }
    const unsigned int read = static_cast<unsigned int>(got) + carried;
    carried = 0;
    if (read == 0) break;
    for (unsigned int offset = 0; result == 0 && offset < read; offset += kPatchChunkSize) {
      const unsigned int n = std::min(kPatchChunkSize, read - offset);
      result = CopyChunk(*buffers, buffers->chunk.data() + offset, n, blocksDone, newDB, previousDB,
                         isDifferential != 0, item);
      if (result != 0) break;
      bytesDone += n;
      item.UpdatePercent(size > 0 ? static_cast<int>(bytesDone * 100 / size) : 100);
    }
  }

  file.close();
  previousDB.close();
  // A patch database that holds no pairs (a short source, or its first write failed) is kept
  // as it is: the next session finds it unusable and copies the file whole.
  const bool haveNewDB = !newPath.IsEmpty();
  newDB.close();
  if (!previousPath.IsEmpty()) CFileAPI::remove_file(previousPath);

  if (result == 0 && haveNewDB)
    item.SetNewPatchDatabase(newPath, storedName);
  else if (!newPath.IsEmpty())
    CFileAPI::remove_file(newPath);
  if (differential != nullptr) *differential = isDifferential;
  return result;
}
