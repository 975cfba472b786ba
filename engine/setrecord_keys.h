// Keys of a set record that hold secrets (passwords): an exported set and a repair information
// file without an encryption key leave their lines out.
#pragma once

#include <string_view>

bool IsSecretSetRecordKey(std::u16string_view key);
