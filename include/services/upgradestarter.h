// CUpgradeStarter: what the host calls with its own command line to hand over to the product's
// update installer once an update folder waits (the folders: net/upgradeutil.h). The installer
// is the program "custrel-upgrade" of the program folder; a copy "custrel-upgrade_new" beside it
// takes its place first, but only when a waiting update folder (made only from an archive whose
// signature was checked) holds the same file, byte for byte: a replacement of unknown origin is
// left where it is. A swap that fails starts nothing (the old installer would run an update
// meant for the new one). The starter neither deletes nor changes the update folders: that is
// the installer's business.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"

class CUSTREL_API CUpgradeStarter {
 public:
  static const char16_t *const INSTALLER_FILE;  // "custrel-upgrade"
  // The installer's name with "_new" inserted before its extension (it has none here).
  static const char16_t *const REPLACEMENT_FILE;  // "custrel-upgrade_new"

  CUpgradeStarter() = default;
  CUpgradeStarter(const CUpgradeStarter &) = default;
  // The class holds nothing: assignment copies nothing.
  CUpgradeStarter &operator=(const CUpgradeStarter &) { return *this; }

  // Nonzero when the installer was started with the command line as its arguments. A command
  // line that begins with "/BLIND_SETUP:" (without regard to case) starts nothing.
  static int Start(const char16_t *commandLine);
};
