#include "services/upgradestarter.h"

#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"
#include "net/upgradeutil.h"

const char16_t *const CUpgradeStarter::INSTALLER_FILE = u"custrel-upgrade";
const char16_t *const CUpgradeStarter::REPLACEMENT_FILE = u"custrel-upgrade_new";

namespace {

// The command-line prefixes that forbid a start.
constexpr const char16_t *kNoStartPrefixes[] = {u"/BLIND_SETUP:"};

bool ForbidsStart(const char16_t *commandLine) {
  if (commandLine == nullptr) return false;
  for (const char16_t *prefix : kNoStartPrefixes) {
    const unsigned length = static_cast<unsigned>(KString::SafeStrlen(prefix));
    if (CompareStringsNoCaseLen(commandLine, prefix, length) == 0) return true;
  }
  return false;
}

// Whether a waiting update folder holds the replacement as it stands.
bool CameFromUpdate(const KString &replacement, const KStringArray &pending) {
  const KString name = GetShortFileName(replacement);
  for (int i = 0; i < pending.GetSize(); ++i) {
    KString copy = pending.GetAt(i);
    copy += u'\\';
    copy += name;
    if (IsFileExist(copy) != 0 && CompareFiles(copy, replacement, 0) != 0) return true;
  }
  return false;
}

}  // namespace

int CUpgradeStarter::Start(const char16_t *commandLine) {
  if (ForbidsStart(commandLine)) return 0;
  const KString installer = GetProgramFolderFileName(INSTALLER_FILE);
  const KString replacement = GetProgramFolderFileName(REPLACEMENT_FILE);
  KStringArray pending;
  CUpgradeUtil::GetPendingFolders(pending);
  // One move that replaces the installer only once it worked: a failed swap leaves the
  // installer as it was (and the replacement waiting), never no installer at all. Both ends of
  // the swap are checked: when the replacement is still there or the installer is not, the old
  // installer would run an update meant for the new one, so nothing starts and the next start
  // tries again.
  if (IsFileExist(replacement) != 0 && CameFromUpdate(replacement, pending)) {
    const int moved = DoMoveFile(replacement, installer);
    if (moved == 0 || IsFileExist(replacement) != 0 || IsFileExist(installer) == 0) return 0;
  }
  if (pending.GetSize() == 0) return 0;
  return CUpgradeUtil::RunApplication(installer, commandLine != nullptr ? commandLine : u"");
}
