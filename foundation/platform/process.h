// Child processes and the private temporary files they write into.
//
// A child is started with posix_spawn, never through a shell. Its command line is split into
// arguments by the Windows rules (SplitCommandLine); the first word, the program, goes through the
// path map when it names a path, and is searched for in PATH when it is a bare name. Only the
// three standard descriptors reach the child, whatever else the process holds open. Every child
// leads a process group of its own, so that KillProcessGroup ends it with everything it started.
//
// A child's handle is a waitable object (waitable.h): WaitForSingleObject waits for its end as
// often as callers like, GetExitCodeProcess reads its exit code, CloseHandle gives the handle up.
// A child whose handle is closed while it still runs is collected later, so that no finished
// child lingers for long.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/waitable.h"
#include "foundation/wintypes.h"

namespace custrel::platform {

// Window display values and start-up flags of the Windows start-up record. There are no windows
// here: the display value is taken and ignored.
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;
constexpr WORD SW_SHOW = 5;
constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// The exit code of a child that a signal ended: 128 plus the signal's number, as shells report it.
constexpr DWORD kSignalExitBase = 128;

// Splits a command line into its words by the rules of the Windows command-line parser:
//   - the first word, the program, ends at the next blank or tab, or, when it starts with '"',
//     at the next '"'; backslashes in it are ordinary characters;
//   - the other words are separated by blanks and tabs outside quotes; '"' opens and closes a
//     quoted part; inside a quoted part "" stands for one '"';
//   - 2n backslashes before a '"' give n backslashes and the '"' acts as a quote; 2n+1 backslashes
//     before a '"' give n backslashes and a literal '"'; backslashes elsewhere are literal.
// Blanks before the program are skipped. An empty line gives no words.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

struct ProcessStartup {
  DWORD flags = 0;  // STARTF_USESHOWWINDOW, STARTF_USESTDHANDLES
  WORD showWindow = SW_SHOWNORMAL;
  // With STARTF_USESTDHANDLES: the descriptors that become the child's standard input, output
  // and error (-1: the null device). Without it the child reads from the null device and writes
  // to the caller's standard output and error.
  int stdInput = -1;
  int stdOutput = -1;
  int stdError = -1;
};

// Starts the command line as a child with the caller's environment and current folder. Returns
// the child's handle (and its process id in *processId when that is not null), or null with the
// last error: ERROR_FILE_NOT_FOUND for a program that does not exist (or an empty line),
// ERROR_PATH_NOT_FOUND for a path the path map cannot place, ERROR_ACCESS_DENIED for a file that
// may not be run, ERROR_BAD_EXE_FORMAT for a file that is no program.
HANDLE CreateProcessW(const char16_t *commandLine, const ProcessStartup &startup, DWORD *processId);

// Starts the program with exactly these arguments (the first is the program, placed as in
// CreateProcessW); nothing is split or unquoted, so no argument can turn into several. Each entry
// of environmentOverrides ("NAME=value") replaces that variable of the caller's environment for
// the child, or adds it. Results and errors as for CreateProcessW.
HANDLE CreateProcessWithArguments(const std::vector<std::u16string> &arguments,
                                  const ProcessStartup &startup, DWORD *processId,
                                  const std::vector<std::string> &environmentOverrides = {});

// A pipe whose read end becomes a child's standard input: the bytes are written into it at once
// and the write end is closed, so the child reads them and then its end. The read end
// (close-on-exec; the caller closes it with CloseExclusiveFile once the child started), or -1
// with the last error; ERROR_INSUFFICIENT_BUFFER when the bytes do not fit into the pipe.
int CreateInputPipe(std::string_view bytes);

// The child's exit code, or STILL_ACTIVE while it runs; FALSE for a handle that is no child's.
// A child ended by a signal has kSignalExitBase plus the signal's number; a child whose end could
// not be observed (something else collected it) has 0xFFFFFFFF.
BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode);

// Kills the child's process group (the child and what it started that stayed in its group).
// TRUE when the signal was sent or the child has ended already.
BOOL KillProcessGroup(HANDLE process);

// What became of a program run by RunProgram.
struct ProgramRun {
  bool started = false;
  bool ended = false;  // false: killed after the time-out
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // its standard output, when collected (at most kMaxProgramOutput bytes)
};
constexpr size_t kMaxProgramOutput = 1 << 20;

// Runs the program with exactly these arguments (UTF-8; placed as in CreateProcessWithArguments)
// and waits for its end, collecting its standard output when asked; a program still running
// after timeoutMs has its process group killed.
ProgramRun RunProgram(const std::vector<std::string> &arguments, bool collect, DWORD timeoutMs);

// ---- temporary files ----

// The user's private folder for temporary files, in Windows form with a trailing '\': the folder
// "custrel-<uid>" below $TMPDIR (or /tmp), made with mode 0700. When that name is taken by
// something that is not a folder of this user with mode 0700, the process uses a fresh folder
// made by mkdtemp instead. Empty with the last error when no folder can be had.
std::u16string GetPrivateTempFolder();

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), open for reading and
// writing and close-on-exec. Returns its descriptor (never one of the standard three), or -1 with
// the last error (ERROR_FILE_EXISTS when the name is taken).
int CreateExclusiveFile(const char16_t *windowsPath);

// Closes a descriptor of CreateExclusiveFile.
void CloseExclusiveFile(int fd);

// Makes the private folder below the given host folder from now on (nullptr: $TMPDIR or /tmp
// again). For tests.
void SetPrivateTempBase(const char *hostFolder);

}  // namespace custrel::platform
