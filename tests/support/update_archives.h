// Update archives for the tests of the automatic update: zip archives written by python's
// zipfile (tests/tools/make_zip.py), Ed25519 key pairs and detached signatures made by the
// openssl program, as the README tells a vendor to make them.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "support/drive_path.h"
#include "support/net_tools.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// The Windows form of a host path under the default drive map.
inline KString Win(const std::string &host) { return KString(DefaultDrivePath(host).c_str()); }

// An update log's lines, each followed by a line feed.
inline std::string Joined(const KStringArray &lines) {
  std::string out;
  for (int i = 0; i < lines.GetSize(); ++i) out += NarrowText(lines.GetAt(i)) + "\n";
  return out;
}

// Points the library's data folder (where the update's folders and logs lie) at a folder of the
// test while it lives, and gives the earlier setting back after.
class ScopedDataFolder {
 public:
  explicit ScopedDataFolder(const std::string &folder) {
    const char *saved = std::getenv("CUSTREL_DATA_DIR");
    m_Had = saved != nullptr;
    if (m_Had) m_Saved = saved;
    setenv("CUSTREL_DATA_DIR", folder.c_str(), 1);
  }
  ~ScopedDataFolder() {
    if (m_Had)
      setenv("CUSTREL_DATA_DIR", m_Saved.c_str(), 1);
    else
      unsetenv("CUSTREL_DATA_DIR");
  }
  ScopedDataFolder(const ScopedDataFolder &) = delete;
  ScopedDataFolder &operator=(const ScopedDataFolder &) = delete;

 private:
  bool m_Had = false;
  std::string m_Saved;
};

// "<dir>/<name>.key" (private) and "<dir>/<name>.pub" (public, PEM).
inline bool MakeUpdateKeys(const TextTempFolder &dir, const std::string &name) {
  int rc = -1;
  RunCommand("openssl genpkey -algorithm ed25519 -out " + Quoted(dir.File(name + ".key")) +
                 " 2>&1 && openssl pkey -in " + Quoted(dir.File(name + ".key")) + " -pubout -out " +
                 Quoted(dir.File(name + ".pub")) + " 2>&1",
             &rc);
  return rc == 0;
}

inline bool MakeZip(const std::string &out, const std::string &comment, const ZipEntries &entries) {
  std::string command = "/usr/bin/python3 " + Quoted(ToolPath("make_zip.py")) + " " + Quoted(out) +
                        " " + Quoted(comment);
  for (const auto &[name, content] : entries) command += " " + Quoted(name) + " " + Quoted(content);
  int rc = -1;
  RunCommand(command + " 2>&1", &rc);
  return rc == 0;
}

// The detached signature "<file>.sig" of the file under the private key.
inline bool SignFile(const std::string &file, const std::string &privateKey) {
  int rc = -1;
  RunCommand("openssl pkeyutl -sign -rawin -inkey " + Quoted(privateKey) + " -in " + Quoted(file) +
                 " -out " + Quoted(file + ".sig") + " 2>&1",
             &rc);
  return rc == 0;
}

}  // namespace custrel_test
