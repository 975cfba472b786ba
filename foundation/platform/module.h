// The loaded module that holds this library: its handle, and the entry point the load hooks call.
#pragma once

#include "foundation/wintypes.h"

// A module handle: the address at which the module is mapped.
using HINSTANCE = void *;
using HMODULE = HINSTANCE;

// Reasons given to the entry point.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// The library's entry point. The shared library's load hook calls it with DLL_PROCESS_ATTACH once
// every initialiser of its globals has run, and its unload hook with DLL_PROCESS_DETACH before
// the globals are destroyed. Returns 1.
BOOL DllMain(HINSTANCE hModule, DWORD reason, LPVOID reserved);

namespace custrel::platform {

// The handle of the module that holds the given address (its load address), or null.
HINSTANCE ModuleHandleOf(const void *address);

// The handle the entry point stored at process attach; null before that.
void SetLibraryModuleHandle(HINSTANCE module);
HINSTANCE GetLibraryModuleHandle();

}  // namespace custrel::platform
