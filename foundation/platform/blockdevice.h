// The block device behind a mapped drive: the mount that holds the drive's host folder (from
// /proc/self/mountinfo), the kernel's device behind the mount (through /sys/dev/block), and what
// kind of drive that device is (removable or CD-ROM from its /sys/block entry). The volume
// requests of an eject (dismount, door unlock, eject) go to the device itself.
#pragma once

#include <string>
#include <vector>

#include "foundation/wintypes.h"

namespace custrel::platform {

enum class DriveKind { Fixed, Removable, CdRom, Remote };

struct MountedDevice {
  std::string mountPoint;  // host folder of the mount
  std::string fsType;
  std::string device;      // the kernel's name of the device ("sr0", "sda1"); empty for none
  std::string majorMinor;  // "11:0"
  DriveKind kind = DriveKind::Fixed;
};

// The mount that holds the host path (symbolic links resolved) and its device. False when the
// path cannot be resolved or no mount holds it.
bool FindMountedDevice(const std::string &hostPath, MountedDevice &out);

// The same for the host folder of a mapped drive letter; false for an unmapped one.
bool FindDriveDevice(char16_t letter, MountedDevice &out);

// The device that a drive letter stands for, in the names of the Windows device namespace:
// "\Device\CdRom0" for the CD-ROM drive sr0, "\Device\Floppy0" for fd0 and
// "\Device\Harddisk\<name>" for every other block device ("\Device\Harddisk\sda1"); empty
// for an unmapped drive and for a mount without a block device.
std::u16string DriveDeviceName(char16_t letter);

// Every mount point of the device "major:minor", the most recently mounted first.
std::vector<std::string> MountPointsOf(const std::string &majorMinor);

// The host path of the device's node ("/dev/sr0").
std::string DeviceNodePath(const std::string &device);

// Test control: read the mount table, the system's device tree and the device nodes from other
// places (null or empty: the system's own /proc/self/mountinfo, /sys and /dev).
void SetDeviceSources(const char *mountInfo, const char *sysRoot, const char *devRoot);

}  // namespace custrel::platform
