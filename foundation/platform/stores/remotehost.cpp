/*
 * Lets a declared remote computer stand on this machine, with its services running as local child
 * processes, and copies files by way of a temporary beside the target. AddLocalRemoteHost hands
 * the service layer a RemoteMachine and one behaviour for all services of that computer; each
 * start, stop or status query then arrives in Behave, which finds the Host by its key and starts,
 * ends or polls the program. The hosts sit in one table behind this layer's mutex. The service
 * layer calls Behave with its own lock held, so code here must release this mutex before it calls
 * the service layer, or two threads could deadlock.
 */
#include "foundation/platform/stores/remotehost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/casemap.h"
#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/waitable.h"

namespace custrel::platform {

namespace {

// Folds unit by unit, so the length never changes. The results are the keys of hosts and programs,
// so a lookup has to fold its name in the same way.
std::u16string Upper(std::u16string text) {
  const char16_t *table = UpperCaseTable();
  for (char16_t &c : text) c = table[c];
  return text;
}

// Strips leading slashes of both kinds: "\\HOST" and "HOST" both give "HOST", and null gives an
// empty name, which the callers refuse or do not find.
std::u16string Plain(const char16_t *name) {
  std::u16string n = name != nullptr ? name : u"";
  size_t i = 0;
  while (i < n.size() && (n[i] == u'\\' || n[i] == u'/')) ++i;
  return n.substr(i);
}

// One program that a service of a declared computer runs.
struct Program {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Held through a unique_ptr so that its address stays put: the service layer keeps a pointer to
// machine, and the Host must outlive that registration.
struct Host {
  std::u16string name;
  LocalRemoteHost declared;
  RemoteMachine machine;
  std::map<std::u16string, Program> programs;  // by upper-cased service name
};

struct State {
  std::mutex mutex;
  std::map<std::u16string, std::unique_ptr<Host>> hosts;  // by upper-cased name
  ~State() {
    // The programs end with the process that started them.
    for (auto &host : hosts)
      for (auto &program : host.second->programs) {
        KillProcessGroup(program.second.process);
        CloseHandle(program.second.process);
      }
  }
};

State &S() {
  static State state;
  return state;
}

// Ends the whole process group, then waits up to 10000 ms for the program itself. The handle is
// given up even when the wait runs out, and the entry is then ready for a new start.
void EndProgram(Program &program) {
  if (program.process == nullptr) return;
  KillProcessGroup(program.process);
  WaitForSingleObject(program.process, 10000);
  CloseHandle(program.process);
  program.process = nullptr;
  program.pid = 0;
}

// Asking also tidies up: once the program has ended, its handle is closed and the entry cleared,
// so a later start creates a new process instead of finding a stale one.
bool Running(Program &program) {
  if (program.process == nullptr) return false;
  DWORD code = 0;
  if (GetExitCodeProcess(program.process, &code) && code == STILL_ACTIVE) return true;
  CloseHandle(program.process);
  program.process = nullptr;
  program.pid = 0;
  return false;
}

ServiceAnswer StartProgram(Host &host, const ServiceRequest &request) {
  ServiceAnswer answer;
  // The caller already holds the mutex, so none is taken here. A start of a program that still
  // runs answers success and creates no second process.
  Program &program = host.programs[Upper(request.name)];
  if (Running(program)) {
    answer.state = SERVICE_RUNNING;
    return answer;
  }
  std::vector<std::u16string> arguments = SplitCommandLine(request.binaryPath);
  if (arguments.empty()) {
    answer.error = ERROR_FILE_NOT_FOUND;
    return answer;
  }
  // The start arguments follow the words of the binary path: a path of two words and one start
  // argument give a list of three, the first being the program.
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment = host.declared.environment;
  environment.push_back("CUSTREL_PARENT_PID=" + std::to_string(::getpid()));
  ProcessStartup startup;
  DWORD pid = 0;
  HANDLE process = CreateProcessWithArguments(arguments, startup, &pid, environment);
  if (process == nullptr) {
    answer.error = GetLastError() != 0 ? GetLastError() : ERROR_FILE_NOT_FOUND;
    return answer;
  }
  program.process = process;
  program.pid = pid;
  answer.state = SERVICE_RUNNING;
  return answer;
}

// What a service of the computer does. It runs while the service layer holds its table, so it
// takes only this layer's lock and calls nothing of the service layer.
ServiceAnswer Behave(const std::u16string &key, const ServiceRequest &request) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ServiceAnswer answer;
  auto it = S().hosts.find(key);
  if (it == S().hosts.end()) {
    answer.error = ERROR_SERVICE_NOT_ACTIVE;
    return answer;
  }
  Host &host = *it->second;
  // The index adds an empty entry for a service that was never started; Running then finds no
  // process and a query answers stopped.
  Program &program = host.programs[Upper(request.name)];
  switch (request.kind) {
    case ServiceRequest::Start: return StartProgram(host, request);
    case ServiceRequest::Control:
      // A program here understands no control but a stop, which is carried out by ending its
      // process group.
      if (request.control != SERVICE_CONTROL_STOP) {
        answer.error = ERROR_INVALID_SERVICE_CONTROL;
        return answer;
      }
      EndProgram(program);
      answer.state = SERVICE_STOPPED;
      return answer;
    case ServiceRequest::Query:
      answer.state = Running(program) ? SERVICE_RUNNING : SERVICE_STOPPED;
      return answer;
  }
  return answer;
}

// The name stays in the target's folder, so the later rename does not cross file systems. The
// process id and the counter keep copies apart: process 4321 copying to "/srv/a" first uses
// "/srv/a.copy.4321.1".
std::string Temporary(const std::string &target) {
  static std::atomic<unsigned> counter{0};
  return target + ".copy." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

bool CopyData(int in, int out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take fewer bytes than offered: of 65536 bytes it may take 40000, and the next
    // round offers the other 25536 from where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

BOOL CopyFileW(const char16_t *from, const char16_t *to, BOOL failIfExists) {
  std::string source, target;
  if (from == nullptr || to == nullptr || !ToHostPath(from, source) || !ToHostPath(to, target)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The error is taken before the close, which could change errno. An opened source that is no
    // regular file, such as a folder, gives ERROR_ACCESS_DENIED.
    const DWORD error = in < 0 ? Win32ErrorFromErrno(errno) : ERROR_ACCESS_DENIED;
    if (in >= 0) ::close(in);
    SetLastError(error);
    return FALSE;
  }
  struct stat existing {};
  if (failIfExists && ::lstat(target.c_str(), &existing) == 0) {
    ::close(in);
    SetLastError(ERROR_FILE_EXISTS);
    return FALSE;
  }
  const std::string temporary = Temporary(target);
  const int out =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const DWORD error = Win32ErrorFromErrno(errno);
    ::close(in);
    SetLastError(error);
    return FALSE;
  }
  bool ok = CopyData(in, out);
  DWORD error = ok ? 0 : Win32ErrorFromErrno(errno);
  ::close(in);
  // Sets the mode explicitly because the umask does not apply to fchmod; the mask 0777 drops the
  // set-id and sticky bits.
  if (ok && ::fchmod(out, st.st_mode & 0777) != 0) {
    ok = false;
    error = Win32ErrorFromErrno(errno);
  }
  // A delayed write error may first show at close, so it has to be checked before the rename
  // replaces the target.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = Win32ErrorFromErrno(errno);
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = Win32ErrorFromErrno(errno);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
    return FALSE;
  }
  const DWORD attributes = GetFileAttributesW(from);
  if (attributes != INVALID_ATTRIBUTES) SetFileAttributesW(to, attributes);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool AddLocalRemoteHost(const char16_t *address, const LocalRemoteHost &host) {
  const std::u16string name = Plain(address);
  if (name.empty()) return false;
  // An earlier declaration goes first, so that the service layer drops its pointer into the old
  // Host before that Host is destroyed.
  RemoveLocalRemoteHost(name.c_str());
  const std::u16string key = Upper(name);
  RemoteMachine *machine;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    auto entry = std::make_unique<Host>();
    entry->name = name;
    entry->declared = host;
    entry->machine.user = host.user;
    entry->machine.password = host.password;
    machine = &entry->machine;
    S().hosts[key] = std::move(entry);
  }
  // Registration must precede SetServiceBehavior, which files a behaviour for an unregistered name
  // under the local computer.
  RegisterRemoteMachine(name.c_str(), machine);
  SetServiceBehavior(name.c_str(), nullptr,
                     [key](const ServiceRequest &request) { return Behave(key, request); });
  return true;
}

void RemoveLocalRemoteHost(const char16_t *address) {
  const std::u16string name = Plain(address);
  if (name.empty()) return;
  std::unique_ptr<Host> host;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    auto it = S().hosts.find(Upper(name));
    if (it == S().hosts.end()) return;
  }
  // The service layer forgets the computer first: no behaviour of it runs after this.
  SetServiceBehavior(name.c_str(), nullptr, ServiceBehavior());
  RegisterRemoteMachine(name.c_str(), nullptr);
  {
    // The lock was released for the calls into the service layer, so the entry is looked up again:
    // another thread may have removed it meanwhile.
    std::lock_guard<std::mutex> guard(S().mutex);
    auto it = S().hosts.find(Upper(name));
    if (it == S().hosts.end()) return;
    host = std::move(it->second);
    S().hosts.erase(it);
  }
  // The Host has left the table, so the waits of up to ten seconds for each program happen without
  // the lock.
  for (auto &program : host->programs) EndProgram(program.second);
}

DWORD LocalRemoteServiceProcess(const char16_t *address, const char16_t *service) {
  std::lock_guard<std::mutex> guard(S().mutex);
  auto it = S().hosts.find(Upper(Plain(address)));
  if (it == S().hosts.end()) return 0;
  auto program = it->second->programs.find(Upper(service != nullptr ? service : u""));
  if (program == it->second->programs.end() || !Running(program->second)) return 0;
  return program->second.pid;
}

}  // namespace custrel::platform
