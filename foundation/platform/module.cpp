/*
 * Asks the dynamic linker which module maps an address, and keeps one module handle in an atomic
 * global.
 */
#include "foundation/platform/module.h"

#include <dlfcn.h>

#include <atomic>

namespace custrel::platform {

namespace {
std::atomic<HINSTANCE> g_LibraryModule{nullptr};
}  // namespace

HINSTANCE ModuleHandleOf(const void *address) {
  Dl_info info{};
  // dladdr returns 0 when no loaded module contains the address.
  if (address == nullptr || ::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

void SetLibraryModuleHandle(HINSTANCE module) {
  g_LibraryModule.store(module, std::memory_order_release);
}

HINSTANCE GetLibraryModuleHandle() { return g_LibraryModule.load(std::memory_order_acquire); }

}  // namespace custrel::platform
