// CCDPToolAPI: what the host needs to manage the product's continuous-data-protection program,
// a separate program that runs in the user's session: its paths, its start at log-on, the test
// whether it runs, and its start.
//
// The program is "custrel-cdp" of the program folder; its settings "cdp.ini" and its log
// "cdp.log" lie in the data folder. Its start at log-on is the current user's value of
// "Software\Microsoft\Windows\CurrentVersion\Run" in the registry store, named by product
// constant -22, and holding the program's path in quotes (so that a path with blanks cannot
// start another program); since nothing reads that key here, the same start is written as an
// XDG autostart entry, "custrel-cdp.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart), which the desktop session runs at log-on. The program holds the
// named lock "OrvantaCDPToolRunLock" ("Local") while it runs; the library only tests it.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"

class CUSTREL_API CCDPToolAPI {
 public:
  static const char16_t *const PROGRAM_FILE;    // "custrel-cdp"
  static const char16_t *const RUN_KEY;         // "Software\Microsoft\Windows\CurrentVersion\Run"
  static const char16_t *const AUTOSTART_FILE;  // "custrel-cdp.desktop"

  CCDPToolAPI() = default;
  CCDPToolAPI(const CCDPToolAPI &) = default;
  // The class holds nothing: assignment copies nothing.
  CCDPToolAPI &operator=(const CCDPToolAPI &) { return *this; }

  // The program file's full path.
  static KString GetPath();
  // The full paths of "cdp.ini" and "cdp.log" (the data folder is made when missing).
  static KString GetIniFileName();
  static KString GetLogFileName();
  // "OrvantaCDPToolRunLock".
  static KString GetRunLockName();
  // The autostart entry's full path; empty when the user has no configuration folder.
  static KString GetAutostartEntryName();
  // 1 when the run lock cannot be taken at once (the program holds it), else 0.
  static int IsRunning();
  // With update 0: on becomes 1 when the start at log-on is on (the Run value holds the
  // program's path in quotes, or, as earlier releases wrote it, bare, which is then written in
  // quotes), else 0; an autostart entry that is missing while the start is on is written.
  // Otherwise switches the start on or off as on says (the Run value and the autostart entry).
  // 0, with on unchanged, when the program file does not exist, the key cannot be opened or a
  // change cannot be written; else 1.
  static int UpdateAutoStartupKey(int update, int &on);
  // Starts the program with the arguments (split by the Windows rules; null: none) when it does
  // not run and mode is 0; its result (1 when started). 1 without a start when it runs already
  // or mode is not 0; 0 when the program file does not exist.
  static int Run(int mode, const char16_t *arguments);
};
