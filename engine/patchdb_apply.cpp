// The application of full and differential copies to a target file at restore.
#include <cstring>
#include <memory>
#include <new>

#include "engine/dravonelvolume.h"
#include "engine/patchdb.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/pagebuffer.h"

using custrel::Get16;
using custrel::Get32;

namespace pf = custrel::platform;

namespace {

constexpr int kTypeMailbox = 4;
constexpr int kTypeSharePointItem = 7;
constexpr unsigned int kPieceSize = kDiffRecordsPerPiece * kDiffRecordSize;  // 129,780

// Reads through decompression until length bytes arrived or the volume ends; -1 on an error.
int ReadVolume(CDravonelVolume &volume, BYTE *buffer, unsigned int length) {
  unsigned int done = 0;
  while (done < length) {
    const int n = volume.Read(buffer + done, length - done, 1);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<unsigned int>(n);
  }
  return static_cast<int>(done);
}

int64_t RoundUpToBlock(int64_t size) {
  return (size + kPatchBlockSize - 1) / kPatchBlockSize * kPatchBlockSize;
}

// Moves the end of the file to size without writing: what it gains is a hole that reads as zeros.
bool SetEndSparsely(const CFileHandle &target, int64_t size) {
  const int64_t position = CFileAPI::tell(target);
  const bool done = CFileAPI::seek(target, size, 0) == size && CFileAPI::set_file_end(target) != 0;
  if (position >= 0) CFileAPI::seek(target, position, 0);
  return done;
}

}  // namespace

int IsDifferentialCopyVolume(const char16_t *path) {
  CDravonelVolume volume;
  if (path == nullptr || volume.Open(path) == 0) return 0;
  BYTE magic[4];
  const int n = ReadVolume(volume, magic, 4);
  volume.Close();
  return n == 4 && Get32(magic) == kDiffCopyMagic ? 1 : 0;
}

CDBVolumeApplier::CDBVolumeApplier(IDBVolumeApplyHost *host) : m_Host(host), m_RecordedSize(-1) {}
CDBVolumeApplier::CDBVolumeApplier(const CDBVolumeApplier &other) = default;
CDBVolumeApplier &CDBVolumeApplier::operator=(const CDBVolumeApplier &other) = default;
CDBVolumeApplier::~CDBVolumeApplier() = default;

int CDBVolumeApplier::IsCorrectOraclePatchHeader(CDravonelVolume &volume,
                                                 const CFileHandle &target) {
  BYTE header[kDiffHeaderSize];
  if (ReadVolume(volume, header, kDiffHeaderSize) != static_cast<int>(kDiffHeaderSize))
    return HT_PATCH_HEADER_READ;
  const unsigned int blockSize = Get16(header + 4);
  if (Get32(header) != kDiffCopyMagic || blockSize != kPatchBlockSize) return HT_PATCH_BAD_HEADER;
  const uint64_t high = Get16(header + 6);
  m_RecordedSize = static_cast<int64_t>(high << 32 | Get32(header + 24));
  m_HeadNow.Crc32 = Get32(header + 16);
  m_HeadNow.Adler32 = Get32(header + 20);
  // What the copy can mean is measured from the target as the copy finds it.
  m_CopyStartLength = CFileAPI::length(target);
  if (m_CopyStartLength < 0) return HT_PATCH_TARGET_SIZE;
  m_RecordEnd = 0;
  // The target keeps its size until the records have been checked against it: cutting it
  // first would destroy the old content of a last block that the records still verify.
  if (CFileAPI::seek(target, 0, 0) != 0) return HT_PATCH_TARGET_SIZE;
  return 0;
}

int CDBVolumeApplier::ApplyPlain(CDravonelVolume &volume, const CFileHandle &target) {
  pf::CPageBuffer piece(kPatchChunkSize);
  if (!piece) return HT_VOLUME_NOT_WRITTEN;
  for (;;) {
    const int n = volume.Read(piece.data(), kPatchChunkSize, 1);
    if (n < 0) return HT_VOLUME_NOT_WRITTEN;
    if (n == 0) return 0;
    if (CFileAPI::write(target, piece.data(), static_cast<unsigned int>(n)) != n)
      return HT_VOLUME_NOT_WRITTEN;
    if (m_Host != nullptr) m_Host->PollHost();
  }
}

int CDBVolumeApplier::ApplyRecords(CDravonelVolume &volume, const CFileHandle &target,
                                   long long verifyLimit, DWORD &blockIndex, DWORD &offsetLow) {
  pf::CPageBuffer piece(kPieceSize);
  if (!piece) return HT_VOLUME_NOT_WRITTEN;
  // A genuine copy holds no block beyond the size its header records.
  const int64_t blockEnd = m_RecordedSize >= 0 ? RoundUpToBlock(m_RecordedSize) : -1;
  for (;;) {
    const int n = ReadVolume(volume, piece.data(), kPieceSize);
    if (n < 0 || n % static_cast<int>(kDiffRecordSize) != 0) return HT_PATCH_RECORDS_CUT;
    if (n == 0) return 0;
    const unsigned int records = static_cast<unsigned int>(n) / kDiffRecordSize;
    for (unsigned int r = 0; r < records; ++r) {
      const BYTE *record = piece.data() + r * kDiffRecordSize;
      blockIndex = Get32(record);
      const int64_t offset = static_cast<int64_t>(blockIndex) * kPatchBlockSize;
      offsetLow = static_cast<DWORD>(offset);
      if (blockEnd >= 0 && offset >= blockEnd) return HT_PATCH_RECORDS_CUT;
      if (CFileAPI::seek(target, offset, 0) != offset) return HT_PATCH_RECORDS_CUT;
      if (offset < verifyLimit) {
        BYTE current[kPatchBlockSize] = {};
        const int got = CFileAPI::read(target, current, kPatchBlockSize);
        if (got <= 0) return HT_PATCH_TARGET_READ;
        CPatchBlockChecksum now;
        now.Compute(current, kPatchBlockSize);
        CPatchBlockChecksum before;
        before.Crc32 = Get32(record + 4);
        before.Adler32 = Get32(record + 8);
        if (now.IsDifferent(before) != 0) return HT_PATCH_TARGET_MISMATCH;
        if (CFileAPI::seek(target, offset, 0) != offset) return HT_PATCH_RECORDS_CUT;
      }
      if (CFileAPI::write(target, record + 12, kPatchBlockSize) !=
          static_cast<int>(kPatchBlockSize))
        return HT_VOLUME_NOT_WRITTEN;
      if (offset + kPatchBlockSize > m_RecordEnd) m_RecordEnd = offset + kPatchBlockSize;
    }
    if (m_Host != nullptr) m_Host->PollHost();
  }
}

// The largest size that the copy can mean so far: the target's length before the copy (its last
// block padded, as the copy saw it) or the end of the last block written, whichever is larger.
int64_t CDBVolumeApplier::GetMeaningfulSize() const {
  const int64_t before = RoundUpToBlock(m_CopyStartLength > 0 ? m_CopyStartLength : 0);
  return before > m_RecordEnd ? before : m_RecordEnd;
}

// Brings the target to the recorded size as far as the records still to come allow: blocks
// past the recorded size's last block are never referred to again, and the zeros that pad the
// last block read back as the same block when cut. The target grows only up to the size that the
// copy can mean so far, and without writing; CompleteCopy refuses a size that is never reached.
int CDBVolumeApplier::FitRecordedSize(const CFileHandle &target) {
  if (m_RecordedSize < 0) return 0;
  int64_t length = CFileAPI::length(target);
  if (length < 0) return HT_PATCH_TARGET_SIZE;
  if (length < m_RecordedSize) {
    const int64_t limit = GetMeaningfulSize();
    const int64_t size = m_RecordedSize < limit ? m_RecordedSize : limit;
    if (size <= length) return 0;
    return SetEndSparsely(target, size) ? 0 : HT_PATCH_TARGET_SIZE;
  }
  const int64_t blockEnd = RoundUpToBlock(m_RecordedSize);
  if (length > blockEnd) {
    if (CFileAPI::chsize(target, blockEnd) == 0) return HT_PATCH_TARGET_SIZE;
    length = blockEnd;
  }
  if (length == m_RecordedSize) return 0;
  BYTE tail[kPatchBlockSize];
  const unsigned int tailLength = static_cast<unsigned int>(length - m_RecordedSize);
  if (CFileAPI::seek(target, m_RecordedSize, 0) != m_RecordedSize ||
      CFileAPI::read(target, tail, tailLength) != static_cast<int>(tailLength))
    return HT_PATCH_TARGET_SIZE;
  for (unsigned int i = 0; i < tailLength; ++i)
    if (tail[i] != 0) return 0;  // the last block's record is still to come
  return CFileAPI::chsize(target, m_RecordedSize) != 0 ? 0 : HT_PATCH_TARGET_SIZE;
}

int CDBVolumeApplier::ApplyDBVolumeToSourceFile(int type, const CFileHandle &target,
                                                const char16_t *volumePath, int differential,
                                                int volumeIndex, long long verifyLimit) {
  const int64_t startLength = CFileAPI::length(target);
  CDravonelVolume volume;
  if (volumePath == nullptr || volume.Open(volumePath) == 0) return 0;

  int error = 0;
  DWORD blockIndex = 0;
  DWORD offsetLow = 0;
  // A new copy forgets what the header of an earlier one recorded.
  if (volumeIndex == 0) m_RecordedSize = -1;
  bool plain = differential == 0 || type == kTypeSharePointItem;
  if (differential != 0 && type == kTypeMailbox) {
    if (CFileAPI::seek(target, 0, 2) < 0) error = HT_VOLUME_NOT_WRITTEN;
    plain = true;
  }
  if (error == 0 && plain) {
    error = ApplyPlain(volume, target);
  } else if (error == 0) {
    if (volumeIndex == 0) error = IsCorrectOraclePatchHeader(volume, target);
    if (error == 0) error = ApplyRecords(volume, target, verifyLimit, blockIndex, offsetLow);
    if (error == 0) {
      blockIndex = 0;
      offsetLow = 0;
      error = FitRecordedSize(target);
    }
  }
  volume.Close();

  if (error != 0) {
    if (m_Host != nullptr) m_Host->ReportApplyError(error, blockIndex, offsetLow);
    if (startLength >= 0) {
      CFileAPI::chsize(target, startLength);
      CFileAPI::seek(target, startLength, 0);
    }
    return 0;
  }
  return 1;
}

// The target ends where the copy says the file ends: no record is still to come.
bool CDBVolumeApplier::FitsRecordedSize(const CFileHandle &target) const {
  const int64_t length = CFileAPI::length(target);
  if (length < 0) return false;
  if (length < m_RecordedSize) return SetEndSparsely(target, m_RecordedSize);
  return length == m_RecordedSize || CFileAPI::chsize(target, m_RecordedSize) != 0;
}

int CDBVolumeApplier::CompleteCopy(const CFileHandle &target) {
  if (m_RecordedSize < 0) return 1;
  int error = 0;
  if (m_RecordedSize > GetMeaningfulSize()) {
    // No record reaches that far: a damaged or made-up header, or volumes missing.
    error = HT_PATCH_BAD_HEADER;
  } else if (!FitsRecordedSize(target)) {
    error = HT_PATCH_TARGET_SIZE;
  } else if (m_RecordedSize >= static_cast<int64_t>(kPatchHeadLength)) {
    // The head of the file as the backup saw it, against the head as restored.
    pf::CPageBuffer head(kPatchHeadLength);
    if (!head || CFileAPI::seek(target, 0, 0) != 0 ||
        CFileAPI::read_full(target, head.data(), kPatchHeadLength) !=
            static_cast<int>(kPatchHeadLength)) {
      error = HT_PATCH_TARGET_READ;
    } else {
      CPatchBlockChecksum now;
      now.Compute(head.data(), kPatchHeadLength);
      if (now.IsDifferent(m_HeadNow) != 0) error = HT_PATCH_TARGET_MISMATCH;
    }
    CFileAPI::seek(target, 0, 2);
  }
  if (error == 0) return 1;
  if (m_Host != nullptr) m_Host->ReportApplyError(error, 0, 0);
  // As after a refused volume, the target goes back to the length it had when the copy's first
  // volume came: the blocks its records wrote past that length mean nothing without the rest.
  if (m_CopyStartLength >= 0 && CFileAPI::chsize(target, m_CopyStartLength) != 0)
    CFileAPI::seek(target, m_CopyStartLength, 0);
  return 0;
}
