// The stand-in connection managers of tests/tools (fake_nmcli, fake_pon, fake_poff) put in the
// place of the system's for the dial-up layer. Their state lives in a folder of the test, named
// by CUSTREL_FAKE_RAS_DIR (see the scripts for its files).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/platform/remoteaccess.h"
#include "tests/support/text_tools.h"

namespace custrel_test {

inline std::string DialUpToolsFolder() {
  const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
  return std::string(source != nullptr ? source : "tests") + "/tools/";
}

// NetworkManager with the phone book ("name<TAB>type" lines) in the state folder.
inline bool UseFakeNetworkManager(const std::string &state, const std::string &book) {
  setenv("CUSTREL_FAKE_RAS_DIR", state.c_str(), 1);
  const custrel::platform::RemoteAccessTools tools{DialUpToolsFolder() + "fake_nmcli", "", "", ""};
  custrel::platform::SetRemoteAccessTools(&tools);
  return WriteBytes(state + "/connections", book);
}

// ppp with a peers folder of the state folder holding the peers.
inline bool UseFakePpp(const std::string &state, const std::vector<std::string> &peers) {
  setenv("CUSTREL_FAKE_RAS_DIR", state.c_str(), 1);
  const std::string folder = state + "/peers";
  if (mkdir(folder.c_str(), 0700) != 0) return false;
  for (const std::string &peer : peers) {
    if (!WriteBytes(folder + "/" + peer, "")) return false;
  }
  const custrel::platform::RemoteAccessTools tools{"", DialUpToolsFolder() + "fake_pon",
                                                   DialUpToolsFolder() + "fake_poff", folder};
  custrel::platform::SetRemoteAccessTools(&tools);
  return true;
}

// Neither manager.
inline void UseNoConnectionManager() {
  const custrel::platform::RemoteAccessTools none{"", "", "", ""};
  custrel::platform::SetRemoteAccessTools(&none);
}

}  // namespace custrel_test
