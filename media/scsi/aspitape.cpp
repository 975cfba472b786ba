/*
 * Drives a tape unit with 6-byte SCSI commands, using the active unit and the shared m_Request of
 * the manager. Data move in fixed blocks of 512 bytes; a transfer above 128 blocks is cut into
 * chunks when m_bSplitTransfer is set or the transport finds it too big. File marks, end of data
 * and the amount missing are read from the sense data of the same request, so they must be taken
 * before the next command is prepared.
 */
#include "media/aspitape.h"

#include <algorithm>
#include <cstring>

#include "foundation/platform/lasterror.h"

namespace pf = custrel::platform;

namespace {

constexpr unsigned long kChunkBlocks = 0x10000 / 512;  // one transfer of the transport
constexpr DWORD kNoMediaInDrive = 1112;
constexpr DWORD kInvalidFunction = 1;

// Big-endian, as SCSI wants it: 0x012345 becomes 01 23 45. Bits above the 24th are dropped.
void Put24(BYTE *p, unsigned long v) {
  p[0] = static_cast<BYTE>(v >> 16);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v);
}

DWORD Get24(const BYTE *p) { return DWORD(p[0]) << 16 | DWORD(p[1]) << 8 | p[2]; }

}  // namespace

const DWORD CASPITapeDevice::BLOCK_SIZE = 512;

CASPITapeDevice::CASPITapeDevice() : m_bSplitTransfer(1) {}

CASPITapeDevice::~CASPITapeDevice() = default;

// Bit 7 of the first sense byte says that the information field holds a value. SenseInformation
// means something only when this is true.
bool CASPITapeDevice::SenseValid() const { return (m_Request.SenseArea[0] & 0x80) != 0; }

DWORD CASPITapeDevice::SenseInformation() const { return MAKE_SCSI_DWORD(m_Request.SenseArea + 3); }

int CASPITapeDevice::Simple(BYTE opcode, BYTE byte1, BYTE byte4) {
  if (!InitExecSCSICmd(m_Request, 6, opcode, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[1] = byte1;
  m_Request.CDBByte[4] = byte4;
  return RunCommand();
}

int CASPITapeDevice::LoadMedium() { return Simple(0x1B, 0, 0x01); }

// Bit 2 asks the drive to go to the end of the tape before unloading; bit 0, the load bit, stays
// clear.
int CASPITapeDevice::UnLoadMedium(int toEnd) { return Simple(0x1B, 0, toEnd != 0 ? 0x04 : 0x00); }

int CASPITapeDevice::Retension() { return Simple(0x1B, 0, 0x02); }

int CASPITapeDevice::Erase(int longErase) { return Simple(0x19, longErase != 0 ? 0x01 : 0x00, 0); }

int CASPITapeDevice::Format(unsigned char format, int verify) {
  if (!InitExecSCSICmd(m_Request, 6, 0x04, nullptr, 0, 0, 0)) {
    pf::SetLastError(kNoMediaInDrive);
    return 0;
  }
  m_Request.CDBByte[1] = verify != 0 ? 0x02 : 0x00;
  m_Request.CDBByte[2] = format;
  if (RunCommand()) return 1;
  // Sense key 5, illegal request, means that the drive does not accept the command or its format;
  // any other failure is reported as a missing medium.
  pf::SetLastError((m_Request.SenseArea[2] & 0x0F) == 0x05 ? kInvalidFunction : kNoMediaInDrive);
  return 0;
}

int CASPITapeDevice::MoveToBeginOfTape() {
  if (Simple(0x01, 0, 0)) return 1;
  // Blank check after a rewind also counts as success. The active unit is tested because without
  // one no command was prepared, and the sense data would be those of an older command.
  return m_pActiveUnit != nullptr && SenseValid() && m_Request.SenseArea[2] == 0x08 ? 1 : 0;
}

int CASPITapeDevice::Space(unsigned char code, unsigned long count) {
  if (!InitExecSCSICmd(m_Request, 6, 0x11, nullptr, 0, 0, 0)) return 0;
  m_Request.CDBByte[1] = code;
  Put24(m_Request.CDBByte + 2, count);
  return RunCommand();
}

int CASPITapeDevice::MoveToEndOfData() {
  // Code 3 spaces to the end of data and needs no count, whereas code 1 counts file marks.
  if (Space(3, 0)) return 1;
  return m_pActiveUnit != nullptr && SenseValid() && m_Request.SenseArea[2] == 0x08 ? 1 : 0;
}

int CASPITapeDevice::MoveForwardOnFiles(unsigned long count) { return Space(1, count); }

int CASPITapeDevice::WriteFileMarks(unsigned long count) {
  if (!InitExecSCSICmd(m_Request, 6, 0x10, nullptr, 0, 0, 0)) return 0;
  Put24(m_Request.CDBByte + 2, count);
  return RunCommand();
}

int CASPITapeDevice::ReadBlockLimits(unsigned long &maximum, unsigned long &minimum) {
  BYTE limits[64];
  // READ BLOCK LIMITS has no allocation length in its CDB, so none is set. The buffer is cleared,
  // so bytes the drive does not send read as 0.
  if (!InitExecSCSICmd(m_Request, 6, 0x05, limits, sizeof limits, 0, 1)) return 0;
  m_Request.SRB_Flags = SRB_DIR_IN;
  if (!RunCommand()) return 0;
  maximum = Get24(limits + 1);
  minimum = DWORD(limits[4]) << 8 | limits[5];
  return 1;
}

// Returns the number of bytes read, or -1. A read stopped by a file mark or the end of data sets
// the flag and counts only the blocks before it.
long CASPITapeDevice::ReadData(unsigned char *buffer, unsigned long blocks, int &fileMark,
                               int &endOfData) {
  fileMark = 0;
  endOfData = 0;
  auto chunked = [&]() -> long {
    long total = 0;
    for (unsigned long done = 0; done < blocks;) {
      const unsigned long n = std::min(kChunkBlocks, blocks - done);
      // At most 128 blocks are passed, so the inner call never splits again: 300 blocks go as 128,
      // 128 and 44. A mark ends the loop, or the next chunk would read on behind it.
      const long got = ReadData(buffer + done * BLOCK_SIZE, n, fileMark, endOfData);
      if (got == -1) return -1;
      total += got;
      done += n;
      if (fileMark != 0 || endOfData != 0) break;
    }
    // Later large transfers are split at once instead of being refused first.
    m_bSplitTransfer = 1;
    return total;
  };
  if (m_bSplitTransfer != 0 && blocks > kChunkBlocks) return chunked();
  const DWORD length = static_cast<DWORD>(blocks * BLOCK_SIZE);
  if (!InitExecSCSICmd(m_Request, 6, 0x08, buffer, length, 0, 0)) return -1;
  m_Request.SRB_Flags = SRB_DIR_IN;
  // The fixed bit makes the length in the CDB a count of blocks, not of bytes.
  m_Request.CDBByte[1] = 0x01;
  Put24(m_Request.CDBByte + 2, blocks);
  const bool executed = Execute() == SS_COMP;
  if (m_Request.SRB_Status == SS_BUFFER_TOO_BIG) return blocks > kChunkBlocks ? chunked() : -1;
  if (!executed) {
    const BYTE sense = m_Request.SenseArea[2];
    // Blank check is the end of data. With sense key 0, bit 6 is end of medium and bit 7 a file
    // mark; when both are set, the end wins.
    if (sense == 0x08) {
      endOfData = 1;
    } else if ((sense & 0x0F) == 0) {
      if (sense & 0x40) {
        endOfData = 1;
      } else if (sense & 0x80) {
        fileMark = 1;
      }
    }
  }
  if ((fileMark != 0 || endOfData != 0) && SenseValid()) {
    // The information field holds the blocks not read: 100 asked and 30 missing give 70 * 512 =
    // 35840 bytes. The limit keeps the unsigned subtraction from wrapping.
    const DWORD missing = std::min<DWORD>(SenseInformation(), static_cast<DWORD>(blocks));
    return static_cast<long>((blocks - missing) * BLOCK_SIZE);
  }
  return executed ? static_cast<long>(blocks * BLOCK_SIZE) : -1;
}

int CASPITapeDevice::WriteData(unsigned char *buffer, unsigned long blocks) {
  auto chunked = [&]() -> int {
    for (unsigned long done = 0; done < blocks;) {
      const unsigned long n = std::min(kChunkBlocks, blocks - done);
      // A failing chunk ends the write, but the chunks before it are already on the tape.
      if (!WriteData(buffer + done * BLOCK_SIZE, n)) return 0;
      done += n;
    }
    m_bSplitTransfer = 1;
    return 1;
  };
  if (m_bSplitTransfer != 0 && blocks > kChunkBlocks) return chunked();
  const DWORD length = static_cast<DWORD>(blocks * BLOCK_SIZE);
  if (!InitExecSCSICmd(m_Request, 6, 0x0A, buffer, length, 0, 0)) return 0;
  m_Request.SRB_Flags = SRB_DIR_OUT;
  m_Request.CDBByte[1] = 0x01;
  Put24(m_Request.CDBByte + 2, blocks);
  if (Execute() == SS_COMP) return 1;
  if (m_Request.SRB_Status == SS_BUFFER_TOO_BIG && blocks > kChunkBlocks) return chunked();
  return 0;
}

int CASPITapeDevice::ReadDeviceParameters(CDeviceParameters &p) {
  // Four header bytes and one block descriptor of eight.
  BYTE answer[12];
  if (!ModeSense6(0x00, answer, sizeof answer)) return 0;
  p.ModeDataLength = answer[0];
  p.MediumType = answer[1];
  p.DeviceSpecific = answer[2];
  p.BlockDescriptorLength = answer[3];
  p.DensityCode = answer[4];
  p.NumberOfBlocks = Get24(answer + 5);
  p.BlockLength = Get24(answer + 9);
  p.WriteProtected = (answer[2] & 0x80) != 0 ? 1 : 0;
  return 1;
}

int CASPITapeDevice::SetDeviceParameters(CDeviceParameters &p) {
  BYTE list[12];
  // Tried first with the page format bit, then without it for drives that reject it.
  // InitExecSCSICmd clears the list, so it is filled anew in each pass.
  for (BYTE pageFormat : {BYTE(0x10), BYTE(0x00)}) {
    if (!InitExecSCSICmd(m_Request, 6, 0x15, list, sizeof list, 0, 1)) return 0;
    // The top bit reports write protection when read and is not sent back.
    list[2] = p.DeviceSpecific & 0x7F;
    list[3] = p.BlockDescriptorLength;
    list[4] = p.DensityCode;
    Put24(list + 5, p.NumberOfBlocks);
    Put24(list + 9, p.BlockLength);
    m_Request.SRB_Flags = SRB_DIR_OUT;
    m_Request.CDBByte[1] = pageFormat;
    m_Request.CDBByte[4] = sizeof list;
    if (RunCommand()) return 1;
  }
  return 0;
}
