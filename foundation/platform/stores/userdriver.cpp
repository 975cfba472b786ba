#include "foundation/platform/stores/userdriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/platform/casemap.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"
#include "foundation/platform/storefile.h"

namespace custrel::platform {

namespace {

// How long a driver may take to say it is ready.
constexpr int kReadyWaitMs = 30000;

struct Driver {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::string device;
};

struct Drivers {
  std::mutex mutex;
  std::map<std::u16string, Driver> byName;  // by upper-cased service name
};

Drivers &D() {
  static Drivers *drivers = new Drivers();
  return *drivers;
}

// The program of a service's command line: the first word, as the layer splits command lines.
bool ImageHostPath(const std::u16string &binaryPath, std::string &host) {
  const std::vector<std::u16string> words = SplitCommandLine(binaryPath);
  return !words.empty() && ToHostPath(words[0], host);
}

bool IsDriverImage(const std::string &host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  const bool elf = ::read(fd, magic, 4) == 4 && std::memcmp(magic, "\177ELF", 4) == 0;
  ::close(fd);
  return elf;
}

// Frees whoever waits at the other end of the device for a partner: a writer waiting for a
// reader gets one that goes at once, so that its writes fail instead of waiting for ever.
void ReleaseDevice(const std::string &device) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  ::unlink(device.c_str());
}

// Waits for the ready line; false when the program ended or stayed silent.
bool WaitForReady(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, kReadyWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return line == "ready";
    if (line.size() > 64) return false;
    line += c;
  }
}

}  // namespace

std::string DeviceHostPath(const std::u16string &name, const std::string &folder) {
  return folder + "/devices/" + NameToHost(name);
}

UserDriverStart StartUserDriver(const std::u16string &name, const std::u16string &binaryPath,
                                const std::string &folder, DWORD *error) {
  std::string image;
  if (!ImageHostPath(binaryPath, image) || !IsDriverImage(image)) return UserDriverStart::NotAnImage;
  auto fail = [&](DWORD code) {
    *error = code;
    return UserDriverStart::Failed;
  };
  std::lock_guard<std::mutex> guard(D().mutex);
  const std::u16string key = UpperCased(name);
  if (D().byName.count(key) != 0) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  // A driver image is loaded, not run by the user: it need not carry the execute right.
  ::chmod(image.c_str(), 0700);
  DWORD status = MakePrivateFolders(folder + "/devices");
  if (status != ERROR_SUCCESS) return fail(status);
  const std::string device = DeviceHostPath(name, folder);
  ::unlink(device.c_str());
  if (::mkfifo(device.c_str(), 0600) != 0) return fail(Win32ErrorFromErrno(errno));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ::unlink(device.c_str());
    return fail(Win32ErrorFromErrno(errno));
  }
  ProcessStartup startup;
  startup.flags = STARTF_USESTDHANDLES;
  startup.stdOutput = ends[1];
  startup.stdError = 2;  // what the driver has to say about a failure goes where ours goes
  DWORD pid = 0;
  HANDLE process = CreateProcessWithArguments(
      {FromHostPath(image), name, NameFromHost(device)}, startup, &pid,
      {"CUSTREL_PATH_MAP=" + PathMapText()});
  const DWORD spawnError = GetLastError();
  ::close(ends[1]);
  const bool ready = process != nullptr && WaitForReady(ends[0]);
  ::close(ends[0]);
  if (!ready) {
    if (process != nullptr) {
      KillProcessGroup(process);
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }
    ::unlink(device.c_str());
    return fail(process == nullptr ? spawnError : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  D().byName[key] = Driver{process, pid, device};
  return UserDriverStart::Started;
}

bool HasUserDriver(const std::u16string &name) {
  std::lock_guard<std::mutex> guard(D().mutex);
  return D().byName.count(UpperCased(name)) != 0;
}

bool IsUserDriverRunning(const std::u16string &name, DWORD *exitCode) {
  std::lock_guard<std::mutex> guard(D().mutex);
  auto it = D().byName.find(UpperCased(name));
  if (it == D().byName.end()) return false;
  DWORD code = STILL_ACTIVE;
  if (GetExitCodeProcess(it->second.process, &code) && code == STILL_ACTIVE) return true;
  if (exitCode != nullptr) *exitCode = code;
  ::unlink(it->second.device.c_str());
  CloseHandle(it->second.process);
  D().byName.erase(it);
  return false;
}

bool StopUserDriver(const std::u16string &name) {
  std::lock_guard<std::mutex> guard(D().mutex);
  auto it = D().byName.find(UpperCased(name));
  if (it == D().byName.end()) return false;
  DWORD code = STILL_ACTIVE;
  // The child is not collected while its handle is held, so its id is still its own.
  if (GetExitCodeProcess(it->second.process, &code) && code == STILL_ACTIVE)
    ::kill(static_cast<pid_t>(it->second.pid), SIGTERM);
  ReleaseDevice(it->second.device);
  return true;
}

}  // namespace custrel::platform
