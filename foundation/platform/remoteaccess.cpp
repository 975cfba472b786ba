/*
 * Turns remote-access calls into runs of nmcli, pon and poff and translates their exit codes into
 * error numbers. A dial picks the tools, finds the phone book's own spelling of the entry, runs
 * the program to its end and stores the line under a new handle; hanging up takes the line out of
 * that table and runs the matching program. One State object holds the handles and the test tools
 * behind a mutex, which is not held while a program runs, so a slow dial does not block the other
 * calls.
 */
#include "foundation/platform/remoteaccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/coding.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"
#include "foundation/platform/waitable.h"

namespace custrel::platform {

namespace {

constexpr DWORD kListTimeoutMs = 30000;    // nmcli listing the connections
// Longer than the 120 seconds nmcli is told to wait, so that nmcli can report its own timeout
// before this limit is reached.
constexpr DWORD kDialTimeoutMs = 180000;   // a line coming up
constexpr DWORD kHangUpTimeoutMs = 60000;  // a line going down
constexpr const char kPeersFolder[] = "/etc/ppp/peers";

// The connection kinds of NetworkManager that are dial-up lines, with the secret that carries a
// password (empty: none can be given).
struct DialKind {
  const char *type;
  const char *passwordSetting;
};
// DialKindOf compares the first member exactly, so a connection whose type is not in this table is
// neither listed nor dialled.
constexpr DialKind kDialKinds[] = {
    {"gsm", "gsm.password"},         {"cdma", "cdma.password"}, {"pppoe", "pppoe.password"},
    {"vpn", "vpn.secrets.password"}, {"bluetooth", ""},         {"wireguard", ""},
};

enum class Manager { None, NetworkManager, Ppp };

struct Tools {
  std::string nmcli;
  std::string pon;
  std::string poff;
  std::string peers;
};

struct Line {
  Manager manager;
  // Kept in the manager's own spelling, because hanging up passes it back unchanged.
  std::string entry;  // UTF-8
};

// The lines dialled by this process and the tools tests chose.
struct State {
  // Guards the members below. It is not recursive, so code that holds it must not call
  // CurrentTools, which locks it too.
  std::mutex mutex;
  // Unset means the system's tools are looked up; set with empty strings means that nothing is
  // installed.
  std::optional<Tools> testTools;
  std::map<HRASCONN, Line> lines;
  HRASCONN nextHandle = 1;
};

State &GetState() {
  static State state;
  return state;
}

std::string ToUtf8(const std::u16string &text) {
  return Utf16ToUtf8(text, LoneSurrogates::kReplace);
}

// The regular-file test matters because access with X_OK also succeeds for a folder that may be
// searched.
bool IsExecutable(const std::string &path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(const char *program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string list(path);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    // Empty and relative entries are passed over, so the result never depends on the current
    // folder: "/usr/bin::bin" searches /usr/bin alone.
    if (!folder.empty() && folder[0] == '/') {
      std::string candidate = folder + "/" + program;
      if (IsExecutable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Returns a copy, so callers can run programs without the lock. PATH is searched anew on each
// call, so a tool installed meanwhile is found by the next one.
Tools CurrentTools() {
  State &state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.testTools) return *state.testTools;
  return Tools{FindInPath("nmcli"), FindInPath("pon"), FindInPath("poff"), kPeersFolder};
}

bool IsFolder(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Manager ManagerOf(const Tools &tools) {
  // An executable nmcli decides the matter, whether or not NetworkManager is running; ppp is not
  // tried later if nmcli then fails.
  if (IsExecutable(tools.nmcli)) return Manager::NetworkManager;
  if (IsExecutable(tools.pon) && IsFolder(tools.peers)) return Manager::Ppp;
  return Manager::None;
}

// The fields of one line of nmcli's terse output: ':' separates, '\' escapes.
std::vector<std::string> SplitTerse(const std::string &line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    // The escaped character is taken literally, so "a\:b:vpn" gives "a:b" and "vpn". A lone
    // backslash at the very end is kept as it is.
    if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (line[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

// The lines of nmcli's terse output, each split into its fields.
std::vector<std::vector<std::string>> TerseLines(const std::string &output) {
  std::vector<std::vector<std::string>> lines;
  size_t start = 0;
  // Stops at the end of the text, so a final newline adds no empty line after it.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(SplitTerse(output.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The result points into the constant table and stays valid for the life of the process.
const DialKind *DialKindOf(const std::string &type) {
  for (const DialKind &kind : kDialKinds) {
    if (type == kind.type) return &kind;
  }
  return nullptr;
}

// The dial-up connections of NetworkManager: name and kind. Empty optional when nmcli failed.
std::optional<std::vector<std::pair<std::string, const DialKind *>>> ListNetworkManager(
    const Tools &tools) {
  const ProgramRun run = RunProgram({tools.nmcli, "-t", "-f", "NAME,TYPE", "connection", "show"},
                                    true, kListTimeoutMs);
  if (!run.ended || run.exitCode != 0) return std::nullopt;
  std::vector<std::pair<std::string, const DialKind *>> entries;
  for (const std::vector<std::string> &fields : TerseLines(run.output)) {
    // Both fields must be present and the name not empty, since an empty string later stands for
    // "no such entry".
    if (fields.size() != 2 || fields[0].empty()) continue;
    if (const DialKind *kind = DialKindOf(fields[1])) entries.emplace_back(fields[0], kind);
  }
  return entries;
}

// A peer file's name as pon takes it: no folder part, not hidden, no editor or package copy.
bool IsPeerName(const std::string &name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return false;
  if (name.back() == '~') return false;
  for (const char *suffix : {".dpkg-old", ".dpkg-new", ".dpkg-dist", ".bak"}) {
    const size_t n = std::char_traits<char>::length(suffix);
    // "isp.bak" is refused because its last 4 characters match the suffix; the name must be longer
    // than the suffix, which keeps the start position in range.
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return false;
  }
  return true;
}

// An unreadable folder gives an empty optional, a folder without peers an empty list: the first
// becomes ERROR_RAS_CANNOT_START, the second just means that no entry is found.
std::optional<std::vector<std::string>> ListPeers(const Tools &tools) {
  DIR *folder = opendir(tools.peers.c_str());
  if (folder == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent *entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!IsPeerName(name)) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as a peer while a subfolder
    // does not.
    if (stat((tools.peers + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(folder);
  return names;
}

// Folds only the ASCII letters; the bytes of other UTF-8 characters must match exactly, so "É" and
// "é" stay different.
bool SameNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The phone book's own spelling of an entry: the exact name, else the one name that differs
// only in case (Windows finds entries without regard to case; these managers do not). Empty when
// there is none, or more than one.
std::string ResolveEntry(const std::vector<std::string> &names, const std::string &wanted) {
  // With "Office" and "OFFICE" in the list, "Office" is returned at once as exact, while "office"
  // matches twice and gives an empty string instead of a guess.
  std::string found;
  int matches = 0;
  for (const std::string &name : names) {
    if (name == wanted) return name;
    if (SameNoCase(name, wanted)) {
      found = name;
      ++matches;
    }
  }
  return matches == 1 ? found : std::string();
}

// nmcli's exit codes as remote-access errors.
DWORD NetworkManagerError(const ProgramRun &run) {
  // The exit code is looked at only for a program that has started and ended; before that it says
  // nothing about the line.
  if (!run.started) return ERROR_RAS_CANNOT_START;
  if (!run.ended) return ERROR_RAS_TIMEOUT;
  switch (run.exitCode) {
    case 0: return 0;
    case 3: return ERROR_RAS_TIMEOUT;
    case 8: return ERROR_RAS_CANNOT_START;  // NetworkManager is not running
    case 10: return ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY;
    default: return ERROR_RAS_REMOTE_DISCONNECTION;
  }
}

// pppd's exit codes as remote-access errors.
DWORD PppError(const ProgramRun &run) {
  // Also translates the result of poff when a line is hung up.
  if (!run.started) return ERROR_RAS_CANNOT_START;
  if (!run.ended) return ERROR_RAS_TIMEOUT;
  switch (run.exitCode) {
    case 0: return 0;
    case 3:
    case 4: return ERROR_RAS_CANNOT_START;  // not allowed to run, no ppp in the kernel
    case 6:
    case 7: return ERROR_RAS_PORT_NOT_AVAILABLE;  // the device is locked or cannot open
    case 8:
    case 15: return ERROR_RAS_NO_ANSWER;               // connect script failed, peer silent
    case 19: return ERROR_RAS_AUTHENTICATION_FAILURE;  // we failed to authenticate
    default: return ERROR_RAS_REMOTE_DISCONNECTION;
  }
}

// A private file holding NetworkManager's secret for the connection, removed when it goes.
class SecretFile {
 public:
  SecretFile(const char *setting, const std::string &password) {
    const std::u16string folder = GetPrivateTempFolder();
    if (folder.empty()) return;
    // A name that cannot be created is followed by another with the next attempt number; after 100
    // failures the object stays not ready.
    for (int attempt = 0; attempt < 100 && m_Fd < 0; ++attempt) {
      const std::u16string name =
          folder + Utf8ToUtf16("dial-" + std::to_string(getpid()) + "-" +
                               std::to_string(MonotonicMs()) + "-" + std::to_string(attempt));
      m_Fd = CreateExclusiveFile(name.c_str());
      if (m_Fd >= 0) m_Path = name;
    }
    if (m_Fd < 0) return;
    // One "setting:value" line; nmcli reads the value up to the end of the line.
    const std::string text = std::string(setting) + ":" + password + "\n";
    // A short write counts as a failure too: the file is removed at once and IsReady turns false,
    // so nmcli is never given half a secret.
    if (write(m_Fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Remove();
  }
  ~SecretFile() { Remove(); }
  // A copy would remove the same file and close the same descriptor a second time.
  SecretFile(const SecretFile &) = delete;
  SecretFile &operator=(const SecretFile &) = delete;

  bool IsReady() const { return m_Fd >= 0; }
  // The host path of the file.
  std::string HostPath() const {
    std::string path;
    ToHostPath(m_Path, path);
    return path;
  }

 private:
  void Remove() {
    // The descriptor doubles as the mark that a file exists, so the destructor does nothing after
    // the constructor has already removed it.
    if (m_Fd < 0) return;
    unlink(HostPath().c_str());
    CloseExclusiveFile(m_Fd);
    m_Fd = -1;
  }
  int m_Fd = -1;
  std::u16string m_Path;
};

DWORD DialNetworkManager(const Tools &tools, const std::string &wanted, const std::string &password,
                         std::string *resolved) {
  auto entries = ListNetworkManager(tools);
  if (!entries) return ERROR_RAS_CANNOT_START;
  std::vector<std::string> names;
  for (const auto &e : *entries) names.push_back(e.first);
  const std::string name = ResolveEntry(names, wanted);
  const DialKind *kind = nullptr;
  for (const auto &e : *entries) {
    if (e.first == name) kind = e.second;
  }
  if (name.empty() || kind == nullptr) return ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY;
  if (resolved != nullptr) *resolved = name;
  const std::string &entry = name;
  // A line that is up already belongs to whoever brought it up: it is used, never taken over,
  // so that hanging up here cannot cut it off under its owner.
  const ProgramRun active = RunProgram(
      {tools.nmcli, "-t", "-f", "NAME", "connection", "show", "--active"}, true, kListTimeoutMs);
  // This path is reached only for a run that failed, so the translated error is never 0 and
  // RasDial cannot take it for a success.
  if (!active.ended || active.exitCode != 0) return NetworkManagerError(active);
  for (const std::vector<std::string> &fields : TerseLines(active.output)) {
    if (fields.size() == 1 && fields[0] == entry) return ERROR_RAS_PORT_ALREADY_OPEN;
  }
  std::vector<std::string> args = {tools.nmcli, "--wait", "120", "connection", "up", "id", entry};
  // Declared outside the block below so that the file lives until nmcli has ended; its destructor
  // removes it after the result has been worked out.
  std::optional<SecretFile> secret;
  // For a kind without a password setting, a given password is left out and the dial goes on
  // without it.
  if (!password.empty() && *kind->passwordSetting != 0) {
    secret.emplace(kind->passwordSetting, password);
    if (!secret->IsReady()) return ERROR_RAS_CANNOT_START;
    args.push_back("passwd-file");
    args.push_back(secret->HostPath());
  }
  return NetworkManagerError(RunProgram(args, false, kDialTimeoutMs));
}

DWORD DialPpp(const Tools &tools, const std::string &wanted, const std::string &user,
              std::string *resolved) {
  auto peers = ListPeers(tools);
  if (!peers) return ERROR_RAS_CANNOT_START;
  const std::string entry = ResolveEntry(*peers, wanted);
  if (entry.empty()) return ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY;
  // RasDial stores this spelling with the handle, so the hang-up names the same peer that was
  // dialled.
  if (resolved != nullptr) *resolved = entry;
  std::vector<std::string> args = {tools.pon, entry, "updetach"};
  if (!user.empty()) {
    args.push_back("user");
    args.push_back(user);
  }
  return PppError(RunProgram(args, false, kDialTimeoutMs));
}

}  // namespace

// Only looks at files and runs no program, so it is cheap.
bool RasIsPresent() { return ManagerOf(CurrentTools()) != Manager::None; }

DWORD RasEnumEntries(std::vector<std::u16string> &names) {
  const Tools tools = CurrentTools();
  switch (ManagerOf(tools)) {
    case Manager::NetworkManager: {
      auto entries = ListNetworkManager(tools);
      // The listing is complete before the first name is appended, so on an error the caller's
      // vector is unchanged.
      if (!entries) return ERROR_RAS_CANNOT_START;
      for (const auto &e : *entries) names.push_back(Utf8ToUtf16(e.first));
      return 0;
    }
    case Manager::Ppp: {
      auto peers = ListPeers(tools);
      if (!peers) return ERROR_RAS_CANNOT_START;
      for (const std::string &peer : *peers) names.push_back(Utf8ToUtf16(peer));
      return 0;
    }
    case Manager::None: break;
  }
  return ERROR_RAS_CANNOT_START;
}

DWORD RasDial(const std::u16string &entry, const std::u16string &user,
              const std::u16string &password, HRASCONN *connection) {
  // Cleared before anything can fail, so that every error return leaves 0 behind.
  if (connection != nullptr) *connection = 0;
  const Tools tools = CurrentTools();
  const Manager manager = ManagerOf(tools);
  const std::string name = ToUtf8(entry);
  // A name that a program could take as an option, or that names another file, is no entry.
  if (name.empty() || name[0] == '-' || name.find('\n') != std::string::npos) {
    return ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY;
  }
  // Stays in force when no manager is present, since neither branch below then runs.
  DWORD error = ERROR_RAS_CANNOT_START;
  std::string resolved = name;
  if (manager == Manager::NetworkManager) {
    error = DialNetworkManager(tools, name, ToUtf8(password), &resolved);
  } else if (manager == Manager::Ppp) {
    error = DialPpp(tools, name, ToUtf8(user), &resolved);
  }
  // A line that was already up also leaves here: it gets no handle, and so cannot be hung up
  // through this layer.
  if (error != 0) return error;
  State &state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  const HRASCONN handle = state.nextHandle++;
  // After handle 4294967295 the counter wraps to 0, which means "no connection", so it moves on to
  // 1.
  if (state.nextHandle == 0) state.nextHandle = 1;
  state.lines[handle] = Line{manager, resolved};
  if (connection != nullptr) *connection = handle;
  return 0;
}

DWORD RasHangUp(HRASCONN connection) {
  Line line;
  {
    State &state = GetState();
    std::lock_guard<std::mutex> guard(state.mutex);
    auto it = state.lines.find(connection);
    if (it == state.lines.end()) return ERROR_INVALID_HANDLE;
    line = it->second;
    state.lines.erase(it);  // a failed hang-up still forgets the line
  }
  const Tools tools = CurrentTools();
  // The manager recorded at the dial decides, not the one that would be chosen now.
  if (line.manager == Manager::NetworkManager) {
    return NetworkManagerError(
        RunProgram({tools.nmcli, "connection", "down", "id", line.entry}, false, kHangUpTimeoutMs));
  }
  return PppError(RunProgram({tools.poff, line.entry}, false, kHangUpTimeoutMs));
}

DWORD RasGetConnectStatus(HRASCONN connection) {
  State &state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.lines.count(connection) != 0 ? 0 : ERROR_INVALID_HANDLE;
}

// A number without a case here, such as ERROR_RAS_BUFFER_TOO_SMALL, gives an empty string.
std::u16string RasGetErrorString(DWORD error) {
  switch (error) {
    case ERROR_RAS_PORT_ALREADY_OPEN: return u"The port is already open.";
    case ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY:
      return u"The connection manager has no entry of this name.";
    case ERROR_RAS_REMOTE_DISCONNECTION:
      return u"The connection could not be established or was closed by the remote side.";
    case ERROR_RAS_PORT_NOT_AVAILABLE:
      return u"The device of the connection is in use or cannot be opened.";
    case ERROR_RAS_NO_ANSWER: return u"The remote side did not answer.";
    case ERROR_RAS_NO_DIALTONE: return u"There is no dial tone.";
    case ERROR_RAS_AUTHENTICATION_FAILURE:
      return u"Access was denied: the user name or the password is not valid.";
    case ERROR_RAS_CANNOT_START: return u"The connection manager cannot be used.";
    case ERROR_RAS_TIMEOUT: return u"The connection timed out.";
    case ERROR_RAS_DIAL_ALREADY_IN_PROGRESS: return u"The connection is already being dialled.";
    default: return {};
  }
}

bool RasCountsReferences() { return false; }

// Local statics are destroyed in the reverse order of their construction, so an object whose
// constructor calls this is destroyed before the state is.
void RasKeepState() { GetState(); }

void SetRemoteAccessTools(const RemoteAccessTools *tools) {
  State &state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (tools == nullptr) {
    state.testTools.reset();
  } else {
    // The strings are copied, so the caller's structure need not outlive the call.
    state.testTools = Tools{tools->nmcli, tools->pon, tools->poff, tools->peersFolder};
  }
}

}  // namespace custrel::platform
