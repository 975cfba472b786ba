// The user's data-protection key: a file of its own in a private folder of the user.
#pragma once

#include <cstddef>
#include <string>

namespace custrel::platform {

constexpr size_t kUserKeyLength = 32;

enum class UserKeyResult {
  Ok,
  Missing,  // no key file (and none was to be made)
  Unsafe,   // the file or its folder is not the user's own, or others may read or change it
  Failed,   // it cannot be read or made
};

// The folder of the key file: CUSTREL_DATAPROTECTION_DIR when set, else "dataprotection" below
// the user's configuration folder of the library.
std::string UserKeyFolder();

// Reads the key from "userkey" in the folder. With create, a missing key is made from the
// kernel's random source (the folder with mode 0700, the file with mode 0600); two processes
// that make it at once end up with the same key.
UserKeyResult LoadUserKey(const std::string &folder, unsigned char key[kUserKeyLength],
                          bool create);

}  // namespace custrel::platform
