// The kernel's table of mounts (/proc/self/mountinfo), read by every unit that asks which mount
// holds a path: the file-system type of a folder, the block device behind it.
#pragma once

#include <string>
#include <vector>

namespace custrel::platform {

struct MountEntry {
  std::string majorMinor;  // "8:1", the device of the mount
  std::string mountPoint;  // with the table's octal escapes ("\040" for a blank) undone
  std::string fsType;
};

// The mounts in the order of the table (a later mount on the same folder hides an earlier one);
// empty when the table cannot be read.
std::vector<MountEntry> ReadMountTable(const std::string &path = "/proc/self/mountinfo");

// Whether the mount point holds the canonical path (itself or a path below it).
bool MountHolds(const std::string &mountPoint, const std::string &path);

}  // namespace custrel::platform
