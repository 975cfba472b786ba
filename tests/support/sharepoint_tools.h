// The SharePoint tool stand-ins of tests/tools in a folder of a test, as "stsadm.exe" and
// "smigrate.exe" side by side, the farm they serve in another, and the driver pointed at them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "connectors/sharepointapi.h"
#include "foundation/coding.h"
#include "foundation/platform/hostpath.h"

namespace custrel_test {

// Copies the stand-ins into tools, serves the farm of farm (its "farm.json") and journals every
// run into trace (when not empty).
inline void UseSharePointStandIns(const std::string &tools, const std::string &farm,
                                  const std::string &trace = "") {
  namespace fs = std::filesystem;
  fs::create_directories(tools);
  fs::create_directories(farm);
  const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
  const fs::path from = fs::path(source != nullptr ? source : "tests") / "tools";
  fs::copy_file(from / "stsadm", tools + "/stsadm.exe");
  fs::copy_file(from / "smigrate", tools + "/smigrate.exe");
  for (const char *name : {"standin_common.py", "sharepoint_state.py"})
    fs::copy_file(from / name, tools + "/" + name);
  setenv("STANDIN_SHAREPOINT_DIR", farm.c_str(), 1);
  if (!trace.empty()) setenv("STANDIN_TRACE", trace.c_str(), 1);
  CSharePointServiceBackupAPI::ToolPath =
      KString(custrel::platform::FromHostPath(tools + "/stsadm.exe").c_str());
}

inline void ReleaseSharePointStandIns() {
  unsetenv("STANDIN_SHAREPOINT_DIR");
  unsetenv("STANDIN_TRACE");
  CSharePointServiceBackupAPI::ToolPath.Empty();
}

inline std::string Utf8Of(const char16_t *text) {
  return custrel::Utf16ToUtf8(text != nullptr ? text : u"", custrel::LoneSurrogates::kReplace);
}

// The host path of an engine path; empty when it has none.
inline std::string HostPathOf(const char16_t *path) {
  std::string host;
  return custrel::platform::ToHostPath(path, host) ? host : std::string();
}

// A word for the shell (the tests' texts hold no single quote).
inline std::string ShellQuoted(const std::string &text) { return "'" + text + "'"; }

}  // namespace custrel_test
