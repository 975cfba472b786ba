/*
 * Opens, queries and closes shared objects through the dl calls, translating a Windows-form path
 * first and turning loader failures into last-error codes.
 */
#include "foundation/platform/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

void *LoadModule(const char16_t *path, std::string *reason) {
  std::string host;
  if (path == nullptr || *path == 0 || !ToHostPath(path, host)) {
    if (reason != nullptr) *reason = "path not found";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Only a path to a file, never a search of the loader's folders.
  if (host.find('/') == std::string::npos) host = "./" + host;
  void *module = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its text once read, so it is fetched a single time; it may also be null.
    const char *text = ::dlerror();
    if (reason != nullptr) *reason = text != nullptr ? text : "cannot be loaded";
    SetLastError(::access(host.c_str(), F_OK) != 0 ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
  }
  return module;
}

void *ModuleSymbol(void *module, const char *name) {
  // With glibc a null handle would make dlsym search the process's global symbols.
  if (module == nullptr || name == nullptr) return nullptr;
  return ::dlsym(module, name);
}

void FreeModule(void *module) {
  if (module != nullptr) ::dlclose(module);
}

}  // namespace custrel::platform
