// The Oracle installation of an instance: the Oracle key's folders, or a Linux home from the
// oratab file or the environment.
#include "connectors/oraclehome.h"

#include <string>

#include "connectors/toolrunner.h"
#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/xdg.h"
#include "foundation/registry.h"
#include "foundation/settings.h"

namespace custrel::connectors {

namespace {

namespace pf = custrel::platform;

// The longest line of oratab and orabasetab that is read; longer ones are no entries.
constexpr int kTabLine = 4096;

KString RegistryText(HKEY key, const char16_t *name) {
  char16_t buffer[1024] = {};
  if (key == nullptr || ruGetValue(key, name, buffer, sizeof buffer) == 0) return KString();
  buffer[1023] = 0;
  return KString(buffer);
}

bool EndsWithSeparator(const KString &folder) {
  const int length = folder.GetLength();
  return length > 0 && (folder[length - 1] == u'\\' || folder[length - 1] == u'/');
}

KString WithSeparator(const KString &folder) {
  if (folder.IsEmpty() || EndsWithSeparator(folder)) return folder;
  return folder + (folder[0] == u'/' ? u"/" : u"\\");
}

// The installation registered under the Oracle key: the first sub-key that starts the instance
// gives its "RDBMS_CONTROL", else the main key's "RDBMS80_CONTROL"; ORACLE_BASE is the one of
// the last sub-key looked at. False when there is no key.
bool RegisteredHome(const char16_t *sid, COracleHome &home) {
  COracleRegKey key;
  if (key.hKey == nullptr) return false;
  KString autostart;
  autostart.Format(u"ORA_%s_AUTOSTART", sid);
  KString folder;
  bool matched = false;
  char16_t name[256];
  for (DWORD i = 0; ruGetKeyName(key, i, name, 256) != 0; ++i) {
    COracleRegKey sub(name);
    home.Base = WithSeparator(RegistryText(sub, u"ORACLE_BASE"));
    if (!RegistryText(sub, autostart).IsEmpty()) {
      folder = RegistryText(sub, u"RDBMS_CONTROL");
      matched = true;
      break;
    }
  }
  if (!matched) folder = RegistryText(key, u"RDBMS80_CONTROL");
  home.ControlFolder = WithSeparator(folder);
  return true;
}

// The fields of the first line of a ':'-separated table (oratab, orabasetab) whose first field
// is the key; comments ('#') and blank lines are skipped.
bool TableEntry(const KString &path, const KString &keyField, KStringArray &fields) {
  KStringArray lines;
  if (path.IsEmpty() || !IsFileExist(path) ||
      lines.ReadFromFile(path, kTabLine, 1, CHARSET_UTF8) == 0)
    return false;
  for (int i = 0; i < lines.GetSize(); ++i) {
    KString line = lines[i];
    const int comment = line.Find(u'#');
    if (comment >= 0) line = line.Left(comment);
    line.TrimLeft();
    line.TrimRight();
    if (line.IsEmpty()) continue;
    fields.RemoveAll();
    line.DivideOnParts(fields, u':');
    if (fields.GetSize() >= 2 && fields[0] == keyField) return true;
  }
  fields.RemoveAll();
  return false;
}

KString WithoutTrailingSlashes(KString path) {
  while (path.GetLength() > 1 && path[path.GetLength() - 1] == u'/')
    path = path.Left(path.GetLength() - 1);
  return path;
}

KString Environment(const char16_t *name) {
  std::u16string value;
  if (!pf::GetEnvironmentText(name, value)) return KString();
  return KString(value.c_str());
}

// A home of a Linux installation: the oratab entry of the instance, else $ORACLE_HOME. Only a
// host path counts.
KString LinuxHome(const char16_t *sid) {
  KString oratab = pConfDB != nullptr ? pConfDB->GetValue(kOratabSetting) : KString();
  if (oratab.IsEmpty()) oratab = kDefaultOratab;
  KStringArray fields;
  KString home;
  if (TableEntry(oratab, sid, fields)) home = fields[1];
  home.TrimLeft();
  home.TrimRight();
  if (home.IsEmpty() || home[0] != u'/') home = Environment(u"ORACLE_HOME");
  if (home.IsEmpty() || home[0] != u'/') return KString();
  return WithoutTrailingSlashes(home);
}

KString LinuxBase(const KString &home) {
  KString base = Environment(u"ORACLE_BASE");
  if (base.IsEmpty() || base[0] != u'/') {
    KStringArray fields;
    base = TableEntry(home + u"/install/orabasetab", home, fields) ? fields[1] : KString();
  }
  if (base.IsEmpty() || base[0] != u'/') return KString();
  return WithoutTrailingSlashes(base) + u"/";
}

}  // namespace

COracleHome FindOracleHome(const char16_t *sid) {
  COracleHome home;
  if (sid == nullptr) sid = u"";
  if (RegisteredHome(sid, home) && !home.ControlFolder.IsEmpty()) return home;
  home = COracleHome();
  home.Home = LinuxHome(sid);
  if (home.Home.IsEmpty()) return home;
  home.ControlFolder = home.Home + u"/dbs/";
  home.Base = LinuxBase(home.Home);
  return home;
}

KString JoinOraclePath(const KString &folder, const char16_t *name) {
  if (folder.IsEmpty()) return KString(name);
  return WithSeparator(folder) + name;
}

KString CompleteOracleFileName(const KString &controlFolder, const KString &name) {
  if (name.Find(u'\\') >= 0 || (!name.IsEmpty() && name[0] == u'/')) return name;
  return controlFolder + name;
}

}  // namespace custrel::connectors
