// Loading shared objects of our own at run time (the external encryption module).
#pragma once

#include <string>

namespace custrel::platform {

// Loads the shared object at the Windows-form path (symbols bound at once, kept local). Null when
// it cannot be loaded; the loader's reason goes to reason when it is given.
void *LoadModule(const char16_t *path, std::string *reason = nullptr);
// The address of the exported symbol, or null.
void *ModuleSymbol(void *module, const char *name);

}  // namespace custrel::platform
