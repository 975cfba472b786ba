// Helper processes for tests: register a function under a name, then start the test binary
// again in helper mode to run it in a second process.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace custrel_test {

using HelperFunction = int (*)(int argc, char **argv);

struct HelperRegistrar {
  HelperRegistrar(const char *name, HelperFunction fn);
};

#define CUSTREL_TEST_HELPER(name)                                                \
  static int name##_helper(int argc, char **argv);                               \
  static ::custrel_test::HelperRegistrar name##_registrar(#name, name##_helper); \
  static int name##_helper([[maybe_unused]] int argc, [[maybe_unused]] char **argv)

// Starts this test binary in helper mode; returns the child's pid (or -1).
pid_t StartHelper(const std::string &name, const std::vector<std::string> &args = {});

// Waits for a helper; returns its exit code, or 128 + signal when a signal ended it.
int WaitHelper(pid_t pid);

// Runs a helper to its end and returns WaitHelper's result.
int RunHelper(const std::string &name, const std::vector<std::string> &args = {});

}  // namespace custrel_test
