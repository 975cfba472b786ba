// The names of the automatic update's files, and the start of a program of the update. The
// update's downloaders fetch through the network clients, and the engine's catalog-name parser
// tells an update log from an archive, so the names stand on the network floor, below the engine.
//
// The update's files lie in the library's data folder (GetFNFromSessionBackupHome's folder: the
// program folder here is the shared object's own, no place for data): the dated update folders
// "AutomaticUpdate_YYYYMMDD_hhmmss" (local time), each made only from an archive whose signature
// was checked; beside each its log, the folder's name followed by ".log" (".sent" is appended to
// a log's name once it was sent); files "AutomaticUpdate_YYYYMMDD_hhmmss.dat" go out with the
// logs; and "upgrade.cfg", which the library only names. The programs of the update (its
// installer) lie in the program folder.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CUSTREL_API CUpgradeUtil {
 public:
  CUpgradeUtil() = default;
  CUpgradeUtil(const CUpgradeUtil &) = default;
  // The class holds nothing: assignment copies nothing.
  CUpgradeUtil &operator=(const CUpgradeUtil &) { return *this; }

  // The folder that holds the update folders and logs, with a final '\' (made when missing).
  static KString GetFilesFolder();
  // That folder followed by "AutomaticUpdate_%04u%02u%02u_%02u%02u%02u" of the time.
  static KString GetFolderName(const SYSTEMTIME &time);
  // That folder followed by "upgrade.cfg".
  static KString GetConfigFileName();
  // Nonzero for a name of at least 21 characters that begins with "AutomaticUpdate_" and ends
  // with ".log" (without regard to case).
  static int IsLogFileName(const char16_t *name);
  // Appends the full paths of the waiting logs ("AutomaticUpdate_????????_??????.log") and then
  // of the ".dat" files of that pattern, sorts the whole array without regard to case (the order
  // of their dates) and returns its size.
  static unsigned int GetLogFiles(KStringArray &files);
  // Appends the full paths of the pending update folders ("AutomaticUpdate_????????_??????"),
  // sorts the whole array the same way and returns its size.
  static unsigned int GetPendingFolders(KStringArray &folders);
  // Starts the application with the arguments and does not wait: the application is the
  // program itself, never split or searched for, and the arguments are split into words by the
  // Windows rules (no shell sees them). 0 when the application file does not exist or could not
  // be started, 1 when it was started.
  static int RunApplication(const char16_t *application, const char16_t *arguments);
};
