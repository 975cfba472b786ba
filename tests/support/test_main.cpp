// Test main with a helper-process mode: a test that needs a second process re-runs its own
// binary as "<binary> --custrel-helper=NAME args..." and the registered helper runs instead of
// the tests.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "support/helper_process.h"

namespace custrel_test {

std::map<std::string, HelperFunction> &HelperRegistry() {
  static std::map<std::string, HelperFunction> registry;
  return registry;
}

HelperRegistrar::HelperRegistrar(const char *name, HelperFunction fn) {
  HelperRegistry()[name] = fn;
}

}  // namespace custrel_test

int main(int argc, char **argv) {
  static const char kFlag[] = "--custrel-helper=";
  if (argc > 1 && std::strncmp(argv[1], kFlag, sizeof(kFlag) - 1) == 0) {
    std::string name = argv[1] + sizeof(kFlag) - 1;
    auto &registry = custrel_test::HelperRegistry();
    auto it = registry.find(name);
    if (it == registry.end()) return 127;
    return it->second(argc - 2, argv + 2);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
