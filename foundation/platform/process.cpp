#include "foundation/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/storefile.h"

namespace custrel::platform {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// ---- children that nobody waits for any more ----

// Children whose handle went away while they still ran. They are not yet collected, so their
// process ids cannot be given to anyone else; each start of a child collects those that ended.
std::mutex &OrphanMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<pid_t> &Orphans() {
  static std::vector<pid_t> orphans;
  return orphans;
}

void CollectOrphans() {
  std::lock_guard<std::mutex> lock(OrphanMutex());
  std::vector<pid_t> &orphans = Orphans();
  orphans.erase(std::remove_if(orphans.begin(), orphans.end(),
                               [](pid_t pid) {
                                 siginfo_t info{};
                                 int rc;
                                 do {
                                   rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                                 WEXITED | WNOHANG);
                                 } while (rc != 0 && errno == EINTR);
                                 return rc != 0 || info.si_pid != 0;
                               }),
                orphans.end());
}

// ---- the child's handle ----

class ProcessObject final : public CompletionObject {
 public:
  ProcessObject(pid_t pid, int pidfd)
      : CompletionObject(Kind::Process), m_Pid(pid), m_Pidfd(pidfd) {}

  DWORD Wait(DWORD ms) override {
    if (TryCollect()) return WAIT_OBJECT_0;
    if (m_Pidfd < 0) return PollWait(ms);
    for (;;) {
      pollfd entry{m_Pidfd, POLLIN, 0};
      int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(ms, INT_MAX));
      int rc = ::poll(&entry, 1, timeout);
      if (rc < 0 && errno == EINTR) continue;  // a finite wait may then run a little longer
      if (rc < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return WAIT_FAILED;
      }
      if (TryCollect()) return WAIT_OBJECT_0;
      if (rc == 0) return WAIT_TIMEOUT;
    }
  }

  // Collects the child when it has ended; true once it is complete.
  bool TryCollect() {
    std::lock_guard<std::mutex> lock(m_CollectMutex);
    if (IsComplete()) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(m_Pid), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    DWORD code = 0xFFFFFFFF;
    if (rc == 0) {
      code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                        : kSignalExitBase + static_cast<DWORD>(info.si_status);
    }
    Complete(code);
    return true;
  }

  pid_t pid() const { return m_Pid; }

 protected:
  ~ProcessObject() override {
    if (!TryCollect()) {
      std::lock_guard<std::mutex> lock(OrphanMutex());
      Orphans().push_back(m_Pid);
    }
    if (m_Pidfd >= 0) ::close(m_Pidfd);
  }

 private:
  // Without a process descriptor: looks again every few milliseconds.
  DWORD PollWait(DWORD ms) {
    uint64_t start = MonotonicMs();
    for (;;) {
      if (TryCollect()) return WAIT_OBJECT_0;
      uint64_t elapsed = MonotonicMs() - start;
      if (ms != INFINITE && elapsed >= ms) return WAIT_TIMEOUT;
      uint64_t step = ms == INFINITE ? 5 : std::min<uint64_t>(5, ms - elapsed);
      SleepMs(static_cast<uint32_t>(step));
    }
  }

  std::mutex m_CollectMutex;
  const pid_t m_Pid;
  const int m_Pidfd;
};

ProcessObject *ProcessFromHandle(HANDLE handle) {
  WaitableObject *object = WaitableObject::FromHandle(handle);
  if (object == nullptr || object->kind() != WaitableObject::Kind::Process) return nullptr;
  return static_cast<ProcessObject *>(object);
}

DWORD SpawnError(int err) {
  switch (err) {
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    default: return Win32ErrorFromErrno(err);
  }
}

// Owns the spawn records for the length of one start.
struct SpawnRecords {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnRecords() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

// One standard descriptor of the child: the given descriptor, or the null device.
int PlaceStandard(posix_spawn_file_actions_t *actions, int source, int target, int nullFlags) {
  if (source >= 0) return posix_spawn_file_actions_adddup2(actions, source, target);
  return posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullFlags, 0);
}

// ---- the private temporary folder ----

std::mutex &TempMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string &TempBaseOverride() {
  static std::string base;
  return base;
}
std::string &TempFolderCache() {
  static std::string folder;
  return folder;
}

bool IsPrivateFolder(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

std::string TempBase() {
  std::string base = TempBaseOverride();
  if (base.empty()) {
    const char *env = std::getenv("TMPDIR");
    base = env != nullptr && env[0] == '/' ? env : "/tmp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// The private folder as a host path; empty with the last error when none can be had.
std::string PrivateHostFolder() {
  std::lock_guard<std::mutex> lock(TempMutex());
  std::string &cache = TempFolderCache();
  if (!cache.empty() && IsPrivateFolder(cache)) return cache;
  cache.clear();
  std::string base = TempBase();
  std::string prefix = (base == "/" ? std::string() : base) + "/custrel-" +
                       std::to_string(static_cast<unsigned long>(::geteuid()));
  if (::mkdir(prefix.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder is the user's alone either way.
    ::chmod(prefix.c_str(), 0700);
  } else if (errno != EEXIST) {
    SetLastError(Win32ErrorFromErrno(errno));
    return std::string();
  }
  if (IsPrivateFolder(prefix)) {
    cache = prefix;
    return cache;
  }
  // The name belongs to someone else or is no private folder: take a fresh one.
  std::string pattern = prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    SetLastError(Win32ErrorFromErrno(errno));
    return std::string();
  }
  ::chmod(pattern.c_str(), 0700);
  cache = pattern;
  return cache;
}

}  // namespace

// ---- command lines ----

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i >= n) return words;

  // The program: no escapes.
  std::u16string program;
  if (line[i] == u'"') {
    ++i;
    while (i < n && line[i] != u'"') program += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(line[i])) program += line[i++];
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string word;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (!quoted && IsBlank(c)) break;
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && line[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          word.append(count / 2, u'\\');
          if (count % 2 != 0) {
            word += u'"';
            ++i;
          }
          // An even count leaves the quote to act as one.
        } else {
          word.append(count, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          word += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// ---- children ----

HANDLE CreateProcessW(const char16_t *commandLine, const ProcessStartup &startup,
                      DWORD *processId) {
  if (commandLine == nullptr) {
    CollectOrphans();
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateProcessWithArguments(SplitCommandLine(commandLine), startup, processId);
}

HANDLE CreateProcessWithArguments(const std::vector<std::u16string> &words,
                                  const ProcessStartup &startup, DWORD *processId,
                                  const std::vector<std::string> &environmentOverrides) {
  CollectOrphans();
  if (words.empty() || words[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }

  // A program with a folder part is a path of the engine; a bare name is looked for in PATH.
  const std::u16string &program = words[0];
  const bool hasFolder = program.find_first_of(u"\\/:") != std::u16string::npos;
  std::string hostProgram;
  if (hasFolder) {
    if (!ToHostPath(program, hostProgram)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return nullptr;
    }
  } else {
    hostProgram = NameToHost(program);
  }

  std::vector<std::string> arguments;
  arguments.reserve(words.size());
  arguments.push_back(hostProgram);
  for (size_t k = 1; k < words.size(); ++k) arguments.push_back(NameToHost(words[k]));
  std::vector<char *> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnRecords records;
  int rc = posix_spawn_file_actions_init(&records.actions);
  records.haveActions = rc == 0;
  if (rc == 0) {
    rc = posix_spawnattr_init(&records.attributes);
    records.haveAttributes = rc == 0;
  }
  if (rc == 0) {
    if ((startup.flags & STARTF_USESTDHANDLES) != 0) {
      rc = PlaceStandard(&records.actions, startup.stdInput, 0, O_RDONLY);
      if (rc == 0) rc = PlaceStandard(&records.actions, startup.stdOutput, 1, O_WRONLY);
      if (rc == 0) rc = PlaceStandard(&records.actions, startup.stdError, 2, O_WRONLY);
    } else {
      // The caller's output and error; no input, so that a reader sees its end at once.
      rc = PlaceStandard(&records.actions, -1, 0, O_RDONLY);
    }
  }
  // Nothing beyond the three standard descriptors reaches the child, not even descriptors that
  // the host left inheritable.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&records.actions, 3);
  if (rc == 0) {
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    rc = posix_spawnattr_setflags(&records.attributes, POSIX_SPAWN_SETPGROUP |
                                                           POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&records.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&records.attributes, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&records.attributes, &defaults);
  }
  if (rc != 0) {
    SetLastError(Win32ErrorFromErrno(rc));
    return nullptr;
  }

  // The caller's environment, with the overrides in place of the variables they name.
  std::vector<char *> envp;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool replaced = std::any_of(environmentOverrides.begin(), environmentOverrides.end(),
                                      [&](const std::string &o) {
                                        const size_t eq = o.find('=');
                                        return eq != std::string::npos && variable.size() > eq &&
                                               variable.compare(0, eq + 1, o, 0, eq + 1) == 0;
                                      });
    if (!replaced) envp.push_back(*entry);
  }
  for (const std::string &o : environmentOverrides) envp.push_back(const_cast<char *>(o.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = hasFolder ? posix_spawn(&pid, hostProgram.c_str(), &records.actions, &records.attributes,
                               argv.data(), envp.data())
                 : posix_spawnp(&pid, hostProgram.c_str(), &records.actions, &records.attributes,
                                argv.data(), envp.data());
  if (rc != 0) {
    SetLastError(SpawnError(rc));
    return nullptr;
  }
  // The child is not collected yet, so its id still names it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto *object = new ProcessObject(pid, pidfd);
  if (processId != nullptr) *processId = static_cast<DWORD>(pid);
  return object->AsHandle();
}

BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode) {
  ProcessObject *object = ProcessFromHandle(process);
  if (object == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->TryCollect();
  *exitCode = object->ExitCode();
  return TRUE;
}

BOOL KillProcessGroup(HANDLE process) {
  ProcessObject *object = ProcessFromHandle(process);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // While the child is not collected its id, and so its group's id, is not given to anyone else.
  if (object->IsComplete()) return TRUE;
  const bool group = ::kill(-object->pid(), SIGKILL) == 0;
  // A child that left its group (setsid) is still killed itself.
  const bool child = ::kill(object->pid(), SIGKILL) == 0;
  if (group || child || errno == ESRCH) return TRUE;
  SetLastError(Win32ErrorFromErrno(errno));
  return FALSE;
}

int CreateInputPipe(std::string_view bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return -1;
  }
  // The child is not running yet: a write that would wait for it fails instead of hanging.
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  // More than the pipe holds (EAGAIN, or a write that took nothing) is a buffer too small.
  const int written = WriteFully(ends[1], bytes.data(), bytes.size());
  DWORD error = written == 0                          ? ERROR_SUCCESS
                : written == EAGAIN || written == EIO ? ERROR_INSUFFICIENT_BUFFER
                                                      : Win32ErrorFromErrno(written);
  ::close(ends[1]);
  if (error == ERROR_SUCCESS && ends[0] <= 2) {
    // Keep the standard numbers free, so that placing the child's three never overlaps.
    const int moved = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) error = Win32ErrorFromErrno(errno);
    ::close(ends[0]);
    ends[0] = moved;
  }
  if (error != ERROR_SUCCESS) {
    if (ends[0] >= 0) ::close(ends[0]);
    SetLastError(error);
    return -1;
  }
  return ends[0];
}

ProgramRun RunProgram(const std::vector<std::string> &arguments, bool collect, DWORD timeoutMs) {
  ProgramRun result;
  std::vector<std::u16string> words;
  for (const std::string &a : arguments) words.push_back(NameFromHost(a));
  int pipeEnds[2] = {-1, -1};
  ProcessStartup startup;
  startup.flags = STARTF_USESTDHANDLES;
  if (collect) {
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
    startup.stdOutput = pipeEnds[1];
  }
  HANDLE process = CreateProcessWithArguments(words, startup, nullptr);
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  if (process == nullptr) {
    if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
    return result;
  }
  result.started = true;
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  if (pipeEnds[0] >= 0) {
    char buffer[4096];
    for (;;) {
      const uint64_t now = MonotonicMs();
      if (now >= deadline) break;
      pollfd p{pipeEnds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (result.output.size() < kMaxProgramOutput)
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeEnds[0]);
  }
  const uint64_t now = MonotonicMs();
  const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (WaitForSingleObject(process, left) != WAIT_OBJECT_0) {
    KillProcessGroup(process);
    WaitForSingleObject(process, INFINITE);
  } else {
    result.ended = true;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code)) result.exitCode = code;
  CloseHandle(process);
  return result;
}

// ---- temporary files ----

std::u16string GetPrivateTempFolder() {
  std::string folder = PrivateHostFolder();
  if (folder.empty()) return std::u16string();
  std::u16string windows = FromHostPath(folder);
  if (windows.empty() || windows.back() != u'\\') windows += u'\\';
  return windows;
}

int CreateExclusiveFile(const char16_t *windowsPath) {
  std::string host;
  if (windowsPath == nullptr || *windowsPath == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!ToHostPath(windowsPath, host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(errno));
    return -1;
  }
  if (fd <= 2) {
    // Keep the standard numbers free, so that placing the child's three never overlaps.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) {
      ::unlink(host.c_str());
      SetLastError(Win32ErrorFromErrno(err));
      return -1;
    }
    fd = moved;
  }
  return fd;
}

void CloseExclusiveFile(int fd) {
  if (fd >= 0) ::close(fd);
}

void SetPrivateTempBase(const char *hostFolder) {
  std::lock_guard<std::mutex> lock(TempMutex());
  TempBaseOverride() = hostFolder != nullptr ? hostFolder : "";
  TempFolderCache().clear();
}

}  // namespace custrel::platform
