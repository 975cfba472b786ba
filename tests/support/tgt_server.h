// Debian's tgt as the SCSI target of the tests: tgtd in a folder of the test, on a free loopback
// port, with one iSCSI target whose LUN 1 is a tape unit over a cartridge file (tgtimg,
// --bstype ssc) and LUN 2 a DVD unit over a blank DVD+R image; LUN 0 is tgt's controller. Its
// control socket lives in the folder (TGT_IPC_SOCKET), so parallel tests never share one. tgtd
// needs root; where it cannot start, ready() is false and reason() says why. Stopped however
// the test ends: the target and the system are deleted through tgtadm, then the daemon is
// waited for (killed when it does not end).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/net_tools.h"
#include "tests/support/text_tools.h"

extern char **environ;

namespace custrel_test {

class TgtServer {
 public:
  static constexpr const char *kIqn = "iqn.2026-12.org.custrel:tests";

  explicit TgtServer(const TextTempFolder &dir, const std::string &name = "tgt", int tapeMb = 16)
      : m_Folder(dir.File(name)),
        m_Port(FreePort()),
        m_Control(static_cast<int>(::getpid() % 30000) + 1) {
    std::filesystem::create_directories(m_Folder);
    if (RunCommand("command -v tgtd tgtadm tgtimg").empty()) {
      m_Reason = "tgt is not installed (tgtd, tgtadm, tgtimg)";
      return;
    }
    if (::geteuid() != 0) {
      m_Reason = "tgtd needs root";
      return;
    }
    int rc = -1;
    RunCommand("tgtimg --op new --device-type tape --barcode=TAPE01 --size=" +
                   std::to_string(tapeMb) + " --type=data --file=" + Quoted(TapeFile()) +
                   " >/dev/null 2>&1 && tgtimg --op new --device-type cd --type=dvd+r --file=" +
                   Quoted(m_Folder + "/dvd.img") + " >/dev/null 2>&1",
               &rc);
    if (rc != 0) {
      m_Reason = "tgtimg could not make the cartridge and the disc";
      return;
    }
    const std::string line = "exec env TGT_IPC_SOCKET=" + Quoted(m_Folder + "/tgtipc") +
                             " tgtd -f -C " + std::to_string(m_Control) +
                             " --iscsi portal=127.0.0.1:" + std::to_string(m_Port) + " >" +
                             Quoted(m_Folder + "/tgtd.log") + " 2>&1 </dev/null";
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&m_Pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
      m_Pid = -1;
      m_Reason = "tgtd could not be started";
      return;
    }
    const std::string socket = m_Folder + "/tgtipc." + std::to_string(m_Control);
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const bool set = std::filesystem::exists(socket) &&
                     Admin("--op new --mode target --tid 1 -T " + std::string(kIqn)) &&
                     Admin(
                         "--op new --mode logicalunit --tid 1 --lun 1 --device-type tape "
                         "--bstype ssc -b " +
                         Quoted(TapeFile())) &&
                     Admin("--op new --mode logicalunit --tid 1 --lun 2 --device-type cd -b " +
                           Quoted(m_Folder + "/dvd.img")) &&
                     Admin("--op bind --mode target --tid 1 -I ALL") && WaitForPort(m_Port);
    if (!set) {
      m_Reason = "tgtd did not come up: " + ReadBytes(m_Folder + "/tgtd.log");
      return;
    }
    m_Ready = true;
  }

  ~TgtServer() {
    if (m_Pid <= 0) return;
    Resume();
    Admin("--op delete --mode target --tid 1 --force");
    Admin("--op delete --mode system");
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(m_Pid, SIGKILL);
    ::waitpid(m_Pid, &status, 0);
  }
  TgtServer(const TgtServer &) = delete;
  TgtServer &operator=(const TgtServer &) = delete;

  bool ready() const { return m_Ready; }
  const std::string &reason() const { return m_Reason; }
  unsigned port() const { return m_Port; }
  // The target, as the SCSI transport takes it, and one LUN of it, as iscsi-inq takes it.
  std::string url() const { return "iscsi://127.0.0.1:" + std::to_string(m_Port) + "/" + kIqn; }
  std::string lunUrl(int lun) const { return url() + "/" + std::to_string(lun); }
  std::string TapeFile() const { return m_Folder + "/tape.img"; }

  // An unloaded tape stays NOT READY until tgt takes its cartridge again.
  bool ReloadTape() {
    return Admin("--op update --mode logicalunit --tid 1 --lun 1 --params path=" + TapeFile());
  }
  // The daemon stops answering (SIGSTOP) and goes on (SIGCONT).
  void Pause() {
    if (m_Pid > 0 && !m_Paused) m_Paused = ::kill(m_Pid, SIGSTOP) == 0;
  }
  void Resume() {
    if (m_Pid > 0 && m_Paused) m_Paused = ::kill(m_Pid, SIGCONT) != 0;
  }

 private:
  static std::string Quoted(const std::string &s) { return "'" + s + "'"; }

  bool Admin(const std::string &args) {
    int rc = -1;
    RunCommand("env TGT_IPC_SOCKET=" + Quoted(m_Folder + "/tgtipc") + " tgtadm -C " +
                   std::to_string(m_Control) + " --lld iscsi " + args + " >/dev/null 2>&1",
               &rc);
    return rc == 0;
  }

  std::string m_Folder;
  unsigned m_Port;
  int m_Control;
  pid_t m_Pid = -1;
  bool m_Ready = false;
  bool m_Paused = false;
  std::string m_Reason;
};

}  // namespace custrel_test
