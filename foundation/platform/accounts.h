// The system's user accounts, as the profile list of the engine: every account of the password
// file ("/etc/passwd"; tests name another with SetAccountsFile) whose home folder exists. The file
// is only read.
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
// Test control: the password file read in place of "/etc/passwd" (null or empty: that one again).
// Nothing outside the tests calls it, and no setting or environment variable leads here.
void SetAccountsFile(const char *path);

}  // namespace custrel::platform
