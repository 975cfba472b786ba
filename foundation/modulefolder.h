// The folder of the modules of our own: the shared objects the library loads (the encryption
// module, the MySQL backup library) and the programs it starts (the registry editor, the Oracle
// copy driver), where their settings point when they name no other place.
#pragma once

#include "foundation/kstring.h"

// "custrel\" beside the library's own file, where an install puts them, or the library's own
// folder where there is no such folder (a build tree); with its final '\'.
KString GetModuleFolder();
// The module folder followed by the name.
KString GetModuleFolderFileName(const char16_t *name);
