/*
 * Serves Windows-style tape calls from two back ends: in-memory cartridges registered by name, and
 * the Linux tape driver reached through ioctl, read and write. Opening a device picks the back end
 * once, a registered cartridge first, and later calls look the handle up and forward to that side.
 * The global table's lock covers names and handles, while a cartridge guards its own blocks and
 * position, which are shared by the handles open on it. Open, close, read and write report failure
 * through the last error; the other device calls return the error code itself.
 */
#include "foundation/platform/tape.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace custrel::platform {

namespace {

// Stands in the length field of a dump to denote a file mark, which has no data bytes behind it.
constexpr DWORD MARK_LENGTH = 0xFFFFFFFF;

// A handle holds either a cartridge or the descriptor of a device of the system's tape driver.
struct TapeDeviceHandle {
  // Shared ownership keeps the cartridge alive for an open handle after its name is removed from
  // the table. When it is set, fd stays -1.
  std::shared_ptr<VirtualTapeCartridge> cartridge;
  // Owned by this record and closed in CloseTapeDevice.
  int fd = -1;
  // Set when the device could not be opened for writing; the media information then reports write
  // protection.
  bool readOnly = false;
  BYTE compression = 0;  // what was last set: the driver does not report it
};

struct TapeTable {
  // Guards the two containers, not the records that the handles point to.
  std::mutex mutex;
  // Looked up without the "\\.\" prefix, which OpenTapeDevice strips, and with case taken into
  // account.
  std::map<std::u16string, std::shared_ptr<VirtualTapeCartridge>> names;
  std::set<TapeDeviceHandle *> handles;
};

TapeTable &Table() {
  static TapeTable table;
  return table;
}

// The handle's record when it is one of ours: the record lives until CloseTapeDevice, which
// callers do not race with their own calls.
TapeDeviceHandle *HandleOf(HANDLE device) {
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto *handle = static_cast<TapeDeviceHandle *>(device);
  // The pointer is only compared until it is found in the set, so a foreign value gives null. The
  // lock ends with this return, which is why closing must not overlap other calls on the handle.
  return table.handles.count(handle) != 0 ? handle : nullptr;
}

// ---- the system's tape driver (st, the no-rewind devices /dev/nstN) ----

// "Tape0" and so on, the Windows names of the numbered tape devices, give /dev/nst0 and so on.
std::string DriverDevicePath(const char16_t *name) {
  // An empty result means the name is not a driver device: "Tape" without a number, "tape0" in
  // lower case and "Tape12345" with five digits all give it.
  const std::u16string text(name);
  const std::u16string prefix = u"Tape";
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return {};
  std::string number;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9' || number.size() >= 4) return {};
    number.push_back(static_cast<char>(text[i]));
  }
  // The nst devices do not rewind on close, so the tape keeps its position from one open to the
  // next.
  return "/dev/nst" + number;
}

// These errno values have a meaning of their own for tapes, so they are settled here before the
// general mapping is asked.
DWORD DriverError(int err) {
  switch (err) {
    case ENOSPC: return ERROR_END_OF_MEDIA;
    case ENOMEDIUM: return ERROR_NO_MEDIA_IN_DRIVE;
    case EROFS:
    case EACCES: return ERROR_WRITE_PROTECT;
    case ENOMEM:  // a record larger than the buffer
      return ERROR_MORE_DATA;
    case EIO: return ERROR_NOT_READY;
    default: return Win32ErrorFromErrno(err);
  }
}

// Sends one command to the driver. What count means depends on the operation: a number of marks
// for MTFSF, a block size for MTSETBLK.
DWORD DriverOperation(const TapeDeviceHandle &handle, short operation, int count) {
  struct mtop op {};
  op.mt_op = operation;
  op.mt_count = count;
  return ioctl(handle.fd, MTIOCTOP, &op) == 0 ? ERROR_SUCCESS : DriverError(errno);
}

bool DriverStatus(const TapeDeviceHandle &handle, struct mtget &status) {
  // Cleared first, so the fields are defined even when the request fails. Callers read errno
  // straight after a false result.
  status = {};
  return ioctl(handle.fd, MTIOCGET, &status) == 0;
}

DWORD DriverPrepare(TapeDeviceHandle &handle, DWORD operation) {
  switch (operation) {
    case TAPE_LOAD: return DriverOperation(handle, MTLOAD, 0);
    // MTOFFL rewinds the tape and takes the drive offline.
    case TAPE_UNLOAD: return DriverOperation(handle, MTOFFL, 1);
    case TAPE_TENSION: return DriverOperation(handle, MTRETEN, 1);
    case TAPE_LOCK: return DriverOperation(handle, MTLOCK, 1);
    case TAPE_UNLOCK: return DriverOperation(handle, MTUNLOCK, 1);
    case TAPE_FORMAT:
      // The driver has no formatting: the tape is rewound and erased short, which leaves it
      // as empty as a formatted one.
      if (DWORD error = DriverOperation(handle, MTREW, 1)) return error;
      // Count 0 asks for the short erase, which marks the tape empty from here on; the rewind
      // before it makes that the whole tape.
      return DriverOperation(handle, MTERASE, 0);
    default: return ERROR_INVALID_PARAMETER;
  }
}

DWORD DriverSetPosition(TapeDeviceHandle &handle, DWORD method, DWORD offsetLow, DWORD offsetHigh) {
  // The two halves form one signed number: 0xFFFFFFFF in both is -1, but a low half of 0xFFFFFFFF
  // with a high half of 0 is 4294967295. A caller spacing backwards therefore has to extend the
  // sign into the high half.
  const int64_t count = static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
  switch (method) {
    case TAPE_REWIND: return DriverOperation(handle, MTREW, 1);
    case TAPE_SPACE_END_OF_DATA: return DriverOperation(handle, MTEOM, 1);
    case TAPE_ABSOLUTE_BLOCK:
    case TAPE_LOGICAL_BLOCK:
      // The driver's count is an int, so a larger block number is refused instead of being cut.
      if (count < 0 || count > INT32_MAX) return ERROR_INVALID_PARAMETER;
      return DriverOperation(handle, MTSEEK, static_cast<int>(count));
    case TAPE_SPACE_FILEMARKS:
    case TAPE_SPACE_RELATIVE_BLOCKS: {
      // Moving by nothing succeeds without a command to the drive.
      if (count == 0) return ERROR_SUCCESS;
      // The range is symmetric so that the negated count below still fits an int.
      if (count > INT32_MAX || count < -INT32_MAX) return ERROR_INVALID_PARAMETER;
      const bool files = method == TAPE_SPACE_FILEMARKS;
      const short forward = files ? MTFSF : MTFSR;
      const short backward = files ? MTBSF : MTBSR;
      // The driver takes a positive count and has one command per direction: -2 file marks becomes
      // MTBSF with 2.
      const DWORD error = count > 0 ? DriverOperation(handle, forward, static_cast<int>(count))
                                    : DriverOperation(handle, backward, static_cast<int>(-count));
      if (error == ERROR_SUCCESS) return error;
      // The errno of a failed move does not say where the tape stopped, so the status is asked:
      // the end of the data and the beginning of the tape get their own errors. If it shows
      // neither, or cannot be read, the first error stands.
      struct mtget status;
      if (DriverStatus(handle, status)) {
        if (GMT_EOD(status.mt_gstat)) return ERROR_NO_DATA_DETECTED;
        if (GMT_BOT(status.mt_gstat)) return ERROR_BEGINNING_OF_MEDIA;
      }
      return error;
    }
    default: return ERROR_INVALID_PARAMETER;
  }
}

DWORD DriverGetParameters(TapeDeviceHandle &handle, DWORD operation, DWORD &size, void *info) {
  struct mtget status;
  // The status is read before the operation is looked at, so both queries fail when the driver
  // does not answer.
  if (!DriverStatus(handle, status)) return DriverError(errno);
  if (operation == GET_TAPE_DRIVE_INFORMATION) {
    // A short buffer is left untouched and size is set to what is needed, so the caller can
    // allocate and ask again.
    if (size < sizeof(TAPE_GET_DRIVE_PARAMETERS)) {
      size = sizeof(TAPE_GET_DRIVE_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    TAPE_GET_DRIVE_PARAMETERS drive{};
    drive.Compression = handle.compression;
    // The driver packs the block size into mt_dsreg beside the density; the mask and shift take it
    // out. 0 means variable-size blocks.
    drive.DefaultBlockSize =
        static_cast<DWORD>((status.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
    // 16 << 20 is 16777216 bytes, or 16 MiB, the same limit the cartridge reports.
    drive.MaximumBlockSize = 16u << 20;
    drive.MinimumBlockSize = 1;
    drive.MaximumPartitionCount = 1;
    // The driver does not tell what remains on the medium.
    drive.FeaturesLow = TAPE_DRIVE_COMPRESSION;
    drive.FeaturesHigh = TAPE_DRIVE_SET_COMPRESSION | TAPE_DRIVE_WRITE_FILEMARKS;
    std::memcpy(info, &drive, sizeof drive);
    size = sizeof drive;
    return ERROR_SUCCESS;
  }
  if (operation == GET_TAPE_MEDIA_INFORMATION) {
    // Media information needs a tape in the drive, while the drive information above does not ask
    // for one.
    if (!GMT_ONLINE(status.mt_gstat)) return ERROR_NO_MEDIA_IN_DRIVE;
    if (size < sizeof(TAPE_GET_MEDIA_PARAMETERS)) {
      size = sizeof(TAPE_GET_MEDIA_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    // Zeroed first, so the capacity and the remaining space read 0 here: neither is filled in.
    TAPE_GET_MEDIA_PARAMETERS media{};
    media.BlockSize =
        static_cast<DWORD>((status.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
    media.PartitionCount = 1;
    // Either cause is enough: the tape's own write protection or a device that was opened just for
    // reading.
    media.WriteProtected = (GMT_WR_PROT(status.mt_gstat) || handle.readOnly) ? 1 : 0;
    std::memcpy(info, &media, sizeof media);
    size = sizeof media;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD DriverSetParameters(TapeDeviceHandle &handle, DWORD operation, const void *info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if (operation == SET_TAPE_DRIVE_INFORMATION) {
    TAPE_SET_DRIVE_PARAMETERS drive;
    std::memcpy(&drive, info, sizeof drive);
    // Any nonzero value counts as on and is passed to the driver as 1.
    const BYTE on = drive.Compression ? 1 : 0;
    const DWORD error = DriverOperation(handle, MTCOMPRESSION, on);
    // Remembered only once the driver has accepted it, so a refused change does not show up in the
    // drive information.
    if (error == ERROR_SUCCESS) handle.compression = on;
    return error;
  }
  if (operation == SET_TAPE_MEDIA_INFORMATION) {
    TAPE_SET_MEDIA_PARAMETERS media;
    std::memcpy(&media, info, sizeof media);
    if (media.BlockSize > INT32_MAX) return ERROR_INVALID_PARAMETER;
    // Block size 0 selects the variable mode, in which each read or write is one record.
    return DriverOperation(handle, MTSETBLK, static_cast<int>(media.BlockSize));
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD DriverRead(TapeDeviceHandle &handle, void *buffer, DWORD size, DWORD &done) {
  // In variable-block mode one read returns one record, so the count is that record's length.
  const ssize_t count = read(handle.fd, buffer, size);
  if (count > 0) {
    done = static_cast<DWORD>(count);
    return ERROR_SUCCESS;
  }
  // Saved at once, because the status request below may overwrite errno.
  const int err = count < 0 ? errno : 0;
  // The driver reads 0 bytes past a file mark and at the end of the data; its status tells.
  struct mtget status;
  // The end of the data is tested first, since it too can show up as a read of 0 bytes; a 0 that
  // remains is a file mark.
  if (DriverStatus(handle, status) && GMT_EOD(status.mt_gstat)) return ERROR_NO_DATA_DETECTED;
  if (count == 0) return ERROR_FILEMARK_DETECTED;
  return DriverError(err);
}

DWORD DriverWrite(TapeDeviceHandle &handle, const void *data, DWORD size, DWORD &done) {
  // An empty record is refused, as the cartridge does in WriteRecord.
  if (size == 0) return ERROR_INVALID_PARAMETER;
  const ssize_t count = write(handle.fd, data, size);
  if (count < 0) return DriverError(errno);
  // Set before the comparison, so the caller learns how much was taken even when the end of the
  // medium is reported.
  done = static_cast<DWORD>(count);
  // A short write is the early warning of the end of the medium.
  return done == size ? ERROR_SUCCESS : ERROR_END_OF_MEDIA;
}

}  // namespace

// The capacity counts data bytes; file marks use none of it.
VirtualTapeCartridge::VirtualTapeCartridge(uint64_t capacity) : m_nCapacity(capacity) {}

// Takes no lock itself: its callers hold m_Mutex. Success is 0, which lets them write "if (DWORD
// error = CheckLoaded()) return error".
DWORD VirtualTapeCartridge::CheckLoaded() const {
  return m_bLoaded ? ERROR_SUCCESS : ERROR_NO_MEDIA_IN_DRIVE;
}

// Adds up the blocks on each call, with m_Mutex held by the caller. File marks have no data and
// add nothing.
uint64_t VirtualTapeCartridge::UsedBytes() const {
  uint64_t used = 0;
  for (const Block &block : m_Blocks) used += block.data.size();
  return used;
}

DWORD VirtualTapeCartridge::Prepare(DWORD operation) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // This bound also protects the index into the counters below, and leaves TAPE_FORMAT as the one
  // operation for the default case.
  if (operation > TAPE_FORMAT) return ERROR_INVALID_PARAMETER;
  // Counts attempts, so loads that are scripted to fail and refused operations are included.
  ++m_nPrepareCounts[operation];
  switch (operation) {
    case TAPE_LOAD:
      // A scripted failure changes neither the loaded state nor the position. With a count of 2,
      // two loads fail and the third succeeds.
      if (m_nLoadFailures > 0) {
        --m_nLoadFailures;
        return m_nLoadFailure;
      }
      m_bLoaded = true;
      m_nPosition = 0;
      return ERROR_SUCCESS;
    case TAPE_UNLOAD:
      // The blocks stay, so a later load finds the same recording at its beginning.
      m_bLoaded = false;
      m_nPosition = 0;
      return ERROR_SUCCESS;
    case TAPE_TENSION:
      if (DWORD error = CheckLoaded()) return error;
      m_nPosition = 0;
      return ERROR_SUCCESS;
    case TAPE_LOCK:
    // Nothing is remembered about the lock; the call just reports whether a cartridge is loaded.
    case TAPE_UNLOCK: return CheckLoaded();
    default:  // TAPE_FORMAT
      if (DWORD error = CheckLoaded()) return error;
      if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
      m_Blocks.clear();
      m_nPosition = 0;
      return ERROR_SUCCESS;
  }
}

DWORD VirtualTapeCartridge::Erase(DWORD type) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (type != TAPE_ERASE_SHORT && type != TAPE_ERASE_LONG) return ERROR_INVALID_PARAMETER;
  if (DWORD error = CheckLoaded()) return error;
  if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
  // Drops everything from the position on: at position 3 of 5 blocks, 3 remain. The position never
  // exceeds the number of blocks, so this resize cannot grow the list. Short and long erase do the
  // same here.
  m_Blocks.resize(m_nPosition);
  return ERROR_SUCCESS;
}

DWORD VirtualTapeCartridge::SetPosition(DWORD method, DWORD partition, DWORD offsetLow,
                                        DWORD offsetHigh) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (DWORD error = CheckLoaded()) return error;
  // 0 and 1 both name the single partition.
  if (partition > 1) return ERROR_INVALID_PARAMETER;
  switch (method) {
    case TAPE_REWIND: m_nPosition = 0; return ERROR_SUCCESS;
    case TAPE_SPACE_END_OF_DATA: m_nPosition = m_Blocks.size(); return ERROR_SUCCESS;
    case TAPE_SPACE_FILEMARKS: {
      const int64_t count =
          static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
      // For data, mark, data, mark: from position 0 a count of 1 stops at 2, just behind the first
      // mark; from position 4 a count of -1 stops at 3, in front of the last one.
      if (count >= 0) {
        for (int64_t passed = 0; passed < count;) {
          // Running out of marks leaves the position at the end of the data rather than restoring
          // the old one.
          if (m_nPosition >= m_Blocks.size()) return ERROR_NO_DATA_DETECTED;
          if (m_Blocks[m_nPosition++].mark) ++passed;
        }
      } else {
        // Backwards the tape stops in front of the mark (on its beginning side).
        for (int64_t passed = 0; passed < -count;) {
          // Here the position stays at 0, the beginning of the tape.
          if (m_nPosition == 0) return ERROR_BEGINNING_OF_MEDIA;
          if (m_Blocks[--m_nPosition].mark) ++passed;
        }
      }
      return ERROR_SUCCESS;
    }
    // The block-based methods that the driver side accepts end up here as well.
    default: return ERROR_INVALID_PARAMETER;
  }
}

DWORD VirtualTapeCartridge::WriteMarks(DWORD type, DWORD count) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The type is only checked: the four kinds are all stored as the same mark.
  if (type > TAPE_LONG_FILEMARKS) return ERROR_INVALID_PARAMETER;
  if (DWORD error = CheckLoaded()) return error;
  if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
  // As on a real tape, writing in the middle discards what lay behind the position. This happens
  // for a count of 0 too.
  m_Blocks.resize(m_nPosition);
  for (DWORD i = 0; i < count; ++i) m_Blocks.push_back(Block{true, {}});
  m_nPosition = m_Blocks.size();
  return ERROR_SUCCESS;
}

DWORD VirtualTapeCartridge::GetParameters(DWORD operation, DWORD &size, void *info) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Answered without a loaded cartridge, since it describes the drive.
  if (operation == GET_TAPE_DRIVE_INFORMATION) {
    if (size < sizeof(TAPE_GET_DRIVE_PARAMETERS)) {
      size = sizeof(TAPE_GET_DRIVE_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    TAPE_GET_DRIVE_PARAMETERS drive{};
    drive.ECC = 1;
    drive.Compression = m_nCompression;
    // 0 stands for variable-size blocks, the one mode that SetParameters accepts.
    drive.DefaultBlockSize = 0;
    drive.MaximumBlockSize = 16u << 20;
    drive.MinimumBlockSize = 1;
    drive.MaximumPartitionCount = 1;
    drive.FeaturesLow = TAPE_DRIVE_TAPE_REMAINING | TAPE_DRIVE_COMPRESSION;
    drive.FeaturesHigh = TAPE_DRIVE_SET_COMPRESSION | TAPE_DRIVE_WRITE_FILEMARKS;
    std::memcpy(info, &drive, sizeof drive);
    size = sizeof drive;
    return ERROR_SUCCESS;
  }
  if (operation == GET_TAPE_MEDIA_INFORMATION) {
    // Tested before the size, so a missing cartridge is reported even to a caller whose buffer is
    // too short.
    if (DWORD error = CheckLoaded()) return error;
    if (size < sizeof(TAPE_GET_MEDIA_PARAMETERS)) {
      size = sizeof(TAPE_GET_MEDIA_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    TAPE_GET_MEDIA_PARAMETERS media{};
    const uint64_t used = UsedBytes();
    media.Capacity = static_cast<int64_t>(m_nCapacity);
    // The comparison keeps the unsigned subtraction from wrapping. A capacity of 100 with 30 used
    // gives 70, and a full cartridge gives 0.
    media.Remaining = static_cast<int64_t>(used >= m_nCapacity ? 0 : m_nCapacity - used);
    media.BlockSize = 0;
    media.PartitionCount = 1;
    media.WriteProtected = m_bWriteProtected ? 1 : 0;
    std::memcpy(info, &media, sizeof media);
    size = sizeof media;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD VirtualTapeCartridge::SetParameters(DWORD operation, const void *info) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if (operation == SET_TAPE_DRIVE_INFORMATION) {
    TAPE_SET_DRIVE_PARAMETERS drive;
    std::memcpy(&drive, info, sizeof drive);
    // Kept for GetParameters to report; records are stored as they come, without compression.
    m_nCompression = drive.Compression ? 1 : 0;
    return ERROR_SUCCESS;
  }
  if (operation == SET_TAPE_MEDIA_INFORMATION) {
    TAPE_SET_MEDIA_PARAMETERS media;
    std::memcpy(&media, info, sizeof media);
    // Only the variable-block mode that the cartridge keeps.
    return media.BlockSize == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }
  return ERROR_INVALID_PARAMETER;
}

// The locked way in to CheckLoaded for callers outside the class.
DWORD VirtualTapeCartridge::Status() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return CheckLoaded();
}

DWORD VirtualTapeCartridge::WriteRecord(const void *data, DWORD size, DWORD &written) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Set first, so each failure below reports nothing written.
  written = 0;
  if (DWORD error = CheckLoaded()) return error;
  if (size == 0 || data == nullptr) return ERROR_INVALID_PARAMETER;
  if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
  // After FailWrite(code, 2), two writes pass this point and the third returns the code, which is
  // then cleared. Writes refused by the checks above do not use up the skip count. The failure
  // comes before the list is cut, so the recording stays as it was.
  if (m_nWriteFailure != 0) {
    if (m_nWriteFailureSkip == 0) {
      const DWORD failure = m_nWriteFailure;
      m_nWriteFailure = 0;
      return failure;
    }
    --m_nWriteFailureSkip;
  }
  // Cut before the capacity is checked, so the room of the overwritten blocks counts as free. With
  // capacity 100 and 50 bytes in front of the position, a record of 40 fits whatever followed. The
  // blocks stay dropped if the record turns out too large.
  m_Blocks.resize(m_nPosition);
  // A record is stored whole or not at all, whereas the driver side may report part of it as
  // written.
  if (UsedBytes() + size > m_nCapacity) return ERROR_END_OF_MEDIA;
  const auto *bytes = static_cast<const uint8_t *>(data);
  m_Blocks.push_back(Block{false, std::vector<uint8_t>(bytes, bytes + size)});
  m_nPosition = m_Blocks.size();
  written = size;
  return ERROR_SUCCESS;
}

DWORD VirtualTapeCartridge::ReadRecord(void *buffer, DWORD size, DWORD &read) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  read = 0;
  if (DWORD error = CheckLoaded()) return error;
  if (m_nPosition >= m_Blocks.size()) return ERROR_NO_DATA_DETECTED;
  // The position moves before the block is examined, so a file mark is consumed by the read that
  // reports it. The reference stays valid because the list does not change here.
  const Block &block = m_Blocks[m_nPosition++];
  if (block.mark) return ERROR_FILEMARK_DETECTED;
  if (size > 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t count = std::min<size_t>(size, block.data.size());
  if (count > 0) std::memcpy(buffer, block.data.data(), count);
  read = static_cast<DWORD>(count);
  // A record of 10 bytes read into a buffer of 4 gives 4 bytes and ERROR_MORE_DATA. The other 6
  // are skipped: the next read starts at the following block.
  return count < block.data.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// Replaces an earlier script; a count of 0 lets loads succeed again.
void VirtualTapeCartridge::FailNextLoads(DWORD code, int count) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_nLoadFailure = code;
  m_nLoadFailures = count;
}

// The failure happens once. A code of 0 cancels a pending one, because WriteRecord takes 0 to mean
// none.
void VirtualTapeCartridge::FailWrite(DWORD code, int skip) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_nWriteFailure = code;
  m_nWriteFailureSkip = skip;
}

// Stops writing, marking, erasing and formatting; loading, moving and reading go on as before.
void VirtualTapeCartridge::SetWriteProtected(bool on) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bWriteProtected = on;
}

// Returns a copy made under the lock, so later writes do not alter what the caller holds.
std::vector<VirtualTapeCartridge::Block> VirtualTapeCartridge::Blocks() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Blocks;
}

size_t VirtualTapeCartridge::Position() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nPosition;
}

int VirtualTapeCartridge::PrepareCount(DWORD operation) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The same bound as in Prepare keeps the index inside the counters.
  return operation <= TAPE_FORMAT ? m_nPrepareCounts[operation] : 0;
}

// Writes each block as a four-byte length followed by its data: a record "AB" gives 02 00 00 00 41
// 42, and a file mark gives FF FF FF FF alone.
std::vector<uint8_t> VirtualTapeCartridge::Dump() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::vector<uint8_t> out;
  auto put32 = [&out](DWORD value) {
    // Low byte first, whatever the byte order of the machine.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
  };
  for (const Block &block : m_Blocks) {
    put32(block.mark ? MARK_LENGTH : static_cast<DWORD>(block.data.size()));
    out.insert(out.end(), block.data.begin(), block.data.end());
  }
  return out;
}

void RegisterVirtualTape(const std::u16string &name,
                         std::shared_ptr<VirtualTapeCartridge> cartridge) {
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A null cartridge removes the name. Handles already open keep the cartridge they were opened
  // with, so a change here affects later opens.
  if (cartridge)
    table.names[name] = std::move(cartridge);
  else
    table.names.erase(name);
}

HANDLE OpenTapeDevice(const char16_t *name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // "\\.\" + name is the device's full Windows name.
  std::u16string key(name);
  // Searching backwards from position 0 tests for the prefix alone, so "\\.\Tape0" and "Tape0"
  // lead to the same device.
  if (key.rfind(u"\\\\.\\", 0) == 0) key.erase(0, 4);
  TapeTable &table = Table();
  // Stays held while the device is opened, so other tape calls wait in HandleOf until this one is
  // done.
  std::lock_guard<std::mutex> lock(table.mutex);
  auto *handle = new TapeDeviceHandle;
  auto found = table.names.find(key);
  // A registered cartridge hides a driver device of the same name.
  if (found != table.names.end()) {
    handle->cartridge = found->second;
  } else {
    const std::string path = DriverDevicePath(key.c_str());
    if (path.empty()) {
      delete handle;
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    handle->fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A write-protected tape refuses to open for writing, so a second try asks for reading alone
    // and the handle remembers it.
    if (handle->fd < 0 && (errno == EROFS || errno == EACCES)) {
      handle->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      handle->readOnly = true;
    }
    struct stat info {};
    // Only a character device is accepted; anything else under that path is closed and reported as
    // ENODEV. errno is set after close, which could change it.
    if (handle->fd >= 0 && (fstat(handle->fd, &info) != 0 || !S_ISCHR(info.st_mode))) {
      close(handle->fd);
      handle->fd = -1;
      errno = ENODEV;
    }
    if (handle->fd < 0) {
      // Saved before the record is freed, since that may change errno.
      const int err = errno;
      delete handle;
      SetLastError(err == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(err));
      return INVALID_HANDLE_VALUE;
    }
    // Records of any size, one per read and write, as the format needs.
    DriverOperation(*handle, MTSETBLK, 0);
  }
  // Inserted last, so HandleOf recognises a handle only after its device is fully open.
  table.handles.insert(handle);
  return handle;
}

bool CloseTapeDevice(HANDLE device) {
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto *handle = static_cast<TapeDeviceHandle *>(device);
  // Erasing both checks the handle and retires it, so an unknown pointer is refused without being
  // followed.
  if (table.handles.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (handle->fd >= 0) close(handle->fd);
  // Drops this handle's share of the cartridge. The position belongs to the cartridge and is not
  // reset, so the next open continues from there.
  delete handle;
  return true;
}

// The last argument is ignored, as in the other calls below that take an unnamed BOOL.
DWORD PrepareTape(HANDLE device, DWORD operation, BOOL) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  return handle->cartridge ? handle->cartridge->Prepare(operation)
                           : DriverPrepare(*handle, operation);
}

DWORD EraseTape(HANDLE device, DWORD type, BOOL) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (handle->cartridge) return handle->cartridge->Erase(type);
  // Checked here for the driver alone, because the cartridge's Erase checks the type itself.
  if (type != TAPE_ERASE_SHORT && type != TAPE_ERASE_LONG) return ERROR_INVALID_PARAMETER;
  return DriverOperation(*handle, MTERASE, type == TAPE_ERASE_LONG ? 1 : 0);
}

DWORD SetTapePosition(HANDLE device, DWORD method, DWORD partition, DWORD offsetLow,
                      DWORD offsetHigh, BOOL) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (handle->cartridge)
    return handle->cartridge->SetPosition(method, partition, offsetLow, offsetHigh);
  if (partition > 1) return ERROR_INVALID_PARAMETER;
  return DriverSetPosition(*handle, method, offsetLow, offsetHigh);
}

DWORD WriteTapemark(HANDLE device, DWORD type, DWORD count, BOOL) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (handle->cartridge) return handle->cartridge->WriteMarks(type, count);
  if (type > TAPE_LONG_FILEMARKS || count > INT32_MAX) return ERROR_INVALID_PARAMETER;
  // Setmarks have their own command; the other three types are all written as ordinary file marks.
  return DriverOperation(*handle, type == TAPE_SETMARKS ? MTWSM : MTWEOF, static_cast<int>(count));
}

DWORD GetTapeParameters(HANDLE device, DWORD operation, DWORD &size, void *info) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  // Checked once for both back ends, which copy into info without testing it. SetTapeParameters
  // leaves the same test to them.
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  return handle->cartridge ? handle->cartridge->GetParameters(operation, size, info)
                           : DriverGetParameters(*handle, operation, size, info);
}

DWORD SetTapeParameters(HANDLE device, DWORD operation, void *info) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  return handle->cartridge ? handle->cartridge->SetParameters(operation, info)
                           : DriverSetParameters(*handle, operation, info);
}

DWORD GetTapeStatus(HANDLE device) {
  TapeDeviceHandle *handle = HandleOf(device);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (handle->cartridge) return handle->cartridge->Status();
  // A status that cannot be read is an error of its own; one that can tells whether a tape is
  // online.
  struct mtget status;
  if (!DriverStatus(*handle, status)) return DriverError(errno);
  return GMT_ONLINE(status.mt_gstat) ? ERROR_SUCCESS : ERROR_NO_MEDIA_IN_DRIVE;
}

bool ReadTape(HANDLE device, void *buffer, DWORD size, DWORD &done) {
  // Set before the handle is checked, so the count is defined on each path out.
  done = 0;
  TapeDeviceHandle *handle = HandleOf(device);
  DWORD error = ERROR_INVALID_HANDLE;
  if (handle != nullptr) {
    error = handle->cartridge ? handle->cartridge->ReadRecord(buffer, size, done)
                              : DriverRead(*handle, buffer, size, done);
  }
  // The last error is left alone on success. A file mark or the end of the data also returns
  // false, so callers need this code to tell them from real failures; with ERROR_MORE_DATA from a
  // cartridge, done still holds the bytes copied.
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool WriteTape(HANDLE device, const void *data, DWORD size, DWORD &done) {
  done = 0;
  TapeDeviceHandle *handle = HandleOf(device);
  DWORD error = ERROR_INVALID_HANDLE;
  if (handle != nullptr) {
    error = handle->cartridge ? handle->cartridge->WriteRecord(data, size, done)
                              : DriverWrite(*handle, data, size, done);
  }
  if (error != ERROR_SUCCESS) SetLastError(error);
  // False does not always mean nothing was written: at the end of the medium the driver side may
  // have set done to a partial count.
  return error == ERROR_SUCCESS;
}

}  // namespace custrel::platform
