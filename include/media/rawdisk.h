// Raw input and output of whole 512-byte sectors of a physical disk, addressed by disk number
// and sector number, so that a host can lay a disk image (a FAT image, for example) onto a disk
// or read one back.
//
// A disk number stands for the device or file that the disk map of the platform layer gives it
// (the environment variable CUSTREL_DISK_MAP, "0=/srv/images/disk0.img;1=/dev/sdb"); nothing is
// mapped by default, so an unmapped number is a disk that does not exist. Positions are 64-bit:
// a sector number of 8,388,608 or more lies at 4 GiB or beyond. A disk keeps the size it had when
// it was opened; a transfer that reaches its end moves the whole sectors before the end.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/wintypes.h"

class CUSTREL_API CDiskIO {
 public:
  static constexpr DWORD SECTOR_SIZE = 512;

  CDiskIO();
  // An object owns its open disk: it is neither copied nor assigned.
  CDiskIO(const CDiskIO &) = delete;
  CDiskIO &operator=(const CDiskIO &) = delete;
  // Closes the disk.
  virtual ~CDiskIO();

  // Closes what is open, then opens disk diskNumber (0 is the first), for reading only when
  // readOnly is not 0, else for reading and writing. Non-zero on success; 0 leaves the object
  // closed, with the system's reason as the thread's last error.
  int OpenDisk(DWORD diskNumber, int readOnly);
  // Reads count sectors from firstSector on into buffer (at least count * 512 bytes): the number
  // of whole sectors read (fewer at the end of the disk), or -1 on failure or when nothing is
  // open (the buffer is then not touched). A failed transfer leaves the disk open.
  int ReadSectors(DWORD firstSector, DWORD count, void *buffer);
  // The same for writing.
  int WriteSectors(DWORD firstSector, DWORD count, const void *buffer);
  // Non-zero while a disk is open.
  int IsOpened() const;
  // Closes the disk when one is open; always non-zero. The disk number stays.
  int Close();

 protected:
  void Init();
  int Transfer(DWORD firstSector, DWORD count, void *buffer, bool write);

  int m_hDisk;           // the open device's descriptor, -1 when closed
  uint64_t m_nDiskSize;  // its size in bytes when it was opened
  DWORD m_nDiskNumber;   // the number given to OpenDisk, all bits set before
};
