/*
 * Gives sector-based access to one raw disk over byte-based platform calls. OpenDisk keeps the
 * descriptor and size in the object, and both sector methods end in Transfer, which turns sector
 * numbers into byte positions. Close returns the object to the unopened state, and a transfer
 * attempted then yields -1.
 */
#include "media/rawdisk.h"

#include <climits>

#include "foundation/platform/physicaldisk.h"

namespace pf = custrel::platform;

namespace {

pf::PhysicalDisk DiskOf(int fd, uint64_t size) {
  pf::PhysicalDisk disk;
  disk.fd = fd;
  disk.size = size;
  return disk;
}

}  // namespace

CDiskIO::CDiskIO() { Init(); }

CDiskIO::~CDiskIO() { Close(); }

void CDiskIO::Init() {
  m_hDisk = -1;
  m_nDiskSize = 0;
  m_nDiskNumber = 0xFFFFFFFF;
}

int CDiskIO::OpenDisk(DWORD diskNumber, int readOnly) {
  // Releases the previous descriptor before it can be overwritten, so a failed open leaves no disk
  // open.
  Close();
  m_nDiskNumber = diskNumber;
  pf::PhysicalDisk disk;
  if (!pf::OpenPhysicalDisk(diskNumber, readOnly != 0, disk)) return 0;
  m_hDisk = disk.fd;
  m_nDiskSize = disk.size;
  return IsOpened();
}

int CDiskIO::IsOpened() const { return m_hDisk >= 0 ? 1 : 0; }

// Can be called repeatedly: the descriptor is -1 after the first call, so the platform close is
// skipped.
int CDiskIO::Close() {
  if (m_hDisk >= 0) {
    pf::PhysicalDisk disk = DiskOf(m_hDisk, m_nDiskSize);
    pf::ClosePhysicalDisk(disk);
  }
  m_hDisk = -1;
  m_nDiskSize = 0;
  return 1;
}

int CDiskIO::ReadSectors(DWORD firstSector, DWORD count, void *buffer) {
  return Transfer(firstSector, count, buffer, false);
}

int CDiskIO::WriteSectors(DWORD firstSector, DWORD count, const void *buffer) {
  return Transfer(firstSector, count, const_cast<void *>(buffer), true);
}

int CDiskIO::Transfer(DWORD firstSector, DWORD count, void *buffer, bool write) {
  if (!IsOpened()) return -1;
  // The result counts sectors in an int: a larger request cannot be answered.
  if (buffer == nullptr || count > static_cast<DWORD>(INT_MAX)) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Positions and sizes in 64 bits: sector 8,388,608 lies at 4 GiB.
  const uint64_t offset = uint64_t{firstSector} * SECTOR_SIZE;
  const uint64_t bytes = uint64_t{count} * SECTOR_SIZE;
  const pf::PhysicalDisk disk = DiskOf(m_hDisk, m_nDiskSize);
  uint64_t done = 0;
  const bool ok = write ? pf::WritePhysicalDisk(disk, offset, buffer, bytes, done)
                        : pf::ReadPhysicalDisk(disk, offset, buffer, bytes, done);
  if (!ok) return -1;
  // Counts whole sectors only: with 512-byte sectors, 1,300 bytes done give 2.
  return static_cast<int>(done / SECTOR_SIZE);
}
