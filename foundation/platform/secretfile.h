// Files that others hand the engine with a secret in them (a drive description with an account's
// secret key): the engine takes such a file only when nobody but its owner may read or change it.
#pragma once

namespace custrel::platform {

// 1 when the file at the Windows-form path is a plain file that only its owner may read or write
// (no permission bits for group or others), 0 when others have any access, -1 when it cannot be
// examined (errno holds the run-time library's number).
int IsOwnerOnlyFile(const char16_t *filePath);

}  // namespace custrel::platform
