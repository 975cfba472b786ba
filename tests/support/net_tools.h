// Network test helpers: free loopback ports, programs started in the background (servers such
// as openssl s_server or a python3 script) and stopped by their process id, and a test CA.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/text_tools.h"

extern char **environ;

namespace custrel_test {

// The text's units as bytes, '?' for those above 255: for comparing with byte expectations.
inline std::string NarrowText(const char16_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text)
    out += static_cast<char>(*text < 0x100 ? *text : u'?');
  return out;
}

// A port that the system just handed out and gave back: free for the caller to listen on.
inline unsigned FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  unsigned port = 0;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &length) == 0)
    port = ntohs(sa.sin_port);
  ::close(s);
  return port;
}

// True once something accepts connections on the loopback port (waits up to 20 s).
inline bool WaitForPort(unsigned port, const char *address = "127.0.0.1") {
  for (int i = 0; i < 2000; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    const bool up = ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs the call on a thread of its own and gives it the seconds to end: true when it did. A call
// still waiting then is woken by unblock (closing what it waits on, so that the test ends); its
// result is in result either way.
template <class Call>
bool EndsWithin(int seconds, Call call, const std::function<void()> &unblock, int &result) {
  std::future<int> running = std::async(std::launch::async, call);
  const bool inTime = running.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  if (!inTime) unblock();
  result = running.get();
  return inTime;
}

// A shell command line run in the background, its output in a log file; stopped (SIGTERM, then
// waited for) when the object goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string &command, const std::string &log) {
    const std::string line = "exec " + command + " >'" + log + "' 2>&1 </dev/null";
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
      pid_ = -1;
  }
  ~BackgroundProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  BackgroundProgram(const BackgroundProgram &) = delete;
  BackgroundProgram &operator=(const BackgroundProgram &) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A test CA and certificates made by openssl in the folder: "ca.pem" signs "server.pem" (for
// localhost, key "server.key") and "expired.pem" (for localhost, already expired); "other.pem"
// is a CA that signed nothing of these.
inline bool MakeTestCertificates(const TextTempFolder &dir) {
  const std::string d = "'" + dir.path() + "'";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "set -e; cd " + d +
      "; "
      "openssl req -x509" +
      key +
      " -keyout ca.key -out ca.pem -subj /CN=CustrelTestCA -days 2; "
      "openssl req -x509" +
      key +
      " -keyout other.key -out other.pem -subj /CN=OtherCA -days 2; "
      "openssl req" +
      key +
      " -keyout server.key -out server.csr -subj /CN=localhost; "
      "printf 'subjectAltName=DNS:localhost\\n' > ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem "
      "-days -1 -extfile ext";
  int rc = -1;
  RunCommand("sh -c \"" + script + "\" >/dev/null 2>&1", &rc);
  return rc == 0;
}

}  // namespace custrel_test
