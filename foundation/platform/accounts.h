// The system's user accounts, as the profile list of the engine: every account of the password
// file ("/etc/passwd", or the file that CUSTREL_PASSWD_FILE names, for tests) whose home folder
// exists. The file is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace custrel::platform {

struct AccountEntry {
  std::string name;
  uint32_t uid = 0;
  std::string home;  // host path
};

std::vector<AccountEntry> ListAccountsWithHome();
// The account of the process.
uint32_t CurrentAccountId();

}  // namespace custrel::platform
