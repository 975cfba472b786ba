/*
 * Works out where the database and SharePoint command-line tools are. A stored setting comes
 * first; SQL Server's tool is then sought through the registry and SharePoint's through the
 * installed hooks, whose pointer is the state shared here. An empty path means that no tool is
 * known.
 */
#include <atomic>

#include "connectors/toolpaths_internal.h"
#include "connectors/toolrunner.h"
#include "foundation/fileutil.h"
#include "foundation/registry.h"
#include "foundation/settings.h"

const KString CSQLPLUSPathResolver::REGNAME = u"ISQL_PATH";
const KString CMSSQLUtilPathResolver::REGNAME = u"SQLPLUS_PATH";
const KString CSTSADMPathResolver::REGNAME = u"STSADM_PATH";

namespace {

std::atomic<const SharePointToolHooks *> g_sharePointHooks{nullptr};

KString Setting(const KString &name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
}

// The folder's tool: the first of the names that exists, else the folder.
KString ToolInFolder(KString folder) {
  // The folder must not be empty, as its last character is read; GetPath returns before this call
  // when the registry value is empty.
  if (folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
  for (const char16_t *name : {u"osql.exe", u"isql.exe"}) {
    const KString path = folder + name;
    if (IsFileExist(path)) return path;
  }
  return folder;
}

}  // namespace

void SetSharePointToolHooks(const SharePointToolHooks *hooks) { g_sharePointHooks = hooks; }
const SharePointToolHooks *GetSharePointToolHooks() { return g_sharePointHooks; }

// Returned without a check that the file exists; when it is empty, the runner tries the instance's
// Linux home.
KString CSQLPLUSPathResolver::GetPath() { return Setting(REGNAME); }

KString CMSSQLUtilPathResolver::GetPath() {
  const KString setting = Setting(REGNAME);
  if (!setting.IsEmpty() && IsFileExist(setting)) return setting;
  CMSSQLRegKey key;
  // Without the registry key the setting goes back even though its file is missing, so the
  // runner's "not found" message can name it.
  if (key.hKey == nullptr) return setting;
  constexpr int kPathChars = 260;
  char16_t buffer[kPathChars + 1] = {};
  if (ruGetValue(key, u"Path", buffer, sizeof(buffer)) == 0 || buffer[0] == 0) return KString();
  return ToolInFolder(KString(buffer));
}

KString CSTSADMPathResolver::GetPath() {
  const KString setting = Setting(REGNAME);
  if (!setting.IsEmpty() && IsFileExist(setting)) return setting;
  const SharePointToolHooks *hooks = GetSharePointToolHooks();
  if (hooks == nullptr) return KString();
  // IsAvailable goes first because it is the call that looks for the tool.
  return hooks->IsAvailable() != 0 ? hooks->GetToolPath() : KString();
}

int CSQLToolRunner::IsSharePointAPIAvailable() {
  const KString path = CSTSADMPathResolver::GetPath();
  const SharePointToolHooks *hooks = GetSharePointToolHooks();
  if (hooks == nullptr) return 0;
  // The hooks get the path before they are asked, so a configured tool is known to them by then.
  if (!path.IsEmpty()) hooks->SetToolPath(path);
  return hooks->IsAvailable();
}
