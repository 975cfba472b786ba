// Drive types, device names and ejects of mapped drives, from the mount table and the system's
// device tree: the real ones (judged by findmnt and lsblk) and a scripted tree of the same form.
#include "foundation/platform/blockdevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/fileutil.h"
#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/sysutil.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;

namespace {

std::u16string U16(const std::string &text) { return pf::NameFromHost(text); }
std::string U8(const KString &text) { return pf::NameToHost(static_cast<const char16_t *>(text)); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Maps drive letters to folders for a test and takes them away again.
class DeviceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (char16_t letter = u'K'; letter <= u'R'; ++letter) pf::SetDriveMapping(letter, nullptr);
    pf::SetDeviceSources(nullptr, nullptr, nullptr);
  }
  void Map(char16_t letter, const std::string &folder) {
    pf::SetDriveMapping(letter, U16(folder).c_str());
  }
  static std::u16string Root(char16_t letter) { return {letter, u':', u'\\'}; }

  custrel_test::TextTempFolder tmp_{"custrel_devices"};
};

// The drive of the test's own folder, as findmnt and lsblk see its mount.
TEST_F(DeviceTest, RealMountOfAFolder) {
  ASSERT_TRUE(tmp_.ok());
  Map(u'K', tmp_.path());
  const std::string source =
      Trimmed(custrel_test::RunCommand("findmnt -no SOURCE --target '" + tmp_.path() + "'"));
  const std::string fsType =
      Trimmed(custrel_test::RunCommand("findmnt -no FSTYPE --target '" + tmp_.path() + "'"));
  if (source.empty()) GTEST_SKIP() << "findmnt cannot tell the mount here";
  UINT type = pf::DRIVE_FIXED;
  std::string device;
  if (fsType == "nfs" || fsType == "nfs4" || fsType == "cifs") {
    type = pf::DRIVE_REMOTE;
  } else if (source.compare(0, 5, "/dev/") == 0) {
    const std::string facts =
        Trimmed(custrel_test::RunCommand("lsblk -dno KNAME,RM,TYPE '" + source + "'"));
    char name[64] = {0}, kind[32] = {0};
    int removable = 0;
    ASSERT_EQ(std::sscanf(facts.c_str(), "%63s %d %31s", name, &removable, kind), 3) << facts;
    device = name;
    if (std::string(kind) == "rom") {
      type = pf::DRIVE_CDROM;
    } else if (removable == 1) {
      type = pf::DRIVE_REMOVABLE;
    }
  }
  EXPECT_EQ(pf::GetDriveTypeW(Root(u'K').c_str()), type) << source << " " << fsType;
  const std::string expectedName =
      device.empty() ? ""
      : type == pf::DRIVE_CDROM
          ? "\\Device\\CdRom" + device.substr(device.find_first_of("0123456789"))
          : "\\Device\\Harddisk\\" + device;
  EXPECT_EQ(U8(GetDiskDeviceName(u"K:", 0)), expectedName);
  EXPECT_EQ(IsHardDiskVolume(Root(u'K').c_str()), type == pf::DRIVE_FIXED ? 1 : 0);
}

// A scripted mount table and device tree: a CD-ROM drive, a removable stick's partition, a fixed
// disk's partition (also under a folder name with a blank), a network share and a memory file
// system.
class ScriptedDevices : public DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    const std::string t = tmp_.path();
    for (const char *folder : {"cd/sub", "usb", "disk", "net", "ram", "with blank", "dev"}) {
      fs::create_directories(tmp_.File(folder));
    }
    const std::string table =
        "20 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "30 20 11:0 / " +
        t +
        "/cd ro,relatime - iso9660 /dev/sr0 ro\n"
        "31 20 8:17 / " +
        t +
        "/usb rw shared:7 - vfat /dev/sdb1 rw\n"
        "32 20 8:1 / " +
        t +
        "/disk rw - ext4 /dev/sda1 rw\n"
        "33 20 0:50 / " +
        t +
        "/net rw - nfs4 server:/export rw\n"
        "34 20 0:51 / " +
        t +
        "/ram rw - tmpfs tmpfs rw\n"
        "35 20 8:1 /x " +
        t + "/with\\040blank rw - ext4 /dev/sda1 rw\n";
    ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File("mountinfo"), table));
    Device("11:0", "devices/ata1/block/sr0", "", "1", "5");
    Device("8:17", "devices/usb1/block/sdb/sdb1", "devices/usb1/block/sdb", "1", "0");
    Device("8:1", "devices/ata2/block/sda/sda1", "devices/ata2/block/sda", "0", "0");
    for (const char *node : {"sr0", "sdb1", "sda1"}) {
      ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File(std::string("dev/") + node), ""));
    }
    pf::SetDeviceSources(tmp_.File("mountinfo").c_str(), tmp_.File("sys").c_str(),
                         tmp_.File("dev").c_str());
  }

  // A device entry below sys/devices and its link in sys/dev/block; disk is the whole disk of a
  // partition (empty for a whole disk).
  void Device(const std::string &majorMinor, const std::string &entry, const std::string &disk,
              const char *removable, const char *type) {
    const std::string sys = tmp_.File("sys");
    const std::string whole = sys + "/" + (disk.empty() ? entry : disk);
    fs::create_directories(sys + "/" + entry);
    fs::create_directories(whole + "/device");
    fs::create_directories(sys + "/dev/block");
    if (!disk.empty()) {
      ASSERT_TRUE(custrel_test::WriteBytes(sys + "/" + entry + "/partition", "1\n"));
    }
    ASSERT_TRUE(custrel_test::WriteBytes(whole + "/removable", std::string(removable) + "\n"));
    ASSERT_TRUE(custrel_test::WriteBytes(whole + "/device/type", std::string(type) + "\n"));
    fs::create_symlink("../../" + entry, sys + "/dev/block/" + majorMinor);
  }
};

TEST_F(ScriptedDevices, TypesAndDeviceNamesFollowTheDevice) {
  struct Row {
    char16_t letter;
    const char *folder;
    UINT type;
    std::string device;
    std::string stripped;
    int hardDisk;
  };
  const Row rows[] = {
      {u'K', "cd", pf::DRIVE_CDROM, "\\Device\\CdRom0", "CdRom0", 0},
      {u'L', "cd/sub", pf::DRIVE_CDROM, "\\Device\\CdRom0", "CdRom0", 0},
      {u'M', "usb", pf::DRIVE_REMOVABLE, "\\Device\\Harddisk\\sdb1", "Harddisk\\sdb1", 0},
      {u'N', "disk", pf::DRIVE_FIXED, "\\Device\\Harddisk\\sda1", "Harddisk\\sda1", 1},
      {u'O', "with blank", pf::DRIVE_FIXED, "\\Device\\Harddisk\\sda1", "Harddisk\\sda1", 1},
      {u'P', "net", pf::DRIVE_REMOTE, "", "", 0},
      {u'Q', "ram", pf::DRIVE_FIXED, "", "", 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.folder);
    Map(row.letter, tmp_.File(row.folder));
    EXPECT_EQ(pf::GetDriveTypeW(Root(row.letter).c_str()), row.type);
    const char16_t drive[3] = {row.letter, u':', 0};
    EXPECT_EQ(U8(GetDiskDeviceName(drive, 0)), row.device);
    EXPECT_EQ(U8(GetDiskDeviceName(drive, 1)), row.stripped);
    EXPECT_EQ(IsHardDiskVolume(Root(row.letter).c_str()), row.hardDisk);
  }
  // An unmapped drive has neither a type nor a device.
  EXPECT_EQ(pf::GetDriveTypeW(u"R:\\"), pf::DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(U8(GetDiskDeviceName(u"R:", 0)), "");
}

// An eject goes to the drive's device node; a fixed disk is never dismounted or ejected, and a
// drive on no block device has no device to eject.
TEST_F(ScriptedDevices, EjectGoesToTheDeviceOfARemovableDrive) {
  Map(u'K', tmp_.File("cd"));
  Map(u'N', tmp_.File("disk"));
  Map(u'Q', tmp_.File("ram"));
  struct Row {
    char16_t letter;
    DWORD error;  // the reason the eject stops
  };
  // The scripted node is a plain file, which refuses the door request that the CD-ROM's eject
  // sends after the dismount.
  const Row rows[] = {
      {u'K', pf::ERROR_INVALID_FUNCTION},
      {u'N', pf::ERROR_ACCESS_DENIED},
      {u'Q', pf::ERROR_FILE_NOT_FOUND},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(static_cast<char>(row.letter));
    pf::SetLastError(0);
    EXPECT_EQ(EjectDisk(row.letter), 0);
    EXPECT_EQ(pf::GetLastError(), row.error);
  }
  // The volume of the CD-ROM drive opens, and the requests before the door are accepted.
  void *volume = pf::OpenVolumeDevice(u"\\\\.\\K:", pf::GENERIC_READ, pf::FILE_SHARE_READ);
  ASSERT_NE(volume, nullptr);
  DWORD returned = 0;
  EXPECT_TRUE(
      pf::DeviceIoControl(volume, pf::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned));
  EXPECT_TRUE(
      pf::DeviceIoControl(volume, pf::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned));
  EXPECT_TRUE(pf::CloseVolumeDevice(volume));
}

}  // namespace
