/*
 * Leads from a host path or drive letter to the mount that holds it, and from the mount's
 * "major:minor" through the sysfs tree to the kernel's device name and drive kind. FindDriveDevice
 * maps the letter to a host folder and hands it to FindMountedDevice, and DriveDeviceName builds
 * its text from that result. The places read are shared settings behind a mutex; each lookup works
 * on its own copy, and the mount table is read anew each time.
 */
#include "foundation/platform/blockdevice.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/mounttable.h"

namespace custrel::platform {

namespace {

struct Sources {
  std::mutex mutex;
  std::string mountInfo = "/proc/self/mountinfo";
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
};

Sources &DeviceSources() {
  static Sources sources;
  return sources;
}

// Copies all three places under one lock, so a lookup never mixes the settings of two
// SetDeviceSources calls.
void ReadSources(std::string &mountInfo, std::string &sysRoot, std::string &devRoot) {
  Sources &sources = DeviceSources();
  std::lock_guard<std::mutex> lock(sources.mutex);
  mountInfo = sources.mountInfo;
  sysRoot = sources.sysRoot;
  devRoot = sources.devRoot;
}

// A missing or unreadable file gives an empty string. FindMountedDevice relies on this: an absent
// attribute equals neither "5" nor "1", so the kind stays Fixed.
std::string FirstLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Exists(const std::string &path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// realpath needs an existing path; any failure gives an empty string, which callers take as not
// found.
std::string Resolved(const std::string &path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsRemoteFileSystem(const std::string &fsType) {
  static const char *const kRemote[] = {
      "nfs",  "nfs4",  "cifs",      "smb3",       "smbfs",          "9p",         "afs", "ceph",
      "coda", "ncpfs", "glusterfs", "fuse.sshfs", "fuse.glusterfs", "fuse.rclone"};
  for (const char *remote : kRemote) {
    if (fsType == remote) return true;
  }
  return false;
}

}  // namespace

bool FindMountedDevice(const std::string &hostPath, MountedDevice &out) {
  std::string mountInfo, sysRoot, devRoot;
  ReadSources(mountInfo, sysRoot, devRoot);
  const std::string path = Resolved(hostPath);
  if (path.empty()) return false;
  const MountEntry *best = nullptr;
  const std::vector<MountEntry> mounts = ReadMountTable(mountInfo);
  for (const MountEntry &mount : mounts) {
    if (!MountHolds(mount.mountPoint, path)) continue;
    // The longest mount point wins: for "/media/cd/a", a mount at "/media/cd" beats "/". With
    // equal lengths the later entry wins, because a later mount on the same folder covers the
    // earlier one. The pointer refers into mounts, so that vector must stay unchanged while best
    // is in use.
    if (best == nullptr || mount.mountPoint.size() >= best->mountPoint.size()) best = &mount;
  }
  if (best == nullptr) return false;
  out = MountedDevice{};
  out.mountPoint = best->mountPoint;
  out.fsType = best->fsType;
  out.majorMinor = best->majorMinor;
  // Decided by file system type before any sysfs lookup, so a remote mount returns true with an
  // empty device.
  if (IsRemoteFileSystem(best->fsType)) {
    out.kind = DriveKind::Remote;
    return true;
  }
  // A mount without a block device (tmpfs, overlay, proc...) has no entry here.
  const std::string entry = Resolved(sysRoot + "/dev/block/" + best->majorMinor);
  // Still a success, with device empty and the kind left at Fixed. Callers that need a device must
  // test that field, not only the return value.
  if (entry.empty()) return true;
  out.device = BaseName(entry);
  // A partition's kind is its disk's.
  const std::string disk =
      Exists(entry + "/partition") ? entry.substr(0, entry.find_last_of('/')) : entry;
  // For a partition, entry ends in "sda/sda1" and disk is cut back to "sda", where the attributes
  // of the whole drive are. The CD-ROM test comes before the removable one because an optical
  // drive can report itself as removable too.
  if (FirstLine(disk + "/device/type") == "5" || BaseName(disk).compare(0, 2, "sr") == 0) {
    out.kind = DriveKind::CdRom;
  } else if (FirstLine(disk + "/removable") == "1") {
    out.kind = DriveKind::Removable;
  }
  return true;
}

std::vector<std::string> MountPointsOf(const std::string &majorMinor) {
  std::string mountInfo, sysRoot, devRoot;
  ReadSources(mountInfo, sysRoot, devRoot);
  std::vector<std::string> points;
  const std::vector<MountEntry> mounts = ReadMountTable(mountInfo);
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    if (mount->majorMinor == majorMinor) points.push_back(mount->mountPoint);
  }
  return points;
}

std::string DeviceNodePath(const std::string &device) {
  std::string mountInfo, sysRoot, devRoot;
  ReadSources(mountInfo, sysRoot, devRoot);
  return devRoot + "/" + device;
}

bool FindDriveDevice(char16_t letter, MountedDevice &out) {
  const char16_t root[4] = {letter, u':', u'\\', 0};
  std::string host;
  // ToHostPath runs only for a mapped letter; on either failure out is left untouched.
  if (!IsDriveMapped(letter) || !ToHostPath(root, host)) return false;
  return FindMountedDevice(host, out);
}

std::u16string DriveDeviceName(char16_t letter) {
  MountedDevice mounted;
  if (!FindDriveDevice(letter, mounted) || mounted.device.empty()) return std::u16string();
  // The number of "sr0" or "fd1"; other devices keep the kernel's name.
  const size_t digits = mounted.device.find_first_of("0123456789");
  // "sr0" gives "0", and a name without digits counts as number 0. For "sda1" the number is not
  // used, since the last branch takes the whole name.
  const std::string number = digits == std::string::npos ? "0" : mounted.device.substr(digits);
  std::string name;
  if (mounted.kind == DriveKind::CdRom) {
    name = "\\Device\\CdRom" + number;
  } else if (mounted.device.compare(0, 2, "fd") == 0) {
    name = "\\Device\\Floppy" + number;
  } else {
    name = "\\Device\\Harddisk\\" + mounted.device;
  }
  return NameFromHost(name);
}

void SetDeviceSources(const char *mountInfo, const char *sysRoot, const char *devRoot) {
  Sources &sources = DeviceSources();
  std::lock_guard<std::mutex> lock(sources.mutex);
  // Each argument falls back by itself, so a test can replace one place and keep the system's
  // other two.
  sources.mountInfo = mountInfo != nullptr && *mountInfo != 0 ? mountInfo : "/proc/self/mountinfo";
  sources.sysRoot = sysRoot != nullptr && *sysRoot != 0 ? sysRoot : "/sys";
  sources.devRoot = devRoot != nullptr && *devRoot != 0 ? devRoot : "/dev";
}

}  // namespace custrel::platform
