/*
 * Runs command lines as child processes, either started and left alone or run to their end with
 * their output captured. Execute ties three temporary files to the child's standard streams,
 * waits, reads two of them back into the caller's arrays and then queues all their names for
 * deletion. Names that cannot be deleted stay in a process-wide list under a lock, and later runs
 * try them again. Results are 1 or 0, with the last error telling a failed start, a time-out and
 * an unexpected exit code apart.
 */
#include "foundation/processstarter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "foundation/fileapi.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"
#include "foundation/platform/thread.h"
#include "foundation/platform/waitable.h"

namespace pf = custrel::platform;

namespace {

constexpr int kMaxLine = 10240;
constexpr int kMaxNameTries = 1000;
// How often a run with a time-out looks at its child.
constexpr uint32_t kTimeoutStepMs = 10;

// The pending temporary files and their lock.
KStringArray &PendingFiles() {
  static KStringArray files;
  return files;
}
// Must be held for every use of PendingFiles, since runs on several threads share the list.
CLockSemaphore &PendingLock() {
  static CLockSemaphore lock;
  return lock;
}

// Sets apart names made by one thread within the same clock tick. Only uniqueness matters, so
// relaxed order is enough.
std::atomic<uint32_t> g_tempSequence{0};

// One temporary file of a run: a fresh name in the user's private temporary folder, created
// exclusively. On failure the descriptor is -1 and the last error says why.
struct TempFile {
  KString name;
  int fd = -1;

  // name is filled in only once the file exists, so an empty name later tells Execute that there
  // is nothing to delete.
  bool Create(const KString &folder) {
    if (folder.IsEmpty()) return false;
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
      const uint64_t stamp = static_cast<uint64_t>(pf::WallTicks());
      const uint32_t sequence = g_tempSequence.fetch_add(1, std::memory_order_relaxed) + 1;
      KString candidate;
      candidate.Format(u"%s%s_%I64u_%u_%u.tmp", folder, u"bv", stamp, pf::GetCurrentThreadId(),
                       sequence);
      fd = pf::CreateExclusiveFile(candidate);
      if (fd >= 0) {
        name = candidate;
        return true;
      }
      // Only a name clash is worth another try with a new sequence number; other errors end the
      // search with the last error kept.
      if (pf::GetLastError() != pf::ERROR_FILE_EXISTS) return false;
    }
    return false;
  }

  // Gives up the descriptor but keeps the name, by which the file is read back and deleted.
  void Close() {
    pf::CloseExclusiveFile(fd);
    fd = -1;
  }
};

// Waits for the child; with a time-out, kills its process group when the time is up. True when
// the child ended by itself.
bool WaitForChild(HANDLE process, DWORD timeoutMs) {
  if (timeoutMs == CProcessStarter::kNoTimeout) {
    pf::WaitForSingleObject(process, pf::INFINITE);
    return true;
  }
  const uint64_t start = pf::MonotonicMs();
  for (;;) {
    // The child is tested before the clock, so one that ends just as the time runs out still
    // counts as ended by itself.
    if (pf::WaitForSingleObject(process, 0) == pf::WAIT_OBJECT_0) return true;
    const uint64_t elapsed = pf::MonotonicMs() - start;
    if (elapsed >= timeoutMs) break;
    // The last sleep is cut to the time left: with a time-out of 25 ms and 20 ms elapsed, it is 5
    // ms and not 10.
    pf::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(kTimeoutStepMs, timeoutMs - elapsed)));
  }
  pf::KillProcessGroup(process);
  // Waits for the killed child's end, so that its exit code and files are read only after it is
  // gone.
  pf::WaitForSingleObject(process, pf::INFINITE);
  return false;
}

// A result of 1 means only that the child was started; its handle is closed at once and its exit
// code is not collected.
int StartDetached(const char16_t *commandLine, int hidden) {
  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESHOWWINDOW;
  startup.showWindow = hidden != 0 ? pf::SW_HIDE : pf::SW_SHOW;
  HANDLE process = pf::CreateProcessW(commandLine, startup, nullptr);
  if (process == nullptr) return 0;
  pf::CloseHandle(process);
  return 1;
}

}  // namespace

int CProcessStarter::Start(const char16_t *commandLine, int hidden) {
  return StartDetached(commandLine, hidden);
}

int CProcessStarter::Start(const char16_t *application, const char16_t *arguments, int hidden) {
  KString commandLine;
  // The quotes keep a path with spaces in one piece: application C:\My App\a.exe with arguments -x
  // gives "C:\My App\a.exe" -x. The arguments go in unchanged, so the caller quotes them where
  // needed.
  commandLine.Format(u"\"%s\" %s", application != nullptr ? application : u"",
                     arguments != nullptr ? arguments : u"");
  return StartDetached(commandLine, hidden);
}

int CProcessStarter::Execute(const char16_t *commandLine, KStringArray &output,
                             KStringArray &errors, int hidden, int expectedExitCode,
                             DWORD timeoutMs) {
  // Files that earlier runs could not delete go first.
  CleanTemporaryFiles();
  const KString folder = pf::GetPrivateTempFolder().c_str();
  TempFile out;
  TempFile in;
  TempFile err;
  // A file that cannot be made does not stop the run: its descriptor stays -1, and the reading
  // below skips that stream.
  out.Create(folder);
  in.Create(folder);
  err.Create(folder);

  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESHOWWINDOW | pf::STARTF_USESTDHANDLES;
  startup.showWindow = hidden != 0 ? pf::SW_HIDE : pf::SW_SHOWNORMAL;
  startup.stdInput = in.fd;
  startup.stdOutput = out.fd;
  startup.stdError = err.fd;

  pf::SetLastError(pf::ERROR_SUCCESS);
  HANDLE process = pf::CreateProcessW(commandLine, startup, nullptr);
  // Saved at once, because the file work below may overwrite the last error before it is reported.
  const DWORD startError = pf::GetLastError();

  // Stays in place when no exit code can be had.
  DWORD exitCode = 0xFFFFFFFF;
  bool endedByItself = true;
  if (process != nullptr) {
    endedByItself = WaitForChild(process, timeoutMs);
    DWORD code = 0;
    if (pf::GetExitCodeProcess(process, &code)) exitCode = code;
    pf::CloseHandle(process);
  }

  in.Close();
  // Output is read after a time-out as well, so the caller gets what the child wrote before it was
  // killed.
  if (err.fd >= 0) {
    err.Close();
    errors.ReadFromFile(err.name, kMaxLine, 1, CHARSET_ANSI);
  }
  if (out.fd >= 0) {
    out.Close();
    output.ReadFromFile(out.name, kMaxLine, 1, CHARSET_ANSI);
  }

  {
    // The enclosing block ends this guard before CleanTemporaryFiles takes the same lock itself.
    CLockGuard<CLockSemaphore> guard(PendingLock());
    KStringArray &pending = PendingFiles();
    for (const TempFile *file : {&out, &in, &err}) {
      if (!file->name.IsEmpty()) pending.Add(file->name);
    }
  }
  CleanTemporaryFiles();

  if (process == nullptr) {
    pf::SetLastError(startError);
    return 0;
  }
  if (!endedByItself) {
    pf::SetLastError(pf::ERROR_TIMEOUT);
    return 0;
  }
  // -1 accepts whatever exit code comes. Otherwise a mismatch is reported as an offset error: exit
  // code 3 where 0 was expected sets kExitCodeErrorBase + 3.
  if (expectedExitCode != -1 && exitCode != static_cast<DWORD>(expectedExitCode)) {
    pf::SetLastError(exitCode + kExitCodeErrorBase);
    return 0;
  }
  return 1;
}

int CProcessStarter::Execute(const char16_t *commandLine, int hidden) {
  // The captured text is dropped with these arrays, and -1 leaves the exit code unchecked.
  KStringArray output;
  KStringArray errors;
  return Execute(commandLine, output, errors, hidden, -1);
}

void CProcessStarter::CleanTemporaryFiles() {
  CLockGuard<CLockSemaphore> guard(PendingLock());
  KStringArray &pending = PendingFiles();
  // Runs backwards because RemoveAt closes the gap: removing entry 1 of 3 moves entry 2 down,
  // which has already been tried.
  for (int i = pending.GetSize() - 1; i >= 0; --i) {
    // Through the file layer, which keeps a read-only file; a file that is no longer there
    // needs no further try.
    if (CFileAPI::remove_file(pending[i]) == 0 || errno == ENOENT) pending.RemoveAt(i, 1);
  }
}
