// CProcessStarter: the one way in which the library runs other programs. A command line is
// either started and left to run, or run to its end with its standard output and standard error
// captured in temporary files and handed back as arrays of lines.
//
// Command lines are split into words by the Windows rules and the program is started directly,
// never through a shell; a program given with a folder goes through the path map, a bare name is
// looked for in PATH. Only the three standard descriptors reach a child.
//
// Temporary files that cannot be deleted when a run ends stay in a list of pending files, which is
// tried again by CleanTemporaryFiles and at the start of every later run.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CUSTREL_API CProcessStarter {
 public:
  // No limit for Execute's wait.
  static constexpr DWORD kNoTimeout = 0xFFFFFFFF;
  // Added to a child's exit code to make the last error of a wrong exit code.
  static constexpr DWORD kExitCodeErrorBase = 1000000;

  CProcessStarter() = default;
  CProcessStarter(const CProcessStarter &) = default;
  // The class holds nothing: assignment copies nothing.
  CProcessStarter &operator=(const CProcessStarter &) { return *this; }

  // Starts the command line and does not wait. The child reads from the null device and writes
  // to the caller's standard output and error. 1 when it was started, else 0 with the last error
  // of the start (ERROR_FILE_NOT_FOUND and the like). hidden chooses the window display value.
  static int Start(const char16_t *commandLine, int hidden);
  // Starts the command line "\"application\" arguments".
  static int Start(const char16_t *application, const char16_t *arguments, int hidden);

  // Runs the command line to its end with an empty standard input and its standard output and
  // error written to temporary files, which are read into output and errors (ANSI text, lines of
  // up to 10,239 characters; each array is emptied first). Returns 1 on success; 0 when the
  // program could not be started (the last error of the start), when expectedExitCode is not -1
  // and the exit code differs (last error kExitCodeErrorBase + exit code), or when timeoutMs
  // milliseconds passed first: the child's process group is then killed, what it wrote is still
  // read, and the last error is ERROR_TIMEOUT (1460). Without a time-out the wait has no limit.
  static int Execute(const char16_t *commandLine, KStringArray &output, KStringArray &errors,
                     int hidden, int expectedExitCode, DWORD timeoutMs = kNoTimeout);
  // Execute with arrays of its own that are thrown away and no exit-code check: 1 when the
  // program was started and ran to its end.
  static int Execute(const char16_t *commandLine, int hidden);

  // Tries again to delete every pending temporary file; those deleted (or gone) leave the list.
  static void CleanTemporaryFiles();
};
