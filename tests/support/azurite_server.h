// The Azure Blob peer of the tests: npm's azurite 3.35.0 (its blob service alone), on a free
// loopback port with its data in the test's folder, checking SharedKey signatures of the
// emulator's well-known account. Its URLs are path-style: "http://127.0.0.1:PORT/devstoreaccount1/
// container/blob".
//
// azurite is installed by the test scripts (scripts/test) into a cache folder and named by
// CUSTREL_AZURITE; without it the default cache folder of the scripts is looked in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/net_tools.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

// A program of an npm package that the test scripts install: the one the environment variable
// names, else the one in the scripts' cache folder; empty when it is not installed.
inline std::string NpmProgram(const char *variable, const std::string &package,
                              const std::string &program) {
  const char *named = std::getenv(variable);
  if (named != nullptr && *named != 0)
    return access(named, X_OK) == 0 ? std::string(named) : std::string();
  const char *cache = std::getenv("XDG_CACHE_HOME");
  const char *home = std::getenv("HOME");
  std::string folder = cache != nullptr && *cache != 0 ? std::string(cache)
                       : home != nullptr               ? std::string(home) + "/.cache"
                                                       : std::string();
  const std::string path = folder + "/custrel/npm/" + package + "/node_modules/.bin/" + program;
  return !folder.empty() && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

class Azurite {
 public:
  static constexpr const char *kAccount = "devstoreaccount1";
  static constexpr const char *kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

  // options: more of azurite's options (its TLS certificate and key; with
  // --inMemoryPersistence it keeps no data folder).
  Azurite(const TextTempFolder &dir, const std::string &name, const std::string &options = "")
      : m_Folder(dir.File(name)) {
    const std::string program = NpmProgram("CUSTREL_AZURITE", "azurite-3.35.0", "azurite-blob");
    if (program.empty()) return;
    std::filesystem::create_directories(m_Folder + "/data");
    // A port taken meanwhile by another program gets another attempt. Without
    // --disableTelemetry it tries to reach an outside host.
    for (int attempt = 0; attempt < 3 && !m_Ready; ++attempt) {
      m_Port = FreePort();
      m_Program = std::make_unique<BackgroundProgram>(
          Quoted(program) + " --blobHost 127.0.0.1 --blobPort " + std::to_string(m_Port) +
              (options.find("--inMemoryPersistence") != std::string::npos
                   ? std::string()
                   : " --location " + Quoted(m_Folder + "/data")) +
              " --skipApiVersionCheck --disableTelemetry " + options,
          m_Folder + "/azurite.log");
      m_Ready = m_Program->ok() && WaitForPort(m_Port);
    }
  }
  bool ready() const { return m_Ready; }
  unsigned port() const { return m_Port; }
  // The address of a path of the account ("/container/blob").
  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(m_Port) + "/" + kAccount + path;
  }
  std::string Log() const { return ReadBytes(m_Folder + "/azurite.log"); }

 private:
  std::string m_Folder;
  unsigned m_Port = 0;
  std::unique_ptr<BackgroundProgram> m_Program;
  bool m_Ready = false;
};

}  // namespace custrel_test
