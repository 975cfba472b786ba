/*
 * Runs the current executable again as a child process and turns its wait status into one number;
 * a pid from StartHelper must go to WaitHelper once, or the ended child stays a zombie.
 */
#include "support/helper_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

extern char **environ;

namespace custrel_test {

pid_t StartHelper(const std::string &name, const std::vector<std::string> &args) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  // readlink adds no terminator; the size passed above keeps one byte free for it.
  self[n] = 0;
  std::vector<std::string> words{self, "--custrel-helper=" + name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of words, which must stay unchanged until the spawn.
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitHelper(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunHelper(const std::string &name, const std::vector<std::string> &args) {
  pid_t pid = StartHelper(name, args);
  if (pid < 0) return -1;
  return WaitHelper(pid);
}

}  // namespace custrel_test
