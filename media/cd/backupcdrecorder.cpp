/*
 * Turns a recordable CD or DVD into a container of backed-up files, each stored as a header
 * followed by padded data. IsBackupMedium recognises a disc by its ISO volume title and can format
 * an empty one; BurnFile then appends files, and CloseSession finishes the session.
 * ResetFileSearcher collects the headers into m_Files, FindNextFileW steps through that list, and
 * SaveCurrentFile restores the entry reached. SetDescription has to come first, since the title
 * prefix and the owner filter are taken from it. m_nNextWriteAddress and m_bWriteSessionOpen carry
 * the state from one burn to the next until CloseSession clears them.
 */
#include "media/backupcdrecorder.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/strconv.h"
#include "media/isofileapi.h"

namespace pf = custrel::platform;

namespace {

constexpr DWORD kSector = CCDRecorder::SECTOR_SIZE;
// System error numbers, which GetSystemErrorText turns into a line for the caller's error list.
constexpr DWORD kDiskFull = 112;
constexpr DWORD kNoMemory = 8;
// With a pause of 200 ms after each failed try, 25 tries give a disc about 5 seconds to become
// readable.
constexpr int kDiskCheckTries = 25;
constexpr DWORD kDiskCheckPauseMs = 200;

bool IsPrimaryDescriptor(const BYTE *sector) {
  return sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0;
}

// The text as ANSI bytes.
std::string Ansi(const KString &text) {
  // The length counts bytes, not UTF-16 units, so the size checks in BurnFile measure what really
  // goes into the header fields.
  const CImmutableANSIString bytes(static_cast<const char16_t *>(text));
  return std::string(bytes.GetData(), size_t(bytes.GetLength()));
}

// The later of the two separators wins: in a\b/c.txt they stand at 1 and 3, so the name starts at
// 4. Without a separator the whole text is the name.
KString LastComponent(const char16_t *path) {
  KString name(path != nullptr ? path : u"");
  const int at = std::max(name.ReverseFind(u'\\'), name.ReverseFind(u'/'));
  return at >= 0 ? name.Mid(at + 1) : name;
}

}  // namespace

// Both list positions start at -1, so FindNextFileW and SaveCurrentFile fail until
// ResetFileSearcher has found a file.
CBackupCDRecorder::CBackupCDRecorder()
    : m_DiskInfo{},
      m_TrackInfo{},
      m_DVDInfo{},
      m_bWriteSessionOpen(0),
      m_nCurrent(-1),
      m_nNext(-1),
      m_bBackupMedium(0),
      m_nNextWriteAddress(0),
      m_nSessionKind(NoMedium) {
  InitDiscInfo();
}

// Releases the removal lock so that the disc can be taken out. An open session is not finished
// here; that needs a call of CloseSession.
CBackupCDRecorder::~CBackupCDRecorder() { LockUnLockRemoval(0); }

// Null counts as an empty text. The first text fills the ISO identifiers, the second is the title
// prefix, the third the owner stored with each burned file, and the fourth becomes the content of
// readme.txt.
void CBackupCDRecorder::SetDescription(const char16_t *first, const char16_t *second,
                                       const char16_t *third, const char16_t *fourth) {
  m_FirstDescription = first != nullptr ? first : u"";
  m_SecondDescription = second != nullptr ? second : u"";
  m_ThirdDescription = third != nullptr ? third : u"";
  m_FourthDescription = KString(fourth != nullptr ? fourth : u"") + u"\n";
}

void CBackupCDRecorder::AddStatusLines(KStringArray &errors, const char16_t *text) {
  errors.Add(text);
  GetStatusInformationAsStrings(errors);
}

// The layout shared by writing, listing and restoring: the sectors in front of a file's data and
// the unused sectors after each write command. Other values would make the files on existing discs
// unreachable.
void CBackupCDRecorder::GetHeaderSizes(int kind, DWORD &headerSectors, DWORD &gapSectors) {
  if (kind == CD) {
    headerSectors = 1;
    gapSectors = 7;
  } else {
    headerSectors = 16;
    gapSectors = 0;
  }
}

// Also fills m_DVDInfo, from which the callers tell book type 3 from 9 afterwards. A disc without
// a readable DVD structure counts as a CD, and so does a book type not listed.
int CBackupCDRecorder::GetMediumFormat() {
  m_DVDInfo = CPhysicalDVDStructureInfo{};
  if (!ReadPhysicalDVDStructure(m_DVDInfo)) return CD;
  switch (m_DVDInfo.BookType) {
    case 3:
    case 9: return RewritableDVD;
    case 2: return DVDMinusR;
    case 10: return DVDPlusR;
    default: return CD;
  }
}

void CBackupCDRecorder::InitDiscInfo(CDiskInformation &disc, CTrackInformation &track) {
  if (!TestActiveUnitReady() || !ReadDiskInformation(disc) ||
      !ReadTrackInformation(DWORD(disc.LastTrackInLastSession) - 1, track)) {
    // Both records are cleared together, so that IsBackupMediumQuick never compares a half-filled
    // pair.
    disc = CDiskInformation{};
    track = CTrackInformation{};
  }
}

void CBackupCDRecorder::InitDiscInfo() { InitDiscInfo(m_DiskInfo, m_TrackInfo); }

KString CBackupCDRecorder::GetBackupMediumTitle() {
  std::tm local{};
  pf::LocalTime64(pf::WallSeconds(), local);
  KString title;
  // The part after the prefix is 14 characters long: 5 March 2024, 07:09 gives a space, 05032024,
  // a space and 0709. CheckTitle depends on these positions.
  title.Format(u"%ls %02d%02d%04d %02d%02d", static_cast<const char16_t *>(m_SecondDescription),
               local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min);
  return title;
}

// Recognises a title by its length, its prefix and the two spaces; the digits are not examined.
// From a field of 32 bytes, a title can match only if its prefix has at most 18. m_VolumeTitle is
// set on a match only.
int CBackupCDRecorder::CheckTitle(const char *volumeIdentifier, int length) {
  std::string text(volumeIdentifier, size_t(std::max(length, 0)));
  const size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
  const std::string prefix = Ansi(m_SecondDescription);
  if (text.size() != prefix.size() + 14) return 0;
  if (text.compare(0, prefix.size(), prefix) != 0) return 0;
  if (text[prefix.size()] != ' ' || text[prefix.size() + 9] != ' ') return 0;
  m_VolumeTitle = KString::GetStringFromANSI(text.c_str(), 0);
  return 1;
}

// The first primary descriptor in sectors 0 to 99 decides, whatever follows it. A sector that
// cannot be read ends the search with 0.
int CBackupCDRecorder::CheckMediumFormat(CDiskInformation &) {
  BYTE sector[kSector];
  for (DWORD at = 0; at < 100; ++at) {
    if (!ReadData(at, sector, 1)) return 0;
    if (IsPrimaryDescriptor(sector)) {
      return CheckTitle(reinterpret_cast<const char *>(sector + 40), 32);
    }
  }
  return 0;
}

// More than a query: an empty disc is formatted here, and so is a disc of book type 9 that
// FormatEmptyDVDRWDisc finds unused. A disc with status 2 that is no rewritable DVD is refused.
int CBackupCDRecorder::IsBackupMedium() {
  m_VolumeTitle = KString();
  m_bBackupMedium = 0;
  if (m_SecondDescription.GetLength() == 0) return 1;
  bool read = false;
  for (int i = 0; i < kDiskCheckTries; ++i) {
    if (TestActiveUnitReady() && ReadDiskInformation(m_DiskInfo)) {
      read = true;
      break;
    }
    pf::SleepMs(kDiskCheckPauseMs);
  }
  if (read) {
    switch (m_DiskInfo.DiskStatus) {
      case 0: m_bBackupMedium = FormatBakupMedium(); break;
      case 1: m_bBackupMedium = CheckMediumFormat(m_DiskInfo); break;
      case 2:
        // This call has to come before the test of the book type below, because it is what fills
        // m_DVDInfo.
        if (GetMediumFormat() == RewritableDVD) {
          if (CheckMediumFormat(m_DiskInfo)) {
            m_bBackupMedium = 1;
          } else if (m_DVDInfo.BookType == 9) {
            m_bBackupMedium = FormatEmptyDVDRWDisc();
          }
        }
        break;
      default: break;
    }
  }
  // Formatting changes the disc, so the snapshot is taken again. With the old one the next
  // IsBackupMediumQuick would see a difference and repeat the full check.
  InitDiscInfo();
  return m_bBackupMedium;
}

int CBackupCDRecorder::IsBackupMediumQuick() {
  // BurnFile advances m_TrackInfo on its own, so during a session a comparison with the drive's
  // data could fail and start the full check between two files.
  if (m_bWriteSessionOpen) return 1;
  CDiskInformation disc{};
  CTrackInformation track{};
  InitDiscInfo(disc, track);
  if (std::memcmp(&disc, &m_DiskInfo, 14) == 0 &&
      std::memcmp(&track, &m_TrackInfo, sizeof track) == 0) {
    return m_bBackupMedium;
  }
  return IsBackupMedium();
}

// Writes a small ISO image holding readme.txt, whose volume title marks the disc as a backup
// medium. The result is 1 only if that title can be read back from the disc afterwards.
int CBackupCDRecorder::FormatBakupMedium() {
  KString folder = GenerateTempFolder();
  if (folder.GetLength() == 0) return 0;
  if (folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
  int result = 1;
  {
    const KString readme = folder + u"readme.txt";
    CFileHandle file = CFileAPI::open_wb(readme, CFileAPI::SHARE_DENYWR, 0);
    if (file.IsFailed()) {
      result = 0;
    } else {
      KString text;
      for (int i = 0; i < m_FourthDescription.GetLength(); ++i) {
        if (m_FourthDescription[i] == u'\n') text += u'\r';
        text += m_FourthDescription[i];
      }
      const CImmutableANSIString bytes(static_cast<const char16_t *>(text));
      const int length = bytes.GetLength();
      if (file.write(bytes.GetData(), unsigned(length)) != length) result = 0;
      if (file.close() != 0) result = 0;
    }
  }
  const int kind = GetMediumFormat();
  if (result) {
    CISOFileAPI iso(GetBackupMediumTitle(), m_FirstDescription, 0, 0);
    iso.preparerId = iso.publisherId = iso.applicationId = m_FirstDescription;
    CDirectReadWrite storage(&iso, this, 1);
    if (kind == RewritableDVD) storage.SetOverwrite(1);
    try {
      iso.GenerateISOImage(static_cast<const char16_t *>(folder), &storage, nullptr);
      if (kind == RewritableDVD) {
        storage.FinishWrite();
        m_bWriteSessionOpen = 1;
        const DWORD end = storage.GetLastExtent();
        // The zeros go out in blocks of 16 sectors, so the image must end on such a boundary. The
        // thrown int is caught below and turns the result into 0.
        if (end % 16 != 0) throw 1;
        std::unique_ptr<BYTE[]> zeros(new BYTE[16 * kSector]());
        for (DWORD at = end; at <= REWRITABLE_ZERO_END; at += 16) {
          if (!WriteData(at, zeros.get(), 16)) throw 1;
        }
        if (!FlushCache()) throw 1;
      }
      if (storage.CloseWrite()) m_bWriteSessionOpen = 1;
    } catch (int) {
      result = 0;
    }
  }
  // Reached after a success and after a caught failure, so the temporary folder is removed in both
  // cases.
  DeleteDirectory(folder, nullptr);
  FlushCache();
  if (!result) return 0;
  CDiskInformation disc{};
  return ReadDiskInformation(disc) && CheckMediumFormat(disc) ? 1 : 0;
}

// Formats a disc only if its sector 16 shows no real content: all zeros, or a primary descriptor
// whose creation date, the 17 bytes from offset 813, is blank. Anything else is left untouched.
int CBackupCDRecorder::FormatEmptyDVDRWDisc() {
  BYTE sector[kSector];
  if (!ReadData(16, sector, 1)) return 0;
  const bool zeros = std::all_of(sector, sector + kSector, [](BYTE b) { return b == 0; });
  bool undated = false;
  if (IsPrimaryDescriptor(sector)) {
    undated = std::all_of(sector + 813, sector + 830, [](BYTE b) { return b == ' '; });
  }
  return zeros || undated ? FormatBakupMedium() : 0;
}

// The sector is read straight into the struct, so CFileHeader must cover a whole sector. The magic
// numbers at both ends keep ordinary data from passing as a header.
int CBackupCDRecorder::ReadFileHeader(DWORD sector, CFileHeader &header) {
  if (!ReadData(sector, &header, 1)) return 0;
  if (header.Magic != HEADER_MAGIC || header.EndMagic != HEADER_END_MAGIC) return 0;
  // ResetFileSearcher divides by this value and SaveCurrentFile advances by it, so a zero must not
  // get through.
  if (header.SectorsPerWrite == 0) return 0;
  // Rounded up: three sectors and one byte need four. A larger DataSectors is valid, since files
  // on DVD are padded to a multiple of 16.
  const uint64_t needed = (header.FileSize + kSector - 1) / kSector;
  return header.DataSectors >= needed ? 1 : 0;
}

int CBackupCDRecorder::BurnFile(const char16_t *source, const char16_t *destinationName,
                                KStringArray &errors, CBurnProgress progress, void *context) {
  if (!IsBackupMediumQuick()) {
    errors.Add(u"This disc cannot be used to record data");
    return 0;
  }
  _stat64 status{};
  if (CFileAPI::stat(source, &status) != 0) {
    errors.Add(KString(u"Cannot stat the local file : ") + source);
    return 0;
  }
  // The owner and the name must fit their fields whole: a cut owner would hide the file from its
  // set's listing, a cut name would restore it under another name.
  const std::string owner = Ansi(m_ThirdDescription);
  const std::string name = Ansi(LastComponent(destinationName));
  if (owner.size() >= sizeof(CFileHeader::Owner) || name.size() >= sizeof(CFileHeader::Name)) {
    errors.Add(KString(u"The name or the owner text is too long for the disc : ") +
               destinationName);
    return 0;
  }
  // Zero means that nothing was burned since the last CloseSession, so the position is taken from
  // the disc. Later files of the session continue from the members instead.
  if (m_nNextWriteAddress == 0) {
    if (!ReadDiskInformation(m_DiskInfo)) {
      AddStatusLines(errors, u"Cannot read disk information about the medium");
      return 0;
    }
    if (m_DiskInfo.LastTrackInLastSession >= 99) {
      errors.Add(GetSystemErrorText(kDiskFull));
      return 0;
    }
    if (!ReadTrackInformation(DWORD(m_DiskInfo.LastTrackInLastSession) - 1, m_TrackInfo)) {
      AddStatusLines(errors, u"Cannot read track information from the medium");
      return 0;
    }
    m_nSessionKind = GetMediumFormat();
    if (m_nSessionKind == RewritableDVD) {
      if (m_DVDInfo.BookType == 3) {
        if (!FormatMedia(1, 0, 1, 0)) {
          AddStatusLines(errors, u"Cannot grow last DVD session");
          return 0;
        }
        if (!ReadTrackInformation(DWORD(m_DiskInfo.LastTrackInLastSession) - 1, m_TrackInfo)) {
          AddStatusLines(errors, u"Cannot read track information from the medium");
          return 0;
        }
      }
      m_bWriteSessionOpen = 1;
      // On a rewritable DVD the free position is found by following the headers, each step being
      // 16 header sectors plus the data. A file of 32 data sectors at address A leads to A + 48;
      // the first place without a valid header is where writing goes on.
      DWORD address = REWRITABLE_FIRST_FILE;
      CFileHeader header;
      while (ReadFileHeader(address, header)) address += header.DataSectors + 16;
      m_TrackInfo.NextWritableAddress = address;
    }
    if (!SetWriteMode(0, 1, 0)) {
      AddStatusLines(errors, u"Cannot set write mode parameters");
      return 0;
    }
    m_nNextWriteAddress = m_TrackInfo.NextWritableAddress;
  }
  DWORD headerSectors = 0, gapSectors = 0;
  GetHeaderSizes(m_nSessionKind, headerSectors, gapSectors);
  const uint64_t size = uint64_t(status.st_size);
  uint64_t sectors64 = (size + kSector - 1) / kSector;
  // DVD data fills whole blocks of 16 sectors: 33 become 48. Together with the 16 header sectors,
  // a file that starts on a block boundary also ends on one.
  if (m_nSessionKind != CD) sectors64 = (sectors64 + 15) / 16 * 16;
  if (m_nSessionKind == RewritableDVD) {
    // The disc's own size caps the assumed capacity of a rewritable DVD.
    const DWORD capacity = std::min<DWORD>(REWRITABLE_CAPACITY, m_TrackInfo.TrackSize != 0
                                                                    ? DWORD(m_TrackInfo.TrackSize)
                                                                    : REWRITABLE_CAPACITY);
    m_TrackInfo.NWA_V = 1;
    m_TrackInfo.TrackSize = capacity;
    const DWORD next = m_TrackInfo.NextWritableAddress;
    m_TrackInfo.FreeBlocks = capacity > next ? capacity - next : 0;
  }
  const DWORD nwa = m_TrackInfo.NextWritableAddress;
  DWORD writeAddress = nwa;
  SetCDSpeed(0xFFFF, 0xFFFF);
  if (sectors64 + headerSectors > m_TrackInfo.FreeBlocks || !m_TrackInfo.NWA_V) {
    errors.Add(GetSystemErrorText(kDiskFull));
    return 0;
  }
  const DWORD dataSectors = DWORD(sectors64);
  CFileHandle file = CFileAPI::open_rb(source);
  if (file.IsFailed()) {
    errors.Add(KString(u"Cannot open ") + source);
    return 0;
  }
  // Only the first command carries the header. Later pieces start at the beginning of the buffer
  // and need no more room than this.
  const DWORD bufferSectors = std::min(dataSectors, SECTORS_PER_WRITE) + headerSectors;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size_t(bufferSectors) * kSector]);
  if (!buffer) {
    file.close();
    errors.Add(GetSystemErrorText(kNoMemory));
    return 0;
  }
  if (progress != nullptr) progress(context, source, destinationName, size, 0);
  const int errorsBefore = errors.GetSize();
  bool failed = false;
  uint64_t written = 0;
  DWORD remaining = dataSectors;
  bool first = true;
  while (first || remaining > 0) {
    const DWORD piece = std::min(remaining, SECTORS_PER_WRITE);
    BYTE *data = buffer.get() + size_t(first ? headerSectors : 0) * kSector;
    const size_t pieceBytes = size_t(piece) * kSector;
    const int got = piece > 0 ? file.read(data, unsigned(pieceBytes)) : 0;
    if (got <= 0) {
      failed = true;
      break;
    }
    std::memset(data + got, 0, pieceBytes - size_t(got));
    DWORD count = piece;
    BYTE *from = data;
    if (first) {
      std::memset(buffer.get(), 0, size_t(headerSectors) * kSector);
      auto *header = reinterpret_cast<CFileHeader *>(buffer.get());
      header->Magic = HEADER_MAGIC;
      header->FileSize = size;
      header->DataSectors = dataSectors;
      header->SectorsPerWrite = SECTORS_PER_WRITE;
      // The terminator is copied too; it fits because texts that fill the whole field were refused
      // above.
      std::memcpy(header->Owner, owner.c_str(), owner.size() + 1);
      std::memcpy(header->Name, name.c_str(), name.size() + 1);
      header->EndMagic = HEADER_END_MAGIC;
      from = buffer.get();
      count += headerSectors;
    }
    if (!WriteData(writeAddress, from, count)) {
      AddStatusLines(errors, u"Cannot write data on the medium");
      failed = true;
      break;
    }
    writeAddress += count + gapSectors;
    m_bWriteSessionOpen = 1;
    // Header and padding are counted as well, so the last progress value can be above the file
    // size.
    written += uint64_t(count) * kSector;
    remaining -= piece;
    first = false;
    if (progress != nullptr) progress(context, source, destinationName, size, written);
    if (m_nSessionKind != DVDMinusR && !FlushCache()) {
      AddStatusLines(errors, u"Cannot write the buffered data");
      failed = true;
      break;
    }
  }
  if (!failed) {
    // A source that grew while it was burned is not what was stated.
    BYTE extra;
    if (file.read(&extra, 1) > 0) failed = true;
  }
  // What was written stays behind the write position, so that no later file overwrites it.
  const DWORD used = writeAddress - nwa;
  m_TrackInfo.FreeBlocks -= std::min(used, DWORD(m_TrackInfo.FreeBlocks));
  m_TrackInfo.NextWritableAddress = writeAddress;
  m_nNextWriteAddress = writeAddress;
  file.close();
  if (failed) {
    // A failed write or flush has already added its own lines; this one covers a read that stopped
    // early and a source that grew.
    if (errors.GetSize() == errorsBefore) errors.Add(KString(u"Cannot read ") + source);
    return 0;
  }
  return 1;
}

int CBackupCDRecorder::CloseSession() {
  if (!m_bWriteSessionOpen) {
    LockUnLockRemoval(0);
    m_nNextWriteAddress = 0;
    return 1;
  }
  FlushCache();
  int closed;
  if (m_nSessionKind == RewritableDVD) {
    closed = CloseTrackSession(WORD(m_DiskInfo.NumberOfSessions - 1), 0);
  } else {
    closed = CloseTrackSession(m_DiskInfo.LastTrackInLastSession, 1);
  }
  // The close command's status stays in the request for the caller's error lines.
  const SRB_ExecSCSICmd kept = m_Request;
  FlushCache();
  UnLoadMedium();
  m_Request = kept;
  // The state is cleared even if closing failed, so the next BurnFile determines the medium and
  // the write position afresh.
  m_nSessionKind = NoMedium;
  m_nNextWriteAddress = 0;
  m_bWriteSessionOpen = 0;
  return closed;
}

// Puts the search back before the first file. Without rebuild the old list is kept and the headers
// are not read again.
int CBackupCDRecorder::ResetFileSearcher(int rebuild) {
  if (!IsBackupMediumQuick()) return 0;
  if (!ReadDiskInformation(m_DiskInfo)) return 0;
  if (rebuild) {
    const int kind = GetMediumFormat();
    m_Files.clear();
    DWORD headerSectors = 0, gapSectors = 0;
    GetHeaderSizes(kind, headerSectors, gapSectors);
    const std::string owner = Ansi(m_ThirdDescription);
    const int lastIndex = int(m_DiskInfo.LastTrackInLastSession) - 1;
    // The index counts from zero, so on any medium but a rewritable DVD the first track is passed
    // over. On a rewritable DVD the files start at REWRITABLE_FIRST_FILE inside index 0.
    for (int index = kind == RewritableDVD ? 0 : 1; index <= lastIndex; ++index) {
      CTrackInformation track{};
      if (!ReadTrackInformation(DWORD(index), track)) return 0;
      uint64_t position = kind == RewritableDVD && index == 0 ? REWRITABLE_FIRST_FILE
                                                              : DWORD(track.TrackStartAddress);
      const uint64_t trackEnd = uint64_t(track.TrackStartAddress) + track.TrackSize;
      for (;;) {
        CFileHeader header;
        // If no header is found, one place further by a header's length is tried before the track
        // counts as finished.
        if (!ReadFileHeader(DWORD(position), header)) {
          position += headerSectors;
          if (!ReadFileHeader(DWORD(position), header)) break;
        }
        const uint64_t total = uint64_t(headerSectors) + header.DataSectors;
        // The 64-bit sum keeps a very large DataSectors from wrapping around and slipping past the
        // end of the track.
        if (position + total > trackEnd) break;
        // The texts come from the disc, so they are terminated by force before being compared and
        // converted.
        header.Owner[sizeof header.Owner - 1] = 0;
        header.Name[sizeof header.Name - 1] = 0;
        if (owner.empty() || owner == header.Owner) {
          CFileInfo info;
          info.HeaderSector = DWORD(position);
          info.SizeLow = DWORD(header.FileSize);
          info.SizeHigh = DWORD(header.FileSize >> 32);
          info.Name = KString::GetStringFromANSI(header.Name, 0);
          m_Files.push_back(info);
        }
        // Repeats the steps of BurnFile: on a CD, 40 data sectors at 16 per write took 3 commands,
        // so the next file lies 1 + 40 + 3 * 7 = 62 sectors on. The value stored in the header is
        // used, not the current constant.
        const uint64_t commands =
            (uint64_t(header.DataSectors) + header.SectorsPerWrite - 1) / header.SectorsPerWrite;
        position += total + gapSectors * commands;
      }
    }
  }
  m_nCurrent = -1;
  m_nNext = m_Files.empty() ? -1 : 0;
  return 1;
}

// With two files the pair m_nCurrent, m_nNext goes from -1, 0 to 0, 1 and then 1, -1; the third
// call returns 0 and leaves both at -1.
int CBackupCDRecorder::FindNextFileW(CDiskFileInfo &info) {
  std::memset(&info.Stat, 0, sizeof info.Stat);
  info.Name = KString();
  m_nCurrent = m_nNext;
  if (m_nCurrent < 0 || size_t(m_nCurrent) >= m_Files.size()) {
    m_nCurrent = m_nNext = -1;
    return 0;
  }
  m_nNext = size_t(m_nCurrent + 1) < m_Files.size() ? m_nCurrent + 1 : -1;
  const CFileInfo &file = m_Files[size_t(m_nCurrent)];
  info.Name = file.Name;
  info.Stat.st_size = int64_t(uint64_t(file.SizeHigh) << 32 | file.SizeLow);
  return 1;
}

// Restores the file that the last successful FindNextFileW reached. A null target reads all the
// data without storing it, which checks that the disc is readable.
int CBackupCDRecorder::SaveCurrentFile(const char16_t *target, KStringArray &errors) {
  SetCDSpeed(0xFFFF, 0xFFFF);
  CFileHeader header;
  if (m_nCurrent < 0 || size_t(m_nCurrent) >= m_Files.size() ||
      !ReadFileHeader(m_Files[size_t(m_nCurrent)].HeaderSector, header)) {
    AddStatusLines(errors, u"Invalid file position of the current file");
    return 0;
  }
  const DWORD headerSector = m_Files[size_t(m_nCurrent)].HeaderSector;
  CFileHandle out;
  if (target != nullptr) {
    out = CFileAPI::open_wb(target, CFileAPI::SHARE_DENYWR, 0);
    if (out.IsFailed()) {
      errors.Add(KString(u"Cannot open ") + target);
      return 0;
    }
  }
  // Closes the target before removing it, so that no partly restored file stays behind.
  const auto fail = [&]() {
    if (target != nullptr) {
      out.close();
      CFileAPI::remove_file(target);
    }
    return 0;
  };
  const DWORD bufferSectors = std::min(header.DataSectors + 1, SECTORS_PER_WRITE);
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size_t(bufferSectors) * kSector]);
  if (!buffer) {
    errors.Add(GetSystemErrorText(kNoMemory));
    return fail();
  }
  DWORD headerSectors = 0, gapSectors = 0;
  GetHeaderSizes(m_nSessionKind != NoMedium ? m_nSessionKind : GetMediumFormat(), headerSectors,
                 gapSectors);
  uint64_t owed = header.FileSize;
  DWORD position = headerSector + headerSectors;
  DWORD remaining = header.DataSectors;
  while (remaining > 0) {
    DWORD run = std::min(remaining, DWORD(header.SectorsPerWrite));
    remaining -= run;
    // A run is what one write command put on the disc, and only after it does the gap follow. The
    // buffer may be smaller than a run, so a run can take several reads.
    while (run > 0) {
      const DWORD piece = std::min(run, bufferSectors);
      if (!ReadData(position, buffer.get(), piece)) {
        AddStatusLines(errors, u"Cannot read the medium. It can be corrupt.");
        return fail();
      }
      // Cuts off the zero padding: once FileSize bytes are written, the remaining sectors are
      // still read but add nothing to the target.
      const uint64_t bytes = std::min<uint64_t>(owed, uint64_t(piece) * kSector);
      if (target != nullptr && bytes > 0 &&
          out.write(buffer.get(), unsigned(bytes)) != int(bytes)) {
        errors.Add(KString(u"Cannot write data to ") + target);
        return fail();
      }
      owed -= bytes;
      position += piece;
      run -= piece;
    }
    position += gapSectors;
  }
  if (target != nullptr && out.close() != 0) {
    errors.Add(KString(u"Cannot write data to ") + target);
    return fail();
  }
  return 1;
}
