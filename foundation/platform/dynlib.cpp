#include "foundation/platform/dynlib.h"

#include <dlfcn.h>

#include "foundation/platform/hostpath.h"

namespace custrel::platform {

void *LoadModule(const char16_t *path, std::string *reason) {
  std::string host;
  if (path == nullptr || *path == 0 || !ToHostPath(path, host)) {
    if (reason != nullptr) *reason = "path not found";
    return nullptr;
  }
  // Only a path to a file, never a search of the loader's folders.
  if (host.find('/') == std::string::npos) host = "./" + host;
  void *module = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr && reason != nullptr) {
    const char *text = ::dlerror();
    *reason = text != nullptr ? text : "cannot be loaded";
  }
  return module;
}

void *ModuleSymbol(void *module, const char *name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return ::dlsym(module, name);
}

}  // namespace custrel::platform
