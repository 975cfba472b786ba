// Loads the shared library as a host does, twice, and checks that it unloads cleanly.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s libcustrel.so\n", argv[0]);
    return 2;
  }
  for (int round = 0; round < 2; ++round) {
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "cannot load: %s\n", dlerror());
      return 1;
    }
    if (dlclose(lib) != 0) {
      std::fprintf(stderr, "cannot unload: %s\n", dlerror());
      return 1;
    }
  }
  std::puts("1 passed, 0 failed");
  return 0;
}
