// Loading shared objects of our own at run time (the external encryption module).
#pragma once

#include <string>

namespace custrel::platform {

// Loads the shared object at the Windows-form path (symbols bound at once, kept local). Null when
// it cannot be loaded; the loader's reason goes to reason when it is given, and the last error
// is ERROR_MOD_NOT_FOUND for a file that is not there, ERROR_BAD_EXE_FORMAT for one the loader
// refused.
void *LoadModule(const char16_t *path, std::string *reason = nullptr);
// The address of the exported symbol, or null.
void *ModuleSymbol(void *module, const char *name);
// Gives up a module that LoadModule loaded (null: nothing).
void FreeModule(void *module);

}  // namespace custrel::platform
