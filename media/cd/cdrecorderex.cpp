/*
 * Burns a folder as a new session onto the disc in the drive. BurnNewSession waits for the medium
 * and gives the ISO generator one storage object to write through and, when the disc already holds
 * a session, a second one to read that session from. The first write prepares the drive, later
 * ones gather sectors in a buffer, and CloseWrite drains it before closing the session. A failure
 * is sent as a message and thrown as an int, which BurnNewSession catches so that the disc is
 * still unloaded and both objects are deleted.
 */
#include "media/cdrecorderex.h"

#include <cstdlib>
#include <cstring>

#include "media/isofileapi.h"

namespace {

constexpr DWORD kSector = CCDRecorder::SECTOR_SIZE;
constexpr DWORD kBufferSectors = 32;

bool IsRewritableDvd(int dvd, const CCDRecorder::CPhysicalDVDStructureInfo &info) {
  return dvd && (info.BookType == 3 || info.BookType == 9);
}

}  // namespace

// ---- the storage ----

CCDRecorderEx::CDirectReadWrite::CDirectReadWrite(CISOFileAPI *iso, CCDRecorder *recorder,
                                                  int newTrack)
    : COutputImageStorage(iso),
      m_pRecorder(recorder),
      m_DVDInfo{},
      m_DiskInfo{},
      m_TrackInfo{},
      m_bWritePrepared(0),
      m_bDVD(0),
      m_pBuffer(static_cast<BYTE *>(std::calloc(kBufferSectors, kSector))),
      m_nBuffered(0),
      m_bOverwrite(0),
      m_nGrowStart(0) {
  m_bDVD = m_pRecorder->ReadPhysicalDVDStructure(m_DVDInfo) ? 1 : 0;
  if (!m_pRecorder->ReadDiskInformation(m_DiskInfo)) {
    m_TrackInfo.TrackNumber = 0xFF;
    return;
  }
  // With LastTrackInLastSession 3, a new track reads index 2 and the earlier session index 1. A
  // negative index or a failed read leaves TrackNumber 0xFF, the mark that makes Read return -1.
  const int index = int(m_DiskInfo.LastTrackInLastSession) - (newTrack ? 1 : 2);
  if (index < 0 || !m_pRecorder->ReadTrackInformation(DWORD(index), m_TrackInfo)) {
    m_TrackInfo = CCDRecorder::CTrackInformation{};
    m_TrackInfo.TrackNumber = 0xFF;
  }
}

CCDRecorderEx::CDirectReadWrite::~CDirectReadWrite() { std::free(m_pBuffer); }

void CCDRecorderEx::CDirectReadWrite::Fail(const char16_t *text) {
  m_pOwner->SendISOMessage(CISOFileAPI::Error, KString(text));
  // The writer stops by the exception that its Error message throws; this one stops the
  // burn even where the message did not.
  throw 1;
}

unsigned int CCDRecorderEx::CDirectReadWrite::GetSessionStart() {
  return m_nGrowStart != 0 ? m_nGrowStart : m_TrackInfo.TrackStartAddress;
}

unsigned int CCDRecorderEx::CDirectReadWrite::GetWrittenExtentsCount() {
  // NextWritableAddress takes over m_nGrowStart only when DoWrite prepares the drive, so until
  // then the grow start itself is the position. Buffered sectors count as written: address 1000
  // with 5 buffered gives 1005.
  const DWORD next =
      m_bWritePrepared || m_nGrowStart == 0 ? DWORD(m_TrackInfo.NextWritableAddress) : m_nGrowStart;
  return next + m_nBuffered;
}

void CCDRecorderEx::CDirectReadWrite::SetLastExtent(DWORD sector) {
  // The sum is made in 64 bits so that it cannot wrap; a sector equal to the track's end is still
  // accepted.
  if (uint64_t(sector) > uint64_t(m_TrackInfo.TrackStartAddress) + m_TrackInfo.TrackSize) {
    Fail(u"Track too big to fit into the medium");
  }
  m_nLastExtent = sector;
}

int CCDRecorderEx::CDirectReadWrite::Read(DWORD sector, void *buffer, DWORD count) {
  if (m_TrackInfo.TrackNumber == 0xFF) return -1;
  if (!m_pRecorder->ReadData(sector, buffer, count)) return -1;
  return int(count * kSector);
}

void CCDRecorderEx::CDirectReadWrite::DoWrite(unsigned char *data, int bytes) {
  if (!m_bWritePrepared) {
    // A rewritable DVD is formatted only while it holds nothing to lose.
    if (IsRewritableDvd(m_bDVD, m_DVDInfo) && m_nGrowStart == 0 &&
        (m_bOverwrite || m_pRecorder->IsBlankMedium())) {
      m_pRecorder->FormatMedia(1, 0, 0, 0);
    }
    // The track is read again because formatting may have changed it since the constructor ran. A
    // grown session then starts at m_nGrowStart instead of the address that the drive reported.
    const int index = int(m_DiskInfo.LastTrackInLastSession) - 1;
    if (index < 0 || !m_pRecorder->ReadTrackInformation(DWORD(index), m_TrackInfo)) {
      Fail(u"Cannot set read track information");
    }
    if (m_nGrowStart != 0) m_TrackInfo.NextWritableAddress = m_nGrowStart;
    if (!m_pRecorder->SetWriteMode(1, 1, 0)) Fail(u"Cannot set write CD parameters");
    m_pRecorder->PerformOPC();
    m_pRecorder->SetCDSpeed(0xFFFF, 0xFFFF);
    m_bWritePrepared = 1;
  }
  if (bytes < 0 || bytes % int(kSector) != 0) Fail(u"Invalid write block size");
  if (m_pBuffer == nullptr) Fail(u"Can't write data on medium");
  // Fewer than 32 sectors stay buffered after a successful call, so the next sector has room: 40
  // sectors into an empty buffer cause one write of 32 and leave 8.
  for (int at = 0; at < bytes; at += int(kSector)) {
    std::memcpy(m_pBuffer + size_t(m_nBuffered) * kSector, data + at, kSector);
    if (++m_nBuffered == kBufferSectors) {
      if (!m_pRecorder->WriteData(m_TrackInfo.NextWritableAddress, m_pBuffer, kBufferSectors)) {
        Fail(u"Can't write data on medium");
      }
      m_TrackInfo.NextWritableAddress += kBufferSectors;
      m_nBuffered = 0;
    }
  }
}

int CCDRecorderEx::CDirectReadWrite::FinishWrite() {
  if (!m_bWritePrepared) return 0;
  if (m_nBuffered > 0) {
    if (!m_pRecorder->WriteData(m_TrackInfo.NextWritableAddress, m_pBuffer, m_nBuffered)) {
      Fail(u"Can't write data on medium");
    }
    m_TrackInfo.NextWritableAddress += m_nBuffered;
    m_nBuffered = 0;
  }
  if (!m_pRecorder->FlushCache()) Fail(u"Cannot write the buffered data");
  return m_bWritePrepared;
}

int CCDRecorderEx::CDirectReadWrite::CopyDescriptors() {
  // The descriptors of the new session, up to its terminator, take the place of the old ones;
  // the volume space becomes the whole disc up to the end of the new session.
  BYTE sector[kSector];
  for (DWORD i = 0; i < 16; ++i) {
    if (!m_pRecorder->ReadData(m_nGrowStart + 16 + i, sector, 1)) return 0;
    if (std::memcmp(sector + 1, "CD001", 5) != 0) return 0;
    if (sector[0] == 1 || sector[0] == 2) {
      // RewritableSessionEnd reads this field at the next burn to find where to grow, so it must
      // cover everything written so far.
      CISOFileAPI::set_733(sector + 80, m_TrackInfo.NextWritableAddress);
    }
    if (!m_pRecorder->WriteData(16 + i, sector, 1)) return 0;
    if (sector[0] == 255) return m_pRecorder->FlushCache();
  }
  return 0;
}

int CCDRecorderEx::CDirectReadWrite::CloseWrite() {
  if (!m_bWritePrepared) return 0;
  // The buffer goes out first: CopyDescriptors reads the new descriptors back from the disc and
  // takes NextWritableAddress as the end of the session.
  FinishWrite();
  if (m_nGrowStart != 0 && !CopyDescriptors()) Fail(u"Can't write data on medium");
  const WORD last = m_DiskInfo.LastTrackInLastSession;
  if (!IsRewritableDvd(m_bDVD, m_DVDInfo) && !m_pRecorder->CloseTrackSession(last, 1)) {
    Fail(u"Cannot write Lead-In and Lead-Out");
  }
  if (!m_pRecorder->CloseTrackSession(WORD(m_DiskInfo.NumberOfSessions - 1), 0)) {
    Fail(u"Cannot write Lead-In and Lead-Out");
  }
  return m_bWritePrepared;
}

// ---- the burner ----

CCDRecorderEx::CCDRecorderEx() = default;

CCDRecorderEx::~CCDRecorderEx() = default;

DWORD CCDRecorderEx::RewritableSessionEnd() {
  BYTE sector[kSector];
  if (!ReadData(16, sector, 1)) return 0;
  if (sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0) return 0;
  const DWORD size = CISOFileAPI::get_731(sector + 80);
  // Rounded up to a multiple of 16 sectors: 1001 becomes 1008, while 1008 stays. The caller takes
  // 0 as no session to keep.
  return (size + 15) & ~DWORD(15);
}

int CCDRecorderEx::BurnNewSession(const char *folder, CISOFileAPI &iso) {
  CDirectReadWrite *writer = nullptr;
  CDirectReadWrite *previous = nullptr;
  try {
    CDiskInformation disc{};
    if (!LoadLockAndWaitMedium() || !ReadDiskInformation(disc)) {
      iso.SendISOMessage(CISOFileAPI::Error, u"Cannot get disk information");
      throw 1;
    }
    writer = new CDirectReadWrite(&iso, this, 1);
    CPhysicalDVDStructureInfo dvd{};
    const int isDvd = ReadPhysicalDVDStructure(dvd);
    if (disc.DiskStatus != 0 && !isDvd) {
      previous = new CDirectReadWrite(&iso, this, 0);
    } else if (IsRewritableDvd(isDvd, dvd)) {
      // A rewritable DVD that holds a session keeps it: the new one grows behind it.
      const DWORD end = RewritableSessionEnd();
      if (end != 0) {
        writer->SetGrowStart(end);
        // Both objects describe the same track here. Only the writer gets the grow start, so
        // GetSessionStart of this one still gives the start of the track.
        previous = new CDirectReadWrite(&iso, this, 1);
      }
    }
    iso.GenerateISOImage(folder, writer, previous);
  } catch (int) {
  }
  if (writer != nullptr) {
    try {
      // This also runs after a failed generation, and returns at once if the drive was not
      // prepared. An int thrown here must not escape, or the unloading and the deletes below would
      // be skipped.
      writer->CloseWrite();
    } catch (int) {
    }
  }
  UnLoadMedium();
  delete writer;
  delete previous;
  return iso.errorTexts.GetSize() == 0 ? 1 : 0;
}
