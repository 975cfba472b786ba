// Symbolic links: where a link on the host leads, in the engine's Windows form.
#pragma once

#include <string>

namespace custrel::platform {

// The target of the symbolic link at path (Windows form), itself in Windows form; a relative
// target is taken from the link's folder. The target need not exist. False with the last error
// ERROR_NOT_A_REPARSE_POINT when the entry is no symbolic link, or that of the failed step.
bool ReadSymbolicLink(const char16_t *path, std::u16string &target);

}  // namespace custrel::platform
