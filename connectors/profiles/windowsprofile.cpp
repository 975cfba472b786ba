/*
 * Presents the host's accounts as Windows user profiles, with SIDs built from uids and home
 * folders turned into Windows paths. GetList fills two parallel arrays of names and folders, and
 * the searches over all profiles walk them by index. Registry data goes through ReadData, which
 * finds or loads the hive of one SID, lends its key to a callback and then undoes what it opened;
 * the mail store search runs on that path. Shell folders take another path and come from the
 * user's XDG user-dirs file. The file copier at the end is independent of this and maps names from
 * one root folder to another.
 */
#include "connectors/windowsprofile.h"

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileutil.h"
#include "foundation/platform/accounts.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"

namespace pf = custrel::platform;

namespace {

constexpr REGSAM kRead = KEY_READ;

// Uid 1000 gives "S-1-22-1-1000". ReadData recognises the process's own user by comparing this
// text, so GetList and ReadData must both build it here.
KString Sid(uint32_t uid) {
  KString sid;
  sid.Format(u"S-1-22-1-%u", uid);
  return sid;
}

KString WindowsForm(const std::string &host) { return KString(pf::FromHostPath(host).c_str()); }

// The value as text (REG_SZ and REG_EXPAND_SZ), or empty.
KString ReadText(HKEY key, const char16_t *name, DWORD maxBytes) {
  // The query is offered maxBytes, two bytes fewer than the buffer holds. A failed query and a
  // value of another type both come back as empty text, so callers can't tell them from an empty
  // value.
  std::vector<BYTE> data(maxBytes + 2, 0);
  DWORD size = maxBytes, type = 0;
  if (pf::RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != 0) return KString();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return KString();
  std::u16string text;
  // The bound drops an odd last byte: with size 5, units are read at 0 and 2 only. Stored text may
  // or may not carry its terminator, so both the size and a zero unit end the loop.
  for (DWORD i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(custrel::Get16(&data[i]));
    if (c == 0) break;
    text.push_back(c);
  }
  return KString(text.c_str());
}

// Callers count the index up from 0 and take an empty name as the end of the list, so an
// enumeration error ends their loop too.
KString SubkeyName(HKEY key, DWORD index) {
  char16_t name[1024];
  DWORD size = 1024;
  if (pf::RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != 0)
    return KString();
  return KString(name);
}

// The XDG variable of a user-folder name.
const char *XdgVariable(const KString &name) {
  // The registry's own value names come first, where "Personal" means the documents folder, then
  // the XDG names without their "XDG_" and "_DIR". A name that is not listed gives null, which
  // ShellFolderOfOne treats as no folder.
  static const struct {
    const char16_t *name;
    const char *variable;
  } kNames[] = {{u"Desktop", "XDG_DESKTOP_DIR"},     {u"Personal", "XDG_DOCUMENTS_DIR"},
                {u"My Music", "XDG_MUSIC_DIR"},      {u"My Pictures", "XDG_PICTURES_DIR"},
                {u"My Video", "XDG_VIDEOS_DIR"},     {u"Templates", "XDG_TEMPLATES_DIR"},
                {u"DESKTOP", "XDG_DESKTOP_DIR"},     {u"DOCUMENTS", "XDG_DOCUMENTS_DIR"},
                {u"DOWNLOAD", "XDG_DOWNLOAD_DIR"},   {u"MUSIC", "XDG_MUSIC_DIR"},
                {u"PICTURES", "XDG_PICTURES_DIR"},   {u"PUBLICSHARE", "XDG_PUBLICSHARE_DIR"},
                {u"TEMPLATES", "XDG_TEMPLATES_DIR"}, {u"VIDEOS", "XDG_VIDEOS_DIR"}};
  for (const auto &n : kNames)
    if (name == n.name) return n.variable;
  return nullptr;
}

// The value of the variable in the user-dirs file ("VAR=\"$HOME/x\"" or an absolute path), as a
// host path; empty when it is not set.
std::string ReadUserDir(const std::string &home, const char *variable) {
  // The "e" mode closes the descriptor on exec, so a child process started meanwhile does not
  // inherit it.
  std::FILE *file = std::fopen((home + "/.config/user-dirs.dirs").c_str(), "re");
  if (file == nullptr) return std::string();
  std::string result;
  char line[4096];
  const std::string prefix = std::string(variable) + "=\"";
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    // The variable must stand at the very start of the line, so comment lines and indented ones do
    // not match.
    if (text.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t close = text.find('"', prefix.size());
    if (close == std::string::npos) continue;
    std::string value = text.substr(prefix.size(), close - prefix.size());
    // With the home "/home/ann", "$HOME/Music" becomes "/home/ann/Music". The test of the sixth
    // character keeps "$HOMEX/y" from being taken for the variable; as it does not begin with a
    // slash either, it is skipped.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      value = home + value.substr(5);
    else if (value.empty() || value[0] != '/')
      continue;
    // The loop goes on after a match, so the last valid assignment wins, as it would if a shell
    // read the file.
    result = value;
  }
  std::fclose(file);
  return result;
}

void ShellFolderOfOne(const char16_t *profileFolder, const char16_t *valueName, KString &out) {
  const char *variable = XdgVariable(valueName);
  std::string home;
  if (variable == nullptr || !pf::ToHostPath(profileFolder, home)) return;
  const std::string dir = ReadUserDir(home, variable);
  // A folder that is the home itself is how a user turns a folder off.
  if (!dir.empty() && dir != home && dir != home + "/") out = WindowsForm(dir);
}

// Fits both Outlook searches to ReadData's callback. The first extra argument is the KStringArray
// that GetMailStorePaths passes, and the key remains ReadData's to close.
void MailCallback(HKEY &key, const char16_t *profileFolder, void *paths, void *, void *) {
  CWindowsProfileAPI::GetOutlookExpressStorePath(key, profileFolder,
                                                 *static_cast<KStringArray *>(paths));
  CWindowsProfileAPI::GetOutlookStorePath(key, profileFolder, *static_cast<KStringArray *>(paths));
}

}  // namespace

// Both arrays are appended to in step, so they should come in with equal sizes. The result is the
// size of the whole names array, including entries that were there before.
int CWindowsProfileAPI::GetList(KStringArray &names, KStringArray &paths) {
  KString profilesFolder;
  for (const pf::AccountEntry &account : pf::ListAccountsWithHome()) {
    const KString path = WindowsForm(account.home);
    names.Add(Sid(account.uid));
    paths.Add(path);
    // Each account overwrites this, so the two shared profiles are placed beside the last home
    // listed. Without accounts it stays empty and they are left out.
    profilesFolder = GetFileFolder(path);
  }
  if (!profilesFolder.IsEmpty()) {
    names.Add(u"All Users");
    paths.Add(profilesFolder + u"All Users");
    names.Add(u"Default User");
    paths.Add(profilesFolder + u"Default User");
  }
  return names.GetSize();
}

KString CWindowsProfileAPI::GetHiveFile(const char16_t *profileFolder) {
  KString file(profileFolder);
  file.CheckCorrectPath();
  return file + u".config\\custrel\\registry\\HKEY_CURRENT_USER.store";
}

// The callback runs at most once, before this returns, and the key is closed right after it, so it
// must not keep the key. A null keyPath means the root of the hive. Failure to open is silent: the
// callback is simply not called.
void CWindowsProfileAPI::ReadData(const char16_t *sid, const char16_t *keyPath,
                                  const char16_t *profileFolder, ReadDataCallback callback,
                                  void *a1, void *a2, void *a3) {
  if (sid == nullptr || callback == nullptr) return;
  HKEY key = nullptr;
  bool loaded = false;
  const KString path = keyPath != nullptr ? keyPath : u"";
  if (KString(sid) == Sid(pf::CurrentAccountId())) {
    // The process's own user: the hive is the loaded HKEY_CURRENT_USER.
    if (pf::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, kRead, &key) != 0) return;
  } else {
    KString below(sid);
    if (!path.IsEmpty()) below += u"\\" + path;
    // The first attempt finds a hive that is already under HKEY_USERS. If it fails, the profile's
    // store file is loaded under the SID and the second attempt opens the key there.
    for (int attempt = 0; attempt < 2 && key == nullptr; ++attempt) {
      if (pf::RegOpenKeyExW(HKEY_USERS, below, 0, kRead, &key) == 0) break;
      key = nullptr;
      if (attempt == 0 && profileFolder != nullptr &&
          pf::RegLoadKeyW(HKEY_USERS, sid, GetHiveFile(profileFolder)) == 0)
        loaded = true;
    }
  }
  if (key != nullptr) {
    callback(key, profileFolder, a1, a2, a3);
    pf::RegCloseKey(key);
  }
  // Only a hive that this call loaded is unloaded, so one already in use stays. The key has to be
  // closed first, because a hive with open keys cannot be unloaded.
  if (loaded) pf::RegUnLoadKeyW(HKEY_USERS, sid);
}

// The SID plays no part: the folder is looked up in the profile's user-dirs file. An empty result
// means unknown, not set or turned off.
KString CWindowsProfileAPI::GetShellFolderPath(const char16_t *, const char16_t *profileFolder,
                                               const char16_t *valueName) {
  KString out;
  if (profileFolder != nullptr && valueName != nullptr)
    ShellFolderOfOne(profileFolder, valueName, out);
  return out;
}

// Appends to the caller's array and returns how many were added, not the array's size.
int CWindowsProfileAPI::GetShellFolderPaths(const char16_t *valueName, KStringArray &paths) {
  KStringArray names, folders;
  GetList(names, folders);
  int added = 0;
  for (int i = 0; i < names.GetSize(); ++i) {
    const KString path = GetShellFolderPath(names[i], folders[i], valueName);
    if (path.IsEmpty()) continue;
    paths.Add(path);
    ++added;
  }
  return added;
}

void CWindowsProfileAPI::GetOutlookExpressStorePath(HKEY root, const char16_t *profileFolder,
                                                    KStringArray &paths) {
  HKEY identities = nullptr;
  if (pf::RegOpenKeyExW(root, u"Identities", 0, kRead, &identities) != 0) return;
  for (DWORD i = 0;; ++i) {
    const KString identity = SubkeyName(identities, i);
    if (identity.IsEmpty()) break;
    const KString base = identity + u"\\Software\\Microsoft\\Outlook Express";
    HKEY express = nullptr;
    if (pf::RegOpenKeyExW(identities, base, 0, kRead, &express) != 0) continue;
    for (DWORD v = 0;; ++v) {
      const KString version = SubkeyName(express, v);
      if (version.IsEmpty()) break;
      HKEY store = nullptr;
      if (pf::RegOpenKeyExW(identities, base + u"\\" + version, 0, kRead, &store) != 0) continue;
      KString value = ReadText(store, u"Store Root", 1024);
      pf::RegCloseKey(store);
      if (value.IsEmpty()) continue;
      // The variable stands for the profile being read, not for the process's user. The folder
      // loses its last separator because the text after the variable brings its own:
      // "%UserProfile%\Mail" must not get two.
      if (profileFolder != nullptr) {
        KString folder(profileFolder);
        folder.RemoveLastPathSymbol();
        value.ReplaceNoCase(u"%UserProfile%", folder);
      }
      paths.Add(value);
    }
    pf::RegCloseKey(express);
  }
  pf::RegCloseKey(identities);
}

void CWindowsProfileAPI::GetOutlookStorePath(HKEY root, const char16_t *, KStringArray &paths) {
  HKEY profiles = nullptr;
  if (pf::RegOpenKeyExW(root,
                        u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging "
                        u"Subsystem\\Profiles",
                        0, kRead, &profiles) != 0)
    return;
  for (DWORD p = 0;; ++p) {
    const KString profile = SubkeyName(profiles, p);
    if (profile.IsEmpty()) break;
    HKEY mail = nullptr;
    if (pf::RegOpenKeyExW(profiles, profile, 0, kRead, &mail) != 0) continue;
    for (DWORD s = 0;; ++s) {
      const KString service = SubkeyName(mail, s);
      if (service.IsEmpty()) break;
      HKEY key = nullptr;
      if (pf::RegOpenKeyExW(mail, service, 0, kRead, &key) != 0) continue;
      // Only sections with this service text have their file read. The file's folder is added, so
      // two files in one folder add it twice.
      if (ReadText(key, u"001e3d09", 256) == u"MSPST MS") {
        const KString file = ReadText(key, u"001e6700", 2048);
        if (!file.IsEmpty()) paths.Add(GetFileFolder(file));
      }
      pf::RegCloseKey(key);
    }
    pf::RegCloseKey(mail);
  }
  pf::RegCloseKey(profiles);
}

// The key path is empty because both searches name their keys from the root of the hive.
void CWindowsProfileAPI::GetMailStorePaths(KStringArray &paths) {
  KStringArray names, folders;
  GetList(names, folders);
  for (int i = 0; i < names.GetSize(); ++i)
    ReadData(names[i], u"", folders[i], MailCallback, &paths, nullptr, nullptr);
}

KString CWindowsProfileAPI::GetLocalServiceFolderPath() {
  KStringArray names, folders;
  GetList(names, folders);
  for (int i = 0; i < folders.GetSize(); ++i) {
    if (folders[i].Find(u"LocalService") < 0) continue;
    KString folder = folders[i];
    folder.CheckCorrectPath();
    return folder;
  }
  // Beside the profile of the process's own user.
  KString own;
  for (const pf::AccountEntry &account : pf::ListAccountsWithHome())
    if (account.uid == pf::CurrentAccountId()) own = WindowsForm(account.home);
  if (own.IsEmpty()) return KString();
  // With the separator left on, GetFileFolder would return the profile itself and not the folder
  // around it. A profile "\home\ann\" thus leads to "\home\LocalService\", whose existence is not
  // checked.
  own.RemoveLastPathSymbol();
  return GetFileFolder(own) + u"LocalService\\";
}

CWindowsProfileFileCopier::CWindowsProfileFileCopier(const char16_t *sourceRoot,
                                                     const char16_t *targetRoot)
    : m_SourceRoot(sourceRoot), m_TargetRoot(targetRoot) {}

KString CWindowsProfileFileCopier::GetTargetFileName(const char16_t *path) const {
  KString target(path);
  if (!m_SourceRoot.IsEmpty()) target.Replace(m_SourceRoot, m_TargetRoot);
  return target;
}

// A null path or a missing source gives 0 before the target name is worked out.
int CWindowsProfileFileCopier::Copy(const char16_t *path, int failIfExists) const {
  if (path == nullptr || IsFileExist(path) == 0) return 0;
  return CopyFileWithCallback(path, GetTargetFileName(path), failIfExists, nullptr, nullptr, 0);
}
