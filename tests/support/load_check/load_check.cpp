// Loads the shared library as a host does, twice, finds exported functions by their plain names,
// and checks that it unloads cleanly. Including the umbrella header checks that the public
// headers compile on their own.
#include <dlfcn.h>

#include <cstdio>

#include "custrel.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s libcustrel.so\n", argv[0]);
    return 2;
  }
  static const char *const kPlainNames[] = {"ruOpenKey", "ruGetValue", "CompareStringsNoCase",
                                            "patch_crc32", "patch_adler32", "CompressFile"};
  int failed = 0;
  for (int round = 0; round < 2; ++round) {
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "cannot load: %s\n", dlerror());
      return 1;
    }
    for (const char *name : kPlainNames) {
      if (!dlsym(lib, name)) {
        std::fprintf(stderr, "not exported: %s\n", name);
        ++failed;
      }
    }
    if (dlclose(lib) != 0) {
      std::fprintf(stderr, "cannot unload: %s\n", dlerror());
      return 1;
    }
  }
  if (failed) return 1;
  std::puts("1 passed, 0 failed");
  return 0;
}
