// The load and unload hooks of the shared library: they call the entry point as the Windows loader
// calls a DLL's.
//
// Only the shared library holds this unit. Nothing refers to it, so a program linked with the
// static archive never pulls it in; such a program (every test) calls DllMain itself when it
// wants the start-up steps.
//
// Order: the loader runs a library's initialisers unit by unit in link order, and the units are
// linked floor by floor, the lowest first (in the order of their paths within a floor), with this
// unit last. So the globals that the start-up steps read (the registry store's roots and handle
// table among them) are built when the entry point runs; the unload hook runs before the
// destructors of the globals.
#include "foundation/platform/module.h"

namespace {

// An object of this library, to find the module that holds it.
const char g_ModuleMarker = 0;

__attribute__((constructor)) void LibraryLoaded() {
  DllMain(custrel::platform::ModuleHandleOf(&g_ModuleMarker), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void LibraryUnloading() {
  DllMain(custrel::platform::GetLibraryModuleHandle(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
