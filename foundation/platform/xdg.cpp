/*
 * Resolves folders from environment variables, the user-dirs file and the password database, and
 * turns the host paths into Windows form on the way out. Lookups are chains of fallbacks in which
 * an empty string means that nothing was found, so each step either passes it on or tries its next
 * source. No resolved path is cached here. The shared state is two atomic test switches and one
 * mutex-guarded record of the folder dialog and the registered controls.
 */
#include "foundation/platform/xdg.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"

namespace custrel::platform {

namespace {

// Gates the special folders only; the data folder and the stores are resolved without looking at
// it.
std::atomic<bool> g_shellAvailable{true};
std::atomic<DataFolderAccount> g_dataAccount{DataFolderAccount::Actual};

// One mutex covers the answer, the call record and the controls. Items are keyed by owner and
// identifier together, so two windows can use the same number; the pointers are stored, not owned.
struct DialogState {
  std::mutex mutex;
  std::u16string choice;
  FolderDialogCall last;
  std::map<std::pair<void *, int>, void *> items;
};

DialogState &Dialogs() {
  // Never deleted, so code that runs during static destruction can still lock the mutex.
  static DialogState *state = new DialogState;  // lives for the process
  return *state;
}

// An unset variable and an empty one both give an empty string. The text is copied at once,
// because a later change to the environment may invalidate getenv's pointer.
std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Takes a non-empty HOME as it stands, without asking for an absolute path; the password database
// is asked only without one, for the real user id.
std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // getpwuid_r returns 0 also when the user has no entry, and only the null result shows that.
  // pw_dir points into buffer, so the return copies it before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return std::string();
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string BaseFolder(const char *variable, const char *fallback) {
  // A relative value counts as unset: with "cache" in the variable, home "/home/u" and fallback
  // "/.cache", the result is "/home/u/.cache". The fallback must bring its own leading '/'.
  std::string value = Env(variable);
  if (!value.empty() && value[0] == '/') return value;
  std::string home = HomeFolder();
  if (home.empty()) return std::string();
  return home + fallback;
}

// A folder of user-dirs.dirs ("XDG_DESKTOP_DIR="$HOME/Desktop""), else home + fallback.
std::string UserFolder(const char *key, const char *fallback) {
  // An empty home is not an end yet: the file may still hold an absolute path that needs no home.
  std::string home = HomeFolder();
  std::string config = BaseFolder("XDG_CONFIG_HOME", "/.config");
  if (!config.empty()) {
    std::string content;
    std::u16string file = NameFromHost(config + "/user-dirs.dirs");
    if (std::FILE *in = OpenHostFile(file.c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      // Bounds the text held in memory: after 16 full reads of 4096 bytes the size is 65536, and
      // the next read is dropped. A line cut off there is parsed as it stands.
      while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0 && content.size() < 65536)
        content.append(buffer, n);
      std::fclose(in);
    }
    // The '=' belongs to the prefix, so a longer key that merely begins with this one does not
    // match; comment lines fail the same comparison.
    const std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find('\n', pos);
      // A last line without a newline still counts; pos then becomes size + 1, which ends the
      // loop.
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(pos, end - pos);
      pos = end + 1;
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
      std::string value = line.substr(start + prefix.size());
      while (!value.empty() &&
             (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.pop_back();
      // The length test keeps a lone quote, which is both front and back, from being stripped as a
      // pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // $HOME must be the whole value or be followed by '/': "$HOME/Desktop" becomes
      // "/home/u/Desktop" for home "/home/u", while "$HOMEX/a" is not expanded and fails the
      // absolute-path test below.
      if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
        if (home.empty()) continue;
        value = home + value.substr(5);
      }
      // The first usable line wins; a relative or empty value is passed over and later lines are
      // still tried.
      if (!value.empty() && value[0] == '/') return value;
    }
  }
  if (home.empty()) return std::string();
  return home + fallback;
}

std::string HostSpecialFolder(int csidl) {
  switch (csidl) {
    case 0: return UserFolder("XDG_DESKTOP_DIR", "/Desktop");
    case 2:
    case 11: {
      std::string data = BaseFolder("XDG_DATA_HOME", "/.local/share");
      // An empty base stays empty; adding the leaf would name "/applications" at the root of the
      // file system.
      return data.empty() ? data : data + "/applications";
    }
    case 5: return UserFolder("XDG_DOCUMENTS_DIR", "/Documents");
    case 7: {
      std::string config = BaseFolder("XDG_CONFIG_HOME", "/.config");
      return config.empty() ? config : config + "/autostart";
    }
    case 20: {
      std::string data = BaseFolder("XDG_DATA_HOME", "/.local/share");
      return data.empty() ? data : data + "/fonts";
    }
    case 21: return UserFolder("XDG_TEMPLATES_DIR", "/Templates");
    case 26: return BaseFolder("XDG_CONFIG_HOME", "/.config");
    case 28: return BaseFolder("XDG_DATA_HOME", "/.local/share");
    case 32: return BaseFolder("XDG_CACHE_HOME", "/.cache");
    case 40: return HomeFolder();
    default: return std::string();
  }
}

bool IsSuperuser() {
  switch (g_dataAccount.load()) {
    case DataFolderAccount::User: return false;
    case DataFolderAccount::Superuser: return true;
    // Without a test override the effective user id decides, so a program running with raised
    // rights counts as root.
    case DataFolderAccount::Actual: break;
  }
  return ::geteuid() == 0;
}

// Makes the folder and its missing parents; the folders made here get mode 0700.
bool MakeOwnerOnlyFolders(const std::string &folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // Walks the path from the top: "/a/b/c" tries "/a", "/a/b" and then the whole string, which npos
  // marks as the last part. The search starts at 1 to skip the leading '/'.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = end == std::string::npos ? folder : folder.substr(0, end);
    if (::mkdir(part.c_str(), 0700) == 0) {
      ::chmod(part.c_str(), 0700);  // the umask may have taken more away than asked
    } else if (errno != EEXIST) {
      SetLastError(Win32ErrorFromErrno(errno));
      return false;
    }
    if (end == std::string::npos) break;
  }
  // EEXIST is also reported when a plain file has the name, so only this check proves that the
  // result is a folder.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

// The user's private temporary folder in host form, without a trailing '/': the place for
// files of an account that has no home folder. Empty when it cannot be had.
std::string PrivateTempHostFolder() {
  std::string temp;
  if (!ToHostPath(GetPrivateTempFolder(), temp)) return std::string();
  while (!temp.empty() && temp.back() == '/') temp.pop_back();
  return temp;
}

}  // namespace

std::string DataFolderHostPath() {
  std::string folder = Env("CUSTREL_DATA_DIR");
  // A relative override is ignored as if it were not set, and the account's default applies.
  if (folder.empty() || folder[0] != '/') {
    if (IsSuperuser()) {
      folder = "/var/lib/custrel";
    } else {
      folder = BaseFolder("XDG_DATA_HOME", "/.local/share");
      if (!folder.empty()) {
        folder += "/custrel";
      } else {
        folder = PrivateTempHostFolder();
        if (folder.empty()) return std::string();
        folder += "/custrel";
      }
    }
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::u16string GetDataFolderPath() {
  const std::string host = DataFolderHostPath();
  if (host.empty()) return std::u16string();
  // A folder that cannot be made still names the place: opening a file there then fails with a
  // clear error instead of the file landing somewhere else.
  MakeOwnerOnlyFolders(host);
  std::u16string path = FromHostPath(host);
  // The final separator lets callers append a file name directly.
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path;
}

void SetDataFolderAccount(DataFolderAccount account) { g_dataAccount.store(account); }

std::string StoreFolder(const char *envVariable, const char *leaf) {
  std::string folder = Env(envVariable);
  // Unlike the data folder's variable, this value is taken as it stands, relative or not.
  if (!folder.empty()) return folder;
  std::string base = BaseFolder("XDG_CONFIG_HOME", "/.config");
  if (!base.empty()) return base + "/custrel/" + leaf;
  // An account without a home folder: never a shared name such as "/tmp/.config", which
  // another account could make first and so read or change the store.
  base = PrivateTempHostFolder();
  if (base.empty()) return std::string();
  return base + "/custrel-config/" + leaf;
}

bool GetEnvironmentText(const char16_t *name, std::u16string &value) {
  // Cleared first, so a false result leaves no old text. A variable that is set but empty gives
  // true with empty text.
  value.clear();
  if (name == nullptr || *name == 0) return false;
  const char *raw = std::getenv(NameToHost(name).c_str());
  if (raw == nullptr) return false;
  value = NameFromHost(raw);
  return true;
}

std::u16string GetSpecialFolderPath(int csidl) {
  if (!g_shellAvailable.load()) return std::u16string();
  std::string host = HostSpecialFolder(csidl);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // Tested before the conversion, so a number without a folder gives an empty result and not a
  // converted empty path.
  if (host.empty()) return std::u16string();
  std::u16string path = FromHostPath(host);
  while (path.size() > 1 && path.back() == u'\\') path.pop_back();
  return path;
}

std::u16string GetSpecialFolderDisplayName(int csidl) {
  std::u16string path = GetSpecialFolderPath(csidl);
  size_t slash = path.find_last_of(u"\\/");
  // Takes what follows the last separator: a path ending in "\Desktop" gives "Desktop". An empty
  // path has no separator and is returned as it is.
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  return name;
}

void SetShellFoldersAvailable(bool available) { g_shellAvailable.store(available); }

void SetFolderDialogChoice(const char16_t *folder) {
  DialogState &state = Dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.choice = folder != nullptr ? std::u16string(folder) : std::u16string();
}

// Records the call before the answer is known, so cancelled dialogs are counted too. The choice is
// not used up: later dialogs give the same answer until it is changed.
bool ShowFolderDialog(void *owner, const char16_t *title, UINT flags, std::u16string &chosen) {
  DialogState &state = Dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.last.owner = owner;
  state.last.title = title != nullptr ? std::u16string(title) : std::u16string();
  state.last.flags = flags;
  ++state.last.count;
  chosen = state.choice;
  return !chosen.empty();
}

FolderDialogCall LastFolderDialogCall() {
  DialogState &state = Dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Copied while the lock is held, so a dialog shown at the same time cannot change the caller's
  // record.
  return state.last;
}

// Registering a second control for the same pair replaces the first; removing a pair that is not
// there does nothing.
void SetDialogItem(void *owner, int id, void *control) {
  DialogState &state = Dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (control == nullptr)
    state.items.erase({owner, id});
  else
    state.items[{owner, id}] = control;
}

void *GetDlgItem(void *owner, int id) {
  DialogState &state = Dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.items.find({owner, id});
  return it != state.items.end() ? it->second : nullptr;
}

}  // namespace custrel::platform
