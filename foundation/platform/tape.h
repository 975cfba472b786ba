// The Windows tape interface over the machine's tape devices: the calls (PrepareTape,
// SetTapePosition, WriteTapemark, Get/SetTapeParameters, EraseTape, GetTapeStatus, record reads
// and writes), their codes and their parameter records, so that the tape destinations are written
// as they would be over the Windows calls.
//
// A device name reaches a cartridge in one of two ways. A name registered with
// RegisterVirtualTape opens that in-memory cartridge (VirtualTapeCartridge), which tests and the
// tape-sharing server's tests share between the tape kinds; nothing is registered by default.
// Otherwise "TapeN", the Windows name of the N-th tape device, opens the system tape driver's
// no-rewind device /dev/nstN (a character device, for reading and writing, else for reading
// only), in variable-block mode. Any other name fails with ERROR_FILE_NOT_FOUND.
//
// Over the driver: TAPE_FORMAT rewinds and erases short (the driver cannot format); the medium's
// capacity and what remains are not known (0, and TAPE_DRIVE_TAPE_REMAINING is not offered);
// compression reads back as last set through the handle.
//
// A cartridge is a sequence of records and file marks with a position between them. Records are
// variable-sized (the drive's variable-block mode): a read takes one record, the whole of it when
// the buffer is large enough, else the buffer's size with ERROR_MORE_DATA. Writing a record or a
// mark at a position ends the recorded data there, as a drive does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/tapetypes.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// The tape codes of the Win32 error space.
constexpr DWORD ERROR_END_OF_MEDIA = 1100;
constexpr DWORD ERROR_FILEMARK_DETECTED = 1101;
constexpr DWORD ERROR_BEGINNING_OF_MEDIA = 1102;
constexpr DWORD ERROR_SETMARK_DETECTED = 1103;
constexpr DWORD ERROR_NO_DATA_DETECTED = 1104;
constexpr DWORD ERROR_MEDIA_CHANGED = 1110;
constexpr DWORD ERROR_BUS_RESET = 1111;
constexpr DWORD ERROR_NO_MEDIA_IN_DRIVE = 1112;

// PrepareTape operations.
constexpr DWORD TAPE_LOAD = 0;
constexpr DWORD TAPE_UNLOAD = 1;
constexpr DWORD TAPE_TENSION = 2;
constexpr DWORD TAPE_LOCK = 3;
constexpr DWORD TAPE_UNLOCK = 4;
constexpr DWORD TAPE_FORMAT = 5;

// SetTapePosition methods (the block methods are not offered by the cartridge: 87).
constexpr DWORD TAPE_REWIND = 0;
constexpr DWORD TAPE_ABSOLUTE_BLOCK = 1;
constexpr DWORD TAPE_LOGICAL_BLOCK = 2;
constexpr DWORD TAPE_SPACE_END_OF_DATA = 4;
constexpr DWORD TAPE_SPACE_RELATIVE_BLOCKS = 5;
constexpr DWORD TAPE_SPACE_FILEMARKS = 6;

// WriteTapemark kinds; the cartridge records every kind as a file mark.
constexpr DWORD TAPE_SETMARKS = 0;
constexpr DWORD TAPE_FILEMARKS = 1;
constexpr DWORD TAPE_SHORT_FILEMARKS = 2;
constexpr DWORD TAPE_LONG_FILEMARKS = 3;

// EraseTape kinds.
constexpr DWORD TAPE_ERASE_SHORT = 0;
constexpr DWORD TAPE_ERASE_LONG = 1;

// Get/SetTapeParameters operations.
constexpr DWORD GET_TAPE_MEDIA_INFORMATION = 0;
constexpr DWORD GET_TAPE_DRIVE_INFORMATION = 1;
constexpr DWORD SET_TAPE_MEDIA_INFORMATION = 0;
constexpr DWORD SET_TAPE_DRIVE_INFORMATION = 1;

// Drive features (FeaturesLow; FeaturesHigh values carry the high bit).
constexpr DWORD TAPE_DRIVE_TAPE_REMAINING = 0x00000200;
constexpr DWORD TAPE_DRIVE_COMPRESSION = 0x00020000;
constexpr DWORD TAPE_DRIVE_SET_COMPRESSION = 0x80000200;
constexpr DWORD TAPE_DRIVE_WRITE_SETMARKS = 0x81000000;
constexpr DWORD TAPE_DRIVE_WRITE_FILEMARKS = 0x82000000;
constexpr DWORD TAPE_DRIVE_WRITE_SHORT_FMKS = 0x84000000;
constexpr DWORD TAPE_DRIVE_WRITE_LONG_FMKS = 0x88000000;

// The parameter records (include/foundation/tapetypes.h), under the layer's names as well.
using ::TAPE_GET_DRIVE_PARAMETERS;
using ::TAPE_GET_MEDIA_PARAMETERS;
using ::TAPE_SET_DRIVE_PARAMETERS;
using ::TAPE_SET_MEDIA_PARAMETERS;

// An in-memory cartridge in its drive. Every operation is safe from several threads; the
// cartridge is shared by the handles opened on its name and by the test that made it.
class VirtualTapeCartridge {
 public:
  // One record's bytes, or a file mark when mark is true.
  struct Block {
    bool mark = false;
    std::vector<uint8_t> data;
  };

  // A loaded, writable cartridge of the given capacity in bytes (records only count).
  explicit VirtualTapeCartridge(uint64_t capacity = 64ull << 20);

  // The tape calls on this cartridge; each returns a Win32 code, 0 on success.
  DWORD Prepare(DWORD operation);
  DWORD Erase(DWORD type);
  DWORD SetPosition(DWORD method, DWORD partition, DWORD offsetLow, DWORD offsetHigh);
  DWORD WriteMarks(DWORD type, DWORD count);
  DWORD GetParameters(DWORD operation, DWORD &size, void *info);
  DWORD SetParameters(DWORD operation, const void *info);
  DWORD Status();
  // A record of size bytes (0 is refused with 87); ERROR_END_OF_MEDIA when it does not fit.
  DWORD WriteRecord(const void *data, DWORD size, DWORD &written);
  // The next record or mark: ERROR_FILEMARK_DETECTED past a mark (read 0),
  // ERROR_NO_DATA_DETECTED at the end of the recorded data (read 0, the position stays),
  // ERROR_MORE_DATA when the record was larger than size (its rest is lost, as on a drive).
  DWORD ReadRecord(void *buffer, DWORD size, DWORD &read);

  // What tests set up and look at.
  // The next count loads answer code (ERROR_MEDIA_CHANGED, ERROR_BUS_RESET, ...) once each.
  void FailNextLoads(DWORD code, int count = 1);
  // The next write of a record answers code once (after skip successful writes).
  void FailWrite(DWORD code, int skip = 0);
  void SetWriteProtected(bool on);
  std::vector<Block> Blocks() const;
  size_t Position() const;
  // The counts of the PrepareTape operations seen, by operation (0 to 5).
  int PrepareCount(DWORD operation) const;
  // The whole cartridge as a file: per block a 32-bit little-endian length, 0xFFFFFFFF for a
  // mark, then the record's bytes; an independent reader decodes the tape from it.
  std::vector<uint8_t> Dump() const;

 private:
  DWORD CheckLoaded() const;
  uint64_t UsedBytes() const;

  mutable std::mutex m_Mutex;
  std::vector<Block> m_Blocks;
  size_t m_nPosition = 0;
  uint64_t m_nCapacity;
  bool m_bLoaded = true;
  bool m_bWriteProtected = false;
  BYTE m_nCompression = 0;
  DWORD m_nLoadFailure = 0;
  int m_nLoadFailures = 0;
  DWORD m_nWriteFailure = 0;
  int m_nWriteFailureSkip = 0;
  int m_nPrepareCounts[6] = {};
};

// Makes name open the cartridge (a null cartridge removes the name). Names compare exactly.
void RegisterVirtualTape(const std::u16string &name,
                         std::shared_ptr<VirtualTapeCartridge> cartridge);

// Opens the tape device of the name, given bare ("Tape0") or in the full form ("\\.\Tape0"):
// INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenTapeDevice(const char16_t *name);
// Closes a handle from OpenTapeDevice; false with ERROR_INVALID_HANDLE for any other.
bool CloseTapeDevice(HANDLE device);

// The calls of the Windows tape interface, over a handle from OpenTapeDevice. The immediate
// arguments are accepted and ignored: every call completes before it returns.
DWORD PrepareTape(HANDLE device, DWORD operation, BOOL immediate);
DWORD EraseTape(HANDLE device, DWORD type, BOOL immediate);
DWORD SetTapePosition(HANDLE device, DWORD method, DWORD partition, DWORD offsetLow,
                      DWORD offsetHigh, BOOL immediate);
DWORD WriteTapemark(HANDLE device, DWORD type, DWORD count, BOOL immediate);
// size holds the buffer's size on entry and the record's size on return; a buffer smaller than
// the record answers ERROR_MORE_DATA.
DWORD GetTapeParameters(HANDLE device, DWORD operation, DWORD &size, void *info);
DWORD SetTapeParameters(HANDLE device, DWORD operation, void *info);
DWORD GetTapeStatus(HANDLE device);
// ReadFile and WriteFile on a tape: true on success, else false with the code as last error
// (ERROR_FILEMARK_DETECTED, ERROR_NO_DATA_DETECTED, ...); done takes the bytes moved.
bool ReadTape(HANDLE device, void *buffer, DWORD size, DWORD &done);
bool WriteTape(HANDLE device, const void *data, DWORD size, DWORD &done);

}  // namespace custrel::platform
