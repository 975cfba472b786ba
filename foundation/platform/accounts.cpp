/*
 * Turns a colon-separated password file into account entries in file order, dropping each line
 * that does not parse or whose home is not a directory at the time of the call. The path is copied
 * under the mutex and the reading happens outside it, so SetAccountsFile affects later calls only.
 * A file that cannot be opened or read gives an empty list.
 */
#include "foundation/platform/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "foundation/platform/storefile.h"

namespace custrel::platform {

namespace {

std::mutex g_fileMutex;
std::string g_file;  // empty: the system's password file

}  // namespace

void SetAccountsFile(const char *path) {
  std::lock_guard<std::mutex> guard(g_fileMutex);
  g_file = path != nullptr ? path : "";
}

std::vector<AccountEntry> ListAccountsWithHome() {
  std::string path = "/etc/passwd";
  {
    std::lock_guard<std::mutex> guard(g_fileMutex);
    if (!g_file.empty()) path = g_file;
  }
  std::vector<AccountEntry> accounts;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return accounts;
  std::string bytes;
  const int error = ReadToEnd(fd, bytes);
  close(fd);
  if (error != 0) return accounts;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    // name:password:uid:gid:comment:home:shell
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t colon = line.find(':', start);
      // For the last field colon is npos, and the huge count makes substr take the rest of the
      // line.
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 7 || fields[0].empty() || fields[5].empty() || fields[5][0] != '/')
      continue;
    char *end = nullptr;
    const unsigned long uid = std::strtoul(fields[2].c_str(), &end, 10);
    // Refuses a uid with no digits or with trailing characters, such as "12x".
    if (end == fields[2].c_str() || *end != 0) continue;
    struct stat st {};
    if (stat(fields[5].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    accounts.push_back({fields[0], static_cast<uint32_t>(uid), fields[5]});
  }
  return accounts;
}

uint32_t CurrentAccountId() { return static_cast<uint32_t>(getuid()); }

}  // namespace custrel::platform
