// A MySQL or MariaDB server that runs on this machine. On Windows the server is a service of the
// service control manager; on Linux it is found where the system keeps it:
//   - the service manager: where systemd runs (systemctl answers "is-system-running" with a
//     running state), one of the units "mariadb.service", "mysql.service" and "mysqld.service"
//     whose ActiveState is "active" or "reloading";
//   - its socket: a Unix-domain socket on which a server greets a client (the first packet of the
//     client/server protocol, a handshake of protocol version 10 or an error packet of a server
//     that refuses the connection). The sockets tried are those that the option files name
//     ("socket" of the client's groups [client], [client-server], [client-mariadb] and of the
//     server's groups [mysqld], [mariadbd], [server], [mariadb], with their "!include" and
//     "!includedir" lines; the files /etc/my.cnf, /etc/mysql/my.cnf, $MARIADB_HOME/my.cnf (else
//     $MYSQL_HOME/my.cnf) and ~/.my.cnf, as the client library reads them), $MYSQL_UNIX_PORT, and
//     the places Linux distributions put it (/run/mysqld/mysqld.sock and the like).
// A file that only looks like a socket, or a socket that nobody serves, is no server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace custrel::platform {

struct LocalMySQLServer {
  enum Source { None, ServiceManager, Socket };
  Source source = None;
  std::string where;  // the unit's name or the socket's path
};

// The first running server found: the service manager first, then the sockets.
LocalMySQLServer FindLocalMySQLServer();

// ---- test controls ----

// What the search asks instead of the machine's own places; an unset member keeps the machine's.
struct LocalMySQLLookup {
  std::optional<std::string> systemctl;                 // the program asked
  std::optional<std::vector<std::string>> optionFiles;  // host paths, in reading order
  // Tried after the option files' sockets, in place of $MYSQL_UNIX_PORT and the usual places.
  std::optional<std::vector<std::string>> sockets;
};
// null: the machine's places again. The layer keeps a copy.
void SetLocalMySQLLookup(const LocalMySQLLookup *lookup);

}  // namespace custrel::platform
