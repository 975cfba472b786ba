// The search for a running MySQL or MariaDB server (see localdbserver.h).
#include "foundation/platform/localdbserver.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "foundation/platform/process.h"

namespace custrel::platform {

namespace {

constexpr const char *kDefaultSystemctl = "/usr/bin/systemctl";
// Applies to each run of systemctl, not to the whole search.
constexpr DWORD kSystemctlTimeoutMs = 5000;
// A server greets at once; a socket that stays silent this long serves something else.
constexpr int kGreetingWaitMs = 2000;
// Option files include each other; a loop of includes ends here.
constexpr int kMaxIncludeDepth = 8;
// Bounds the search, since each silent socket can cost the full greeting wait.
constexpr size_t kMaxSockets = 32;

// Asked in this order; the first active unit is the answer.
constexpr const char *kUnits[] = {"mariadb.service", "mysql.service", "mysqld.service"};
constexpr const char *kGroups[] = {"client",   "client-server", "client-mariadb", "mysqld",
                                   "mariadbd", "server",        "mariadb"};
constexpr const char *kUsualSockets[] = {"/run/mysqld/mysqld.sock", "/var/run/mysqld/mysqld.sock",
                                         "/var/lib/mysql/mysql.sock", "/tmp/mysql.sock"};

std::mutex g_lookupLock;
LocalMySQLLookup g_lookup;

// Returns a copy, so the lock is not held while programs run and sockets are tried.
LocalMySQLLookup Lookup() {
  std::lock_guard<std::mutex> hold(g_lookupLock);
  return g_lookup;
}

// ---- the service manager ----

ProgramRun Systemctl(const std::string &program, std::vector<std::string> words) {
  words.insert(words.begin(), program);
  return RunProgram(words, true, kSystemctlTimeoutMs);
}

std::string FirstLine(const std::string &text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

// Gives the name of the first active unit, or empty when systemctl cannot be executed, systemd is
// not managing the system or no unit is active. Empty sends the caller on to the sockets.
std::string ActiveUnit(const std::string &program) {
  if (::access(program.c_str(), X_OK) != 0) return {};
  const ProgramRun state = Systemctl(program, {"is-system-running"});
  // The exit code is left out of this test on purpose: is-system-running exits with an error for
  // states such as "degraded", in which units still run.
  if (!state.started || !state.ended) return {};
  const std::string running = FirstLine(state.output);
  bool systemd = false;
  for (const char *word : {"running", "degraded", "starting", "initializing", "maintenance"})
    systemd = systemd || running == word;
  if (!systemd) return {};
  for (const char *unit : kUnits) {
    const ProgramRun run = Systemctl(program, {"show", "-p", "ActiveState", "--", unit});
    // A failed query rules out this unit alone; the others are still asked.
    if (!run.started || !run.ended || run.exitCode != 0) continue;
    const size_t at = run.output.find("ActiveState=");
    if (at == std::string::npos) continue;
    const std::string value = FirstLine(run.output.substr(at + std::strlen("ActiveState=")));
    // A unit that is reloading its configuration is still running.
    if (value == "active" || value == "reloading") return unit;
  }
  return {};
}

// ---- the option files ----

std::string Trim(const std::string &text) {
  // The '\r' is in the set because getline removes only the '\n' of a line that ends in both.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// An option's value: quoted, or up to a comment that follows a blank.
std::string OptionValue(std::string value) {
  value = Trim(value);
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
    // The value ends at the next quote of the same kind and the rest of the line is ignored. A
    // quote that is never closed gives an empty value, which the caller drops.
    const size_t end = value.find(value[0], 1);
    return end == std::string::npos ? std::string() : value.substr(1, end - 1);
  }
  // "/tmp/a.sock # main" gives "/tmp/a.sock", while "/tmp/a#b.sock" stays whole because no blank
  // precedes the '#'.
  for (size_t i = 1; i < value.size(); ++i)
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return Trim(value.substr(0, i));
  return value;
}

bool IsServerGroup(const std::string &group) {
  for (const char *name : kGroups)
    if (group == name) return true;
  return false;
}

// Keeps the order of first mention, which is the order in which the sockets are tried later.
void AddSocket(std::vector<std::string> &sockets, const std::string &path) {
  if (path.empty() || sockets.size() >= kMaxSockets) return;
  if (std::find(sockets.begin(), sockets.end(), path) == sockets.end()) sockets.push_back(path);
}

// Declared ahead because option files and option folders read each other.
void ReadOptionFile(const std::string &path, int depth, std::vector<std::string> &sockets);

void ReadOptionFolder(const std::string &folder, int depth, std::vector<std::string> &sockets) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cnf") == 0) names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the order of the candidates repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) ReadOptionFile(folder + "/" + name, depth, sockets);
}

void ReadOptionFile(const std::string &path, int depth, std::vector<std::string> &sockets) {
  // The first file has depth 0 and each include adds one, so depth 8 is still read and depth 9 is
  // not.
  if (depth > kMaxIncludeDepth) return;
  struct stat info {};
  // Skips missing files as well as folders and pipes; opening a pipe could block the search.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::ifstream in(path);
  std::string line;
  // Empty until the first header, so options above it do not count. An included file starts with
  // its own empty group and leaves this one unchanged.
  std::string group;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The blank is part of the 12 characters compared, so "!includedir " and the 9-character
    // "!include " cannot be mistaken for each other.
    if (line.compare(0, 12, "!includedir ") == 0) {
      ReadOptionFolder(Trim(line.substr(12)), depth + 1, sockets);
    } else if (line.compare(0, 9, "!include ") == 0) {
      ReadOptionFile(Trim(line.substr(9)), depth + 1, sockets);
    } else if (line[0] == '[') {
      const size_t end = line.find(']');
      // "[mysqld]" has its bracket at 7, which gives the six characters between. A header without
      // a closing bracket empties the group, so the options below it are ignored.
      group = end == std::string::npos ? std::string() : Trim(line.substr(1, end - 1));
    } else if (IsServerGroup(group)) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos || Trim(line.substr(0, equals)) != "socket") continue;
      const std::string socket = OptionValue(line.substr(equals + 1));
      // A relative path is skipped, since the folder it would be taken from is not known here.
      if (!socket.empty() && socket[0] == '/') AddSocket(sockets, socket);
    }
  }
}

std::vector<std::string> MachineOptionFiles() {
  std::vector<std::string> files = {"/etc/my.cnf", "/etc/mysql/my.cnf"};
  const char *home = std::getenv("MARIADB_HOME");
  // MYSQL_HOME counts only when MARIADB_HOME is unset or empty.
  if (home == nullptr || *home == 0) home = std::getenv("MYSQL_HOME");
  if (home != nullptr && *home != 0) files.push_back(std::string(home) + "/my.cnf");
  const char *user = std::getenv("HOME");
  if (user != nullptr && *user != 0) files.push_back(std::string(user) + "/.my.cnf");
  return files;
}

// Sockets named in option files come first. A socket list in the lookup then replaces both the
// environment variable and the usual places.
std::vector<std::string> CandidateSockets(const LocalMySQLLookup &lookup) {
  std::vector<std::string> sockets;
  for (const std::string &file : lookup.optionFiles ? *lookup.optionFiles : MachineOptionFiles())
    ReadOptionFile(file, 0, sockets);
  if (lookup.sockets) {
    for (const std::string &socket : *lookup.sockets) AddSocket(sockets, socket);
  } else {
    if (const char *port = std::getenv("MYSQL_UNIX_PORT")) AddSocket(sockets, port);
    for (const char *socket : kUsualSockets) AddSocket(sockets, socket);
  }
  return sockets;
}

// ---- the greeting ----

// The first packet of a server: a 3-byte little-endian length, sequence number 0, then protocol
// version 10 (a handshake) or 0xFF (an error packet: the server runs but refuses the client).
bool ServerGreets(const std::string &path) {
  struct sockaddr_un address = {};
  // The path and its terminating zero must both fit in sun_path; a longer one cannot be connected
  // to.
  if (path.size() >= sizeof address.sun_path) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int connected = -1;
  do {
    connected = ::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  unsigned char head[5] = {};
  size_t got = 0;
  // A stream may deliver the five bytes in pieces, so reading goes on until all are there. The
  // wait starts anew for each piece. After a failed connect the loop is skipped and the length
  // test below returns false.
  while (connected == 0 && got < sizeof head) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kGreetingWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return false;
  // The bytes 4A 00 00 00 0A give length 74, sequence number 0 and version 10, which counts as a
  // greeting.
  const size_t length = head[0] | (size_t(head[1]) << 8) | (size_t(head[2]) << 16);
  return length > 1 && head[3] == 0 && (head[4] == 10 || head[4] == 0xFF);
}

}  // namespace

// Asks the service manager first and opens no socket when that finds an active unit. Otherwise the
// first socket that greets is returned. When neither finds a server, source keeps its initial
// value and where is empty.
LocalMySQLServer FindLocalMySQLServer() {
  const LocalMySQLLookup lookup = Lookup();
  LocalMySQLServer found;
  found.where = ActiveUnit(lookup.systemctl ? *lookup.systemctl : kDefaultSystemctl);
  if (!found.where.empty()) {
    found.source = LocalMySQLServer::ServiceManager;
    return found;
  }
  for (const std::string &socket : CandidateSockets(lookup)) {
    if (!ServerGreets(socket)) continue;
    found.source = LocalMySQLServer::Socket;
    found.where = socket;
    return found;
  }
  return found;
}

// Null restores the default lookup. A search already under way goes on with the copy it took.
void SetLocalMySQLLookup(const LocalMySQLLookup *lookup) {
  std::lock_guard<std::mutex> hold(g_lookupLock);
  g_lookup = lookup != nullptr ? *lookup : LocalMySQLLookup();
}

}  // namespace custrel::platform
