// The application of full and differential copies to a target file at restore.
#include <cstring>
#include <memory>
#include <new>

#include "engine/dravonelvolume.h"
#include "engine/patchdb.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"

using custrel::Get16;
using custrel::Get32;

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
CDBVolumeApplier::CDBVolumeApplier(const CDBVolumeApplier &other)
    : m_Host(other.m_Host), m_RecordedSize(other.m_RecordedSize) {}
CDBVolumeApplier &CDBVolumeApplier::operator=(const CDBVolumeApplier &other) {
  m_Host = other.m_Host;
  m_RecordedSize = other.m_RecordedSize;
  return *this;
}
CDBVolumeApplier::~CDBVolumeApplier() = default;

int CDBVolumeApplier::IsCorrectOraclePatchHeader(CDravonelVolume &volume,
                                                 const CFileHandle &target) {
  BYTE header[kDiffHeaderSize];
  if (ReadVolume(volume, header, kDiffHeaderSize) != static_cast<int>(kDiffHeaderSize))
    return kMsgPatchHeaderRead;
  const unsigned int blockSize = Get16(header + 4);
  if (Get32(header) != kDiffCopyMagic || blockSize != kPatchBlockSize)
    return kMsgPatchBadHeader;
  const uint64_t high = Get16(header + 6);
  m_RecordedSize = static_cast<int64_t>(high << 32 | Get32(header + 24));
  // The target keeps its size until the records have been checked against it: cutting it
  // first would destroy the old content of a last block that the records still verify.
  if (CFileAPI::seek(target, 0, 0) != 0) return kMsgPatchTargetSize;
  return 0;
}

int CDBVolumeApplier::ApplyPlain(CDravonelVolume &volume, const CFileHandle &target) {
  std::unique_ptr<BYTE[]> piece(new (std::nothrow) BYTE[kPatchChunkSize]);
  if (piece == nullptr) return kMsgPatchWrite;
  for (;;) {
    const int n = volume.Read(piece.get(), kPatchChunkSize, 1);
    if (n < 0) return kMsgPatchWrite;
    if (n == 0) return 0;
    if (CFileAPI::write(target, piece.get(), static_cast<unsigned int>(n)) != n)
      return kMsgPatchWrite;
    if (m_Host != nullptr) m_Host->PollHost();
  }
}

int CDBVolumeApplier::ApplyRecords(CDravonelVolume &volume, const CFileHandle &target,
                                   long long verifyLimit, DWORD &blockIndex, DWORD &offsetLow) {
  std::unique_ptr<BYTE[]> piece(new (std::nothrow) BYTE[kPieceSize]);
  if (piece == nullptr) return kMsgPatchWrite;
  // A genuine copy holds no block beyond the size its header records.
  const int64_t blockEnd = m_RecordedSize >= 0 ? RoundUpToBlock(m_RecordedSize) : -1;
  for (;;) {
    const int n = ReadVolume(volume, piece.get(), kPieceSize);
    if (n < 0 || n % static_cast<int>(kDiffRecordSize) != 0) return kMsgPatchRecordsCut;
    if (n == 0) return 0;
    const unsigned int records = static_cast<unsigned int>(n) / kDiffRecordSize;
    for (unsigned int r = 0; r < records; ++r) {
      const BYTE *record = piece.get() + r * kDiffRecordSize;
      blockIndex = Get32(record);
      const int64_t offset = static_cast<int64_t>(blockIndex) * kPatchBlockSize;
      offsetLow = static_cast<DWORD>(offset);
      if (blockEnd >= 0 && offset >= blockEnd) return kMsgPatchRecordsCut;
      if (CFileAPI::seek(target, offset, 0) != offset) return kMsgPatchRecordsCut;
      if (offset < verifyLimit) {
        BYTE current[kPatchBlockSize] = {};
        const int got = CFileAPI::read(target, current, kPatchBlockSize);
        if (got <= 0) return kMsgPatchTargetRead;
        CPatchBlockChecksum now;
        now.Compute(current, kPatchBlockSize);
        CPatchBlockChecksum before;
        before.Crc32 = Get32(record + 4);
        before.Adler32 = Get32(record + 8);
        if (now.IsDifferent(before) != 0) return kMsgPatchTargetMismatch;
        if (CFileAPI::seek(target, offset, 0) != offset) return kMsgPatchRecordsCut;
      }
      if (CFileAPI::write(target, record + 12, kPatchBlockSize) !=
          static_cast<int>(kPatchBlockSize))
        return kMsgPatchWrite;
    }
    if (m_Host != nullptr) m_Host->PollHost();
  }
}

// Brings the target to the recorded size as far as the records still to come allow: blocks
// past the recorded size's last block are never referred to again, and the zeros that pad the
// last block read back as the same block when cut.
int CDBVolumeApplier::FitRecordedSize(const CFileHandle &target) {
  if (m_RecordedSize < 0) return 0;
  int64_t length = CFileAPI::length(target);
  if (length < 0) return kMsgPatchTargetSize;
  if (length < m_RecordedSize)
    return CFileAPI::chsize(target, m_RecordedSize) != 0 ? 0 : kMsgPatchTargetSize;
  const int64_t blockEnd = RoundUpToBlock(m_RecordedSize);
  if (length > blockEnd) {
    if (CFileAPI::chsize(target, blockEnd) == 0) return kMsgPatchTargetSize;
    length = blockEnd;
  }
  if (length == m_RecordedSize) return 0;
  BYTE tail[kPatchBlockSize];
  const unsigned int tailLength = static_cast<unsigned int>(length - m_RecordedSize);
  if (CFileAPI::seek(target, m_RecordedSize, 0) != m_RecordedSize ||
      CFileAPI::read(target, tail, tailLength) != static_cast<int>(tailLength))
    return kMsgPatchTargetSize;
  for (unsigned int i = 0; i < tailLength; ++i)
    if (tail[i] != 0) return 0;  // the last block's record is still to come
  return CFileAPI::chsize(target, m_RecordedSize) != 0 ? 0 : kMsgPatchTargetSize;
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
  bool plain = differential == 0 || type == kTypeSharePointItem;
  if (differential != 0 && type == kTypeMailbox) {
    if (CFileAPI::seek(target, 0, 2) < 0) error = kMsgPatchWrite;
    plain = true;
  }
  if (error == 0 && plain) {
    error = ApplyPlain(volume, target);
  } else if (error == 0) {
    if (volumeIndex == 0) {
      m_RecordedSize = -1;
      error = IsCorrectOraclePatchHeader(volume, target);
    }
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
