/*
 * Drives a CD or DVD recorder through SCSI commands: disc and track queries, sector reads and
 * writes, formatting, blanking, and copying a track to a file. A command is prepared in m_Request
 * by InitExecSCSICmd, completed with its direction and command bytes, and sent by RunCommand;
 * answers are decoded from byte buffers into plain structs. As m_Request is shared, the status of
 * a command has to be read before the next one is prepared. ReadData and WriteData also share
 * m_bSplitTransfers, which remembers that large transfers had to be cut into pieces.
 */
#include "media/cdrecorder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/files.h"
#include "foundation/platform/lasterror.h"

namespace pf = custrel::platform;

namespace {

constexpr BYTE kDirIn = SRB_DIR_IN;
constexpr BYTE kDirOut = SRB_DIR_OUT;
// The pause between two writes that found the unit not ready.
constexpr DWORD kNotReadyPauseMs = 100;
// The sectors of one piece of a track copy.
constexpr DWORD kCopySectors = 2000;

// SCSI numbers are stored high byte first: 00 01 02 03 gives 0x00010203 on any host.
DWORD Be32(const BYTE *p) {
  return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3];
}
WORD Be16(const BYTE *p) { return WORD(WORD(p[0]) << 8 | p[1]); }
// Keeps the bytes in the order in which they arrived, so on a little-endian host the value is not
// the number that Be32 would give. The memcpy allows any alignment.
DWORD Raw32(const BYTE *p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutBe16(BYTE *p, DWORD v) {
  p[0] = BYTE(v >> 8);
  p[1] = BYTE(v);
}

}  // namespace

CCDRecorder::CCDRecorder() : m_bSplitTransfers(0), m_bVerifyOnWrite(0) {}

CCDRecorder::~CCDRecorder() = default;

int CCDRecorder::Simple10(BYTE opcode) {
  if (!InitExecSCSICmd(m_Request, 10, opcode, nullptr, 0, 0, 0)) return 0;
  return RunCommand();
}

// ---- information ----

int CCDRecorder::ReadDiskInformation(CDiskInformation &info) {
  BYTE a[34];
  if (!InitExecSCSICmd(m_Request, 10, 0x51, a, sizeof a, 1, 1)) return 0;
  m_Request.SRB_Flags = kDirIn;
  if (!RunCommand()) return 0;
  info.DiskInformationLength = Be16(a);
  // One byte holds three values: 0x1E gives status 2, session state 3 and erasable 1.
  info.DiskStatus = a[2] & 0x03;
  info.LastSessionState = (a[2] >> 2) & 0x03;
  info.Erasable = (a[2] >> 4) & 0x01;
  info.FirstTrackNumber = a[3];
  info.NumberOfSessions = a[4];
  info.FirstTrackInLastSession = a[5];
  info.LastTrackInLastSession = a[6];
  info.DiskType = a[8];
  info.DiskIdentification = Raw32(a + 12);
  info.LastSessionLeadInStart = Raw32(a + 16);
  info.LastPossibleLeadOutStart = Raw32(a + 20);
  info.DiskBarCode = Raw32(a + 24);
  return 1;
}

// Takes a track index counted from zero and sends it plus one, so callers pass the last track
// number minus one. For a track number of 0 the unsigned value wraps around and back, and 0 is
// sent.
int CCDRecorder::ReadTrackInformation(DWORD track, CTrackInformation &info) {
  BYTE a[28];
  if (!InitExecSCSICmd(m_Request, 10, 0x52, a, sizeof a, 1, 1)) return 0;
  m_Request.SRB_Flags = kDirIn;
  m_Request.CDBByte[1] = 1;
  SET_SCSI_DWORD(m_Request.CDBByte + 2, track + 1);
  if (!RunCommand()) return 0;
  info.TrackNumber = a[2];
  info.SessionNumber = a[3];
  info.TrackStartAddress = Be32(a + 8);
  info.NextWritableAddress = Be32(a + 12);
  info.FreeBlocks = Be32(a + 16);
  info.FixedPacketSize = Be32(a + 20);
  info.TrackSize = Be32(a + 24);
  info.NWA_V = a[7] & 0x01;
  info.Damage = (a[5] >> 5) & 0x01;
  info.Copy = (a[5] >> 4) & 0x01;
  info.RT = (a[6] >> 7) & 0x01;
  info.Blank = (a[6] >> 6) & 0x01;
  info.Packet = (a[6] >> 5) & 0x01;
  info.FP = (a[6] >> 4) & 0x01;
  info.TrackMode = a[5] & 0x0F;
  info.DataMode = a[6] & 0x0F;
  return 1;
}

int CCDRecorder::ReadBufferInformation(CBufferInformation &info) {
  BYTE a[12];
  if (!InitExecSCSICmd(m_Request, 10, 0x5C, a, sizeof a, 1, 1)) return 0;
  m_Request.SRB_Flags = kDirIn;
  if (!RunCommand()) return 0;
  info.BufferLength = Be32(a + 4);
  info.BlankLength = Be32(a + 8);
  return 1;
}

int CCDRecorder::ReadCDCapabilities(CCDCapabilitieInfo &info) {
  BYTE a[256];
  if (!ModeSense10(0x2A, a, sizeof a)) return 0;
  const long at = ModePageOffset(a, sizeof a, true);
  // The last field read below ends at byte 21 of the page, so 22 bytes must lie inside the buffer.
  if (at < 0 || at + 22 > long(sizeof a)) return 0;
  const BYTE *p = a + at;
  // The flags are masked but not shifted, so they are to be tested against zero, as
  // IsRecordableCDDrive does, not against 1.
  info.ReadCDR = p[2] & 0x01;
  info.ReadCDRW = p[2] & 0x02;
  info.ReadDVDROM = p[2] & 0x08;
  info.ReadDVDR = p[2] & 0x10;
  info.ReadDVDRAM = p[2] & 0x20;
  info.WriteCDR = p[3] & 0x01;
  info.WriteCDRW = p[3] & 0x02;
  info.WriteDVDR = p[3] & 0x10;
  info.WriteDVDRAM = p[3] & 0x20;
  info.TestWrite = p[3] & 0x04;
  info.MultiSession = p[4] & 0x40;
  info.BufferUnderrunProtection = p[4] & 0x80;
  info.MaxReadSpeed = Be16(p + 8);
  info.MaxWriteSpeed = Be16(p + 18);
  info.CurrentReadSpeed = Be16(p + 14);
  info.CurrentWriteSpeed = Be16(p + 20);
  info.BufferSize = Be16(p + 12);
  info.VolumeLevels = Be16(p + 10);
  info.Byte17 = p[17];
  info.Bytes4To7 = Raw32(p + 4);
  return 1;
}

int CCDRecorder::ReadDiskHeader(BYTE format, BYTE number, BYTE *buffer, WORD length) {
  if (!InitExecSCSICmd(m_Request, 10, 0x43, buffer, length, 1, 1)) return 0;
  m_Request.SRB_Flags = kDirIn;
  m_Request.CDBByte[2] = format;
  m_Request.CDBByte[6] = number;
  return RunCommand();
}

int CCDRecorder::ReadDVDStructure(BYTE format, BYTE layer, BYTE *buffer, WORD length, DWORD address,
                                  BYTE agid) {
  if (!InitExecSCSICmd(m_Request, 12, 0xAD, buffer, length, 0, 1)) return 0;
  m_Request.SRB_Flags = kDirIn;
  SET_SCSI_DWORD(m_Request.CDBByte + 2, address);
  m_Request.CDBByte[6] = layer;
  m_Request.CDBByte[7] = format;
  PutBe16(m_Request.CDBByte + 8, length);
  m_Request.CDBByte[10] = agid;
  return RunCommand();
}

// Failure has a meaning for the callers: IsBlankMedium, FormatMedia and BlankMedium then treat the
// medium as not being a DVD.
int CCDRecorder::ReadPhysicalDVDStructure(CPhysicalDVDStructureInfo &info) {
  BYTE a[32];
  if (!ReadDVDStructure(0, 0, a, sizeof a, 0, 0)) return 0;
  // The structure follows a header of 4 bytes. A first byte of 0x92 gives book type 9 and part
  // version 2.
  info.BookType = a[4] >> 4;
  info.PartVersion = a[4] & 0x0F;
  info.DiskSize = (a[5] >> 4) == 0 ? 120 : 80;
  const BYTE rate = a[5] & 0x0F;
  info.MaximumRate = rate == 1 ? 2 : rate == 2 ? 4 : 1;
  info.NumberOfLayers = (a[6] >> 5) & 0x03;
  info.LayerType = a[6] & 0x0F;
  info.TrackPath = (a[6] >> 4) & 0x01;
  info.StartDataSector = Be32(a + 8);
  info.EndDataSector = Be32(a + 12);
  info.EndSectorInLayer0 = Be32(a + 16);
  info.Byte20 = a[20];
  return 1;
}

// On entry count is the room in descriptors, at most 31; on return it is the number the drive
// listed. That can be more than was copied, so a caller must not read beyond its own array.
int CCDRecorder::ReadFormatCapacities(DWORD &count, CReadFormatDescriptor *descriptors) {
  if (count > 31) return 0;
  std::unique_ptr<BYTE[]> a(new (std::nothrow) BYTE[1024]);
  if (!a) return 0;
  if (!InitExecSCSICmd(m_Request, 10, 0x23, a.get(), 1024, 1, 1)) return 0;
  m_Request.SRB_Flags = kDirIn;
  if (!RunCommand()) return 0;
  // The list length is given in bytes, 8 for each descriptor. One byte can announce at most 31 of
  // them, which end well inside the 1024 bytes.
  const DWORD listed = a[3] / 8;
  const DWORD copied = std::min(count, listed);
  for (DWORD i = 0; i < copied; ++i) {
    const BYTE *d = a.get() + 4 + 8 * i;
    descriptors[i].NumberOfBlocks = Be32(d);
    // The first descriptor keeps its type in the low two bits, the later ones in the upper six:
    // 0x98 there means type 0x26, the reverse of the shift in FormatMedia.
    descriptors[i].Type = i == 0 ? BYTE(d[4] & 0x03) : BYTE(d[4] >> 2);
    descriptors[i].Parameter = DWORD(d[5]) << 16 | DWORD(d[6]) << 8 | d[7];
  }
  count = listed;
  return 1;
}

// A result of 0 can also mean that the disc or track data could not be read, so it is no proof
// that the disc holds anything.
int CCDRecorder::IsBlankMedium() {
  CDiskInformation disc{};
  CTrackInformation track{};
  if (!ReadDiskInformation(disc)) return 0;
  if (!ReadTrackInformation(DWORD(disc.LastTrackInLastSession) - 1, track)) return 0;
  CPhysicalDVDStructureInfo dvd{};
  if (!ReadPhysicalDVDStructure(dvd)) return disc.DiskStatus == 0 ? 1 : 0;
  switch (dvd.BookType) {
    case 3:
    case 9: {
      // A rewritable DVD is blank when it holds no file system: its sector 16 is no volume
      // descriptor (or cannot be read, as on an unformatted disc).
      if (disc.DiskStatus == 0) return 1;
      BYTE sector[SECTOR_SIZE];
      if (!ReadData(16, sector, 1)) return 1;
      return std::memcmp(sector + 1, "CD001", 5) == 0 ? 0 : 1;
    }
    case 2:
    case 10: return disc.DiskStatus == 0 ? 1 : 0;
    default: return 0;
  }
}

// ---- writing ----

int CCDRecorder::SetWriteMode(BYTE writeType, int multiSession, int testWrite) {
  // Reads the current page and changes only some bytes, so that the other settings of the drive
  // are sent back as they were. The 60 bytes are a header of 8 and a page of 52.
  BYTE page[60];
  if (!ModeSense10(0x05, page, sizeof page)) return 0;
  // The page is expected right behind the header. If something else stands there, the method gives
  // up instead of changing the wrong bytes.
  if ((page[8] & 0x3F) != 0x05) return 0;
  page[0] = page[1] = 0;
  BYTE *p = page + 8;
  p[1] = 0x32;
  p[2] = BYTE(0x40 | (testWrite ? 0x10 : 0) | (writeType & 0x0F));
  // BurnFile's call with 0, 1, 0 gives 0x40 in the byte before and 0xC5 here;
  // IsRecordableCDDrive's call with 1, 0, 0 gives 0x41 and 4.
  p[3] = BYTE((multiSession ? 0xC0 : 0) | (writeType == 1 || writeType == 2 ? 4 : 5));
  p[4] = 8;
  p[5] = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!InitExecSCSICmd(m_Request, 10, 0x55, page, sizeof page, 1, 0)) return 0;
    m_Request.SRB_Flags = kDirOut;
    m_Request.CDBByte[1] = 0x10;
    if (RunCommand()) return 1;
    // A drive that refuses the page with this bit set gets a second try without it.
    p[2] &= BYTE(~0x40);
  }
  return 0;
}

int CCDRecorder::PerformOPC() {
  if (!InitExecSCSICmd(m_Request, 10, 0x54, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[1] = 1;
  return RunCommand();
}

int CCDRecorder::SetCDSpeed(WORD readSpeed, WORD writeSpeed) {
  if (!InitExecSCSICmd(m_Request, 12, 0xBB, nullptr, 0, 0, 0)) return 0;
  PutBe16(m_Request.CDBByte + 2, readSpeed);
  PutBe16(m_Request.CDBByte + 4, writeSpeed);
  return RunCommand();
}

// Sends a single command without any retry; WriteData decides what a failure means. The count goes
// into two bytes, so one command can carry at most 65535 sectors.
int CCDRecorder::WriteOnce(DWORD address, BYTE *data, DWORD sectors) {
  const BYTE op = m_bVerifyOnWrite ? 0x2E : 0x2A;
  if (!InitExecSCSICmd(m_Request, 10, op, data, sectors * SECTOR_SIZE, 0, 0)) return 0;
  m_Request.SRB_Flags = kDirOut;
  SET_SCSI_DWORD(m_Request.CDBByte + 2, address);
  PutBe16(m_Request.CDBByte + 7, sectors);
  return RunCommand();
}

// Tries the whole transfer in one command first. If that fails and it is larger than
// MAX_TRANSFER_SECTORS, it is cut into pieces, each of which goes through this method again and
// does its own waiting for the unit. Pieces are never larger than the limit, so the recursion is
// one level deep.
int CCDRecorder::WriteData(DWORD address, BYTE *data, DWORD sectors) {
  if (GetActiveUnit() == nullptr) return 0;
  if (m_bSplitTransfers && sectors == 0) return 1;
  bool split = m_bSplitTransfers && sectors > MAX_TRANSFER_SECTORS;
  bool notReady = false;
  uint64_t since = 0;
  while (!split) {
    if (WriteOnce(address, data, sectors)) return 1;
    if (sectors > MAX_TRANSFER_SECTORS) {
      split = true;
      break;
    }
    // The sense data belongs to the command just sent, so it must be looked at before anything
    // else runs. The waiting time counts from the first not-ready answer, not from the start of
    // the call.
    if (m_Request.SenseArea[2] == 0x02) {
      const uint64_t now = pf::MonotonicMs();
      if (!notReady) {
        notReady = true;
        since = now;
      } else if (now - since > NOT_READY_RETRY_MS) {
        return 0;
      }
      // A short pause so that a long operation of the unit is not flooded with commands.
      pf::SleepMs(kNotReadyPauseMs);
      continue;
    }
    if (!m_bVerifyOnWrite) return 0;
    // The failed write is repeated as a plain one. Verifying stays off for later writes too.
    m_bVerifyOnWrite = 0;
    notReady = false;
    split = m_bSplitTransfers && sectors > MAX_TRANSFER_SECTORS;
  }
  if (sectors == 0) {
    m_bSplitTransfers = 1;
    return 1;
  }
  for (DWORD done = 0; done < sectors;) {
    const DWORD piece = std::min(MAX_TRANSFER_SECTORS, sectors - done);
    if (!WriteData(address + done, data + size_t(done) * SECTOR_SIZE, piece)) return 0;
    done += piece;
  }
  // Set only after all pieces succeeded; from then on large transfers are cut up at once, without
  // first trying the whole.
  m_bSplitTransfers = 1;
  return 1;
}

int CCDRecorder::ReadOnce(DWORD address, void *buffer, DWORD sectors) {
  if (!InitExecSCSICmd(m_Request, 10, 0x28, static_cast<BYTE *>(buffer), sectors * SECTOR_SIZE, 0,
                       1)) {
    return 0;
  }
  m_Request.SRB_Flags = kDirIn;
  SET_SCSI_DWORD(m_Request.CDBByte + 2, address);
  PutBe16(m_Request.CDBByte + 7, sectors);
  return RunCommand();
}

// A transfer within the limit gets a single try. A larger one that fails as a whole, or is known
// to need splitting, is read in pieces with up to READ_TRIES tries each. After a failure the
// buffer may be partly filled.
int CCDRecorder::ReadData(DWORD address, void *buffer, DWORD sectors) {
  if (GetActiveUnit() == nullptr) return 0;
  if (m_bSplitTransfers && sectors == 0) return 1;
  if (!m_bSplitTransfers || sectors <= MAX_TRANSFER_SECTORS) {
    if (ReadOnce(address, buffer, sectors)) return 1;
    if (sectors <= MAX_TRANSFER_SECTORS) return 0;
  }
  BYTE *out = static_cast<BYTE *>(buffer);
  for (DWORD done = 0; done < sectors;) {
    const DWORD piece = std::min(MAX_TRANSFER_SECTORS, sectors - done);
    int tries = 0;
    while (!ReadOnce(address + done, out + size_t(done) * SECTOR_SIZE, piece)) {
      if (++tries >= READ_TRIES) return 0;
    }
    done += piece;
  }
  m_bSplitTransfers = 1;
  return 1;
}

int CCDRecorder::FlushCache() { return Simple10(0x35); }

// The number is a track when closeTrack is set and a session otherwise; CloseSession uses both
// forms.
int CCDRecorder::CloseTrackSession(WORD number, int closeTrack) {
  if (!InitExecSCSICmd(m_Request, 10, 0x5B, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[2] = closeTrack ? 1 : 2;
  PutBe16(m_Request.CDBByte + 4, number);
  return RunCommand();
}

int CCDRecorder::ReserveTrack(DWORD size) {
  if (!InitExecSCSICmd(m_Request, 10, 0x53, nullptr, 0, 0, 0)) return 0;
  SET_SCSI_DWORD(m_Request.CDBByte + 5, size);
  return RunCommand();
}

int CCDRecorder::RepairTrack(BYTE track) {
  if (!InitExecSCSICmd(m_Request, 10, 0x58, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[5] = track;
  return RunCommand();
}

// ---- the medium ----

int CCDRecorder::LockUnLockRemoval(int lock) {
  if (!InitExecSCSICmd(m_Request, 6, 0x1E, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[4] = lock ? 1 : 0;
  return RunCommand();
}

int CCDRecorder::LoadMedium() { return StartStopUnit(3); }

int CCDRecorder::UnLoadMedium() {
  // A locked drive refuses to eject, so the lock goes first. Its result is ignored, and the eject
  // is tried in any case.
  LockUnLockRemoval(0);
  return StartStopUnit(2);
}

// The result tells only whether the load command worked; a failed wait or lock is not reported.
int CCDRecorder::LoadLockAndWaitMedium() {
  const int loaded = LoadMedium();
  WaitActiveUnitReady(600000);
  LockUnLockRemoval(1);
  return loaded;
}

int CCDRecorder::IsRecordableCDDrive() {
  CUnit *unit = GetActiveUnit();
  if (unit == nullptr || unit->m_nDeviceType != 5) return 0;
  WaitActiveUnitReady(15000);
  CCDCapabilitieInfo caps{};
  if (!ReadCDCapabilities(caps)) return 0;
  if (caps.WriteCDR == 0 && caps.WriteCDRW == 0) return 0;
  // The drive counts as a recorder only if it also accepts write parameters, so this check changes
  // the drive's settings.
  return SetWriteMode(1, 0, 0);
}

// Picks the format type from the disc's state and book type. Growing goes before adding when both
// are asked for, and on an empty disc neither has an effect; quick matters for book type 3 only.
int CCDRecorder::FormatMedia(int quick, int mrw, int growSession, int addSession) {
  CDiskInformation disc{};
  if (!ReadDiskInformation(disc)) return 0;
  CPhysicalDVDStructureInfo dvd{};
  const bool isDvd = ReadPhysicalDVDStructure(dvd) != 0;
  BYTE type = 0;
  DWORD blocks = 0;
  if (!isDvd) {
    if (!disc.Erasable) return 0;
    type = 0x10;
  } else if (mrw) {
    if (dvd.BookType != 9) return 0;
    type = 0x24;
  } else if (dvd.BookType == 3) {
    if (disc.DiskStatus != 0 && growSession) {
      // A session can be grown or added to only when the last one is in state 3; otherwise no
      // command is sent.
      if (disc.LastSessionState != 3) return 0;
      type = quick ? 0x13 : 0x11;
    } else if (disc.DiskStatus != 0 && addSession) {
      if (disc.LastSessionState != 3) return 0;
      type = quick ? 0x14 : 0x12;
    } else {
      type = quick ? 0x15 : 0x10;
    }
  } else if (dvd.BookType == 0) {
    type = 0x01;
  } else if (dvd.BookType == 1) {
    type = 0x04;
  } else if (dvd.BookType == 9) {
    type = 0x26;
    blocks = 0xFFFFFFFF;
  }
  BYTE parameters[256] = {};
  parameters[1] = 0x80;
  // The length of the single descriptor that follows at bytes 4 to 11, laid out as
  // ReadFormatCapacities reads it: four bytes of blocks, the type, then a parameter.
  parameters[3] = 0x08;
  SET_SCSI_DWORD(parameters + 4, blocks);
  // The type sits in the upper six bits. Growing a session quickly, as BurnFile asks, has type
  // 0x13 and gives 0x4C here.
  parameters[8] = BYTE(type << 2);
  parameters[11] = isDvd ? 0x10 : 0x20;
  if (!InitExecSCSICmd(m_Request, 6, 0x04, parameters, sizeof parameters, 0, 0)) return 0;
  m_Request.SRB_Flags = kDirOut;
  m_Request.CDBByte[1] = 0x11;
  return RunCommand();
}

// Book type 9 is not blanked by the command but formatted and overwritten, and blankingType is
// then ignored. Any other medium, a CD included, gets the blank command.
int CCDRecorder::BlankMedium(BYTE blankingType) {
  CPhysicalDVDStructureInfo dvd{};
  if (!ReadPhysicalDVDStructure(dvd) || dvd.BookType != 9) {
    if (!InitExecSCSICmd(m_Request, 12, 0xA1, nullptr, 0, 0, 0)) return 0;
    m_Request.CDBByte[1] = blankingType;
    return RunCommand();
  }
  if (!FormatMedia(1, 0, 0, 0)) return 0;
  std::unique_ptr<BYTE[]> zeros(new (std::nothrow) BYTE[16 * SECTOR_SIZE]());
  if (!zeros) return 0;
  // 1024 writes of 16 sectors each. They cover sector 16, where IsBlankMedium looks for a volume
  // descriptor.
  for (DWORD sector = 0; sector < 16384; sector += 16) {
    if (!WriteData(sector, zeros.get(), 16)) return 0;
  }
  return FlushCache();
}

// The track counts from zero, as in ReadTrackInformation. The progress function is called once
// before any work, where its result is ignored, and then after each piece, where 0 cancels the
// copy.
int CCDRecorder::SaveTrackToFile(BYTE track, const char16_t *file, CProgress progress,
                                 void *context) {
  BYTE trackArgument = track;
  if (progress != nullptr) progress(context, &trackArgument, file, 0, 0);
  CTrackInformation info{};
  if (!ReadTrackInformation(track, info)) return 0;
  CFileHandle out = CFileAPI::open_wb(file, CFileAPI::SHARE_DENYWR, 0);
  if (out.IsFailed()) return 0;
  // The error is set last, so that closing and removing the file cannot overwrite it.
  const auto fail = [&](DWORD error) {
    out.close();
    CFileAPI::remove_file(file);
    if (error != 0) pf::SetLastError(error);
    return 0;
  };
  const DWORD trackSize = info.TrackSize;
  const DWORD bufferSectors = std::min(trackSize, kCopySectors);
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size_t(bufferSectors) * SECTOR_SIZE]);
  // An empty track needs no buffer: the loop below is skipped and an empty file is the successful
  // result.
  if (bufferSectors > 0 && !buffer) return fail(0);
  const uint64_t total = uint64_t(trackSize) * SECTOR_SIZE;
  uint64_t done = 0;
  for (DWORD at = 0; at < trackSize;) {
    // A track of 4500 sectors is copied in pieces of 2000, 2000 and 500.
    const DWORD piece = std::min(bufferSectors, trackSize - at);
    if (!ReadData(info.TrackStartAddress + at, buffer.get(), piece)) return fail(0);
    const unsigned bytes = piece * SECTOR_SIZE;
    if (out.write(buffer.get(), bytes) != int(bytes)) return fail(0);
    at += piece;
    done += bytes;
    // A cancelled copy is no copy: the part written is removed and the caller told.
    if (progress != nullptr && progress(context, &trackArgument, file, total, done) == 0) {
      return fail(ERROR_CANCELLED_CODE);
    }
  }
  return out.close() == 0 ? 1 : fail(0);
}

char16_t CCDRecorder::GetDriveLetter() {
  if (GetActiveUnit() == nullptr) return 0;
  // This system names no drives by letter unless a drive of the CD-ROM type is mapped; with
  // exactly one such drive its letter is the unit's. The Removable Storage Manager, which ties
  // several drives to their units elsewhere, is not present here.
  char16_t found = 0;
  int count = 0;
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    if (pf::GetDriveTypeW(root) == pf::DRIVE_CDROM) {
      found = letter;
      ++count;
    }
  }
  // With two or more such drives there is no telling which one belongs to the active unit, so no
  // letter is given.
  return count == 1 ? found : 0;
}

// Changes the active unit while searching. On success the unit found stays selected; otherwise
// none is, and the earlier selection is not restored.
CASPIManager::CUnit *CCDRecorder::SelectUnitByDriveLetter(char16_t letter) {
  const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  // SelectUnit walks the list itself, so the units are taken first.
  std::vector<CUnit *> units;
  for (CUnit *unit = m_Units.GetFirst(); unit != nullptr; unit = m_Units.GetNext()) {
    units.push_back(unit);
  }
  for (CUnit *unit : units) {
    if (unit->m_nDeviceType != 5) continue;
    SelectUnit(unit);
    const char16_t found = GetDriveLetter();
    if (found != 0 && upper(found) == upper(letter)) return unit;
  }
  SelectUnit(nullptr);
  return nullptr;
}
