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
#include <vector>

#include "foundation/platform/casemap.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"

namespace custrel::platform {

namespace {

// How long a driver may take to say it is ready.
constexpr int kReadyWaitMs = 30000;

struct Driver {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::string folder;  // the device's own folder
  std::string device;
};

struct Drivers {
  std::mutex mutex;
  std::map<std::u16string, Driver> byName;          // by upper-cased service name
  std::map<std::u16string, std::u16string> grants;  // the same: the file whose owner may open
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

void RemoveDevice(const Driver &driver) {
  ::unlink(driver.device.c_str());
  ::rmdir(driver.folder.c_str());
}

// Frees whoever waits at the other end of the device for a partner: a writer waiting for a
// reader gets one that goes at once, so that its writes fail instead of waiting for ever.
void ReleaseDevice(const Driver &driver) {
  const int fd = ::open(driver.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  RemoveDevice(driver);
}

// The folder that holds the user's private temporary folder: the devices' folders go beside it,
// where other accounts can reach them (the private folder itself is closed to them).
std::string DeviceBase() {
  std::string host;
  const std::u16string own = GetPrivateTempFolder();
  if (own.empty() || !ToHostPath(own, host)) return std::string();
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  const size_t cut = host.find_last_of('/');
  if (cut == std::string::npos) return std::string();
  return cut == 0 ? std::string("/") : host.substr(0, cut);
}

bool IsOwnGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

// Opens the device to the owner of the granted file (see the header).
DWORD GrantDevice(const std::string &device, const std::u16string &grant) {
  std::string file;
  struct stat st;
  // A file that cannot be examined names no account: the device stays this user's.
  if (grant.empty() || !ToHostPath(grant, file) || ::stat(file.c_str(), &st) != 0 ||
      st.st_uid == ::geteuid())
    return ERROR_SUCCESS;
  if (::geteuid() == 0) {
    if (::chown(device.c_str(), st.st_uid, st.st_gid) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }
  if (!IsOwnGroup(st.st_gid)) return ERROR_ACCESS_DENIED;
  if (::chown(device.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0 ||
      ::chmod(device.c_str(), 0620) != 0)
    return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// The device's folder and the device; nothing of them remains when it fails.
DWORD MakeDevice(const std::u16string &name, const std::u16string &grant, Driver &driver) {
  const std::string base = DeviceBase();
  if (base.empty()) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_PATH_NOT_FOUND;
  std::string pattern = (base == "/" ? std::string() : base) + "/custrel-dev-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Win32ErrorFromErrno(errno);
  driver.folder = pattern;
  driver.device = pattern + "/" + NameToHost(name);
  DWORD status = ERROR_SUCCESS;
  if (::chmod(driver.folder.c_str(), 0711) != 0 || ::mkfifo(driver.device.c_str(), 0600) != 0)
    status = Win32ErrorFromErrno(errno);
  if (status == ERROR_SUCCESS) status = GrantDevice(driver.device, grant);
  if (status != ERROR_SUCCESS) RemoveDevice(driver);
  return status;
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

void GrantUserDriverDevice(const std::u16string &name, const std::u16string &accountFile) {
  std::lock_guard<std::mutex> guard(D().mutex);
  if (accountFile.empty())
    D().grants.erase(UpperCased(name));
  else
    D().grants[UpperCased(name)] = accountFile;
}

bool GetUserDriverDevice(const std::u16string &name, std::string &device) {
  std::lock_guard<std::mutex> guard(D().mutex);
  auto it = D().byName.find(UpperCased(name));
  if (it == D().byName.end()) return false;
  device = it->second.device;
  return true;
}

UserDriverStart StartUserDriver(const std::u16string &name, const std::u16string &binaryPath,
                                const std::string &, DWORD *error) {
  std::string image;
  if (!ImageHostPath(binaryPath, image) || !IsDriverImage(image))
    return UserDriverStart::NotAnImage;
  auto fail = [&](DWORD code) {
    *error = code;
    return UserDriverStart::Failed;
  };
  std::lock_guard<std::mutex> guard(D().mutex);
  const std::u16string key = UpperCased(name);
  if (D().byName.count(key) != 0) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  // A driver image is loaded, not run by the user: it need not carry the execute right.
  ::chmod(image.c_str(), 0700);
  std::u16string grant;
  if (auto granted = D().grants.find(key); granted != D().grants.end()) {
    grant = granted->second;
    D().grants.erase(granted);
  }
  Driver driver;
  const DWORD status = MakeDevice(name, grant, driver);
  if (status != ERROR_SUCCESS) return fail(status);
  const std::string &device = driver.device;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const DWORD pipeError = Win32ErrorFromErrno(errno);
    RemoveDevice(driver);
    return fail(pipeError);
  }
  ProcessStartup startup;
  startup.flags = STARTF_USESTDHANDLES;
  startup.stdOutput = ends[1];
  startup.stdError = 2;  // what the driver has to say about a failure goes where ours goes
  DWORD pid = 0;
  HANDLE process = CreateProcessWithArguments({FromHostPath(image), name, NameFromHost(device)},
                                              startup, &pid, {"CUSTREL_PATH_MAP=" + PathMapText()});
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
    RemoveDevice(driver);
    return fail(process == nullptr ? spawnError : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  driver.process = process;
  driver.pid = pid;
  D().byName[key] = driver;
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
  RemoveDevice(it->second);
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
  ReleaseDevice(it->second);
  return true;
}

}  // namespace custrel::platform
