// The search for a running MySQL or MariaDB server: a private MariaDB server found through the
// option file that names its socket, and not once stopped; the option files' groups, quoting,
// comments and includes; sockets that are no server (a plain file, a socket nobody serves, one
// that greets in another protocol); the systemd units through the systemctl stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/localdbserver.h"
#include "support/mariadb_server.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::ToolPath;
using custrel_test::WriteBytes;

// A Unix-domain socket that answers every client with the same bytes and closes.
class Greeter {
 public:
  Greeter(const std::string &path, std::string greeting) : m_Greeting(std::move(greeting)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    m_Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(m_Listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(m_Listener, 4) != 0)
      return;
    m_Thread = std::thread([this] {
      while (!m_Stop) {
        pollfd wait{m_Listener, POLLIN, 0};
        if (poll(&wait, 1, 20) <= 0) continue;
        const int client = accept(m_Listener, nullptr, nullptr);
        if (client < 0) continue;
        (void)send(client, m_Greeting.data(), m_Greeting.size(), MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  ~Greeter() {
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
    close(m_Listener);
  }
  bool Listening() const { return m_Thread.joinable(); }

 private:
  std::string m_Greeting;
  int m_Listener = -1;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

// The start of a handshake packet of protocol version 10.
const std::string kHandshake = std::string("\x2a\x00\x00\x00\x0a", 5) + "10.11.6-MariaDB";
// An error packet: a server that refuses the client ("Too many connections").
const std::string kRefusal = std::string("\x17\x00\x00\x00\xff\x10\x04", 7) + "Too many";

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    m_Lookup.systemctl = m_Dir.File("no-systemctl");
    m_Lookup.optionFiles = std::vector<std::string>{};
    m_Lookup.sockets = std::vector<std::string>{};
    pf::SetLocalMySQLLookup(&m_Lookup);
  }
  void TearDown() override {
    pf::SetLocalMySQLLookup(nullptr);
    for (const char *name : {"FAKE_SYSTEMCTL_STATE", "FAKE_SYSTEMCTL_SHOW", "FAKE_SYSTEMCTL_LOG"})
      unsetenv(name);
  }
  void Use() { pf::SetLocalMySQLLookup(&m_Lookup); }

  TextTempFolder m_Dir{"custrel_dbserver"};
  pf::LocalMySQLLookup m_Lookup;
};

TEST_F(LocalServerTest, APrivateMariaDBIsFoundThroughItsOptionFile) {
  if (!custrel_test::MariaDBServer::Installed()) GTEST_SKIP() << "MariaDB is not installed";
  std::string home;
  {
    custrel_test::MariaDBServer server;
    ASSERT_TRUE(server.Ready()) << server.Diagnostics();
    home = std::getenv("MARIADB_HOME");
    // The machine's own places, where the server's option file comes after the system's: a
    // server is found (the system's own, should one run, may come first).
    pf::SetLocalMySQLLookup(nullptr);
    EXPECT_NE(pf::FindLocalMySQLServer().source, pf::LocalMySQLServer::None);
    // Its option file alone: this server, on its socket.
    m_Lookup.optionFiles = std::vector<std::string>{home + "/my.cnf"};
    Use();
    const pf::LocalMySQLServer found = pf::FindLocalMySQLServer();
    EXPECT_EQ(found.source, pf::LocalMySQLServer::Socket);
    EXPECT_EQ(found.where, server.Socket());
    server.Stop();
    // The socket file may stay behind; nobody greets on it.
    EXPECT_EQ(pf::FindLocalMySQLServer().source, pf::LocalMySQLServer::None);
  }
  unsetenv("MARIADB_HOME");
}

TEST_F(LocalServerTest, TheOptionFilesNameTheSockets) {
  const std::string served = m_Dir.File("served.sock");
  Greeter greeter(served, kHandshake);
  ASSERT_TRUE(greeter.Listening());
  ASSERT_TRUE(std::filesystem::create_directory(m_Dir.File("conf.d")));
  // Each case names the served socket once, in one way; every other "socket" line names a path
  // that nobody serves.
  struct Case {
    const char *what;
    std::string main;
    std::string included;  // conf.d/50-server.cnf
  } cases[] = {
      {"client group", "[client]\nsocket = " + served + "\n", ""},
      {"server group, quoted, after a comment",
       "[client]\n# socket = /nowhere\n[mariadbd]\nsocket=\"" + served + "\"  # ours\n", ""},
      {"a group of another program does not count, the include does",
       "[mysqldump]\nsocket=/nowhere/a.sock\n!include " + m_Dir.File("conf.d/50-server.cnf") + "\n",
       "[mysqld]\nsocket\t=\t" + served + "\n"},
      {"an included folder's .cnf files",
       "[client-server]\nsocket=relative.sock\n!includedir " + m_Dir.File("conf.d") + "\n",
       "[server]\n  socket = '" + served + "'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(m_Dir.File("my.cnf"), c.main);
    WriteBytes(m_Dir.File("conf.d/50-server.cnf"), c.included);
    m_Lookup.optionFiles = std::vector<std::string>{m_Dir.File("none.cnf"), m_Dir.File("my.cnf")};
    Use();
    const pf::LocalMySQLServer found = pf::FindLocalMySQLServer();
    EXPECT_EQ(found.source, pf::LocalMySQLServer::Socket);
    EXPECT_EQ(found.where, served);
  }
  // A file that includes itself ends; a ".txt" file of the folder is not read.
  WriteBytes(m_Dir.File("my.cnf"),
             "!include " + m_Dir.File("my.cnf") + "\n!includedir " + m_Dir.File("conf.d") + "\n");
  WriteBytes(m_Dir.File("conf.d/50-server.cnf"), "");
  WriteBytes(m_Dir.File("conf.d/notes.txt"), "[client]\nsocket=" + served + "\n");
  Use();
  EXPECT_EQ(pf::FindLocalMySQLServer().source, pf::LocalMySQLServer::None);
}

TEST_F(LocalServerTest, OnlyASocketWhereAServerGreetsCounts) {
  const std::string plain = m_Dir.File("plain.sock");
  WriteBytes(plain, std::string("\x2a\x00\x00\x00\x0a", 5));
  // A socket file that nobody listens on any more.
  const std::string stale = m_Dir.File("stale.sock");
  { Greeter gone(stale, kHandshake); }
  Greeter web(m_Dir.File("web.sock"), "HTTP/1.1 400 Bad Request\r\n\r\n");
  Greeter quiet(m_Dir.File("quiet.sock"), "");
  Greeter refusing(m_Dir.File("refusing.sock"), kRefusal);
  ASSERT_TRUE(web.Listening() && quiet.Listening() && refusing.Listening());
  m_Lookup.sockets = std::vector<std::string>{m_Dir.File("missing.sock"), plain, stale,
                                              m_Dir.File("web.sock"), m_Dir.File("quiet.sock")};
  Use();
  EXPECT_EQ(pf::FindLocalMySQLServer().source, pf::LocalMySQLServer::None);
  // A server that refuses the client still runs.
  m_Lookup.sockets->push_back(m_Dir.File("refusing.sock"));
  Use();
  const pf::LocalMySQLServer found = pf::FindLocalMySQLServer();
  EXPECT_EQ(found.source, pf::LocalMySQLServer::Socket);
  EXPECT_EQ(found.where, m_Dir.File("refusing.sock"));
}

TEST_F(LocalServerTest, TheServiceManagerIsAskedWhereSystemdRuns) {
  m_Lookup.systemctl = ToolPath("fake_systemctl");
  Use();
  setenv("FAKE_SYSTEMCTL_LOG", m_Dir.File("systemctl.log").c_str(), 1);
  setenv("FAKE_SYSTEMCTL_SHOW", m_Dir.File("show").c_str(), 1);
  WriteBytes(m_Dir.File("show"),
             "mariadb.service ActiveState=inactive\nmysql.service ActiveState=active\n");
  // No systemd: only its state is asked.
  EXPECT_EQ(pf::FindLocalMySQLServer().source, pf::LocalMySQLServer::None);
  EXPECT_EQ(ReadBytes(m_Dir.File("systemctl.log")), "is-system-running\n");

  setenv("FAKE_SYSTEMCTL_STATE", "degraded", 1);
  const pf::LocalMySQLServer found = pf::FindLocalMySQLServer();
  EXPECT_EQ(found.source, pf::LocalMySQLServer::ServiceManager);
  EXPECT_EQ(found.where, "mysql.service");
  EXPECT_EQ(ReadBytes(m_Dir.File("systemctl.log")),
            "is-system-running\nis-system-running\n"
            "show\t-p\tActiveState\t--\tmariadb.service\n"
            "show\t-p\tActiveState\t--\tmysql.service\n");

  // Every unit inactive or unknown: the sockets are tried next.
  WriteBytes(m_Dir.File("show"), "mariadb.service ActiveState=failed\n");
  Greeter greeter(m_Dir.File("s.sock"), kHandshake);
  m_Lookup.sockets = std::vector<std::string>{m_Dir.File("s.sock")};
  Use();
  EXPECT_EQ(pf::FindLocalMySQLServer().source, pf::LocalMySQLServer::Socket);
}

}  // namespace
