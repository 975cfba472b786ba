// The machine's SCSI hosts through Linux's generic SCSI driver: every /dev/sgN whose device
// stands at channel 0 of a host, grouped by host (in host order), one adapter per host.
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/platform/scsi.h"

namespace custrel::platform {

namespace {

struct GenericDevice {
  std::string path;  // /dev/sgN
  BYTE target;
  BYTE lun;
};

// Gives the first line without trailing blanks, or an empty string when the file cannot be read,
// which Identifier takes as the sign to use the host number.
std::string ReadLine(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "re")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, f)) text = buffer;
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Holds no lock: the members are constant after construction, and each command opens a descriptor
// of its own. Commands finish within Execute, so none is ever pending and the inherited Abort
// suffices.
class GenericAdapter final : public ScsiAdapter {
 public:
  GenericAdapter(int host, std::vector<GenericDevice> devices)
      : m_Host(host), m_Devices(std::move(devices)) {}

  std::string Identifier() override {
    std::string name =
        ReadLine("/sys/class/scsi_host/host" + std::to_string(m_Host) + "/proc_name");
    return name.empty() ? "host" + std::to_string(m_Host) : name;
  }

  BYTE Execute(SRB_ExecSCSICmd &srb, uint32_t timeoutMs) override {
    const GenericDevice *device = Find(srb.SRB_Target, srb.SRB_Lun);
    if (device == nullptr) {
      srb.SRB_HaStat = HASTAT_SEL_TO;
      return srb.SRB_Status = SS_NO_DEVICE;
    }
    int fd = ::open(device->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A node that cannot be opened for writing is tried read-only, which still serves commands the
    // driver permits on such a descriptor.
    if (fd < 0) fd = ::open(device->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      srb.SRB_HaStat = HASTAT_SEL_TO;
      return srb.SRB_Status = SS_ERR;
    }
    // Roomier than a fixed-format area, since descriptor sense can be longer; StoreSense converts
    // it.
    unsigned char sense[64] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = srb.SRB_CDBLen;
    io.cmdp = srb.CDBByte;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.dxfer_len = srb.SRB_BufLen;
    io.dxferp = srb.SRB_BufPointer;
    // A length of 0 means no transfer, whatever the direction flag says.
    io.dxfer_direction = srb.SRB_BufLen == 0                  ? SG_DXFER_NONE
                         : (srb.SRB_Flags & SRB_DIR_OUT) != 0 ? SG_DXFER_TO_DEV
                                                              : SG_DXFER_FROM_DEV;
    // Milliseconds. A time-out of 0 becomes the largest value, about 49 days, so in practice the
    // command may wait without limit.
    io.timeout = timeoutMs == 0 ? UINT_MAX : timeoutMs;
    const int rc = ::ioctl(fd, SG_IO, &io);
    ::close(fd);
    // The request itself failed, so the status fields of io are not looked at.
    if (rc < 0) {
      srb.SRB_HaStat = HASTAT_PHASE_ERR;
      return srb.SRB_Status = SS_ERR;
    }
    // The host's codes: 0x03 time-out, 0x01 and 0x04 no connection or a bad target.
    if (io.host_status == 0x03) {
      srb.SRB_HaStat = HASTAT_COMMAND_TIMEOUT;
    } else if (io.host_status == 0x01 || io.host_status == 0x04) {
      srb.SRB_HaStat = HASTAT_SEL_TO;
    } else if (io.host_status != 0) {
      srb.SRB_HaStat = HASTAT_PHASE_ERR;
    }
    srb.SRB_TargStat = io.status;
    if (io.sb_len_wr > 0) StoreSense(srb, sense, io.sb_len_wr);
    // Host, target and driver must all report success. Of the driver's code only the low four bits
    // count: 0x08 fails the command, 0x10 alone does not.
    const bool good =
        io.host_status == 0 && io.status == STATUS_GOOD && (io.driver_status & 0x0F) == 0;
    return srb.SRB_Status = good ? SS_COMP : SS_ERR;
  }

  BYTE DeviceType(BYTE target, BYTE lun, BYTE &type) override {
    // An address without a device is answered from the list; otherwise the base class sends an
    // INQUIRY through Execute above.
    if (Find(target, lun) == nullptr) return SS_NO_DEVICE;
    return ScsiAdapter::DeviceType(target, lun, type);
  }

 private:
  const GenericDevice *Find(BYTE target, BYTE lun) const {
    for (const GenericDevice &d : m_Devices) {
      if (d.target == target && d.lun == lun) return &d;
    }
    return nullptr;
  }

  const int m_Host;
  const std::vector<GenericDevice> m_Devices;
};

}  // namespace

std::vector<std::shared_ptr<ScsiAdapter>> GenericScsiAdapters() {
  // Ordered by host number, which settles the adapter order. Hosts 0 and 4 become the first and
  // second adapter, so an adapter's position is not its host number.
  std::map<int, std::vector<GenericDevice>> hosts;
  if (DIR *dir = ::opendir("/sys/class/scsi_generic")) {
    while (dirent *entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("sg", 0) != 0) continue;
      char link[PATH_MAX];
      const std::string device = "/sys/class/scsi_generic/" + name + "/device";
      // readlink adds no terminating null, hence the byte kept free for it.
      const ssize_t n = ::readlink(device.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      const char *base = std::strrchr(link, '/');
      int host = 0, channel = 0, target = 0, lun = 0;
      // The last part of the link is the address: "2:0:3:1" means host 2, channel 0, target 3, LUN
      // 1. Names that do not give four numbers are skipped.
      if (std::sscanf(base ? base + 1 : link, "%d:%d:%d:%d", &host, &channel, &target, &lun) != 4)
        continue;
      // Targets and LUNs beyond 7 are left out because the transport's requests refuse them; the
      // check also makes the casts to BYTE below lossless.
      if (channel != 0 || target < 0 || target > 7 || lun < 0 || lun > 7) continue;
      hosts[host].push_back({"/dev/" + name, BYTE(target), BYTE(lun)});
    }
    ::closedir(dir);
  }
  std::vector<std::shared_ptr<ScsiAdapter>> adapters;
  for (auto &[host, devices] : hosts) {
    adapters.push_back(std::make_shared<GenericAdapter>(host, std::move(devices)));
  }
  return adapters;
}

}  // namespace custrel::platform
