// FTP servers for the tests on loopback, each on a free port with its files in the test's folder:
// Debian's pyftpdlib (tests/tools/ftp_server.py: a virtual user, PASV and PORT, REST, explicit
// TLS), vsftpd (implicit TLS, tests/tools/vsftpd.conf.in), and the server that plays a script
// (tests/tools/scripted_server.py). A server that this machine cannot start says so through
// ready() and the test skips; curl fetches files back as an independent client.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/mail_servers.h"
#include "support/net_tools.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

// Debian's python modules import only under the system's interpreter.
inline const char *SystemPython() { return "/usr/bin/python3"; }

inline bool HasPyFtpdLib() {
  int rc = -1;
  RunCommand(std::string(SystemPython()) + " -c 'import pyftpdlib, OpenSSL' >/dev/null 2>&1", &rc);
  return rc == 0;
}

inline bool HasVsftpd() { return std::filesystem::exists("/usr/sbin/vsftpd"); }

// The sha256sum of a file, as the program prints it.
inline std::string Sha256(const std::string &path) {
  const std::string out = RunCommand("sha256sum " + Quoted(path));
  return out.substr(0, out.find(' '));
}

// pyftpdlib with the options of ftp_server.py; the user "peer" (password "peerpass") has the
// folder "root" of its own folder as home. It listens on 127.0.0.1 on a free port, or on the
// address and port given (another server of a test may hold that port on 127.0.0.1).
class PyFtpServer {
 public:
  PyFtpServer(const TextTempFolder &dir, const std::string &name, const std::string &options = "",
              const std::string &root = "", const std::string &address = "127.0.0.1",
              unsigned port = 0)
      : m_Folder(dir.File(name)), m_Port(port != 0 ? port : FreePort()) {
    std::filesystem::create_directories(m_Folder);
    m_Root = root.empty() ? m_Folder + "/root" : root;
    std::filesystem::create_directories(m_Root);
    if (!HasPyFtpdLib()) return;
    m_Program = std::make_unique<BackgroundProgram>(
        std::string(SystemPython()) + " " + Quoted(ToolPath("ftp_server.py")) + " " +
            std::to_string(m_Port) + " " + Quoted(m_Root) + " --address " + address + " " + options,
        m_Folder + "/server.log");
    m_Ready = m_Program->ok() && WaitForPort(m_Port, address.c_str());
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  const std::string &root() const { return m_Root; }
  std::string Log() const { return ReadBytes(m_Folder + "/server.log"); }
  // Ends the server at once (its connections break).
  void Kill() { m_Program.reset(); }

 private:
  std::string m_Folder;
  std::string m_Root;
  unsigned m_Port;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

// vsftpd with implicit TLS, its certificate and key those of MakeTestCertificates in dir
// (for localhost); anonymous users write into the folder "root" of its own folder.
class VsftpdServer {
 public:
  VsftpdServer(const TextTempFolder &dir, const std::string &name)
      : m_Folder(dir.File(name)), m_Port(FreePort()) {
    m_Root = m_Folder + "/root";
    std::filesystem::create_directories(m_Root);
    std::filesystem::create_directories(m_Folder + "/empty");
    if (!HasVsftpd()) return;
    std::string conf = ReadBytes(ToolPath("vsftpd.conf.in"));
    Substitute(conf, "@PORT@", std::to_string(m_Port));
    Substitute(conf, "@ROOT@", m_Root);
    Substitute(conf, "@DIR@", m_Folder);
    std::filesystem::copy_file(dir.File("server.pem"), m_Folder + "/server.pem");
    std::filesystem::copy_file(dir.File("server.key"), m_Folder + "/server.key");
    WriteBytes(m_Folder + "/vsftpd.conf", conf);
    m_Program = std::make_unique<BackgroundProgram>(
        "/usr/sbin/vsftpd " + Quoted(m_Folder + "/vsftpd.conf"), m_Folder + "/server.log");
    m_Ready = m_Program->ok() && WaitForPort(m_Port);
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  const std::string &root() const { return m_Root; }

 private:
  static void Substitute(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  std::string m_Folder;
  std::string m_Root;
  unsigned m_Port;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

// The script server of the mail tests (tests/tools/scripted_server.py) plays the FTP scripts
// too: its data-connection steps serve the transfers.
using FtpScriptServer = ScriptedServer;

}  // namespace custrel_test
