/*
 * Simulates a CD/DVD writer whose sectors are kept in an image file and whose tracks, sessions and
 * disc status are kept in memory. Handle turns away refused opcodes, answers what works without a
 * disc, and passes the rest on once a medium is present. Write moves the open track's next
 * writable address, Close ends tracks and sessions and opens the next, and the information
 * commands report that same state. The page stored by ModeSelect steers both: it allows packet
 * writes and decides whether closing a session leaves the disc open for another. Handle relies on
 * the unit's lock being held by the caller; the test controls take it themselves.
 */
#include "foundation/platform/scsisim_disc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace custrel::platform {

namespace {

// A sector's place in the image file is its address times this size.
constexpr uint32_t kSector = 2048;
// The lead-out and lead-in between two sessions of a CD: the first and the later ones.
constexpr uint32_t kFirstSessionGap = 11400;
constexpr uint32_t kLaterSessionGap = 6900;
// What a packet write on a CD leaves behind each command.
constexpr uint32_t kLinkSectors = 7;

uint32_t Be32(const BYTE *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t Be16(const BYTE *p) { return uint32_t(p[0]) << 8 | p[1]; }
void PutBe32(BYTE *p, uint32_t v) {
  p[0] = BYTE(v >> 24);
  p[1] = BYTE(v >> 16);
  p[2] = BYTE(v >> 8);
  p[3] = BYTE(v);
}
void PutBe16(BYTE *p, uint32_t v) {
  p[0] = BYTE(v >> 8);
  p[1] = BYTE(v);
}
// The answer is cut to the caller's buffer, and a null buffer receives nothing.
void Copy(const SimulatedScsiUnit::Command &command, const BYTE *bytes, size_t size) {
  if (command.data != nullptr) {
    std::memcpy(command.data, bytes, std::min<size_t>(size, command.length));
  }
}

}  // namespace

SimulatedDiscUnit::SimulatedDiscUnit(std::string imagePath, Medium medium, uint32_t capacitySectors)
    : SimulatedScsiUnit(0x05, "CUSTREL", "SIM DVD WRITER", "0200"),
      m_Path(std::move(imagePath)),
      m_Medium(medium),
      m_Capacity(capacitySectors) {
  // An existing file at this path is emptied. If it cannot be opened, m_File is negative: sectors
  // then read as zeros and writes answer a medium error.
  m_File = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Blank();
}

SimulatedDiscUnit::~SimulatedDiscUnit() {
  // The image file itself is left on disk.
  if (m_File >= 0) ::close(m_File);
}

// The new disc uses the same image file, so the contents of the old one are lost. The door lock
// and the stored write parameters stay as they were.
void SimulatedDiscUnit::InsertBlank(Medium medium, uint32_t capacitySectors) {
  std::lock_guard<std::mutex> lock(Lock());
  m_Medium = medium;
  m_Capacity = capacitySectors;
  m_Present = true;
  Blank();
}

// Takes no lock: InsertBlank, BLANK and FORMAT UNIT come here with it held, and in the constructor
// no other thread knows the unit yet.
void SimulatedDiscUnit::Blank() {
  if (m_File >= 0 && ::ftruncate(m_File, 0) != 0) {
    ::close(m_File);
    // An image that cannot be emptied would show old data on a blank disc, so it is given up, and
    // later writes fail.
    m_File = -1;
  }
  m_Formatted = false;
  m_DiscStatus = 0;
  m_SessionState = 0;
  m_Sessions = 1;
  m_Tracks.assign(1, Track{});
  // A rewritable DVD has one track over the whole disc from the start; on other media a track gets
  // its size when it is closed.
  if (!Sequential()) m_Tracks[0].size = m_Capacity;
}

void SimulatedDiscUnit::RefuseUnderrunProtection(bool on) {
  std::lock_guard<std::mutex> lock(Lock());
  m_RefuseUnderrun = on;
}

void SimulatedDiscUnit::RefuseCommand(BYTE opcode, bool on) {
  std::lock_guard<std::mutex> lock(Lock());
  // The opcode is removed first, so it is listed at most once and a single call with false allows
  // it again.
  m_Refused.erase(std::remove(m_Refused.begin(), m_Refused.end(), opcode), m_Refused.end());
  if (on) m_Refused.push_back(opcode);
}

std::vector<SimulatedDiscUnit::Track> SimulatedDiscUnit::Tracks() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_Tracks;
}

int SimulatedDiscUnit::DiscStatus() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_DiscStatus;
}

SimulatedDiscUnit::Format SimulatedDiscUnit::LastFormat() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_LastFormat;
}

std::vector<BYTE> SimulatedDiscUnit::Sector(uint32_t sector) {
  std::lock_guard<std::mutex> lock(Lock());
  std::vector<BYTE> bytes(kSector, 0);
  if (m_File >= 0) {
    // The image is read directly, so this works whatever the disc status is and leaves no trace in
    // Received.
    const ssize_t got = ::pread(m_File, bytes.data(), kSector, off_t(sector) * kSector);
    (void)got;  // beyond the end of the file the sector reads as zeros
  }
  return bytes;
}

bool SimulatedDiscUnit::Locked() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_Locked;
}

bool SimulatedDiscUnit::Present() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_Present;
}

std::vector<BYTE> SimulatedDiscUnit::WriteParameters() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_Page05;
}

// On sequential media writing goes on at the open track's next writable address. DVD-RW and DVD+RW
// are instead written at any address once formatted.
bool SimulatedDiscUnit::Sequential() const {
  return m_Medium != Medium::DvdRw && m_Medium != Medium::DvdPlusRw;
}

bool SimulatedDiscUnit::Erasable() const {
  return m_Medium == Medium::CdRw || m_Medium == Medium::DvdRw || m_Medium == Medium::DvdPlusRw;
}

bool SimulatedDiscUnit::IsDvd() const {
  return m_Medium != Medium::CdR && m_Medium != Medium::CdRw;
}

// Only the last track can be open. The pointer goes into m_Tracks, so it must not be used after a
// track is added or removed.
SimulatedDiscUnit::Track *SimulatedDiscUnit::OpenTrack() {
  if (m_Tracks.empty() || m_Tracks.back().closed) return nullptr;
  return &m_Tracks.back();
}

BYTE SimulatedDiscUnit::Handle(const Command &command, Sense &sense) {
  const BYTE *cdb = command.cdb;
  const BYTE op = cdb[0];
  // This comes before all decoding, so even INQUIRY can be refused.
  if (std::find(m_Refused.begin(), m_Refused.end(), op) != m_Refused.end()) {
    return Check(sense, 0x05, 0x20, 0x00);
  }
  switch (op) {
    case 0x12:
    case 0x03: return SimulatedScsiUnit::Handle(command, sense);
    case 0x1B:  // START STOP UNIT
      if ((cdb[4] & 0x03) == 0x02) {
        // A locked door refuses the eject, and the disc stays in.
        if (m_Locked) return Check(sense, 0x05, 0x53, 0x02);
        m_Present = false;
      }
      if ((cdb[4] & 0x03) == 0x03) m_Present = true;
      return STATUS_GOOD;
    // PREVENT ALLOW MEDIUM REMOVAL: bit 0 locks the door, and it can be set with no disc in the
    // drive.
    case 0x1E: m_Locked = (cdb[4] & 0x01) != 0; return STATUS_GOOD;
    case 0x5A: return ModeSense(command, sense);
    case 0x55: return ModeSelect(command, sense);
    case 0xBB: return STATUS_GOOD;  // SET CD SPEED
    default: break;
  }
  // The commands above work without a disc; those below need one.
  if (!m_Present) return Check(sense, 0x02, 0x3A, 0x00);
  switch (op) {
    case 0x00: return STATUS_GOOD;
    case 0x51: return DiscInformation(command);
    case 0x52: return TrackInformation(command, sense);
    case 0x5C: {  // READ BUFFER CAPACITY
      BYTE bytes[12] = {};
      PutBe16(bytes, 10);
      // Total and free space are equal, so a host that waits for room in the buffer always finds
      // it empty.
      PutBe32(bytes + 4, 4u << 20);
      PutBe32(bytes + 8, 4u << 20);
      Copy(command, bytes, sizeof bytes);
      return STATUS_GOOD;
    }
    case 0x43: return Toc(command);
    case 0xAD: return DvdStructure(command, sense);
    case 0x23: return FormatCapacities(command);
    case 0x25: {  // READ CAPACITY
      BYTE bytes[8];
      uint32_t last = 0;
      for (const Track &t : m_Tracks) {
        // A closed track ends at its start plus its size, an open one at its next writable
        // address.
        if (t.written) last = std::max(last, (t.closed ? t.start + t.size : t.nwa));
      }
      // The command reports the last address, not a count: a closed track from 0 with 100 sectors
      // gives 99. The test for zero keeps the subtraction from wrapping on an empty disc.
      PutBe32(bytes, last > 0 ? last - 1 : 0);
      PutBe32(bytes + 4, kSector);
      Copy(command, bytes, sizeof bytes);
      return STATUS_GOOD;
    }
    case 0x2A:
    case 0x2E: return Write(command, sense);
    case 0x28: return Read(command, sense);
    // Write puts its data into the image file before it answers, so nothing is left to flush.
    case 0x35: return STATUS_GOOD;  // SYNCHRONIZE CACHE
    case 0x54: return STATUS_GOOD;  // SEND OPC INFORMATION
    case 0x53:                      // RESERVE TRACK
    case 0x58: return STATUS_GOOD;  // REPAIR TRACK
    case 0x5B: return Close(command, sense);
    case 0x04: return FormatUnit(command, sense);
    case 0xA1:  // BLANK
      // DVD+RW is refused here although Erasable includes it; it can be reformatted but not
      // blanked.
      if (m_Medium != Medium::CdRw && m_Medium != Medium::DvdRw) {
        return Check(sense, 0x05, 0x30, 0x05);
      }
      Blank();
      return STATUS_GOOD;
    default: return SimulatedScsiUnit::Handle(command, sense);
  }
}

BYTE SimulatedDiscUnit::DiscInformation(const Command &command) {
  BYTE bytes[34] = {};
  PutBe16(bytes, 32);
  // The disc status fills bits 0 and 1, the session state bits 2 and 3. A CD-RW with an open
  // session gives 1 + 4 + 10h = 15h.
  bytes[2] = BYTE(m_DiscStatus | m_SessionState << 2 | (Erasable() ? 0x10 : 0));
  bytes[3] = 1;
  const int last = int(m_Tracks.size());
  // Walks back from the last track to the first one of the current session: with tracks in
  // sessions 1, 1 and 2 the result is 3.
  int first = last;
  while (first > 1 && m_Tracks[size_t(first - 2)].session == m_Sessions) --first;
  bytes[4] = BYTE(m_Sessions);
  bytes[5] = BYTE(first);
  bytes[6] = BYTE(last);
  bytes[8] = IsDvd() ? 0x00 : 0x00;
  // The last possible start of the lead-out.
  PutBe32(bytes + 20, m_Capacity);
  Copy(command, bytes, sizeof bytes);
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::TrackInformation(const Command &command, Sense &sense) {
  const uint32_t number = Be32(command.cdb + 2);
  // Only lookup by track number is supported, and numbers start at 1.
  if ((command.cdb[1] & 0x03) != 1 || number < 1 || number > m_Tracks.size()) {
    return Check(sense, 0x05, 0x24, 0x00);
  }
  const Track &t = m_Tracks[number - 1];
  BYTE bytes[28] = {};
  PutBe16(bytes, 26);
  bytes[2] = BYTE(number);
  bytes[3] = BYTE(t.session);
  bytes[5] = 0x04;  // data track, recorded uninterrupted
  // 40h marks a track with nothing written yet, 20h one written in packets.
  bytes[6] = BYTE((t.written ? 0 : 0x40) | (t.packet ? 0x20 : 0) | 0x01);
  const bool open = !t.closed;
  bytes[7] = open ? 0x01 : 0x00;
  PutBe32(bytes + 8, t.start);
  if (Sequential()) {
    PutBe32(bytes + 12, open ? t.nwa : 0);
    // The gap before a new session can put the next writable address past the capacity; the
    // minimum then gives 0 free sectors instead of wrapping.
    PutBe32(bytes + 16, open ? m_Capacity - std::min(m_Capacity, t.nwa) : 0);
    PutBe32(bytes + 24, open ? m_Capacity - t.start : t.size);
  } else {
    PutBe32(bytes + 12, 0);
    PutBe32(bytes + 16, m_Capacity);
    PutBe32(bytes + 24, m_Capacity);
  }
  Copy(command, bytes, sizeof bytes);
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::Write(const Command &command, Sense &sense) {
  const uint32_t address = Be32(command.cdb + 2);
  const uint32_t count = Be16(command.cdb + 7);
  // The buffer must hold all the sectors, and this is tested before any state changes.
  if (command.data == nullptr || command.length < count * kSector) {
    return Check(sense, 0x05, 0x24, 0x00);
  }
  // The sum is made in 64 bits so that an address near the top of the range cannot wrap and pass.
  if (uint64_t(address) + count > m_Capacity) return Check(sense, 0x05, 0x21, 0x00);
  if (Sequential()) {
    Track *t = OpenTrack();
    if (t == nullptr || m_DiscStatus == 2) return Check(sense, 0x05, 0x21, 0x02);
    // A packet on a CD may start behind the link sectors of the one before.
    const bool packet = !m_Page05.empty() && (m_Page05[8 + 2] & 0x0F) == 0;
    // With the next writable address at 100, a CD packet may start at 100 to 107. Any other
    // sequential write must start at exactly 100.
    const uint32_t slack = packet && !IsDvd() ? kLinkSectors : 0;
    if (address < t->nwa || address > t->nwa + slack) return Check(sense, 0x05, 0x21, 0x02);
    t->packet = t->packet || packet;
    t->written = true;
    t->nwa = address + count;
    m_DiscStatus = 1;
    m_SessionState = 1;
  } else {
    // DVD-RW and DVD+RW take no data until FORMAT UNIT has set this flag, which Blank clears
    // again.
    if (!m_Formatted) return Check(sense, 0x02, 0x30, 0x10);  // medium not formatted
    m_Tracks[0].written = true;
  }
  // A partial write counts as a failure, just like a missing image file.
  if (m_File < 0 || ::pwrite(m_File, command.data, size_t(count) * kSector,
                             off_t(address) * kSector) != ssize_t(count) * kSector) {
    return Check(sense, 0x03, 0x0C, 0x00);
  }
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::Read(const Command &command, Sense &sense) {
  const uint32_t address = Be32(command.cdb + 2);
  const uint32_t count = Be16(command.cdb + 7);
  if (uint64_t(address) + count > m_Capacity) return Check(sense, 0x05, 0x21, 0x00);
  // A blank disc has nothing to read, even at addresses within its capacity.
  if (m_DiscStatus == 0 && !m_Formatted) return Check(sense, 0x05, 0x21, 0x00);
  const size_t size = std::min<size_t>(size_t(count) * kSector, command.length);
  if (command.data == nullptr) return STATUS_GOOD;
  // The image may end before the sectors asked for, and pread leaves the rest of the buffer alone,
  // so that part reads as zeros.
  std::memset(command.data, 0, size);
  if (m_File >= 0) {
    const ssize_t got = ::pread(m_File, command.data, size, off_t(address) * kSector);
    if (got < 0) return Check(sense, 0x03, 0x11, 0x00);
  }
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::Close(const Command &command, Sense &sense) {
  const BYTE function = command.cdb[2] & 0x07;
  if (!Sequential()) return STATUS_GOOD;  // a rewritable DVD keeps its one track
  Track *t = OpenTrack();
  if (function == 1) {
    const uint32_t number = Be16(command.cdb + 4);
    if (t == nullptr || number != m_Tracks.size()) return Check(sense, 0x05, 0x24, 0x00);
    // An empty track stays open with good status, so repeated closes do not pile up tracks without
    // data.
    if (!t->written) return STATUS_GOOD;
    t->closed = true;
    t->size = t->nwa - t->start;
    Track next;
    // The next track starts where this one ended and in the same session: a track from 0 to 99 is
    // followed by one at 100. It is filled in before push_back, which may move the tracks and
    // leave t dangling.
    next.start = t->nwa;
    next.nwa = t->nwa;
    next.session = t->session;
    m_Tracks.push_back(next);
    return STATUS_GOOD;
  }
  if (function != 2) return Check(sense, 0x05, 0x24, 0x00);
  // Write sets the state to 1, so a session without data cannot be closed, nor can one be closed
  // twice.
  if (m_SessionState != 1) return Check(sense, 0x05, 0x2C, 0x00);  // nothing to close
  uint32_t end = 0;
  if (t != nullptr && t->written) {
    t->closed = true;
    t->size = t->nwa - t->start;
    end = t->nwa;
  } else if (t != nullptr) {
    // Closing the last track left an empty one behind. It is removed so that it does not count in
    // the closed session, and its start is saved first because t is invalid afterwards.
    end = t->start;
    m_Tracks.pop_back();
  }
  // Both top bits of the page's byte 3 must be set to allow another session. Otherwise, or when no
  // page was ever selected, the disc is finished and Write refuses it.
  const bool next = !m_Page05.empty() && (m_Page05[8 + 3] & 0xC0) == 0xC0;
  if (!next) {
    m_DiscStatus = 2;
    m_SessionState = 3;
    return STATUS_GOOD;
  }
  // If the first session of a CD ends at 1000, the next track starts at 12400; after a later
  // session the gap is 6900. On a DVD the sessions follow each other directly.
  const uint32_t gap = IsDvd() ? 0 : (m_Sessions == 1 ? kFirstSessionGap : kLaterSessionGap);
  m_DiscStatus = 1;
  m_SessionState = 0;
  ++m_Sessions;
  Track fresh;
  fresh.start = fresh.nwa = end + gap;
  fresh.session = m_Sessions;
  m_Tracks.push_back(fresh);
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::FormatUnit(const Command &command, Sense &sense) {
  // A 4-byte header and one 8-byte format descriptor are needed.
  if (command.data == nullptr || command.length < 12) return Check(sense, 0x05, 0x24, 0x00);
  const BYTE *p = command.data;
  // The request is noted before the medium is checked, so LastFormat also shows formats that are
  // then refused.
  m_LastFormat.count++;
  // The format type is in the upper six bits: 98h gives 26h.
  m_LastFormat.type = BYTE(p[8] >> 2);
  m_LastFormat.blocks = Be32(p + 4);
  m_LastFormat.parameter = uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  if (!Erasable()) return Check(sense, 0x05, 0x30, 0x05);
  if (m_Medium == Medium::CdRw) {
    Blank();
    return STATUS_GOOD;
  }
  // A rewritable DVD: formatted over the whole disc; what it held stays readable.
  m_Formatted = true;
  // The disc reports itself complete, yet it can still be written, because Write looks at this
  // status on sequential media only.
  m_DiscStatus = 2;
  m_SessionState = 3;
  m_Tracks.assign(1, Track{});
  m_Tracks[0].size = m_Capacity;
  m_Tracks[0].written = true;
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::ModeSense(const Command &command, Sense &sense) {
  const BYTE page = command.cdb[2] & 0x3F;
  const size_t want = Be16(command.cdb + 7);
  if (page == 0x2A) {
    BYTE bytes[8 + 28] = {};
    PutBe16(bytes, sizeof bytes - 2);
    bytes[8] = 0x2A;
    bytes[9] = 26;
    bytes[10] = 0x3F;  // reads CD-R, CD-RW, DVD-ROM, DVD-R, DVD-RAM
    bytes[11] = 0x17;  // writes CD-R, CD-RW, DVD-R, test write
    bytes[12] = 0xC0;  // buffer-underrun protection, multi-session
    // Offsets in the page are counted behind the 8-byte header, hence the 8 in front.
    PutBe16(bytes + 8 + 8, 8467);
    PutBe16(bytes + 8 + 18, 5540);
    Copy(command, bytes, std::min(sizeof bytes, want));
    return STATUS_GOOD;
  }
  if (page == 0x05) {
    BYTE bytes[60] = {};
    if (!m_Page05.empty()) {
      // ModeSelect brings the stored page to exactly 60 bytes, which this copy depends on.
      std::memcpy(bytes, m_Page05.data(), sizeof bytes);
    } else {
      // These defaults are only reported. As long as m_Page05 is empty, Write and Close act as if
      // neither packets nor further sessions were chosen.
      bytes[8] = 0x05;
      bytes[9] = 0x32;
      bytes[10] = 0x01;
      bytes[11] = 0x04;
      bytes[12] = 0x08;
      bytes[8 + 20] = 0x00;
    }
    // The stored bytes are what the host sent, so the length, 60 - 2 = 58, and the plain page code
    // are put in anew.
    PutBe16(bytes, sizeof bytes - 2);
    bytes[8] = 0x05;
    Copy(command, bytes, std::min(sizeof bytes, want));
    return STATUS_GOOD;
  }
  return Check(sense, 0x05, 0x24, 0x00);
}

BYTE SimulatedDiscUnit::ModeSelect(const Command &command, Sense &sense) {
  // The 8-byte header and the first 6 bytes of the page are the least that is accepted, which
  // covers the page bytes read here and in Write and Close.
  if (command.data == nullptr || command.length < 8 + 6) return Check(sense, 0x05, 0x24, 0x00);
  const BYTE *p = command.data + 8;
  if ((p[0] & 0x3F) != 0x05) return Check(sense, 0x05, 0x26, 0x00);
  // Refusing comes before storing, so the parameters selected earlier stay in force.
  if (m_RefuseUnderrun && (p[2] & 0x40) != 0) return Check(sense, 0x05, 0x26, 0x00);
  // The header is stored along with the page, which is why other functions read page byte n at 8 +
  // n.
  m_Page05.assign(command.data, command.data + std::min<size_t>(command.length, 60));
  m_Page05.resize(60, 0);
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::DvdStructure(const Command &command, Sense &sense) {
  if (!IsDvd()) return Check(sense, 0x05, 0x30, 0x02);  // a CD: incompatible format
  if (command.cdb[7] != 0x00) return Check(sense, 0x05, 0x24, 0x00);
  BYTE bytes[4 + 17] = {};
  PutBe16(bytes, sizeof bytes - 2);
  BYTE book = 0;
  switch (m_Medium) {
    case Medium::DvdR: book = 2; break;
    case Medium::DvdRw: book = 3; break;
    case Medium::DvdPlusRw: book = 9; break;
    case Medium::DvdPlusR: book = 10; break;
    default: break;
  }
  // The book type goes in the high four bits and 1 in the low four: a DVD-RW gives 31h, a DVD+R
  // A1h.
  bytes[4] = BYTE(book << 4 | 1);
  bytes[5] = 0x02;  // 120 mm, rate factor 4
  bytes[6] = 0x01;
  PutBe32(bytes + 8, 0x030000);
  // The data area starts at physical sector 30000h, and this is its last sector, so one is taken
  // off.
  PutBe32(bytes + 12, 0x030000 + m_Capacity - 1);
  Copy(command, bytes, sizeof bytes);
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::FormatCapacities(const Command &command) {
  // The current capacity and two formats of the kind.
  BYTE bytes[4 + 3 * 8] = {};
  bytes[3] = 3 * 8;
  PutBe32(bytes + 4, m_Capacity);
  // The descriptor type is 2 for formatted media and 1 for unformatted.
  bytes[8] = m_Formatted ? 0x02 : 0x01;
  PutBe32(bytes + 12, m_Capacity);
  // The type is shifted into the upper six bits, the same place from which FormatUnit takes it.
  bytes[16] = IsDvd() ? BYTE(0x26 << 2) : BYTE(0x10 << 2);
  bytes[19] = 0x10;
  PutBe32(bytes + 20, m_Capacity / 2);
  bytes[24] = BYTE(0x15 << 2);
  bytes[27] = 0x10;
  Copy(command, bytes, sizeof bytes);
  return STATUS_GOOD;
}

BYTE SimulatedDiscUnit::Toc(const Command &command) {
  // Format 0: a descriptor per closed or written track, then the lead-out.
  std::vector<BYTE> bytes(4);
  BYTE number = 0;
  uint32_t end = 0;
  for (const Track &t : m_Tracks) {
    // Counted before the test, so a track's number matches its place in m_Tracks.
    ++number;
    if (!t.written) continue;
    BYTE d[8] = {0, 0x14, number, 0};
    PutBe32(d + 4, t.start);
    bytes.insert(bytes.end(), d, d + 8);
    // The last written track decides where the lead-out starts; with nothing written it stays at
    // 0.
    end = t.closed ? t.start + t.size : t.nwa;
  }
  BYTE lead[8] = {0, 0x14, 0xAA, 0};
  PutBe32(lead + 4, end);
  bytes.insert(bytes.end(), lead, lead + 8);
  // The length leaves out its own two bytes: one track and the lead-out make 4 + 8 + 8 = 20 bytes,
  // so 18 is stored.
  PutBe16(bytes.data(), uint32_t(bytes.size() - 2));
  bytes[2] = 1;
  bytes[3] = number;
  Copy(command, bytes.data(), bytes.size());
  return STATUS_GOOD;
}

}  // namespace custrel::platform
