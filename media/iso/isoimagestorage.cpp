// The output image storages: the abstract sink and source of the ISO-9660 writer, an image file
// that is written with progress reports, and an image file read as a previous session.
#include "media/isoimagestorage.h"

#include <climits>

#include "foundation/fileapi.h"
#include "media/isofileapi.h"

namespace {

constexpr int kSector = CISOFileAPI::SECTOR_SIZE;
// Write hands DoWrite at most this many sectors at a time.
constexpr int kWriteSectors = 16;

}  // namespace

// ---- COutputImageStorage ----

COutputImageStorage::COutputImageStorage(CISOFileAPI *owner)
    : m_nLastProgress(-1), m_nLastExtent(0), m_pOwner(owner) {}

COutputImageStorage::~COutputImageStorage() = default;

unsigned int COutputImageStorage::GetSessionStart() { return 0; }

DWORD COutputImageStorage::GetLastExtent() { return m_nLastExtent; }

// Goes through the virtual setter, so a storage that refuses extents refuses this as well. A
// negative count wraps in the unsigned sum and moves the extent back.
void COutputImageStorage::MoveLastExtent(int count) {
  SetLastExtent(GetLastExtent() + static_cast<DWORD>(count));
}

// A storage that cannot be read answers with the same -1 that CImageReadObject uses for a failed
// read.
int COutputImageStorage::Read(DWORD, void *, DWORD) { return -1; }

void COutputImageStorage::SendProgressMessage(int) {}

void COutputImageStorage::Write(void *data, int size) {
  // Positions are counted in whole sectors, so a partial one would put all later addresses off.
  // With an owner the message call throws by itself; the throw after it covers a null owner.
  if (size % kSector != 0) {
    if (m_pOwner != nullptr) m_pOwner->SendISOMessage(CISOFileAPI::Error, u"Wrong write size");
    throw 1;
  }
  int sectors = size / kSector;
  unsigned char *at = static_cast<unsigned char *>(data);
  while (sectors > 0) {
    // 40 sectors become three DoWrite calls of 16, 16 and 8, with the progress computed after
    // each.
    const int piece = sectors < kWriteSectors ? sectors : kWriteSectors;
    DoWrite(at, piece * kSector);
    at += piece * kSector;
    sectors -= piece;
    // The share of this session's sectors written: the written count and the last extent are
    // both counted from sector 0 of the medium.
    const unsigned int start = GetSessionStart();
    // With a session start of 1000, 1250 sectors written and a last extent of 2000, this is 250 of
    // 1000, or 25 percent.
    const unsigned int written = GetWrittenExtentsCount() - start;
    const unsigned int total = static_cast<unsigned int>(GetLastExtent()) - start;
    // No extent has been set beyond the session start, so there is nothing to divide by. The piece
    // is already written and counted, so the loop simply goes on.
    if (total == 0) continue;
    const int percent = static_cast<int>(double(written) * 100.0 / double(total));
    // Reports a percentage only when it changes; the starting value of -1 lets 0 percent through
    // as well.
    if (percent != m_nLastProgress) {
      SendProgressMessage(percent);
      m_nLastProgress = percent;
    }
  }
}

// ---- CImageWriteObject ----

CImageWriteObject::CImageWriteObject(CISOFileAPI *owner, const char16_t *path,
                                     CProgressCallback callback, void *context)
    : COutputImageStorage(owner),
      m_File(CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0)),
      m_pCallback(callback),
      m_pContext(context),
      m_nSessionStart(0) {}

CImageWriteObject::CImageWriteObject(CISOFileAPI *owner, const char16_t *path,
                                     CProgressCallback callback, void *context,
                                     unsigned int sessionStart)
    : COutputImageStorage(owner),
      m_pCallback(callback),
      m_pContext(context),
      m_nSessionStart(sessionStart) {
  if (sessionStart == 0) {
    m_File = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
    return;
  }
  // For a later session the file is opened without truncation, so the sectors before the session
  // start are kept.
  m_File = CFileAPI::openforce(
      path,
      CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_RDWR,
      CFileAPI::SHARE_DENYWR, 0);
  // The constructor does not report a failed open; the first DoWrite finds the failed handle and
  // raises the error.
  if (m_File.IsFailed()) return;
  const int64_t start = int64_t(sessionStart) * kSector;
  // Cuts or extends the file to exactly the session start and continues there, so that the file
  // position keeps counting from sector 0 of the medium.
  if (!CFileAPI::chsize(m_File, start) || CFileAPI::seek(m_File, start, 0) != start)
    CFileAPI::close(m_File);
}

CImageWriteObject::~CImageWriteObject() {
  if (m_File.IsOK()) CFileAPI::close(m_File);
}

// Derived from the file position, so the sectors before the session start are included: position
// 40960 is sector 20 with 2048-byte sectors.
unsigned int CImageWriteObject::GetWrittenExtentsCount() {
  return static_cast<unsigned int>(CFileAPI::tell(m_File) / kSector);
}

unsigned int CImageWriteObject::GetSessionStart() { return m_nSessionStart; }

void CImageWriteObject::SetLastExtent(DWORD extent) { m_nLastExtent = extent; }

void CImageWriteObject::DoWrite(unsigned char *data, int size) {
  // A short write counts as a failure too, since the sectors after it would end up at wrong
  // addresses.
  if (m_File.IsFailed() || size < 0 ||
      CFileAPI::write(m_File, data, static_cast<unsigned int>(size)) != size) {
    if (m_pOwner != nullptr)
      m_pOwner->SendISOMessage(CISOFileAPI::Error, u"cannot write to output file");
    throw 1;
  }
}

void CImageWriteObject::SendProgressMessage(int percent) {
  if (m_pCallback == nullptr) return;
  // The progress is passed as a part of 100, with the total in the fourth argument and the
  // percentage in the fifth.
  m_pCallback(m_pContext, nullptr, nullptr, 100,
              static_cast<uint64_t>(static_cast<int64_t>(percent)));
}

// ---- CImageReadObject ----

CImageReadObject::CImageReadObject(CISOFileAPI *owner, const char16_t *path)
    : COutputImageStorage(owner), m_File(CFileAPI::open_rb(path)) {}

CImageReadObject::~CImageReadObject() {
  if (m_File.IsOK()) CFileAPI::close(m_File);
}

namespace {

// With an owner the message call already throws; the last line keeps the promise not to return
// when there is none.
[[noreturn]] void NotAnOutput(CISOFileAPI *owner, const char16_t *text) {
  if (owner != nullptr) owner->SendISOMessage(CISOFileAPI::Error, text);
  throw 1;
}

}  // namespace

// This and the next two overrides make a storage meant for reading fail at once when it is used as
// an output.
unsigned int CImageReadObject::GetWrittenExtentsCount() {
  NotAnOutput(m_pOwner, u"GetWrittenExtentsCount() not implemented.");
}

void CImageReadObject::SetLastExtent(DWORD) {
  NotAnOutput(m_pOwner, u"SetLastExtent() not implemented.");
}

void CImageReadObject::DoWrite(unsigned char *, int) {
  NotAnOutput(m_pOwner, u"DoWrite() not implemented.");
}

int CImageReadObject::Read(DWORD sector, void *buffer, DWORD count) {
  if (m_File.IsFailed() || buffer == nullptr) return -1;
  // Keeps the byte count below within an int; with 2048-byte sectors the limit is 1,048,575
  // sectors per call.
  if (count > static_cast<DWORD>(INT_MAX / kSector)) return -1;
  const int64_t offset = int64_t(sector) * kSector;
  if (CFileAPI::seek(m_File, offset, 0) != offset) return -1;
  const int bytes = static_cast<int>(count) * kSector;
  if (bytes == 0) return 0;
  // The result is the full byte count or -1: a read that runs past the end of the file fails as a
  // whole, though the buffer may have been partly filled.
  return CFileAPI::read_full(m_File, buffer, static_cast<unsigned int>(bytes)) == bytes ? bytes
                                                                                        : -1;
}
