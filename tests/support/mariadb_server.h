// A private MariaDB server for a test: its own data folder (mariadb-install-db), socket and free
// port below a temporary folder, run as the calling user (also root), stopped and removed with
// the object. Nothing system-wide is touched, so tests may run side by side. The library finds
// it through MARIADB_HOME's option file, read after the system's.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/text_tools.h"

namespace custrel_test {

class MariaDBServer {
 public:
  static bool Installed() {
    return access("/usr/sbin/mariadbd", X_OK) == 0 &&
           RunShellLine("command -v mariadb-install-db") != "";
  }

  MariaDBServer() : dir_("mariadb") {
    if (!dir_.ok() || !Installed()) return;
    // A port taken meanwhile by another program, or a busy machine, gets another attempt.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) Start(attempt);
    WriteBytes(dir_.File("my.cnf"), "[client]\nsocket=" + Socket() + "\n");
    setenv("MARIADB_HOME", dir_.path().c_str(), 1);
  }
  ~MariaDBServer() { Stop(); }
  MariaDBServer(const MariaDBServer &) = delete;
  MariaDBServer &operator=(const MariaDBServer &) = delete;

  bool Ready() const { return ready_; }
  std::string Socket() const { return dir_.File("s"); }
  // The command-line client as the server's root, without any option file.
  std::string Client() const { return "mariadb --no-defaults -uroot --socket='" + Socket() + "'"; }
  // Runs the SQL text (from a file, so that any quoting works); its batch output.
  std::string Sql(const std::string &sql, int *rc = nullptr) const {
    static std::atomic<int> counter{0};
    std::string name = std::to_string(++counter);
    name += ".sql";
    const std::string file = dir_.File(name);
    WriteBytes(file, sql);
    return RunShellLine(Client() +
                            " --batch --skip-column-names --default-character-set=utf8mb4 < '" +
                            file + "' 2>&1",
                        rc);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    ready_ = false;
  }
  const TextTempFolder &Folder() const { return dir_; }
  // What the installer and the server said, for a failed start.
  std::string Diagnostics() const {
    return ReadBytes(dir_.File("install.log")) + ReadBytes(dir_.File("error.log"));
  }

 private:
  void Start(int attempt) {
    port_ = FreePort();
    const std::string data = dir_.File("data" + std::to_string(attempt));
    int rc = 0;
    // The installer's server keeps its temporary tables in the test's folder too: in a shared
    // /tmp, installers of other process namespaces may take the same names.
    RunShellLine("mariadb-install-db --no-defaults --user=\"$(id -un)\" --datadir='" + data +
                     "' --auth-root-authentication-method=socket --skip-test-db --tmpdir='" +
                     dir_.path() + "' >'" + dir_.File("install.log") + "' 2>&1",
                 &rc);
    if (rc != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const std::string args[] = {"--no-defaults",
                                  "--datadir=" + data,
                                  "--socket=" + Socket(),
                                  "--port=" + std::to_string(port_),
                                  "--bind-address=127.0.0.1",
                                  "--pid-file=" + dir_.File("pid"),
                                  "--log-error=" + dir_.File("error.log"),
                                  "--user=" + std::string(getuid() == 0 ? "root" : ""),
                                  "--local-infile=1",
                                  "--innodb-buffer-pool-size=32M",
                                  "--skip-log-bin",
                                  "--tmpdir=" + dir_.path()};
      std::vector<char *> argv{const_cast<char *>("/usr/sbin/mariadbd")};
      for (const std::string &a : args)
        if (a != "--user=") argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      if (FILE *quiet = std::freopen("/dev/null", "w", stderr)) (void)quiet;
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 600 && !ready_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;  // the server ended: the next attempt
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int prc = 0;
      RunShellLine(Client() + " -e 'SELECT 1' >/dev/null 2>&1", &prc);
      ready_ = prc == 0;
    }
    if (!ready_) Stop();
  }

  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    close(s);
    return port;
  }

  TextTempFolder dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace custrel_test
