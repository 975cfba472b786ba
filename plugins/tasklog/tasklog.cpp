// custrel-tasklog started|finished LOG TASK PROGRAM
//
// Appends one run of a scheduled task to the scheduler's run log LOG (UTF-16 with FF FE, made
// with mode 0600 when missing), in the scheduler's form:
//   "TASK.job" (PROGRAM)
//   <tab>Started 1/2/2027 10:00:00 AM
// and after the run, from the variables that systemd gives ExecStopPost= (SERVICE_RESULT,
// EXIT_CODE, EXIT_STATUS), either the end with the exit code or an error entry:
//   "TASK.job" (PROGRAM) 1/2/2027 10:05:00 AM ** ERROR **
//   <tab>The reason.
// Writers take turns through the lock file LOG.lock; a log above 1 MiB keeps its newer half,
// rewritten beside and renamed into place. The exit code is 0 when the entry was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/coding.h"
#include "foundation/platform/storefile.h"

namespace pf = custrel::platform;

namespace {

constexpr size_t kMaxLog = 1 << 20;

std::string Variable(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d %s", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, hour, local.tm_min, local.tm_sec,
                local.tm_hour < 12 ? "AM" : "PM");
  return text;
}

// The reason of a failed run, or empty for a run that ended by itself (whatever its exit code).
std::string FailureOf(const std::string &result, const std::string &code,
                      const std::string &status) {
  if (result == "timeout") return "The task was ended: it ran longer than its maximum run time.";
  if (code == "killed" || code == "dumped")
    return "The task was ended by the signal " + status + ".";
  if (code == "exited") {
    const long value = std::strtol(status.c_str(), nullptr, 10);
    if (value == 200) return "The task could not be started: its working folder cannot be entered.";
    if (value == 203) return "The task could not be started: its program cannot be run.";
    if (value == 217) return "The task could not be started: its account does not exist here.";
    if (value > 200 && value <= 243)
      return "The task could not be started (systemd status " + status + ").";
    return {};
  }
  if (!result.empty() && result != "success" && result != "exit-code")
    return "The task could not be run (" + result + ").";
  return {};
}

std::string Entry(const std::string &what, const std::string &task, const std::string &program) {
  const std::string head = "\"" + task + ".job\" (" + program + ")";
  if (what == "started") return head + "\r\n\tStarted " + Now() + "\r\n";
  const std::string code = Variable("EXIT_CODE"), status = Variable("EXIT_STATUS");
  const std::string failure = FailureOf(Variable("SERVICE_RESULT"), code, status);
  if (!failure.empty()) return head + " " + Now() + " ** ERROR **\r\n\t" + failure + "\r\n";
  return head + "\r\n\tFinished " + Now() +
         "\r\n\tResult: The task completed with an exit code of (" +
         (status.empty() ? std::string("0") : status) + ").\r\n";
}

std::string Bytes(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

int Append(const std::string &log, const std::string &entry) {
  DWORD error = 0;
  const int lock = pf::OpenLockFile(log + ".lock", &error);
  if (lock < 0 || pf::LockExclusive(lock) != 0) return 1;
  const int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  int rc = 1;
  if (fd >= 0) {
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (st.st_size == 0) bytes = "\xFF\xFE";
      bytes += Bytes(custrel::Utf8ToUtf16(entry));
      if (size_t(st.st_size) + bytes.size() <= kMaxLog) {
        rc = pf::WriteFully(fd, bytes.data(), bytes.size()) == 0 ? 0 : 1;
      } else {
        // The newer half, from the start of an entry on, behind the byte-order mark.
        std::string old;
        ::lseek(fd, 0, SEEK_SET);
        if (pf::ReadToEnd(fd, old) == 0) {
          size_t from = old.size() / 2 & ~size_t(1);
          while (from + 1 < old.size() &&
                 !(old[from] == '"' && old[from + 1] == 0 && from >= 2 && old[from - 2] == '\n'))
            from += 2;
          const std::string kept =
              "\xFF\xFE" + old.substr(from) + bytes.substr(st.st_size == 0 ? 2 : 0);
          const size_t slash = log.rfind('/');
          rc = pf::ReplaceFileWith(log, slash == std::string::npos ? "." : log.substr(0, slash),
                                   kept) == 0
                   ? 0
                   : 1;
        }
      }
    }
    ::close(fd);
  }
  ::close(lock);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 ||
      (std::strcmp(argv[1], "started") != 0 && std::strcmp(argv[1], "finished") != 0)) {
    std::fprintf(stderr, "usage: custrel-tasklog started|finished LOG TASK PROGRAM\n");
    return 2;
  }
  return Append(argv[2], Entry(argv[1], argv[3], argv[4]));
}
