// HTTP peers of the S3 client and the downloader on loopback, each on a free port with its files
// in the test's folder: npm's s3rver 3.7.1 (checks signature version 2 and a 15-minute skew) with
// s3cmd as a second client of it, and the HTTPS server and CONNECT proxy of
// tests/tools/https_server.py.
//
// s3rver is installed by the test scripts (scripts/test) into a cache folder and named by
// CUSTREL_S3RVER; without it the default cache folder of the scripts is looked in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/net_tools.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

// The s3rver program, or empty when it is not installed.
inline std::string S3rverProgram() {
  const char *named = std::getenv("CUSTREL_S3RVER");
  if (named != nullptr && *named != 0)
    return access(named, X_OK) == 0 ? std::string(named) : std::string();
  const char *cache = std::getenv("XDG_CACHE_HOME");
  const char *home = std::getenv("HOME");
  std::string folder = cache != nullptr && *cache != 0 ? std::string(cache)
                       : home != nullptr               ? std::string(home) + "/.cache"
                                                       : std::string();
  const std::string program = folder + "/custrel/npm/s3rver-3.7.1/node_modules/.bin/s3rver";
  return !folder.empty() && access(program.c_str(), X_OK) == 0 ? program : std::string();
}

inline bool S3cmdInstalled() { return RunShellLine("command -v s3cmd") != ""; }

// s3rver in a folder of the test with the given bucket (and the further ones) made at its start;
// the account "S3RVER" with the secret "S3RVER".
class S3rver {
 public:
  static constexpr const char *kKey = "S3RVER";

  S3rver(const TextTempFolder &dir, const std::string &name, const std::string &bucket,
         const std::vector<std::string> &more = {})
      : m_Folder(dir.File(name)) {
    const std::string program = S3rverProgram();
    if (program.empty()) return;
    std::filesystem::create_directories(m_Folder + "/data");
    std::string buckets = " --configure-bucket " + Quoted(bucket);
    for (const std::string &b : more) buckets += " --configure-bucket " + Quoted(b);
    // A port taken meanwhile by another program gets another attempt.
    for (int attempt = 0; attempt < 3 && !m_Ready; ++attempt) {
      m_Port = FreePort();
      m_Program = std::make_unique<BackgroundProgram>(
          Quoted(program) + " -d " + Quoted(m_Folder + "/data") + " -a 127.0.0.1 -p " +
              std::to_string(m_Port) + buckets,
          m_Folder + "/s3rver.log");
      m_Ready = m_Program->ok() && WaitForPort(m_Port);
    }
    WriteBytes(Config(),
               "[default]\naccess_key = S3RVER\nsecret_key = S3RVER\nhost_base = "
               "127.0.0.1:" +
                   std::to_string(m_Port) + "\nhost_bucket = 127.0.0.1:" + std::to_string(m_Port) +
                   "\nuse_https = False\nsignature_v2 = True\n");
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  std::string Config() const { return m_Folder + "/s3cfg"; }
  // s3cmd with the server's configuration; its output and result.
  std::string S3cmd(const std::string &arguments, int *rc = nullptr) const {
    return RunShellLine("HOME=" + Quoted(m_Folder) + " s3cmd -c " + Quoted(Config()) +
                            " --signature-v2 --no-progress " + arguments + " 2>&1",
                        rc);
  }
  std::string Log() const { return ReadBytes(m_Folder + "/s3rver.log"); }

 private:
  std::string m_Folder;
  unsigned m_Port = 0;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

// tests/tools/https_server.py as the HTTPS server (certificate and key of MakeTestCertificates
// in dir) or, with proxy set, as the CONNECT proxy. Its files lie in dir's folder name.
class HttpsServer {
 public:
  HttpsServer(const TextTempFolder &dir, const std::string &name, bool proxy = false)
      : m_Folder(dir.File(name)), m_Port(FreePort()) {
    std::filesystem::create_directories(m_Folder);
    const std::string script = Quoted(ToolPath("https_server.py"));
    const std::string command =
        proxy
            ? "/usr/bin/python3 " + script + " --proxy " + std::to_string(m_Port) + " " +
                  Quoted(m_Folder)
            : "/usr/bin/python3 " + script + " " + std::to_string(m_Port) + " " + Quoted(m_Folder) +
                  " " + Quoted(dir.File("server.pem")) + " " + Quoted(dir.File("server.key"));
    m_Program = std::make_unique<BackgroundProgram>(command, m_Folder + "/server.log");
    for (int i = 0; i < 2000 && m_Program->ok() && !m_Ready; ++i) {
      m_Ready = std::filesystem::exists(m_Folder + "/ready");
      if (!m_Ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  std::string File(const std::string &name) const { return m_Folder + "/" + name; }
  // The address of a path on this server, by the name of its certificate.
  std::string Url(const std::string &path, const char *host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(m_Port) + path;
  }

 private:
  std::string m_Folder;
  unsigned m_Port;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

}  // namespace custrel_test
