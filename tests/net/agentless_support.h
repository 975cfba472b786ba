// Helpers of the agentless tests: python3-cryptography's Blowfish in the request packets' word
// order, a scripted agent that answers a connection with replies it was given and keeps the
// packets it received, and the agent program of the build on a loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kstring.h"
#include "support/net_tools.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

// Text of UTF-8, and the engine's form of a host path.
inline KString AgentlessText(const std::string &text) {
  return KString::GetStringFromANSI(text.c_str(), 65001);
}
inline KString EnginePath(const std::string &host) {
  return KString(DefaultDrivePath(host).c_str());
}

// A key pair for the agent in the folder ("<name>.key", "<name>.crt"): a self-signed
// certificate for the address (any address when empty).
inline bool MakeAgentKeyPair(const std::string &folder, const std::string &name,
                             const std::string &address = std::string()) {
  int rc = -1;
  RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                 Quoted(folder + "/" + name + ".key") + " -out " +
                 Quoted(folder + "/" + name + ".crt") + " -subj /CN=agent -days 2" +
                 (address.empty() ? std::string() : " -addext subjectAltName=IP:" + address) +
                 " >/dev/null 2>&1",
             &rc);
  return rc == 0;
}

// Python that enciphers or deciphers with Blowfish in ECB mode, each 8-byte block taken as two
// little-endian 32-bit words (python3-cryptography's Blowfish reads them big-endian).
inline const char *kPythonBlowfish = R"PY(
import warnings
warnings.filterwarnings('ignore')
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes
def swap(b):
    return b''.join(b[i:i + 4][::-1] for i in range(0, len(b), 4))
def blowfish(key, data, encrypt):
    key = (key + b'\0' * 32)[:32]
    c = Cipher(Blowfish(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return swap(op.update(swap(data)) + op.finalize())
)PY";

// Runs a python3 script (the Blowfish helper in front of it) with arguments; its output.
inline std::string RunPython(const TextTempFolder &dir, const std::string &script,
                             const std::string &arguments, int *rc = nullptr) {
  static int counter = 0;
  const std::string file = dir.File("script" + std::to_string(++counter) + ".py");
  WriteBytes(file, std::string(kPythonBlowfish) + script);
  return RunShellLine("python3 " + Quoted(file) + " " + arguments + " 2>&1", rc);
}

// A scripted agent on a loopback address: it accepts one connection, answers each packet with
// the next reply of the script and keeps every packet (length field and cipher bytes).
class ScriptedAgent {
 public:
  ScriptedAgent(const std::string &address, std::vector<std::string> replies)
      : m_Replies(std::move(replies)) {
    m_Listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t length = sizeof sa;
    if (::bind(m_Listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(m_Listen, 4) != 0 ||
        ::getsockname(m_Listen, reinterpret_cast<sockaddr *>(&sa), &length) != 0)
      return;
    m_Port = ntohs(sa.sin_port);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~ScriptedAgent() {
    m_Stop = true;
    ::shutdown(m_Listen, SHUT_RDWR);
    if (m_Connection >= 0) ::shutdown(m_Connection, SHUT_RDWR);
    if (m_Thread.joinable()) m_Thread.join();
    ::close(m_Listen);
  }
  ScriptedAgent(const ScriptedAgent &) = delete;
  ScriptedAgent &operator=(const ScriptedAgent &) = delete;

  unsigned port() const { return m_Port; }
  // The packets received so far (after the thread answered them).
  std::vector<std::string> packets() {
    std::vector<std::string> out;
    for (int i = 0; i < m_Answered.load(); ++i) out.push_back(m_Packets[static_cast<size_t>(i)]);
    return out;
  }
  int connections() const { return m_Connections.load(); }

 private:
  bool ReadExactly(int s, void *buffer, size_t size) {
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
      const ssize_t n = ::recv(s, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void Serve() {
    size_t next = 0;
    m_Packets.reserve(m_Replies.size());
    while (!m_Stop && next < m_Replies.size()) {
      const int s = ::accept(m_Listen, nullptr, nullptr);
      if (s < 0) return;
      m_Connection = s;
      ++m_Connections;
      for (; next < m_Replies.size(); ++next) {
        unsigned char head[4];
        if (!ReadExactly(s, head, 4)) break;
        const uint32_t length =
            head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t(head[3]) << 24);
        std::string packet(reinterpret_cast<char *>(head), 4);
        std::string body(length, '\0');
        if (length > (1u << 20) || !ReadExactly(s, body.data(), length)) break;
        m_Packets.push_back(packet + body);
        // Counted before the answer goes, so that a client that has its reply sees the packet.
        m_Answered = static_cast<int>(m_Packets.size());
        const std::string &reply = m_Replies[next];
        // A reply "<close>" hangs up instead of answering.
        if (reply == "<close>") {
          ++next;
          break;
        }
        ::send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      m_Connection = -1;
      ::close(s);
    }
  }

  std::vector<std::string> m_Replies;
  std::vector<std::string> m_Packets;
  std::atomic<int> m_Answered{0};
  std::atomic<int> m_Connections{0};
  std::atomic<bool> m_Stop{false};
  int m_Listen = -1;
  std::atomic<int> m_Connection{-1};
  unsigned m_Port = 0;
  std::thread m_Thread;
};

// A loopback address of this test process's own (127.0.0.2 and on), so that the file systems a
// process registers never claim each other's paths.
inline std::string OwnLoopbackAddress() {
  static std::atomic<unsigned> next{2 + static_cast<unsigned>(::getpid()) % 200};
  const unsigned n = next++;
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250);
}

}  // namespace custrel_test
