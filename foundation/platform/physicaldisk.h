// Whole physical disks by number, for raw sector input and output. A disk number reaches a host
// device or file only through the disk map: nothing is mapped by default, so that no number ever
// stands for one of the machine's own disks unless the user named it. The map comes from the
// setters below and, once at first use, from the environment variable CUSTREL_DISK_MAP: entries
// separated by ';', each "N=/host/path" ("0=/srv/images/disk0.img;1=/dev/sdb"). A mapped path
// may be a block device or a regular file (a file-backed disk).
//
// A disk has the size it had when it was opened: transfers stop at its end, so a file-backed
// disk never grows, as a real one cannot. Offsets are 64-bit byte positions.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/platform/lasterror.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

struct PhysicalDisk {
  int fd = -1;
  uint64_t size = 0;  // bytes
};

// Opens the disk that the map gives for the number, for reading, or for reading and writing.
// False with the last error set: ERROR_FILE_NOT_FOUND for a number that is not mapped or whose
// path does not exist, ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT and the like otherwise.
bool OpenPhysicalDisk(DWORD number, bool readOnly, PhysicalDisk &disk);
// Closes an open disk (nothing for a closed one) and marks it closed.
void ClosePhysicalDisk(PhysicalDisk &disk);

// Reads or writes up to size bytes at the byte offset, in as many calls as the system needs.
// The bytes transferred go to done: fewer than asked at the end of the disk (none at or beyond
// it). False with the last error when the system refused a call before the end was reached.
bool ReadPhysicalDisk(const PhysicalDisk &disk, uint64_t offset, void *buffer, uint64_t size,
                      uint64_t &done);
bool WritePhysicalDisk(const PhysicalDisk &disk, uint64_t offset, const void *buffer, uint64_t size,
                       uint64_t &done);

// Maps a disk number to a host path; a null or empty path removes the mapping.
void SetPhysicalDiskPath(DWORD number, const char *hostPath);
// No disk mapped (the environment is not read again).
void ResetPhysicalDiskMap();
// The host path of a mapped number; empty when it is not mapped.
std::string PhysicalDiskPath(DWORD number);

}  // namespace custrel::platform
