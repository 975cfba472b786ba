// Mail servers for the tests on loopback, each on a free port with its files in the test's
// folder: Debian's aiosmtpd (tests/tools/smtp_server.py), a line server that plays a script (the
// POP3 fake and misbehaving SMTP servers, tests/tools/scripted_server.py), and python's email
// parser reading what arrived (tests/tools/read_mail.py).
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_tools.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

// aiosmtpd with the options of smtp_server.py; the messages it accepted, in order.
class SmtpServer {
 public:
  SmtpServer(const TextTempFolder &dir, const std::string &name, const std::string &options = "")
      : m_Folder(dir.File(name)), m_Port(FreePort()) {
    std::filesystem::create_directories(m_Folder);
    m_Program = std::make_unique<BackgroundProgram>(Quoted(ToolPath("smtp_server.py")) + " " +
                                                        std::to_string(m_Port) + " " +
                                                        Quoted(m_Folder) + " " + options,
                                                    m_Folder + "/server.log");
    m_Ready = m_Program->ok() && WaitForPort(m_Port);
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  // The server name of the test CA's certificate.
  static const char16_t *Host() { return u"localhost"; }
  std::string Message(int n) const { return ReadBytes(File(n, ".eml")); }
  std::string Record(int n) const { return ReadBytes(File(n, ".json")); }
  int Count() const {
    int n = 0;
    while (std::filesystem::exists(File(n + 1, ".eml"))) ++n;
    return n;
  }
  std::string AuthLog() const { return ReadBytes(m_Folder + "/auth.log"); }
  std::string File(int n, const char *suffix) const {
    return m_Folder + "/" + std::to_string(n) + suffix;
  }

 private:
  std::string m_Folder;
  unsigned m_Port;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

// The script server: the steps of scripted_server.py, one a line; the lines it received.
class ScriptedServer {
 public:
  ScriptedServer(const TextTempFolder &dir, const std::string &name,
                 const std::vector<std::string> &steps, const std::string &tlsArgs = "")
      : m_Script(dir.File(name + ".script")), m_Port(FreePort()) {
    std::string text;
    for (const std::string &s : steps) text += s + "\n";
    WriteBytes(m_Script, text);
    m_Program = std::make_unique<BackgroundProgram>(Quoted(ToolPath("scripted_server.py")) + " " +
                                                        std::to_string(m_Port) + " " +
                                                        Quoted(m_Script) + " " + tlsArgs,
                                                    m_Script + ".out");
    // A probing connection would be taken for the first client: the server says when it listens.
    for (int i = 0; i < 2000 && m_Program->ok() && !m_Ready; ++i) {
      m_Ready = std::filesystem::exists(m_Script + ".ready");
      if (!m_Ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  // The lines received, once the whole script was played (waits up to 20 s).
  std::string Received() const {
    for (int i = 0; i < 2000 && !std::filesystem::exists(m_Script + ".done"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadBytes(m_Script + ".log");
  }
  // Stops the server now (a script that waits for ever ends with it).
  void Stop() { m_Program.reset(); }

 private:
  std::string m_Script;
  unsigned m_Port;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

// What python's email parser found in a message: the "name=value" lines of read_mail.py, and
// the decoded text and attachments in the folder.
struct ParsedMail {
  std::multimap<std::string, std::string> fields;
  std::string folder;
  int rc = -1;

  std::string Get(const std::string &name) const {
    const auto it = fields.find(name);
    return it != fields.end() ? it->second : std::string();
  }
  std::vector<std::string> All(const std::string &name) const {
    std::vector<std::string> out;
    for (auto [it, end] = fields.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
  std::string Text() const { return ReadBytes(folder + "/text"); }
  std::string Attachment(const std::string &name) const { return ReadBytes(folder + "/" + name); }
};

inline ParsedMail ParseMail(const std::string &messageFile, const std::string &folder) {
  ParsedMail mail;
  mail.folder = folder;
  std::filesystem::create_directories(folder);
  const std::string out = RunCommand("python3 " + Quoted(ToolPath("read_mail.py")) + " " +
                                         Quoted(messageFile) + " " + Quoted(folder),
                                     &mail.rc);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) mail.fields.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return mail;
}

}  // namespace custrel_test
